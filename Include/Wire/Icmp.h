// ICMP for IPv4 (RFC 792, RFC 950, RFC 1122, RFC 1812). Byte-packed; multi-byte fields are in
// network order. The checksum is the one's complement of the one's-complement sum over the
// whole message.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Protocol/Ip4.h"

enum IcmpType : UINT8 {
  ICMP_TYPE_ECHO_REPLY = 0,
  ICMP_TYPE_DEST_UNREACHABLE = 3,
  ICMP_TYPE_SOURCE_QUENCH = 4,
  ICMP_TYPE_REDIRECT = 5,
  ICMP_TYPE_ECHO_REQUEST = 8,
  ICMP_TYPE_TIME_EXCEEDED = 11,
  ICMP_TYPE_PARAMETER_PROBLEM = 12,
  ICMP_TYPE_TIMESTAMP = 13,
  ICMP_TYPE_TIMESTAMP_REPLY = 14,
  ICMP_TYPE_INFO_REQUEST = 15,
  ICMP_TYPE_INFO_REPLY = 16,
  ICMP_TYPE_ADDRESS_MASK_REQUEST = 17,
  ICMP_TYPE_ADDRESS_MASK_REPLY = 18,
};

// Codes of ICMP_TYPE_DEST_UNREACHABLE.
enum IcmpUnreachableCode : UINT8 {
  ICMP_CODE_NET_UNREACHABLE = 0,
  ICMP_CODE_HOST_UNREACHABLE = 1,
  ICMP_CODE_PROTOCOL_UNREACHABLE = 2,
  ICMP_CODE_PORT_UNREACHABLE = 3,
  ICMP_CODE_FRAGMENTATION_NEEDED = 4,
  ICMP_CODE_SOURCE_ROUTE_FAILED = 5,
  ICMP_CODE_NET_UNKNOWN = 6,
  ICMP_CODE_HOST_UNKNOWN = 7,
  ICMP_CODE_SOURCE_HOST_ISOLATED = 8,
  ICMP_CODE_NET_PROHIBITED = 9,
  ICMP_CODE_HOST_PROHIBITED = 10,
  ICMP_CODE_NET_UNREACHABLE_FOR_TOS = 11,
  ICMP_CODE_HOST_UNREACHABLE_FOR_TOS = 12,
  ICMP_CODE_COMMUNICATION_PROHIBITED = 13,
  ICMP_CODE_HOST_PRECEDENCE_VIOLATION = 14,
  ICMP_CODE_PRECEDENCE_CUTOFF = 15,
};

// Codes of ICMP_TYPE_REDIRECT.
enum IcmpRedirectCode : UINT8 {
  ICMP_CODE_REDIRECT_NET = 0,
  ICMP_CODE_REDIRECT_HOST = 1,
  ICMP_CODE_REDIRECT_TOS_NET = 2,
  ICMP_CODE_REDIRECT_TOS_HOST = 3,
};

// Codes of ICMP_TYPE_TIME_EXCEEDED.
enum IcmpTimeExceededCode : UINT8 {
  ICMP_CODE_TTL_EXCEEDED = 0,
  ICMP_CODE_REASSEMBLY_TIMEOUT = 1,
};

// Code of ICMP_TYPE_PARAMETER_PROBLEM: the message's pointer byte names the bad octet.
inline constexpr UINT8 ICMP_CODE_PARAMETER_POINTER = 0;

#pragma pack(push, 1)
struct IcmpHead {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;  // network order
};

// Echo, timestamp, information and address-mask messages; their data follows.
struct IcmpQueryHead {
  IcmpHead Head;
  UINT16 Identifier;  // network order
  UINT16 Sequence;    // network order
};

// Error messages (unreachable, source quench, redirect, time exceeded, parameter problem):
// Fourth is message-specific (a redirect's new gateway, in network order; the parameter
// problem's pointer in its first byte), then the IP header of the datagram that caused the
// error; at least its first 8 data bytes follow.
struct IcmpErrorHead {
  IcmpHead Head;
  UINT32 Fourth;
  EFI_IP4_HEADER IpHead;
};
#pragma pack(pop)
static_assert(sizeof(IcmpHead) == 4 && offsetof(IcmpHead, Checksum) == 2);
static_assert(sizeof(IcmpQueryHead) == 8 && offsetof(IcmpQueryHead, Identifier) == 4 &&
              offsetof(IcmpQueryHead, Sequence) == 6);
static_assert(sizeof(IcmpErrorHead) == 28 && alignof(IcmpErrorHead) == 1);
static_assert(offsetof(IcmpErrorHead, Fourth) == 4 && offsetof(IcmpErrorHead, IpHead) == 8);
