// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL of the device-path text driver, checked byte by byte
// against the UEFI node layouts and round-tripped through EFI_DEVICE_PATH_TO_TEXT_PROTOCOL.
#include "DevicePathTextFixture.h"

namespace DevicePathTextTesting {
namespace {

// The texts spell this value as e7223039-5836-41e1-b542-d7ec736c5e59. The vendor and hard-drive
// tests compare parsed nodes with this object directly, so a new value also has to go into those
// texts and into the hex macro below.
constexpr EFI_GUID SampleGuid = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
// SampleGuid in its in-memory (little-endian fields) byte order.
#define SAMPLE_GUID_HEX "393022e73658e141b542d7ec736c5e59"
// End-of-entire-path node: type 0x7f, subtype 0xff, then the length 4 with its low byte first. It
// is kept apart because NodeHex in the table leaves the end node out, while PathBytes returns it.
#define END_HEX "7fff0400"

// A null PrintedText claims that Text is already in the printer's own spelling. A row in another
// spelling, such as Pci(0x1F,0X2), has to give the printed form separately.
struct RoundTripCase {
  const char *Name;
  const char16_t *Text;
  const char *NodeHex;           // every node of the path, end node excluded
  const char16_t *PrintedText;   // what the to-text protocol prints; null: Text itself
};

// Adjacent literals join into one hex string and are split only for reading. Numbers are
// little-endian and node order can differ from text order: Pci(0x1f,0x2) gives type 01, subtype
// 01, length 0600, then function 02 before device 1f. The third and fourth bytes of a node hold
// its whole length, header included, so a changed payload needs a changed length: the Uri row has
// 4 + 27 characters = 31, written 1f00.
const RoundTripCase RoundTripCases[] = {
    {"Pci", u"Pci(0x1f,0x2)", "01010600021f", nullptr},
    {"PciUpperCaseHex", u"Pci(0x1F,0X2)", "01010600021f", u"Pci(0x1f,0x2)"},
    {"PciRoot", u"PciRoot(0x0)/Pci(0x1,0x0)", "02010c00d041030a00000000" "010106000001", nullptr},
    {"AcpiPnp", u"Acpi(PNP0a05,0x1)", "02010c00d041050a01000000", nullptr},
    {"AcpiPnpAlias", u"Acpi(PNP0501,0x2)", "02010c00d041010502000000", u"Serial(0x2)"},
    {"AcpiNumericHid", u"Acpi(0x12345678,0x0)", "02010c007856341200000000", nullptr},
    {"AcpiAdr", u"AcpiAdr(0x80010100,0x2)", "02030c00" "00010180" "02000000", nullptr},
    {"VenHw", u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)", "01041400" SAMPLE_GUID_HEX, nullptr},
    {"VenHwData", u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59,00ff10)", "01041700" SAMPLE_GUID_HEX "00ff10",
     nullptr},
    {"VenMsg", u"VenMsg(e7223039-5836-41e1-b542-d7ec736c5e59,01)", "030a1500" SAMPLE_GUID_HEX "01", nullptr},
    {"VenMedia", u"VenMedia(e7223039-5836-41e1-b542-d7ec736c5e59)", "04031400" SAMPLE_GUID_HEX, nullptr},
    {"MemoryMapped", u"MemoryMapped(0xb,0x80000000,0x80000fff)",
     "01031800" "0b000000" "0000008000000000" "ff0f008000000000", nullptr},
    {"PcCard", u"PcCard(0x2)", "0102050002", nullptr},
    {"Ctrl", u"Ctrl(0x3)", "0105080003000000", nullptr},
    {"Bmc", u"BMC(0x1,0x1000)", "01060d00" "01" "0010000000000000", nullptr},
    {"Scsi", u"Scsi(0x1,0x2)", "030208000100" "0200", nullptr},
    {"Fibre", u"Fibre(0x1,0x2)", "03031800" "00000000" "0100000000000000" "0200000000000000", nullptr},
    {"Usb", u"USB(0x1,0x0)", "030506000100", nullptr},
    {"I2o", u"I2O(0x5)", "0306080005000000", nullptr},
    {"Unit", u"Unit(0x3)", "0311050003", nullptr},
    {"Sata", u"Sata(0x1,0xffff,0x0)", "03120a00" "0100" "ffff" "0000", nullptr},
    {"Ufs", u"UFS(0x1,0x2)", "031906000102", nullptr},
    {"Sd", u"SD(0x1)", "031a050001", nullptr},
    {"Emmc", u"eMMC(0x0)", "031d050000", nullptr},
    {"Mac", u"MAC(525400000001,0x1)",
     "030b2500" "525400000001" "0000000000000000000000000000000000000000000000000000" "01", nullptr},
    {"Ipv4Static", u"IPv4(192.0.2.1,TCP,Static,192.0.2.2,192.0.2.254,255.255.255.0)",
     "030c1b00" "c0000202" "c0000201" "0000" "0000" "0600" "01" "c00002fe" "ffffff00", nullptr},
    {"Ipv4Short", u"IPv4(192.0.2.1)", "030c1b00" "00000000" "c0000201" "0000" "0000" "0000" "00" "00000000" "00000000",
     u"IPv4(192.0.2.1,0x0,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)"},
    {"Ipv4Udp", u"IPv4(198.51.100.7,UDP,DHCP,0.0.0.0,0.0.0.0,0.0.0.0)",
     "030c1b00" "00000000" "c6336407" "0000" "0000" "1100" "00" "00000000" "00000000", nullptr},
    {"Vlan", u"Vlan(100)", "031406006400", nullptr},
    {"Uri", u"Uri(http://192.0.2.1/boot/Image)", "03181f00" "687474703a2f2f3139322e302e322e312f626f6f742f496d616765",
     nullptr},
    {"UsbClass", u"UsbClass(0x1234,0x5678,0x5,0x6,0x50)", "030f0b00" "3412" "7856" "05" "06" "50", nullptr},
    {"UsbClassPrintsAlias", u"UsbClass(0x1234,0x5678,0x8,0x6,0x50)", "030f0b00" "3412" "7856" "08" "06" "50",
     u"UsbMassStorage(0x1234,0x5678,0x6,0x50)"},
    {"UsbMassStorage", u"UsbMassStorage(0x1234,0x5678,0x6,0x50)", "030f0b00" "3412" "7856" "08" "06" "50", nullptr},
    {"UsbApplicationAlias", u"UsbDeviceFirmwareUpdate(0x1,0x2,0x3)", "030f0b00" "0100" "0200" "fe" "01" "03", nullptr},
    {"UsbClassWildcards", u"UsbClass()", "030f0b00" "ffff" "ffff" "ff" "ff" "ff",
     u"UsbClass(0xffff,0xffff,0xff,0xff,0xff)"},
    {"UsbWwid", u"UsbWwid(0x1234,0x5678,0x1,\"SN-42\")", "03101400" "0100" "3412" "7856" "53004e002d0034003200",
     nullptr},
    {"HdMbr", u"HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)",
     "04012a00" "01000000" "3f00000000000000" "c1bf0f0000000000" "fafd1abe000000000000000000000000" "01" "01", nullptr},
    {"HdGpt", u"HD(2,GPT,e7223039-5836-41e1-b542-d7ec736c5e59,0x800,0x100000)",
     "04012a00" "02000000" "0008000000000000" "0000100000000000" SAMPLE_GUID_HEX "02" "02", nullptr},
    {"Cdrom", u"CDROM(0x0,0x10,0x20)", "04021800" "00000000" "1000000000000000" "2000000000000000", nullptr},
    {"FilePath", u"\\EFI\\BOOT\\BOOTAA64.EFI",
     "04043200" "5c004500460049005c0042004f004f0054005c0042004f004f00540041004100360034002e00450046004900" "0000",
     nullptr},
    {"MediaProtocol", u"Media(e7223039-5836-41e1-b542-d7ec736c5e59)", "04051400" SAMPLE_GUID_HEX, nullptr},
    {"FvFile", u"Fv(e7223039-5836-41e1-b542-d7ec736c5e59)/FvFile(e7223039-5836-41e1-b542-d7ec736c5e59)",
     "04071400" SAMPLE_GUID_HEX "04061400" SAMPLE_GUID_HEX, nullptr},
    {"Offset", u"Offset(0x0,0x1ff)", "04081800" "00000000" "0000000000000000" "ff01000000000000", nullptr},
    {"GenericPath", u"Path(0x1,0x80,0102)", "018006000102", u"Path(1,128,0102)"},
    {"GenericTypedPath", u"HardwarePath(0x80,0102)", "018006000102", u"Path(1,128,0102)"},
    {"DiskFile", u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/\\Image",
     "01041400" SAMPLE_GUID_HEX
     "04012a00" "01000000" "3f00000000000000" "c1bf0f0000000000" "fafd1abe000000000000000000000000" "01" "01"
     "04041200" "5c0049006d00610067006500" "0000",
     nullptr},
    {"NetworkBoot",
     u"PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400123456,0x1)/Vlan(7)/IPv4(192.0.2.1,UDP,Static,192.0.2.9,192.0.2.1,255.255.255.0)/\\Image",
     "02010c00d041030a00000000" "010106000002"
     "030b2500" "525400123456" "0000000000000000000000000000000000000000000000000000" "01"
     "031406000700"
     "030c1b00" "c0000209" "c0000201" "0000" "0000" "1100" "01" "c0000201" "ffffff00"
     "04041200" "5c0049006d00610067006500" "0000",
     nullptr},
};

// Each row goes from text to bytes, from bytes back to text, and from the printed text to bytes
// again. The last step matters where the printer picks another name: Acpi(PNP0501,0x2) prints as
// Serial(0x2), which must still give the same node.
TEST_F(DevicePathTextTest, RoundTripsEveryNodeKind) {
  for (const RoundTripCase &Case : RoundTripCases) {
    SCOPED_TRACE(Case.Name);
    PathPtr Path = Parse(Case.Text);
    // A failed ASSERT leaves the whole test and not just this pass of the loop, so the rows after
    // a rejected text are not run.
    ASSERT_NE(Path, nullptr);
    // PathBytes walks by the length fields, so a wrong length in any node shows up here as well as
    // a wrong payload byte.
    EXPECT_EQ(Hex(PathBytes(Path.get())), std::string(Case.NodeHex) + END_HEX);
    std::u16string Printed = Print(Path.get());
    std::u16string Expected = Case.PrintedText != nullptr ? Case.PrintedText : Case.Text;
    // Narrow makes both sides readable in failure output. It turns characters from 0x80 up into
    // '?', and since no expected text in the table holds a '?', such a character in the printed
    // text still counts as a mismatch.
    EXPECT_EQ(Narrow(Printed), Narrow(Expected));
    // ParsedBytes is empty when a text is rejected, while a parsed path has at least the four
    // bytes of its end node. Printed text that does not parse therefore fails this comparison too.
    EXPECT_EQ(ParsedBytes(Printed), PathBytes(Path.get())) << "printed text parses to other bytes";
  }
}

// A lone node has no end node behind it, so these checks use NodeBytes, which stops at the length
// in the header. PathBytes would go on looking for an end node past the buffer.
TEST_F(DevicePathTextTest, NodeConversionReturnsTheNodeAlone) {
  struct NodeCase {
    const char *Name;
    const char16_t *Text;
    const char *NodeHex;
  };
  // The expected hex is compared without END_HEX. For \EFI the node has 4 header bytes and 5
  // two-byte characters, terminator included: 4 + 10 = 14, written 0e00.
  const NodeCase Cases[] = {
      {"Pci", u"Pci(0x1,0x2)", "010106000201"},
      {"FilePath", u"\\EFI", "04040e00" "5c00450046004900" "0000"},
      {"Ipv4", u"IPv4(192.0.2.1)", "030c1b00" "00000000" "c0000201" "0000" "0000" "0000" "00" "00000000" "00000000"},
  };
  for (const NodeCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    PathPtr Node(FromText->ConvertTextToDeviceNode(Case.Text));
    ASSERT_NE(Node, nullptr);
    EXPECT_EQ(Hex(NodeBytes(Node.get())), Case.NodeHex);
    // The node text prints back in its own canonical form and parses to the same node.
    std::u16string Printed = TakeText(ToText->ConvertDeviceNodeToText(Node.get(), FALSE, FALSE));
    // The temporary string lives until the end of this statement, so the pointer from c_str()
    // stays valid for the whole call.
    PathPtr Again(FromText->ConvertTextToDeviceNode(std::u16string(Printed).c_str()));
    ASSERT_NE(Again, nullptr) << Narrow(Printed);
    EXPECT_EQ(NodeBytes(Again.get()), NodeBytes(Node.get()));
  }
  // A path of two nodes is not one node.
  EXPECT_EQ(FromText->ConvertTextToDeviceNode(u"Pci(0x0,0x0)/Pci(0x0,0x1)"), nullptr);
}

TEST_F(DevicePathTextTest, DisplayFormsParseBack) {
  // The shorter display forms leave fields out; what they do print survives a round trip.
  const char16_t *const Texts[] = {
      u"IPv4(192.0.2.1,TCP,Static,192.0.2.2,192.0.2.254,255.255.255.0)",
      u"CDROM(0x1,0x10,0x20)",
      u"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400000001,0x1)",
  };
  for (const char16_t *Text : Texts) {
    SCOPED_TRACE(Narrow(Text));
    PathPtr Path = Parse(Text);
    ASSERT_NE(Path, nullptr);
    // TRUE asks for the display-only form, where Print in the fixture passes FALSE; the final
    // FALSE leaves shortcut forms off in both.
    std::u16string Display = TakeText(ToText->ConvertDevicePathToText(Path.get(), TRUE, FALSE));
    PathPtr Again = Parse(Display);
    ASSERT_NE(Again, nullptr) << Narrow(Display);
    // Fields missing from the display form cannot be recovered, so Again may differ from Path in
    // its bytes. What has to hold is that printing Again in the same form gives the same text.
    EXPECT_EQ(Narrow(TakeText(ToText->ConvertDevicePathToText(Again.get(), TRUE, FALSE))), Narrow(Display));
  }
}

TEST_F(DevicePathTextTest, Ipv4NodeMatchesTheUefiLayout) {
  // The protocol is written as the number 0x11 here, where the table uses the names TCP and UDP,
  // so this also covers the numeric spelling.
  PathPtr Path = Parse(u"IPv4(192.0.2.1,0x11,Static,192.0.2.2,192.0.2.254,255.255.255.0)");
  ASSERT_NE(Path, nullptr);
  const auto *Node = reinterpret_cast<const IPv4_DEVICE_PATH *>(Path.get());
  EXPECT_EQ(Node->Header.Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Node->Header.SubType, MSG_IPv4_DP);
  // The fields add up to 4 + 4 + 4 + 2 + 2 + 2 + 1 + 4 + 4 = 27 bytes, the 0x1b seen in the table.
  // The casts in these layout tests rely on structures without padding.
  EXPECT_EQ(NodeLength(&Node->Header), sizeof(IPv4_DEVICE_PATH));
  // The text names the remote address first and the local one fourth, while the node stores the
  // local address first. Four different values make a swapped pair visible.
  const uint8_t Local[4] = {192, 0, 2, 2}, Remote[4] = {192, 0, 2, 1}, Gateway[4] = {192, 0, 2, 254},
                Mask[4] = {255, 255, 255, 0};
  EXPECT_EQ(0, memcmp(Node->LocalIpAddress.Addr, Local, 4));
  EXPECT_EQ(0, memcmp(Node->RemoteIpAddress.Addr, Remote, 4));
  EXPECT_EQ(0, memcmp(Node->GatewayIpAddress.Addr, Gateway, 4));
  EXPECT_EQ(0, memcmp(Node->SubnetMask.Addr, Mask, 4));
  // The text form has no place for ports, so both are expected to be zero.
  EXPECT_EQ(Node->LocalPort, 0);
  EXPECT_EQ(Node->RemotePort, 0);
  EXPECT_EQ(Node->Protocol, 17);
  EXPECT_EQ(Node->StaticIpAddress, 1);
  // The byte just past the node must open the end node, which shows that the declared length and
  // the position of the next node agree.
  const auto *End = reinterpret_cast<const uint8_t *>(Node) + sizeof(IPv4_DEVICE_PATH);
  EXPECT_EQ(End[0], END_DEVICE_PATH_TYPE);
}

TEST_F(DevicePathTextTest, MacNodeMatchesTheUefiLayout) {
  PathPtr Path = Parse(u"MAC(02000000ab01,0x1)");
  ASSERT_NE(Path, nullptr);
  const auto *Node = reinterpret_cast<const MAC_ADDR_DEVICE_PATH *>(Path.get());
  EXPECT_EQ(Node->Header.Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Node->Header.SubType, MSG_MAC_ADDR_DP);
  EXPECT_EQ(NodeLength(&Node->Header), sizeof(MAC_ADDR_DEVICE_PATH));
  // The address field is 32 bytes wide whatever the length of the address. Six bytes are given and
  // the initializer zeroes the other 26, so the comparison below also checks the padding.
  uint8_t Expected[32] = {0x02, 0x00, 0x00, 0x00, 0xab, 0x01};
  EXPECT_EQ(0, memcmp(Node->MacAddress.Addr, Expected, sizeof(Expected)));
  EXPECT_EQ(Node->IfType, 1);
}

TEST_F(DevicePathTextTest, HardDriveNodesMatchTheUefiLayout) {
  // The start sector is decimal and the size is hex, so one node covers both notations. The text
  // order is number, format, signature, start, size; the node puts the signature after the size.
  PathPtr Mbr = Parse(u"HD(3,MBR,0x12345678,2048,0x1000)");
  ASSERT_NE(Mbr, nullptr);
  const auto *M = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(Mbr.get());
  EXPECT_EQ(M->Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(M->Header.SubType, MEDIA_HARDDRIVE_DP);
  EXPECT_EQ(NodeLength(&M->Header), sizeof(HARDDRIVE_DEVICE_PATH));
  EXPECT_EQ(M->PartitionNumber, 3u);
  EXPECT_EQ(M->PartitionStart, 2048u);
  EXPECT_EQ(M->PartitionSize, 0x1000u);
  // An MBR signature is a 32-bit number stored low byte first in a 16-byte field: 0x12345678
  // becomes 78 56 34 12, and the remaining 12 bytes must be zero.
  const uint8_t MbrSignature[16] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(0, memcmp(M->Signature, MbrSignature, 16));
  EXPECT_EQ(M->MBRType, MBR_TYPE_PCAT);
  EXPECT_EQ(M->SignatureType, SIGNATURE_TYPE_MBR);

  // The size is the largest 64-bit value, which must be accepted; the malformed cases further down
  // hold numbers one step too large. The GUID is in upper case, unlike the one in the table.
  PathPtr Gpt = Parse(u"HD(1,GPT,E7223039-5836-41E1-B542-D7EC736C5E59,0x22,0xFFFFFFFFFFFFFFFF)");
  ASSERT_NE(Gpt, nullptr);
  const auto *G = reinterpret_cast<const HARDDRIVE_DEVICE_PATH *>(Gpt.get());
  EXPECT_EQ(G->PartitionStart, 0x22u);
  EXPECT_EQ(G->PartitionSize, ~0ull);
  // A GPT signature fills all 16 bytes and is compared with the in-memory GUID, so its first three
  // fields have to be little-endian.
  EXPECT_EQ(0, memcmp(G->Signature, &SampleGuid, 16));
  EXPECT_EQ(G->MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  EXPECT_EQ(G->SignatureType, SIGNATURE_TYPE_GUID);
}

TEST_F(DevicePathTextTest, MemoryMappedNodeMatchesTheUefiLayout) {
  // The memory type is written in decimal: 11 is 0xb, the value of EfiMemoryMappedIO checked
  // below.
  PathPtr Path = Parse(u"MemoryMapped(11,0x80000000,0x80001000)");
  ASSERT_NE(Path, nullptr);
  const auto *Node = reinterpret_cast<const MEMMAP_DEVICE_PATH *>(Path.get());
  EXPECT_EQ(Node->Header.Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Node->Header.SubType, HW_MEMMAP_DP);
  EXPECT_EQ(NodeLength(&Node->Header), sizeof(MEMMAP_DEVICE_PATH));
  EXPECT_EQ(Node->MemoryType, (uint32_t)EfiMemoryMappedIO);
  EXPECT_EQ(Node->StartingAddress, 0x80000000u);
  EXPECT_EQ(Node->EndingAddress, 0x80001000u);
}

TEST_F(DevicePathTextTest, VendorAndFileNodesMatchTheUefiLayout) {
  // The boot-manager form of a kernel path: upper-case GUID, then a bare file name.
  PathPtr Path = Parse(u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59,C0FFEE)/Image");
  ASSERT_NE(Path, nullptr);
  const auto *Vendor = reinterpret_cast<const VENDOR_DEVICE_PATH *>(Path.get());
  EXPECT_EQ(Vendor->Header.Type, HARDWARE_DEVICE_PATH);
  EXPECT_EQ(Vendor->Header.SubType, HW_VENDOR_DP);
  // This is an ASSERT because the data bytes and the position of the file node are worked out from
  // this length: 20 fixed bytes + 3 data bytes = 23.
  ASSERT_EQ(NodeLength(&Vendor->Header), sizeof(VENDOR_DEVICE_PATH) + 3);
  EXPECT_TRUE(Vendor->Guid == SampleGuid);
  const auto *Data = reinterpret_cast<const uint8_t *>(Vendor) + sizeof(VENDOR_DEVICE_PATH);
  EXPECT_EQ(Data[0], 0xC0);
  EXPECT_EQ(Data[1], 0xFF);
  EXPECT_EQ(Data[2], 0xEE);

  // Nodes follow each other without alignment padding, so the file node starts at offset 23,
  // directly after the third data byte.
  const auto *File = reinterpret_cast<const FILEPATH_DEVICE_PATH *>(Data + 3);
  EXPECT_EQ(File->Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(File->Header.SubType, MEDIA_FILEPATH_DP);
  const std::u16string Name = u"Image";
  // The slash before Image only separates nodes and is not stored. The length is 4 + 2 * (5 + 1) =
  // 16, with the terminator counted.
  ASSERT_EQ(NodeLength(&File->Header), SIZE_OF_FILEPATH_DEVICE_PATH + 2 * (Name.size() + 1));
  std::u16string Stored(Name.size() + 1, u'?');
  // The name is copied out bytewise because it starts at the odd offset 27 of the path, where
  // reading it through a char16_t pointer could be misaligned.
  memcpy(Stored.data(), reinterpret_cast<const uint8_t *>(File) + SIZE_OF_FILEPATH_DEVICE_PATH, 2 * Stored.size());
  EXPECT_EQ(Stored, Name + u'\0');

  // The GUID is read without regard to case.
  EXPECT_EQ(ParsedBytes(u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59,c0ffee)/Image"), PathBytes(Path.get()));
}

TEST_F(DevicePathTextTest, NumbersAreDecimalOrHexAndFitTheirField) {
  struct SameBytes {
    const char16_t *A;
    const char16_t *B;
  };
  // Both texts of a pair must give the same bytes. The pairs cover decimal against hex, the 0X
  // prefix, leading zeros, spaces around a number, the largest 32-bit and 64-bit values, and a
  // numeric Acpi id that equals PciRoot.
  const SameBytes Cases[] = {
      {u"Pci(31,2)", u"Pci(0x1F,0x2)"},
      {u"Pci(0X1f,0x02)", u"Pci(0x1F,0x2)"},
      {u"Ctrl(4294967295)", u"Ctrl(0xFFFFFFFF)"},
      {u"Offset(18446744073709551615,0)", u"Offset(0xFFFFFFFFFFFFFFFF,0x0)"},
      {u"Vlan(4094)", u"Vlan(0xFFE)"},
      {u"Acpi(0x0A0341D0,0)", u"PciRoot(0x0)"},
      {u"Pci( 1 , 2 )", u"Pci(0x1,0x2)"},
  };
  for (const SameBytes &Case : Cases) {
    SCOPED_TRACE(Narrow(Case.A));
    std::vector<uint8_t> A = ParsedBytes(Case.A);
    // Two rejected texts both give empty vectors, which would compare equal, so the pair only
    // counts once the first one is known to parse.
    EXPECT_FALSE(A.empty());
    EXPECT_EQ(A, ParsedBytes(Case.B));
  }
}

TEST_F(DevicePathTextTest, SeparatorsInsideQuotesAndParenthesesStayInTheNode) {
  PathPtr Wwid = Parse(u"UsbWwid(0x1,0x2,0x3,\"a,b/c)\")");
  ASSERT_NE(Wwid, nullptr);
  const std::u16string Serial = u"a,b/c)";
  // The serial number is stored without quotes and without a terminator: its 6 characters add 12
  // bytes. The ASSERT also keeps the copy below inside the node.
  ASSERT_EQ(NodeLength(Wwid.get()), sizeof(USB_WWID_DEVICE_PATH) + 2 * Serial.size());
  std::u16string Stored(Serial.size(), u'?');
  memcpy(Stored.data(), reinterpret_cast<const uint8_t *>(Wwid.get()) + sizeof(USB_WWID_DEVICE_PATH),
         2 * Serial.size());
  EXPECT_EQ(Stored, Serial);

  // The URI's slashes do not split the path; a file name may hold parentheses.
  PathPtr Uri = Parse(u"Uri(http://192.0.2.1/a,b)/\\dir\\report(1).txt");
  ASSERT_NE(Uri, nullptr);
  EXPECT_EQ(NodeLength(Uri.get()), 4u + 20u);
  const auto *File = reinterpret_cast<const uint8_t *>(Uri.get()) + NodeLength(Uri.get());
  EXPECT_EQ(File[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(File[1], MEDIA_FILEPATH_DP);
  // The file name has 18 characters plus a terminator, two bytes each. The full count shows that
  // the parentheses neither ended nor split the name.
  EXPECT_EQ(NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(File)), 4u + 2u * 19u);
}

TEST_F(DevicePathTextTest, MultiInstancePathsSplitAtTopLevelCommas) {
  const std::u16string First = u"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400000001,0x1)";
  const std::u16string Second = u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)/\\EFI\\x";
  const std::u16string Third = u"Fv(e7223039-5836-41e1-b542-d7ec736c5e59)";
  // These joining commas stand outside parentheses and split the path, while those inside
  // Pci(0x1,0x0) and MAC(...) only separate arguments.
  const std::u16string Text = First + u"," + Second + u"," + Third;
  PathPtr Path = Parse(Text);
  ASSERT_NE(Path, nullptr);
  EXPECT_TRUE(Utilities->IsDevicePathMultiInstance(Path.get()));

  // Each instance ends in an end-of-instance node except the last, which ends the path.
  std::vector<uint8_t> Expected;
  // The expected path is built from the instances parsed one by one: each loses its own end node
  // and gets the separator that fits its place.
  for (const std::u16string *Part : {&First, &Second, &Third}) {
    std::vector<uint8_t> Bytes = ParsedBytes(*Part);
    // Without this check a rejected part would give an empty vector, and the subtraction below
    // would wrap round to a huge size.
    ASSERT_GE(Bytes.size(), 4u);
    Bytes.resize(Bytes.size() - 4);
    Expected.insert(Expected.end(), Bytes.begin(), Bytes.end());
    // The subtype is 0x01 between instances and 0xff after the last one. The casts are needed
    // because an int chosen at run time may not be narrowed inside braces.
    const uint8_t Separator[] = {0x7f, Part == &Third ? (uint8_t)0xff : (uint8_t)0x01, 0x04, 0x00};
    Expected.insert(Expected.end(), Separator, Separator + 4);
  }
  EXPECT_EQ(Hex(PathBytes(Path.get())), Hex(Expected));
  std::u16string Printed = Print(Path.get());
  EXPECT_EQ(ParsedBytes(Printed), PathBytes(Path.get())) << Narrow(Printed);
}

// Some firmware prints a path with a '/' before its first node, and users paste that text.
TEST_F(DevicePathTextTest, OneLeadingSlashBeforeThePathIsIgnored) {
  // The second path has two instances, but the slash is added only at the very start of the text.
  // A slash before a later instance is a malformed case in the next test.
  const char16_t *Paths[] = {
      u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image",
      u"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400000001,0x1),Fv(e7223039-5836-41e1-b542-d7ec736c5e59)",
      u"\\EFI\\BOOT\\BOOTAA64.EFI",
  };
  for (const char16_t *Text : Paths) {
    SCOPED_TRACE(Narrow(Text));
    const std::vector<uint8_t> Plain = ParsedBytes(Text);
    // If the plain text were rejected, the slashed text could be rejected as well and the two
    // empty results would look equal.
    ASSERT_FALSE(Plain.empty());
    EXPECT_EQ(ParsedBytes(u"/" + std::u16string(Text)), Plain);
  }
  // A single node keeps its text: "/x" is a file path named "/x".
  PathPtr Node(FromText->ConvertTextToDeviceNode(u"/Image"));
  ASSERT_NE(Node, nullptr);
  // sizeof counts the terminator of the literal: 7 characters of 2 bytes, so the node is 4 + 14 =
  // 18 bytes long with the slash kept.
  EXPECT_EQ(NodeLength(Node.get()), SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(u"/Image"));
}

TEST_F(DevicePathTextTest, MalformedTextGivesNullAndLeaksNothing) {
  struct BadCase {
    const char *Name;
    const char16_t *Text;
    // Text that does not start with Name( is a file-path node when converted as one node, so
    // the separator cases are malformed only as paths.
    bool PathOnly = false;
  };
  // Several rows sit one step outside a limit: Pci(0x100,...) needs nine bits for a byte field,
  // Vlan(4095) follows the accepted 4094, 18446744073709551616 is 2 to the power of 64, and the
  // long MAC has 33 bytes for a 32-byte field.
  const BadCase Cases[] = {
      {"Empty", u""},
      {"UnclosedParenthesis", u"Pci(0x0,0x0"},
      {"ExtraClosingParenthesis", u"Pci(0x0,0x0))"},
      {"ClosingWithoutOpening", u"Pci0x0,0x0)"},
      {"TextAfterNode", u"Pci(0x0,0x0)x"},
      {"UnclosedInFileName", u"\\EFI\\a(b"},
      {"UnclosedQuote", u"UsbWwid(0x1,0x2,0x3,\"abc)"},
      // The printed form puts the serial number between quotes, which it cannot escape.
      {"QuoteInsideSerial", u"UsbWwid(0x1,0x2,0x3,0x\"SN\")"},
      {"QuoteInsideQuotedSerial", u"UsbWwid(0x1,0x2,0x3,\"a\"b\")"},
      {"EmptyNode", u"Pci(0x0,0x0)//Pci(0x0,0x1)"},
      {"TwoLeadingSlashes", u"//Pci(0x0,0x0)", true},
      {"SlashOnly", u"/", true},
      {"SlashBeforeSecondInstance", u"Pci(0x0,0x0),/Pci(0x0,0x1)", true},
      {"EmptyLastInstance", u"Pci(0x0,0x0),", true},
      {"EmptyFirstInstance", u",Pci(0x0,0x0)", true},
      {"UnknownNode", u"Frobnicate(1)"},
      {"MissingArgument", u"Pci(0x1)"},
      {"EmptyRequiredArgument", u"Pci(,0x1)"},
      {"TooManyArguments", u"Pci(0x1,0x2,0x3)"},
      {"FieldOverflow", u"Pci(0x100,0x0)"},
      {"OverlongHex", u"MemoryMapped(0xB,0x10000000000000000,0x0)"},
      {"OverlongDecimal", u"Offset(18446744073709551616,0)"},
      {"NotANumber", u"Ctrl(12ab)"},
      {"BareHexPrefix", u"Ctrl(0x)"},
      {"NegativeNumber", u"Ctrl(-1)"},
      {"BadGuid", u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e5)"},
      {"GuidWithBadDigit", u"Fv(g7223039-5836-41e1-b542-d7ec736c5e59)"},
      {"OddHexData", u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59,abc)"},
      {"BadHexData", u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59,zz)"},
      {"EmptyMac", u"MAC()"},
      {"MacTooLong", u"MAC(000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20,0x1)"},
      {"Ipv4OctetTooLarge", u"IPv4(256.0.0.1)"},
      {"Ipv4TooFewOctets", u"IPv4(192.0.2)"},
      {"Ipv4TooManyOctets", u"IPv4(192.0.2.1.5)"},
      {"Ipv4BadOrigin", u"IPv4(192.0.2.1,UDP,Sometimes)"},
      {"Ipv4BadProtocol", u"IPv4(192.0.2.1,SCTP)"},
      {"VlanOutOfRange", u"Vlan(4095)"},
      {"HdUnknownFormat", u"HD(1,APM,0x0,0x0,0x0)"},
      {"HdGptWithNumber", u"HD(1,GPT,0x1234,0x0,0x0)"},
      {"UriNotAscii", u"Uri(http://192.0.2.1/\u00e9)"},
      {"EndNodeByGenericForm", u"Path(0x7F,0xFF)"},
      {"TypeOverflow", u"Path(0x100,0x1)"},
      {"NodeTooLong", nullptr},
  };
  // A file name whose node would exceed the 16-bit length field.
  const std::u16string LongName = u"\\" + std::u16string(40000, u'a');
  // The count is taken before the loop and compared after each row, so a partly built path that
  // was not released is reported under the row that caused it.
  const size_t Held = LeaksSinceSetUp().size();
  for (const BadCase &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A null Text in the table stands for LongName, which is built at run time. Its 40001
    // characters need 4 + 2 * 40002 = 80008 bytes, above the limit of 65535. Passing a real null
    // pointer is checked after the loop.
    const char16_t *Text = Case.Text != nullptr ? Case.Text : LongName.c_str();
    EXPECT_EQ(FromText->ConvertTextToDevicePath(Text), nullptr);
    if (!Case.PathOnly) EXPECT_EQ(FromText->ConvertTextToDeviceNode(Text), nullptr);
    EXPECT_EQ(LeaksSinceSetUp().size(), Held);
  }
  EXPECT_EQ(FromText->ConvertTextToDevicePath(nullptr), nullptr);
  EXPECT_EQ(FromText->ConvertTextToDeviceNode(nullptr), nullptr);
  // The driver still converts good text afterwards.
  EXPECT_FALSE(ParsedBytes(u"Pci(0x0,0x0)").empty());
}

TEST_F(DevicePathTextTest, AllocationFailureGivesNullAndLeaksNothing) {
  const size_t Held = LeaksSinceSetUp().size();
  // Counting injected failures shows that a null result comes from the failed allocation and not
  // from a text the driver rejects.
  const uint64_t Injected = Platform().InjectedFailureCount();
  Platform().FailAllocation(1);
  EXPECT_EQ(FromText->ConvertTextToDevicePath(u"PciRoot(0x0)/Pci(0x1,0x0)"), nullptr);
  EXPECT_EQ(Platform().InjectedFailureCount(), Injected + 1);
  // The fault is armed again for the second call, since the first one is expected to have used it
  // up: the count rises by one for each conversion.
  Platform().FailAllocation(1);
  EXPECT_EQ(FromText->ConvertTextToDeviceNode(u"Pci(0x1,0x0)"), nullptr);
  EXPECT_EQ(Platform().InjectedFailureCount(), Injected + 2);
  EXPECT_EQ(LeaksSinceSetUp().size(), Held);
  // The same path text converts once no fault is pending, so the failures above left the driver
  // usable.
  EXPECT_FALSE(ParsedBytes(u"PciRoot(0x0)/Pci(0x1,0x0)").empty());
}

}  // namespace
}  // namespace DevicePathTextTesting
