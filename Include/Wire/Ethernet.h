// Ethernet II framing (IEEE 802.3) and the IEEE 802.1Q VLAN tag. Byte-packed; multi-byte
// fields are in network order on the wire.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINT32 ETHER_ADDRESS_LENGTH = 6;
inline constexpr UINT32 ETHER_MTU = 1500;          // largest payload
inline constexpr UINT32 ETHER_MIN_PAYLOAD = 46;    // shorter payloads are padded
inline constexpr UINT32 ETHER_FCS_LENGTH = 4;      // frame check sequence, not part of EtherHead

enum EtherType : UINT16 {
  ETHER_TYPE_IPV4 = 0x0800,
  ETHER_TYPE_ARP = 0x0806,
  ETHER_TYPE_VLAN = 0x8100,
};

// 802.1Q tag control information: priority in bits 13-15, drop eligibility in bit 12, the VLAN
// id in bits 0-11.
inline constexpr UINT16 ETHER_VLAN_ID_MASK = 0x0FFF;
inline constexpr UINT16 ETHER_VLAN_DEI_MASK = 0x1000;
inline constexpr UINT32 ETHER_VLAN_PRIORITY_SHIFT = 13;

#pragma pack(push, 1)
struct EtherHead {
  UINT8 DstMac[ETHER_ADDRESS_LENGTH];
  UINT8 SrcMac[ETHER_ADDRESS_LENGTH];
  UINT16 EtherType;  // network order
};

// A tagged frame: TagType is ETHER_TYPE_VLAN, EtherType the type of the payload.
struct EtherVlanHead {
  UINT8 DstMac[ETHER_ADDRESS_LENGTH];
  UINT8 SrcMac[ETHER_ADDRESS_LENGTH];
  UINT16 TagType;    // network order
  UINT16 TagControl; // network order
  UINT16 EtherType;  // network order
};
#pragma pack(pop)
static_assert(sizeof(EtherHead) == 14 && alignof(EtherHead) == 1);
static_assert(offsetof(EtherHead, SrcMac) == 6 && offsetof(EtherHead, EtherType) == 12);
static_assert(sizeof(EtherVlanHead) == 18 && offsetof(EtherVlanHead, TagType) == 12 &&
              offsetof(EtherVlanHead, TagControl) == 14 &&
              offsetof(EtherVlanHead, EtherType) == 16);
