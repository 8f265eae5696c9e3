// Entry point, driver binding and service binding of the MTFTP4 driver, and the life of its
// per-controller service and of each child.
#include "Mtftp4Impl.h"

#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Binds an MTFTP4 service to each controller that offers UDP4 and creates or destroys the protocol
// children on it. The entry point publishes the driver binding; Start then builds a service record
// and installs its service binding, through which consumers make children with a UDP4 child and
// events of their own. Teardown runs the other way, and Stop and DestroyChild share it. Interfaces
// sit inside the pool records, so an interface must be uninstalled before its record is freed. The
// Destroying and Destroyed flags guard against re-entry, and Holds delays the freeing of an
// instance still in use.
EFI_STATUS EFIAPI Mtftp4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Mtftp4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Mtftp4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI Mtftp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI Mtftp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// Module state, set by the entry point.
constinit EFI_DRIVER_BINDING_PROTOCOL mMtftp4DriverBinding = {Mtftp4BindingSupported,
                                                              Mtftp4BindingStart,
                                                              Mtftp4BindingStop,
                                                              MTFTP4_DRIVER_VERSION,
                                                              nullptr,
                                                              nullptr};

// Tears the service down; every step checks whether it was reached, so this also rolls back a
// partial creation.
VOID Mtftp4ServiceRelease(Mtftp4Service *Service) {
  // CreateChild reads this flag and answers EFI_DEVICE_ERROR, so no child can be added while the
  // calls below are taking the service apart.
  Service->Destroying = TRUE;
  if (Service->Udp != nullptr) {
    // The by-driver open is closed before the UDP4 child is destroyed. Were it still open,
    // removing the UDP4 interface would disconnect this driver and call Stop in the middle of the
    // release.
    gBS->CloseProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid, Service->Image,
                       Service->Controller);
    Service->Udp = nullptr;
  }
  if (Service->UdpChildHandle != nullptr) {
    NetDestroyServiceChild(Service->Controller, Service->Image, &gEfiUdp4ServiceBindingProtocolGuid,
                           Service->UdpChildHandle);
    Service->UdpChildHandle = nullptr;
  }
  // The service binding lies inside this record, so it must be uninstalled by now, as in
  // Mtftp4DestroyService, or not have been installed at all, as when Start's installation fails.
  FreePool(Service);
}

// Returns null on any failure, after rolling back what was reached. The service binding is filled
// in here but installed by Start, so consumers can't reach the service until it is complete.
Mtftp4Service *Mtftp4ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Image) {
  // The zero fill matters: Mtftp4ServiceRelease takes a null Udp or UdpChildHandle to mean that
  // the step was not reached.
  auto *Service = static_cast<Mtftp4Service *>(AllocateZeroPool(sizeof(Mtftp4Service)));
  if (Service == nullptr) return nullptr;
  Service->Signature = MTFTP4_SERVICE_SIGNATURE;
  Service->Controller = Controller;
  Service->Image = Image;
  Service->ServiceBinding.CreateChild = Mtftp4CreateChild;
  Service->ServiceBinding.DestroyChild = Mtftp4DestroyChild;
  InitializeListHead(&Service->Children);

  EFI_STATUS Status = NetCreateServiceChild(Controller, Image, &gEfiUdp4ServiceBindingProtocolGuid,
                                            &Service->UdpChildHandle);
  // Forces the handle back to null, whatever the failed call left there, so that the release does
  // not destroy a child that was not made.
  if (EFI_ERROR(Status)) Service->UdpChildHandle = nullptr;
  if (!EFI_ERROR(Status)) {
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    Status = gBS->OpenProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                               reinterpret_cast<VOID **>(&Udp), Image, Controller,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
    // Udp is stored only after a successful open, because a non-null value is what makes the
    // release close the protocol.
    if (!EFI_ERROR(Status)) Service->Udp = Udp;
  }
  if (EFI_ERROR(Status)) {
    Mtftp4ServiceRelease(Service);
    return nullptr;
  }
  return Service;
}

