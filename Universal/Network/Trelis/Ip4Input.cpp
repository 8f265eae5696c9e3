// The input path of a service: the receive loop on the default interface, header checks,
// reassembly with its aging, the inbound IPsec hook and the dispatch by protocol.
#include "Ip4Input.h"

#include "Ip4Impl.h"

// ---- Reassembly -------------------------------------------------------------------------------

VOID ReassemblyTableInit(Ip4ReassemblyTable *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) InitializeListHead(&Bucket);
  ZeroMem(&Table->Statistics, sizeof(Table->Statistics));
}

VOID ReassemblyEntryFree(ReassemblyEntry *Entry) {
  NetBufFreeList(&Entry->Fragments);
  FreePool(Entry);
}

VOID ReassemblyTableClean(Ip4ReassemblyTable *Table) {
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    while (!IsListEmpty(&Bucket)) {
      ReassemblyEntryFree(BASE_CR(NetListTakeFirst(&Bucket), ReassemblyEntry, Link));
    }
  }
}

namespace {

NetBuf *Ip4FragmentAt(LIST_ENTRY *Link) { return BASE_CR(Link, NetBuf, List); }

// Cuts the fragment down to [Start, End) of the datagram.
VOID TrimFragment(NetBuf *Fragment, INT64 Start, INT64 End) {
  Ip4RxInfo *Info = Ip4GetRxInfo(Fragment);
  if (Info->Start < Start) {
    NetBufShrink(Fragment, (UINT32)(Start - Info->Start), TRUE);
    Info->Length -= Start - Info->Start;
    Info->Start = Start;
  }
  if (End < Info->End) {
    NetBufShrink(Fragment, (UINT32)(Info->End - End), FALSE);
    Info->Length -= Info->End - End;
    Info->End = End;
  }
}

UINT32 Ip4ReassemblyBucket(const EFI_IP4_HEADER *Head) {
  UINT32 Sum = Ip4HeaderSource(Head) + Ip4HeaderDestination(Head) + Head->Protocol +
               ((UINT32)Head->Identification << 16);
  return Sum % IP4_REASSEMBLY_HASH_SIZE;
}

// The entry of the fragment's datagram, made (and listed) when there is none yet; null when
// memory runs out.
ReassemblyEntry *Ip4FindOrCreateEntry(Ip4ReassemblyTable *Table, const EFI_IP4_HEADER *Head) {
  LIST_ENTRY *Bucket = &Table->Bucket[Ip4ReassemblyBucket(Head)];
  UINT32 Destination = Ip4HeaderDestination(Head);
  UINT32 Source = Ip4HeaderSource(Head);
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, Bucket) {
    ReassemblyEntry *Entry = BASE_CR(Link, ReassemblyEntry, Link);
    if (Entry->DestinationAddress == Destination && Entry->SourceAddress == Source &&
        Entry->Identification == Head->Identification && Entry->Protocol == Head->Protocol) {
      return Entry;
    }
  }
  auto *Entry = static_cast<ReassemblyEntry *>(AllocateZeroPool(sizeof(ReassemblyEntry)));
  if (Entry == nullptr) return nullptr;
  Entry->DestinationAddress = Destination;
  Entry->SourceAddress = Source;
  Entry->Identification = Head->Identification;
  Entry->Protocol = Head->Protocol;
  InitializeListHead(&Entry->Fragments);
  Entry->Life = IP4_FRAGMENT_LIFE;
  InsertHeadList(Bucket, &Entry->Link);
  return Entry;
}

// The first fragment of the sorted list that starts after Start, or the list head when none
// does. In-order and reverse-order arrival are answered from the tail and the first fragment
// without a walk; other arrivals walk back from the tail.
LIST_ENTRY *Ip4InsertionPoint(LIST_ENTRY *Fragments, INT64 Start) {
  if (IsListEmpty(Fragments)) return Fragments;
  LIST_ENTRY *Link = Fragments->BackLink;
  if (Ip4GetRxInfo(Ip4FragmentAt(Link))->Start <= Start) return Fragments;
  LIST_ENTRY *First = Fragments->ForwardLink;
  if (Ip4GetRxInfo(Ip4FragmentAt(First))->Start > Start) return First;
  while (Link != First && Ip4GetRxInfo(Ip4FragmentAt(Link->BackLink))->Start > Start) {
    Link = Link->BackLink;
  }
  return Link;
}

