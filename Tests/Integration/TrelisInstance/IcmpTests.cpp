// ICMP handling through the whole receive path: echo replies (also for a fragmented request),
// messages passed to instances or dropped, error delivery by quoted protocol, and redirects
// applied to the route caches of the instances.
#include <string>

#include "InstanceFixture.h"

namespace TrelisTest {
namespace {

using IcmpTest = InstanceTest;

inline const Host::Ipv4Address NewRouterIp = Host::Ipv4Address::Parse("192.0.2.253");
inline const Host::MacAddress NewRouterMac = Host::MacAddress::Parse("02:00:00:00:00:fd");

Host::FramePredicate IcmpToPeer() { return Host::IsIpv4(Host::IpProtocolIcmp, PeerIp); }

// An ICMP error of Type quoting a datagram from the station (Protocol, to Destination) and its
// first 8 payload bytes; Rest is the message-specific word.
std::vector<uint8_t> IcmpErrorQuoting(uint8_t Type, uint8_t Code, uint32_t Rest,
                                      uint8_t Protocol, const Host::Ipv4Address &Destination) {
  // The quote has to look like something the station itself sent, hence StationIp as source. With
  // a 20-byte IP header and 8 payload bytes it is 28 bytes long, so the whole ICMP error is 8 + 28
  // = 36 bytes.
  Host::Ipv4Packet Quoted;
  Quoted.Protocol = Protocol;
  Quoted.Source = StationIp;
  Quoted.Destination = Destination;
  Quoted.Payload = Pattern(8, 0x50);
  Host::IcmpMessage Message;
  Message.Type = Type;
  Message.Code = Code;
  Message.Rest = Rest;
  Message.Data = Host::SerializeIpv4(Quoted);
  return Host::SerializeIcmp(Message);
}

// Checksum overrides the value written into the request. With nullopt the serializer fills in a
// correct one, while 0 goes out as it stands and must still be answered.
struct EchoCase {
  const char *Name;
  Host::Ipv4Address Destination;
  Host::MacAddress LinkDestination;
  std::optional<uint16_t> Checksum;
};

// The stack answers for the service's own address, with no instance configured: its replies
// are routed through the service's default route table.
TEST_F(IcmpTest, EchoRequestsAreAnsweredWhateverTheirDestinationClass) {
  InstallDefaultAddress();
  // The broadcast rows pair the IP destination with the broadcast MAC, so the request arrives as a
  // real link-layer broadcast. The two unicast rows differ only in the checksum.
  const EchoCase Cases[] = {
      {"unicast", StationIp, NicMac, std::nullopt},
      {"unchecked (checksum 0)", StationIp, NicMac, 0},
      {"limited broadcast", Host::Ipv4Address::Parse("255.255.255.255"),
       Host::MacAddress::Broadcast(), std::nullopt},
      {"subnet broadcast", Host::Ipv4Address::Parse("192.0.2.255"), Host::MacAddress::Broadcast(),
       std::nullopt},
  };
  // The sequence number also seeds the payload pattern, so a reply left over from an earlier case
  // could not satisfy the checks of the current one.
  uint16_t Sequence = 1;
  for (const EchoCase &Case : Cases) {
    Host::IcmpMessage Request = Host::MakeIcmpEcho(true, 0x1234, Sequence, Pattern(1000, Sequence));
    Request.Checksum = Case.Checksum;
    Host::Ipv4Packet Ip = FromPeer(Host::IpProtocolIcmp, Host::SerializeIcmp(Request),
                                   Case.Destination);
    // A low value unlike the expected 64 shows that the reply gets its own time to live and does
    // not inherit the request's.
    Ip.TimeToLive = 3;
    SendFromPeer(Ip, Case.LinkDestination);
    Settle();
    auto Replies = TakeIpv4(IcmpToPeer());
    ASSERT_EQ(Replies.size(), 1u) << Case.Name;
    const Host::Ipv4Packet &Reply = Replies[0];
    // For the broadcast rows this matters most: the reply must carry the station's address, not
    // the broadcast address the request was sent to.
    EXPECT_EQ(Reply.Source, StationIp) << Case.Name;
    EXPECT_EQ(Reply.TimeToLive, 64) << Case.Name;
    auto Message = Host::ParseIcmp(Reply.Payload);
    ASSERT_TRUE(Message.has_value()) << Case.Name;
    EXPECT_EQ(Message->Type, Host::IcmpEchoReply) << Case.Name;
    EXPECT_EQ(Message->Code, 0) << Case.Name;
    EXPECT_TRUE(Message->ChecksumValid) << Case.Name;
    EXPECT_EQ(Message->Identifier(), 0x1234) << Case.Name;
    EXPECT_EQ(Message->Sequence(), Sequence) << Case.Name;
    EXPECT_EQ(Message->Data, Pattern(1000, Sequence)) << Case.Name;
    ++Sequence;
  }
}

TEST_F(IcmpTest, FragmentedEchoRequestGetsAReassemblableReply) {
  InstallDefaultAddress();
  // 8 + 3992 bytes: three fragments of 1480, 1480 and 1040 bytes, sent in reverse order.
  Host::IcmpMessage Request = Host::MakeIcmpEcho(true, 0x0777, 9, Pattern(3992, 0x21));
  Host::Ipv4Packet Ip = FromPeer(Host::IpProtocolIcmp, Host::SerializeIcmp(Request));
  Ip.Identification = 0x5151;
  // 1480 is a multiple of 8, as fragment offsets require; the offsets are 0, 1480 and 2960. In
  // reverse order the fragment that fixes the total length arrives first and the one holding the
  // ICMP header last.
  std::vector<Host::Frame> Fragments = Host::BuildIpv4Fragments(NicMac, PeerMac, Ip, 1480);
  ASSERT_EQ(Fragments.size(), 3u);
  for (auto Frame = Fragments.rbegin(); Frame != Fragments.rend(); ++Frame) Remote->Send(*Frame);
  Settle();

  auto Replies = TakeIpv4(IcmpToPeer());
  ASSERT_EQ(Replies.size(), 3u);
  for (const Host::Ipv4Packet &Piece : Replies) {
    EXPECT_LE(Piece.Payload.size(), 1480u);
    EXPECT_EQ(Piece.Source, StationIp);
  }
  // The ICMP checksum covers the complete message, so type, checksum and data can be judged only
  // after the pieces are joined again.
  auto Whole = ReassembleAtPeer(Replies);
  ASSERT_TRUE(Whole.has_value());
  EXPECT_EQ(Whole->Payload.size(), 4000u);
  auto Message = Host::ParseIcmp(Whole->Payload);
  ASSERT_TRUE(Message.has_value());
  EXPECT_EQ(Message->Type, Host::IcmpEchoReply);
  EXPECT_TRUE(Message->ChecksumValid);
  EXPECT_EQ(Message->Identifier(), 0x0777);
  EXPECT_EQ(Message->Sequence(), 9);
  EXPECT_EQ(Message->Data, Pattern(3992, 0x21));
}

// DropReason is a pointer to member so that one loop can read the same counter from a snapshot and
// from the live statistics. A message can be neither passed up nor counted as dropped, as the echo
// request shows.
struct PassCase {
  const char *Name;
  std::vector<uint8_t> Message;
  bool PassedUp;
  UINT64 Ip4ControlStatistics::*DropReason;  // null: not dropped
};

TEST_F(IcmpTest, OnlyValidMessagesOtherThanEchoRequestsReachInstances) {
  EFI_IP4_CONFIG_DATA Config = StationConfig(StationIp, SubnetMask24, Host::IpProtocolIcmp);
  Config.AcceptIcmpErrors = TRUE;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);

