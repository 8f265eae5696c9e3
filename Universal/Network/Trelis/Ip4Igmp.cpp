// IGMP state of a service: the groups joined by its instances (and the all-systems group of
// the service itself), membership reports and leaves, received queries and reports, and the
// per-tick report timers.
#include "Ip4Igmp.h"

#include "Ip4Impl.h"

namespace {

// Size of a NetBuf that carries one IGMP message behind room for the IPv4 header.
constexpr UINT32 IGMP_PACKET_SIZE = IP4_PACKET_HEAD_ROOM + sizeof(IgmpHead);

// A new group record with one join, not listed yet (null on exhausted memory).
IgmpGroup *IgmpGroupCreate(UINT32 Address, INTN DelayTime, BOOLEAN ReportByUs) {
  // The zeroed record has an all-zero Mac, so the caller must fill it through MulticastMac before
  // the record is listed; MacSharedByOtherGroup compares the Mac of every listed group.
  auto *Group = static_cast<IgmpGroup *>(AllocateZeroPool(sizeof(IgmpGroup)));
  if (Group == nullptr) return nullptr;
  InitializeListHead(&Group->Link);
  Group->RefCnt = 1;
  Group->Address = Address;
  Group->DelayTime = DelayTime;
  Group->ReportByUs = ReportByUs;
  return Group;
}

// TRUE when a listed group other than Group maps to the same multicast MAC.
BOOLEAN MacSharedByOtherGroup(IgmpServiceData *State, const IgmpGroup *Group, UINT32 MacSize) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &State->Groups) {
    const IgmpGroup *Other = BASE_CR(Link, IgmpGroup, Link);
    if (Other != Group && CompareMem(&Other->Mac, &Group->Mac, MacSize) == 0) return TRUE;
  }
  return FALSE;
}

// A query (Message in wire order): version-1 detection and the report delays of the groups it
// names.
VOID IgmpHandleQuery(IgmpServiceData *State, const IgmpHead &Message) {
  UINT32 ResponseTime = Message.MaxRespTime;
  // A zero response time marks a version-1 query. It restarts the timer that makes IgmpSendReport
  // choose version 1 and keeps IgmpLeave silent.
  if (ResponseTime == 0) {
    State->V1RouterTimer = IGMP_V1_ROUTER_PRESENT_TIMEOUT;
    ResponseTime = IGMP_V1_QUERY_RESPONSE_TIME;
  }
  // Response times are in tenths of a second and ticks are seconds, so 100 becomes 10 ticks.
  INTN Delay = (INTN)(ResponseTime / 10);
  UINT32 Queried = NTOHL(Message.Group);
  if (Queried == IGMP_ALL_SYSTEMS_GROUP) return;

  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &State->Groups) {
    IgmpGroup *Group = BASE_CR(Link, IgmpGroup, Link);
    if (Queried != IP4_ADDRESS_ANY && Group->Address != Queried) continue;
    // A query can only bring a pending report forward: with Delay 5, a report due in 3 ticks stays
    // at 3 and one due in 8 moves to 5.
    if (Group->DelayTime == 0 || Group->DelayTime > Delay) {
      // A response time below 10 divides to 0, which would mean no report pending, so it is raised
      // to one tick.
      Group->DelayTime = Delay != 0 ? Delay : 1;
    }
  }
}

// Another member's report (Message in wire order) answers for this host.
VOID IgmpHandleReport(IgmpServiceData *State, const IgmpHead &Message) {
  IgmpGroup *Group = IgmpFindGroup(State, NTOHL(Message.Group));
  // Only a pending report is cancelled. Clearing ReportByUs also means that the last IgmpLeave
  // sends no leave message, unless a later report from this host sets it again.
  if (Group != nullptr && Group->DelayTime > 0) {
    Group->DelayTime = 0;
    Group->ReportByUs = FALSE;
  }
}

}  // namespace

