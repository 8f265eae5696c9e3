// The ARP service's cache and its traffic: pending requests with their retries, learning and
// answering from received packets (RFC 826), the transmit records and the service timer.
#include "ArpImpl.h"

#include "Library/DpcLib.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Packet fields are big-endian, so the bytes 0x08 0x06 read as 0x0806 whatever the processor's own
// byte order or alignment rules.
UINT16 ArpRead16(const UINT8 *Bytes) { return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]); }

VOID ArpWrite16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = static_cast<UINT8>(Value >> 8);
  Bytes[1] = static_cast<UINT8>(Value);
}

BOOLEAN ArpIsZeroSw(const UINT8 *SwAddress) { return IsZeroBuffer(SwAddress, ARP_IPV4_LENGTH); }

// Completion of a transmit that MNP accepted: the record, its event and the packet bytes inside it
// live until this point and are released together. The transmit status is not looked at; a lost
// request is covered by the retries.
VOID EFIAPI ArpTxDone(EFI_EVENT Event, VOID *Context) {
  auto *Tx = static_cast<ARP_TX *>(Context);
  RemoveEntryList(&Tx->Link);
  gBS->CloseEvent(Tx->Token.Event);
  FreePool(Tx);
}

// Builds an ARP packet and hands it to MNP for Destination.
EFI_STATUS ArpTransmit(ARP_SERVICE *Service, UINT16 OpCode, const UINT8 *Destination,
                       const UINT8 *SenderSw, const UINT8 *TargetHw, const UINT8 *TargetSw) {
  // The copies below take this length unchecked; ArpServiceCreate has already refused a size of 0
  // or one above ARP_MAX_HW_LENGTH.
  const UINT32 HwSize = Service->SnpMode.HwAddressSize;
  auto *Tx = static_cast<ARP_TX *>(AllocateZeroPool(sizeof(ARP_TX)));
  if (Tx == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ArpTxDone, Tx,
                                       &Tx->Token.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Tx);
    return Status;
  }
  Tx->Service = Service;
  UINT8 *Packet = Tx->Packet;
  ArpWrite16(Packet, ARP_HW_TYPE_ETHERNET);
  ArpWrite16(Packet + 2, ARP_IPV4_TYPE);
  Packet[4] = static_cast<UINT8>(HwSize);
  Packet[5] = ARP_IPV4_LENGTH;
  ArpWrite16(Packet + 6, OpCode);
  // With 6-byte hardware addresses the body holds the sender hardware address at 0, the sender
  // protocol address at 6, the target hardware address at 10 and the target protocol address at 2
  // * 6 + 4 = 16.
  UINT8 *Body = Packet + ARP_HEAD_SIZE;
  CopyMem(Body, Service->SnpMode.CurrentAddress.Addr, HwSize);
  CopyMem(Body + HwSize, SenderSw, ARP_IPV4_LENGTH);
  // A request passes null because the address is what it asks for; the zeroed allocation leaves
  // that field as zeros.
  if (TargetHw != nullptr) CopyMem(Body + HwSize + ARP_IPV4_LENGTH, TargetHw, HwSize);
  CopyMem(Body + 2 * HwSize + ARP_IPV4_LENGTH, TargetSw, ARP_IPV4_LENGTH);
  CopyMem(Tx->Destination.Addr, Destination, HwSize);

  Tx->TxData.DestinationAddress = &Tx->Destination;
  // A null source with a header length of 0 makes MNP build the media header itself, using the
  // interface's current address.
  Tx->TxData.SourceAddress = nullptr;
  Tx->TxData.ProtocolType = ARP_ETHER_TYPE;
  Tx->TxData.DataLength = ARP_HEAD_SIZE + 2 * (HwSize + ARP_IPV4_LENGTH);
  Tx->TxData.HeaderLength = 0;
  Tx->TxData.FragmentCount = 1;
  Tx->TxData.FragmentTable[0].FragmentLength = Tx->TxData.DataLength;
  Tx->TxData.FragmentTable[0].FragmentBuffer = Tx->Packet;
  Tx->Token.Packet.TxData = &Tx->TxData;
  // Linked before the call, because the completion unlinks the record and must find it on the list
  // however soon it runs.
  InsertTailList(&Service->TxList, &Tx->Link);
  Status = Service->Mnp->Transmit(Service->Mnp, &Tx->Token);
  // A refused token is not signalled, so ArpTxDone will not run for it and the record has to be
  // undone here.
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Tx->Link);
    gBS->CloseEvent(Tx->Token.Event);
    FreePool(Tx);
    Service->Stats.TransmitErrors++;
  }
  return Status;
}

