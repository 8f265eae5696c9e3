// DHCP address acquisition of a service through one DHCP4 child of the controller.
#include "Ip4Config2Dhcp.h"

#include "Ip4Impl.h"

namespace {

// Obtains an address by taking a DHCP4 child through creation, open, configuration and
// asynchronous start, then moves the lease into the service and tears the child down. The
// completion handler does the moving, whether signalled through the event or called directly for
// an existing lease. Dhcp4Handle, Dhcp4 and Dhcp4Event in the shared Config2Instance record how
// far this has got, and a non-null handle blocks another start. If the controller has no DHCP4
// service, a protocol notification repeats the start later.
inline constexpr UINT8 DHCP4_TAG_PARA_LIST = 55;
inline constexpr UINT8 DHCP4_TAG_NETMASK = 1;
inline constexpr UINT8 DHCP4_TAG_ROUTER = 3;
inline constexpr UINT8 DHCP4_TAG_DNS_SERVER = 6;

// The one option given to the child: ask for the subnet mask, the router and the DNS servers.
struct Config2ParameterRequest {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[3];
};
// The constant below is passed as an EFI_DHCP4_PACKET_OPTION, so the layouts must agree: two
// header bytes and three data bytes, without padding.
static_assert(sizeof(Config2ParameterRequest) == 5);
static_assert(offsetof(Config2ParameterRequest, Data) == offsetof(EFI_DHCP4_PACKET_OPTION, Data));

constexpr Config2ParameterRequest mConfig2ParameterRequest = {
    DHCP4_TAG_PARA_LIST, 3, {DHCP4_TAG_NETMASK, DHCP4_TAG_ROUTER, DHCP4_TAG_DNS_SERVER}};

// Waits for a DHCP4 service binding to be installed anywhere (the start then tries the
// service's own controller again).
EFI_STATUS Config2WatchForDhcp4(Config2Instance *Instance) {
  Instance->Dhcp4SbNotifyEvent = EfiCreateProtocolNotifyEvent(
      &gEfiDhcp4ServiceBindingProtocolGuid, TPL_CALLBACK, Config2OnDhcp4SbInstalled, Instance,
      &Instance->Dhcp4SbRegistration);
  return Instance->Dhcp4SbNotifyEvent != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Gives up a child that could not be opened or read: closes what was opened and destroys it.
VOID Config2DropNewChild(Config2Instance *Instance) {
  Ip4Service *Service = Config2Service(Instance);
  // A non-null Dhcp4 means the open succeeded; after a failed open there is nothing to close. The
  // child was never started, so no Stop is needed.
  if (Instance->Dhcp4 != nullptr) {
    gBS->CloseProtocol(Instance->Dhcp4Handle, &gEfiDhcp4ProtocolGuid, Service->Image,
                       Service->Controller);
    Instance->Dhcp4 = nullptr;
  }
  NetDestroyServiceChild(Service->Controller, Service->Image, &gEfiDhcp4ServiceBindingProtocolGuid,
                         Instance->Dhcp4Handle);
  Instance->Dhcp4Handle = nullptr;
}

// Configures the child with its own defaults and the parameter request, and starts the process.
EFI_STATUS Config2RunDhcp(Config2Instance *Instance, const EFI_DHCP4_MODE_DATA *Mode) {
  EFI_DHCP4_PACKET_OPTION *Options[1] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(
      const_cast<Config2ParameterRequest *>(&mConfig2ParameterRequest))};
  // Only the option list is replaced; the other settings go back as the child reported them.
  EFI_DHCP4_CONFIG_DATA Config = Mode->ConfigData;
  Config.OptionCount = 1;
  Config.OptionList = Options;
  EFI_STATUS Status = Instance->Dhcp4->Configure(Instance->Dhcp4, &Config);
  if (EFI_ERROR(Status)) return Status;

  Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Config2DhcpComplete, Instance,
                            &Instance->Dhcp4Event);
  if (EFI_ERROR(Status)) {
    // Keeps Config2StopDhcp from closing an event that was never created.
    Instance->Dhcp4Event = nullptr;
    return Status;
  }
  // With an event, Start returns without waiting for the lease; Config2DhcpComplete picks up the
  // outcome.
  return Instance->Dhcp4->Start(Instance->Dhcp4, Instance->Dhcp4Event);
}

