// The DHCP4 driver over the UDP4 driver and the IPv4 stand-in, talking to the scripted DHCP
// server on the virtual LAN: binding, the exchange (asynchronous and blocking), retries and
// failures, the callback, the one-process rule, presets, release, renewal, argument checks and
// clean-up. Every test ends with the platform's leak check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Dhcp4Fixture.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace Dhcp4Test {
namespace {

using Host::Ipv4Address;

// Drives the driver through its protocol interface and checks each result from several sides: the
// status returned, the mode data, the driver's counters and the messages the scripted server
// logged. A typical test takes a child from NewChild, fills a ClientConfig, sets the server's
// behaviour through Options, then calls Configure and Start in that order. Start with an event
// returns while the exchange is still running, and with nullptr it returns once the exchange has
// ended. All children on one controller share a single DHCP state, so several tests use a second
// child to look at or end the first one's process. Two parameterised suites run the same steps
// over tables of retry schedules and DNS option lengths.
class Dhcp4DriverTest : public Dhcp4Fixture {};

TEST_F(Dhcp4DriverTest, BindsOnlyWhereUdp4IsOffered) {
  EXPECT_NE(Binding(), nullptr);
  // This card joins the LAN without an IPv4 service, so connecting it gives the DHCP4 driver
  // nothing to bind to.
  Host::VirtualNic Late(*Lan, {.Mac = Host::MacAddress::Parse("02:00:00:00:00:07")});
  ASSERT_EQ(Late.Status(), EFI_SUCCESS);
  Late.Connect();
  EXPECT_EQ(Binding(Late.Handle()), nullptr);

  // An IPv4 service arriving later brings UDP4 and then DHCP4, which a protocol notification
  // (the way the IPv4 driver waits for DHCP4) sees.
  Signalled &Installed = NewEvent();
  VOID *Registration = nullptr;
  ASSERT_EQ(gBS->RegisterProtocolNotify(&gEfiDhcp4ServiceBindingProtocolGuid, Installed.Event,
                                        &Registration),
            EFI_SUCCESS);
  {
    // The IPv4 service lives only for this block. Its destructor at the closing brace is what
    // makes the last check of the test see the binding go again.
    Udp4Test::Ip4StandIn LateIp(Late.Handle(), &Late.Mode());
    Late.Connect();
    EXPECT_NE(Binding(Late.Handle()), nullptr);
    AdvanceMilliseconds(10);
    // Exactly one signal is expected: the service binding is installed once on the late card, and
    // the registration was made after the fixture's own card already had its binding.
    EXPECT_EQ(Installed.Count, 1);
  }
  EXPECT_EQ(Binding(Late.Handle()), nullptr) << "gone with the IPv4 service";
}

// Follows one complete exchange three ways: the state after each call, the lease in the mode data,
// and the bytes of both client messages as the server saw them.
TEST_F(Dhcp4DriverTest, AsynchronousExchangeEndsBoundWithTheLease) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Stopped);
  ClientConfig Config;
  // These three codes must come back unchanged as the parameter request list, option 55, in the
  // DISCOVER checked below.
  Config.Options = {RequestList({1, 3, 6})};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  Signalled &Done = NewEvent();
  // With an event, Start only launches the exchange. The state is therefore Selecting right after
  // it, and the lease may be read only once the event has been signalled.
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Selecting);
  ASSERT_TRUE(WaitFor(Done, 10));

  EFI_DHCP4_MODE_DATA Lease = Mode(Dhcp4);
  EXPECT_EQ(Lease.State, Dhcp4Bound);
  EXPECT_EQ(FromEfi(Lease.ClientAddress), LeaseIp);
  EXPECT_EQ(FromEfi(Lease.ServerAddress), ServerIp);
  EXPECT_EQ(FromEfi(Lease.RouterAddress), RouterIp);
  EXPECT_EQ(FromEfi(Lease.SubnetMask), Ipv4Address::Parse("255.255.255.0"));
  EXPECT_EQ(Lease.LeaseTime, 3600u);
  EXPECT_EQ(Host::MacAddress::From(Lease.ClientMacAddress.Addr), ClientMac);
  ASSERT_NE(Lease.ReplyPacket, nullptr);
  Host::DhcpOptionList Options = ParseAll(Dhcp4, Lease.ReplyPacket);
  // Option 6 carries the DNS servers. The mode data has no field for them, so they have to be
  // found in the stored reply packet.
  auto Dns = std::find_if(Options.begin(), Options.end(), [](auto &O) { return O.first == 6; });
  ASSERT_NE(Dns, Options.end());
  EXPECT_EQ(Dns->second, Host::AddressBytes({Dns1, Dns2}));

  // What went over the wire: a broadcast DISCOVER from 0.0.0.0, then a REQUEST for the offer.
  std::vector<Host::DhcpServerPeer::Seen> Discovers = SeenOf(Host::DhcpDiscover);
  std::vector<Host::DhcpServerPeer::Seen> Requests = SeenOf(Host::DhcpRequest);
  ASSERT_EQ(Discovers.size(), 1u);
  ASSERT_EQ(Requests.size(), 1u);
  const Host::DhcpMessage &Discover = Discovers[0].Message;
  EXPECT_EQ(Discovers[0].Datagram.Source, Ipv4Address{});
  EXPECT_EQ(Discovers[0].Datagram.SourcePort, Host::DhcpClientPort);
  EXPECT_EQ(Discovers[0].Datagram.Destination, Ipv4Address::Parse("255.255.255.255"));
  EXPECT_TRUE(Discovers[0].Datagram.ChecksumValid);
  EXPECT_EQ(Discover.Flags, Host::DhcpBroadcastFlag);
  EXPECT_EQ(Discover.HwLength, 6);
  EXPECT_EQ(Discover.ClientMac(), ClientMac);
  ASSERT_NE(Discover.Find(55), nullptr);
  EXPECT_EQ(*Discover.Find(55), (std::vector<uint8_t>{1, 3, 6}));
  ASSERT_NE(Discover.Find(61), nullptr);
  // Type 1 is Ethernet, the same hardware type that goes with the address length of 6 checked
  // above.
  EXPECT_EQ((*Discover.Find(61))[0], 1) << "client identifier: hardware type, then the MAC";
  const Host::DhcpMessage &Request = Requests[0].Message;
  // The REQUEST continues the transaction of the DISCOVER, so both carry the same Xid. Options 50
  // and 54 name the chosen address and the server whose offer was taken.
  EXPECT_EQ(Request.Xid, Discover.Xid);
  EXPECT_EQ(Request.Flags, Host::DhcpBroadcastFlag);
  ASSERT_NE(Request.Find(50), nullptr);
  EXPECT_EQ(*Request.Find(50), Host::AddressBytes({LeaseIp}));
  ASSERT_NE(Request.Find(54), nullptr);
  EXPECT_EQ(*Request.Find(54), Host::AddressBytes({ServerIp}));
  DHCP4_STATISTICS Counters = Stats(Dhcp4);
  EXPECT_EQ(Counters.OffersReceived, 1u);
  EXPECT_EQ(Counters.AcksReceived, 1u);
  EXPECT_EQ(Ip->ConfiguredChildren(), 0u) << "UDP4 is given up once bound";
}