// Finds the child that answers for SwAddress, or null. When several children share a station
// address the first on the list is taken, and it then owns what is learned from the packet.
ARP_INSTANCE *ArpInstanceOfStation(ARP_SERVICE *Service, const UINT8 *SwAddress) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    ARP_INSTANCE *Instance = BASE_CR(Entry, ARP_INSTANCE, Link);
    if (Instance->Configured &&
        CompareMem(Instance->StationAddress, SwAddress, ARP_IPV4_LENGTH) == 0) {
      return Instance;
    }
  }
  return nullptr;
}

// Another configured child that can carry Entry's requests on, or null.
ARP_INSTANCE *ArpOtherInstance(ARP_SERVICE *Service, const ARP_INSTANCE *Leaving) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    ARP_INSTANCE *Instance = BASE_CR(Entry, ARP_INSTANCE, Link);
    // A child whose destruction has begun is passed over, since it would soon have to hand the
    // entry on again.
    if (Instance != Leaving && Instance->Configured && !Instance->Destroyed) return Instance;
  }
  return nullptr;
}

// RFC 826 merge: a sender already known is refreshed (a pending request for it resolves).
// Returns TRUE when the sender was known.
BOOLEAN ArpMerge(ARP_SERVICE *Service, const UINT8 *SenderSw, const UINT8 *SenderHw) {
  const UINT32 HwSize = Service->SnpMode.HwAddressSize;
  ARP_CACHE_ENTRY *Entry = ArpFindBySw(&Service->ResolvedList, SenderSw);
  if (Entry != nullptr) {
    // A static entry keeps its address, yet the result is still TRUE, so the caller does not learn
    // a second entry for the same sender.
    if (!Entry->Static) {
      CopyMem(Entry->HwAddress.Addr, SenderHw, HwSize);
      Entry->LifeLeft = Entry->Life;
    }
    return TRUE;
  }
  Entry = ArpFindBySw(&Service->PendingList, SenderSw);
  if (Entry == nullptr) return FALSE;
  ArpCompletePending(Service, Entry, SenderHw);
  Service->Stats.Resolved++;
  return TRUE;
}

// Adds a sender that ArpMerge did not find; calling it without that check could leave duplicates
// in the list. The entry belongs to Instance, takes its time-out and goes away when Instance is
// detached. If memory runs out the sender is simply not cached, and the caller still replies.
VOID ArpLearn(ARP_SERVICE *Service, ARP_INSTANCE *Instance, const UINT8 *SenderSw,
              const UINT8 *SenderHw) {
  ARP_CACHE_ENTRY *Entry = ArpNewEntry(Instance);
  if (Entry == nullptr) return;
  Entry->HasSw = TRUE;
  Entry->HasHw = TRUE;
  CopyMem(Entry->SwAddress, SenderSw, ARP_IPV4_LENGTH);
  CopyMem(Entry->HwAddress.Addr, SenderHw, Service->SnpMode.HwAddressSize);
  Entry->Life = Instance->EntryTimeOut;
  Entry->LifeLeft = Entry->Life;
  InsertHeadList(&Service->ResolvedList, &Entry->Link);
  Service->Stats.Learned++;
}

