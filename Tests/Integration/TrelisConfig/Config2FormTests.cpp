// The "IPv4 Network Configuration" page: its text conversions, its packages as registered, the
// configuration access protocol (extract, route, callback) with its pop-ups, and a person's
// session in the host setup browser.
#include <cstring>

#include "ConfigFixture.h"
#include "Ip4Config2Nv.h"
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Runtime/DevicePath.h"
#include "Runtime/Hii.h"
#include "SetupBrowser.h"

namespace ConfigTest {
namespace {

// ---- Text conversions --------------------------------------------------------------------------

class FormTextTest : public Host::PlatformTest {};

// Strict does not mean canonical. An empty part counts as 0, one trailing dot is tolerated, and
// leading zeros stay decimal, so 010 is 10 and not 8. Too few or too many parts, a part above 255,
// blanks and letters are refused.
TEST_F(FormTextTest, AddressTextIsReadStrictly) {
  struct Case {
    const char16_t *Text;
    const char *Expected;  // null: refused
  };
  for (const Case &C : std::vector<Case>{{u"192.168.10.12", "192.168.10.12"},
                                         {u"1..2.3", "1.0.2.3"},
                                         {u"1.2.3.4.", "1.2.3.4"},
                                         {u"010.001.0.09", "10.1.0.9"},
                                         {u"0.0.0.0", "0.0.0.0"},
                                         {u"192.168.10", nullptr},
                                         {u"192.168.10.12.1", nullptr},
                                         {u"1.2.3.4..", nullptr},
                                         {u"256.1.1.1", nullptr},
                                         {u" 192.168.10.12", nullptr},
                                         {u"192.168.10.12 ", nullptr},
                                         {u"192.168.10.1a", nullptr},
                                         {u"", nullptr}}) {
    // The starting value equals none of the expected addresses, so a call that reports success
    // without writing the result is caught.
    EFI_IPv4_ADDRESS Address = Ip("9.9.9.9");
    EFI_STATUS Status = FormStrToIp(C.Text, &Address);
    std::string Name = Host::Utf16ToUtf8(C.Text);
    if (C.Expected == nullptr) {
      EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << '"' << Name << '"';
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS) << '"' << Name << '"';
      EXPECT_EQ(Text(Address), C.Expected) << '"' << Name << '"';
    }
  }
}

TEST_F(FormTextTest, AddressListsAreSeparatedBySpacesOnly) {
  struct Case {
    const char16_t *Text;
    EFI_STATUS Status;
    std::vector<std::string> Expected;
  };
  for (const Case &C : std::vector<Case>{{u"192.168.10.8 192.168.10.9", EFI_SUCCESS, {"192.168.10.8", "192.168.10.9"}},
                                         {u"  10.0.0.1   10.0.0.2 ", EFI_SUCCESS, {"10.0.0.1", "10.0.0.2"}},
                                         {u"", EFI_SUCCESS, {}},
                                         {u"   ", EFI_SUCCESS, {}},
                                         {u"192.168.10.8,192.168.10.9", EFI_INVALID_PARAMETER, {}},
                                         {u"192.168.10.8\t192.168.10.9", EFI_INVALID_PARAMETER, {}},
                                         {u"10.0.0.1 10.0.0", EFI_INVALID_PARAMETER, {}}}) {
    // The bogus pointer and the count of 99 must both be overwritten, even when the text is
    // refused. Otherwise the loop below would read through an invalid address.
    EFI_IPv4_ADDRESS *List = reinterpret_cast<EFI_IPv4_ADDRESS *>(1);
    UINTN Count = 99;
    std::string Name = Host::Utf16ToUtf8(C.Text);
    ASSERT_EQ(FormStrToIpList(C.Text, &List, &Count), C.Status) << '"' << Name << '"';
    std::vector<std::string> Got;
    for (UINTN Index = 0; Index < Count; ++Index) Got.push_back(Text(List[Index]));
    EXPECT_EQ(Got, C.Expected) << '"' << Name << '"';
    EXPECT_EQ(List == nullptr, C.Expected.empty()) << '"' << Name << '"';
    FreePool(List);
  }
  EFI_IPv4_ADDRESS *List = nullptr;
  UINTN Count = 1;
  EXPECT_EQ(FormStrToIpList(nullptr, &List, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 0u);
}

TEST_F(FormTextTest, AddressListTextStaysInsideItsField) {
  std::vector<EFI_IPv4_ADDRESS> Long;
  // The addresses run from .200 to .215 and are 15 characters wide each, the widest an address can
  // be.
  for (int Index = 0; Index < 16; ++Index) Long.push_back(Ip("192.168.100." + std::to_string(200 + Index)));
  std::vector<CHAR16> Field(IP4_DNS_TEXT_CHARS, u'#');
  FormIpListToStr(Long.data(), Long.size(), Field.data());
  std::u16string Written(Field.data());
  // 15 * 15 + 14 is 239 characters. The sixteenth address would bring the text to 255, and the
  // terminator would make it 256, one more than the 255 characters of the record's DNS field.
  EXPECT_EQ(Written.size(), 15u * 15 + 14) << "fifteen addresses of 15 characters and their spaces";
  EXPECT_EQ(Written.substr(0, 32), u"192.168.100.200 192.168.100.201 ");
  // The last address is complete and is number fifteen, 200 + 14, so the list is cut between
  // addresses and never inside one.
  EXPECT_EQ(Written.substr(Written.size() - 15), u"192.168.100.214");

  std::vector<EFI_IPv4_ADDRESS> Two = {Ip("10.0.0.8"), Ip("10.0.0.9")};
  // The field still holds the long text, so the comparison also shows that the shorter one is
  // terminated.
  FormIpListToStr(Two.data(), Two.size(), Field.data());
  EXPECT_EQ(std::u16string(Field.data()), u"10.0.0.8 10.0.0.9");
  // The marker shows that an empty list leaves the field untouched, without even a terminator. A
  // caller must therefore clear the field beforehand if it wants empty text.
  Field[0] = u'#';
  FormIpListToStr(nullptr, 0, Field.data());
  EXPECT_EQ(Field[0], u'#') << "no address writes nothing";

  CHAR16 One[IP4_ADDRESS_TEXT_CHARS];
  EFI_IPv4_ADDRESS Widest = Ip("255.255.255.255");
  FormIpToStr(&Widest, One);
  EXPECT_EQ(std::u16string(One), u"255.255.255.255");
}

TEST_F(FormTextTest, MaskPrefixLengthIsZeroForHoles) {
  struct Case {
    const char *Mask;
    UINTN Expected;
  };
  for (const Case &C : std::vector<Case>{{"255.255.255.0", 24},
                                         {"255.255.255.255", 32},
                                         {"128.0.0.0", 1},
                                         {"255.255.254.0", 23},
                                         {"0.0.0.0", 0},
                                         {"255.0.255.0", 0},
                                         {"0.0.0.255", 0},
                                         {"255.255.255.253", 0}}) {
    EFI_IPv4_ADDRESS Mask = Ip(C.Mask);
    EXPECT_EQ(FormMaskPrefixLength(&Mask), C.Expected) << C.Mask;
  }
}

// ---- The page through HII ----------------------------------------------------------------------

std::u16string Hex(const void *Bytes, size_t Count) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Out;
  for (size_t Index = 0; Index < Count; ++Index) {
    uint8_t Byte = static_cast<const uint8_t *>(Bytes)[Index];
    Out += Digits[Byte >> 4];
    Out += Digits[Byte & 0xF];
  }
  return Out;
}

std::u16string NameHex(std::u16string_view Name) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Out;
  for (char16_t C : Name) {
    // A character is written as a number of four digits, most significant first, so 'I' becomes
    // 0049. Running the text through Hex would give 4900 on a little-endian machine and the name
    // would not match.
    for (int Shift = 12; Shift >= 0; Shift -= 4) Out += Digits[(C >> Shift) & 0xF];
  }
  return Out;
}

