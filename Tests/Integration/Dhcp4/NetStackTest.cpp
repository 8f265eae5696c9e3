// UDP4 and DHCP4 over the whole firmware network stack: the MNP, ARP, IPv4 (Trelis), UDP4 and
// DHCP4 drivers loaded through their entry points onto a NIC of the virtual LAN, with the
// scripted DHCP server as the other host. Tests that move datagrams first ask IPv4 itself
// whether its datagram path answers, and are skipped with the reason printed while it does not.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ArpDriver.h"
#include "Dhcp4Fixture.h"
#include "Ip4Driver.h"
#include "MnpDriver.h"
#include "Runtime/UefiLib.h"

namespace Dhcp4Test {
namespace {

using Host::Ipv4Address;

// The same address as LeaseIp, but configured by hand. ProbeIp differs from both, so the readiness
// probe does not take an address the tests check for.
const Ipv4Address StationIp = Ipv4Address::Parse("192.0.2.10");
const Ipv4Address ProbeIp = Ipv4Address::Parse("192.0.2.77");

// Context is the int passed to NewEvent, which has to be alive whenever the event can be
// signalled.
VOID EFIAPI Count(EFI_EVENT Event, VOID *Context) { ++*static_cast<int *>(Context); }

class NetStackTest : public Host::PlatformTest {
 protected:
  // Lets a derived fixture leave DHCP4 out of SetUp, so that a test can load it once the other
  // drivers are already bound.
  virtual bool LoadDhcp4InSetUp() const { return true; }

  void SetUp() override {
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    Lan = std::make_unique<Host::VirtualLan>(Platform());
    Nic = std::make_unique<Host::VirtualNic>(*Lan, Host::NicOptions{.Mac = ClientMac});
    ASSERT_EQ(Nic->Status(), EFI_SUCCESS);
    Host::DhcpServerOptions Options;
    Options.Mac = ServerMac;
    Options.ServerIp = ServerIp;
    Options.LeaseIp = LeaseIp;
    Options.Router = RouterIp;
    Server = std::make_unique<Host::DhcpServerPeer>(*Lan, Options);
    // Drivers are loaded from the bottom of the stack upwards, and Images keeps that order for
    // TearDown. Nothing is connected until the last one is loaded, so the single Connect below can
    // bind them all.
    ASSERT_EQ(Platform().LoadAndStart(MnpDriverEntry, u"MnpDriver", &Images[0]), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(ArpDriverEntry, u"ArpDriver", &Images[1]), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(TrelisEntry, u"Trelis", &Images[2]), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(Udp4DriverEntry, u"Udp4Driver", &Images[3]), EFI_SUCCESS);
    if (LoadDhcp4InSetUp()) LoadDhcp4();
    ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  }

  void LoadDhcp4() {
    ASSERT_EQ(Platform().LoadAndStart(Dhcp4DriverEntry, u"Dhcp4Driver", &Images[4]), EFI_SUCCESS);
  }

  void TearDown() override {
    // Destroying a child looks up its service on the NIC, so this must come before Nic is
    // released. A test that releases Nic itself has to clear Children first. Destroy leaves the
    // list alone, so no copy is needed here.
    for (auto &[Guid, Child] : Children) Destroy(*Guid, Child);
    Children.clear();
    Server.reset();
    Nic.reset();
    // Unloads in reverse order of loading, the upper drivers first. An entry is null when SetUp
    // ended early or when DHCP4 was never loaded.
    for (int I = 4; I >= 0; --I) {
      if (Images[I] != nullptr) EXPECT_EQ(Platform().UnloadImage(Images[I]), EFI_SUCCESS) << I;
    }
    // The events stay open until the drivers are unloaded, since tokens left pending may still be
    // signalled on the way down.
    for (EFI_EVENT Event : Events) gBS->CloseEvent(Event);
    Lan.reset();
    PlatformTest::TearDown();
  }

  // The lookup's status is dropped: a service that is not installed shows as null, which the tests
  // use to check whether a driver is bound.
  EFI_SERVICE_BINDING_PROTOCOL *Binding(const EFI_GUID &Guid) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    gBS->HandleProtocol(Nic->Handle(), &Guid, reinterpret_cast<VOID **>(&Sb));
    return Sb;
  }