// Handles one received packet: validate, drop, merge, learn, then reply. It changes the shared
// lists, so ArpRxDpc calls it with the TPL raised. Packet points into MNP's buffer and is valid
// only during the call, which is why addresses are copied into entries.
VOID ArpProcessPacket(ARP_SERVICE *Service, const UINT8 *Packet, UINT32 Length) {
  const UINT32 HwSize = Service->SnpMode.HwAddressSize;
  // Checking the length first keeps the header and address reads below inside the buffer. For
  // 6-byte hardware and 4-byte protocol addresses, an ARP packet needs 8 + 2 * (6 + 4) = 28 bytes;
  // a longer one, such as a padded frame, is accepted.
  if (Length < ARP_HEAD_SIZE + 2 * (HwSize + ARP_IPV4_LENGTH) ||
      ArpRead16(Packet) != ARP_HW_TYPE_ETHERNET || ArpRead16(Packet + 2) != ARP_IPV4_TYPE ||
      Packet[4] != HwSize || Packet[5] != ARP_IPV4_LENGTH) {
    Service->Stats.DroppedMalformed++;
    return;
  }
  UINT16 OpCode = ArpRead16(Packet + 6);
  if (OpCode != ARP_OPCODE_REQUEST && OpCode != ARP_OPCODE_REPLY) {
    Service->Stats.DroppedMalformed++;
    return;
  }
  const UINT8 *SenderHw = Packet + ARP_HEAD_SIZE;
  const UINT8 *SenderSw = SenderHw + HwSize;
  const UINT8 *TargetSw = SenderSw + ARP_IPV4_LENGTH + HwSize;
  if (CompareMem(SenderHw, Service->SnpMode.CurrentAddress.Addr, HwSize) == 0) {
    Service->Stats.DroppedOwn++;
    return;
  }
  // Tested before the merge, so a denied sender can neither refresh an entry, complete a pending
  // request nor get a reply.
  if (ArpIsDenied(Service, SenderSw, SenderHw)) {
    Service->Stats.DroppedDenied++;
    return;
  }
  if (OpCode == ARP_OPCODE_REQUEST) {
    Service->Stats.RequestsReceived++;
  } else {
    Service->Stats.RepliesReceived++;
  }
  // An unspecified sender (an address probe) is never learned, but still answered.
  BOOLEAN Known = !ArpIsZeroSw(SenderSw) && ArpMerge(Service, SenderSw, SenderHw);
  ARP_INSTANCE *Target = ArpInstanceOfStation(Service, TargetSw);
  // The merge has already happened, so traffic meant for other hosts still refreshes known
  // senders; new senders are learned only from packets aimed at a configured station address.
  if (Target == nullptr) return;
  if (!Known && !ArpIsZeroSw(SenderSw)) ArpLearn(Service, Target, SenderSw, SenderHw);
  // The roles swap in the reply: the address that was asked for becomes the sender, and the asker
  // becomes both the target and the unicast destination.
  if (OpCode == ARP_OPCODE_REQUEST &&
      !EFI_ERROR(ArpTransmit(Service, ARP_OPCODE_REPLY, SenderHw, TargetSw, SenderHw, SenderSw))) {
    Service->Stats.RepliesSent++;
  }
}

// Receive procedure at TPL_CALLBACK: handles the frame, returns its buffer, posts again.
VOID EFIAPI ArpRxDpc(VOID *Context) {
  auto *Service = static_cast<ARP_SERVICE *>(Context);
  // Cleared first, because ArpPostReceive does nothing while the flag is set.
  Service->RxPosted = FALSE;
  EFI_STATUS Status = Service->RxToken.Status;
  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Service->RxToken.Packet.RxData;
  if (!EFI_ERROR(Status) && RxData != nullptr) {
    EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
    if (!Service->Destroying) {
      ArpProcessPacket(Service, static_cast<const UINT8 *>(RxData->PacketData),
                       RxData->DataLength);
    }
    gBS->RestoreTPL(OldTpl);
    // Gives the buffer back to MNP once nothing reads it any more. This also happens during
    // teardown, when the packet itself is ignored.
    gBS->SignalEvent(RxData->RecycleEvent);
  }
  // A cancelled receive must not be posted again, or the teardown's Cancel would leave a new token
  // behind.
  if (Service->Destroying || Status == EFI_ABORTED) return;
  ArpPostReceive(Service);
  // Runs the deferred procedures queued by events that were signalled while the packet was
  // handled.
  DpcDispatch();
}

// Walks Service's resolved or denied List and ages its entries by Elapsed.
VOID ArpAgeList(ARP_SERVICE *Service, LIST_ENTRY *List, UINT64 Elapsed) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, List) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    // A life of 0 marks an entry that does not expire.
    if (Entry->Life == 0) continue;
    // An entry with exactly one period left fails this test and is removed now, not one tick
    // later.
    if (Entry->LifeLeft > Elapsed) {
      Entry->LifeLeft -= Elapsed;
      continue;
    }
    ArpRemoveEntry(Service, Entry);
  }
}

// Counts down each pending request and repeats or fails it. With 3 retries, an interval of
// 10000000 and ticks of 1000000, the repeats go out on ticks 10, 20 and 30, and the entry fails on
// tick 40.
VOID ArpRetryPending(ARP_SERVICE *Service, UINT64 Elapsed) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Service->PendingList) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    if (Entry->RetryLeft > Elapsed) {
      Entry->RetryLeft -= Elapsed;
      continue;
    }
    if (Entry->RetriesLeft == 0) {
      Service->Stats.Failed++;
      // Removal zeroes the waiters' buffers and signals their events, which is how they learn of
      // the failure.
      ArpRemoveEntry(Service, Entry);
      continue;
    }
    Entry->RetriesLeft--;
    Entry->RetryLeft = Entry->RetryInterval;
    // The result is ignored: a send that fails still uses up a retry, so the request ends on time
    // even when nothing can be transmitted.
    ArpSendRequest(Service, Entry->Instance, Entry->SwAddress);
  }
}

}  // namespace

