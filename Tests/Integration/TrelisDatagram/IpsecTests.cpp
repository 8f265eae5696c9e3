// The IPsec hook in both directions, against the EFI_IPSEC2_PROTOCOL stand-in: installed after
// the driver started, switched off and on, refusing datagrams and rebuilding them.
#include <memory>

#include "DatagramFixture.h"
#include "IpsecStandIn.h"

namespace TrelisTest {
namespace {

// Four bytes that the rebuilding tests append or strip, so that a payload shows whether it passed
// through the hook.
const std::vector<uint8_t> Trailer = {0xEE, 0xEE, 0xEE, 0xEE};

class IpsecTest : public DatagramTest {
 protected:
  void SetUp() override {
    DatagramTest::SetUp();
    if (HasFatalFailure()) return;
    IpSec = std::make_unique<Host::IpsecStandIn>(Platform());
    // Several tests send without configuring an instance, so the station gets its address here.
    InstallDefaultAddress();
  }
  void TearDown() override {
    // The driver keeps the located protocol; it stays readable (disabled) until the end.
    if (IpSec) IpSec->Retire();
    DatagramTest::TearDown();
    // Destroyed last, since the driver can still read the protocol while the base class tears it
    // down.
    IpSec.reset();
  }

  // Parses the IPv4 frames that the peer received. Each call takes them away, so the next one
  // returns only what was sent since.
  std::vector<Host::Ipv4Packet> Wire() {
    std::vector<Host::Ipv4Packet> Packets;
    for (const Host::Frame &Frame : PeerFrames()) Packets.push_back(*Host::ParseIpv4(Frame));
    return Packets;
  }

  static std::vector<uint8_t> WithTrailer(std::vector<uint8_t> Bytes) {
    Bytes.insert(Bytes.end(), Trailer.begin(), Trailer.end());
    return Bytes;
  }

  std::unique_ptr<Host::IpsecStandIn> IpSec;
};

// The first send runs with no protocol installed and the second with it, which shows that the
// driver looks for the hook while sending and not just once at its start.
TEST_F(IpsecTest, ProtocolInstalledAfterStartSeesEveryDatagramAndLowersTheMtu) {
  ASSERT_EQ(ServiceSend(PeerIp, Pattern(1450)), EFI_SUCCESS);
  EXPECT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Service()->MaxPacketSize, 1480u);

  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  ASSERT_EQ(ServiceSend(PeerIp, Pattern(1450)), EFI_SUCCESS);
  // The 54 bytes are set aside for what IPsec may add. That leaves 1426 bytes, less than the 1450
  // of this payload, so a datagram that fitted a moment ago is now split.
  EXPECT_EQ(Service()->MaxPacketSize, 1480u - 54u);
  std::vector<Host::Ipv4Packet> Fragments = Wire();
  ASSERT_EQ(Fragments.size(), 2u);
  // Fragment data is rounded down to a multiple of 8, from 1426 to 1424, which leaves 1450 - 1424
  // = 26 bytes for the last fragment. The last one goes out first, hence its place at index 0.
  EXPECT_EQ(Fragments[0].FragmentOffset * 8, 1424);
  EXPECT_EQ(Fragments[0].Payload.size(), 26u);
  EXPECT_EQ(Fragments[1].Payload.size(), 1424u);