// Finds the service through the binding installed on Controller; no separate table is kept.
// Opening with GET_PROTOCOL only looks the interface up and needs no matching close.
Mtftp4Service *Mtftp4ServiceOfController(EFI_HANDLE Controller, EFI_HANDLE Image) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiMtftp4ServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Binding), Image, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The CreateChild pointer shows that the binding is this driver's. Without this test the macro
  // below would step back from a foreign interface to a record that is not an Mtftp4Service.
  if (EFI_ERROR(Status) || Binding == nullptr || Binding->CreateChild != Mtftp4CreateChild) {
    return nullptr;
  }
  return MTFTP4_SERVICE_FROM_BINDING(Binding);
}

// Searches by the child's own handle, or by the handle of its UDP4 child when ByUdpChild is TRUE.
// Stop needs both, since it can be given either kind. Null when nothing matches.
Mtftp4Instance *Mtftp4FindChild(Mtftp4Service *Service, EFI_HANDLE Handle, BOOLEAN ByUdpChild) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    Mtftp4Instance *Instance = BASE_CR(Entry, Mtftp4Instance, Link);
    if ((ByUdpChild ? Instance->UdpChildHandle : Instance->Handle) == Handle) return Instance;
  }
  return nullptr;
}

// Only tests for the two protocols and opens nothing, so there is nothing to undo.
// RemainingDevicePath is not looked at.
EFI_STATUS EFIAPI Mtftp4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Status =
      gBS->OpenProtocol(Controller, &gEfiMtftp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  // The result is inverted on purpose: finding the MTFTP4 service binding means the controller is
  // already served, while failing to find it means Start may go ahead.
  return EFI_ERROR(Status) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

EFI_STATUS EFIAPI Mtftp4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (Mtftp4ServiceOfController(Controller, This->DriverBindingHandle) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  Mtftp4Service *Service = Mtftp4ServiceCreate(Controller, This->DriverBindingHandle);
  // Null stands for every kind of creation failure, so a failing UDP4 call is also reported as
  // EFI_OUT_OF_RESOURCES.
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiMtftp4ServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) Mtftp4ServiceRelease(Service);
  return Status;
}

// Destroys every child and then the service. EFI_DEVICE_ERROR when a child stays.
EFI_STATUS Mtftp4DestroyService(Mtftp4Service *Service, EFI_HANDLE Nic) {
  // Bounds the loop, because Mtftp4DestroyChild returns EFI_SUCCESS without unlinking a child
  // whose destruction is already under way further up the call stack. With 3 children the loop
  // gets at most 4 rounds: three empty the list, and if one child stays linked the loop still
  // ends.
  UINTN Rounds = Service->ChildCount + 1;
  while (!IsListEmpty(&Service->Children) && Rounds-- > 0) {
    Mtftp4Instance *Instance = BASE_CR(GetFirstNode(&Service->Children), Mtftp4Instance, Link);
    // The list head is read afresh each round, since destroying a child unlinks it and may free
    // its record.
    if (EFI_ERROR(Mtftp4DestroyChild(&Service->ServiceBinding, Instance->Handle))) break;
  }
  if (!IsListEmpty(&Service->Children)) return EFI_DEVICE_ERROR;
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Nic, &gEfiMtftp4ServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  // The interface is still published, so the service record has to stay allocated. Its children
  // are already gone by this point.
  if (EFI_ERROR(Status)) return Status;
  Mtftp4ServiceRelease(Service);
  return EFI_SUCCESS;
}

