// Entry point, driver binding and service binding of the UDP4 driver, and the life of its
// per-controller service and of each child.
#include "Udp4Impl.h"

#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Declared ahead of their definitions because the binding table below takes the addresses of the
// first three, and the service code stores and compares those of the last two.
EFI_STATUS EFIAPI Udp4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Udp4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Udp4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI Udp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI Udp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// Module state, set by the entry point.
constinit EFI_DRIVER_BINDING_PROTOCOL mUdp4DriverBinding = {
    Udp4BindingSupported, Udp4BindingStart, Udp4BindingStop, UDP4_DRIVER_VERSION, nullptr, nullptr};

// Tears the service down in the reverse order of Udp4ServiceCreate; every step checks whether it
// was reached, so this also rolls back a partial creation.
VOID Udp4ServiceRelease(Udp4Service *Service) {
  // From here on Udp4CreateChild answers EFI_DEVICE_ERROR, so no new child can attach to a service
  // that is about to be freed.
  Service->Destroying = TRUE;
  // The timer goes first because its notify function receives Service as context; a tick after the
  // steps below would work on a closed IPv4 child or freed memory.
  if (Service->Timer != nullptr) {
    gBS->SetTimer(Service->Timer, TimerCancel, 0);
    gBS->CloseEvent(Service->Timer);
    Service->Timer = nullptr;
  }
  // Ip is set only when the open by driver succeeded, so this close has a matching open. It must
  // name the same agent and controller as that open, and it comes before the IPv4 child is
  // destroyed.
  if (Service->Ip != nullptr) {
    gBS->CloseProtocol(Service->IpChildHandle, &gEfiIp4ProtocolGuid, Service->Image,
                       Service->Controller);
    Service->Ip = nullptr;
  }
  if (Service->IpChildHandle != nullptr) {
    NetDestroyServiceChild(Service->Controller, Service->Image, &gEfiIp4ServiceBindingProtocolGuid,
                           Service->IpChildHandle);
    Service->IpChildHandle = nullptr;
  }
  FreePool(Service);
}

// Builds the service without publishing it; Udp4BindingStart installs the protocol afterwards.
// Each step runs only while Status is still good, and a failure falls through to a single
// rollback. The caller sees nullptr whatever the cause, so the original status is lost.
Udp4Service *Udp4ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Image) {
  // Udp4ServiceRelease relies on the zero fill: a null Timer, Ip or IpChildHandle tells it that
  // the step was not reached.
  auto *Service = static_cast<Udp4Service *>(AllocateZeroPool(sizeof(Udp4Service)));
  if (Service == nullptr) return nullptr;
  Service->Signature = UDP4_SERVICE_SIGNATURE;
  Service->Controller = Controller;
  Service->Image = Image;
  Service->ServiceBinding.CreateChild = Udp4CreateChild;
  Service->ServiceBinding.DestroyChild = Udp4DestroyChild;
  InitializeListHead(&Service->Children);
  // Picks a start inside the ephemeral range, both ends included. A remainder of 0 gives the first
  // port, and the largest remainder, LAST - FIRST, gives the last one; without the + 1 the last
  // port could not be chosen.
  Service->NextPort =
      (UINT16)(UDP4_EPHEMERAL_PORT_FIRST +
               NetRandomSeed() % (UDP4_EPHEMERAL_PORT_LAST - UDP4_EPHEMERAL_PORT_FIRST + 1));

  EFI_STATUS Status = NetCreateServiceChild(Controller, Image, &gEfiIp4ServiceBindingProtocolGuid,
                                            &Service->IpChildHandle);
  // Forces the handle back to null after a failure, so that the rollback does not try to destroy a
  // child that was not created.
  if (EFI_ERROR(Status)) Service->IpChildHandle = nullptr;
  if (!EFI_ERROR(Status)) {
    EFI_IP4_PROTOCOL *Ip = nullptr;
    Status = gBS->OpenProtocol(Service->IpChildHandle, &gEfiIp4ProtocolGuid,
                               reinterpret_cast<VOID **>(&Ip), Image, Controller,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (!EFI_ERROR(Status)) Service->Ip = Ip;
  }
  if (!EFI_ERROR(Status)) {
    // The notify runs at TPL_CALLBACK, the level to which the code below raises itself when it
    // changes the child list, so a tick cannot land in the middle of such a change.
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4TimerNotify, Service,
                              &Service->Timer);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->SetTimer(Service->Timer, TimerPeriodic, UDP4_TIMER_INTERVAL);
  }
  if (EFI_ERROR(Status)) {
    Udp4ServiceRelease(Service);
    return nullptr;
  }
  return Service;
}

