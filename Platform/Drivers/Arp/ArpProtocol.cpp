// The members of EFI_ARP_PROTOCOL: argument checks, TPL and statuses around the service cache.
#include "ArpImpl.h"

#include "Library/DpcLib.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// The smallest EtherType; SwAddressType values below it are lengths, not protocol types.
constexpr UINT16 ARP_MIN_SW_TYPE = 0x0600;

BOOLEAN ArpIsBroadcastSw(const UINT8 *SwAddress) {
  return SwAddress[0] == 0xFF && SwAddress[1] == 0xFF && SwAddress[2] == 0xFF &&
         SwAddress[3] == 0xFF;
}

BOOLEAN ArpIsMulticastSw(const UINT8 *SwAddress) { return (SwAddress[0] & 0xF0) == 0xE0; }

// TRUE when Entry matches the Find/Delete key (null key: every entry).
BOOLEAN ArpEntryMatches(const ARP_SERVICE *Service, const ARP_CACHE_ENTRY *Entry,
                        BOOLEAN BySwAddress, const VOID *AddressBuffer) {
  if (AddressBuffer == nullptr) return TRUE;
  if (BySwAddress) {
    // An entry that lacks the kind of address being searched for never matches. Without the HasSw
    // test, a deny entry added by hardware address alone would be compared through a SwAddress
    // that ArpAdd did not fill.
    return Entry->HasSw && CompareMem(Entry->SwAddress, AddressBuffer, ARP_IPV4_LENGTH) == 0;
  }
  // A hardware key is compared over HwAddressSize bytes, 6 on Ethernet, so AddressBuffer must hold
  // at least that many. The unused tail of EFI_MAC_ADDRESS plays no part.
  return Entry->HasHw &&
         CompareMem(Entry->HwAddress.Addr, AddressBuffer, Service->SnpMode.HwAddressSize) == 0;
}

// The resolved or denied entry that an Add for (Sw, Hw) would collide with.
ARP_CACHE_ENTRY *ArpFindForAdd(ARP_SERVICE *Service, const UINT8 *Sw, const UINT8 *Hw) {
  LIST_ENTRY *Lists[] = {&Service->ResolvedList, &Service->DeniedList};
  for (LIST_ENTRY *List : Lists) {
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, List) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      // The protocol address is the key when there is one; Hw is used only for a deny entry given
      // by hardware address alone. So a known IP with a new MAC collides, while a new IP with a
      // MAC already in the cache does not.
      if (ArpEntryMatches(Service, Entry, Sw != nullptr, Sw != nullptr ? Sw : Hw)) return Entry;
    }
  }
  return nullptr;
}

UINT32 ArpFindEntryLength(const ARP_SERVICE *Service) {
  // With the 12-byte header of the UEFI definition and a 6-byte hardware address this is 12 + 4 +
  // 6 = 22, rounded up to 24. The rounding keeps the UINT32 Size of each following record aligned
  // when ArpFind lays records end to end.
  UINT32 Length = sizeof(EFI_ARP_FIND_DATA) + ARP_IPV4_LENGTH + Service->SnpMode.HwAddressSize;
  return ALIGN_VALUE(Length, 4u);
}

VOID ArpFillFindData(const ARP_SERVICE *Service, const ARP_CACHE_ENTRY *Entry, BOOLEAN Denied,
                     UINT8 *Out, UINT32 EntryLength) {
  auto *Data = reinterpret_cast<EFI_ARP_FIND_DATA *>(Out);
  Data->Size = EntryLength;
  Data->DenyFlag = Denied;
  Data->StaticFlag = Entry->Static;
  Data->HwAddressType = ARP_HW_TYPE_ETHERNET;
  Data->SwAddressType = ARP_IPV4_TYPE;
  Data->HwAddressLength = static_cast<UINT8>(Service->SnpMode.HwAddressSize);
  Data->SwAddressLength = ARP_IPV4_LENGTH;
  // The hardware address starts 4 bytes after the protocol address even when the entry has just
  // one of them. The missing one keeps the zeros of the AllocateZeroPool buffer that ArpFind
  // passes in.
  UINT8 *Addresses = Out + sizeof(EFI_ARP_FIND_DATA);
  if (Entry->HasSw) CopyMem(Addresses, Entry->SwAddress, ARP_IPV4_LENGTH);
  if (Entry->HasHw) {
    CopyMem(Addresses + ARP_IPV4_LENGTH, Entry->HwAddress.Addr, Service->SnpMode.HwAddressSize);
  }
}

