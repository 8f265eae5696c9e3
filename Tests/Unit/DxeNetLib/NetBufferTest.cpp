// Packet buffer: construction, views over shared blocks, room, copies, caller memory and the
// one's-complement sums. Every case runs on the host platform, whose leak check at TearDown
// catches blocks, headers or vectors a path forgot to free.
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "Library/NetBuffer.h"
#include "PlatformTest.h"

namespace {

// Memory outside the library, handed in as fragments; counts how often it is given back.
struct External {
  // Table holds raw pointers into the buffers of Pieces, so no piece may be resized after
  // construction. Tests may overwrite the bytes in place to see which views share the memory.
  std::vector<std::vector<UINT8>> Pieces;
  std::vector<NetFragment> Table;
  int Freed = 0;

  // Pieces of the given sizes holding the consecutive byte values 0, 1, 2, ...
  explicit External(std::vector<UINT32> Sizes) {
    // Next runs on across the pieces and wraps after 255, which makes the byte at offset n of the
    // whole chain equal n modulo 256. Pattern relies on this.
    UINT8 Next = 0;
    for (UINT32 Size : Sizes) {
      std::vector<UINT8> Piece(Size);
      for (UINT8 &Byte : Piece) Byte = Next++;
      Pieces.push_back(std::move(Piece));
    }
    for (auto &Piece : Pieces) Table.push_back({(UINT32)Piece.size(), Piece.data()});
  }
  // Only counts the call; the memory itself stays with Pieces. Freed therefore shows both a
  // missing and a repeated callback.
  static VOID Free(VOID *Arg) { static_cast<External *>(Arg)->Freed++; }

