// The UDP4 driver through its entry point and published protocols, over the IPv4 stand-in on a
// virtual NIC: binding, configuration and ports, the transmit and receive paths, cancel, reset,
// teardown and allocation failures. Every test ends with the platform's leak check.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DhcpServerPeer.h"
#include "Ip4StandIn.h"
#include "PlatformTest.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/UefiLib.h"
#include "Udp4Driver.h"
#include "VirtualNic.h"

namespace {

using Host::Ipv4Address;

const Ipv4Address Station = Ipv4Address::Parse("192.0.2.1");
const Ipv4Address Station2 = Ipv4Address::Parse("192.0.2.2");
const Ipv4Address Remote = Ipv4Address::Parse("192.0.2.9");
const Ipv4Address Mask24 = Ipv4Address::Parse("255.255.255.0");
const Ipv4Address Zero = Ipv4Address::Parse("0.0.0.0");
const Ipv4Address Broadcast = Ipv4Address::Parse("255.255.255.255");

EFI_IPv4_ADDRESS Efi(const Ipv4Address &Address) {
  EFI_IPv4_ADDRESS Out;
  std::memcpy(Out.Addr, Address.Bytes.data(), 4);
  return Out;
}

Ipv4Address FromEfi(const EFI_IPv4_ADDRESS &Address) { return Ipv4Address::From(Address.Addr); }

// Leaving Checksum and Length empty gives a datagram the driver accepts. The receive tests set
// them to put a chosen, possibly wrong, value into the header.
Host::UdpDatagram MakeDatagram(const Ipv4Address &From, uint16_t FromPort, const Ipv4Address &To,
                               uint16_t ToPort, std::vector<uint8_t> Payload,
                               std::optional<uint16_t> Checksum = std::nullopt,
                               std::optional<uint16_t> Length = std::nullopt) {
  Host::UdpDatagram Datagram;
  Datagram.Source = From;
  Datagram.SourcePort = FromPort;
  Datagram.Destination = To;
  Datagram.DestinationPort = ToPort;
  Datagram.Payload = std::move(Payload);
  Datagram.Checksum = Checksum;
  Datagram.Length = Length;
  return Datagram;
}

// Fields not set here stay zero: no remote end, no broadcasts, no shared port and no default
// address. Port 0 asks the driver to choose a port.
EFI_UDP4_CONFIG_DATA MakeConfig(const Ipv4Address &Address, uint16_t Port,
                                const Ipv4Address &Mask = Mask24) {
  EFI_UDP4_CONFIG_DATA Config{};
  Config.TimeToLive = 64;
  Config.StationAddress = Efi(Address);
  Config.SubnetMask = Efi(Mask);
  Config.StationPort = Port;
  return Config;
}

// A consumer token with an event that counts its signals.
struct TestToken {
  EFI_UDP4_COMPLETION_TOKEN Token{};
  EFI_UDP4_TRANSMIT_DATA TxData{};
  EFI_UDP4_SESSION_DATA Session{};
  // The fragment table points into this buffer, so it must not be resized once TxToken has filled
  // the table.
  std::vector<uint8_t> Buffer;
  int Signals = 0;
};

// Context is the token given to CreateEvent in NewToken, so each event counts for its own token.
VOID EFIAPI CountSignal(EFI_EVENT Event, VOID *Context) {
  static_cast<TestToken *>(Context)->Signals++;
}

class Udp4DriverTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the platform is used.
    if (HasFatalFailure()) return;
    Lan = std::make_unique<Host::VirtualLan>(Platform());
    Nic = std::make_unique<Host::VirtualNic>(
        *Lan, Host::NicOptions{.Mac = Host::MacAddress::Parse("02:00:00:00:00:01")});
    ASSERT_EQ(Nic->Status(), EFI_SUCCESS);
    Ip = std::make_unique<Udp4Test::Ip4StandIn>(Nic->Handle(), &Nic->Mode());
    ASSERT_EQ(Ip->Status(), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(Udp4DriverEntry, u"Udp4Driver", &Image), EFI_SUCCESS);
    ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  }

  void TearDown() override {
    for (EFI_HANDLE Child : Children) DestroyChild(Child);
    Children.clear();
    Ip.reset();
    Nic.reset();
    // Image is still null when SetUp stopped before the driver was loaded.
    if (Image != nullptr) EXPECT_EQ(Platform().UnloadImage(Image), EFI_SUCCESS);
    for (const auto &T : Tokens) gBS->CloseEvent(T->Token.Event);
    Tokens.clear();
    Lan.reset();
    PlatformTest::TearDown();
  }

  // Looked up on each call and not cached, because the service disappears when IPv4 goes away. The
  // result is then null.
  EFI_SERVICE_BINDING_PROTOCOL *Binding() {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    gBS->HandleProtocol(Nic->Handle(), &gEfiUdp4ServiceBindingProtocolGuid,
                        reinterpret_cast<VOID **>(&Sb));
    return Sb;
  }

  // Returns null when there is no service or creation fails. The null handle passed in makes the
  // driver create a new one, which is recorded in Children.
  EFI_UDP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding();
    EFI_HANDLE Child = nullptr;
    if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
    Children.push_back(Child);
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    gBS->HandleProtocol(Child, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp));
    if (Handle != nullptr) *Handle = Child;
    return Udp;
  }

  // The handle is forgotten first, so a child destroyed by a test is not destroyed a second time
  // in TearDown. EFI_NOT_FOUND comes from this helper when the service is gone.
  EFI_STATUS DestroyChild(EFI_HANDLE Child) {
    std::erase(Children, Child);
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding();
    return Sb == nullptr ? EFI_NOT_FOUND : Sb->DestroyChild(Sb, Child);
  }

  // Any status other than EFI_SUCCESS gives null, EFI_NO_MAPPING included. A child that was
  // created but not configured stays in Children.
  EFI_UDP4_PROTOCOL *ConfiguredChild(const Ipv4Address &Address, uint16_t Port) {
    EFI_UDP4_PROTOCOL *Udp = NewChild();
    EFI_UDP4_CONFIG_DATA Config = MakeConfig(Address, Port);
    if (Udp == nullptr || Udp->Configure(Udp, &Config) != EFI_SUCCESS) return nullptr;
    return Udp;
  }

  // Each token is allocated separately, so the returned reference and the event's context stay
  // valid while Tokens grows.
  TestToken &NewToken() {
    Tokens.push_back(std::make_unique<TestToken>());
    TestToken &T = *Tokens.back();
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &T, &T.Token.Event),
              EFI_SUCCESS);
    return T;
  }

  // A transmit token for Payload cut into Fragments (lengths), to To:Port when To is given.
  TestToken &TxToken(const std::vector<uint8_t> &Payload, std::vector<uint32_t> Fragments = {},
                     std::optional<Ipv4Address> To = Remote, uint16_t Port = 7) {
    TestToken &T = NewToken();
    T.Buffer = Payload;
    // No fragment list means one fragment that covers the whole payload.
    if (Fragments.empty()) Fragments = {uint32_t(Payload.size())};
    // The transmit data is followed by room for more fragment entries in the token record.
    size_t Words =
        (sizeof(EFI_UDP4_TRANSMIT_DATA) + Fragments.size() * sizeof(EFI_UDP4_FRAGMENT_DATA) + 7) /
        8;
    // An array of 64-bit words gives the structure its alignment, and the size is rounded up to
    // whole words. The memory starts zeroed, so UdpSessionData is null unless To is given. Extra
    // keeps it alive for as long as the token may point to it.
    auto *TxData = reinterpret_cast<EFI_UDP4_TRANSMIT_DATA *>(
        Extra.emplace_back(std::make_unique<uint64_t[]>(Words)).get());
    // Offset is where the next fragment starts and ends up as the total. Fragments {1, 3, 3} start
    // at 0, 1 and 4 and give a DataLength of 7.
    uint32_t Offset = 0;
    for (size_t I = 0; I < Fragments.size(); ++I) {
      TxData->FragmentTable[I].FragmentLength = Fragments[I];
      TxData->FragmentTable[I].FragmentBuffer = T.Buffer.data() + Offset;
      Offset += Fragments[I];
    }
    TxData->FragmentCount = uint32_t(Fragments.size());
    TxData->DataLength = Offset;
    if (To) {
      // The session's source address stays zero, which leaves the choice of source to the driver.
      T.Session.DestinationAddress = Efi(*To);
      T.Session.DestinationPort = Port;
      TxData->UdpSessionData = &T.Session;
    }
    T.Token.Packet.TxData = TxData;
    return T;
  }

  // Delivers a UDP datagram through the stand-in. Returns how many IPv4 children took it.
  size_t Deliver(const Ipv4Address &From, uint16_t FromPort, const Ipv4Address &To, uint16_t ToPort,
                 std::vector<uint8_t> Payload, size_t SplitAt = 0,
                 std::optional<uint16_t> Checksum = std::nullopt,
                 std::optional<uint16_t> Length = std::nullopt) {
    Host::UdpDatagram Datagram =
        MakeDatagram(From, FromPort, To, ToPort, std::move(Payload), Checksum, Length);
    // SplitAt counts from the start of the serialized datagram, so its first 8 positions fall
    // within the UDP header and not the payload.
    return Ip->Deliver(From, To, Host::IpProtocolUdp, Host::SerializeUdp(Datagram), EFI_SUCCESS,
                       SplitAt);
  }

  // Also works on a child that has been reset, which the queue test relies on.
  UDP4_STATISTICS Stats(EFI_UDP4_PROTOCOL *Udp) {
    UDP4_STATISTICS Out{};
    EXPECT_EQ(Udp4GetStatistics(Udp, &Out), EFI_SUCCESS);
    return Out;
  }

  // Joins the fragments in table order. Call it before the recycle signal, since recycling frees
  // the buffers the table points to.
  static std::vector<uint8_t> Received(const EFI_UDP4_RECEIVE_DATA *RxData) {
    std::vector<uint8_t> Out;
    for (UINT32 I = 0; I < RxData->FragmentCount; ++I) {
      const auto *Bytes = static_cast<const uint8_t *>(RxData->FragmentTable[I].FragmentBuffer);
      Out.insert(Out.end(), Bytes, Bytes + RxData->FragmentTable[I].FragmentLength);
    }
    return Out;
  }

  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::VirtualNic> Nic;
  std::unique_ptr<Udp4Test::Ip4StandIn> Ip;
  EFI_HANDLE Image = nullptr;
  std::vector<EFI_HANDLE> Children;
  std::vector<std::unique_ptr<TestToken>> Tokens;
  std::vector<std::unique_ptr<uint64_t[]>> Extra;  // transmit data with room for fragments
};

