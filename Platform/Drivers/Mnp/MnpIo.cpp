// Data path of EFI_MANAGED_NETWORK_PROTOCOL: Transmit, Receive, Cancel, Poll, the background
// poll, the per-child receive queues and the recycling of delivered frames.
#include "MnpImpl.h"

#include "Library/DpcLib.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Frames read from the interface in one poll, so that a flood cannot hold the CPU forever.
constexpr UINT32 MNP_RX_PER_POLL = 256;
// Free receive buffers kept for reuse; more are returned to the pool.
constexpr UINT32 MNP_FREE_BUFFERS_KEPT = 32;

// Completes a consumer's token. Caller at TPL_NOTIFY, so the notify runs when it lowers.
VOID MnpCompleteToken(EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  // Status is stored before the signal, because the consumer reads it from the notify that the
  // signal queues.
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

// ---- Receive buffers ------------------------------------------------------------------------

MNP_RX_BUFFER *MnpAllocateRxBuffer(MNP_SERVICE *Service) {
  // Free buffers are used before the limit is looked at. BufferCount covers free and used ones
  // alike, so when the free list is empty and BufferCount is 512, every buffer is held by a
  // child's queue or a consumer.
  if (!IsListEmpty(&Service->FreeBuffers)) {
    LIST_ENTRY *Entry = GetFirstNode(&Service->FreeBuffers);
    RemoveEntryList(Entry);
    return BASE_CR(Entry, MNP_RX_BUFFER, Link);
  }
  if (Service->BufferCount >= MNP_MAX_RX_BUFFERS) return nullptr;
  // The record and its data area are one allocation, with Data starting right behind the record,
  // so a single FreePool releases both. A buffer taken from the free list still holds the bytes of
  // its previous frame; only Length says how many are valid.
  auto *Buffer = static_cast<MNP_RX_BUFFER *>(
      AllocateZeroPool(sizeof(MNP_RX_BUFFER) + Service->BufferSize));
  if (Buffer == nullptr) return nullptr;
  Buffer->Service = Service;
  Buffer->Data = reinterpret_cast<UINT8 *>(Buffer + 1);
  Service->BufferCount++;
  return Buffer;
}

// Takes back a buffer that no wrap refers to. With 32 buffers already free the next one goes to
// the pool, and BufferCount drops with it so that a later allocation has room under
// MNP_MAX_RX_BUFFERS. Buffers go in at the head, where MnpAllocateRxBuffer also takes them, so the
// last one used is reused first.
VOID MnpReturnRxBuffer(MNP_RX_BUFFER *Buffer) {
  MNP_SERVICE *Service = Buffer->Service;
  UINT32 Free = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->FreeBuffers) { ++Free; }
  if (Free >= MNP_FREE_BUFFERS_KEPT) {
    Service->BufferCount--;
    FreePool(Buffer);
    return;
  }
  Buffer->RefCnt = 0;
  Buffer->Length = 0;
  InsertHeadList(&Service->FreeBuffers, &Buffer->Link);
}

// Frees a wrap that is no longer on any list: its recycle event, its buffer reference.
VOID MnpFreeWrap(MNP_RX_WRAP *Wrap) {
  // The event goes before the wrap, because the wrap is the context of its notify function. When
  // MnpRecycleNotify is the caller, the event is closed from inside its own notify, which UEFI
  // permits.
  if (Wrap->RxData.RecycleEvent != nullptr) gBS->CloseEvent(Wrap->RxData.RecycleEvent);
  MNP_RX_BUFFER *Buffer = Wrap->Buffer;
  // A frame accepted by three children has RefCnt 3: the first two calls only count down, and the
  // third returns the buffer.
  if (--Buffer->RefCnt == 0) MnpReturnRxBuffer(Buffer);
  FreePool(Wrap);
}

// RecycleEvent notify: the consumer is done with a delivered frame.
VOID EFIAPI MnpRecycleNotify(EFI_EVENT Event, VOID *Context) {
  // The event is created at TPL_NOTIFY, the level at which polls and deliveries change the lists,
  // so this cannot interrupt them halfway. The consumer learns of the event only on delivery, so
  // the wrap is on the child's Delivered list here. The child must still exist, which is why
  // MnpReleaseDelivered closes these events before a child goes away.
  auto *Wrap = static_cast<MNP_RX_WRAP *>(Context);
  RemoveEntryList(&Wrap->Link);
  Wrap->Child->Stats.RxRecycled++;
  MnpFreeWrap(Wrap);
}