  // The object passes itself as the callback argument, so it must outlive each buffer that still
  // refers to its pieces. HeadLen asks for that many leading bytes in one contiguous window, and
  // HeadSpace for free room in front of them.
  NetBuf *Wrap(UINT32 HeadSpace = 0, UINT32 HeadLen = 0) {
    return NetBufFromFragments(Table.data(), (UINT32)Table.size(), HeadSpace, HeadLen, Free, this);
  }
};

// Gives the bytes expected from a range of an External: Pattern(30, 20) is 30 to 49, whichever
// pieces the range crosses.
std::vector<UINT8> Pattern(UINT32 From, UINT32 Len) {
  std::vector<UINT8> Bytes(Len);
  for (UINT32 Index = 0; Index < Len; ++Index) Bytes[Index] = (UINT8)(From + Index);
  return Bytes;
}

// Reads a buffer through NetBufCopyOut, so windows, offsets and lengths are checked together. An
// empty buffer skips the call, because data() of an empty vector may be null and there is nothing
// to copy.
std::vector<UINT8> Flatten(NetBuf *Nbuf) {
  std::vector<UINT8> Bytes(Nbuf->TotalSize);
  if (!Bytes.empty())
    EXPECT_EQ(NetBufCopyOut(Nbuf, 0, Nbuf->TotalSize, Bytes.data()), Nbuf->TotalSize);
  return Bytes;
}

// Room is the gap between the bounds of the block and those of the data window inside it. A fresh
// 100-byte buffer has 0 at the head and 100 at the tail.
UINTN HeadRoom(const NetBlockOp &Op) { return (UINTN)(Op.Head - Op.BlockHead); }
UINTN TailRoom(const NetBlockOp &Op) { return (UINTN)(Op.BlockTail - Op.Tail); }

class NetBufferTest : public Host::PlatformTest {};

TEST_F(NetBufferTest, CreateGivesTailRoomOnlyAndReservedHeadIsUsedOnce) {
  EXPECT_EQ(NetBufCreate(0), nullptr);

  NetBuf *Nbuf = NetBufCreate(100);
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(Nbuf->Signature, SIGNATURE_32('n', 'b', 'u', 'f'));
  EXPECT_EQ(Nbuf->Vector->Signature, SIGNATURE_32('n', 'v', 'e', 'c'));
  EXPECT_EQ(Nbuf->RefCnt, 1);
  EXPECT_EQ(Nbuf->TotalSize, 0u);
  ASSERT_EQ(Nbuf->BlockOpNum, 1u);
  EXPECT_EQ(HeadRoom(Nbuf->BlockOp[0]), 0u);
  EXPECT_EQ(TailRoom(Nbuf->BlockOp[0]), 100u);
  // The 100 free bytes all lie behind the window, so growing at the head fails even by one byte.
  EXPECT_EQ(NetBufGrow(Nbuf, 1, TRUE), nullptr);

  // Moves the still empty window 20 bytes into the block, splitting the room into 20 at the head
  // and 80 at the tail. The two grows below use up each side exactly, and one byte more fails on
  // either side.
  NetBufReserveHead(Nbuf, 20);
  UINT8 *Head = NetBufGrow(Nbuf, 20, TRUE);
  ASSERT_EQ(Head, Nbuf->BlockOp[0].BlockHead);
  EXPECT_EQ(NetBufGrow(Nbuf, 1, TRUE), nullptr);
  UINT8 *Tail = NetBufGrow(Nbuf, 80, FALSE);
  EXPECT_EQ(Tail, Head + 20);
  EXPECT_EQ(NetBufGrow(Nbuf, 1, FALSE), nullptr);
  EXPECT_EQ(NetBufGrow(Nbuf, 0, FALSE), nullptr);
  EXPECT_EQ(Nbuf->TotalSize, 100u);

  // Reserving on a buffer that already holds data would move the data window: refused.
  NetBufShrink(Nbuf, 10, TRUE);
  NetBufReserveHead(Nbuf, 5);
  // Head still points to the start of the block, and the shrink moved the window to Head + 10. Had
  // the reserve been carried out, the window would start at Head + 15.
  EXPECT_EQ(Nbuf->BlockOp[0].Head, Head + 10);
  NetBufRelease(Nbuf);
}

TEST_F(NetBufferTest, EveryHeaderAndVectorIsOneAllocation) {
  External Ext({10, 20});
  struct Case {
    const char *Name;
    std::function<NetBuf *(NetBuf *)> Make;
    uint64_t Allocations;
  };
  // A full set is data block, header and vector, hence 3. A share or plain slice uses the vector
  // of its parent and needs a header only. Wrapping caller memory saves the block, except when a
  // header must be gathered: 14 bytes do not fit in the first piece of 10, so a block is allocated
  // for them.
  const Case Cases[] = {
      {"create", [](NetBuf *) { return NetBufCreate(64); }, 3},
      {"share", [](NetBuf *P) { return NetBufShare(P); }, 1},
      {"slice", [](NetBuf *P) { return NetBufSlice(P, 5, 20, 0); }, 1},
      {"slice with head space", [](NetBuf *P) { return NetBufSlice(P, 5, 20, 8); }, 3},
      {"wrap", [&](NetBuf *) { return Ext.Wrap(); }, 2},
      {"wrap with gathered header", [&](NetBuf *) { return Ext.Wrap(0, 14); }, 3},
      {"deep copy", [](NetBuf *P) { return NetBufDeepCopy(P, nullptr, 4); }, 3},
  };
  NetBuf *Parent = Ext.Wrap();
  ASSERT_NE(Parent, nullptr);
  for (const Case &C : Cases) {
    // The counter is cumulative, so each case is measured as a difference taken around the one
    // call.
    const uint64_t Before = Platform().PoolAllocationCount();
    NetBuf *Nbuf = C.Make(Parent);
    ASSERT_NE(Nbuf, nullptr) << C.Name;
    EXPECT_EQ(Platform().PoolAllocationCount() - Before, C.Allocations) << C.Name;
    NetBufRelease(Nbuf);
  }
  NetBufRelease(Parent);
  // Parent and the two wrap cases each hand Ext over once, which gives three callbacks. The
  // shares, slices and the deep copy add none.
  EXPECT_EQ(Ext.Freed, 3);
}

// Windows of 10, 0, 20 and 30 bytes: an empty window between data windows.
class WindowedBufferTest : public NetBufferTest {
 protected:
  void SetUp() override {
    NetBufferTest::SetUp();
    Nbuf = Ext.Wrap();
    ASSERT_NE(Nbuf, nullptr);
    ASSERT_EQ(Nbuf->BlockOpNum, 4u);
  }
  // A count of 1 here means that the test released each view it made and that the callback ran
  // once. The base TearDown comes last because its leak check must see the buffer already gone.
  void TearDown() override {
    NetBufRelease(Nbuf);
    EXPECT_EQ(Ext.Freed, 1);
    NetBufferTest::TearDown();
  }
  External Ext{{10, 0, 20, 30}};
  NetBuf *Nbuf = nullptr;
};

TEST_F(WindowedBufferTest, SliceViewsTheRangeWithoutCopying) {
  struct Case {
    UINT32 Offset, Len;
    bool Valid;
  };
  // The data windows cover offsets 0 to 9, 10 to 29 and 30 to 59. Offset 9 with length 2 takes one
  // byte on each side of the empty window, and offset 15 with length 40 takes 15 bytes and then
  // 25. For 0xFFFFFFFF with length 2 the 32-bit sum wraps to 1, so a bounds check on the plain sum
  // would let it through.
  const Case Cases[] = {
      {0, 60, true},   {59, 1, true},    {60, 1, false},       {0, 61, false},
      {5, 0, false},   {8, 5, true},     {10, 20, true},       {15, 40, true},
      {9, 2, true},    {30, 30, true},   {0xFFFFFFFF, 2, false},
  };
  for (const Case &C : Cases) {
    for (UINT32 HeadSpace : {0u, 8u}) {
      const std::string Name = "offset " + std::to_string(C.Offset) + " len " +
                               std::to_string(C.Len) + " head " + std::to_string(HeadSpace);
      NetBuf *Slice = NetBufSlice(Nbuf, C.Offset, C.Len, HeadSpace);
      if (!C.Valid) {
        EXPECT_EQ(Slice, nullptr) << Name;
        // In a passing run Slice is null here, so NetBufRelease has to accept null. If a slice was
        // returned after all, releasing it keeps a leak from hiding the real failure.
        NetBufRelease(Slice);
        continue;
      }
      ASSERT_NE(Slice, nullptr) << Name;
      EXPECT_EQ(Slice->TotalSize, C.Len) << Name;
      EXPECT_EQ(Flatten(Slice), Pattern(C.Offset, C.Len)) << Name;
      // Compares addresses, not byte values: the slice must point into the memory of the parent,
      // also when it has a private head block.
      EXPECT_EQ(NetBufByteAt(Slice, 0, nullptr), NetBufByteAt(Nbuf, C.Offset, nullptr)) << Name;
      EXPECT_EQ(Slice->Ip.Ip4, nullptr) << Name;
      // A slice can grow only into its private head space.
      EXPECT_EQ(NetBufGrow(Slice, 1, FALSE), nullptr) << Name;
      // Taking the whole head space at once leaves none, so the one-byte grow that follows fails
      // for both values of HeadSpace.
      if (HeadSpace > 0) EXPECT_NE(NetBufGrow(Slice, HeadSpace, TRUE), nullptr) << Name;
      EXPECT_EQ(NetBufGrow(Slice, 1, TRUE), nullptr) << Name;
      NetBufRelease(Slice);
    }
  }
}

TEST_F(WindowedBufferTest, ByteAtCrossesWindowsAndSkipsEmptyOnes) {
  for (UINT32 Offset = 0; Offset < 60; ++Offset) {
    // 99 is no valid window index, so a call that forgets to set Index is noticed.
    UINT32 Index = 99;
    UINT8 *Byte = NetBufByteAt(Nbuf, Offset, &Index);
    ASSERT_NE(Byte, nullptr) << Offset;
    EXPECT_EQ(*Byte, (UINT8)Offset) << Offset;
    // Window 1 is empty and must not be reported: offset 10 is the first byte of window 2, not the
    // end of window 0 or a position in window 1.
    EXPECT_EQ(Index, Offset < 10 ? 0u : Offset < 30 ? 2u : 3u) << Offset;
  }
  EXPECT_EQ(NetBufByteAt(Nbuf, 60, nullptr), nullptr);
}

TEST_F(WindowedBufferTest, CopyOutClampsToTheData) {
  struct Case {
    UINT32 Offset, Len, Copied;
  };
  // The expected count is the smaller of Len and 60 - Offset, and 0 from offset 60 on. Offset 5
  // with length 100 gives 55, and offset 59 with length 5 gives 1.
  const Case Cases[] = {{0, 60, 60}, {5, 100, 55}, {9, 3, 3}, {29, 2, 2},
                        {59, 5, 1},  {60, 1, 0},   {70, 1, 0}, {3, 0, 0}};
  for (const Case &C : Cases) {
    // The data bytes are 0 to 59, so 0xEE cannot come from the buffer. With 64 bytes there is
    // still a guard byte to check after the longest copy of 60.
    std::vector<UINT8> Out(64, 0xEE);
    EXPECT_EQ(NetBufCopyOut(Nbuf, C.Offset, C.Len, Out.data()), C.Copied) << C.Offset;
    EXPECT_EQ(std::vector<UINT8>(Out.begin(), Out.begin() + C.Copied), Pattern(C.Offset, C.Copied));
    EXPECT_EQ(Out[C.Copied], 0xEE) << "wrote past the copied length at " << C.Offset;
  }
  EXPECT_EQ(NetBufCopyOut(Nbuf, 0, 10, nullptr), 0u);
}

TEST_F(WindowedBufferTest, ShrinkRemovesAcrossWindows) {
  // KeptFrom is the value of the first byte left after the shrink. Where all 60 bytes go, the
  // expected pattern is empty and KeptFrom has no effect.
  struct Case {
    UINT32 Len;
    BOOLEAN FromHead;
    UINT32 Removed;
    UINT32 KeptFrom;
  };
  // Removing 15 from the head drops the 10-byte window and 5 bytes of the 20-byte one. Removing 35
  // from the tail drops the 30-byte window and 5 bytes of the one before it. A length of 100 is
  // cut to the 60 bytes present.
  const Case Cases[] = {
      {15, TRUE, 15, 15}, {35, FALSE, 35, 0}, {10, TRUE, 10, 10},
      {30, TRUE, 30, 30}, {100, TRUE, 60, 0}, {100, FALSE, 60, 0},
      {0, TRUE, 0, 0},
  };
  for (const Case &C : Cases) {
    // Each case shrinks a fresh share, so it starts from the full 60 bytes and can also show that
    // the window table of the original is untouched.
    NetBuf *View = NetBufShare(Nbuf);
    ASSERT_NE(View, nullptr);
    EXPECT_EQ(NetBufShrink(View, C.Len, C.FromHead), C.Removed) << C.Len;
    EXPECT_EQ(View->TotalSize, 60 - C.Removed) << C.Len;
    EXPECT_EQ(Flatten(View), Pattern(C.KeptFrom, 60 - C.Removed)) << C.Len;
    EXPECT_EQ(Nbuf->TotalSize, 60u) << "shrinking a share changed the original";
    NetBufRelease(View);
  }

  // Once emptied, a buffer must report 0 removed at both ends instead of walking past its window
  // table.
  NetBuf *Empty = NetBufShare(Nbuf);
  ASSERT_NE(Empty, nullptr);
  NetBufShrink(Empty, 60, TRUE);
  EXPECT_EQ(NetBufShrink(Empty, 1, TRUE), 0u);
  EXPECT_EQ(NetBufShrink(Empty, 1, FALSE), 0u);
  NetBufRelease(Empty);
}

TEST_F(WindowedBufferTest, ToFragmentsListsNonEmptyWindows) {
  NetFragment Table[4] = {};
  // Num is the capacity on entry and the number of entries used on return. The buffer has four
  // windows but three entries are enough, because the empty window takes none.
  UINT32 Num = 3;
  ASSERT_EQ(NetBufToFragments(Nbuf, Table, &Num), EFI_SUCCESS);
  EXPECT_EQ(Num, 3u);
  const UINT32 Sizes[] = {10, 20, 30};
  for (UINT32 Index = 0; Index < 3; ++Index) {
    EXPECT_EQ(Table[Index].Len, Sizes[Index]);
    // Entry 0 maps to window 0, while entries 1 and 2 map to windows 2 and 3, one further on
    // because of the skipped window.
    EXPECT_EQ(Table[Index].Bulk, Nbuf->BlockOp[Index == 0 ? 0 : Index + 1].Head);
  }

  Num = 2;
  EXPECT_EQ(NetBufToFragments(Nbuf, Table, &Num), EFI_BUFFER_TOO_SMALL);
  // On EFI_BUFFER_TOO_SMALL Num keeps the capacity passed in; callers do not learn the needed size
  // from it.
  EXPECT_EQ(Num, 2u);
  EXPECT_EQ(NetBufToFragments(Nbuf, nullptr, &Num), EFI_INVALID_PARAMETER);
}

TEST_F(NetBufferTest, SliceKeepsTheParentBlocksAlive) {
  // With no head space the slice refers to the parent's vector directly; with 16 bytes it has a
  // block and vector of its own and must keep the parent's memory alive through them. Both forms
  // have to delay the callback until the last view is gone.
  for (UINT32 HeadSpace : {0u, 16u}) {
    External Ext({40, 40});
    NetBuf *Parent = Ext.Wrap();
    ASSERT_NE(Parent, nullptr);
    NetBuf *Slice = NetBufSlice(Parent, 30, 20, HeadSpace);
    ASSERT_NE(Slice, nullptr);

    NetBufRelease(Parent);
    EXPECT_EQ(Ext.Freed, 0) << "head space " << HeadSpace;
    // Reads 10 bytes from each piece after the parent header was released, so the data must still
    // be reachable through the slice alone.
    EXPECT_EQ(Flatten(Slice), Pattern(30, 20));
    NetBuf *Share = NetBufShare(Slice);
    NetBufRelease(Slice);
    EXPECT_EQ(Ext.Freed, 0) << "head space " << HeadSpace;
    NetBufRelease(Share);
    EXPECT_EQ(Ext.Freed, 1) << "head space " << HeadSpace;
  }

  // A library-owned parent: its block is freed with the last slice (the leak check sees it).
  NetBuf *Owned = NetBufCreate(32);
  ASSERT_NE(Owned, nullptr);
  std::memset(NetBufGrow(Owned, 32, FALSE), 0x5A, 32);
  NetBuf *Slice = NetBufSlice(Owned, 4, 8, 4);
  ASSERT_NE(Slice, nullptr);
  NetBufRelease(Owned);
  EXPECT_EQ(Flatten(Slice), std::vector<UINT8>(8, 0x5A));
  NetBufRelease(Slice);
}

TEST_F(NetBufferTest, ShareSeesTheSameDataButKeepsItsOwnWindows) {
  External Ext({16, 16});
  NetBuf *Nbuf = Ext.Wrap();
  ASSERT_NE(Nbuf, nullptr);
  // Only the address of Marker matters: the header pointers are compared and not followed.
  int Marker = 0;
  Nbuf->Ip.Ip4 = reinterpret_cast<EFI_IP4_HEADER *>(&Marker);
  Nbuf->TransportHead = &Marker;
  Nbuf->AuxHead = &Marker;
  std::memset(Nbuf->ProtoData, 0xA5, sizeof(Nbuf->ProtoData));

  NetBuf *Clone = NetBufShare(Nbuf);
  ASSERT_NE(Clone, nullptr);
  EXPECT_EQ(Clone->Vector, Nbuf->Vector);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 2);
  EXPECT_EQ(Clone->RefCnt, 1);
  EXPECT_EQ(Clone->Ip.Ip4, Nbuf->Ip.Ip4);
  EXPECT_EQ(Clone->TransportHead, &Marker);
  // AuxHead is the exception: Ip and TransportHead go over to the clone, AuxHead starts out null.
  EXPECT_EQ(Clone->AuxHead, nullptr);
  EXPECT_EQ(std::memcmp(Clone->ProtoData, Nbuf->ProtoData, sizeof(Nbuf->ProtoData)), 0);
  // The clone needs an unlinked list entry of its own. Copied links would tie it into whatever
  // list the original is on.
  EXPECT_TRUE(IsListEmpty(&Clone->List));