  // Each query is 8 + 12 = 20 bytes, well over the 8-byte minimum, so its fate depends on the type
  // or on the checksum passed in.
  auto Query = [](uint8_t Type, std::optional<uint16_t> Checksum = std::nullopt) {
    Host::IcmpMessage Message;
    Message.Type = Type;
    Message.Rest = 0x00010002;
    Message.Data = Pattern(12);
    Message.Checksum = Checksum;
    return Host::SerializeIcmp(Message);
  };
  std::vector<uint8_t> ShortError = IcmpErrorQuoting(3, 1, 0, Host::IpProtocolUdp, PeerIp);
  // The 36-byte error is cut to one byte below the limit of 28, which is the ICMP header plus a
  // minimal IP header.
  ShortError.resize(27);
  ShortError[2] = ShortError[3] = 0;  // unchecked, so only the length decides
  using Stats = Ip4ControlStatistics;
  // Six bytes with a zero checksum and type 13, which is accepted at full length above, so only
  // the missing two bytes can cause the drop.
  std::vector<uint8_t> ShortQuery = {13, 0, 0, 0, 1, 2};
  const PassCase Cases[] = {
      {"echo reply", Query(0), true, nullptr},
      {"timestamp request", Query(13), true, nullptr},
      {"information reply", Query(16), true, nullptr},
      {"destination unreachable", IcmpErrorQuoting(3, 1, 0, Host::IpProtocolUdp, PeerIp), true,
       nullptr},
      {"echo request (answered by the stack)", Query(8), false, nullptr},
      {"timestamp reply (invalid class)", Query(14), false, &Stats::IcmpUnknownType},
      {"address mask request (type above 16)", Query(17), false, &Stats::IcmpUnknownType},
      {"bad checksum", Query(0, 0xBEEF), false, &Stats::IcmpBadChecksum},
      {"three bytes", {0, 0, 0xFF}, false, &Stats::IcmpTooShort},
      {"error shorter than 28 bytes", ShortError, false, &Stats::IcmpErrorTooShort},
      {"query shorter than 8 bytes", ShortQuery, false, &Stats::IcmpQueryTooShort},
  };
  for (const PassCase &Case : Cases) {
    // The statistics are copied because the counters run on across cases: IcmpUnknownType is hit
    // by two rows, and each must add exactly one.
    const Stats Before = Service()->ControlStatistics;
    SignalCounter *Signal = NewCounter();
    EFI_IP4_COMPLETION_TOKEN Token{};
    Token.Event = Signal->Event;
    ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS) << Case.Name;
    SendFromPeer(FromPeer(Host::IpProtocolIcmp, Case.Message));
    Settle();
    EXPECT_EQ(Signal->Count, Case.PassedUp ? 1 : 0) << Case.Name;
    if (Signal->Count == 1) {
      Hold(Token.Packet.RxData);
      EXPECT_EQ(ReceivedBytes(Token.Packet.RxData), Case.Message) << Case.Name;
      // Byte 0 is the ICMP type. The only error row that is passed up has type 3, and it completes
      // the token with EFI_ICMP_ERROR while still delivering the message.
      EXPECT_EQ(Token.Status, Case.Message[0] == 3 ? EFI_ICMP_ERROR : EFI_SUCCESS) << Case.Name;
      Recycle(Token.Packet.RxData);
    } else {
      // The token lives in this iteration's scope, so one that did not complete must be withdrawn
      // before the next case. Success also shows that it was still pending.
      ASSERT_EQ(Ip4->Cancel(Ip4, &Token), EFI_SUCCESS) << Case.Name;
    }
    if (Case.DropReason != nullptr) {
      EXPECT_EQ(Service()->ControlStatistics.*Case.DropReason, Before.*Case.DropReason + 1)
          << Case.Name;
    }
    // Discards what the peer has captured, such as the reply to the echo request row.
    Remote->Clear();
  }
}