// ---- Receive path ---------------------------------------------------------------------------

BOOLEAN MnpChildJoined(const MNP_CHILD *Child, const UINT8 *Address, UINT32 Size) {
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Child->Groups) {
    const MNP_GROUP_REF *Ref = BASE_CR(Entry, MNP_GROUP_REF, Link);
    // Only the first Size bytes count, since EFI_MAC_ADDRESS is larger than an Ethernet address.
    if (CompareMem(Ref->Group->Address.Addr, Address, Size) == 0) return TRUE;
  }
  return FALSE;
}

// MnpCastOther is a unicast address that is not the interface's own; only a promiscuous child
// takes such a frame.
enum MNP_CAST : UINT8 { MnpCastUnicast, MnpCastOther, MnpCastMulticast, MnpCastBroadcast };

MNP_CAST MnpClassify(const EFI_SIMPLE_NETWORK_MODE *Mode, const UINT8 *Destination) {
  UINT32 Size = Mode->HwAddressSize;
  EFI_MAC_ADDRESS Broadcast = MnpBroadcastAddress(Mode);
  // Broadcast has to be tested before the group bit: FF-FF-FF-FF-FF-FF also has bit 0 of its first
  // byte set and would otherwise pass for multicast. An address such as 01-00-5E-00-00-01 falls
  // through to the multicast test.
  if (CompareMem(Destination, Broadcast.Addr, Size) == 0) return MnpCastBroadcast;
  if ((Destination[0] & 0x01) != 0) return MnpCastMulticast;
  if (CompareMem(Destination, Mode->CurrentAddress.Addr, Size) == 0) return MnpCastUnicast;
  return MnpCastOther;
}

// Whether Child takes a frame of Type sent to a Cast address; *Promiscuous tells that only
// its promiscuous setting let the frame in.
BOOLEAN MnpChildAccepts(const MNP_CHILD *Child, MNP_CAST Cast, const UINT8 *Destination,
                        UINT16 Type, BOOLEAN *Promiscuous) {
  const EFI_MANAGED_NETWORK_CONFIG_DATA *Config = &Child->ConfigData;
  *Promiscuous = FALSE;
  // The type filter comes first and binds promiscuous children too. With a filter of 0x0800, an
  // ARP frame (0x0806) is refused whatever its address; a filter of 0 lets every type through.
  if (Config->ProtocolTypeFilter != 0 && Config->ProtocolTypeFilter != Type) return FALSE;
  BOOLEAN Accept = FALSE;
  switch (Cast) {
    case MnpCastBroadcast: Accept = Config->EnableBroadcastReceive; break;
    // Enabling multicast is not enough: the child must also have joined this very address. The
    // interface filters serve all children together, so a group joined by one child can reach the
    // others here.
    case MnpCastMulticast:
      Accept = Config->EnableMulticastReceive &&
               MnpChildJoined(Child, Destination, Child->Service->Snp->Mode->HwAddressSize);
      break;
    case MnpCastUnicast: Accept = Config->EnableUnicastReceive; break;
    case MnpCastOther: break;
  }
  // Reached with Accept still FALSE only if no ordinary setting matched, so a promiscuous child
  // that also enables broadcast does not get the promiscuous flag on a broadcast frame.
  if (!Accept && Config->EnablePromiscuousReceive) {
    Accept = TRUE;
    *Promiscuous = TRUE;
  }
  return Accept;
}