  // Drops the first piece and 4 bytes of the second, so the clone starts at offset 20 of the
  // original. Its byte 11 is therefore byte 31 of the original, the last byte of the second piece.
  NetBufShrink(Clone, 20, TRUE);
  EXPECT_EQ(Nbuf->TotalSize, 32u);
  Ext.Pieces[1][15] = 0xEE;  // shared memory: both views see a change of the data itself
  EXPECT_EQ(*NetBufByteAt(Clone, 11, nullptr), 0xEE);
  EXPECT_EQ(*NetBufByteAt(Nbuf, 31, nullptr), 0xEE);

  NetBufRelease(Nbuf);
  EXPECT_EQ(Ext.Freed, 0);
  NetBufRelease(Clone);
  EXPECT_EQ(Ext.Freed, 1);
}

TEST_F(NetBufferTest, DeepCopyIsPrivateAndHasHeadRoom) {
  External Ext({7, 9});
  NetBuf *Nbuf = Ext.Wrap();
  ASSERT_NE(Nbuf, nullptr);
  Nbuf->ProtoData[0] = 0x42;

  NetBuf *Copy = NetBufDeepCopy(Nbuf, nullptr, 14);
  ASSERT_NE(Copy, nullptr);
  EXPECT_NE(Copy->Vector, Nbuf->Vector);
  EXPECT_EQ(Copy->BlockOpNum, 1u);
  EXPECT_EQ(Copy->ProtoData[0], 0x42);
  EXPECT_EQ(Flatten(Copy), Pattern(0, 16));
  // Changes the source after the copy; the copy still reads 0 at that place, since it has its own
  // block.
  Ext.Pieces[0][0] = 0xFF;
  EXPECT_EQ(*NetBufByteAt(Copy, 0, nullptr), 0u);
  EXPECT_NE(NetBufGrow(Copy, 14, TRUE), nullptr);
  EXPECT_EQ(NetBufGrow(Copy, 1, TRUE), nullptr);

  // Into a caller's buffer: refused when too small (the buffer stays the caller's), used when
  // it fits.
  NetBuf *Small = NetBufCreate(16 + 13);
  // The copy needs 14 bytes of head room and 16 of data. A block of 29 is refused and left empty,
  // and one of 30 fits exactly and comes back as the result.
  EXPECT_EQ(NetBufDeepCopy(Nbuf, Small, 14), nullptr);
  EXPECT_EQ(Small->TotalSize, 0u);
  NetBuf *Fits = NetBufCreate(30);
  EXPECT_EQ(NetBufDeepCopy(Nbuf, Fits, 14), Fits);
  EXPECT_EQ(Fits->TotalSize, 16u);
  EXPECT_EQ(HeadRoom(Fits->BlockOp[0]), 14u);

  NetBufRelease(Small);
  NetBufRelease(Fits);
  NetBufRelease(Nbuf);
  // The callback already runs when Nbuf goes, while Copy is still alive, as a deep copy holds no
  // reference to the source memory.
  EXPECT_EQ(Ext.Freed, 1);
  NetBufRelease(Copy);
  EXPECT_EQ(Ext.Freed, 1);
}

