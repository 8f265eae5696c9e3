// IGMP: the multicast groups of one service, shared by all its instances.
//
// The service joins the all-systems group 224.0.0.1 on the link when it is made. Groups joined
// by instances, membership reports and leave messages, and the handling of received IGMP
// messages come with the instance group operations, which send through the output path.
#pragma once

#include "Ip4Common.h"

inline constexpr UINT32 IGMP_ALL_SYSTEMS_GROUP = 0xE0000001;  // 224.0.0.1, host order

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

// IgmpTick: ages the IGMP timers of the service; called once per service tick.
VOID IgmpTick(Ip4Service *Service);

// IgmpClean: frees every group record of the service (the MNP filter goes with the MNP child).
VOID IgmpClean(Ip4Service *Service);
