// The formatting engine behind every print function. It reads a CHAR8 or CHAR16 format and
// hands each produced UTF-16 code unit to a sink: a caller buffer, the console in chunks, or a
// growing pool string.
#include "Runtime/Print.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// ---- Status names --------------------------------------------------------------------------
const CHAR8 *const WarningNames[] = {
    "Success",                  "Warning Unknown Glyph",    "Warning Delete Failure",
    "Warning Write Failure",    "Warning Buffer Too Small", "Warning Stale Data"};

// Indexed by error code minus one, since code 0 means success: code 14 is ErrorNames[13], "Not
// Found". The two Reserved entries hold places 29 and 30 so that "End of File" stays at code 31.
const CHAR8 *const ErrorNames[] = {
    "Load Error",          "Invalid Parameter",    "Unsupported",        "Bad Buffer Size",
    "Buffer Too Small",    "Not Ready",            "Device Error",       "Write Protected",
    "Out of Resources",    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",       "Not Found",            "Access Denied",      "No Response",
    "No mapping",          "Time out",             "Not started",        "Already started",
    "Aborted",             "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation",  "CRC Error",          "End of Media",
    "Reserved (29)",       "Reserved (30)",        "End of File",        "Invalid Language",
    "Compromised Data"};

// An entry added or dropped would shift later names onto the wrong codes, so both counts are
// pinned at compile time.
static_assert(ARRAY_SIZE(WarningNames) == 6 && ARRAY_SIZE(ErrorNames) == 33);

// ---- Sinks ---------------------------------------------------------------------------------
struct Sink {
  // A Put function casts Self back to its own sink type, which works only while Base stays the
  // first member of that type.
  void (*Put)(Sink *Self, CHAR16 Char);
  UINTN Produced;  // every character handed to the sink, stored or not
};

template <typename C>
struct BufferSink {
  Sink Base;
  C *Buffer;
  UINTN Capacity;  // characters including the NUL
  UINTN Count;     // characters stored
};

// Stores only while a slot for the NUL stays free and drops the rest, so long output is cut, not
// refused. With Capacity 4, Count stops at 3 and Buffer[3] is left for the terminator.
template <typename C>
void PutToBuffer(Sink *Self, CHAR16 Char) {
  BufferSink<C> *S = (BufferSink<C> *)Self;
  if (S->Count + 1 < S->Capacity) S->Buffer[S->Count++] = (C)Char;
}

// Console output in chunks so any length can be printed without pool.
constexpr UINTN ConsoleChunk = 128;
struct ConsoleSink {
  Sink Base;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  UINTN Count;
  // The extra unit holds the NUL that OutputString needs after a full chunk.
  CHAR16 Chunk[ConsoleChunk + 1];
};

// Runs when the chunk fills and once more at the end of PrintToConsole. The early return means
// output of exactly 128 characters makes one OutputString call, not two.
void FlushConsole(ConsoleSink *S) {
  if (S->Count == 0) return;
  S->Chunk[S->Count] = 0;
  S->Out->OutputString(S->Out, S->Chunk);
  S->Count = 0;
}

void PutToConsole(Sink *Self, CHAR16 Char) {
  ConsoleSink *S = (ConsoleSink *)Self;
  S->Chunk[S->Count++] = Char;
  if (S->Count == ConsoleChunk) FlushConsole(S);
}

// A pool string that doubles when full; Failed stops it after the first refused allocation.
struct PoolSink {
  Sink Base;
  CHAR16 *Buffer;
  UINTN Capacity;
  UINTN Count;
  BOOLEAN Failed;
};

// Grows while one slot is still free, so Count stays below Capacity and CatVSPrint can add the NUL
// without growing. At the starting capacity of 64, the 64th character finds Count at 63 and
// doubles the buffer to 128.
void PutToPool(Sink *Self, CHAR16 Char) {
  PoolSink *S = (PoolSink *)Self;
  if (S->Failed) return;
  if (S->Count + 1 >= S->Capacity) {
    UINTN NewCapacity = S->Capacity * 2;
    CHAR16 *Grown = (CHAR16 *)ReallocatePool(S->Capacity * sizeof(CHAR16),
                                             NewCapacity * sizeof(CHAR16), S->Buffer);
    // Buffer and Capacity change only on success; after a failure S->Buffer still holds the old
    // block, which CatVSPrint frees.
    if (Grown == nullptr) {
      S->Failed = TRUE;
      return;
    }
    S->Buffer = Grown;
    S->Capacity = NewCapacity;
  }
  S->Buffer[S->Count++] = Char;
}