TEST_F(NetBufferTest, FromFragmentsGathersASplitHeader) {
  External Ext({8, 8, 100});
  // A copy of the caller's table, compared entry by entry below: taking 4 bytes off the third
  // fragment must not be done by editing that table.
  const std::vector<NetFragment> Before = Ext.Table;
  NetBuf *Nbuf = Ext.Wrap(10, 20);
  ASSERT_NE(Nbuf, nullptr);

  // The 20 header bytes come from 8 + 8 + 4. They form window 0, and window 1 is the rest of the
  // third fragment, 96 bytes from its byte 4 on.
  ASSERT_EQ(Nbuf->BlockOpNum, 2u);
  EXPECT_EQ(Nbuf->TotalSize, 116u);
  EXPECT_EQ(Nbuf->BlockOp[0].Size, 20u);
  EXPECT_EQ(std::vector<UINT8>(Nbuf->BlockOp[0].Head, Nbuf->BlockOp[0].Tail), Pattern(0, 20));
  EXPECT_EQ(Nbuf->BlockOp[1].Head, Ext.Pieces[2].data() + 4);
  EXPECT_EQ(Nbuf->BlockOp[1].Size, 96u);
  // The flag marks block 0 as allocated by the library, so the release has to free it in addition
  // to calling back for the caller's memory.
  EXPECT_EQ(Nbuf->Vector->Flag & NET_VECTOR_OWN_FIRST, NET_VECTOR_OWN_FIRST);
  // The vector length counts the reserved head space as well, while TotalSize counts data alone.
  EXPECT_EQ(Nbuf->Vector->Len, 10u + 116u);
  EXPECT_EQ(Flatten(Nbuf), Pattern(0, 116));
  for (size_t Index = 0; Index < Before.size(); ++Index) {
    EXPECT_EQ(Ext.Table[Index].Bulk, Before[Index].Bulk) << Index;
    EXPECT_EQ(Ext.Table[Index].Len, Before[Index].Len) << Index;
  }
  EXPECT_NE(NetBufGrow(Nbuf, 10, TRUE), nullptr);
  EXPECT_EQ(NetBufGrow(Nbuf, 1, TRUE), nullptr);

  NetBufRelease(Nbuf);
  EXPECT_EQ(Ext.Freed, 1);
}

