// The output path: interface choice, identification, the IPsec hook, next hop, fragmentation
// (last fragment first) and the wire header.
#include "Ip4Output.h"

#include "Ip4Impl.h"

EFI_IPSEC2_PROTOCOL *IpSec2Protocol = nullptr;

// IpSecProcess casts its table between the two types in both directions, so the entries must agree
// in size and in where the buffer pointer sits. With a different size, the second and later
// entries would be read from the wrong place.
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == sizeof(NetFragment) &&
                  offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == offsetof(NetFragment, Bulk),
              "IPsec fragment tables are built and read as NetFragment tables");

// ---- The header record ------------------------------------------------------------------------

EFI_IP4_HEADER *SwapHeaderOrder(EFI_IP4_HEADER *Head) {
  // Each swap is its own inverse, so calling this twice restores the record: 0x0014 becomes 0x1400
  // and then 0x0014 again. IpSecProcess relies on that around ProcessExt.
  Head->TotalLength = SwapBytes16(Head->TotalLength);
  Head->Identification = SwapBytes16(Head->Identification);
  Head->Fragmentation = SwapBytes16(Head->Fragmentation);
  Ip4HeaderSetSource(Head, SwapBytes32(Ip4HeaderSource(Head)));
  Ip4HeaderSetDestination(Head, SwapBytes32(Ip4HeaderDestination(Head)));
  return Head;
}

EFI_STATUS PrependHeader(NetBuf *Packet, const EFI_IP4_HEADER *Head, const UINT8 *Options,
                         UINT32 OptionsLength) {
  // Only the offset bits are tested. The first of several fragments carries the more-fragments
  // flag with offset 0 and so still gets the full set of options.
  BOOLEAN FirstFragment = (Head->Fragmentation & IP4_FRAGMENT_OFFSET_MASK) == 0 ? TRUE : FALSE;
  UINT32 OptLen = 0;
  // With a null buffer this call only measures. Its status can be ignored because OptLen ends up
  // as the padded size or 0 either way. Five option bytes that are all kept give 8, so HeadLen is
  // 28 and HeaderLength 7.
  CopyOptions(Options, OptionsLength, FirstFragment, nullptr, &OptLen);
  UINT32 HeadLen = IP4_HEADER_MIN_LENGTH + OptLen;

  // Growing comes before any write, so a packet without enough head room is left as it was.
  UINT8 *Bytes = NetBufGrow(Packet, HeadLen, TRUE);
  if (Bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  if (OptLen != 0) {
    CopyOptions(Options, OptionsLength, FirstFragment, Bytes + IP4_HEADER_MIN_LENGTH, &OptLen);
  }

  auto *Wire = reinterpret_cast<EFI_IP4_HEADER *>(Bytes);
  Wire->HeaderLength = (UINT8)(HeadLen / 4);
  Wire->Version = IP4_VERSION;
  Wire->TypeOfService = Head->TypeOfService;
  // TotalSize already counts the header because the packet was grown first: 100 payload bytes
  // behind a 28-byte header give 128.
  Wire->TotalLength = HTONS((UINT16)Packet->TotalSize);
  Wire->Identification = HTONS(Head->Identification);
  Wire->Fragmentation = HTONS(Head->Fragmentation);
  Wire->TimeToLive = Head->TimeToLive;
  Wire->Protocol = Head->Protocol;
  Wire->Checksum = 0;
  Ip4HeaderSetSource(Wire, HTONL(Ip4HeaderSource(Head)));
  Ip4HeaderSetDestination(Wire, HTONL(Ip4HeaderDestination(Head)));
  // The sum covers the finished header, options included, with the checksum field still zero. It
  // runs over wire-order bytes, so the result is stored without HTONS; a field changed after this
  // line would make it wrong.
  Wire->Checksum = (UINT16)~NetBlockSum16(Bytes, HeadLen);
  Packet->Ip.Ip4 = Wire;
  return EFI_SUCCESS;
}

// ---- Cast classes and interface look-ups --------------------------------------------------------

Ip4CastClass InterfaceCast(UINT32 Address, const Ip4Interface *Interface) {
  // The order settles ties: the interface's own address wins, and when both broadcast addresses
  // are equal the subnet class is returned.
  if (Address == Interface->Address) return CastLocalHost;
  if (Address == Interface->SubnetBroadcast) return CastSubnetBroadcast;
  if (Address == Interface->NetBroadcast) return CastNetBroadcast;
  return CastNone;
}

namespace {

// Mask matters only to Ip4HasAddressAndMask. The other two predicates take it unnamed so that all
// three fit one search loop.
typedef BOOLEAN (*Ip4InterfaceMatch)(const Ip4Interface *Interface, UINT32 Address, UINT32 Mask);

Ip4Interface *Ip4FindInterface(Ip4Service *Service, Ip4InterfaceMatch Match, UINT32 Address,
                               UINT32 Mask) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Link, Ip4Interface, Link);
    if (Interface->Configured && Match(Interface, Address, Mask)) return Interface;
  }
  return nullptr;
}