TEST_F(Udp4DriverTest, BindsOnlyWhereIpv4IsOffered) {
  EXPECT_NE(Binding(), nullptr);
  Host::VirtualNic Bare(*Lan, {.Mac = Host::MacAddress::Parse("02:00:00:00:00:05")});
  ASSERT_EQ(Bare.Status(), EFI_SUCCESS);
  // The result of Connect is not checked. What matters is that no UDP4 service appears on a NIC
  // that has no IPv4 service.
  Bare.Connect();
  VOID *Sb = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Bare.Handle(), &gEfiUdp4ServiceBindingProtocolGuid, &Sb),
            EFI_UNSUPPORTED);
  // The service holds one IPv4 child of its own; each UDP4 child adds one.
  EXPECT_EQ(Ip->ChildCount(), 1u);
  ASSERT_NE(NewChild(), nullptr);
  EXPECT_EQ(Ip->ChildCount(), 2u);
}

// One Configure call and the status it must return. Whether the child then counts as configured is
// worked out from that status.
struct ConfigCase {
  const char *Name;
  Ipv4Address Address;
  Ipv4Address Mask;
  Ipv4Address RemoteAddress;
  bool UseDefault;
  EFI_STATUS Expected;
};

// Without this overload GoogleTest would print the raw bytes of the structure as the parameter.
void PrintTo(const ConfigCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Udp4ConfigureCases : public Udp4DriverTest,
                           public ::testing::WithParamInterface<ConfigCase> {};

// Checks each outcome from three sides: the returned status, what GetModeData says afterwards, and
// whether the IPv4 child beneath was configured.
TEST_P(Udp4ConfigureCases, Status) {
  const ConfigCase &Case = GetParam();
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Case.Address, 5000, Case.Mask);
  Config.UseDefaultAddress = Case.UseDefault;
  Config.RemoteAddress = Efi(Case.RemoteAddress);
  EXPECT_EQ(Udp->Configure(Udp, &Config), Case.Expected) << Case.Name;
  EFI_UDP4_CONFIG_DATA Mode{};
  // EFI_NO_MAPPING counts as configured, because the settings are kept and only the address is
  // still to come.
  bool Configured = Case.Expected == EFI_SUCCESS || Case.Expected == EFI_NO_MAPPING;
  EXPECT_EQ(Udp->GetModeData(Udp, &Mode, nullptr, nullptr, nullptr),
            Configured ? EFI_SUCCESS : EFI_NOT_STARTED)
      << Case.Name;
  EXPECT_EQ(Ip->ConfiguredChildren(), Configured ? 1u : 0u) << Case.Name;
  if (Configured) EXPECT_EQ(Mode.StationPort, 5000) << Case.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Udp4ConfigureCases,
    ::testing::Values(
        ConfigCase{"Unicast", Station, Mask24, Zero, false, EFI_SUCCESS},
        ConfigCase{"NoAddressYet", Zero, Zero, Zero, false, EFI_SUCCESS},
        ConfigCase{"DefaultAddressNotKnown", Zero, Zero, Zero, true, EFI_NO_MAPPING},
        ConfigCase{"RemoteUnicast", Station, Mask24, Remote, false, EFI_SUCCESS},
        ConfigCase{"NonContiguousMask", Station, Ipv4Address::Parse("255.0.255.0"), Zero, false,
                   EFI_INVALID_PARAMETER},
        ConfigCase{"SubnetBroadcast", Ipv4Address::Parse("192.0.2.255"), Mask24, Zero, false,
                   EFI_INVALID_PARAMETER},
        ConfigCase{"SubnetNumber", Ipv4Address::Parse("192.0.2.0"), Mask24, Zero, false,
                   EFI_INVALID_PARAMETER},
        ConfigCase{"Multicast", Ipv4Address::Parse("224.0.0.9"), Mask24, Zero, false,
                   EFI_INVALID_PARAMETER},
        ConfigCase{"AddressWithoutMask", Station, Zero, Zero, false, EFI_INVALID_PARAMETER},
        ConfigCase{"RemoteMulticast", Station, Mask24, Ipv4Address::Parse("239.1.1.1"), false,
                   EFI_INVALID_PARAMETER},
        ConfigCase{"RemoteBroadcast", Station, Mask24, Broadcast, false, EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<ConfigCase> &Info) { return std::string(Info.param.Name); });

// The cases build on each other, since children configured in earlier rounds keep port 1000 while
// later ones run. The first child did not allow duplicates, yet the third case succeeds, so the
// setting of the newcomer decides. The wildcard address collides because it covers the station
// already in use.
TEST_F(Udp4DriverTest, PortsAreExclusiveUnlessDuplicatesAreAllowed) {
  ASSERT_NE(ConfiguredChild(Station, 1000), nullptr);
  struct {
    const char *Name;
    Ipv4Address Address;
    Ipv4Address Mask;
    bool AllowDuplicate;
    EFI_STATUS Expected;
  } Cases[] = {
      {"SameAddressSamePort", Station, Mask24, false, EFI_ACCESS_DENIED},
      {"WildcardAddress", Zero, Zero, false, EFI_ACCESS_DENIED},
      {"DuplicateAllowed", Station, Mask24, true, EFI_SUCCESS},
      {"OtherAddress", Station2, Mask24, false, EFI_SUCCESS},
  };
  for (const auto &Case : Cases) {
    EFI_UDP4_PROTOCOL *Udp = NewChild();
    ASSERT_NE(Udp, nullptr);
    EFI_UDP4_CONFIG_DATA Config = MakeConfig(Case.Address, 1000, Case.Mask);
    Config.AllowDuplicatePort = Case.AllowDuplicate;
    EXPECT_EQ(Udp->Configure(Udp, &Config), Case.Expected) << Case.Name;
  }
}

// Children that ask for port 0 get different ports, and a later Configure with port 0 keeps the
// port already assigned.
TEST_F(Udp4DriverTest, EphemeralPortsAreDistinctAndSurviveRetuning) {
  std::vector<uint16_t> Ports;
  EFI_UDP4_PROTOCOL *First = nullptr;
  for (int I = 0; I < 3; ++I) {
    EFI_UDP4_PROTOCOL *Udp = ConfiguredChild(Station, 0);
    ASSERT_NE(Udp, nullptr);
    if (First == nullptr) First = Udp;
    EFI_UDP4_CONFIG_DATA Mode{};
    ASSERT_EQ(Udp->GetModeData(Udp, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_GE(Mode.StationPort, UDP4_EPHEMERAL_PORT_FIRST);
    // Compares with the ports handed out in earlier rounds, whose children are still configured.
    for (uint16_t Port : Ports) EXPECT_NE(Port, Mode.StationPort);
    Ports.push_back(Mode.StationPort);
  }
  // Time to live may change while configured, the remote end may not.
  EFI_UDP4_CONFIG_DATA Retune = MakeConfig(Station, 0);
  // Only the time to live differs from the first configuration. Port 0 here must not lead to a new
  // port, which the check against Ports[0] confirms.
  Retune.TimeToLive = 7;
  EXPECT_EQ(First->Configure(First, &Retune), EFI_SUCCESS);
  EFI_UDP4_CONFIG_DATA Mode{};
  ASSERT_EQ(First->GetModeData(First, &Mode, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.StationPort, Ports[0]);
  EXPECT_EQ(Mode.TimeToLive, 7);
  Retune.RemoteAddress = Efi(Remote);
  EXPECT_EQ(First->Configure(First, &Retune), EFI_ALREADY_STARTED);
  // The configuration is built afresh to drop the remote address, so the changed port alone must
  // cause the refusal.
  Retune = MakeConfig(Station, uint16_t(Ports[0] + 1));
  EXPECT_EQ(First->Configure(First, &Retune), EFI_ALREADY_STARTED);
}

// A way to cut the 7-byte payload. The lengths in each list add up to 7.
struct FragmentCase {
  const char *Name;
  std::vector<uint32_t> Fragments;
};

void PrintTo(const FragmentCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Udp4TransmitFragments : public Udp4DriverTest,
                              public ::testing::WithParamInterface<FragmentCase> {};

// Sends one datagram and parses what reached IPv4, so the header, the checksum and the gathered
// payload are checked by code independent of the driver.
TEST_P(Udp4TransmitFragments, DatagramCarriesHeaderChecksumAndPayload) {
  const FragmentCase &Case = GetParam();
  EFI_UDP4_PROTOCOL *Udp = ConfiguredChild(Station, 1234);
  ASSERT_NE(Udp, nullptr);
  // Seven bytes is an odd length, so the last 16-bit word of the checksum has only one real byte.
  std::vector<uint8_t> Payload = {'t', 'r', 'e', 'l', 'i', 's', '!'};
  TestToken &T = TxToken(Payload, Case.Fragments);
  ASSERT_EQ(Udp->Transmit(Udp, &T.Token), EFI_SUCCESS) << Case.Name;
  std::vector<Udp4Test::SentDatagram> Sent = Ip->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Protocol, Host::IpProtocolUdp);
  EXPECT_EQ(Sent[0].Destination, Remote);
  // The UDP header travels as a fragment of its own: {1, 3, 3} reaches IPv4 as four fragments.
  EXPECT_EQ(Sent[0].FragmentCount, Case.Fragments.size() + 1) << "header in front, no copy";
  // The UDP checksum also covers the IPv4 addresses and the protocol, so ParseUdp needs a packet
  // that carries the values actually sent.
  Host::Ipv4Packet Packet;
  Packet.Protocol = Host::IpProtocolUdp;
  Packet.Source = Sent[0].Source;
  Packet.Destination = Sent[0].Destination;
  Packet.Payload = Sent[0].Payload;
  std::optional<Host::UdpDatagram> Datagram = Host::ParseUdp(Packet);
  ASSERT_TRUE(Datagram.has_value());
  EXPECT_EQ(Datagram->SourcePort, 1234);
  EXPECT_EQ(Datagram->DestinationPort, 7);
  // The length field includes the 8-byte header, so it is 15 here.
  EXPECT_EQ(*Datagram->Length, 8 + Payload.size());
  // In UDP over IPv4 a checksum field of 0 means that none was computed.
  EXPECT_NE(*Datagram->Checksum, 0);
  EXPECT_TRUE(Datagram->ChecksumValid) << Case.Name;
  EXPECT_EQ(Datagram->Payload, Payload);

  EXPECT_EQ(T.Signals, 0);
  AdvanceMilliseconds(20);
  EXPECT_EQ(T.Signals, 1);
  EXPECT_EQ(T.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Stats(Udp).TxCompleted, 1u);
}

// With {1, 3, 3} the 16-bit checksum words straddle fragment boundaries, so an odd byte must be
// carried from one piece to the next. With {4, 3} the cut falls on a word boundary and only the
// end is odd.
INSTANTIATE_TEST_SUITE_P(Splits, Udp4TransmitFragments,
                         ::testing::Values(FragmentCase{"Whole", {7}},
                                           FragmentCase{"OddPieces", {1, 3, 3}},
                                           FragmentCase{"EvenThenOdd", {4, 3}}),
                         [](const ::testing::TestParamInfo<FragmentCase> &Info) {
                           return std::string(Info.param.Name);
                         });

TEST_F(Udp4DriverTest, TransmitToConfiguredRemoteEndWithoutSession) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Station, 1234);
  Config.RemoteAddress = Efi(Remote);
  Config.RemotePort = 4000;
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  // Without a destination the token has no session data, so the address and port must come from
  // the configuration.
  TestToken &T = TxToken({1, 2, 3}, {}, std::nullopt);
  ASSERT_EQ(Udp->Transmit(Udp, &T.Token), EFI_SUCCESS);
  std::vector<Udp4Test::SentDatagram> Sent = Ip->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Destination, Remote);
  // The destination port is in bytes 2 and 3 of the UDP header, high byte first: 0x0F and 0xA0
  // make 4000.
  EXPECT_EQ((Sent[0].Payload[2] << 8) | Sent[0].Payload[3], 4000);
}

// Each request has one fault, so the status can be tied to it. Refused tokens remain the caller's
// and must not be signalled.
TEST_F(Udp4DriverTest, TransmitRefusesBadRequests) {
  EFI_UDP4_PROTOCOL *Unconfigured = NewChild();
  EFI_UDP4_PROTOCOL *Udp = ConfiguredChild(Station, 1234);
  ASSERT_NE(Udp, nullptr);
  ASSERT_NE(Unconfigured, nullptr);
  // One byte more than the largest payload the driver takes.
  std::vector<uint8_t> Big(UDP4_MAX_DATA_LENGTH + 1, 0);

  TestToken &NotStarted = TxToken({1});
  EXPECT_EQ(Unconfigured->Transmit(Unconfigured, &NotStarted.Token), EFI_NOT_STARTED);
  TestToken &NoEvent = TxToken({1});
  EFI_EVENT Saved = NoEvent.Token.Event;
  // The event is removed only for this call and then put back, so TearDown can close it.
  NoEvent.Token.Event = nullptr;
  EXPECT_EQ(Udp->Transmit(Udp, &NoEvent.Token), EFI_INVALID_PARAMETER);
  NoEvent.Token.Event = Saved;
  // The lengths still add up to DataLength, so the empty first fragment is the only fault.
  TestToken &EmptyFragment = TxToken({1, 2}, {0, 2});
  EXPECT_EQ(Udp->Transmit(Udp, &EmptyFragment.Token), EFI_INVALID_PARAMETER);
  TestToken &WrongLength = TxToken({1, 2});
  // The single fragment holds 2 bytes while the total claims 3.
  WrongLength.Token.Packet.TxData->DataLength = 3;
  EXPECT_EQ(Udp->Transmit(Udp, &WrongLength.Token), EFI_INVALID_PARAMETER);
  TestToken &NoDestination = TxToken({1}, {}, std::nullopt);
  EXPECT_EQ(Udp->Transmit(Udp, &NoDestination.Token), EFI_INVALID_PARAMETER);
  TestToken &PortZero = TxToken({1}, {}, Remote, 0);
  EXPECT_EQ(Udp->Transmit(Udp, &PortZero.Token), EFI_INVALID_PARAMETER);
  TestToken &OtherSource = TxToken({1});
  // The child is configured as Station, so it may not send under another source address.
  OtherSource.Session.SourceAddress = Efi(Station2);
  EXPECT_EQ(Udp->Transmit(Udp, &OtherSource.Token), EFI_INVALID_PARAMETER);
  TestToken &TooBig = TxToken(Big);
  EXPECT_EQ(Udp->Transmit(Udp, &TooBig.Token), EFI_BAD_BUFFER_SIZE);

  Ip->RefuseTransmits = EFI_NO_MEDIA;
  TestToken &Refused = TxToken({1});
  EXPECT_EQ(Udp->Transmit(Udp, &Refused.Token), EFI_NO_MEDIA);
  Ip->RefuseTransmits = EFI_SUCCESS;

  // Holding keeps the first transmit pending, which makes the reuse of its token certain. A
  // pending token is refused for Receive as well as for Transmit.
  Ip->HoldTransmits(true);
  TestToken &Twice = TxToken({1});
  EXPECT_EQ(Udp->Transmit(Udp, &Twice.Token), EFI_SUCCESS);
  EXPECT_EQ(Udp->Transmit(Udp, &Twice.Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Udp->Receive(Udp, &Twice.Token), EFI_ACCESS_DENIED);
  // One datagram in total shows that none of the refused requests above was recorded by IPv4, nor
  // was the second use of this token.
  EXPECT_EQ(Ip->SentCount(), 1u);
  // The status chosen here must come out on the UDP4 token, with exactly one signal.
  Ip->CompleteHeld(EFI_DEVICE_ERROR);
  AdvanceMilliseconds(10);
  EXPECT_EQ(Twice.Signals, 1);
  EXPECT_EQ(Twice.Token.Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Refused.Signals + TooBig.Signals + OtherSource.Signals, 0);
}

TEST_F(Udp4DriverTest, DefaultAddressMapsWhenIpv4HasOne) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Zero, 1234, Zero);
  Config.UseDefaultAddress = TRUE;
  // The configuration is kept in spite of this status. The later transmit works without another
  // Configure.
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_NO_MAPPING);
  TestToken &T = TxToken({5, 6});
  EXPECT_EQ(Udp->Transmit(Udp, &T.Token), EFI_NO_MAPPING);

  Ip->SetDefaultAddress(Station);
  // The same token can be used again because the refused attempt did not take it.
  ASSERT_EQ(Udp->Transmit(Udp, &T.Token), EFI_SUCCESS);
  std::vector<Udp4Test::SentDatagram> Sent = Ip->TakeSent();
  ASSERT_EQ(Sent.size(), 1u);
  Host::Ipv4Packet Packet;
  Packet.Protocol = Host::IpProtocolUdp;
  // The source is the expected address and not the one recorded in Sent, so the checksum holds
  // only if the driver computed it with the mapped address.
  Packet.Source = Station;
  Packet.Destination = Remote;
  Packet.Payload = Sent[0].Payload;
  EXPECT_TRUE(Host::ParseUdp(Packet)->ChecksumValid) << "pseudo header uses the mapped address";
  // The receive posted while unmapped is retried by the service timer.
  TestToken &Rx = NewToken();
  ASSERT_EQ(Udp->Receive(Udp, &Rx.Token), EFI_SUCCESS);
  AdvanceMilliseconds(200);
  // A count of 1 means that the IPv4 child of this UDP4 child took it. The service's own IPv4
  // child is not configured and takes nothing.
  EXPECT_EQ(Deliver(Remote, 9, Station, 1234, {42}), 1u);
  AdvanceMilliseconds(10);
  EXPECT_EQ(Rx.Signals, 1);
  gBS->SignalEvent(Rx.Token.Packet.RxData->RecycleSignal);
  AdvanceMilliseconds(10);
  EXPECT_EQ(Ip->Outstanding(), 0u);
}