// ---- Shared with the rest of the driver -------------------------------------------------------

ARP_CACHE_ENTRY *ArpFindBySw(LIST_ENTRY *List, const UINT8 *SwAddress) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, List) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    // Entries without a protocol address are skipped, as their SwAddress holds nothing to compare.
    if (Entry->HasSw && CompareMem(Entry->SwAddress, SwAddress, ARP_IPV4_LENGTH) == 0) {
      return Entry;
    }
  }
  return nullptr;
}

// One matching address is enough to deny, so an entry holding both blocks a sender that shares
// just one of them. A null argument leaves that address out of the test.
BOOLEAN ArpIsDenied(ARP_SERVICE *Service, const UINT8 *SwAddress, const UINT8 *HwAddress) {
  const UINT32 HwSize = Service->SnpMode.HwAddressSize;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->DeniedList) {
    const ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    if (SwAddress != nullptr && Entry->HasSw &&
        CompareMem(Entry->SwAddress, SwAddress, ARP_IPV4_LENGTH) == 0) {
      return TRUE;
    }
    if (HwAddress != nullptr && Entry->HasHw &&
        CompareMem(Entry->HwAddress.Addr, HwAddress, HwSize) == 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// Returns a zeroed entry that is on no list yet; the caller fills it in and links it. Waiters is
// initialised even for entries that get none, because ArpRemoveEntry walks it regardless.
ARP_CACHE_ENTRY *ArpNewEntry(ARP_INSTANCE *Instance) {
  auto *Entry = static_cast<ARP_CACHE_ENTRY *>(AllocateZeroPool(sizeof(ARP_CACHE_ENTRY)));
  if (Entry == nullptr) return nullptr;
  Entry->Instance = Instance;
  InitializeListHead(&Entry->Link);
  InitializeListHead(&Entry->Waiters);
  return Entry;
}

// Ends one wait and frees its record, which the caller must have unlinked already. The buffer is
// written before the signal, so the requester's notification finds the result there; all zeros
// means no answer. The event is signalled but not closed.
VOID ArpFinishWaiter(ARP_SERVICE *Service, ARP_WAITER *Waiter, const UINT8 *HwAddress) {
  const UINT32 HwSize = Service->SnpMode.HwAddressSize;
  if (HwAddress != nullptr) {
    CopyMem(Waiter->HwAddress, HwAddress, HwSize);
  } else {
    ZeroMem(Waiter->HwAddress, HwSize);
  }
  gBS->SignalEvent(Waiter->Event);
  FreePool(Waiter);
}

// Unlinks and frees an entry from whichever list holds it, failing any remaining waiters. Entry is
// gone afterwards, so loops that call this need the safe list walk or must start again from the
// head.
VOID ArpRemoveEntry(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry) {
  RemoveEntryList(&Entry->Link);
  while (!IsListEmpty(&Entry->Waiters)) {
    LIST_ENTRY *Link = GetFirstNode(&Entry->Waiters);
    RemoveEntryList(Link);
    ArpFinishWaiter(Service, BASE_CR(Link, ARP_WAITER, Link), nullptr);
  }
  FreePool(Entry);
}

// Turns a pending entry into a resolved one, reusing the same record. It moves to the resolved
// list before the waiters are signalled, so the cache already holds the answer when they are told.
// The life comes from the owning instance, which must therefore still exist.
VOID ArpCompletePending(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry, const UINT8 *HwAddress) {
  RemoveEntryList(&Entry->Link);
  Entry->HasHw = TRUE;
  CopyMem(Entry->HwAddress.Addr, HwAddress, Service->SnpMode.HwAddressSize);
  Entry->Life = Entry->Instance->EntryTimeOut;
  Entry->LifeLeft = Entry->Life;
  InsertHeadList(&Service->ResolvedList, &Entry->Link);
  while (!IsListEmpty(&Entry->Waiters)) {
    LIST_ENTRY *Link = GetFirstNode(&Entry->Waiters);
    RemoveEntryList(Link);
    ArpFinishWaiter(Service, BASE_CR(Link, ARP_WAITER, Link), Entry->HwAddress.Addr);
  }
}

EFI_STATUS ArpSendRequest(ARP_SERVICE *Service, const ARP_INSTANCE *Instance,
                          const UINT8 *TargetSw) {
  EFI_STATUS Status = ArpTransmit(Service, ARP_OPCODE_REQUEST, Service->SnpMode.BroadcastAddress.Addr,
                                  Instance->StationAddress, nullptr, TargetSw);
  if (!EFI_ERROR(Status)) Service->Stats.RequestsSent++;
  return Status;
}

// Removes every trace of a child from the cache before it is freed or reset. Its own waiters are
// failed first, on all pending entries, since it may be waiting on an entry another child owns.
VOID ArpDetachInstance(ARP_SERVICE *Service, ARP_INSTANCE *Instance) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Service->PendingList) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    LIST_ENTRY *WaiterLink;
    LIST_ENTRY *WaiterNext;
    LIST_FOR_EACH_SAFE(WaiterLink, WaiterNext, &Entry->Waiters) {
      ARP_WAITER *Waiter = BASE_CR(WaiterLink, ARP_WAITER, Link);
      if (Waiter->Instance != Instance) continue;
      RemoveEntryList(WaiterLink);
      ArpFinishWaiter(Service, Waiter, nullptr);
    }
    if (Entry->Instance != Instance) continue;
    // If others still wait, the request carries on under a new owner. Say A owns an entry that B
    // also waits for: A's wait ends with zeros, and later repeats use the heir's station address.
    // The heir need not be one of the waiters.
    ARP_INSTANCE *Heir = IsListEmpty(&Entry->Waiters) ? nullptr : ArpOtherInstance(Service, Instance);
    if (Heir != nullptr) {
      Entry->Instance = Heir;
    } else {
      ArpRemoveEntry(Service, Entry);
    }
  }
  LIST_ENTRY *Lists[] = {&Service->ResolvedList, &Service->DeniedList};
  for (LIST_ENTRY *List : Lists) {
    LIST_FOR_EACH_SAFE(Link, Next, List) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      if (Entry->Instance == Instance) ArpRemoveEntry(Service, Entry);
    }
  }
  Instance->Configured = FALSE;
}

