// DHCP for IPv4 (RFC 2131, options RFC 2132). A message is the BOOTP fixed header
// (EFI_DHCP4_HEADER, 236 bytes), the magic cookie, then options: code, length, data (codes 0
// and 255 are single bytes). Byte-packed; multi-byte fields are in network order.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Protocol/Dhcp4.h"

inline constexpr UINT16 DHCP_SERVER_PORT = 67;
inline constexpr UINT16 DHCP_CLIENT_PORT = 68;

// The cookie's value; on the wire its bytes are 63 82 53 63.
inline constexpr UINT32 DHCP_MAGIC_COOKIE = 0x63825363;

// EFI_DHCP4_HEADER OpCode and HwType.
inline constexpr UINT8 BOOTP_OPCODE_REQUEST = 1;
inline constexpr UINT8 BOOTP_OPCODE_REPLY = 2;
inline constexpr UINT8 BOOTP_HW_TYPE_ETHERNET = 1;
// The broadcast bit of the BOOTP flags word (EFI_DHCP4_HEADER Reserved), host order.
inline constexpr UINT16 BOOTP_FLAG_BROADCAST = 0x8000;

// The smallest message every DHCP participant must accept (RFC 2131), IP and UDP headers
// included.
inline constexpr UINT32 DHCP_MIN_ACCEPTED_MESSAGE = 576;

enum DhcpOption : UINT8 {
  DHCP_OPTION_PAD = 0,
  DHCP_OPTION_SUBNET_MASK = 1,
  DHCP_OPTION_ROUTER = 3,
  DHCP_OPTION_DNS_SERVER = 6,
  DHCP_OPTION_HOST_NAME = 12,
  DHCP_OPTION_DOMAIN_NAME = 15,
  DHCP_OPTION_BROADCAST_ADDRESS = 28,
  DHCP_OPTION_REQUESTED_IP = 50,
  DHCP_OPTION_LEASE_TIME = 51,
  DHCP_OPTION_OVERLOAD = 52,
  DHCP_OPTION_MESSAGE_TYPE = 53,
  DHCP_OPTION_SERVER_ID = 54,
  DHCP_OPTION_PARAMETER_REQUEST_LIST = 55,
  DHCP_OPTION_MESSAGE = 56,
  DHCP_OPTION_MAX_MESSAGE_SIZE = 57,
  DHCP_OPTION_RENEWAL_TIME = 58,
  DHCP_OPTION_REBINDING_TIME = 59,
  DHCP_OPTION_VENDOR_CLASS_ID = 60,
  DHCP_OPTION_CLIENT_ID = 61,
  DHCP_OPTION_TFTP_SERVER_NAME = 66,
  DHCP_OPTION_BOOTFILE_NAME = 67,
  DHCP_OPTION_END = 255,
};

// Values of DHCP_OPTION_MESSAGE_TYPE.
enum DhcpMessageType : UINT8 {
  DHCP_MESSAGE_DISCOVER = 1,
  DHCP_MESSAGE_OFFER = 2,
  DHCP_MESSAGE_REQUEST = 3,
  DHCP_MESSAGE_DECLINE = 4,
  DHCP_MESSAGE_ACK = 5,
  DHCP_MESSAGE_NAK = 6,
  DHCP_MESSAGE_RELEASE = 7,
  DHCP_MESSAGE_INFORM = 8,
};

// Values of DHCP_OPTION_OVERLOAD: which header fields carry further options.
enum DhcpOverload : UINT8 {
  DHCP_OVERLOAD_FILE = 1,
  DHCP_OVERLOAD_SNAME = 2,
  DHCP_OVERLOAD_BOTH = 3,
};

// A lease time of all ones never expires.
inline constexpr UINT32 DHCP_INFINITE_LEASE = 0xFFFFFFFF;

#pragma pack(push, 1)
// The part every DHCP message starts with; the options follow Magic.
struct DhcpHead {
  EFI_DHCP4_HEADER Bootp;
  UINT32 Magic;  // network order, DHCP_MAGIC_COOKIE
};
#pragma pack(pop)
static_assert(sizeof(DhcpHead) == 240 && alignof(DhcpHead) == 1);
static_assert(offsetof(DhcpHead, Magic) == 236);