// Characters must reach a sink through here, because a direct Put call would leave them out of
// Produced.
void Emit(Sink *S, CHAR16 Char) {
  ++S->Produced;
  S->Put(S, Char);
}

void EmitRepeated(Sink *S, CHAR16 Char, UINTN Count) {
  for (UINTN I = 0; I < Count; ++I) Emit(S, Char);
}

// ---- Field formatting ----------------------------------------------------------------------
struct Spec {
  bool LeftJustify = false;
  bool ZeroPad = false;
  bool Plus = false;
  bool Space = false;
  // Kept apart from Precision because an explicit 0 differs from none: it prints no characters of
  // a string and no digits for the number 0.
  bool HasPrecision = false;
  bool Long = false;
  UINTN Width = 0;
  UINTN Precision = 0;
};

// Writes Length units of Text padded to the field width.
template <typename C>
void EmitText(Sink *S, const Spec &F, const C *Text, UINTN Length) {
  // Compared first because the unsigned subtraction would wrap when the text is wider than the
  // field. Such text is printed whole.
  UINTN Pad = F.Width > Length ? F.Width - Length : 0;
  if (!F.LeftJustify) EmitRepeated(S, ' ', Pad);
  for (UINTN I = 0; I < Length; ++I) {
    if constexpr (sizeof(C) == 1) {
      // The UINT8 step prevents sign extension where CHAR8 is signed: byte 0xE9 becomes 0x00E9,
      // not 0xFFE9.
      Emit(S, (CHAR16)(UINT8)Text[I]);
    } else {
      Emit(S, Text[I]);
    }
  }
  if (F.LeftJustify) EmitRepeated(S, ' ', Pad);
}

// The precision is tested before each character is read, so "%.4a" can print four characters from
// an array that has no NUL. A null pointer prints a placeholder that obeys the same width and
// precision.
template <typename C>
void EmitString(Sink *S, const Spec &F, const C *Text) {
  if (Text == nullptr) {
    EmitText(S, F, "<null string>", F.HasPrecision ? MIN(F.Precision, (UINTN)13) : 13);
    return;
  }
  UINTN Length = 0;
  while ((!F.HasPrecision || Length < F.Precision) && Text[Length] != 0) ++Length;
  EmitText(S, F, Text, Length);
}

// Collects digits lowest first, then emits them in reverse after the padding, sign and zeros.
// Precision is a minimum digit count: "%8.3d" of -5 has one digit, two zeros and a sign, so Length
// is 4 and four spaces go in front of "-005".
void EmitNumber(Sink *S, const Spec &F, UINT64 Magnitude, bool Negative, UINTN Base,
                bool Upper) {
  // Enough for the two bases passed in: a UINT64 has at most 20 decimal or 16 hexadecimal digits.
  CHAR8 Digits[24];
  UINTN Count = 0;
  const CHAR8 *Set = Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    Digits[Count++] = Set[Magnitude % Base];
    Magnitude /= Base;
  } while (Magnitude != 0);
  if (F.HasPrecision && F.Precision == 0 && Count == 1 && Digits[0] == '0') Count = 0;

  CHAR16 Sign = Negative ? '-' : F.Plus ? '+' : F.Space ? ' ' : 0;
  UINTN Zeros = (F.HasPrecision && F.Precision > Count) ? F.Precision - Count : 0;
  UINTN Length = Count + Zeros + (Sign != 0 ? 1 : 0);
  UINTN Pad = F.Width > Length ? F.Width - Length : 0;
  // Zero padding goes between the sign and the digits: "%+06d" of 42 has Length 3 and Pad 3 and
  // gives "+00042". Left justification or a precision turns it off.
  if (F.ZeroPad && !F.LeftJustify && !F.HasPrecision) {
    Zeros += Pad;
    Pad = 0;
  }
  if (!F.LeftJustify) EmitRepeated(S, ' ', Pad);
  if (Sign != 0) Emit(S, Sign);
  EmitRepeated(S, '0', Zeros);
  while (Count != 0) Emit(S, (CHAR16)Digits[--Count]);
  if (F.LeftJustify) EmitRepeated(S, ' ', Pad);
}

