// Entry point, driver binding and service lifecycle of the IPv4 driver image.
#include "Ip4Driver.h"

#include "Ip4ComponentName.h"
#include "Ip4Impl.h"
#include "Protocol/Ipsec.h"
#include "Protocol/LoadedImage.h"

// Binds the IPv4 driver to network controllers and manages the lifetime of one Ip4Service per
// controller and of its child instances. TrelisEntry resets the module globals and installs this
// binding; Start then builds a service, publishes its protocols, posts the first receive and arms
// the tick timer. Consumers create and destroy children through the service binding, which keeps
// them on the service's Children list, changed at TPL_CALLBACK. Stop decides from its handle which
// lower driver is leaving and tears down just that part. Ip4ServiceRelease undoes finished and
// half-built services alike, so null fields must mean there is nothing to undo.
EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding = {
    Ip4DriverBindingSupported, Ip4DriverBindingStart, Ip4DriverBindingStop,
    IP4_DRIVER_VERSION,        nullptr,               nullptr};

// One counter for the whole image: a successful Start on a further controller reseeds the value
// that running services share.
UINT16 IpIdentification = 0;
BOOLEAN IpSec2Present = FALSE;

namespace {

// Runs once, shortly after load (the registration signals it) and whenever an IPsec2 protocol
// appears first; the output path locates the protocol itself before using it.
VOID EFIAPI Ip4IpSec2InstalledCallback(EFI_EVENT Event, VOID *Context) {
  // Closing the event keeps the callback from running again for a later installation. The flag
  // therefore records that the callback has run, not that a protocol was found.
  gBS->CloseEvent(Event);
  IpSec2Present = TRUE;
}

// The initializers are positional and must stay in the structure's field order.
// Ip4ServiceInitFields copies the template into the service, because Ip4ServiceApplyMnpConfig
// later changes EnablePromiscuousReceive in that copy.
constexpr EFI_MANAGED_NETWORK_CONFIG_DATA mIp4MnpConfigTemplate = {
    0,                // ReceivedQueueTimeoutValue
    0,                // TransmitQueueTimeoutValue
    IP4_ETHER_PROTO,  // ProtocolTypeFilter
    TRUE,             // EnableUnicastReceive
    TRUE,             // EnableMulticastReceive
    TRUE,             // EnableBroadcastReceive
    FALSE,            // EnablePromiscuousReceive
    TRUE,             // FlushQueuesOnReset
    FALSE,            // EnableReceiveTimestamps
    FALSE,            // DisableBackgroundPolling
};

EFI_STATUS Ip4InstallBinding(EFI_HANDLE ImageHandle) {
#if TRELIS_COMPONENT_NAME
  // The protocols go on the image's own handle, and the firmware installs either the whole list or
  // none of it, so a failure leaves nothing to remove here.
  return gBS->InstallMultipleProtocolInterfaces(
      &ImageHandle, &gEfiDriverBindingProtocolGuid, static_cast<VOID *>(&gIp4DriverBinding),
      &gEfiComponentNameProtocolGuid, static_cast<VOID *>(&gIp4ComponentName),
      &gEfiComponentName2ProtocolGuid, static_cast<VOID *>(&gIp4ComponentName2),
      static_cast<VOID *>(nullptr));
#else
  return gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &gEfiDriverBindingProtocolGuid,
                                                static_cast<VOID *>(&gIp4DriverBinding),
                                                static_cast<VOID *>(nullptr));
#endif
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TrelisEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  // The deferred-call service is taken as the firmware offers it: the entry does not check.
  DpcLibInit();

  // Module data starts afresh with every load of the image.
  IpIdentification = 0;
  // This reset has to come before the notify registration below: the registration signals the
  // callback, which may run at once, and a later reset would wipe out its result.
  IpSec2Present = FALSE;
  IpSec2Protocol = nullptr;
  ControllerNameTable = nullptr;
  Config2ListReset();
  gIp4DriverBinding.ImageHandle = nullptr;
  gIp4DriverBinding.DriverBindingHandle = nullptr;

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                               reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  // Hooking Unload into the loaded image is what lets the firmware unload this driver; without a
  // handler the unload request is refused.
  LoadedImage->Unload = Ip4DriverUnload;

