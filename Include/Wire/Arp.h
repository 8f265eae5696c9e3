// ARP messages (RFC 826). Byte-packed; multi-byte fields are in network order.
#pragma once

#include "Uefi/UefiBaseType.h"

enum ArpOpcode : UINT16 { ARP_OPCODE_REQUEST = 1, ARP_OPCODE_REPLY = 2 };

inline constexpr UINT16 ARP_HARDWARE_TYPE_ETHERNET = 1;

#pragma pack(push, 1)
// The fixed part of every ARP message; the four addresses follow, sender hardware, sender
// protocol, target hardware, target protocol, with the lengths given here.
struct ArpHead {
  UINT16 HwType;     // network order
  UINT16 ProtoType;  // network order; an EtherType
  UINT8 HwAddrLen;
  UINT8 ProtoAddrLen;
  UINT16 OpCode;     // network order
};

// The whole message for Ethernet and IPv4 (HwAddrLen 6, ProtoAddrLen 4).
struct ArpPacket {
  ArpHead Head;
  UINT8 SenderHwAddr[6];
  UINT8 SenderIpAddr[4];
  UINT8 TargetHwAddr[6];
  UINT8 TargetIpAddr[4];
};
#pragma pack(pop)
static_assert(sizeof(ArpHead) == 8 && alignof(ArpHead) == 1);
static_assert(offsetof(ArpHead, ProtoType) == 2 && offsetof(ArpHead, HwAddrLen) == 4 &&
              offsetof(ArpHead, ProtoAddrLen) == 5 && offsetof(ArpHead, OpCode) == 6);
static_assert(sizeof(ArpPacket) == 28);
static_assert(offsetof(ArpPacket, SenderHwAddr) == 8 && offsetof(ArpPacket, SenderIpAddr) == 14 &&
              offsetof(ArpPacket, TargetHwAddr) == 18 && offsetof(ArpPacket, TargetIpAddr) == 24);