TEST_F(NetBufferTest, FromFragmentsCopiesOnlyWhenTheHeaderIsSplit) {
  struct Case {
    const char *Name;
    std::vector<UINT32> Sizes;
    UINT32 HeadLen;
    UINT32 Windows;
    UINT32 FirstWindowSize;
    bool Copied;
  };
  // Gathering takes place when the first fragment is shorter than HeadLen and others follow. With
  // sizes 8, 12, 30 the first two are used up whole, leaving two windows. With 4, 4 the header is
  // just the 8 bytes there are. With 6, 0, 30 and HeadLen 10, four bytes are taken past the empty
  // fragment and 26 remain in the second window.
  const Case Cases[] = {
      {"first fragment holds the header", {20, 8, 30}, 20, 3, 20, false},
      {"first fragment longer", {40, 8}, 20, 2, 40, false},
      {"single fragment", {8}, 20, 1, 8, false},
      {"no header asked", {8, 8, 8}, 0, 3, 8, false},
      {"header ends on a fragment boundary", {8, 12, 30}, 20, 2, 20, true},
      {"fragments run out", {4, 4}, 20, 1, 8, true},
      {"empty fragment inside the header", {6, 0, 30}, 10, 2, 10, true},
  };
  for (const Case &C : Cases) {
    External Ext(C.Sizes);
    NetBuf *Nbuf = Ext.Wrap(0, C.HeadLen);
    ASSERT_NE(Nbuf, nullptr) << C.Name;
    const UINT32 Total = std::accumulate(C.Sizes.begin(), C.Sizes.end(), 0u);
    EXPECT_EQ(Nbuf->BlockOpNum, C.Windows) << C.Name;
    EXPECT_EQ(Nbuf->BlockOp[0].Size, C.FirstWindowSize) << C.Name;
    // The start address tells the two paths apart: without gathering, window 0 points straight at
    // the first piece.
    EXPECT_EQ(Nbuf->BlockOp[0].Head == Ext.Pieces[0].data(), !C.Copied) << C.Name;
    EXPECT_EQ(Nbuf->TotalSize, Total) << C.Name;
    EXPECT_EQ(Flatten(Nbuf), Pattern(0, Total)) << C.Name;
    NetBufRelease(Nbuf);
    EXPECT_EQ(Ext.Freed, 1) << C.Name;
  }
}