BOOLEAN Ip4InSubnet(const Ip4Interface *Interface, UINT32 Address, UINT32) {
  return ((Address ^ Interface->Address) & Interface->SubnetMask) == 0 ? TRUE : FALSE;
}

BOOLEAN Ip4HasAddress(const Ip4Interface *Interface, UINT32 Address, UINT32) {
  return Interface->Address == Address ? TRUE : FALSE;
}

BOOLEAN Ip4HasAddressAndMask(const Ip4Interface *Interface, UINT32 Address, UINT32 Mask) {
  return (Interface->Address == Address && Interface->SubnetMask == Mask) ? TRUE : FALSE;
}

}  // namespace

Ip4Interface *FindInterfaceBySubnet(Ip4Service *Service, UINT32 Address) {
  return Ip4FindInterface(Service, Ip4InSubnet, Address, 0);
}

Ip4Interface *FindInterfaceByAddress(Ip4Service *Service, UINT32 Address) {
  return Ip4FindInterface(Service, Ip4HasAddress, Address, 0);
}

Ip4Interface *FindInterfaceExact(Ip4Service *Service, UINT32 Address, UINT32 SubnetMask) {
  return Ip4FindInterface(Service, Ip4HasAddressAndMask, Address, SubnetMask);
}

Ip4Interface *SelectInterface(Ip4Service *Service, UINT32 Destination, UINT32 Source) {
  Ip4Interface *Interface = FindInterfaceBySubnet(Service, Destination);
  // A configured interface may still have address 0, and with a mask of 0 it would match any
  // destination. Such a match is passed over in favour of the next rule.
  if (Interface != nullptr && Interface->Address != 0) return Interface;
  // A Source of 0 can only find an interface whose address is 0, which the next test rejects, so
  // an unset source falls through to the list walk.
  Interface = FindInterfaceByAddress(Service, Source);
  if (Interface != nullptr && Interface->Address != 0) return Interface;

  Ip4Interface *LastConfigured = nullptr;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Interfaces) {
    Interface = BASE_CR(Link, Ip4Interface, Link);
    if (!Interface->Configured) continue;
    if (Interface->Address != 0) return Interface;
    // Reached only for a configured interface with address 0. It is the last resort, which lets a
    // datagram leave before the host has an address.
    LastConfigured = Interface;
  }
  return LastConfigured;
}

// ---- Sending
// --------------------------------------------------------------------------------------

VOID CancelPacketFrames(Ip4Interface *Interface, NetBuf *Packet, EFI_STATUS IoStatus) {
  Ip4InterfaceCancelFrames(Interface, IoStatus, Ip4FrameMatchesPacket, Packet);
}

