// 64-bit arithmetic helpers. All are total: a zero divisor gives quotient 0 and remainder
// equal to the dividend (the AArch64 UDIV result), shifts of 64 or more give 0.
#pragma once

#include "Runtime/Base.h"

// Low 64 bits of the product.
UINT64 MultU64x32(UINT64 Multiplicand, UINT32 Multiplier);
UINT64 MultU64x64(UINT64 Multiplicand, UINT64 Multiplier);
// Quotient; the *Remainder forms also store the remainder when Remainder is not null.
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor);
UINT64 DivU64x32Remainder(UINT64 Dividend, UINT32 Divisor, UINT32 *Remainder);
UINT64 DivU64x64Remainder(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
// Remainder only.
UINT32 ModU64x32(UINT64 Dividend, UINT32 Divisor);
// Logical shifts.
UINT64 LShiftU64(UINT64 Operand, UINTN Count);
UINT64 RShiftU64(UINT64 Operand, UINTN Count);
// Index of the highest set bit, or -1 for 0.
INTN HighBitSet32(UINT32 Operand);
INTN HighBitSet64(UINT64 Operand);
// Largest power of two not above Operand, or 0 for 0.
UINT32 GetPowerOfTwo32(UINT32 Operand);
UINT64 GetPowerOfTwo64(UINT64 Operand);
