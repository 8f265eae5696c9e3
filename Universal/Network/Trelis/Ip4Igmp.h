// IGMP: the multicast groups of one service, shared by all its instances.
//
// IGMP version 2 (RFC 2236) with version-1 compatibility (RFC 1112). The service joins the
// all-systems group 224.0.0.1 when it is made; instances join and leave further groups through
// Groups() of EFI_IP4_PROTOCOL. Groups are reference counted per service, programmed into the
// MNP multicast filter, and reported with the router alert option; received queries schedule
// reports and other hosts' reports cancel pending ones. All at TPL_CALLBACK.
#pragma once

#include "Ip4Common.h"
#include "Wire/Igmp.h"

// Ticks (seconds) of the second, unsolicited report that follows a join.
inline constexpr INTN IGMP_JOIN_REPORT_DELAY = IGMP_UNSOLICITED_REPORT_INTERVAL;

// One joined group. RefCnt counts its joins (instances, or the service itself for 224.0.0.1).
struct IgmpGroup {
  LIST_ENTRY Link;        // in the service's group list (new groups at the head)
  INTN RefCnt;
  UINT32 Address;         // host order
  INTN DelayTime;         // ticks until a report is sent; 0 = none pending
  BOOLEAN ReportByUs;     // this host sent the latest report for the group
  EFI_MAC_ADDRESS Mac;    // the group's multicast MAC from MNP
};

// The IGMP state of a service (its IgmpState field).
struct IgmpServiceData {
  INTN V1RouterTimer;     // ticks left during which a version-1 querier is assumed; 0: none
  LIST_ENTRY Groups;      // IgmpGroup records
};

// MulticastMac: the multicast MAC of the host-order group Address, from Mnp's McastIpToMac
// (IPv4). Returns McastIpToMac's status; *Mac is written on success.
EFI_STATUS MulticastMac(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, UINT32 Address, EFI_MAC_ADDRESS *Mac);

// IgmpInit: joins 224.0.0.1 on the service's link (MNP receive filter; an already joined MAC
// counts as success) and lists the group with RefCnt 1. No report is sent. EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES, or the status of the MAC mapping or of MNP Groups (nothing is kept).
EFI_STATUS IgmpInit(Ip4Service *Service);

// IgmpFindGroup: the first group of State with this host-order Address, or null.
IgmpGroup *IgmpFindGroup(IgmpServiceData *State, UINT32 Address);

// IgmpJoin: one more join of the host-order group Address by Instance. A group already listed
// only counts the join. A new group is reported at once (and again ten ticks later), added to
// the MNP receive filter and listed. EFI_SUCCESS; EFI_OUT_OF_RESOURCES; or the status of the
// MAC mapping, of the report or of MNP Groups (the new group is then not kept).
EFI_STATUS IgmpJoin(Ip4Instance *Instance, UINT32 Address);

// IgmpLeave: drops one join of the host-order group Address. The last one removes the MAC from
// the MNP filter (unless another listed group maps to it), sends a leave to 224.0.0.2 when this
// host sent the latest report and no version-1 querier is present, and frees the group.
// EFI_SUCCESS; EFI_NOT_FOUND (not listed); or MNP Groups' error (the group stays listed).
EFI_STATUS IgmpLeave(Ip4Instance *Instance, UINT32 Address);

// IgmpSendMessage: sends one IGMP message of Type about the host-order Group to the host-order
// Destination, with TTL 1 and the router alert option, from the interface SendDatagram picks.
// EFI_SUCCESS (the packet is the link's and is released when sent), EFI_OUT_OF_RESOURCES, or
// the status of SendDatagram (the packet is released here).
EFI_STATUS IgmpSendMessage(Ip4Service *Service, UINT32 Destination, UINT8 Type, UINT32 Group);

// IgmpSendReport: a membership report for the host-order Group, sent to the group: version 1
// while a version-1 querier is assumed, else version 2. The status of IgmpSendMessage.
EFI_STATUS IgmpSendReport(Ip4Service *Service, UINT32 Group);

// IgmpInput: one received IGMP message (Packet, its IP header stripped; Head its host-order
// header). Always consumes Packet. EFI_SUCCESS, or EFI_INVALID_PARAMETER for a message shorter
// than 8 bytes or with a bad checksum.
EFI_STATUS IgmpInput(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet);

// IgmpTick: one tick of the service's IGMP timers: the version-1 querier timer and every
// pending report (sent when its delay runs out). Called once per service tick.
VOID IgmpTick(Ip4Service *Service);

// IgmpClean: frees every group record of the service (the MNP filter goes with the MNP child).
VOID IgmpClean(Ip4Service *Service);
