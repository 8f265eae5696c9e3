// Entry point, driver binding and service binding of the ARP driver, and the life of its
// per-controller service.
#include "ArpImpl.h"

#include "Library/DpcLib.h"
#include "Library/NetLib.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Declared ahead because the binding table and ArpServiceCreate take the addresses of these
// functions before their definitions.
EFI_STATUS EFIAPI ArpBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ArpBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ArpBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// Firmware compares this field when several drivers support a controller and tries the higher
// version first.
constexpr UINT32 ARP_DRIVER_VERSION = 0x10;

// Module state, set by the entry point.
constinit EFI_DRIVER_BINDING_PROTOCOL mArpDriverBinding = {
    ArpBindingSupported, ArpBindingStart, ArpBindingStop, ARP_DRIVER_VERSION, nullptr, nullptr};

// Copied into each child by ArpCreateChild. ArpDestroyChild later recognises this driver's
// children by the ArpRequest pointer in it.
constexpr EFI_ARP_PROTOCOL mArpProtocolTemplate = {ArpConfigure, ArpAdd,     ArpFind,  ArpDelete,
                                                   ArpFlush,     ArpRequest, ArpCancel};

// The service's MNP child: ARP frames only, unicast and broadcast, queues dropped on reset.
constexpr EFI_MANAGED_NETWORK_CONFIG_DATA mArpMnpConfig = {
    0, 0, ARP_ETHER_TYPE, TRUE, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE};

}  // namespace

// Raises to Tpl or stays at the current level if that is higher, since RaiseTPL must not be asked
// to go down. The current level is learned by a brief raise to the top: from TPL_CALLBACK (8) a
// call for TPL_NOTIFY (16) gives 16, from TPL_HIGH_LEVEL (31) it stays at 31. Pass the result to
// RestoreTPL.
EFI_TPL ArpRaiseTpl(EFI_TPL Tpl) {
  EFI_TPL Current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Current);
  return gBS->RaiseTPL(Current > Tpl ? Current : Tpl);
}

namespace {

// Tears the service down in the reverse order of ArpServiceCreate; every step checks whether
// it was reached, so this also rolls back a partial creation.
VOID ArpServiceRelease(ARP_SERVICE *Service) {
  // Set before anything is cancelled, so that neither the receive procedure nor the timer posts
  // another receive.
  Service->Destroying = TRUE;
  if (Service->Timer != nullptr) {
    // The timer goes first, as its notification walks the lists and sends through MNP.
    gBS->SetTimer(Service->Timer, TimerCancel, 0);
    gBS->CloseEvent(Service->Timer);
    Service->Timer = nullptr;
  }
  if (Service->Mnp != nullptr) {
    // Completes the posted receive and every transmit; their procedures run before Cancel
    // returns, and the receive procedure sees Destroying.
    Service->Mnp->Cancel(Service->Mnp, nullptr);
    Service->Mnp->Configure(Service->Mnp, nullptr);
  }
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  // Must follow the Cancel above, because the transmit records freed here hold the tokens and
  // packet bytes MNP was using.
  ArpReleaseCache(Service);
  gBS->RestoreTPL(OldTpl);
  if (Service->RxToken.Event != nullptr) gBS->CloseEvent(Service->RxToken.Event);
  if (Service->Mnp != nullptr) {
    // The protocol is closed before the child that carries it is destroyed.
    gBS->CloseProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid, Service->Agent,
                       Service->Controller);
    Service->Mnp = nullptr;
  }
  if (Service->MnpChildHandle != nullptr) {
    NetDestroyServiceChild(Service->Controller, Service->Agent,
                           &gEfiManagedNetworkServiceBindingProtocolGuid, Service->MnpChildHandle);
    Service->MnpChildHandle = nullptr;
  }
  FreePool(Service);
}

