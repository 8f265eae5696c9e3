// The packet buffer: headers (NetBuf) with inline windows over shared, reference-counted block
// sets (NetVector) with inline blocks.
#include "Library/NetBuffer.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"

// Presents a packet as the concatenation of its windows: reads walk them in order, while growing,
// shrinking and slicing move window edges and leave the bytes in place. Clones and slices take a
// reference on the same vector, so a byte written through one is seen through the others, and the
// blocks live until the last reference goes. TotalSize has to equal the sum of the window sizes,
// and each edit updates both. A buffer from NetBufCreate has all its room at the tail, so
// NetBufReserveHead must run before the first NetBufGrow if headers are to be put in front later.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the checksum word loads assume a little-endian processor");

// ---- Records -----------------------------------------------------------------------------------

static UINTN NetBufRecordSize(UINT32 BlockOpNum) {
  // The windows lie directly behind the header in one allocation, so their number is fixed once
  // the header exists.
  return sizeof(NetBuf) + (UINTN)BlockOpNum * sizeof(NetBlockOp);
}

static UINTN NetVectorRecordSize(UINT32 BlockNum) {
  return sizeof(NetVector) + (UINTN)BlockNum * sizeof(NetBlock);
}

// Zeroed memory gives the new header no vector, no data and empty windows. List is linked to
// itself, so the buffer starts outside any list.
static NetBuf *NetBufAllocHeader(UINT32 BlockOpNum) {
  NetBuf *Nbuf = (NetBuf *)AllocateZeroPool(NetBufRecordSize(BlockOpNum));
  if (Nbuf == nullptr) return nullptr;
  Nbuf->Signature = NET_BUF_SIGNATURE;
  Nbuf->RefCnt = 1;
  Nbuf->BlockOpNum = BlockOpNum;
  InitializeListHead(&Nbuf->List);
  return Nbuf;
}

// A zeroed header with BlockOpNum windows and, when BlockNum > 0, a zeroed vector with BlockNum
// blocks attached (RefCnt 1 each). Null when either allocation fails; nothing is left behind.
static NetBuf *NetBufNewRecord(UINT32 BlockNum, UINT32 BlockOpNum) {
  NetBuf *Nbuf = NetBufAllocHeader(BlockOpNum);
  // With BlockNum 0 the vector pointer stays null, and the caller must attach a counted vector
  // before the buffer can be released. NetBufSlice does this when it shares its parent's vector.
  if (Nbuf == nullptr || BlockNum == 0) return Nbuf;

  NetVector *Vector = (NetVector *)AllocateZeroPool(NetVectorRecordSize(BlockNum));
  if (Vector == nullptr) {
    FreePool(Nbuf);
    return nullptr;
  }
  Vector->Signature = NET_VECTOR_SIGNATURE;
  Vector->RefCnt = 1;
  Vector->BlockNum = BlockNum;
  Nbuf->Vector = Vector;
  return Nbuf;
}

// Undoes NetBufNewRecord before any block was bound: frees the header and its own vector.
static VOID NetBufFreeRecord(NetBuf *Nbuf) {
  FreePool(Nbuf->Vector);
  FreePool(Nbuf);
}

// Block Index of the vector and window Index both cover [Bulk, Bulk + Len) entirely.
static VOID NetBufBindBlock(NetBuf *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index) {
  Nbuf->Vector->Block[Index].Bulk = Bulk;
  Nbuf->Vector->Block[Index].Len = Len;
  NetBlockOp *Op = &Nbuf->BlockOp[Index];
  Op->BlockHead = Op->Head = Bulk;
  Op->BlockTail = Op->Tail = Bulk + Len;
  Op->Size = Len;
}

// Window Index covers [Bulk, Bulk + Len) with no room on either side.
static VOID NetBufBindWindow(NetBuf *Nbuf, UINT8 *Bulk, UINT32 Len, UINT32 Index) {
  NetBlockOp *Op = &Nbuf->BlockOp[Index];
  Op->BlockHead = Op->Head = Bulk;
  Op->BlockTail = Op->Tail = Bulk + Len;
  Op->Size = Len;
}

static VOID NetVectorRelease(NetVector *Vector);

// Gives the release the signature of a vector's Free hook. A slice with head space stores its
// parent's vector in Arg, so freeing the slice's own vector drops the reference it held on the
// parent's.
static VOID NetVectorReleaseCallback(VOID *Arg) { NetVectorRelease((NetVector *)Arg); }