// Shows the difference between a held lease and a stopped instance: a second Start on a lease
// gives EFI_ALREADY_STARTED, while Start after Stop gives EFI_NOT_STARTED until Configure is
// called again.
TEST_F(Dhcp4DriverTest, BlockingStartReturnsBoundAndStopForgetsTheLease) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;  // counts and time-outs zero: the driver's defaults
  Config.Options = {RequestList({1, 3})};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA Lease = Mode(Dhcp4);
  EXPECT_EQ(Lease.State, Dhcp4Bound);
  EXPECT_EQ(FromEfi(Lease.ClientAddress), LeaseIp);
  EXPECT_EQ(Lease.ConfigData.OptionCount, 1u) << "the active child sees its configuration";

  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_ALREADY_STARTED);
  ASSERT_EQ(Dhcp4->Stop(Dhcp4), EFI_SUCCESS);
  Lease = Mode(Dhcp4);
  EXPECT_EQ(Lease.State, Dhcp4Stopped);
  // Stop clears the address and the reply packet along with the state, so nothing of the old lease
  // can be read from the mode data.
  EXPECT_EQ(FromEfi(Lease.ClientAddress), Ipv4Address{});
  EXPECT_EQ(Lease.ReplyPacket, nullptr);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_NOT_STARTED);
  // Configuring again makes a new start possible, once the link is up.
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  // A missing link is reported before the exchange begins. The state stays Init, which is why the
  // Start after the link returns succeeds without another Configure.
  Nic->SetMediaPresent(false);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_NO_MEDIA);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  Nic->SetMediaPresent(true);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
}

// One row of the retry table: the client's time-outs, how the server misbehaves, and the status
// and message counts that must follow.
struct RetryCase {
  const char *Name;
  // One entry per try, in seconds, so the length of the list is also the number of tries. An empty
  // list leaves both to the driver's defaults, and an entry of 0 counts as one second.
  std::vector<UINT32> DiscoverTimeouts;
  std::vector<UINT32> RequestTimeouts;
  bool Silent;
  bool Nak;
  // How many DISCOVERs the server leaves unanswered before it starts to reply. With 2, the third
  // one gets the offer.
  uint32_t IgnoreDiscovers;
  uint32_t IgnoreRequests;
  EFI_STATUS Expected;
  // Expected number of DISCOVERs on the wire, retransmissions and restarted discoveries included.
  // The next field does the same for REQUESTs.
  size_t Discovers;
  size_t Requests;
  std::vector<uint16_t> DiscoverSeconds;  // the secs field of each DISCOVER (empty: unchecked)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const RetryCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Dhcp4Retries : public Dhcp4Fixture, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Dhcp4Retries, FollowTheConfiguredTries) {
  const RetryCase &Case = GetParam();
  // The server must be set up before Start, because the blocking call below runs the whole
  // exchange before it returns.
  Server->Options().Silent = Case.Silent;
  Server->Options().NakRequests = Case.Nak;
  Server->Options().IgnoreDiscovers = Case.IgnoreDiscovers;
  Server->Options().IgnoreRequests = Case.IgnoreRequests;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  Config.DiscoverTimeouts = Case.DiscoverTimeouts;
  Config.RequestTimeouts = Case.RequestTimeouts;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), Case.Expected) << Case.Name;
  // A failed exchange goes back to Init, not Stopped, so the configuration is still in place for
  // another Start.
  EXPECT_EQ(Mode(Dhcp4).State, Case.Expected == EFI_SUCCESS ? Dhcp4Bound : Dhcp4Init) << Case.Name;
  std::vector<Host::DhcpServerPeer::Seen> Discovers = SeenOf(Host::DhcpDiscover);
  EXPECT_EQ(Discovers.size(), Case.Discovers) << Case.Name;
  EXPECT_EQ(SeenOf(Host::DhcpRequest).size(), Case.Requests) << Case.Name;
  if (!Case.DiscoverSeconds.empty()) {
    std::vector<uint16_t> Seconds;
    // The secs field tells how long the client has been trying, so the list of values gives the
    // moment of each transmission.
    for (const auto &Seen : Discovers) Seconds.push_back(Seen.Message.Seconds);
    EXPECT_EQ(Seconds, Case.DiscoverSeconds) << Case.Name;
  }
  // In the NAK case the server refuses each REQUEST, so the driver must count as many NAKs as
  // REQUESTs were sent, here 2. In the other rows it must count none.
  EXPECT_EQ(Stats(Dhcp4).NaksReceived, Case.Nak ? Case.Requests : 0u) << Case.Name;
}

