// UEFI configuration-string syntax: building and parsing the routing header, numbers and
// block items.
#include "HiiConfigString.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"

namespace {

// Lower case fixes the form of every digit the builder emits; parsing goes through HexValue, which
// takes either case.
constexpr CHAR16 HexDigits[] = u"0123456789abcdef";
constexpr UINTN GuidDigits = 2 * sizeof(EFI_GUID);
constexpr UINTN NameCharDigits = 4;

// Returns -1 for a character that is no hex digit, including the NUL, which is what lets
// ConfigHexDigits stop at the end of a string without a length.
INTN HexValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

// Byte Index of a run of hex digits read two digits per byte in memory order.
UINT8 HexByte(const CHAR16 *Digits, UINTN Index) {
  // Both characters must already be known hex digits, since the -1 from HexValue is not checked
  // here. Callers measure the run with ConfigHexDigits first.
  return (UINT8)(HexValue(Digits[2 * Index]) << 4 | HexValue(Digits[2 * Index + 1]));
}

// Makes room for Extra more characters plus the NUL. FALSE means the builder has failed and the
// caller must not touch Buffer.
BOOLEAN Grow(HII_STRING_BUILDER *Builder, UINTN Extra) {
  if (Builder->Failed) return FALSE;
  UINTN Needed = Builder->Length + Extra + 1;
  if (Needed <= Builder->Capacity) return TRUE;
  // At least doubling keeps repeated one-character appends cheap. With Capacity 64, Length 60 and
  // Extra 10, Needed is 71 and the new capacity 128; the first allocation holds at least 64
  // characters.
  UINTN Capacity = MAX(Needed, 2 * Builder->Capacity);
  Capacity = MAX(Capacity, (UINTN)64);
  CHAR16 *Bigger = (CHAR16 *)ReallocatePool(Builder->Capacity * sizeof(CHAR16),
                                            Capacity * sizeof(CHAR16), Builder->Buffer);
  if (Bigger == nullptr) {
    // Discarding clears the buffer but not Failed, so the flag set next makes each later Grow
    // return FALSE until BuilderInit runs again.
    BuilderDiscard(Builder);
    Builder->Failed = TRUE;
    return FALSE;
  }
  Builder->Buffer = Bigger;
  Builder->Capacity = Capacity;
  return TRUE;
}

VOID AppendChar(HII_STRING_BUILDER *Builder, CHAR16 C) {
  if (!Grow(Builder, 1)) return;
  Builder->Buffer[Builder->Length++] = C;
  Builder->Buffer[Builder->Length] = 0;
}

}  // namespace

// Must run before any other builder call: Grow reads Failed, Capacity and Buffer, and an all-zero
// builder is the valid empty state.
VOID BuilderInit(HII_STRING_BUILDER *Builder) { ZeroMem(Builder, sizeof(*Builder)); }

VOID BuilderAppend(HII_STRING_BUILDER *Builder, const CHAR16 *Text, UINTN Length) {
  if (!Grow(Builder, Length)) return;
  CopyMem(Builder->Buffer + Builder->Length, Text, Length * sizeof(CHAR16));
  Builder->Length += Length;
  Builder->Buffer[Builder->Length] = 0;
}

VOID BuilderAppendString(HII_STRING_BUILDER *Builder, const CHAR16 *Text) {
  BuilderAppend(Builder, Text, StrLen(Text));
}

VOID BuilderAppendHexBytes(HII_STRING_BUILDER *Builder, const UINT8 *Bytes, UINTN Count) {
  // Reserves the whole run at once, so the Grow calls inside AppendChar find the room already
  // there and do not reallocate.
  if (!Grow(Builder, 2 * Count)) return;
  for (UINTN Index = 0; Index < Count; ++Index) {
    AppendChar(Builder, HexDigits[Bytes[Index] >> 4]);
    AppendChar(Builder, HexDigits[Bytes[Index] & 0xF]);
  }
}

