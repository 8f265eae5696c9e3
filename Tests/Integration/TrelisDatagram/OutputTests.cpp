// The output path: SendDatagram's interface choice, next hop, identification, fragmentation and
// failure handling, seen from the peer on the wire.
#include <algorithm>

#include "DatagramFixture.h"

namespace TrelisTest {
namespace {

class OutputTest : public DatagramTest {
 protected:
  void SetUp() override {
    DatagramTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this test the
    // address would be installed on a fixture that is only half built.
    if (HasFatalFailure()) return;
    InstallDefaultAddress();
  }
};

// Keeps the order of arrival and drops whatever does not parse as IPv4, such as ARP frames. The
// counts that tests take from the result are therefore counts of IP packets, not of frames.
std::vector<Host::Ipv4Packet> Parsed(const std::vector<Host::Frame> &Frames) {
  std::vector<Host::Ipv4Packet> Packets;
  for (const Host::Frame &Frame : Frames) {
    if (auto Ip = Host::ParseIpv4(Frame)) Packets.push_back(*Ip);
  }
  return Packets;
}

// ---- Fragmentation ------------------------------------------------------------------------------

struct WireFragment {
  uint32_t Offset;  // bytes
  // Payload bytes alone, without the IP header and its options.
  uint32_t Length;
  bool More;
};

struct FragmentCase {
  const char *Name;
  size_t Payload;
  std::vector<uint8_t> Options;
  std::vector<WireFragment> Expected;  // in the order they go on the wire
};

void PrintTo(const FragmentCase &Case, std::ostream *Out) { *Out << Case.Name; }

// A record-route option (not copied into later fragments) followed by a router alert (copied).
const std::vector<uint8_t> MixedOptions = {0x07, 0x07, 0x04, 0,    0,    0,
                                           0,    0x01, 0x94, 0x04, 0x00, 0x00};

class FragmentationTest : public OutputTest, public ::testing::WithParamInterface<FragmentCase> {};

// Sends one datagram, compares each packet on the wire with the expected row at the same index,
// and rebuilds the payload from the offsets. Comparing by index is what pins down the order, last
// fragment first.
TEST_P(FragmentationTest, SendsTheLastFragmentFirstAndCompletesOnce) {
  const FragmentCase &Case = GetParam();
  std::vector<uint8_t> Payload = Pattern(Case.Payload, 3);
  ASSERT_EQ(ServiceSend(PeerIp, Payload, Case.Options), EFI_SUCCESS);

  std::vector<Host::Ipv4Packet> Wire = Parsed(PeerFrames());
  ASSERT_EQ(Wire.size(), Case.Expected.size()) << Case.Name;
  // Starts out as zeros at full size, so fragments can be copied in any order and a missing one
  // shows up as a difference from Payload.
  std::vector<uint8_t> Joined(Case.Payload);
  for (size_t Index = 0; Index < Wire.size(); ++Index) {
    const Host::Ipv4Packet &Ip = Wire[Index];
    const WireFragment &Want = Case.Expected[Index];
    // The header counts offsets in units of 8 bytes: a field of 185 stands for byte 1480.
    EXPECT_EQ(Ip.FragmentOffset * 8u, Want.Offset) << Case.Name << " #" << Index;
    EXPECT_EQ(Ip.Payload.size(), Want.Length) << Case.Name << " #" << Index;
    EXPECT_EQ(Ip.MoreFragments, Want.More) << Case.Name << " #" << Index;
    EXPECT_FALSE(Ip.DontFragment) << Case.Name;
    EXPECT_TRUE(Ip.ChecksumValid) << Case.Name;
    // The receiver groups fragments by identification, so all pieces must carry the value of the
    // first packet seen.
    EXPECT_EQ(Ip.Identification, Wire[0].Identification) << Case.Name;
    // 20 is the fixed header; together with options and payload the packet has to fit the
    // 1500-byte MTU.
    EXPECT_LE(Ip.Payload.size() + 20 + Ip.Options.size(), 1500u) << Case.Name;
    // The next fragment's offset can only be expressed in 8-byte units, so each fragment except
    // the last must be a multiple of 8 long.
    if (Ip.MoreFragments) EXPECT_EQ(Ip.Payload.size() % 8, 0u) << Case.Name;
    // Only the first fragment carries the options without the copy flag.
    if (Case.Options.empty()) {
      EXPECT_TRUE(Ip.Options.empty()) << Case.Name;
    } else if (Want.Offset == 0) {
      EXPECT_EQ(Ip.Options, Case.Options) << Case.Name;
    } else {
      // Of the 12 option bytes the 7-byte record route is dropped. The no-operation and the 4-byte
      // router alert remain, and these 5 bytes are padded to 8.
      EXPECT_EQ(Ip.Options, (std::vector<uint8_t>{0x01, 0x94, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}))
          << Case.Name;
    }
    // Keeps a fragment with a wrong offset from being written outside Joined. The comparison after
    // the loop then reports the gap it left.
    if (Want.Offset + Ip.Payload.size() <= Joined.size()) {
      std::copy(Ip.Payload.begin(), Ip.Payload.end(), Joined.begin() + Want.Offset);
    }
  }
  EXPECT_EQ(Joined, Payload) << Case.Name;

  // One completion, for the frame that carries offset 0, and nothing left on the link.
  ASSERT_EQ(Sent.Records.size(), 1u) << Case.Name;
  EXPECT_EQ(Sent.Records[0].Status, EFI_SUCCESS);
  // An entry left here would mean that a frame is still waiting for its completion although the
  // datagram was reported as finished.
  EXPECT_TRUE(IsListEmpty(&Service()->DefaultInterface->SentFrames));
}

// Without options a packet has room for 1500 - 20 = 1480 bytes, so 3000 splits into 1480, 1480 and
// 40. With 12 option bytes the room is 1468, rounded down to 1464 for fragments, which leaves 3000
// - 2 * 1464 = 72 at offset 2928. A datagram that fits whole needs no rounding, so 1468 bytes with
// options still go out as one packet.
INSTANTIATE_TEST_SUITE_P(
    Trelis, FragmentationTest,
    ::testing::Values(
        FragmentCase{
            "3000 bytes", 3000, {}, {{2960, 40, false}, {1480, 1480, true}, {0, 1480, true}}},
        FragmentCase{"exactly the MTU", 1480, {}, {{0, 1480, false}}},
        FragmentCase{"one byte over the MTU", 1481, {}, {{1480, 1, false}, {0, 1480, true}}},
        FragmentCase{"3000 bytes with 12 option bytes",
                     3000,
                     MixedOptions,
                     {{2928, 72, false}, {1464, 1464, true}, {0, 1464, true}}},
        FragmentCase{"with options, exactly the MTU", 1468, MixedOptions, {{0, 1468, false}}}));

// ---- Addresses and identification
// ----------------------------------------------------------------

TEST_F(OutputTest, SubnetBroadcastGoesToTheLinkBroadcastWhateverTheRoutes) {
  // A host route that would send the broadcast address to a gateway does not matter.
  Host::Ipv4Address SubnetBroadcast = Host::Ipv4Address::Parse("192.0.2.255");
  {
    TplGuard Guard(TPL_CALLBACK);
    // The full mask makes this the most specific route possible, so any route lookup for the
    // broadcast address would choose the peer as gateway.
    ASSERT_EQ(
        RouteAdd(Service()->DefaultRouteTable, SubnetBroadcast.Value(), 0xFFFFFFFF, PeerIp.Value()),
        EFI_SUCCESS);
  }
  ASSERT_EQ(ServiceSend(SubnetBroadcast, {1, 2, 3}), EFI_SUCCESS);
  std::vector<Host::Frame> Frames = PeerFrames();
  ASSERT_EQ(Frames.size(), 1u);
  // Had the route been followed, the frame would carry the peer's own MAC address here.
  EXPECT_EQ(Host::ParseEthernet(Frames[0])->Destination, Host::MacAddress::Broadcast());
  EXPECT_EQ(Host::ParseIpv4(Frames[0])->Destination, SubnetBroadcast);
  // A broadcast has a fixed link address, so there is nothing to resolve.
  EXPECT_EQ(Remote->Count(Host::IsEtherType(Host::EtherTypeArp)), 0u);
}

TEST_F(OutputTest, ServiceDatagramWithoutSourceLeavesWithTheInterfaceAddress) {
  ASSERT_EQ(ServiceSend(PeerIp, {9}), EFI_SUCCESS);
  std::vector<Host::Frame> Frames = PeerFrames();
  ASSERT_EQ(Frames.size(), 1u);
  auto Ip = Host::ParseIpv4(Frames[0]);
  // The send named no source address, so this value must have been filled in from the interface
  // that was chosen.
  EXPECT_EQ(Ip->Source, StationIp);
  EXPECT_EQ(Ip->TimeToLive, 64);
  EXPECT_EQ(Ip->Protocol, ExperimentalProtocol);
  EXPECT_EQ(Host::ParseEthernet(Frames[0])->Destination, PeerMac);
}

TEST_F(OutputTest, ConsecutiveDatagramsTakeConsecutiveIdentifications) {
  // Read before the first send, so the expected values follow from the counter's current state and
  // not from how many datagrams earlier code has sent.
  UINT16 First = IpIdentification;
  for (uint8_t Marker = 0; Marker < 3; ++Marker)
    ASSERT_EQ(ServiceSend(PeerIp, {Marker}), EFI_SUCCESS);
  std::vector<Host::Ipv4Packet> Wire = Parsed(PeerFrames());
  ASSERT_EQ(Wire.size(), 3u);
  for (size_t Index = 0; Index < Wire.size(); ++Index) {
    // The cast wraps like the 16-bit header field: a First of 65535 is followed by 0 and then 1.
    EXPECT_EQ(Wire[Index].Identification, uint16_t(First + Index));
  }
  EXPECT_EQ(IpIdentification, uint16_t(First + 3));
}

// With RawData set the caller supplies the header, so its identification must reach the wire
// unchanged and the shared counter must not move. 1480 bytes plus the 20-byte header fill the MTU
// exactly; one byte more would need fragments and is refused.
TEST_F(OutputTest, RawDatagramsKeepTheirIdentificationAndRefuseToFragment) {
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.RawData = TRUE;
  EFI_IP4_PROTOCOL *Raw = ConfiguredInstance(Config);
  ASSERT_NE(Raw, nullptr);

  UINT16 Counter = IpIdentification;
  EFI_IP4_HEADER Head = HostHeader(PeerIp, ExperimentalProtocol, StationIp);
  Head.Identification = 0x1234;
  Head.Fragmentation = IP4_FRAGMENT_DONT_FRAGMENT;
  ASSERT_EQ(InstanceSend(Raw, Head, Pattern(1480)), EFI_SUCCESS);
  EXPECT_EQ(InstanceSend(Raw, Head, Pattern(1481)), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(IpIdentification, Counter);

  std::vector<Host::Ipv4Packet> Wire = Parsed(PeerFrames());
  // One packet, from the first send: the refused one must not leave even a partial fragment on the
  // wire.
  ASSERT_EQ(Wire.size(), 1u);
  EXPECT_EQ(Wire[0].Identification, 0x1234);
  EXPECT_TRUE(Wire[0].DontFragment);
  EXPECT_EQ(Wire[0].Payload.size(), 1480u);
  EXPECT_TRUE(Wire[0].ChecksumValid);
}

// ---- Raw transmit -------------------------------------------------------------------------------

// The caller's header in a raw transmit's first fragment is checked before it is read: a
// fragment shorter than the header, or options that would mislead the option walk, are refused.
struct RawTransmitCase {
  const char *Name;
  std::vector<uint8_t> First;  // the first fragment: the caller's header (and maybe data)
  EFI_STATUS Expected;
};

void PrintTo(const RawTransmitCase &Case, std::ostream *Out) { *Out << Case.Name; }

// A wire-order header from StationIp to PeerIp with don't-fragment, HeaderLength Words and the
// option bytes behind the fixed 20 (not checksummed: the driver writes the checksum).
std::vector<uint8_t> CallerHeader(uint8_t Words, std::vector<uint8_t> Options = {}) {
  // Total length (bytes 2 and 3) and checksum (bytes 10 and 11) stay zero. The identification is
  // 0x1234, and 0x40 in byte 6 is the don't-fragment flag. These 12 bytes and the two addresses
  // make the fixed 20. Words is written as given, so a row can claim more header than it supplies.
  std::vector<uint8_t> Bytes = {uint8_t(0x40 | Words), 0, 0, 0, 0x12, 0x34, 0x40, 0x00, 64,
                                ExperimentalProtocol,  0, 0};
  Bytes.insert(Bytes.end(), StationIp.Bytes.begin(), StationIp.Bytes.end());
  Bytes.insert(Bytes.end(), PeerIp.Bytes.begin(), PeerIp.Bytes.end());
  Bytes.insert(Bytes.end(), Options.begin(), Options.end());
  return Bytes;
}

// Takes the bytes by value, so the shortened copy does not touch the caller's vector.
std::vector<uint8_t> Truncated(std::vector<uint8_t> Bytes, size_t Length) {
  Bytes.resize(Length);
  return Bytes;
}

class RawTransmitTest : public OutputTest, public ::testing::WithParamInterface<RawTransmitCase> {};

// Transmits a header fragment followed by 32 data bytes. A refused row must leave no trace on the
// wire or on the event; an accepted row must arrive with header, options and payload put together
// correctly.
TEST_P(RawTransmitTest, ChecksTheCallersHeaderFirst) {
  const RawTransmitCase &Case = GetParam();
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.RawData = TRUE;
  EFI_IP4_PROTOCOL *Raw = ConfiguredInstance(Config);
  ASSERT_NE(Raw, nullptr);
  SignalCounter *Done = NewCounter();
  Transmission Send;
  Send.Destination = PeerIp;
  Send.Fragments = {Case.First, Pattern(32)};
  EFI_IP4_COMPLETION_TOKEN *Token = Send.Build(Done->Event);
  // A copy, not a reference, because Transmit works on the same table. Pointer and length must
  // afterwards be what the caller set, after a refusal as well as after a success.
  const EFI_IP4_FRAGMENT_DATA Before = Send.Data()->FragmentTable[0];

  EXPECT_EQ(Raw->Transmit(Raw, Token), Case.Expected) << Case.Name;
  EXPECT_EQ(Send.Data()->FragmentTable[0].FragmentBuffer, Before.FragmentBuffer) << Case.Name;
  EXPECT_EQ(Send.Data()->FragmentTable[0].FragmentLength, Before.FragmentLength) << Case.Name;
  std::vector<Host::Ipv4Packet> Wire = Parsed(PeerFrames());
  if (Case.Expected != EFI_SUCCESS) {
    EXPECT_TRUE(Wire.empty()) << Case.Name;
    // A refusal is reported through the return value alone. Signalling the event as well would
    // tell the caller twice about one token.
    EXPECT_EQ(Done->Count, 0) << Case.Name;
    return;
  }
  ASSERT_EQ(Wire.size(), 1u) << Case.Name;
  // The low half of the first byte counts 4-byte words, so 6 means a header of 24 bytes.
  size_t HeadLen = size_t(Case.First[0] & 0x0F) * 4;
  EXPECT_EQ(Wire[0].Identification, 0x1234);
  EXPECT_EQ(Wire[0].Options,
            std::vector<uint8_t>(Case.First.begin() + 20, Case.First.begin() + HeadLen));
  // Bytes behind the header in the first fragment belong to the payload. In the router alert row
  // these are 0xAB and 0xCD, so the peer must see 2 + 32 = 34 bytes.
  std::vector<uint8_t> Data(Case.First.begin() + HeadLen, Case.First.end());
  std::vector<uint8_t> Rest = Pattern(32);
  Data.insert(Data.end(), Rest.begin(), Rest.end());
  EXPECT_EQ(Wire[0].Payload, Data);
  EXPECT_TRUE(Wire[0].ChecksumValid);
  EXPECT_EQ(Done->Count, 1);
}

// The 12-byte row stops right before the addresses. Header length 6 claims 24 bytes of 20, and 15
// claims 60 of 24. In the row with the type in the last header byte, its length byte would have to
// come from beyond the header. The final two rows check that proper headers, with and without
// options, still pass.
INSTANTIATE_TEST_SUITE_P(
    Trelis, RawTransmitTest,
    ::testing::Values(
        RawTransmitCase{"first fragment of 12 bytes", Truncated(CallerHeader(5), 12),
                        EFI_INVALID_PARAMETER},
        RawTransmitCase{"header length 6 in a 20-byte fragment", CallerHeader(6),
                        EFI_INVALID_PARAMETER},
        RawTransmitCase{"header length 15 in a 24-byte fragment",
                        CallerHeader(15, {0x01, 0x01, 0x01, 0x01}), EFI_INVALID_PARAMETER},
        RawTransmitCase{"option length 0", CallerHeader(6, {0x94, 0x00, 0x00, 0x00}),
                        EFI_INVALID_PARAMETER},
        RawTransmitCase{"option length 200", CallerHeader(6, {0x94, 200, 0x00, 0x00}),
                        EFI_INVALID_PARAMETER},
        RawTransmitCase{"option type as the last header byte",
                        CallerHeader(6, {0x01, 0x01, 0x01, 0x94}), EFI_INVALID_PARAMETER},
        RawTransmitCase{"header with router alert and data behind it",
                        CallerHeader(6, {0x94, 0x04, 0x00, 0x00, 0xAB, 0xCD}), EFI_SUCCESS},
        RawTransmitCase{"plain header", CallerHeader(5), EFI_SUCCESS}));

// ---- Failures ---------------------------------------------------------------------------------

TEST_F(OutputTest, UnicastWithoutRouteIsNotFoundAndSendsNothing) {
  // The payload would need three fragments, so this also shows that the missing route is noticed
  // before any of them is queued. The status is returned directly, hence no completion record.
  EXPECT_EQ(ServiceSend(Host::Ipv4Address::Parse("198.51.100.7"), Pattern(3000)), EFI_NOT_FOUND);
  EXPECT_TRUE(PeerFrames().empty());
  EXPECT_TRUE(Sent.Records.empty());
}

// Built on DatagramTest because OutputTest's SetUp would install the default address that has to
// be absent here.
TEST_F(DatagramTest, NoConfiguredInterfaceGivesNoMapping) {
  EXPECT_EQ(ServiceSend(PeerIp, {1}), EFI_NO_MAPPING);
  EXPECT_TRUE(PeerFrames().empty());
}

TEST_F(OutputTest, FailedResolutionFinishesEveryFragmentWithOneCompletion) {
  // Nobody answers ARP for this neighbour: all three fragments wait for resolution.
  Ip4Interface *Interface = Service()->DefaultInterface;
  // The send succeeds while the neighbour is still unresolved; the failure can only be learned
  // later, from the completion.
  ASSERT_EQ(ServiceSend(SilentIp, Pattern(3000)), EFI_SUCCESS);
  EXPECT_FALSE(IsListEmpty(&Interface->ArpQues));
  Ticks(10);
  // Three queued fragments fail together, yet the sender must hear of its datagram once.
  ASSERT_EQ(Sent.Records.size(), 1u);
  EXPECT_EQ(Sent.Records[0].Status, EFI_NO_MAPPING);
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_TRUE(PeerFrames().empty());
}

// Every allocation SendDatagram makes may fail: the status is EFI_OUT_OF_RESOURCES, whatever
// was queued is cancelled and the caller's packet is still the caller's.
TEST_F(OutputTest, ExhaustedMemoryWhileFragmentingLeavesNothingBehind) {
  ServiceSend(PeerIp, {0});  // resolves the peer, so that later sends go out at once
  PeerFrames();
  // Removes the warm-up datagram's record, so that the checks for no record and for exactly one
  // record below see the loop's sends alone.
  Sent.Records.clear();

  bool Succeeded = false;
  // Fails the first allocation, then the second, and so on, until a send needs fewer allocations
  // than Nth and gets through. The bound of 40 ends the loop if that never happens, and the check
  // on Succeeded then fails the test.
  for (uint64_t Nth = 1; Nth <= 40 && !Succeeded; ++Nth) {
    // Each round needs its own packet. 4000 bytes make three fragments of 1480, 1480 and 1040, so
    // a failure can hit after some fragments already exist.
    NetBuf *Packet = MakePacket(Pattern(4000));
    ASSERT_NE(Packet, nullptr);
    EFI_IP4_HEADER Head = HostHeader(PeerIp, ExperimentalProtocol);
    // Armed after the packet is built, so that the count starts with the allocations made by
    // SendDatagram.
    Platform().FailAllocation(Nth);
    EFI_STATUS Status;
    {
      TplGuard Guard(TPL_CALLBACK);
      Status = SendDatagram(Service(), nullptr, Packet, &Head, nullptr, 0, 0, FrameLog::RecordSent,
                            &Sent);
    }
    // Disarmed before anything else runs; otherwise an allocation made by the checks could be the
    // one that fails.
    Platform().ClearAllocationFaults();
    if (Status == EFI_SUCCESS) {
      Succeeded = true;
      EXPECT_EQ(Parsed(PeerFrames()).size(), 3u) << "allocation " << Nth;
      ASSERT_EQ(Sent.Records.size(), 1u);
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << Nth;
    Settle();
    // No fragment still views the packet's memory.
    EXPECT_EQ(Packet->RefCnt, 1) << "allocation " << Nth;
    // Fragments can share the data block without holding the packet itself, so both reference
    // counts are checked.
    EXPECT_EQ(Packet->Vector->RefCnt, 1) << "allocation " << Nth;
    EXPECT_TRUE(Sent.Records.empty()) << "allocation " << Nth;
    // After a failure the packet still belongs to the test and is released here. The successful
    // round leaves the loop before this line, since the packet was then handed over.
    NetBufRelease(Packet);
    Remote->Clear();
  }
  EXPECT_TRUE(Succeeded);
  EXPECT_TRUE(IsListEmpty(&Service()->DefaultInterface->SentFrames));
}

}  // namespace
}  // namespace TrelisTest