// Drops one reference; the last one returns the blocks (library-owned ones freed here, external
// ones through Free) and frees the vector.
static VOID NetVectorRelease(NetVector *Vector) {
  ASSERT(Vector->Signature == NET_VECTOR_SIGNATURE && Vector->RefCnt > 0);
  if (--Vector->RefCnt > 0) return;

  if (Vector->Free != nullptr) {
    // Block 0 came from this library's pool even though the remaining memory is external, and Free
    // is told nothing about it, so it is freed separately.
    if ((Vector->Flag & NET_VECTOR_OWN_FIRST) != 0) FreePool(Vector->Block[0].Bulk);
    Vector->Free(Vector->Arg);
  } else {
    // Without a Free hook the blocks are pool allocations of this library, as made by
    // NetBufCreate.
    for (UINT32 Index = 0; Index < Vector->BlockNum; ++Index) FreePool(Vector->Block[Index].Bulk);
  }
  FreePool(Vector);
}

// The length is capacity, not data: the result has TotalSize 0, and bytes are added with
// NetBufGrow. A length of 0 gives null, as does a failed allocation, with nothing left allocated.
NetBuf *NetBufCreate(UINT32 Len) {
  if (Len == 0) return nullptr;
  NetBuf *Nbuf = NetBufNewRecord(1, 1);
  if (Nbuf == nullptr) return nullptr;

  UINT8 *Bulk = (UINT8 *)AllocatePool(Len);
  if (Bulk == nullptr) {
    NetBufFreeRecord(Nbuf);
    return nullptr;
  }
  Nbuf->Vector->Len = Len;
  NetBufBindBlock(Nbuf, Bulk, Len, 0);
  // NetBufBindBlock marks the whole block as data. Pulling the tail back to the start and clearing
  // the size turns all of it into tail room.
  Nbuf->BlockOp[0].Tail = Bulk;
  Nbuf->BlockOp[0].Size = 0;
  return Nbuf;
}

VOID NetBufRelease(NetBuf *Nbuf) {
  if (Nbuf == nullptr) return;
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE && Nbuf->RefCnt > 0);
  if (--Nbuf->RefCnt > 0) return;
  // One header holds one vector reference however often the header itself is referenced, so the
  // vector is released only along with the header.
  NetVectorRelease(Nbuf->Vector);
  FreePool(Nbuf);
}

// Drops references like NetBufRelease but never runs the vector's Free hook, for a caller that
// keeps its external memory. Only the library's own first block is freed with the vector. If other
// headers still hold the vector, it survives with its hook in place, and a later NetBufRelease of
// the last one will run it.
VOID NetBufReleaseNoCallback(NetBuf *Nbuf) {
  if (Nbuf == nullptr) return;
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE && Nbuf->RefCnt > 0);
  if (--Nbuf->RefCnt > 0) return;

  NetVector *Vector = Nbuf->Vector;
  FreePool(Nbuf);
  ASSERT(Vector->Signature == NET_VECTOR_SIGNATURE && Vector->RefCnt > 0);
  if (--Vector->RefCnt > 0) return;
  if ((Vector->Flag & NET_VECTOR_OWN_FIRST) != 0) FreePool(Vector->Block[0].Bulk);
  FreePool(Vector);
}

// Makes a second header over the same blocks. The windows are copied, so trimming one buffer
// leaves the other's view alone, but the data bytes are common to both. The clone begins with its
// own reference count of 1 and belongs to no list.
NetBuf *NetBufShare(NetBuf *Nbuf) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  NetBuf *Clone = NetBufAllocHeader(Nbuf->BlockOpNum);
  if (Clone == nullptr) return nullptr;

  Clone->Ip = Nbuf->Ip;
  Clone->TransportHead = Nbuf->TransportHead;
  CopyMem(Clone->ProtoData, Nbuf->ProtoData, NET_PROTO_DATA);
  Clone->Vector = Nbuf->Vector;
  Clone->Vector->RefCnt++;
  Clone->TotalSize = Nbuf->TotalSize;
  CopyMem(Clone->BlockOp, Nbuf->BlockOp, (UINTN)Nbuf->BlockOpNum * sizeof(NetBlockOp));
  return Clone;
}

// ---- Positions ---------------------------------------------------------------------------------