// Stop is called for the controller itself, for the service's UDP4 child, or for a child's UDP4
// child when the UDP4 driver takes that child away. The service's own UDP4 child takes the whole
// service with it; a child's UDP4 child takes only that child.
EFI_STATUS EFIAPI Mtftp4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Nic = Controller;
  Mtftp4Service *Service = Mtftp4ServiceOfController(Nic, This->DriverBindingHandle);
  // Controller carries no MTFTP4 binding of this driver, so it may be a UDP4 child handle. The NIC
  // behind it is looked up and the service is taken from there.
  if (Service == nullptr) {
    Nic = NetGetNicHandle(Controller, &gEfiUdp4ProtocolGuid);
    // No NIC is found behind the handle, so there is nothing here to stop and the call counts as
    // done.
    if (Nic == nullptr) return EFI_SUCCESS;
    Service = Mtftp4ServiceOfController(Nic, This->DriverBindingHandle);
    if (Service == nullptr) return EFI_DEVICE_ERROR;
  }

  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; ++Index) {
      // A handle that is no longer listed is skipped, not treated as an error: destroying an
      // earlier child can have taken it away already.
      if (Mtftp4FindChild(Service, ChildHandleBuffer[Index], FALSE) == nullptr) continue;
      EFI_STATUS Status = Mtftp4DestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      // One failure does not end the loop. The remaining children are still tried, and the last
      // failing status is returned.
      if (EFI_ERROR(Status)) Result = Status;
    }
    return Result;
  }

  // Only a handle that is neither the NIC nor the service's own UDP4 child can belong to a single
  // child; the other two fall through to the teardown of the whole service.
  if (Controller != Nic && Controller != Service->UdpChildHandle) {
    Mtftp4Instance *Instance = Mtftp4FindChild(Service, Controller, TRUE);
    if (Instance == nullptr) return EFI_SUCCESS;
    return Mtftp4DestroyChild(&Service->ServiceBinding, Instance->Handle);
  }
  return Mtftp4DestroyService(Service, Nic);
}

// Undoes the UDP4 child of Instance (opened by driver when Opened).
VOID Mtftp4DropUdpChild(Mtftp4Service *Service, Mtftp4Instance *Instance, BOOLEAN Opened) {
  // CreateChild passes FALSE when the open itself failed, since there is then no open to close.
  // The UDP4 child exists in both cases and is destroyed below.
  if (Opened) {
    gBS->CloseProtocol(Instance->UdpChildHandle, &gEfiUdp4ProtocolGuid, Service->Image,
                       Service->Controller);
  }
  NetDestroyServiceChild(Service->Controller, Service->Image, &gEfiUdp4ServiceBindingProtocolGuid,
                         Instance->UdpChildHandle);
  Instance->UdpChildHandle = nullptr;
  Instance->Udp = nullptr;
}

// Also works on a half-built instance: null events are skipped, and closed ones are set to null so
// that a second call does nothing.
VOID Mtftp4CloseEvents(Mtftp4Instance *Instance) {
  if (Instance->Timer != nullptr) {
    gBS->SetTimer(Instance->Timer, TimerCancel, 0);
    gBS->CloseEvent(Instance->Timer);
    Instance->Timer = nullptr;
  }
  if (Instance->RxToken.Event != nullptr) {
    gBS->CloseEvent(Instance->RxToken.Event);
    Instance->RxToken.Event = nullptr;
  }
}

// The instance record with its events; null when out of resources.
Mtftp4Instance *Mtftp4InstanceCreate(Mtftp4Service *Service) {
  auto *Instance = static_cast<Mtftp4Instance *>(AllocateZeroPool(sizeof(Mtftp4Instance)));
  if (Instance == nullptr) return nullptr;
  Instance->Signature = MTFTP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  // Each instance gets its own copy of the member table, because MTFTP4_INSTANCE_FROM_PROTOCOL
  // finds the record from the address of that copy.
  Instance->Mtftp4Proto = mMtftp4ProtocolTemplate;
  InitializeListHead(&Instance->TxPending);
  InitializeListHead(&Instance->Link);
  // Both notify functions get the instance as context, so the events must be closed before the
  // record is freed.
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4OnReceive, Instance,
                                       &Instance->RxToken.Event);
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4OnTimeout,
                              Instance, &Instance->Timer);
  }
  if (EFI_ERROR(Status)) {
    Mtftp4CloseEvents(Instance);
    FreePool(Instance);
    return nullptr;
  }
  return Instance;
}

