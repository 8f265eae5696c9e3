// Received frames through the IPv4 driver: a peer on the virtual LAN sends the input's frames
// to a NIC that MNP, ARP and the IPv4 driver are bound to. The service has StationIp/24 as its
// default address; one child takes ExperimentalProtocol (or every protocol), with ICMP errors
// and broadcasts, and a group joined; a second one is raw and promiscuous. Both keep a receive
// token posted, and every delivered datagram is checked and recycled at once. The clock moves
// between frames so that reassembly, ICMP replies, IGMP reports and delivery timeouts run.
//
// Input: a flags byte (bit 0: the first child accepts any protocol; bit 1: it has a receive
// timeout of 1.5 s; bit 2: it joins GroupIp), then records of
//   control (bits 0-3: (1 + n) * 10 milliseconds to let pass afterwards; bits 4-5: then a jump
//            of 0, 1, 3 or 10 seconds, 20 s per input in all (each second is a service tick:
//            reassembly, IGMP and receive lives age; the 120 s reassembly expiry is left to the
//            unit tests, as it costs 12,000 link-layer polls); bit 6: pad to the Ethernet
//            minimum),
//   length (16 bits), frame bytes (destination, source, EtherType, payload).
//
// Checked beyond memory safety: a delivered datagram's header, options and fragments are
// readable and consistent; when the drivers are gone nothing the input caused is left
// allocated.
#include <algorithm>

#include "TrelisFuzzSupport.h"

namespace {

constexpr size_t MaxFrames = 32;
// Seconds of jumps one input may make in all (each second costs 100 link-layer polls).
constexpr uint32_t MaxJumpSeconds = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  TrelisFuzz::Lan &L = TrelisFuzz::TheLan();
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  {
    TrelisFuzz::Stack S;
    const uint8_t Flags = In.U8();
    EFI_IP4_CONFIG_DATA Normal = TrelisFuzz::DefaultAddressConfig(TrelisFuzz::ExperimentalProtocol);
    Normal.AcceptAnyProtocol = (Flags & 0x01) != 0;
    Normal.AcceptIcmpErrors = TRUE;
    Normal.AcceptBroadcast = TRUE;
    Normal.ReceiveTimeout = (Flags & 0x02) != 0 ? 1500000 : 0;
    TrelisFuzz::Child *First = S.Configured(Normal, true);
    FUZZ_CHECK(First != nullptr, "the first child was not configured");
    if ((Flags & 0x04) != 0) {
      EFI_IPv4_ADDRESS Group = TrelisFuzz::ToEfi(TrelisFuzz::GroupIp);
      FUZZ_CHECK(First->Ip4->Groups(First->Ip4, TRUE, &Group) == EFI_SUCCESS, "joining a group");
    }
    EFI_IP4_CONFIG_DATA Raw = TrelisFuzz::DefaultAddressConfig(0);
    Raw.AcceptAnyProtocol = TRUE;
    Raw.AcceptIcmpErrors = TRUE;
    Raw.AcceptBroadcast = TRUE;
    Raw.AcceptPromiscuous = TRUE;
    Raw.RawData = TRUE;
    FUZZ_CHECK(S.Configured(Raw, true) != nullptr, "the raw child was not configured");

    uint32_t JumpBudget = MaxJumpSeconds;
    for (size_t Count = 0; Count < MaxFrames && !In.Empty(); ++Count) {
      const uint8_t Control = In.U8();
      Host::Frame Frame = In.Sized(true);
      if (Frame.size() > 1514) Frame.resize(1514);
      if (Frame.size() >= 14) L.Remote->Send(Frame, (Control & 0x40) != 0);
      S.Pass(10 + 10u * (Control & 0x0F));
      static constexpr uint32_t JumpSeconds[] = {0, 1, 3, 10};
      const uint32_t Seconds = std::min(JumpSeconds[(Control >> 4) & 3], JumpBudget);
      JumpBudget -= Seconds;
      S.Jump(Seconds);
      L.Remote->Clear();
    }
    S.Pass(100);
  }
  return 0;
}