namespace {

// The next hop of a datagram to Destination from Source leaving by Interface. EFI_SUCCESS or
// EFI_NOT_FOUND (a unicast destination without gateway and without route).
EFI_STATUS Ip4NextHop(Ip4Service *Service, Ip4Instance *Instance, Ip4Interface *Interface,
                      UINT32 Destination, UINT32 Source, UINT32 Gateway, UINT32 *NextHop) {
  // Broadcasts are settled before Gateway is looked at, so they stay on the link even when a
  // gateway is given. The limited broadcast needs its own test because InterfaceCast has no result
  // for it. CastLocalHost is below CastMulticast, so the interface's own address goes on to the
  // gateway and route steps.
  if (InterfaceCast(Destination, Interface) > CastMulticast ||
      Destination == IP4_ADDRESS_LIMITED_BROADCAST) {
    *NextHop = IP4_ADDRESS_LIMITED_BROADCAST;
    return EFI_SUCCESS;
  }
  if (Ip4IsMulticast(Destination)) {
    *NextHop = Destination;
    return EFI_SUCCESS;
  }
  // A given gateway bypasses both route tables, even for a destination inside the interface's
  // subnet.
  if (Gateway != IP4_ADDRESS_ANY) {
    *NextHop = Gateway;
    return EFI_SUCCESS;
  }
  RouteCacheEntry *Entry = nullptr;
  if (Instance != nullptr && Instance->InstanceRouteTable != nullptr) {
    Entry = RouteForPair(Instance->InstanceRouteTable, Destination, Source);
  }
  // The service's table is consulted only when the instance has no table or its table gave no
  // entry, so an instance's own routes take precedence.
  if (Entry == nullptr && Service->DefaultRouteTable != nullptr) {
    Entry = RouteForPair(Service->DefaultRouteTable, Destination, Source);
  }
  if (Entry == nullptr) return EFI_NOT_FOUND;
  *NextHop = Entry->NextHop;
  // The look-up's reference is dropped here, which is why NextHop is copied out first.
  RouteCacheEntryRelease(Entry);
  return EFI_SUCCESS;
}

// Sends every fragment but the first (the last one first), each releasing itself, then cuts
// Packet down to the first fragment's payload and marks Head for it. On failure every fragment
// already queued is cancelled with the status.
EFI_STATUS Ip4SendLaterFragments(Ip4Interface *Interface, Ip4Instance *Instance, NetBuf *Packet,
                                 EFI_IP4_HEADER *Head, const UINT8 *Options, UINT32 OptionsLength,
                                 UINT32 NextHop, UINT32 PerFragment) {
  UINT32 Size = Packet->TotalSize;
  // Rounds up. For 3000 bytes at 1480 per fragment, Count is 3, the last fragment starts at 2960
  // and holds 40 bytes. The caller comes here only when the payload exceeds a non-zero
  // PerFragment, so Count is at least 2.
  UINT32 Count = (Size + PerFragment - 1) / PerFragment;
  UINT32 Offset = (Count - 1) * PerFragment;
  UINT32 Length = Size - Offset;
  // Stops before index 1: the first fragment is Packet itself, which must stay whole while the
  // others are sliced from it.
  for (UINT32 Index = Count; Index > 1; --Index) {
    EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
    NetBuf *Fragment = NetBufSlice(Packet, Offset, Length, IP4_PACKET_HEAD_ROOM);
    if (Fragment != nullptr) {
      // The field counts 8-byte units, so offset 2960 is stored as 370 and 1480 as 185. Plain
      // assignment also clears the flag left by the previous pass; only the fragment at the end of
      // the datagram goes without it.
      Head->Fragmentation = (UINT16)(Offset / IP4_FRAGMENT_UNIT);
      if (Index < Count) Head->Fragmentation |= IP4_FRAGMENT_MORE_FRAGMENTS;
      Status = PrependHeader(Fragment, Head, Options, OptionsLength);
      if (!EFI_ERROR(Status)) {
        Status =
            Ip4InterfaceSend(Interface, Instance, Fragment, NextHop, Ip4ReleaseSentPacket, Packet);
      }
      // A fragment that was not queued still belongs to this loop. A queued one is left to
      // Ip4ReleaseSentPacket.
      if (EFI_ERROR(Status)) NetBufRelease(Fragment);
    }
    if (EFI_ERROR(Status)) {
      CancelPacketFrames(Interface, Packet, Status);
      return Status;
    }
    // Only the fragment at the end can be short; every earlier one is exactly PerFragment bytes.
    Offset -= PerFragment;
    Length = PerFragment;
  }
  // Cuts from the tail: in the 3000-byte example 1520 bytes go and the first 1480 remain.
  NetBufShrink(Packet, Size - PerFragment, FALSE);
  // Offset 0 makes PrependHeader treat Packet as the first fragment.
  Head->Fragmentation = IP4_FRAGMENT_MORE_FRAGMENTS;
  return EFI_SUCCESS;
}

// Steps of SendDatagram behind the IPsec hook: next hop, fragmentation and the hand-over of
// the (first) frame with the caller's completion.
EFI_STATUS Ip4SendRouted(Ip4Service *Service, Ip4Instance *Instance, Ip4Interface *Interface,
                         NetBuf *Packet, EFI_IP4_HEADER *Head, const UINT8 *Options,
                         UINT32 OptionsLength, UINT32 Gateway, BOOLEAN Raw,
                         Ip4FrameCallback CallBack, VOID *Context) {
  UINT32 NextHop = 0;
  EFI_STATUS Status = Ip4NextHop(Service, Instance, Interface, Ip4HeaderDestination(Head),
                                 Ip4HeaderSource(Head), Gateway, &NextHop);
  if (EFI_ERROR(Status)) return Status;

  // Counts all options, although later fragments may carry fewer. It is therefore an upper bound,
  // and no fragment outgrows the MTU.
  UINT32 HeadLen = IP4_HEADER_MIN_LENGTH + ALIGN_VALUE(OptionsLength, 4);
  // MaxPacketSize leaves out the fixed header, so 1480 stands for an MTU of 1500. IpSecProcess may
  // have just changed it, which is why it is read here and not earlier.
  UINT32 Mtu = Service->MaxPacketSize + IP4_HEADER_MIN_LENGTH;
  if (HeadLen + Packet->TotalSize > Mtu) {
    if (Raw) return EFI_BAD_BUFFER_SIZE;
    // Every fragment but the last must be a multiple of 8 bytes long, as offsets are stored in
    // those units. An MTU of 1500 with a 28-byte header gives 1472; 1446 with a 20-byte header
    // gives 1426, rounded down to 1424. The comparison keeps the unsigned subtraction from
    // wrapping.
    UINT32 PerFragment = (Mtu > HeadLen) ? ((Mtu - HeadLen) & ~(IP4_FRAGMENT_UNIT - 1)) : 0;
    if (PerFragment == 0) return EFI_BAD_BUFFER_SIZE;
    Status = Ip4SendLaterFragments(Interface, Instance, Packet, Head, Options, OptionsLength,
                                   NextHop, PerFragment);
    // Ip4SendLaterFragments has already cancelled what it queued.
    if (EFI_ERROR(Status)) return Status;
  }

  Status = PrependHeader(Packet, Head, Options, OptionsLength);
  if (!EFI_ERROR(Status)) {
    Status = Ip4InterfaceSend(Interface, Instance, Packet, NextHop, CallBack, Context);
  }
  // Without its first fragment the datagram is useless to the receiver, so later fragments still
  // queued are withdrawn too.
  if (EFI_ERROR(Status)) CancelPacketFrames(Interface, Packet, Status);
  return Status;
}

}  // namespace