// Queues one wrap of Buffer for Child.
VOID MnpQueueForChild(MNP_CHILD *Child, MNP_RX_BUFFER *Buffer, MNP_CAST Cast, UINT16 Type,
                      BOOLEAN Promiscuous) {
  MNP_SERVICE *Service = Child->Service;
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  // Counted before the queue limit is checked, so RxAccepted includes the frames dropped below. A
  // full queue keeps its older frames and refuses the new one.
  Child->Stats.RxAccepted++;
  if (Child->RxQueueLength >= MNP_RX_QUEUE_LIMIT) {
    Child->Stats.RxDroppedQueueFull++;
    return;
  }
  auto *Wrap = static_cast<MNP_RX_WRAP *>(AllocateZeroPool(sizeof(MNP_RX_WRAP)));
  if (Wrap == nullptr ||
      EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, MnpRecycleNotify, Wrap,
                                 &Wrap->RxData.RecycleEvent))) {
    FreePool(Wrap);
    Service->Stats.IfRxDroppedNoBuffer++;
    return;
  }
  Wrap->Child = Child;
  Wrap->Buffer = Buffer;
  // Converts microseconds to the 100 ns units of MNP_POLL_INTERVAL: 25000 becomes 250000. The
  // value is widened before the multiplication so that a large setting does not wrap. 0 stays 0,
  // which MnpAgeQueues reads as no time-out.
  Wrap->TimeoutLeft = static_cast<UINT64>(Child->ConfigData.ReceivedQueueTimeoutValue) * 10;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = &Wrap->RxData;
  // The time is that of queuing, not of delivery. Without the setting the timestamp stays zero
  // from the allocation.
  if (Child->ConfigData.EnableReceiveTimestamps && gRT != nullptr) {
    gRT->GetTime(&RxData->Timestamp, nullptr);
  }
  RxData->PacketLength = Buffer->Length;
  RxData->HeaderLength = Mode->MediaHeaderSize;
  RxData->AddressLength = Mode->HwAddressSize;
  // Cannot go below zero, because MnpReceiveOne has already turned away frames shorter than the
  // header. A 60-byte Ethernet frame with its 14-byte header gives 46.
  RxData->DataLength = Buffer->Length - Mode->MediaHeaderSize;
  RxData->BroadcastFlag = Cast == MnpCastBroadcast;
  RxData->MulticastFlag = Cast == MnpCastMulticast;
  RxData->PromiscuousFlag = Promiscuous;
  RxData->ProtocolType = Type;
  // These pointers lead into the shared buffer, not into a copy: every child that accepted the
  // frame sees the same bytes. On Ethernet the destination is at offset 0, the source at 6 and the
  // data at 14.
  RxData->DestinationAddress = Buffer->Data;
  RxData->SourceAddress = Buffer->Data + Mode->HwAddressSize;
  RxData->MediaHeader = Buffer->Data;
  RxData->PacketData = Buffer->Data + Mode->MediaHeaderSize;
  // The reference is taken only after everything that can fail, so RefCnt matches the wraps that
  // really exist.
  Buffer->RefCnt++;
  InsertTailList(&Child->RxQueue, &Wrap->Link);
  Child->RxQueueLength++;
}

// Offers a frame to every configured child.
VOID MnpDispatchFrame(MNP_SERVICE *Service, MNP_RX_BUFFER *Buffer) {
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  const UINT8 *Destination = Buffer->Data;
  // The type follows the two addresses, at offset 12 with 6-byte addresses, high byte first: bytes
  // 08 06 give 0x0806, the form ProtocolTypeFilter is compared in.
  UINT32 TypeOffset = 2 * Mode->HwAddressSize;
  UINT16 Type = static_cast<UINT16>((Buffer->Data[TypeOffset] << 8) | Buffer->Data[TypeOffset + 1]);
  MNP_CAST Cast = MnpClassify(Mode, Destination);
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    MNP_CHILD *Child = BASE_CR(Entry, MNP_CHILD, Link);
    BOOLEAN Promiscuous = FALSE;
    if (!Child->Configured || !MnpChildAccepts(Child, Cast, Destination, Type, &Promiscuous)) {
      continue;
    }
    MnpQueueForChild(Child, Buffer, Cast, Type, Promiscuous);
  }
}

// Reads a frame that does not fit a receive buffer (or for which there is no buffer) and
// throws it away.
VOID MnpDiscardFrame(MNP_SERVICE *Service, UINTN Size) {
  // Size is the caller's value from EFI_BUFFER_TOO_SMALL, so the scratch buffer fits the waiting
  // frame. The frame has to be read to leave the interface; otherwise it would stay in front of
  // those behind it.
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  VOID *Scratch = AllocatePool(Size);
  if (Scratch == nullptr) return;
  UINTN HeaderSize = 0;
  Snp->Receive(Snp, &HeaderSize, &Size, Scratch, nullptr, nullptr, nullptr);
  FreePool(Scratch);
}

