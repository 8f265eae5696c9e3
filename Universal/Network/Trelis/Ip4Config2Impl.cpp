// EFI_IP4_CONFIG2_PROTOCOL of a service: the five data items, the handlers that give effect to
// a new policy, manual address, gateway list and DNS list, the installation of a station
// address on the default interface, and the life of the Config2Instance.
#include "Ip4Config2Impl.h"

#include "Ip4Impl.h"

namespace {

// Live instances in ascending Index order (module data, reset at image entry).
LIST_ENTRY mConfig2List = {&mConfig2List, &mConfig2List};

// Also the offset at which the route entries begin in the buffer that Config2GetInterfaceInfo
// fills.
inline constexpr UINTN IP4_CONFIG2_INTERFACE_INFO_SIZE = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO);

// DataType is not checked here. The protocol functions compare it with Ip4Config2DataTypeMaximum
// before they call; other callers pass the enum's own constants.
Config2DataItem *Config2Item(Config2Instance *Instance, UINT32 DataType) {
  return &Instance->DataItem[DataType];
}

// ---- Events ------------------------------------------------------------------------------------

EFI_STATUS Config2SignalEntry(NetMap *Map, NetMapItem *Item, VOID *Arg) {
  // The map's key is the event handle itself; entries are added with a null value.
  gBS->SignalEvent(static_cast<EFI_EVENT>(Item->Key));
  return EFI_SUCCESS;
}

// Signals every event registered for Item.
VOID Config2SignalItem(Config2DataItem *Item) {
  NetMapForEach(&Item->EventMap, Config2SignalEntry, nullptr);
}

// Frees an item's data (items without FixedSize only) and marks it empty.
VOID Config2ClearItem(Config2DataItem *Item) {
  // An item with FixedSize must not come here: its Data points into the Config2Instance and is no
  // pool allocation.
  if (Item->Data != nullptr) FreePool(Item->Data);
  Item->Data = nullptr;
  Item->DataSize = 0;
  // EFI_NOT_FOUND also replaces an EFI_NOT_READY left by a manual address that could not be
  // installed, so Config2SetData accepts writes to the item again.
  Item->Status = EFI_NOT_FOUND;
}

// ---- The default interface ---------------------------------------------------------------------

// Drops the service's own references to its default interface and route table. Instances that
// took them keep using them.
VOID Config2DropDefaultInterface(Ip4Service *Service) {
  RouteTableRelease(Service->DefaultRouteTable);
  Service->DefaultRouteTable = nullptr;
  if (Service->DefaultInterface != nullptr) {
    // The receive was posted with Service as its context. It is cancelled before the reference
    // goes, because instances that share the interface may keep it alive.
    Ip4InterfaceCancelReceive(Service->DefaultInterface);
    Ip4InterfaceFree(Service->DefaultInterface, nullptr);
    Service->DefaultInterface = nullptr;
  }
}

// Makes a new, unconfigured default interface with an empty route table and posts its receive.
// EFI_SUCCESS or EFI_OUT_OF_RESOURCES (the service then has neither).
EFI_STATUS Config2MakeDefaultInterface(Ip4Service *Service) {
  Ip4Interface *Interface = Ip4InterfaceCreate(Service->Mnp, Service->Controller, Service->Image);
  if (Interface == nullptr) return EFI_OUT_OF_RESOURCES;
  RouteTable *Table = RouteTableCreate();
  if (Table == nullptr) {
    Ip4InterfaceFree(Interface, nullptr);
    return EFI_OUT_OF_RESOURCES;
  }
  // The service is touched only once both objects exist, so a failure above leaves nothing half
  // linked.
  Service->DefaultInterface = Interface;
  Service->DefaultRouteTable = Table;
  InsertHeadList(&Service->Interfaces, &Interface->Link);
  Ip4InterfaceReceive(Interface, nullptr, AcceptFrame, Service);
  return EFI_SUCCESS;
}

