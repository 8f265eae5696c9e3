// Entry point, driver binding and service binding of the DHCP4 driver, the life of its
// per-controller service and of each child, and the state presets for tests.
#include "Dhcp4Impl.h"

#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleNetwork.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Attaches one DHCP client service to each controller with UDP4 service binding and manages the
// children made from it. Start builds the complete service and only then publishes its service
// binding; Stop destroys the children, withdraws the binding and frees the service, in that order.
// The children share the service's state, so their list is changed at TPL_CALLBACK, the level at
// which the receive and timer notifications run. The installed binding is also the way back from a
// controller to its service, so no global list is kept. The presets near the end write the shared
// state directly instead of running a process.
EFI_STATUS EFIAPI Dhcp4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Dhcp4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI Dhcp4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
EFI_STATUS EFIAPI Dhcp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle);
EFI_STATUS EFIAPI Dhcp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle);

// The largest message announced in the maximum-message-size option, and the smallest a DHCP
// participant must accept (both include the IPv4 and UDP headers).
constexpr UINT32 DHCP4_MAX_MESSAGE_LIMIT = 1500;

// Module state, set by the entry point.
constinit EFI_DRIVER_BINDING_PROTOCOL mDhcp4DriverBinding = {
    Dhcp4BindingSupported, Dhcp4BindingStart, Dhcp4BindingStop,
    DHCP4_DRIVER_VERSION,  nullptr,           nullptr};

// Reads the client's hardware identity from the controller's SNP mode (through UDP4 when the
// controller's own SNP cannot be found). EFI_UNSUPPORTED for a link without a hardware address.
EFI_STATUS Dhcp4ReadIdentity(Dhcp4Service *Service) {
  EFI_SIMPLE_NETWORK_MODE Mode;
  // Zeroed so that a field the UDP4 query leaves alone reads as 0, which the tests below take as
  // "not given".
  ZeroMem(&Mode, sizeof(Mode));
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (NetGetSnpHandle(Service->Controller, &Snp) != nullptr && Snp != nullptr &&
      Snp->Mode != nullptr) {
    // Stays null when the UDP4 fallback is used; NoMedia then has no link state to read and does
    // not report the link as down.
    Service->Snp = Snp;
    Mode = *Snp->Mode;
  } else {
    EFI_STATUS Status = Service->Udp->GetModeData(Service->Udp, nullptr, nullptr, nullptr, &Mode);
    if (EFI_ERROR(Status)) return Status;
  }
  if (Mode.HwAddressSize == 0) return EFI_UNSUPPORTED;
  Service->Mac = Mode.CurrentAddress;
  // A longer address is cut to the header's hardware address field, which is 16 bytes in a BOOTP
  // message: a reported size of 20 gives 16, while Ethernet's 6 stays 6.
  Service->HwLength =
      (UINT8)MIN(Mode.HwAddressSize, (UINT32)sizeof(EFI_DHCP4_HEADER::ClientHwAddr));
  Service->HwType = Mode.IfType != 0 ? Mode.IfType : BOOTP_HW_TYPE_ETHERNET;
  UINT32 Largest = Mode.MaxPacketSize != 0 ? Mode.MaxPacketSize : DHCP4_MAX_MESSAGE_LIMIT;
  // The lower bound is applied first and the upper bound last, so the result fits 16 bits: 9000
  // becomes 1500, 1400 stays, and a size under the DHCP minimum is raised to that minimum.
  Service->MaxMessage =
      (UINT16)MIN(MAX(Largest, DHCP_MIN_ACCEPTED_MESSAGE), DHCP4_MAX_MESSAGE_LIMIT);
  return EFI_SUCCESS;
}

