// The members of EFI_UDP4_PROTOCOL: argument checks, the task priority and the statuses UEFI
// gives them; the datagram work is in Udp4Io.cpp.
#include "Udp4Impl.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/UefiLib.h"

// Implements the calls a UDP client makes on its protocol instance, each checking its arguments
// before touching the instance. Apart from Poll, the members that go on to use the instance hold a
// TplGuard at TPL_CALLBACK until they return. Configure comes first: it settles the port,
// configures the instance's own IPv4 child, stores the result in ConfigData and posts the first
// IPv4 receive. Transmit and Receive then work from ConfigData and the two token maps, while
// Groups, Routes and Poll pass through to IPv4. The assertion pins EFI_UDP4_FRAGMENT_DATA to the
// layout of NetFragment, so one table can be read as the other.
static_assert(sizeof(EFI_UDP4_FRAGMENT_DATA) == sizeof(NetFragment) &&
              offsetof(EFI_UDP4_FRAGMENT_DATA, FragmentLength) == offsetof(NetFragment, Len) &&
              offsetof(EFI_UDP4_FRAGMENT_DATA, FragmentBuffer) == offsetof(NetFragment, Bulk));

namespace {

BOOLEAN Udp4IsUnicast(UINT32 Address) {
  return Address != IP4_ADDRESS_LIMITED_BROADCAST && NetAddressClass(Address) <= AddressClassC
             ? TRUE
             : FALSE;
}

// The address rules of Configure: a contiguous mask; an explicit station address that is either
// 0.0.0.0 (no address yet) or a unicast host of its subnet; a remote address that is unset or
// unicast.
BOOLEAN Udp4ConfigValid(const EFI_UDP4_CONFIG_DATA *Config) {
  if (!Config->UseDefaultAddress) {
    UINT32 Station = Udp4AddressToHost(Config->StationAddress);
    UINT32 Mask = Udp4AddressToHost(Config->SubnetMask);
    // IP4_MASK_NUM is the answer for a mask with holes, such as 255.0.255.0. A zero mask passes
    // here and is refused on the next line only if a station address comes with it.
    if (NetMaskPrefixLength(Mask) == IP4_MASK_NUM) return FALSE;
    if (Station != 0 && (Mask == 0 || !NetIsUnicastHost(Station, Mask))) return FALSE;
  }
  UINT32 Remote = Udp4AddressToHost(Config->RemoteAddress);
  return Remote == 0 || Udp4IsUnicast(Remote) ? TRUE : FALSE;
}

BOOLEAN SameAddress(const EFI_IPv4_ADDRESS &A, const EFI_IPv4_ADDRESS &B) {
  return CompareMem(A.Addr, B.Addr, sizeof(A.Addr)) == 0 ? TRUE : FALSE;
}

// TRUE when New differs from the configuration in force only in what UEFI lets a configured
// child change: type of service, time to live, don't-fragment and the time-outs. StationPort 0
// matches a port the driver chose.
BOOLEAN Udp4OnlyTunablesDiffer(const Udp4Instance *Instance, const EFI_UDP4_CONFIG_DATA *New) {
  const EFI_UDP4_CONFIG_DATA &Old = Instance->ConfigData;
  // ConfigData.StationPort holds the port really in use, even if the caller asked for 0. If the
  // driver chose 50000, a new request with either 0 or 50000 counts as the same port.
  BOOLEAN PortSame =
      New->StationPort == Old.StationPort || (New->StationPort == 0 && Instance->PortChosen);
  // The ! on both sides reduces each BOOLEAN to 0 or 1, so two different nonzero bytes both count
  // as TRUE. Addresses are compared only without the default address, since Configure zeroes the
  // stored ones otherwise.
  return PortSame && !New->AcceptBroadcast == !Old.AcceptBroadcast &&
                 !New->AcceptPromiscuous == !Old.AcceptPromiscuous &&
                 !New->AcceptAnyPort == !Old.AcceptAnyPort &&
                 !New->AllowDuplicatePort == !Old.AllowDuplicatePort &&
                 !New->UseDefaultAddress == !Old.UseDefaultAddress &&
                 (New->UseDefaultAddress || (SameAddress(New->StationAddress, Old.StationAddress) &&
                                             SameAddress(New->SubnetMask, Old.SubnetMask))) &&
                 SameAddress(New->RemoteAddress, Old.RemoteAddress) &&
                 New->RemotePort == Old.RemotePort
             ? TRUE
             : FALSE;
}

// The configuration of the child's IPv4 child: UDP only, ICMP errors for the child's datagrams,
// the address choice and filters of Config. Time-outs of received datagrams are kept here.
EFI_IP4_CONFIG_DATA Udp4IpConfig(const EFI_UDP4_CONFIG_DATA *Config) {
  EFI_IP4_CONFIG_DATA Ip;
  ZeroMem(&Ip, sizeof(Ip));
  Ip.DefaultProtocol = IP4_PROTOCOL_UDP;
  Ip.AcceptAnyProtocol = FALSE;
  Ip.AcceptIcmpErrors = TRUE;
  Ip.AcceptBroadcast = Config->AcceptBroadcast;
  Ip.AcceptPromiscuous = Config->AcceptPromiscuous;
  Ip.UseDefaultAddress = Config->UseDefaultAddress;
  // With the default address both fields stay zero from the ZeroMem above, so whatever the caller
  // left in them does not reach IPv4.
  if (!Config->UseDefaultAddress) {
    Ip.StationAddress = Config->StationAddress;
    Ip.SubnetMask = Config->SubnetMask;
  }
  Ip.TypeOfService = Config->TypeOfService;
  Ip.TimeToLive = Config->TimeToLive;
  Ip.DoNotFragment = Config->DoNotFragment;
  Ip.RawData = FALSE;
  Ip.ReceiveTimeout = 0;
  Ip.TransmitTimeout = Config->TransmitTimeout;
  return Ip;
}

// A configured child takes a new type of service, time to live or don't-fragment by
// reconfiguring its IPv4 child with the same address choice (which aborts what that child holds,
// so the receive is posted again).
EFI_STATUS Udp4Retune(Udp4Instance *Instance, const EFI_UDP4_CONFIG_DATA *New) {
  EFI_UDP4_CONFIG_DATA &Old = Instance->ConfigData;
  // Must be worked out before the assignments below: Old refers to the instance's own ConfigData,
  // so afterwards the two sides would be equal.
  BOOLEAN IpChanges = New->TypeOfService != Old.TypeOfService ||
                      New->TimeToLive != Old.TimeToLive ||
                      !New->DoNotFragment != !Old.DoNotFragment;
  Old.TypeOfService = New->TypeOfService;
  Old.TimeToLive = New->TimeToLive;
  Old.DoNotFragment = New->DoNotFragment;
  Old.ReceiveTimeout = New->ReceiveTimeout;
  Old.TransmitTimeout = New->TransmitTimeout;
  // New time-outs alone need no IPv4 reconfiguration, so the posted receive is left undisturbed.
  if (!IpChanges) return EFI_SUCCESS;
  EFI_IP4_CONFIG_DATA IpConfig = Udp4IpConfig(&Old);
  EFI_STATUS Status = Instance->Ip->Configure(Instance->Ip, &IpConfig);
  // EFI_NO_MAPPING only says that the default address is not there yet. The work goes on and the
  // caller gets that status at the end.
  if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) return Status;
  // A Status other than EFI_NOT_READY shows that the posted receive has ended. The flag is cleared
  // so that it no longer stands for a receive that IPv4 has given back.
  if (Instance->IpRxPosted && Instance->IpRxToken.Status != EFI_NOT_READY) {
    Instance->IpRxPosted = FALSE;
  }
  EFI_STATUS PostStatus = Udp4PostReceive(Instance);
  if (EFI_ERROR(PostStatus) && PostStatus != EFI_NO_MAPPING) return PostStatus;
  return Status;
}

