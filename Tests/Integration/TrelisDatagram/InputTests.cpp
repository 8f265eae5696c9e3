// The input path: header checks with their drop counters, frames of any size, and what an
// accepted datagram looks like to the instance that receives it.
#include <functional>

#include "DatagramFixture.h"

namespace TrelisTest {
namespace {

// Gives each input test one configured instance, Receiver, and access to the service's drop
// counters.
class InputTest : public DatagramTest {
 protected:
  void SetUp() override {
    DatagramTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the check is needed to
    // stop here as well.
    if (HasFatalFailure()) return;
    Receiver = ConfiguredInstance(StationConfig());
    ASSERT_NE(Receiver, nullptr);
  }

  // Returns a reference to the live counters. A test that compares before and after has to copy
  // the structure first.
  const Ip4InputStatistics &Stats() { return Service()->InputStatistics; }

  // A well-formed datagram marked Marker reaches the instance: the receive loop goes on.
  void ExpectLoopStillDelivers(uint8_t Marker, const char *Name) {
    ReceiveToken *Token = PostReceive(Receiver);
    SendFromPeer(FromPeer(ExperimentalProtocol, {Marker, Marker}));
    Settle();
    ASSERT_TRUE(Token->Done()) << Name;
    EXPECT_EQ(ReceivedBytes(Token->Data()), (std::vector<uint8_t>{Marker, Marker})) << Name;
    // A pending receive on the interface shows that the driver asked for the next frame after it
    // handled this one. Without it the station would go deaf after a single bad frame.
    EXPECT_NE(Service()->DefaultInterface->PendingReceive, nullptr) << Name;
  }

  EFI_IP4_PROTOCOL *Receiver = nullptr;
};

// ---- Rejections -----------------------------------------------------------------------------

struct RejectCase {
  // Forge turns a good datagram into a bad one, and Counter is a pointer to the one statistics
  // member that must go up for it.
  const char *Name;
  std::function<void(Host::Ipv4Packet &)> Forge;
  UINT64 Ip4InputStatistics::*Counter;
};

void PrintTo(const RejectCase &Case, std::ostream *Out) { *Out << Case.Name; }

class RejectTest : public InputTest, public ::testing::WithParamInterface<RejectCase> {};

// The token is posted before the forged datagram, so a wrong delivery would complete it at once.
// The good datagram that follows must then find it still waiting.
TEST_P(RejectTest, DropsWithItsOwnReasonAndKeepsReceiving) {
  const RejectCase &Case = GetParam();
  ReceiveToken *Early = PostReceive(Receiver);
  Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Pattern(96));
  Case.Forge(Ip);
  // Copied by value after forging and before sending, so that the difference is due to this one
  // frame.
  Ip4InputStatistics Before = Stats();
  SendFromPeer(Ip);
  Settle();