  // Makes a child through the service BindingGuid names and returns its ProtocolGuid interface, or
  // null on failure. Children keeps the address of BindingGuid and not a copy, so pass one of the
  // global GUIDs, never a temporary.
  template <typename T>
  T *NewChild(const EFI_GUID &BindingGuid, const EFI_GUID &ProtocolGuid) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(BindingGuid);
    EFI_HANDLE Child = nullptr;
    if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
    Children.emplace_back(&BindingGuid, Child);
    T *Protocol = nullptr;
    gBS->HandleProtocol(Child, &ProtocolGuid, reinterpret_cast<VOID **>(&Protocol));
    return Protocol;
  }

  // Does nothing when the service is no longer on the NIC.
  void Destroy(const EFI_GUID &BindingGuid, EFI_HANDLE Child) {
    if (EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(BindingGuid)) Sb->DestroyChild(Sb, Child);
  }

  // Returns an event that adds one to Counter at each signal. TearDown closes it, so callers need
  // not.
  EFI_EVENT NewEvent(int *Counter) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Count, Counter, &Event),
              EFI_SUCCESS);
    Events.push_back(Event);
    return Event;
  }

  // Asks an IPv4 child of its own to take an address and send one datagram. False (with the
  // reason) while IPv4 answers with the statuses of a datagram path that is not there yet.
  bool DatagramPathReady(std::string *Reason) {
    // This child is not entered in Children; it is destroyed at the end of the function, before
    // the test makes its own.
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(gEfiIp4ServiceBindingProtocolGuid);
    EFI_HANDLE Child = nullptr;
    if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) {
      *Reason = "no IPv4 child could be made";
      return false;
    }
    EFI_IP4_PROTOCOL *Ip = nullptr;
    gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip));
    EFI_IP4_CONFIG_DATA Config{};
    Config.DefaultProtocol = Host::IpProtocolUdp;
    Config.TimeToLive = 64;
    Config.StationAddress = Efi(ProbeIp);
    Config.SubnetMask = Efi(Ipv4Address::Parse("255.255.255.0"));
    EFI_STATUS Status = Ip->Configure(Ip, &Config);
    bool Ready = true;
    // Other errors from Configure do not count as a missing path: the probe goes on to Transmit
    // and judges by that status.
    if (Status == EFI_UNSUPPORTED) {
      *Reason = "IPv4 Configure answers EFI_UNSUPPORTED: the datagram path has not landed";
      Ready = false;
    } else {
      int Signals = 0;
      uint8_t Byte = 0;
      EFI_IP4_TRANSMIT_DATA TxData{};
      // A broadcast needs no ARP exchange, so the probe does not depend on a neighbour answering.
      TxData.DestinationAddress = Efi(Ipv4Address::Parse("255.255.255.255"));
      TxData.TotalDataLength = 1;
      TxData.FragmentCount = 1;
      TxData.FragmentTable[0] = {1, &Byte};
      EFI_IP4_COMPLETION_TOKEN Token{};
      Token.Event = NewEvent(&Signals);
      Token.Packet.TxData = &TxData;
      Status = Ip->Transmit(Ip, &Token);
      // Just these two statuses mean that the path is absent. With any other failure Ready stays
      // true, so the test runs and reports the problem instead of being skipped.
      if (Status == EFI_UNSUPPORTED || Status == EFI_NOT_STARTED) {
        *Reason = std::string("IPv4 Transmit answers ") +
                  (Status == EFI_UNSUPPORTED ? "EFI_UNSUPPORTED" : "EFI_NOT_STARTED") +
                  ": the datagram path has not landed";
        Ready = false;
      }
      // Gives an accepted datagram time to leave and its token time to complete.
      if (Status == EFI_SUCCESS) AdvanceMilliseconds(50);
      // Configuring with null resets the child and cancels what is still pending. This has to
      // happen inside this block, because Token, TxData, Byte and Signals end with it and IPv4
      // must not use them afterwards.
      Ip->Configure(Ip, nullptr);
      AdvanceMilliseconds(10);
    }
    Sb->DestroyChild(Sb, Child);
    // Discards what the server's station has gathered, so that the probe's traffic is not taken
    // for the test's own.
    Server->Station().Clear();
    return Ready;
  }

  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::VirtualNic> Nic;
  std::unique_ptr<Host::DhcpServerPeer> Server;
  // In load order: MNP, ARP, IPv4, UDP4, DHCP4. Null means not loaded.
  EFI_HANDLE Images[5] = {};
  std::vector<std::pair<const EFI_GUID *, EFI_HANDLE>> Children;
  std::vector<EFI_EVENT> Events;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test body. Use it first in a test, before any children are made.