// Starts (or joins) the resolution of Sw for Instance. EFI_NOT_READY, or
// EFI_OUT_OF_RESOURCES with nothing left behind.
EFI_STATUS ArpStartResolution(ARP_SERVICE *Service, ARP_INSTANCE *Instance, const UINT8 *Sw,
                              EFI_EVENT ResolvedEvent, VOID *TargetHwAddress) {
  // The waiter is allocated before the cache is touched, so running out of pool at this point
  // needs no undo.
  ARP_WAITER *Waiter = nullptr;
  if (ResolvedEvent != nullptr) {
    Waiter = static_cast<ARP_WAITER *>(AllocateZeroPool(sizeof(ARP_WAITER)));
    if (Waiter == nullptr) return EFI_OUT_OF_RESOURCES;
    Waiter->Instance = Instance;
    Waiter->Event = ResolvedEvent;
    Waiter->HwAddress = TargetHwAddress;
  }
  // A second request for an address joins the entry that is already pending: nothing is sent for
  // it here, and the retry count and interval stay those of the child that asked first.
  ARP_CACHE_ENTRY *Entry = ArpFindBySw(&Service->PendingList, Sw);
  if (Entry == nullptr) {
    Entry = ArpNewEntry(Instance);
    if (Entry == nullptr) {
      FreePool(Waiter);
      return EFI_OUT_OF_RESOURCES;
    }
    Entry->HasSw = TRUE;
    CopyMem(Entry->SwAddress, Sw, ARP_IPV4_LENGTH);
    Entry->RetriesLeft = Instance->RetryCount;
    Entry->RetryInterval = Instance->RetryTimeOut;
    // The first request goes out below at once, so the first retry is due one full interval later.
    Entry->RetryLeft = Instance->RetryTimeOut;
    InsertTailList(&Service->PendingList, &Entry->Link);
    // A packet MNP refuses now is sent again by the retries.
    ArpSendRequest(Service, Instance, Sw);
  }
  if (Waiter != nullptr) InsertTailList(&Entry->Waiters, &Waiter->Link);
  return EFI_NOT_READY;
}

// Cancels Instance's waits matching (Sw, ResolvedEvent) on one pending Entry. Returns TRUE
// when something was cancelled.
BOOLEAN ArpCancelOnEntry(ARP_SERVICE *Service, ARP_INSTANCE *Instance, ARP_CACHE_ENTRY *Entry,
                         EFI_EVENT ResolvedEvent) {
  BOOLEAN Cancelled = FALSE;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  // The next link is read in advance because ArpFinishWaiter frees the waiter that holds the
  // current one.
  LIST_FOR_EACH_SAFE(Link, Next, &Entry->Waiters) {
    ARP_WAITER *Waiter = BASE_CR(Link, ARP_WAITER, Link);
    // Several children can wait on one entry. Waits of the others are left alone, and as long as
    // one remains the list is not empty and the request goes on.
    if (Waiter->Instance != Instance) continue;
    if (ResolvedEvent != nullptr && Waiter->Event != ResolvedEvent) continue;
    RemoveEntryList(Link);
    ArpFinishWaiter(Service, Waiter, nullptr);
    Cancelled = TRUE;
  }
  // Nobody waits any more: the request itself stops (its own requester may also stop a
  // request it started without an event).
  BOOLEAN OwnOrphan = ResolvedEvent == nullptr && Entry->Instance == Instance;
  // An entry whose list was empty from the start, as after a request without an event, is removed
  // only through OwnOrphan. A cancel from another child, or one that names an event, leaves it
  // running and returns FALSE.
  if (IsListEmpty(&Entry->Waiters) && (Cancelled || OwnOrphan)) {
    ArpRemoveEntry(Service, Entry);
    Cancelled = TRUE;
  }
  return Cancelled;
}

}  // namespace

EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, const EFI_ARP_CONFIG_DATA *ConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (ConfigData != nullptr) {
    if (ConfigData->SwAddressLength == 0 || ConfigData->StationAddress == nullptr ||
        ConfigData->SwAddressType < ARP_MIN_SW_TYPE) {
      return EFI_INVALID_PARAMETER;
    }
    // The type is tested before the exact length, so type 0x86DD with length 16 gives
    // EFI_UNSUPPORTED and not EFI_INVALID_PARAMETER.
    if (ConfigData->SwAddressType != ARP_IPV4_TYPE) return EFI_UNSUPPORTED;
    if (ConfigData->SwAddressLength != ARP_IPV4_LENGTH) return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(This);
  ARP_SERVICE *Service = Instance->Service;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  if (ConfigData == nullptr) {
    // Resetting a child that is not configured does nothing and still succeeds.
    if (Instance->Configured) ArpDetachInstance(Service, Instance);
  } else if (Instance->Configured &&
             CompareMem(Instance->StationAddress, ConfigData->StationAddress, ARP_IPV4_LENGTH) !=
                 0) {
    // Moving to another station address takes a reset with null ConfigData first. Configuring
    // again with the same address is allowed and replaces only the timing values; the cache is not
    // touched.
    Status = EFI_ACCESS_DENIED;
  } else {
    CopyMem(Instance->StationAddress, ConfigData->StationAddress, ARP_IPV4_LENGTH);
    Instance->EntryTimeOut =
        ConfigData->EntryTimeOut != 0 ? ConfigData->EntryTimeOut : ARP_DEFAULT_ENTRY_TIMEOUT;
    Instance->RetryCount =
        ConfigData->RetryCount != 0 ? ConfigData->RetryCount : ARP_DEFAULT_RETRY_COUNT;
    Instance->RetryTimeOut =
        ConfigData->RetryTimeOut != 0 ? ConfigData->RetryTimeOut : ARP_DEFAULT_RETRY_INTERVAL;
    Instance->Configured = TRUE;
  }
  // The TPL is lowered first so that the notify functions of signalled waiters can run;
  // DpcDispatch then runs the procedures queued by that time before the caller gets control back.
  gBS->RestoreTPL(OldTpl);
  DpcDispatch();
  return Status;
}

EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, const VOID *TargetSwAddress,
                         const VOID *TargetHwAddress, UINT32 TimeoutValue, BOOLEAN Overwrite) {
  if (This == nullptr || (TargetSwAddress == nullptr && TargetHwAddress == nullptr) ||
      (!DenyFlag && (TargetSwAddress == nullptr || TargetHwAddress == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(This);
  ARP_SERVICE *Service = Instance->Service;
  const auto *Sw = static_cast<const UINT8 *>(TargetSwAddress);
  const auto *Hw = static_cast<const UINT8 *>(TargetHwAddress);
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  ARP_CACHE_ENTRY *Existing = Instance->Configured ? ArpFindForAdd(Service, Sw, Hw) : nullptr;
  ARP_CACHE_ENTRY *Entry = nullptr;
  if (!Instance->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (Existing != nullptr && !Overwrite) {
    Status = EFI_ACCESS_DENIED;
  } else {
    // The new entry is allocated before the existing one is removed, so a failure here leaves the
    // old mapping in place.
    Entry = ArpNewEntry(Instance);
    if (Entry == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (Entry != nullptr) {
    if (Existing != nullptr) ArpRemoveEntry(Service, Existing);
    Entry->HasSw = Sw != nullptr;
    Entry->HasHw = Hw != nullptr;
    if (Sw != nullptr) CopyMem(Entry->SwAddress, Sw, ARP_IPV4_LENGTH);
    if (Hw != nullptr) CopyMem(Entry->HwAddress.Addr, Hw, Service->SnpMode.HwAddressSize);
    Entry->Static = TimeoutValue == 0;
    // Life keeps the initial value beside the running LifeLeft because ArpFind copies it back on
    // Refresh. The unit is 100 ns, so a TimeoutValue of 10,000,000 is one second.
    Entry->Life = TimeoutValue;
    Entry->LifeLeft = TimeoutValue;
    InsertHeadList(DenyFlag ? &Service->DeniedList : &Service->ResolvedList, &Entry->Link);
    // A deny entry made from a hardware address alone has no protocol address to look up, so it
    // leaves pending requests as they are.
    ARP_CACHE_ENTRY *Pending = Sw != nullptr ? ArpFindBySw(&Service->PendingList, Sw) : nullptr;
    if (Pending != nullptr) {
      if (DenyFlag) {
        // The removal signals the waiters with a zeroed address, so a denied request ends now
        // instead of running through its retries.
        ArpRemoveEntry(Service, Pending);
      } else {
        // This fills and signals the waiters, but it also moves Pending to the resolved list,
        // where it would be a second entry for the same address. No waiter is left by the time it
        // is removed, so nobody receives zeros.
        ArpCompletePending(Service, Pending, Hw);
        // The answer came from Add: the new entry already holds it.
        ArpRemoveEntry(Service, Pending);
      }
    }
  }
  gBS->RestoreTPL(OldTpl);
  DpcDispatch();
  return Status;
}

EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, const VOID *AddressBuffer,
                          UINT32 *EntryLength, UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries,
                          BOOLEAN Refresh) {
  if (This == nullptr || (EntryLength == nullptr && EntryCount == nullptr && !Refresh)) {
    return EFI_INVALID_PARAMETER;
  }
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(This);
  ARP_SERVICE *Service = Instance->Service;
  // From here on a failing call leaves *Entries null. The EFI_INVALID_PARAMETER return above does
  // not touch it.
  if (Entries != nullptr) *Entries = nullptr;
  if (!Instance->Configured) return EFI_NOT_STARTED;

  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  LIST_ENTRY *Lists[] = {&Service->ResolvedList, &Service->DeniedList};
  UINT32 Count = 0;
  for (LIST_ENTRY *List : Lists) {
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, List) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      if (!ArpEntryMatches(Service, Entry, BySwAddress, AddressBuffer)) continue;
      ++Count;
      // The life is renewed during the count, so a refresh holds even when the buffer allocation
      // below fails.
      if (Refresh) Entry->LifeLeft = Entry->Life;
    }
  }
  const UINT32 Length = ArpFindEntryLength(Service);
  EFI_STATUS Status = Count == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
  UINT8 *Buffer = nullptr;
  if (Count != 0 && Entries != nullptr) {
    Buffer = static_cast<UINT8 *>(AllocateZeroPool(static_cast<UINTN>(Count) * Length));
    if (Buffer == nullptr) Status = EFI_OUT_OF_RESOURCES;
  }
  if (Buffer != nullptr) {
    UINT8 *Out = Buffer;
    // The buffer has room for exactly Count records. The second walk meets the same entries as the
    // first because the TPL stays raised across both.
    for (LIST_ENTRY *List : Lists) {
      LIST_ENTRY *Link;
      LIST_FOR_EACH(Link, List) {
        ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
        if (!ArpEntryMatches(Service, Entry, BySwAddress, AddressBuffer)) continue;
        ArpFillFindData(Service, Entry, List == &Service->DeniedList, Out, Length);
        Out += Length;
      }
    }
    *Entries = reinterpret_cast<EFI_ARP_FIND_DATA *>(Buffer);
  }
  gBS->RestoreTPL(OldTpl);
  if (EFI_ERROR(Status)) Count = 0;
  if (EntryLength != nullptr) *EntryLength = Count != 0 ? Length : 0;
  if (EntryCount != nullptr) *EntryCount = Count;
  return Status;
}

EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress,
                            const VOID *AddressBuffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(This);
  ARP_SERVICE *Service = Instance->Service;
  if (!Instance->Configured) return EFI_NOT_STARTED;
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  UINT32 Removed = 0;
  // Pending requests are not searched, so a resolution that is under way survives a delete and may
  // bring the address back.
  LIST_ENTRY *Lists[] = {&Service->ResolvedList, &Service->DeniedList};
  for (LIST_ENTRY *List : Lists) {
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Link, Next, List) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      if (!ArpEntryMatches(Service, Entry, BySwAddress, AddressBuffer)) continue;
      ArpRemoveEntry(Service, Entry);
      ++Removed;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Removed != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(This);
  ARP_SERVICE *Service = Instance->Service;
  if (!Instance->Configured) return EFI_NOT_STARTED;
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  UINT32 Removed = 0;
  LIST_ENTRY *Lists[] = {&Service->ResolvedList, &Service->DeniedList};
  for (LIST_ENTRY *List : Lists) {
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Link, Next, List) {
      ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
      // This spares static deny entries as well as static resolved ones. A cache that holds
      // nothing else gives EFI_NOT_FOUND.
      if (Entry->Static) continue;
      ArpRemoveEntry(Service, Entry);
      ++Removed;
    }
  }
  gBS->RestoreTPL(OldTpl);
  return Removed != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, const VOID *TargetSwAddress,
                             EFI_EVENT ResolvedEvent, VOID *TargetHwAddress) {
  if (This == nullptr || TargetHwAddress == nullptr) return EFI_INVALID_PARAMETER;
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(This);
  ARP_SERVICE *Service = Instance->Service;
  if (!Instance->Configured) return EFI_NOT_STARTED;
  const UINT32 HwSize = Service->SnpMode.HwAddressSize;
  const auto *Sw = static_cast<const UINT8 *>(TargetSwAddress);
  // Neither a null nor a broadcast target needs the cache, so both are answered before the TPL is
  // raised. TargetHwAddress must have room for HwAddressSize bytes.
  if (Sw == nullptr || ArpIsBroadcastSw(Sw)) {
    CopyMem(TargetHwAddress, Service->SnpMode.BroadcastAddress.Addr, HwSize);
    return EFI_SUCCESS;
  }
  if (ArpIsMulticastSw(Sw)) {
    EFI_IP_ADDRESS Group = {};
    CopyMem(Group.v4.Addr, Sw, ARP_IPV4_LENGTH);
    // The local copy keeps the caller's buffer unchanged when McastIpToMac fails, and limits the
    // write on success to HwSize bytes instead of a whole EFI_MAC_ADDRESS.
    EFI_MAC_ADDRESS Mac = {};
    EFI_STATUS Status = Service->Mnp->McastIpToMac(Service->Mnp, FALSE, &Group, &Mac);
    if (!EFI_ERROR(Status)) CopyMem(TargetHwAddress, Mac.Addr, HwSize);
    return Status;
  }

  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  EFI_STATUS Status;
  ARP_CACHE_ENTRY *Entry = ArpFindBySw(&Service->ResolvedList, Sw);
  // The deny list is asked before the resolved entry is used, so a denied protocol address is
  // refused even when its hardware address is known.
  if (ArpIsDenied(Service, Sw, nullptr)) {
    Status = EFI_ACCESS_DENIED;
  } else if (Entry != nullptr) {
    CopyMem(TargetHwAddress, Entry->HwAddress.Addr, HwSize);
    Status = EFI_SUCCESS;
  } else {
    Status = ArpStartResolution(Service, Instance, Sw, ResolvedEvent, TargetHwAddress);
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, const VOID *TargetSwAddress,
                            EFI_EVENT ResolvedEvent) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ARP_INSTANCE *Instance = ARP_INSTANCE_FROM_PROTOCOL(This);
  ARP_SERVICE *Service = Instance->Service;
  if (!Instance->Configured) return EFI_NOT_STARTED;
  const auto *Sw = static_cast<const UINT8 *>(TargetSwAddress);
  BOOLEAN Found = FALSE;
  EFI_TPL OldTpl = ArpRaiseTpl(TPL_NOTIFY);
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  // ArpCancelOnEntry may free the entry, hence the loop form that reads the next link first.
  LIST_FOR_EACH_SAFE(Link, Next, &Service->PendingList) {
    ARP_CACHE_ENTRY *Entry = BASE_CR(Link, ARP_CACHE_ENTRY, Link);
    if (Sw != nullptr && CompareMem(Entry->SwAddress, Sw, ARP_IPV4_LENGTH) != 0) continue;
    if (ArpCancelOnEntry(Service, Instance, Entry, ResolvedEvent)) Found = TRUE;
  }
  gBS->RestoreTPL(OldTpl);
  DpcDispatch();
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}
