// Scanning of the values that appear in UEFI device-path text (numbers, GUIDs, hex byte
// strings, IPv4 addresses, EISA ids, keywords) and the byte writer that lays nodes out.
// Nothing here allocates; every scanner reads a span of the caller's text and writes only to
// the out-parameters it is given.
#pragma once

#include "Uefi/UefiBaseType.h"

// A slice of caller-owned UTF-16 text; not NUL-terminated.
struct TextSpan {
  const CHAR16 *Start;
  UINTN Length;
};

inline constexpr TextSpan EmptySpan = {nullptr, 0};

// The span without leading and trailing spaces and tabs.
TextSpan SpanTrim(TextSpan Span);

// TRUE when the span holds exactly Literal (NUL-terminated); SpanEqualsNoCase folds ASCII case.
BOOLEAN SpanEquals(TextSpan Span, const CHAR16 *Literal);
BOOLEAN SpanEqualsNoCase(TextSpan Span, const CHAR16 *Literal);

// Reads the whole span as an unsigned number: "0x"/"0X" followed by hex digits, or decimal
// digits. FALSE for an empty span, any other character, or a value above Max.
BOOLEAN ScanNumber(TextSpan Span, UINT64 Max, UINT64 *Value);

// As ScanNumber, but an empty span gives Default.
BOOLEAN ScanOptionalNumber(TextSpan Span, UINT64 Max, UINT64 Default, UINT64 *Value);

// Reads a GUID in the 8-4-4-4-12 hex-digit form (either case) into its in-memory layout.
BOOLEAN ScanGuid(TextSpan Span, EFI_GUID *Guid);

// Reads pairs of hex digits. With Bytes null only counts them; otherwise writes up to
// Capacity bytes. FALSE for an odd digit count, a non-hex character or more than Capacity
// bytes (when Bytes is given). *Count receives the number of bytes in either case.
BOOLEAN ScanHexBytes(TextSpan Span, UINT8 *Bytes, UINTN Capacity, UINTN *Count);

// Reads a dotted-quad IPv4 address ("192.0.2.1", each part 0-255 decimal).
BOOLEAN ScanIpv4Address(TextSpan Span, UINT8 Address[4]);

// Reads an ACPI HID: a compressed EISA id written as three letters and four hex digits
// ("PNP0A03"), or a number.
BOOLEAN ScanAcpiHid(TextSpan Span, UINT32 *Hid);

// Collects little-endian node bytes. With Buffer null the writer only measures (Used grows,
// nothing is stored), which lets a conversion size its one allocation before filling it.
struct NodeWriter {
  UINT8 *Buffer;
  UINTN Capacity;
  UINTN Used;
  BOOLEAN Failed;
};

// Starts a node with its type and subtype; returns the offset that NodeEnd needs.
UINTN NodeBegin(NodeWriter &Writer, UINT8 Type, UINT8 SubType);
void NodePutBytes(NodeWriter &Writer, const VOID *Bytes, UINTN Length);
void NodePutZeros(NodeWriter &Writer, UINTN Length);
void NodePut8(NodeWriter &Writer, UINT8 Value);
void NodePut16(NodeWriter &Writer, UINT16 Value);
void NodePut32(NodeWriter &Writer, UINT32 Value);
void NodePut64(NodeWriter &Writer, UINT64 Value);
void NodePutGuid(NodeWriter &Writer, const EFI_GUID &Guid);
// Scans Hex as ScanHexBytes does and appends the bytes; FALSE for bad hex.
BOOLEAN NodePutHex(NodeWriter &Writer, TextSpan Hex);
// Stores the node's length; FALSE (and the writer failed) when it exceeds 0xFFFF bytes.
BOOLEAN NodeEnd(NodeWriter &Writer, UINTN NodeStart);