#define REQUIRE_DATAGRAM_PATH()                              \
  do {                                                       \
    std::string Reason;                                      \
    if (!DatagramPathReady(&Reason)) GTEST_SKIP() << Reason; \
  } while (0)

// Checks binding and removal alone and moves no datagrams, so it runs whether or not the datagram
// path answers.
TEST_F(NetStackTest, DriversStackUpOnTheNicAndLeaveWithIt) {
  EXPECT_NE(Binding(gEfiIp4ServiceBindingProtocolGuid), nullptr);
  EXPECT_NE(Binding(gEfiUdp4ServiceBindingProtocolGuid), nullptr);
  EXPECT_NE(Binding(gEfiDhcp4ServiceBindingProtocolGuid), nullptr);
  ASSERT_NE(NewChild<EFI_UDP4_PROTOCOL>(gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid),
            nullptr);
  ASSERT_NE(
      NewChild<EFI_DHCP4_PROTOCOL>(gEfiDhcp4ServiceBindingProtocolGuid, gEfiDhcp4ProtocolGuid),
      nullptr);
  // Removing the NIC with live children takes every driver's service down.
  Children.clear();
  // The children go down with the NIC here. TearDown then unloads every driver and expects
  // success, which shows that none of them still holds on to the NIC.
  Nic.reset();
}

class NetStackLateDhcp4Test : public NetStackTest {
 protected:
  bool LoadDhcp4InSetUp() const override { return false; }
};

// Loading a driver does not bind it to a NIC that is already connected. The test connects a second
// time, which has to add DHCP4 on top of the drivers already in place.
TEST_F(NetStackLateDhcp4Test, Dhcp4BindsWhenItsDriverArrivesAfterIpv4) {
  EXPECT_NE(Binding(gEfiUdp4ServiceBindingProtocolGuid), nullptr);
  EXPECT_EQ(Binding(gEfiDhcp4ServiceBindingProtocolGuid), nullptr);
  LoadDhcp4();
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  EXPECT_NE(Binding(gEfiDhcp4ServiceBindingProtocolGuid), nullptr);
}

// Sends from a child with a fixed address and reads the frame back at the server's station with
// the host's own parser, so the headers are not checked by the code that wrote them.
TEST_F(NetStackTest, UdpDatagramLeavesWithHeaderAndChecksum) {
  REQUIRE_DATAGRAM_PATH();
  auto *Udp = NewChild<EFI_UDP4_PROTOCOL>(gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid);
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config{};
  Config.TimeToLive = 64;
  Config.StationAddress = Efi(StationIp);
  Config.SubnetMask = Efi(Ipv4Address::Parse("255.255.255.0"));
  Config.StationPort = 5000;
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  uint8_t Payload[] = {'p', 'i', 'n', 'g'};
  EFI_UDP4_SESSION_DATA Session{};
  Session.DestinationAddress = Efi(ServerIp);
  Session.DestinationPort = 9000;
  EFI_UDP4_TRANSMIT_DATA TxData{};
  TxData.UdpSessionData = &Session;
  TxData.DataLength = sizeof(Payload);
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0] = {sizeof(Payload), Payload};
  int Signals = 0;
  EFI_UDP4_COMPLETION_TOKEN Token{};
  Token.Event = NewEvent(&Signals);
  Token.Packet.TxData = &TxData;
  ASSERT_EQ(Udp->Transmit(Udp, &Token), EFI_SUCCESS);
  // The server's address is not known to the stack yet, so ARP has to resolve it before the
  // datagram can leave. The filter on port 9000 passes over such other frames.
  std::optional<Host::Frame> Frame = Server->Station().WaitFor(Host::IsUdp(9000), 3000);
  ASSERT_TRUE(Frame.has_value());
  std::optional<Host::UdpDatagram> Datagram = Host::ParseUdpFrame(*Frame);
  ASSERT_TRUE(Datagram.has_value());
  EXPECT_EQ(Datagram->Source, StationIp);
  EXPECT_EQ(Datagram->SourcePort, 5000);
  EXPECT_TRUE(Datagram->ChecksumValid);
  EXPECT_EQ(Datagram->Payload, std::vector<uint8_t>(Payload, Payload + 4));
  // The frame can be seen before the token is completed, so a little more time passes. The count
  // must then be exactly one: neither lost nor signalled twice.
  AdvanceMilliseconds(100);
  EXPECT_EQ(Signals, 1);
  EXPECT_EQ(Token.Status, EFI_SUCCESS);
}

