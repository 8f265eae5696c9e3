// The link drivers on a TAP device with the Linux kernel as the peer: the host platform in live
// mode (real clock, TapNic) inside a network namespace the test makes, MNP and ARP loaded
// through their entry points and connected to the TAP, an ARP child configured for 192.0.2.2.
// Linux holds 192.0.2.1/24 on its side of the TAP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ArpDriver.h"
#include "MnpDriver.h"
#include "NetworkNamespace.h"
#include "PcapFile.h"
#include "PeerFrames.h"
#include "PlatformTest.h"
#include "Protocol/Arp.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/UefiLib.h"
#include "TapNic.h"

namespace {

using namespace std::chrono_literals;
using EndToEnd::NetworkNamespace;

// The namespace's AddTap, the fixture's TapNic and the neighbour lookups must agree on this name,
// since it is what ties the firmware's NIC to Linux's side of the link.
const char *const TapName = "fwtap0";
// The first octet 02 has the group bit clear and the locally administered bit set, so this is a
// valid unicast station address; 01 in the same place would make it multicast, which TapNic
// refuses in the last test.
const Host::MacAddress FirmwareMac = Host::MacAddress::Parse("02:00:00:00:00:02");
const Host::Ipv4Address FirmwareIp = Host::Ipv4Address::Parse("192.0.2.2");
const Host::Ipv4Address LinuxIp = Host::Ipv4Address::Parse("192.0.2.1");
// Generous bounds: the kernel answers within milliseconds; these only stop a broken run.
constexpr auto ResolveLimit = 10s;

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

// Sends one UDP datagram from Linux's side of the TAP (the calling thread is in the namespace):
// the kernel first has to resolve the destination by ARP.
bool SendUdpFromLinux(const Host::Ipv4Address &To, uint16_t Port) {
  int Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Socket < 0) return false;
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  // The address bytes are already in network order and are copied as they stand; only the port
  // needs htons.
  std::memcpy(&Address.sin_addr, To.Bytes.data(), 4);
  const char Payload[] = "who are you";
  ssize_t Sent = sendto(Socket, Payload, sizeof Payload, 0,
                        reinterpret_cast<const sockaddr *>(&Address), sizeof Address);
  close(Socket);
  // The payload counts its terminating null, so 11 characters make 12 bytes. Success means only
  // that the kernel accepted the datagram, not that the firmware received it.
  return Sent == ssize_t(sizeof Payload);
}

// Builds the link from the bottom up for each test: namespace, TAP, host platform, NIC, drivers,
// then one configured ARP child. Tests provoke traffic from either side and call RunUntil so that
// the firmware can process it, then compare the kernel's neighbour table with the driver's
// statistics. TearDown takes the same stack apart from the top.
class LinkLiveTest : public Host::PlatformTest {
 protected:
  Host::PlatformOptions Options() const override {
    Host::PlatformOptions Live;
    Live.RealClock = true;
    Live.WaitForEventLimitSeconds = 30;
    return Live;
  }

  void SetUp() override {
    // A skip or failed assertion here returns from SetUp, yet googletest still calls TearDown, so
    // members not reached must stay null.
    if (std::string Why = NetworkNamespace::Unavailable(); !Why.empty()) {
      GTEST_SKIP() << "skipped the live link test: " << Why;
    }
    Ns = std::make_unique<NetworkNamespace>("linklive");
    ASSERT_TRUE(Ns->Ok()) << Ns->Error();
    ASSERT_TRUE(Ns->AddTap(TapName, LinuxIp.ToString() + "/24")) << Ns->Error();
    // The namespace has to be entered before the NIC is made, because interface names are looked
    // up in the current network namespace; the tests' own sockets rely on it too.
    ASSERT_TRUE(Ns->Enter()) << Ns->Error();
    PlatformTest::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function, so it has to be
    // checked here before the platform is used.
    if (HasFatalFailure()) return;
    Nic = std::make_unique<Host::TapNic>(Platform(), TapName, Host::NicOptions{.Mac = FirmwareMac});
    ASSERT_EQ(Nic->Status(), EFI_SUCCESS) << Nic->Error();
    // Both drivers are started before Connect, so they are present when the NIC's handle is
    // connected.
    ASSERT_EQ(Platform().LoadAndStart(MnpDriverEntry, u"MnpDriver", &MnpImage), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(ArpDriverEntry, u"ArpDriver", &ArpImage), EFI_SUCCESS);
    ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
    Arp = NewArpChild(FirmwareIp);
    ASSERT_NE(Arp, nullptr);
  }

  // Order matters: the child is destroyed through the service binding on the NIC's handle, so the
  // NIC must still exist. The images are unloaded after the NIC is gone, events are closed while
  // boot services are still up, and the namespace holding the TAP goes last.
  void TearDown() override {
    if (ArpChild != nullptr) {
      EFI_SERVICE_BINDING_PROTOCOL *Sb = ArpBinding();
      EXPECT_NE(Sb, nullptr);
      if (Sb != nullptr) EXPECT_EQ(Sb->DestroyChild(Sb, ArpChild), EFI_SUCCESS);
    }
    Nic.reset();
    if (ArpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(ArpImage), EFI_SUCCESS);
    if (MnpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(MnpImage), EFI_SUCCESS);
    for (EFI_EVENT Event : Events) gBS->CloseEvent(Event);
    PlatformTest::TearDown();
    Ns.reset();
  }

