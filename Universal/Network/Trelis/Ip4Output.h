// The output path: one payload plus a header record become IPv4 datagrams on the wire. Also
// the pieces both directions share: the header record's byte orders, the cast classes of an
// address, the interface look-ups and the IPsec hook.
//
// The header record (EFI_IP4_HEADER) a producer hands to SendDatagram is in host order:
// TotalLength, Identification, Fragmentation and both addresses hold host-order values (the
// addresses as native 32-bit values in their four bytes), Checksum stays in wire order. A
// received datagram's NetBuf points at its host-order header through Ip.Ip4.
#pragma once

#include "Ip4Common.h"
#include "Protocol/Ipsec.h"

// How an address relates to the host; greater means broader. Values above CastMulticast are
// the broadcast classes.
enum Ip4CastClass : INTN {
  CastNone = 0,             // not for this host
  CastPromiscuous = 1,      // accepted only because MNP receives promiscuously
  CastLocalHost = 2,        // an address of one of the host's interfaces
  CastMulticast = 3,        // a group the service has joined
  CastLocalBroadcast = 4,   // 255.255.255.255
  CastSubnetBroadcast = 5,  // subnet-directed broadcast of an interface
  CastNetBroadcast = 6,     // broadcast of an interface's classful network
};

// Bytes taken off the service's MaxPacketSize while an enabled IPsec driver is present.
inline constexpr UINT32 IP4_IPSEC_MAX_HEADROOM = 54;
// Head room every packet built for sending keeps in front of its data for the IPv4 header.
inline constexpr UINT32 IP4_PACKET_HEAD_ROOM = IP4_HEADER_MAX_LENGTH;

// The located IPsec2 protocol, or null until IpSecProcess finds one; it then serves every
// service of the driver. Cleared at image entry.
extern EFI_IPSEC2_PROTOCOL *IpSec2Protocol;

// ---- The header record ------------------------------------------------------------------------

// Host-order addresses of a host-order header record (the record is packed, so the four bytes
// are copied, not loaded through a pointer).
inline UINT32 Ip4HeaderSource(const EFI_IP4_HEADER *Head) {
  UINT32 Value;
  CopyMem(&Value, &Head->SourceAddress, sizeof(Value));
  return Value;
}
inline UINT32 Ip4HeaderDestination(const EFI_IP4_HEADER *Head) {
  UINT32 Value;
  CopyMem(&Value, &Head->DestinationAddress, sizeof(Value));
  return Value;
}
inline VOID Ip4HeaderSetSource(EFI_IP4_HEADER *Head, UINT32 Address) {
  CopyMem(&Head->SourceAddress, &Address, sizeof(Address));
}
inline VOID Ip4HeaderSetDestination(EFI_IP4_HEADER *Head, UINT32 Address) {
  CopyMem(&Head->DestinationAddress, &Address, sizeof(Address));
}

// SwapHeaderOrder: converts the fixed header at Head between wire and host order, in place, in
// either direction (TotalLength, Identification, Fragmentation and both addresses; Checksum is
// left in wire order). Returns Head.
EFI_IP4_HEADER *SwapHeaderOrder(EFI_IP4_HEADER *Head);

// PrependHeader: writes the wire header for the host-order record Head in front of Packet's
// data: the fixed 20 bytes (TotalLength = the packet's size after growing, checksum computed)
// and the options of the block that this fragment carries (CopyOptions; a record whose
// Fragmentation offset is 0 is the first fragment). Packet's Ip.Ip4 then points at the new
// wire-order header. EFI_SUCCESS, or EFI_BAD_BUFFER_SIZE when the packet has no head room for
// it (nothing changed). Packet stays the caller's.
EFI_STATUS PrependHeader(NetBuf *Packet, const EFI_IP4_HEADER *Head, const UINT8 *Options,
                         UINT32 OptionsLength);

// ---- Cast classes and interface look-ups --------------------------------------------------------

// InterfaceCast: CastLocalHost when the host-order Address is the interface's Address,
// CastSubnetBroadcast / CastNetBroadcast for its broadcast addresses, else CastNone.
Ip4CastClass InterfaceCast(UINT32 Address, const Ip4Interface *Interface);

// The first Configured interface of the service's Interfaces list that has Address in its
// subnet / has this Address / has this Address and SubnetMask; null when there is none. The
// service keeps its reference; the caller takes none.
Ip4Interface *FindInterfaceBySubnet(Ip4Service *Service, UINT32 Address);
Ip4Interface *FindInterfaceByAddress(Ip4Service *Service, UINT32 Address);
Ip4Interface *FindInterfaceExact(Ip4Service *Service, UINT32 Address, UINT32 SubnetMask);

