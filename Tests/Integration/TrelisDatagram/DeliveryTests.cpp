// Delivery to instances: which instances accept a datagram (protocol, ICMP errors, cast class,
// groups, promiscuous, receive timeout), the copies they get, raw-data receive, and the pairing
// of queued datagrams with receive tokens.
#include <algorithm>

#include "DatagramFixture.h"

namespace TrelisTest {
namespace {

const Host::MacAddress AllStations = Host::MacAddress::Broadcast();
// Four bytes fill one header word exactly, so a header that carries this option grows from 20 to
// 24 bytes.
const std::vector<uint8_t> RouterAlert = {0x94, 0x04, 0x00, 0x00};

using DeliveryTest = DatagramTest;

// Both instances match the same datagram, and each must see a complete header, options and payload
// of its own. The option is there so that the header length differs from the plain 20 bytes.
TEST_F(DeliveryTest, TwoInstancesGetSeparateHeaderCopiesInNetworkOrder) {
  EFI_IP4_PROTOCOL *First = ConfiguredInstance();
  EFI_IP4_PROTOCOL *Second = ConfiguredInstance();
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  ReceiveToken *A = PostReceive(First);
  ReceiveToken *B = PostReceive(Second);
  Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Pattern(200));
  Ip.Options = RouterAlert;
  SendFromPeer(Ip);
  Settle();

  ASSERT_TRUE(A->Done());
  ASSERT_TRUE(B->Done());
  // A shared header would let one consumer's changes show up in the other's datagram, so the
  // pointers themselves are compared and not just the contents.
  EXPECT_NE(A->Data()->Header, B->Data()->Header);
  for (ReceiveToken *Token : {A, B}) {
    const EFI_IP4_RECEIVE_DATA *RxData = Token->Data();
    EXPECT_EQ(Token->Token.Status, EFI_SUCCESS);
    DeliveredHeader Head = ReadHeader(RxData->Header);
    EXPECT_EQ(Head.Source, PeerIp);
    EXPECT_EQ(Head.Destination, StationIp);
    // The total is 24 header bytes plus 200 payload bytes. ReadHeader swaps from network order, so
    // a header delivered in host order would give another number here.
    EXPECT_EQ(Head.TotalLength, 224);
    EXPECT_EQ(RxData->HeaderLength, 24u);
    ASSERT_EQ(RxData->OptionsLength, 4u);
    auto *Options = static_cast<const uint8_t *>(RxData->Options);
    EXPECT_EQ(std::vector<uint8_t>(Options, Options + 4), RouterAlert);
    EXPECT_EQ(RxData->DataLength, 200u);
    EXPECT_EQ(ReceivedBytes(RxData), Pattern(200));
  }
}

// ---- Broadcast classes ------------------------------------------------------------------------

struct BroadcastCase {
  // One destination address paired with the instance's AcceptBroadcast setting. Delivered follows
  // that setting in each row, whichever kind of broadcast the address is.
  const char *Name;
  const char *Destination;
  bool AcceptBroadcast;
  bool Delivered;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const BroadcastCase &Case, std::ostream *Out) { *Out << Case.Name; }

class BroadcastTest : public DeliveryTest, public ::testing::WithParamInterface<BroadcastCase> {};

// The /25 mask keeps the subnet broadcast and the classful network broadcast apart; with a /24
// mask both would be 192.0.2.255.
TEST_P(BroadcastTest, ReachesOnlyInstancesThatAcceptBroadcasts) {
  const BroadcastCase &Case = GetParam();
  // 192.0.2.1/25: subnet broadcast 192.0.2.127, classful network broadcast 192.0.2.255.
  EFI_IP4_CONFIG_DATA Config = StationConfig(StationIp, 0xFFFFFF80);
  Config.AcceptBroadcast = Case.AcceptBroadcast ? TRUE : FALSE;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);
  ReceiveToken *Token = PostReceive(Ip4);
  // The Ethernet destination is the broadcast address in every case, so the outcome depends on the
  // IPv4 destination and the instance's setting, not on the NIC's address filter.
  SendFromPeer(
      FromPeer(ExperimentalProtocol, {1, 2, 3}, Host::Ipv4Address::Parse(Case.Destination)),
      AllStations);
  Settle();
  EXPECT_EQ(Token->Done(), Case.Delivered) << Case.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Trelis, BroadcastTest,
    ::testing::Values(BroadcastCase{"subnet broadcast", "192.0.2.127", true, true},
                      BroadcastCase{"subnet broadcast refused", "192.0.2.127", false, false},
                      BroadcastCase{"network broadcast", "192.0.2.255", true, true},
                      BroadcastCase{"network broadcast refused", "192.0.2.255", false, false},
                      BroadcastCase{"limited broadcast", "255.255.255.255", true, true},
                      BroadcastCase{"limited broadcast refused", "255.255.255.255", false, false}));