EFI_STATUS SendDatagram(Ip4Service *Service, Ip4Instance *Instance, NetBuf *Packet,
                        EFI_IP4_HEADER *Head, const UINT8 *Options, UINT32 OptionsLength,
                        UINT32 Gateway, Ip4FrameCallback CallBack, VOID *Context) {
  Ip4Interface *Interface =
      (Instance != nullptr)
          ? Instance->Interface
          : SelectInterface(Service, Ip4HeaderDestination(Head), Ip4HeaderSource(Head));
  if (Interface == nullptr) return EFI_NO_MAPPING;
  if (OptionsLength > IP4_OPTIONS_MAX_LENGTH) return EFI_BAD_BUFFER_SIZE;
  // Only the service's own datagrams get a source filled in; an instance's zero source is sent as
  // it is.
  if (Instance == nullptr && Ip4HeaderSource(Head) == IP4_ADDRESS_ANY) {
    Ip4HeaderSetSource(Head, Interface->Address);
  }

  BOOLEAN Raw = (Instance != nullptr && Instance->ConfigData.RawData) ? TRUE : FALSE;
  if (!Raw) {
    Head->HeaderLength = (UINT8)((IP4_HEADER_MIN_LENGTH + ALIGN_VALUE(OptionsLength, 4)) / 4);
    Head->Version = IP4_VERSION;
    // Taken once per datagram and before fragmentation, so all fragments share the value that the
    // receiver needs to reassemble them.
    Head->Identification = IpIdentification++;
  }

  // Only an instance's datagram comes with a transmit wrap; the service's own ones are
  // rebuilt into an IpSecWrap.
  VOID *Wrap = (Instance != nullptr) ? Context : nullptr;
  NetBuf *Original = Packet;
  auto *Opts = const_cast<UINT8 *>(Options);
  // Must precede Ip4SendRouted: the hook can replace the packet and options and change
  // MaxPacketSize, and the fragment sizes are computed from all three.
  EFI_STATUS Status =
      IpSecProcess(Service, &Head, &Packet, &Opts, &OptionsLength, EfiIPsecOutBound, Wrap);
  if (EFI_ERROR(Status)) return Status;

  Status = Ip4SendRouted(Service, Instance, Interface, Packet, Head, Opts, OptionsLength, Gateway,
                         Raw, CallBack, Context);
  if (EFI_ERROR(Status) && Packet != Original && Wrap == nullptr) {
    // The caller's reference went into the rebuilt packet's IpSecWrap: take a new one for the
    // caller, then let the rebuilt packet go (which drops the wrap's).
    Original->RefCnt++;
    NetBufRelease(Packet);
  }
  return Status;
}