// SelectInterface: the interface a datagram of the service's own (no instance) leaves by: the
// one whose subnet holds Destination, else the one owning Source (each only with a non-zero
// address), else the first Configured one with an address, else the last Configured one; null
// when none is Configured. No reference is taken.
Ip4Interface *SelectInterface(Ip4Service *Service, UINT32 Destination, UINT32 Source);

// ---- Sending
// --------------------------------------------------------------------------------------

// SendDatagram: sends Packet (the payload, with at least 60 bytes of head room) with the
// host-order header record Head and OptionsLength (<= 40) option bytes as one or more IPv4
// datagrams. Instance is the sending instance, or null for the service's own datagrams (the
// interface is then chosen by SelectInterface and a zero SourceAddress filled in). Gateway 0
// asks for a route look-up. Head is updated in place (length, version, identification,
// fragmentation), except in raw-data mode, where the caller's Identification stays.
//
// CallBack(Instance, packet, status, 0, Context) runs once, when the frame carrying the first
// fragment (or the whole datagram) is done; later fragments release themselves. For an
// instance, Context is its TxWrap, which the IPsec hook may update (see IpSecProcess).
//   EFI_SUCCESS: the packet belongs to the link until CallBack, which receives it (or the
//     packet the IPsec driver rebuilt from it) and releases it.
//   Errors, nothing left queued, Packet still the caller's: EFI_NO_MAPPING (no interface),
//     EFI_NOT_FOUND (no route), EFI_BAD_BUFFER_SIZE (raw datagram above the MTU, or no head
//     room), EFI_OUT_OF_RESOURCES, the IPsec driver's status or the link's. When the IPsec
//     driver rebuilt an instance's datagram, the caller's packet is the TxWrap's Packet.
EFI_STATUS SendDatagram(Ip4Service *Service, Ip4Instance *Instance, NetBuf *Packet,
                        EFI_IP4_HEADER *Head, const UINT8 *Options, UINT32 OptionsLength,
                        UINT32 Gateway, Ip4FrameCallback CallBack, VOID *Context);

// CancelPacketFrames: finishes with IoStatus every frame of Interface that carries Packet or
// one of its fragments (Ip4InterfaceCancelFrames with Ip4FrameMatchesPacket).
VOID CancelPacketFrames(Ip4Interface *Interface, NetBuf *Packet, EFI_STATUS IoStatus);

// ---- The IPsec hook ---------------------------------------------------------------------------

// A packet the IPsec driver rebuilt outside a transmit wrap owns one of these through its free
// routine (IpSecRelease): the recycle signal the driver returned (null for none) and the
// packet that went into ProcessExt, whose memory the driver may still reference.
struct IpSecWrap {
  EFI_EVENT IpSecRecycleSignal;
  NetBuf *Packet;
};

// IpSecProcess: passes one datagram through the IPsec2 driver when one is present and
// enabled, locating it on first use; sets the service's MaxPacketSize to OldMaxPacketSize
// less 54 while it is enabled and restores it while it is disabled. *Head is the host-order
// header (the driver sees it in wire order); *Options/*OptionsLength, the options (the driver
// may replace them with buffers of its own); *Packet, the datagram's payload. Direction is
// EfiIPsecOutBound or EfiIPsecInBound; TxWrap is the sending instance's TxWrap or null.
//   EFI_SUCCESS with nothing changed: no driver, disabled, or the driver kept the data.
//   EFI_SUCCESS with *Packet replaced: the driver returned new data. The caller's reference to
//     the old packet moved into the new one (into TxWrap, whose Packet is updated and whose
//     old packet is dropped, or into an IpSecWrap); the caller now holds the new packet. On
//     the inbound side the new packet has the old one's receive record and a private copy of
//     the header, through Ip.Ip4, unless the driver zeroed *Head.
//   The driver's error, or EFI_OUT_OF_RESOURCES: nothing changed, *Packet still the caller's.
EFI_STATUS IpSecProcess(Ip4Service *Service, EFI_IP4_HEADER **Head, NetBuf **Packet,
                        UINT8 **Options, UINT32 *OptionsLength, EFI_IPSEC_TRAFFIC_DIR Direction,
                        VOID *TxWrap);

// IpSecRelease: free routine of a packet rebuilt outside a transmit wrap (Arg: its IpSecWrap):
// signals the recycle signal, releases the packet that went in, frees the wrap.
VOID IpSecRelease(VOID *Wrap);