// Two instances with the same configuration differ only in the group they joined, so a delivery to
// the second would mean that membership is not checked per instance.
TEST_F(DeliveryTest, MulticastReachesOnlyTheInstanceThatJoinedTheGroup) {
  EFI_IP4_PROTOCOL *Member = ConfiguredInstance();
  EFI_IP4_PROTOCOL *Other = ConfiguredInstance();
  ASSERT_NE(Member, nullptr);
  ASSERT_NE(Other, nullptr);
  Host::Ipv4Address Group = Host::Ipv4Address::Parse("239.1.1.1");
  EFI_IPv4_ADDRESS GroupAddress = Ip4AddressFromHost(Group.Value());
  // The join comes before the frame is sent, because membership is tested when the datagram
  // arrives.
  ASSERT_EQ(Member->Groups(Member, TRUE, &GroupAddress), EFI_SUCCESS);
  ReceiveToken *Joined = PostReceive(Member);
  ReceiveToken *NotJoined = PostReceive(Other);
  SendFromPeer(FromPeer(ExperimentalProtocol, {4}, Group), Host::MulticastMac(Group));
  Settle();
  ASSERT_TRUE(Joined->Done());
  EXPECT_EQ(ReadHeader(Joined->Data()->Header).Destination, Group);
  EXPECT_FALSE(NotJoined->Done());
}

// The test runs in two halves on one service: first with a plain instance alone, then with a
// promiscuous one added. The payloads 5 and 6 tell the two datagrams apart.
TEST_F(DeliveryTest, PromiscuousInstanceReceivesAnotherHostsDatagram) {
  Host::Ipv4Address Elsewhere = Host::Ipv4Address::Parse("192.0.2.50");
  const Host::MacAddress OtherHost = Host::MacAddress::Parse("02:00:00:00:00:33");
  EFI_IP4_PROTOCOL *Plain = ConfiguredInstance();
  ASSERT_NE(Plain, nullptr);
  ReceiveToken *Ignored = PostReceive(Plain);
  SendFromPeer(FromPeer(ExperimentalProtocol, {5}, Elsewhere), OtherHost);
  Settle();
  EXPECT_FALSE(Ignored->Done());
  // The flag belongs to the service's shared network configuration. It must stay off while no
  // instance asks for promiscuous receive, and turn on once the listener below is configured.
  EXPECT_FALSE(Service()->MnpConfigData.EnablePromiscuousReceive);

  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.AcceptPromiscuous = TRUE;
  EFI_IP4_PROTOCOL *Listener = ConfiguredInstance(Config);
  ASSERT_NE(Listener, nullptr);
  EXPECT_TRUE(Service()->MnpConfigData.EnablePromiscuousReceive);
  ReceiveToken *Heard = PostReceive(Listener);
  SendFromPeer(FromPeer(ExperimentalProtocol, {6}, Elsewhere), OtherHost);
  Settle();
  ASSERT_TRUE(Heard->Done());
  EXPECT_EQ(ReadHeader(Heard->Data()->Header).Destination, Elsewhere);
  // The payload must be 6. A 5 would mean that the datagram sent before the listener existed had
  // been kept and delivered late.
  EXPECT_EQ(ReceivedBytes(Heard->Data()), std::vector<uint8_t>{6});
}