// Lower-case 8-4-4-4-12 into Text (37 bytes with the NUL).
void GuidText(const EFI_GUID *Guid, CHAR8 *Text) {
  const CHAR8 *Hex = "0123456789abcdef";
  UINT8 Bytes[16];
  // Shifting takes the integer fields apart from the top byte down, whatever the byte order of the
  // machine: Data1 0x12345678 gives 12 34 56 78. Data4 is already a byte array and keeps its
  // order.
  for (int I = 0; I < 4; ++I) Bytes[I] = (UINT8)(Guid->Data1 >> (24 - 8 * I));
  Bytes[4] = (UINT8)(Guid->Data2 >> 8);
  Bytes[5] = (UINT8)Guid->Data2;
  Bytes[6] = (UINT8)(Guid->Data3 >> 8);
  Bytes[7] = (UINT8)Guid->Data3;
  for (int I = 0; I < 8; ++I) Bytes[8 + I] = Guid->Data4[I];
  UINTN Out = 0;
  for (int I = 0; I < 16; ++I) {
    if (I == 4 || I == 6 || I == 8 || I == 10) Text[Out++] = '-';
    Text[Out++] = Hex[Bytes[I] >> 4];
    Text[Out++] = Hex[Bytes[I] & 0xF];
  }
  Text[Out] = 0;
}

void EmitGuid(Sink *S, const Spec &F, const EFI_GUID *Guid) {
  if (Guid == nullptr) {
    EmitText(S, F, "<null guid>", 11);
    return;
  }
  CHAR8 Text[37];
  GuidText(Guid, Text);
  EmitText(S, F, Text, 36);
}

// A status without a name prints its low 32 bits as eight hexadecimal digits. Text needs no NUL
// because EmitText is given the length.
void EmitStatus(Sink *S, const Spec &F, EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name != nullptr) {
    EmitText(S, F, Name, AsciiStrLen(Name));
    return;
  }
  CHAR8 Text[9];
  const CHAR8 *Hex = "0123456789ABCDEF";
  for (int I = 0; I < 8; ++I) Text[I] = Hex[(Status >> (28 - 4 * I)) & 0xF];
  EmitText(S, F, Text, 8);
}

// ---- The engine ----------------------------------------------------------------------------
struct Arguments {
  va_list List;
};

// Stops adding digits once Value reaches 100000 but still steps over them, so a long number cannot
// overflow and Cursor ends behind it: "1234567" gives 123456. Without digits the result is 0.
template <typename F>
UINTN ParseDecimal(const F *&Cursor) {
  UINTN Value = 0;
  while (*Cursor >= '0' && *Cursor <= '9') {
    if (Value < 100000) Value = Value * 10 + (UINTN)(*Cursor - '0');
    ++Cursor;
  }
  return Value;
}

// Reads flags, width, precision and length modifier in that order and leaves Cursor on the
// conversion letter. Arguments for '*' are taken here, ahead of the value itself, so callers must
// pass them in that order.
template <typename F>
void ParseSpec(const F *&Cursor, Spec &Field, Arguments &Args) {
  for (;; ++Cursor) {
    if (*Cursor == '-') {
      Field.LeftJustify = true;
    } else if (*Cursor == '0') {
      Field.ZeroPad = true;
    } else if (*Cursor == '+') {
      Field.Plus = true;
    } else if (*Cursor == ' ') {
      Field.Space = true;
    } else {
      break;
    }
  }
  if (*Cursor == '*') {
    int Width = va_arg(Args.List, int);
    // A negative '*' width means left-justified: -8 acts like the literal "-8".
    if (Width < 0) {
      Field.LeftJustify = true;
      Width = -Width;
    }
    Field.Width = (UINTN)Width;
    ++Cursor;
  } else {
    Field.Width = ParseDecimal(Cursor);
  }
  if (*Cursor == '.') {
    ++Cursor;
    Field.HasPrecision = true;
    if (*Cursor == '*') {
      int Precision = va_arg(Args.List, int);
      // A negative '*' precision counts as no precision at all.
      Field.HasPrecision = Precision >= 0;
      Field.Precision = Precision >= 0 ? (UINTN)Precision : 0;
      ++Cursor;
    } else {
      Field.Precision = ParseDecimal(Cursor);
    }
  }
  // One or more of these letters select a 64-bit integer argument; without them an int or unsigned
  // int is read. The other conversions ignore Long.
  while (*Cursor == 'l' || *Cursor == 'L') {
    Field.Long = true;
    ++Cursor;
  }
}

