// EFI_IP4_PROTOCOL instances: initialisation, configuration (mode data, addresses, groups,
// routes), the data path (transmit, receive, cancel, poll) and the clean-up shared by reset and
// child destruction.
//
// Entry points check their arguments, raise to TPL_CALLBACK and hand over to the core routines
// below them. The delivery of received datagrams (Received, Delivered, RecycleLock) belongs to
// the input path; this module only posts and cancels the receive tokens it pairs them with.
#include "Ip4Impl.h"

namespace {

// The ICMP types and codes reported by GetModeData.
EFI_IP4_ICMP_TYPE mIp4SupportedIcmp[] = {
    {0, 0},  {3, 0},  {3, 1},  {3, 2},  {3, 3}, {3, 4}, {3, 5}, {3, 6},
    {3, 7},  {3, 8},  {3, 9},  {3, 10}, {3, 11}, {3, 12}, {4, 0}, {5, 0},
    {5, 1},  {5, 2},  {5, 3},  {8, 0},  {11, 0}, {11, 1}, {12, 0}};
static_assert(ARRAY_SIZE(mIp4SupportedIcmp) == 23);

// Microseconds per service tick.
constexpr UINT32 IP4_US_PER_TICK = 1000000;

// ---- Small helpers ------------------------------------------------------------------------------

// Ticks for a time-out in microseconds, rounded up; 0 stays "no limit".
UINT32 TicksFromMicroseconds(UINT32 Microseconds) {
  return Microseconds / IP4_US_PER_TICK + (Microseconds % IP4_US_PER_TICK != 0 ? 1 : 0);
}

UINT32 RoundUp4(UINT32 Value) { return (Value + 3) & ~3u; }

// The 32-bit group value as GroupTable stores it: the address bytes in network order.
UINT32 GroupValue(const EFI_IPv4_ADDRESS &Address) {
  UINT32 Value;
  CopyMem(&Value, Address.Addr, sizeof(Value));
  return Value;
}

// TRUE for a subnet or network broadcast address of Interface.
BOOLEAN IsInterfaceBroadcast(UINT32 Address, const Ip4Interface *Interface) {
  return InterfaceCast(Address, Interface) > CastMulticast ? TRUE : FALSE;
}

BOOLEAN OnInterfaceSubnet(UINT32 Address, const Ip4Interface *Interface) {
  return ((Address ^ Interface->Address) & Interface->SubnetMask) == 0 ? TRUE : FALSE;
}

BOOLEAN IsClassDOrE(UINT32 Address) {
  UINTN Class = NetAddressClass(Address);
  return (Class == AddressClassD || Class == AddressClassE) ? TRUE : FALSE;
}

// A configured instance on the default address whose interface has no address yet.
BOOLEAN WaitsForDefaultAddress(const Ip4Instance *Instance) {
  return (Instance->ConfigData.UseDefaultAddress && !Instance->Interface->Configured) ? TRUE
                                                                                      : FALSE;
}

// ---- Groups -----------------------------------------------------------------------------------

// UpdateGroups: joins Group (network order) or leaves it; leaves every group when Group is null
// and Join is FALSE. EFI_SUCCESS; EFI_ALREADY_STARTED (joined already); EFI_NOT_FOUND (leaving
// a group not joined); EFI_OUT_OF_RESOURCES; EFI_DEVICE_ERROR (the service-level join or leave
// failed; the table keeps the groups not yet left).
EFI_STATUS UpdateGroups(Ip4Instance *Instance, BOOLEAN Join, const EFI_IPv4_ADDRESS *Group) {
  if (Join) {
    UINT32 Value = GroupValue(*Group);
    for (UINT32 Index = 0; Index < Instance->GroupCount; ++Index) {
      if (Instance->GroupTable[Index] == Value) return EFI_ALREADY_STARTED;
    }
    auto *Table = static_cast<UINT32 *>(AllocatePool((Instance->GroupCount + 1) * sizeof(UINT32)));
    if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Instance->GroupCount > 0) {
      CopyMem(Table, Instance->GroupTable, Instance->GroupCount * sizeof(UINT32));
    }
    Table[Instance->GroupCount] = Value;
    if (EFI_ERROR(IgmpJoin(Instance, NTOHL(Value)))) {
      FreePool(Table);
      return EFI_DEVICE_ERROR;
    }
    if (Instance->GroupTable != nullptr) FreePool(Instance->GroupTable);
    Instance->GroupTable = Table;
    Instance->GroupCount++;
    return EFI_SUCCESS;
  }