  // One call per datagram, not per fragment, with the header in wire order.
  ASSERT_EQ(IpSec->CallCount(EfiIPsecOutBound), 1u);
  const Host::IpsecStandIn::Call &Call = IpSec->Calls()[0];
  EXPECT_EQ(Call.NicHandle, Nic->Handle());
  EXPECT_EQ(Call.IpVersion, 4);
  // 0x45 is version 4 with a header of five words. The protocol is at byte 9, the source address
  // at byte 12 and the destination at byte 16.
  EXPECT_EQ(Call.Header[0], 0x45);
  EXPECT_EQ(Call.Header[9], ExperimentalProtocol);
  EXPECT_EQ(Host::Ipv4Address::From(&Call.Header[12]), StationIp);
  EXPECT_EQ(Host::Ipv4Address::From(&Call.Header[16]), PeerIp);
  EXPECT_EQ(Call.Payload, Pattern(1450));
}

// The installed protocol stays in place while its flag is switched, so the driver has to read the
// flag again for each datagram.
TEST_F(IpsecTest, DisabledFlagRestoresTheMtuAndBypassesTheHook) {
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  ASSERT_EQ(ServiceSend(PeerIp, Pattern(10)), EFI_SUCCESS);
  EXPECT_EQ(Service()->MaxPacketSize, 1426u);

  IpSec->SetDisabled(true);
  ASSERT_EQ(ServiceSend(PeerIp, Pattern(1450)), EFI_SUCCESS);
  EXPECT_EQ(Service()->MaxPacketSize, 1480u);
  EXPECT_EQ(IpSec->CallCount(EfiIPsecOutBound), 1u);
  std::vector<Host::Ipv4Packet> Packets = Wire();
  // Wire has not been called before in this test, so the 10-byte datagram comes first and the
  // unsplit 1450-byte one second.
  ASSERT_EQ(Packets.size(), 2u);
  EXPECT_EQ(Packets[1].Payload.size(), 1450u);

  IpSec->SetDisabled(false);
  ASSERT_EQ(ServiceSend(PeerIp, Pattern(1450)), EFI_SUCCESS);
  // With the hook back on, the same payload no longer fits in 1426 bytes and is split in two
  // again.
  EXPECT_EQ(Wire().size(), 2u);
  EXPECT_EQ(IpSec->CallCount(EfiIPsecOutBound), 2u);
}

TEST_F(IpsecTest, RefusedOutboundDatagramIsNotSent) {
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  IpSec->Fail(EFI_ACCESS_DENIED);
  // 3000 bytes would need several fragments. The refusal applies to the whole datagram, so no
  // fragment may leave and no completion may be logged in Sent.
  EXPECT_EQ(ServiceSend(PeerIp, Pattern(3000)), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Wire().empty());
  EXPECT_TRUE(Sent.Records.empty());
}

TEST_F(IpsecTest, RefusedInboundDatagramIsDropped) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  ReceiveToken *Token = PostReceive(Ip4);
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  IpSec->Fail(EFI_ACCESS_DENIED);
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(20)));
  Settle();
  EXPECT_EQ(IpSec->CallCount(EfiIPsecInBound), 1u);
  EXPECT_EQ(Service()->InputStatistics.DroppedByIpSec, 1u);
  // The token must survive the refusal, because the second datagram is expected to complete it
  // once the hook lets traffic pass.
  EXPECT_FALSE(Token->Done());

  IpSec->PassThrough();
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(20)));
  Settle();
  ASSERT_TRUE(Token->Done());
  EXPECT_EQ(ReceivedBytes(Token->Data()), Pattern(20));
}

// The hook returns a longer payload in buffers of its own. The driver has to send those bytes and
// signal that it is done with them when the transmission completes.
TEST_F(IpsecTest, RebuiltServiceDatagramGoesOutAndIsRecycled) {
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  IpSec->Rebuild([](EFI_IPSEC_TRAFFIC_DIR,
                    const std::vector<uint8_t> &Payload) { return WithTrailer(Payload); },
                 64);
  ASSERT_EQ(ServiceSend(PeerIp, Pattern(200)), EFI_SUCCESS);
  std::vector<Host::Ipv4Packet> Packets = Wire();
  ASSERT_EQ(Packets.size(), 1u);
  EXPECT_EQ(Packets[0].Payload, WithTrailer(Pattern(200)));
  EXPECT_TRUE(Packets[0].ChecksumValid);
  ASSERT_EQ(Sent.Records.size(), 1u);
  EXPECT_EQ(Sent.Records[0].Status, EFI_SUCCESS);
  // Returning the buffers is signalled through an event, so the counts are read only after pending
  // events have run.
  Settle();
  EXPECT_EQ(IpSec->Outstanding(), 0u);
  EXPECT_EQ(IpSec->Recycled(), 1u);
}

TEST_F(IpsecTest, RebuiltDatagramThatCannotBeRoutedIsGivenBack) {
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  IpSec->Rebuild();
  // The destination is off the subnet and no route leads there. The hook has already produced its
  // buffers by the time routing fails, so the error path must return them too.
  EXPECT_EQ(ServiceSend(Host::Ipv4Address::Parse("198.51.100.7"), Pattern(100)), EFI_NOT_FOUND);
  Settle();
  EXPECT_EQ(IpSec->Outstanding(), 0u);
  EXPECT_EQ(IpSec->Recycled(), 1u);
  EXPECT_TRUE(Wire().empty());
}