// ---- ICMP messages ----------------------------------------------------------------------------

struct IcmpCase {
  // An instance's filter settings with the outcome for two ICMP messages, an error and a reply,
  // which are judged by different rules.
  const char *Name;
  uint8_t DefaultProtocol;
  bool AcceptAnyProtocol;
  bool AcceptIcmpErrors;
  bool GetsError;  // a destination unreachable about a UDP datagram this host sent
  bool GetsReply;  // an echo reply
};

void PrintTo(const IcmpCase &Case, std::ostream *Out) { *Out << Case.Name; }

class IcmpDeliveryTest : public DeliveryTest, public ::testing::WithParamInterface<IcmpCase> {};

// Builds an ICMP error as the peer would return it. The quoted datagram runs from the station to
// the peer, the reverse of the outer one, because it stands for something the station sent. Its
// protocol is UDP, and that is what the error filter looks at.
Host::Ipv4Packet UnreachableAboutUdp() {
  Host::Ipv4Packet Quoted;
  Quoted.Protocol = Host::IpProtocolUdp;
  Quoted.Source = StationIp;
  Quoted.Destination = PeerIp;
  Quoted.Payload = Pattern(8);
  Host::IcmpMessage Icmp;
  Icmp.Type = Host::IcmpDestinationUnreachable;
  Icmp.Code = 3;
  Icmp.Data = Host::SerializeIpv4(Quoted);
  Host::Ipv4Packet Ip;
  Ip.Protocol = Host::IpProtocolIcmp;
  Ip.Source = PeerIp;
  Ip.Destination = StationIp;
  Ip.Payload = Host::SerializeIcmp(Icmp);
  return Ip;
}

// Sends the error first and the echo reply second to one instance. An error can reach an instance
// whose protocol is the quoted one, while a reply is matched by the outer protocol, ICMP.
TEST_P(IcmpDeliveryTest, FiltersErrorsByTheQuotedProtocol) {
  const IcmpCase &Case = GetParam();
  EFI_IP4_CONFIG_DATA Config = StationConfig(StationIp, SubnetMask24, Case.DefaultProtocol);
  Config.AcceptAnyProtocol = Case.AcceptAnyProtocol ? TRUE : FALSE;
  Config.AcceptIcmpErrors = Case.AcceptIcmpErrors ? TRUE : FALSE;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);

  ReceiveToken *Error = PostReceive(Ip4);
  SendFromPeer(UnreachableAboutUdp());
  Settle();
  EXPECT_EQ(Error->Done(), Case.GetsError) << Case.Name << ": error";
  if (Error->Done()) {
    // An error completes the token with EFI_ICMP_ERROR but still carries data: the whole ICMP
    // message, which is the payload of the outer datagram.
    EXPECT_EQ(Error->Token.Status, EFI_ICMP_ERROR) << Case.Name;
    EXPECT_EQ(ReceivedBytes(Error->Data()), UnreachableAboutUdp().Payload) << Case.Name;
  }

  // A token that the error did not complete is still posted and would take the reply, as tokens
  // complete oldest first. A second token would stay pending behind it and make the check below
  // fail, so a new one is posted only when the first is used up.
  ReceiveToken *Reply = Error->Done() ? PostReceive(Ip4) : Error;
  Host::Ipv4Packet Echo = FromPeer(
      Host::IpProtocolIcmp, Host::SerializeIcmp(Host::MakeIcmpEcho(false, 7, 1, Pattern(16))));
  SendFromPeer(Echo);
  Settle();
  EXPECT_EQ(Reply->Done(), Case.GetsReply) << Case.Name << ": echo reply";
  if (Reply->Done()) EXPECT_EQ(Reply->Token.Status, EFI_SUCCESS) << Case.Name;
}