template <typename F>
void EmitConversion(Sink *S, F Conversion, const Spec &Field, Arguments &Args) {
  switch (Conversion) {
    case 'a':
      EmitString(S, Field, va_arg(Args.List, const CHAR8 *));
      break;
    case 's':
      EmitString(S, Field, va_arg(Args.List, const CHAR16 *));
      break;
    case 'c': {
      CHAR16 Char = (CHAR16)va_arg(Args.List, int);
      EmitText(S, Field, &Char, 1);
      break;
    }
    case 'd':
    case 'i': {
      INT64 Value = Field.Long ? va_arg(Args.List, INT64) : (INT64)va_arg(Args.List, int);
      // Negating as unsigned also works for the smallest INT64, where -Value would overflow: the
      // magnitude becomes 2^63.
      UINT64 Magnitude = Value < 0 ? (UINT64)0 - (UINT64)Value : (UINT64)Value;
      EmitNumber(S, Field, Magnitude, Value < 0, 10, false);
      break;
    }
    case 'u':
    case 'x':
    case 'X': {
      UINT64 Value =
          Field.Long ? va_arg(Args.List, UINT64) : (UINT64)va_arg(Args.List, unsigned int);
      EmitNumber(S, Field, Value, false, Conversion == 'u' ? 10 : 16, Conversion == 'X');
      break;
    }
    case 'p': {
      // The fixed precision of 16 overrides the caller's and fills with zeros, so address 0x1000
      // prints as 0000000000001000.
      Spec Pointer = Field;
      Pointer.HasPrecision = true;
      Pointer.Precision = 16;
      EmitNumber(S, Pointer, (UINT64)(UINTN)va_arg(Args.List, const VOID *), false, 16, true);
      break;
    }
    case 'g':
      EmitGuid(S, Field, va_arg(Args.List, const EFI_GUID *));
      break;
    case 'r':
      EmitStatus(S, Field, va_arg(Args.List, EFI_STATUS));
      break;
    default:
      break;
  }
}

// Must list the same letters as EmitConversion. The UINTN parameter keeps the full value of a
// CHAR16; cut to 8 bits, U+0161 would pass for 'a'.
bool IsKnownConversion(UINTN C) {
  switch (C) {
    case 'a': case 's': case 'c': case 'd': case 'i': case 'u': case 'x': case 'X':
    case 'p': case 'g': case 'r':
      return true;
    default:
      return false;
  }
}

template <typename F>
void FormatTo(Sink *S, const F *Format, Arguments &Args) {
  if (Format == nullptr) return;
  while (*Format != 0) {
    if (*Format != '%') {
      Emit(S, (CHAR16)(sizeof(F) == 1 ? (UINT8)*Format : *Format));
      ++Format;
      continue;
    }
    const F *Start = Format++;
    if (*Format == '%') {
      Emit(S, '%');
      ++Format;
      continue;
    }
    Spec Field;
    ParseSpec(Format, Field, Args);
    UINTN Conversion = sizeof(F) == 1 ? (UINT8)*Format : (UINTN)*Format;
    // Tested before a value is read, because an unknown letter gives no argument type. "%q"
    // therefore prints as "%q" and takes nothing from the list.
    if (!IsKnownConversion(Conversion)) {
      // Unknown conversion (or the format ended): print the specification as written.
      const F *End = *Format != 0 ? Format + 1 : Format;
      for (const F *P = Start; P < End; ++P) {
        Emit(S, (CHAR16)(sizeof(F) == 1 ? (UINT8)*P : *P));
      }
      // If the format ended inside the specification, End points at the NUL, which is not printed
      // and stops the outer loop.
      Format = End;
      continue;
    }
    EmitConversion(S, *Format, Field, Args);
    ++Format;
  }
}

// Capacity counts characters, not bytes. Returns the number stored without the NUL, so a cut
// result reports its shortened length. A null format leaves an empty string.
template <typename C, typename F>
UINTN PrintToBuffer(C *Buffer, UINTN Capacity, const F *Format, va_list Marker) {
  if (Buffer == nullptr || Capacity == 0) return 0;
  BufferSink<C> S = {{PutToBuffer<C>, 0}, Buffer, Capacity, 0};
  Arguments Args;
  // Works on a copy, so the caller's Marker is not advanced by the formatting.
  va_copy(Args.List, Marker);
  FormatTo(&S.Base, Format, Args);
  va_end(Args.List);
  Buffer[S.Count] = 0;
  return S.Count;
}

