// Checks of the UEFI definition headers that static_assert cannot make: every GUID against
// the text form the references give for it, the placement of bit-fields, and reads of values
// inside byte-packed records at unaligned addresses. Including every header here also
// evaluates all their static_asserts in the hosted build.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "AllUefiHeaders.h"

namespace {

using GuidBytes = std::array<uint8_t, 16>;

// Maps one hex character to 0 to 15, in either case: 'c' gives 12. The empty optional marks any
// other character, so a valid 0 cannot be mistaken for a failure.
std::optional<uint8_t> HexDigit(char C) {
  if (C >= '0' && C <= '9') return static_cast<uint8_t>(C - '0');
  if (C >= 'a' && C <= 'f') return static_cast<uint8_t>(C - 'a' + 10);
  if (C >= 'A' && C <= 'F') return static_cast<uint8_t>(C - 'A' + 10);
  return std::nullopt;
}

// The memory image of a GUID written as aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee: the first three
// groups little-endian (they are Data1, Data2, Data3), the last two in text order (Data4).
std::optional<GuidBytes> GuidFromText(std::string_view Text) {
  // The length test has to come first, because the indexes up to 23 would run past the end of a
  // shorter text.
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' ||
      Text[23] != '-') {
    return std::nullopt;
  }
  std::array<uint8_t, 16> TextOrder{};
  size_t Out = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (I == 8 || I == 13 || I == 18 || I == 23) continue;
    std::optional<uint8_t> Hi = HexDigit(Text[I]);
    // Reading one character ahead stays in range and never meets a well-placed hyphen, because
    // each group has an even number of digits; the last pair is at 34 and 35. A hyphen anywhere
    // else is not a hex digit and rejects the text.
    std::optional<uint8_t> Lo = HexDigit(Text[I + 1]);
    if (!Hi || !Lo) return std::nullopt;
    TextOrder[Out++] = static_cast<uint8_t>(*Hi << 4 | *Lo);
    // Steps over the low digit, with the loop's own increment moving on to the next pair. The 32
    // digits fill exactly 16 bytes.
    ++I;
  }
  GuidBytes Memory{};
  // Each entry names the text byte that belongs at that memory position. For 8be4df61 the text
  // bytes are 8b e4 df 61, and the order 3, 2, 1, 0 stores them as 61 df e4 8b.
  const size_t Data1[] = {3, 2, 1, 0}, Data2[] = {5, 4}, Data3[] = {7, 6};
  for (size_t I = 0; I < 4; ++I) Memory[I] = TextOrder[Data1[I]];
  for (size_t I = 0; I < 2; ++I) Memory[4 + I] = TextOrder[Data2[I]];
  for (size_t I = 0; I < 2; ++I) Memory[6 + I] = TextOrder[Data3[I]];
  for (size_t I = 8; I < 16; ++I) Memory[I] = TextOrder[I];
  return Memory;
}

// Takes the bytes as they lie in memory, so they match GuidFromText only on a little-endian host.
// The copy length is that of the array, which relies on EFI_GUID being 16 bytes long.
GuidBytes BytesOf(const EFI_GUID &Guid) {
  GuidBytes Bytes{};
  std::memcpy(Bytes.data(), &Guid, sizeof Bytes);
  return Bytes;
}

// "61 df e4 ..." so that a mismatch reads like the references.
std::string Hex(const GuidBytes &Bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string Text;
  for (uint8_t Byte : Bytes) {
    // Puts the space before every byte but the first, so the text has no trailing separator.
    if (!Text.empty()) Text += ' ';
    Text += kDigits[Byte >> 4];
    Text += kDigits[Byte & 0xF];
  }
  return Text;
}

// Pairs a GUID defined by the headers with its printed form. The pointer refers to the defined
// object itself, so the comparison reads the very bytes that the headers produce.
struct GuidCase {
  const char *Name;
  const EFI_GUID *Guid;
  const char *Text;  // as the reference documents print it
};