// Protocol 17 is UDP and 1 is ICMP. The first three rows show that an error needs both a matching
// quoted protocol and AcceptIcmpErrors. The last two get the error with AcceptIcmpErrors off,
// because an ICMP instance and one that accepts any protocol take it like other ICMP traffic.
INSTANTIATE_TEST_SUITE_P(
    Trelis, IcmpDeliveryTest,
    ::testing::Values(IcmpCase{"UDP instance taking errors", 17, false, true, true, false},
                      IcmpCase{"UDP instance refusing errors", 17, false, false, false, false},
                      IcmpCase{"other protocol taking errors", ExperimentalProtocol, false, true,
                               false, false},
                      IcmpCase{"ICMP instance", 1, false, false, true, true},
                      IcmpCase{"any protocol", ExperimentalProtocol, true, false, true, true}));

// ---- Receive timeout and token pairing ---------------------------------------------------------

struct TimeoutCase {
  // ReceiveTimeout is in microseconds. TicksBeforeReceive is how far the clock runs between the
  // datagram's arrival and the posting of the token.
  const char *Name;
  UINT32 ReceiveTimeout;
  unsigned TicksBeforeReceive;
  bool Delivered;
};

void PrintTo(const TimeoutCase &Case, std::ostream *Out) { *Out << Case.Name; }

class ReceiveTimeoutTest : public DeliveryTest,
                           public ::testing::WithParamInterface<TimeoutCase> {};

// No token is posted when the datagram arrives, so it has to wait in the instance's queue, where
// the timeout applies to it. PostReceive then completes at once if the datagram is still there.
TEST_P(ReceiveTimeoutTest, AgesQueuedDatagrams) {
  const TimeoutCase &Case = GetParam();
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.ReceiveTimeout = Case.ReceiveTimeout;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);
  SendFromPeer(FromPeer(ExperimentalProtocol, {6}));
  Settle();
  Ticks(Case.TicksBeforeReceive);
  ReceiveToken *Token = PostReceive(Ip4);
  EXPECT_EQ(Token->Done(), Case.Delivered) << Case.Name;
}

// A limit of 2000000 survives one tick and expires on the second. 1500000 is not cut down to one
// second: it rounds up to two, so the datagram is still there after one tick. Zero means no limit,
// and 0xFFFFFFFF keeps the instance from receiving even when no tick passes.
INSTANTIATE_TEST_SUITE_P(Trelis, ReceiveTimeoutTest,
                         ::testing::Values(TimeoutCase{"two seconds, one tick", 2000000, 1, true},
                                           TimeoutCase{"two seconds, two ticks", 2000000, 2, false},
                                           TimeoutCase{"a part of a second rounds up", 1500000, 1,
                                                       true},
                                           TimeoutCase{"no limit", 0, 200, true},
                                           TimeoutCase{"never receives", 0xFFFFFFFF, 0, false}));

// One token waits before three datagrams arrive, so the first datagram meets a waiting token while
// the second and third are queued. Both sides must be served in order of arrival.
TEST_F(DeliveryTest, QueuedDatagramsAndTokensPairOldestFirst) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  ReceiveToken *First = PostReceive(Ip4);
  for (uint8_t Marker = 1; Marker <= 3; ++Marker)
    SendFromPeer(FromPeer(ExperimentalProtocol, {Marker}));
  Settle();
  ASSERT_TRUE(First->Done());
  EXPECT_EQ(ReceivedBytes(First->Data()), std::vector<uint8_t>{1});
  // A token posted while datagrams are queued completes before Receive returns.
  ReceiveToken *Second = PostReceive(Ip4);
  ASSERT_TRUE(Second->Done());
  EXPECT_EQ(ReceivedBytes(Second->Data()), std::vector<uint8_t>{2});
  ReceiveToken *Third = PostReceive(Ip4);
  ASSERT_TRUE(Third->Done());
  EXPECT_EQ(ReceivedBytes(Third->Data()), std::vector<uint8_t>{3});
  // The three datagrams are used up, so a fourth token has to stay pending. A completion here
  // would mean that one was delivered twice.
  EXPECT_FALSE(PostReceive(Ip4)->Done());
}