VOID BuilderAppendHexValue(HII_STRING_BUILDER *Builder, const UINT8 *Bytes, UINTN Width) {
  if (!Grow(Builder, 2 * Width)) return;
  // Runs from the last byte down to byte 0: the bytes 34 12 come out as "1234", where
  // BuilderAppendHexBytes would give "3412". The decrement inside the test keeps the unsigned
  // index from being used after it wraps.
  for (UINTN Index = Width; Index-- > 0;) {
    AppendChar(Builder, HexDigits[Bytes[Index] >> 4]);
    AppendChar(Builder, HexDigits[Bytes[Index] & 0xF]);
  }
}

VOID BuilderAppendNumber(HII_STRING_BUILDER *Builder, UINT64 Value) {
  CHAR16 Digits[16];
  UINTN Count = 0;
  // Digits are collected lowest first and then appended in reverse; 0x1A0 is stored as 0, a, 1 and
  // written "1a0". The do loop makes a value of 0 yield one digit, and 16 entries are enough for
  // 64 bits.
  do {
    Digits[Count++] = HexDigits[Value & 0xF];
    Value >>= 4;
  } while (Value != 0);
  while (Count > 0) AppendChar(Builder, Digits[--Count]);
}

CHAR16 *BuilderFinish(HII_STRING_BUILDER *Builder) {
  // Asking for no extra characters still allocates when nothing was appended, which is how an
  // empty result becomes a real string. It also returns null here for a failed builder.
  if (!Grow(Builder, 0)) return nullptr;
  Builder->Buffer[Builder->Length] = 0;
  CHAR16 *Result = Builder->Buffer;
  // Ownership of the buffer moves to the caller, so the builder forgets it; a later BuilderDiscard
  // cannot release the returned string.
  BuilderInit(Builder);
  return Result;
}

VOID BuilderDiscard(HII_STRING_BUILDER *Builder) {
  FreePool(Builder->Buffer);
  Builder->Buffer = nullptr;
  Builder->Length = Builder->Capacity = 0;
}

CHAR16 *ConfigBuildHeader(const EFI_GUID *Guid, const CHAR16 *Name,
                          const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN PathSize = GetDevicePathSize(Path);
  if (Guid == nullptr || Name == nullptr || PathSize == 0) return nullptr;
  HII_STRING_BUILDER Builder;
  BuilderInit(&Builder);
  BuilderAppendString(&Builder, u"GUID=");
  BuilderAppendHexBytes(&Builder, (const UINT8 *)Guid, sizeof(EFI_GUID));
  BuilderAppendString(&Builder, u"&NAME=");
  for (const CHAR16 *C = Name; *C != 0; ++C) {
    // The code unit is split low byte first because BuilderAppendHexValue expects little-endian
    // input; 'A' (0x0041) becomes "0041".
    UINT8 Unit[2] = {(UINT8)*C, (UINT8)(*C >> 8)};
    BuilderAppendHexValue(&Builder, Unit, sizeof(Unit));
  }
  BuilderAppendString(&Builder, u"&PATH=");
  BuilderAppendHexBytes(&Builder, (const UINT8 *)Path, PathSize);
  return BuilderFinish(&Builder);
}

BOOLEAN ConfigHasPrefix(const CHAR16 *Text, const CHAR16 *Prefix) {
  // A Text shorter than Prefix fails at its NUL, so nothing past the end of Text is read.
  for (; *Prefix != 0; ++Prefix, ++Text) {
    if (*Text != *Prefix) return FALSE;
  }
  return TRUE;
}

UINTN ConfigHexDigits(const CHAR16 *Text) {
  UINTN Count = 0;
  while (HexValue(Text[Count]) >= 0) ++Count;
  return Count;
}

