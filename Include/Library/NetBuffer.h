// The reference-counted, copy-avoiding packet buffer shared by the network code.
//
// A NetBuf is a small header describing a sequence of windows (NetBlockOp) onto memory blocks.
// The blocks belong to a NetVector that several NetBuf headers may share. Slicing, sharing and
// wrapping caller memory cost one header (and at most one vector) allocation, never a data copy.
// Memory that came from outside is handed back through the vector's Free callback when the last
// header that looks into it is released.
//
// Every record lives in boot-services pool memory. There is no locking: all users run at
// TPL_CALLBACK or below, and reference counts are plain integers.
#pragma once

#include "Protocol/Ip4.h"
#include "Protocol/ManagedNetwork.h"
#include "Runtime/Base.h"
#include "Uefi/UefiBaseType.h"

inline constexpr UINT32 NET_BUF_SIGNATURE = SIGNATURE_32('n', 'b', 'u', 'f');
inline constexpr UINT32 NET_VECTOR_SIGNATURE = SIGNATURE_32('n', 'v', 'e', 'c');

// NetVector.Flag bit 0: Block[0].Bulk was allocated by this library and is freed by it.
inline constexpr UINT32 NET_VECTOR_OWN_FIRST = 0x01;

// Bytes of private bookkeeping a layer may keep in a buffer it holds.
inline constexpr UINTN NET_PROTO_DATA = 64;

// One memory block of a vector. Same layout as NetFragment.
struct NetBlock {
  UINT32 Len;
  UINT8 *Bulk;
};

// One piece of caller memory. Exactly the layout of EFI_IP4_FRAGMENT_DATA (FragmentLength,
// FragmentBuffer), so the fragment tables of EFI_IP4 tokens are passed to this library as they
// are; the same shape is used by MNP, UDP4 and IPsec fragment data.
struct NetFragment {
  UINT32 Len;
  UINT8 *Bulk;
};
static_assert(sizeof(NetFragment) == 16 && alignof(NetFragment) == 8);
static_assert(offsetof(NetFragment, Len) == 0 && offsetof(NetFragment, Bulk) == 8);
static_assert(sizeof(NetFragment) == sizeof(EFI_IP4_FRAGMENT_DATA) &&
              offsetof(NetFragment, Len) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentLength) &&
              offsetof(NetFragment, Bulk) == offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer));
static_assert(sizeof(NetFragment) == sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) &&
              offsetof(NetFragment, Bulk) ==
                  offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer));
static_assert(sizeof(NetBlock) == sizeof(NetFragment) &&
              offsetof(NetBlock, Bulk) == offsetof(NetFragment, Bulk));

// Called once when a vector dies, to give external memory back to its owner.
typedef VOID (*NetVectorExtFree)(VOID *Arg);

// The shared block set. RefCnt counts the NetBuf headers that hold this vector plus the vectors
// of slices with private head space, which hold their parent vector through Free/Arg.
struct NetVector {
  UINT32 Signature;
  INTN RefCnt;
  NetVectorExtFree Free;  // null: the library frees every Block[i].Bulk
  VOID *Arg;
  UINT32 Flag;       // NET_VECTOR_OWN_FIRST
  UINT32 Len;        // bytes of all blocks, head room included
  UINT32 BlockNum;
  NetBlock Block[];  // BlockNum entries, inline in the same allocation
};

// One window onto one block: BlockHead <= Head <= Tail <= BlockTail; Size == Tail - Head.
// [BlockHead, Head) is head room, [Tail, BlockTail) tail room. A window may be empty.
struct NetBlockOp {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;
};

union NetIpHead {
  EFI_IP4_HEADER *Ip4;
};

// One view of a packet. RefCnt counts the holders of this header; the header holds one
// reference of Vector. TotalSize is the sum of all BlockOp[i].Size.
struct NetBuf {
  UINT32 Signature;
  INTN RefCnt;
  LIST_ENTRY List;  // free for the current holder (queues, reassembly, NetBufJoinList)
  NetIpHead Ip;
  VOID *TransportHead;
  VOID *AuxHead;  // never copied by NetBufShare
  UINT8 ProtoData[NET_PROTO_DATA];
  NetVector *Vector;
  UINT32 BlockOpNum;  // at least 1
  UINT32 TotalSize;
  NetBlockOp BlockOp[];  // BlockOpNum entries, inline in the same allocation
};

// ---- Construction and release ----------------------------------------------------------------

// NetBufCreate: a buffer with one library-owned block of Len bytes, all of it tail room,
// TotalSize 0. Returns null when Len is 0 or memory is exhausted. The caller owns the returned
// reference and drops it with NetBufRelease.
NetBuf *NetBufCreate(UINT32 Len);

// NetBufRelease: drops one reference of Nbuf (null is ignored). The last reference frees the
// header and drops its vector reference; the last vector reference frees library-owned blocks
// and calls the vector's Free (see NetVector).
VOID NetBufRelease(NetBuf *Nbuf);

// NetBufReleaseNoCallback: as NetBufRelease, but when the vector dies only the library-owned
// first block (own-first) and the vector are freed; Free is never called and no other block is
// touched. Used where the external memory was handed to another owner.
VOID NetBufReleaseNoCallback(NetBuf *Nbuf);

// NetBufShare: a new header (RefCnt 1) over the same data and the same vector (its RefCnt + 1),
// with Ip, TransportHead and ProtoData copied and AuxHead zero. Null on exhausted memory. The
// caller owns the new reference; Nbuf is not consumed.
NetBuf *NetBufShare(NetBuf *Nbuf);