  UINT32 Wanted = (Group != nullptr) ? GroupValue(*Group) : 0;
  for (UINT32 Index = Instance->GroupCount; Index > 0; --Index) {
    UINT32 Slot = Index - 1;
    UINT32 Value = Instance->GroupTable[Slot];
    if (Group != nullptr && Value != Wanted) continue;
    if (EFI_ERROR(IgmpLeave(Instance, NTOHL(Value)))) return EFI_DEVICE_ERROR;
    UINT32 Later = Instance->GroupCount - Slot - 1;
    if (Later > 0) {
      CopyMem(&Instance->GroupTable[Slot], &Instance->GroupTable[Slot + 1],
              Later * sizeof(UINT32));
    }
    if (--Instance->GroupCount == 0) {
      FreePool(Instance->GroupTable);
      Instance->GroupTable = nullptr;
    }
    if (Group != nullptr) return EFI_SUCCESS;
  }
  return Group != nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// ---- Configuration ----------------------------------------------------------------------------

// Gives the new Table (its only reference) back, with the reference it took on a chained table.
VOID ReleaseInstanceTable(RouteTable *Table) {
  if (Table->NextTable != nullptr) RouteTableRelease(Table->NextTable);
  RouteTableRelease(Table);
}

// The default-address half of ConfigureInstance: starts automatic configuration when the
// service has not begun it and takes the default interface and table. *CreatedEvent tells
// whether ReconfigEvent was made here. EFI_SUCCESS or the failing status (nothing taken; an
// event made here is closed again).
EFI_STATUS TakeDefaultInterface(Ip4Service *Service, RouteTable *Table, Ip4Interface **Interface,
                                BOOLEAN *CreatedEvent) {
  *CreatedEvent = FALSE;
  if (Service->State == Ip4ServiceState::Unstarted) {
    if (Service->ReconfigEvent == nullptr) {
      EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY,
                                           Ip4ServiceReconfigNotify, Service,
                                           &Service->ReconfigEvent);
      if (EFI_ERROR(Status)) return Status;
      *CreatedEvent = TRUE;
    }
    EFI_STATUS Status = Config2StartAutoConfig(&Service->Config2);
    if (EFI_ERROR(Status)) {
      if (*CreatedEvent) {
        gBS->CloseEvent(Service->ReconfigEvent);
        Service->ReconfigEvent = nullptr;
        *CreatedEvent = FALSE;
      }
      return Status;
    }
  }
  Ip4Interface *Default = Service->DefaultInterface;
  Default->RefCnt++;
  Table->NextTable = Service->DefaultRouteTable;
  Service->DefaultRouteTable->RefCnt++;
  *Interface = Default;
  return EFI_SUCCESS;
}