// Reaches the page in three ways: Extract and Route call its configuration access protocol
// directly, and OpenBrowser drives it with queued keys. SetUp finds the page and its protocol
// through the HII database and the handle database, as a browser would, and builds the header that
// requests must carry.
class FormTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    if (HasFatalFailure()) return;
    std::vector<EFI_HII_HANDLE> Lists = Host::FormPackageLists();
    ASSERT_EQ(Lists.size(), 1u) << "one page for the one NIC";
    PageHandle = Lists[0];
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr, &Count, &Handles),
              EFI_SUCCESS);
    // With exactly one provider in the whole world, the first handle must be the page's. The
    // handle buffer belongs to the caller and is freed after that handle is taken.
    ASSERT_EQ(Count, 1u);
    FormHandle = Handles[0];
    gBS->FreePool(Handles);
    ASSERT_EQ(gBS->HandleProtocol(FormHandle, &gEfiHiiConfigAccessProtocolGuid, reinterpret_cast<VOID **>(&Access)),
              EFI_SUCCESS);
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(FormHandle);
    ASSERT_NE(Path, nullptr);
    // GUID and path are hex in memory order, the name is hex by character, and the path includes
    // its end node.
    Header = u"GUID=" + Hex(&gIp4Config2NvDataGuid, sizeof(EFI_GUID)) + u"&NAME=" + NameHex(IP4_CONFIG2_VARSTORE_NAME) +
             u"&PATH=" + Hex(Path, GetDevicePathSize(Path));
  }
  void TearDown() override {
    // The browser session works on the page's package list, so it ends before the base fixture
    // takes the world down.
    Session.reset();
    ConfigFixture::TearDown();
  }

  // The whole record as ExtractConfig renders it.
  IP4_CONFIG2_IFR_NVDATA Extract() {
    IP4_CONFIG2_IFR_NVDATA Record;
    // If extraction yields no result, the caller gets a record full of EE bytes, which does not
    // pass for an empty or default one.
    std::memset(&Record, 0xEE, sizeof(Record));
    // Progress starts non-null so that the null expected below proves the call wrote it: with a
    // null request there is no string to point into.
    const CHAR16 *Progress = u"x";
    EFI_STRING Results = nullptr;
    EXPECT_EQ(Access->ExtractConfig(Access, nullptr, &Progress, &Results), EFI_SUCCESS);
    EXPECT_EQ(Progress, nullptr);
    if (Results == nullptr) return Record;
    std::u16string Text(Results);
    // The width is hexadecimal: 260 is 608, the size of the record. Searching backwards from
    // position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(Text.rfind(Header + u"&OFFSET=0&WIDTH=0000000000000260&VALUE=", 0), 0u) << Host::Utf16ToUtf8(Text);
    UINTN Size = sizeof(Record);
    std::memset(&Record, 0, sizeof(Record));
    EXPECT_EQ(Routing()->ConfigToBlock(Routing(), Results, reinterpret_cast<UINT8 *>(&Record), &Size, &Progress),
              EFI_SUCCESS);
    FreePool(Results);
    return Record;
  }
  // Hands Record to RouteConfig as the browser's save does.
  EFI_STATUS Route(const IP4_CONFIG2_IFR_NVDATA &Record) {
    // The request names the whole record, 0260 being 608 bytes. BlockToConfig then appends the
    // record's bytes as the VALUE that RouteConfig reads.
    std::u16string Request = Header + u"&OFFSET=0&WIDTH=0260";
    EFI_STRING Config = nullptr;
    const CHAR16 *Progress = nullptr;
    EXPECT_EQ(Routing()->BlockToConfig(Routing(), Request.c_str(), reinterpret_cast<const UINT8 *>(&Record),
                                       sizeof(Record), &Config, &Progress),
              EFI_SUCCESS);
    EFI_STATUS Status = Access->RouteConfig(Access, Config, &Progress);
    FreePool(Config);
    return Status;
  }
  static IP4_CONFIG2_IFR_NVDATA StaticRecord(const char16_t *Address, const char16_t *Mask, const char16_t *Gateway,
                                             const char16_t *Dns) {
    // Zeroing the record supplies the terminators, since copy on a string view writes none; the
    // limits of one less than the field keep the last character zero. EnableDhcpBox stays 0, which
    // makes the record a static one.
    IP4_CONFIG2_IFR_NVDATA Record{};
    Record.ConfiguredBox = 1;
    std::u16string_view(Address).copy(Record.AddressText, IP4_ADDRESS_TEXT_CHARS - 1);
    std::u16string_view(Mask).copy(Record.NetMaskText, IP4_ADDRESS_TEXT_CHARS - 1);
    std::u16string_view(Gateway).copy(Record.GatewayText, IP4_ADDRESS_TEXT_CHARS - 1);
    std::u16string_view(Dns).copy(Record.DnsServersText, IP4_DNS_TEXT_CHARS - 1);
    return Record;
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
    EFI_HII_CONFIG_ROUTING_PROTOCOL *R = nullptr;
    EXPECT_EQ(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&R)),
              EFI_SUCCESS);
    return R;
  }
  // Pop-ups shown since the last call, and whether each found its key.
  std::vector<std::string> PopUps() {
    // The console text is searched once for each message, so the result is grouped in the order of
    // the messages below and not in the order of appearance. Repeated pop-ups are counted
    // separately.
    std::vector<std::string> Shown;
    std::u16string Out = Platform().ConsoleOutput();
    for (const char16_t *Text :
         {u"Invalid IP address!", u"Invalid Subnet Mask!", u"Invalid Gateway!", u"Invalid Dns Server!"}) {
      for (size_t At = Out.find(Text); At != std::u16string::npos; At = Out.find(Text, At + 1)) {
        Shown.push_back(Host::Utf16ToUtf8(Text));
      }
    }
    // Clearing the output limits the next call to what is shown after this one.
    Platform().ClearConsoleOutput();
    // A key still pending means that fewer pop-ups waited than the test prepared for.
    EXPECT_EQ(Platform().PendingKeys(), 0u) << "every pop-up waited for its key";
    return Shown;
  }
  void KeysForPopUps(size_t Count) {
    // The keys must be queued before the action that raises the pop-ups, because a pop-up waits
    // for its key inside that call.
    for (size_t Index = 0; Index < Count; ++Index) Platform().QueueKeys({EFI_INPUT_KEY{SCAN_NULL, u'k'}});
  }
  Host::SetupBrowser &OpenBrowser() {
    Session = std::make_unique<Host::SetupBrowser>();
    EXPECT_EQ(Session->Open(PageHandle, &gIp4Config2NvDataGuid), EFI_SUCCESS);
    return *Session;
  }
  void Type(std::u16string_view Text) {
    for (char16_t C : Text) Platform().QueueKeys({EFI_INPUT_KEY{SCAN_NULL, C}});
  }
  // Replaces the text of the selected string question.
  void Edit(std::u16string_view Text, size_t OldLength) {
    // This only queues keys; nothing changes until the browser runs. OldLength must match the text
    // now in the question, since any character not erased would stay in front of the new text.
    Platform().QueueKeys({Enter});
    for (size_t Index = 0; Index < OldLength; ++Index) Platform().QueueKeys({EFI_INPUT_KEY{SCAN_NULL, CHAR_BACKSPACE}});
    Type(Text);
    Platform().QueueKeys({Enter});
  }
  // The rows of the form's body (between the rules), trailing blanks dropped.
  std::vector<std::u16string> Body() {
    std::vector<std::u16string> Lines = Session->RenderText();
    // Three lines of heading and four of footer surround the body, so the rendering must have at
    // least seven lines.
    std::vector<std::u16string> Rows(Lines.begin() + 3, Lines.end() - 4);
    while (!Rows.empty() && Rows.back().empty()) Rows.pop_back();
    return Rows;
  }
  static std::u16string Row(bool Selected, std::u16string_view Prompt, std::u16string_view Value = u"") {
    std::u16string Line = Selected ? u"> " : u"  ";
    Line += Prompt;
    if (!Value.empty()) {
      // Values start at column 40, counting the two characters of the selection mark; rows without
      // a value are not padded.
      Line.resize(40, u' ');
      Line += Value;
    }
    return Line;
  }

  static constexpr EFI_INPUT_KEY Enter{SCAN_NULL, CHAR_CARRIAGE_RETURN};
  static constexpr EFI_INPUT_KEY Space{SCAN_NULL, u' '};
  static constexpr EFI_INPUT_KEY Down{SCAN_DOWN, 0};
  EFI_HII_HANDLE PageHandle = nullptr;
  EFI_HANDLE FormHandle = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  std::u16string Header;
  std::unique_ptr<Host::SetupBrowser> Session;
};

