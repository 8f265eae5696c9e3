// Memory routines against a byte-wise reference, for every alignment and overlap the word
// paths distinguish.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Runtime/BaseMemory.h"

namespace {

// The factor 7 is odd, so byte values repeat only after 256 positions. In these shorter buffers no
// two bytes are equal, and data copied from the wrong offset shows up.
std::vector<UINT8> Pattern(size_t Size) {
  std::vector<UINT8> P(Size);
  for (size_t I = 0; I < Size; ++I) P[I] = (UINT8)(I * 7 + 3);
  return P;
}

// Every source and destination offset within a word, lengths around the unrolled block size,
// and destinations before, inside and after the source.
TEST(CopyMem, MatchesMemmoveForEveryOverlap) {
  // The furthest access ends at 47 + 100 = 147, which leaves 13 bytes behind it to reveal an
  // overrun.
  constexpr size_t Size = 160;
  for (size_t Src = 0; Src < 16; ++Src) {
    // With Src 0, Dst 1 and Length 32, a forward copy would overwrite source bytes before reading
    // them; with Dst below Src, a backward copy would.
    for (size_t Dst = 0; Dst < 48; Dst += 1) {
      for (size_t Length : {0u, 1u, 7u, 8u, 9u, 31u, 32u, 33u, 64u, 100u}) {
        std::vector<UINT8> Mine = Pattern(Size), Reference = Pattern(Size);
        VOID *R = CopyMem(Mine.data() + Dst, Mine.data() + Src, Length);
        std::memmove(Reference.data() + Dst, Reference.data() + Src, Length);
        ASSERT_EQ(R, Mine.data() + Dst);
        // Compares the whole buffers, so stray writes outside the range count as failures too.
        ASSERT_EQ(Mine, Reference) << "src " << Src << " dst " << Dst << " len " << Length;
      }
    }
  }
}

TEST(SetMem, FillsExactlyTheRange) {
  // Nine offsets cover each position in an 8-byte word plus the next word's start. The longest
  // fill ends at 8 + 40 = 48 of 64 bytes.
  for (size_t Offset = 0; Offset < 9; ++Offset) {
    for (size_t Length : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 40u}) {
      std::vector<UINT8> Buffer(64, 0xEE);
      SetMem(Buffer.data() + Offset, Length, 0x5A);
      for (size_t I = 0; I < Buffer.size(); ++I) {
        bool Inside = I >= Offset && I < Offset + Length;
        ASSERT_EQ(Buffer[I], Inside ? 0x5A : 0xEE) << Offset << "/" << Length << " at " << I;
      }
      ZeroMem(Buffer.data() + Offset, Length);
      // For Length 0 this also requires an empty range to count as zero.
      EXPECT_TRUE(IsZeroBuffer(Buffer.data() + Offset, Length));
    }
  }
}

TEST(CompareMem, SignOfFirstDifferenceAsUnsignedBytes) {
  std::vector<UINT8> A = Pattern(40), B = Pattern(40);
  EXPECT_EQ(CompareMem(A.data(), B.data(), 40), 0);
  EXPECT_EQ(CompareMem(A.data(), B.data(), 0), 0);
  // The first and last byte, both sides of the first word boundary, and a position within a later
  // word.
  for (size_t At : {0u, 7u, 8u, 23u, 39u}) {
    std::vector<UINT8> C = A;
    C[At] = 0xFF;  // above any byte of the pattern at that position
    // 0xFF read as a signed byte would be -1 and reverse the sign, for example against the 3 at
    // position 0.
    EXPECT_LT(CompareMem(A.data(), C.data(), 40), 0) << At;
    EXPECT_GT(CompareMem(C.data(), A.data(), 40), 0) << At;
    EXPECT_EQ(CompareMem(A.data(), C.data(), At), 0) << At;
    // Starts one byte later to shift the alignment and still ends just before the difference. The
    // guard keeps 0 - 1 from wrapping to a huge length.
    EXPECT_EQ(CompareMem(A.data() + 1, C.data() + 1, At > 0 ? At - 1 : 0), 0) << At;
  }
}

TEST(MemoryHelpers, ScanZeroGuidAndUnalignedAccess) {
  UINT8 Buffer[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 3, 0};
  // The value 3 also occurs at index 10; the first match wins. With a length of 2, the match at
  // index 2 lies just outside.
  EXPECT_EQ(ScanMem8(Buffer, sizeof(Buffer), 3), &Buffer[2]);
  EXPECT_EQ(ScanMem8(Buffer, 2, 3), nullptr);
  EXPECT_FALSE(IsZeroBuffer(Buffer, sizeof(Buffer)));
  EXPECT_TRUE(IsZeroBuffer(Buffer + 11, 1));

  EFI_GUID G1 = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_GUID G2;
  CopyGuid(&G2, &G1);
  EXPECT_TRUE(CompareGuid(&G1, &G2));
  // One flipped bit in the last byte: the comparison has to cover all 16 bytes.
  G2.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&G1, &G2));

  UINT8 Raw[11] = {};
  // The two writes fill Raw[1..8] and Raw[9..10] exactly, lowest byte first.
  WriteUnaligned64(Raw + 1, 0x0807060504030201ull);
  WriteUnaligned16(Raw + 9, 0xBBAA);
  EXPECT_EQ(Raw[1], 0x01);
  EXPECT_EQ(Raw[8], 0x08);
  EXPECT_EQ(ReadUnaligned64(Raw + 1), 0x0807060504030201ull);
  // Raw[3..6] holds 03 04 05 06, which reads as 0x06050403 in little-endian order.
  EXPECT_EQ(ReadUnaligned32(Raw + 3), 0x06050403u);
  EXPECT_EQ(ReadUnaligned16(Raw + 9), 0xBBAA);
  WriteUnaligned32(Raw + 5, 0xDDCCBBAAu);
  EXPECT_EQ(Raw[5], 0xAA);
  EXPECT_EQ(Raw[8], 0xDD);
}

}  // namespace
