// The variable that keeps a service's configuration: its layout, what a reset restores before
// the protocol can be used, and what happens to variables that cannot be trusted.
#include "ConfigFixture.h"

namespace ConfigTest {
namespace {

// World() leaves the NIC unconnected, so each test decides what the variable holds before the
// first Connect starts the service. A test that stores nothing calls Connect itself and begins
// with the defaults.
class VariableTest : public ConfigFixture {
 protected:
  // The variable is written before the NIC is connected.
  WorldOptions World() const override { return {.WithDhcpDrivers = true, .Connect = false}; }
  // The assertions end only this helper, so after a failure here the calling test still runs its
  // next lines. The write has to come first, because the variable is read when Connect starts the
  // service.
  void ConnectWith(const std::vector<uint8_t> &Stored) {
    ASSERT_EQ(WriteVariable(Stored), EFI_SUCCESS);
    ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
    ASSERT_NE(Service(), nullptr);
  }
};

const std::vector<uint8_t> DhcpPolicy = {1, 0, 0, 0};
const std::vector<uint8_t> StaticPolicy = {0, 0, 0, 0};

// The 56 bytes are a 4-byte header, three 12-byte records (36) and 4 + 8 + 4 bytes of data. The
// byte comparison begins at offset 2, past the checksum, which the sum covers instead.
TEST_F(VariableTest, StaticExampleHasTheDocumentedLayout) {
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual("192.168.1.10", "255.255.255.0"), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.1.1"}), EFI_SUCCESS);

  std::vector<uint8_t> Bytes = Variable();
  ASSERT_EQ(Bytes.size(), 56u);
  EXPECT_EQ(VariableSum(Bytes), 0xFFFF);
  // clang-format off
  const std::vector<uint8_t> Records = {
      3,  0,                                    // DataRecordCount
      52, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0,     // policy at 52
      44, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0,     // manual address at 44
      40, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0,     // gateway at 40
      0xC0, 0xA8, 1, 1,                         // 40..43
      0xC0, 0xA8, 1, 10, 0xFF, 0xFF, 0xFF, 0,   // 44..51
      0, 0, 0, 0};                              // 52..55
  // clang-format on
  EXPECT_EQ(std::vector<uint8_t>(Bytes.begin() + 2, Bytes.end()), Records);
}

TEST_F(VariableTest, StaticConfigurationIsInForceBeforeTheProtocolIsUsed) {
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual("192.168.1.10", "255.255.255.0"), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.1.1", "192.168.1.2"}), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"192.168.1.53"}), EFI_SUCCESS);
  std::vector<uint8_t> Before = Variable();

  // Reset takes its own default options rather than World(), so this time the NIC is connected as
  // part of building the world.
  Reset();
  // Nothing has been asked of the protocol yet.
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  EXPECT_EQ(Ip4->State, Ip4ServiceState::Configured);
  ASSERT_NE(Ip4->DefaultInterface, nullptr);
  EXPECT_EQ(Ip4->DefaultInterface->Address, Host::Ipv4Address::Parse("192.168.1.10").Value());
  EXPECT_EQ(DefaultRoutes(),
            (std::vector<std::string>{"192.168.1.0/255.255.255.0 via 0.0.0.0", "0.0.0.0/0.0.0.0 via 192.168.1.2",
                                      "0.0.0.0/0.0.0.0 via 192.168.1.1"}));
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, StaticPolicy);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Data, ManualBytes("192.168.1.10", "255.255.255.0"));
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeGateway).Data),
            (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeDnsServer).Data), std::vector<std::string>{"192.168.1.53"});
  EXPECT_EQ(Variable(), Before) << "restoring writes nothing";
  // Reset built a new server, so the count covers only the time since then.
  EXPECT_EQ(Server->Count(Host::DhcpDiscover), 0u);
}

TEST_F(VariableTest, UntrustworthyVariablesAreReplacedByTheDefaults) {
  std::vector<uint8_t> Corrupt = BuildVariable({{0, StaticPolicy}});
  // Byte 5 is the high byte of the first record's offset. The flip turns 0x0010 into 0x4010 after
  // the checksum was computed, so the sum is no longer 0xFFFF.
  Corrupt[5] ^= 0x40;
  struct Case {
    const char *Name;
    std::vector<uint8_t> Bytes;
  };
  // The two bytes 0xFF 0xFF do sum to 0xFFFF, so the second case can be turned down only for its
  // length.
  for (const Case &C :
       std::vector<Case>{{"checksum does not match", Corrupt}, {"shorter than its header", {0xFF, 0xFF}}}) {
    SCOPED_TRACE(C.Name);
    ConnectWith(C.Bytes);
    EXPECT_EQ(Variable(), BuildVariable({{1, DhcpPolicy}}));
    EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, DhcpPolicy);
    // Both cases share one fixture. Without the disconnect the service would keep running and the
    // next stored variable would not be read at a start.
    Nic->Disconnect();
  }
}