// A policy change: the service starts again from an empty default interface and route table,
// also after an acquisition that failed. Under DHCP acquisition starts (its result is not
// reported). Running out of memory leaves the service without a default interface.
VOID Config2ResetDefaultInterface(Ip4Service *Service, UINT32 NewPolicy) {
  Config2DropDefaultInterface(Service);
  ReassemblyTableClean(&Service->ReassemblyTable);
  if (EFI_ERROR(Config2MakeDefaultInterface(Service))) return;
  // Started without a running acquisition is what a failed acquisition leaves: the new policy
  // starts over as well.
  BOOLEAN Acquiring = Service->Config2.Dhcp4Handle != nullptr ? TRUE : FALSE;
  if (Service->State == Ip4ServiceState::Configured ||
      (Service->State == Ip4ServiceState::Started && !Acquiring)) {
    Service->State = Ip4ServiceState::Unstarted;
  }
  if (NewPolicy == Ip4Config2PolicyDhcp) {
    // Reconfig makes Config2SetDefaultAddress rebuild the interface and route table before it
    // installs a different address.
    Service->Reconfig = TRUE;
    Config2StartAutoConfig(&Service->Config2);
  }
}

// Opens the interface's ARP child for every instance on it, as each instance's own open.
EFI_STATUS Config2OpenArpForInstances(Ip4Service *Service, Ip4Interface *Interface) {
  if (Interface->Arp == nullptr) return EFI_SUCCESS;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Interface->IpInstances) {
    Ip4Instance *Instance = BASE_CR(Link, Ip4Instance, AddrLink);
    EFI_ARP_PROTOCOL *Arp = nullptr;
    // The returned Arp pointer is not used. The call is made for the open record it leaves on the
    // ARP handle, which names the instance's handle as child controller.
    EFI_STATUS Status = gBS->OpenProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid,
                                          reinterpret_cast<VOID **>(&Arp), Service->Image,
                                          Instance->Handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// ---- Address lists -----------------------------------------------------------------------------

UINT32 Config2ListAddress(const VOID *List, UINTN Index) {
  return Ip4AddressToHost(static_cast<const EFI_IPv4_ADDRESS *>(List)[Index]);
}

// TRUE when every address of the list is a unicast host address and none repeats.
BOOLEAN Config2ListValid(const VOID *List, UINTN Count) {
  // A Count of 0 would pass as valid, so callers reject an empty list by its DataSize first.
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINT32 Address = Config2ListAddress(List, Index);
    if (!NetIsUnicastHost(Address, 0)) return FALSE;
    // Comparing with later entries is enough, as each earlier pair was tested when its first
    // member was at Index.
    for (UINTN Later = Index + 1; Later < Count; ++Later) {
      if (Config2ListAddress(List, Later) == Address) return FALSE;
    }
  }
  return TRUE;
}

// With a Count of 0 the list is not read, so List may be null, as it is for an item that holds no
// data yet.
BOOLEAN Config2ListHolds(const VOID *List, UINTN Count, UINT32 Address) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (Config2ListAddress(List, Index) == Address) return TRUE;
  }
  return FALSE;
}

// Puts DataSize bytes of Data into the item, into Buffer (a new allocation, or the item's own
// buffer when it is the same size).
VOID Config2StoreList(Config2DataItem *Item, VOID *Buffer, UINTN DataSize, const VOID *Data) {
  // A Buffer that differs from the item's own becomes the item's property and the old one is
  // freed. The caller must not free it afterwards.
  if (Buffer != Item->Data) {
    if (Item->Data != nullptr) FreePool(Item->Data);
    Item->Data = Buffer;
  }
  // Buffer equals Data when Config2Init hands an item its own stored bytes; there is nothing to
  // copy then.
  if (Buffer != Data) CopyMem(Buffer, Data, DataSize);
  Item->DataSize = DataSize;
  Item->Status = EFI_SUCCESS;
}