UINT8 *NetBufByteAt(NetBuf *Nbuf, UINT32 Offset, UINT32 *Index) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Offset >= Nbuf->TotalSize) return nullptr;

  UINT32 Before = 0;
  for (UINT32 Loop = 0; Loop < Nbuf->BlockOpNum; ++Loop) {
    const NetBlockOp &Op = Nbuf->BlockOp[Loop];
    // An empty window can never match, since Offset is at least Before at this point. With window
    // sizes 0, 10 and 20, offset 12 passes the first two, and the third returns its Head + 2.
    if (Offset < Before + Op.Size) {
      if (Index != nullptr) *Index = Loop;
      return Op.Head + (Offset - Before);
    }
    Before += Op.Size;
  }
  return nullptr;
}

// Index of the window holding data byte Offset (< TotalSize) and the bytes before that window.
static UINT32 NetBufWindowAt(const NetBuf *Nbuf, UINT32 Offset, UINT32 *Before) {
  // The loop has no bound on Index and relies on Offset being below TotalSize, so callers check
  // that first. Empty windows are stepped over.
  UINT32 Sum = 0;
  UINT32 Index = 0;
  while (Offset >= Sum + Nbuf->BlockOp[Index].Size) Sum += Nbuf->BlockOp[Index++].Size;
  *Before = Sum;
  return Index;
}

// ---- Slice and copies --------------------------------------------------------------------------

NetBuf *NetBufSlice(NetBuf *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  // The sum is formed in 64 bits so that a large Offset and Len cannot wrap past the check.
  if (Len == 0 || (UINT64)Offset + Len > Nbuf->TotalSize) return nullptr;

  UINT32 Before = 0;
  const UINT32 First = NetBufWindowAt(Nbuf, Offset, &Before);
  const UINT32 FirstSkip = Offset - Before;
  UINT32 FirstLen = Nbuf->BlockOp[First].Size - FirstSkip;
  UINT32 Last = First;
  UINT32 LastLen = 0;
  // Take windows of 10, 20 and 30 bytes, Offset 5 and Len 40. The first window gives FirstLen 5,
  // End is 45, the loop moves Last to the third window with Cur 30, and LastLen is 15: 5 + 20 + 15
  // = 40.
  if (Len <= FirstLen) {
    FirstLen = LastLen = Len;
  } else {
    const UINT32 End = Offset + Len;
    UINT32 Cur = Before + Nbuf->BlockOp[First].Size;
    Last = First + 1;
    while (End > Cur + Nbuf->BlockOp[Last].Size) Cur += Nbuf->BlockOp[Last++].Size;
    LastLen = End - Cur;
  }

  const UINT32 Count = Last - First + 1 + (HeadSpace > 0 ? 1 : 0);
  NetBuf *Child = nullptr;
  UINT32 Index = 0;
  if (HeadSpace > 0) {
    // The new room needs a block of its own, so the child gets a one-block vector. Its other
    // windows point into the parent's blocks, which the hook set below keeps referenced.
    Child = NetBufNewRecord(1, Count);
    if (Child == nullptr) return nullptr;
    UINT8 *Room = (UINT8 *)AllocatePool(HeadSpace);
    if (Room == nullptr) {
      NetBufFreeRecord(Child);
      return nullptr;
    }
    NetVector *Vector = Child->Vector;
    Vector->Free = NetVectorReleaseCallback;
    Vector->Arg = Nbuf->Vector;
    Vector->Flag = NET_VECTOR_OWN_FIRST;
    Vector->Len = HeadSpace;
    NetBufBindBlock(Child, Room, HeadSpace, 0);
    // The window is empty and sits at the end of the room, so all HeadSpace bytes lie in front of
    // it. NetBufGrowHead steps back to it from the first data window, which has no room.
    Child->BlockOp[0].Head = Child->BlockOp[0].Tail;
    Child->BlockOp[0].Size = 0;
    Index = 1;
  } else {
    Child = NetBufNewRecord(0, Count);
    if (Child == nullptr) return nullptr;
    Child->Vector = Nbuf->Vector;
  }
  // One reference covers both cases: it is held by the child header directly or by the child's own
  // vector through Arg. It is taken after the last point of failure, so the error returns have
  // nothing to undo.
  Nbuf->Vector->RefCnt++;
  Child->TotalSize = Len;

  // The window's limits are set to the slice itself, so a fresh slice cannot grow over
  // neighbouring bytes of its parent.
  NetBufBindWindow(Child, Nbuf->BlockOp[First].Head + FirstSkip, FirstLen, Index++);
  for (UINT32 Loop = First + 1; Loop < Last; ++Loop)
    NetBufBindWindow(Child, Nbuf->BlockOp[Loop].Head, Nbuf->BlockOp[Loop].Size, Index++);
  if (Last != First) NetBufBindWindow(Child, Nbuf->BlockOp[Last].Head, LastLen, Index);

  CopyMem(Child->ProtoData, Nbuf->ProtoData, NET_PROTO_DATA);
  return Child;
}