// The forms package as registered, opcode by opcode: (opcode, length, opens a scope).
TEST_F(FormTest, PackagesAreRegisteredAsTabled) {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
            EFI_SUCCESS);
  UINTN Size = 0;
  // The call with size 0 only obtains the size needed, which the second call then fills.
  ASSERT_EQ(Database->ExportPackageLists(Database, PageHandle, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> List(Size);
  ASSERT_EQ(Database->ExportPackageLists(Database, PageHandle, &Size,
                                         reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())),
            EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(List.data(), &gIp4Config2NvDataGuid, sizeof(EFI_GUID)), 0);
  const uint8_t *Forms = nullptr;
  uint32_t FormsLength = 0;
  for (size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset + 4 <= List.size();) {
    // A package header is one 32-bit word with the length in the low 24 bits and the type in the
    // top 8.
    uint32_t Word;
    std::memcpy(&Word, List.data() + Offset, 4);
    if ((Word >> 24) == EFI_HII_PACKAGE_FORMS) {
      Forms = List.data() + Offset;
      FormsLength = Word & 0xFFFFFF;
    }
    // A length of zero would keep the loop at the same offset forever; the same guard stands in
    // the opcode loop.
    if ((Word & 0xFFFFFF) == 0) break;
    Offset += Word & 0xFFFFFF;
  }
  ASSERT_NE(Forms, nullptr);
  // The 312 bytes are the 4-byte package header plus the 308 bytes that the lengths tabled below
  // add up to.
  ASSERT_EQ(FormsLength, 312u);

  struct Op {
    uint8_t Code, Length;
    bool Scope;
  };
  const std::vector<Op> Expected = {
      {0x0E, 39, true}, {0x5F, 21, false}, {0x5F, 21, false}, {0x5C, 6, false}, {0x5C, 6, false}, {0x24, 45, false},
      {0x01, 6, true},  {0x06, 14, true},  {0x29, 2, false},  {0x0A, 2, true},  {0x12, 6, false}, {0x06, 14, true},
      {0x29, 2, false}, {0x29, 2, false},  {0x0A, 2, true},   {0x12, 6, true},  {0x12, 6, false}, {0x16, 2, false},
      {0x29, 2, false}, {0x1C, 16, true},  {0x29, 2, false},  {0x1C, 16, true}, {0x29, 2, false}, {0x1C, 16, true},
      {0x29, 2, false}, {0x1C, 16, true},  {0x29, 2, false},  {0x29, 2, false}, {0x02, 7, true},  {0x29, 2, false},
      {0x0C, 15, true}, {0x29, 2, false},  {0x29, 2, false},  {0x29, 2, false}};
  std::vector<Op> Found;
  std::vector<const uint8_t *> Strings;
  for (uint32_t Offset = 4; Offset < FormsLength;) {
    const uint8_t *Code = Forms + Offset;
    // The second byte holds the length in its low seven bits and the scope flag in the top one: A7
    // is length 39 with a scope.
    Found.push_back({Code[0], uint8_t(Code[1] & 0x7F), (Code[1] & 0x80) != 0});
    if (Code[0] == EFI_IFR_STRING_OP) Strings.push_back(Code);
    if ((Code[1] & 0x7F) == 0) break;
    Offset += Code[1] & 0x7F;
  }
  // Fatal, because the loop below indexes both lists by the same position.
  ASSERT_EQ(Found.size(), Expected.size());
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    EXPECT_EQ(Found[Index].Code, Expected[Index].Code) << "opcode " << Index;
    EXPECT_EQ(Found[Index].Length, Expected[Index].Length) << "opcode " << Index;
    EXPECT_EQ(Found[Index].Scope, Expected[Index].Scope) << "opcode " << Index;
  }
  // The string questions: id, offset, flags, minimum and maximum.
  const uint16_t Offsets[] = {2, 34, 66, 98};
  // The offsets follow from the record: two one-byte boxes, then three texts of 32 bytes, which is
  // 16 characters. A maximum of 15 leaves room for the terminator.
  const uint8_t Maxima[] = {15, 15, 15, 255};
  ASSERT_EQ(Strings.size(), 4u);
  for (size_t Index = 0; Index < 4; ++Index) {
    const uint8_t *S = Strings[Index];
    // Multi-byte fields are put together from single bytes, low byte first, as the opcodes are
    // packed and not aligned. The four questions have the ids 0x102 to 0x105.
    EXPECT_EQ(S[6] | S[7] << 8, 0x102 + int(Index));
    EXPECT_EQ(S[8] | S[9] << 8, 1) << "varstore 1";
    EXPECT_EQ(S[10] | S[11] << 8, Offsets[Index]);
    EXPECT_EQ(S[12], EFI_IFR_FLAG_CALLBACK);
    EXPECT_EQ(S[13], 7);
    EXPECT_EQ(S[14], Maxima[Index]);
  }
  // Skips the package header and the first five opcodes, 97 bytes in all, to the sixth. Its length
  // of 45 is 22 fixed bytes, the 22 characters of the name and a terminator.
  const uint8_t *VarStore = Forms + 4 + 39 + 21 + 21 + 6 + 6;
  ASSERT_EQ(VarStore[0], EFI_IFR_VARSTORE_OP);
  EXPECT_EQ(VarStore[20] | VarStore[21] << 8, 608);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(VarStore + 22)), "IP4_CONFIG2_IFR_NVDATA");

  auto String = [&](EFI_STRING_ID Id) {
    EFI_STRING S = HiiGetString(PageHandle, Id, "en-US");
    std::u16string Text = S != nullptr ? S : u"<none>";
    FreePool(S);
    return Text;
  };
  EXPECT_EQ(String(2), u"IPv4 Network Configuration");
  EXPECT_EQ(String(3), u"Configure network parameters. (MAC:020000000001)");
  EXPECT_EQ(String(5), u"MAC:020000000001");
  EXPECT_EQ(String(9), u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n");
  EXPECT_EQ(String(16), u"Save Changes and Exit");
}