TEST_F(NetStackTest, PeerDatagramReachesTheChildsToken) {
  REQUIRE_DATAGRAM_PATH();
  auto *Udp = NewChild<EFI_UDP4_PROTOCOL>(gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid);
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config{};
  Config.TimeToLive = 64;
  Config.StationAddress = Efi(StationIp);
  Config.SubnetMask = Efi(Ipv4Address::Parse("255.255.255.0"));
  Config.StationPort = 5000;
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_SUCCESS);
  int Signals = 0;
  EFI_UDP4_COMPLETION_TOKEN Token{};
  Token.Event = NewEvent(&Signals);
  // The token is posted before the peer sends, so the datagram finds a receiver waiting.
  ASSERT_EQ(Udp->Receive(Udp, &Token), EFI_SUCCESS);
  Host::UdpDatagram Datagram;
  Datagram.Source = ServerIp;
  Datagram.SourcePort = 9000;
  Datagram.Destination = StationIp;
  Datagram.DestinationPort = 5000;
  Datagram.Payload = {'p', 'o', 'n', 'g'};
  // Both MAC addresses are given, so the frame goes straight to the NIC without an ARP exchange.
  // The destination address and port have to match the child's configuration for it to be
  // delivered.
  Server->Station().Send(Host::BuildUdpFrame(ClientMac, ServerMac, Datagram, 7));
  // Waits at most 300 steps of 10 ms, 3 seconds of simulated time, and stops at the first signal.
  for (int Tick = 0; Tick < 300 && Signals == 0; ++Tick) AdvanceMilliseconds(10);
  ASSERT_EQ(Signals, 1);
  ASSERT_EQ(Token.Status, EFI_SUCCESS);
  EFI_UDP4_RECEIVE_DATA *RxData = Token.Packet.RxData;
  ASSERT_NE(RxData, nullptr);
  EXPECT_EQ(FromEfi(RxData->UdpSession.SourceAddress), ServerIp);
  EXPECT_EQ(RxData->UdpSession.SourcePort, 9000);
  ASSERT_EQ(RxData->DataLength, 4u);
  std::vector<uint8_t> Got;
  // The payload may arrive in several fragments, so they are joined before the comparison.
  for (UINT32 I = 0; I < RxData->FragmentCount; ++I) {
    const auto *Bytes = static_cast<const uint8_t *>(RxData->FragmentTable[I].FragmentBuffer);
    Got.insert(Got.end(), Bytes, Bytes + RxData->FragmentTable[I].FragmentLength);
  }
  EXPECT_EQ(Got, Datagram.Payload);
  // Hands the receive buffers back to the driver. RxData and its fragments must not be touched
  // after this.
  gBS->SignalEvent(RxData->RecycleSignal);
}

