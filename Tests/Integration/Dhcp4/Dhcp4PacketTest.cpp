// The DHCP message module of the DHCP4 driver (Dhcp4Option), checked against the independent
// DHCP framing of the test peers: what it builds the peers read, what the peers write it walks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DhcpServerPeer.h"
#include "Dhcp4Option.h"
#include "PlatformTest.h"
#include "Runtime/MemoryAllocation.h"

namespace {

// Owns the packets the tests make, so they are freed even when an assertion ends a test early.
class Dhcp4PacketTest : public Host::PlatformTest {
 protected:
  void TearDown() override {
    // The packets are freed before the base TearDown, while the platform they were allocated on is
    // still up.
    for (EFI_DHCP4_PACKET *Packet : Packets) FreePool(Packet);
    Packets.clear();
    PlatformTest::TearDown();
  }

  // Records Packet for TearDown and hands it back, so it can wrap a call. Null passes through
  // unrecorded, which leaves the failure for the test to assert on.
  EFI_DHCP4_PACKET *Own(EFI_DHCP4_PACKET *Packet) {
    if (Packet != nullptr) Packets.push_back(Packet);
    return Packet;
  }

  // A packet record holding the peers' serialization of Message (or of raw Bytes).
  EFI_DHCP4_PACKET *FromWire(const std::vector<uint8_t> &Wire) {
    return Own(Dhcp4PacketFromBytes(Wire.data(), uint32_t(Wire.size())));
  }

  // The message proper starts at the header, after the record's own size fields, and Length counts
  // bytes from there.
  static std::vector<uint8_t> Wire(const EFI_DHCP4_PACKET *Packet) {
    const auto *Bytes = reinterpret_cast<const uint8_t *>(&Packet->Dhcp4.Header);
    return std::vector<uint8_t>(Bytes, Bytes + Packet->Length);
  }

  // Collects the options in the order the walk reports them. The callback has to be a plain
  // function pointer, so the lambda captures nothing and reaches Out through Context.
  static Host::DhcpOptionList Walk(const EFI_DHCP4_PACKET *Packet, EFI_STATUS *Status = nullptr) {
    Host::DhcpOptionList Out;
    EFI_STATUS Result = Dhcp4WalkOptions(
        Packet,
        [](const EFI_DHCP4_PACKET_OPTION *Option, VOID *Context) -> EFI_STATUS {
          static_cast<Host::DhcpOptionList *>(Context)->emplace_back(
              Option->OpCode, std::vector<uint8_t>(Option->Data, Option->Data + Option->Length));
          return EFI_SUCCESS;
        },
        &Out);
    if (Status != nullptr) *Status = Result;
    return Out;
  }

  std::vector<EFI_DHCP4_PACKET *> Packets;
};

TEST_F(Dhcp4PacketTest, BuiltMessageReadsBackWithThePeersParser) {
  // The three options below take 3 + 5 + 2 = 10 bytes and the End option one more, so 32 is ample.
  EFI_DHCP4_PACKET *Packet = Own(Dhcp4PacketNew(32));
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Packet->Length, DHCP4_OPTIONS_OFFSET);
  Packet->Dhcp4.Header.OpCode = 1;
  // The header holds the id in network byte order; the peers' parser gives it back as 0x11223344.
  Packet->Dhcp4.Header.Xid = SwapBytes32(0x11223344);
  uint8_t Type = 1;
  uint8_t List[] = {1, 3, 6};
  ASSERT_TRUE(Dhcp4PacketAppend(Packet, 53, 1, &Type));
  ASSERT_TRUE(Dhcp4PacketAppend(Packet, 55, sizeof(List), List));
  // An option without data is just its code and a zero length, so a null pointer is accepted.
  ASSERT_TRUE(Dhcp4PacketAppend(Packet, 80, 0, nullptr));
  ASSERT_TRUE(Dhcp4PacketFinish(Packet));
  EXPECT_EQ(Packet->Length, DHCP4_MIN_MESSAGE) << "padded to the BOOTP minimum";

  std::optional<Host::DhcpMessage> Message = Host::ParseDhcp(Wire(Packet));
  ASSERT_TRUE(Message.has_value());
  EXPECT_EQ(Message->Xid, 0x11223344u);
  Host::DhcpOptionList Expected = {{53, {1}}, {55, {1, 3, 6}}, {80, {}}};
  EXPECT_EQ(Message->Options, Expected);
  EXPECT_EQ(Walk(Packet), Expected);
  EXPECT_EQ(Dhcp4MessageType(Packet), 1);
}

