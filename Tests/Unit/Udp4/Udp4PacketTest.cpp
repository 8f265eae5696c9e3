// The UDP header and checksum helpers of the UDP4 driver, checked against the independent UDP
// framing of the test peers (Platform/Host/Network/DhcpServerPeer.h).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "DhcpServerPeer.h"
#include "Udp4Packet.h"

namespace {

// These two addresses feed both the driver helpers and the peers' framing, so a mismatch comes
// from the checksum code and not from different pseudo-headers.
const Host::Ipv4Address Src = Host::Ipv4Address::Parse("192.0.2.1");
const Host::Ipv4Address Dst = Host::Ipv4Address::Parse("198.51.100.7");

// Cuts Bytes into consecutive fragments of the given lengths without copying. The fragments point
// into Bytes, so it must outlive them and must not be resized. A length of 0 yields an empty
// fragment at the current offset. Nothing checks the lengths against the buffer size, so callers
// must pass a sum that fits.
std::vector<NetFragment> Split(std::vector<uint8_t> &Bytes, const std::vector<uint32_t> &Lengths) {
  std::vector<NetFragment> Fragments;
  uint32_t Offset = 0;
  for (uint32_t Length : Lengths) {
    Fragments.push_back({Length, Bytes.data() + Offset});
    Offset += Length;
  }
  return Fragments;
}

// What the peers' framing makes of the same datagram: its checksum field.
uint16_t ReferenceChecksum(uint16_t SrcPort, uint16_t DstPort, const std::vector<uint8_t> &Data,
                           const Host::Ipv4Address &From = Src) {
  Host::UdpDatagram Datagram;
  Datagram.Source = From;
  Datagram.SourcePort = SrcPort;
  Datagram.Destination = Dst;
  Datagram.DestinationPort = DstPort;
  Datagram.Payload = Data;
  std::vector<uint8_t> Bytes = Host::SerializeUdp(Datagram);
  // The checksum sits in bytes 6 and 7 of the UDP header, high byte first, so the result is a
  // host-order number: 0x12, 0x34 gives 0x1234.
  return uint16_t((Bytes[6] << 8) | Bytes[7]);
}

struct SplitCase {
  const char *Name;
  // The lengths in Fragments must add up to the size of this payload.
  std::string Payload;
  std::vector<uint32_t> Fragments;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SplitCase.
void PrintTo(const SplitCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Udp4ChecksumSplits : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Udp4ChecksumSplits, MatchesReferenceAcrossFragmentBorders) {
  const SplitCase &Case = GetParam();
  std::vector<uint8_t> Payload(Case.Payload.begin(), Case.Payload.end());
  // Fatal on purpose: Split would otherwise hand out pointers past the end of Payload.
  ASSERT_EQ(std::accumulate(Case.Fragments.begin(), Case.Fragments.end(), 0u), Payload.size())
      << Case.Name;
  std::vector<NetFragment> Fragments = Split(Payload, Case.Fragments);

  UdpHead Head;
  Udp4BuildHead(&Head, 4321, 53, uint32_t(Payload.size()));
  uint16_t Field =
      Udp4Checksum(Src.Value(), Dst.Value(), &Head, Fragments.data(), uint32_t(Fragments.size()));
  // Field is a native value holding network order; the reference is a host-order number.
  EXPECT_EQ(SwapBytes16(Field), ReferenceChecksum(4321, 53, Payload)) << Case.Name;

  // The whole datagram, header included and split the same way, then checks out.
  Head.Checksum = Field;
  std::vector<uint8_t> Datagram(reinterpret_cast<uint8_t *>(&Head),
                                reinterpret_cast<uint8_t *>(&Head) + sizeof(Head));
  // Append before splitting, because the insert may reallocate and leave fragment pointers
  // dangling.
  Datagram.insert(Datagram.end(), Payload.begin(), Payload.end());
  // 3 + 5 covers the 8 header bytes with a border at an odd offset. OddThenEven thus becomes
  // pieces of 3, 5, 1 and 11 bytes.
  std::vector<uint32_t> Lengths = {3, 5};
  Lengths.insert(Lengths.end(), Case.Fragments.begin(), Case.Fragments.end());
  std::vector<NetFragment> Whole = Split(Datagram, Lengths);
  EXPECT_TRUE(Udp4ChecksumValid(Src.Value(), Dst.Value(), Whole.data(), uint32_t(Whole.size()),
                                uint16_t(Datagram.size())))
      << Case.Name;
}

// The checksum adds 16-bit words, so an odd border splits a word: with {1, 11}, 'h' must still
// pair with 'e' from the next fragment. An odd total leaves a last byte to be padded with zero,
// and an empty piece must not disturb the pairing, even at odd offset 3.
INSTANTIATE_TEST_SUITE_P(Splits, Udp4ChecksumSplits,
                         ::testing::Values(SplitCase{"OneFragment", "hello, world", {12}},
                                           SplitCase{"OddThenEven", "hello, world", {1, 11}},
                                           SplitCase{"SingleBytes", "abcde", {1, 1, 1, 1, 1}},
                                           SplitCase{"OddTotal", "abcdefg", {3, 4}},
                                           SplitCase{"EmptyPieces", "abcdef", {0, 3, 0, 3}}),
                         [](const ::testing::TestParamInfo<SplitCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST(Udp4Head, FieldsInNetworkOrder) {
  UdpHead Head;
  Udp4BuildHead(&Head, 0x1234, 0xABCD, 100);
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Head);
  // The length field counts the 8 header bytes too, so 100 becomes 108. The checksum field starts
  // as zero.
  EXPECT_EQ(std::vector<uint8_t>(Bytes, Bytes + 8),
            (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD, 0x00, 108, 0x00, 0x00}));
}

TEST(Udp4Checksum, ComputedZeroIsSentAsAllOnes) {
  // Two payload bytes chosen so that the sum of everything else is cancelled exactly.
  std::vector<uint8_t> Payload = {'z', 'e', 'r', 'o', 0, 0};
  // Rest is the complement of the sum taken with the last two bytes zero. Here that sum folds to
  // 0xD950, so Rest is 0x26AF, and storing it high byte first in an aligned word brings the total
  // to 0xFFFF. Its complement is 0, which in UDP would mean that no checksum was sent.
  uint16_t Rest = ReferenceChecksum(9, 9, Payload);
  Payload[4] = uint8_t(Rest >> 8);
  Payload[5] = uint8_t(Rest);
  std::vector<NetFragment> Fragments = Split(Payload, {6});
  UdpHead Head;
  Udp4BuildHead(&Head, 9, 9, 6);
  // No byte swap is needed, since 0xFFFF reads the same in either order.
  EXPECT_EQ(Udp4Checksum(Src.Value(), Dst.Value(), &Head, Fragments.data(), 1), 0xFFFF);
}

TEST(Udp4Checksum, SourceAddressZeroIsPartOfThePseudoHeader) {
  // A client without an address (DHCP) sends from 0.0.0.0; the sum must use that address.
  std::vector<uint8_t> Payload = {1, 2, 3, 4};
  std::vector<NetFragment> Fragments = Split(Payload, {4});
  UdpHead Head;
  Udp4BuildHead(&Head, 68, 67, 4);
  uint16_t Field = Udp4Checksum(0, Dst.Value(), &Head, Fragments.data(), 1);
  EXPECT_EQ(SwapBytes16(Field), ReferenceChecksum(68, 67, Payload, Host::Ipv4Address{}));
  // Shows that the address matters to the result; without this, the comparison above could not
  // expose an ignored source.
  EXPECT_NE(SwapBytes16(Field), ReferenceChecksum(68, 67, Payload));
}

struct ValidityCase {
  const char *Name;
  int Corrupt;           // byte to flip, -1 none
  bool ZeroChecksum;     // send without a checksum
  uint16_t LengthDelta;  // DatagramLength shortened by this much
  bool Valid;
};

void PrintTo(const ValidityCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Udp4ChecksumValidity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Udp4ChecksumValidity, Verdict) {
  const ValidityCase &Case = GetParam();
  Host::UdpDatagram Datagram;
  Datagram.Source = Src;
  Datagram.SourcePort = 1000;
  Datagram.Destination = Dst;
  Datagram.DestinationPort = 2000;
  Datagram.Payload = {9, 8, 7, 6, 5};
  if (Case.ZeroChecksum) Datagram.Checksum = 0;
  std::vector<uint8_t> Bytes = Host::SerializeUdp(Datagram);
  // Offsets 0 to 7 hit the header and 8 onwards the payload. Flipping a single bit always changes
  // the ones' complement sum.
  if (Case.Corrupt >= 0) Bytes[size_t(Case.Corrupt)] ^= 0x40;
  std::vector<NetFragment> Fragments = Split(Bytes, {uint32_t(Bytes.size())});
  // Only the stated length shrinks, not the fragment: 13 - 6 = 7 is less than the 8-byte header.
  // Comparing with FALSE turns the result into a bool for the comparison with Valid.
  EXPECT_EQ(Udp4ChecksumValid(Src.Value(), Dst.Value(), Fragments.data(), 1,
                              uint16_t(Bytes.size() - Case.LengthDelta)) != FALSE,
            Case.Valid)
      << Case.Name;
}

// NoChecksumSent also flips payload byte 10, so it can pass only if a zero checksum field skips
// the verification.
INSTANTIATE_TEST_SUITE_P(Cases, Udp4ChecksumValidity,
                         ::testing::Values(ValidityCase{"Intact", -1, false, 0, true},
                                           ValidityCase{"PayloadByteFlipped", 10, false, 0, false},
                                           ValidityCase{"PortFlipped", 1, false, 0, false},
                                           ValidityCase{"NoChecksumSent", 10, true, 0, true},
                                           ValidityCase{"ShorterThanHeader", -1, false, 6, false}),
                         [](const ::testing::TestParamInfo<ValidityCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST(Udp4CopyFragments, GathersAcrossBordersAndStopsAtTheEnd) {
  std::vector<uint8_t> Bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<NetFragment> Fragments = Split(Bytes, {3, 0, 4, 3});
  uint8_t Out[10] = {};
  // Starting at offset 2, the six bytes come from three fragments: one from the first, none from
  // the empty one, four from the third and one from the last.
  EXPECT_EQ(Udp4CopyFragments(Fragments.data(), 4, 2, 6, Out), 6u);
  EXPECT_EQ(std::vector<uint8_t>(Out, Out + 6), (std::vector<uint8_t>{2, 3, 4, 5, 6, 7}));
  // Only 2 of the 10 bytes remain after offset 8, so the return value is the count copied, not the
  // 5 requested. An offset equal to the total length gives 0.
  EXPECT_EQ(Udp4CopyFragments(Fragments.data(), 4, 8, 5, Out), 2u);
  EXPECT_EQ(Udp4CopyFragments(Fragments.data(), 4, 10, 5, Out), 0u);
}

}  // namespace
