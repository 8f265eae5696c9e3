// Parser of the UEFI device-path text form.
//
// Every conversion runs twice over the text: once with a measuring writer to learn the size of
// the result, once into the single pool buffer of that size. Failure at any point frees that
// one buffer, so a malformed text never leaves anything allocated.
#include "DevicePathFromText.h"

#include "DevicePathTextScan.h"
#include "Runtime/MemoryAllocation.h"

namespace {

// Size of NodeText::Args. SplitArgs refuses a ninth argument, and no MaxArgs in NodeKinds other
// than RawArgs may exceed this value.
constexpr UINTN MaxNodeArgs = 8;
// MaxArgs value of a node whose builder reads everything between the parentheses as one value.
constexpr UINT8 RawArgs = 0xFF;

// Param of the USB class builders: UsbClass itself, or an alias with a fixed class (low byte)
// and, for the application-specific aliases, a fixed subclass (second byte).
constexpr UINTN UsbClassGeneric = 0x100;
// This bit lies above both value bytes and tells a fixed subclass from none: 0x101FE is class 0xFE
// with subclass 0x01 fixed, while 0x08 is class 8 with the subclass left to the text.
constexpr UINTN UsbFixedSubClass = 0x10000;

// Packs two bytes into one Param, which BuildVendor takes apart again: type 1 with subtype 4
// becomes 0x0104.
constexpr UINTN VendorParam(UINT8 Type, UINT8 SubType) { return ((UINTN)Type << 8) | SubType; }

// A node made of little-endian numbers written in text order: Reserved zero bytes follow the
// header, then each field of Width[i] bytes.
struct FixedLayout {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Reserved;
  UINT8 FieldCount;
  // FieldCount must not exceed 3. The Values array in BuildFixed has the same size and has to grow
  // together with this one.
  UINT8 Width[3];
};

constexpr FixedLayout PcCardLayout = {HARDWARE_DEVICE_PATH, 0x02, 0, 1, {1}};
constexpr FixedLayout MemoryMappedLayout = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 0, 3, {4, 8, 8}};
constexpr FixedLayout ControllerLayout = {HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, 0, 1, {4}};
constexpr FixedLayout BmcLayout = {HARDWARE_DEVICE_PATH, 0x06, 0, 2, {1, 8}};
constexpr FixedLayout ScsiLayout = {MESSAGING_DEVICE_PATH, 0x02, 0, 2, {2, 2}};
// The 4 reserved bytes precede the two 64-bit numbers, so the payload is 4 + 8 + 8 = 20 bytes
// although the text gives only two values.
constexpr FixedLayout FibreLayout = {MESSAGING_DEVICE_PATH, 0x03, 4, 2, {8, 8}};
constexpr FixedLayout UsbLayout = {MESSAGING_DEVICE_PATH, MSG_USB_DP, 0, 2, {1, 1}};
constexpr FixedLayout I2oLayout = {MESSAGING_DEVICE_PATH, 0x06, 0, 1, {4}};
constexpr FixedLayout UnitLayout = {MESSAGING_DEVICE_PATH, 0x11, 0, 1, {1}};
constexpr FixedLayout SataLayout = {MESSAGING_DEVICE_PATH, 0x12, 0, 3, {2, 2, 2}};
constexpr FixedLayout UfsLayout = {MESSAGING_DEVICE_PATH, 0x19, 0, 2, {1, 1}};
constexpr FixedLayout SdLayout = {MESSAGING_DEVICE_PATH, 0x1A, 0, 1, {1}};
constexpr FixedLayout EmmcLayout = {MESSAGING_DEVICE_PATH, 0x1D, 0, 1, {1}};
constexpr FixedLayout CdromLayout = {MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, 0, 3, {4, 8, 8}};
constexpr FixedLayout OffsetLayout = {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, 4, 2, {8, 8}};

// One named node cut into spans that point into the caller's text, which must therefore outlive
// it. ClassifyNode sets Name and Inner, then SplitArgs sets Args and ArgCount. Elements of Args
// from ArgCount on are not set, so an index that may be too high has to go through Arg.
struct NodeText {
  TextSpan Name;
  TextSpan Inner;  // between the parentheses
  TextSpan Args[MaxNodeArgs];
  UINTN ArgCount;
};

typedef BOOLEAN (*NODE_BUILDER)(const NodeText &Node, UINTN Param, NodeWriter &Writer);

// One row of the name table. Each row sets exactly one of Build and Layout: ConvertNode hands a
// row with a Layout to BuildFixed and calls Build otherwise, so a row with neither would call a
// null pointer.
struct NodeKind {
  const CHAR16 *Name;
  NODE_BUILDER Build;
  UINT8 MinArgs;  // fewer is malformed; the builder gives later, omitted ones their defaults
  UINT8 MaxArgs;
  UINTN Param;
  const FixedLayout *Layout;
};

// An argument beyond ArgCount reads as empty text, so a builder need not tell a missing argument
// from one left blank between commas.
TextSpan Arg(const NodeText &Node, UINTN Index) { return Index < Node.ArgCount ? Node.Args[Index] : EmptySpan; }

