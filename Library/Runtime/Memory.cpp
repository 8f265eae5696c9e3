// Memory copy, fill, compare and scan. Aligned runs move eight bytes at a time; the word type
// may alias anything, so callers' buffers of any type are fine.
#include "Runtime/BaseMemory.h"

namespace {

// Implements the memory primitives used by the rest of the runtime. CopyMem picks a copy direction
// that tolerates overlap, and copies, fills and compares use 8-byte words where alignment allows,
// with byte loops for the edges. The GUID helpers are thin layers over CopyMem and CompareMem,
// while the unaligned accessors go byte by byte in little-endian order.
typedef UINT64 __attribute__((may_alias)) Word;
constexpr UINTN WordSize = sizeof(Word);
constexpr UINTN WordMask = WordSize - 1;

void CopyForward(UINT8 *D, const UINT8 *S, UINTN Length) {
  // Words can be used when both pointers have the same offset within a word. With D ending in 3
  // and S ending in 0xB, five single bytes bring both to a boundary; with differing offsets
  // everything goes through the byte loop.
  if ((((UINTN)D ^ (UINTN)S) & WordMask) == 0) {
    while (Length != 0 && ((UINTN)D & WordMask) != 0) {
      *D++ = *S++;
      --Length;
    }
    Word *Dw = (Word *)D;
    const Word *Sw = (const Word *)S;
    while (Length >= 4 * WordSize) {
      // All four words are loaded before any is stored, so a source overlapping just above the
      // destination is read before it is overwritten.
      Word A = Sw[0], B = Sw[1], C = Sw[2], E = Sw[3];
      Dw[0] = A;
      Dw[1] = B;
      Dw[2] = C;
      Dw[3] = E;
      Dw += 4;
      Sw += 4;
      Length -= 4 * WordSize;
    }
    while (Length >= WordSize) {
      *Dw++ = *Sw++;
      Length -= WordSize;
    }
    D = (UINT8 *)Dw;
    S = (const UINT8 *)Sw;
  }
  while (Length-- != 0) *D++ = *S++;
}

// Copies from the end down, for a destination that starts inside the source.
void CopyBackward(UINT8 *D, const UINT8 *S, UINTN Length) {
  // Both pointers start one past the end, which is why the loops decrement before each access.
  D += Length;
  S += Length;
  if ((((UINTN)D ^ (UINTN)S) & WordMask) == 0) {
    // Here the tail is trimmed until the end addresses are word-aligned.
    while (Length != 0 && ((UINTN)D & WordMask) != 0) {
      *--D = *--S;
      --Length;
    }
    Word *Dw = (Word *)D;
    const Word *Sw = (const Word *)S;
    while (Length >= WordSize) {
      *--Dw = *--Sw;
      Length -= WordSize;
    }
    D = (UINT8 *)Dw;
    S = (const UINT8 *)Sw;
  }
  while (Length-- != 0) *--D = *--S;
}

}  // namespace

VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  UINTN D = (UINTN)Destination;
  UINTN S = (UINTN)Source;
  if (Length == 0 || D == S) return Destination;
  // Forward copying works when D is below S or the ranges do not meet. With S = 100 and Length =
  // 8, D = 104 would overwrite source bytes not yet read, so it goes backward; D = 108 goes
  // forward.
  if (D < S || D - S >= Length) {
    CopyForward((UINT8 *)Destination, (const UINT8 *)Source, Length);
  } else {
    CopyBackward((UINT8 *)Destination, (const UINT8 *)Source, Length);
  }
  return Destination;
}

VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value) {
  UINT8 *P = (UINT8 *)Buffer;
  while (Length != 0 && ((UINTN)P & WordMask) != 0) {
    *P++ = Value;
    --Length;
  }
  // Multiplying repeats the byte in all eight positions: 0xAB becomes 0xABABABABABABABAB.
  Word Pattern = (Word)Value * 0x0101010101010101ull;
  Word *Pw = (Word *)P;
  while (Length >= WordSize) {
    *Pw++ = Pattern;
    Length -= WordSize;
  }
  P = (UINT8 *)Pw;
  while (Length-- != 0) *P++ = Value;
  return Buffer;
}