// An option's length byte stops at 255, so 300 bytes become two options with the same code, of 255
// and 45 bytes. Their two headers add 4 bytes, which gives the 304 checked below.
TEST_F(Dhcp4PacketTest, LongOptionsAreSplitAndRoomIsChecked) {
  std::vector<uint8_t> Long(300);
  for (size_t I = 0; I < Long.size(); ++I) Long[I] = uint8_t(I);
  EXPECT_EQ(Dhcp4OptionSpace(300), 304u);
  EXPECT_EQ(Dhcp4OptionSpace(0), 2u);
  // The extra byte is for the End option. Once the long option is in, one byte is left, while
  // option 12 with one byte of data would need three.
  EFI_DHCP4_PACKET *Packet = Own(Dhcp4PacketNew(Dhcp4OptionSpace(300) + 1));
  ASSERT_NE(Packet, nullptr);
  ASSERT_TRUE(Dhcp4PacketAppend(Packet, 43, uint32_t(Long.size()), Long.data()));
  uint32_t Before = Packet->Length;
  uint8_t One = 1;
  EXPECT_FALSE(Dhcp4PacketAppend(Packet, 12, 1, &One)) << "only the End option fits now";
  EXPECT_EQ(Packet->Length, Before);
  // End is not accepted as an ordinary option; Dhcp4PacketFinish closes the message, and does so
  // once.
  EXPECT_FALSE(Dhcp4PacketAppend(Packet, DHCP_OPTION_END, 0, nullptr));
  ASSERT_TRUE(Dhcp4PacketFinish(Packet));
  EXPECT_FALSE(Dhcp4PacketFinish(Packet));

  std::optional<Host::DhcpMessage> Message = Host::ParseDhcp(Wire(Packet));
  ASSERT_TRUE(Message.has_value());
  ASSERT_EQ(Message->Options.size(), 2u);
  EXPECT_EQ(Message->Options[0].second, std::vector<uint8_t>(Long.begin(), Long.begin() + 255));
  EXPECT_EQ(Message->Options[1].second, std::vector<uint8_t>(Long.begin() + 255, Long.end()));
}

TEST_F(Dhcp4PacketTest, OverloadedFieldsAreWalkedAfterTheOptions) {
  Host::DhcpMessage Message;
  Message.Options = {{53, {5}}, {52, {DHCP_OVERLOAD_BOTH}}};
  std::vector<uint8_t> Bytes = Host::SerializeDhcp(Message);
  // sname (offset 44) carries the router option, file (offset 108) the lease time.
  const uint8_t Sname[] = {3, 4, 192, 0, 2, 1, 255};
  // The leading 0 is a pad byte that the walk has to step over before it meets the lease time of
  // 60 seconds.
  const uint8_t File[] = {0, 51, 4, 0, 0, 0, 60, 255};
  std::memcpy(&Bytes[44], Sname, sizeof(Sname));
  std::memcpy(&Bytes[108], File, sizeof(File));
  EFI_DHCP4_PACKET *Packet = FromWire(Bytes);
  ASSERT_NE(Packet, nullptr);
  // The order matters: the options field comes first, then file with the lease time, then sname
  // with the router, although sname lies earlier in the message.
  Host::DhcpOptionList Expected = {
      {53, {5}}, {52, {DHCP_OVERLOAD_BOTH}}, {51, {0, 0, 0, 60}}, {3, {192, 0, 2, 1}}};
  EXPECT_EQ(Walk(Packet), Expected);
  EXPECT_EQ(Dhcp4OptionAddress(Packet, DHCP_OPTION_ROUTER, 0), 0xC0000201u);
  EXPECT_EQ(Dhcp4OptionUint32(Packet, DHCP_OPTION_LEASE_TIME, 0), 60u);

  // An option running past the end of its overloaded field spoils the whole message.
  std::vector<uint8_t> Broken = Bytes;
  // This is the router option's length byte. The sname field runs from 44 to 107, 64 bytes, so 200
  // bytes of data cannot fit.
  Broken[44 + 1] = 200;
  EFI_DHCP4_PACKET *BrokenPacket = FromWire(Broken);
  EXPECT_FALSE(Dhcp4PacketValid(BrokenPacket));
  EXPECT_EQ(Dhcp4FindOption(BrokenPacket, 53), nullptr);

  // Without the overload option the same header bytes are names, not options.
  Bytes[DHCP4_OPTIONS_OFFSET + 3] = 0;  // the overload option's code becomes padding
  // The message type option fills the first three option bytes, so the overload option is at +3 to
  // +5. Its length and value are cleared too, or the length byte 1 would be read as the code of
  // another option.
  Bytes[DHCP4_OPTIONS_OFFSET + 4] = 0;
  Bytes[DHCP4_OPTIONS_OFFSET + 5] = 0;
  EXPECT_EQ(Dhcp4FindOption(FromWire(Bytes), DHCP_OPTION_ROUTER), nullptr);
}