EFI_STATUS MulticastMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Address, EFI_MAC_ADDRESS *Mac) {
  EFI_IP_ADDRESS Group = {};
  Group.v4 = Ip4AddressFromHost(Address);
  return Mnp->McastIpToMac(Mnp, FALSE, &Group, Mac);
}

EFI_STATUS IgmpInit(Ip4Service *Service) {
  // Delay 0 and ReportByUs FALSE create the record with no report pending and no leave message
  // due.
  IgmpGroup *Group = IgmpGroupCreate(IGMP_ALL_SYSTEMS_GROUP, 0, FALSE);
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Service->Mnp;
  EFI_STATUS Status = MulticastMac(Mnp, Group->Address, &Group->Mac);
  if (!EFI_ERROR(Status)) {
    Status = Mnp->Groups(Mnp, TRUE, &Group->Mac);
    // The filter already holds this MAC, which is the state wanted here.
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  InsertHeadList(&Service->IgmpState.Groups, &Group->Link);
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

EFI_STATUS IgmpJoin(Ip4Instance *Instance, UINT32 Address) {
  Ip4Service *Service = Instance->Service;
  IgmpGroup *Group = IgmpFindGroup(&Service->IgmpState, Address);
  if (Group != nullptr) {
    // The joining instance is not recorded, so each successful join needs its own IgmpLeave or the
    // group stays listed.
    Group->RefCnt++;
    return EFI_SUCCESS;
  }

  Group = IgmpGroupCreate(Address, IGMP_JOIN_REPORT_DELAY, TRUE);
  if (Group == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Service->Mnp;
  EFI_STATUS Status = MulticastMac(Mnp, Address, &Group->Mac);
  if (!EFI_ERROR(Status)) Status = IgmpSendReport(Service, Address);
  if (!EFI_ERROR(Status)) {
    Status = Mnp->Groups(Mnp, TRUE, &Group->Mac);
    if (Status == EFI_ALREADY_STARTED) Status = EFI_SUCCESS;
  }
  if (EFI_ERROR(Status)) {
    FreePool(Group);
    return Status;
  }
  // Listing comes last, so a failure above has only the unlisted record to free.
  InsertHeadList(&Service->IgmpState.Groups, &Group->Link);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpLeave(Ip4Instance *Instance, UINT32 Address) {
  Ip4Service *Service = Instance->Service;
  IgmpServiceData *State = &Service->IgmpState;
  IgmpGroup *Group = IgmpFindGroup(State, Address);
  if (Group == nullptr) return EFI_NOT_FOUND;
  if (--Group->RefCnt > 0) return EFI_SUCCESS;

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Service->Mnp;
  // Removing a shared MAC from the filter would also stop reception for the other group. Group
  // itself is still listed here, which is why the helper skips it.
  if (!MacSharedByOtherGroup(State, Group, Service->SnpMode.HwAddressSize)) {
    EFI_STATUS Status = Mnp->Groups(Mnp, FALSE, &Group->Mac);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
      // Restores the join just dropped (0 back to 1), so the group stays valid and the leave can
      // be tried again.
      Group->RefCnt++;
      return Status;
    }
  }
  if (Group->ReportByUs && State->V1RouterTimer == 0) {
    // The status is not checked: the group is freed even if the leave message cannot be sent.
    IgmpSendMessage(Service, IGMP_ALL_ROUTERS_GROUP, IGMP_TYPE_LEAVE_GROUP, Address);
  }
  RemoveEntryList(&Group->Link);
  FreePool(Group);
  return EFI_SUCCESS;
}

EFI_STATUS IgmpSendMessage(Ip4Service *Service, UINT32 Destination, UINT8 Type, UINT32 Group) {
  NetBuf *Packet = NetBufCreate(IGMP_PACKET_SIZE);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  NetBufReserveHead(Packet, IP4_PACKET_HEAD_ROOM);
  auto *Message = reinterpret_cast<IgmpHead *>(NetBufGrow(Packet, sizeof(IgmpHead), FALSE));
  Message->Type = Type;
  Message->MaxRespTime = 0;
  Message->Checksum = 0;
  Message->Group = HTONL(Group);
  // The field must be zero while summing. With the complement stored, the sum over the whole
  // message is 0xFFFF, the value IgmpInput tests for.
  Message->Checksum = (UINT16)~NetBlockSum16(reinterpret_cast<UINT8 *>(Message), sizeof(IgmpHead));

  EFI_IP4_HEADER Head = {};
  Head.TypeOfService = 0;
  // TTL 1 keeps the message on the local link, since routers do not forward it.
  Head.TimeToLive = 1;
  Head.Protocol = IP4_PROTOCOL_IGMP;
  Head.Fragmentation = 0;
  Ip4HeaderSetDestination(&Head, Destination);
  Ip4HeaderSetSource(&Head, IP4_ADDRESS_ANY);
  EFI_STATUS Status = SendDatagram(Service, nullptr, Packet, &Head, IGMP_ROUTER_ALERT_OPTION,
                                   sizeof(IGMP_ROUTER_ALERT_OPTION), IP4_ADDRESS_ANY,
                                   Ip4ReleaseSentPacket, nullptr);
  if (EFI_ERROR(Status)) NetBufRelease(Packet);
  return Status;
}

EFI_STATUS IgmpSendReport(Ip4Service *Service, UINT32 Group) {
  UINT8 Type = Service->IgmpState.V1RouterTimer > 0 ? IGMP_TYPE_V1_MEMBERSHIP_REPORT
                                                     : IGMP_TYPE_V2_MEMBERSHIP_REPORT;
  return IgmpSendMessage(Service, Group, Type, Group);
}

EFI_STATUS IgmpInput(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet) {
  // The length test guarantees that the copy below fills all of Message. The checksum covers the
  // whole packet, including any bytes after the 8-byte message.
  if (Packet->TotalSize < sizeof(IgmpHead) || NetBufSum16(Packet) != 0xFFFF) {
    Service->ControlStatistics.IgmpMalformed++;
    NetBufRelease(Packet);
    return EFI_INVALID_PARAMETER;
  }
  IgmpHead Message;
  NetBufCopyOut(Packet, 0, sizeof(Message), reinterpret_cast<UINT8 *>(&Message));
  switch (Message.Type) {
    case IGMP_TYPE_MEMBERSHIP_QUERY:
      IgmpHandleQuery(&Service->IgmpState, Message);
      break;
    case IGMP_TYPE_V1_MEMBERSHIP_REPORT:
    case IGMP_TYPE_V2_MEMBERSHIP_REPORT:
      IgmpHandleReport(&Service->IgmpState, Message);
      break;
    // Other types, such as another host's leave, are ignored but still count as success.
    default:
      break;
  }
  NetBufRelease(Packet);
  return EFI_SUCCESS;
}

VOID IgmpTick(Ip4Service *Service) {
  IgmpServiceData *State = &Service->IgmpState;
  // The timer counts down before the reports go out, so in the tick where it reaches 0 they are
  // already version 2.
  if (State->V1RouterTimer > 0) State->V1RouterTimer--;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &State->Groups) {
    IgmpGroup *Group = BASE_CR(Link, IgmpGroup, Link);
    // A delay of 0 is skipped without being decremented; 2 drops to 1 and waits; 1 drops to 0 and
    // the report is sent now.
    if (Group->DelayTime <= 0 || --Group->DelayTime > 0) continue;
    IgmpSendReport(Service, Group->Address);
    Group->ReportByUs = TRUE;
  }
}

VOID IgmpClean(Ip4Service *Service) {
  LIST_ENTRY *Groups = &Service->IgmpState.Groups;
  while (!IsListEmpty(Groups)) {
    // Records are freed whatever their RefCnt, so no IgmpGroup pointer may be used afterwards. The
    // list ends up empty, and a second call does nothing.
    FreePool(BASE_CR(NetListTakeFirst(Groups), IgmpGroup, Link));
  }
}
