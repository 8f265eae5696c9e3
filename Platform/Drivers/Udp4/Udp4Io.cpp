// The datagram path of a UDP4 child: port bookkeeping, the receive posted on its IPv4 child
// with the checks and filters of every delivered datagram, delivery to receive tokens and the
// recycling of delivered data, transmission through IPv4, cancellation and reset.
#include "Udp4Impl.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Both ends of the range are usable, so the count is 65535 - 49152 + 1 = 16384 ports.
constexpr UINT32 UDP4_EPHEMERAL_PORT_COUNT =
    (UINT32)UDP4_EPHEMERAL_PORT_LAST - UDP4_EPHEMERAL_PORT_FIRST + 1;
// Microseconds per tick of the service timer.
constexpr UINT64 UDP4_TICK_MICROSECONDS = UDP4_TIMER_INTERVAL / 10;

// Bytes of an ICMP error looked at: the ICMP header, the offending IPv4 header with options and
// the first eight bytes of its payload (RFC 792).
constexpr UINT32 UDP4_ICMP_HEAD = 8;
// 8 + 60 + 8 = 76 bytes. An IPv4 header is at most 15 words of 4 bytes, so the ports behind the
// longest header still fall inside the copy.
constexpr UINT32 UDP4_ICMP_ERROR_BYTES = UDP4_ICMP_HEAD + 60 + UDP4_HEADER_SIZE;
constexpr UINT8 UDP4_ICMP_DEST_UNREACHABLE = 3;

// A child on the default address overlaps with every other child, whichever side it is on, because
// its address may not be known yet. Otherwise two addresses overlap when they are equal or one is
// 0.0.0.0.
BOOLEAN AddressesOverlap(const EFI_UDP4_CONFIG_DATA *A, const EFI_UDP4_CONFIG_DATA *B) {
  if (A->UseDefaultAddress || B->UseDefaultAddress) return TRUE;
  UINT32 First = Udp4AddressToHost(A->StationAddress);
  UINT32 Second = Udp4AddressToHost(B->StationAddress);
  return First == 0 || Second == 0 || First == Second ? TRUE : FALSE;
}

// The cast reads IPv4's table in place, so EFI_IP4_FRAGMENT_DATA and NetFragment must keep the
// same layout: length and buffer pointer at the same offsets.
const NetFragment *AsNetFragments(const EFI_IP4_FRAGMENT_DATA *Table) {
  return reinterpret_cast<const NetFragment *>(Table);
}

// Fills Out (when not null) with the windows of RxData's fragments that hold the PayloadLength
// bytes after the UDP header; returns how many there are.
UINT32 PayloadFragments(const EFI_IP4_RECEIVE_DATA *RxData, UINT32 PayloadLength,
                        EFI_UDP4_FRAGMENT_DATA *Out) {
  // Skip counts the header bytes still to pass over and Left the payload bytes still to find. With
  // fragments of 5, 10 and 20 bytes and a payload of 12, the first only lowers Skip to 3, the
  // second gives 7 bytes from its offset 3, the third gives 5, and the result is 2.
  UINT32 Skip = UDP4_HEADER_SIZE;
  UINT32 Left = PayloadLength;
  UINT32 Count = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount && Left != 0; ++Index) {
    UINT32 Length = RxData->FragmentTable[Index].FragmentLength;
    auto *Bulk = static_cast<UINT8 *>(RxData->FragmentTable[Index].FragmentBuffer);
    // A fragment that ends within or exactly at the end of the header gets no entry. Once Skip is
    // 0 this also passes over empty fragments.
    if (Skip >= Length) {
      Skip -= Length;
      continue;
    }
    Bulk += Skip;
    Length -= Skip;
    Skip = 0;
    // The last window is cut at the UDP length, so bytes that IPv4 delivered beyond it never reach
    // the consumer.
    UINT32 Take = MIN(Length, Left);
    if (Out != nullptr) {
      Out[Count].FragmentLength = Take;
      Out[Count].FragmentBuffer = Bulk;
    }
    ++Count;
    Left -= Take;
  }
  return Count;
}

