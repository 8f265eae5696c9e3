// IGMP state of a service: the all-systems group joined at creation and the per-tick aging.
#include "Ip4Igmp.h"

#include "Ip4Impl.h"

EFI_STATUS MulticastMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Address, EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Group = {};
  Group.v4 = Ip4AddressFromHost(Address);
  return Mnp->McastIpToMac(Mnp, FALSE, &Group, Mac);
}

EFI_STATUS IgmpInit(Ip4Service *Service) {
  IgmpServiceData *State = &Service->IgmpState;
  auto *Group = static_cast<IgmpGroup *>(AllocatePool(sizeof(IgmpGroup)));
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(&Group->Link);
  Group->RefCnt = 1;
  Group->Address = IGMP_ALL_SYSTEMS_GROUP;
  Group->DelayTime = 0;
  Group->ReportByUs = FALSE;
  ZeroMem(&Group->Mac, sizeof(Group->Mac));

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Service->Mnp;
  EFI_STATUS Status = MulticastMac(Mnp, Group->Address, &Group->Mac);
  if (!EFI_ERROR(Status)) {
    Status = Mnp->Groups(Mnp, TRUE, &Group->Mac);
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&State->Groups, &Group->Link);
  return EFI_SUCCESS;
}

IgmpGroup *IgmpFindGroup(IgmpServiceData *State, UINT32 Address) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &State->Groups) {
    IgmpGroup *Group = BASE_CR(Link, IgmpGroup, Link);
    if (Group->Address == Address) return Group;
  }
  return nullptr;
}

// Report timers of groups are started by joins and by received queries; both arrive together
// with the report sending of the group operations. Until then only the version-1 querier timer
// runs down.
VOID IgmpTick(Ip4Service *Service) {
  IgmpServiceData *State = &Service->IgmpState;
  if (State->V1RouterTimer > 0) State->V1RouterTimer--;
}

VOID IgmpClean(Ip4Service *Service) {
  LIST_ENTRY *Groups = &Service->IgmpState.Groups;
  while (!IsListEmpty(Groups)) {
    FreePool(BASE_CR(NetListTakeFirst(Groups), IgmpGroup, Link));
  }
}