// Tears the service down in the reverse order of Dhcp4ServiceCreate; every step checks whether
// it was reached, so this also rolls back a partial creation.
VOID Dhcp4ServiceRelease(Dhcp4Service *Service) {
  // Set before anything is taken down, so that a Dhcp4CreateChild call arriving during the steps
  // below is refused.
  Service->Destroying = TRUE;
  // The timer is the last thing Dhcp4ServiceCreate makes, so without one no process can have
  // begun. With one, the process is ended while the UDP4 child and the events still exist.
  if (Service->Timer != nullptr) {
    Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Stopped, FALSE);
    gBS->SetTimer(Service->Timer, TimerCancel, 0);
    gBS->CloseEvent(Service->Timer);
    Service->Timer = nullptr;
  }
  if (Service->Udp != nullptr) {
    Dhcp4CloseUdp(Service);
    gBS->CloseProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid, Service->Image,
                       Service->Controller);
    Service->Udp = nullptr;
  }
  // Closed only after the UDP4 side was shut down, because a receive token still queued there
  // would refer to this event.
  if (Service->RxToken.Event != nullptr) gBS->CloseEvent(Service->RxToken.Event);
  // The by-driver open was closed above, so removing the child's protocol does not make the
  // firmware call this driver's Stop again.
  if (Service->UdpChildHandle != nullptr) {
    NetDestroyServiceChild(Service->Controller, Service->Image, &gEfiUdp4ServiceBindingProtocolGuid,
                           Service->UdpChildHandle);
    Service->UdpChildHandle = nullptr;
  }
  // The lease and the configuration own pool buffers of their own, which would be lost if only the
  // service structure were freed.
  Dhcp4ForgetLease(Service);
  Dhcp4FreeConfig(&Service->ActiveConfig);
  FreePool(Service);
}

// Builds the service in steps that each run only while Status is still good, so the first failure
// falls through to one rollback at the end. The caller sees just null, whatever the cause, and
// Dhcp4BindingStart turns that into EFI_DEVICE_ERROR.
Dhcp4Service *Dhcp4ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Image) {
  // The zero fill matters: Dhcp4ServiceRelease takes a non-null pointer or handle as a step that
  // was reached.
  auto *Service = static_cast<Dhcp4Service *>(AllocateZeroPool(sizeof(Dhcp4Service)));
  if (Service == nullptr) return nullptr;
  Service->Signature = DHCP4_SERVICE_SIGNATURE;
  Service->Controller = Controller;
  Service->Image = Image;
  Service->ServiceBinding.CreateChild = Dhcp4CreateChild;
  Service->ServiceBinding.DestroyChild = Dhcp4DestroyChild;
  // A zeroed list head does not read as an empty list, so both lists are set up before any step
  // can fail and lead to the release.
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->TxList);
  Service->State = Dhcp4Stopped;
  Service->Phase = Dhcp4Phase::Idle;
  Service->Result = EFI_SUCCESS;
  Service->RandomState = NetRandomSeed();

  EFI_STATUS Status = NetCreateServiceChild(Controller, Image, &gEfiUdp4ServiceBindingProtocolGuid,
                                            &Service->UdpChildHandle);
  // The release destroys whatever child this handle names, so it must be null when no child was
  // made.
  if (EFI_ERROR(Status)) Service->UdpChildHandle = nullptr;
  if (!EFI_ERROR(Status)) {
    // A local takes the interface, so Service->Udp is set only after a successful open and the
    // release closes only what was opened.
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    Status = gBS->OpenProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                               reinterpret_cast<VOID **>(&Udp), Image, Controller,
                               EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (!EFI_ERROR(Status)) Service->Udp = Udp;
  }
  // Must follow the open above, because the fallback for a missing SNP asks Service->Udp.
  if (!EFI_ERROR(Status)) Status = Dhcp4ReadIdentity(Service);
  if (!EFI_ERROR(Status)) {
    // Both notifications run at TPL_CALLBACK, so code that has raised to that level cannot be
    // interrupted by them while it changes the service.
    Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Dhcp4OnReceive, Service,
                              &Service->RxToken.Event);
  }
  if (!EFI_ERROR(Status)) {
    Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Dhcp4OnTimer, Service,
                              &Service->Timer);
  }
  if (EFI_ERROR(Status)) {
    Dhcp4ServiceRelease(Service);
    return nullptr;
  }
  return Service;
}

// Finds the service through the binding installed on the controller. Another driver may publish
// the same protocol, so the CreateChild pointer is compared first; without that test the macro
// would compute a service address from a structure that is not part of a Dhcp4Service. Null means
// that this driver has no service there.
Dhcp4Service *Dhcp4ServiceOfController(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID **>(&Binding));
  if (EFI_ERROR(Status) || Binding == nullptr || Binding->CreateChild != Dhcp4CreateChild) {
    return nullptr;
  }
  return DHCP4_SERVICE_FROM_BINDING(Binding);
}