// Finds this driver's service on a handle, or returns nullptr. The CreateChild pointer serves as
// the identity check: a service binding installed by another driver is not embedded in a
// Udp4Service, and stepping back from it to the containing record would give a bad pointer. An
// open with GET_PROTOCOL needs no matching close.
Udp4Service *Udp4ServiceOfController(EFI_HANDLE Controller, EFI_HANDLE Image) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&Binding), Image, Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status) || Binding == nullptr || Binding->CreateChild != Udp4CreateChild) {
    return nullptr;
  }
  return UDP4_SERVICE_FROM_BINDING(Binding);
}

// Walks the children and compares either the IPv4 child handle or the UDP4 handle, depending on
// ByIpChild. The result stays valid only until that child is destroyed.
Udp4Instance *Udp4FindChild(Udp4Service *Service, EFI_HANDLE Handle, BOOLEAN ByIpChild) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    Udp4Instance *Instance = BASE_CR(Entry, Udp4Instance, Link);
    if ((ByIpChild ? Instance->IpChildHandle : Instance->Handle) == Handle) return Instance;
  }
  return nullptr;
}

// Two presence tests that return no interface and leave nothing to close. The controller must
// offer the IPv4 service binding, and must not yet carry a UDP4 one, so the second result is read
// in reverse: an error there means the controller can be taken.
EFI_STATUS EFIAPI Udp4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                       EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Status =
      gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  return EFI_ERROR(Status) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

EFI_STATUS EFIAPI Udp4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (Udp4ServiceOfController(Controller, This->DriverBindingHandle) != nullptr) {
    return EFI_ALREADY_STARTED;
  }
  Udp4Service *Service = Udp4ServiceCreate(Controller, This->DriverBindingHandle);
  if (Service == nullptr) return EFI_OUT_OF_RESOURCES;
  // A non-null handle makes the install add the protocol to the existing controller instead of
  // creating a new handle. The interface lives inside Service, so Service has to outlive the
  // installation.
  EFI_HANDLE Handle = Controller;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiUdp4ServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) Udp4ServiceRelease(Service);
  return Status;
}

// Destroys every child and then the service. EFI_DEVICE_ERROR when a child stays.
EFI_STATUS Udp4DestroyService(Udp4Service *Service, EFI_HANDLE Nic) {
  // Bounds the loop, because Udp4DestroyChild returns success without unlinking a child whose
  // destruction is already in progress further up the call chain. With 2 children there are at
  // most 3 rounds; a child still listed after that yields EFI_DEVICE_ERROR instead of an endless
  // loop.
  UINTN Rounds = Service->ChildCount + 1;
  while (!IsListEmpty(&Service->Children) && Rounds-- > 0) {
    // Takes the head afresh each round. Destroying one child disconnects the drivers above it,
    // which may destroy other children in turn, so a saved next pointer could already be freed.
    Udp4Instance *Instance = BASE_CR(GetFirstNode(&Service->Children), Udp4Instance, Link);
    if (EFI_ERROR(Udp4DestroyChild(&Service->ServiceBinding, Instance->Handle))) break;
  }
  // A remaining child still points to Service, so the service must stay in place.
  if (!IsListEmpty(&Service->Children)) return EFI_DEVICE_ERROR;
  // The protocol is removed before the memory that holds it is freed. If the removal is refused,
  // the service stays allocated and installed, though its children are gone.
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Nic, &gEfiUdp4ServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) return Status;
  Udp4ServiceRelease(Service);
  return EFI_SUCCESS;
}