// Inserts the fragment into the entry's sorted list, trimming what earlier fragments already
// hold and dropping later fragments it covers. FALSE when it adds nothing (it is released).
BOOLEAN Ip4InsertFragment(Ip4ReassemblyTable *Table, ReassemblyEntry *Entry, NetBuf *Fragment) {
  Ip4RxInfo *This = Ip4GetRxInfo(Fragment);
  LIST_ENTRY *Position = Ip4InsertionPoint(&Entry->Fragments, This->Start);

  LIST_ENTRY *Before = Position->BackLink;
  if (Before != &Entry->Fragments) {
    Ip4RxInfo *Previous = Ip4GetRxInfo(Ip4FragmentAt(Before));
    if (This->Start < Previous->End) {
      if (This->End <= Previous->End) {
        Table->Statistics.DroppedCovered++;
        NetBufRelease(Fragment);
        return FALSE;
      }
      TrimFragment(Fragment, Previous->End, This->End);
    }
  }
  NetListInsertAhead(Position, &Fragment->List);

  LIST_ENTRY *Link = Fragment->List.ForwardLink;
  while (Link != &Entry->Fragments) {
    NetBuf *Following = Ip4FragmentAt(Link);
    Ip4RxInfo *Next = Ip4GetRxInfo(Following);
    if (Next->End <= This->End) {
      LIST_ENTRY *After = Link->ForwardLink;
      RemoveEntryList(Link);
      Entry->ReceivedLength -= Next->Length;
      Table->Statistics.DroppedCovered++;
      NetBufRelease(Following);
      Link = After;
      continue;
    }
    if (Next->Start < This->End) {
      if (Next->Start == This->Start) {
        RemoveEntryList(&Fragment->List);
        Table->Statistics.DroppedCovered++;
        NetBufRelease(Fragment);
        return FALSE;
      }
      TrimFragment(Fragment, This->Start, Next->Start);
    }
    break;
  }
  return TRUE;
}

VOID EFIAPI Ip4ReassembledFree(VOID *Entry) {
  ReassemblyEntryFree(static_cast<ReassemblyEntry *>(Entry));
}

}  // namespace

NetBuf *Reassemble(Ip4ReassemblyTable *Table, NetBuf *Fragment) {
  EFI_IP4_HEADER *Head = Fragment->Ip.Ip4;
  ReassemblyEntry *Entry = Ip4FindOrCreateEntry(Table, Head);
  if (Entry == nullptr) {
    Table->Statistics.DroppedNoMemory++;
    NetBufRelease(Fragment);
    return nullptr;
  }
  if (!Ip4InsertFragment(Table, Entry, Fragment)) return nullptr;

  Ip4RxInfo *This = Ip4GetRxInfo(Fragment);
  Entry->ReceivedLength += This->Length;
  if (This->Start == 0) {
    Entry->Head = Head;
    Entry->Info = This;
  }
  if ((Head->Fragmentation & IP4_FRAGMENT_MORE_FRAGMENTS) == 0 && Entry->DatagramLength == 0) {
    Entry->DatagramLength = This->End;
  }
  if (Entry->DatagramLength == 0 || Entry->ReceivedLength < Entry->DatagramLength) {
    return nullptr;
  }

  RemoveEntryList(&Entry->Link);
  NetBuf *Last = Ip4FragmentAt(GetPreviousNode(&Entry->Fragments, &Entry->Fragments));
  if (Ip4GetRxInfo(Last)->End != Entry->DatagramLength) {
    Table->Statistics.DroppedBadLength++;
    ReassemblyEntryFree(Entry);
    return nullptr;
  }
  NetBuf *Whole = NetBufJoinList(&Entry->Fragments, 0, 0, Ip4ReassembledFree, Entry);
  if (Whole == nullptr) {
    Table->Statistics.DroppedNoMemory++;
    ReassemblyEntryFree(Entry);
    return nullptr;
  }
  Whole->Ip.Ip4 = Entry->Head;
  CopyMem(Whole->ProtoData, Entry->Info, sizeof(Ip4RxInfo));
  Table->Statistics.Reassembled++;
  return Whole;
}