  VOID *Registration = nullptr;
  EfiCreateProtocolNotifyEvent(&gEfiIpSec2ProtocolGuid, TPL_CALLBACK, Ip4IpSec2InstalledCallback,
                               nullptr, &Registration);

  // Both handles are filled in before the binding is published, because Supported and Start pass
  // DriverBindingHandle as the agent when they open protocols.
  gIp4DriverBinding.ImageHandle = ImageHandle;
  gIp4DriverBinding.DriverBindingHandle = ImageHandle;
  return Ip4InstallBinding(ImageHandle);
}

EFI_STATUS EFIAPI Ip4DriverUnload(EFI_HANDLE ImageHandle) { return NetDefaultUnload(ImageHandle); }

// ---- Driver binding ---------------------------------------------------------------------------

EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This,
                                            EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  // Both the managed network and the ARP service bindings must be on the controller. TEST_PROTOCOL
  // only checks for presence and leaves no open record, so nothing has to be closed afterwards.
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle,
                                        &gEfiManagedNetworkServiceBindingProtocolGuid, nullptr,
                                        This->DriverBindingHandle, ControllerHandle,
                                        EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  return gBS->OpenProtocol(ControllerHandle, &gEfiArpServiceBindingProtocolGuid, nullptr,
                           This->DriverBindingHandle, ControllerHandle,
                           EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
}

// Takes the low 16 bits of one linear congruential step. Seed 1 gives 0x41C64E6D + 0x3039 =
// 0x41C67EA6, so the result is 0x7EA6 (32422); seed 0 gives 12345. The remainder changes a single
// value, 0xFFFFFFFF, which becomes 0.
UINT16 Ip4IdentificationFromSeed(UINT32 Seed) {
  UINT32 Value = Seed * 0x41C64E6Du + 12345u;  // modulo 2^32
  Value %= 0xFFFFFFFFu;
  return (UINT16)Value;
}

EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This,
                                        EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_STATUS Status = gBS->OpenProtocol(ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                        nullptr, This->DriverBindingHandle, ControllerHandle,
                                        EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  // The service binding that Start installs doubles as the mark that this controller is already
  // managed, so a second Start ends here before it allocates anything.
  if (!EFI_ERROR(Status)) return EFI_ALREADY_STARTED;

  Ip4Service *Service = nullptr;
  Status = Ip4ServiceCreate(ControllerHandle, This->DriverBindingHandle, &Service);
  if (EFI_ERROR(Status)) return Status;

  Status = gBS->InstallMultipleProtocolInterfaces(
      &ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
      static_cast<VOID *>(&Service->ServiceBinding), &gEfiIp4Config2ProtocolGuid,
      static_cast<VOID *>(&Service->Config2.Config2Protocol), static_cast<VOID *>(nullptr));
  // Ip4ServiceRelease gives back what the service holds but not the record itself, hence the
  // separate FreePool here and on the other failure paths.
  if (EFI_ERROR(Status)) {
    Ip4ServiceRelease(Service);
    FreePool(Service);
    return Status;
  }

  Status = Ip4InterfaceReceive(Service->DefaultInterface, nullptr, AcceptFrame, Service);
  // A receive that is already outstanding on the default interface does the same job as the one
  // requested here, so this status counts as success.
  if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  if (!EFI_ERROR(Status)) {
    // The timer was created unarmed in Ip4ServiceBuild and starts only now, so Ip4ServiceTick does
    // not run on a service whose Mnp is still null.
    Status = gBS->SetTimer(Service->TickTimer, TimerPeriodic, IP4_TIMER_INTERVAL_IN_100NS);
  }
  if (EFI_ERROR(Status)) {
    // The published interfaces are fields inside the service record, so they are withdrawn before
    // the record is released and freed.
    gBS->UninstallMultipleProtocolInterfaces(
        ControllerHandle, &gEfiIp4ServiceBindingProtocolGuid,
        static_cast<VOID *>(&Service->ServiceBinding), &gEfiIp4Config2ProtocolGuid,
        static_cast<VOID *>(&Service->Config2.Config2Protocol), static_cast<VOID *>(nullptr));
    Ip4ServiceRelease(Service);
    FreePool(Service);
    return Status;
  }

  IpIdentification = Ip4IdentificationFromSeed(NetRandomSeed());
  return EFI_SUCCESS;
}