// Copies the data into one contiguous block behind HeadSpace free bytes, independent of the
// source's blocks. A given Duplicate is filled and returned; otherwise a buffer is created. An
// empty source with no head space and no Duplicate gives null, because NetBufCreate refuses length
// 0.
NetBuf *NetBufDeepCopy(NetBuf *Nbuf, NetBuf *Duplicate, UINT32 HeadSpace) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  const UINT64 Needed = (UINT64)Nbuf->TotalSize + HeadSpace;
  if (Needed > MAX_UINT32) return nullptr;

  NetBuf *Target = Duplicate;
  if (Target == nullptr) {
    Target = NetBufCreate((UINT32)Needed);
    if (Target == nullptr) return nullptr;
  } else {
    const NetBlockOp &Op = Target->BlockOp[0];
    // Duplicate must have one window, hold no data, have no head room reserved yet and offer
    // enough tail room for both parts. Otherwise it is left unchanged and null is returned.
    if (Target->BlockOpNum != 1 || Target->TotalSize != 0 || Op.Head != Op.BlockHead ||
        (UINT64)(Op.BlockTail - Op.Tail) < Needed)
      return nullptr;
  }

  CopyMem(Target->ProtoData, Nbuf->ProtoData, NET_PROTO_DATA);
  // The head must be reserved while the target is still empty, or the call would do nothing. The
  // room was checked above, so the growth that follows succeeds and Dest is one contiguous run.
  NetBufReserveHead(Target, HeadSpace);
  if (Nbuf->TotalSize > 0) {
    UINT8 *Dest = NetBufGrow(Target, Nbuf->TotalSize, FALSE);
    NetBufCopyOut(Nbuf, 0, Nbuf->TotalSize, Dest);
  }
  return Target;
}

UINT32 NetBufCopyOut(NetBuf *Nbuf, UINT32 Offset, UINT32 Len, UINT8 *Dest) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Dest == nullptr || Len == 0 || Offset >= Nbuf->TotalSize) return 0;
  // A request running past the end is shortened, so the caller must compare the returned count
  // with what it asked for.
  Len = MIN(Len, Nbuf->TotalSize - Offset);

  UINT32 Before = 0;
  UINT32 Index = NetBufWindowAt(Nbuf, Offset, &Before);
  UINT32 Skip = Offset - Before;
  UINT32 Copied = 0;
  for (; Copied < Len && Index < Nbuf->BlockOpNum; ++Index) {
    const NetBlockOp &Op = Nbuf->BlockOp[Index];
    const UINT32 Chunk = MIN(Op.Size - Skip, Len - Copied);
    CopyMem(Dest + Copied, Op.Head + Skip, Chunk);
    Copied += Chunk;
    // The offset applies only to the window in which the copy starts; later windows are read from
    // their Head.
    Skip = 0;
  }
  return Copied;
}

// ---- Caller memory -----------------------------------------------------------------------------