TEST_F(IcmpTest, ErrorsReachInstancesByTheQuotedProtocol) {
  EFI_IP4_CONFIG_DATA Accepting = StationConfig(StationIp, SubnetMask24, Host::IpProtocolUdp);
  Accepting.AcceptIcmpErrors = TRUE;
  EFI_IP4_CONFIG_DATA Refusing = Accepting;
  Refusing.AcceptIcmpErrors = FALSE;
  // Copied from Accepting, not Refusing, so that this instance differs from the first in its
  // protocol alone.
  EFI_IP4_CONFIG_DATA OtherProtocol = Accepting;
  OtherProtocol.DefaultProtocol = ExperimentalProtocol;
  EFI_IP4_PROTOCOL *Instances[] = {ConfiguredInstance(Accepting), ConfiguredInstance(Refusing),
                                   ConfiguredInstance(OtherProtocol)};
  const int Expected[] = {1, 0, 0};
  EFI_IP4_COMPLETION_TOKEN Tokens[3]{};
  SignalCounter *Signals[3];
  for (int Index = 0; Index < 3; ++Index) {
    ASSERT_NE(Instances[Index], nullptr);
    Signals[Index] = NewCounter();
    Tokens[Index].Event = Signals[Index]->Event;
    ASSERT_EQ(Instances[Index]->Receive(Instances[Index], &Tokens[Index]), EFI_SUCCESS);
  }
  SendFromPeer(FromPeer(Host::IpProtocolIcmp,
                        IcmpErrorQuoting(Host::IcmpDestinationUnreachable, 3, 0,
                                         Host::IpProtocolUdp, PeerIp)));
  Settle();
  for (int Index = 0; Index < 3; ++Index) {
    EXPECT_EQ(Signals[Index]->Count, Expected[Index]) << Index;
  }
  // Stops the test before RxData is dereferenced if the first token never completed.
  ASSERT_EQ(Signals[0]->Count, 1);
  EXPECT_EQ(Tokens[0].Status, EFI_ICMP_ERROR);
  Hold(Tokens[0].Packet.RxData);
  // Although the quoted UDP protocol chose the instance, the header it receives is that of the
  // outer ICMP datagram.
  EXPECT_EQ(Tokens[0].Packet.RxData->Header->Protocol, Host::IpProtocolIcmp);
  for (int Index : {1, 2}) {
    EXPECT_EQ(Instances[Index]->Cancel(Instances[Index], &Tokens[Index]), EFI_SUCCESS) << Index;
  }
}