// Stores the DNS servers of the reply when its first domain-name-server option has a usable
// length. Options that cannot be parsed are passed over.
VOID Config2TakeDnsServers(Config2Instance *Instance, EFI_DHCP4_PACKET *Reply) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = Instance->Dhcp4;
  UINT32 Count = 0;
  // The first Parse has no list and only yields the count, so EFI_BUFFER_TOO_SMALL is the expected
  // answer. The second fills the array allocated for that count.
  if (Dhcp4->Parse(Dhcp4, Reply, &Count, nullptr) != EFI_BUFFER_TOO_SMALL || Count == 0) return;
  auto **Options =
      static_cast<EFI_DHCP4_PACKET_OPTION **>(AllocateZeroPool(Count * sizeof(VOID *)));
  if (Options == nullptr) return;
  if (EFI_ERROR(Dhcp4->Parse(Dhcp4, Reply, &Count, Options))) {
    FreePool(Options);
    return;
  }
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const EFI_DHCP4_PACKET_OPTION *Option = Options[Index];
    if (Option == nullptr || Option->OpCode != DHCP4_TAG_DNS_SERVER) continue;
    // Each server takes 4 bytes: a length of 8 passes as two servers, while 0 or 6 is refused. The
    // loop ends after this option either way.
    if (Option->Length != 0 && Option->Length % sizeof(EFI_IPv4_ADDRESS) == 0) {
      Config2UpdateDnsServers(Instance, Option->Length, Option->Data);
    }
    break;
  }
  FreePool(Options);
}

}  // namespace

EFI_STATUS Config2StartAutoConfig(Config2Instance *Instance) {
  Ip4Service *Service = Config2Service(Instance);
  if (Service->State > Ip4ServiceState::Unstarted || Instance->Dhcp4Handle != nullptr) {
    return EFI_SUCCESS;
  }
  EFI_STATUS Status =
      NetCreateServiceChild(Service->Controller, Service->Image,
                            &gEfiDhcp4ServiceBindingProtocolGuid, &Instance->Dhcp4Handle);
  // A retry from the notification can fail the same way when the new binding belongs to another
  // controller. The null test then keeps the existing watch instead of registering a second one.
  if (Status == EFI_UNSUPPORTED && Instance->Dhcp4SbNotifyEvent == nullptr) {
    Config2WatchForDhcp4(Instance);
  }
  if (EFI_ERROR(Status)) {
    Instance->Dhcp4Handle = nullptr;
    return Status;
  }
  // The child exists now, so the watch has done its work. This may run inside that event's own
  // notification.
  if (Instance->Dhcp4SbNotifyEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4SbNotifyEvent);
    Instance->Dhcp4SbNotifyEvent = nullptr;
  }

  Status = gBS->OpenProtocol(Instance->Dhcp4Handle, &gEfiDhcp4ProtocolGuid,
                             reinterpret_cast<VOID **>(&Instance->Dhcp4), Service->Image,
                             Service->Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) {
    // Tells Config2DropNewChild that there is no open to close.
    Instance->Dhcp4 = nullptr;
    Config2DropNewChild(Instance);
    return Status;
  }
  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  Status = Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode);
  if (EFI_ERROR(Status)) {
    Config2DropNewChild(Instance);
    return Status;
  }
  if (Mode.State == Dhcp4Bound) {
    // The DHCP4 driver holds a lease for this controller already.
    Config2DhcpComplete(nullptr, Instance);
    return EFI_SUCCESS;
  }

  Status = Config2RunDhcp(Instance, &Mode);
  if (EFI_ERROR(Status)) return Status;
  // Set only after a successful Start. The completion notification also runs at TPL_CALLBACK, so
  // it cannot come in before this assignment.
  Service->State = Ip4ServiceState::Started;
  DpcDispatch();
  return EFI_SUCCESS;
}

