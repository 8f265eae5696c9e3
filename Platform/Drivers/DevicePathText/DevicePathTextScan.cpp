// Value scanners and the node byte writer of the device-path text parser.
#include "DevicePathTextScan.h"

namespace {

// Turns pieces of device-path text into values and lays values out as node bytes. The value
// scanners trim blanks, demand that the whole span fits the form and report failure through the
// return value; the numeric ones share two digit loops that detect overflow before it happens. On
// the writer side Put either stores a byte or only counts it, so one sequence of calls can first
// measure and then fill a buffer. NodeBegin opens a node, the NodePut functions fill it, and
// NodeEnd closes it using the offset NodeBegin returned.
constexpr UINT64 MaxUint64 = ~(UINT64)0;

BOOLEAN IsBlank(CHAR16 C) { return C == u' ' || C == u'\t'; }

CHAR16 FoldCase(CHAR16 C) { return (C >= u'a' && C <= u'z') ? (CHAR16)(C - u'a' + u'A') : C; }

// Value of one hex digit, or -1.
INTN HexDigitValue(CHAR16 C) {
  if (C >= u'0' && C <= u'9') return C - u'0';
  if (C >= u'a' && C <= u'f') return C - u'a' + 10;
  if (C >= u'A' && C <= u'F') return C - u'A' + 10;
  return -1;
}

BOOLEAN ScanHexValue(const CHAR16 *Text, UINTN Length, UINT64 *Value) {
  if (Length == 0) return FALSE;
  UINT64 Result = 0;
  for (UINTN I = 0; I < Length; ++I) {
    INTN Digit = HexDigitValue(Text[I]);
    // With any of the top four bits set, the next shift would lose them, so a 17th significant
    // digit fails while extra leading zeros pass.
    if (Digit < 0 || (Result >> 60) != 0) return FALSE;
    Result = (Result << 4) | (UINT64)Digit;
  }
  *Value = Result;
  return TRUE;
}

BOOLEAN ScanDecimalValue(const CHAR16 *Text, UINTN Length, UINT64 *Value) {
  if (Length == 0) return FALSE;
  UINT64 Result = 0;
  for (UINTN I = 0; I < Length; ++I) {
    if (Text[I] < u'0' || Text[I] > u'9') return FALSE;
    UINT64 Digit = (UINT64)(Text[I] - u'0');
    // Rearranged from Result * 10 + Digit > MaxUint64 so the test itself cannot wrap: after
    // 1844674407370955161 a digit 5 is accepted and a 6 refused.
    if (Result > (MaxUint64 - Digit) / 10) return FALSE;
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return TRUE;
}

// Reads exactly Digits hex digits at Text.
BOOLEAN ScanFixedHex(const CHAR16 *Text, UINTN Digits, UINT64 *Value) { return ScanHexValue(Text, Digits, Value); }

void Put(NodeWriter &Writer, UINT8 Byte) {
  if (Writer.Buffer != nullptr) {
    // A full buffer leaves Used where it is, so Used does not pass Capacity; NodePutHex relies on
    // that when it subtracts the two.
    if (Writer.Used >= Writer.Capacity) {
      Writer.Failed = TRUE;
      return;
    }
    Writer.Buffer[Writer.Used] = Byte;
  }
  ++Writer.Used;
}

}  // namespace

TextSpan SpanTrim(TextSpan Span) {
  while (Span.Length > 0 && IsBlank(Span.Start[0])) {
    ++Span.Start;
    --Span.Length;
  }
  while (Span.Length > 0 && IsBlank(Span.Start[Span.Length - 1])) --Span.Length;
  return Span;
}

BOOLEAN SpanEquals(TextSpan Span, const CHAR16 *Literal) {
  UINTN I = 0;
  for (; I < Span.Length; ++I)
    if (Literal[I] == u'\0' || Literal[I] != Span.Start[I]) return FALSE;
  // The literal must end here too, otherwise the span "Pc" would match "Pci".
  return Literal[I] == u'\0';
}

BOOLEAN SpanEqualsNoCase(TextSpan Span, const CHAR16 *Literal) {
  UINTN I = 0;
  for (; I < Span.Length; ++I)
    if (Literal[I] == u'\0' || FoldCase(Literal[I]) != FoldCase(Span.Start[I])) return FALSE;
  return Literal[I] == u'\0';
}

BOOLEAN ScanNumber(TextSpan Span, UINT64 Max, UINT64 *Value) {
  Span = SpanTrim(Span);
  UINT64 Result;
  BOOLEAN Ok;
  // A bare "0x" fails because no digits remain, and a leading zero alone does not change the base:
  // "010" is 10.
  if (Span.Length >= 2 && Span.Start[0] == u'0' && (Span.Start[1] == u'x' || Span.Start[1] == u'X'))
    Ok = ScanHexValue(Span.Start + 2, Span.Length - 2, &Result);
  else
    Ok = ScanDecimalValue(Span.Start, Span.Length, &Result);
  if (!Ok || Result > Max) return FALSE;
  *Value = Result;
  return TRUE;
}

BOOLEAN ScanOptionalNumber(TextSpan Span, UINT64 Max, UINT64 Default, UINT64 *Value) {
  // Default is returned as given, without a check against Max.
  if (SpanTrim(Span).Length == 0) {
    *Value = Default;
    return TRUE;
  }
  return ScanNumber(Span, Max, Value);
}

BOOLEAN ScanGuid(TextSpan Span, EFI_GUID *Guid) {
  Span = SpanTrim(Span);
  // The exact length keeps all the fixed offsets below inside the span.
  if (Span.Length != 36) return FALSE;
  const CHAR16 *T = Span.Start;
  if (T[8] != u'-' || T[13] != u'-' || T[18] != u'-' || T[23] != u'-') return FALSE;
  UINT64 Data1, Data2, Data3, Clock, Node;
  if (!ScanFixedHex(T, 8, &Data1) || !ScanFixedHex(T + 9, 4, &Data2) || !ScanFixedHex(T + 14, 4, &Data3) ||
      !ScanFixedHex(T + 19, 4, &Clock) || !ScanFixedHex(T + 24, 12, &Node))
    return FALSE;
  Guid->Data1 = (UINT32)Data1;
  Guid->Data2 = (UINT16)Data2;
  Guid->Data3 = (UINT16)Data3;
  Guid->Data4[0] = (UINT8)(Clock >> 8);
  Guid->Data4[1] = (UINT8)Clock;
  // Data4 keeps the order of the text, so the highest byte goes first: "0123456789AB" stores 01 at
  // index 2 and AB at index 7.
  for (UINTN I = 0; I < 6; ++I) Guid->Data4[2 + I] = (UINT8)(Node >> (8 * (5 - I)));
  return TRUE;
}

BOOLEAN ScanHexBytes(TextSpan Span, UINT8 *Bytes, UINTN Capacity, UINTN *Count) {
  Span = SpanTrim(Span);
  if ((Span.Length & 1) != 0) return FALSE;
  UINTN ByteCount = Span.Length / 2;
  if (Bytes != nullptr && ByteCount > Capacity) return FALSE;
  for (UINTN I = 0; I < ByteCount; ++I) {
    INTN High = HexDigitValue(Span.Start[2 * I]);
    INTN Low = HexDigitValue(Span.Start[2 * I + 1]);
    // Pairs before a bad one have already been stored, so on failure the contents of Bytes are not
    // to be used.
    if (High < 0 || Low < 0) return FALSE;
    if (Bytes != nullptr) Bytes[I] = (UINT8)((High << 4) | Low);
  }
  *Count = ByteCount;
  return TRUE;
}

BOOLEAN ScanIpv4Address(TextSpan Span, UINT8 Address[4]) {
  Span = SpanTrim(Span);
  UINTN Pos = 0;
  for (UINTN Part = 0; Part < 4; ++Part) {
    UINTN Begin = Pos;
    while (Pos < Span.Length && Span.Start[Pos] != u'.') ++Pos;
    UINT64 Value;
    // At most three digits per part keeps "0000001" from passing as 1.
    if (Pos - Begin > 3 || !ScanDecimalValue(Span.Start + Begin, Pos - Begin, &Value) || Value > 255)
      return FALSE;
    Address[Part] = (UINT8)Value;
    if (Part < 3) {
      // The first three parts must each be followed by a dot, so "1.2.3" stops here.
      if (Pos >= Span.Length) return FALSE;
      ++Pos;
    }
  }
  // Text left after the fourth part, as in "1.2.3.4.5", is refused.
  return Pos == Span.Length;
}

BOOLEAN ScanAcpiHid(TextSpan Span, UINT32 *Hid) {
  Span = SpanTrim(Span);
  if (Span.Length == 7) {
    UINT32 Letters = 0;
    BOOLEAN AreLetters = TRUE;
    for (UINTN I = 0; I < 3 && AreLetters; ++I) {
      CHAR16 C = FoldCase(Span.Start[I]);
      if (C < u'A' || C > u'Z') AreLetters = FALSE;
      // Five bits per letter with A as 1: "PNP" gives 16, 14, 16, packed as 0x41D0. For a
      // non-letter the result is meaningless, but it is then discarded.
      Letters = (Letters << 5) | (UINT32)(C - u'A' + 1);
    }
    UINT64 Product;
    if (AreLetters) {
      // Three leading letters commit the span to the EISA form; with product 0A03 the "PNP"
      // example becomes 0x0A0341D0.
      if (!ScanFixedHex(Span.Start + 3, 4, &Product)) return FALSE;
      *Hid = ((UINT32)Product << 16) | Letters;
      return TRUE;
    }
  }
  // Seven-character numbers such as "0x12345" also arrive here, since their first character is not
  // a letter.
  UINT64 Value;
  if (!ScanNumber(Span, 0xFFFFFFFFu, &Value)) return FALSE;
  *Hid = (UINT32)Value;
  return TRUE;
}

UINTN NodeBegin(NodeWriter &Writer, UINT8 Type, UINT8 SubType) {
  UINTN Start = Writer.Used;
  Put(Writer, Type);
  Put(Writer, SubType);
  // Two placeholder bytes for the length, which NodeEnd fills in once it is known.
  Put(Writer, 0);
  Put(Writer, 0);
  return Start;
}

void NodePutBytes(NodeWriter &Writer, const VOID *Bytes, UINTN Length) {
  const UINT8 *Source = static_cast<const UINT8 *>(Bytes);
  for (UINTN I = 0; I < Length; ++I) Put(Writer, Source[I]);
}

void NodePutZeros(NodeWriter &Writer, UINTN Length) {
  for (UINTN I = 0; I < Length; ++I) Put(Writer, 0);
}

void NodePut8(NodeWriter &Writer, UINT8 Value) { Put(Writer, Value); }

void NodePut16(NodeWriter &Writer, UINT16 Value) {
  Put(Writer, (UINT8)Value);
  Put(Writer, (UINT8)(Value >> 8));
}

void NodePut32(NodeWriter &Writer, UINT32 Value) {
  // Shifting gives little-endian order whatever the alignment of the target: 0x0A0341D0 is written
  // as D0 41 03 0A.
  for (UINTN I = 0; I < 4; ++I) Put(Writer, (UINT8)(Value >> (8 * I)));
}

void NodePut64(NodeWriter &Writer, UINT64 Value) {
  for (UINTN I = 0; I < 8; ++I) Put(Writer, (UINT8)(Value >> (8 * I)));
}

void NodePutGuid(NodeWriter &Writer, const EFI_GUID &Guid) {
  NodePut32(Writer, Guid.Data1);
  NodePut16(Writer, Guid.Data2);
  NodePut16(Writer, Guid.Data3);
  NodePutBytes(Writer, Guid.Data4, sizeof(Guid.Data4));
}

BOOLEAN NodePutHex(NodeWriter &Writer, TextSpan Hex) {
  UINTN Count;
  // Checks and counts before anything is written, so bad hex leaves the writer unchanged. Failed
  // is not set either, so the caller must test this return value.
  if (!ScanHexBytes(Hex, nullptr, 0, &Count)) return FALSE;
  if (Writer.Buffer == nullptr) {
    Writer.Used += Count;
    return TRUE;
  }
  if (Count > Writer.Capacity - Writer.Used) {
    Writer.Failed = TRUE;
    return FALSE;
  }
  ScanHexBytes(Hex, Writer.Buffer + Writer.Used, Count, &Count);
  Writer.Used += Count;
  return TRUE;
}

BOOLEAN NodeEnd(NodeWriter &Writer, UINTN NodeStart) {
  // The length covers the four header bytes as well as the payload.
  UINTN Length = Writer.Used - NodeStart;
  if (Length > 0xFFFF) {
    Writer.Failed = TRUE;
    return FALSE;
  }
  // The header may not have fitted into the buffer, so the length is stored only if all four bytes
  // lie inside it.
  if (Writer.Buffer != nullptr && NodeStart + 4 <= Writer.Capacity) {
    Writer.Buffer[NodeStart + 2] = (UINT8)Length;
    Writer.Buffer[NodeStart + 3] = (UINT8)(Length >> 8);
  }
  // Also reports a Put that ran out of room earlier, which the void NodePut functions cannot
  // signal themselves.
  return !Writer.Failed;
}
