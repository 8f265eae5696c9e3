// EFI_HII_CONFIG_ROUTING_PROTOCOL of the HII driver (block conversions, routing by PATH,
// export, alternative configurations) and EFI_FORM_BROWSER2_PROTOCOL.BrowserCallback over a
// lent browser storage, with the runtime library's HiiGetBrowserData.
#include "HiiTestSupport.h"
#include "Runtime/HiiBrowserData.h"
#include "Runtime/Print.h"

namespace HiiTesting {
namespace {

// VendorA and VendorB give the test drivers their device paths; no driver here is created with
// VendorNone, so a header built from it parses but cannot be routed.
constexpr EFI_GUID VendorA = {0x0a0a0a0a, 0x1111, 0x4111, {0x81, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}};
constexpr EFI_GUID VendorB = {0x0b0b0b0b, 0x2222, 0x4222, {0x82, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22}};
constexpr EFI_GUID VendorNone = {0x0c0c0c0c, 0x3333, 0x4333, {0x83, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}};
constexpr EFI_GUID StoreGuid = {0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};

// Where a Progress pointer landed, as an index into Text (-1 for null, -2 outside Text).
long At(const std::u16string &Text, const CHAR16 *Progress) {
  // The NUL at size() counts as inside Text, so a string parsed to its end gives size().
  if (Progress == nullptr) return -1;
  if (Progress < Text.c_str() || Progress > Text.c_str() + Text.size()) return -2;
  return long(Progress - Text.c_str());
}

class HiiConfigTest : public HiiTest {
 protected:
  const std::u16string Header = ConfigHeader(StoreGuid, u"Store", VendorPath(VendorNone));

  // Config starts as null so that the error branch can show that a refused request hands out no
  // string.
  std::pair<EFI_STATUS, std::u16string> ToConfig(const std::u16string &Request, const Bytes &Block, long *Where) {
    EFI_STRING Config = nullptr;
    const CHAR16 *Progress = nullptr;
    EFI_STATUS Status = Routing->BlockToConfig(Routing, Request.c_str(), Block.data(), Block.size(), &Config, &Progress);
    *Where = At(Request, Progress);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Config, nullptr);
      return {Status, u""};
    }
    return {Status, Take(Config)};
  }

  // Size goes in as the length of Block. It comes back as the index of the highest byte written on
  // success, but as the length needed on EFI_BUFFER_TOO_SMALL, so reusing the variable means
  // setting it again.
  EFI_STATUS ToBlock(const std::u16string &Resp, Bytes &Block, UINTN *Size, long *Where) {
    const CHAR16 *Progress = nullptr;
    EFI_STATUS Status = Routing->ConfigToBlock(Routing, Resp.c_str(), Block.data(), Size, &Progress);
    *Where = At(Resp, Progress);
    return Status;
  }
};

TEST_F(HiiConfigTest, BlockToConfigWritesEachItemAsALittleEndianNumber) {
  const Bytes Block = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  long Where = 0;
  // Items are answered in request order, and numbers are echoed as written, so 0002 keeps its
  // zeros. Width 4 at offset 2 reads 02 03 04 05 and prints the highest byte first: 05040302.
  const std::u16string Request = Header + u"&OFFSET=3&WIDTH=1&OFFSET=0&WIDTH=2&OFFSET=0002&WIDTH=4";
  auto [Status, Config] = ToConfig(Request, Block, &Where);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Narrow(Config),
            Narrow(Header + u"&OFFSET=3&WIDTH=1&VALUE=03&OFFSET=0&WIDTH=2&VALUE=0100&OFFSET=0002&WIDTH=4&VALUE=05040302"));
  EXPECT_EQ(Where, long(Request.size())) << "Progress ends at the NUL";

  auto [HeaderStatus, Echo] = ToConfig(Header, Block, &Where);
  EXPECT_EQ(HeaderStatus, EFI_SUCCESS);
  EXPECT_EQ(Echo, Header) << "a bare header is echoed";
}