BOOLEAN IsNameStart(CHAR16 C) { return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z'); }

BOOLEAN IsNameChar(CHAR16 C) { return IsNameStart(C) || (C >= u'0' && C <= u'9') || C == u'_'; }

// Tracks parentheses and quotes while text is walked. Quotes count only inside a node's
// parentheses (QuotesFrom is 1 for path text, 0 for the text between a node's parentheses),
// so a file name may hold a '"' of its own.
struct NestingState {
  UINTN Depth;
  BOOLEAN Quoted;
  UINTN QuotesFrom;
};

constexpr NestingState PathNesting = {0, FALSE, 1};
constexpr NestingState ArgumentNesting = {0, FALSE, 0};

// Feeds one character. Returns FALSE for a ')' without its '('. *Structural is TRUE when the
// character lies outside parentheses and quotes (and is not one of them).
BOOLEAN NestingStep(NestingState &State, CHAR16 C, BOOLEAN *Structural) {
  *Structural = FALSE;
  // Inside quotes only the closing quote has a meaning. Parentheses, commas and slashes there are
  // plain text, and since there is no escape the next quote always ends the string.
  if (State.Quoted) {
    if (C == u'"') State.Quoted = FALSE;
    return TRUE;
  }
  // In path text a quote at depth 0 fails this test and reaches the last branch, where it counts
  // as an ordinary structural character.
  if (C == u'"' && State.Depth >= State.QuotesFrom) {
    State.Quoted = TRUE;
  } else if (C == u'(') {
    ++State.Depth;
  } else if (C == u')') {
    if (State.Depth == 0) return FALSE;
    --State.Depth;
  } else {
    *Structural = State.Depth == 0;
  }
  return TRUE;
}

// ConvertSingleNode needs this check because ClassifyNode returns FilePath without walking the
// rest of the text. ConvertPath makes the same tests during its own walk.
BOOLEAN IsBalanced(TextSpan Text) {
  NestingState State = PathNesting;
  BOOLEAN Structural;
  for (UINTN I = 0; I < Text.Length; ++I)
    if (!NestingStep(State, Text.Start[I], &Structural)) return FALSE;
  return State.Depth == 0 && !State.Quoted;
}

BOOLEAN SplitArgs(NodeText &Node) {
  Node.ArgCount = 0;
  // Blank parentheses mean no arguments, not one empty argument: UsbClass() has an ArgCount of 0,
  // while UsbClass(,) has 2.
  if (SpanTrim(Node.Inner).Length == 0) return TRUE;
  NestingState State = ArgumentNesting;
  UINTN Begin = 0;
  // The loop takes one step past the end, where Structural stays TRUE and the last argument is
  // closed as if a comma followed. For "0x1,0x2" the comma at I = 3 closes offset 0, length 3, and
  // the end at I = 7 closes offset 4, length 3.
  for (UINTN I = 0; I <= Node.Inner.Length; ++I) {
    BOOLEAN Structural = TRUE;
    if (I < Node.Inner.Length) {
      if (!NestingStep(State, Node.Inner.Start[I], &Structural)) return FALSE;
      if (!Structural || Node.Inner.Start[I] != u',') continue;
    }
    if (Node.ArgCount == MaxNodeArgs) return FALSE;
    Node.Args[Node.ArgCount++] = {Node.Inner.Start + Begin, I - Begin};
    Begin = I + 1;
  }
  return State.Depth == 0 && !State.Quoted;
}

// ---- Node builders ---------------------------------------------------------------------------

UINT64 WidthMax(UINT8 Width) { return Width >= 8 ? ~(UINT64)0 : ((UINT64)1 << (8 * Width)) - 1; }

// Scans every field before it writes any. The first MinArgs fields are required and the others
// default to 0, so CDROM(1) gets start 0 and size 0. A number must fit its field: 256 for a 1-byte
// field is refused, not cut down to 0.
BOOLEAN BuildFixed(const NodeText &Node, const NodeKind &Kind, NodeWriter &Writer) {
  const FixedLayout &Layout = *Kind.Layout;
  UINT64 Values[3];
  for (UINTN I = 0; I < Layout.FieldCount; ++I) {
    UINT64 Max = WidthMax(Layout.Width[I]);
    BOOLEAN Ok = I < Kind.MinArgs ? ScanNumber(Arg(Node, I), Max, &Values[I])
                                  : ScanOptionalNumber(Arg(Node, I), Max, 0, &Values[I]);
    if (!Ok) return FALSE;
  }
  UINTN Start = NodeBegin(Writer, Layout.Type, Layout.SubType);
  NodePutZeros(Writer, Layout.Reserved);
  // The lowest byte goes first whatever the width: 0x1234 in a 2-byte field is written as 34 12.
  for (UINTN I = 0; I < Layout.FieldCount; ++I)
    for (UINTN Byte = 0; Byte < Layout.Width[I]; ++Byte) NodePut8(Writer, (UINT8)(Values[I] >> (8 * Byte)));
  return NodeEnd(Writer, Start);
}

// Param is the node type, or 0 when the text gives it. Next moves only past arguments that were
// read: Path(1,4,ABCD) takes type, subtype and data from arguments 0, 1 and 2, while
// HardwarePath(4,ABCD) takes subtype and data from 0 and 1. Data that is left out reaches
// NodePutHex as an empty span.
BOOLEAN BuildGeneric(const NodeText &Node, UINTN Param, NodeWriter &Writer) {
  UINTN Next = 0;
  UINT64 Type = Param;
  UINT64 SubType;
  if (Param == 0 && !ScanNumber(Arg(Node, Next++), 0xFF, &Type)) return FALSE;
  // An end node written in the middle of a path would cut it short.
  if (Type == END_DEVICE_PATH_TYPE || !ScanNumber(Arg(Node, Next++), 0xFF, &SubType)) return FALSE;
  UINTN Start = NodeBegin(Writer, (UINT8)Type, (UINT8)SubType);
  return NodePutHex(Writer, Arg(Node, Next)) && NodeEnd(Writer, Start);
}

BOOLEAN BuildPci(const NodeText &Node, UINTN, NodeWriter &Writer) {
  UINT64 Device, Function;
  if (!ScanNumber(Arg(Node, 0), 0xFF, &Device) || !ScanNumber(Arg(Node, 1), 0xFF, &Function)) return FALSE;
  UINTN Start = NodeBegin(Writer, HARDWARE_DEVICE_PATH, HW_PCI_DP);
  // The node holds the function before the device, the reverse of the text: Pci(0x1F,2) gives the
  // bytes 1F last and 02 first.
  NodePut8(Writer, (UINT8)Function);
  NodePut8(Writer, (UINT8)Device);
  return NodeEnd(Writer, Start);
}

// The GUID is required and the hex data after it is optional. VenHw with a GUID and the data 0102
// has a payload of 16 + 2 = 18 bytes.
BOOLEAN BuildVendor(const NodeText &Node, UINTN Param, NodeWriter &Writer) {
  EFI_GUID Guid;
  if (!ScanGuid(Arg(Node, 0), &Guid)) return FALSE;
  UINTN Start = NodeBegin(Writer, (UINT8)(Param >> 8), (UINT8)Param);
  NodePutGuid(Writer, Guid);
  return NodePutHex(Writer, Arg(Node, 1)) && NodeEnd(Writer, Start);
}

// Acpi(HID,UID) with Param 0; the shortcuts (PciRoot(UID) and friends) carry their HID in Param.
BOOLEAN BuildAcpi(const NodeText &Node, UINTN Param, NodeWriter &Writer) {
  // A Param of 0 means that the HID comes from the text, so no shortcut can stand for HID 0. The
  // UID index follows from this: Acpi(PNP0A03,1) reads its UID from argument 1, PciRoot(1) from
  // argument 0.
  UINT32 Hid = (UINT32)Param;
  UINTN UidIndex = 0;
  if (Param == 0) {
    if (!ScanAcpiHid(Arg(Node, 0), &Hid)) return FALSE;
    UidIndex = 1;
  }
  UINT64 Uid;
  if (!ScanOptionalNumber(Arg(Node, UidIndex), 0xFFFFFFFFu, 0, &Uid)) return FALSE;
  UINTN Start = NodeBegin(Writer, ACPI_DEVICE_PATH, ACPI_DP);
  NodePut32(Writer, Hid);
  NodePut32(Writer, (UINT32)Uid);
  return NodeEnd(Writer, Start);
}

// AcpiAdr(Adr[,Adr...]): one 32-bit _ADR value per argument.
BOOLEAN BuildAcpiAdr(const NodeText &Node, UINTN, NodeWriter &Writer) {
  UINTN Start = NodeBegin(Writer, ACPI_DEVICE_PATH, 0x03);
  for (UINTN I = 0; I < Node.ArgCount; ++I) {
    UINT64 Adr;
    // A bad value can turn up after earlier ones were written. The unfinished node is never seen,
    // because Convert returns null as soon as a parse fails.
    if (!ScanNumber(Node.Args[I], 0xFFFFFFFFu, &Adr)) return FALSE;
    NodePut32(Writer, (UINT32)Adr);
  }
  return NodeEnd(Writer, Start);
}

BOOLEAN BuildMac(const NodeText &Node, UINTN, NodeWriter &Writer) {
  UINT8 Address[sizeof(EFI_MAC_ADDRESS)] = {};
  UINTN Count;
  UINT64 IfType;
  // Count serves only to refuse an empty address. The node takes the whole EFI_MAC_ADDRESS, so 6
  // bytes of text are followed by 26 zeros in the 32-byte field.
  if (!ScanHexBytes(Arg(Node, 0), Address, sizeof(Address), &Count) || Count == 0 ||
      !ScanOptionalNumber(Arg(Node, 1), 0xFF, 0, &IfType))
    return FALSE;
  UINTN Start = NodeBegin(Writer, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP);
  NodePutBytes(Writer, Address, sizeof(Address));
  NodePut8(Writer, (UINT8)IfType);
  return NodeEnd(Writer, Start);
}

// Takes the name UDP (17) or TCP (6) in either case, or a number up to 0xFFFF. An omitted protocol
// becomes 0.
BOOLEAN ScanIpProtocol(TextSpan Span, UINT16 *Protocol) {
  if (SpanEqualsNoCase(SpanTrim(Span), u"UDP")) {
    *Protocol = 17;
    return TRUE;
  }
  if (SpanEqualsNoCase(SpanTrim(Span), u"TCP")) {
    *Protocol = 6;
    return TRUE;
  }
  UINT64 Value;
  if (!ScanOptionalNumber(Span, 0xFFFF, 0, &Value)) return FALSE;
  *Protocol = (UINT16)Value;
  return TRUE;
}

// An omitted word means DHCP. Any word other than the two known ones fails and does not fall back
// to DHCP.
BOOLEAN ScanAddressOrigin(TextSpan Span, UINT8 *StaticAddress) {
  Span = SpanTrim(Span);
  if (Span.Length == 0 || SpanEqualsNoCase(Span, u"DHCP")) {
    *StaticAddress = 0;
    return TRUE;
  }
  if (!SpanEqualsNoCase(Span, u"Static")) return FALSE;
  *StaticAddress = 1;
  return TRUE;
}

BOOLEAN ScanOptionalIpv4(TextSpan Span, UINT8 Address[4]) {
  if (SpanTrim(Span).Length == 0) {
    Address[0] = Address[1] = Address[2] = Address[3] = 0;
    return TRUE;
  }
  return ScanIpv4Address(Span, Address);
}

// IPv4(RemoteIp[,Protocol,Static|DHCP,LocalIp,GatewayIp,SubnetMask]); ports are not part of
// the text form and stay zero.
BOOLEAN BuildIpv4(const NodeText &Node, UINTN, NodeWriter &Writer) {
  UINT8 Remote[4], Local[4], Gateway[4], Mask[4];
  UINT16 Protocol;
  UINT8 StaticAddress;
  if (!ScanIpv4Address(Arg(Node, 0), Remote) || !ScanIpProtocol(Arg(Node, 1), &Protocol) ||
      !ScanAddressOrigin(Arg(Node, 2), &StaticAddress) || !ScanOptionalIpv4(Arg(Node, 3), Local) ||
      !ScanOptionalIpv4(Arg(Node, 4), Gateway) || !ScanOptionalIpv4(Arg(Node, 5), Mask))
    return FALSE;
  UINTN Start = NodeBegin(Writer, MESSAGING_DEVICE_PATH, MSG_IPv4_DP);
  // The node order differs from the text: the local address comes first although it is the fourth
  // argument, and the two zero ports stand between the remote address and the protocol. The
  // payload is 4 + 4 + 2 + 2 + 2 + 1 + 4 + 4 = 23 bytes.
  NodePutBytes(Writer, Local, 4);
  NodePutBytes(Writer, Remote, 4);
  NodePut16(Writer, 0);
  NodePut16(Writer, 0);
  NodePut16(Writer, Protocol);
  NodePut8(Writer, StaticAddress);
  NodePutBytes(Writer, Gateway, 4);
  NodePutBytes(Writer, Mask, 4);
  return NodeEnd(Writer, Start);
}

BOOLEAN BuildVlan(const NodeText &Node, UINTN, NodeWriter &Writer) {
  UINT64 VlanId;
  // A VLAN id has 12 bits and 802.1Q reserves 0xFFF, which leaves 4094 as the highest value.
  if (!ScanNumber(Arg(Node, 0), 4094, &VlanId)) return FALSE;
  UINTN Start = NodeBegin(Writer, MESSAGING_DEVICE_PATH, MSG_VLAN_DP);
  NodePut16(Writer, (UINT16)VlanId);
  return NodeEnd(Writer, Start);
}

// Uri(text): everything between the parentheses, stored as ASCII without a terminator.
BOOLEAN BuildUri(const NodeText &Node, UINTN, NodeWriter &Writer) {
  // Args is not filled here, because RawArgs makes ConvertNode skip SplitArgs; a comma therefore
  // stays part of the URI. Parentheses in the URI must still balance, since ClassifyNode uses them
  // to find the end of the node.
  TextSpan Uri = SpanTrim(Node.Inner);
  UINTN Start = NodeBegin(Writer, MESSAGING_DEVICE_PATH, MSG_URI_DP);
  for (UINTN I = 0; I < Uri.Length; ++I) {
    if (Uri.Start[I] >= 0x80) return FALSE;
    NodePut8(Writer, (UINT8)Uri.Start[I]);
  }
  return NodeEnd(Writer, Start);
}

// UsbClass(VID,PID,Class,SubClass,Protocol) and its aliases; an omitted value is the
// all-ones wildcard.
BOOLEAN BuildUsbClass(const NodeText &Node, UINTN Param, NodeWriter &Writer) {
  UINT64 VendorId, ProductId, Class = Param & 0xFF, SubClass = (Param >> 8) & 0xFF, Protocol;
  // The place of the later values depends on Param. UsbClass reads class, subclass and protocol
  // from arguments 2, 3 and 4; UsbHID has its class fixed and reads the other two from 2 and 3;
  // UsbDeviceFirmwareUpdate fixes both and reads only the protocol, from 2.
  UINTN Next = 2;
  if (!ScanOptionalNumber(Arg(Node, 0), 0xFFFF, 0xFFFF, &VendorId) ||
      !ScanOptionalNumber(Arg(Node, 1), 0xFFFF, 0xFFFF, &ProductId))
    return FALSE;
  // This has to be an equality test, since bit 0x100 is also set in 0x101FE, where it belongs to
  // the subclass byte.
  if (Param == UsbClassGeneric && !ScanOptionalNumber(Arg(Node, Next++), 0xFF, 0xFF, &Class)) return FALSE;
  if ((Param & UsbFixedSubClass) == 0 && !ScanOptionalNumber(Arg(Node, Next++), 0xFF, 0xFF, &SubClass)) return FALSE;
  if (!ScanOptionalNumber(Arg(Node, Next), 0xFF, 0xFF, &Protocol)) return FALSE;
  UINTN Start = NodeBegin(Writer, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP);
  NodePut16(Writer, (UINT16)VendorId);
  NodePut16(Writer, (UINT16)ProductId);
  NodePut8(Writer, (UINT8)Class);
  NodePut8(Writer, (UINT8)SubClass);
  NodePut8(Writer, (UINT8)Protocol);
  return NodeEnd(Writer, Start);
}

// UsbWwid(VID,PID,InterfaceNumber,"Serial"): the serial number is stored as UTF-16 without a
// terminator; the quotes are optional. A quote inside the serial number is refused: the
// printed form puts the number between quotes and has no way to escape one.
BOOLEAN BuildUsbWwid(const NodeText &Node, UINTN, NodeWriter &Writer) {
  UINT64 VendorId, ProductId, Interface;
  if (!ScanNumber(Arg(Node, 0), 0xFFFF, &VendorId) || !ScanNumber(Arg(Node, 1), 0xFFFF, &ProductId) ||
      !ScanNumber(Arg(Node, 2), 0xFFFF, &Interface))
    return FALSE;
  TextSpan Serial = SpanTrim(Arg(Node, 3));
  if (Serial.Length > 0 && Serial.Start[0] == u'"') {
    // A single quote character would be both first and last. The length test refuses it before
    // Length - 2 could wrap below zero.
    if (Serial.Length < 2 || Serial.Start[Serial.Length - 1] != u'"') return FALSE;
    Serial = {Serial.Start + 1, Serial.Length - 2};
  }
  for (UINTN I = 0; I < Serial.Length; ++I)
    if (Serial.Start[I] == u'"') return FALSE;
  UINTN Start = NodeBegin(Writer, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
  // The interface number leads in the node although it is the third argument of the text.
  NodePut16(Writer, (UINT16)Interface);
  NodePut16(Writer, (UINT16)VendorId);
  NodePut16(Writer, (UINT16)ProductId);
  for (UINTN I = 0; I < Serial.Length; ++I) NodePut16(Writer, Serial.Start[I]);
  return NodeEnd(Writer, Start);
}

// HD(Partition,MBR|GPT,Signature,Start,Size): a 32-bit number for MBR, a GUID for GPT.
BOOLEAN BuildHardDrive(const NodeText &Node, UINTN, NodeWriter &Writer) {
  UINT64 Partition, PartitionStart, PartitionSize, MbrSignature = 0;
  EFI_GUID GptSignature;
  // The format is settled first because it decides how argument 2 is read. GptSignature is set
  // only for GPT and must not be used on the MBR path.
  TextSpan Format = SpanTrim(Arg(Node, 1));
  BOOLEAN IsGpt = SpanEqualsNoCase(Format, u"GPT");
  if (!IsGpt && !SpanEqualsNoCase(Format, u"MBR")) return FALSE;
  if (!ScanNumber(Arg(Node, 0), 0xFFFFFFFFu, &Partition) || !ScanNumber(Arg(Node, 3), ~(UINT64)0, &PartitionStart) ||
      !ScanNumber(Arg(Node, 4), ~(UINT64)0, &PartitionSize))
    return FALSE;
  if (IsGpt ? !ScanGuid(Arg(Node, 2), &GptSignature) : !ScanNumber(Arg(Node, 2), 0xFFFFFFFFu, &MbrSignature))
    return FALSE;
  UINTN Start = NodeBegin(Writer, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
  NodePut32(Writer, (UINT32)Partition);
  NodePut64(Writer, PartitionStart);
  NodePut64(Writer, PartitionSize);
  if (IsGpt) {
    NodePutGuid(Writer, GptSignature);
  } else {
    // The signature field is 16 bytes in both formats: the 4-byte MBR number and 12 zeros take the
    // room of a GUID, so the two bytes after it keep their offsets.
    NodePut32(Writer, (UINT32)MbrSignature);
    NodePutZeros(Writer, 12);
  }
  NodePut8(Writer, IsGpt ? MBR_TYPE_EFI_PARTITION_TABLE_HEADER : MBR_TYPE_PCAT);
  NodePut8(Writer, IsGpt ? SIGNATURE_TYPE_GUID : SIGNATURE_TYPE_MBR);
  return NodeEnd(Writer, Start);
}

// Fv(Guid), FvFile(Guid) and Media(Guid); Param is the media subtype.
BOOLEAN BuildGuidNode(const NodeText &Node, UINTN Param, NodeWriter &Writer) {
  EFI_GUID Guid;
  if (!ScanGuid(Arg(Node, 0), &Guid)) return FALSE;
  UINTN Start = NodeBegin(Writer, MEDIA_DEVICE_PATH, (UINT8)Param);
  NodePutGuid(Writer, Guid);
  return NodeEnd(Writer, Start);
}

// The text is stored as it stands, without trimming, and gets a terminating zero, unlike the Uri
// and UsbWwid strings. "\EFI" has 4 characters and so gives a payload of 5 * 2 = 10 bytes.
BOOLEAN BuildFilePath(TextSpan Text, NodeWriter &Writer) {
  UINTN Start = NodeBegin(Writer, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
  for (UINTN I = 0; I < Text.Length; ++I) NodePut16(Writer, Text.Start[I]);
  NodePut16(Writer, 0);
  return NodeEnd(Writer, Start);
}

// ConvertNode enforces MinArgs and MaxArgs before a builder runs, so builders do not check for
// surplus arguments. In rows with a Layout, MaxArgs equals the layout's FieldCount; a larger value
// would let extra arguments pass unnoticed. What Param holds depends on the builder: a node type,
// a type and subtype pair, a HID, a USB class or a media subtype.
constexpr NodeKind NodeKinds[] = {
    {u"Path", BuildGeneric, 2, 3, 0, nullptr},
    {u"HardwarePath", BuildGeneric, 1, 2, HARDWARE_DEVICE_PATH, nullptr},
    {u"AcpiPath", BuildGeneric, 1, 2, ACPI_DEVICE_PATH, nullptr},
    {u"Msg", BuildGeneric, 1, 2, MESSAGING_DEVICE_PATH, nullptr},
    {u"MediaPath", BuildGeneric, 1, 2, MEDIA_DEVICE_PATH, nullptr},
    {u"BbsPath", BuildGeneric, 1, 2, BBS_DEVICE_PATH, nullptr},
    {u"Pci", BuildPci, 2, 2, 0, nullptr},
    {u"PcCard", nullptr, 1, 1, 0, &PcCardLayout},
    {u"MemoryMapped", nullptr, 3, 3, 0, &MemoryMappedLayout},
    {u"VenHw", BuildVendor, 1, 2, VendorParam(HARDWARE_DEVICE_PATH, HW_VENDOR_DP), nullptr},
    {u"Ctrl", nullptr, 1, 1, 0, &ControllerLayout},
    {u"BMC", nullptr, 2, 2, 0, &BmcLayout},
    {u"Acpi", BuildAcpi, 1, 2, 0, nullptr},
    {u"PciRoot", BuildAcpi, 1, 1, EISA_PNP_ID(0x0A03), nullptr},
    {u"PcieRoot", BuildAcpi, 1, 1, EISA_PNP_ID(0x0A08), nullptr},
    {u"Floppy", BuildAcpi, 1, 1, EISA_PNP_ID(0x0604), nullptr},
    {u"Keyboard", BuildAcpi, 1, 1, EISA_PNP_ID(0x0301), nullptr},
    {u"Serial", BuildAcpi, 1, 1, EISA_PNP_ID(0x0501), nullptr},
    {u"ParallelPort", BuildAcpi, 1, 1, EISA_PNP_ID(0x0401), nullptr},
    {u"AcpiAdr", BuildAcpiAdr, 1, MaxNodeArgs, 0, nullptr},
    {u"Scsi", nullptr, 2, 2, 0, &ScsiLayout},
    {u"Fibre", nullptr, 2, 2, 0, &FibreLayout},
    {u"USB", nullptr, 2, 2, 0, &UsbLayout},
    {u"I2O", nullptr, 1, 1, 0, &I2oLayout},
    {u"VenMsg", BuildVendor, 1, 2, VendorParam(MESSAGING_DEVICE_PATH, MSG_VENDOR_DP), nullptr},
    {u"MAC", BuildMac, 1, 2, 0, nullptr},
    {u"IPv4", BuildIpv4, 1, 6, 0, nullptr},
    {u"UsbClass", BuildUsbClass, 0, 5, UsbClassGeneric, nullptr},
    {u"UsbAudio", BuildUsbClass, 0, 4, 0x01, nullptr},
    {u"UsbCDCControl", BuildUsbClass, 0, 4, 0x02, nullptr},
    {u"UsbHID", BuildUsbClass, 0, 4, 0x03, nullptr},
    {u"UsbImage", BuildUsbClass, 0, 4, 0x06, nullptr},
    {u"UsbPrinter", BuildUsbClass, 0, 4, 0x07, nullptr},
    {u"UsbMassStorage", BuildUsbClass, 0, 4, 0x08, nullptr},
    {u"UsbHub", BuildUsbClass, 0, 4, 0x09, nullptr},
    {u"UsbCDCData", BuildUsbClass, 0, 4, 0x0A, nullptr},
    {u"UsbSmartCard", BuildUsbClass, 0, 4, 0x0B, nullptr},
    {u"UsbVideo", BuildUsbClass, 0, 4, 0x0E, nullptr},
    {u"UsbDiagnostic", BuildUsbClass, 0, 4, 0xDC, nullptr},
    {u"UsbWireless", BuildUsbClass, 0, 4, 0xE0, nullptr},
    {u"UsbDeviceFirmwareUpdate", BuildUsbClass, 0, 3, UsbFixedSubClass | 0x0100 | 0xFE, nullptr},
    {u"UsbIrdaBridge", BuildUsbClass, 0, 3, UsbFixedSubClass | 0x0200 | 0xFE, nullptr},
    {u"UsbTestAndMeasurement", BuildUsbClass, 0, 3, UsbFixedSubClass | 0x0300 | 0xFE, nullptr},
    {u"UsbWwid", BuildUsbWwid, 3, 4, 0, nullptr},
    {u"Unit", nullptr, 1, 1, 0, &UnitLayout},
    {u"Sata", nullptr, 3, 3, 0, &SataLayout},
    {u"Vlan", BuildVlan, 1, 1, 0, nullptr},
    {u"Uri", BuildUri, 0, RawArgs, 0, nullptr},
    {u"UFS", nullptr, 2, 2, 0, &UfsLayout},
    {u"SD", nullptr, 1, 1, 0, &SdLayout},
    {u"eMMC", nullptr, 1, 1, 0, &EmmcLayout},
    {u"HD", BuildHardDrive, 5, 5, 0, nullptr},
    // The display form CDROM(Entry) leaves start and size out.
    {u"CDROM", nullptr, 1, 3, 0, &CdromLayout},
    {u"VenMedia", BuildVendor, 1, 2, VendorParam(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP), nullptr},
    {u"Media", BuildGuidNode, 1, 1, MEDIA_PROTOCOL_DP, nullptr},
    {u"FvFile", BuildGuidNode, 1, 1, MEDIA_PIWG_FW_FILE_DP, nullptr},
    {u"Fv", BuildGuidNode, 1, 1, MEDIA_PIWG_FW_VOL_DP, nullptr},
    {u"Offset", nullptr, 2, 2, 0, &OffsetLayout},
};

// Names go through SpanEquals, not the NoCase form used for words such as GPT, so they must be
// spelled as in the table. ConvertNode fails on an unknown name and does not take it for a file
// name.
const NodeKind *FindNodeKind(TextSpan Name) {
  for (const NodeKind &Kind : NodeKinds)
    if (SpanEquals(Name, Kind.Name)) return &Kind;
  return nullptr;
}

// ---- Nodes and paths ---------------------------------------------------------------------

enum class NodeForm : UINT8 { Malformed, FilePath, Named };

// A text that starts with a name directly followed by '(' is a named node, which must end
// with the ')' that closes that '('; any other non-empty text is a file path.
NodeForm ClassifyNode(TextSpan Text, NodeText &Node) {
  if (Text.Length == 0) return NodeForm::Malformed;
  UINTN NameLength = 0;
  if (IsNameStart(Text.Start[0]))
    while (NameLength < Text.Length && IsNameChar(Text.Start[NameLength])) ++NameLength;
  // "Boot.efi" stops at the dot and "\EFI\a(1)" has no name at its start, so both are file paths.
  // "Boot(1)" counts as a named node and fails later for want of a table row.
  if (NameLength == 0 || NameLength == Text.Length || Text.Start[NameLength] != u'(') return NodeForm::FilePath;
  NestingState State = PathNesting;
  BOOLEAN Structural;
  for (UINTN I = NameLength; I < Text.Length; ++I) {
    if (!NestingStep(State, Text.Start[I], &Structural)) return NodeForm::Malformed;
    if (State.Depth == 0 && !State.Quoted) {
      // Depth is back at 0 only at the matching ')', so text behind it, as in "Pci(2,0)x", makes
      // the node malformed.
      if (I != Text.Length - 1) return NodeForm::Malformed;
      Node.Name = {Text.Start, NameLength};
      Node.Inner = {Text.Start + NameLength + 1, I - NameLength - 1};
      return NodeForm::Named;
    }
  }
  return NodeForm::Malformed;
}

BOOLEAN ConvertNode(TextSpan Text, NodeWriter &Writer) {
  NodeText Node;
  switch (ClassifyNode(Text, Node)) {
    case NodeForm::FilePath:
      return BuildFilePath(Text, Writer);
    case NodeForm::Named:
      break;
    default:
      return FALSE;
  }
  const NodeKind *Kind = FindNodeKind(Node.Name);
  if (Kind == nullptr) return FALSE;
  // The raw case must be split off before the count check, as RawArgs is a marker and not a limit.
  if (Kind->MaxArgs == RawArgs) {
    Node.ArgCount = 0;
  } else if (!SplitArgs(Node) || Node.ArgCount < Kind->MinArgs || Node.ArgCount > Kind->MaxArgs) {
    return FALSE;
  }
  return Kind->Layout != nullptr ? BuildFixed(Node, *Kind, Writer) : Kind->Build(Node, Kind->Param, Writer);
}

void PutEndNode(NodeWriter &Writer, UINT8 SubType) {
  UINTN Start = NodeBegin(Writer, END_DEVICE_PATH_TYPE, SubType);
  // The result is not tested here; ConvertPath looks at Writer.Failed after its last node instead.
  NodeEnd(Writer, Start);
}

BOOLEAN ConvertPath(TextSpan Text, NodeWriter &Writer) {
  NestingState State = PathNesting;
  UINTN NodeStart = 0;
  // A '/' or ',' outside parentheses and quotes ends a node, and the extra step at Text.Length
  // ends the last one. A ',' also starts a new instance: "Pci(1,0)/Pci(0,0),Pci(2,0)" gives two
  // Pci nodes, an end-of-instance node, one Pci node and the final end node.
  for (UINTN I = 0; I <= Text.Length; ++I) {
    BOOLEAN Structural = TRUE;
    CHAR16 C = u'\0';
    if (I < Text.Length) {
      C = Text.Start[I];
      if (!NestingStep(State, C, &Structural)) return FALSE;
      if (!Structural || (C != u'/' && C != u',')) continue;
    } else if (State.Depth != 0 || State.Quoted) {
      return FALSE;
    }
    // An empty piece is malformed, so an empty text, a doubled slash and a separator at the very
    // end all make the conversion fail.
    if (!ConvertNode({Text.Start + NodeStart, I - NodeStart}, Writer)) return FALSE;
    if (C == u',') PutEndNode(Writer, END_INSTANCE_DEVICE_PATH_SUBTYPE);
    NodeStart = I + 1;
  }
  PutEndNode(Writer, END_ENTIRE_DEVICE_PATH_SUBTYPE);
  return !Writer.Failed;
}

// Separators have no meaning here and no end node is added. "a/b" becomes one file path node,
// where ConvertPath would make two nodes from it.
BOOLEAN ConvertSingleNode(TextSpan Text, NodeWriter &Writer) { return IsBalanced(Text) && ConvertNode(Text, Writer); }

UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != u'\0') ++Length;
  return Length;
}

// Measures, allocates once and fills; the buffer is freed again if the second pass disagrees.
EFI_DEVICE_PATH_PROTOCOL *Convert(const CHAR16 *Text, BOOLEAN (*Parse)(TextSpan, NodeWriter &)) {
  if (Text == nullptr) return nullptr;
  TextSpan Span = {Text, TextLength(Text)};
  NodeWriter Measure = {nullptr, 0, 0, FALSE};
  // The test for Used == 0 keeps an empty result from reaching AllocatePool.
  if (!Parse(Span, Measure) || Measure.Failed || Measure.Used == 0) return nullptr;
  UINT8 *Buffer = static_cast<UINT8 *>(AllocatePool(Measure.Used));
  if (Buffer == nullptr) return nullptr;
  NodeWriter Fill = {Buffer, Measure.Used, 0, FALSE};
  // Parse has to give the same output for the same text in both passes, because the buffer holds
  // exactly the measured size. A shorter second result is refused too, as it would leave the tail
  // of the buffer unset.
  if (!Parse(Span, Fill) || Fill.Failed || Fill.Used != Measure.Used) {
    FreePool(Buffer);
    return nullptr;
  }
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

}  // namespace

EFI_DEVICE_PATH_PROTOCOL *TextToDevicePath(const CHAR16 *Text) {
  // One leading slash is dropped because it would otherwise end an empty first node. "/Pci(1,0)"
  // and "Pci(1,0)" convert alike, while "//Pci(1,0)" fails. A null Text is passed on, and Convert
  // answers it with null.
  if (Text != nullptr && Text[0] == u'/') ++Text;
  return Convert(Text, ConvertPath);
}

// The result is a single node with no end node behind it, so code that walks a path until its end
// node must not be given it alone.
EFI_DEVICE_PATH_PROTOCOL *TextToDeviceNode(const CHAR16 *Text) { return Convert(Text, ConvertSingleNode); }