// Builds the child in steps: record and events, UDP4 child, by-driver open, protocol installation,
// by-child open, and last the link into the service. Each failure undoes the earlier steps in
// reverse and returns the failing status.
EFI_STATUS EFIAPI Mtftp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Mtftp4Service *Service = MTFTP4_SERVICE_FROM_BINDING(This);
  if (Service->Destroying) return EFI_DEVICE_ERROR;
  Mtftp4Instance *Instance = Mtftp4InstanceCreate(Service);
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status =
      NetCreateServiceChild(Service->Controller, Service->Image,
                            &gEfiUdp4ServiceBindingProtocolGuid, &Instance->UdpChildHandle);
  if (EFI_ERROR(Status)) {
    Mtftp4CloseEvents(Instance);
    FreePool(Instance);
    return Status;
  }
  EFI_UDP4_PROTOCOL *Udp = nullptr;
  Status = gBS->OpenProtocol(Instance->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                             reinterpret_cast<VOID **>(&Udp), Service->Image, Service->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Separates the two failures handled below: if the open failed there is nothing to close, but if
  // the installation failed the by-driver open must be closed too.
  BOOLEAN Opened = !EFI_ERROR(Status);
  if (Opened) {
    Instance->Udp = Udp;
    // A null *ChildHandle makes the firmware create a new handle and return it there; otherwise
    // the protocol is added to the caller's handle. The result is read back into Instance->Handle
    // below.
    Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiMtftp4ProtocolGuid,
                                                    static_cast<VOID *>(&Instance->Mtftp4Proto),
                                                    static_cast<VOID *>(nullptr));
  }
  if (EFI_ERROR(Status)) {
    Mtftp4DropUdpChild(Service, Instance, Opened);
    Mtftp4CloseEvents(Instance);
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The child is this driver's child controller of its UDP4 child.
  Status = gBS->OpenProtocol(Instance->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                             reinterpret_cast<VOID **>(&Udp), Service->Image, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // The protocol is already published at this point, so it is withdrawn before the record that
    // holds it is freed.
    gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiMtftp4ProtocolGuid,
                                             static_cast<VOID *>(&Instance->Mtftp4Proto),
                                             static_cast<VOID *>(nullptr));
    Mtftp4DropUdpChild(Service, Instance, TRUE);
    Mtftp4CloseEvents(Instance);
    FreePool(Instance);
    return Status;
  }
  // The list and the count change together at TPL_CALLBACK, the level DestroyChild also uses to
  // change them, so neither update can interrupt the other.
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