// All three children share one station, so IPv4 hands the datagram to each of them and the choice
// by port is left to the UDP4 driver.
TEST_F(Udp4DriverTest, ReceiveDemultiplexesByPort) {
  EFI_UDP4_PROTOCOL *A = ConfiguredChild(Station, 1000);
  EFI_UDP4_PROTOCOL *B = ConfiguredChild(Station, 2000);
  EFI_UDP4_PROTOCOL *Any = NewChild();
  ASSERT_NE(A, nullptr);
  ASSERT_NE(B, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Station, 3000);
  // This child is bound to port 3000 but must also get datagrams sent to other ports.
  Config.AcceptAnyPort = TRUE;
  ASSERT_EQ(Any->Configure(Any, &Config), EFI_SUCCESS);
  TestToken &RxA = NewToken();
  TestToken &RxB = NewToken();
  TestToken &RxAny = NewToken();
  ASSERT_EQ(A->Receive(A, &RxA.Token), EFI_SUCCESS);
  ASSERT_EQ(B->Receive(B, &RxB.Token), EFI_SUCCESS);
  ASSERT_EQ(Any->Receive(Any, &RxAny.Token), EFI_SUCCESS);

  // Split inside the UDP header: the payload window starts in the second IPv4 fragment.
  std::vector<uint8_t> Payload = {'d', 'e', 'm', 'u', 'x'};
  // The datagram is 8 + 5 = 13 bytes, cut into 5 and 8. The header ends 3 bytes into the second
  // fragment, where the payload starts.
  Deliver(Remote, 777, Station, 2000, Payload, 5);
  AdvanceMilliseconds(10);
  EXPECT_EQ(RxA.Signals, 0);
  ASSERT_EQ(RxB.Signals, 1);
  ASSERT_EQ(RxAny.Signals, 1);
  // A also received the datagram from IPv4 and dropped it because it was sent to port 2000.
  EXPECT_EQ(Stats(A).RxDroppedPort, 1u);
  for (TestToken *T : {&RxB, &RxAny}) {
    EXPECT_EQ(T->Token.Status, EFI_SUCCESS);
    EFI_UDP4_RECEIVE_DATA *RxData = T->Token.Packet.RxData;
    ASSERT_NE(RxData, nullptr);
    EXPECT_EQ(FromEfi(RxData->UdpSession.SourceAddress), Remote);
    EXPECT_EQ(RxData->UdpSession.SourcePort, 777);
    EXPECT_EQ(FromEfi(RxData->UdpSession.DestinationAddress), Station);
    EXPECT_EQ(RxData->UdpSession.DestinationPort, 2000);
    EXPECT_EQ(RxData->DataLength, Payload.size());
    EXPECT_EQ(Received(RxData), Payload);
  }
  // Three records were handed out, but the one A dropped has already been returned.
  EXPECT_EQ(Ip->Outstanding(), 2u);
  gBS->SignalEvent(RxB.Token.Packet.RxData->RecycleSignal);
  gBS->SignalEvent(RxAny.Token.Packet.RxData->RecycleSignal);
  // Read without advancing time: the recycle signals must travel through the driver to IPv4 right
  // away.
  EXPECT_EQ(Ip->Outstanding(), 0u);
  EXPECT_EQ(Stats(B).RxRecycled, 1u);
}