TEST_F(IpsecTest, RebuiltTransmitCompletesItsTokenAndIsRecycled) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  IpSec->Rebuild([](EFI_IPSEC_TRAFFIC_DIR,
                    const std::vector<uint8_t> &Payload) { return WithTrailer(Payload); },
                 50);

  SignalCounter *Done = NewCounter();
  Transmission Send;
  Send.Destination = PeerIp;
  // The second piece continues the pattern at 30, so the two together equal Pattern(100), and the
  // trailer must follow the joined payload and not each piece.
  Send.Fragments = {Pattern(30), Pattern(70, 30)};
  ASSERT_EQ(Ip4->Transmit(Ip4, Send.Build(Done->Event)), EFI_SUCCESS);
  std::vector<Host::Ipv4Packet> Packets = Wire();
  ASSERT_EQ(Packets.size(), 1u);
  EXPECT_EQ(Packets[0].Payload, WithTrailer(Pattern(100)));
  // The caller's event fires exactly once, although the data sent was not the caller's own
  // buffers.
  EXPECT_EQ(Done->Count, 1);
  EXPECT_EQ(Send.Token.Status, EFI_SUCCESS);
  Settle();
  EXPECT_EQ(IpSec->Outstanding(), 0u);
  EXPECT_EQ(IpSec->Recycled(), 1u);
}

TEST_F(IpsecTest, RebuiltInboundDatagramIsDeliveredUnderItsOwnHeader) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  ReceiveToken *Token = PostReceive(Ip4);
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  IpSec->Rebuild(
      [](EFI_IPSEC_TRAFFIC_DIR, const std::vector<uint8_t> &Payload) {
        // Undoes the peer's trailer, so the payload shrinks from 64 to 60 bytes on its way in.
        return std::vector<uint8_t>(Payload.begin(), Payload.end() - 4);
      },
      16);
  Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, WithTrailer(Pattern(60)));
  Ip.Options = {0x94, 0x04, 0x00, 0x00};
  SendFromPeer(Ip);
  Settle();

  ASSERT_TRUE(Token->Done());
  EXPECT_EQ(ReceivedBytes(Token->Data()), Pattern(60));
  EXPECT_EQ(Token->Data()->FragmentCount, 4u);
  DeliveredHeader Head = ReadHeader(Token->Data()->Header);
  EXPECT_EQ(Head.Source, PeerIp);
  // The header must follow the rebuilt payload: 24 + 60 = 84, not the 88 that came over the wire.
  EXPECT_EQ(Head.TotalLength, 24 + 60);
  EXPECT_EQ(Token->Data()->OptionsLength, 4u);
  // The consumer still reads the hook's own buffers, so they may go back only after the token is
  // recycled.
  EXPECT_EQ(IpSec->Outstanding(), 1u);
  RecycleToken(Token);
  Settle();
  EXPECT_EQ(IpSec->Outstanding(), 0u);
}

TEST_F(IpsecTest, InnerDatagramOfATunnelIsCheckedAndDelivered) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  ReceiveToken *Token = PostReceive(Ip4);
  // Hides the fixture's peer of the same name in this test; frames still go out through
  // SendFromPeer.
  Host::Ipv4Address Remote = Host::Ipv4Address::Parse("198.51.100.9");
  Host::Ipv4Packet Inner = FromPeer(ExperimentalProtocol, Pattern(44, 2));
  Inner.Source = Remote;
  ASSERT_EQ(IpSec->Install(), EFI_SUCCESS);
  // The outer payload is the inner datagram; the driver hands it back under a cleared header.
  IpSec->Rebuild({}, 512, true);
  // Protocol 4 marks a payload that is itself an IPv4 datagram. The receiving instance listens for
  // the inner protocol, so it gets nothing unless the inner header is the one examined.
  Host::Ipv4Packet Outer = FromPeer(4, Host::SerializeIpv4(Inner));
  SendFromPeer(Outer);
  Settle();

  ASSERT_TRUE(Token->Done());
  EXPECT_EQ(ReceivedBytes(Token->Data()), Pattern(44, 2));
  EXPECT_EQ(ReadHeader(Token->Data()->Header).Source, Remote);
  RecycleToken(Token);
  Settle();
  EXPECT_EQ(IpSec->Outstanding(), 0u);
}

}  // namespace
}  // namespace TrelisTest