// Seeds: datagrams the service accepts (for the station, broadcast, the group), ICMP echo
// requests, IGMP queries, fragments in and out of order, and a datagram with options.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  using namespace TrelisFuzz;
  auto Input = [](uint8_t Flags, const std::vector<std::pair<uint8_t, Host::Frame>> &Frames) {
    Fuzz::InputBuilder B;
    B.U8(Flags);
    for (const auto &[Control, Frame] : Frames) B.U8(Control).Sized(Frame, true);
    return B.Data();
  };
  auto FromPeer = [](uint8_t Protocol, std::vector<uint8_t> Payload, Host::Ipv4Address To) {
    Host::Ipv4Packet Packet;
    Packet.Protocol = Protocol;
    Packet.Source = PeerIp;
    Packet.Destination = To;
    Packet.Payload = std::move(Payload);
    return Packet;
  };
  const Host::MacAddress Broadcast = Host::MacAddress::Broadcast();

  Host::Ipv4Packet Plain = FromPeer(ExperimentalProtocol, {1, 2, 3, 4, 5, 6, 7, 8}, StationIp);
  Seeds.Add("unicast", Input(0x00, {{0x00, Host::BuildIpv4Frame(NicMac, PeerMac, Plain)}}));
  Host::Ipv4Packet ToAll = FromPeer(ExperimentalProtocol, {9, 9}, Host::Ipv4Address::Parse("192.0.2.255"));
  Seeds.Add("subnet-broadcast", Input(0x01, {{0x40, Host::BuildIpv4Frame(Broadcast, PeerMac, ToAll)}}));

  Host::Ipv4Packet Ping = FromPeer(1, Host::SerializeIcmp(Host::MakeIcmpEcho(true, 7, 1, {1, 2, 3, 4})), StationIp);
  Seeds.Add("echo-request", Input(0x00, {{0x02, Host::BuildIpv4Frame(NicMac, PeerMac, Ping)}}));

  Host::IgmpMessage Query;
  Query.Type = Host::IgmpMembershipQuery;
  Query.MaxResponseTime = 10;
  Query.Group = Host::Ipv4Address::Parse("0.0.0.0");
  Host::Ipv4Packet General = FromPeer(2, Host::SerializeIgmp(Query), Host::Ipv4Address::Parse("224.0.0.1"));
  General.TimeToLive = 1;
  General.Options = Host::RouterAlertOption();
  Seeds.Add("igmp-query",
            Input(0x04, {{0x1F, Host::BuildIpv4Frame(Host::MulticastMac(General.Destination), PeerMac, General)}}));
  Host::Ipv4Packet ToGroup = FromPeer(ExperimentalProtocol, {5, 5, 5}, GroupIp);
  Seeds.Add("group-datagram",
            Input(0x05, {{0x00, Host::BuildIpv4Frame(Host::MulticastMac(GroupIp), PeerMac, ToGroup)}}));

  Host::Ipv4Packet Big = FromPeer(ExperimentalProtocol, std::vector<uint8_t>(3000, 0x5A), StationIp);
  Big.Identification = 0x1234;
  std::vector<Host::Frame> Pieces = Host::BuildIpv4Fragments(NicMac, PeerMac, Big, 1480);
  {
    std::vector<std::pair<uint8_t, Host::Frame>> InOrder;
    for (const Host::Frame &F : Pieces) InOrder.push_back({0x00, F});
    Seeds.Add("fragments", Input(0x00, InOrder));
    std::vector<std::pair<uint8_t, Host::Frame>> Reversed(InOrder.rbegin(), InOrder.rend());
    Seeds.Add("fragments-reversed", Input(0x02, Reversed));
    InOrder.pop_back();
    InOrder.back().first = 0x30;
    Seeds.Add("fragments-incomplete", Input(0x00, InOrder));
  }
  Host::Ipv4Packet Small = FromPeer(1, Host::SerializeIcmp(Host::MakeIcmpEcho(true, 3, 3, std::vector<uint8_t>(40, 1))),
                                    StationIp);
  Small.Identification = 0x99;
  Small.Options = {0x94, 0x04, 0x00, 0x00, 0x07, 0x07, 0x04, 0, 0, 0, 0};
  {
    std::vector<std::pair<uint8_t, Host::Frame>> Frames;
    for (const Host::Frame &F : Host::BuildIpv4Fragments(NicMac, PeerMac, Small, 16)) Frames.push_back({0x00, F});
    Seeds.Add("small-fragments-with-options", Input(0x01, Frames));
  }
  Host::IcmpMessage Unreachable;
  Unreachable.Type = Host::IcmpDestinationUnreachable;
  Unreachable.Code = 3;
  Host::Ipv4Packet Sent = FromPeer(ExperimentalProtocol, {1, 2, 3, 4, 5, 6, 7, 8}, PeerIp);
  Sent.Source = StationIp;
  std::vector<uint8_t> Quoted = Host::SerializeIpv4(Sent);
  Unreachable.Data.assign(Quoted.begin(), Quoted.begin() + 28);
  Host::Ipv4Packet Error = FromPeer(1, Host::SerializeIcmp(Unreachable), StationIp);
  Seeds.Add("icmp-error", Input(0x01, {{0x00, Host::BuildIpv4Frame(NicMac, PeerMac, Error)}}));
}