TEST_F(HiiConfigTest, ConfigToBlockChangesOnlyTheNamedBytes) {
  Bytes Block = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  UINTN Size = Block.size();
  long Where = 0;
  // Short values are filled up with zeros: 7 becomes 07. AA55 is a number, so its low byte 55 goes
  // to offset 0.
  const std::u16string Resp = Header + u"&OFFSET=3&WIDTH=1&VALUE=7&OFFSET=0&WIDTH=2&VALUE=AA55";
  EXPECT_EQ(ToBlock(Resp, Block, &Size, &Where), EFI_SUCCESS);
  EXPECT_EQ(Block, (Bytes{0x55, 0xAA, 0x02, 0x07, 0x04, 0x05}));
  EXPECT_EQ(Size, 3u) << "the index of the highest byte written";
  EXPECT_EQ(Where, long(Resp.size()));

  // A body without a routing header is accepted too, with or without its first ampersand.
  struct Body {
    const char *Name;
    std::u16string Text;
  } Bodies[] = {{"Bare", u"OFFSET=1&WIDTH=2&VALUE=beef"}, {"LeadingAmpersand", u"&OFFSET=1&WIDTH=2&VALUE=beef"}};
  for (const Body &B : Bodies) {
    SCOPED_TRACE(B.Name);
    Bytes Target(4, 0);
    Size = Target.size();
    EXPECT_EQ(ToBlock(B.Text, Target, &Size, &Where), EFI_SUCCESS);
    EXPECT_EQ(Target, (Bytes{0x00, 0xEF, 0xBE, 0x00}));
  }
}