namespace {

// Stop for the default interface's ARP child: the ARP driver is going away, so the default
// interface is rebuilt without an address (and without an ARP child) with a fresh route table.
// The service keeps running; when memory runs out it stays without a default interface.
EFI_STATUS Ip4RebuildDefaultInterface(Ip4Service *Service) {
  // The outstanding receive belongs to the old interface, so it is cancelled before that interface
  // is freed. The pointers are cleared straight away because the early returns below leave the
  // service in exactly this state.
  Ip4InterfaceCancelReceive(Service->DefaultInterface);
  Ip4InterfaceFree(Service->DefaultInterface, nullptr);
  Service->DefaultInterface = nullptr;
  RouteTableRelease(Service->DefaultRouteTable);
  Service->DefaultRouteTable = nullptr;

  Ip4Interface *Interface = Ip4InterfaceCreate(Service->Mnp, Service->Controller, Service->Image);
  if (Interface == nullptr) return EFI_SUCCESS;
  RouteTable *Table = RouteTableCreate();
  if (Table == nullptr) {
    Ip4InterfaceFree(Interface, nullptr);
    return EFI_SUCCESS;
  }
  // The new interface and route table are stored only once both exist, so a failed table
  // allocation cannot leave an interface without its table.
  Service->DefaultInterface = Interface;
  InsertHeadList(&Service->Interfaces, &Interface->Link);
  Service->DefaultRouteTable = Table;
  // The earlier receive was cancelled together with the old interface, so reception has to be
  // started again. State goes back to Unstarted because the new interface has no address.
  Ip4InterfaceReceive(Interface, nullptr, AcceptFrame, Service);
  Service->State = Ip4ServiceState::Unstarted;
  return EFI_SUCCESS;
}

// Stop for the controller itself: releases and frees the service once no child is left.
EFI_STATUS Ip4DestroyService(Ip4Service *Service, EFI_HANDLE NicHandle) {
  // The old state is kept because Ip4ServiceRelease can refuse when the default interface cannot
  // be freed. In that case it has released nothing else, and the service carries on as before with
  // its protocols still installed.
  Ip4ServiceState OldState = Service->State;
  Service->State = Ip4ServiceState::Destroying;
  EFI_STATUS Status = Ip4ServiceRelease(Service);
  if (EFI_ERROR(Status)) {
    Service->State = OldState;
    return Status;
  }
  gBS->UninstallMultipleProtocolInterfaces(
      NicHandle, &gEfiIp4ServiceBindingProtocolGuid, static_cast<VOID *>(&Service->ServiceBinding),
      &gEfiIp4Config2ProtocolGuid, static_cast<VOID *>(&Service->Config2.Config2Protocol),
      static_cast<VOID *>(nullptr));
  Ip4FreeControllerNameTable();
  FreePool(Service);
  return EFI_SUCCESS;
}

}  // namespace