// The secs values are running sums of the waits. Time-outs {1, 2, 3} send at 0, 0+1=1 and 1+2=3
// seconds, and the third wait ends in EFI_TIMEOUT. The defaults send four times at 0, 4, 12 and
// 28, which means gaps of 4, 8 and 16 seconds. In the NAK row each of the two DISCOVERs leads to
// an offer and one refused REQUEST, so both counts are 2 and the result is a time-out once the
// DISCOVER tries are used up.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dhcp4Retries,
    ::testing::Values(
        RetryCase{"SilentWithConfiguredTries",
                  {1, 2, 3},
                  {},
                  true,
                  false,
                  0,
                  0,
                  EFI_TIMEOUT,
                  3,
                  0,
                  {0, 1, 3}},
        RetryCase{
            "SilentWithDefaults", {}, {}, true, false, 0, 0, EFI_TIMEOUT, 4, 0, {0, 4, 12, 28}},
        RetryCase{
            "ZeroTimeoutMeansOneSecond", {0, 0}, {}, true, false, 0, 0, EFI_TIMEOUT, 2, 0, {0, 1}},
        RetryCase{
            "OfferOnTheThirdDiscover", {1, 1, 1}, {}, false, false, 2, 0, EFI_SUCCESS, 3, 1, {}},
        RetryCase{"AckOnTheSecondRequest", {1}, {1, 1}, false, false, 0, 1, EFI_SUCCESS, 1, 2, {}},
        RetryCase{"RequestsUnanswered", {1}, {1, 1}, false, false, 0, 5, EFI_TIMEOUT, 1, 2, {}},
        RetryCase{"NakStartsDiscoveryOver", {1, 1}, {1}, false, true, 0, 0, EFI_TIMEOUT, 2, 2, {}}),
    [](const ::testing::TestParamInfo<RetryCase> &Info) { return std::string(Info.param.Name); });

// Records the events the callback sees; can abort at one of them or replace the DISCOVER.
struct CallbackLog {
  // State and event of each call, in call order, so one comparison checks both the sequence and
  // the state the driver was in.
  std::vector<std::pair<EFI_DHCP4_STATE, EFI_DHCP4_EVENT>> Seen;
  // Zero matches none of the driver's events, so by default nothing is aborted.
  EFI_DHCP4_EVENT AbortAt = EFI_DHCP4_EVENT(0);
  bool AddVendorClass = false;
};