// Stop is called for the controller itself, for the service's IPv4 child, or for a child's IPv4
// child, when the IPv4 driver takes that child away (its protocol, opened by driver here, is
// being removed). The service's own IPv4 child takes the whole service with it; a child's IPv4
// child takes only that child.
EFI_STATUS EFIAPI Udp4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                  UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Nic = Controller;
  Udp4Service *Service = Udp4ServiceOfController(Nic, This->DriverBindingHandle);
  // No service of this driver on the handle means that Controller may be an IPv4 child, so the
  // network controller beneath it is looked up instead. If none is found there is nothing to stop,
  // and that counts as success.
  if (Service == nullptr) {
    Nic = NetGetNicHandle(Controller, &gEfiIp4ProtocolGuid);
    if (Nic == nullptr) return EFI_SUCCESS;
    Service = Udp4ServiceOfController(Nic, This->DriverBindingHandle);
    if (Service == nullptr) return EFI_DEVICE_ERROR;
  }

  if (NumberOfChildren != 0) {
    // One failure does not end the loop. If the second of three children fails, the third is still
    // destroyed and the second's status is returned; with several failures the last one wins.
    // Handles that are no longer listed are skipped, since destroying an earlier child may have
    // removed them too.
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; ++Index) {
      if (Udp4FindChild(Service, ChildHandleBuffer[Index], FALSE) == nullptr) continue;
      EFI_STATUS Status = Udp4DestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      if (EFI_ERROR(Status)) Result = Status;
    }
    return Result;
  }

  // Reached with no child list given. A handle that is neither the network controller nor the
  // service's own IPv4 child can only match a child's IPv4 child; if no child owns it, that child
  // is already gone and success is returned.
  if (Controller != Nic && Controller != Service->IpChildHandle) {
    Udp4Instance *Instance = Udp4FindChild(Service, Controller, TRUE);
    if (Instance == nullptr) return EFI_SUCCESS;
    return Udp4DestroyChild(&Service->ServiceBinding, Instance->Handle);
  }
  return Udp4DestroyService(Service, Nic);
}

// Undoes Udp4CreateChild from the point where the IPv4 child exists (opened by driver when
// Opened).
VOID Udp4DropIpChild(Udp4Service *Service, Udp4Instance *Instance, BOOLEAN Opened) {
  // The open by driver is closed before the IPv4 child is destroyed; left open, removing the IPv4
  // protocol would make the firmware try to disconnect this driver from it.
  if (Opened) {
    gBS->CloseProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid, Service->Image,
                       Service->Controller);
  }
  NetDestroyServiceChild(Service->Controller, Service->Image, &gEfiIp4ServiceBindingProtocolGuid,
                         Instance->IpChildHandle);
  Instance->IpChildHandle = nullptr;
  Instance->Ip = nullptr;
}

// Acquires the receive event, the IPv4 child, its open by driver, the UDP4 protocol and the
// child-controller open in that order, and each failure gives back what was acquired so far. A
// null *ChildHandle asks for a new handle; an existing handle gets the protocol added to it.
EFI_STATUS EFIAPI Udp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Udp4Service *Service = UDP4_SERVICE_FROM_BINDING(This);
  if (Service->Destroying) return EFI_DEVICE_ERROR;
  auto *Instance = static_cast<Udp4Instance *>(AllocateZeroPool(sizeof(Udp4Instance)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  Instance->Signature = UDP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  // Each child carries its own copy of the function table inside its record, so
  // UDP4_INSTANCE_FROM_PROTOCOL can get from the interface pointer a caller passes in back to the
  // instance.
  Instance->Udp4Proto = mUdp4ProtocolTemplate;
  Instance->IcmpError = EFI_SUCCESS;
  NetMapInitialize(&Instance->TxTokens);
  NetMapInitialize(&Instance->RxTokens);
  InitializeListHead(&Instance->RcvdDgramQue);
  InitializeListHead(&Instance->DeliveredDgramQue);

  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4OnIpReceive, Instance,
                                       &Instance->IpRxToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Status = NetCreateServiceChild(Service->Controller, Service->Image,
                                 &gEfiIp4ServiceBindingProtocolGuid, &Instance->IpChildHandle);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(Instance->IpRxToken.Event);
    FreePool(Instance);
    return Status;
  }
  EFI_IP4_PROTOCOL *Ip = nullptr;
  Status = gBS->OpenProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid,
                             reinterpret_cast<VOID **>(&Ip), Service->Image, Service->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  // Remembers which step failed. If the open failed, the rollback only destroys the IPv4 child; if
  // the install failed, it closes the open first.
  BOOLEAN Opened = !EFI_ERROR(Status);
  if (Opened) {
    Instance->Ip = Ip;
    Status = gBS->InstallMultipleProtocolInterfaces(ChildHandle, &gEfiUdp4ProtocolGuid,
                                                    static_cast<VOID *>(&Instance->Udp4Proto),
                                                    static_cast<VOID *>(nullptr));
  }
  if (EFI_ERROR(Status)) {
    Udp4DropIpChild(Service, Instance, Opened);
    gBS->CloseEvent(Instance->IpRxToken.Event);
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The child is this driver's child controller of its IPv4 child.
  Status = gBS->OpenProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid,
                             reinterpret_cast<VOID **>(&Ip), Service->Image, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiUdp4ProtocolGuid,
                                             static_cast<VOID *>(&Instance->Udp4Proto),
                                             static_cast<VOID *>(nullptr));
    Udp4DropIpChild(Service, Instance, TRUE);
    gBS->CloseEvent(Instance->IpRxToken.Event);
    FreePool(Instance);
    return Status;
  }
  // The child is linked last, so a failed creation never appears in the list. At TPL_CALLBACK no
  // notify function of that level can see the list and the count out of step.
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