BOOLEAN ConfigParseNumber(const CHAR16 *Text, const CHAR16 **End, UINTN *Value) {
  UINTN Digits = ConfigHexDigits(Text);
  if (Digits == 0) return FALSE;
  // Leading zeros do not count against the width limit, but the last digit is always kept: "0010"
  // skips two and gives 0x10, "000" skips two and gives 0.
  UINTN Skip = 0;
  while (Skip + 1 < Digits && Text[Skip] == u'0') ++Skip;
  if (Digits - Skip > 2 * sizeof(UINTN)) return FALSE;
  UINTN Result = 0;
  for (UINTN Index = Skip; Index < Digits; ++Index) Result = Result << 4 | (UINTN)HexValue(Text[Index]);
  *Value = Result;
  *End = Text + Digits;
  return TRUE;
}

// Checks the three elements strictly in order. Header may be partly filled when the result is
// FALSE, so its fields count only after TRUE.
BOOLEAN ConfigParseHeader(const CHAR16 *Text, HII_CONFIG_HEADER *Header) {
  if (!ConfigHasPrefix(Text, u"GUID=")) return FALSE;
  const CHAR16 *Cursor = Text + 5;
  // The run must be exactly 32 digits; a longer one is rejected rather than cut. The bytes are
  // then stored in memory order, matching what ConfigBuildHeader writes.
  if (ConfigHexDigits(Cursor) != GuidDigits) return FALSE;
  UINT8 *Guid = (UINT8 *)&Header->Guid;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) Guid[Index] = HexByte(Cursor, Index);
  Cursor += GuidDigits;
  if (!ConfigHasPrefix(Cursor, u"&NAME=")) return FALSE;
  Cursor += 6;
  Header->Name = Cursor;
  Header->NameDigits = ConfigHexDigits(Cursor);
  // Zero digits pass, so an empty NAME= is accepted, while PATH= below needs at least one byte.
  if (Header->NameDigits % NameCharDigits != 0) return FALSE;
  Cursor += Header->NameDigits;
  if (!ConfigHasPrefix(Cursor, u"&PATH=")) return FALSE;
  Cursor += 6;
  Header->Path = Cursor;
  Header->PathDigits = ConfigHexDigits(Cursor);
  if (Header->PathDigits == 0 || Header->PathDigits % 2 != 0) return FALSE;
  Cursor += Header->PathDigits;
  if (*Cursor != u'&' && *Cursor != 0) return FALSE;
  Header->End = Cursor;
  return TRUE;
}

BOOLEAN ConfigHeaderNameIs(const HII_CONFIG_HEADER *Header, const CHAR16 *Name) {
  // Comparing lengths first guarantees that the loop has four digits in the header for every
  // character of Name.
  if (Name == nullptr || StrLen(Name) * NameCharDigits != Header->NameDigits) return FALSE;
  for (UINTN Index = 0; Name[Index] != 0; ++Index) {
    const CHAR16 *Digits = Header->Name + NameCharDigits * Index;
    UINTN Unit = 0;
    for (UINTN D = 0; D < NameCharDigits; ++D) Unit = Unit << 4 | (UINTN)HexValue(Digits[D]);
    if (Unit != Name[Index]) return FALSE;
  }
  return TRUE;
}

BOOLEAN ConfigHeaderPathIs(const HII_CONFIG_HEADER *Header, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  UINTN Size = GetDevicePathSize(Path);
  if (Size == 0 || 2 * Size != Header->PathDigits) return FALSE;
  const UINT8 *Bytes = (const UINT8 *)Path;
  for (UINTN Index = 0; Index < Size; ++Index) {
    // Comparing decoded bytes rather than text makes the case of the PATH= digits irrelevant.
    if (HexByte(Header->Path, Index) != Bytes[Index]) return FALSE;
  }
  return TRUE;
}