// The explicit-address half of ConfigureInstance: shares the interface with exactly this address
// and mask or makes one, and adds the on-link route to Table. EFI_SUCCESS (one interface
// reference is the caller's), EFI_OUT_OF_RESOURCES or EFI_DEVICE_ERROR (nothing taken).
EFI_STATUS TakeExplicitInterface(Ip4Service *Service, RouteTable *Table, UINT32 Address,
                                 UINT32 Mask, Ip4Interface **Interface) {
  Ip4Interface *Found = FindInterfaceExact(Service, Address, Mask);
  if (Found != nullptr) {
    Found->RefCnt++;
  } else {
    Found = Ip4InterfaceCreate(Service->Mnp, Service->Controller, Service->Image);
    if (Found == nullptr) return EFI_OUT_OF_RESOURCES;
    if (EFI_ERROR(Ip4InterfaceSetAddress(Found, Address, Mask))) {
      Ip4InterfaceFree(Found, nullptr);
      return EFI_DEVICE_ERROR;
    }
    InsertTailList(&Service->Interfaces, &Found->Link);
  }
  if (EFI_ERROR(RouteAdd(Table, Address, Mask, IP4_ADDRESS_ANY))) {
    Ip4InterfaceFree(Found, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  *Interface = Found;
  return EFI_SUCCESS;
}

// ConfigureInstance: applies Config to Instance (same address choice as before when it is
// configured already, which Configure has verified). EFI_SUCCESS; EFI_NO_MAPPING (configured,
// waiting for the default address); EFI_DEVICE_ERROR (pending tokens could not be cancelled);
// EFI_OUT_OF_RESOURCES; or the status of the event creation, of the automatic configuration or
// of the ARP open. On failure an unconfigured instance stays unconfigured with no table.
EFI_STATUS ConfigureInstance(Ip4Instance *Instance, const EFI_IP4_CONFIG_DATA *Config) {
  if (Instance->State == InstanceConfigured) {
    if (EFI_ERROR(CancelTokens(Instance, nullptr))) return EFI_DEVICE_ERROR;
    Instance->ConfigData = *Config;
    return EFI_SUCCESS;
  }

  Ip4Service *Service = Instance->Service;
  RouteTable *Table = RouteTableCreate();
  if (Table == nullptr) return EFI_OUT_OF_RESOURCES;

  Ip4Interface *Interface = nullptr;
  BOOLEAN CreatedEvent = FALSE;
  EFI_STATUS Status;
  if (Config->UseDefaultAddress) {
    Status = TakeDefaultInterface(Service, Table, &Interface, &CreatedEvent);
  } else {
    Status = TakeExplicitInterface(Service, Table, Ip4AddressToHost(Config->StationAddress),
                                   Ip4AddressToHost(Config->SubnetMask), &Interface);
  }
  if (EFI_ERROR(Status)) {
    ReleaseInstanceTable(Table);
    return Status;
  }

  if (Interface->Arp != nullptr) {
    EFI_ARP_PROTOCOL *Arp = nullptr;
    Status = gBS->OpenProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid,
                               reinterpret_cast<VOID **>(&Arp), Service->Image, Instance->Handle,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) {
      if (CreatedEvent) {
        gBS->CloseEvent(Service->ReconfigEvent);
        Service->ReconfigEvent = nullptr;
      }
      Ip4InterfaceFree(Interface, Instance);
      ReleaseInstanceTable(Table);
      return Status;
    }
  }

  Instance->Interface = Interface;
  Instance->InstanceRouteTable = Table;
  InsertTailList(&Interface->IpInstances, &Instance->AddrLink);
  Instance->ConfigData = *Config;
  Instance->State = InstanceConfigured;
  return WaitsForDefaultAddress(Instance) ? EFI_NO_MAPPING : EFI_SUCCESS;
}

// The checks of Configure with a configuration, then ConfigureInstance.
EFI_STATUS ConfigureWith(Ip4Instance *Instance, const EFI_IP4_CONFIG_DATA *Config) {
  UINT32 Address = Ip4AddressToHost(Config->StationAddress);
  UINT32 Mask = Ip4AddressToHost(Config->SubnetMask);
  if (!Config->UseDefaultAddress && !StationAddressValid(Address, Mask)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Instance->State == InstanceConfigured) {
    if (Config->UseDefaultAddress != Instance->ConfigData.UseDefaultAddress) {
      return EFI_ALREADY_STARTED;
    }
    if (!Config->UseDefaultAddress) {
      if (Address != Ip4AddressToHost(Instance->ConfigData.StationAddress) ||
          Mask != Ip4AddressToHost(Instance->ConfigData.SubnetMask)) {
        return EFI_ALREADY_STARTED;
      }
    } else if (!Instance->Interface->Configured) {
      return EFI_NO_MAPPING;
    }
  }
  return ConfigureInstance(Instance, Config);
}

// ---- Entry points: configuration ------------------------------------------------------------

EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  Ip4Service *Service = Instance->Service;
  TplGuard Guard(TPL_CALLBACK);

  if (Ip4ModeData != nullptr) {
    Ip4ModeData->IsStarted = (Instance->State == InstanceConfigured) ? TRUE : FALSE;
    Ip4ModeData->MaxPacketSize = Service->MaxPacketSize;
    Ip4ModeData->ConfigData = Instance->ConfigData;
    Ip4ModeData->IsConfigured = FALSE;
    Ip4ModeData->GroupCount = Instance->GroupCount;
    Ip4ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(Instance->GroupTable);
    Ip4ModeData->IcmpTypeCount = ARRAY_SIZE(mIp4SupportedIcmp);
    Ip4ModeData->IcmpTypeList = mIp4SupportedIcmp;
    Ip4ModeData->RouteCount = 0;
    Ip4ModeData->RouteTable = nullptr;

    if (Ip4ModeData->IsStarted) {
      Ip4Interface *Interface = Instance->Interface;
      Ip4ModeData->ConfigData.StationAddress = Ip4AddressFromHost(Interface->Address);
      Ip4ModeData->ConfigData.SubnetMask = Ip4AddressFromHost(Interface->SubnetMask);
      Ip4ModeData->IsConfigured = Interface->Configured;
      EFI_STATUS Status = RouteTableExport(Instance);
      if (EFI_ERROR(Status)) return Status;
      Ip4ModeData->RouteTable = Instance->EfiRouteTable;
      Ip4ModeData->RouteCount = Instance->EfiRouteCount;
    }
  }
  return Service->Mnp->GetModeData(Service->Mnp, MnpConfigData, SnpModeData);
}

EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, const EFI_IP4_CONFIG_DATA *IpConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);

  EFI_STATUS Status;
  if (IpConfigData != nullptr) {
    Status = ConfigureWith(Instance, IpConfigData);
  } else {
    Status = CleanInstance(Instance);
    if (Instance->State == InstanceConfigured) Instance->State = InstanceUnconfigured;
  }
  Ip4ServiceApplyMnpConfig(Instance->Service, FALSE);
  return Status;
}

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag,
                            const EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (GroupAddress != nullptr && !Ip4IsMulticast(Ip4AddressToHost(*GroupAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  if (Instance->State != InstanceConfigured) return EFI_NOT_STARTED;
  if (WaitsForDefaultAddress(Instance)) return EFI_NO_MAPPING;
  return UpdateGroups(Instance, JoinFlag, GroupAddress);
}

EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                            const EFI_IPv4_ADDRESS *SubnetAddress,
                            const EFI_IPv4_ADDRESS *SubnetMask,
                            const EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr ||
      GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  if (Instance->State != InstanceConfigured) return EFI_NOT_STARTED;
  if (WaitsForDefaultAddress(Instance)) return EFI_NO_MAPPING;

  UINT32 Destination = Ip4AddressToHost(*SubnetAddress);
  UINT32 Mask = Ip4AddressToHost(*SubnetMask);
  UINT32 Gateway = Ip4AddressToHost(*GatewayAddress);
  if (NetMaskPrefixLength(Mask) == IP4_MASK_NUM) return EFI_INVALID_PARAMETER;
  Ip4Interface *Interface = Instance->Interface;
  if (Gateway != IP4_ADDRESS_ANY &&
      (!OnInterfaceSubnet(Gateway, Interface) || IsInterfaceBroadcast(Gateway, Interface))) {
    return EFI_INVALID_PARAMETER;
  }
  if (DeleteRoute) return RouteDelete(Instance->InstanceRouteTable, Destination, Mask, Gateway);
  return RouteAdd(Instance->InstanceRouteTable, Destination, Mask, Gateway);
}

// ---- Transmit ---------------------------------------------------------------------------------

// NetMapForEach callback: EFI_ACCESS_DENIED when the item is the token Context or carries its
// Event.
EFI_STATUS TokenExists(NetMap *Map, NetMapItem *Item, VOID *Context) {
  auto *Token = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Context);
  auto *Posted = static_cast<EFI_IP4_COMPLETION_TOKEN *>(Item->Key);
  if (Posted == Token || Posted->Event == Token->Event) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// The OverrideData checks of TxTokenValid.
EFI_STATUS OverrideValid(const EFI_IP4_OVERRIDE_DATA *Override, const Ip4Interface *Interface) {
  UINT32 Source = Ip4AddressToHost(Override->SourceAddress);
  if (IsClassDOrE(Source) || Source == IP4_ADDRESS_LIMITED_BROADCAST ||
      IsInterfaceBroadcast(Source, Interface)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Gateway = Ip4AddressToHost(Override->GatewayAddress);
  if (Gateway != IP4_ADDRESS_ANY &&
      (IsClassDOrE(Gateway) || !OnInterfaceSubnet(Gateway, Interface) ||
       IsInterfaceBroadcast(Gateway, Interface))) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// TxTokenValid: the checks of a transmit token, in order. EFI_SUCCESS, EFI_INVALID_PARAMETER or
// EFI_BAD_BUFFER_SIZE. A raw token is checked only up to its fragment table.
EFI_STATUS TxTokenValid(const EFI_IP4_COMPLETION_TOKEN *Token, const Ip4Interface *Interface,
                        BOOLEAN Raw) {
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  if (TxData->TotalDataLength == 0 || TxData->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  if (TxData->TotalDataLength > IP4_MAX_TOTAL_LENGTH) return EFI_BAD_BUFFER_SIZE;

  UINT64 Sum = 0;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; ++Index) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = TxData->FragmentTable[Index];
    if (Fragment.FragmentBuffer == nullptr || Fragment.FragmentLength == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Sum += Fragment.FragmentLength;
  }
  if (Sum != TxData->TotalDataLength) return EFI_INVALID_PARAMETER;
  if (Raw) return EFI_SUCCESS;

  if (TxData->OptionsLength != 0) {
    if (TxData->OptionsLength > IP4_OPTIONS_MAX_LENGTH || TxData->OptionsBuffer == nullptr ||
        !OptionsValid(static_cast<UINT8 *>(TxData->OptionsBuffer), TxData->OptionsLength,
                      FALSE)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (TxData->OverrideData != nullptr) {
    EFI_STATUS Status = OverrideValid(TxData->OverrideData, Interface);
    if (EFI_ERROR(Status)) return Status;
  }
  UINT32 HeadLen = RoundUp4(TxData->OptionsLength) + IP4_HEADER_MIN_LENGTH;
  if (HeadLen > IP4_HEADER_MAX_LENGTH ||
      HeadLen + TxData->TotalDataLength > IP4_MAX_TOTAL_LENGTH) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// What Transmit hands to SendDatagram besides the packet.
struct TxRequest {
  EFI_IP4_HEADER Head;  // host order
  UINT8 *Options;
  UINT32 OptionsLength;
  UINT32 Gateway;       // host order, 0: route look-up
};

// The header of a raw transmit from the caller's first fragment, whose entry is then advanced
// past the header (Transmit puts the entry back before it returns).
// EFI_SUCCESS, EFI_INVALID_PARAMETER (a malformed header or options, or no don't-fragment) or
// EFI_BAD_BUFFER_SIZE (larger than MaxPacketSize).
EFI_STATUS BuildRawRequest(Ip4Instance *Instance, EFI_IP4_TRANSMIT_DATA *TxData,
                           TxRequest *Request) {
  EFI_IP4_FRAGMENT_DATA *First = &TxData->FragmentTable[0];
  if (!Ip4RawHeaderValid(First)) return EFI_INVALID_PARAMETER;
  auto *Bytes = static_cast<UINT8 *>(First->FragmentBuffer);

  CopyMem(&Request->Head, Bytes, sizeof(EFI_IP4_HEADER));
  SwapHeaderOrder(&Request->Head);
  if ((Request->Head.Fragmentation & IP4_FRAGMENT_DONT_FRAGMENT) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 HeadLen = Request->Head.HeaderLength * 4u;
  Request->OptionsLength = HeadLen - IP4_HEADER_MIN_LENGTH;
  Request->Options = Request->OptionsLength != 0 ? Bytes + IP4_HEADER_MIN_LENGTH : nullptr;
  Request->Gateway = IP4_ADDRESS_ANY;
  if (TxData->TotalDataLength > Instance->Service->MaxPacketSize) return EFI_BAD_BUFFER_SIZE;

  First->FragmentBuffer = Bytes + HeadLen;
  First->FragmentLength -= HeadLen;
  return EFI_SUCCESS;
}

// The header record of a normal transmit from the token and the instance configuration.
// EFI_SUCCESS, or EFI_BAD_BUFFER_SIZE for a don't-fragment datagram larger than MaxPacketSize.
EFI_STATUS BuildRequest(Ip4Instance *Instance, const EFI_IP4_TRANSMIT_DATA *TxData,
                        TxRequest *Request) {
  EFI_IP4_HEADER *Head = &Request->Head;
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  const EFI_IP4_OVERRIDE_DATA *Override = TxData->OverrideData;
  Ip4HeaderSetDestination(Head, Ip4AddressToHost(TxData->DestinationAddress));
  BOOLEAN DoNotFragment;
  if (Override != nullptr) {
    Ip4HeaderSetSource(Head, Ip4AddressToHost(Override->SourceAddress));
    Request->Gateway = Ip4AddressToHost(Override->GatewayAddress);
    Head->Protocol = Override->Protocol;
    Head->TypeOfService = Override->TypeOfService;
    Head->TimeToLive = Override->TimeToLive;
    DoNotFragment = Override->DoNotFragment;
  } else {
    Ip4HeaderSetSource(Head, Instance->Interface->Address);
    Request->Gateway = IP4_ADDRESS_ANY;
    Head->Protocol = Config.DefaultProtocol;
    Head->TypeOfService = Config.TypeOfService;
    Head->TimeToLive = Config.TimeToLive;
    DoNotFragment = Config.DoNotFragment;
  }
  Head->Fragmentation = DoNotFragment ? IP4_FRAGMENT_DONT_FRAGMENT : 0;
  Request->Options = static_cast<UINT8 *>(TxData->OptionsBuffer);
  Request->OptionsLength = TxData->OptionsLength;
  if (Request->OptionsLength == 0) Request->Options = nullptr;
  UINT32 Needed = RoundUp4(TxData->OptionsLength) + TxData->TotalDataLength;
  if (DoNotFragment && Needed > Instance->Service->MaxPacketSize) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return EFI_SUCCESS;
}

// PacketSent: completion of a transmit passed to SendDatagram; Context is the TxWrap. Records
// the link's status in the token and releases the packet (whose last release signals it).
VOID PacketSent(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                VOID *Context) {
  static_cast<TxWrap *>(Context)->Token->Status = IoStatus;
  NetBufRelease(Packet);
}

// Wraps the token's fragments and sends them (steps 7 to 11 of Transmit).
EFI_STATUS SendToken(Ip4Instance *Instance, EFI_IP4_COMPLETION_TOKEN *Token, TxRequest *Request) {
  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  auto *Wrap = static_cast<TxWrap *>(AllocateZeroPool(sizeof(TxWrap)));
  if (Wrap == nullptr) return EFI_OUT_OF_RESOURCES;
  Wrap->IpInstance = Instance;
  Wrap->Token = Token;
  Wrap->Life = TicksFromMicroseconds(Instance->ConfigData.TransmitTimeout);

  // A raw transmit whose first fragment held only the header starts at the next one: an empty
  // window in front of the data would keep the header out of the head room.
  auto *Fragments = reinterpret_cast<NetFragment *>(TxData->FragmentTable);
  UINT32 Count = TxData->FragmentCount;
  if (Count > 1 && Fragments[0].Len == 0) {
    Fragments++;
    Count--;
  }
  Wrap->Packet =
      NetBufFromFragments(Fragments, Count, IP4_PACKET_HEAD_ROOM, 0, TxWrapFree, Wrap);
  if (Wrap->Packet == nullptr) {
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  Token->Status = EFI_NOT_READY;
  if (EFI_ERROR(NetMapAddLast(&Instance->TxTokens, Token, Wrap))) {
    NetBufRelease(Wrap->Packet);
    return EFI_OUT_OF_RESOURCES;
  }

  Wrap->Sent = TRUE;
  EFI_STATUS Status = SendDatagram(Instance->Service, Instance, Wrap->Packet, &Request->Head,
                                   Request->Options, Request->OptionsLength, Request->Gateway,
                                   PacketSent, Wrap);
  if (EFI_ERROR(Status)) {
    Wrap->Sent = FALSE;
    NetBufRelease(Wrap->Packet);
  }
  return Status;
}

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State != InstanceConfigured) return EFI_NOT_STARTED;
  TplGuard Guard(TPL_CALLBACK);
  if (WaitsForDefaultAddress(Instance)) return EFI_NO_MAPPING;

  BOOLEAN Raw = Instance->ConfigData.RawData;
  EFI_STATUS Status = TxTokenValid(Token, Instance->Interface, Raw);
  if (EFI_ERROR(Status)) return Status;
  if (EFI_ERROR(NetMapForEach(&Instance->TxTokens, TokenExists, Token))) {
    return EFI_ACCESS_DENIED;
  }

  EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  EFI_IP4_FRAGMENT_DATA SavedFirst = TxData->FragmentTable[0];
  TxRequest Request = {};
  Status = Raw ? BuildRawRequest(Instance, TxData, &Request)
               : BuildRequest(Instance, TxData, &Request);
  if (!EFI_ERROR(Status)) Status = SendToken(Instance, Token, &Request);
  TxData->FragmentTable[0] = SavedFirst;
  return Status;
}

// ---- Receive, cancel, poll --------------------------------------------------------------------

EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  if (Instance->State != InstanceConfigured) return EFI_NOT_STARTED;
  if (EFI_ERROR(NetMapForEach(&Instance->RxTokens, TokenExists, Token))) {
    return EFI_ACCESS_DENIED;
  }
  EFI_STATUS Status = NetMapAddLast(&Instance->RxTokens, Token, nullptr);
  if (EFI_ERROR(Status)) return Status;
  Status = InstanceDeliver(Instance);
  DpcDispatch();
  return Status;
}

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  if (Instance->State != InstanceConfigured) return EFI_NOT_STARTED;
  if (WaitsForDefaultAddress(Instance)) return EFI_NO_MAPPING;
  return CancelTokens(Instance, Token);
}

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State == InstanceUnconfigured) return EFI_NOT_STARTED;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Instance->Service->Mnp;
  return Mnp->Poll(Mnp);
}

constexpr EFI_IP4_PROTOCOL mIp4ProtocolTemplate = {Ip4GetModeData, Ip4Configure, Ip4Groups,
                                                   Ip4Routes,      Ip4Transmit,  Ip4Receive,
                                                   Ip4Cancel,      Ip4Poll};

// Cancels the frames of every transmit in flight. Cancelling completes frames and may release
// other packets through the deferred procedures, so the walk restarts from the head whenever
// the map changed under it; an entry whose cancel took no effect is passed over.
VOID CancelAllTransmits(Ip4Instance *Instance) {
  NetMap *Map = &Instance->TxTokens;
  UINTN Budget = 2 * Map->Count + 1;
  LIST_ENTRY *Entry = Map->Used.ForwardLink;
  while (Entry != &Map->Used && Budget-- > 0) {
    NetMapItem *Item = BASE_CR(Entry, NetMapItem, Link);
    auto *Wrap = static_cast<TxWrap *>(Item->Value);
    UINTN Before = Map->Count;
    CancelPacketFrames(Instance->Interface, Wrap->Packet, EFI_ABORTED);
    Entry = (Map->Count == Before) ? Entry->ForwardLink : Map->Used.ForwardLink;
  }
}

// Completes posted receive tokens with EFI_ABORTED: only Token, or all when it is null (at most
// as many as were posted when the call began). EFI_SUCCESS, or EFI_NOT_FOUND for a Token that
// is not posted.
EFI_STATUS AbortReceives(Ip4Instance *Instance, EFI_IP4_COMPLETION_TOKEN *Token) {
  NetMap *Map = &Instance->RxTokens;
  if (Token != nullptr) {
    NetMapItem *Item = NetMapLookup(Map, Token);
    if (Item == nullptr) return EFI_NOT_FOUND;
    NetMapDelete(Map, Item, nullptr);
    Token->Status = EFI_ABORTED;
    Token->Packet.RxData = nullptr;
    gBS->SignalEvent(Token->Event);
    return EFI_SUCCESS;
  }
  for (UINTN Posted = Map->Count; Posted > 0 && !NetMapEmpty(Map); --Posted) {
    auto *Taken = static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetMapTakeFirst(Map, nullptr));
    Taken->Status = EFI_ABORTED;
    Taken->Packet.RxData = nullptr;
    gBS->SignalEvent(Taken->Event);
  }
  return EFI_SUCCESS;
}

// Gives every datagram still queued for the instance back (the delivered ones stay with their
// consumer until recycled).
VOID ReleaseQueuedDatagrams(Ip4Instance *Instance) { NetBufFreeList(&Instance->Received); }

}  // namespace