// Destroys the child behind Entry when its handle is among those being stopped. DestroyChild
// unlinks and frees the instance, so Entry must not be touched after a successful call.
EFI_STATUS Ip4DestroyChildInBuffer(LIST_ENTRY *Entry, VOID *Context) {
  if (Entry == nullptr || Context == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = BASE_CR(Entry, Ip4Instance, Link);
  auto *Children = static_cast<Ip4DestroyChildContext *>(Context);
  // A child that is not in the buffer is kept and reported as success, so that skipping it does
  // not look like a failed stop.
  if (!NetHandleInBuffer(Instance->Handle, Children->NumberOfChildren,
                         Children->ChildHandleBuffer)) {
    return EFI_SUCCESS;
  }
  return Children->ServiceBinding->DestroyChild(Children->ServiceBinding, Instance->Handle);
}

// ControllerHandle may be the controller itself or a managed network, ARP or DHCP child handle, so
// it is first mapped to the controller that carries the service. DHCP is tried last, and a match
// there alone selects the DHCP path. A handle that matches none of the three has nothing to stop
// and returns EFI_SUCCESS.
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                                       EFI_HANDLE *ChildHandleBuffer) {
  BOOLEAN IsDhcp4 = FALSE;
  EFI_HANDLE NicHandle = NetGetNicHandle(ControllerHandle, &gEfiManagedNetworkProtocolGuid);
  if (NicHandle == nullptr) NicHandle = NetGetNicHandle(ControllerHandle, &gEfiArpProtocolGuid);
  if (NicHandle == nullptr) {
    NicHandle = NetGetNicHandle(ControllerHandle, &gEfiDhcp4ProtocolGuid);
    if (NicHandle == nullptr) return EFI_SUCCESS;
    IsDhcp4 = TRUE;
  }

  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(NicHandle, &gEfiIp4ServiceBindingProtocolGuid,
                                        reinterpret_cast<VOID **>(&ServiceBinding),
                                        This->DriverBindingHandle, NicHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return EFI_DEVICE_ERROR;
  Ip4Service *Service = Ip4ServiceFromBinding(ServiceBinding);

  // Only the DHCP driver is leaving: the DHCP child and its event go while the service keeps
  // running. The event is closed even when Config2DestroyDhcp fails, and that failure is still
  // returned.
  if (IsDhcp4) {
    Status = Config2DestroyDhcp(&Service->Config2);
    if (Service->Config2.Dhcp4Event != nullptr) {
      gBS->CloseEvent(Service->Config2.Dhcp4Event);
      Service->Config2.Dhcp4Event = nullptr;
    }
    return Status;
  }

  // The firmware first calls Stop with the child handles and then again with a count of zero, so
  // this branch removes children and leaves the service itself to the later call.
  if (NumberOfChildren != 0) {
    Ip4DestroyChildContext Context = {ServiceBinding, NumberOfChildren, ChildHandleBuffer};
    return NetWalkDestroyList(&Service->Children, Ip4DestroyChildInBuffer, &Context, nullptr);
  }

  // DefaultInterface can be null here after an earlier rebuild ran out of memory.
  if (Service->DefaultInterface != nullptr &&
      ControllerHandle == Service->DefaultInterface->ArpHandle) {
    return Ip4RebuildDefaultInterface(Service);
  }

  // While children remain the service is left untouched and EFI_SUCCESS is returned.
  if (IsListEmpty(&Service->Children)) return Ip4DestroyService(Service, NicHandle);
  return EFI_SUCCESS;
}

// ---- Service binding --------------------------------------------------------------------------

EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                               EFI_HANDLE *ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Service *Service = Ip4ServiceFromBinding(This);
  auto *Instance = static_cast<Ip4Instance *>(AllocatePool(sizeof(Ip4Instance)));
  if (Instance == nullptr) return EFI_OUT_OF_RESOURCES;
  // AllocatePool does not clear the memory, so the instance has to be initialised before a failure
  // path can hand it to CleanInstance.
  Ip4InstanceInit(Service, Instance);

  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      ChildHandle, &gEfiIp4ProtocolGuid, static_cast<VOID *>(&Instance->Ip4Proto),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    CleanInstance(Instance);
    FreePool(Instance);
    return Status;
  }
  // The handle is read only after the installation, because a null *ChildHandle on entry makes the
  // firmware create a new handle and store it there.
  Instance->Handle = *ChildHandle;

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  // BY_CHILD_CONTROLLER records that this child depends on the service's managed network child, so
  // that stopping the latter takes the IP child into account. DestroyChild closes the same record.
  Status = gBS->OpenProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Mnp), Service->Image, *ChildHandle,
                             EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) {
    gBS->UninstallMultipleProtocolInterfaces(*ChildHandle, &gEfiIp4ProtocolGuid,
                                             static_cast<VOID *>(&Instance->Ip4Proto),
                                             static_cast<VOID *>(nullptr));
    CleanInstance(Instance);
    FreePool(Instance);
    return Status;
  }

  // The child joins the list only when it is complete, so the failure paths above need no
  // unlinking. The raised level keeps the tick, which runs at TPL_CALLBACK, from interrupting the
  // change.
  TplGuard Guard(TPL_CALLBACK);
  InsertTailList(&Service->Children, &Instance->Link);
  Service->ChildCount++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                EFI_HANDLE ChildHandle) {
  if (This == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Service *Service = Ip4ServiceFromBinding(This);

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid,
                                        reinterpret_cast<VOID **>(&Ip4), Service->Image,
                                        ChildHandle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return EFI_UNSUPPORTED;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(Ip4);
  // A handle may carry an IPv4 protocol that belongs to another controller's service; such a child
  // is refused before anything is changed.
  if (Instance->Service != Service) return EFI_INVALID_PARAMETER;

  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // Uninstalling the protocol below makes consumers stop, and they may destroy this same child
  // again. The nested call finds the mark and reports success, leaving the work to the outer call.
  if (Instance->State == InstanceDestroyed) {
    gBS->RestoreTPL(OldTpl);
    return EFI_SUCCESS;
  }
  Ip4InstanceState State = Instance->State;
  // From here on InstanceEnqueue answers EFI_NOT_STARTED for this instance, so no further
  // datagrams are queued while it is taken apart.
  Instance->State = InstanceDestroyed;
  gBS->CloseProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid, Service->Image,
                     ChildHandle);
  // The ARP record is closed under the handle that the instance's interface uses now, so this must
  // happen before CleanInstance runs.
  if (Instance->Interface != nullptr && Instance->Interface->Arp != nullptr) {
    gBS->CloseProtocol(Instance->Interface->ArpHandle, &gEfiArpProtocolGuid, Service->Image,
                       ChildHandle);
  }
  gBS->RestoreTPL(OldTpl);

  // Uninstalling calls back into the child's consumers, so it runs at the caller's TPL.
  Status = gBS->UninstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, &Instance->Ip4Proto);
  OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (EFI_ERROR(Status)) {
    // A consumer would not let go of the protocol. Restoring the state matters because a child
    // left marked as destroyed would answer later destroy calls with success and never be freed.
    Instance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }

  Status = CleanInstance(Instance);
  if (EFI_ERROR(Status)) {
    // The instance could not be cleaned, so its protocol goes back on the same handle, which is
    // not null, and the child stays on the list.
    gBS->InstallMultipleProtocolInterfaces(&ChildHandle, &gEfiIp4ProtocolGuid,
                                           static_cast<VOID *>(Ip4), static_cast<VOID *>(nullptr));
    Instance->State = State;
    gBS->RestoreTPL(OldTpl);
    return Status;
  }

  // The child leaves the list and the count at TPL_CALLBACK, and its memory is freed only after
  // that, so a walk of Children at that level does not meet a freed entry.
  RemoveEntryList(&Instance->Link);
  Service->ChildCount--;
  gBS->RestoreTPL(OldTpl);
  FreePool(Instance);
  return EFI_SUCCESS;
}

