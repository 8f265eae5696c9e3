// The frame builders and parsers the scripted peers use, checked against a published header
// checksum, against each other, and against tshark's dissectors when tshark is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "LinkDriversFixture.h"
#include "PcapWriter.h"
#include "PeerFrames.h"

namespace LinkTest {
namespace {

// A is the sender in every frame built here and B the receiver; the builders for IPv4 frames take
// the destination first. The leading 02 marks both as locally administered unicast addresses.
const Host::MacAddress A = Host::MacAddress::Parse("02:00:00:00:00:01");
const Host::MacAddress B = Host::MacAddress::Parse("02:00:00:00:00:02");

TEST(PeerFramesTest, Ipv4HeaderChecksumMatchesAPublishedHeader) {
  // 45 00 00 73 00 00 40 00 40 11 b8 61 c0 a8 00 01 c0 a8 00 c7: checksum 0xb861.
  Host::Ipv4Packet Packet;
  // The length field goes out as set although no payload follows: 0x73 announces 115 bytes while
  // the serializer returns only the 20-byte header. The checksum covers the header alone, so the
  // published value still comes out.
  Packet.TotalLength = 0x73;
  Packet.DontFragment = true;
  Packet.TimeToLive = 64;
  Packet.Protocol = Host::IpProtocolUdp;
  Packet.Source = Host::Ipv4Address::Parse("192.168.0.1");
  Packet.Destination = Host::Ipv4Address::Parse("192.168.0.199");
  std::vector<uint8_t> Bytes = Host::SerializeIpv4(Packet);
  ASSERT_EQ(Bytes.size(), 20u);
  EXPECT_EQ(Bytes[10], 0xB8);
  EXPECT_EQ(Bytes[11], 0x61);
  // Summing the header with its checksum in place gives 0xFFFF in one's complement, whose
  // complement is zero.
  EXPECT_EQ(Host::InternetChecksum(Bytes), 0) << "a valid header sums to zero";

  // A checksum set by the caller is written as it stands instead of being computed, which lets a
  // scripted peer send a bad header. The parser still returns the packet and reports the mismatch
  // through ChecksumValid.
  Packet.Checksum = 0x1234;
  std::optional<Host::Ipv4Packet> Forged = Host::ParseIpv4Packet(Host::SerializeIpv4(Packet));
  ASSERT_TRUE(Forged.has_value());
  EXPECT_FALSE(Forged->ChecksumValid);
}

TEST(PeerFramesTest, FragmentsSplitThePayloadAndCopyOnlyCopiedOptions) {
  Host::Ipv4Packet Whole;
  Whole.Protocol = Host::IpProtocolIcmp;
  Whole.Identification = 0x4242;
  Whole.Source = Host::Ipv4Address::Parse("192.0.2.1");
  Whole.Destination = Host::Ipv4Address::Parse("192.0.2.2");
  // Router alert (copied) followed by a one-word timestamp-like option that is not copied.
  Whole.Options = {0x94, 0x04, 0x00, 0x00, 0x44, 0x04, 0x05, 0x00};
  // Each byte value occurs once, so a lost, repeated or swapped piece shows up when the joined
  // payload is compared.
  for (int I = 0; I < 100; ++I) Whole.Payload.push_back(uint8_t(I));

  std::vector<Host::Frame> Frames = Host::BuildIpv4Fragments(B, A, Whole, 45);
  ASSERT_EQ(Frames.size(), 3u) << "45 rounds down to 40 bytes a fragment";
  // Offsets count units of 8 bytes, which is why a fragment's size must be a multiple of 8: the
  // 100 bytes split into 40, 40 and 20, starting at bytes 0, 40 and 80, hence 0, 5 and 10.
  const uint16_t Offsets[] = {0, 5, 10};
  std::vector<uint8_t> Joined;
  for (size_t I = 0; I < Frames.size(); ++I) {
    std::optional<Host::Ipv4Packet> Part = Host::ParseIpv4(Frames[I]);
    ASSERT_TRUE(Part.has_value());
    EXPECT_TRUE(Part->ChecksumValid);
    EXPECT_EQ(Part->Identification, 0x4242);
    EXPECT_EQ(Part->FragmentOffset, Offsets[I]);
    EXPECT_EQ(Part->MoreFragments, I + 1 < Frames.size());
    // The top bit of an option's type decides: 0x94 has it set and goes into every fragment, 0x44
    // has it clear and stays in the first, leaving 4 of the 8 option bytes.
    EXPECT_EQ(Part->Options.size(), I == 0 ? 8u : 4u) << "fragment " << I;
    EXPECT_EQ(Part->Options[0], 0x94);
    Joined.insert(Joined.end(), Part->Payload.begin(), Part->Payload.end());
  }
  EXPECT_EQ(Joined, Whole.Payload);
}

TEST(PeerFramesTest, ArpIcmpAndIgmpRoundTrip) {
  Host::Frame Request = Host::BuildArpRequest(A, Host::Ipv4Address::Parse("192.0.2.1"),
                                              Host::Ipv4Address::Parse("192.0.2.2"));
  std::optional<Host::ArpPacket> Arp = Host::ParseArp(Request);
  ASSERT_TRUE(Arp.has_value());
  EXPECT_EQ(Arp->Operation, Host::ArpRequest);
  EXPECT_EQ(Arp->SenderMac, A);
  EXPECT_TRUE(Arp->TargetMac.IsZero());
  EXPECT_TRUE(Host::IsArpRequestFor(Host::Ipv4Address::Parse("192.0.2.2"))(Request));
  EXPECT_FALSE(Host::IsArpReplyFrom(Host::Ipv4Address::Parse("192.0.2.1"))(Request));

  std::vector<uint8_t> Echo = Host::SerializeIcmp(Host::MakeIcmpEcho(true, 0x1234, 9, {1, 2, 3}));
  std::optional<Host::IcmpMessage> Icmp = Host::ParseIcmp(Echo);
  ASSERT_TRUE(Icmp.has_value());
  EXPECT_TRUE(Icmp->ChecksumValid);
  EXPECT_EQ(Icmp->Identifier(), 0x1234);
  EXPECT_EQ(Icmp->Sequence(), 9);
  // Index 9 is the second data byte, after the 8-byte ICMP header, so this shows that the checksum
  // covers the data too.
  Echo[9] ^= 0xFF;
  EXPECT_FALSE(Host::ParseIcmp(Echo)->ChecksumValid);

  Host::IgmpMessage Query;
  Query.MaxResponseTime = 100;
  std::optional<Host::IgmpMessage> Igmp = Host::ParseIgmp(Host::SerializeIgmp(Query));
  ASSERT_TRUE(Igmp.has_value());
  EXPECT_TRUE(Igmp->ChecksumValid);
  EXPECT_EQ(Igmp->Type, Host::IgmpMembershipQuery);
  EXPECT_EQ(Igmp->MaxResponseTime, 100);
  // Only the low 23 bits of the group reach the MAC address: 129 is 0x81 and loses its top bit,
  // giving 01.
  EXPECT_EQ(Host::MulticastMac(Host::Ipv4Address::Parse("239.129.1.1")).ToString(),
            "01:00:5e:01:01:01");
}

TEST(PeerFramesTest, TsharkAcceptsFragmentedEchoAndIgmpReport) {
  if (!HaveTshark()) {
    std::printf("tshark is not installed; the dissector check is skipped\n");
    GTEST_SKIP() << "tshark not installed";
  }
  // The process id keeps test processes running at the same time from sharing a capture file.
  std::filesystem::path Path = std::filesystem::temp_directory_path() /
                               ("peer-frames-" + std::to_string(getpid()) + ".pcap");
  Host::PcapWriter Writer;
  ASSERT_TRUE(Writer.Open(Path.string()));
  Host::Ipv4Packet Echo;
  Echo.Protocol = Host::IpProtocolIcmp;
  Echo.Identification = 7;
  Echo.Source = Host::Ipv4Address::Parse("192.0.2.1");
  Echo.Destination = Host::Ipv4Address::Parse("192.0.2.2");
  // 8 header bytes and 100 data bytes make 108, sent below as fragments of 40, 40 and 28 bytes.
  Echo.Payload = Host::SerializeIcmp(Host::MakeIcmpEcho(true, 0x1234, 1, std::vector<uint8_t>(100, 'a')));
  for (const Host::Frame &F : Host::BuildIpv4Fragments(B, A, Echo, 40)) Writer.Write(0, F);
  Host::Ipv4Packet Report;
  Report.Protocol = Host::IpProtocolIgmp;
  Report.TimeToLive = 1;
  Report.Options = Host::RouterAlertOption();
  Report.Source = Echo.Source;
  Report.Destination = Host::Ipv4Address::Parse("239.1.1.1");
  Host::IgmpMessage Message;
  Message.Type = Host::IgmpV2Report;
  Message.Group = Report.Destination;
  Report.Payload = Host::SerializeIgmp(Message);
  Writer.Write(0, Host::BuildIpv4Frame(Host::MulticastMac(Report.Destination), A, Report));
  Writer.Close();

  // Status fields: 1 = good checksum. The echo is dissected from the reassembled datagram.
  std::string Output = RunCommand(
      "timeout 60 tshark -r '" + Path.string() +
      "' -o ip.check_checksum:TRUE -T fields -E separator=, -e ip.checksum.status -e ip.frag_offset "
      "-e icmp.checksum.status -e icmp.ident -e ip.reassembled.length -e igmp.checksum.status "
      "-e igmp.maddr -e _ws.expert 2>/dev/null");
  std::filesystem::remove(Path);
  // The first three rows are the echo's fragments. ICMP columns are filled only in the third,
  // where reassembly completes: 4660 is 0x1234 and 108 the rejoined length. The empty last column
  // means tshark raised no expert remark.
  EXPECT_EQ(Output,
            "1,0,,,,,,\n"
            "1,5,,,,,,\n"
            "1,10,1,4660,108,,,\n"
            "1,0,,,,1,239.1.1.1,\n");
}

}  // namespace
}  // namespace LinkTest