// Looks the handle up in the child list without using the handle itself, so one whose child is
// already gone simply gives null. Dhcp4BindingStop relies on this.
Dhcp4Instance *Dhcp4FindChild(Dhcp4Service *Service, EFI_HANDLE Handle) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    Dhcp4Instance *Instance = BASE_CR(Entry, Dhcp4Instance, Link);
    if (Instance->Handle == Handle) return Instance;
  }
  return nullptr;
}

// Only tests for protocols, which leaves no open behind to be closed. The controller must carry
// UDP4 service binding and must not yet carry DHCP4 service binding.
EFI_STATUS EFIAPI Dhcp4BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status =
      gBS->OpenProtocol(Controller, &gEfiUdp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Status =
      gBS->OpenProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid, nullptr,
                        This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  // The sense is inverted here: failing to find the DHCP4 binding is what makes the controller
  // eligible.
  return EFI_ERROR(Status) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
}

EFI_STATUS EFIAPI Dhcp4BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  if (Dhcp4ServiceOfController(Controller) != nullptr) return EFI_ALREADY_STARTED;
  Dhcp4Service *Service = Dhcp4ServiceCreate(Controller, This->DriverBindingHandle);
  if (Service == nullptr) return EFI_DEVICE_ERROR;
  EFI_HANDLE Handle = Controller;
  // Published only when the service is complete, since consumers may call CreateChild as soon as
  // the binding is visible. If the installation fails, the service is released here because
  // nothing else refers to it.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiDhcp4ServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) Dhcp4ServiceRelease(Service);
  return Status;
}

