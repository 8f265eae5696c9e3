// The UDP header and checksum (RFC 768) over fragment tables: what the transmit path builds and
// the receive path checks. Nothing here allocates; every buffer is the caller's.
//
// Addresses are 32-bit values in host order (first octet in the most significant byte); ports
// and lengths are host order. Sums are the 16-bit one's-complement sums of Library/NetBuffer.h
// (in memory byte order, so a sum stored as a native 16-bit value lands in network order).
#pragma once

#include "Library/NetBuffer.h"
#include "Wire/Udp.h"

inline constexpr UINT32 UDP4_HEADER_SIZE = sizeof(UdpHead);

// Udp4SumFragments: the one's-complement sum of the first Limit bytes of the concatenation of
// Count fragments (all of them when the fragments hold fewer), with the byte positions counted
// across fragment borders, so a fragment of odd length shifts the pairing of the next one.
UINT16 Udp4SumFragments(const NetFragment *Fragments, UINT32 Count, UINT32 Limit);

// Udp4CopyFragments: copies up to Length bytes starting at byte Offset of the concatenation of
// Count fragments to Dest; returns the number copied (fewer when the fragments end first).
UINT32 Udp4CopyFragments(const NetFragment *Fragments, UINT32 Count, UINT32 Offset, UINT32 Length,
                         UINT8 *Dest);

// Udp4BuildHead: fills *Head for a datagram from SrcPort to DstPort carrying DataLength bytes
// (at most 65527): ports and Length in network order, Checksum 0.
VOID Udp4BuildHead(UdpHead *Head, UINT16 SrcPort, UINT16 DstPort, UINT32 DataLength);

// Udp4Checksum: the checksum field for Head (whose Checksum must be 0) followed by the Count
// payload fragments, under the pseudo header of Src and Dst: the complement of the sum, as a
// native 16-bit value in network order, with a computed 0 sent as 0xFFFF.
UINT16 Udp4Checksum(UINT32 Src, UINT32 Dst, const UdpHead *Head, const NetFragment *Fragments,
                    UINT32 Count);

// Udp4ChecksumValid: TRUE when the first DatagramLength bytes of the fragments (header included)
// carry a correct checksum under the pseudo header of Src and Dst, or carry none (field 0).
BOOLEAN Udp4ChecksumValid(UINT32 Src, UINT32 Dst, const NetFragment *Fragments, UINT32 Count,
                          UINT16 DatagramLength);