// ---- Module interface ---------------------------------------------------------------------------

VOID Ip4InstanceInit(Ip4Service *Service, Ip4Instance *Instance) {
  ZeroMem(Instance, sizeof(Ip4Instance));
  Instance->Signature = IP4_INSTANCE_SIGNATURE;
  Instance->Ip4Proto = mIp4ProtocolTemplate;
  Instance->State = InstanceUnconfigured;
  Instance->Service = Service;
  InitializeListHead(&Instance->Link);
  NetMapInitialize(&Instance->RxTokens);
  NetMapInitialize(&Instance->TxTokens);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->Delivered);
  EfiInitializeLock(&Instance->RecycleLock, TPL_NOTIFY);
  InitializeListHead(&Instance->AddrLink);
}

BOOLEAN StationAddressValid(UINT32 Address, UINT32 Mask) {
  if (Mask == 0) return Address == 0 ? TRUE : FALSE;
  UINTN Prefix = NetMaskPrefixLength(Mask);
  if (Prefix == IP4_MASK_NUM) return FALSE;
  UINTN Class = NetAddressClass(Address);
  if (Class == AddressClassD || Class == AddressClassE) return FALSE;
  UINT32 Host = Address & ~Mask;
  if (Host == 0 || Host == ~Mask) return FALSE;
  UINTN Length = Prefix < Class * 8 ? Prefix : Class * 8;
  UINT32 ClassHostMask = ~Ip4MaskTable[Length];
  return (Address & ClassHostMask) == ClassHostMask ? FALSE : TRUE;
}