// Builds a running service, or returns null with everything undone. Each step runs only if Status
// is still good, so the first failure falls through to the single rollback at the end.
ARP_SERVICE *ArpServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  auto *Service = static_cast<ARP_SERVICE *>(AllocateZeroPool(sizeof(ARP_SERVICE)));
  if (Service == nullptr) return nullptr;
  Service->Signature = ARP_SERVICE_SIGNATURE;
  Service->Controller = Controller;
  Service->Agent = Agent;
  Service->ServiceBinding.CreateChild = ArpCreateChild;
  Service->ServiceBinding.DestroyChild = ArpDestroyChild;
  // The lists are set up before the first step that can fail, because ArpServiceRelease walks them
  // even after a partial creation.
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->TxList);
  InitializeListHead(&Service->PendingList);
  InitializeListHead(&Service->ResolvedList);
  InitializeListHead(&Service->DeniedList);

  EFI_STATUS Status = NetCreateServiceChild(Controller, Agent,
                                            &gEfiManagedNetworkServiceBindingProtocolGuid,
                                            &Service->MnpChildHandle);
  if (EFI_ERROR(Status)) Service->MnpChildHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = gBS->OpenProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid,
                               reinterpret_cast<VOID **>(&Mnp), Agent, Controller,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  if (!EFI_ERROR(Status)) {
    // Stored only once the open has succeeded; ArpServiceRelease takes a non-null Mnp to mean
    // there is a protocol to reset and close.
    Service->Mnp = Mnp;
    Status = Mnp->Configure(Mnp, &mArpMnpConfig);
  }
  // Takes a snapshot of the interface's address, broadcast address and address size, which packet
  // building and parsing use from then on.
  if (!EFI_ERROR(Status)) Status = Mnp->GetModeData(Mnp, nullptr, &Service->SnpMode);
  // The rest of the driver uses this size as a copy length and offset without checking it again,
  // so it is bounded here.
  if (!EFI_ERROR(Status) && (Service->SnpMode.HwAddressSize == 0 ||
                             Service->SnpMode.HwAddressSize > ARP_MAX_HW_LENGTH)) {
    Status = EFI_UNSUPPORTED;
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ArpRxNotify, Service,
                              &Service->RxToken.Event);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTimerNotify, Service,
                              &Service->Timer);
  }
  if (!EFI_ERROR(Status)) Status = gBS->SetTimer(Service->Timer, TimerPeriodic, ARP_TIMER_INTERVAL);
  // Posted last, when everything the receive path uses is in place. A failure here ends the
  // creation, whereas a later failed post is tried again by the timer.
  if (!EFI_ERROR(Status)) Status = ArpPostReceive(Service);
  if (EFI_ERROR(Status)) {
    ArpServiceRelease(Service);
    return nullptr;
  }
  return Service;
}

// Returns the service on Controller, or null. The CreateChild comparison proves the interface is
// this driver's before the pointer is converted to the enclosing ARP_SERVICE.
ARP_SERVICE *ArpServiceOfController(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiArpServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Binding), Agent, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Binding == nullptr || Binding->CreateChild != ArpCreateChild) {
    return nullptr;
  }
  return ARP_SERVICE_FROM_BINDING(Binding);
}

// Only tests for protocols and opens nothing, so there is nothing to close. The controller must
// offer MNP's service binding and must not carry an ARP service binding yet.
EFI_STATUS EFIAPI ArpBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                        nullptr, This->DriverBindingHandle, Controller,
                                        EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->OpenProtocol(Controller, &gEfiArpServiceBindingProtocolGuid, nullptr,
                             This->DriverBindingHandle, Controller,
                             EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  // Here an error is the good case: it means no ARP service binding was found.
  return EFI_ERROR(Status) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

EFI_STATUS EFIAPI ArpBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (ArpServiceOfController(Controller, This->DriverBindingHandle) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  ARP_SERVICE *Service = ArpServiceCreate(Controller, This->DriverBindingHandle);
  // ArpServiceCreate returns no status, so any cause of failure is reported as lack of resources.
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiArpServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  // No child can exist yet, as the service binding was not published, so the service can be
  // released directly.
  if (EFI_ERROR(Status)) ArpServiceRelease(Service);
  return Status;
}

ARP_INSTANCE *ArpFindChild(ARP_SERVICE *Service, EFI_HANDLE Handle) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    ARP_INSTANCE *Instance = BASE_CR(Entry, ARP_INSTANCE, Link);
    if (Instance->Handle == Handle) return Instance;
  }
  return nullptr;
}

// Stop is called for the controller itself, or for the service's MNP child when the MNP
// driver takes that child away (the MNP protocol opened by driver on it is being removed).
EFI_STATUS EFIAPI ArpBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Nic = Controller;
  ARP_SERVICE *Service = ArpServiceOfController(Nic, This->DriverBindingHandle);
  if (Service == nullptr) {
    // Controller is not the network controller itself, so it is treated as the MNP child and
    // traced back to the controller it was made from.
    Nic = NetGetNicHandle(Controller, &gEfiManagedNetworkProtocolGuid);
    // Nothing of this driver can be traced from the handle, which counts as already stopped.
    if (Nic == nullptr) return EFI_SUCCESS;
    Service = ArpServiceOfController(Nic, This->DriverBindingHandle);
    if (Service == nullptr) return EFI_DEVICE_ERROR;
  }

  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; ++Index) {
      // Handles that are not on the child list are skipped without error; destroying one child may
      // already have removed another.
      if (ArpFindChild(Service, ChildHandleBuffer[Index]) == nullptr) continue;
      EFI_STATUS Status = ArpDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      // The remaining children are still tried after a failure, and the last error is the one
      // returned.
      if (EFI_ERROR(Status)) Result = Status;
    }
    return Result;
  }

  // Limits the loop: ArpDestroyChild returns success at once for a child whose destruction is
  // already under way, and that child stays at the head of the list. With 2 children there are at
  // most 3 rounds, then the check below reports the failure.
  UINTN Rounds = Service->ChildCount + 1;
  while (!IsListEmpty(&Service->Children) && Rounds-- > 0) {
    ARP_INSTANCE *Instance = BASE_CR(GetFirstNode(&Service->Children), ARP_INSTANCE, Link);
    if (EFI_ERROR(ArpDestroyChild(&Service->ServiceBinding, Instance->Handle))) break;
  }
  if (!IsListEmpty(&Service->Children)) return EFI_DEVICE_ERROR;

  // The binding is withdrawn before the release so that no child can be created on a freed
  // service. If that fails, the service is left intact and running.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Nic, &gEfiArpServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) return Status;
  ArpServiceRelease(Service);
  return EFI_SUCCESS;
}