// One datagram and the counter that must record its loss. A null Counter means that it has to be
// delivered.
struct DropCase {
  const char *Name;
  uint16_t ToPort;
  Ipv4Address To;
  std::optional<uint16_t> Checksum;
  std::optional<uint16_t> Length;
  // Flips the lowest bit of the last payload byte after the checksum has been filled in.
  bool Corrupt;
  uint64_t UDP4_STATISTICS::*Counter;
};

void PrintTo(const DropCase &Case, std::ostream *Out) { *Out << Case.Name; }

class Udp4ReceiveDrops : public Udp4DriverTest, public ::testing::WithParamInterface<DropCase> {};

// The child accepts datagrams only from port 53 of Remote. Whether a datagram is delivered or
// dropped, its IPv4 buffer must be given back in the end.
TEST_P(Udp4ReceiveDrops, CountedAndReturned) {
  const DropCase &Case = GetParam();
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Station, 1000);
  Config.RemoteAddress = Efi(Remote);
  Config.RemotePort = 53;
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  TestToken &Rx = NewToken();
  ASSERT_EQ(Udp->Receive(Udp, &Rx.Token), EFI_SUCCESS);

  // The sender follows from the expected counter: only the address case comes from Station2, so
  // the other cases cannot fail on the address.
  Ipv4Address From = Case.Counter == &UDP4_STATISTICS::RxDroppedAddress ? Station2 : Remote;
  // The case structure has no field for the sender's port, so the one case that needs a wrong port
  // is picked by its name.
  uint16_t FromPort = Case.Name == std::string("OtherRemotePort") ? 54 : 53;
  Host::UdpDatagram Datagram =
      MakeDatagram(From, FromPort, Case.To, Case.ToPort, {1, 2, 3, 4}, Case.Checksum, Case.Length);
  std::vector<uint8_t> Bytes = Host::SerializeUdp(Datagram);
  if (Case.Corrupt) Bytes.back() ^= 0x01;
  Ip->Deliver(From, Case.To, Host::IpProtocolUdp, Bytes);
  AdvanceMilliseconds(10);
  UDP4_STATISTICS Counters = Stats(Udp);
  bool Delivered = Case.Counter == nullptr;
  EXPECT_EQ(Rx.Signals, Delivered ? 1 : 0) << Case.Name;
  if (!Delivered) EXPECT_EQ(Counters.*Case.Counter, 1u) << Case.Name;
  if (Delivered) gBS->SignalEvent(Rx.Token.Packet.RxData->RecycleSignal);
  // An accepted datagram was recycled just above, and a dropped one must have been returned by the
  // driver itself.
  EXPECT_EQ(Ip->Outstanding(), 0u) << Case.Name;
}