// Context points to the test's CallbackLog, which must outlive the exchange. The event is recorded
// before the abort check, so the event that aborts appears in the log too.
EFI_STATUS EFIAPI RecordCallback(EFI_DHCP4_PROTOCOL *This, VOID *Context,
                                 EFI_DHCP4_STATE CurrentState, EFI_DHCP4_EVENT Dhcp4Event,
                                 EFI_DHCP4_PACKET *Packet, EFI_DHCP4_PACKET **NewPacket) {
  auto *Log = static_cast<CallbackLog *>(Context);
  Log->Seen.emplace_back(CurrentState, Dhcp4Event);
  if (Dhcp4Event == Log->AbortAt) return EFI_ABORTED;
  // A replacement can be handed back only where the driver passes a place for it, hence the check
  // of NewPacket.
  if (Log->AddVendorClass && Dhcp4Event == Dhcp4SendDiscover && NewPacket != nullptr) {
    // A raw option as it stands on the wire: code 60, length 4, then the four bytes of "test".
    uint8_t Raw[] = {60, 4, 't', 'e', 's', 't'};
    EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Raw)};
    // Build makes a new packet from the driver's DISCOVER plus the extra option and stores it
    // through NewPacket. The callback does not free it, so that is left to whoever receives it.
    // Raw and Append are locals and are gone after the return.
    EXPECT_EQ(This->Build(This, Packet, 0, nullptr, 1, Append, NewPacket), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

TEST_F(Dhcp4DriverTest, RepliesMeantForOthersAreDropped) {
  // A second server answers every DISCOVER with offers the client must not take: another
  // transaction, another client, a broken message.
  Host::Peer Rogue(*Lan, Host::MacAddress::Parse("02:00:00:00:00:fd"));
  Rogue.AddResponder([](Host::Peer &Self, const Host::Frame &Bytes) {
    std::optional<Host::UdpDatagram> In = Host::ParseUdpFrame(Bytes);
    // Other traffic on the LAN reaches this responder as well, so anything that is not a DISCOVER
    // to the server port is passed over.
    if (!In || In->DestinationPort != Host::DhcpServerPort) return false;
    std::optional<Host::DhcpMessage> Discover = Host::ParseDhcp(In->Payload);
    if (!Discover || Discover->Type() != Host::DhcpDiscover) return false;
    // Sends to the broadcast address on both layers, so each forged offer does reach the client
    // and has to be rejected by its content.
    auto Send = [&Self](std::vector<uint8_t> Payload) {
      Host::UdpDatagram Out;
      Out.Source = Ipv4Address::Parse("192.0.2.253");
      Out.SourcePort = Host::DhcpServerPort;
      Out.Destination = Ipv4Address::Parse("255.255.255.255");
      Out.DestinationPort = Host::DhcpClientPort;
      Out.Payload = std::move(Payload);
      Self.Send(Host::BuildUdpFrame(Host::MacAddress::Broadcast(), Self.Mac(), Out));
    };
    // Starting from the client's own DISCOVER keeps its Xid and hardware address. Each variant
    // below is then wrong in exactly one respect, and a drop can be put down to that one.
    Host::DhcpMessage Offer = *Discover;
    Offer.Op = 2;
    Offer.YourIp = Ipv4Address::Parse("192.0.2.99");
    Offer.Options = {{53, {Host::DhcpOffer}},
                     {54, Host::AddressBytes({Ipv4Address::Parse("192.0.2.253")})}};
    Host::DhcpMessage OtherXid = Offer;
    // Flipping the lowest bit is enough to make it a different transaction.
    OtherXid.Xid ^= 1;
    Host::DhcpMessage OtherClient = Offer;
    // Changes the last byte of the six-byte MAC, so the offer belongs to another client although
    // its Xid is right.
    OtherClient.ClientHw[5] ^= 0xFF;
    std::vector<uint8_t> Broken = Host::SerializeDhcp(Offer);
    // The fixed BOOTP header takes bytes 0 to 235, so the cookie starts at 236. Without a valid
    // one the message is not DHCP at all.
    Broken[236] ^= 0xFF;  // the cookie
    Send(Host::SerializeDhcp(OtherXid));
    Send(Host::SerializeDhcp(OtherClient));
    Send(Broken);
    return false;
  });
  // The real server answers one round later, so the forged offers arrive first.
  Server->Options().IgnoreDiscovers = 1;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  // Two tries are needed, because the server ignores the first DISCOVER and answers the second.
  Config.DiscoverTimeouts = {1, 1};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(FromEfi(Mode(Dhcp4).ClientAddress), LeaseIp);
  DHCP4_STATISTICS Counters = Stats(Dhcp4);
  // Two DISCOVERs times two offers with a wrong Xid or client make 4 here. The broken message,
  // sent once per DISCOVER, makes 2 in the malformed counter, and only the real offer counts as
  // received.
  EXPECT_EQ(Counters.DroppedNotOurs, 4u) << "two forged offers per DISCOVER";
  EXPECT_EQ(Counters.DroppedMalformed, 2u);
  EXPECT_EQ(Counters.OffersReceived, 1u);
}

TEST_F(Dhcp4DriverTest, CallbackSeesEveryStepAndMayReplaceTheDiscover) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  CallbackLog Log;
  Log.AddVendorClass = true;
  ClientConfig Config;
  Config.Callback = RecordCallback;
  Config.Context = &Log;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  // SelectOffer is still reported in Selecting, since the state moves to Requesting only for the
  // REQUEST. BoundCompleted comes last and already sees Bound.
  std::vector<std::pair<EFI_DHCP4_STATE, EFI_DHCP4_EVENT>> Expected = {
      {Dhcp4Selecting, Dhcp4SendDiscover}, {Dhcp4Selecting, Dhcp4RcvdOffer},
      {Dhcp4Selecting, Dhcp4SelectOffer},  {Dhcp4Requesting, Dhcp4SendRequest},
      {Dhcp4Requesting, Dhcp4RcvdAck},     {Dhcp4Bound, Dhcp4BoundCompleted}};
  EXPECT_EQ(Log.Seen, Expected);
  std::vector<Host::DhcpServerPeer::Seen> Discovers = SeenOf(Host::DhcpDiscover);
  ASSERT_EQ(Discovers.size(), 1u);
  // Finding option 60 in the server's log proves that the packet made by the callback was sent in
  // place of the driver's own.
  ASSERT_NE(Discovers[0].Message.Find(60), nullptr);
  EXPECT_EQ(*Discovers[0].Message.Find(60), (std::vector<uint8_t>{'t', 'e', 's', 't'}));
}

TEST_F(Dhcp4DriverTest, CallbackAbortEndsTheProcess) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  CallbackLog Log;
  // Aborting at the offer stops the process before anything is requested, so the server must see
  // no REQUEST, and Start hands back the callback's status.
  Log.AbortAt = Dhcp4RcvdOffer;
  ClientConfig Config;
  Config.Callback = RecordCallback;
  Config.Context = &Log;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_ABORTED);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  EXPECT_EQ(SeenOf(Host::DhcpRequest).size(), 0u);
}