NetBuf *NetBufFromFragments(NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                            UINT32 HeadLen, NetVectorExtFree ExtFree, VOID *Arg) {
  if (ExtFragment == nullptr || ExtNum == 0 || ExtFree == nullptr) return nullptr;

  // The total is kept in 64 bits because many 32-bit lengths could wrap. The limit below also
  // guarantees that HeadSpace plus HeadLen fits once HeadLen is capped to the data.
  UINT64 DataLen = 0;
  for (UINT32 Index = 0; Index < ExtNum; ++Index) DataLen += ExtFragment[Index].Len;
  if (DataLen + HeadSpace > MAX_UINT32) return nullptr;
  // Gathering is needed only if the header spans fragments. With fragments of 10 and 30 bytes and
  // HeadLen 20, the first block takes 10 + 10 and the second fragment is bound with its last 20.
  // If the first fragment already had 20 bytes, HeadLen would become 0 and nothing would be
  // copied.
  if (!(ExtFragment[0].Len < HeadLen && ExtNum > 1)) HeadLen = 0;
  if (HeadLen > DataLen) HeadLen = (UINT32)DataLen;

  // Gather the header: whole fragments while they fit, then the leading part of the one in
  // which it ends. That fragment's table entry is shortened for the binding below and put back
  // before returning.
  UINT8 *FirstBlock = nullptr;
  UINT32 Copied = 0;
  UINT32 Next = 0;
  NetFragment *Changed = nullptr;
  NetFragment Saved = {};
  if (HeadSpace + HeadLen > 0) {
    FirstBlock = (UINT8 *)AllocatePool((UINTN)HeadSpace + HeadLen);
    if (FirstBlock == nullptr) return nullptr;
    for (; Next < ExtNum && Copied < HeadLen; ++Next) {
      NetFragment *Frag = &ExtFragment[Next];
      const UINT32 Want = HeadLen - Copied;
      if (Frag->Len <= Want) {
        CopyMem(FirstBlock + HeadSpace + Copied, Frag->Bulk, Frag->Len);
        Copied += Frag->Len;
        continue;
      }
      CopyMem(FirstBlock + HeadSpace + Copied, Frag->Bulk, Want);
      Copied += Want;
      Saved = *Frag;
      Changed = Frag;
      Frag->Bulk += Want;
      Frag->Len -= Want;
      break;
    }
  }

  // Next is the first fragment with bytes still to bind, which may be the shortened one, because
  // the break leaves it in place.
  const UINT32 Blocks = (FirstBlock != nullptr ? 1 : 0) + (ExtNum - Next);
  NetBuf *Nbuf = NetBufNewRecord(Blocks, Blocks);
  // ExtFree has not been called on this path, so the caller still owns the fragments after a null
  // return.
  if (Nbuf == nullptr) {
    FreePool(FirstBlock);
    if (Changed != nullptr) *Changed = Saved;
    return nullptr;
  }

  NetVector *Vector = Nbuf->Vector;
  Vector->Free = ExtFree;
  Vector->Arg = Arg;
  UINT32 Index = 0;
  UINT32 TotalLen = Copied;
  if (FirstBlock != nullptr) {
    Vector->Flag = NET_VECTOR_OWN_FIRST;
    NetBufBindBlock(Nbuf, FirstBlock, HeadSpace + Copied, 0);
    // The block was bound in full; moving Head past the reserved bytes turns them into head room
    // in front of the gathered header.
    Nbuf->BlockOp[0].Head += HeadSpace;
    Nbuf->BlockOp[0].Size = Copied;
    Index = 1;
  }
  for (; Next < ExtNum; ++Next, ++Index) {
    NetBufBindBlock(Nbuf, ExtFragment[Next].Bulk, ExtFragment[Next].Len, Index);
    TotalLen += ExtFragment[Next].Len;
  }
  // The vector's length counts the reserved space, while TotalSize counts data only.
  Vector->Len = HeadSpace + TotalLen;
  Nbuf->TotalSize = TotalLen;

  if (Changed != nullptr) *Changed = Saved;
  return Nbuf;
}

// ExtNum is the table's capacity on entry and the number of entries used on success. When the
// table is too small ExtNum keeps its value, though the leading entries have already been written.
// No data is copied, so the entries are valid only as long as the buffer's blocks.
EFI_STATUS NetBufToFragments(NetBuf *Nbuf, NetFragment *ExtFragment, UINT32 *ExtNum) {
  if (Nbuf == nullptr || ExtFragment == nullptr || ExtNum == nullptr) return EFI_INVALID_PARAMETER;
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);

  UINT32 Current = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; ++Index) {
    const NetBlockOp &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) continue;
    if (Current >= *ExtNum) return EFI_BUFFER_TOO_SMALL;
    ExtFragment[Current].Bulk = Op.Head;
    ExtFragment[Current].Len = Op.Size;
    ++Current;
  }
  *ExtNum = Current;
  return EFI_SUCCESS;
}

