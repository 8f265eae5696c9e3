// The input path: the completion of the service's receive, header validation, the cast class
// of the destination, reassembly with its aging, the IPsec hook, and the dispatch to ICMP,
// IGMP and the instances.
#pragma once

#include "Ip4Common.h"
#include "Ip4Output.h"

inline constexpr UINT32 IP4_REASSEMBLY_HASH_SIZE = 31;
inline constexpr INTN IP4_FRAGMENT_LIFE = 120;  // ticks a datagram may spend in reassembly

// The per-packet receive record a received NetBuf carries in its ProtoData from
// PreprocessDatagram on. Start + Length is always End.
struct Ip4RxInfo {
  UINT64 LinkFlags;   // as the link reported them (Ip4LinkFlag)
  INT64 Cast;         // Ip4CastClass of the datagram
  INT64 Start;        // offset of this fragment's payload in the datagram
  INT64 End;          // Start + Length
  INT64 Length;       // payload bytes of this fragment
  UINT32 Life;        // ticks left while queued for an instance; 0 = no limit
  EFI_STATUS Status;  // EFI_SUCCESS, or EFI_ICMP_ERROR for an ICMP error passed up
};
static_assert(sizeof(Ip4RxInfo) <= NET_PROTO_DATA);

// The receive record of a received packet.
inline Ip4RxInfo *Ip4GetRxInfo(NetBuf *Packet) {
  return reinterpret_cast<Ip4RxInfo *>(Packet->ProtoData);
}

// One datagram in reassembly. Owns the fragment NetBufs on Fragments (linked through their
// List, sorted by Start, not overlapping); Head and Info point into the offset-0 fragment.
struct ReassemblyEntry {
  LIST_ENTRY Link;            // in its bucket
  UINT32 DestinationAddress;  // key
  UINT32 SourceAddress;       // key
  UINT16 Identification;      // key
  UINT8 Protocol;             // key
  INT64 DatagramLength;       // payload of the whole datagram; 0 until the last fragment
  INT64 ReceivedLength;       // sum of the Length of the fragments held
  LIST_ENTRY Fragments;       // the fragment NetBufs, by Start
  EFI_IP4_HEADER *Head;       // host-order header of the offset-0 fragment, or null
  Ip4RxInfo *Info;            // its receive record, or null
  INT64 Life;                 // ticks left
};

// What reassembly did with the fragments it was given, for diagnostics and tests.
struct Ip4ReassemblyStatistics {
  UINT64 Reassembled;       // complete datagrams built
  UINT64 DroppedCovered;    // fragments (or parts) that added no new byte
  UINT64 DroppedBadLength;  // completed entries whose last fragment did not end the datagram
  UINT64 DroppedNoMemory;   // fragments or entries dropped for want of memory
  UINT64 Expired;           // entries whose life ran out
};

// The service's reassembly table: 31 buckets of ReassemblyEntry records.
struct Ip4ReassemblyTable {
  LIST_ENTRY Bucket[IP4_REASSEMBLY_HASH_SIZE];
  Ip4ReassemblyStatistics Statistics;
};

// Frames the input path received, and why it dropped the ones it dropped: one counter per
// reason, in the order the checks run.
struct Ip4InputStatistics {
  UINT64 FramesReceived;      // frames handed to AcceptFrame with a packet
  UINT64 DroppedTooShort;     // fewer than 20 header bytes
  UINT64 DroppedBadVersion;   // Version is not 4
  UINT64 DroppedBadLength;    // header length or TotalLength inconsistent with the frame
  UINT64 DroppedBadChecksum;  // header checksum wrong
  UINT64 DroppedNotForHost;   // cast class CastNone
  UINT64 DroppedTooLong;      // the fragment would end beyond 65535
  UINT64 DroppedBadOptions;   // option block rejected by OptionsValid
  UINT64 DroppedBadFragment;  // don't-fragment on a fragment, or a ragged non-final fragment
  UINT64 FragmentsHeld;       // fragments handed to reassembly without completing a datagram
  UINT64 DroppedByIpSec;      // the IPsec driver refused the datagram
};

// ReassemblyTableInit: 31 empty buckets, statistics cleared.
VOID ReassemblyTableInit(Ip4ReassemblyTable *Table);

// ReassemblyTableClean: frees every entry with all its fragments; the buckets stay usable.
VOID ReassemblyTableClean(Ip4ReassemblyTable *Table);

// ReassemblyEntryFree: releases every fragment of an (unlinked) entry and frees it.
VOID ReassemblyEntryFree(ReassemblyEntry *Entry);

// Reassemble: adds Fragment (header stripped, Ip.Ip4 at its host-order header, Ip4RxInfo
// filled) to its datagram's entry in Table and consumes it: the table keeps it, or drops it
// when it adds nothing (duplicate or covered) or memory runs out. Returns the complete
// datagram when this fragment completed it: one NetBuf viewing every fragment in order, with
// Ip.Ip4 at the offset-0 fragment's header and that fragment's receive record; the caller owns
// it, and its release frees the entry and its fragments. Otherwise null.
NetBuf *Reassemble(Ip4ReassemblyTable *Table, NetBuf *Fragment);

// HostCast: the cast class of a datagram to the host-order Destination from Source as the
// service sees it (its Configured interfaces, its joined groups, promiscuous MNP receive).
Ip4CastClass HostCast(Ip4Service *Service, UINT32 Destination, UINT32 Source);

// PreprocessDatagram: validates the received datagram in *Packet whose wire-order header is at
// Head (the first bytes of the packet) with OptionsLength option bytes at Options, converts the
// header to host order (Ip.Ip4 points at it), fills its Ip4RxInfo, strips the header and
// reassembles a fragment. Each rejection is counted in the service's InputStatistics.
//   EFI_SUCCESS: *Packet is a complete datagram without its header; the caller owns it.
//   EFI_INVALID_PARAMETER: rejected or incomplete; *Packet is the packet to release, or null
//     when reassembly kept or dropped it.
EFI_STATUS PreprocessDatagram(Ip4Service *Service, NetBuf **Packet, EFI_IP4_HEADER *Head,
                              UINT8 *Options, UINT32 OptionsLength, UINT32 LinkFlags);

// AcceptFrame: the completion of the service's receive on its default interface (Ip4Frame
// Callback with the service as Context). Consumes Packet (null allowed). A frame of any size
// is safe: one shorter than an IPv4 header is dropped before any header byte is read. After
// EFI_ABORTED (the receive was cancelled), or while the service is being destroyed, the
// receive loop ends; after any other status (a frame that could not be wrapped for lack of
// memory among them) the next receive is posted on the default interface.
VOID AcceptFrame(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                 VOID *Context);

// AgePackets: one tick of aging for the service: posts the default interface's receive again
// when none is pending (re-posting failed for lack of memory), ages its reassembly entries (an
// entry whose life runs out is freed with its fragments), then for each child instance its
// queued datagrams and its transmit tokens.
VOID AgePackets(Ip4Service *Service);
