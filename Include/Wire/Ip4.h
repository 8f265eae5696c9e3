// IPv4 (RFC 791) constants. The header record itself is EFI_IP4_HEADER (Protocol/Ip4.h).
// Masks apply to the host-order value of the field.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Protocol/Ip4.h"

inline constexpr UINT8 IP4_VERSION = 4;
inline constexpr UINT32 IP4_HEADER_MIN_LENGTH = 20;
inline constexpr UINT32 IP4_HEADER_MAX_LENGTH = 60;
inline constexpr UINT32 IP4_OPTIONS_MAX_LENGTH = 40;
inline constexpr UINT32 IP4_MAX_TOTAL_LENGTH = 65535;

// EFI_IP4_HEADER Fragmentation.
inline constexpr UINT16 IP4_FRAGMENT_RESERVED = 0x8000;
inline constexpr UINT16 IP4_FRAGMENT_DONT_FRAGMENT = 0x4000;
inline constexpr UINT16 IP4_FRAGMENT_MORE_FRAGMENTS = 0x2000;
inline constexpr UINT16 IP4_FRAGMENT_OFFSET_MASK = 0x1FFF;  // in units of 8 bytes
inline constexpr UINT32 IP4_FRAGMENT_UNIT = 8;

enum Ip4ProtocolNumber : UINT8 {
  IP4_PROTOCOL_ICMP = 1,
  IP4_PROTOCOL_IGMP = 2,
  IP4_PROTOCOL_TCP = 6,
  IP4_PROTOCOL_UDP = 17,
};

// Option types. The copy flag (bit 7) marks options repeated in every fragment; END and NOP
// are single bytes, every other option is type, length (whole option), data.
enum Ip4OptionType : UINT8 {
  IP4_OPTION_END = 0x00,
  IP4_OPTION_NOP = 0x01,
  IP4_OPTION_RECORD_ROUTE = 0x07,
  IP4_OPTION_TIMESTAMP = 0x44,
  IP4_OPTION_LOOSE_SOURCE_ROUTE = 0x83,
  IP4_OPTION_STRICT_SOURCE_ROUTE = 0x89,
  IP4_OPTION_ROUTER_ALERT = 0x94,  // RFC 2113, length 4, value 0
};
inline constexpr UINT8 IP4_OPTION_COPY_FLAG = 0x80;
inline constexpr UINT8 IP4_OPTION_ROUTER_ALERT_LENGTH = 4;

// Host-order addresses with a fixed meaning.
inline constexpr UINT32 IP4_ADDRESS_ANY = 0x00000000;
inline constexpr UINT32 IP4_ADDRESS_LIMITED_BROADCAST = 0xFFFFFFFF;
