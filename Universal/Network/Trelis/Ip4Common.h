// Definitions shared by every module of the IPv4 driver: record signatures, byte order, the
// link flags and the forward declarations of the driver's records.
//
// Inside the driver addresses and masks are 32-bit values in host order (first octet in the
// most significant byte); network order is used on the wire and in the records exchanged with
// consumers (EFI_IP4_PROTOCOL, EFI_IP4_CONFIG2_PROTOCOL).
#pragma once

#include "Library/DpcLib.h"
#include "Library/NetLib.h"
#include "Protocol/Arp.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/Ip4.h"
#include "Protocol/Ip4Config2.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/Base.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"
#include "Uefi/Uefi.h"
#include "Wire/Ip4.h"

struct Ip4Service;
struct Ip4Interface;
struct Ip4Instance;
struct RouteTable;
struct Config2Instance;

// Record signatures, first character in the lowest byte. Checked only in debug builds.
inline constexpr UINT32 IP4_SERVICE_SIGNATURE = SIGNATURE_32('I', 'P', '4', 'S');
inline constexpr UINT32 IP4_INSTANCE_SIGNATURE = SIGNATURE_32('I', 'P', '4', 'P');
inline constexpr UINT32 IP4_INTERFACE_SIGNATURE = SIGNATURE_32('I', 'P', 'I', 'F');
inline constexpr UINT32 IP4_FRAME_TX_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'T');
inline constexpr UINT32 IP4_FRAME_RX_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'R');
inline constexpr UINT32 IP4_FRAME_ARP_SIGNATURE = SIGNATURE_32('I', 'P', 'F', 'A');
inline constexpr UINT32 IP4_CONFIG2_INSTANCE_SIGNATURE = SIGNATURE_32('I', 'P', 'C', '2');

// EtherType of IPv4 frames (host order, as MNP takes it).
inline constexpr UINT16 IP4_ETHER_PROTO = 0x0800;

// Period of the service timer: one second in units of 100 ns.
inline constexpr UINT64 IP4_TIMER_INTERVAL_IN_100NS = 10000000;

// ---- Byte order --------------------------------------------------------------------------------
// The targets are little-endian; the wire is big-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the driver assumes a little-endian CPU");

constexpr UINT32 HTONL(UINT32 Value) { return SwapBytes32(Value); }
constexpr UINT32 NTOHL(UINT32 Value) { return SwapBytes32(Value); }
constexpr UINT16 HTONS(UINT16 Value) { return SwapBytes16(Value); }
constexpr UINT16 NTOHS(UINT16 Value) { return SwapBytes16(Value); }

// The host-order value of an address record (network order bytes).
inline UINT32 Ip4AddressToHost(const EFI_IPv4_ADDRESS &Address) {
  return ((UINT32)Address.Addr[0] << 24) | ((UINT32)Address.Addr[1] << 16) |
         ((UINT32)Address.Addr[2] << 8) | (UINT32)Address.Addr[3];
}

// The address record (network order bytes) of a host-order value.
inline EFI_IPv4_ADDRESS Ip4AddressFromHost(UINT32 Address) {
  EFI_IPv4_ADDRESS Result;
  Result.Addr[0] = (UINT8)(Address >> 24);
  Result.Addr[1] = (UINT8)(Address >> 16);
  Result.Addr[2] = (UINT8)(Address >> 8);
  Result.Addr[3] = (UINT8)Address;
  return Result;
}

// TRUE for a host-order address in 224.0.0.0/4.
constexpr BOOLEAN Ip4IsMulticast(UINT32 Address) {
  return (Address & 0xF0000000u) == 0xE0000000u ? TRUE : FALSE;
}

// ---- Link flags and the frame callback ------------------------------------------------------------
// Flags reported with a received frame (sent frames always report 0).
enum Ip4LinkFlag : UINT32 {
  LinkFlagBroadcast = 1,    // MNP BroadcastFlag
  LinkFlagMulticast = 2,    // MNP MulticastFlag
  LinkFlagPromiscuous = 4,  // MNP PromiscuousFlag
};

// Called once per frame in either direction, at TPL_CALLBACK. Packet is the frame's NetBuf or
// null (an error without a frame). For a received frame the callback owns Packet; for a sent
// frame Packet is returned to its sender, who releases it.
typedef VOID (*Ip4FrameCallback)(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus,
                                 UINT32 LinkFlag, VOID *Context);