// Reads one frame from the interface. FALSE when nothing more can be read now.
BOOLEAN MnpReceiveOne(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  MNP_RX_BUFFER *Buffer = MnpAllocateRxBuffer(Service);
  UINTN HeaderSize = 0;
  // With no buffer left, a read of size 0 asks whether a frame is waiting: EFI_BUFFER_TOO_SMALL
  // means yes and leaves its size in ProbeSize. Any other status ends the reading for this poll. A
  // discarded frame returns TRUE, so the poll goes on to the next one.
  if (Buffer == nullptr) {
    UINT8 Probe[1];
    UINTN ProbeSize = 0;
    if (Snp->Receive(Snp, &HeaderSize, &ProbeSize, Probe, nullptr, nullptr, nullptr) !=
        EFI_BUFFER_TOO_SMALL) {
      return FALSE;
    }
    MnpDiscardFrame(Service, ProbeSize);
    Service->Stats.IfRxDroppedNoBuffer++;
    return TRUE;
  }
  UINTN Size = Service->BufferSize;
  EFI_STATUS Status = Snp->Receive(Snp, &HeaderSize, &Size, Buffer->Data, nullptr, nullptr,
                                   nullptr);
  // The frame is still in the interface and Size now holds the length it needs. On Ethernet with a
  // MaxPacketSize of 1500 the buffer is 1514 bytes, so a frame of 1515 ends up here.
  if (Status == EFI_BUFFER_TOO_SMALL) {
    MnpReturnRxBuffer(Buffer);
    MnpDiscardFrame(Service, Size);
    Service->Stats.IfRxDroppedMalformed++;
    return TRUE;
  }
  if (EFI_ERROR(Status)) {
    MnpReturnRxBuffer(Buffer);
    return FALSE;
  }
  Service->Stats.IfRxFrames++;
  // Everything after this reads the header and subtracts its size from the length, so a shorter
  // frame must not get past this point.
  if (Size < Snp->Mode->MediaHeaderSize) {
    MnpReturnRxBuffer(Buffer);
    Service->Stats.IfRxDroppedMalformed++;
    return TRUE;
  }
  Buffer->Length = static_cast<UINT32>(Size);
  Buffer->RefCnt = 0;
  MnpDispatchFrame(Service, Buffer);
  // MnpDispatchFrame raises RefCnt once per queued wrap. At 0 no wrap exists that would return the
  // buffer later, so it has to be returned here.
  if (Buffer->RefCnt == 0) {
    Service->Stats.IfRxDroppedNoReceiver++;
    MnpReturnRxBuffer(Buffer);
  }
  return TRUE;
}

// Takes Elapsed (100 ns units) off every queued frame that has a time-out and drops those that run
// out. With 250000 left and an interval of 100000, the first call leaves 150000, the second 50000,
// and the third drops the frame. Delivered frames are no longer in RxQueue and do not age. Caller
// at TPL_NOTIFY.
VOID MnpAgeQueues(MNP_SERVICE *Service, UINT64 Elapsed) {
  LIST_ENTRY *ChildEntry;
  LIST_FOR_EACH(ChildEntry, &Service->Children) {
    MNP_CHILD *Child = BASE_CR(ChildEntry, MNP_CHILD, Link);
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Entry, Next, &Child->RxQueue) {
      MNP_RX_WRAP *Wrap = BASE_CR(Entry, MNP_RX_WRAP, Link);
      if (Wrap->TimeoutLeft == 0) continue;
      if (Wrap->TimeoutLeft > Elapsed) {
        Wrap->TimeoutLeft -= Elapsed;
        continue;
      }
      RemoveEntryList(&Wrap->Link);
      Child->RxQueueLength--;
      Child->Stats.RxDroppedTimeout++;
      MnpFreeWrap(Wrap);
    }
  }
}

// ---- Transmit path ---------------------------------------------------------------------------

// Takes back every buffer the interface has finished sending. Returns how many.
UINT32 MnpCollectTxBuffers(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  UINT32 Collected = 0;
  // Bounds the calls to GetStatus at one more than the records on the list, so an interface that
  // keeps returning buffers cannot trap the loop. With three records there are at most four calls;
  // normally a null TxBuf ends it sooner.
  UINTN Limit = 1;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->TxBuffers) { ++Limit; }
  while (Limit-- > 0) {
    UINT32 Interrupts = 0;
    VOID *TxBuf = nullptr;
    if (EFI_ERROR(Snp->GetStatus(Snp, &Interrupts, &TxBuf)) || TxBuf == nullptr) break;
    LIST_FOR_EACH(Entry, &Service->TxBuffers) {
      MNP_TX_BUFFER *Tx = BASE_CR(Entry, MNP_TX_BUFFER, Link);
      // Only marks the record; it stays on the list with its token pending until
      // MnpFinishTxBuffers. That lets MnpSendToInterface call this function without completing
      // tokens from within a transmit.
      if (Tx->InSnp && Tx->Frame == TxBuf) {
        Tx->InSnp = FALSE;
        ++Collected;
        break;
      }
    }
  }
  return Collected;
}