VOID TxWrapFree(VOID *Arg) {
  auto *Wrap = static_cast<TxWrap *>(Arg);
  if (Wrap->IpSecRecycleSignal != nullptr) gBS->SignalEvent(Wrap->IpSecRecycleSignal);
  NetMapItem *Item = NetMapLookup(&Wrap->IpInstance->TxTokens, Wrap->Token);
  if (Item != nullptr) NetMapDelete(&Wrap->IpInstance->TxTokens, Item, nullptr);
  if (Wrap->Sent) {
    gBS->SignalEvent(Wrap->Token->Event);
    DpcDispatch();
  }
  FreePool(Wrap);
}

EFI_STATUS CancelTokens(Ip4Instance *Instance, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (Token != nullptr) {
    NetMapItem *Item = NetMapLookup(&Instance->TxTokens, Token);
    if (Item != nullptr) {
      auto *Wrap = static_cast<TxWrap *>(Item->Value);
      CancelPacketFrames(Instance->Interface, Wrap->Packet, EFI_ABORTED);
      return EFI_SUCCESS;
    }
    EFI_STATUS Status = AbortReceives(Instance, Token);
    DpcDispatch();
    return Status;
  }

  if (Instance->Interface != nullptr) CancelAllTransmits(Instance);
  AbortReceives(Instance, nullptr);
  DpcDispatch();
  return (NetMapEmpty(&Instance->TxTokens) && NetMapEmpty(&Instance->RxTokens))
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

VOID Ip4InstanceAgeTransmits(Ip4Instance *Instance) {
  NetMap *Map = &Instance->TxTokens;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Map->Used) {
    auto *Wrap = static_cast<TxWrap *>(BASE_CR(Entry, NetMapItem, Link)->Value);
    if (Wrap->Life > 0 && --Wrap->Life == 0) Wrap->Expired = TRUE;
  }
  // Cancelling may complete other transmits; pick the next expired one from the head again.
  for (UINTN Budget = Map->Count; Budget > 0; --Budget) {
    TxWrap *Expired = nullptr;
    LIST_FOR_EACH(Entry, &Map->Used) {
      auto *Wrap = static_cast<TxWrap *>(BASE_CR(Entry, NetMapItem, Link)->Value);
      if (Wrap->Expired) {
        Expired = Wrap;
        break;
      }
    }
    if (Expired == nullptr) return;
    Expired->Expired = FALSE;
    CancelPacketFrames(Instance->Interface, Expired->Packet, EFI_ABORTED);
  }
}