EFI_DEVICE_PATH_PROTOCOL *ConfigHeaderDevicePath(const HII_CONFIG_HEADER *Header) {
  UINTN Size = Header->PathDigits / 2;
  UINT8 *Bytes = (UINT8 *)AllocatePool(Size);
  if (Bytes == nullptr) return nullptr;
  for (UINTN Index = 0; Index < Size; ++Index) Bytes[Index] = HexByte(Header->Path, Index);
  EFI_DEVICE_PATH_PROTOCOL *Path = (EFI_DEVICE_PATH_PROTOCOL *)Bytes;
  // The second test refuses a path whose end node comes before the last byte, so the copy has no
  // trailing bytes.
  if (!IsDevicePathValid(Path, Size) || GetDevicePathSize(Path) != Size) {
    FreePool(Bytes);
    return nullptr;
  }
  return Path;
}

const CHAR16 *ConfigSectionEnd(const CHAR16 *Text) {
  if (*Text == 0) return Text;
  // The search starts one character in, so a nonempty Text always gives a section of at least one
  // character and loops that step from section to section advance.
  const CHAR16 *Cursor = Text + 1;
  while (*Cursor != 0 && !ConfigHasPrefix(Cursor, u"&GUID=")) ++Cursor;
  return Cursor;
}

BOOLEAN ConfigParseBlockItem(const CHAR16 *Text, BOOLEAN WithValue, HII_BLOCK_ITEM *Item) {
  const CHAR16 *Cursor = Text;
  if (!ConfigHasPrefix(Cursor, u"OFFSET=")) return FALSE;
  if (!ConfigParseNumber(Cursor + 7, &Cursor, &Item->Offset)) return FALSE;
  if (!ConfigHasPrefix(Cursor, u"&WIDTH=")) return FALSE;
  if (!ConfigParseNumber(Cursor + 7, &Cursor, &Item->Width)) return FALSE;
  // Written as a subtraction so that the test itself cannot wrap. Callers rely on it when they add
  // Offset and Width for their bounds checks.
  if (Item->Width == 0 || Item->Offset > MAX_UINTN - Item->Width) return FALSE;
  Item->Value = nullptr;
  Item->ValueDigits = 0;
  if (WithValue) {
    if (!ConfigHasPrefix(Cursor, u"&VALUE=")) return FALSE;
    Cursor += 7;
    UINTN Digits = ConfigHexDigits(Cursor);
    if (Digits == 0) return FALSE;
    // Only significant digits are measured against Width: with WIDTH=1, "0005" has one and fits,
    // while "100" has three and is refused. A value of all zeros keeps one digit.
    UINTN Significant = Digits;
    while (Significant > 1 && Cursor[Digits - Significant] == u'0') --Significant;
    if (Significant > 2 * Item->Width) return FALSE;
    Item->Value = Cursor + Digits - Significant;
    Item->ValueDigits = Significant;
    Cursor += Digits;
  }
  // The item must end at a separator or the NUL, so stray text directly after the last number
  // fails the parse.
  if (*Cursor != u'&' && *Cursor != 0) return FALSE;
  Item->End = Cursor;
  return TRUE;
}

// Does no bounds check: the caller must have made sure that Offset + Width lies within Block. The
// digit count was already limited to Width bytes by ConfigParseBlockItem.
VOID ConfigStoreBlockValue(const HII_BLOCK_ITEM *Item, UINT8 *Block) {
  UINT8 *Target = Block + Item->Offset;
  // Clearing first is needed because the nibbles are ORed in, and it zeroes the high bytes that a
  // short value does not reach.
  ZeroMem(Target, Item->Width);
  // The last digit is the low nibble of the byte at Offset.
  for (UINTN Index = 0; Index < Item->ValueDigits; ++Index) {
    // Walks the digits from the last to the first. For WIDTH=2 and VALUE=1a3, '3' and 'a' make the
    // first byte A3 and '1' makes the second 01.
    UINTN Digit = Item->ValueDigits - 1 - Index;
    UINT8 Nibble = (UINT8)HexValue(Item->Value[Digit]);
    Target[Index / 2] |= (UINT8)(Index % 2 == 0 ? Nibble : Nibble << 4);
  }
}