// Frees Wrap: unlinked from its queue, its recycle event closed and IPv4's receive data handed
// back.
VOID FreeRxWrap(Udp4RxWrap *Wrap) {
  // The record is on exactly one of the two queues, so the unlink works for both; Delivered only
  // tells which counter to lower.
  Udp4Instance *Instance = Wrap->Instance;
  RemoveEntryList(&Wrap->Link);
  if (Wrap->Delivered) {
    Instance->Stats.RxOutstanding--;
  } else {
    Instance->Stats.RxQueued--;
  }
  // The consumer's fragment pointers lead into this IPv4 data, so they are dead from here on. The
  // record's own event goes before the pool because its notify context is the record.
  gBS->SignalEvent(Wrap->IpRxData->RecycleSignal);
  gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  FreePool(Wrap);
}

// Runs when the consumer signals RxData.RecycleSignal. It counts first, since FreeRxWrap releases
// the record through which the instance is reached.
VOID EFIAPI Udp4RecycleNotify(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<Udp4RxWrap *>(Context);
  Wrap->Instance->Stats.RxRecycled++;
  FreeRxWrap(Wrap);
}

// The two drop values are kept apart so that Udp4Accept can count each datagram under the right
// reason.
enum class Udp4Verdict { Accept, DropPort, DropAddress };

// Whether the child takes a datagram from Src:SrcPort to Dst:DstPort: its station port (unless
// it accepts any port), its remote end when one is configured, and broadcasts only when they
// are accepted. IPv4 delivers only datagrams for the child's addresses.
Udp4Verdict Udp4Match(const Udp4Instance *Instance, UINT32 Src, UINT16 SrcPort, UINT32 Dst,
                      UINT16 DstPort) {
  const EFI_UDP4_CONFIG_DATA &Config = Instance->ConfigData;
  // The port and remote-end filters come before the promiscuous check, so AcceptPromiscuous lifts
  // only the broadcast refusal and not these.
  if (!Config.AcceptAnyPort && DstPort != Config.StationPort) return Udp4Verdict::DropPort;
  if (Config.RemotePort != 0 && SrcPort != Config.RemotePort) return Udp4Verdict::DropPort;
  UINT32 Remote = Udp4AddressToHost(Config.RemoteAddress);
  if (Remote != 0 && Src != Remote) return Udp4Verdict::DropAddress;
  if (Config.AcceptPromiscuous || Config.AcceptBroadcast) return Udp4Verdict::Accept;
  BOOLEAN Broadcast = Dst == IP4_ADDRESS_LIMITED_BROADCAST ? TRUE : FALSE;
  if (!Config.UseDefaultAddress) {
    UINT32 Mask = Udp4AddressToHost(Config.SubnetMask);
    UINT32 Station = Udp4AddressToHost(Config.StationAddress);
    if (Mask != 0 && Station != 0 && Dst == (Station | ~Mask)) Broadcast = TRUE;
  }
  return Broadcast ? Udp4Verdict::DropAddress : Udp4Verdict::Accept;
}

