// UTF-16 and ASCII string routines. One template per routine serves both character types.
#include "Runtime/String.h"

namespace {

// Null counts as an empty string. Otherwise the text must end in a NUL, since nothing else stops
// the loop.
template <typename C>
UINTN LengthOf(const C *String) {
  if (String == nullptr) return 0;
  UINTN Length = 0;
  while (String[Length] != 0) ++Length;
  return Length;
}

// A result equal to MaxSize means no NUL was found within the bound; SafeCopy and SafeCat use that
// to detect text that does not fit. The bound is tested before the read, so String[MaxSize] is not
// touched.
template <typename C>
UINTN BoundedLength(const C *String, UINTN MaxSize) {
  if (String == nullptr) return 0;
  UINTN Length = 0;
  while (Length < MaxSize && String[Length] != 0) ++Length;
  return Length;
}

// Folds only a to z; other characters, accented letters included, come back unchanged.
template <typename C>
C FoldUpper(C Char) {
  return (Char >= 'a' && Char <= 'z') ? (C)(Char - ('a' - 'A')) : Char;
}

// Code units are compared unsigned (CHAR8 is signed on some targets).
template <typename C>
UINTN Unit(C Char) {
  if constexpr (sizeof(C) == 1) {
    return (UINT8)Char;
  } else {
    return (UINT16)Char;
  }
}

// Returns the difference of the first unequal units, so callers should use only its sign: "ab"
// against "abc" gives 0 - 'c', or -99. Pointers are not checked for null. With Fold set, both
// sides are raised to upper case first.
template <typename C>
INTN Compare(const C *A, const C *B, UINTN Length, bool Fold) {
  for (UINTN I = 0; I < Length; ++I) {
    UINTN X = Unit(Fold ? FoldUpper(A[I]) : A[I]);
    UINTN Y = Unit(Fold ? FoldUpper(B[I]) : B[I]);
    // Equal units that are both NUL end the comparison with 0, which is what makes a Length of
    // MAX_UINTN usable.
    if (X != Y || X == 0) return (INTN)X - (INTN)Y;
  }
  return 0;
}

// Treats both blocks as half-open byte ranges, so neighbours do not overlap: 8 bytes at 100 and a
// block at 108 give false.
bool Overlaps(const void *A, UINTN ABytes, const void *B, UINTN BBytes) {
  UINTN Pa = (UINTN)A, Pb = (UINTN)B;
  return Pa < Pb + BBytes && Pb < Pa + ABytes;
}

// Copies Count units and a NUL; the caller has checked capacity and overlap.
template <typename D, typename S>
void CopyUnits(D *Destination, const S *Source, UINTN Count) {
  // Unit widens a CHAR8 without its sign, so byte 0xE9 becomes 0x00E9 in a CHAR16 destination.
  for (UINTN I = 0; I < Count; ++I) Destination[I] = (D)Unit(Source[I]);
  Destination[Count] = 0;
}

// Copies up to Limit units of Source (stopping at its NUL) into Destination[0..DestMax).
template <typename D, typename S>
EFI_STATUS SafeCopy(D *Destination, UINTN DestMax, const S *Source, UINTN Limit) {
  // DestMax counts destination units including the NUL. All checks come before the first write, so
  // a failed call leaves Destination unchanged.
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  // Scanning at most DestMax units is enough to tell whether the text fits. With DestMax 4, "abcd"
  // measures 4 and is refused, while a Limit of 3 measures 3 and copies "abc" plus the NUL.
  UINTN SourceLength = BoundedLength(Source, MIN(DestMax, Limit));
  if (SourceLength >= DestMax) return EFI_BUFFER_TOO_SMALL;
  if (Overlaps(Destination, (SourceLength + 1) * sizeof(D), Source,
               (SourceLength + 1) * sizeof(S))) {
    return EFI_INVALID_PARAMETER;
  }
  CopyUnits(Destination, Source, SourceLength);
  return EFI_SUCCESS;
}

// Appends by the same rules as SafeCopy, and also leaves Destination unchanged on failure.
template <typename C>
EFI_STATUS SafeCat(C *Destination, UINTN DestMax, const C *Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  UINTN DestLength = BoundedLength(Destination, DestMax);
  // No NUL within DestMax units means Destination holds no valid string to append to.
  if (DestLength == DestMax) return EFI_BAD_BUFFER_SIZE;
  // Room includes the NUL: DestMax 8 with "abc" present leaves 5, so Source may have up to 4
  // units.
  UINTN Room = DestMax - DestLength;
  UINTN SourceLength = BoundedLength(Source, Room);
  if (SourceLength >= Room) return EFI_BUFFER_TOO_SMALL;
  // The range covers the existing text as well, so appending a string to itself is refused.
  if (Overlaps(Destination, (DestLength + SourceLength + 1) * sizeof(C), Source,
               (SourceLength + 1) * sizeof(C))) {
    return EFI_INVALID_PARAMETER;
  }
  CopyUnits(Destination + DestLength, Source, SourceLength);
  return EFI_SUCCESS;
}

// Tries a match at each position in turn. An empty SearchString matches at the start. The inner
// loop cannot run past the end of String, because its NUL differs from the nonzero search
// character.
template <typename C>
C *Find(const C *String, const C *SearchString) {
  if (String == nullptr || SearchString == nullptr) return nullptr;
  if (*SearchString == 0) return (C *)String;
  for (; *String != 0; ++String) {
    UINTN I = 0;
    while (SearchString[I] != 0 && String[I] == SearchString[I]) ++I;
    if (SearchString[I] == 0) return (C *)String;
  }
  return nullptr;
}

// Returns -1 for a character that is no digit in Base, which is how ParseNumber finds the end: 'a'
// is 10 in base 16 but -1 in base 10.
template <typename C>
int DigitValue(C Char, UINTN Base) {
  int Value;
  if (Char >= '0' && Char <= '9') {
    Value = Char - '0';
  } else if (Char >= 'a' && Char <= 'f') {
    Value = Char - 'a' + 10;
  } else if (Char >= 'A' && Char <= 'F') {
    Value = Char - 'A' + 10;
  } else {
    return -1;
  }
  return (UINTN)Value < Base ? Value : -1;
}

// Skips blanks, then reads digits up to the first other character. Text without digits succeeds
// with 0 and leaves *EndPointer at String, so callers can tell it from a real zero by comparing
// the two.
template <typename C>
EFI_STATUS ParseNumber(const C *String, const C **EndPointer, UINTN *Data, UINTN Base) {
  if (EndPointer != nullptr) *EndPointer = String;
  if (String == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  *Data = 0;
  const C *P = String;
  while (*P == ' ' || *P == '\t') ++P;
  // The prefix is skipped only if a hexadecimal digit follows. "0xg" is therefore read as 0, with
  // *EndPointer on the 'x'.
  if (Base == 16 && P[0] == '0' && (P[1] == 'x' || P[1] == 'X') && DigitValue(P[2], 16) >= 0) {
    P += 2;
  }
  if (DigitValue(*P, Base) < 0) return EFI_SUCCESS;
  UINTN Value = 0;
  bool Overflow = false;
  for (int Digit; (Digit = DigitValue(*P, Base)) >= 0; ++P) {
    // Tests before multiplying, since the product could wrap unnoticed. With a 64-bit UINTN,
    // 1844674407370955161 may still take the digit 5, but 6 overflows.
    if (Value > (MAX_UINTN - (UINTN)Digit) / Base) Overflow = true;
    // After an overflow the loop still steps over the remaining digits, so *EndPointer lands
    // behind the whole number.
    if (!Overflow) Value = Value * Base + (UINTN)Digit;
  }
  if (EndPointer != nullptr) *EndPointer = P;
  if (Overflow) {
    *Data = MAX_UINTN;
    return EFI_UNSUPPORTED;
  }
  *Data = Value;
  return EFI_SUCCESS;
}

// Has no way to report errors: null or text without digits gives 0, and an overflowing number
// gives MAX_UINTN.
template <typename C>
UINTN ParseOrZero(const C *String, UINTN Base) {
  UINTN Value = 0;
  EFI_STATUS Status = ParseNumber<C>(String, nullptr, &Value, Base);
  return (Status == EFI_SUCCESS || Status == EFI_UNSUPPORTED) ? Value : 0;
}

}  // namespace

// ---- UTF-16 --------------------------------------------------------------------------------
UINTN StrLen(const CHAR16 *String) { return LengthOf(String); }
// Size in bytes with the NUL, so "abc" gives 8; null gives 0, not the 2 of an empty string.
UINTN StrSize(const CHAR16 *String) {
  return String == nullptr ? 0 : (LengthOf(String) + 1) * sizeof(CHAR16);
}
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, false);
}
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length, false);
}
INTN StriCmp(const CHAR16 *FirstString, const CHAR16 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, true);
}
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return SafeCopy(Destination, DestMax, Source, MAX_UINTN);
}
// Length limits how much of Source is taken, so stopping there is a success, not an error.
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length) {
  return SafeCopy(Destination, DestMax, Source, Length);
}
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source) {
  return SafeCat(Destination, DestMax, Source);
}
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString) {
  return Find(String, SearchString);
}
CHAR16 CharToUpper(CHAR16 Char) { return FoldUpper(Char); }

EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}
EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return ParseNumber(String, const_cast<const CHAR16 **>(EndPointer), Data, 10);
}
// A literal nullptr would fit both pointer overloads equally well and be ambiguous; this one takes
// it. The character type is spelled out because it cannot be deduced from nullptr.
EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, decltype(nullptr), UINTN *Data) {
  return ParseNumber<CHAR16>(String, nullptr, Data, 10);
}
EFI_STATUS StrHexToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}
EFI_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data) {
  return ParseNumber(String, const_cast<const CHAR16 **>(EndPointer), Data, 16);
}
EFI_STATUS StrHexToUintnS(const CHAR16 *String, decltype(nullptr), UINTN *Data) {
  return ParseNumber<CHAR16>(String, nullptr, Data, 16);
}
UINTN StrDecimalToUintn(const CHAR16 *String) { return ParseOrZero(String, 10); }
UINTN StrHexToUintn(const CHAR16 *String) { return ParseOrZero(String, 16); }

// ---- ASCII ---------------------------------------------------------------------------------
UINTN AsciiStrLen(const CHAR8 *String) { return LengthOf(String); }
UINTN AsciiStrSize(const CHAR8 *String) {
  return String == nullptr ? 0 : LengthOf(String) + 1;
}
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize) { return BoundedLength(String, MaxSize); }
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, false);
}
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length) {
  return Compare(FirstString, SecondString, Length, false);
}
INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString) {
  return Compare(FirstString, SecondString, MAX_UINTN, true);
}
EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return SafeCopy(Destination, DestMax, Source, MAX_UINTN);
}
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length) {
  return SafeCopy(Destination, DestMax, Source, Length);
}
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source) {
  return SafeCat(Destination, DestMax, Source);
}
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString) {
  return Find(String, SearchString);
}
CHAR8 AsciiCharToUpper(CHAR8 Char) { return FoldUpper(Char); }

EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 10);
}
EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) {
  return ParseNumber(String, const_cast<const CHAR8 **>(EndPointer), Data, 10);
}
EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, decltype(nullptr), UINTN *Data) {
  return ParseNumber<CHAR8>(String, nullptr, Data, 10);
}
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data) {
  return ParseNumber(String, EndPointer, Data, 16);
}
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data) {
  return ParseNumber(String, const_cast<const CHAR8 **>(EndPointer), Data, 16);
}
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, decltype(nullptr), UINTN *Data) {
  return ParseNumber<CHAR8>(String, nullptr, Data, 16);
}
UINTN AsciiStrDecimalToUintn(const CHAR8 *String) { return ParseOrZero(String, 10); }
UINTN AsciiStrHexToUintn(const CHAR8 *String) { return ParseOrZero(String, 16); }

// ---- Conversions ---------------------------------------------------------------------------
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax) {
  return SafeCopy(Destination, DestMax, Source, MAX_UINTN);
}
// Source comes first here, unlike in the copy functions. DestMax counts CHAR16 units, not bytes.
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax) {
  return SafeCopy(Destination, DestMax, Source, MAX_UINTN);
}