// ---- Service lifecycle ------------------------------------------------------------------------

namespace {

// Step 2 of Ip4ServiceCreate: every field of the zero-filled record.
VOID Ip4ServiceInitFields(Ip4Service *Service, EFI_HANDLE Controller, EFI_HANDLE Image) {
  Service->Signature = IP4_SERVICE_SIGNATURE;
  Service->ServiceBinding.CreateChild = Ip4ServiceBindingCreateChild;
  Service->ServiceBinding.DestroyChild = Ip4ServiceBindingDestroyChild;
  Service->State = Ip4ServiceState::Unstarted;
  Service->ChildCount = 0;
  // Both heads must be valid lists before Ip4ServiceBuild starts, since a zero-filled head is not
  // an empty list and a failure at the first step already leads to Ip4ServiceRelease.
  InitializeListHead(&Service->Children);
  InitializeListHead(&Service->Interfaces);
  Service->DefaultInterface = nullptr;
  Service->DefaultRouteTable = nullptr;
  ReassemblyTableInit(&Service->ReassemblyTable);
  Service->IgmpState.V1RouterTimer = 0;
  InitializeListHead(&Service->IgmpState.Groups);
  Service->Image = Image;
  Service->Controller = Controller;
  Service->MnpChildHandle = nullptr;
  Service->Mnp = nullptr;
  Service->MnpConfigData = mIp4MnpConfigTemplate;
  ZeroMem(&Service->SnpMode, sizeof(Service->SnpMode));
  Service->TickTimer = nullptr;
  Service->ReconfigEvent = nullptr;
  Service->Reconfig = FALSE;
  // Starting as TRUE means a cable that is present at the first tick is not taken for a newly
  // connected one, so no reconfiguration is triggered.
  Service->MediaPresent = TRUE;
}

// Steps 3 to 13 of Ip4ServiceCreate; the caller releases the half-built service on failure.
EFI_STATUS Ip4ServiceBuild(Ip4Service *Service) {
  Service->DefaultRouteTable = RouteTableCreate();
  if (Service->DefaultRouteTable == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                                       Ip4ServiceTick, Service, &Service->TickTimer);
  if (EFI_ERROR(Status)) return Status;

  Status = NetCreateServiceChild(Service->Controller, Service->Image,
                                 &gEfiManagedNetworkServiceBindingProtocolGuid,
                                 &Service->MnpChildHandle);
  if (EFI_ERROR(Status)) return Status;

  Status = gBS->OpenProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid,
                             reinterpret_cast<VOID **>(&Service->Mnp), Service->Image,
                             Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // A null Mnp tells Ip4ServiceRelease that the child exists but was never opened, so it
    // destroys the child without closing the protocol.
    Service->Mnp = nullptr;
    return Status;
  }