// The datagrams are 8 + 4 = 12 bytes long, so a length of 40 runs past the data and 4 is less than
// the header alone. NoChecksumSent is corrupted on purpose: a checksum of 0 switches the check
// off, so the damaged datagram must still arrive.
INSTANTIATE_TEST_SUITE_P(
    Cases, Udp4ReceiveDrops,
    ::testing::Values(DropCase{"Accepted", 1000, Station, std::nullopt, std::nullopt, false,
                               nullptr},
                      DropCase{"NoChecksumSent", 1000, Station, 0, std::nullopt, true, nullptr},
                      DropCase{"BadChecksum", 1000, Station, std::nullopt, std::nullopt, true,
                               &UDP4_STATISTICS::RxDroppedChecksum},
                      DropCase{"LengthBeyondData", 1000, Station, std::nullopt, 40, false,
                               &UDP4_STATISTICS::RxDroppedMalformed},
                      DropCase{"LengthBelowHeader", 1000, Station, std::nullopt, 4, false,
                               &UDP4_STATISTICS::RxDroppedMalformed},
                      DropCase{"OtherStationPort", 1001, Station, std::nullopt, std::nullopt, false,
                               &UDP4_STATISTICS::RxDroppedPort},
                      DropCase{"OtherRemotePort", 1000, Station, std::nullopt, std::nullopt, false,
                               &UDP4_STATISTICS::RxDroppedPort},
                      DropCase{"OtherRemoteAddress", 1000, Station, std::nullopt, std::nullopt,
                               false, &UDP4_STATISTICS::RxDroppedAddress}),
    [](const ::testing::TestParamInfo<DropCase> &Info) { return std::string(Info.param.Name); });

