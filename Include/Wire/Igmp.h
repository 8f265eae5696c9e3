// IGMP version 2 (RFC 2236) with version 1 (RFC 1112) compatibility. Byte-packed; multi-byte
// fields are in network order. Every IGMP message is sent with TTL 1 and the router alert
// option.
#pragma once

#include "Uefi/UefiBaseType.h"

enum IgmpType : UINT8 {
  IGMP_TYPE_MEMBERSHIP_QUERY = 0x11,
  IGMP_TYPE_V1_MEMBERSHIP_REPORT = 0x12,
  IGMP_TYPE_V2_MEMBERSHIP_REPORT = 0x16,
  IGMP_TYPE_LEAVE_GROUP = 0x17,
};

// The IPv4 router alert option (RFC 2113) exactly as IGMP messages carry it.
inline constexpr UINT8 IGMP_ROUTER_ALERT_OPTION[4] = {0x94, 0x04, 0x00, 0x00};

// Host-order group addresses.
inline constexpr UINT32 IGMP_ALL_SYSTEMS_GROUP = 0xE0000001;  // 224.0.0.1
inline constexpr UINT32 IGMP_ALL_ROUTERS_GROUP = 0xE0000002;  // 224.0.0.2, leave messages

// Protocol times, in seconds except where noted.
inline constexpr UINT32 IGMP_UNSOLICITED_REPORT_INTERVAL = 10;
inline constexpr UINT32 IGMP_V1_ROUTER_PRESENT_TIMEOUT = 400;
// A query with MaxRespTime 0 comes from a version-1 querier and is answered as if it had said
// this many tenths of a second.
inline constexpr UINT8 IGMP_V1_QUERY_RESPONSE_TIME = 100;

#pragma pack(push, 1)
// MaxRespTime is in tenths of a second (0 in version-1 queries and in reports). Group is 0 in
// general queries.
struct IgmpHead {
  UINT8 Type;
  UINT8 MaxRespTime;
  UINT16 Checksum;  // network order; over the 8 bytes
  UINT32 Group;     // network order
};
#pragma pack(pop)
static_assert(sizeof(IgmpHead) == 8 && alignof(IgmpHead) == 1);
static_assert(offsetof(IgmpHead, MaxRespTime) == 1 && offsetof(IgmpHead, Checksum) == 2 &&
              offsetof(IgmpHead, Group) == 4);