TEST_F(FormTest, FormHandleIsAChildOfTheControllerWithItsOwnPath) {
  const EFI_DEVICE_PATH_PROTOCOL *NicPath = Nic->DevicePath();
  const EFI_DEVICE_PATH_PROTOCOL *Form = DevicePathFromHandle(FormHandle);
  // The 4 bytes taken off are the end node, which moves behind the page's own node when the path
  // is extended.
  size_t NicSize = GetDevicePathSize(NicPath) - 4;
  // The added vendor node has 20 bytes, a 4-byte header and a 16-byte GUID, and a new end node of
  // 4 follows.
  ASSERT_EQ(GetDevicePathSize(Form), NicSize + 20 + 4);
  EXPECT_EQ(std::memcmp(NicPath, Form, NicSize), 0) << "the controller's path comes first";
  const uint8_t *Vendor = reinterpret_cast<const uint8_t *>(Form) + NicSize;
  EXPECT_EQ((std::vector<uint8_t>{Vendor[0], Vendor[1], Vendor[2], Vendor[3]}),
            (std::vector<uint8_t>{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0}));
  EXPECT_EQ(std::memcmp(Vendor + 4, &gIp4Config2FormDevicePathGuid, 16), 0);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(
      gBS->OpenProtocolInformation(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid, &Entries, &Count),
      EFI_SUCCESS);
  bool Child = false;
  for (UINTN Index = 0; Index < Count; ++Index) {
    // What makes the page a child of the NIC is this open record on the service binding, held in
    // the form handle's name.
    if (Entries[Index].ControllerHandle == FormHandle &&
        Entries[Index].Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) {
      Child = true;
    }
  }
  gBS->FreePool(Entries);
  EXPECT_TRUE(Child);
}