// Completes and frees the records the interface no longer holds. Returns how many tokens
// completed.
UINT32 MnpFinishTxBuffers(MNP_SERVICE *Service) {
  UINT32 Completed = 0;
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &Service->TxBuffers) {
    MNP_TX_BUFFER *Tx = BASE_CR(Entry, MNP_TX_BUFFER, Link);
    // Also passes over nothing that is done: records queued without media have InSnp FALSE from
    // the start and complete here at the first poll.
    if (Tx->InSnp) continue;
    RemoveEntryList(&Tx->Link);
    // A null token means the transmit was aborted and its event already signalled; the record was
    // kept only for the frame and is freed silently, without counting.
    if (Tx->Token != nullptr) {
      MnpCompleteToken(Tx->Token, Tx->Status);
      ++Completed;
    }
    FreePool(Tx);
  }
  return Completed;
}

// Tells whether Token is in use as a transmit token of any child of the service or as a receive
// token of this child. Token must not be null, since aborted transmit records hold a null token
// and would match.
BOOLEAN MnpTokenPending(MNP_SERVICE *Service, MNP_CHILD *Child,
                        const EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->TxBuffers) {
    if (BASE_CR(Entry, MNP_TX_BUFFER, Link)->Token == Token) return TRUE;
  }
  LIST_FOR_EACH(Entry, &Child->RxTokens) {
    const MNP_TOKEN_ENTRY *Posted = BASE_CR(Entry, MNP_TOKEN_ENTRY, Link);
    if (Posted->Token == Token) return TRUE;
  }
  return FALSE;
}

// Checks a transmit request against UEFI's rules; returns the frame size through *FrameSize.
EFI_STATUS MnpCheckTxData(const EFI_SIMPLE_NETWORK_MODE *Mode,
                          const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData, UINT32 *FrameSize) {
  if (TxData->FragmentCount == 0) return EFI_INVALID_PARAMETER;
  // Summed in 64 bits, so that large fragment lengths cannot wrap around to a total that looks
  // valid.
  UINT64 Total = 0;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; ++Index) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA *Fragment = &TxData->FragmentTable[Index];
    if (Fragment->FragmentLength == 0 || Fragment->FragmentBuffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Total += Fragment->FragmentLength;
  }
  if (TxData->DestinationAddress == nullptr) {
    // The caller's own media header, which may not span fragments.
    if (TxData->HeaderLength != Mode->MediaHeaderSize ||
        TxData->FragmentTable[0].FragmentLength < TxData->HeaderLength) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (TxData->HeaderLength != 0) {
    return EFI_INVALID_PARAMETER;
  }
  // The fragments must add up to exactly what MnpBuildFrame will copy. If MNP builds the header,
  // HeaderLength is 0 and fragments of 1000 and 500 match a DataLength of 1500, giving a 1514-byte
  // Ethernet frame. If the caller supplies the header, a HeaderLength of 14 and a DataLength of
  // 100 need 114 bytes of fragments, and the frame is 114 bytes.
  if (Total != static_cast<UINT64>(TxData->HeaderLength) + TxData->DataLength ||
      TxData->DataLength > Mode->MaxPacketSize) {
    return EFI_INVALID_PARAMETER;
  }
  *FrameSize = Mode->MediaHeaderSize + TxData->DataLength;
  return EFI_SUCCESS;
}

// The frame for TxData into Frame (FrameSize bytes): the media header MNP builds, if any,
// then the fragments.
VOID MnpBuildFrame(const EFI_SIMPLE_NETWORK_MODE *Mode,
                   const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData, UINT8 *Frame) {
  UINT8 *Cursor = Frame;
  // Without a destination address the first fragment already begins with the media header, so the
  // copying starts at offset 0. Otherwise the header is written here, with the interface's current
  // address as the default source and the type high byte first.
  if (TxData->DestinationAddress != nullptr) {
    UINT32 Size = Mode->HwAddressSize;
    const EFI_MAC_ADDRESS *Source =
        TxData->SourceAddress != nullptr ? TxData->SourceAddress : &Mode->CurrentAddress;
    CopyMem(Cursor, TxData->DestinationAddress->Addr, Size);
    CopyMem(Cursor + Size, Source->Addr, Size);
    Cursor[2 * Size] = static_cast<UINT8>(TxData->ProtocolType >> 8);
    Cursor[2 * Size + 1] = static_cast<UINT8>(TxData->ProtocolType);
    Cursor += Mode->MediaHeaderSize;
  }
  for (UINT16 Index = 0; Index < TxData->FragmentCount; ++Index) {
    const EFI_MANAGED_NETWORK_FRAGMENT_DATA *Fragment = &TxData->FragmentTable[Index];
    CopyMem(Cursor, Fragment->FragmentBuffer, Fragment->FragmentLength);
    Cursor += Fragment->FragmentLength;
  }
}