VOID EFIAPI Config2OnDhcp4SbInstalled(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Config2Instance *>(Context);
  // The watch can outlive a change of policy, so the policy is tested again when it fires.
  if (Instance->Dhcp4Handle == nullptr && Instance->Policy == Ip4Config2PolicyDhcp) {
    Config2StartAutoConfig(Instance);
  }
}

VOID EFIAPI Config2DhcpComplete(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Config2Instance *>(Context);
  // Config2DestroyDhcp clears Dhcp4 but leaves the event, so a late signal can still arrive here
  // after the child is gone.
  if (Instance->Dhcp4 == nullptr) return;

  EFI_DHCP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  EFI_STATUS Status = Instance->Dhcp4->GetModeData(Instance->Dhcp4, &Mode);
  if (!EFI_ERROR(Status) && Mode.State == Dhcp4Bound) {
    UINT32 Address = Ip4AddressToHost(Mode.ClientAddress);
    UINT32 Mask = Ip4AddressToHost(Mode.SubnetMask);
    UINT32 Router = Ip4AddressToHost(Mode.RouterAddress);
    // The route table and the interface index by prefix length: a mask with holes is refused.
    if (NetMaskPrefixLength(Mask) <= IP4_MASK_MAX &&
        !EFI_ERROR(Config2ApplyLease(Instance, Address, Mask, Router)) &&
        Mode.ReplyPacket != nullptr) {
      Config2TakeDnsServers(Instance, Mode.ReplyPacket);
    }
  }
  // Reached for a failed process or refused lease too. It must follow the DNS step, which still
  // parses the reply through the child.
  Config2StopDhcp(Instance);
  DpcDispatch();
}

EFI_STATUS Config2ApplyLease(Config2Instance *Instance, UINT32 Address, UINT32 Mask,
                             UINT32 Router) {
  Ip4Service *Service = Config2Service(Instance);
  EFI_STATUS Status = Config2SetDefaultAddress(Service, Address, Mask);
  if (EFI_ERROR(Status)) return Status;
  // Destination 0 with mask 0 matches any address, which makes this the default route. It is added
  // only once the address is installed.
  if (Router != 0) RouteAdd(Service->DefaultRouteTable, 0, 0, Router);
  return EFI_SUCCESS;
}

VOID Config2StopDhcp(Config2Instance *Instance) {
  Ip4Service *Service = Config2Service(Instance);
  // Each resource is tested and cleared separately, so this works on a partly built child, and a
  // repeated call does nothing. The protocol is closed while its handle still exists.
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    gBS->CloseProtocol(Instance->Dhcp4Handle, &gEfiDhcp4ProtocolGuid, Service->Image,
                       Service->Controller);
    Instance->Dhcp4 = nullptr;
  }
  if (Instance->Dhcp4Handle != nullptr) {
    NetDestroyServiceChild(Service->Controller, Service->Image,
                           &gEfiDhcp4ServiceBindingProtocolGuid, Instance->Dhcp4Handle);
    Instance->Dhcp4Handle = nullptr;
  }
  if (Instance->Dhcp4Event != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4Event);
    Instance->Dhcp4Event = nullptr;
  }
}

EFI_STATUS Config2DestroyDhcp(Config2Instance *Instance) {
  if (Instance->Dhcp4Handle == nullptr) return EFI_SUCCESS;
  Ip4Service *Service = Config2Service(Instance);
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    // A null configuration resets the child, a step Config2StopDhcp does not take.
    Instance->Dhcp4->Configure(Instance->Dhcp4, nullptr);
    Instance->Dhcp4 = nullptr;
  }
  EFI_STATUS Status = gBS->CloseProtocol(Instance->Dhcp4Handle, &gEfiDhcp4ProtocolGuid,
                                         Service->Image, Service->Controller);
  if (EFI_ERROR(Status)) return Status;
  Status = NetDestroyServiceChild(Service->Controller, Service->Image,
                                  &gEfiDhcp4ServiceBindingProtocolGuid, Instance->Dhcp4Handle);
  // Cleared even if the destruction failed, so a later start creates a new child; the caller
  // learns of the failure from Status.
  Instance->Dhcp4Handle = nullptr;
  return Status;
}