// ---- Handlers ----------------------------------------------------------------------------------

EFI_STATUS Config2SetPolicy(Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  if (DataSize != sizeof(UINT32)) return EFI_BAD_BUFFER_SIZE;
  // The caller's Data is an untyped pointer that need not be aligned for a UINT32.
  UINT32 NewPolicy = ReadUnaligned32(Data);
  if (NewPolicy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  // An unchanged policy must not tear down a working interface. Config2Init passes the address of
  // Instance->Policy itself, so its call always ends here, and the loaded policy takes effect
  // through the items that follow.
  if (NewPolicy == Instance->Policy) return EFI_ABORTED;

  if (NewPolicy == Ip4Config2PolicyDhcp) {
    // The static items go; their routes go with the route table below.
    for (UINT32 DataType = Ip4Config2DataTypeManualAddress; DataType <= Ip4Config2DataTypeDnsServer;
         ++DataType) {
      // Each of the three items is cleared and its own events are signalled here, because
      // Config2SetData signals just the policy item after this handler returns.
      Config2ClearItem(Config2Item(Instance, DataType));
      Config2SignalItem(Config2Item(Instance, DataType));
    }
  } else {
    // The DHCP child goes before its completion event is closed, so that no running process is
    // left to signal a closed event.
    if (Instance->Dhcp4Handle != nullptr) Config2DestroyDhcp(Instance);
    if (Instance->Dhcp4Event != nullptr) {
      gBS->CloseEvent(Instance->Dhcp4Event);
      Instance->Dhcp4Event = nullptr;
    }
  }
  // When the new policy is DHCP, acquisition is started inside this call, while Instance->Policy
  // still holds the old value.
  Config2ResetDefaultInterface(Config2Service(Instance), NewPolicy);
  Instance->Policy = NewPolicy;
  return EFI_SUCCESS;
}

// Checks the pairs, keeps a private copy of them all and installs the first through
// Config2SetDefaultAddress. A rejected input or a failed allocation leaves the stored item and the
// interface as they were.
EFI_STATUS Config2SetManualAddress(Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  // The size must be a whole number of address and mask pairs of 8 bytes: 8 and 16 pass, 0 and 12
  // do not.
  if (DataSize == 0 || DataSize % sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) != 0) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if (Instance->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  // Only the first pair is installed; the others are kept.
  const auto *Manual = static_cast<const EFI_IP4_CONFIG2_MANUAL_ADDRESS *>(Data);
  UINT32 Station = Ip4AddressToHost(Manual->Address);
  UINT32 Mask = Ip4AddressToHost(Manual->SubnetMask);
  if (NetMaskPrefixLength(Mask) > IP4_MASK_MAX) return EFI_INVALID_PARAMETER;

  // The copy comes before the old data is freed, because Data may be the item's own buffer when
  // Config2Init re-applies it. Station and Mask were read out above for the same reason.
  VOID *Copy = AllocateCopyPool(DataSize, Data);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  Config2DataItem *Item = Config2Item(Instance, Ip4Config2DataTypeManualAddress);
  if (Item->Data != nullptr) FreePool(Item->Data);
  Item->Data = Copy;
  Item->DataSize = DataSize;
  // The item counts as unsettled until the address is installed; in this state Config2SetData
  // refuses it with EFI_ACCESS_DENIED and Config2GetData returns EFI_NOT_READY.
  Item->Status = EFI_NOT_READY;

  Ip4Service *Service = Config2Service(Instance);
  // Forces a fresh interface and route table, so the previous address and its on-link route do not
  // linger. An interface already configured with the same address and mask is still kept as it is.
  Service->Reconfig = TRUE;
  if (!EFI_ERROR(Config2SetDefaultAddress(Service, Station, Mask))) Item->Status = EFI_SUCCESS;
  if (EFI_ERROR(Item->Status)) {
    // The item stays EFI_NOT_READY, refusing writes until the policy returns to DHCP.
    FreePool(Item->Data);
    Item->Data = nullptr;
    Item->DataSize = 0;
  }
  // The return value says that the data was accepted; whether the address was installed is told by
  // Item->Status.
  return EFI_SUCCESS;
}

// Replaces the default routes of the old gateways with one for each new gateway, then stores the
// list. Everything that can fail comes before the first change to the route table.
EFI_STATUS Config2SetGateway(Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  if (Instance->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  UINTN Count = DataSize / sizeof(EFI_IPv4_ADDRESS);
  if (!Config2ListValid(Data, Count)) return EFI_INVALID_PARAMETER;

  Config2DataItem *Item = Config2Item(Instance, Ip4Config2DataTypeGateway);
  // An item without data has a DataSize of 0, so OldCount is 0 and no route is deleted.
  UINTN OldCount = Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = Item->Data;
  // The item's buffer is reused when the number of gateways is the same. Going from one gateway to
  // two needs 8 bytes instead of 4, hence a new buffer.
  if (Count != OldCount) {
    Buffer = AllocatePool(DataSize);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  RouteTable *Table = Config2Service(Instance)->DefaultRouteTable;
  for (UINTN Index = 0; Index < OldCount; ++Index) {
    // The old addresses are read from the item, so their routes must go before Config2StoreList
    // overwrites or frees that buffer. Destination 0 with mask 0 is the default route.
    RouteDelete(Table, 0, 0, Config2ListAddress(Item->Data, Index));
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    RouteAdd(Table, 0, 0, Config2ListAddress(Data, Index));
  }
  Config2StoreList(Item, Buffer, DataSize, Data);
  return EFI_SUCCESS;
}

// The policy test stands here and not in Config2UpdateDnsServers, which can therefore store a list
// under either policy.
EFI_STATUS Config2SetDnsServer(Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  if (Instance->Policy != Ip4Config2PolicyStatic) return EFI_WRITE_PROTECTED;
  return Config2UpdateDnsServers(Instance, DataSize, Data);
}

// Writes the routes of Table, longest prefix first, as EFI_IP4_ROUTE_TABLE entries at Entries.
VOID Config2ExportRoutes(RouteTable *Table, UINT8 *Entries) {
  // Length must be signed: the loop ends when it drops from 0 to -1. The list for length 0, which
  // holds the default routes, comes last.
  for (INTN Length = IP4_MASK_MAX; Length >= 0; --Length) {
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, &Table->RouteLists[Length]) {
      RouteEntry *Route = BASE_CR(Link, RouteEntry, Link);
      EFI_IP4_ROUTE_TABLE Entry;
      Entry.SubnetAddress = Ip4AddressFromHost(Route->Destination & Route->Netmask);
      Entry.SubnetMask = Ip4AddressFromHost(Route->Netmask);
      Entry.GatewayAddress = Ip4AddressFromHost(Route->NextHop);
      // Entries is a byte position in the caller's buffer and may be unaligned, so each entry is
      // built locally and copied.
      CopyMem(Entries, &Entry, sizeof(Entry));
      Entries += sizeof(Entry);
    }
  }
}

// Returns a snapshot: the fixed part first, then the route entries right behind it in the same
// buffer. The address, mask and routes are read from the service at the time of the call, not from
// the stored item.
EFI_STATUS Config2GetInterfaceInfo(Config2Instance *Instance, UINTN *DataSize, VOID *Data) {
  Ip4Service *Service = Config2Service(Instance);
  RouteTable *Table = Service->DefaultRouteTable;
  UINTN Length = IP4_CONFIG2_INTERFACE_INFO_SIZE;
  // Config2ExportRoutes has no bound of its own, so RouteCount must match the number of entries in
  // the lists. Three routes of 12 bytes add 36 bytes.
  if (Table != nullptr) Length += sizeof(EFI_IP4_ROUTE_TABLE) * Table->RouteCount;
  if (*DataSize < Length) {
    *DataSize = Length;
    return EFI_BUFFER_TOO_SMALL;
  }
  EFI_IP4_CONFIG2_INTERFACE_INFO Info = Instance->InterfaceInfo;
  if (Service->DefaultInterface != nullptr) {
    Info.StationAddress = Ip4AddressFromHost(Service->DefaultInterface->Address);
    Info.SubnetMask = Ip4AddressFromHost(Service->DefaultInterface->SubnetMask);
  }
  UINT8 *Routes = static_cast<UINT8 *>(Data) + IP4_CONFIG2_INTERFACE_INFO_SIZE;
  if (Table != nullptr) {
    Info.RouteTableSize = Table->RouteCount;
    // The pointer refers to the caller's own buffer. A caller that moves the data elsewhere has to
    // set it anew.
    Info.RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Routes);
    Config2ExportRoutes(Table, Routes);
  }
  CopyMem(Data, &Info, sizeof(Info));
  return EFI_SUCCESS;
}

// ---- Protocol ----------------------------------------------------------------------------------

EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                 UINTN DataSize, const VOID *Data) {
  if (This == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  Config2Instance *Instance = Config2InstanceFromProtocol(This);
  // Guard lives until the function returns, so callbacks at TPL_CALLBACK cannot run in the middle
  // of a change to the items.
  TplGuard Guard(TPL_CALLBACK);

  Config2DataItem *Item = Config2Item(Instance, DataType);
  if (Item->Status == EFI_NOT_READY) return EFI_ACCESS_DENIED;
  // Holds for the interface information, the one item that Config2InitItems gives no SetHandler.
  if (Item->SetHandler == nullptr) return EFI_WRITE_PROTECTED;
  // The variable's record offsets are 16 bits wide: a configuration it cannot hold is refused.
  if (DataSize > IP4_CONFIG2_VARIABLE_MAX_SIZE ||
      Config2VariableSize(Instance, DataType, DataSize) > IP4_CONFIG2_VARIABLE_MAX_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }

  EFI_STATUS Status = Item->SetHandler(Instance, DataSize, Data);
  // The data was the same as before: the events are still signalled and the caller sees success,
  // but the variable is not written again.
  if (Status == EFI_ABORTED) {
    Config2SignalItem(Item);
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) return Status;
  Config2SignalItem(Item);
  // The save follows the handler, so it writes the items as they now stand and a refused change
  // never reaches the variable.
  Config2SaveVariable(Config2Service(Instance)->MacString, Instance);
  return Status;
}

EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                 UINTN *DataSize, VOID *Data) {
  // A null Data is allowed together with a size of 0, which lets a caller ask for the size needed.
  if (This == nullptr || DataSize == nullptr || (*DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  Config2Instance *Instance = Config2InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);

  Config2DataItem *Item = Config2Item(Instance, DataType);
  if (EFI_ERROR(Item->Status)) return Item->Status;
  // The handler does its own size check, as the size of the interface information depends on the
  // route count.
  if (Item->GetHandler != nullptr) return Item->GetHandler(Instance, DataSize, Data);
  // The caller's size is kept because the next line overwrites it with the real one. With two DNS
  // servers stored, a call with size 0 gets 8 back and EFI_BUFFER_TOO_SMALL.
  UINTN Given = *DataSize;
  *DataSize = Item->DataSize;
  if (Given < Item->DataSize) return EFI_BUFFER_TOO_SMALL;
  CopyMem(Data, Item->Data, Item->DataSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                            EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_UNSUPPORTED;
  Config2Instance *Instance = Config2InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);

  NetMap *Map = &Config2Item(Instance, DataType)->EventMap;
  // An event can be registered once per item. The same event may be registered for several items,
  // since each has its own map.
  if (NetMapLookup(Map, Event) != nullptr) return EFI_ACCESS_DENIED;
  if (EFI_ERROR(NetMapAddLast(Map, Event, nullptr))) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                              EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr) return EFI_INVALID_PARAMETER;
  if (DataType >= Ip4Config2DataTypeMaximum) return EFI_NOT_FOUND;
  Config2Instance *Instance = Config2InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);

  NetMap *Map = &Config2Item(Instance, DataType)->EventMap;
  NetMapItem *Found = NetMapLookup(Map, Event);
  if (Found == nullptr) return EFI_NOT_FOUND;
  // Only the map entry goes; the event stays open and belongs to its owner.
  NetMapDelete(Map, Found, nullptr);
  return EFI_SUCCESS;
}