// A configured client address makes the driver skip discovery and ask for that address at once.
// Such a REQUEST carries option 50 but no server identifier, because no offer has been chosen.
TEST_F(Dhcp4DriverTest, InitRebootRequestsTheConfiguredAddress) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  Config.ClientAddress = LeaseIp;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4InitReboot);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SeenOf(Host::DhcpDiscover).size(), 0u);
  std::vector<Host::DhcpServerPeer::Seen> Requests = SeenOf(Host::DhcpRequest);
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(*Requests[0].Message.Find(50), Host::AddressBytes({LeaseIp}));
  EXPECT_EQ(Requests[0].Message.Find(54), nullptr);
  EXPECT_EQ(FromEfi(Mode(Dhcp4).ClientAddress), LeaseIp);
}

// The DHCP process belongs to the controller, not to a child. While the owner's exchange runs,
// another child can watch its state and stop it, but can neither configure nor start.
TEST_F(Dhcp4DriverTest, OneChildAtATimeOwnsTheProcess) {
  // A silent server keeps the owner's exchange in Selecting for as long as the test needs it.
  Server->Options().Silent = true;
  EFI_DHCP4_PROTOCOL *Owner = NewChild();
  EFI_DHCP4_PROTOCOL *Other = NewChild();
  ASSERT_NE(Owner, nullptr);
  ASSERT_NE(Other, nullptr);
  ClientConfig Config;
  EXPECT_EQ(Other->Start(Other, nullptr), EFI_NOT_STARTED);
  ASSERT_EQ(Owner->Configure(Owner, Config.Data()), EFI_SUCCESS);
  Signalled &Done = NewEvent();
  ASSERT_EQ(Owner->Start(Owner, Done.Event), EFI_SUCCESS);
  EXPECT_EQ(Other->Configure(Other, Config.Data()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Other->Start(Other, nullptr), EFI_ALREADY_STARTED);
  EFI_DHCP4_MODE_DATA Seen = Mode(Other);
  EXPECT_EQ(Seen.State, Dhcp4Selecting) << "one state for the controller";
  // The other child sees the shared state but not the owner's settings: the option count and
  // time-out pointer stay empty for it.
  EXPECT_EQ(Seen.ConfigData.OptionCount, 0u);
  EXPECT_EQ(Seen.ConfigData.DiscoverTimeout, nullptr);
  // Stop from any child ends the process without signalling the owner's event.
  ASSERT_EQ(Other->Stop(Other), EFI_SUCCESS);
  // Gives a wrongly queued signal time to arrive before the count is checked to be zero.
  AdvanceSeconds(1);
  EXPECT_EQ(Done.Count, 0);
  EXPECT_EQ(Mode(Owner).State, Dhcp4Stopped);
  // Configure with nullptr gives up the owner's claim, after which the other child can configure
  // and become the owner itself.
  ASSERT_EQ(Owner->Configure(Owner, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Other->Configure(Other, Config.Data()), EFI_SUCCESS);
}

// Start has already returned EFI_SUCCESS when the tries run out, so the caller learns of the
// failure from the event together with a state of Init and no reply packet.
TEST_F(Dhcp4DriverTest, AsynchronousFailureSignalsTheEventInInit) {
  Server->Options().Silent = true;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  Config.DiscoverTimeouts = {1, 1};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  Signalled &Done = NewEvent();
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  ASSERT_TRUE(WaitFor(Done, 5));
  EXPECT_EQ(Done.Count, 1);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  EXPECT_EQ(Mode(Dhcp4).ReplyPacket, nullptr);
}

// Presets put the controller into a given state without any traffic, as if an earlier program had
// run DHCP. The first half presets a finished lease, the second an exchange in progress.
TEST_F(Dhcp4DriverTest, PresetsStandForAnEarlierProcess) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  DHCP4_PRESET_LEASE Lease{};
  Lease.ClientAddress = Efi(LeaseIp);
  Lease.ServerAddress = Efi(ServerIp);
  Lease.SubnetMask = Efi(Ipv4Address::Parse("255.255.0.0"));
  Lease.RouterAddress = Efi(RouterIp);
  Lease.LeaseTime = 600;
  ASSERT_EQ(Dhcp4PresetBound(Nic->Handle(), &Lease), EFI_SUCCESS);
  // The lease goes to the driver instance on the given handle. The image handle carries none, so
  // the call finds nothing.
  EXPECT_EQ(Dhcp4PresetBound(ImageHandle(), &Lease), EFI_NOT_FOUND);

  EFI_DHCP4_MODE_DATA Mode1 = Mode(Dhcp4);
  EXPECT_EQ(Mode1.State, Dhcp4Bound);
  EXPECT_EQ(FromEfi(Mode1.ClientAddress), LeaseIp);
  EXPECT_EQ(FromEfi(Mode1.SubnetMask), Ipv4Address::Parse("255.255.0.0"));
  ASSERT_NE(Mode1.ReplyPacket, nullptr);
  Host::DhcpOptionList Options = ParseAll(Dhcp4, Mode1.ReplyPacket);
  // The reply packet is made up from the preset fields: message type 5 (ACK), server, lease time
  // as four bytes, mask and router. The comparison is exact, so the order of the options matters
  // too.
  Host::DhcpOptionList Expected = {{53, {5}},
                                   {54, Host::AddressBytes({ServerIp})},
                                   {51, Host::Uint32Bytes(600)},
                                   {1, Host::AddressBytes({Ipv4Address::Parse("255.255.0.0")})},
                                   {3, Host::AddressBytes({RouterIp})}};
  EXPECT_EQ(Options, Expected);
  // The loader's way into a lease held already: Configure is taken, Start reports it started.
  ClientConfig Config;
  EXPECT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
  EXPECT_TRUE(Server->Received().empty());

  EFI_DHCP4_PROTOCOL *Other = NewChild();
  ASSERT_NE(Other, nullptr);
  // The first child lets go of its configuration here, so the refusals below come from the preset
  // and not from a competing child.
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4PresetStarted(Nic->Handle()), EFI_SUCCESS);
  EXPECT_EQ(Other->Configure(Other, Config.Data()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Other->Start(Other, nullptr), EFI_ALREADY_STARTED);
  // No child started the preset process, yet Stop from any child ends it and opens the way for
  // Configure.
  ASSERT_EQ(Other->Stop(Other), EFI_SUCCESS);
  EXPECT_EQ(Other->Configure(Other, Config.Data()), EFI_SUCCESS);
}

// Release needs a lease: before Configure it gives EFI_NOT_STARTED, and when configured but not
// bound EFI_ACCESS_DENIED. Afterwards the state is Init, not Stopped as after Stop.
TEST_F(Dhcp4DriverTest, ReleaseGivesTheLeaseBack) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  EXPECT_EQ(Dhcp4->Release(Dhcp4), EFI_NOT_STARTED);
  ClientConfig Config;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Release(Dhcp4), EFI_ACCESS_DENIED);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Release(Dhcp4), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  EXPECT_EQ(FromEfi(Mode(Dhcp4).ClientAddress), Ipv4Address{});
  AdvanceMilliseconds(100);
  std::vector<Host::DhcpServerPeer::Seen> Releases = SeenOf(Host::DhcpRelease);
  ASSERT_EQ(Releases.size(), 1u);
  EXPECT_EQ(Releases[0].Message.ClientIp, LeaseIp);
  EXPECT_EQ(Releases[0].Datagram.Destination, ServerIp);
  // The RELEASE still leaves from the leased address, although the mode data has already been
  // cleared by then.
  EXPECT_EQ(Releases[0].Datagram.Source, LeaseIp);
  EXPECT_EQ(*Releases[0].Message.Find(54), Host::AddressBytes({ServerIp}));
  EXPECT_EQ(Ip->ConfiguredChildren(), 0u) << "UDP4 given up once the RELEASE went out";
}