// ---- The IPsec hook ---------------------------------------------------------------------------

namespace {

// The located, usable IPsec2 protocol, or null when there is none (yet).
EFI_IPSEC2_PROTOCOL *Ip4LocateIpSec() {
  if (!IpSec2Present) return nullptr;
  // A failed look-up is not remembered, so a driver installed later is found by a later datagram.
  if (IpSec2Protocol == nullptr) {
    EFI_IPSEC2_PROTOCOL *Found = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiIpSec2ProtocolGuid, nullptr,
                                      reinterpret_cast<VOID **>(&Found)))) {
      return nullptr;
    }
    IpSec2Protocol = Found;
  }
  return IpSec2Protocol;
}

// The driver rebuilt an instance's outbound datagram: the new packet takes over the wrap.
EFI_STATUS Ip4IpSecRewrapTx(TxWrap *Wrap, NetBuf **Packet, NetFragment *Table, UINT32 Count,
                            EFI_EVENT Recycle) {
  Wrap->IpSecRecycleSignal = Recycle;
  NetBuf *Rebuilt = NetBufFromFragments(Table, Count, IP4_PACKET_HEAD_ROOM, 0, TxWrapFree, Wrap);
  if (Rebuilt == nullptr) return EFI_OUT_OF_RESOURCES;
  // The old packet goes without running its free routine, because the wrap now belongs to Rebuilt
  // and must outlive it.
  NetBufReleaseNoCallback(*Packet);
  Wrap->Packet = Rebuilt;
  *Packet = Rebuilt;
  return EFI_SUCCESS;
}