// The child names no address of its own, so its datagram can leave only once IPv4 has obtained a
// lease from the scripted server.
TEST_F(NetStackTest, DefaultAddressChildSendsFromTheLeaseIpv4Acquired) {
  REQUIRE_DATAGRAM_PATH();
  auto *Udp = NewChild<EFI_UDP4_PROTOCOL>(gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid);
  ASSERT_NE(Udp, nullptr);
  EFI_UDP4_CONFIG_DATA Config{};
  Config.TimeToLive = 64;
  Config.UseDefaultAddress = TRUE;
  Config.StationPort = 5000;
  // IPv4 has no address yet; configuring the child sets its DHCP acquisition going.
  ASSERT_EQ(Udp->Configure(Udp, &Config), EFI_NO_MAPPING);
  uint8_t Payload[] = {'l', 'e', 'a', 's', 'e'};
  EFI_UDP4_SESSION_DATA Session{};
  Session.DestinationAddress = Efi(ServerIp);
  Session.DestinationPort = 9000;
  EFI_UDP4_TRANSMIT_DATA TxData{};
  TxData.UdpSessionData = &Session;
  TxData.DataLength = sizeof(Payload);
  TxData.FragmentCount = 1;
  TxData.FragmentTable[0] = {sizeof(Payload), Payload};
  int Signals = 0;
  EFI_UDP4_COMPLETION_TOKEN Token{};
  Token.Event = NewEvent(&Signals);
  Token.Packet.TxData = &TxData;
  EFI_STATUS Status = EFI_NO_MAPPING;
  // Transmit is tried again while there is no address, up to 1000 times 10 ms, 10 seconds of
  // simulated time. Any other status ends the loop, so a real error is reported at once by the
  // assertion below and not retried.
  for (int Tick = 0; Tick < 1000 && Status == EFI_NO_MAPPING; ++Tick) {
    AdvanceMilliseconds(10);
    Status = Udp->Transmit(Udp, &Token);
  }
  ASSERT_EQ(Status, EFI_SUCCESS);
  // Shows that the address came from an exchange with the server.
  EXPECT_GE(Server->AcksSent(), 1u);
  std::optional<Host::Frame> Frame = Server->Station().WaitFor(Host::IsUdp(9000), 3000);
  ASSERT_TRUE(Frame.has_value());
  std::optional<Host::UdpDatagram> Datagram = Host::ParseUdpFrame(*Frame);
  ASSERT_TRUE(Datagram.has_value());
  EXPECT_EQ(Datagram->Source, LeaseIp);
  EXPECT_TRUE(Datagram->ChecksumValid) << "pseudo header with the leased address";
  AdvanceMilliseconds(100);
  EXPECT_EQ(Signals, 1);
}

// Runs the DHCP4 driver's own exchange from Configure to the bound state, then checks both ends:
// the mode data the client reports and the messages the server received.
TEST_F(NetStackTest, DhcpExchangeOverTheStackBindsTheLease) {
  REQUIRE_DATAGRAM_PATH();
  auto *Dhcp4 =
      NewChild<EFI_DHCP4_PROTOCOL>(gEfiDhcp4ServiceBindingProtocolGuid, gEfiDhcp4ProtocolGuid);
  ASSERT_NE(Dhcp4, nullptr);
  ClientConfig Config;
  Config.Options = {RequestList({1, 3, 6})};
  // Data points into Config, which therefore stays in scope and unchanged. Its timeout tables are
  // empty, so the driver's defaults apply.
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, Config.Data()), EFI_SUCCESS);
  // Without a completion event Start blocks until the exchange has ended, so the mode data can be
  // read straight away.
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp4->GetModeData(Dhcp4, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(FromEfi(Mode.ClientAddress), LeaseIp);
  EXPECT_EQ(FromEfi(Mode.RouterAddress), RouterIp);
  // A full exchange needs at least a DISCOVER and a REQUEST. The check is fatal because front()
  // below needs a message to refer to.
  ASSERT_GE(Server->Received().size(), 2u);
  const Host::DhcpServerPeer::Seen &Discover = Server->Received().front();
  EXPECT_EQ(Discover.Message.Type(), Host::DhcpDiscover);
  // The client has no address when it sends its DISCOVER, so the source must be the unset one and
  // not the lease.
  EXPECT_EQ(Discover.Datagram.Source, Ipv4Address{});
  EXPECT_TRUE(Discover.Datagram.ChecksumValid);
  EXPECT_EQ(Discover.From, ClientMac);
}

}  // namespace
}  // namespace Dhcp4Test