// Lends Tx to the interface; a full transmit queue is drained once and tried again.
EFI_STATUS MnpSendToInterface(MNP_SERVICE *Service, MNP_TX_BUFFER *Tx) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  // A header size of 0 tells the interface that the frame already carries its media header, so the
  // address and protocol arguments stay null.
  EFI_STATUS Status = Snp->Transmit(Snp, 0, Tx->Length, Tx->Frame, nullptr, nullptr, nullptr);
  if (Status == EFI_NOT_READY) {
    // Collecting may free room in the transmit queue. The tokens of the collected frames are left
    // for the next poll.
    MnpCollectTxBuffers(Service);
    Status = Snp->Transmit(Snp, 0, Tx->Length, Tx->Frame, nullptr, nullptr, nullptr);
  }
  if (Status == EFI_NOT_READY) return EFI_NOT_READY;
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

// ---- Shared with the rest of the driver -----------------------------------------------------

VOID MnpDeliverQueued(MNP_CHILD *Child) {
  // Pairs the oldest token with the oldest frame until either list is empty: three tokens and two
  // frames complete two tokens and leave one posted.
  while (!IsListEmpty(&Child->RxTokens) && !IsListEmpty(&Child->RxQueue)) {
    LIST_ENTRY *TokenLink = GetFirstNode(&Child->RxTokens);
    LIST_ENTRY *WrapLink = GetFirstNode(&Child->RxQueue);
    RemoveEntryList(TokenLink);
    RemoveEntryList(WrapLink);
    Child->RxQueueLength--;
    MNP_TOKEN_ENTRY *Posted = BASE_CR(TokenLink, MNP_TOKEN_ENTRY, Link);
    MNP_RX_WRAP *Wrap = BASE_CR(WrapLink, MNP_RX_WRAP, Link);
    // The wrap is on Delivered before the token is signalled, because MnpRecycleNotify unlinks it
    // from there.
    InsertTailList(&Child->Delivered, &Wrap->Link);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Posted->Token;
    // The entry is gone before the signal, so the token no longer counts as pending when the
    // consumer's notify runs and can be posted again from there.
    FreePool(Posted);
    Token->Packet.RxData = &Wrap->RxData;
    Child->Stats.RxDelivered++;
    MnpCompleteToken(Token, EFI_SUCCESS);
  }
}

VOID MnpAbortChildTokens(MNP_CHILD *Child) {
  while (!IsListEmpty(&Child->RxTokens)) {
    LIST_ENTRY *Link = GetFirstNode(&Child->RxTokens);
    RemoveEntryList(Link);
    MNP_TOKEN_ENTRY *Posted = BASE_CR(Link, MNP_TOKEN_ENTRY, Link);
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Posted->Token;
    FreePool(Posted);
    MnpCompleteToken(Token, EFI_ABORTED);
  }
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Child->Service->TxBuffers) {
    MNP_TX_BUFFER *Tx = BASE_CR(Entry, MNP_TX_BUFFER, Link);
    if (Tx->Child != Child || Tx->Token == nullptr) continue;
    EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token = Tx->Token;
    // Only the token is detached. The record stays on the list because the interface may still be
    // reading Frame; MnpFinishTxBuffers frees it later. Clearing Child keeps the record from
    // pointing at a child that may go away in the meantime.
    Tx->Token = nullptr;
    Tx->Child = nullptr;
    MnpCompleteToken(Token, EFI_ABORTED);
  }
}

VOID MnpFlushRxQueue(MNP_CHILD *Child) {
  while (!IsListEmpty(&Child->RxQueue)) {
    LIST_ENTRY *Link = GetFirstNode(&Child->RxQueue);
    RemoveEntryList(Link);
    Child->RxQueueLength--;
    Child->Stats.RxDroppedFlush++;
    // Gives up this child's reference only; wraps other children hold on the same frame keep the
    // buffer alive.
    MnpFreeWrap(BASE_CR(Link, MNP_RX_WRAP, Link));
  }
}