// Takes RxData (a datagram IPv4 delivered with EFI_SUCCESS): either wraps and queues it, or
// drops it and hands it back at once.
VOID Udp4Accept(Udp4Instance *Instance, EFI_IP4_RECEIVE_DATA *RxData) {
  UDP4_STATISTICS &Stats = Instance->Stats;
  const NetFragment *Fragments = AsNetFragments(RxData->FragmentTable);
  UdpHead Head;
  // The header is copied out because it may be split over several fragments. A short copy means
  // the fragments hold fewer bytes than DataLength claims.
  if (RxData->Header == nullptr || RxData->DataLength < UDP4_HEADER_SIZE ||
      Udp4CopyFragments(Fragments, RxData->FragmentCount, 0, UDP4_HEADER_SIZE,
                        reinterpret_cast<UINT8 *>(&Head)) != UDP4_HEADER_SIZE) {
    Stats.RxDroppedMalformed++;
    gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  UINT16 Length = SwapBytes16(Head.Length);
  // The UDP length may be smaller than what IPv4 delivered; the surplus is ignored. A length below
  // 8 could not cover the header and would make the payload length below wrap around.
  if (Length < UDP4_HEADER_SIZE || Length > RxData->DataLength) {
    Stats.RxDroppedMalformed++;
    gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  UINT32 Src = Udp4AddressToHost(RxData->Header->SourceAddress);
  UINT32 Dst = Udp4AddressToHost(RxData->Header->DestinationAddress);
  if (!Udp4ChecksumValid(Src, Dst, Fragments, RxData->FragmentCount, Length)) {
    Stats.RxDroppedChecksum++;
    gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  UINT16 SrcPort = SwapBytes16(Head.SrcPort);
  UINT16 DstPort = SwapBytes16(Head.DstPort);
  Udp4Verdict Verdict = Udp4Match(Instance, Src, SrcPort, Dst, DstPort);
  if (Verdict != Udp4Verdict::Accept) {
    if (Verdict == Udp4Verdict::DropPort) {
      Stats.RxDroppedPort++;
    } else {
      Stats.RxDroppedAddress++;
    }
    gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  // Tested before anything is allocated. The newest datagram is the one dropped; those already
  // queued keep their place.
  if (Stats.RxQueued >= UDP4_RX_QUEUE_LIMIT) {
    Stats.RxDroppedQueueFull++;
    gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }

  UINT32 PayloadLength = Length - UDP4_HEADER_SIZE;
  // The first pass only counts, so that the record can be allocated with a table of the right
  // size; the second pass below fills it from the same input.
  UINT32 Count = PayloadFragments(RxData, PayloadLength, nullptr);
  // Udp4RxWrap already holds one fragment entry, so 3 fragments need 2 more. The condition keeps
  // an empty payload (Count 0) from wrapping the subtraction.
  UINTN Size = sizeof(Udp4RxWrap) + (Count > 1 ? Count - 1 : 0) * sizeof(EFI_UDP4_FRAGMENT_DATA);
  auto *Wrap = static_cast<Udp4RxWrap *>(AllocateZeroPool(Size));
  // A failed event leads into the same path as failed pool, so both are counted as
  // RxDroppedNoMemory and IPv4 gets its data back.
  if (Wrap != nullptr &&
      EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4RecycleNotify, Wrap,
                                 &Wrap->RxData.RecycleSignal))) {
    FreePool(Wrap);
    Wrap = nullptr;
  }
  if (Wrap == nullptr) {
    Stats.RxDroppedNoMemory++;
    gBS->SignalEvent(RxData->RecycleSignal);
    return;
  }
  // From here the record owns RxData, and only FreeRxWrap hands it back to IPv4.
  Wrap->Instance = Instance;
  Wrap->IpRxData = RxData;
  Wrap->LifeLeft = Instance->ConfigData.ReceiveTimeout;
  Wrap->RxData.TimeStamp = RxData->TimeStamp;
  Wrap->RxData.UdpSession.SourceAddress = RxData->Header->SourceAddress;
  Wrap->RxData.UdpSession.SourcePort = SrcPort;
  Wrap->RxData.UdpSession.DestinationAddress = RxData->Header->DestinationAddress;
  Wrap->RxData.UdpSession.DestinationPort = DstPort;
  Wrap->RxData.DataLength = PayloadLength;
  Wrap->RxData.FragmentCount = PayloadFragments(RxData, PayloadLength, Wrap->RxData.FragmentTable);
  // Adding at the tail while Udp4DeliverQueued takes from the head keeps the datagrams in order of
  // arrival.
  InsertTailList(&Instance->RcvdDgramQue, &Wrap->Link);
  Stats.RxQueued++;
}

// Records an ICMP error (IPv4 delivered it with EFI_ICMP_ERROR) about a datagram this child sent
// from its station port. RxData stays the caller's.
VOID Udp4TakeIcmpError(Udp4Instance *Instance, const EFI_IP4_RECEIVE_DATA *RxData) {
  UINT8 Bytes[UDP4_ICMP_ERROR_BYTES];
  UINT32 Have = Udp4CopyFragments(AsNetFragments(RxData->FragmentTable), RxData->FragmentCount, 0,
                                  sizeof(Bytes), Bytes);
  // Without a full ICMP header and a minimal IPv4 header there is nothing to match against, and
  // the error is ignored.
  if (Have < UDP4_ICMP_HEAD + 20) return;
  const UINT8 *Original = Bytes + UDP4_ICMP_HEAD;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes. Values
  // below 5 are rejected, and only the 4 bytes that hold the ports are required after the header.
  UINT32 HeaderLength = (UINT32)(Original[0] & 0x0F) * 4;
  if (HeaderLength < 20 || Original[9] != IP4_PROTOCOL_UDP ||
      Have < UDP4_ICMP_HEAD + HeaderLength + 4) {
    return;
  }
  const UINT8 *Udp = Original + HeaderLength;
  UINT16 SourcePort = (UINT16)((Udp[0] << 8) | Udp[1]);
  // The quoted datagram is one that was sent, so its source port is compared with the station
  // port.
  if (SourcePort != Instance->ConfigData.StationPort) return;

  // Other ICMP types, and destination-unreachable codes above 3, keep this general status.
  EFI_STATUS Error = EFI_ICMP_ERROR;
  if (Bytes[0] == UDP4_ICMP_DEST_UNREACHABLE) {
    switch (Bytes[1]) {
      case 0:
        Error = EFI_NETWORK_UNREACHABLE;
        break;
      case 1:
        Error = EFI_HOST_UNREACHABLE;
        break;
      case 2:
        Error = EFI_PROTOCOL_UNREACHABLE;
        break;
      case 3:
        Error = EFI_PORT_UNREACHABLE;
        break;
      default:
        break;
    }
  }
  // Only one error is held: a newer one replaces an error that no receive token has taken yet.
  Instance->IcmpError = Error;
  Instance->Stats.RxIcmpErrors++;
}

// Completes Wrap's consumer token with the IPv4 token's status (EFI_ABORTED if IPv4 never set
// one) and frees the record.
VOID Udp4FinishTx(Udp4TxWrap *Wrap) {
  Udp4Instance *Instance = Wrap->Instance;
  EFI_UDP4_COMPLETION_TOKEN *Token = Wrap->Token;
  // The value is compared as well as the key, so that an entry belonging to another record under
  // the same token is left alone.
  NetMapItem *Item = NetMapLookup(&Instance->TxTokens, Token);
  if (Item != nullptr && Item->Value == Wrap) NetMapDelete(&Instance->TxTokens, Item, nullptr);
  EFI_STATUS Status = Wrap->IpToken.Status == EFI_NOT_READY ? EFI_ABORTED : Wrap->IpToken.Status;
  if (EFI_ERROR(Status)) {
    Instance->Stats.TxFailed++;
  } else {
    Instance->Stats.TxCompleted++;
  }
  // Token and Status are held in locals because the record goes first. The signal comes last,
  // since the consumer may reuse or free its token as soon as it is signalled.
  gBS->CloseEvent(Wrap->IpToken.Event);
  FreePool(Wrap);
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

VOID EFIAPI Udp4OnIpTransmitted(EFI_EVENT Event, VOID *Context) {
  Udp4FinishTx(static_cast<Udp4TxWrap *>(Context));
}

// NetMapForEach callback: cancels one transmit through IPv4 (all of them when Arg is null, else
// only the token Arg) and completes it when IPv4 did. A named token stops the walk.
EFI_STATUS Udp4CancelTxItem(NetMap *Map, NetMapItem *Item, VOID *Arg) {
  if (Arg != nullptr && Item->Key != Arg) return EFI_SUCCESS;
  auto *Wrap = static_cast<Udp4TxWrap *>(Item->Value);
  EFI_IP4_PROTOCOL *Ip = Wrap->Instance->Ip;
  Ip->Cancel(Ip, &Wrap->IpToken);
  // The token's status, not Cancel's return value, shows whether IPv4 has let go. While it is
  // still EFI_NOT_READY IPv4 may be using the record, which then stays until the notify function
  // runs.
  if (Wrap->IpToken.Status != EFI_NOT_READY) Udp4FinishTx(Wrap);
  // The error value is only the signal that ends NetMapForEach once the named token has been
  // handled.
  return Arg != nullptr ? EFI_ABORTED : EFI_SUCCESS;
}

// Completes every transmit token still held: after IPv4's reset nothing of IPv4 refers to them.
VOID Udp4ForceTxDone(Udp4Instance *Instance) {
  // The bound ends the loop even if a finished record should leave its map entry behind.
  UINTN Rounds = Instance->TxTokens.Count + 1;
  while (!NetMapEmpty(&Instance->TxTokens) && Rounds-- > 0) {
    NetMapItem *Item = BASE_CR(GetFirstNode(&Instance->TxTokens.Used), NetMapItem, Link);
    Udp4FinishTx(static_cast<Udp4TxWrap *>(Item->Value));
  }
}

}  // namespace

BOOLEAN Udp4PortInUse(Udp4Service *Service, const Udp4Instance *Except,
                      const EFI_UDP4_CONFIG_DATA *Config, UINT16 Port) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    const Udp4Instance *Other = BASE_CR(Entry, Udp4Instance, Link);
    // An unconfigured child holds no port, and Except lets a child being configured ignore itself.
    if (Other == Except || !Other->Configured) continue;
    if (Other->ConfigData.StationPort == Port && AddressesOverlap(&Other->ConfigData, Config)) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT16 Udp4ChoosePort(Udp4Service *Service, const Udp4Instance *Except,
                      const EFI_UDP4_CONFIG_DATA *Config) {
  // The search works on offsets from 49152 and goes round at most once. With NextPort 65535 the
  // offset is 16383; if that port is free it is returned and NextPort wraps to 49152.
  UINT32 Start = Service->NextPort - (UINT32)UDP4_EPHEMERAL_PORT_FIRST;
  for (UINT32 Step = 0; Step < UDP4_EPHEMERAL_PORT_COUNT; ++Step) {
    UINT32 Offset = (Start + Step) % UDP4_EPHEMERAL_PORT_COUNT;
    auto Port = (UINT16)(UDP4_EPHEMERAL_PORT_FIRST + Offset);
    if (Udp4PortInUse(Service, Except, Config, Port)) continue;
    Service->NextPort =
        (UINT16)(UDP4_EPHEMERAL_PORT_FIRST + (Offset + 1) % UDP4_EPHEMERAL_PORT_COUNT);
    return Port;
  }
  return 0;
}

EFI_STATUS Udp4PostReceive(Udp4Instance *Instance) {
  if (Instance->IpRxPosted) return EFI_SUCCESS;
  // EFI_NOT_READY marks the token as pending; Udp4OnIpReceive and Udp4CleanInstance tell a
  // completed receive from a posted one by this value.
  Instance->IpRxToken.Status = EFI_NOT_READY;
  Instance->IpRxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = Instance->Ip->Receive(Instance->Ip, &Instance->IpRxToken);
  // Setting the flag after the call is enough even if IPv4 completes at once: the notify function
  // runs at TPL_CALLBACK, the level held here, so it has to wait.
  if (!EFI_ERROR(Status)) Instance->IpRxPosted = TRUE;
  return Status;
}

VOID EFIAPI Udp4OnIpReceive(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Udp4Instance *>(Context);
  // A completion signalled before a reset whose token has been posted again since.
  if (Instance->IpRxToken.Status == EFI_NOT_READY) return;
  Instance->IpRxPosted = FALSE;
  EFI_STATUS Status = Instance->IpRxToken.Status;
  EFI_IP4_RECEIVE_DATA *RxData = Instance->IpRxToken.Packet.RxData;
  Instance->IpRxToken.Packet.RxData = nullptr;
  if (RxData != nullptr) {
    // A completion can arrive after the child was reset; its data then goes straight back to IPv4
    // instead of being queued.
    if (Status == EFI_SUCCESS && Instance->Configured) {
      Udp4Accept(Instance, RxData);
    } else {
      if (Status == EFI_ICMP_ERROR && Instance->Configured) Udp4TakeIcmpError(Instance, RxData);
      gBS->SignalEvent(RxData->RecycleSignal);
    }
  }
  // An aborted receive belongs to a reset, which posts again itself; another error waits for
  // the service timer, so a failing IPv4 child is not asked again at once.
  if ((Status == EFI_SUCCESS || Status == EFI_ICMP_ERROR) && Instance->Configured &&
      !Instance->Destroyed) {
    // Posting comes before delivery, so IPv4 has a receive waiting while consumers are being
    // signalled.
    Udp4PostReceive(Instance);
  }
  Udp4DeliverQueued(Instance);
}

VOID Udp4DeliverQueued(Udp4Instance *Instance) {
  // A pending error goes ahead of queued datagrams and uses up one token. With no token posted it
  // stays pending.
  if (Instance->IcmpError != EFI_SUCCESS && !NetMapEmpty(&Instance->RxTokens)) {
    auto *Token =
        static_cast<EFI_UDP4_COMPLETION_TOKEN *>(NetMapTakeFirst(&Instance->RxTokens, nullptr));
    Token->Status = Instance->IcmpError;
    Token->Packet.RxData = nullptr;
    Instance->IcmpError = EFI_SUCCESS;
    gBS->SignalEvent(Token->Event);
  }
  while (!IsListEmpty(&Instance->RcvdDgramQue) && !NetMapEmpty(&Instance->RxTokens)) {
    Udp4RxWrap *Wrap = BASE_CR(GetFirstNode(&Instance->RcvdDgramQue), Udp4RxWrap, Link);
    auto *Token =
        static_cast<EFI_UDP4_COMPLETION_TOKEN *>(NetMapTakeFirst(&Instance->RxTokens, nullptr));
    // The record changes queue and counters before the consumer is signalled, so a later recycle
    // finds it marked as delivered.
    RemoveEntryList(&Wrap->Link);
    Wrap->Delivered = TRUE;
    InsertTailList(&Instance->DeliveredDgramQue, &Wrap->Link);
    Instance->Stats.RxQueued--;
    Instance->Stats.RxOutstanding++;
    Instance->Stats.RxDelivered++;
    Token->Status = EFI_SUCCESS;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
}

EFI_STATUS Udp4Transmit(Udp4Instance *Instance, EFI_UDP4_COMPLETION_TOKEN *Token, UINT32 Source,
                        UINT16 SrcPort, UINT32 Dst, UINT16 DstPort, UINT32 Gateway) {
  EFI_UDP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  UINT32 Count = TxData->FragmentCount;
  // The entry inside Udp4TxWrap serves the UDP header; the Count extra ones take the consumer's
  // fragments.
  UINTN Size = sizeof(Udp4TxWrap) + Count * sizeof(EFI_IP4_FRAGMENT_DATA);
  auto *Wrap = static_cast<Udp4TxWrap *>(AllocateZeroPool(Size));
  if (Wrap == nullptr) return EFI_OUT_OF_RESOURCES;
  Wrap->Instance = Instance;
  Wrap->Token = Token;

  const auto *Payload = reinterpret_cast<const NetFragment *>(TxData->FragmentTable);
  Udp4BuildHead(&Wrap->Head, SrcPort, DstPort, TxData->DataLength);
  // The sum covers the pseudo header, so Source has to be the address IPv4 will really send from,
  // or the receiver will reject the datagram.
  Wrap->Head.Checksum = Udp4Checksum(Source, Dst, &Wrap->Head, Payload, Count);

  const EFI_UDP4_CONFIG_DATA &Config = Instance->ConfigData;
  EFI_IP4_TRANSMIT_DATA &IpTx = Wrap->IpTxData;
  IpTx.DestinationAddress = Udp4AddressFromHost(Dst);
  // Without a gateway OverrideData stays null from the zeroed allocation. An override replaces the
  // whole set of values, so the configured type of service, time to live and fragment flag are
  // repeated in it.
  if (Gateway != 0) {
    Wrap->Override.SourceAddress = Udp4AddressFromHost(Source);
    Wrap->Override.GatewayAddress = Udp4AddressFromHost(Gateway);
    Wrap->Override.Protocol = IP4_PROTOCOL_UDP;
    Wrap->Override.TypeOfService = Config.TypeOfService;
    Wrap->Override.TimeToLive = Config.TimeToLive;
    Wrap->Override.DoNotFragment = Config.DoNotFragment;
    IpTx.OverrideData = &Wrap->Override;
  }
  // A payload of 100 bytes in fragments of 60 and 40 becomes 108 bytes in three fragments: 8, 60
  // and 40. Only pointers are copied, so the consumer's buffers must stay valid until the token
  // completes.
  IpTx.TotalDataLength = UDP4_HEADER_SIZE + TxData->DataLength;
  IpTx.FragmentCount = Count + 1;
  IpTx.FragmentTable[0].FragmentLength = UDP4_HEADER_SIZE;
  IpTx.FragmentTable[0].FragmentBuffer = &Wrap->Head;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    IpTx.FragmentTable[Index + 1].FragmentLength = TxData->FragmentTable[Index].FragmentLength;
    IpTx.FragmentTable[Index + 1].FragmentBuffer = TxData->FragmentTable[Index].FragmentBuffer;
  }

  Wrap->IpToken.Status = EFI_NOT_READY;
  Wrap->IpToken.Packet.TxData = &Wrap->IpTxData;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Udp4OnIpTransmitted, Wrap,
                                       &Wrap->IpToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Wrap);
    return Status;
  }
  // The token is entered before IPv4 sees it, so that completion and cancellation can find it.
  if (EFI_ERROR(NetMapAddLast(&Instance->TxTokens, Token, Wrap))) {
    gBS->CloseEvent(Wrap->IpToken.Event);
    FreePool(Wrap);
    return EFI_OUT_OF_RESOURCES;
  }
  Token->Status = EFI_NOT_READY;
  Status = Instance->Ip->Transmit(Instance->Ip, &Wrap->IpToken);
  // Everything is undone here and the consumer's event is not signalled: the caller learns of the
  // failure from the returned status alone.
  if (EFI_ERROR(Status)) {
    NetMapItem *Item = NetMapLookup(&Instance->TxTokens, Token);
    if (Item != nullptr) NetMapDelete(&Instance->TxTokens, Item, nullptr);
    gBS->CloseEvent(Wrap->IpToken.Event);
    FreePool(Wrap);
    return Status;
  }
  Instance->Stats.TxSubmitted++;
  return EFI_SUCCESS;
}