// The initialisers are positional and must follow the member order of EFI_IP4_CONFIG2_PROTOCOL.
// Config2Init copies the table into each instance.
constexpr EFI_IP4_CONFIG2_PROTOCOL mConfig2ProtocolTemplate = {
    Config2SetData, Config2GetData, Config2RegisterDataNotify, Config2UnregisterDataNotify};

// ---- Creation ----------------------------------------------------------------------------------

// Gives Instance the smallest Index no live instance has and links it in Index order.
VOID Config2TakeIndex(Config2Instance *Instance) {
  UINT16 Index = 0;
  LIST_ENTRY *Entry = mConfig2List.ForwardLink;
  for (; Entry != &mConfig2List; Entry = Entry->ForwardLink) {
    // The list is sorted, so the first entry whose Index is larger than the count so far marks a
    // gap. With 0, 1 and 3 in use, the walk stops at 3 with Index 2.
    if (BASE_CR(Entry, Config2Instance, Link)->Index > Index) break;
    ++Index;
  }
  Instance->Index = Index;
  // Inserting ahead of Entry keeps the order. When no gap was found, Entry is the list head and
  // the instance goes to the end.
  NetListInsertAhead(Entry, &Instance->Link);
}

// Item 0's fixed part: the name eth<Index> and the link type and address.
VOID Config2FillInterfaceInfo(Config2Instance *Instance, const EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_IP4_CONFIG2_INTERFACE_INFO *Info = &Instance->InterfaceInfo;
  Info->Name[0] = u'e';
  Info->Name[1] = u't';
  Info->Name[2] = u'h';
  Info->Name[3] = (CHAR16)(u'0' + Instance->Index);
  Info->Name[4] = 0;
  Info->IfType = Mode->IfType;
  Info->HwAddressSize = Mode->HwAddressSize;
  // Limits the copy to the destination field, whatever size the network mode reports.
  UINTN Size = MIN((UINTN)Mode->HwAddressSize, sizeof(Info->HwAddress));
  CopyMem(&Info->HwAddress, &Mode->CurrentAddress, Size);
}