// Makes the private copy fail in the middle of a Receive call and checks that neither the datagram
// nor the token is lost. The second instance is needed throughout, because with a single owner no
// copy would have to be made.
TEST_F(DeliveryTest, DeliveryShortOfMemoryKeepsTheDatagramQueued) {
  // Two instances share the datagram, so delivering it needs a private copy.
  EFI_IP4_PROTOCOL *First = ConfiguredInstance();
  EFI_IP4_PROTOCOL *Second = ConfiguredInstance();
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  // A token posted and cancelled leaves a spare item in the token map, so that posting the
  // next one needs no memory.
  ReceiveToken *Cancelled = PostReceive(First);
  // The cancel must come before the datagram is sent; otherwise this token would take it and
  // nothing would be left in the queue.
  ASSERT_EQ(First->Cancel(First, &Cancelled->Token), EFI_SUCCESS);
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(64)));
  Settle();

  SignalCounter *Signal = NewCounter();
  // PostReceive cannot be used here, because it expects EFI_SUCCESS and this call has to fail. The
  // token must outlive both Receive calls: the failed one leaves it posted, and the next one
  // completes it at the same address.
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = Signal->Event;
  // Faults cover this one Receive and are cleared before the checks, so that later allocations by
  // the test and the driver work again.
  Platform().FailAllocationsFrom(1);
  EFI_STATUS Status = First->Receive(First, &Token);
  Platform().ClearAllocationFaults();
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  // In spite of the error status the event must not fire yet, since the token has neither a
  // datagram nor a final status.
  EXPECT_EQ(Signal->Count, 0);

  // The next Receive delivers the datagram to the token posted first.
  ReceiveToken *Later = PostReceive(First);
  EXPECT_EQ(Signal->Count, 1);
  ASSERT_NE(Token.Packet.RxData, nullptr);
  EXPECT_EQ(ReceivedBytes(Token.Packet.RxData), Pattern(64));
  // This token is not in Tokens, so TearDown would not find its datagram; it is passed to Hold by
  // hand.
  Hold(Token.Packet.RxData);
  // The only queued datagram went to the older token, which leaves nothing for this one.
  EXPECT_FALSE(Later->Done());
  // The second instance's share was not touched by the failure or by the first instance's copy.
  ReceiveToken *Shared = PostReceive(Second);
  ASSERT_TRUE(Shared->Done());
  EXPECT_EQ(ReceivedBytes(Shared->Data()), Pattern(64));
}

// ---- Raw-data instances
// --------------------------------------------------------------------------

// A raw-data instance receives the whole datagram, header and options included, on a copy of
// its own; the instances that share the interface see the same datagram unchanged.
class RawReceiveTest : public DeliveryTest, public ::testing::WithParamInterface<bool> {};

// The parameter sets which instance is created first. Delivery to a raw instance puts the header
// back in front of the data, so an instance served after it would see the change if the two shared
// a buffer.
TEST_P(RawReceiveTest, GetsTheWholeDatagramWithoutChangingOtherInstances) {
  bool RawFirst = GetParam();
  EFI_IP4_CONFIG_DATA RawConfig = StationConfig();
  RawConfig.RawData = TRUE;
  EFI_IP4_PROTOCOL *Raw = nullptr;
  EFI_IP4_PROTOCOL *Plain = nullptr;
  if (RawFirst) Raw = ConfiguredInstance(RawConfig);
  Plain = ConfiguredInstance();
  if (!RawFirst) Raw = ConfiguredInstance(RawConfig);
  ASSERT_NE(Raw, nullptr);
  ASSERT_NE(Plain, nullptr);

  for (bool WithOptions : {true, false}) {
    ReceiveToken *RawToken = PostReceive(Raw);
    ReceiveToken *PlainToken = PostReceive(Plain);
    Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Pattern(40, 9));
    if (WithOptions) Ip.Options = RouterAlert;
    // The serialized datagram is what the raw instance should get: 24 + 40 = 64 bytes with the
    // option and 20 + 40 = 60 without.
    std::vector<uint8_t> Wire = Host::SerializeIpv4(Ip);
    SendFromPeer(Ip);
    Settle();

    ASSERT_TRUE(RawToken->Done()) << WithOptions;
    const EFI_IP4_RECEIVE_DATA *RawData = RawToken->Data();
    // Raw data has no separate header or options. All of it lies in the data fragments, so the
    // header fields are zero and null, and a consumer must not read Header.
    EXPECT_EQ(RawData->HeaderLength, 0u);
    EXPECT_EQ(RawData->Header, nullptr);
    EXPECT_EQ(RawData->OptionsLength, 0u);
    EXPECT_EQ(RawData->DataLength, Wire.size());
    EXPECT_EQ(ReceivedBytes(RawData), Wire) << "options: " << WithOptions;

    ASSERT_TRUE(PlainToken->Done()) << WithOptions;
    const EFI_IP4_RECEIVE_DATA *PlainData = PlainToken->Data();
    EXPECT_EQ(ReceivedBytes(PlainData), Pattern(40, 9)) << "options: " << WithOptions;
    // The plain instance still sees the header split off, with 24 or 20 bytes depending on the
    // option, while its total length equals the size of the raw instance's data.
    EXPECT_EQ(PlainData->HeaderLength, WithOptions ? 24u : 20u);
    DeliveredHeader Head = ReadHeader(PlainData->Header);
    EXPECT_EQ(Head.Source, PeerIp);
    EXPECT_EQ(Head.TotalLength, Wire.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Trelis, RawReceiveTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // suffixes, and each has to be unique within the suite.
                           return Info.param ? "RawInstanceFirst" : "RawInstanceLast";
                         });