// NetBufDeepCopy: a private copy of Nbuf's data placed after HeadSpace bytes of head room, with
// ProtoData copied. When Duplicate is null a new buffer is created; a Duplicate passed in must be
// a fresh one-block buffer (NetBufCreate, nothing reserved, nothing grown) with room for
// HeadSpace + TotalSize bytes. Returns the copy (the caller owns it: the new buffer, or
// Duplicate itself), or null on exhausted memory, when there is nothing to create (no data and
// no head space), or when Duplicate is too small (Duplicate stays the caller's). Nbuf is not
// consumed.
NetBuf *NetBufDeepCopy(NetBuf *Nbuf, NetBuf *Duplicate, UINT32 HeadSpace);

// NetBufSlice: a buffer viewing bytes [Offset, Offset + Len) of Nbuf without copying, with
// HeadSpace bytes of private head room in front (the only room the slice can grow into).
// ProtoData is copied, the header pointers are zero. The slice keeps Nbuf's vector alive; Nbuf
// itself may be released at once. Null when Len is 0, the range exceeds TotalSize or memory is
// exhausted. The caller owns the returned reference.
NetBuf *NetBufSlice(NetBuf *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace);

// NetBufFromFragments: a buffer over ExtNum (> 0) pieces of caller memory, in order. When the
// first fragment is shorter than HeadLen and there is more than one, the first HeadLen bytes are
// gathered into a library-owned block so that a header split across fragments can be parsed in
// place; HeadSpace bytes of head room go in front of that block. ExtFree (not null) is called
// with Arg once the last reference to the result is gone; the caller's memory must stay valid
// until then (fragments copied entirely into the gathered header are not referenced). The table
// itself is not referenced afterwards and is left as it was. Null on a bad argument or exhausted
// memory (ExtFree is then not called). The caller owns the returned reference.
NetBuf *NetBufFromFragments(NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                            UINT32 HeadLen, NetVectorExtFree ExtFree, VOID *Arg);

// NetBufToFragments: writes one entry {Size, Head} per non-empty window of Nbuf, in order, into
// ExtFragment, which has room for *ExtNum entries. EFI_SUCCESS with *ExtNum set to the count;
// EFI_BUFFER_TOO_SMALL when there are more non-empty windows (entries written so far stay,
// *ExtNum unchanged); EFI_INVALID_PARAMETER for a null argument. The entries point into Nbuf's
// memory and are valid while the caller holds Nbuf.
EFI_STATUS NetBufToFragments(NetBuf *Nbuf, NetFragment *ExtFragment, UINT32 *ExtNum);

// NetBufJoinList: one buffer viewing the data of every NetBuf on List (linked through their
// List field, in list order), built with NetBufFromFragments (HeadSpace, HeadLen, ExtFree, Arg
// as there). The result points into the listed buffers' memory: the listed buffers stay owned
// by the caller, whose ExtFree decides when they may be released. Null when the list holds no
// data or memory is exhausted.
NetBuf *NetBufJoinList(LIST_ENTRY *List, UINT32 HeadSpace, UINT32 HeadLen,
                       NetVectorExtFree ExtFree, VOID *Arg);

// NetBufFreeList: unlinks every NetBuf from List and drops one reference of each.
VOID NetBufFreeList(LIST_ENTRY *List);

// ---- Room and data ---------------------------------------------------------------------------

// NetBufReserveHead: turns Len bytes of tail room of a fresh buffer (one window, no data) into
// head room. Does nothing when the buffer is not fresh or has less than Len bytes of tail room.
VOID NetBufReserveHead(NetBuf *Nbuf, UINT32 Len);

// NetBufGrow: makes Len (> 0) new data bytes at the head (FromHead) or the tail, taken from the
// room of one window, and returns a pointer to them (contents undefined). Null when no single
// window next to the data has that much room, or Len is 0. The pointer is valid while Nbuf is.
UINT8 *NetBufGrow(NetBuf *Nbuf, UINT32 Len, BOOLEAN FromHead);

// NetBufShrink: removes up to Len data bytes at the head (FromHead) or the tail; returns the
// number removed (clamped to TotalSize).
UINT32 NetBufShrink(NetBuf *Nbuf, UINT32 Len, BOOLEAN FromHead);

// NetBufByteAt: pointer to the data byte at Offset, and the index of its window in *Index when
// Index is not null. Null when Offset >= TotalSize.
UINT8 *NetBufByteAt(NetBuf *Nbuf, UINT32 Offset, UINT32 *Index);

// NetBufCopyOut: copies up to Len data bytes starting at Offset to Dest (not null); returns the
// number copied (0 when Len is 0 or Offset >= TotalSize).
UINT32 NetBufCopyOut(NetBuf *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest);

// ---- Checksums (RFC 1071 arithmetic) -----------------------------------------------------------
// Sums are 16-bit one's-complement sums in memory byte order: stored as a native 16-bit value
// they land in network byte order. None is complemented; the caller does that.

// NetBlockSum16: sum of the Len bytes at Bulk; an odd last byte counts as a word whose other byte
// is zero, the byte in the word's first memory position. Exact for any length.
UINT16 NetBlockSum16(const UINT8 *Bulk, UINT32 Len);

// NetSumAdd16: one's-complement sum of two 16-bit sums.
UINT16 NetSumAdd16(UINT16 Sum1, UINT16 Sum2);

// NetBufSum16: sum of all data of Nbuf, windows starting at odd packet offsets accounted for.
UINT16 NetBufSum16(NetBuf *Nbuf);

// NetPseudoHeadSum16: sum of the 12-byte IPv4 pseudo header (RFC 768, RFC 793) for the
// host-order addresses Src and Dst, protocol Proto and transport length Len, to be added with
// NetSumAdd16 to the sum of the transport segment.
UINT16 NetPseudoHeadSum16(UINT32 Src, UINT32 Dst, UINT8 Proto, UINT16 Len);