TEST_F(Dhcp4DriverTest, RenewGoesToTheServerAndRebindBroadcasts) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr), EFI_ACCESS_DENIED);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);

  // The first lease ran for 3600 seconds. A different time makes it visible that the renewal's ACK
  // really replaced the old values.
  Server->Options().LeaseSeconds = 7200;
  ASSERT_EQ(Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);
  EXPECT_EQ(Mode(Dhcp4).LeaseTime, 7200u);
  Signalled &Done = NewEvent();
  ASSERT_EQ(Dhcp4->RenewRebind(Dhcp4, TRUE, Done.Event), EFI_SUCCESS);
  // The state can be seen as Rebinding only because this call got an event. The blocking renewal
  // above is back in Bound by the time it returns.
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Rebinding);
  ASSERT_TRUE(WaitFor(Done, 5));
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Bound);

  std::vector<Host::DhcpServerPeer::Seen> Requests = SeenOf(Host::DhcpRequest);
  ASSERT_EQ(Requests.size(), 3u);
  // Request 0 belongs to the first binding, so the loop covers only 1, the renewal, and 2, the
  // rebinding. Both name the address in the header's client field instead of option 50, and need
  // no broadcast flag because the client can already receive at that address.
  for (size_t I = 1; I < 3; ++I) {
    EXPECT_EQ(Requests[I].Message.ClientIp, LeaseIp);
    EXPECT_EQ(Requests[I].Message.Flags, 0);
    EXPECT_EQ(Requests[I].Message.Find(50), nullptr);
    EXPECT_EQ(Requests[I].Message.Find(54), nullptr);
    EXPECT_EQ(Requests[I].Datagram.Source, LeaseIp);
  }
  EXPECT_EQ(Requests[1].Datagram.Destination, ServerIp);
  EXPECT_EQ(Requests[2].Datagram.Destination, Ipv4Address::Parse("255.255.255.255"));

  // A server that refuses the renewal takes the lease back.
  Server->Options().NakRequests = true;
  // A NAK ends the lease at once: the blocking call returns EFI_ABORTED and the address is
  // cleared, leaving the child in Init.
  EXPECT_EQ(Dhcp4->RenewRebind(Dhcp4, FALSE, nullptr), EFI_ABORTED);
  EXPECT_EQ(Mode(Dhcp4).State, Dhcp4Init);
  EXPECT_EQ(FromEfi(Mode(Dhcp4).ClientAddress), Ipv4Address{});
}