// Neither child has an address yet, as for a DHCP client, so only the broadcast setting can let a
// datagram in.
TEST_F(Udp4DriverTest, BroadcastsOnlyWhenAccepted) {
  EFI_UDP4_PROTOCOL *Deaf = ConfiguredChild(Zero, 68);
  EFI_UDP4_PROTOCOL *Listening = NewChild();
  ASSERT_NE(Deaf, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Zero, 68, Zero);
  Config.AcceptBroadcast = TRUE;
  // Needed because the first child already holds port 68 on the wildcard address.
  Config.AllowDuplicatePort = TRUE;
  ASSERT_EQ(Listening->Configure(Listening, &Config), EFI_SUCCESS);
  TestToken &Rx = NewToken();
  ASSERT_EQ(Listening->Receive(Listening, &Rx.Token), EFI_SUCCESS);
  // Only the child asking for broadcasts has an IPv4 child that accepts them.
  EXPECT_EQ(Deliver(Remote, 67, Broadcast, 68, {1}), 1u);
  AdvanceMilliseconds(10);
  ASSERT_EQ(Rx.Signals, 1);
  // The session must show the address the datagram was sent to and not the child's own.
  EXPECT_EQ(FromEfi(Rx.Token.Packet.RxData->UdpSession.DestinationAddress), Broadcast);
  gBS->SignalEvent(Rx.Token.Packet.RxData->RecycleSignal);
}

// With no token posted, datagrams wait in the UDP4 child in order of arrival. The first is
// collected in time and the second is left to expire.
TEST_F(Udp4DriverTest, QueuedDatagramsWaitForTokensAndAgeOut) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Station, 1000);
  Config.ReceiveTimeout = 250000;  // microseconds
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  Deliver(Remote, 9, Station, 1000, {1});
  AdvanceMilliseconds(10);
  Deliver(Remote, 9, Station, 1000, {2});
  AdvanceMilliseconds(10);
  EXPECT_EQ(Stats(Udp).RxQueued, 2u);
  TestToken &First = NewToken();
  ASSERT_EQ(Udp->Receive(Udp, &First.Token), EFI_SUCCESS);
  EXPECT_EQ(First.Signals, 1) << "a queued datagram is handed over at once";
  EXPECT_EQ(Received(First.Token.Packet.RxData), std::vector<uint8_t>{1});
  // 400 ms is well past the 250 ms limit for the second datagram. The first belongs to the
  // consumer by now and must not expire.
  AdvanceMilliseconds(400);
  UDP4_STATISTICS Counters = Stats(Udp);
  EXPECT_EQ(Counters.RxQueued, 0u);
  EXPECT_EQ(Counters.RxDroppedTimeout, 1u);
  EXPECT_EQ(Ip->Outstanding(), 1u) << "only the delivered one is still held";
  gBS->SignalEvent(First.Token.Packet.RxData->RecycleSignal);
  EXPECT_EQ(Ip->Outstanding(), 0u);
}