EFI_STATUS ArpPostReceive(ARP_SERVICE *Service) {
  if (Service->RxPosted) return EFI_SUCCESS;
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = nullptr;
  // Set before the call, because the receive may complete before Receive returns; setting it
  // afterwards could overwrite the cleared flag and stop reception.
  Service->RxPosted = TRUE;
  EFI_STATUS Status = Service->Mnp->Receive(Service->Mnp, &Service->RxToken);
  if (EFI_ERROR(Status)) Service->RxPosted = FALSE;
  return Status;
}

VOID EFIAPI ArpRxNotify(EFI_EVENT Event, VOID *Context) {
  // The work is deferred to the lower TPL_CALLBACK; if it cannot be queued it runs right here, so
  // the frame is not lost.
  if (EFI_ERROR(DpcQueue(TPL_CALLBACK, ArpRxDpc, Context))) ArpRxDpc(Context);
}

// One tick of the service clock, charging a full period to each list. The TPL is raised while the
// lists change and restored before DpcDispatch, so that deferred callbacks run at the timer's own
// level.
VOID EFIAPI ArpTimerNotify(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<ARP_SERVICE *>(Context);
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  ArpRetryPending(Service, ARP_TIMER_INTERVAL);
  ArpAgeList(Service, &Service->ResolvedList, ARP_TIMER_INTERVAL);
  ArpAgeList(Service, &Service->DeniedList, ARP_TIMER_INTERVAL);
  gBS->RestoreTPL(OldTpl);
  // A receive that could not be posted again (MNP out of pool) is retried here.
  if (!Service->RxPosted && !Service->Destroying) ArpPostReceive(Service);
  DpcDispatch();
}

VOID ArpReleaseCache(ARP_SERVICE *Service) {
  LIST_ENTRY *Lists[] = {&Service->PendingList, &Service->ResolvedList, &Service->DeniedList};
  for (LIST_ENTRY *List : Lists) {
    while (!IsListEmpty(List)) {
      ArpRemoveEntry(Service, BASE_CR(GetFirstNode(List), ARP_CACHE_ENTRY, Link));
    }
  }
  // By now ArpServiceRelease has cancelled the tokens, so MNP no longer uses these records.
  // Closing the event before freeing keeps ArpTxDone from running on freed memory.
  while (!IsListEmpty(&Service->TxList)) {
    ARP_TX *Tx = BASE_CR(GetFirstNode(&Service->TxList), ARP_TX, Link);
    RemoveEntryList(&Tx->Link);
    gBS->CloseEvent(Tx->Token.Event);
    FreePool(Tx);
  }
}