// The driver rebuilt any other datagram: the new packet holds the old one in an IpSecWrap.
EFI_STATUS Ip4IpSecRewrap(EFI_IP4_HEADER *Head, NetBuf **Packet, const UINT8 *Options,
                          UINT32 OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction, NetFragment *Table,
                          UINT32 Count, EFI_EVENT Recycle) {
  auto *Wrap = static_cast<IpSecWrap *>(AllocatePool(sizeof(IpSecWrap)));
  if (Wrap == nullptr) {
    // With no wrap to carry the event, it is signalled at once so that the driver can reclaim its
    // buffers.
    if (Recycle != nullptr) gBS->SignalEvent(Recycle);
    return EFI_OUT_OF_RESOURCES;
  }
  Wrap->IpSecRecycleSignal = Recycle;
  // No reference is added: the caller's own moves into the wrap, and IpSecRelease drops it later.
  Wrap->Packet = *Packet;
  // An inner datagram handed back under a cleared header starts with its own header, which the
  // input path parses in place: gather it into one block.
  BOOLEAN Inner =
      (Direction == EfiIPsecInBound && IsZeroBuffer(Head, sizeof(EFI_IP4_HEADER))) ? TRUE : FALSE;
  // 60 bytes cover the longest possible IPv4 header, so the inner one is contiguous whatever its
  // options.
  UINT32 HeadLen = Inner ? IP4_HEADER_MAX_LENGTH : 0;
  NetBuf *Rebuilt =
      NetBufFromFragments(Table, Count, IP4_PACKET_HEAD_ROOM, HeadLen, IpSecRelease, Wrap);
  if (Rebuilt == nullptr) {
    if (Recycle != nullptr) gBS->SignalEvent(Recycle);
    // The wrap is freed directly, not through IpSecRelease, which would also release the packet
    // that stays the caller's.
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }

  if (Direction == EfiIPsecInBound && !Inner) {
    // A private host-order header for the new packet, kept in its head room.
    if (!EFI_ERROR(PrependHeader(Rebuilt, Head, Options, OptionsLength))) {
      EFI_IP4_HEADER *Copy = SwapHeaderOrder(Rebuilt->Ip.Ip4);
      // Moves the start of the data back to the payload. The header bytes stay in the head room,
      // so Ip.Ip4 still points at them.
      NetBufShrink(Rebuilt, (UINT32)Copy->HeaderLength * 4, TRUE);
    }
    CopyMem(Rebuilt->ProtoData, (*Packet)->ProtoData, sizeof(Ip4RxInfo));
  }
  *Packet = Rebuilt;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS IpSecProcess(Ip4Service *Service, EFI_IP4_HEADER **Head, NetBuf **Packet,
                        UINT8 **Options, UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction,
                        VOID *TxWrapContext) {
  EFI_IPSEC2_PROTOCOL *IpSec = Ip4LocateIpSec();
  if (IpSec == nullptr) return EFI_SUCCESS;
  if (IpSec->DisabledFlag) {
    // Both this and the enabled case start from OldMaxPacketSize, so the reduction never adds up
    // over many datagrams: 1480 becomes 1426 each time.
    Service->MaxPacketSize = Service->OldMaxPacketSize;
    return EFI_SUCCESS;
  }
  Service->MaxPacketSize = Service->OldMaxPacketSize - IP4_IPSEC_MAX_HEADROOM;

  UINT32 Count = (*Packet)->BlockOpNum;
  auto *Built = static_cast<NetFragment *>(AllocatePool(Count * sizeof(NetFragment)));
  if (Built == nullptr) return EFI_OUT_OF_RESOURCES;
  // Count goes in as the table's capacity and comes back as the entries filled. BuiltCount keeps
  // that number for the comparison after the driver call.
  NetBufToFragments(*Packet, Built, &Count);
  UINT32 BuiltCount = Count;

  auto *Table = reinterpret_cast<EFI_IPSEC_FRAGMENT_DATA *>(Built);
  // The driver works on local copies of the options pointer and length, so the caller's values
  // stay untouched if it fails.
  VOID *OptionsBuffer = *Options;
  UINT32 OptLen = *OptionsLength;
  EFI_EVENT Recycle = nullptr;
  SwapHeaderOrder(*Head);
  EFI_STATUS Status =
      IpSec->ProcessExt(IpSec, Service->Controller, IP4_VERSION, *Head, &(*Head)->Protocol,
                        &OptionsBuffer, &OptLen, &Table, &Count, Direction, &Recycle);
  // Swapped back before the status is examined, so every return path leaves the header in host
  // order, including any changes the driver made to it.
  SwapHeaderOrder(*Head);
  // An unchanged table pointer and count mean the driver kept the data. The comparison is made
  // while Built is still allocated.
  BOOLEAN Kept =
      (reinterpret_cast<NetFragment *>(Table) == Built && Count == BuiltCount) ? TRUE : FALSE;
  // Frees only the table, not the packet memory its entries point to.
  FreePool(Built);
  if (EFI_ERROR(Status)) return Status;
  *Options = static_cast<UINT8 *>(OptionsBuffer);
  *OptionsLength = OptLen;
  if (Kept) return EFI_SUCCESS;

  auto *NewTable = reinterpret_cast<NetFragment *>(Table);
  EFI_STATUS RewrapStatus;
  if (Direction == EfiIPsecOutBound && TxWrapContext != nullptr) {
    RewrapStatus =
        Ip4IpSecRewrapTx(static_cast<TxWrap *>(TxWrapContext), Packet, NewTable, Count, Recycle);
  } else {
    // Receives the options as the driver left them, so an inbound packet's private header is built
    // with those.
    RewrapStatus = Ip4IpSecRewrap(*Head, Packet, *Options, *OptionsLength, Direction, NewTable,
                                  Count, Recycle);
  }
  return EFI_ERROR(RewrapStatus) ? RewrapStatus : Status;
}

VOID IpSecRelease(VOID *Context) {
  auto *Wrap = static_cast<IpSecWrap *>(Context);
  // The wrap is freed last because both the event and the packet are read from it.
  if (Wrap->IpSecRecycleSignal != nullptr) gBS->SignalEvent(Wrap->IpSecRecycleSignal);
  NetBufRelease(Wrap->Packet);
  FreePool(Wrap);
}