// Works in two phases. Until the protocol is uninstalled the call can still fail and leaves the
// child in use; after that point there is no way back, and the instance is cleaned, unlinked and
// freed.
EFI_STATUS EFIAPI Udp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Udp4Service *Service = UDP4_SERVICE_FROM_BINDING(This);
  EFI_UDP4_PROTOCOL *Udp4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp4),
                        Service->Image, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // Comparing Transmit with the template shows that the interface belongs to this driver before
  // the containing record is computed from it.
  if (EFI_ERROR(Status) || Udp4 == nullptr || Udp4->Transmit != mUdp4ProtocolTemplate.Transmit) {
    return EFI_UNSUPPORTED;
  }
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(Udp4);
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;
  // The uninstall below can disconnect a driver that calls back into this function for the same
  // child. That inner call returns success here, and the outer one finishes the work.
  if (Instance->Destroyed) return EFI_SUCCESS;
  Instance->Destroyed = TRUE;

  // Closed while ChildHandle surely exists: the handle disappears with its last protocol, and the
  // close names it as the controller.
  gBS->CloseProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid, Service->Image, ChildHandle);
  // Drivers that opened the child by driver are disconnected here and may still call it.
  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiUdp4ProtocolGuid,
                                                    static_cast<VOID *>(&Instance->Udp4Proto),
                                                    static_cast<VOID *>(nullptr));
  // The uninstall was refused because the child is still in use. The child-controller open is
  // restored and the flag cleared, so that the child keeps working and a later call can try again.
  if (EFI_ERROR(Status)) {
    EFI_IP4_PROTOCOL *Ip = nullptr;
    gBS->OpenProtocol(Instance->IpChildHandle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip),
                      Service->Image, ChildHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }

  // Cleaning, unlinking and closing the event form one step as seen by the receive and timer
  // notify functions, which run at TPL_CALLBACK.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  Udp4CleanInstance(Instance);
  Udp4ReleaseDelivered(Instance);
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  // Closing drops a completion of the IPv4 receive that has not been delivered yet.
  gBS->CloseEvent(Instance->IpRxToken.Event);
  gBS->RestoreTPL(OldTpl);

  // The TPL is lowered again before the IPv4 service is called. Opened is TRUE because a child
  // that got as far as being published had its IPv4 protocol opened by driver.
  Udp4DropIpChild(Service, Instance, TRUE);
  NetMapRelease(&Instance->TxTokens);
  NetMapRelease(&Instance->RxTokens);
  FreePool(Instance);
  return EFI_SUCCESS;
}

// The handles are cleared only after the unload succeeded; when it fails the driver stays loaded,
// and its binding still needs them as the agent for opening protocols.
EFI_STATUS EFIAPI Udp4Unload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = NetDefaultUnload(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  mUdp4DriverBinding.ImageHandle = nullptr;
  mUdp4DriverBinding.DriverBindingHandle = nullptr;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Udp4DriverEntry(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;

  // Filled in before the install, because the firmware can use the binding as soon as it is
  // published, and Supported and Start pass DriverBindingHandle on as their agent.
  mUdp4DriverBinding.ImageHandle = ImageHandle;
  mUdp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid,
                                                  static_cast<VOID *>(&mUdp4DriverBinding),
                                                  static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    mUdp4DriverBinding.ImageHandle = nullptr;
    mUdp4DriverBinding.DriverBindingHandle = nullptr;
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  // Not finding the loaded image protocol does not fail the entry point; the driver then merely
  // has no unload handler registered.
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                     reinterpret_cast<VOID **>(&LoadedImage))) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = Udp4Unload;
  }
  return EFI_SUCCESS;
}

// Copies the counters of one child at TPL_CALLBACK, so a notify function of that level cannot
// update them halfway through the copy. Udp4 must come from a child of this driver, since the
// instance is computed from the pointer without a check.
EFI_STATUS Udp4GetStatistics(EFI_UDP4_PROTOCOL *Udp4, UDP4_STATISTICS *Statistics) {
  if (Udp4 == nullptr || Statistics == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  *Statistics = UDP4_INSTANCE_FROM_PROTOCOL(Udp4)->Stats;
  return EFI_SUCCESS;
}
