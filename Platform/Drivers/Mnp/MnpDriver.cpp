// Entry point, driver binding and service binding of the managed network driver, and the
// life of its per-controller service.
#include "MnpImpl.h"

#include "Library/DpcLib.h"
#include "Library/NetLib.h"
#include "Protocol/LoadedImage.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Declared ahead because the binding table below needs the addresses of the three binding
// functions, and MnpServiceCreate those of the child functions, before their definitions.
EFI_STATUS EFIAPI MnpBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI MnpBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI MnpBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

constexpr UINT32 MNP_DRIVER_VERSION = 0x10;

// Module state, set by the entry point.
constinit EFI_DRIVER_BINDING_PROTOCOL mMnpDriverBinding = {
    MnpBindingSupported, MnpBindingStart, MnpBindingStop, MNP_DRIVER_VERSION, nullptr, nullptr};

// Copied into each new child. The entries are positional and must follow the member order of
// EFI_MANAGED_NETWORK_PROTOCOL. MnpDestroyChild recognises this driver's children by the Transmit
// pointer set here.
constexpr EFI_MANAGED_NETWORK_PROTOCOL mMnpProtocolTemplate = {
    MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups,
    MnpTransmit,    MnpReceive,   MnpCancel,       MnpPoll};

}  // namespace

// Raises to Tpl without ever lowering the level, and returns the caller's level for RestoreTPL.
// UEFI has no call to read the current TPL, so it goes briefly to TPL_HIGH_LEVEL to learn it.
// Called at TPL_NOTIFY (16) with TPL_CALLBACK (8), it stays at 16, since RaiseTPL must not be
// given a lower level.
EFI_TPL MnpRaiseTpl(EFI_TPL Tpl) {
  EFI_TPL Current = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Current);
  return gBS->RaiseTPL(Current > Tpl ? Current : Tpl);
}

namespace {

// Moves the interface to the initialized state, remembering what MNP itself did so that the
// release undoes exactly that.
EFI_STATUS MnpStartInterface(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  if (Snp->Mode->State == EfiSimpleNetworkStopped) {
    EFI_STATUS Status = Snp->Start(Snp);
    if (EFI_ERROR(Status)) return Status;
    // Set only after Start succeeded, so that a failed start is not followed by a Stop on release.
    Service->SnpStarted = TRUE;
  }
  // The state is read again because Start has just changed it: a stopped interface passes through
  // both steps, a started one only through Initialize. One that is already initialized passes
  // through neither, so both flags stay FALSE and the release leaves it running.
  if (Snp->Mode->State == EfiSimpleNetworkStarted) {
    EFI_STATUS Status = Snp->Initialize(Snp, 0, 0);
    if (EFI_ERROR(Status)) return Status;
    Service->SnpInitialized = TRUE;
  }
  return Snp->Mode->State == EfiSimpleNetworkInitialized ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Undoes MnpStartInterface in reverse order: Shutdown takes the interface from initialized to
// started, and Stop from started to stopped. Clearing the flags makes a second call do nothing.
VOID MnpStopInterface(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  if (Service->SnpInitialized) Snp->Shutdown(Snp);
  if (Service->SnpStarted) Snp->Stop(Snp);
  Service->SnpInitialized = FALSE;
  Service->SnpStarted = FALSE;
}

// Frees a service whose children are gone: timer, transmit records, buffers, the interface
// state MNP set up, the record itself.
VOID MnpServiceRelease(MNP_SERVICE *Service) {
  // PollTimer is null when creation failed before the event existed. The timer goes first, because
  // its notify function receives Service as its context and must not run once the buffers and the
  // record are being freed.
  if (Service->PollTimer != nullptr) {
    gBS->SetTimer(Service->PollTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->PollTimer);
  }
  MnpReleaseTxBuffers(Service);
  MnpReleaseFreeBuffers(Service);
  // Calls into the interface, so callers must keep their open of the Simple Network Protocol until
  // this function has returned.
  MnpStopInterface(Service);
  FreePool(Service);
}

// Builds the service of Controller over Snp (already opened by driver). Null on failure,
// with nothing left behind.
MNP_SERVICE *MnpServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Agent,
                              EFI_SIMPLE_NETWORK_PROTOCOL *Snp) {
  auto *Service = static_cast<MNP_SERVICE *>(AllocateZeroPool(sizeof(MNP_SERVICE)));
  if (Service == nullptr) return nullptr;
  Service->Signature = MNP_SERVICE_SIGNATURE;
  Service->Controller = Controller;
  Service->Agent = Agent;
  Service->ServiceBinding.CreateChild = MnpCreateChild;
  Service->ServiceBinding.DestroyChild = MnpDestroyChild;
  Service->Snp = Snp;
  // The list heads are set up before the first step that can fail, because each later failure goes
  // through MnpServiceRelease.
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->FreeBuffers);
  InitializeListHead(&Service->TxBuffers);
  InitializeListHead(&Service->Groups);