  // Needs Nic to be set. The status is not examined because Sb stays null when the protocol is not
  // on the handle, and callers test for that.
  EFI_SERVICE_BINDING_PROTOCOL *ArpBinding() {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    gBS->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid,
                        reinterpret_cast<VOID **>(&Sb));
    return Sb;
  }

  // The new handle goes straight into the ArpChild member, so TearDown destroys the child even
  // when a later step here fails and null is returned.
  EFI_ARP_PROTOCOL *NewArpChild(const Host::Ipv4Address &Station) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = ArpBinding();
    if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &ArpChild))) return nullptr;
    EFI_ARP_PROTOCOL *Child = nullptr;
    gBS->HandleProtocol(ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Child));
    if (Child == nullptr) return nullptr;
    EFI_IPv4_ADDRESS Address;
    std::memcpy(Address.Addr, Station.Bytes.data(), 4);
    // Zeroed timeout and retry fields leave those values to the driver's defaults.
    EFI_ARP_CONFIG_DATA Config{};
    Config.SwAddressType = Host::EtherTypeIpv4;
    Config.SwAddressLength = 4;
    Config.StationAddress = &Address;
    return EFI_ERROR(Child->Configure(Child, &Config)) ? nullptr : Child;
  }

  EFI_EVENT NewCountingEvent(int *Counter) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, Counter, &Event),
              EFI_SUCCESS);
    Events.push_back(Event);
    return Event;
  }

  // Lets the firmware run (timers, TAP polls) until Done holds or Limit passes; Done is asked
  // about every 50 ms. Returns whether it held.
  bool RunUntil(const std::function<bool()> &Done, std::chrono::milliseconds Limit) {
    const auto Deadline = std::chrono::steady_clock::now() + Limit;
    while (std::chrono::steady_clock::now() < Deadline) {
      if (Done()) return true;
      // Stall takes microseconds: five calls of 10000 make the 50 ms between checks.
      for (int I = 0; I < 5; ++I) gBS->Stall(10000);
    }
    // One last check catches a result that arrived during the final round of stalls.
    return Done();
  }

  ARP_STATISTICS ArpStats() {
    ARP_STATISTICS Stats{};
    EXPECT_EQ(ArpGetStatistics(Arp, &Stats), EFI_SUCCESS);
    return Stats;
  }

  std::unique_ptr<NetworkNamespace> Ns;
  std::unique_ptr<Host::TapNic> Nic;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  EFI_HANDLE ArpChild = nullptr;
  // Protocol interface on the ArpChild handle; ArpStats and the tests use it only after SetUp has
  // proved it non-null.
  EFI_ARP_PROTOCOL *Arp = nullptr;
  std::vector<EFI_EVENT> Events;
};

TEST_F(LinkLiveTest, LinuxResolvesTheFirmwareStationAddress) {
  ASSERT_FALSE(Ns->NeighbourOf(FirmwareIp.ToString(), TapName).has_value())
      << "a fresh namespace knows nobody";
  ASSERT_TRUE(SendUdpFromLinux(FirmwareIp, 9));
  std::optional<NetworkNamespace::Neighbour> Entry;
  const bool Learned = RunUntil(
      [&] {
        Entry = Ns->NeighbourOf(FirmwareIp.ToString(), TapName);
        // An entry can exist without a MAC while resolution is still pending. The unicast count
        // covers the second half: the ARP request is broadcast, so a unicast frame shows that
        // Linux went on to use the address it learned.
        return Entry && !Entry->Mac.empty() && Nic->Statistics().RxUnicastFrames > 0;
      },
      ResolveLimit);
  ASSERT_TRUE(Learned) << "state " << (Entry ? Entry->State : "none") << ", ARP requests seen "
                       << ArpStats().RequestsReceived << ", replies sent "
                       << ArpStats().RepliesSent << ", TAP frames read "
                       << Nic->Counters().FramesRead;
  EXPECT_EQ(Entry->Mac, FirmwareMac.ToString());
  // The kernel ages a confirmed entry from REACHABLE to STALE, so either state proves resolution.
  EXPECT_TRUE(Entry->State == "REACHABLE" || Entry->State == "STALE") << Entry->State;
  const ARP_STATISTICS Stats = ArpStats();
  // At least one, not exactly one, since the kernel may repeat its request.
  EXPECT_GE(Stats.RequestsReceived, 1u);
  EXPECT_GE(Stats.RepliesSent, 1u);
  EXPECT_EQ(Stats.RequestsSent, 0u) << "the firmware asked nothing";
  EXPECT_EQ(Nic->Counters().WriteErrors, 0u);
}