// The text column was taken mechanically from the reference documents, not from the headers.
const GuidCase kGuidCases[] = {
    {"gEfiGlobalVariableGuid", &gEfiGlobalVariableGuid, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
    {"gEfiEventExitBootServicesGuid", &gEfiEventExitBootServicesGuid, "27abf055-b1b8-4c26-8048-748f37baa2df"},
    {"gEfiEventBeforeExitBootServicesGuid", &gEfiEventBeforeExitBootServicesGuid, "8be0e274-3970-4b44-80c5-1ab9502f3bfc"},
    {"gEfiEventVirtualAddressChangeGuid", &gEfiEventVirtualAddressChangeGuid, "13fa7698-c831-49c7-87ea-8f43fcc25196"},
    {"gEfiEventMemoryMapChangeGuid", &gEfiEventMemoryMapChangeGuid, "78bee926-692f-48fd-9edb-01422ef0d7ab"},
    {"gEfiEventReadyToBootGuid", &gEfiEventReadyToBootGuid, "7ce88fb3-4bd7-4679-87a8-a8d8dee50d2b"},
    {"gFdtTableGuid", &gFdtTableGuid, "b1b621d5-f19c-41a5-830b-d9152c69aae0"},
    {"gEfiHobListGuid", &gEfiHobListGuid, "7739f24c-93d7-11d4-9a3a-0090273fc14d"},
    {"gEfiDxeServicesTableGuid", &gEfiDxeServicesTableGuid, "05ad34ba-6f02-4214-952e-4da0398e2bb9"},
    {"gEfiLoadedImageProtocolGuid", &gEfiLoadedImageProtocolGuid, "5b1b31a1-9562-11d2-8e3f-00a0c969723b"},
    {"gEfiLoadedImageDevicePathProtocolGuid", &gEfiLoadedImageDevicePathProtocolGuid, "bc62157e-3e33-4fec-9920-2d3b36d750df"},
    {"gEfiDevicePathProtocolGuid", &gEfiDevicePathProtocolGuid, "09576e91-6d3f-11d2-8e39-00a0c969723b"},
    {"gEfiDevicePathToTextProtocolGuid", &gEfiDevicePathToTextProtocolGuid, "8b843e20-8132-4852-90cc-551a4e4a7f1c"},
    {"gEfiDevicePathFromTextProtocolGuid", &gEfiDevicePathFromTextProtocolGuid, "05c99a21-c70f-4ad2-8a5f-35df3343f51e"},
    {"gEfiDevicePathUtilitiesProtocolGuid", &gEfiDevicePathUtilitiesProtocolGuid, "0379be4e-d706-437d-b037-edb82fb772a4"},
    {"gEfiDriverBindingProtocolGuid", &gEfiDriverBindingProtocolGuid, "18a031ab-b443-4d1a-a5c0-0c09261e9f71"},
    {"gEfiComponentNameProtocolGuid", &gEfiComponentNameProtocolGuid, "107a772c-d5e1-11d4-9a46-0090273fc14d"},
    {"gEfiComponentName2ProtocolGuid", &gEfiComponentName2ProtocolGuid, "6a7a5cff-e8d9-4f70-bada-75ab3025ce14"},
    {"gEfiSimpleFileSystemProtocolGuid", &gEfiSimpleFileSystemProtocolGuid, "964e5b22-6459-11d2-8e39-00a0c969723b"},
    {"gEfiFileInfoGuid", &gEfiFileInfoGuid, "09576e92-6d3f-11d2-8e39-00a0c969723b"},
    {"gEfiFileSystemInfoGuid", &gEfiFileSystemInfoGuid, "09576e93-6d3f-11d2-8e39-00a0c969723b"},
    {"gEfiFileSystemVolumeLabelInfoIdGuid", &gEfiFileSystemVolumeLabelInfoIdGuid, "db47d7d3-fe81-11d3-9a35-0090273fc14d"},
    {"gEfiBlockIoProtocolGuid", &gEfiBlockIoProtocolGuid, "964e5b21-6459-11d2-8e39-00a0c969723b"},
    {"gEfiDiskIoProtocolGuid", &gEfiDiskIoProtocolGuid, "ce345171-ba0b-11d2-8e4f-00a0c969723b"},
    {"gEfiUsbIoProtocolGuid", &gEfiUsbIoProtocolGuid, "2b2f68d6-0cd2-44cf-8e8b-bba20b1b5b75"},
    {"gEfiLoadFileProtocolGuid", &gEfiLoadFileProtocolGuid, "56ec3091-954c-11d2-8e3f-00a0c969723b"},
    {"gEfiLoadFile2ProtocolGuid", &gEfiLoadFile2ProtocolGuid, "4006c0c1-fcb3-403e-996d-4a6c8724e06d"},
    {"gEfiPxeBaseCodeProtocolGuid", &gEfiPxeBaseCodeProtocolGuid, "03c4e603-ac28-11d3-9a2d-0090273fc14d"},
    {"gEfiFirmwareVolume2ProtocolGuid", &gEfiFirmwareVolume2ProtocolGuid, "220e73b6-6bdb-4413-8405-b974b108619a"},
    {"gEfiSimpleTextOutProtocolGuid", &gEfiSimpleTextOutProtocolGuid, "387477c2-69c7-11d2-8e39-00a0c969723b"},
    {"gEfiSimpleTextInProtocolGuid", &gEfiSimpleTextInProtocolGuid, "387477c1-69c7-11d2-8e39-00a0c969723b"},
    {"gEfiShellParametersProtocolGuid", &gEfiShellParametersProtocolGuid, "752f3136-4e16-4fdc-a22a-e5f46812f4ca"},
    {"gEfiShellProtocolGuid", &gEfiShellProtocolGuid, "6302d008-7f9b-4f30-87ac-60c9fef5da4e"},
    {"gEfiUnicodeCollation2ProtocolGuid", &gEfiUnicodeCollation2ProtocolGuid, "a4c751fc-23ae-4c3e-92e9-4964cf63f349"},
    {"gEfiUnicodeCollationProtocolGuid", &gEfiUnicodeCollationProtocolGuid, "1d85cd7f-f43d-11d2-9a0c-0090273fc14d"},
    {"gEfiSecurityArchProtocolGuid", &gEfiSecurityArchProtocolGuid, "a46423e3-4617-49f1-b9ff-d1bfa9115839"},
    {"gEfiSecurity2ArchProtocolGuid", &gEfiSecurity2ArchProtocolGuid, "94ab2f58-1438-4ef1-9152-18941a3a0e68"},
    {"gEfiSimpleNetworkProtocolGuid", &gEfiSimpleNetworkProtocolGuid, "a19832b9-ac25-11d3-9a2d-0090273fc14d"},
    {"gEfiManagedNetworkServiceBindingProtocolGuid", &gEfiManagedNetworkServiceBindingProtocolGuid, "f36ff770-a7e1-42cf-9ed2-56f0f271f44c"},
    {"gEfiManagedNetworkProtocolGuid", &gEfiManagedNetworkProtocolGuid, "7ab33a91-ace5-4326-b572-e7ee33d39f16"},
    {"gEfiArpServiceBindingProtocolGuid", &gEfiArpServiceBindingProtocolGuid, "f44c00ee-1f2c-4a00-aa09-1c9f3e0800a3"},
    {"gEfiArpProtocolGuid", &gEfiArpProtocolGuid, "f4b427bb-ba21-4f16-bc4e-43e416ab619c"},
    {"gEfiIp4ServiceBindingProtocolGuid", &gEfiIp4ServiceBindingProtocolGuid, "c51711e7-b4bf-404a-bfb8-0a048ef1ffe4"},
    {"gEfiIp4ProtocolGuid", &gEfiIp4ProtocolGuid, "41d94cd2-35b6-455a-8258-d4e51334aadd"},
    {"gEfiIp4Config2ProtocolGuid", &gEfiIp4Config2ProtocolGuid, "5b446ed1-e30b-4faa-871a-3654eca36080"},
    {"gEfiUdp4ServiceBindingProtocolGuid", &gEfiUdp4ServiceBindingProtocolGuid, "83f01464-99bd-45e5-b383-af6305d8e9e6"},
    {"gEfiUdp4ProtocolGuid", &gEfiUdp4ProtocolGuid, "3ad9df29-4501-478d-b1f8-7f7fe70e50f3"},
    {"gEfiDhcp4ServiceBindingProtocolGuid", &gEfiDhcp4ServiceBindingProtocolGuid, "9d9a39d8-bd42-4a73-a4d5-8ee94be11380"},
    {"gEfiDhcp4ProtocolGuid", &gEfiDhcp4ProtocolGuid, "8a219718-4ef5-4761-91c8-c0f04bda9e56"},
    {"gEfiMtftp4ServiceBindingProtocolGuid", &gEfiMtftp4ServiceBindingProtocolGuid, "02e800be-8f01-4aa6-946b-d71388e1833f"},
    {"gEfiMtftp4ProtocolGuid", &gEfiMtftp4ProtocolGuid, "78247c57-63db-4708-99c2-a8b4a9a61f6b"},
    {"gEfiIpSec2ProtocolGuid", &gEfiIpSec2ProtocolGuid, "a3979e64-ace8-4ddc-bc07-4d66b8fd0977"},
    {"gEfiDpcProtocolGuid", &gEfiDpcProtocolGuid, "480f8ae9-0c46-4aa9-bc89-db9fba619806"},
    {"gEfiHiiDatabaseProtocolGuid", &gEfiHiiDatabaseProtocolGuid, "ef9fc172-a1b2-4693-b327-6d32fc416042"},
    {"gEfiHiiStringProtocolGuid", &gEfiHiiStringProtocolGuid, "0fd96974-23aa-4cdc-b9cb-98d17750322a"},
    {"gEfiHiiConfigRoutingProtocolGuid", &gEfiHiiConfigRoutingProtocolGuid, "587e72d7-cc50-4f79-8209-ca291fc1a10f"},
    {"gEfiHiiConfigAccessProtocolGuid", &gEfiHiiConfigAccessProtocolGuid, "330d4706-f2a0-4e4f-a369-b66fa8d54385"},
    {"gEfiFormBrowser2ProtocolGuid", &gEfiFormBrowser2ProtocolGuid, "b9d4c360-bcfb-4f9b-9298-53c136982258"},
    {"gEfiHiiPlatformSetupFormsetGuid", &gEfiHiiPlatformSetupFormsetGuid, "93039971-8545-4b04-b45e-32eb8326040e"},
    {"gEfiHiiDriverHealthFormsetGuid", &gEfiHiiDriverHealthFormsetGuid, "f22fc20c-8cf4-45eb-8e06-ad4e50b95dd3"},
    {"gEfiHiiUserCredentialFormsetGuid", &gEfiHiiUserCredentialFormsetGuid, "337f4407-5aee-4b83-b2a7-4eadca3088cd"},
    {"gEfiHiiRestStyleFormsetGuid", &gEfiHiiRestStyleFormsetGuid, "790217bd-becf-485b-9170-5ff711318b27"},
    {"gEfiHiiStandardFormGuid", &gEfiHiiStandardFormGuid, "3bd2f4ec-e524-46e4-a9d8-510117425562"},
    {"gMultiCoreInfoTableGuid", &gMultiCoreInfoTableGuid, "a4ee0728-e5d7-4ac5-b21e-658ed857e834"},
};

// Pins the parser to a literal byte image, and the header's GUID to the same image. Without this,
// an error in the parser's byte order would only surface as mismatches throughout the table test.
TEST(UefiGuids, TextFormParsesToTheDocumentedMemoryImage) {
  // The references give this one both ways.
  const GuidBytes Expected = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
                              0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
  std::optional<GuidBytes> Parsed = GuidFromText("8be4df61-93ca-11d2-aa0d-00e098032b8c");
  // Must be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(Parsed.has_value());
  EXPECT_EQ(Hex(*Parsed), Hex(Expected));
  EXPECT_EQ(Hex(BytesOf(gEfiGlobalVariableGuid)), Hex(Expected));
  // Three ways to be refused: 35 characters instead of 36, a plus sign where the first hyphen
  // belongs, and an x as the high digit of the last byte.
  EXPECT_FALSE(GuidFromText("8be4df61-93ca-11d2-aa0d-00e098032b8"));
  EXPECT_FALSE(GuidFromText("8be4df61+93ca-11d2-aa0d-00e098032b8c"));
  EXPECT_FALSE(GuidFromText("8be4df61-93ca-11d2-aa0d-00e098032bxc"));
}

// Parses the text and compares it with the bytes in memory, both rendered as hex so that a failure
// prints readable values. The trace attaches the entry's name to any failure inside the loop.
TEST(UefiGuids, EachGuidMatchesItsReferenceText) {
  for (const GuidCase &Case : kGuidCases) {
    SCOPED_TRACE(Case.Name);
    std::optional<GuidBytes> Expected = GuidFromText(Case.Text);
    // A malformed table text ends the whole test here, whereas a mismatch on the next line is
    // recorded and the loop carries on with the remaining entries.
    ASSERT_TRUE(Expected.has_value()) << Case.Text;
    EXPECT_EQ(Hex(BytesOf(*Case.Guid)), Hex(*Expected)) << Case.Text;
  }
}

// ---- Bit-fields ------------------------------------------------------------------------------
// Byte 0 of an IPv4 header is (Version << 4) | HeaderLength.
TEST(UefiBitFields, Ip4HeaderVersionIsTheHighNibble) {
  // Sized for the whole header so that the copy below stays inside the array; the bytes not listed
  // are zero. Only the first matters here: 0x45 splits into version 4 and header length 5.
  uint8_t Wire[sizeof(EFI_IP4_HEADER)] = {0x45, 0x00, 0x00, 0x54};
  EFI_IP4_HEADER Header;
  std::memcpy(&Header, Wire, sizeof Header);
  EXPECT_EQ(Header.HeaderLength, 5u);
  EXPECT_EQ(Header.Version, 4u);

  // 15 fills all four bits of the length, so a field that was too wide or misplaced would disturb
  // the version. The expected byte is 4 << 4 | 15 = 0x4F.
  Header.HeaderLength = 15;
  Header.Version = 4;
  std::memcpy(Wire, &Header, sizeof Header);
  EXPECT_EQ(Wire[0], 0x4F);
}

// Bits 0-23 of the package header are the length, bits 24-31 the type.
TEST(UefiBitFields, HiiPackageHeaderLengthThenType) {
  EFI_HII_PACKAGE_HEADER Header;
  // Three different bytes make the order visible: the length is stored low byte first as 56 34 12,
  // and the type takes the fourth byte. Setting both fields covers all 32 bits, so the
  // uninitialized header leaves nothing undefined in the copy.
  Header.Length = 0x123456;
  Header.Type = EFI_HII_PACKAGE_STRINGS;
  uint8_t Bytes[4];
  std::memcpy(Bytes, &Header, sizeof Bytes);
  const uint8_t Expected[4] = {0x56, 0x34, 0x12, 0x04};
  EXPECT_EQ(std::memcmp(Bytes, Expected, 4), 0);

  // The opposite direction: bytes 04 00 00 are a length of 4, which is the header alone, and the
  // last byte is the type.
  const uint8_t End[4] = {0x04, 0x00, 0x00, 0xDF};
  std::memcpy(&Header, End, sizeof Header);
  EXPECT_EQ(Header.Length, 4u);
  EXPECT_EQ(Header.Type, static_cast<unsigned>(EFI_HII_PACKAGE_END));
}

// One opcode header in both forms: the two raw bytes and the three fields they decode to. The test
// uses each row for reading and for building.
struct OpHeaderCase {
  const char *Name;
  // The second byte packs the scope into bit 7 and the length into bits 0 to 6. For example 0xA7
  // is scope 1 with length 0x27, or 39, and 0x0E is scope 0 with length 14.
  uint8_t Bytes[2];
  uint8_t OpCode;
  uint8_t Length;
  uint8_t Scope;
};

// Header bytes worked out in the HII reference.
const OpHeaderCase kOpHeaderCases[] = {
    {"FORM_SET with one class GUID", {0x0E, 0xA7}, EFI_IFR_FORM_SET_OP, 39, 1},
    {"FORM", {0x01, 0x86}, EFI_IFR_FORM_OP, 6, 1},
    {"END", {0x29, 0x02}, EFI_IFR_END_OP, 2, 0},
    {"CHECKBOX without scope", {0x06, 0x0E}, EFI_IFR_CHECKBOX_OP, 14, 0},
    {"CHECKBOX with scope", {0x06, 0x8E}, EFI_IFR_CHECKBOX_OP, 14, 1},
    {"SUPPRESS_IF", {0x0A, 0x82}, EFI_IFR_SUPPRESS_IF_OP, 2, 1},
};

// Goes both ways for each row, because a decode alone would not show that assigning the fields
// yields the same two bytes again.
TEST(UefiBitFields, IfrOpHeaderLengthAndScope) {
  for (const OpHeaderCase &Case : kOpHeaderCases) {
    SCOPED_TRACE(Case.Name);
    EFI_IFR_OP_HEADER Header;
    std::memcpy(&Header, Case.Bytes, sizeof Header);
    EXPECT_EQ(Header.OpCode, Case.OpCode);
    EXPECT_EQ(Header.Length, Case.Length);
    EXPECT_EQ(Header.Scope, Case.Scope);

    EFI_IFR_OP_HEADER Built{};
    Built.OpCode = Case.OpCode;
    // The masks match the field widths of 7 bits and 1 bit. Every table value already fits, so
    // they change nothing here; a length above 127 would lose its top bit.
    Built.Length = Case.Length & 0x7F;
    Built.Scope = Case.Scope & 1;
    uint8_t Bytes[2];
    std::memcpy(Bytes, &Built, sizeof Bytes);
    EXPECT_EQ(Bytes[0], Case.Bytes[0]);
    EXPECT_EQ(Bytes[1], Case.Bytes[1]);
  }
}

// ---- Packed records at unaligned addresses -------------------------------------------------
// Byte streams put these records at any address; the reads below run under the alignment
// sanitizer of the host build, which reports any access the compiler assumed aligned. Each
// field is copied to a local first: the assertion macros bind their operands by reference.
TEST(UefiPackedRecords, FieldsReadAtOddAddresses) {
  // The aligned start is what makes the odd offsets below odd addresses; a plain byte array could
  // itself begin at an odd address and cancel them out.
  alignas(8) uint8_t Stream[512] = {};
  // All bytes differ within each constant, so a read that is shifted by a byte or has the wrong
  // width cannot give the expected value.
  const uint32_t Value = 0x11223344;
  const uint64_t Wide = 0x0102030405060708ULL;

  auto *Option = reinterpret_cast<EFI_IFR_ONE_OF_OPTION *>(Stream + 1);
  // The same pattern serves each record: the value is planted bytewise at the field's offset,
  // which needs no alignment, and is then read through the struct pointer. The read must find it
  // there without assuming alignment.
  std::memcpy(Stream + 1 + offsetof(EFI_IFR_ONE_OF_OPTION, Value), &Value, sizeof Value);
  const uint32_t OptionValue = Option->Value.u32;
  EXPECT_EQ(OptionValue, Value);

  auto *Numeric = reinterpret_cast<EFI_IFR_NUMERIC *>(Stream + 3);
  // The extra 8 skips the first 64-bit member of the u64 variant and lands on MaxValue.
  std::memcpy(Stream + 3 + offsetof(EFI_IFR_NUMERIC, data) + 8, &Wide, sizeof Wide);
  const uint64_t NumericMax = Numeric->data.u64.MaxValue;
  EXPECT_EQ(NumericMax, Wide);

  // The records overlap in the one buffer, so each write may overwrite an earlier record. That
  // does no harm as long as every value is read back before the next one is planted.
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Stream + 5);
  std::memcpy(Stream + 5 + offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik), &Value, sizeof Value);
  const uint32_t Magik = Packet->Dhcp4.Magik;
  EXPECT_EQ(Magik, Value);

  auto *Ip = reinterpret_cast<EFI_IP4_HEADER *>(Stream + 7);
  // Copies just the first two bytes of Value, which on a little-endian host are its low half,
  // 0x3344. The cast in the comparison keeps the same half.
  std::memcpy(Stream + 7 + offsetof(EFI_IP4_HEADER, Checksum), &Value, 2);
  const uint16_t Checksum = Ip->Checksum;
  EXPECT_EQ(Checksum, static_cast<uint16_t>(Value));

  auto *Data8 = reinterpret_cast<EFI_MTFTP4_PACKET *>(Stream + 9);
  // The offset comes from the DATA8 header while the pointer is to the packet type. The two agree
  // because the packet is a union, whose members all start at offset 0.
  std::memcpy(Stream + 9 + offsetof(EFI_MTFTP4_DATA8_HEADER, Block), &Wide, sizeof Wide);
  const uint64_t Block = Data8->Data8.Block;
  EXPECT_EQ(Block, Wide);

  auto *Pe = reinterpret_cast<ImageOptionalHeader64 *>(Stream + 11);
  // Wide occupies all eight bytes of the field. Were ImageBase declared with 32 bits, the read
  // would return only 0x05060708 and the comparison would fail.
  std::memcpy(Stream + 11 + offsetof(ImageOptionalHeader64, ImageBase), &Wide, sizeof Wide);
  const uint64_t ImageBase = Pe->ImageBase;
  EXPECT_EQ(ImageBase, Wide);
}

}  // namespace