  EFI_STATUS Status = MnpStartInterface(Service);
  // The interface has to leave room for at least an Ethernet header in front of the packet;
  // otherwise the controller is refused.
  if (!EFI_ERROR(Status) && Snp->Mode->MediaHeaderSize < MNP_ETHER_HEADER_SIZE) {
    Status = EFI_UNSUPPORTED;
  }
  // One buffer holds a whole frame: a 14-byte header and a 1500-byte maximum packet give 1514
  // bytes.
  Service->BufferSize = Snp->Mode->MediaHeaderSize + Snp->Mode->MaxPacketSize;
  if (!EFI_ERROR(Status)) {
    // The notify function runs at TPL_CALLBACK, so code that holds TPL_NOTIFY keeps the poll out
    // while it changes the service.
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MnpPollTimerNotify,
                              Service, &Service->PollTimer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Service->PollTimer, TimerPeriodic, MNP_POLL_INTERVAL);
  }
  if (EFI_ERROR(Status)) {
    MnpServiceRelease(Service);
    return nullptr;
  }
  return Service;
}

// Finds the service through the protocol installed on the controller. The CreateChild pointer is
// compared before the record is derived from the interface address, because another driver's
// service binding would not be embedded in an MNP_SERVICE.
MNP_SERVICE *MnpServiceOfController(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Binding), Agent, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Binding == nullptr || Binding->CreateChild != MnpCreateChild) {
    return nullptr;
  }
  return MNP_SERVICE_FROM_BINDING(Binding);
}

// Tests the controller by opening its Simple Network Protocol exactly as MnpBindingStart will. The
// open fails when the protocol is absent or another driver holds it, and its status is returned
// unchanged. It is closed at once so that the test leaves no claim behind.
EFI_STATUS EFIAPI MnpBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid,
                                        reinterpret_cast<VOID **>(&Snp), This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                     Controller);
  return EFI_SUCCESS;
}

// Opens the interface by driver, builds the service on it and publishes the service binding. On
// success the open is kept for the life of the service; on failure everything is undone in reverse
// order.
EFI_STATUS EFIAPI MnpBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid,
                                        reinterpret_cast<VOID **>(&Snp), This->DriverBindingHandle,
                                        Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  MNP_SERVICE *Service = MnpServiceCreate(Controller, This->DriverBindingHandle, Snp);
  if (Service == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    // A local copy is passed because the install call takes a pointer to a handle. As the handle
    // is not null, the protocol is added to the controller itself.
    EFI_HANDLE Handle = Controller;
    Status = gBS->InstallMultipleProtocolInterfaces(
        &Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
        static_cast<VOID *>(&Service->ServiceBinding), static_cast<VOID *>(nullptr));
    if (!EFI_ERROR(Status)) return EFI_SUCCESS;
    MnpServiceRelease(Service);
  }
  // Reached by both failure paths; any service built has been released by now, so the interface is
  // no longer in use.
  gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                     Controller);
  return Status;
}

MNP_CHILD *MnpFindChild(MNP_SERVICE *Service, EFI_HANDLE Handle) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    MNP_CHILD *Child = BASE_CR(Entry, MNP_CHILD, Link);
    if (Child->Handle == Handle) return Child;
  }
  return nullptr;
}