// Relies on the zero-filled instance: handlers not set here stay null, and the interface
// information and policy items keep the Status 0, which is EFI_SUCCESS, so both can be read at
// once.
VOID Config2InitItems(Config2Instance *Instance) {
  for (Config2DataItem &Item : Instance->DataItem) NetMapInitialize(&Item.EventMap);

  Config2DataItem *Item = Config2Item(Instance, Ip4Config2DataTypeInterfaceInfo);
  Item->GetHandler = Config2GetInterfaceInfo;
  Item->Attribute = Config2DataFixedSize | Config2DataVolatile;
  Item->Data = &Instance->InterfaceInfo;
  Item->DataSize = sizeof(Instance->InterfaceInfo);
  // Needs Instance->Index, so Config2TakeIndex must have run before.
  Config2FillInterfaceInfo(Instance, &Config2Service(Instance)->SnpMode);

  Config2Item(Instance, Ip4Config2DataTypeManualAddress)->SetHandler = Config2SetManualAddress;
  Config2Item(Instance, Ip4Config2DataTypeGateway)->SetHandler = Config2SetGateway;
  Config2Item(Instance, Ip4Config2DataTypeDnsServer)->SetHandler = Config2SetDnsServer;
  // The three static items start without data; a read gives EFI_NOT_FOUND until one is stored.
  for (UINT32 DataType = Ip4Config2DataTypeManualAddress; DataType <= Ip4Config2DataTypeDnsServer;
       ++DataType) {
    Config2Item(Instance, DataType)->Status = EFI_NOT_FOUND;
  }

  Item = Config2Item(Instance, Ip4Config2DataTypePolicy);
  Item->SetHandler = Config2SetPolicy;
  Item->Attribute = Config2DataFixedSize;
  Item->Data = &Instance->Policy;
  Item->DataSize = sizeof(Instance->Policy);
  // The default that applies, and is saved, when no stored configuration is found.
  Instance->Policy = Ip4Config2PolicyDhcp;
}

}  // namespace

