// 64-bit arithmetic at its edges: full-width operands, zero divisors, over-wide shifts.
#include <gtest/gtest.h>

#include "Runtime/Math.h"

namespace {

TEST(Math, DivisionAndRemainder) {
  // Each row satisfies Quotient * Divisor + Remainder == Dividend, the zero divisor included (0 *
  // 0 + 7 = 7).
  struct Case {
    UINT64 Dividend;
    UINT64 Divisor;
    UINT64 Quotient;
    UINT64 Remainder;
  } Cases[] = {
      {0, 1, 0, 0},
      {MAX_UINT64, 1, MAX_UINT64, 0},
      {MAX_UINT64, MAX_UINT64, 1, 0},
      {MAX_UINT64 - 1, MAX_UINT64, 0, MAX_UINT64 - 1},
      {MAX_UINT64, 0xFFFFFFFFull, 0x100000001ull, 0},
      {MAX_UINT64, 10, 1844674407370955161ull, 5},
      {1ull << 63, 3, 3074457345618258602ull, 2},
      {7, 0, 0, 7},  // zero divisor: quotient 0, remainder the dividend
  };
  for (const Case &C : Cases) {
    // No row has a remainder of 99, so a routine that leaves the output unwritten is noticed.
    UINT64 Rem64 = 99;
    EXPECT_EQ(DivU64x64Remainder(C.Dividend, C.Divisor, &Rem64), C.Quotient) << C.Dividend << "/" << C.Divisor;
    EXPECT_EQ(Rem64, C.Remainder) << C.Dividend << "%" << C.Divisor;
    // The 32-bit forms run only where the divisor fits; casting MAX_UINT64 would silently divide
    // by 0xFFFFFFFF instead.
    if (C.Divisor <= MAX_UINT32) {
      UINT32 Rem32 = 99;
      EXPECT_EQ(DivU64x32Remainder(C.Dividend, (UINT32)C.Divisor, &Rem32), C.Quotient);
      EXPECT_EQ(Rem32, (UINT32)C.Remainder);
      EXPECT_EQ(DivU64x32(C.Dividend, (UINT32)C.Divisor), C.Quotient);
      EXPECT_EQ(ModU64x32(C.Dividend, (UINT32)C.Divisor), (UINT32)C.Remainder);
    }
  }
  // The remainder pointer is optional.
  EXPECT_EQ(DivU64x64Remainder(10, 3, nullptr), 3u);
}

TEST(Math, MultiplyWrapsModulo2To64) {
  // 2^32 * (2^32 - 1) = 2^64 - 2^32, which still fits. The next two products pass 2^64 and keep
  // their low 64 bits.
  EXPECT_EQ(MultU64x32(0x100000000ull, 0xFFFFFFFFu), 0xFFFFFFFF00000000ull);
  EXPECT_EQ(MultU64x32(MAX_UINT64, 2), MAX_UINT64 - 1);
  EXPECT_EQ(MultU64x64(0x100000000ull, 0x100000000ull), 0u);
  EXPECT_EQ(MultU64x64(0xFFFFFFFFull, 0xFFFFFFFFull), 0xFFFFFFFE00000001ull);
}

TEST(Math, ShiftsAndBitQueries) {
  EXPECT_EQ(LShiftU64(1, 63), 1ull << 63);
  // The C++ shift operator is undefined for counts of 64 and up, so these calls must handle them
  // explicitly and return 0.
  EXPECT_EQ(LShiftU64(1, 64), 0u);
  EXPECT_EQ(LShiftU64(MAX_UINT64, 200), 0u);
  EXPECT_EQ(RShiftU64(1ull << 63, 63), 1u);
  EXPECT_EQ(RShiftU64(MAX_UINT64, 64), 0u);
  EXPECT_EQ(LShiftU64(0xF0, 0), 0xF0u);

  // High is the index of the top set bit, -1 when there is none, hence the signed type. Power is
  // that bit alone: 3 gives High 1 and Power 2.
  struct Bits {
    UINT64 Value;
    INTN High;
    UINT64 Power;
  } Cases[] = {{0, -1, 0},          {1, 0, 1},
               {2, 1, 2},           {3, 1, 2},
               {0x80000000u, 31, 0x80000000u}, {0xFFFFFFFFu, 31, 0x80000000u},
               {0x100000000ull, 32, 0x100000000ull}, {MAX_UINT64, 63, 1ull << 63}};
  for (const Bits &C : Cases) {
    EXPECT_EQ(HighBitSet64(C.Value), C.High) << C.Value;
    EXPECT_EQ(GetPowerOfTwo64(C.Value), C.Power) << C.Value;
    // A wider value would lose its top bit in the cast: 0x100000000 would turn into 0.
    if (C.Value <= MAX_UINT32) {
      EXPECT_EQ(HighBitSet32((UINT32)C.Value), C.High) << C.Value;
      EXPECT_EQ(GetPowerOfTwo32((UINT32)C.Value), (UINT32)C.Power) << C.Value;
    }
  }
}

}  // namespace
