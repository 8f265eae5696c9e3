// UDP (RFC 768). Byte-packed; multi-byte fields are in network order.
#pragma once

#include "Uefi/UefiBaseType.h"

#pragma pack(push, 1)
// Length covers header and data. Checksum 0 means none was computed; a computed 0 is sent as
// 0xFFFF.
struct UdpHead {
  UINT16 SrcPort;
  UINT16 DstPort;
  UINT16 Length;
  UINT16 Checksum;
};

// The pseudo-header summed in front of the datagram for the checksum.
struct UdpPseudoHead {
  UINT8 SrcIp[4];
  UINT8 DstIp[4];
  UINT8 Reserved;  // 0
  UINT8 Protocol;  // 17
  UINT16 Length;   // network order; the UDP length
};
#pragma pack(pop)
static_assert(sizeof(UdpHead) == 8 && alignof(UdpHead) == 1);
static_assert(offsetof(UdpHead, DstPort) == 2 && offsetof(UdpHead, Length) == 4 &&
              offsetof(UdpHead, Checksum) == 6);
static_assert(sizeof(UdpPseudoHead) == 12 && offsetof(UdpPseudoHead, DstIp) == 4 &&
              offsetof(UdpPseudoHead, Protocol) == 9 && offsetof(UdpPseudoHead, Length) == 10);