// Builds one buffer over the data of all buffers in the list. Apart from a gathered header nothing
// is copied, so the listed buffers must stay alive until ExtFree is called for the result. A list
// without data gives null.
NetBuf *NetBufJoinList(LIST_ENTRY *List, UINT32 HeadSpace, UINT32 HeadLen,
                       NetVectorExtFree ExtFree, VOID *Arg) {
  if (List == nullptr) return nullptr;

  // The window count is an upper bound for the table, since empty windows are left out when it is
  // filled.
  UINT64 Windows = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, List) Windows += BASE_CR(Entry, NetBuf, List)->BlockOpNum;
  if (Windows == 0 || Windows > MAX_UINT32) return nullptr;

  NetFragment *Table = (NetFragment *)AllocatePool((UINTN)Windows * sizeof(NetFragment));
  if (Table == nullptr) return nullptr;

  UINT32 Filled = 0;
  LIST_FOR_EACH(Entry, List) {
    const NetBuf *Nbuf = BASE_CR(Entry, NetBuf, List);
    for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; ++Index) {
      if (Nbuf->BlockOp[Index].Size == 0) continue;
      Table[Filled].Bulk = Nbuf->BlockOp[Index].Head;
      Table[Filled].Len = Nbuf->BlockOp[Index].Size;
      ++Filled;
    }
  }

  NetBuf *Joined = nullptr;
  if (Filled > 0) Joined = NetBufFromFragments(Table, Filled, HeadSpace, HeadLen, ExtFree, Arg);
  // The new record holds its own copies of the addresses and lengths, so the table is no longer
  // needed.
  FreePool(Table);
  return Joined;
}

VOID NetBufFreeList(LIST_ENTRY *List) {
  if (List == nullptr) return;
  while (!IsListEmpty(List)) {
    LIST_ENTRY *Entry = List->ForwardLink;
    // The entry is embedded in the buffer, so it must be unlinked before the release may free it.
    // A buffer with further references survives, outside the list.
    RemoveEntryList(Entry);
    NetBufRelease(BASE_CR(Entry, NetBuf, List));
  }
}

// ---- Room and data -----------------------------------------------------------------------------

VOID NetBufReserveHead(NetBuf *Nbuf, UINT32 Len) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  NetBlockOp &Op = Nbuf->BlockOp[0];
  // Unsuitable buffers and too little room are ignored silently, so a caller that depends on the
  // room has to make sure of it beforehand.
  if (Nbuf->BlockOpNum != 1 || Nbuf->TotalSize != 0 || (UINT64)(Op.BlockTail - Op.Tail) < Len)
    return;
  // Both edges move together, keeping the window empty: reserving 40 bytes in a 100-byte block
  // leaves 40 in front and 60 behind.
  Op.Head += Len;
  Op.Tail += Len;
}

static UINT8 *NetBufGrowHead(NetBuf *Nbuf, UINT32 Len) {
  UINT32 Index = 0;
  if (Nbuf->TotalSize > 0) NetBufByteAt(Nbuf, 0, &Index);
  // If the window with the first data byte lacks room, the one before it is tried. It holds no
  // data, so bytes added at its head still come first in the packet.
  if ((UINT64)(Nbuf->BlockOp[Index].Head - Nbuf->BlockOp[Index].BlockHead) < Len && Index > 0)
    --Index;

  NetBlockOp &Op = Nbuf->BlockOp[Index];
  if ((UINT64)(Op.Head - Op.BlockHead) < Len) return nullptr;
  Op.Head -= Len;
  Op.Size += Len;
  Nbuf->TotalSize += Len;
  return Op.Head;
}

static UINT8 *NetBufGrowTail(NetBuf *Nbuf, UINT32 Len) {
  UINT32 Index = 0;
  if (Nbuf->TotalSize > 0) NetBufByteAt(Nbuf, Nbuf->TotalSize - 1, &Index);
  // The mirror case: the window after the last data byte is empty, so data added there still comes
  // at the end of the packet.
  if ((UINT64)(Nbuf->BlockOp[Index].BlockTail - Nbuf->BlockOp[Index].Tail) < Len &&
      Index < Nbuf->BlockOpNum - 1)
    ++Index;

  NetBlockOp &Op = Nbuf->BlockOp[Index];
  if ((UINT64)(Op.BlockTail - Op.Tail) < Len) return nullptr;
  UINT8 *Start = Op.Tail;
  Op.Tail += Len;
  Op.Size += Len;
  Nbuf->TotalSize += Len;
  return Start;
}