// Works in two modes, as UEFI drivers are stopped: with a list of children it only destroys those,
// and with a count of 0 it takes down the whole service.
EFI_STATUS EFIAPI MnpBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  MNP_SERVICE *Service = MnpServiceOfController(Controller, This->DriverBindingHandle);
  if (Service == nullptr) return EFI_DEVICE_ERROR;

  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; ++Index) {
      // Destroying one child can disconnect a consumer that destroys others in turn, so a handle
      // may already be gone when its turn comes. Such handles are skipped and do not count as
      // failures.
      if (MnpFindChild(Service, ChildHandleBuffer[Index]) == nullptr) continue;
      EFI_STATUS Status = MnpDestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      // One failure does not end the loop; the remaining children are still tried and the last
      // error is returned.
      if (EFI_ERROR(Status)) Result = Status;
    }
    return Result;
  }

  // Children nobody reported (a consumer that never let go) are destroyed here too, so the
  // controller is either released completely or left working.
  UINTN Rounds = Service->ChildCount + 1;
  // Rounds bounds the loop, because MnpDestroyChild reports success without unlinking a child
  // whose destruction is already under way further up the call chain. With 3 children at most 4
  // rounds are made.
  while (!IsListEmpty(&Service->Children) && Rounds-- > 0) {
    MNP_CHILD *Child = BASE_CR(GetFirstNode(&Service->Children), MNP_CHILD, Link);
    if (EFI_ERROR(MnpDestroyChild(&Service->ServiceBinding, Child->Handle))) break;
  }
  if (!IsListEmpty(&Service->Children)) return EFI_DEVICE_ERROR;

  // The service binding is withdrawn before the service is freed, so nobody can find it
  // afterwards. If the uninstall is refused, the service is still intact and goes on working.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
      static_cast<VOID *>(&Service->ServiceBinding), static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) return Status;
  // Must precede CloseProtocol, as the release may still call Shutdown and Stop on the interface.
  MnpServiceRelease(Service);
  gBS->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle,
                     Controller);
  return EFI_SUCCESS;
}

// Builds a child, installs its protocol, ties it to the controller and only then links it into the
// service, so each failure needs to undo just the steps before it.
EFI_STATUS EFIAPI MnpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  MNP_SERVICE *Service = MNP_SERVICE_FROM_BINDING(This);

  auto *Child = static_cast<MNP_CHILD *>(AllocateZeroPool(sizeof(MNP_CHILD)));
  if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
  Child->Signature = MNP_CHILD_SIGNATURE;
  Child->Service = Service;
  Child->Mnp = mMnpProtocolTemplate;
  Child->ConfigData = MnpDefaultConfig;
  InitializeListHead(&Child->RxTokens);
  InitializeListHead(&Child->RxQueue);
  InitializeListHead(&Child->Delivered);
  InitializeListHead(&Child->Groups);

  // When *ChildHandle is null a new handle is created and stored there; otherwise the protocol is
  // added to the caller's handle.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      ChildHandle, &gEfiManagedNetworkProtocolGuid, static_cast<VOID *>(&Child->Mnp),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    FreePool(Child);
    return Status;
  }
  // The child holds the interface open, so disconnecting the controller finds it.
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  Status = gBS->OpenProtocol(Service->Controller, &gEfiSimpleNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Snp), Service->Agent, *ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // The protocol was already installed, so it has to be withdrawn before the memory that
    // contains it is freed.
    gBS->UninstallMultipleProtocolInterfaces(*ChildHandle, &gEfiManagedNetworkProtocolGuid,
                                             static_cast<VOID *>(&Child->Mnp),
                                             static_cast<VOID *>(nullptr));
    FreePool(Child);
    return Status;
  }
  Child->Handle = *ChildHandle;
  // The list and its count change together at TPL_NOTIFY, so code that runs at that level or below
  // cannot see one without the other.
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  InsertTailList(&Service->Children, &Child->Link);
  Service->ChildCount++;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}

