// DHCP acquisition against the scripted DHCP server: what a lease installs, the DHCP4 driver
// arriving late, a child that is already bound, shared and failed acquisitions, and the first
// datagram after a lease.
#include <cstring>

#include "ConfigFixture.h"
#if TRELIS_CONFIG_HAVE_DHCP
#include "Dhcp4Driver.h"
#endif

namespace ConfigTest {
namespace {

#if TRELIS_CONFIG_HAVE_DHCP

class DhcpTest : public ConfigFixture {
 protected:
  // Starts acquisition the way a consumer does: a child that takes the default address.
  EFI_IP4_PROTOCOL *StartWithDefaultChild(EFI_STATUS Expected = EFI_NO_MAPPING) {
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded with
    // EXPECT and the null return is made by hand.
    EXPECT_NE(CreateIp4Child(&Ip4), nullptr);
    if (Ip4 == nullptr) return nullptr;
    // EFI_NO_MAPPING is Configure's answer while the default address is still being acquired,
    // hence the default for Expected.
    EXPECT_EQ(ConfigureDefault(Ip4), Expected);
    return Ip4;
  }
  // Runs until the DHCP4 child is gone again (the process ended).
  bool WaitAcquisitionEnded(uint64_t Milliseconds = 20000) {
    // A null handle tells only that the process is over, not that it succeeded, so callers check
    // the service state afterwards. The handle is null before a start too, which makes this useful
    // only once acquisition is running.
    return RunUntil([&] { return Instance()->Dhcp4Handle == nullptr; }, Milliseconds);
  }
};

struct LeaseCase {
  const char *Name;
  std::function<void(Host::DhcpServerOptions &)> Adjust;
  bool Installed;
  std::vector<std::string> Routes;
  std::vector<std::string> Dns;  // empty: the DNS item holds nothing
};

class LeaseTest : public DhcpTest, public ::testing::WithParamInterface<LeaseCase> {};

TEST_P(LeaseTest, LeaseIsInstalledAsTheServerGaveIt) {
  const LeaseCase &C = GetParam();
  // The options must be changed before the child is configured, because configuring it is what
  // starts the exchange.
  C.Adjust(Server->Options());
  std::vector<uint8_t> Before = Variable();
  ASSERT_NE(StartWithDefaultChild(), nullptr);
  EXPECT_EQ(Service()->State, Ip4ServiceState::Started);
  ASSERT_TRUE(WaitAcquisitionEnded()) << C.Name;
  // This holds for the refused mask as well: the server acknowledges the lease, and the refusal
  // happens on the client's side afterwards.
  EXPECT_EQ(Server->AcksSent(), 1u);
  EXPECT_EQ(Dhcp4Children(), 0u) << "the child is destroyed after completion";

  const Host::DhcpServerPeer::Seen &Discover = Server->Received().front();
  EXPECT_EQ(Discover.Message.Type(), Host::DhcpDiscover);
  EXPECT_EQ(Discover.Message.Flags & Host::DhcpBroadcastFlag, Host::DhcpBroadcastFlag);
  // Option 55 is the DHCP parameter request list. The assertion guards the dereference that
  // follows.
  ASSERT_NE(Discover.Message.Find(55), nullptr);
  EXPECT_EQ(*Discover.Message.Find(55), (std::vector<uint8_t>{1, 3, 6})) << "mask, router, DNS";

  InterfaceView View = Interface();
  EXPECT_EQ(Service()->State, C.Installed ? Ip4ServiceState::Configured : Ip4ServiceState::Started) << C.Name;
  EXPECT_EQ(View.Station, C.Installed ? LeaseIp.ToString() : "0.0.0.0") << C.Name;
  EXPECT_EQ(DefaultRoutes(), C.Routes) << C.Name;
  Item Dns = Get(Ip4Config2DataTypeDnsServer);
  EXPECT_EQ(Dns.Status, C.Dns.empty() ? EFI_NOT_FOUND : EFI_SUCCESS) << C.Name;
  EXPECT_EQ(AddressTexts(Dns.Data), C.Dns) << C.Name;
  EXPECT_EQ(Variable(), Before) << "a lease is not written to the variable";
  // The policy reads back as a 32-bit little-endian value, 1 for DHCP and 0 for static.
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{1, 0, 0, 0}));
}

const std::vector<std::string> OnLink = {"192.0.2.0/255.255.255.0 via 0.0.0.0"};
const std::vector<std::string> WithRouter = {"192.0.2.0/255.255.255.0 via 0.0.0.0", "0.0.0.0/0.0.0.0 via 192.0.2.254"};
const std::vector<std::string> TwoDns = {"192.0.2.53", "192.0.2.54"};