TEST_F(NetBufferTest, FromFragmentsRejectsBadArguments) {
  External Ext({8});
  EXPECT_EQ(NetBufFromFragments(Ext.Table.data(), 0, 0, 0, External::Free, &Ext), nullptr);
  EXPECT_EQ(NetBufFromFragments(nullptr, 1, 0, 0, External::Free, &Ext), nullptr);
  EXPECT_EQ(NetBufFromFragments(Ext.Table.data(), 1, 0, 0, nullptr, &Ext), nullptr);
  // A refused call must not run the callback, since the memory still belongs to the caller.
  EXPECT_EQ(Ext.Freed, 0);
}

TEST_F(NetBufferTest, FromFragmentsOutOfMemoryLeavesTheCallerTableAlone) {
  // Gathered header block, header, vector: each allocation fails in turn.
  for (uint64_t Failing = 1; Failing <= 3; ++Failing) {
    External Ext({8, 8, 100});
    const std::vector<NetFragment> Before = Ext.Table;
    // The sizes force a gathered header, so that all three allocations take place and each value
    // of Failing hits one of them.
    Platform().FailAllocation(Failing);
    EXPECT_EQ(Ext.Wrap(10, 20), nullptr) << "allocation " << Failing;
    Platform().ClearAllocationFaults();
    // A failed wrap does not take over the fragments. A callback here would give the memory back
    // while the caller still owns it.
    EXPECT_EQ(Ext.Freed, 0);
    for (size_t Index = 0; Index < Before.size(); ++Index) {
      EXPECT_EQ(Ext.Table[Index].Bulk, Before[Index].Bulk) << "allocation " << Failing;
      EXPECT_EQ(Ext.Table[Index].Len, Before[Index].Len) << "allocation " << Failing;
    }
  }
}