TEST_F(Udp4DriverTest, QueueIsBoundedAndFlushedByReset) {
  EFI_UDP4_PROTOCOL *Udp = ConfiguredChild(Station, 1000);
  ASSERT_NE(Udp, nullptr);
  // Sends six datagrams more than the queue holds. No token is posted, so nothing leaves the queue
  // in the meantime.
  for (uint32_t I = 0; I < UDP4_RX_QUEUE_LIMIT + 6; ++I) {
    Deliver(Remote, 9, Station, 1000, {uint8_t(I)});
    AdvanceMilliseconds(10);
  }
  UDP4_STATISTICS Counters = Stats(Udp);
  EXPECT_EQ(Counters.RxQueued, UDP4_RX_QUEUE_LIMIT);
  EXPECT_EQ(Counters.RxDroppedQueueFull, 6u);
  // Equal to the limit and not six more, so the datagrams that found the queue full were returned
  // to IPv4 immediately.
  EXPECT_EQ(Ip->Outstanding(), UDP4_RX_QUEUE_LIMIT);
  // A null configuration resets the child. Each queued datagram must be counted as dropped and its
  // buffer given back before Configure returns.
  ASSERT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Stats(Udp).RxDroppedReset, UDP4_RX_QUEUE_LIMIT);
  EXPECT_EQ(Ip->Outstanding(), 0u);
  EXPECT_EQ(Ip->ConfiguredChildren(), 0u);
}

// An ICMP destination-unreachable message quoting a datagram from SourcePort.
std::vector<uint8_t> Unreachable(uint8_t Code, uint16_t SourcePort) {
  // The quoted datagram is one this host sent, from Station to port 53 on Remote. Its source port
  // is therefore the local port by which the driver finds the child concerned.
  Host::UdpDatagram Quoted = MakeDatagram(Station, SourcePort, Remote, 53, {});
  Host::Ipv4Packet Original;
  Original.Protocol = Host::IpProtocolUdp;
  Original.Source = Station;
  Original.Destination = Remote;
  Original.Payload = Host::SerializeUdp(Quoted);
  Host::IcmpMessage Message;
  Message.Type = Host::IcmpDestinationUnreachable;
  Message.Code = Code;
  // An ICMP error carries the IPv4 header of the datagram it is about, followed by its payload, so
  // the whole packet is serialized and not just the UDP part.
  Message.Data = Host::SerializeIpv4(Original);
  return Host::SerializeIcmp(Message);
}

// Codes 3, 1 and 0 have statuses of their own, and 13 stands for those reported as a plain
// EFI_ICMP_ERROR. An error about port 999 concerns no child here and must not touch the token.
TEST_F(Udp4DriverTest, IcmpErrorsCompleteAReceiveWithoutData) {
  EFI_UDP4_PROTOCOL *Udp = ConfiguredChild(Station, 1000);
  ASSERT_NE(Udp, nullptr);
  TestToken &Rx = NewToken();
  ASSERT_EQ(Udp->Receive(Udp, &Rx.Token), EFI_SUCCESS);
  struct {
    uint8_t Code;
    uint16_t Port;
    EFI_STATUS Expected;  // EFI_SUCCESS: not reported
  } Cases[] = {{3, 999, EFI_SUCCESS},
               {3, 1000, EFI_PORT_UNREACHABLE},
               {1, 1000, EFI_HOST_UNREACHABLE},
               {0, 1000, EFI_NETWORK_UNREACHABLE},
               {13, 1000, EFI_ICMP_ERROR}};
  for (const auto &Case : Cases) {
    int Before = Rx.Signals;
    Ip->Deliver(Remote, Station, Host::IpProtocolIcmp, Unreachable(Case.Code, Case.Port),
                EFI_ICMP_ERROR);
    AdvanceMilliseconds(10);
    // The token is still posted after the unmatched error, so the next case uses it without
    // another Receive.
    if (Case.Expected == EFI_SUCCESS) {
      EXPECT_EQ(Rx.Signals, Before) << "code " << int(Case.Code) << " port " << Case.Port;
      continue;
    }
    ASSERT_EQ(Rx.Signals, Before + 1) << "code " << int(Case.Code);
    EXPECT_EQ(Rx.Token.Status, Case.Expected) << "code " << int(Case.Code);
    EXPECT_EQ(Rx.Token.Packet.RxData, nullptr);
    // The report used up the token, so it is posted again for the next round.
    ASSERT_EQ(Udp->Receive(Udp, &Rx.Token), EFI_SUCCESS);
  }
  EXPECT_EQ(Ip->Outstanding(), 0u);
}

TEST_F(Udp4DriverTest, CancelAbortsTheNamedTokenOrAll) {
  EFI_UDP4_PROTOCOL *Idle = NewChild();
  EFI_UDP4_PROTOCOL *Udp = ConfiguredChild(Station, 1000);
  ASSERT_NE(Udp, nullptr);
  TestToken &Rx1 = NewToken();
  TestToken &Rx2 = NewToken();
  ASSERT_EQ(Udp->Receive(Udp, &Rx1.Token), EFI_SUCCESS);
  ASSERT_EQ(Udp->Receive(Udp, &Rx2.Token), EFI_SUCCESS);
  // Keeps the transmit pending, so the cancel below has something to abort.
  Ip->HoldTransmits(true);
  TestToken &Tx = TxToken({1, 2, 3});
  ASSERT_EQ(Udp->Transmit(Udp, &Tx.Token), EFI_SUCCESS);

  // A child that was not configured is refused, even for a cancel of everything.
  EXPECT_EQ(Idle->Cancel(Idle, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Udp->Cancel(Udp, &Rx1.Token), EFI_SUCCESS);
  AdvanceMilliseconds(10);
  EXPECT_EQ(Rx1.Signals, 1);
  EXPECT_EQ(Rx1.Token.Status, EFI_ABORTED);
  // The token completed with the first cancel, so it is no longer known.
  EXPECT_EQ(Udp->Cancel(Udp, &Rx1.Token), EFI_NOT_FOUND);
  EXPECT_EQ(Rx2.Signals, 0);

  // Null covers what is left: the second receive and the held transmit.
  EXPECT_EQ(Udp->Cancel(Udp, nullptr), EFI_SUCCESS);
  AdvanceMilliseconds(10);
  EXPECT_EQ(Rx2.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Tx.Signals, 1);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);
  // An aborted transmit counts as failed.
  EXPECT_EQ(Stats(Udp).TxFailed, 1u);
}