EFI_STATUS EFIAPI Udp4GetModeData(EFI_UDP4_PROTOCOL *This, EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                                  EFI_IP4_MODE_DATA *Ip4ModeData,
                                  EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                  EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  // IPv4 is asked first, so the caller's IPv4, MNP and SNP structures are handed on even when the
  // UDP part then answers EFI_NOT_STARTED.
  EFI_STATUS Status =
      Instance->Ip->GetModeData(Instance->Ip, Ip4ModeData, MnpConfigData, SnpModeData);
  if (Udp4ConfigData != nullptr) {
    // Only a request for the UDP configuration needs a configured instance; without one the IPv4
    // status is returned as it is.
    if (!Instance->Configured) return EFI_NOT_STARTED;
    *Udp4ConfigData = Instance->ConfigData;
  }
  return Status;
}

EFI_STATUS EFIAPI Udp4Configure(EFI_UDP4_PROTOCOL *This,
                                const EFI_UDP4_CONFIG_DATA *UdpConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  if (UdpConfigData == nullptr) {
    // A null configuration resets the instance. Doing so on an unconfigured one is a successful
    // no-op, so callers may repeat it.
    if (Instance->Configured) Udp4CleanInstance(Instance);
    return EFI_SUCCESS;
  }
  if (!Udp4ConfigValid(UdpConfigData)) return EFI_INVALID_PARAMETER;
  if (Instance->Configured) {
    // Changing the port, addresses or filters takes a reset with a null configuration first; only
    // the tunable fields can be changed in place.
    if (!Udp4OnlyTunablesDiffer(Instance, UdpConfigData)) return EFI_ALREADY_STARTED;
    return Udp4Retune(Instance, UdpConfigData);
  }
  // An instance being torn down can still be reset by the branch above but takes no new
  // configuration.
  if (Instance->Destroyed) return EFI_DEVICE_ERROR;

  UINT16 Port = UdpConfigData->StationPort;
  // The port is settled before IPv4 is touched, so a refusal here leaves nothing to undo. Port 0
  // from Udp4ChoosePort means that none was found; an explicit port is tested for conflicts only
  // when AllowDuplicatePort is off.
  if (Port == 0) {
    Port = Udp4ChoosePort(Instance->Service, Instance, UdpConfigData);
    if (Port == 0) return EFI_OUT_OF_RESOURCES;
  } else if (!UdpConfigData->AllowDuplicatePort &&
             Udp4PortInUse(Instance->Service, Instance, UdpConfigData, Port)) {
    return EFI_ACCESS_DENIED;
  }

  EFI_IP4_CONFIG_DATA IpConfig = Udp4IpConfig(UdpConfigData);
  EFI_STATUS Status = Instance->Ip->Configure(Instance->Ip, &IpConfig);
  // A real failure returns before any instance field is written, so the instance stays
  // unconfigured. EFI_NO_MAPPING still leads to a configured instance whose default address is
  // pending.
  if (EFI_ERROR(Status) && Status != EFI_NO_MAPPING) return Status;

  Instance->ConfigData = *UdpConfigData;
  // The port in use replaces a requested 0, so Transmit, GetModeData and later comparisons see the
  // real number.
  Instance->ConfigData.StationPort = Port;
  if (UdpConfigData->UseDefaultAddress) {
    ZeroMem(&Instance->ConfigData.StationAddress, sizeof(EFI_IPv4_ADDRESS));
    ZeroMem(&Instance->ConfigData.SubnetMask, sizeof(EFI_IPv4_ADDRESS));
  }
  // Taken from the caller's request, not from ConfigData, where the 0 has already been replaced.
  Instance->PortChosen = UdpConfigData->StationPort == 0 ? TRUE : FALSE;
  Instance->Configured = TRUE;
  Instance->Stats.StationPort = Port;
  EFI_STATUS PostStatus = Udp4PostReceive(Instance);
  // Without an address the receive cannot start yet, which is accepted: Udp4Receive tries again
  // while IpRxPosted is clear. Any other error undoes the whole configuration, since Configured is
  // already TRUE and IPv4 is set up.
  if (EFI_ERROR(PostStatus) && PostStatus != EFI_NO_MAPPING) {
    Udp4CleanInstance(Instance);
    return PostStatus;
  }
  return Status;
}