// A DNS option of 6 bytes is no whole number of 4-byte addresses, so no server is taken from it,
// yet address and routes are still installed. Only the bad mask makes the whole lease fail. Tests
// are named by index because the case names contain spaces, which test names may not.
INSTANTIATE_TEST_SUITE_P(
    TrelisConfig, LeaseTest,
    ::testing::Values(
        LeaseCase{"router and two DNS servers", [](Host::DhcpServerOptions &) {}, true, WithRouter, TwoDns},
        LeaseCase{"no router", [](Host::DhcpServerOptions &O) { O.Router.reset(); }, true, OnLink, TwoDns},
        LeaseCase{
            "DNS option of 6 bytes", [](Host::DhcpServerOptions &O) { O.DnsOptionLength = 6; }, true, WithRouter, {}},
        LeaseCase{"DNS option of 8 bytes out of three servers",
                  [](Host::DhcpServerOptions &O) {
                    O.DnsServers.push_back(Host::Ipv4Address::Parse("192.0.2.55"));
                    O.DnsOptionLength = 8;
                  },
                  true, WithRouter, TwoDns},
        LeaseCase{"the same DNS server twice",
                  [](Host::DhcpServerOptions &O) {
                    // A duplicate drops the whole DNS list instead of being reduced to one entry;
                    // the rest of the lease is unaffected.
                    O.DnsServers = {Host::Ipv4Address::Parse("192.0.2.53"), Host::Ipv4Address::Parse("192.0.2.53")};
                  },
                  true,
                  WithRouter,
                  {}},
        LeaseCase{"mask with a hole",
                  [](Host::DhcpServerOptions &O) { O.SubnetMask = Host::Ipv4Address::Parse("255.0.255.0"); },
                  false,
                  {},
                  {}}),
    [](const ::testing::TestParamInfo<LeaseCase> &Info) { return std::to_string(Info.index); });

TEST_F(DhcpTest, ChildAlreadyBoundIsUsedAtOnce) {
  DHCP4_PRESET_LEASE Lease{};
  Lease.ClientAddress = Ip("192.0.2.77");
  Lease.ServerAddress = Ip(ServerIp.ToString());
  Lease.SubnetMask = Ip("255.255.255.0");
  Lease.RouterAddress = Ip("192.0.2.1");
  Lease.LeaseTime = 3600;
  ASSERT_EQ(Dhcp4PresetBound(Nic->Handle(), &Lease), EFI_SUCCESS);

  // With a lease at hand Configure has nothing to wait for and returns success instead of
  // EFI_NO_MAPPING.
  StartWithDefaultChild(EFI_SUCCESS);
  // All of it happened inside Configure.
  EXPECT_EQ(Service()->State, Ip4ServiceState::Configured);
  EXPECT_EQ(Interface().Station, "192.0.2.77");
  EXPECT_EQ(DefaultRoutes(),
            (std::vector<std::string>{"192.0.2.0/255.255.255.0 via 0.0.0.0", "0.0.0.0/0.0.0.0 via 192.0.2.1"}));
  EXPECT_EQ(Instance()->Dhcp4Handle, nullptr);
  EXPECT_EQ(Dhcp4Children(), 0u);
  EXPECT_TRUE(Server->Received().empty()) << "nothing was sent";
}

TEST_F(DhcpTest, ChildrenConfiguredDuringAcquisitionShareIt) {
  EFI_IP4_PROTOCOL *First = StartWithDefaultChild();
  EFI_IP4_PROTOCOL *Second = StartWithDefaultChild();
  ASSERT_NE(Second, nullptr);
  // The second child joins the running acquisition; a second DHCP4 child would also show up as a
  // second Discover below.
  EXPECT_EQ(Dhcp4Children(), 1u);
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(Server->Count(Host::DhcpDiscover), 1u);
  for (EFI_IP4_PROTOCOL *Ip4 : {First, Second}) {
    EFI_IP4_MODE_DATA Mode{};
    ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_TRUE(Mode.IsConfigured);
    EXPECT_EQ(Text(Mode.ConfigData.StationAddress), LeaseIp.ToString());
  }
}

// The static policy alone does not keep DHCP away: a child asking for the default address while
// none is set still starts it. The policy itself must read back as static afterwards.
TEST_F(DhcpTest, StaticPolicyWithoutAddressStillAcquiresForDefaultChildren) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  StartWithDefaultChild();
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(Interface().Station, LeaseIp.ToString());
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST_F(DhcpTest, FailedAcquisitionLeavesTheServiceStarted) {
  Server->Options().Silent = true;
  StartWithDefaultChild();
  // The long limit leaves room for the retries of a client that gets no answer.
  ASSERT_TRUE(WaitAcquisitionEnded(180000)) << "the DHCP4 driver gives up after its tries";
  size_t Discovers = Server->Count(Host::DhcpDiscover);
  EXPECT_GT(Discovers, 1u) << "it retried";
  EXPECT_EQ(Service()->State, Ip4ServiceState::Started);
  EXPECT_EQ(Dhcp4Children(), 0u);

  // The server would answer now, so the unchanged Discover count shows that nothing was asked. The
  // failed attempt left the service Started, and another default child does not restart
  // acquisition from that state.
  Server->Options().Silent = false;
  StartWithDefaultChild();
  EXPECT_EQ(Dhcp4Children(), 0u) << "a Started service does not start again";
  Platform().AdvanceSeconds(30);
  EXPECT_EQ(Server->Count(Host::DhcpDiscover), Discovers);
  EXPECT_EQ(Service()->State, Ip4ServiceState::Started);
}

