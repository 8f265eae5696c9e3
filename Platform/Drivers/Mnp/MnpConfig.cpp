// Configuration members of EFI_MANAGED_NETWORK_PROTOCOL: mode data, Configure, the multicast
// address mapping and group membership, and the interface receive filters they imply.
#include "MnpImpl.h"

#include "Library/DpcLib.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// UEFI: the EtherType filter is 0 (any) or a type value of at least 1500.
constexpr UINT16 MNP_MIN_PROTOCOL_TYPE = 1500;

// Compares just the interface's HwAddressSize bytes. EFI_MAC_ADDRESS is 32 bytes long, so with a
// 6-byte hardware address the other 26 bytes never decide a match.
BOOLEAN MnpSameMac(const EFI_MAC_ADDRESS *A, const EFI_MAC_ADDRESS *B, UINT32 Size) {
  return CompareMem(A, B, Size) == 0;
}

// Walks the child's own membership records and compares through Ref->Group, since the address is
// stored once, in the shared group. Null means this child has not joined, even if another child of
// the service has.
MNP_GROUP_REF *MnpFindChildGroup(MNP_CHILD *Child, const EFI_MAC_ADDRESS *Address) {
  UINT32 Size = Child->Service->Snp->Mode->HwAddressSize;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Child->Groups) {
    MNP_GROUP_REF *Ref = BASE_CR(Entry, MNP_GROUP_REF, Link);
    if (MnpSameMac(&Ref->Group->Address, Address, Size)) return Ref;
  }
  return nullptr;
}

MNP_GROUP *MnpFindServiceGroup(MNP_SERVICE *Service, const EFI_MAC_ADDRESS *Address) {
  UINT32 Size = Service->Snp->Mode->HwAddressSize;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Groups) {
    MNP_GROUP *Group = BASE_CR(Entry, MNP_GROUP, Link);
    if (MnpSameMac(&Group->Address, Address, Size)) return Group;
  }
  return nullptr;
}

// Drops Child's membership Ref (and the group itself when no child is left in it).
VOID MnpLeaveGroup(MNP_CHILD *Child, MNP_GROUP_REF *Ref) {
  // Service and Group are read out before Ref is freed, because both are still needed for the
  // reference count below.
  MNP_SERVICE *Service = Child->Service;
  MNP_GROUP *Group = Ref->Group;
  RemoveEntryList(&Ref->Link);
  FreePool(Ref);
  // RefCnt holds one reference per member child. With two members the first leave takes it from 2
  // to 1 and the group stays listed; the second takes it to 0, and the group leaves the list and
  // GroupCount together. The interface is not touched here, so callers run MnpApplyReceiveFilters
  // afterwards.
  if (--Group->RefCnt == 0) {
    RemoveEntryList(&Group->Link);
    Service->GroupCount--;
    FreePool(Group);
  }
}

EFI_STATUS MnpJoinGroup(MNP_CHILD *Child, const EFI_MAC_ADDRESS *Address) {
  MNP_SERVICE *Service = Child->Service;
  // A child holds at most one reference to a group; a second join of the same address would
  // otherwise count it twice in RefCnt.
  if (MnpFindChildGroup(Child, Address) != nullptr) return EFI_ALREADY_STARTED;
  // The membership record is allocated before any list changes, so running out of pool at either
  // allocation leaves the child and the service as they were.
  auto *Ref = static_cast<MNP_GROUP_REF *>(AllocateZeroPool(sizeof(MNP_GROUP_REF)));
  if (Ref == nullptr) return EFI_OUT_OF_RESOURCES;
  MNP_GROUP *Group = MnpFindServiceGroup(Service, Address);
  if (Group == nullptr) {
    Group = static_cast<MNP_GROUP *>(AllocateZeroPool(sizeof(MNP_GROUP)));
    if (Group == nullptr) {
      FreePool(Ref);
      return EFI_OUT_OF_RESOURCES;
    }
    // The group keeps its own copy of the address, so the caller's buffer is not referenced after
    // the join.
    CopyMem(&Group->Address, Address, sizeof(EFI_MAC_ADDRESS));
    InsertTailList(&Service->Groups, &Group->Link);
    Service->GroupCount++;
  }
  Group->RefCnt++;
  Ref->Group = Group;
  InsertTailList(&Child->Groups, &Ref->Link);
  return EFI_SUCCESS;
}