// Takes a child out of use in the opposite order to its creation: first its hold on the interface,
// then its protocol, then its state and memory. Until the protocol is gone, a refusal can be
// rolled back.
EFI_STATUS EFIAPI MnpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  MNP_SERVICE *Service = MNP_SERVICE_FROM_BINDING(This);

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiManagedNetworkProtocolGuid,
                                        reinterpret_cast<VOID **>(&Mnp), Service->Agent,
                                        ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The handle may carry another driver's managed network protocol. Comparing Transmit confirms
  // that the interface lies inside an MNP_CHILD before the record is derived from it.
  if (EFI_ERROR(Status) || Mnp == nullptr || Mnp->Transmit != MnpTransmit) return EFI_UNSUPPORTED;
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(Mnp);
  if (Child->Service != Service) return EFI_INVALID_PARAMETER;
  // Uninstalling below can make a consumer disconnect and destroy the same child again. The nested
  // call ends here with success, and the outer one finishes the work.
  if (Child->Destroyed) return EFI_SUCCESS;
  Child->Destroyed = TRUE;

  gBS->CloseProtocol(Service->Controller, &gEfiSimpleNetworkProtocolGuid, Service->Agent,
                     ChildHandle);
  // Drivers that opened this child by driver are disconnected here and may still call it.
  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiManagedNetworkProtocolGuid,
                                                    static_cast<VOID *>(&Child->Mnp),
                                                    static_cast<VOID *>(nullptr));
  // The uninstall was refused, so the child stays alive: its open of the interface is restored and
  // Destroyed is cleared, which lets a later call try again.
  if (EFI_ERROR(Status)) {
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
    gBS->OpenProtocol(Service->Controller, &gEfiSimpleNetworkProtocolGuid,
                      reinterpret_cast<VOID **>(&Snp), Service->Agent, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Child->Destroyed = FALSE;
    return Status;
  }

  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  // Done after the uninstall, since consumers may use or reset the child while they are being
  // disconnected. A child that is already unconfigured needs no second reset.
  if (Child->Configured) MnpResetChild(Child);
  RemoveEntryList(&Child->Link);
  Service->ChildCount--;
  MnpReleaseDelivered(Child);
  gBS->RestoreTPL(OldTpl);
  // Queued procedures are dispatched at the restored level and before the child's memory is freed.
  DpcDispatch();
  FreePool(Child);
  return EFI_SUCCESS;
}

// The handles are cleared only when the default unload succeeded; after a failure the driver stays
// loaded and its binding must remain usable.
EFI_STATUS EFIAPI MnpUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = NetDefaultUnload(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  mMnpDriverBinding.ImageHandle = nullptr;
  mMnpDriverBinding.DriverBindingHandle = nullptr;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI MnpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  // Without the deferred-call service the consumers' procedures are left to whoever dispatches.
  DpcLibInit();

  // The image handle doubles as the driver binding handle, so the protocol is installed on the
  // image itself. Both fields are set before the install, because the binding can be called as
  // soon as it is published.
  mMnpDriverBinding.ImageHandle = ImageHandle;
  mMnpDriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid,
                                                  static_cast<VOID *>(&mMnpDriverBinding),
                                                  static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    mMnpDriverBinding.ImageHandle = nullptr;
    mMnpDriverBinding.DriverBindingHandle = nullptr;
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  // Not being able to set the unload handler is no error: the driver still works and the entry
  // point returns success.
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                     reinterpret_cast<VOID **>(&LoadedImage))) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = MnpUnload;
  }
  return EFI_SUCCESS;
}

// Takes a snapshot at TPL_NOTIFY from two sources. The child's counters are copied whole, then the
// queue lengths and the interface counters are written over the copy, so that order must be kept.
EFI_STATUS MnpGetStatistics(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, MNP_STATISTICS *Statistics) {
  if (Mnp == nullptr || Statistics == nullptr) return EFI_INVALID_PARAMETER;
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(Mnp);
  const MNP_SERVICE *Service = Child->Service;
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  *Statistics = Child->Stats;
  Statistics->RxQueued = Child->RxQueueLength;
  UINT32 Outstanding = 0;
  LIST_ENTRY *Entry;
  // No count of delivered frames is read from the child; the frames are counted by walking the
  // list, so the cost grows with their number.
  LIST_FOR_EACH(Entry, &Child->Delivered) { ++Outstanding; }
  Statistics->RxOutstanding = Outstanding;
  // The If counters belong to the service, so all children of one controller report the same
  // values.
  Statistics->IfRxFrames = Service->Stats.IfRxFrames;
  Statistics->IfRxDroppedNoReceiver = Service->Stats.IfRxDroppedNoReceiver;
  Statistics->IfRxDroppedNoBuffer = Service->Stats.IfRxDroppedNoBuffer;
  Statistics->IfRxDroppedMalformed = Service->Stats.IfRxDroppedMalformed;
  Statistics->IfTxFrames = Service->Stats.IfTxFrames;
  Statistics->IfPolls = Service->Stats.IfPolls;
  gBS->RestoreTPL(OldTpl);
  return EFI_SUCCESS;
}