TEST_F(LinkLiveTest, FirmwareResolvesLinuxByRequest) {
  // The process id keeps concurrent runs from sharing a capture file.
  const std::string Capture = ::testing::TempDir() + "linklive-" + std::to_string(getpid()) +
                              ".pcap";
  ASSERT_TRUE(Nic->StartCapture(Capture));
  const std::string LinuxMac = Ns->InterfaceMac(TapName);
  ASSERT_FALSE(LinuxMac.empty());

  int Signals = 0;
  EFI_EVENT Resolved = NewCountingEvent(&Signals);
  EFI_IPv4_ADDRESS Target;
  std::memcpy(Target.Addr, LinuxIp.Bytes.data(), 4);
  EFI_MAC_ADDRESS Mac{};
  // The request is left pending: Mac is filled in and the event signalled once the reply arrives,
  // so Mac is read only after Signals has risen.
  ASSERT_EQ(Arp->Request(Arp, &Target, Resolved, &Mac), EFI_NOT_READY)
      << "nothing is cached yet: the driver has to ask";
  ASSERT_TRUE(RunUntil([&] { return Signals > 0; }, ResolveLimit))
      << "requests sent " << ArpStats().RequestsSent << ", TAP frames read "
      << Nic->Counters().FramesRead;
  EXPECT_EQ(Signals, 1);
  EXPECT_EQ(Host::MacAddress::From(Mac.Addr).ToString(), LinuxMac);

  // A separate zeroed buffer, so a match cannot be left over from the first request.
  EFI_MAC_ADDRESS Cached{};
  EXPECT_EQ(Arp->Request(Arp, &Target, nullptr, &Cached), EFI_SUCCESS) << "now a cache hit";
  EXPECT_EQ(Host::MacAddress::From(Cached.Addr).ToString(), LinuxMac);

  // Linux answered a request addressed to it, so it learned the asker on the way.
  std::optional<NetworkNamespace::Neighbour> Asker =
      Ns->NeighbourOf(FirmwareIp.ToString(), TapName);
  ASSERT_TRUE(Asker.has_value());
  EXPECT_EQ(Asker->Mac, FirmwareMac.ToString());

  // Capturing ends before the file is read back, and the file is removed before the checks so that
  // a failure leaves nothing behind.
  Nic->StopCapture();
  const std::vector<Host::Frame> Frames = EndToEnd::ReadPcapFrames(Capture);
  std::remove(Capture.c_str());
  bool SawRequest = false, SawReply = false;
  for (const Host::Frame &F : Frames) {
    std::optional<Host::ArpPacket> Packet = Host::ParseArp(F);
    // The kernel may send other traffic on the interface, so frames that are not ARP are passed
    // over.
    if (!Packet) continue;
    SawRequest |= Packet->Operation == Host::ArpRequest && Packet->SenderMac == FirmwareMac &&
                  Packet->TargetIp == LinuxIp;
    SawReply |= Packet->Operation == Host::ArpReply && Packet->TargetMac == FirmwareMac &&
                Packet->SenderIp == LinuxIp;
  }
  EXPECT_TRUE(SawRequest) << "the capture holds what was written to the TAP";
  EXPECT_TRUE(SawReply) << "and what was read from it";
}

// TapNic attaches to existing TAP devices only: it never creates one, and it reports why it
// cannot attach.
TEST_F(LinkLiveTest, TapNicRefusesWhatIsNotAnAvailableTap) {
  // Each row pairs an interface and MAC with the status expected from TapNic. The long name has 19
  // characters, above Linux's limit of 15. The multicast row names the TAP already in use but
  // expects EFI_INVALID_PARAMETER rather than the busy device's EFI_DEVICE_ERROR, so the MAC must
  // be judged first.
  struct Case {
    const char *Name;
    std::string Interface;
    Host::MacAddress Mac;
    EFI_STATUS Status;
  } Cases[] = {
      {"no such interface", "fwnotap0", FirmwareMac, EFI_NOT_FOUND},
      {"not a TAP", "lo", FirmwareMac, EFI_DEVICE_ERROR},
      {"held by the fixture's NIC", TapName, FirmwareMac, EFI_DEVICE_ERROR},
      {"name too long", "fwtap-name-too-long", FirmwareMac, EFI_INVALID_PARAMETER},
      {"multicast MAC", TapName, Host::MacAddress::Parse("01:00:5e:00:00:01"),
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    Host::TapNic Refused(Platform(), C.Interface, Host::NicOptions{.Mac = C.Mac});
    EXPECT_EQ(Refused.Status(), C.Status) << C.Name << ": " << Refused.Error();
    EXPECT_FALSE(Refused.Error().empty()) << C.Name;
    EXPECT_EQ(Refused.Handle(), nullptr) << C.Name;
    // A NIC that failed to attach has no handle to connect, and must say so through its status.
    EXPECT_EQ(Refused.Connect(), EFI_NOT_READY) << C.Name;
  }
  // Attaching to an unknown name through the kernel's TUN/TAP interface normally creates it, so
  // its absence is checked explicitly.
  EXPECT_TRUE(Ns->InterfaceMac("fwnotap0").empty()) << "no interface was created";
  EXPECT_EQ(Nic->Poll(), 0u) << "the fixture's NIC still owns its TAP and nothing is waiting";
}

}  // namespace