// Returns the start of Len contiguous new bytes, which the caller has to fill. It allocates
// nothing and never splits the growth across windows, so it can fail although the windows together
// have enough room. On null the buffer is unchanged.
UINT8 *NetBufGrow(NetBuf *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  if (Len == 0 || (UINT64)Nbuf->TotalSize + Len > MAX_UINT32) return nullptr;
  return FromHead ? NetBufGrowHead(Nbuf, Len) : NetBufGrowTail(Nbuf, Len);
}

// Removes up to Len bytes and returns how many went. Cutting 15 bytes from the head of windows
// with 10 and 20 empties the first and takes 5 from the second. The bytes cut off become room in
// their windows, which NetBufGrow can use again.
UINT32 NetBufShrink(NetBuf *Nbuf, UINT32 Len, BOOLEAN FromHead) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  Len = MIN(Len, Nbuf->TotalSize);
  if (Len == 0) return 0;
  Nbuf->TotalSize -= Len;

  UINT32 Left = Len;
  for (UINT32 Step = 0; Step < Nbuf->BlockOpNum && Left > 0; ++Step) {
    NetBlockOp &Op = Nbuf->BlockOp[FromHead ? Step : Nbuf->BlockOpNum - 1 - Step];
    if (Op.Size == 0) continue;
    const UINT32 Cut = MIN(Op.Size, Left);
    if (FromHead) {
      Op.Head += Cut;
    } else {
      Op.Tail -= Cut;
    }
    Op.Size -= Cut;
    Left -= Cut;
  }
  return Len;
}

// ---- Checksums ---------------------------------------------------------------------------------

UINT16 NetBlockSum16(const UINT8 *Bulk, UINT32 Len) {
  UINT64 Sum = 0;
  UINT32 Index = 0;
  // Words are summed with the first byte low, and an odd last byte counts as a low byte: 01 02 03
  // gives 0x0201 + 0x03 = 0x0204. The 64-bit sum cannot overflow for any 32-bit length.
  for (; Index + 1 < Len; Index += 2) Sum += (UINT32)Bulk[Index] | ((UINT32)Bulk[Index + 1] << 8);
  if (Index < Len) Sum += Bulk[Index];
  while ((Sum >> 16) != 0) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  // Folding repeats because adding the carry can carry again: 0x1FFFF becomes 0x10000 and then 1.
  // The result is not complemented.
  return (UINT16)Sum;
}

UINT16 NetSumAdd16(UINT16 Sum1, UINT16 Sum2) {
  UINT32 Sum = (UINT32)Sum1 + Sum2;
  // One step is enough here: the largest sum, 0x1FFFE, folds to 0xFFFF.
  if (Sum > 0xFFFF) Sum = (Sum & 0xFFFF) + 1;
  return (UINT16)Sum;
}

UINT16 NetBufSum16(NetBuf *Nbuf) {
  ASSERT(Nbuf->Signature == NET_BUF_SIGNATURE);
  UINT16 Sum = 0;
  UINT32 Position = 0;
  for (UINT32 Index = 0; Index < Nbuf->BlockOpNum; ++Index) {
    const NetBlockOp &Op = Nbuf->BlockOp[Index];
    if (Op.Size == 0) continue;
    UINT16 BlockSum = NetBlockSum16(Op.Head, Op.Size);
    // A window that starts at an odd position has its bytes in the opposite halves of the words.
    // For 01 followed by 02 03, the second sum 0x0302 is swapped to 0x0203, and adding 0x0001
    // gives 0x0204, the same as for contiguous data.
    if ((Position & 1) != 0) BlockSum = SwapBytes16(BlockSum);
    Sum = NetSumAdd16(BlockSum, Sum);
    Position += Op.Size;
  }
  return Sum;
}

// Src, Dst and Len are taken in host order and laid out high byte first, as on the wire. The sum
// therefore has the same byte order as NetBufSum16, and NetSumAdd16 can combine the two.
UINT16 NetPseudoHeadSum16(UINT32 Src, UINT32 Dst, UINT8 Proto, UINT16 Len) {
  const UINT8 Head[12] = {
      (UINT8)(Src >> 24), (UINT8)(Src >> 16), (UINT8)(Src >> 8), (UINT8)Src,
      (UINT8)(Dst >> 24), (UINT8)(Dst >> 16), (UINT8)(Dst >> 8), (UINT8)Dst,
      0,                  Proto,              (UINT8)(Len >> 8), (UINT8)Len};
  return NetBlockSum16(Head, sizeof(Head));
}