// Plain pointer arithmetic: it holds only for an Instance that is the Config2 field of an
// Ip4Service, never for a copy.
Ip4Service *Config2Service(Config2Instance *Instance) {
  return BASE_CR(Instance, Ip4Service, Config2);
}

// CR compares the signature in debug builds, so Config2Init must have set it before the protocol
// is used.
Config2Instance *Config2InstanceFromProtocol(const EFI_IP4_CONFIG2_PROTOCOL *This) {
  return CR(This, Config2Instance, Config2Protocol, IP4_CONFIG2_INSTANCE_SIGNATURE);
}

// Makes the head point to itself and frees nothing. Instances still linked would be lost to the
// list.
VOID Config2ListReset() { InitializeListHead(&mConfig2List); }

EFI_STATUS Config2Init(Config2Instance *Instance) {
  Ip4Service *Service = Config2Service(Instance);
  Instance->Signature = IP4_CONFIG2_INSTANCE_SIGNATURE;
  Config2TakeIndex(Instance);
  Config2InitItems(Instance);
  // Set before the first step that can fail, so that Config2Clean also undoes an initialisation
  // that stopped halfway.
  Instance->Initialized = TRUE;

  EFI_STATUS Status = Config2LoadVariable(Service->MacString, Instance);
  // Without a stored configuration the defaults are written. Other load errors end the
  // initialisation before any item is applied.
  if (Status == EFI_NOT_FOUND) Status = Config2SaveVariable(Service->MacString, Instance);
  if (EFI_ERROR(Status)) return Status;

  // The stored items take effect before the protocol is published: without events and
  // without rewriting the variable. Their results do not matter here.
  for (UINT32 DataType = Ip4Config2DataTypePolicy; DataType < Ip4Config2DataTypeMaximum;
       ++DataType) {
    Config2DataItem *Item = Config2Item(Instance, DataType);
    // The ascending order matters: the manual address can rebuild the route table, so the gateways
    // must add their routes after it. Starting at the policy skips the interface information,
    // whose SetHandler is null.
    if (Item->Data != nullptr) Item->SetHandler(Instance, Item->DataSize, Item->Data);
  }

  Instance->Config2Protocol = mConfig2ProtocolTemplate;
  return Config2FormInit(Instance);
}