// ---- Validation -------------------------------------------------------------------------------

Ip4CastClass HostCast(Ip4Service *Service, UINT32 Destination, UINT32 Source) {
  Ip4CastClass Baseline =
      Service->MnpConfigData.EnablePromiscuousReceive ? CastPromiscuous : CastNone;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Link, Ip4Interface, Link);
    if (!Interface->Configured || InterfaceCast(Source, Interface) > CastMulticast) continue;
    Ip4CastClass Cast = InterfaceCast(Destination, Interface);
    if (Cast > Baseline) return Cast;
  }

  if (Destination == IP4_ADDRESS_LIMITED_BROADCAST) {
    Ip4Interface *Interface = FindInterfaceBySubnet(Service, Source);
    if (Interface != nullptr && InterfaceCast(Source, Interface) <= CastMulticast) {
      return CastLocalBroadcast;
    }
    return Baseline;
  }
  if (Ip4IsMulticast(Destination)) {
    return IgmpFindGroup(&Service->IgmpState, Destination) != nullptr ? CastMulticast : Baseline;
  }
  return Baseline;
}

namespace {

// Bytes of the packet that lie contiguously from its first data byte on.
UINT32 Ip4ContiguousBytes(NetBuf *Packet) {
  UINT32 Index = 0;
  UINT8 *First = NetBufByteAt(Packet, 0, &Index);
  if (First == nullptr) return 0;
  return (UINT32)(Packet->BlockOp[Index].Tail - First);
}

// The fixed checks of a wire-order header (steps 1 to 5 of PreprocessDatagram), counting the
// reason of a rejection. TRUE when the header may be converted and used.
BOOLEAN Ip4HeaderAcceptable(Ip4InputStatistics *Stats, NetBuf *Packet, const EFI_IP4_HEADER *Head) {
  if (Packet->TotalSize < IP4_HEADER_MIN_LENGTH ||
      Ip4ContiguousBytes(Packet) < IP4_HEADER_MIN_LENGTH) {
    Stats->DroppedTooShort++;
    return FALSE;
  }
  UINT32 TotalLength = NTOHS(Head->TotalLength);
  if (TotalLength < Packet->TotalSize) {
    NetBufShrink(Packet, Packet->TotalSize - TotalLength, FALSE);
  }
  if (Head->Version != IP4_VERSION) {
    Stats->DroppedBadVersion++;
    return FALSE;
  }
  UINT32 HeadLen = (UINT32)Head->HeaderLength * 4;
  if (HeadLen > TotalLength || HeadLen < IP4_HEADER_MIN_LENGTH ||
      TotalLength != Packet->TotalSize || HeadLen > Ip4ContiguousBytes(Packet)) {
    Stats->DroppedBadLength++;
    return FALSE;
  }
  if (Head->Checksum != 0 &&
      NetBlockSum16(reinterpret_cast<const UINT8 *>(Head), HeadLen) != 0xFFFF) {
    Stats->DroppedBadChecksum++;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

EFI_STATUS PreprocessDatagram(Ip4Service *Service, NetBuf **Packet, EFI_IP4_HEADER *Head,
                              UINT8 *Options, UINT32 OptionsLength, UINT32 LinkFlags) {
  Ip4InputStatistics *Stats = &Service->InputStatistics;
  NetBuf *Datagram = *Packet;
  if (!Ip4HeaderAcceptable(Stats, Datagram, Head)) return EFI_INVALID_PARAMETER;

  UINT32 HeadLen = (UINT32)Head->HeaderLength * 4;
  SwapHeaderOrder(Head);
  Datagram->Ip.Ip4 = Head;

  Ip4RxInfo *Info = Ip4GetRxInfo(Datagram);
  Info->LinkFlags = LinkFlags;
  Info->Cast = HostCast(Service, Ip4HeaderDestination(Head), Ip4HeaderSource(Head));
  Info->Start = (INT64)(Head->Fragmentation & IP4_FRAGMENT_OFFSET_MASK) * IP4_FRAGMENT_UNIT;
  Info->Length = (INT64)Head->TotalLength - HeadLen;
  Info->End = Info->Start + Info->Length;
  Info->Life = 0;
  Info->Status = EFI_SUCCESS;

  if (Info->Cast == CastNone) {
    Stats->DroppedNotForHost++;
    return EFI_INVALID_PARAMETER;
  }
  if (Info->End > IP4_MAX_TOTAL_LENGTH) {
    Stats->DroppedTooLong++;
    return EFI_INVALID_PARAMETER;
  }
  if (OptionsLength != 0 && !OptionsValid(Options, OptionsLength, TRUE)) {
    Stats->DroppedBadOptions++;
    return EFI_INVALID_PARAMETER;
  }
  NetBufShrink(Datagram, HeadLen, TRUE);

  BOOLEAN MoreFragments = (Head->Fragmentation & IP4_FRAGMENT_MORE_FRAGMENTS) != 0;
  if (!MoreFragments && Info->Start == 0) return EFI_SUCCESS;
  if ((Head->Fragmentation & IP4_FRAGMENT_DONT_FRAGMENT) != 0 ||
      (MoreFragments && Info->Length % IP4_FRAGMENT_UNIT != 0)) {
    Stats->DroppedBadFragment++;
    return EFI_INVALID_PARAMETER;
  }
  *Packet = Reassemble(&Service->ReassemblyTable, Datagram);
  if (*Packet == nullptr) {
    Stats->FragmentsHeld++;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// ---- The receive loop -------------------------------------------------------------------------

namespace {

// The wire-order header at the start of Packet and its options, or FALSE when the packet does
// not hold a fixed header in its first window (nothing is read then). Options are reported only
// when the header length is sane and lies in that window; PreprocessDatagram rejects the rest.
BOOLEAN Ip4LocateHeader(NetBuf *Packet, EFI_IP4_HEADER **Head, UINT8 **Options,
                        UINT32 *OptionsLength) {
  UINT32 Contiguous = Ip4ContiguousBytes(Packet);
  if (Packet->TotalSize < IP4_HEADER_MIN_LENGTH || Contiguous < IP4_HEADER_MIN_LENGTH) {
    return FALSE;
  }
  UINT8 *Bytes = NetBufByteAt(Packet, 0, nullptr);
  *Head = reinterpret_cast<EFI_IP4_HEADER *>(Bytes);
  UINT32 HeadLen = (UINT32)(*Head)->HeaderLength * 4;
  *Options = nullptr;
  *OptionsLength = 0;
  if (HeadLen > IP4_HEADER_MIN_LENGTH && HeadLen <= Contiguous) {
    *Options = Bytes + IP4_HEADER_MIN_LENGTH;
    *OptionsLength = HeadLen - IP4_HEADER_MIN_LENGTH;
  }
  return TRUE;
}

// The options of a host-order header that leads its own bytes.
VOID Ip4HeaderOptions(EFI_IP4_HEADER *Head, UINT8 **Options, UINT32 *OptionsLength) {
  UINT32 HeadLen = (UINT32)Head->HeaderLength * 4;
  *OptionsLength = HeadLen - IP4_HEADER_MIN_LENGTH;
  *Options =
      (*OptionsLength != 0) ? reinterpret_cast<UINT8 *>(Head) + IP4_HEADER_MIN_LENGTH : nullptr;
}

// Validates, reassembles and unwraps one frame and hands the datagram to its receiver. Returns
// the packet the caller still has to release (null when a receiver or reassembly took it).
NetBuf *Ip4ProcessFrame(Ip4Service *Service, NetBuf *Packet, UINT32 LinkFlag) {
  EFI_IP4_HEADER *Head = nullptr;
  UINT8 *Options = nullptr;
  UINT32 OptionsLength = 0;
  if (!Ip4LocateHeader(Packet, &Head, &Options, &OptionsLength)) {
    Service->InputStatistics.DroppedTooShort++;
    return Packet;
  }
  if (EFI_ERROR(PreprocessDatagram(Service, &Packet, Head, Options, OptionsLength, LinkFlag))) {
    return Packet;
  }
  Head = Packet->Ip.Ip4;
  Ip4HeaderOptions(Head, &Options, &OptionsLength);

  if (EFI_ERROR(IpSecProcess(Service, &Head, &Packet, &Options, &OptionsLength, EfiIPsecInBound,
                             nullptr))) {
    Service->InputStatistics.DroppedByIpSec++;
    return Packet;
  }
  if (IsZeroBuffer(Head, sizeof(EFI_IP4_HEADER))) {
    // The IPsec driver unwrapped an inner datagram, which starts with its own header.
    if (!Ip4LocateHeader(Packet, &Head, &Options, &OptionsLength)) {
      Service->InputStatistics.DroppedTooShort++;
      return Packet;
    }
    if (EFI_ERROR(PreprocessDatagram(Service, &Packet, Head, Options, OptionsLength, LinkFlag))) {
      return Packet;
    }
  }
  Head = Packet->Ip.Ip4;
  Ip4HeaderOptions(Head, &Options, &OptionsLength);

  Ip4GetRxInfo(Packet)->Status = EFI_SUCCESS;
  switch (Head->Protocol) {
    case IP4_PROTOCOL_ICMP:
      IcmpInput(Service, Head, Packet);
      break;
    case IP4_PROTOCOL_IGMP:
      IgmpInput(Service, Head, Packet);
      break;
    default:
      Demultiplex(Service, Head, Packet, Options, OptionsLength);
      break;
  }
  DpcDispatch();
  return nullptr;
}

}  // namespace

VOID AcceptFrame(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                 VOID *Context) {
  auto *Service = static_cast<Ip4Service *>(Context);
  if (IoStatus == EFI_ABORTED || Service->State == Ip4ServiceState::Destroying) {
    NetBufRelease(Packet);
    return;
  }
  if (!EFI_ERROR(IoStatus) && Packet != nullptr) {
    Service->InputStatistics.FramesReceived++;
    Packet = Ip4ProcessFrame(Service, Packet, LinkFlag);
  }
  if (Service->DefaultInterface != nullptr) {
    Ip4InterfaceReceive(Service->DefaultInterface, nullptr, AcceptFrame, Service);
  }
  NetBufRelease(Packet);
}

VOID AgePackets(Ip4Service *Service) {
  // A receive that could not be posted again for lack of memory is retried once per tick.
  Ip4Interface *Default = Service->DefaultInterface;
  if (Default != nullptr && Default->PendingReceive == nullptr &&
      Service->State != Ip4ServiceState::Destroying) {
    Ip4InterfaceReceive(Default, nullptr, AcceptFrame, Service);
  }
  Ip4ReassemblyTable *Table = &Service->ReassemblyTable;
  for (LIST_ENTRY &Bucket : Table->Bucket) {
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Link, Next, &Bucket) {
      ReassemblyEntry *Entry = BASE_CR(Link, ReassemblyEntry, Link);
      if (Entry->Life <= 0 || --Entry->Life > 0) continue;
      RemoveEntryList(Link);
      Table->Statistics.Expired++;
      ReassemblyEntryFree(Entry);
    }
  }

  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Service->Children) {
    Ip4Instance *Instance = BASE_CR(Link, Ip4Instance, Link);
    Ip4InstanceAgeReceived(Instance);
    Ip4InstanceAgeTransmits(Instance);
  }
}