// IgnoredSoFar is a running total, since the service's counter is not reset between rows: 0, 0,
// then 1.
struct RedirectCase {
  const char *Name;
  Host::Ipv4Address Sender;
  Host::Ipv4Address Gateway;
  bool Redirected;
  UINT64 IgnoredSoFar;  // redirects refused as inapplicable, this one included
};

TEST_F(IcmpTest, RedirectFromTheCurrentNextHopMovesTheCachedRoute) {
  Host::Peer Router(*Lan, RouterMac);
  Router.AnswerArp(RouterIp);
  Host::Peer NewRouter(*Lan, NewRouterMac);
  NewRouter.AnswerArp(NewRouterIp);
  const RedirectCase Cases[] = {
      {"from the next hop", RouterIp, NewRouterIp, true, 0},
      // Applicable, but the sender is not the cached next hop: nothing changes.
      {"from another host", PeerIp, NewRouterIp, false, 0},
      {"to a gateway off the subnet", RouterIp, Host::Ipv4Address::Parse("198.51.100.1"), false, 1},
  };
  for (const RedirectCase &Case : Cases) {
    // A new instance for each row starts without the next hop that an earlier redirect may have
    // cached.
    EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
    ASSERT_NE(Ip4, nullptr) << Case.Name;
    // Zero as both destination and mask matches every address, making this a default route through
    // the first router.
    EFI_IPv4_ADDRESS Any = Ip4AddressFromHost(0), Gateway = Ip4AddressFromHost(RouterIp.Value());
    ASSERT_EQ(Ip4->Routes(Ip4, FALSE, &Any, &Any, &Gateway), EFI_SUCCESS) << Case.Name;
    auto SendFar = [&] {
      Transmission Tx;
      Tx.Destination = FarIp;
      Tx.Fragments = {Pattern(16)};
      EXPECT_EQ(Ip4->Transmit(Ip4, Tx.Build(NewCounter()->Event)), EFI_SUCCESS) << Case.Name;
      Settle();
    };
    // This first datagram puts the route in the cache, which the redirect needs in order to have
    // something to change. Taking it from the router here leaves only the second datagram for the
    // later counts.
    SendFar();
    EXPECT_EQ(Router.TakeAll(Host::IsIpv4(ExperimentalProtocol, FarIp)).size(), 1u) << Case.Name;

    Host::Ipv4Packet Redirect = FromPeer(
        Host::IpProtocolIcmp,
        IcmpErrorQuoting(Host::IcmpRedirect, 1, Case.Gateway.Value(), ExperimentalProtocol, FarIp));
    // FromPeer fills in the peer's address; the stack compares this source with the cached next
    // hop, so it decides between the first two rows.
    Redirect.Source = Case.Sender;
    SendFromPeer(Redirect);
    Settle();
    SendFar();
    // The second datagram must reach exactly one router, so both are counted: 1 and 0 after an
    // accepted redirect, 0 and 1 otherwise.
    EXPECT_EQ(NewRouter.TakeAll(Host::IsIpv4(ExperimentalProtocol, FarIp)).size(),
              Case.Redirected ? 1u : 0u)
        << Case.Name;
    EXPECT_EQ(Router.TakeAll(Host::IsIpv4(ExperimentalProtocol, FarIp)).size(),
              Case.Redirected ? 0u : 1u)
        << Case.Name;
    EXPECT_EQ(Service()->ControlStatistics.IcmpRedirectIgnored, Case.IgnoredSoFar) << Case.Name;
    // The route itself is untouched.
    EFI_IP4_MODE_DATA Mode{};
    ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
    bool ViaRouter = false;
    // The whole table is searched because the route's position in it is not part of what is
    // tested.
    for (UINT32 Index = 0; Index < Mode.RouteCount; ++Index) {
      UINT32 Gateway = Ip4AddressToHost(Mode.RouteTable[Index].GatewayAddress);
      if (Gateway == RouterIp.Value()) ViaRouter = true;
    }
    EXPECT_TRUE(ViaRouter) << Case.Name;
    ASSERT_EQ(DestroyInstance(Ip4), EFI_SUCCESS) << Case.Name;
  }
}

}  // namespace
}  // namespace TrelisTest