// Publishes a new, still unconfigured child. A null *ChildHandle gets a new handle, otherwise the
// protocol is added to the given one. Failures undo the earlier steps in reverse.
EFI_STATUS EFIAPI ArpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  ARP_SERVICE *Service = ARP_SERVICE_FROM_BINDING(This);
  auto *Instance = static_cast<ARP_INSTANCE *>(AllocateZeroPool(sizeof(ARP_INSTANCE)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  Instance->Signature = ARP_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  Instance->Arp = mArpProtocolTemplate;

  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      ChildHandle, &gEfiArpProtocolGuid, static_cast<VOID *>(&Instance->Arp),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  // The child holds the service's MNP child open, so that one is not taken away under it.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->OpenProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Mnp), Service->Agent, *ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(*ChildHandle, &gEfiArpProtocolGuid,
                                             static_cast<VOID *>(&Instance->Arp),
                                             static_cast<VOID *>(nullptr));
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The receive path and the timer work on the service's lists, so the link and the count change
  // together under the raised TPL. Being zeroed, the child matches no station address until it is
  // configured.
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

// Takes a child down in an order that tolerates calls made during it: mark, withdraw the protocol,
// detach from the cache, then free. If the protocol cannot be withdrawn, the child is put back as
// it was.
EFI_STATUS EFIAPI ArpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  ARP_SERVICE *Service = ARP_SERVICE_FROM_BINDING(This);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiArpProtocolGuid,
                                        reinterpret_cast<VOID **>(&Arp), Service->Agent,
                                        ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The pointer check must come before the conversion below, which would give a meaningless
  // ARP_INSTANCE for another driver's protocol.
  if (EFI_ERROR(Status) || Arp == nullptr || Arp->Request != ArpRequest) return EFI_UNSUPPORTED;
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(Arp);
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;
  // Withdrawing the protocol can lead back here for the same child; the nested call returns at
  // once and leaves the work to the outer one.
  if (Instance->Destroyed) return EFI_SUCCESS;
  Instance->Destroyed = TRUE;

  gBS->CloseProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid, Service->Agent,
                     ChildHandle);
  // Drivers that opened the child by driver are disconnected here and may still call it.
  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiArpProtocolGuid,
                                                    static_cast<VOID *>(&Instance->Arp),
                                                    static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
    // Restores the child's hold on the MNP child that was given up above, since the child lives
    // on.
    gBS->OpenProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid,
                      reinterpret_cast<VOID **>(&Mnp), Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }
  // Detaching waits until the protocol is gone, because a disconnecting driver could still add
  // requests through it before that.
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  ArpDetachInstance(Service, Instance);
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  // Detaching signalled the child's waiters; their deferred procedures run now, before the
  // instance is freed.
  DpcDispatch();
  FreePool(Instance);
  return EFI_SUCCESS;
}

// The handles are cleared only after the default unload has succeeded, so a failed unload leaves
// the binding usable.
EFI_STATUS EFIAPI ArpUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = NetDefaultUnload(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  mArpDriverBinding.ImageHandle = nullptr;
  mArpDriverBinding.DriverBindingHandle = nullptr;
  return EFI_SUCCESS;
}

}  // namespace

// The runtime library is bound first, as the calls after it rely on gBS. The binding goes on the
// image's own handle.
extern "C" EFI_STATUS EFIAPI ArpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  // Without the deferred-call service the receive path runs in its notify function instead.
  DpcLibInit();

  mArpDriverBinding.ImageHandle = ImageHandle;
  mArpDriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid,
                                                  static_cast<VOID *>(&mArpDriverBinding),
                                                  static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    mArpDriverBinding.ImageHandle = nullptr;
    mArpDriverBinding.DriverBindingHandle = nullptr;
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  // Failing to get the loaded image is not treated as an error: the driver works, but has no
  // unload handler.
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                     reinterpret_cast<VOID **>(&LoadedImage))) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = ArpUnload;
  }
  return EFI_SUCCESS;
}

// Takes the counters and list lengths under one raised TPL, so they describe the same moment. Arp
// is converted without a check, so it must belong to this driver.
EFI_STATUS ArpGetStatistics(EFI_ARP_PROTOCOL *Arp, ARP_STATISTICS *Statistics) {
  if (Arp == nullptr || Statistics == nullptr) return EFI_INVALID_PARAMETER;
  ARP_SERVICE *Service = ARP_INSTANCE_FROM_PROTOCOL(Arp)->Service;
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  *Statistics = Service->Stats;
  UINT32 Entries = 0;
  UINT32 Pending = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->ResolvedList) { ++Entries; }
  LIST_FOR_EACH(Entry, &Service->DeniedList) { ++Entries; }
  LIST_FOR_EACH(Entry, &Service->PendingList) { ++Pending; }
  // Written after the structure copy, which would otherwise overwrite both counts.
  Statistics->CacheEntries = Entries;
  Statistics->PendingRequests = Pending;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}