EFI_STATUS CleanInstance(Ip4Instance *Instance) {
  if (EFI_ERROR(CancelTokens(Instance, nullptr))) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(UpdateGroups(Instance, FALSE, nullptr))) return EFI_DEVICE_ERROR;

  Ip4Interface *Interface = Instance->Interface;
  if (Interface != nullptr) {
    RemoveEntryList(&Instance->AddrLink);
    InitializeListHead(&Instance->AddrLink);
    if (Interface->Arp != nullptr) {
      gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Instance->Service->Image,
                         Instance->Handle);
    }
    Ip4InterfaceFree(Interface, Instance);
    Instance->Interface = nullptr;
  }

  if (Instance->InstanceRouteTable != nullptr) {
    ReleaseInstanceTable(Instance->InstanceRouteTable);
    Instance->InstanceRouteTable = nullptr;
  }
  if (Instance->EfiRouteTable != nullptr) FreePool(Instance->EfiRouteTable);
  Instance->EfiRouteTable = nullptr;
  Instance->EfiRouteCount = 0;
  if (Instance->GroupTable != nullptr) FreePool(Instance->GroupTable);
  Instance->GroupTable = nullptr;
  Instance->GroupCount = 0;

  NetMapRelease(&Instance->RxTokens);
  NetMapRelease(&Instance->TxTokens);

  ReleaseQueuedDatagrams(Instance);
  if (Instance->State == InstanceDestroyed) DetachDelivered(Instance);
  return EFI_SUCCESS;
}