// Follows one child through a reset, a new configuration and its destruction, and checks at each
// stage who still holds IPv4 buffers.
TEST_F(Udp4DriverTest, ResetAndDestroyReleaseWhatTheChildHolds) {
  EFI_HANDLE Handle = nullptr;
  EFI_UDP4_PROTOCOL *Udp = NewChild(&Handle);
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Station, 1000);
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  TestToken &Delivered = NewToken();
  ASSERT_EQ(Udp->Receive(Udp, &Delivered.Token), EFI_SUCCESS);
  // The posted token takes the first datagram. The second finds none and is queued in the child.
  Deliver(Remote, 9, Station, 1000, {'k', 'e', 'e', 'p'});
  Deliver(Remote, 9, Station, 1000, {'q'});
  AdvanceMilliseconds(10);
  ASSERT_EQ(Delivered.Signals, 1);
  TestToken &Pending = NewToken();
  Ip->HoldTransmits(true);
  TestToken &Tx = TxToken({1});
  ASSERT_EQ(Udp->Transmit(Udp, &Tx.Token), EFI_SUCCESS);
  EXPECT_EQ(Stats(Udp).RxQueued, 1u);

  // Aborts the held transmit and drops the queued datagram.
  ASSERT_EQ(Udp->Configure(Udp, nullptr), EFI_SUCCESS);
  AdvanceMilliseconds(10);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Udp->Receive(Udp, &Pending.Token), EFI_NOT_STARTED);
  // Delivered data stays the consumer's across the reset.
  EXPECT_EQ(Received(Delivered.Token.Packet.RxData), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
  // Only the delivered datagram is left, since the reset returned the queued one.
  EXPECT_EQ(Ip->Outstanding(), 1u);

  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  Deliver(Remote, 9, Station, 1000, {'x'});
  AdvanceMilliseconds(10);
  // One is the delivered datagram from before the reset, the other the new one now queued.
  EXPECT_EQ(Ip->Outstanding(), 2u);
  // Destroying the child gives back everything, recycled or not.
  EXPECT_EQ(DestroyChild(Handle), EFI_SUCCESS);
  // The consumer never signalled the recycle event, so the driver had to return that buffer on its
  // own.
  EXPECT_EQ(Ip->Outstanding(), 0u);
  // Only the IPv4 child that the service keeps for itself remains.
  EXPECT_EQ(Ip->ChildCount(), 1u);
}

TEST_F(Udp4DriverTest, Ipv4GoingAwayTakesTheServiceWithLiveChildren) {
  EFI_UDP4_PROTOCOL *Udp = ConfiguredChild(Station, 1000);
  ASSERT_NE(Udp, nullptr);
  TestToken &Rx = NewToken();
  ASSERT_EQ(Udp->Receive(Udp, &Rx.Token), EFI_SUCCESS);
  // This datagram goes to the first token and is deliberately not recycled, so the service has to
  // go while data is still handed out.
  Deliver(Remote, 9, Station, 1000, {7});
  TestToken &Waiting = NewToken();
  AdvanceMilliseconds(10);
  ASSERT_EQ(Udp->Receive(Udp, &Waiting.Token), EFI_SUCCESS);
  // The UDP4 children disappear together with the service, so TearDown must not try to destroy
  // them by handle.
  Children.clear();
  Ip.reset();
  AdvanceMilliseconds(10);
  EXPECT_EQ(Binding(), nullptr);
  EXPECT_EQ(Waiting.Token.Status, EFI_ABORTED);
}

TEST_F(Udp4DriverTest, GroupsAndRoutesGoToIpv4) {
  EFI_UDP4_PROTOCOL *Udp = NewChild();
  ASSERT_NE(Udp, nullptr);
  EFI_IPv4_ADDRESS Group = Efi(Ipv4Address::Parse("239.1.2.3"));
  EFI_IPv4_ADDRESS NotGroup = Efi(Remote);
  EFI_IPv4_ADDRESS Any = Efi(Zero);
  EFI_IPv4_ADDRESS Gateway = Efi(Remote);
  // The arguments are valid, so the missing configuration is the only reason to refuse.
  EXPECT_EQ(Udp->Groups(Udp, TRUE, &Group), EFI_NOT_STARTED);
  EXPECT_EQ(Udp->Routes(Udp, FALSE, &Any, &Any, &Gateway), EFI_NOT_STARTED);
  EFI_UDP4_CONFIG_DATA Config = MakeConfig(Station, 1000);
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  // Remote is a unicast address and so not a group that can be joined.
  EXPECT_EQ(Udp->Groups(Udp, TRUE, &NotGroup), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Udp->Groups(Udp, TRUE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Udp->Groups(Udp, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Udp->Routes(Udp, FALSE, &Any, nullptr, &Gateway), EFI_INVALID_PARAMETER);
  // A zero subnet with a zero mask is the default route. Leaving the mask out, as above, is not
  // the same and is refused.
  EXPECT_EQ(Udp->Routes(Udp, FALSE, &Any, &Any, &Gateway), EFI_SUCCESS);
  EXPECT_EQ(Udp->Poll(Udp), EFI_SUCCESS);
}

TEST_F(Udp4DriverTest, AllocationFailuresLeaveNothingBehind) {
  // Sweep the Nth allocation of child creation, configuration and a transmit.
  const size_t Held = Platform().OutstandingAllocations().size();
  // Each round runs the same steps with a later allocation failing. A round may stop at any step,
  // and the cleanup has to suit all of them.
  for (uint64_t N = 1; N <= 12; ++N) {
    Platform().FailAllocation(N);
    // Uses the binding directly, because a failure is an expected result here and the test
    // destroys the child itself in each round.
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding();
    EFI_HANDLE Child = nullptr;
    EFI_STATUS Status = Sb->CreateChild(Sb, &Child);
    EFI_UDP4_PROTOCOL *Udp = nullptr;
    if (!EFI_ERROR(Status)) {
      gBS->HandleProtocol(Child, &gEfiUdp4ProtocolGuid, reinterpret_cast<VOID **>(&Udp));
      EFI_UDP4_CONFIG_DATA Config = MakeConfig(Station, 1000);
      Status = Udp->Configure(Udp, &Config);
    }
    if (!EFI_ERROR(Status)) {
      TestToken &Tx = TxToken({1, 2});
      Status = Udp->Transmit(Udp, &Tx.Token);
      AdvanceMilliseconds(10);
      // A transmit either fails at once or is signalled exactly once. An accepted token that stays
      // silent would be an error.
      EXPECT_TRUE(EFI_ERROR(Status) || Tx.Signals == 1) << "allocation " << N;
    }
    // A fault that has not struck yet is cleared first, so it cannot hit the cleanup.
    Platform().ClearAllocationFaults();
    // Child is still null when creation failed, and then there is nothing to destroy.
    if (Child != nullptr) EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS) << N;
    // Compared in each round, so a leak is reported with the allocation that caused it.
    EXPECT_EQ(Platform().OutstandingAllocations().size(), Held) << "allocation " << N;
  }
  // The driver must still work after the failures, and port 1000, used in the rounds above, must
  // be free again.
  EXPECT_NE(ConfiguredChild(Station, 1000), nullptr);
}

}  // namespace