EFI_STATUS EFIAPI Udp4Groups(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag,
                             const EFI_IPv4_ADDRESS *MulticastAddress) {
  // A null address is allowed only when leaving, where UEFI takes it to mean all joined groups; it
  // is passed to IPv4 unchanged.
  if (This == nullptr || (JoinFlag && MulticastAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (MulticastAddress != nullptr &&
      NetAddressClass(Udp4AddressToHost(*MulticastAddress)) != AddressClassD) {
    return EFI_INVALID_PARAMETER;
  }
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  return Instance->Ip->Groups(Instance->Ip, JoinFlag, MulticastAddress);
}

EFI_STATUS EFIAPI Udp4Routes(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                             const EFI_IPv4_ADDRESS *SubnetAddress,
                             const EFI_IPv4_ADDRESS *SubnetMask,
                             const EFI_IPv4_ADDRESS *GatewayAddress) {
  // Only null pointers are refused here; the values of the route go to IPv4 unexamined.
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr ||
      GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  return Instance->Ip->Routes(Instance->Ip, DeleteRoute, SubnetAddress, SubnetMask, GatewayAddress);
}

// The checks of Transmit that need no instance state: a token with an event and transmit data
// whose fragments are all present and add up to DataLength.
EFI_STATUS Udp4CheckTxToken(const EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_UDP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  // A datagram without payload cannot be sent through this member: neither an empty table nor an
  // empty fragment is accepted.
  if (TxData->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  // 64 bits keep the sum from wrapping. Two fragments of 0x80000000 bytes would add up to 0 in 32
  // bits and match a DataLength of 0.
  UINT64 Total = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; ++Index) {
    const EFI_UDP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentLength == 0 || Fragment.FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Fragment.FragmentLength;
  }
  if (Total != TxData->DataLength) return EFI_INVALID_PARAMETER;
  // Comes after the sum check, so an inconsistent table gives EFI_INVALID_PARAMETER and only a
  // consistent but oversized one gives EFI_BAD_BUFFER_SIZE.
  if (TxData->DataLength > UDP4_MAX_DATA_LENGTH) return EFI_BAD_BUFFER_SIZE;
  if (TxData->GatewayAddress != nullptr) {
    UINT32 Gateway = Udp4AddressToHost(*TxData->GatewayAddress);
    if (Gateway != 0 && !Udp4IsUnicast(Gateway)) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Both maps are keyed by the token's address. Looking in both stops a token from being queued
// twice, or for sending and receiving at once, when its single event and status could not serve
// two operations.
BOOLEAN Udp4TokenHeld(Udp4Instance *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  return NetMapLookup(&Instance->TxTokens, Token) != nullptr ||
                 NetMapLookup(&Instance->RxTokens, Token) != nullptr
             ? TRUE
             : FALSE;
}

// The source address the pseudo header uses: the configured station address, or the address
// IPv4 holds for a child on the default address (EFI_NO_MAPPING while it has none).
EFI_STATUS Udp4SourceAddress(Udp4Instance *Instance, UINT32 *Source) {
  // This may yield 0 with EFI_SUCCESS, since Configure accepts a station address of 0.0.0.0.
  if (!Instance->ConfigData.UseDefaultAddress) {
    *Source = Udp4AddressToHost(Instance->ConfigData.StationAddress);
    return EFI_SUCCESS;
  }
  EFI_IP4_MODE_DATA Mode;
  ZeroMem(&Mode, sizeof(Mode));
  EFI_STATUS Status = Instance->Ip->GetModeData(Instance->Ip, &Mode, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;
  if (!Mode.IsConfigured) return EFI_NO_MAPPING;
  *Source = Udp4AddressToHost(Mode.ConfigData.StationAddress);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4TransmitMember(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = Udp4CheckTxToken(Token);
  if (EFI_ERROR(Status)) return Status;
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  if (Udp4TokenHeld(Instance, Token)) return EFI_ACCESS_DENIED;

  const EFI_UDP4_CONFIG_DATA &Config = Instance->ConfigData;
  const EFI_UDP4_SESSION_DATA *Session = Token->Packet.TxData->UdpSessionData;
  UINT32 Dst = Udp4AddressToHost(Config.RemoteAddress);
  UINT16 DstPort = Config.RemotePort;
  UINT16 SrcPort = Config.StationPort;
  UINT32 RequestedSource = 0;
  if (Session != nullptr) {
    if (Udp4AddressToHost(Session->DestinationAddress) != 0) {
      Dst = Udp4AddressToHost(Session->DestinationAddress);
    }
    if (Session->DestinationPort != 0) DstPort = Session->DestinationPort;
    if (Session->SourcePort != 0) SrcPort = Session->SourcePort;
    RequestedSource = Udp4AddressToHost(Session->SourceAddress);
  }
  // An instance configured without a remote end must name both address and port in the session
  // data of each datagram.
  if (Dst == 0 || DstPort == 0) return EFI_INVALID_PARAMETER;

  UINT32 Source = 0;
  Status = Udp4SourceAddress(Instance, &Source);
  if (EFI_ERROR(Status)) return Status;
  // A session may repeat the instance's own address but not send from another; 0 leaves the choice
  // to the instance.
  if (RequestedSource != 0 && RequestedSource != Source) return EFI_INVALID_PARAMETER;

  UINT32 Gateway = 0;
  if (Token->Packet.TxData->GatewayAddress != nullptr) {
    Gateway = Udp4AddressToHost(*Token->Packet.TxData->GatewayAddress);
  }
  return Udp4Transmit(Instance, Token, Source, SrcPort, Dst, DstPort, Gateway);
}

EFI_STATUS EFIAPI Udp4Receive(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  if (Udp4TokenHeld(Instance, Token)) return EFI_ACCESS_DENIED;
  // Cleared so that the caller cannot take a pointer from an earlier use of the token for new
  // data.
  Token->Packet.RxData = nullptr;
  // The token has to be in the map before Udp4DeliverQueued runs, so that a datagram already
  // waiting can complete it within this call.
  if (EFI_ERROR(NetMapAddLast(&Instance->RxTokens, Token, nullptr))) return EFI_OUT_OF_RESOURCES;
  // Restarts reception if an earlier post did not hold, for instance for lack of an address. The
  // result is not reported: the token is already queued and stays so.
  if (!Instance->IpRxPosted && !Instance->Destroyed) Udp4PostReceive(Instance);
  Udp4DeliverQueued(Instance);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Udp4Cancel(EFI_UDP4_PROTOCOL *This, EFI_UDP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  // Token is not checked for null here; in UEFI a null token asks for all pending ones to be
  // cancelled.
  return Udp4CancelTokens(Instance, Token);
}

EFI_STATUS EFIAPI Udp4Poll(EFI_UDP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Udp4Instance *Instance = UDP4_INSTANCE_FROM_PROTOCOL(This);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  // No TplGuard is taken, so IPv4 is polled at the caller's own task priority.
  return Instance->Ip->Poll(Instance->Ip);
}

}  // namespace

// The initializers are positional and must follow the member order of EFI_UDP4_PROTOCOL.
constinit const EFI_UDP4_PROTOCOL mUdp4ProtocolTemplate = {
    Udp4GetModeData,    Udp4Configure, Udp4Groups, Udp4Routes,
    Udp4TransmitMember, Udp4Receive,   Udp4Cancel, Udp4Poll};