TEST_F(FormTest, ExtractConfigShowsWhatIsInstalled) {
  IP4_CONFIG2_IFR_NVDATA Record = Extract();
  EXPECT_EQ(Record.ConfiguredBox, 0) << "fresh: DHCP with no lease yet";
  EXPECT_EQ(Record.EnableDhcpBox, 0);

  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual("192.168.10.12", "255.255.255.0"), EFI_SUCCESS);
  Record = Extract();
  EXPECT_EQ(Record.ConfiguredBox, 1);
  // The address is installed and ConfiguredBox is 1, but the texts are filled in only once a
  // gateway is present too.
  EXPECT_EQ(std::u16string(Record.AddressText), u"") << "without a gateway the texts stay empty";

  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.10.1"}), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"192.168.10.8", "192.168.10.9"}), EFI_SUCCESS);
  Record = Extract();
  EXPECT_EQ(Record.ConfiguredBox, 1);
  EXPECT_EQ(Record.EnableDhcpBox, 0);
  EXPECT_EQ(std::u16string(Record.AddressText), u"192.168.10.12");
  EXPECT_EQ(std::u16string(Record.NetMaskText), u"255.255.255.0");
  EXPECT_EQ(std::u16string(Record.GatewayText), u"192.168.10.1");
  EXPECT_EQ(std::u16string(Record.DnsServersText), u"192.168.10.8 192.168.10.9");

  // A request for part of the record renders only that part.
  std::u16string Request = Header + u"&OFFSET=0&WIDTH=0002";
  const CHAR16 *Progress = nullptr;
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Access->ExtractConfig(Access, Request.c_str(), &Progress, &Results), EFI_SUCCESS);
  // The two boxes are rendered as one little-endian number: Configured is the low byte and Enable
  // DHCP the high one, so 0001 means configured and static.
  EXPECT_EQ(std::u16string(Results), Request + u"&VALUE=0001");
  // Progress points into the caller's own string, at its terminator when everything was processed,
  // so the request must outlive the check.
  EXPECT_EQ(Progress, Request.c_str() + Request.size());
  FreePool(Results);

  // A bare header asks for everything; Progress ends at its terminating zero.
  ASSERT_EQ(Access->ExtractConfig(Access, Header.c_str(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Results).rfind(Header + u"&OFFSET=0&WIDTH=0000000000000260&VALUE=", 0), 0u);
  EXPECT_EQ(Progress, Header.c_str() + Header.size());
  FreePool(Results);
}