TEST_F(NetBufferTest, AllocationFailuresReturnNullAndLeakNothing) {
  NetBuf *Parent = NetBufCreate(64);
  ASSERT_NE(Parent, nullptr);
  NetBufGrow(Parent, 64, FALSE);
  struct Case {
    const char *Name;
    std::function<NetBuf *()> Make;
    uint64_t Allocations;
  };
  const Case Cases[] = {
      {"create", [] { return NetBufCreate(10); }, 3},
      {"share", [&] { return NetBufShare(Parent); }, 1},
      {"slice", [&] { return NetBufSlice(Parent, 0, 10, 0); }, 1},
      {"slice with head space", [&] { return NetBufSlice(Parent, 0, 10, 4); }, 3},
      {"deep copy", [&] { return NetBufDeepCopy(Parent, nullptr, 4); }, 3},
  };
  for (const Case &C : Cases) {
    // Allocations has to match the real count for the operation: if it is too low the last failure
    // paths go untried, and if it is too high the call succeeds and the null check fails.
    for (uint64_t Failing = 1; Failing <= C.Allocations; ++Failing) {
      Platform().FailAllocation(Failing);
      EXPECT_EQ(C.Make(), nullptr) << C.Name << ", allocation " << Failing;
      Platform().ClearAllocationFaults();
    }
    // Back to 1 means that a share or slice that failed midway holds no reference. A leftover one
    // would keep the parent's block from being freed.
    EXPECT_EQ(Parent->Vector->RefCnt, 1) << C.Name;
  }
  NetBufRelease(Parent);
}

// The 20-byte header is gathered, so there is one library block next to the caller's memory.
// Releasing without the callback must free that block, which the leak check confirms, and leave
// Freed at 0.
TEST_F(NetBufferTest, ReleaseNoCallbackFreesOnlyWhatTheLibraryOwns) {
  External Ext({8, 8, 100});
  NetBuf *Nbuf = Ext.Wrap(4, 20);
  ASSERT_NE(Nbuf, nullptr);
  NetBuf *Share = NetBufShare(Nbuf);
  NetBufReleaseNoCallback(Share);
  EXPECT_EQ(Nbuf->Vector->RefCnt, 1);
  NetBufReleaseNoCallback(Nbuf);
  EXPECT_EQ(Ext.Freed, 0);
}

TEST_F(NetBufferTest, JoinListViewsAllBuffersInOrder) {
  External First({8, 4});
  External Second({30});
  NetBuf *A = First.Wrap();
  NetBuf *B = Second.Wrap();
  NetBuf *C = NetBufCreate(5);
  ASSERT_TRUE(A && B && C);
  std::memcpy(NetBufGrow(C, 5, FALSE), "\x70\x71\x72\x73\x74", 5);
  LIST_ENTRY List;
  InitializeListHead(&List);
  InsertTailList(&List, &A->List);
  InsertTailList(&List, &B->List);
  InsertTailList(&List, &C->List);

  // Owner has no memory of its own. It counts the callback of the joined buffer separately from
  // those of the listed buffers.
  External Owner({});
  // The 20-byte header takes all 12 bytes of the first buffer and 8 of the second, behind 6 bytes
  // of head room. The joined data is 12 + 30 + 5 = 47 bytes.
  NetBuf *Joined = NetBufJoinList(&List, 6, 20, External::Free, &Owner);
  ASSERT_NE(Joined, nullptr);
  std::vector<UINT8> Expected = Pattern(0, 12);
  const std::vector<UINT8> Middle = Pattern(0, 30);
  Expected.insert(Expected.end(), Middle.begin(), Middle.end());
  Expected.insert(Expected.end(), {0x70, 0x71, 0x72, 0x73, 0x74});
  EXPECT_EQ(Flatten(Joined), Expected);
  EXPECT_EQ(Joined->BlockOp[0].Size, 20u) << "the header was not gathered";
  EXPECT_EQ(HeadRoom(Joined->BlockOp[0]), 6u);

  // The joined buffer goes first because its windows point into blocks of the listed buffers,
  // which NetBufFreeList then releases.
  NetBufRelease(Joined);
  EXPECT_EQ(Owner.Freed, 1);
  EXPECT_EQ(First.Freed, 0) << "the listed buffers stay the caller's";
  NetBufFreeList(&List);
  EXPECT_TRUE(IsListEmpty(&List));
  EXPECT_EQ(First.Freed, 1);
  EXPECT_EQ(Second.Freed, 1);

  EXPECT_EQ(NetBufJoinList(&List, 0, 0, External::Free, &Owner), nullptr);
}

// RFC 1071, section 3: the bytes 00 01 f2 03 f4 f5 f6 f7 sum to ddf2 in network order.
const std::vector<UINT8> Rfc1071Bytes = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};

// Returns the sum as it lies in memory. The expected values can then be written in network order,
// without depending on the byte order of the host.
std::vector<UINT8> AsStored(UINT16 Sum) {
  UINT8 Bytes[2];
  std::memcpy(Bytes, &Sum, 2);
  return {Bytes[0], Bytes[1]};
}