TEST_F(DhcpTest, DhcpDriverLeavingTakesTheRunningChildAlong) {
  Server->Options().Silent = true;
  StartWithDefaultChild();
  ASSERT_NE(Instance()->Dhcp4Handle, nullptr);
  ASSERT_EQ(Platform().UnloadImage(Dhcp4Image), EFI_SUCCESS);
  // The handle is stale after the unload and must not be used for another one.
  Dhcp4Image = nullptr;
  EXPECT_EQ(Instance()->Dhcp4Handle, nullptr);
  EXPECT_EQ(Instance()->Dhcp4, nullptr);
  EXPECT_EQ(Instance()->Dhcp4Event, nullptr);
  EXPECT_EQ(Service()->State, Ip4ServiceState::Started) << "nothing else changes";
  // Simulated time runs on after the driver has gone, so a timer left behind by the acquisition
  // would get its chance to fire here.
  Platform().AdvanceSeconds(60);
}

TEST_F(DhcpTest, DatagramAfterLeaseLeavesFromTheLeasedAddress) {
  EFI_IP4_PROTOCOL *Ip4 = StartWithDefaultChild();
  ASSERT_NE(Ip4, nullptr);
  ASSERT_TRUE(WaitConfigured());

  uint8_t Payload[] = {'l', 'e', 'a', 's', 'e'};
  EFI_IP4_TRANSMIT_DATA TxData{};
  TxData.DestinationAddress = Ip(ServerIp.ToString());
  // TotalDataLength has to equal the sum of the fragment lengths, here the one fragment of 5
  // bytes.
  TxData.TotalDataLength = sizeof(Payload);
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0].FragmentLength = sizeof(Payload);
  TxData.FragmentTable[0].FragmentBuffer = Payload;
  SignalCounter Done;
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = Done.Event();
  Token.Packet.TxData = &TxData;
  EFI_STATUS Status = Ip4->Transmit(Ip4, &Token);
  if (Status == EFI_UNSUPPORTED) {
    GTEST_SKIP() << "EFI_IP4_PROTOCOL.Transmit is not implemented yet (it returned EFI_UNSUPPORTED)";
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  std::optional<Host::Frame> Frame = Server->Station().WaitFor(Host::IsIpv4(253), 2000);
  ASSERT_TRUE(Frame.has_value());
  std::optional<Host::Ipv4Packet> Packet = Host::ParseIpv4(*Frame);
  ASSERT_TRUE(Packet.has_value());
  EXPECT_EQ(Packet->Source, LeaseIp);
  EXPECT_EQ(Packet->Destination, ServerIp);
  EXPECT_EQ(Packet->Payload, std::vector<uint8_t>(Payload, Payload + sizeof(Payload)));
  // The token, its data and the event live on this stack frame, so the test waits for completion
  // before they go out of scope.
  ASSERT_TRUE(RunUntil([&] { return Done.Count() == 1; }, 1000));
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
}

class LateDhcpTest : public DhcpTest {
 protected:
  WorldOptions World() const override { return {.WithDhcpDrivers = false, .Connect = true}; }
};

TEST_F(LateDhcpTest, AcquisitionStartsWhenTheDhcp4DriverArrives) {
  // Without a DHCP4 service binding Configure reports EFI_UNSUPPORTED and the service stays
  // Unstarted. That state matters: unlike Started, it still allows acquisition to begin later.
  StartWithDefaultChild(EFI_UNSUPPORTED);
  EXPECT_EQ(Service()->State, Ip4ServiceState::Unstarted);
  EXPECT_NE(Instance()->Dhcp4SbNotifyEvent, nullptr) << "it waits for a DHCP4 service binding";
  Platform().AdvanceSeconds(1);

  ASSERT_EQ(LoadDhcpDrivers(), EFI_SUCCESS);
  // The notification has done its work as soon as the driver is loaded, so its event is already
  // gone before the lease arrives.
  EXPECT_EQ(Instance()->Dhcp4SbNotifyEvent, nullptr);
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(Interface().Station, LeaseIp.ToString());
}

TEST_F(LateDhcpTest, StaticPolicyInBetweenKeepsDhcpAway) {
  StartWithDefaultChild(EFI_UNSUPPORTED);
  // The policy changes before the driver arrives, so the arrival must not start the acquisition
  // that the earlier child asked for.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  ASSERT_EQ(LoadDhcpDrivers(), EFI_SUCCESS);
  Platform().AdvanceSeconds(10);
  EXPECT_EQ(Server->Count(Host::DhcpDiscover), 0u);
  EXPECT_EQ(Instance()->Dhcp4Handle, nullptr);
  EXPECT_EQ(Service()->State, Ip4ServiceState::Unstarted);

  // Back to DHCP: the policy change itself starts acquisition now that the driver is there.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  ASSERT_TRUE(WaitConfigured());
  EXPECT_EQ(Interface().Station, LeaseIp.ToString());
}

#endif  // TRELIS_CONFIG_HAVE_DHCP

}  // namespace
}  // namespace ConfigTest