  EXPECT_EQ(Stats().FramesReceived, Before.FramesReceived + 1) << Case.Name;
  // The counter is picked through the member pointer, so a datagram dropped for some other reason
  // fails the test even though it was dropped.
  EXPECT_EQ(Stats().*Case.Counter, Before.*Case.Counter + 1) << Case.Name;
  EXPECT_FALSE(Early->Done()) << Case.Name << ": the forged datagram was delivered";
  // The token posted first takes the next good datagram.
  SendFromPeer(FromPeer(ExperimentalProtocol, {7, 7}));
  Settle();
  ASSERT_TRUE(Early->Done()) << Case.Name;
  EXPECT_EQ(ReceivedBytes(Early->Data()), (std::vector<uint8_t>{7, 7})) << Case.Name;
  EXPECT_NE(Service()->DefaultInterface->PendingReceive, nullptr) << Case.Name;
}

// The base datagram has a 20-byte header and 96 payload bytes, 116 in all. A total length of 124
// therefore claims 8 bytes that the frame lacks, and 16 is less than the header itself. Offset
// 8180 counts units of 8 bytes: 65440 + 96 = 65536, one more than the largest datagram. In the
// source route the pointer 4 is not past the length 7, so an address is still to be visited.
INSTANTIATE_TEST_SUITE_P(
    Trelis, RejectTest,
    ::testing::Values(
        RejectCase{"version 6", [](Host::Ipv4Packet &Ip) { Ip.Version = 6; },
                   &Ip4InputStatistics::DroppedBadVersion},
        RejectCase{"header length 4", [](Host::Ipv4Packet &Ip) { Ip.HeaderLengthWords = 4; },
                   &Ip4InputStatistics::DroppedBadLength},
        RejectCase{"total length beyond the frame",
                   [](Host::Ipv4Packet &Ip) { Ip.TotalLength = uint16_t(20 + 96 + 8); },
                   &Ip4InputStatistics::DroppedBadLength},
        RejectCase{"total length below the header",
                   [](Host::Ipv4Packet &Ip) { Ip.TotalLength = 16; },
                   &Ip4InputStatistics::DroppedBadLength},
        RejectCase{"wrong checksum", [](Host::Ipv4Packet &Ip) { Ip.Checksum = 0x1234; },
                   &Ip4InputStatistics::DroppedBadChecksum},
        RejectCase{
            "another host's address",
            [](Host::Ipv4Packet &Ip) { Ip.Destination = Host::Ipv4Address::Parse("192.0.2.50"); },
            &Ip4InputStatistics::DroppedNotForHost},
        RejectCase{
            "unjoined multicast group",
            [](Host::Ipv4Packet &Ip) { Ip.Destination = Host::Ipv4Address::Parse("239.1.2.3"); },
            &Ip4InputStatistics::DroppedNotForHost},
        RejectCase{"broadcast from outside every subnet",
                   [](Host::Ipv4Packet &Ip) {
                     // The limited broadcast would be accepted from a neighbour; it is the source,
                     // outside the station's subnet, that makes this datagram unwanted.
                     Ip.Source = Host::Ipv4Address::Parse("198.51.100.9");
                     Ip.Destination = Host::Ipv4Address::Parse("255.255.255.255");
                   },
                   &Ip4InputStatistics::DroppedNotForHost},
        RejectCase{"fragment ending beyond 65535",
                   [](Host::Ipv4Packet &Ip) { Ip.FragmentOffset = 8180; },
                   &Ip4InputStatistics::DroppedTooLong},
        RejectCase{"untouched source route on receipt",
                   [](Host::Ipv4Packet &Ip) { Ip.Options = {0x83, 0x07, 0x04, 0, 0, 0, 0, 0}; },
                   &Ip4InputStatistics::DroppedBadOptions},
        RejectCase{"option running past the header",
                   [](Host::Ipv4Packet &Ip) {
                     // After two one-byte no-operation options, the third starts at byte 2 and
                     // claims 8 bytes, but only 2 of the 4 option bytes remain.
                     Ip.Options = {0x01, 0x01, 0x44, 0x08};
                   },
                   &Ip4InputStatistics::DroppedBadOptions},
        RejectCase{"don't-fragment on a fragment",
                   [](Host::Ipv4Packet &Ip) {
                     // The 96 payload bytes are a multiple of 8, so the contradiction between the
                     // two flags is the only reason to reject this fragment.
                     Ip.DontFragment = true;
                     Ip.MoreFragments = true;
                   },
                   &Ip4InputStatistics::DroppedBadFragment},
        RejectCase{"non-final fragment of 95 bytes",
                   [](Host::Ipv4Packet &Ip) {
                     // Every fragment but the last must carry a multiple of 8 bytes, because
                     // offsets count in eights. Removing one byte from 96 leaves 95.
                     Ip.MoreFragments = true;
                     Ip.Payload.pop_back();
                   },
                   &Ip4InputStatistics::DroppedBadFragment}));

// Frames too short to hold an IPv4 header, down to an Ethernet header with nothing behind it,
// are dropped before any header byte is read.
class ShortFrameTest : public InputTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortFrameTest, IsDroppedAndTheLoopGoesOn) {
  size_t Length = GetParam();
  std::vector<uint8_t> Bytes = Host::SerializeIpv4(FromPeer(ExperimentalProtocol, {}));
  // The serialized datagram is a bare 20-byte header, so each length truncates it: 19 is one byte
  // short of the minimum and 0 leaves no IPv4 bytes at all.
  Bytes.resize(Length);
  Ip4InputStatistics Before = Stats();
  Remote->Send(Host::BuildEthernet(NicMac, PeerMac, Host::EtherTypeIpv4, Bytes), false);
  Settle();
  EXPECT_EQ(Stats().FramesReceived, Before.FramesReceived + 1) << Length << " bytes";
  EXPECT_EQ(Stats().DroppedTooShort, Before.DroppedTooShort + 1) << Length << " bytes";
  // The length doubles as the marker of the good datagram that follows, so each run checks for
  // bytes of its own.
  ExpectLoopStillDelivers(uint8_t(Length), "after a short frame");
}