// A DNS option length the server is told to send. 6 is not a multiple of the four bytes of an
// address, and 0 leaves the option without content.
struct DnsLengthCase {
  const char *Name;
  uint8_t Length;
};

void PrintTo(const DnsLengthCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Dhcp4DnsLengths : public Dhcp4Fixture, public ::testing::WithParamInterface<DnsLengthCase> {};

// The driver must neither drop nor trim an odd DNS option, and must still bind. Whoever reads the
// reply packet therefore has to check the length before taking addresses from it.
TEST_P(Dhcp4DnsLengths, ReachTheConsumerAsSent) {
  Server->Options().DnsOptionLength = GetParam().Length;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  Host::DhcpOptionList Options = ParseAll(Dhcp4, Mode(Dhcp4).ReplyPacket);
  auto Dns = std::find_if(Options.begin(), Options.end(), [](auto &O) { return O.first == 6; });
  ASSERT_NE(Dns, Options.end());
  EXPECT_EQ(Dns->second.size(), GetParam().Length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Dhcp4DnsLengths,
                         ::testing::Values(DnsLengthCase{"Six", 6}, DnsLengthCase{"Eight", 8},
                                           DnsLengthCase{"Zero", 0}, DnsLengthCase{"Twelve", 12}),
                         [](const ::testing::TestParamInfo<DnsLengthCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST_F(Dhcp4DriverTest, ArgumentsAreChecked) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  EFI_DHCP4_CONFIG_DATA NoList{};
  // Claims one option while the list pointer is still null from the zero initialisation.
  NoList.OptionCount = 1;
  EXPECT_EQ(Dhcp4->Configure(Dhcp4, &NoList), EFI_INVALID_PARAMETER);
  ClientConfig Multicast;
  Multicast.ClientAddress = Ipv4Address::Parse("224.0.0.1");
  EXPECT_EQ(Dhcp4->Configure(Dhcp4, Multicast.Data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->GetModeData(Dhcp4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->TransmitReceive(Dhcp4, nullptr), EFI_INVALID_PARAMETER);

  // Parse: a valid message with three options, and broken ones.
  Host::DhcpMessage Message;
  Message.Options = {{53, {2}}, {1, {255, 255, 255, 0}}, {12, {'n', 'a', 'm', 'e'}}};
  std::vector<uint8_t> Wire = Host::SerializeDhcp(Message);
  // An EFI_DHCP4_PACKET starts with two 32-bit fields, Size and Length, before the message itself.
  // Size counts the whole record including these 8 bytes, Length only the message.
  std::vector<uint8_t> Record(8 + Wire.size());
  uint32_t Size = uint32_t(Record.size());
  uint32_t Length = uint32_t(Wire.size());
  std::memcpy(Record.data(), &Size, 4);
  std::memcpy(Record.data() + 4, &Length, 4);
  std::memcpy(Record.data() + 8, Wire.data(), Wire.size());
  auto *Packet = reinterpret_cast<EFI_DHCP4_PACKET *>(Record.data());
  // One slot fewer than the three options. The failed call writes the needed number into Count,
  // and so the same variable serves the second call unchanged.
  UINT32 Count = 2;
  EFI_DHCP4_PACKET_OPTION *List[3] = {};
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Count, List), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Count, List), EFI_SUCCESS);
  EXPECT_EQ(List[2]->OpCode, 12);
  // The third option starts after the 8-byte prefix, 240 bytes of header and cookie, 3 bytes of
  // option 53 (code, length, one value) and 6 bytes of option 1 (code, length, four values), which
  // is offset 257.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(List[2]) - Record.data(), 8 + 240 + 3 + 6)
      << "pointers into the packet";
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, nullptr, &Count, List), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, Packet, nullptr, List), EFI_INVALID_PARAMETER);
  Record[8 + 236] ^= 0xFF;  // cookie
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Count, List), EFI_INVALID_PARAMETER);
}

// Uses the preset lease's reply as a seed, so the starting options are known without an exchange.
// No router is set, and none appears in the result.
TEST_F(Dhcp4DriverTest, BuildReplacesDeletesAndAppends) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  DHCP4_PRESET_LEASE Lease{};
  Lease.ClientAddress = Efi(LeaseIp);
  Lease.ServerAddress = Efi(ServerIp);
  Lease.SubnetMask = Efi(Ipv4Address::Parse("255.255.255.0"));
  Lease.LeaseTime = 60;
  ASSERT_EQ(Dhcp4PresetBound(Nic->Handle(), &Lease), EFI_SUCCESS);
  EFI_DHCP4_PACKET *Seed = Mode(Dhcp4).ReplyPacket;
  ASSERT_NE(Seed, nullptr);
  // Option 51 with the big-endian value 0x00000100, a lease of 256 seconds in place of the seed's
  // 60.
  uint8_t NewLease[] = {51, 4, 0, 0, 1, 0};
  uint8_t Name[] = {12, 2, 'h', 'i'};
  EFI_DHCP4_PACKET_OPTION *Append[] = {reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(NewLease),
                                       reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Name)};
  UINT8 Delete[] = {54};
  EFI_DHCP4_PACKET *Built = nullptr;
  ASSERT_EQ(Dhcp4->Build(Dhcp4, Seed, 1, Delete, 2, Append, &Built), EFI_SUCCESS);
  // Option 54 is deleted. Option 51 is in the seed already, so the old one is dropped and the new
  // one stands at the end with the appended options, after the mask.
  Host::DhcpOptionList Expected = {{53, {5}},
                                   {1, Host::AddressBytes({Ipv4Address::Parse("255.255.255.0")})},
                                   {51, {0, 0, 1, 0}},
                                   {12, {'h', 'i'}}};
  EXPECT_EQ(ParseAll(Dhcp4, Built), Expected);
  EXPECT_EQ(FromEfi(Built->Dhcp4.Header.YourAddr), LeaseIp) << "the seed's header is kept";
  // Build allocates the new packet and the caller owns it. Without this the leak check at the end
  // would fail.
  FreePool(Built);
  EXPECT_EQ(Dhcp4->Build(Dhcp4, Seed, 1, nullptr, 0, nullptr, &Built), EFI_INVALID_PARAMETER);
}