TEST_F(FormTest, ExtractConfigAfterALeaseShowsDhcp) {
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  ASSERT_NE(CreateIp4Child(&Ip4), nullptr);
  ASSERT_EQ(ConfigureDefault(Ip4), EFI_NO_MAPPING);
  ASSERT_TRUE(WaitConfigured());
  IP4_CONFIG2_IFR_NVDATA Record = Extract();
  EXPECT_EQ(Record.ConfiguredBox, 1);
  EXPECT_EQ(Record.EnableDhcpBox, 1);
  // The leased address is not shown: with DHCP on, the text fields stay empty.
  EXPECT_EQ(std::u16string(Record.AddressText), u"");
}

// The storage name is one character longer than the real one, so comparing only a prefix would
// wrongly accept it. Progress at the start of the string says that nothing of it was processed.
TEST_F(FormTest, RequestsForOtherStoragesAreNotOurs) {
  std::u16string Other = u"GUID=" + Hex(&gIp4Config2NvDataGuid, sizeof(EFI_GUID)) + u"&NAME=" +
                         NameHex(u"IP4_CONFIG2_IFR_NVDATAX") + u"&PATH=00";
  const CHAR16 *Progress = nullptr;
  EFI_STRING Results = nullptr;
  EXPECT_EQ(Access->ExtractConfig(Access, Other.c_str(), &Progress, &Results), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, Other.c_str());
  EXPECT_EQ(Access->RouteConfig(Access, Other.c_str(), &Progress), EFI_NOT_FOUND);
  EXPECT_EQ(Progress, Other.c_str());
  EXPECT_EQ(Access->ExtractConfig(Access, nullptr, nullptr, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->RouteConfig(Access, nullptr, &Progress), EFI_INVALID_PARAMETER);

  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_IFR_TYPE_VALUE Value{};
  for (EFI_BROWSER_ACTION Action : {EFI_BROWSER_ACTION_CHANGING, EFI_BROWSER_ACTION_FORM_OPEN,
                                    EFI_BROWSER_ACTION_RETRIEVE, EFI_BROWSER_ACTION_SUBMITTED}) {
    EXPECT_EQ(Access->Callback(Access, Action, KEY_LOCAL_IP, EFI_IFR_TYPE_STRING, &Value, &Request), EFI_UNSUPPORTED)
        << "action " << Action;
  }
  // CHANGED is the one action here that is handled, but this question needs the values a browser
  // is holding, and no session is open.
  EXPECT_EQ(Access->Callback(Access, EFI_BROWSER_ACTION_CHANGED, KEY_ENABLE, EFI_IFR_TYPE_BOOLEAN, &Value, &Request),
            EFI_NOT_FOUND)
      << "no browser holds the page's values";
}

// The order is policy, manual address, gateway, DNS. A failure at one item stops the save without
// undoing the earlier ones, so static policy and address remain in force here while the DNS
// servers are never set.
TEST_F(FormTest, SaveAppliesInOrderAndStopsAtTheGateway) {
  ASSERT_EQ(Route(StaticRecord(u"192.168.10.12", u"255.255.255.0", u"0.0.0.0", u"192.168.10.8")), EFI_INVALID_PARAMETER)
      << "0.0.0.0 passes the page's checks but not the gateway item's";
  // No key was queued, since this failure comes from setting the item and not from the page's own
  // checks, which are what raise pop-ups.
  EXPECT_EQ(PopUps(), std::vector<std::string>{});
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Data, ManualBytes("192.168.10.12", "255.255.255.0"));
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer).Status, EFI_NOT_FOUND) << "not reached";
  EXPECT_EQ(Interface().Station, "192.168.10.12");

  ASSERT_EQ(Route(StaticRecord(u"192.168.10.12", u"255.255.255.0", u"192.168.10.1", u"192.168.10.8 192.168.10.9")),
            EFI_SUCCESS);
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeGateway).Data), std::vector<std::string>{"192.168.10.1"});
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeDnsServer).Data),
            (std::vector<std::string>{"192.168.10.8", "192.168.10.9"}));
}

