// The input path: the completion of the service's receive, the reassembly table and its aging.
#pragma once

#include "Ip4Common.h"

inline constexpr UINT32 IP4_REASSEMBLY_HASH_SIZE = 31;
inline constexpr INTN IP4_FRAGMENT_LIFE = 120;  // ticks a datagram may spend in reassembly

// The per-packet receive record a received NetBuf carries in its ProtoData. Start + Length is
// always End.
struct Ip4RxInfo {
  UINT64 LinkFlags;   // as the link reported them (Ip4LinkFlag)
  INT64 Cast;         // CastClass of the datagram
  INT64 Start;        // offset of this fragment's payload in the datagram
  INT64 End;
  INT64 Length;       // payload bytes of this fragment
  UINT32 Life;        // ticks left while queued for an instance; 0 = no limit
  EFI_STATUS Status;  // EFI_SUCCESS, or EFI_ICMP_ERROR for an ICMP error passed up
};
static_assert(sizeof(Ip4RxInfo) <= NET_PROTO_DATA);

// One datagram in reassembly. Owns the fragment NetBufs on Fragments (sorted by Start, not
// overlapping).
struct ReassemblyEntry {
  LIST_ENTRY Link;            // in its bucket
  UINT32 DestinationAddress;  // key
  UINT32 SourceAddress;       // key
  UINT16 Identification;      // key
  UINT8 Protocol;             // key
  INT64 DatagramLength;       // payload of the whole datagram; 0 until the last fragment
  INT64 ReceivedLength;       // sum of the Length of the fragments held
  LIST_ENTRY Fragments;
  EFI_IP4_HEADER *Head;       // host-order header of the offset-0 fragment, or null
  Ip4RxInfo *Info;            // its receive record, or null
  INT64 Life;                 // ticks left
};

// The service's reassembly table: 31 buckets of ReassemblyEntry records.
struct Ip4ReassemblyTable {
  LIST_ENTRY Bucket[IP4_REASSEMBLY_HASH_SIZE];
};

// ReassemblyTableInit: 31 empty buckets.
VOID ReassemblyTableInit(Ip4ReassemblyTable *Table);

// ReassemblyTableClean: frees every entry with all its fragments; the buckets stay usable.
VOID ReassemblyTableClean(Ip4ReassemblyTable *Table);

// ReassemblyEntryFree: releases every fragment of an (unlinked) entry and frees it.
VOID ReassemblyEntryFree(ReassemblyEntry *Entry);

// AcceptFrame: the completion of the service's receive on its default interface (Ip4Frame
// Callback with the service as Context). Consumes Packet (null allowed). After an error status,
// or while the service is being destroyed, the receive loop ends; otherwise the next receive is
// posted on the default interface.
VOID AcceptFrame(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus, UINT32 LinkFlag,
                 VOID *Context);

// AgePackets: one tick of aging for the service's reassembly entries (an entry whose life runs
// out is freed with its fragments).
VOID AgePackets(Ip4Service *Service);