// Length counts 16-bit elements, not bytes as in SetMem; SetMem32 likewise counts 32-bit elements.
VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value) {
  UINT16 *P = (UINT16 *)Buffer;
  for (UINTN I = 0; I < Length; ++I) P[I] = Value;
  return Buffer;
}

VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value) {
  UINT32 *P = (UINT32 *)Buffer;
  for (UINTN I = 0; I < Length; ++I) P[I] = Value;
  return Buffer;
}

VOID *ZeroMem(VOID *Buffer, UINTN Length) { return SetMem(Buffer, Length, 0); }

// The sign comes from the first differing byte, compared as unsigned. Zero means equal, also for
// Length 0.
INTN CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length) {
  const UINT8 *A = (const UINT8 *)DestinationBuffer;
  const UINT8 *B = (const UINT8 *)SourceBuffer;
  if (A == B) return 0;
  // Both addresses must be word-aligned, since no leading bytes are trimmed here. The loop stops
  // at the first unequal word and leaves it to the byte loop, which finds the exact position.
  if ((((UINTN)A | (UINTN)B) & WordMask) == 0) {
    while (Length >= WordSize && *(const Word *)A == *(const Word *)B) {
      A += WordSize;
      B += WordSize;
      Length -= WordSize;
    }
  }
  for (; Length != 0; --Length, ++A, ++B) {
    if (*A != *B) return (INTN)*A - (INTN)*B;
  }
  return 0;
}

BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  return CompareMem(Guid1, Guid2, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  CopyMem(Destination, Source, sizeof(EFI_GUID));
  return Destination;
}

// An empty buffer counts as zero.
BOOLEAN IsZeroBuffer(const VOID *Buffer, UINTN Length) {
  const UINT8 *P = (const UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; ++I) {
    if (P[I] != 0) return FALSE;
  }
  return TRUE;
}

VOID *ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value) {
  const UINT8 *P = (const UINT8 *)Buffer;
  for (UINTN I = 0; I < Length; ++I) {
    if (P[I] == Value) return (VOID *)(P + I);
  }
  return nullptr;
}

UINT16 ReadUnaligned16(const VOID *Buffer) {
  const UINT8 *P = (const UINT8 *)Buffer;
  return (UINT16)(P[0] | (P[1] << 8));
}

UINT32 ReadUnaligned32(const VOID *Buffer) {
  const UINT8 *P = (const UINT8 *)Buffer;
  // Each byte is widened before shifting; otherwise P[3] << 24 could shift into the sign bit of an
  // int.
  return (UINT32)P[0] | ((UINT32)P[1] << 8) | ((UINT32)P[2] << 16) | ((UINT32)P[3] << 24);
}

UINT64 ReadUnaligned64(const VOID *Buffer) {
  const UINT8 *P = (const UINT8 *)Buffer;
  return (UINT64)ReadUnaligned32(P) | ((UINT64)ReadUnaligned32(P + 4) << 32);
}

UINT16 WriteUnaligned16(VOID *Buffer, UINT16 Value) {
  UINT8 *P = (UINT8 *)Buffer;
  P[0] = (UINT8)Value;
  P[1] = (UINT8)(Value >> 8);
  return Value;
}

UINT32 WriteUnaligned32(VOID *Buffer, UINT32 Value) {
  UINT8 *P = (UINT8 *)Buffer;
  for (int I = 0; I < 4; ++I) P[I] = (UINT8)(Value >> (8 * I));
  return Value;
}

UINT64 WriteUnaligned64(VOID *Buffer, UINT64 Value) {
  UINT8 *P = (UINT8 *)Buffer;
  for (int I = 0; I < 8; ++I) P[I] = (UINT8)(Value >> (8 * I));
  return Value;
}