VOID Config2Clean(Config2Instance *Instance) {
  // Covers an instance that was never initialised and one already cleaned; the list and map calls
  // below must not run on either.
  if (!Instance->Initialized) return;
  if (Instance->Dhcp4Handle != nullptr) Config2DestroyDhcp(Instance);
  if (Instance->Dhcp4Event != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4Event);
    Instance->Dhcp4Event = nullptr;
  }
  if (Instance->Dhcp4SbNotifyEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4SbNotifyEvent);
    Instance->Dhcp4SbNotifyEvent = nullptr;
  }
  for (Config2DataItem &Item : Instance->DataItem) {
    // The data of the interface information and the policy lies inside the instance and must not
    // be passed to FreePool.
    if ((Item.Attribute & Config2DataFixedSize) == 0) {
      if (Item.Data != nullptr) FreePool(Item.Data);
      Item.Data = nullptr;
      Item.DataSize = 0;
    }
    NetMapRelease(&Item.EventMap);
  }
  Config2FormClean(Instance);
  // Leaving the list makes the Index available to the next instance that Config2TakeIndex serves.
  RemoveEntryList(&Instance->Link);
  InitializeListHead(&Instance->Link);
  Instance->Initialized = FALSE;
}

// On success the interface, the on-link route and the service state agree. Reconfig is cleared
// only after the whole installation, so a failed attempt that began with it set starts from a
// fresh interface next time.
EFI_STATUS Config2SetDefaultAddress(Ip4Service *Service, UINT32 Address, UINT32 Mask) {
  Ip4Interface *Interface = Service->DefaultInterface;
  if (Interface != nullptr && Interface->Configured && Interface->Address == Address &&
      Interface->SubnetMask == Mask) {
    // The address is already in place: the interface, its route table and the routes in it stay
    // untouched.
    Service->State = Ip4ServiceState::Configured;
    return EFI_SUCCESS;
  }
  if (Service->Reconfig || Interface == nullptr) {
    Config2DropDefaultInterface(Service);
    EFI_STATUS Status = Config2MakeDefaultInterface(Service);
    if (EFI_ERROR(Status)) return Status;
    Interface = Service->DefaultInterface;
  }
  // The service must not count as Configured while the address is being changed; if a step below
  // fails, it stays Unstarted.
  if (Service->State == Ip4ServiceState::Configured) Service->State = Ip4ServiceState::Unstarted;

  EFI_STATUS Status = Ip4InterfaceSetAddress(Interface, Address, Mask);
  if (EFI_ERROR(Status)) return Status;
  Status = Config2OpenArpForInstances(Service, Interface);
  if (EFI_ERROR(Status)) return Status;
  // Next hop 0 marks destinations that are reached directly and not through a gateway.
  RouteAdd(Service->DefaultRouteTable, Address, Mask, 0);

  Service->Reconfig = FALSE;
  Service->State = Ip4ServiceState::Configured;
  return EFI_SUCCESS;
}