TEST_F(NetBufferTest, BlockSumFollowsRfc1071) {
  const UINT8 Three[] = {0x01, 0x02, 0x03};
  // An odd last byte is padded with a zero behind it: read in little-endian order the words are
  // 0x0201 and 0x0003, which add up to 0x0204.
  EXPECT_EQ(NetBlockSum16(Three, 3), 0x0204);
  EXPECT_EQ(AsStored(NetBlockSum16(Rfc1071Bytes.data(), 8)), (std::vector<UINT8>{0xdd, 0xf2}));
  EXPECT_EQ(NetBlockSum16(Three, 0), 0);

  // A valid IPv4 header (checksum field b861 included) sums to all ones.
  const UINT8 Ip4Header[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                             0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(NetBlockSum16(Ip4Header, sizeof(Ip4Header)), 0xFFFF);

  // Longer than a 32-bit accumulator can take unfolded: 100000 words of ffff still sum to ffff,
  // and a block summed in two even halves equals the whole.
  std::vector<UINT8> Large(200000, 0xFF);
  // Unfolded, the total would be 100000 * 0xFFFF = 6553500000, more than 32 bits hold, so carries
  // have to be folded in on the way.
  EXPECT_EQ(NetBlockSum16(Large.data(), (UINT32)Large.size()), 0xFFFF);
  for (size_t Index = 0; Index < Large.size(); ++Index) Large[Index] = (UINT8)(Index * 7 + 3);
  EXPECT_EQ(NetBlockSum16(Large.data(), (UINT32)Large.size()),
            NetSumAdd16(NetBlockSum16(Large.data(), 100000),
                        NetBlockSum16(Large.data() + 100000, 100000)));
}

TEST_F(NetBufferTest, SumAddCarriesAround) {
  struct Case {
    UINT16 A, B, Sum;
  };
  // The carry out of bit 15 is added back in at bit 0: 0x8000 + 0x8000 = 0x10000 becomes 0x0001,
  // and 0xFFFF + 0xFFFF = 0x1FFFE becomes 0xFFFF.
  const Case Cases[] = {{0xFFFF, 0x0001, 0x0001}, {0x1234, 0x0001, 0x1235},
                        {0x8000, 0x8000, 0x0001}, {0xFFFF, 0xFFFF, 0xFFFF},
                        {0x0000, 0x0000, 0x0000}};
  for (const Case &C : Cases) EXPECT_EQ(NetSumAdd16(C.A, C.B), C.Sum) << C.A << " + " << C.B;
}

TEST_F(NetBufferTest, BufferSumMatchesTheFlatSumForEverySplit) {
  const UINT8 Three[] = {0x01, 0x02, 0x03};
  // The second window starts at an odd offset, so its bytes sit in the other halves of the 16-bit
  // words and its sum must be swapped. Window one gives 0x0001, window two 0x0302, swapped 0x0203,
  // and the total is 0x0204.
  External Split({1, 2});
  std::memcpy(Split.Pieces[0].data(), Three, 1);
  std::memcpy(Split.Pieces[1].data(), Three + 1, 2);
  NetBuf *Nbuf = Split.Wrap();
  ASSERT_NE(Nbuf, nullptr);
  EXPECT_EQ(NetBufSum16(Nbuf), 0x0204);
  NetBufRelease(Nbuf);

  // What matters is the parity of the offset at which each window starts, not its index. The split
  // 1, 2, 2, 3 starts windows at 1, 3 and 5, all odd, and the empty window in 2, 0, 3, 3 must not
  // change the parity.
  const std::vector<std::vector<UINT32>> Splits = {
      {8}, {3, 5}, {1, 7}, {1, 1, 1, 5}, {2, 0, 3, 3}, {7, 1}, {1, 2, 2, 3}};
  const UINT16 Flat = NetBlockSum16(Rfc1071Bytes.data(), 8);
  for (const auto &Sizes : Splits) {
    External Ext(Sizes);
    size_t Position = 0;
    for (auto &Piece : Ext.Pieces)
      for (UINT8 &Byte : Piece) Byte = Rfc1071Bytes[Position++];
    NetBuf *Pieces = Ext.Wrap();
    ASSERT_NE(Pieces, nullptr);
    EXPECT_EQ(NetBufSum16(Pieces), Flat) << "split into " << Sizes.size() << " windows";
    NetBufRelease(Pieces);
  }
}

// The addresses go in as host-order numbers, and the result comes back in stored order. The plain
// total of the terms is 0x1ec63; folding the carry gives 0xec64.
TEST_F(NetBufferTest, PseudoHeaderSum) {
  // 192.0.2.1 -> 198.51.100.2, UDP, 28 bytes: c000 + 0201 + c633 + 6402 + 0011 + 001c = ec64.
  EXPECT_EQ(AsStored(NetPseudoHeadSum16(0xC0000201, 0xC6336402, 17, 28)),
            (std::vector<UINT8>{0xec, 0x64}));
}

}  // namespace