  // TRUE sends the stored template as it stands; there are no interfaces yet from which
  // promiscuous needs could be collected.
  Status = Ip4ServiceApplyMnpConfig(Service, TRUE);
  if (EFI_ERROR(Status)) return Status;
  Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &Service->SnpMode);
  if (EFI_ERROR(Status)) return Status;
  Status = IgmpInit(Service);
  if (EFI_ERROR(Status)) return Status;
  // The configuration variable is named by this text, so it is obtained before Config2Init.
  Status = NetGetMacString(Service->Controller, Service->Image, &Service->MacString);
  if (EFI_ERROR(Status)) return Status;

  Service->DefaultInterface =
      Ip4InterfaceCreate(Service->Mnp, Service->Controller, Service->Image);
  if (Service->DefaultInterface == nullptr) return EFI_OUT_OF_RESOURCES;
  InsertHeadList(&Service->Interfaces, &Service->DefaultInterface->Link);

  ZeroMem(&Service->Config2, sizeof(Service->Config2));
  Status = Config2Init(&Service->Config2);
  if (EFI_ERROR(Status)) return Status;

  // Room left for data behind a header without options: a link maximum of 1500 gives 1500 - 20 =
  // 1480. A VLAN tag takes 4 more bytes, which makes it 1476.
  Service->MaxPacketSize = Service->SnpMode.MaxPacketSize - IP4_HEADER_MIN_LENGTH;
  if (NetGetVlanId(Service->Controller) != 0) Service->MaxPacketSize -= 4;
  Service->OldMaxPacketSize = Service->MaxPacketSize;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS Ip4ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Image, Ip4Service **Service) {
  if (Service == nullptr) return EFI_INVALID_PARAMETER;
  *Service = nullptr;
  auto *NewService = static_cast<Ip4Service *>(AllocateZeroPool(sizeof(Ip4Service)));
  if (NewService == nullptr) return EFI_OUT_OF_RESOURCES;
  Ip4ServiceInitFields(NewService, Controller, Image);

  EFI_STATUS Status = Ip4ServiceBuild(NewService);
  if (EFI_ERROR(Status)) {
    Ip4ServiceRelease(NewService);
    FreePool(NewService);
    return Status;
  }
  *Service = NewService;
  return EFI_SUCCESS;
}

EFI_STATUS Ip4ServiceRelease(Ip4Service *Service) {
  // The interface goes first because it is the one step whose failure is passed on. Returning here
  // leaves the rest of the service intact, which Ip4DestroyService relies on when it restores the
  // old state.
  if (Service->DefaultInterface != nullptr) {
    EFI_STATUS Status = Ip4InterfaceFree(Service->DefaultInterface, nullptr);
    if (EFI_ERROR(Status)) return Status;
    Service->DefaultInterface = nullptr;
  }
  RouteTableRelease(Service->DefaultRouteTable);
  Service->DefaultRouteTable = nullptr;
  ReassemblyTableClean(&Service->ReassemblyTable);
  IgmpClean(Service);

  if (Service->MnpChildHandle != nullptr) {
    // The service's own open record is closed before the child that carries the protocol is
    // destroyed.
    if (Service->Mnp != nullptr) {
      gBS->CloseProtocol(Service->MnpChildHandle, &gEfiManagedNetworkProtocolGuid,
                         Service->Image, Service->Controller);
      Service->Mnp = nullptr;
    }
    NetDestroyServiceChild(Service->Controller, Service->Image,
                           &gEfiManagedNetworkServiceBindingProtocolGuid,
                           Service->MnpChildHandle);
    Service->MnpChildHandle = nullptr;
  }
  if (Service->TickTimer != nullptr) {
    gBS->SetTimer(Service->TickTimer, TimerCancel, 0);
    gBS->CloseEvent(Service->TickTimer);
    Service->TickTimer = nullptr;
  }
  if (Service->ReconfigEvent != nullptr) {
    gBS->CloseEvent(Service->ReconfigEvent);
    Service->ReconfigEvent = nullptr;
  }
  Service->Reconfig = FALSE;
  if (Service->MacString != nullptr) {
    FreePool(Service->MacString);
    Service->MacString = nullptr;
  }
  Config2Clean(&Service->Config2);
  return EFI_SUCCESS;
}