// Two kinds of bad DNS text are told apart. A list that cannot be parsed raises the pop-up but the
// save goes on without it; a list that parses to an unusable address, here a multicast one,
// refuses the whole save.
TEST_F(FormTest, DnsListThatDoesNotParseOnlyWarns) {
  ASSERT_EQ(Route(StaticRecord(u"192.168.10.12", u"255.255.255.0", u"192.168.10.1", u"192.168.10.8")), EFI_SUCCESS);
  KeysForPopUps(1);
  EXPECT_EQ(Route(StaticRecord(u"192.168.10.20", u"255.255.255.0", u"192.168.10.2", u"192.168.10.8,192.168.10.9")),
            EFI_SUCCESS);
  EXPECT_EQ(PopUps(), std::vector<std::string>{"Invalid Dns Server!"});
  EXPECT_EQ(Interface().Station, "192.168.10.20") << "the rest is applied";
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeGateway).Data), std::vector<std::string>{"192.168.10.2"});
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeDnsServer).Data), std::vector<std::string>{"192.168.10.8"})
      << "the DNS servers stay as they were";

  // Addresses that parse but are no unicast hosts are refused outright.
  KeysForPopUps(1);
  EXPECT_EQ(Route(StaticRecord(u"192.168.10.30", u"255.255.255.0", u"192.168.10.2", u"224.0.0.1")),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(PopUps(), std::vector<std::string>{"Invalid Dns Server!"});
  // The station is still .20 and not .30, so the refusal came before anything was applied.
  EXPECT_EQ(Interface().Station, "192.168.10.20");
}

TEST_F(FormTest, InvalidTextsAreRefusedWithTheirPopUp) {
  struct Case {
    IP4_CONFIG2_IFR_NVDATA Record;
    const char *PopUp;
  };
  for (const Case &C :
       std::vector<Case>{{StaticRecord(u"224.0.0.1", u"255.255.255.0", u"0.0.0.0", u""), "Invalid IP address!"},
                         {StaticRecord(u"10.255.255.255", u"255.255.255.0", u"0.0.0.0", u""), "Invalid IP address!"},
                         {StaticRecord(u"192.168.10.12", u"255.0.255.0", u"0.0.0.0", u""), "Invalid Subnet Mask!"},
                         {StaticRecord(u"192.168.10.12", u"255.255.255.0", u"192.168.10.255", u""), "Invalid Gateway!"},
                         {StaticRecord(u"192.168.10.12", u"255.255.255.0", u"192.168.10", u""), "Invalid Gateway!"}}) {
    KeysForPopUps(1);
    EXPECT_EQ(Route(C.Record), EFI_INVALID_PARAMETER) << C.PopUp;
    EXPECT_EQ(PopUps(), std::vector<std::string>{C.PopUp});
  }
  // The policy is still DHCP although these records ask for static, so the checks run before the
  // first item is set.
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{1, 0, 0, 0})) << "nothing was applied";

  // Mask 0.0.0.0 is accepted by the page.
  ASSERT_EQ(Route(StaticRecord(u"10.1.1.1", u"0.0.0.0", u"10.1.1.254", u"")), EFI_SUCCESS);
  // The prefix length of this mask is 0, as it is for one with a hole, yet only the hole is
  // refused.
  EXPECT_EQ(Interface().Mask, "0.0.0.0");
}