// TRUE when a configured child that receives multicast has joined a group.
BOOLEAN MnpMulticastWanted(MNP_SERVICE *Service) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    MNP_CHILD *Child = BASE_CR(Entry, MNP_CHILD, Link);
    if (Child->Configured && Child->ConfigData.EnableMulticastReceive &&
        !IsListEmpty(&Child->Groups)) {
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Returns the mode's broadcast address, replaced by all ones when every used byte is zero and the
// interface type is 1 (Ethernet). A 6-byte address of zeros becomes FF-FF-FF-FF-FF-FF; any nonzero
// byte leaves the address as reported.
EFI_MAC_ADDRESS MnpBroadcastAddress(const EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_MAC_ADDRESS Address = Mode->BroadcastAddress;
  // A size larger than the address array counts as 0, which keeps the loop and the fill inside the
  // array and leaves the address unchanged.
  UINT32 Size = Mode->HwAddressSize <= sizeof(Address.Addr) ? Mode->HwAddressSize : 0;
  BOOLEAN Unset = Size != 0;
  for (UINT32 Index = 0; Index < Size; ++Index) Unset = Unset && Address.Addr[Index] == 0;
  if (Unset && Mode->IfType == 1) SetMem(Address.Addr, Size, 0xFF);
  return Address;
}

// Recomputes the interface's filter from scratch as the union of what the configured children ask
// for. It therefore has to run after each change to a child's configuration or memberships, once
// the lists and flags hold their new state.
EFI_STATUS MnpApplyReceiveFilters(MNP_SERVICE *Service) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Service->Snp;
  const EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
  UINT32 Enable = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Service->Children) {
    const MNP_CHILD *Child = BASE_CR(Entry, MNP_CHILD, Link);
    // An unconfigured child adds nothing, which is why MnpResetChild clears Configured before it
    // calls this function.
    if (!Child->Configured) continue;
    if (Child->ConfigData.EnableUnicastReceive) Enable |= EFI_SIMPLE_NETWORK_RECEIVE_UNICAST;
    if (Child->ConfigData.EnableBroadcastReceive) Enable |= EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST;
    if (Child->ConfigData.EnablePromiscuousReceive) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    }
  }

  // The group list goes to the interface when it fits its filter; otherwise the interface
  // passes all multicast and the children's memberships do the filtering.
  EFI_MAC_ADDRESS List[MAX_MCAST_FILTER_CNT];
  UINTN Count = 0;
  if (MnpMulticastWanted(Service)) {
    UINT32 Mask = Mode->ReceiveFilterMask;
    // The exact list is used only when the groups fit both the interface's limit and the local
    // array. With 10 groups and a MaxMCastFilterCount of 8, Fits is false and one of the wider
    // modes below is chosen.
    BOOLEAN Fits = Service->GroupCount <= Mode->MaxMCastFilterCount &&
                   Service->GroupCount <= MAX_MCAST_FILTER_CNT &&
                   (Mask & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) != 0;
    if (Fits) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST;
      // Copies the groups of the whole service, including those joined by children that have
      // multicast reception off. Fits has already bounded Count by the size of List.
      LIST_FOR_EACH(Entry, &Service->Groups) {
        CopyMem(&List[Count++], &BASE_CR(Entry, MNP_GROUP, Link)->Address,
                sizeof(EFI_MAC_ADDRESS));
      }
    } else if ((Mask & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) != 0) {
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
    } else {
      // Last resort when the interface can neither hold the list nor pass all multicast: full
      // promiscuous reception, which still includes the joined groups.
      Enable |= EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS;
    }
  }
  // An interface that offers no filter settings (mask 0) takes no ReceiveFilters call: it
  // delivers what it delivers, and the children's filters do the rest.
  if (Mode->ReceiveFilterMask == 0) return EFI_SUCCESS;
  // Settings the interface does not offer are dropped, and each offered setting that is not wanted
  // goes into Disable. For a mask of 0x07 and a wanted value of 0x05, Disable becomes 0x02.
  Enable &= Mode->ReceiveFilterMask;
  UINT32 Disable = Mode->ReceiveFilterMask & ~Enable;
  // Without the exact multicast filter the interface's list is cleared, and the call then passes a
  // count of 0 and a null list.
  BOOLEAN ResetList = (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0;
  return Snp->ReceiveFilters(Snp, Enable, Disable, ResetList, ResetList ? 0 : Count,
                             ResetList ? nullptr : List);
}

// Returns a child to its unconfigured state. Both callers, MnpConfigure and MnpDestroyChild, hold
// TPL_NOTIFY and call it only for a configured child.
VOID MnpResetChild(MNP_CHILD *Child) {
  MnpAbortChildTokens(Child);
  MnpFlushRxQueue(Child);
  // MnpLeaveGroup unlinks and frees the first record on each pass, so the loop takes the head
  // afresh instead of stepping from a freed entry.
  while (!IsListEmpty(&Child->Groups)) {
    MnpLeaveGroup(Child, BASE_CR(GetFirstNode(&Child->Groups), MNP_GROUP_REF, Link));
  }
  Child->Configured = FALSE;
  Child->ConfigData = MnpDefaultConfig;
  // Comes last so that the filter is computed without this child's settings and groups.
  MnpApplyReceiveFilters(Child->Service);
}

EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(This);
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_CALLBACK);
  if (MnpConfigData != nullptr) *MnpConfigData = Child->ConfigData;
  if (SnpModeData != nullptr) {
    *SnpModeData = *Child->Service->Snp->Mode;
    // Works on the caller's copy, so the substituted broadcast address never reaches the
    // interface's own mode data.
    SnpModeData->BroadcastAddress = MnpBroadcastAddress(SnpModeData);
  }
  // The output structures are filled in either case; for an unconfigured child the configuration
  // is the default one and the status is EFI_NOT_STARTED.
  EFI_STATUS Status = Child->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
  gBS->RestoreTPL(OldTpl);
  return Status;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This,
                               const EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // The type filter is checked before any state changes, so a refused configuration leaves the
  // child as it was.
  if (MnpConfigData != nullptr && MnpConfigData->ProtocolTypeFilter != 0 &&
      MnpConfigData->ProtocolTypeFilter < MNP_MIN_PROTOCOL_TYPE) {
    return EFI_INVALID_PARAMETER;
  }
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(This);
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  if (MnpConfigData == nullptr) {
    // Null configuration data means reset; for a child that is not configured it succeeds without
    // doing anything.
    if (Child->Configured) MnpResetChild(Child);
  } else {
    // Posted tokens survive a reconfiguration; only queued frames may be dropped.
    if (Child->Configured && MnpConfigData->FlushQueuesOnReset) MnpFlushRxQueue(Child);
    Child->ConfigData = *MnpConfigData;
    Child->Configured = TRUE;
    if (EFI_ERROR(MnpApplyReceiveFilters(Child->Service))) Status = EFI_DEVICE_ERROR;
  }
  gBS->RestoreTPL(OldTpl);
  // Runs queued deferred procedures only after the TPL is restored, so that they do not run at the
  // raised level used for the update.
  DpcDispatch();
  return Status;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                  const EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress) {
  if (This == nullptr || IpAddress == nullptr || MacAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!MNP_CHILD_FROM_PROTOCOL(This)->Configured) return EFI_NOT_STARTED;
  // EFI_IP_ADDRESS is a union, so this byte pointer also reads an IPv4 address, whose four bytes
  // are Ip[0] to Ip[3].
  const UINT8 *Ip = IpAddress->v6.Addr;
  ZeroMem(MacAddress, sizeof(EFI_MAC_ADDRESS));
  if (!Ipv6Flag) {
    // RFC 1112: 01-00-5E followed by the low 23 bits of the group address.
    if ((Ip[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
    MacAddress->Addr[0] = 0x01;
    MacAddress->Addr[1] = 0x00;
    MacAddress->Addr[2] = 0x5E;
    MacAddress->Addr[3] = Ip[1] & 0x7F;
    MacAddress->Addr[4] = Ip[2];
    MacAddress->Addr[5] = Ip[3];
  } else {
    // RFC 2464: 33-33 followed by the low 32 bits of the group address.
    if (Ip[0] != 0xFF) return EFI_INVALID_PARAMETER;
    MacAddress->Addr[0] = 0x33;
    MacAddress->Addr[1] = 0x33;
    // For ff02::1:ff00:1234 the last four bytes are FF 00 12 34, which gives 33-33-FF-00-12-34.
    CopyMem(&MacAddress->Addr[2], &Ip[12], 4);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                            const EFI_MAC_ADDRESS *MacAddress) {
  if (This == nullptr || (JoinFlag && MacAddress == nullptr)) return EFI_INVALID_PARAMETER;
  // The lowest bit of the first byte marks a group address. Unicast addresses are refused for
  // joining and for leaving.
  if (MacAddress != nullptr && (MacAddress->Addr[0] & 0x01) == 0) return EFI_INVALID_PARAMETER;
  MNP_CHILD *Child = MNP_CHILD_FROM_PROTOCOL(This);
  EFI_TPL OldTpl = MnpRaiseTpl(TPL_NOTIFY);
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Child->Configured) {
    Status = EFI_NOT_STARTED;
  } else if (JoinFlag) {
    Status = MnpJoinGroup(Child, MacAddress);
  } else if (MacAddress != nullptr) {
    MNP_GROUP_REF *Ref = MnpFindChildGroup(Child, MacAddress);
    if (Ref == nullptr) {
      Status = EFI_NOT_FOUND;
    } else {
      MnpLeaveGroup(Child, Ref);
    }
  } else {
    // Leaving without an address drops all of the child's memberships, and succeeds if there are
    // none.
    while (!IsListEmpty(&Child->Groups)) {
      MnpLeaveGroup(Child, BASE_CR(GetFirstNode(&Child->Groups), MNP_GROUP_REF, Link));
    }
  }
  // The filter is recomputed only after a successful change. EFI_DEVICE_ERROR thus means that the
  // membership lists have changed but the interface did not accept the new filter.
  if (!EFI_ERROR(Status) && EFI_ERROR(MnpApplyReceiveFilters(Child->Service))) {
    Status = EFI_DEVICE_ERROR;
  }
  gBS->RestoreTPL(OldTpl);
  return Status;
}