TEST_F(VariableTest, RecordsThatCannotBeUsedAreSkipped) {
  std::vector<uint8_t> Stored = BuildVariable({
      {1, StaticPolicy},
      {2, ManualBytes("10.0.0.5", "255.0.0.0")},
      {7, AddressBytes({"10.7.7.7"})},       // no such data type
      {0, std::vector<uint8_t>(128, 0x41)},  // the volatile interface information
      {3, AddressBytes({"10.0.0.1"})},       // its bytes are moved outside, below
      {4, AddressBytes({"10.0.0.53"})},
  });
  // The gateway record's bytes are moved outside the variable.
  const size_t GatewayRecord = 4 + 12 * 4;
  // The gateway is the fifth record, at 4 + 12 * 4 = 52. Its offset becomes 0xFFF0 (65,520), far
  // beyond the 228 bytes of this variable.
  Stored[GatewayRecord] = 0xF0;
  Stored[GatewayRecord + 1] = 0xFF;
  // The old checksum must be zero before summing, or it would count towards the new one. With a
  // valid checksum the variable as a whole is accepted, and each record is judged by itself.
  Stored[0] = Stored[1] = 0;
  uint16_t Checksum = uint16_t(~VariableSum(Stored));
  Stored[0] = uint8_t(Checksum);
  Stored[1] = uint8_t(Checksum >> 8);
  ConnectWith(Stored);

  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, StaticPolicy);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Data, ManualBytes("10.0.0.5", "255.0.0.0"));
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway).Status, EFI_NOT_FOUND);
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeDnsServer).Data), std::vector<std::string>{"10.0.0.53"});
  InterfaceView View = Interface();
  // Had the record of 0x41 bytes been loaded, the name would consist of 0x4141 characters.
  EXPECT_EQ(View.Name, u"eth0") << "the interface information is never taken from the variable";
  EXPECT_EQ(View.Station, "10.0.0.5");
}

// The checksum is correct, so the value 5 alone causes the fallback to DHCP.
TEST_F(VariableTest, PolicyOutsideTheKnownValuesIsNotUsed) {
  ConnectWith(BuildVariable({{1, {5, 0, 0, 0}}}));
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, DhcpPolicy);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS) << "a real change from DHCP";
}

// The stored list can be read back, but under the DHCP policy a caller may not replace it, hence
// the write-protected status.
TEST_F(VariableTest, DhcpDnsListIsLoadedButNotApplied) {
  ConnectWith(BuildVariable({{1, DhcpPolicy}, {4, AddressBytes({"10.0.0.53"})}}));
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeDnsServer).Data), std::vector<std::string>{"10.0.0.53"});
  EXPECT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"10.0.0.54"}), EFI_WRITE_PROTECTED);
}

TEST_F(VariableTest, ConfigurationTooLargeForTheVariableIsRefused) {
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(SetManual("10.0.0.5", "255.0.0.0"), EFI_SUCCESS);
  std::vector<uint8_t> Before = Variable();
  // 4 + 12 + 4 (policy) + 12 + 8 (address) + 12 + DNS bytes: 65,535 is the most a variable holds.
  const size_t Fits = 65535 - (4 + 12 + 4 + 12 + 8 + 12);
  auto DnsList = [](size_t Bytes) {
    std::vector<uint8_t> List;
    for (size_t Index = 0; List.size() + 4 <= Bytes; ++Index) {
      uint32_t Host = 0x0A000000u + 1 + uint32_t(Index) * 2;  // distinct class-A hosts
      List.insert(List.end(), {uint8_t(Host >> 24), uint8_t(Host >> 16), uint8_t(Host >> 8), uint8_t(Host)});
    }
    return List;
  };
  // Whole addresses only: 65,487 rounds down to 65,484 bytes, which makes a variable of 65,536,
  // one byte over the limit.
  std::vector<uint8_t> TooLong = DnsList(Fits + 4);
  ASSERT_GT(TooLong.size(), Fits);
  EXPECT_EQ(SetBytes(Ip4Config2DataTypeDnsServer, TooLong), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Variable(), Before);

  // 65,483 rounds down to 65,480 bytes, 16,370 addresses, for a variable of 65,532 bytes.
  std::vector<uint8_t> Longest = DnsList(Fits);
  ASSERT_EQ(SetBytes(Ip4Config2DataTypeDnsServer, Longest), EFI_SUCCESS);
  std::vector<uint8_t> Saved = Variable();
  EXPECT_LE(Saved.size(), 65535u);
  EXPECT_EQ(VariableSum(Saved), 0xFFFF);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer).Data, Longest);
}

TEST_F(VariableTest, FailingFirstWriteFailsTheService) {
  Platform().FailVariableWrites(EFI_DEVICE_ERROR);
  // The result is not checked, since the missing service below is what counts. Nothing clears the
  // injected error before the second Connect, so the test relies on this attempt using it up.
  Nic->Connect();
  EXPECT_EQ(Service(), nullptr) << "no IPv4 service without its defaults written";
  EXPECT_EQ(Config2(), nullptr);
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  EXPECT_NE(Service(), nullptr) << "the next start works";
  EXPECT_EQ(Variable(), BuildVariable({{1, DhcpPolicy}}));
}

}  // namespace
}  // namespace ConfigTest