EFI_STATUS Ip4ServiceApplyMnpConfig(Ip4Service *Service, BOOLEAN Force) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Service->Mnp;
  if (Force) return Mnp->Configure(Mnp, &Service->MnpConfigData);

  BOOLEAN Promiscuous = FALSE;
  LIST_ENTRY *IfLink;
  LIST_FOR_EACH(IfLink, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(IfLink, Ip4Interface, Link);
    // The wish is worked out afresh on each pass, so it falls back to FALSE once the last
    // promiscuous instance is gone. InterfaceEnqueue reads it to decide whether datagrams for
    // other hosts are taken.
    Interface->PromiscuousWanted = FALSE;
    LIST_ENTRY *InstanceLink;
    LIST_FOR_EACH(InstanceLink, &Interface->IpInstances) {
      Ip4Instance *Instance = BASE_CR(InstanceLink, Ip4Instance, AddrLink);
      if (Instance->ConfigData.AcceptPromiscuous) Interface->PromiscuousWanted = TRUE;
    }
    if (Interface->PromiscuousWanted) Promiscuous = TRUE;
  }
  // The managed network child has one promiscuous switch for the whole service, so it is
  // reconfigured only when the combined wish of the interfaces changes.
  if (Promiscuous == Service->MnpConfigData.EnablePromiscuousReceive) return EFI_SUCCESS;

  BOOLEAN Previous = Service->MnpConfigData.EnablePromiscuousReceive;
  Service->MnpConfigData.EnablePromiscuousReceive = Promiscuous;
  EFI_STATUS Status = Mnp->Configure(Mnp, &Service->MnpConfigData);
  // Putting the old value back keeps the record in step with what the child really uses, so the
  // next call sees the difference again and retries.
  if (EFI_ERROR(Status)) Service->MnpConfigData.EnablePromiscuousReceive = Previous;
  return Status;
}

VOID EFIAPI Ip4ServiceTick(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Ip4Service *>(Context);
  AgePackets(Service);
  IgmpTick(Service);

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_STATUS Status = Service->Mnp->GetModeData(Service->Mnp, nullptr, &SnpMode);
  // The mode data is still used when the managed network child is merely not configured. Any other
  // error leaves MediaPresent alone, so a change of link is noticed at a later tick.
  if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return;

  BOOLEAN WasPresent = Service->MediaPresent;
  Service->MediaPresent = SnpMode.MediaPresent;
  // Only the step from absent to present counts, so a link that stays up does not restart the
  // configuration every tick. The dispatch runs the deferred call that the event's notify function
  // has queued.
  if (!WasPresent && Service->MediaPresent && Service->ReconfigEvent != nullptr) {
    gBS->SignalEvent(Service->ReconfigEvent);
    DpcDispatch();
  }
}

namespace {

VOID EFIAPI Ip4ServiceReconfigDpcEntry(VOID *Context) {
  Ip4ServiceReconfigDpc(static_cast<Ip4Service *>(Context));
}

}  // namespace

VOID EFIAPI Ip4ServiceReconfigNotify(EFI_EVENT Event, VOID *Context) {
  // The work is queued as a deferred call at TPL_CALLBACK, the level the tick also uses, instead
  // of running inside the event notification.
  DpcQueue(TPL_CALLBACK, Ip4ServiceReconfigDpcEntry, Context);
}

EFI_STATUS Ip4ServiceReconfigDpc(Ip4Service *Service) {
  // States past Unstarted are brought back to it, because the new link may lead to another network
  // and the configuration is obtained again from the start.
  if (Service->State > Ip4ServiceState::Unstarted) Service->State = Ip4ServiceState::Unstarted;
  Service->Reconfig = TRUE;
  return Config2StartAutoConfig(&Service->Config2);
}