// Withdraws the protocol first, while the instance is still whole, and only then ends the transfer
// and releases resources. If the protocol can't be withdrawn, the child is put back as it was and
// stays usable.
EFI_STATUS EFIAPI Mtftp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Mtftp4Service *Service = MTFTP4_SERVICE_FROM_BINDING(This);
  EFI_MTFTP4_PROTOCOL *Mtftp4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&Mtftp4),
                        Service->Image, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // ReadFile serves as the mark of this driver's protocol, in the same way as CreateChild does for
  // the service binding. It is checked before the interface is turned into an instance.
  if (EFI_ERROR(Status) || Mtftp4 == nullptr ||
      Mtftp4->ReadFile != mMtftp4ProtocolTemplate.ReadFile) {
    return EFI_UNSUPPORTED;
  }
  Mtftp4Instance *Instance = MTFTP4_INSTANCE_FROM_PROTOCOL(Mtftp4);
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;
  // A consumer being disconnected by the uninstall below may destroy the same child again. That
  // nested call stops here and leaves the work to the outer one.
  if (Instance->Destroyed) return EFI_SUCCESS;

  TplGuard Guard(TPL_CALLBACK);
  Instance->Destroyed = TRUE;
  // Ends the by-child open made at the end of CreateChild, identified by ChildHandle as its
  // controller. The by-driver open stays until Mtftp4DropUdpChild.
  gBS->CloseProtocol(Instance->UdpChildHandle, &gEfiUdp4ProtocolGuid, Service->Image, ChildHandle);
  // Drivers that opened the child by driver are disconnected here and may still call it.
  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiMtftp4ProtocolGuid,
                                                    static_cast<VOID *>(&Instance->Mtftp4Proto),
                                                    static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    // Restores the by-child open closed above, because the child lives on. Clearing Destroyed then
    // lets a later call try again and keeps Mtftp4Unhold from freeing the instance.
    gBS->OpenProtocol(Instance->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                      reinterpret_cast<VOID **>(&Udp), Service->Image, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }

  // Must come before the UDP4 child is dropped, since ending a transfer resets that child. It also
  // signals a waiting member, which can then return and give up its hold.
  Mtftp4FinishTransfer(Instance, EFI_ABORTED);
  Instance->Configured = FALSE;
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  Mtftp4DropUdpChild(Service, Instance, TRUE);
  // Nothing can complete any more: the pending completions die with their events.
  Mtftp4CloseEvents(Instance);
  // Comes after the UDP4 child is gone, when no transmit completion can touch these records any
  // more.
  Mtftp4ReleaseTxPending(Instance);
  // With Holds above 0, a member or callback further up still uses the record, and the last
  // Mtftp4Unhold frees it instead.
  if (Instance->Holds == 0) FreePool(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4Unload(EFI_HANDLE ImageHandle) {
  // If this fails the driver stays loaded, so the handles in the binding are kept: Supported,
  // Start and Stop pass DriverBindingHandle on as their agent handle.
  EFI_STATUS Status = NetDefaultUnload(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  mMtftp4DriverBinding.ImageHandle = nullptr;
  mMtftp4DriverBinding.DriverBindingHandle = nullptr;
  return EFI_SUCCESS;
}

}  // namespace

VOID Mtftp4Hold(Mtftp4Instance *Instance) { Instance->Holds++; }

// For example, with Holds at 2 on a destroyed child, the first call returns FALSE and the second
// frees the record and returns TRUE. On a child that is not destroyed, reaching 0 frees nothing.
// Each call must pair with one Mtftp4Hold.
BOOLEAN Mtftp4Unhold(Mtftp4Instance *Instance) {
  Instance->Holds--;
  if (Instance->Holds != 0 || !Instance->Destroyed) return FALSE;
  FreePool(Instance);
  return TRUE;
}

extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  // Has to come first, because the code below calls boot services through gBS.
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;

  // Filled in before the installation, since the binding can be used as soon as it is published.
  mMtftp4DriverBinding.ImageHandle = ImageHandle;
  mMtftp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid,
                                                  static_cast<VOID *>(&mMtftp4DriverBinding),
                                                  static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    mMtftp4DriverBinding.ImageHandle = nullptr;
    mMtftp4DriverBinding.DriverBindingHandle = nullptr;
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  // Failing to find the loaded image is not an error: the driver works the same, but its unload
  // function is not registered.
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                     reinterpret_cast<VOID **>(&LoadedImage))) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = Mtftp4Unload;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4GetStatistics(EFI_MTFTP4_PROTOCOL *Mtftp4, MTFTP4_STATISTICS *Statistics) {
  if (Mtftp4 == nullptr || Statistics == nullptr) return EFI_INVALID_PARAMETER;
  // Keeps the notify functions, which run at the same level, from changing counters halfway
  // through the copy, so the caller gets one consistent set.
  TplGuard Guard(TPL_CALLBACK);
  *Statistics = MTFTP4_INSTANCE_FROM_PROTOCOL(Mtftp4)->Stats;
  return EFI_SUCCESS;
}