// Stop is called for the controller itself or for the service's UDP4 child, when the UDP4
// driver takes that child away (its protocol, opened by driver here, is being removed): the
// children named first, then the whole service.
EFI_STATUS EFIAPI Dhcp4BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  EFI_HANDLE Nic = Controller;
  Dhcp4Service *Service = Dhcp4ServiceOfController(Nic);
  // No service on this handle means it may be the UDP4 child, so the NIC behind it is looked up
  // and used from here on. Without a NIC there is nothing to stop, which counts as success; a NIC
  // without this driver's service is an error.
  if (Service == nullptr) {
    Nic = NetGetNicHandle(Controller, &gEfiUdp4ProtocolGuid);
    if (Nic == nullptr) return EFI_SUCCESS;
    Service = Dhcp4ServiceOfController(Nic);
    if (Service == nullptr) return EFI_DEVICE_ERROR;
  }

  // A call that names children destroys only those and leaves the service running. The firmware
  // makes a separate call with a count of 0 to stop the controller itself.
  if (NumberOfChildren != 0) {
    EFI_STATUS Result = EFI_SUCCESS;
    for (UINTN Index = 0; Index < NumberOfChildren; ++Index) {
      // Destroying one child can disconnect consumers that destroy others, so a handle in the
      // buffer may be gone by the time its turn comes.
      if (Dhcp4FindChild(Service, ChildHandleBuffer[Index]) == nullptr) continue;
      EFI_STATUS Status = Dhcp4DestroyChild(&Service->ServiceBinding, ChildHandleBuffer[Index]);
      // The loop goes on after a failure so the remaining children are still tried; the last error
      // is the one returned.
      if (EFI_ERROR(Status)) Result = Status;
    }
    return Result;
  }

  // Dhcp4DestroyChild returns success without unlinking when the child is already being destroyed,
  // so an empty list alone could not be trusted to end the loop. With 3 children it makes at most
  // 4 rounds.
  UINTN Rounds = Service->ChildCount + 1;
  while (!IsListEmpty(&Service->Children) && Rounds-- > 0) {
    // The head is read afresh each round, because a destroy may have removed other entries and a
    // saved next pointer could be stale.
    Dhcp4Instance *Instance = BASE_CR(GetFirstNode(&Service->Children), Dhcp4Instance, Link);
    if (EFI_ERROR(Dhcp4DestroyChild(&Service->ServiceBinding, Instance->Handle))) break;
  }
  // A remaining child still points to the service, so the service must not be freed.
  if (!IsListEmpty(&Service->Children)) return EFI_DEVICE_ERROR;
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
      Nic, &gEfiDhcp4ServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      static_cast<VOID *>(nullptr));
  // On failure the binding is still published, so the service behind it is kept whole.
  if (EFI_ERROR(Status)) return Status;
  Dhcp4ServiceRelease(Service);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service *Service = DHCP4_SERVICE_FROM_BINDING(This);
  if (Service->Destroying) return EFI_DEVICE_ERROR;
  auto *Instance = static_cast<Dhcp4Instance *>(AllocateZeroPool(sizeof(Dhcp4Instance)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  Instance->Signature = DHCP4_INSTANCE_SIGNATURE;
  Instance->Service = Service;
  // Each child gets its own copy of the table, because the instance is later found from the
  // address of that copy, passed in as This.
  Instance->Dhcp4Proto = mDhcp4ProtocolTemplate;

  // With a null *ChildHandle the firmware creates a new handle; otherwise the protocol is added to
  // the caller's handle.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      ChildHandle, &gEfiDhcp4ProtocolGuid, static_cast<VOID *>(&Instance->Dhcp4Proto),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    FreePool(Instance);
    return Status;
  }
  Instance->Handle = *ChildHandle;
  // The child is this driver's child controller of the service's UDP4 child.
  EFI_UDP4_PROTOCOL *Udp = nullptr;
  Status = gBS->OpenProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                             reinterpret_cast<VOID **>(&Udp), Service->Image, Instance->Handle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    // The child is not in the list yet, so undoing the installation and freeing the instance is
    // the whole rollback.
    gBS->UninstallMultipleProtocolInterfaces(Instance->Handle, &gEfiDhcp4ProtocolGuid,
                                             static_cast<VOID *>(&Instance->Dhcp4Proto),
                                             static_cast<VOID *>(nullptr));
    FreePool(Instance);
    return Status;
  }
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service *Service = DHCP4_SERVICE_FROM_BINDING(This);
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  EFI_STATUS Status =
      gBS->OpenProtocol(ChildHandle, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp4),
                        Service->Image, ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The Parse pointer shows whether this driver published the protocol. Only then may the
  // interface be turned into an instance; the next check makes sure that it belongs to this
  // service.
  if (EFI_ERROR(Status) || Dhcp4 == nullptr || Dhcp4->Parse != mDhcp4ProtocolTemplate.Parse) {
    return EFI_UNSUPPORTED;
  }
  Dhcp4Instance *Instance = DHCP4_INSTANCE_FROM_PROTOCOL(Dhcp4);
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;
  // Uninstalling the protocol disconnects consumers, and one of them may destroy the same child
  // again. The flag is set before that can happen, so the nested call returns success and the
  // outer one finishes the work.
  if (Instance->Destroyed) return EFI_SUCCESS;
  Instance->Destroyed = TRUE;

  gBS->CloseProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid, Service->Image, ChildHandle);
  // Consumers holding the child by driver are disconnected here and may still call it.
  Status = gBS->UninstallMultipleProtocolInterfaces(ChildHandle, &gEfiDhcp4ProtocolGuid,
                                                    static_cast<VOID *>(&Instance->Dhcp4Proto),
                                                    static_cast<VOID *>(nullptr));
  // A consumer did not let go, so the child lives on: its link to the UDP4 child is opened again
  // and the flag cleared, which lets a later destroy start over.
  if (EFI_ERROR(Status)) {
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    gBS->OpenProtocol(Service->UdpChildHandle, &gEfiUdp4ProtocolGuid,
                      reinterpret_cast<VOID **>(&Udp), Service->Image, ChildHandle,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    Instance->Destroyed = FALSE;
    return Status;
  }

  // Raised only after the uninstall, which runs other drivers' code. From here no notification can
  // see the instance half removed.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (Service->ActiveChild == Instance) {
    // The child that owns the configuration goes: its process ends unannounced, a lease stays.
    if (Service->Phase != Dhcp4Phase::Idle) {
      Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Init, FALSE);
    }
    Dhcp4FreeConfig(&Service->ActiveConfig);
    Service->ActiveChild = nullptr;
    // Init and InitReboot stand for a configuration that is waiting to be started, so they end
    // with it. A Bound state is left as it is.
    if (Service->State == Dhcp4Init || Service->State == Dhcp4InitReboot) {
      Service->State = Dhcp4Stopped;
    }
  }
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  FreePool(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Unload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = NetDefaultUnload(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  // The handles are cleared only after a successful unload, since a refused one leaves the driver
  // installed and in use.
  mDhcp4DriverBinding.ImageHandle = nullptr;
  mDhcp4DriverBinding.DriverBindingHandle = nullptr;
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable) {
  // Comes first because the code below already uses gBS and the runtime library.
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;

  mDhcp4DriverBinding.ImageHandle = ImageHandle;
  mDhcp4DriverBinding.DriverBindingHandle = ImageHandle;
  EFI_HANDLE Handle = ImageHandle;
  Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDriverBindingProtocolGuid,
                                                  static_cast<VOID *>(&mDhcp4DriverBinding),
                                                  static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    mDhcp4DriverBinding.ImageHandle = nullptr;
    mDhcp4DriverBinding.DriverBindingHandle = nullptr;
    return Status;
  }
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  // A failed lookup is not an error: the driver then works without an unload function.
  if (!EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                     reinterpret_cast<VOID **>(&LoadedImage))) &&
      LoadedImage != nullptr) {
    LoadedImage->Unload = Dhcp4Unload;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4GetStatistics(EFI_DHCP4_PROTOCOL *Dhcp4, DHCP4_STATISTICS *Statistics) {
  if (Dhcp4 == nullptr || Statistics == nullptr) return EFI_INVALID_PARAMETER;
  // At TPL_CALLBACK no receive or timer notification can change a counter halfway through the
  // copy.
  TplGuard Guard(TPL_CALLBACK);
  *Statistics = DHCP4_INSTANCE_FROM_PROTOCOL(Dhcp4)->Service->Stats;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4PresetBound(EFI_HANDLE Controller, const DHCP4_PRESET_LEASE *Lease) {
  if (Lease == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service *Service = Dhcp4ServiceOfController(Controller);
  if (Service == nullptr) return EFI_NOT_FOUND;
  TplGuard Guard(TPL_CALLBACK);
  // Passing the current state as the state to end in leaves it unchanged until the new lease is
  // complete.
  Dhcp4EndProcess(Service, EFI_ABORTED, Service->State, FALSE);
  // The old lease goes first, because its reply packet would be lost once Service->Reply is
  // overwritten.
  Dhcp4ForgetLease(Service);
  Service->ClientAddr = Dhcp4ReadAddress(Lease->ClientAddress);
  Service->ServerAddr = Dhcp4ReadAddress(Lease->ServerAddress);
  Service->Netmask = Dhcp4ReadAddress(Lease->SubnetMask);
  Service->Router = Dhcp4ReadAddress(Lease->RouterAddress);
  Service->LeaseTime = Lease->LeaseTime;
  Service->T1 = Lease->LeaseTime / 2;
  // Renewal falls at half the lease and rebinding at seven eighths: 3600 seconds give 1800 and
  // 3150. The product is taken in 64 bits because a lease above 613566756 seconds times 7 no
  // longer fits in 32.
  Service->T2 = (UINT32)((UINT64)Lease->LeaseTime * 7 / 8);
  // Dhcp4BuildAck takes its values from the service, so the addresses and times above must be set
  // before it runs.
  Service->Reply =
      Lease->ReplyPacket != nullptr ? Dhcp4PacketCopy(Lease->ReplyPacket) : Dhcp4BuildAck(Service);
  if (Service->Reply == nullptr) {
    Dhcp4ForgetLease(Service);
    return EFI_OUT_OF_RESOURCES;
  }
  // Set last, so the service is shown as Bound only when there is a reply packet to go with it.
  Service->State = Dhcp4Bound;
  return EFI_SUCCESS;
}

EFI_STATUS Dhcp4PresetStarted(EFI_HANDLE Controller) {
  Dhcp4Service *Service = Dhcp4ServiceOfController(Controller);
  if (Service == nullptr) return EFI_NOT_FOUND;
  TplGuard Guard(TPL_CALLBACK);
  Dhcp4EndProcess(Service, EFI_ABORTED, Service->State, FALSE);
  // The state alone is enough to block the children: Dhcp4Start and Dhcp4Configure both test it,
  // so no timer or message is needed.
  Service->State = Dhcp4Selecting;
  return EFI_SUCCESS;
}