// Destroying the child that owns a running exchange must cancel its timer and its event, and leave
// the controller ready for the next child.
TEST_F(Dhcp4DriverTest, DestroyingTheOwnerMidProcessLeavesNothing) {
  Server->Options().Silent = true;
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild(&Handle);
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  Signalled &Done = NewEvent();
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  AdvanceSeconds(1);
  ASSERT_EQ(DestroyChild(Handle), EFI_SUCCESS);
  // With the default time-outs the next DISCOVER would be due 4 seconds after the first, so a
  // minute is more than enough to expose a timer that was left running.
  AdvanceSeconds(60);
  EXPECT_EQ(Done.Count, 0);
  EXPECT_EQ(SeenOf(Host::DhcpDiscover).size(), 1u) << "no retransmission after the owner went";
  EFI_DHCP4_PROTOCOL *Next = NewChild();
  ASSERT_NE(Next, nullptr);
  EXPECT_EQ(Mode(Next).State, Dhcp4Stopped);
}

TEST_F(Dhcp4DriverTest, TeardownDuringAProcessLeavesNothing) {
  Server->Options().Silent = true;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  Signalled &Done = NewEvent();
  ASSERT_EQ(Dhcp4->Start(Dhcp4, Done.Event), EFI_SUCCESS);
  AdvanceSeconds(1);
  Ip.reset();  // IPv4 goes: UDP4 and DHCP4 follow, children included
  EXPECT_EQ(Binding(), nullptr);
  // Time moves on after the teardown so that any timer still armed would fire now, inside the
  // test.
  AdvanceSeconds(60);
}

TEST_F(Dhcp4DriverTest, UnloadingTheDriversTakesTheirServicesAway) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild();
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  // DHCP4 is unloaded first because it sits on top of UDP4. Its lease is still held at this point,
  // so unloading has to clean up a bound child.
  ASSERT_EQ(Platform().UnloadImage(DhcpImage), EFI_SUCCESS);
  DhcpImage = nullptr;
  EXPECT_EQ(Binding(), nullptr);
  ASSERT_EQ(Platform().UnloadImage(UdpImage), EFI_SUCCESS);
  UdpImage = nullptr;
  VOID *Udp = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiUdp4ServiceBindingProtocolGuid, &Udp),
            EFI_UNSUPPORTED);
  // Once both drivers are gone, no child may be left on the IPv4 service below them.
  EXPECT_EQ(Ip->ChildCount(), 0u);
}

// Fails the first allocation made after arming, then the second, and so on up to the 24th, with a
// full Configure, Start and Stop cycle for each.
TEST_F(Dhcp4DriverTest, AllocationFailuresDuringStartLeaveNothingBehind) {
  EFI_HANDLE Handle = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewChild(&Handle);
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  Config.DiscoverTimeouts = {1};
  Config.RequestTimeouts = {1};
  Config.Options = {RequestList({1, 3, 6})};
  // One exchange first: the UDP4 child's token maps keep their spare items from then on.
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Stop(Dhcp4), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, nullptr), EFI_SUCCESS);
  // The baseline is taken after a complete exchange and with the child unconfigured. Taken
  // earlier, the spare items kept from the first exchange would look like a leak.
  const size_t Held = Platform().OutstandingAllocations().size();
  for (uint64_t N = 1; N <= 24; ++N) {
    ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
    // Armed after Configure and cleared straight after Start, so only allocations made during the
    // exchange can fail.
    Platform().FailAllocation(N);
    EFI_STATUS Status = Dhcp4->Start(Dhcp4, nullptr);
    Platform().ClearAllocationFaults();
    EFI_DHCP4_STATE State = Mode(Dhcp4).State;
    // Start may still succeed, for instance when it makes fewer than N allocations. What must hold
    // is that status and state agree: bound on success, and not bound on any failure.
    EXPECT_TRUE(Status == EFI_SUCCESS ? State == Dhcp4Bound : State != Dhcp4Bound)
        << "allocation " << N << ": " << Status;
    ASSERT_EQ(Dhcp4->Stop(Dhcp4), EFI_SUCCESS);
    ASSERT_EQ(Dhcp4->Configure(Dhcp4, nullptr), EFI_SUCCESS);
    AdvanceMilliseconds(50);
  }
  EXPECT_EQ(Platform().OutstandingAllocations().size(), Held);
  // A last run without faults shows that the driver still works after all the failed ones.
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  EXPECT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
}

}  // namespace
}  // namespace Dhcp4Test