// One way to damage a message. The test applies the fields in order: append Options, flip a cookie
// bit, then adjust Length.
struct MalformedCase {
  const char *Name;
  std::vector<uint8_t> Options;  // raw bytes after the cookie
  int CookieFlip;                // byte of the cookie to change, -1 none
  int32_t LengthDelta;           // added to Length (a negative value cuts the message)
};

// Makes GoogleTest show the case's name in its output in place of a dump of the struct's bytes.
void PrintTo(const MalformedCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Dhcp4Malformed : public Dhcp4PacketTest,
                       public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(Dhcp4Malformed, Refused) {
  const MalformedCase &Case = GetParam();
  Host::DhcpMessage Message;
  std::vector<uint8_t> Bytes = Host::SerializeDhcp(Message);
  // Cuts off whatever the serializer wrote after the cookie, so Case.Options is the whole options
  // field.
  Bytes.resize(DHCP4_OPTIONS_OFFSET);
  Bytes.insert(Bytes.end(), Case.Options.begin(), Case.Options.end());
  // The cookie is the four bytes from offset 236, so a CookieFlip of 2 changes byte 238.
  if (Case.CookieFlip >= 0) Bytes[236 + size_t(Case.CookieFlip)] ^= 0x01;
  EFI_DHCP4_PACKET *Packet = FromWire(Bytes);
  ASSERT_NE(Packet, nullptr);
  // Length is changed after the record is made, so it disagrees with what the record really holds.
  // The sum is done signed so that a delta of -1 shortens it by one.
  Packet->Length = uint32_t(int32_t(Packet->Length) + Case.LengthDelta);
  EXPECT_FALSE(Dhcp4PacketValid(Packet)) << Case.Name;
  EFI_STATUS Status = EFI_SUCCESS;
  // Two of the cases start with a well-formed option 53 and break later. Even that option must not
  // be reported, so the whole message has to be checked before the first callback.
  EXPECT_TRUE(Walk(Packet, &Status).empty()) << Case.Name;
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << Case.Name;
  EXPECT_EQ(Dhcp4FindOption(Packet, 53), nullptr) << Case.Name;
  EXPECT_EQ(Dhcp4MessageType(Packet), 0) << Case.Name;
}

// In OptionPastTheEnd, option 12 claims nine bytes and has one. LongerThanTheRecord has
// well-formed options, and just its Length reaches 64 bytes too far.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dhcp4Malformed,
    ::testing::Values(MalformedCase{"WrongCookie", {53, 1, 1, 255}, 2, 0},
                      MalformedCase{"OptionPastTheEnd", {53, 1, 1, 12, 9, 'x'}, -1, 0},
                      MalformedCase{"LengthByteMissing", {53, 1, 1, 12}, -1, 0},
                      MalformedCase{"ShorterThanTheCookie", {}, -1, -1},
                      MalformedCase{"LongerThanTheRecord", {53, 1, 1, 255}, -1, 64}),
    [](const ::testing::TestParamInfo<MalformedCase> &Info) {
      // The names become part of the test names, so they must be unique and made of letters,
      // digits and underscores.
      return std::string(Info.param.Name);
    });

TEST_F(Dhcp4PacketTest, ValueHelpersWantTheRightLength) {
  Host::DhcpMessage Message;
  // The last argument of each helper is what it returns when the option is absent or has the wrong
  // length. Here the mask has two bytes, the lease time three and the renewal time five, so all
  // three fall back. The router option holds two addresses, of which the first is taken.
  Message.Options = {
      {1, {255, 255}}, {51, {0, 0, 1}}, {3, {10, 0, 0, 1, 10, 0, 0, 2}}, {58, {0, 0, 0, 9, 9}}};
  EFI_DHCP4_PACKET *Packet = FromWire(Host::SerializeDhcp(Message));
  ASSERT_NE(Packet, nullptr);
  EXPECT_EQ(Dhcp4OptionAddress(Packet, DHCP_OPTION_SUBNET_MASK, 7), 7u) << "too short";
  EXPECT_EQ(Dhcp4OptionAddress(Packet, DHCP_OPTION_ROUTER, 0), 0x0A000001u) << "the first one";
  EXPECT_EQ(Dhcp4OptionUint32(Packet, DHCP_OPTION_LEASE_TIME, 5), 5u);
  EXPECT_EQ(Dhcp4OptionUint32(Packet, DHCP_OPTION_RENEWAL_TIME, 5), 5u) << "not exactly four";
  EXPECT_EQ(Dhcp4OptionUint32(Packet, DHCP_OPTION_REBINDING_TIME, 5), 5u) << "absent";
  EFI_DHCP4_PACKET *Copy = Own(Dhcp4PacketCopy(Packet));
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(Wire(Copy), Wire(Packet));
  // The copy is sized to the message in use, the prefix plus Length, without spare room for more
  // options.
  EXPECT_EQ(Copy->Size, Packet->Length + DHCP4_PACKET_PREFIX);
}

}  // namespace