EFI_STATUS Config2UpdateDnsServers(Config2Instance *Instance, UINTN DataSize, const VOID *Data) {
  if (DataSize == 0 || DataSize % sizeof(EFI_IPv4_ADDRESS) != 0) return EFI_BAD_BUFFER_SIZE;
  Config2DataItem *Item = Config2Item(Instance, Ip4Config2DataTypeDnsServer);
  UINTN Count = DataSize / sizeof(EFI_IPv4_ADDRESS);
  UINTN OldCount = Item->DataSize / sizeof(EFI_IPv4_ADDRESS);
  VOID *Buffer = Item->Data;
  if (Count != OldCount) {
    Buffer = AllocatePool(DataSize);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  // The new buffer already exists at this point, so a rejected list has to release it; the item's
  // own buffer is kept.
  if (!Config2ListValid(Data, Count)) {
    if (Buffer != Item->Data) FreePool(Buffer);
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Changed = FALSE;
  for (UINTN Index = 0; Index < Count && !Changed; ++Index) {
    // One direction is enough: with equal counts and no repeats, a new list whose addresses are
    // all in the old one is the same set. A stored list A, B and a new list B, A count as
    // unchanged, and the stored order stays.
    if (!Config2ListHolds(Item->Data, OldCount, Config2ListAddress(Data, Index))) Changed = TRUE;
  }
  // A different size always stores, so a newly allocated Buffer is handed to the item and never
  // reaches the return below.
  if (Changed || DataSize != Item->DataSize) {
    Config2StoreList(Item, Buffer, DataSize, Data);
    return EFI_SUCCESS;
  }
  // When Config2Init re-applies the loaded list it is compared with itself and ends here, which
  // marks the item as readable.
  Item->Status = EFI_SUCCESS;
  return EFI_ABORTED;
}
