// The scripted TFTP server on its own, driven by a raw client on the virtual LAN that writes
// the packets of RFC 1350 and RFC 2347-2349 by hand: what the MTFTP4 tests rely on it for.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "PlatformTest.h"
#include "TftpFixture.h"

namespace TftpTest {
namespace {

// Checks the scripted TFTP server packet by packet, with no MTFTP4 driver in between. The tests
// send hand-built UDP frames from one fixed client address and port, and two rounds of LAN
// delivery carry a request out and its answer back. An answer is kept together with the port it
// came from, because a transfer goes on at that port and not at the well-known one. The server and
// the client hang on one virtual LAN, so they are built after it and released before it.
const Host::MacAddress ClientMac = Host::MacAddress::Parse("02:00:00:00:10:31");
const Host::Ipv4Address ClientIp = Host::Ipv4Address::Parse("192.0.2.31");
// Every datagram leaves from this port, and Exchange picks out its answers by it.
constexpr uint16_t ClientPort = 2000;

struct Reply {
  uint16_t FromPort;
  Host::TftpMessage Message;
};

class TftpServerPeerTest : public Host::PlatformTest {
 protected:
  // The early return matters because the LAN is built on the platform that the base class
  // prepares.
  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    Lan = std::make_unique<Host::VirtualLan>(Platform());
    Server = std::make_unique<Host::TftpServerPeer>(
        *Lan, Host::TftpServerOptions{.Mac = ServerMac, .ServerIp = ServerIp});
    Client = std::make_unique<Host::Peer>(*Lan, ClientMac);
  }
  // The reverse of SetUp: the peers go before the LAN they are attached to, and the LAN before the
  // platform.
  void TearDown() override {
    Client.reset();
    Server.reset();
    Lan.reset();
    PlatformTest::TearDown();
  }

  // Addresses the frame to the server's MAC directly, so no ARP exchange is needed. The server
  // sees nothing until the LAN delivers.
  void Send(uint16_t ToPort, const std::vector<uint8_t> &Payload) {
    Host::UdpDatagram Datagram;
    Datagram.Source = ClientIp;
    Datagram.SourcePort = ClientPort;
    Datagram.Destination = ServerIp;
    Datagram.DestinationPort = ToPort;
    Datagram.Payload = Payload;
    Client->Send(Host::BuildUdpFrame(ServerMac, ClientMac, Datagram));
  }
  // Delivers the request and the answer, and takes the answer.
  std::optional<Reply> Exchange(uint16_t ToPort, const std::vector<uint8_t> &Payload) {
    Send(ToPort, Payload);
    // The first round brings the request to the server, the second brings its answer to the
    // client; after one round the answer would still be on its way.
    Lan->Deliver();
    Lan->Deliver();
    std::optional<Host::Frame> Frame = Client->Take(Host::IsUdp(ClientPort));
    if (!Frame) return std::nullopt;
    std::optional<Host::UdpDatagram> Datagram = Host::ParseUdpFrame(*Frame);
    std::optional<Host::TftpMessage> Message = Host::ParseTftp(Datagram->Payload);
    if (!Message) return std::nullopt;
    return Reply{Datagram->SourcePort, *Message};
  }

  // Declared before both peers, so that it would outlive them in member destruction too.
  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::TftpServerPeer> Server;
  std::unique_ptr<Host::Peer> Client;
};

TEST_F(TftpServerPeerTest, OptionsAreAcknowledgedFromTheTransferPort) {
  std::vector<uint8_t> Contents = FileBytes(3000);
  // The file holds 3000 bytes but is announced with 1234, so the "tsize" answer below can only
  // come from the announced value. "windowsize" is missing from the expected answer: an option the
  // server does not know is left out, not refused.
  Server->AddFile("Image", Contents, 1234);
  std::optional<Reply> Oack =
      Exchange(Host::TftpPort,
               Host::SerializeTftpRequest(
                   Host::TftpReadRequest, "Image", "octet",
                   {{"blksize", "1000"}, {"tsize", "0"}, {"timeout", "5"}, {"windowsize", "8"}}));
  ASSERT_TRUE(Oack);
  EXPECT_NE(Oack->FromPort, Host::TftpPort);
  EXPECT_EQ(Oack->Message.Opcode, Host::TftpOptionAck);
  EXPECT_EQ(Oack->Message.Options,
            (Host::TftpOptionList{{"blksize", "1000"}, {"tsize", "1234"}, {"timeout", "5"}}));
  // The ACK of block 0 accepts the options and releases block 1, which holds bytes 0 to 999 under
  // the block size of 1000.
  std::optional<Reply> First = Exchange(Oack->FromPort, Host::SerializeTftpAck(0));
  ASSERT_TRUE(First);
  EXPECT_EQ(First->Message.Opcode, Host::TftpData);
  EXPECT_EQ(First->Message.Block, 1);
  EXPECT_EQ(First->Message.Data, std::vector<uint8_t>(Contents.begin(), Contents.begin() + 1000));
}

// Without an option to acknowledge, the server starts with DATA at once. At the default block size
// 700 bytes make blocks of 512 and 188, and the short one is the last.
TEST_F(TftpServerPeerTest, RequestsWithoutKnownOptionsGetPlainBlocks) {
  Server->AddFile("Image", FileBytes(700));
  std::optional<Reply> First = Exchange(
      Host::TftpPort,
      Host::SerializeTftpRequest(Host::TftpReadRequest, "Image", "octet", {{"windowsize", "8"}}));
  ASSERT_TRUE(First);
  EXPECT_EQ(First->Message.Opcode, Host::TftpData);
  EXPECT_EQ(First->Message.Data.size(), 512u);
  std::optional<Reply> Second = Exchange(First->FromPort, Host::SerializeTftpAck(1));
  ASSERT_TRUE(Second);
  EXPECT_EQ(Second->Message.Block, 2);
  EXPECT_EQ(Second->Message.Data.size(), 188u);
  // A repeated ACK of block 1 brings block 2 again; the ACK of the short block ends it.
  std::optional<Reply> Again = Exchange(First->FromPort, Host::SerializeTftpAck(1));
  ASSERT_TRUE(Again);
  EXPECT_EQ(Again->Message.Block, 2);
  // The final ACK gets no answer, so it is sent without Exchange and one delivery is enough.
  Send(First->FromPort, Host::SerializeTftpAck(2));
  Lan->Deliver();
  EXPECT_EQ(Server->TransfersCompleted(), 1u);
  EXPECT_EQ(Server->ActiveTransfers(), 0u);
}

TEST_F(TftpServerPeerTest, RefusalsComeAsErrorPackets) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Request;
    uint16_t Code;
  };
  const Case Cases[] = {
      {"missing file", Host::SerializeTftpRequest(Host::TftpReadRequest, "None", "octet", {}), 1},
      {"write request", Host::SerializeTftpRequest(Host::TftpWriteRequest, "None", "octet", {}), 2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::optional<Reply> Error = Exchange(Host::TftpPort, C.Request);
    ASSERT_TRUE(Error);
    EXPECT_EQ(Error->Message.Opcode, Host::TftpError);
    EXPECT_EQ(Error->Message.ErrorCode, C.Code);
  }
  // No transfer runs on this port, which RFC 1350 answers with code 5, unknown transfer ID.
  std::optional<Reply> Stray = Exchange(40000, Host::SerializeTftpAck(1));
  ASSERT_TRUE(Stray);
  EXPECT_EQ(Stray->Message.ErrorCode, 5);
}

}  // namespace
}  // namespace TftpTest