template <typename F>
UINTN PrintToConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out, const F *Format, va_list Marker) {
  if (Out == nullptr || Out->OutputString == nullptr) return 0;
  ConsoleSink S;
  S.Base = {PutToConsole, 0};
  S.Out = Out;
  S.Count = 0;
  Arguments Args;
  va_copy(Args.List, Marker);
  FormatTo(&S.Base, Format, Args);
  va_end(Args.List);
  // Sends the last partial chunk, which would otherwise be lost.
  FlushConsole(&S);
  return S.Base.Produced;
}

}  // namespace

// Removes the top bit that marks an error and looks up the rest; warnings index their table
// directly. Returns null for a code outside the tables, which EmitStatus relies on for its
// hexadecimal form.
const CHAR8 *StatusName(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) {
    UINTN Code = Status & ~(EFI_STATUS)MAX_BIT;
    return (Code >= 1 && Code <= ARRAY_SIZE(ErrorNames)) ? ErrorNames[Code - 1] : nullptr;
  }
  return Status < ARRAY_SIZE(WarningNames) ? WarningNames[Status] : nullptr;
}

// BufferSize is in bytes and is halved to characters; an odd last byte goes unused.
UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                     va_list Marker) {
  return PrintToBuffer(StartOfBuffer, BufferSize / sizeof(CHAR16), FormatString, Marker);
}

UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = UnicodeVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

UINTN UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                                const CHAR8 *FormatString, va_list Marker) {
  return PrintToBuffer(StartOfBuffer, BufferSize / sizeof(CHAR16), FormatString, Marker);
}

UINTN UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                               const CHAR8 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = UnicodeVSPrintAsciiFormat(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                   va_list Marker) {
  return PrintToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize,
                               const CHAR16 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = PrintToBuffer(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return Count;
}

// Returns a new pool string that the caller must free, or null if an allocation fails. String is
// copied in front of the formatted text and is not freed; null counts as empty.
CHAR16 *CatVSPrint(const CHAR16 *String, const CHAR16 *FormatString, va_list Marker) {
  PoolSink S = {{PutToPool, 0}, nullptr, 64, 0, FALSE};
  S.Buffer = (CHAR16 *)AllocatePool(S.Capacity * sizeof(CHAR16));
  if (S.Buffer == nullptr) return nullptr;
  if (String != nullptr) {
    for (const CHAR16 *P = String; *P != 0; ++P) Emit(&S.Base, *P);
  }
  Arguments Args;
  va_copy(Args.List, Marker);
  FormatTo(&S.Base, FormatString, Args);
  va_end(Args.List);
  if (S.Failed) {
    FreePool(S.Buffer);
    return nullptr;
  }
  S.Buffer[S.Count] = 0;
  return S.Buffer;
}

CHAR16 *CatSPrint(const CHAR16 *String, const CHAR16 *FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  CHAR16 *Result = CatVSPrint(String, FormatString, Marker);
  va_end(Marker);
  return Result;
}

UINTN Print(const CHAR16 *FormatString, ...) {
  // gST is null until RuntimeLibInit has run, so earlier calls print nothing.
  if (gST == nullptr) return 0;
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = PrintToConsole(gST->ConOut, FormatString, Marker);
  va_end(Marker);
  return Count;
}

UINTN AsciiPrint(const CHAR8 *FormatString, ...) {
  if (gST == nullptr) return 0;
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN Count = PrintToConsole(gST->ConOut, FormatString, Marker);
  va_end(Marker);
  return Count;
}

// Writes to StdErr whatever the ErrorLevel, which does not filter here.
VOID DebugPrint(UINTN ErrorLevel, const CHAR8 *FormatString, ...) {
  (void)ErrorLevel;
  if (gST == nullptr) return;
  va_list Marker;
  va_start(Marker, FormatString);
  PrintToConsole(gST->StdErr, FormatString, Marker);
  va_end(Marker);
}

void DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description) {
  // The cast matches "%lu", which reads a UINT64 from the argument list.
  DebugPrint(DEBUG_ERROR, "ASSERT %a(%lu): %a\n", FileName, (UINT64)LineNumber, Description);
  __builtin_trap();
}