// The fragments must arrive as one datagram whose header describes the whole. Handing on the first
// fragment's header as it was would leave its more-fragments flag and its short total length in
// place.
TEST_F(DeliveryTest, RawInstanceGetsAReassembledDatagramUnderOneHeader) {
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.RawData = TRUE;
  EFI_IP4_PROTOCOL *Raw = ConfiguredInstance(Config);
  ASSERT_NE(Raw, nullptr);
  ReceiveToken *Token = PostReceive(Raw);
  Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Pattern(1000, 1));
  Ip.Identification = 0x0777;
  for (const Host::Frame &Frame : Host::BuildIpv4Fragments(NicMac, PeerMac, Ip, 400)) {
    Remote->Send(Frame);
  }
  Settle();
  ASSERT_TRUE(Token->Done());
  std::vector<uint8_t> Bytes = ReceivedBytes(Token->Data());
  auto Whole = Host::ParseIpv4Packet(Bytes);
  ASSERT_TRUE(Whole.has_value());
  // The length and fragment fields differ from those of any single fragment, so the checksum has
  // to match the rewritten header.
  EXPECT_TRUE(Whole->ChecksumValid);
  EXPECT_FALSE(Whole->MoreFragments);
  EXPECT_EQ(Whole->FragmentOffset, 0);
  EXPECT_EQ(Whole->Identification, 0x0777);
  // One 20-byte header and 1000 payload bytes; headers left in from the other fragments would make
  // it longer.
  EXPECT_EQ(Bytes.size(), 1020u);
  EXPECT_EQ(Whole->Payload, Pattern(1000, 1));
}

// The first datagram is queued while the instance is in raw mode and no token is posted. After the
// switch it must not reach a consumer that expects a separate header.
TEST_F(DeliveryTest, RawCopyQueuedBeforeLeavingRawModeIsDropped) {
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.RawData = TRUE;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);
  SendFromPeer(FromPeer(ExperimentalProtocol, {1}));
  Settle();
  Config.RawData = FALSE;
  // The instance is reconfigured directly, without a reset in between, so the queue is not simply
  // emptied by a reset that the test asked for.
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);

  ReceiveToken *Token = PostReceive(Ip4);
  EXPECT_FALSE(Token->Done());
  SendFromPeer(FromPeer(ExperimentalProtocol, {2}));
  Settle();
  // The same token now completes with payload 2, which shows that the dropped copy did not use it
  // up.
  ASSERT_TRUE(Token->Done());
  EXPECT_EQ(ReceivedBytes(Token->Data()), std::vector<uint8_t>{2});
  EXPECT_EQ(ReadHeader(Token->Data()->Header).Source, PeerIp);
}

}  // namespace
}  // namespace TrelisTest