// Afterwards the RxData the consumer got and its RecycleEvent are no longer valid. These frames
// are not counted in RxRecycled, which is for recycling by the consumer.
VOID MnpReleaseDelivered(MNP_CHILD *Child) {
  while (!IsListEmpty(&Child->Delivered)) {
    LIST_ENTRY *Link = GetFirstNode(&Child->Delivered);
    RemoveEntryList(Link);
    MnpFreeWrap(BASE_CR(Link, MNP_RX_WRAP, Link));
  }
}

VOID MnpReleaseTxBuffers(MNP_SERVICE *Service) {
  MnpCollectTxBuffers(Service);
  while (!IsListEmpty(&Service->TxBuffers)) {
    LIST_ENTRY *Link = GetFirstNode(&Service->TxBuffers);
    RemoveEntryList(Link);
    FreePool(BASE_CR(Link, MNP_TX_BUFFER, Link));
  }
}

VOID MnpReleaseFreeBuffers(MNP_SERVICE *Service) {
  while (!IsListEmpty(&Service->FreeBuffers)) {
    LIST_ENTRY *Link = GetFirstNode(&Service->FreeBuffers);
    RemoveEntryList(Link);
    // BufferCount goes on counting the buffers still referenced by wraps, which this function does
    // not touch.
    Service->BufferCount--;
    FreePool(BASE_CR(Link, MNP_RX_BUFFER, Link));
  }
}

BOOLEAN MnpServicePoll(MNP_SERVICE *Service) {
  // A nested call returns FALSE without touching the interface, which MnpPoll reports as
  // EFI_NOT_READY.
  if (Service->Polling) return FALSE;
  Service->Polling = TRUE;
  // Holds back the consumers' notify functions until RestoreTPL, so none of them can change the
  // lists while the poll walks them.
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  Service->Stats.IfPolls++;
  BOOLEAN Work = MnpCollectTxBuffers(Service) != 0;
  // The call stands on the left of the || on purpose: with Work first, a successful collection
  // would skip it and leave the tokens uncompleted.
  Work = MnpFinishTxBuffers(Service) != 0 || Work;
  for (UINT32 Count = 0; Count < MNP_RX_PER_POLL && MnpReceiveOne(Service); ++Count) {
    Work = TRUE;
  }
  LIST_ENTRY *Entry;
  // Delivery follows once the reading is over, so every frame passes through RxQueue and is
  // subject to its limit, even when tokens are posted.
  LIST_FOR_EACH(Entry, &Service->Children) {
    MnpDeliverQueued(BASE_CR(Entry, MNP_CHILD, Link));
  }
  // Cleared before the TPL drops, because the notify functions that then run may call Poll
  // themselves and would be turned away.
  Service->Polling = FALSE;
  gBS->RestoreTPL(OldTpl);
  return Work;
}

VOID EFIAPI MnpPollTimerNotify(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<MNP_SERVICE *>(Context);
  BOOLEAN Wanted = FALSE;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    const MNP_CHILD *Child = BASE_CR(Entry, MNP_CHILD, Link);
    if (Child->Configured && !Child->ConfigData.DisableBackgroundPolling) Wanted = TRUE;
  }
  // Ageing does not depend on Wanted: frames of children that disabled background polling time out
  // too. It runs before the poll, so frames read in this tick are not charged for an interval they
  // did not wait.
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  MnpAgeQueues(Service, MNP_POLL_INTERVAL);
  gBS->RestoreTPL(OldTpl);
  if (!Wanted) return;
  MnpServicePoll(Service);
  DpcDispatch();
}

// ---- Protocol members ------------------------------------------------------------------------

EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This,
                              EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr ||
      Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(This);
  MNP_SERVICE *Service = Child->Service;
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp->Mode;
  UINT32 FrameSize = 0;
  EFI_STATUS Status = MnpCheckTxData(Mode, Token->Packet.TxData, &FrameSize);
  if (EFI_ERROR(Status)) return Status;

  // TPL_CALLBACK keeps the timer's poll out until the record is on the list. A poll between the
  // send and the insertion could get the frame back and find no record for it.
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_CALLBACK);
  MNP_TX_BUFFER *Tx = nullptr;
  if (!Child->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (MnpTokenPending(Service, Child, Token)) {
    Status = EFI_ACCESS_DENIED;
  } else {
    Tx = static_cast<MNP_TX_BUFFER *>(AllocateZeroPool(sizeof(MNP_TX_BUFFER) + FrameSize));
    if (Tx == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (Tx != nullptr) {
    Tx->Child = Child;
    Tx->Token = Token;
    Tx->Length = FrameSize;
    Tx->Frame = reinterpret_cast<UINT8 *>(Tx + 1);
    MnpBuildFrame(Mode, Token->Packet.TxData, Tx->Frame);
    // Status is still EFI_SUCCESS from the check, so the request is accepted and the record
    // queued; EFI_NO_MEDIA reaches the caller through the token.
    if (Mode->MediaPresentSupported && !Mode->MediaPresent) {
      // Completed at the next poll, like a frame the interface took.
      Tx->Status = EFI_NO_MEDIA;
      Child->Stats.TxNoMedia++;
    } else {
      Status = MnpSendToInterface(Service, Tx);
      Tx->InSnp = !EFI_ERROR(Status);
      Tx->Status = EFI_SUCCESS;
    }
    // On failure the caller gets the status directly; the token is left unchanged and its event is
    // not signalled.
    if (EFI_ERROR(Status)) {
      FreePool(Tx);
    } else {
      Token->Status = EFI_NOT_READY;
      InsertTailList(&Service->TxBuffers, &Tx->Link);
      if (Tx->InSnp) {
        Child->Stats.TxFrames++;
        Service->Stats.IfTxFrames++;
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This,
                             EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(This);
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  if (!Child->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (MnpTokenPending(Child->Service, Child, Token)) {
    Status = EFI_ACCESS_DENIED;
  } else {
    auto *Posted = static_cast<MNP_TOKEN_ENTRY *>(AllocateZeroPool(sizeof(MNP_TOKEN_ENTRY)));
    if (Posted == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      Posted->Token = Token;
      // These fields are set before delivery, because MnpDeliverQueued may complete the token at
      // once and its results must not be overwritten.
      Token->Status = EFI_NOT_READY;
      Token->Packet.RxData = nullptr;
      InsertTailList(&Child->RxTokens, &Posted->Link);
      MnpDeliverQueued(Child);
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This,
                            EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(This);
  // EFI_NOT_FOUND also serves as the flag that the receive tokens held no match and the transmit
  // records are to be searched.
  EFI_STATUS Status = EFI_NOT_FOUND;
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  if (!Child->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (Token == nullptr) {
    // Succeeds even if the child has nothing pending.
    MnpAbortChildTokens(Child);
    Status = EFI_SUCCESS;
  } else {
    LIST_ENTRY *Entry;
    LIST_FOR_EACH(Entry, &Child->RxTokens) {
      MNP_TOKEN_ENTRY *Posted = BASE_CR(Entry, MNP_TOKEN_ENTRY, Link);
      if (Posted->Token != Token) continue;
      RemoveEntryList(Entry);
      FreePool(Posted);
      MnpCompleteToken(Token, EFI_ABORTED);
      Status = EFI_SUCCESS;
      break;
    }
    if (Status == EFI_NOT_FOUND) {
      LIST_FOR_EACH(Entry, &Child->Service->TxBuffers) {
        MNP_TX_BUFFER *Tx = BASE_CR(Entry, MNP_TX_BUFFER, Link);
        if (Tx->Child != Child || Tx->Token != Token) continue;
        // The frame may already be on the wire; the buffer stays until the interface
        // returns it.
        Tx->Token = nullptr;
        Tx->Child = nullptr;
        MnpCompleteToken(Token, EFI_ABORTED);
        Status = EFI_SUCCESS;
        break;
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  // Comes after RestoreTPL, since the consumers' notify functions run there and may queue the
  // deferred procedures dispatched here.
  DpcDispatch();
  return Status;
}

EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(This);
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_CALLBACK);
  // Read before the poll, so the return value reflects the state at the call even if a consumer's
  // notify reconfigures the child meanwhile.
  BOOLEAN Configured = Child->Configured;
  BOOLEAN Work = Configured && MnpServicePoll(Child->Service);
  gBS->RestoreTPL(OldTpl);
  if (!Configured) return EFI_NOT_STARTED;
  DpcDispatch();
  return Work ? EFI_SUCCESS : EFI_NOT_READY;
}