INSTANTIATE_TEST_SUITE_P(Trelis, ShortFrameTest, ::testing::Values(0, 1, 19));

// ---- Accepted datagrams -----------------------------------------------------------------------

TEST_F(InputTest, ZeroChecksumIsAcceptedUnchecked) {
  ReceiveToken *Token = PostReceive(Receiver);
  Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Pattern(30));
  Ip.Checksum = 0;
  SendFromPeer(Ip);
  Settle();
  ASSERT_TRUE(Token->Done());
  EXPECT_EQ(Token->Token.Status, EFI_SUCCESS);
  EXPECT_EQ(ReceivedBytes(Token->Data()), Pattern(30));
}

TEST_F(InputTest, BytesBehindTheTotalLengthAreCutOff) {
  ReceiveToken *Token = PostReceive(Receiver);
  Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Pattern(100));
  // The header admits 60 of the 100 payload bytes. The 40 behind them count as padding, so the
  // datagram is shortened and not rejected, unlike one whose total length exceeds the frame.
  Ip.TotalLength = 20 + 60;
  SendFromPeer(Ip);
  Settle();
  ASSERT_TRUE(Token->Done());
  EXPECT_EQ(Token->Data()->DataLength, 60u);
  std::vector<uint8_t> Expected = Pattern(100);
  Expected.resize(60);
  EXPECT_EQ(ReceivedBytes(Token->Data()), Expected);
}

TEST_F(InputTest, FullLengthHeaderWithFortyOptionBytesIsDelivered) {
  // A record route of 39 bytes whose slots are all filled, then the end of the list.
  std::vector<uint8_t> Options(40, 0);
  // Type 7, length 39 and pointer 40: three leading bytes and nine slots of 4 make 39, and a
  // pointer past the length marks the route as full. Byte 39 stays zero and ends the list.
  Options[0] = 0x07;
  Options[1] = 39;
  Options[2] = 40;
  ReceiveToken *Token = PostReceive(Receiver);
  Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Pattern(8));
  Ip.Options = Options;
  SendFromPeer(Ip);
  Settle();
  ASSERT_TRUE(Token->Done());
  const EFI_IP4_RECEIVE_DATA *RxData = Token->Data();
  // 20 fixed bytes and 40 of options give 60, the most that a four-bit count of 15 words can
  // express. With the 8 payload bytes the total length is 68.
  EXPECT_EQ(RxData->HeaderLength, 60u);
  ASSERT_EQ(RxData->OptionsLength, 40u);
  auto *Bytes = static_cast<const uint8_t *>(RxData->Options);
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + 40), Options);
  EXPECT_EQ(ReadHeader(RxData->Header).HeaderLengthWords, 15);
  EXPECT_EQ(ReadHeader(RxData->Header).TotalLength, 68);
  EXPECT_EQ(ReceivedBytes(RxData), Pattern(8));
}

}  // namespace
}  // namespace TrelisTest