EFI_STATUS Udp4CancelTokens(Udp4Instance *Instance, EFI_UDP4_COMPLETION_TOKEN *Token) {
  BOOLEAN Found = FALSE;
  if (Token == nullptr) {
    // Each token leaves the map before it is signalled, so it is no longer held when the consumer
    // reacts.
    while (!NetMapEmpty(&Instance->RxTokens)) {
      auto *Rx =
          static_cast<EFI_UDP4_COMPLETION_TOKEN *>(NetMapTakeFirst(&Instance->RxTokens, nullptr));
      Rx->Status = EFI_ABORTED;
      Rx->Packet.RxData = nullptr;
      gBS->SignalEvent(Rx->Event);
    }
    NetMapForEach(&Instance->TxTokens, Udp4CancelTxItem, nullptr);
    return EFI_SUCCESS;
  }
  NetMapItem *Item = NetMapLookup(&Instance->RxTokens, Token);
  if (Item != nullptr) {
    NetMapDelete(&Instance->RxTokens, Item, nullptr);
    Token->Status = EFI_ABORTED;
    Token->Packet.RxData = nullptr;
    gBS->SignalEvent(Token->Event);
    Found = TRUE;
  }
  // A transmit token counts as found even when IPv4 cannot cancel it at once; it then completes
  // later through its notify function.
  if (NetMapLookup(&Instance->TxTokens, Token) != nullptr) {
    NetMapForEach(&Instance->TxTokens, Udp4CancelTxItem, Token);
    Found = TRUE;
  }
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID Udp4FlushQueued(Udp4Instance *Instance) {
  while (!IsListEmpty(&Instance->RcvdDgramQue)) {
    Udp4RxWrap *Wrap = BASE_CR(GetFirstNode(&Instance->RcvdDgramQue), Udp4RxWrap, Link);
    // Counted here because FreeRxWrap only lowers RxQueued and does not know why the datagram
    // goes.
    Instance->Stats.RxDroppedReset++;
    FreeRxWrap(Wrap);
  }
  Instance->IcmpError = EFI_SUCCESS;
}

VOID Udp4ReleaseDelivered(Udp4Instance *Instance) {
  while (!IsListEmpty(&Instance->DeliveredDgramQue)) {
    // These do not count as RxRecycled, since the consumer never signalled them.
    FreeRxWrap(BASE_CR(GetFirstNode(&Instance->DeliveredDgramQue), Udp4RxWrap, Link));
  }
}

VOID Udp4CleanInstance(Udp4Instance *Instance) {
  // Receive tokens go before the queue is flushed, and transmits get a normal cancel before the
  // IPv4 reset; Udp4ForceTxDone then finishes whatever the cancel left behind.
  Udp4CancelTokens(Instance, nullptr);
  Udp4FlushQueued(Instance);
  Instance->Ip->Configure(Instance->Ip, nullptr);
  // The reset completed the posted receive (its notify, if still pending, sees that).
  if (Instance->IpRxPosted && Instance->IpRxToken.Status != EFI_NOT_READY) {
    Instance->IpRxPosted = FALSE;
  }
  Udp4ForceTxDone(Instance);
  Instance->Configured = FALSE;
  Instance->PortChosen = FALSE;
  ZeroMem(&Instance->ConfigData, sizeof(Instance->ConfigData));
  Instance->Stats.StationPort = 0;
}

VOID EFIAPI Udp4TimerNotify(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Udp4Service *>(Context);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    Udp4Instance *Instance = BASE_CR(Entry, Udp4Instance, Link);
    if (!Instance->Configured || Instance->Destroyed) continue;
    // This is the retry for a receive that IPv4 refused earlier, for example while it had no
    // address, or that ended with an error.
    if (!Instance->IpRxPosted) Udp4PostReceive(Instance);
    if (Instance->ConfigData.ReceiveTimeout == 0) continue;
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    // The safe form of the loop is needed because FreeRxWrap unlinks and frees the current entry.
    LIST_FOR_EACH_SAFE(Link, Next, &Instance->RcvdDgramQue) {
      Udp4RxWrap *Wrap = BASE_CR(Link, Udp4RxWrap, Link);
      // One tick is 100000 microseconds. A ReceiveTimeout of 250000 goes to 150000, then 50000,
      // and the third tick drops the datagram. Testing before subtracting keeps the unsigned value
      // from wrapping below zero.
      if (Wrap->LifeLeft <= UDP4_TICK_MICROSECONDS) {
        Instance->Stats.RxDroppedTimeout++;
        FreeRxWrap(Wrap);
      } else {
        Wrap->LifeLeft -= UDP4_TICK_MICROSECONDS;
      }
    }
  }
}
