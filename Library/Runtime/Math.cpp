// 64-bit arithmetic. AArch64 and x86-64 both have native 64-bit multiply and divide; these
// functions fix the edge cases (zero divisor, over-wide shifts) to defined results.
#include "Runtime/Math.h"

// Provides 64-bit multiply, divide, shift and highest-bit helpers. Products wrap modulo 2^64, and
// the division variants all go through DivU64x64Remainder, which sets the zero-divisor rule.
UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier) { return Multiplicand * Multiplier; }

UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier) { return Multiplicand * Multiplier; }

UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  // A zero divisor gives quotient 0 and the dividend as remainder instead of a processor-dependent
  // result.
  if (Divisor == 0) {
    if (Remainder != nullptr) *Remainder = Dividend;
    return 0;
  }
  UINT64 Quotient = Dividend / Divisor;
  if (Remainder != nullptr) *Remainder = Dividend - Quotient * Divisor;
  return Quotient;
}

UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder) {
  UINT64 Rest = 0;
  UINT64 Quotient = DivU64x64Remainder(Dividend, Divisor, &Rest);
  // For a nonzero divisor the remainder is below a 32-bit value, so the cast loses nothing.
  if (Remainder != nullptr) *Remainder = (UINT32)Rest;
  return Quotient;
}

UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) {
  return DivU64x64Remainder(Dividend, Divisor, nullptr);
}

UINT32 ModU64x32(UINT64 Dividend, UINT32 Divisor) {
  UINT32 Remainder = 0;
  DivU64x32Remainder(Dividend, Divisor, &Remainder);
  return Remainder;
}

// C++ leaves shifts of 64 or more undefined, hence the test.
UINT64 LShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand << Count; }

UINT64 RShiftU64(UINT64 Operand, UINTN Count) { return Count >= 64 ? 0 : Operand >> Count; }

INTN HighBitSet64(UINT64 Operand) {
  if (Operand == 0) return -1;
  INTN Bit = 0;
  // Halving search. For 0x500 the steps 8 and 2 find bits above them, so Bit becomes 8, then 10.
  for (UINTN Step = 32; Step != 0; Step >>= 1) {
    if ((Operand >> Step) != 0) {
      Operand >>= Step;
      Bit += (INTN)Step;
    }
  }
  return Bit;
}

INTN HighBitSet32(UINT32 Operand) { return HighBitSet64(Operand); }

// Rounds down to a power of two: 0x500 gives 0x400.
UINT64 GetPowerOfTwo64(UINT64 Operand) {
  return Operand == 0 ? 0 : (UINT64)1 << HighBitSet64(Operand);
}

UINT32 GetPowerOfTwo32(UINT32 Operand) { return (UINT32)GetPowerOfTwo64(Operand); }