TEST_F(FormTest, UncheckedConfiguredChangesNothingAndDhcpSetsOnlyThePolicy) {
  ASSERT_EQ(Route(StaticRecord(u"192.168.10.12", u"255.255.255.0", u"192.168.10.1", u"192.168.10.8")), EFI_SUCCESS);
  // Comparing the stored variable byte for byte catches a write that the interface alone would not
  // show.
  std::vector<uint8_t> Saved = Variable();
  IP4_CONFIG2_IFR_NVDATA Unchecked = StaticRecord(u"10.1.1.1", u"255.0.0.0", u"10.1.1.254", u"");
  // An unchecked Configured box outweighs everything else in the record, including the DHCP box,
  // which is set here on purpose.
  Unchecked.ConfiguredBox = 0;
  Unchecked.EnableDhcpBox = 1;
  EXPECT_EQ(Route(Unchecked), EFI_SUCCESS);
  EXPECT_EQ(Variable(), Saved);
  EXPECT_EQ(Interface().Station, "192.168.10.12");

  IP4_CONFIG2_IFR_NVDATA Dhcp = StaticRecord(u"10.1.1.1", u"bad", u"bad", u"bad");
  Dhcp.EnableDhcpBox = 1;
  EXPECT_EQ(Route(Dhcp), EFI_SUCCESS) << "under DHCP the texts are not looked at";
  EXPECT_EQ(PopUps(), std::vector<std::string>{});
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{1, 0, 0, 0}));
  // Moving to DHCP drops the manual address, gateway and DNS servers saved at the start, so they
  // do not return with a later switch to static.
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(Get(Type).Status, EFI_NOT_FOUND) << "data type " << Type;
  }
}

// A person's session: the page after a lease, switched to a static address and saved.
TEST_F(FormTest, BrowserSessionSwitchesToStaticAndSaves) {
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  ASSERT_NE(CreateIp4Child(&Ip4), nullptr);
  ASSERT_EQ(ConfigureDefault(Ip4), EFI_NO_MAPPING);
  ASSERT_TRUE(WaitConfigured());

  Host::SetupBrowser &B = OpenBrowser();
  std::vector<std::u16string> Lines = B.RenderText();
  EXPECT_EQ(Lines[0], u"IPv4 Network Configuration");
  // While Enable DHCP is checked the address questions are suppressed, leaving only the two boxes
  // and the save row.
  EXPECT_EQ(Body(), (std::vector<std::u16string>{Row(true, u"Configured", u"[X]"), Row(false, u"Enable DHCP", u"[X]"),
                                                 u"", Row(false, u"Save Changes and Exit")}));

  Platform().QueueKeys({Down, Space});
  B.Run();
  // Clearing the box reveals the four questions. They are empty because the leased values are not
  // carried over as a starting point.
  EXPECT_EQ(Body(),
            (std::vector<std::u16string>{Row(false, u"Configured", u"[X]"), Row(true, u"Enable DHCP", u"[ ]"),
                                         Row(false, u"Local IP Address", u"[]"), Row(false, u"Local NetMask", u"[]"),
                                         Row(false, u"Local Gateway", u"[]"), Row(false, u"Local DNS Servers", u"[]"),
                                         u"", Row(false, u"Save Changes and Exit")}));

  // A mask with a hole is refused at once; the pop-up takes the next key.
  Platform().QueueKeys({Down});
  Edit(u"192.0.2.50", 0);
  Platform().QueueKeys({Down});
  Edit(u"255.0.255.0", 0);
  // This key follows the Enter that ends the edit, so the pop-up takes it and it does not reach
  // the form.
  KeysForPopUps(1);
  B.Run();
  EXPECT_EQ(PopUps(), std::vector<std::string>{"Invalid Subnet Mask!"});
  EXPECT_EQ(B.QuestionText(KEY_SUBNET_MASK), u"");
  // The refused text was thrown away and the selection is still on the mask, so the second attempt
  // has nothing to erase and needs no Down.
  Edit(u"255.255.255.0", 0);
  Platform().QueueKeys({Down});
  Edit(u"192.0.2.1", 0);
  B.Run();
  EXPECT_EQ(B.QuestionText(KEY_LOCAL_IP), u"192.0.2.50");
  EXPECT_EQ(B.QuestionText(KEY_GATE_WAY), u"192.0.2.1");
  // The edits so far live only in the browser; the driver keeps its DHCP policy until the page is
  // submitted.
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{1, 0, 0, 0})) << "nothing applied yet";

  // From the gateway the first Down reaches the DNS servers, left empty, and the second the save
  // row; the blank line between them is not a stop.
  Platform().QueueKeys({Down, Down, Enter});
  EXPECT_EQ(B.Run(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_FALSE(B.IsOpen());
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Data, ManualBytes("192.0.2.50", "255.255.255.0"));
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeGateway).Data), std::vector<std::string>{"192.0.2.1"});
  InterfaceView View = Interface();
  EXPECT_EQ(View.Station, "192.0.2.50");
  EXPECT_EQ(View.Routes,
            (std::vector<std::string>{"192.0.2.0/255.255.255.0 via 0.0.0.0", "0.0.0.0/0.0.0.0 via 192.0.2.1"}));
  EXPECT_EQ(Service()->State, Ip4ServiceState::Configured);
}

}  // namespace
}  // namespace ConfigTest