TEST_F(HiiConfigTest, BlockAndConfigRoundTrip) {
  Bytes Block(40);
  // 37 is odd, so the 40 bytes all differ, and none is zero: a misplaced byte or one left at the
  // zero fill of Copy shows up.
  for (size_t I = 0; I < Block.size(); ++I) Block[I] = uint8_t(0x5A ^ (I * 37));
  // Items are hexadecimal, Ranges decimal: WIDTH=28 is 40 bytes and OFFSET=27 is byte 39. The
  // overlapping items cover 2 to 7 and 4 to 9, together 8 bytes from offset 2.
  struct Case {
    const char *Name;
    std::u16string Items;
    std::vector<std::pair<size_t, size_t>> Ranges;
  } Cases[] = {
      {"Whole", u"&OFFSET=0&WIDTH=28", {{0, 40}}},
      {"Scattered", u"&OFFSET=1&WIDTH=1&OFFSET=8&WIDTH=8&OFFSET=27&WIDTH=1", {{1, 1}, {8, 8}, {39, 1}}},
      {"Overlapping", u"&OFFSET=2&WIDTH=6&OFFSET=4&WIDTH=6", {{2, 8}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    long Where = 0;
    auto [Status, Config] = ToConfig(Header + C.Items, Block, &Where);
    ASSERT_EQ(Status, EFI_SUCCESS);
    Bytes Copy(Block.size(), 0);
    UINTN Size = Copy.size();
    ASSERT_EQ(ToBlock(Config, Copy, &Size, &Where), EFI_SUCCESS);
    Bytes Expected(Block.size(), 0);
    // Bytes outside the requested ranges must keep the zero fill, which shows that no item wrote
    // too far.
    for (auto [Offset, Width] : C.Ranges) std::copy_n(Block.begin() + Offset, Width, Expected.begin() + Offset);
    EXPECT_EQ(Copy, Expected);
  }
}

TEST_F(HiiConfigTest, MalformedStringsStopWithProgressAtTheFault) {
  const Bytes Block(6, 0x11);
  // &OFFSET=0&WIDTH=1 has 17 characters and &VALUE=1 adds 8, so H + 17 and H + 25 are the
  // ampersand behind a complete first item, while H is the start of a faulty first one.
  const size_t H = Header.size();
  // A bad header is EFI_NOT_FOUND at index 0, a bad item EFI_INVALID_PARAMETER at that item.
  // BeyondTheBlock is well formed but would read offsets 5 and 6 of a 6 byte block, hence
  // EFI_DEVICE_ERROR.
  struct Case {
    const char *Name;
    std::u16string Text;
    EFI_STATUS Status;
    long Where;
  } ToConfigCases[] = {
      {"Empty", u"", EFI_NOT_FOUND, 0},
      {"NoHeader", u"OFFSET=0&WIDTH=1", EFI_NOT_FOUND, 0},
      {"ShortGuid", u"GUID=1234&NAME=0041&PATH=7fff0400", EFI_NOT_FOUND, 0},
      {"OddPath", u"GUID=" + std::u16string(32, u'0') + u"&NAME=0041&PATH=7fff040", EFI_NOT_FOUND, 0},
      {"NotABlockName", Header + u"&OFFSET=0&WIDTH=1&FOO=1", EFI_INVALID_PARAMETER, long(H + 17)},
      {"ZeroWidth", Header + u"&OFFSET=0&WIDTH=0", EFI_INVALID_PARAMETER, long(H)},
      {"OffsetWithoutDigits", Header + u"&OFFSET=&WIDTH=1", EFI_INVALID_PARAMETER, long(H)},
      {"EmptyElement", Header + u"&OFFSET=0&WIDTH=1&&OFFSET=1&WIDTH=1", EFI_INVALID_PARAMETER, long(H + 17)},
      {"BeyondTheBlock", Header + u"&OFFSET=1&WIDTH=1&OFFSET=5&WIDTH=2", EFI_DEVICE_ERROR, long(H + 17)},
  };
  for (const Case &C : ToConfigCases) {
    SCOPED_TRACE(std::string("BlockToConfig ") + C.Name);
    long Where = 0;
    EXPECT_EQ(ToConfig(C.Text, Block, &Where).first, C.Status);
    EXPECT_EQ(Where, C.Where);
  }

  // ValueTooLong is hexadecimal 100, which does not fit one byte. In ForeignPair the first item is
  // complete, yet its value must not reach the block once the later pair is refused.
  Case ToBlockCases[] = {
      {"ValueTooLong", Header + u"&OFFSET=0&WIDTH=1&VALUE=100", EFI_INVALID_PARAMETER, long(H)},
      {"NoValue", Header + u"&OFFSET=0&WIDTH=1", EFI_INVALID_PARAMETER, long(H)},
      {"ValueNotHex", Header + u"&OFFSET=0&WIDTH=1&VALUE=zz", EFI_INVALID_PARAMETER, long(H)},
      {"ForeignPair", Header + u"&OFFSET=1&WIDTH=1&VALUE=1&NAME=0041", EFI_INVALID_PARAMETER, long(H + 25)},
      {"BadHeader", u"GUID=xyz&OFFSET=0&WIDTH=1&VALUE=1", EFI_NOT_FOUND, 0},
      {"BareItemAfterHeader", Header + u"OFFSET=0&WIDTH=1&VALUE=1", EFI_NOT_FOUND, 0},
  };
  for (const Case &C : ToBlockCases) {
    SCOPED_TRACE(std::string("ConfigToBlock ") + C.Name);
    Bytes Target = Block;
    UINTN Size = Target.size();
    long Where = 0;
    EXPECT_EQ(ToBlock(C.Text, Target, &Size, &Where), C.Status);
    EXPECT_EQ(Where, C.Where);
    EXPECT_EQ(Target, Block) << "a refused string changes no byte";
  }

  // A bare header converts with a real block, so the first call is refused for its missing block
  // alone.
  EFI_STRING Config = nullptr;
  const CHAR16 *Progress = nullptr;
  EXPECT_EQ(Routing->BlockToConfig(Routing, Header.c_str(), nullptr, 0, &Config, &Progress), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->BlockToConfig(Routing, nullptr, Block.data(), 6, &Config, &Progress), EFI_INVALID_PARAMETER);
  UINTN Size = 4;
  EXPECT_EQ(Routing->ConfigToBlock(Routing, Header.c_str(), nullptr, &Size, &Progress), EFI_INVALID_PARAMETER);
}

TEST_F(HiiConfigTest, SmallBlockGetsTheSizeNeededAndAltConfigEndsTheValues) {
  Bytes Block(6, 0x11);
  UINTN Size = Block.size();
  long Where = 0;
  // The second item ends at 8 + 2 = 10, past the 6 bytes given. Size reports that length, and even
  // the first item, which would fit, is not written.
  EXPECT_EQ(ToBlock(Header + u"&OFFSET=1&WIDTH=1&VALUE=2&OFFSET=8&WIDTH=2&VALUE=1", Block, &Size, &Where),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 10u);
  EXPECT_EQ(Block, Bytes(6, 0x11));
  Size = 0;
  EXPECT_EQ(ToBlock(Header + u"&OFFSET=0&WIDTH=2&VALUE=1", Block, &Size, &Where), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2u) << "a zero size asks for the size";

  // Pairs after ALTCFG belong to an alternative, so offset 1 keeps 0x11. Stopping there is a
  // success, 25 characters behind the header.
  const std::u16string Alt = Header + u"&OFFSET=0&WIDTH=1&VALUE=9&ALTCFG=0000&OFFSET=1&WIDTH=1&VALUE=8";
  Size = Block.size();
  EXPECT_EQ(ToBlock(Alt, Block, &Size, &Where), EFI_SUCCESS);
  EXPECT_EQ(Block, (Bytes{0x09, 0x11, 0x11, 0x11, 0x11, 0x11}));
  EXPECT_EQ(Where, long(Header.size() + 25)) << "stops at &ALTCFG=";
}

TEST_F(HiiConfigTest, ExtractAndRouteReachTheDriverWhosePathIsNamed) {
  TestConfigDriver A(VendorA, StoreGuid, u"Alpha", 4);
  TestConfigDriver B(VendorB, StoreGuid, u"Beta", 2);
  A.Block = {0x11, 0x22, 0x33, 0x44};
  B.Block = {0x01, 0x02};

  // Bytes 1 and 2 of A are 22 33, which read as the number 3322. Both drivers share the store
  // GUID, so the GUID alone cannot select the driver.
  const std::u16string Request = A.Header() + u"&OFFSET=1&WIDTH=2";
  const CHAR16 *Progress = nullptr;
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Routing->ExtractConfig(Routing, Request.c_str(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Take(Results)), Narrow(A.Header() + u"&OFFSET=1&WIDTH=2&VALUE=3322"));
  EXPECT_EQ(At(Request, Progress), long(Request.size()));
  EXPECT_EQ(A.ExtractRequests, std::vector<std::u16string>{Request});
  EXPECT_TRUE(B.ExtractRequests.empty());

  // The router has to split the two sections, ask A and B separately and join the answers in
  // request order.
  const std::u16string Both = A.Header() + u"&OFFSET=0&WIDTH=1&" + B.Header() + u"&OFFSET=1&WIDTH=1";
  ASSERT_EQ(Routing->ExtractConfig(Routing, Both.c_str(), &Progress, &Results), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Take(Results)),
            Narrow(A.Header() + u"&OFFSET=0&WIDTH=1&VALUE=11&" + B.Header() + u"&OFFSET=1&WIDTH=1&VALUE=02"));

  const std::u16string Config = B.Header() + u"&OFFSET=0&WIDTH=2&VALUE=beef";
  ASSERT_EQ(Routing->RouteConfig(Routing, Config.c_str(), &Progress), EFI_SUCCESS);
  EXPECT_EQ(B.Block, (Bytes{0xEF, 0xBE}));
  EXPECT_EQ(A.Block, (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(B.RoutedConfigs, std::vector<std::u16string>{Config}) << "each driver sees only its own section";
  EXPECT_TRUE(A.RoutedConfigs.empty());
}

TEST_F(HiiConfigTest, RoutingFailuresPointAtTheSectionOrTheDriversFault) {
  TestConfigDriver A(VendorA, StoreGuid, u"Alpha", 4);
  // Nobody repeats the GUID and name of A and differs only in the path, so matching without the
  // path would deliver the string to A.
  const std::u16string Nobody = ConfigHeader(StoreGuid, u"Alpha", VendorPath(VendorNone));
  // The VALUE=1 item has 25 characters: DriverRefusesAPair stops at the ampersand before BAD, and
  // SecondSectionHasNoDriver one further, behind the joining ampersand. A missing header is
  // EFI_INVALID_PARAMETER here, unlike in the block conversions.
  struct Case {
    const char *Name;
    std::u16string Text;
    EFI_STATUS Status;
    long Where;
  } Cases[] = {
      {"NoDriverOnPath", Nobody + u"&OFFSET=0&WIDTH=1&VALUE=1", EFI_NOT_FOUND, 0},
      {"SecondSectionHasNoDriver", A.Header() + u"&OFFSET=0&WIDTH=1&VALUE=1&" + Nobody + u"&OFFSET=0&WIDTH=1&VALUE=1",
       EFI_NOT_FOUND, long(A.Header().size() + 26)},
      {"NotAHeader", u"OFFSET=0&WIDTH=1&VALUE=1", EFI_INVALID_PARAMETER, 0},
      {"DriverRefusesAPair", A.Header() + u"&OFFSET=0&WIDTH=1&VALUE=1&BAD=1", EFI_INVALID_PARAMETER,
       long(A.Header().size() + 25)},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const CHAR16 *Progress = nullptr;
    EXPECT_EQ(Routing->RouteConfig(Routing, C.Text.c_str(), &Progress), C.Status);
    EXPECT_EQ(At(C.Text, Progress), C.Where);
  }
  A.RouteStatus = EFI_DEVICE_ERROR;
  const std::u16string Good = A.Header() + u"&OFFSET=0&WIDTH=1&VALUE=1";
  const CHAR16 *Progress = nullptr;
  EXPECT_EQ(Routing->RouteConfig(Routing, Good.c_str(), &Progress), EFI_DEVICE_ERROR) << "the driver's status";
  EFI_STRING Results = nullptr;
  EXPECT_EQ(Routing->ExtractConfig(Routing, nullptr, &Progress, &Results), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Routing->RouteConfig(Routing, nullptr, &Progress), EFI_INVALID_PARAMETER);
}

TEST_F(HiiConfigTest, ExportConfigAsksEveryVarstoreOfTheRegisteredForms) {
  TestConfigDriver A(VendorA, StoreGuid, u"Alpha", 4);
  A.Block = {0x11, 0x22, 0x33, 0x44};
  Bytes FormSet;
  PutGuid(FormSet, StoreGuid);
  Put16(FormSet, 1);
  Put16(FormSet, 0);
  Put8(FormSet, 0);
  // GUID, varstore id, size and ASCII name. GUID and name must match those of driver A, because
  // the header used for the request is made from them and the path of the driver handle.
  Bytes VarStore;
  PutGuid(VarStore, StoreGuid);
  Put16(VarStore, 1);
  Put16(VarStore, 4);
  PutAscii(VarStore, "Alpha");
  // true gives the form set opcode a scope, which End closes after the varstore.
  Register(PackageList(StoreGuid, {FormsPackage({Op(EFI_IFR_FORM_SET_OP, true, FormSet), Op(EFI_IFR_VARSTORE_OP, false, VarStore), End()})}),
           A.Handle());
  EFI_STRING Results = nullptr;
  ASSERT_EQ(Routing->ExportConfig(Routing, &Results), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Take(Results)), Narrow(A.Header() + u"&OFFSET=0&WIDTH=4&VALUE=44332211"));
  EXPECT_EQ(A.ExtractRequests, std::vector<std::u16string>{A.Header()}) << "asked with the bare routing header";
}

TEST_F(HiiConfigTest, GetAltConfigPicksTheSectionOfTheDefaultStore) {
  const Bytes Path = VendorPath(VendorNone);
  // Only ALTCFG tells the two sections apart, and the answer leaves that pair out. A null id asks
  // for the section without it.
  const std::u16string Resp = Header + u"&OFFSET=0&WIDTH=1&VALUE=1&" + Header + u"&ALTCFG=0001&OFFSET=0&WIDTH=1&VALUE=2";
  auto Alt = [&](const CHAR16 *Id, const CHAR16 *Name) {
    EFI_STRING Out = nullptr;
    EFI_STATUS Status = Routing->GetAltConfig(Routing, Resp.c_str(), &StoreGuid, Name,
                                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()), Id, &Out);
    return EFI_ERROR(Status) ? std::string(StatusName(Status)) : Narrow(Take(Out));
  };
  EXPECT_EQ(Alt(nullptr, u"Store"), Narrow(Header + u"&OFFSET=0&WIDTH=1&VALUE=1"));
  EXPECT_EQ(Alt(u"0001", u"Store"), Narrow(Header + u"&OFFSET=0&WIDTH=1&VALUE=2"));
  EXPECT_EQ(Alt(u"0002", u"Store"), "Not Found");
  EXPECT_EQ(Alt(nullptr, u"Other"), "Not Found");
}

TEST_F(HiiConfigTest, BrowserCallbackReadsAndWritesTheLentStorage) {
  Bytes Values = {0x01, 0x02, 0x03, 0x04};
  // Storage points at Values, so a write through the browser shows up there. Both must stay alive
  // until HiiBrowserRemoveStorage.
  HII_BROWSER_STORAGE Storage = {};
  Storage.Guid = StoreGuid;
  Storage.Name = u"Store";
  Storage.Buffer = Values.data();
  Storage.Size = Values.size();
  // The first call, with size 0, asks for the length. Size is in bytes, hence the division by 2,
  // and must cover the NUL, because Text is filled from a bare pointer. Another status than
  // EFI_BUFFER_TOO_SMALL is already the final answer.
  auto Retrieve = [&](const EFI_GUID *Guid, const CHAR16 *Name, std::u16string *Text) {
    UINTN Size = 0;
    EFI_STATUS Status = Browser->BrowserCallback(Browser, &Size, nullptr, TRUE, Guid, Name);
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    std::vector<CHAR16> Buffer(Size / 2);
    Status = Browser->BrowserCallback(Browser, &Size, Buffer.data(), TRUE, Guid, Name);
    *Text = Buffer.data();
    return Status;
  };
  std::u16string Text;
  EXPECT_EQ(Retrieve(&StoreGuid, u"Store", &Text), EFI_NOT_FOUND) << "nothing lent yet";
  HiiBrowserAddStorage(&Storage);
  ASSERT_EQ(Retrieve(&StoreGuid, u"Store", &Text), EFI_SUCCESS);
  EXPECT_EQ(Narrow(Text), "&OFFSET=0&WIDTH=4&VALUE=04030201");
  // Lending alone is not enough here: null for GUID and name means the selected storage.
  EXPECT_EQ(Retrieve(nullptr, nullptr, &Text), EFI_NOT_FOUND) << "no storage selected";
  HiiBrowserSelectStorage(&Storage);
  EXPECT_EQ(Retrieve(nullptr, nullptr, &Text), EFI_SUCCESS);
  EXPECT_EQ(Retrieve(&StoreGuid, u"Other", &Text), EFI_NOT_FOUND);

  UINTN Size = 0;
  std::u16string Update = u"&OFFSET=1&WIDTH=2&VALUE=beef";
  EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, Update.data(), FALSE, &StoreGuid, u"Store"), EFI_SUCCESS);
  EXPECT_EQ(Values, (Bytes{0x01, 0xEF, 0xBE, 0x04}));
  // Bad is a copy because the callback takes non-const characters. The first string would end at 3
  // + 2 = 5 in a storage of 4 bytes, the second has a pair that is no block item.
  for (std::u16string Bad : {std::u16string(u"&OFFSET=3&WIDTH=2&VALUE=1"), std::u16string(u"&OFFSET=0&WIDTH=1&VALUE=1&X=1")}) {
    SCOPED_TRACE(Narrow(Bad));
    EXPECT_EQ(Browser->BrowserCallback(Browser, &Size, Bad.data(), FALSE, &StoreGuid, u"Store"), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Values, (Bytes{0x01, 0xEF, 0xBE, 0x04}));
  }

  Bytes Copy(4, 0);
  EXPECT_TRUE(HiiGetBrowserData(&StoreGuid, u"Store", Copy.size(), Copy.data()));
  EXPECT_EQ(Copy, Values);
  // A buffer shorter than the storage gets nothing, not the first bytes.
  Bytes Small(2, 0x77);
  EXPECT_FALSE(HiiGetBrowserData(&StoreGuid, u"Store", Small.size(), Small.data()));
  EXPECT_EQ(Small, Bytes(2, 0x77));
  EXPECT_FALSE(HiiGetBrowserData(&StoreGuid, u"Other", Copy.size(), Copy.data()));

  HiiBrowserRemoveStorage(&Storage);
  EXPECT_EQ(Retrieve(nullptr, nullptr, &Text), EFI_NOT_FOUND) << "the selection goes with the storage";
  EXPECT_FALSE(HiiGetBrowserData(&StoreGuid, u"Store", Copy.size(), Copy.data()));
}

}  // namespace
}  // namespace HiiTesting
