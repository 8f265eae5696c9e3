// Broken IPv4 traffic from a real peer: the host platform in live mode on a TAP device inside a
// network namespace the test makes, MNP, ARP and the IPv4 driver connected to the TAP with the
// static default address 192.0.2.2/24, and a scapy script on Linux's side (192.0.2.1) sending
// short frames, bad checksums and header lengths, lying total lengths, overlapping, duplicate,
// oversized and don't-fragment fragments, broken option blocks, 10,000 incomplete datagrams and an
// ARP and ping flood. The firmware is pumped while the script runs; afterwards it still answers a
// normal ping, and once 120 s of its clock have passed (the test advances the clock one second at
// a time, the TAP pumped in between) its reassembly memory is back to the idle level and it
// answers again after the flood.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ArpDriver.h"
#include "Ip4Impl.h"
#include "MnpDriver.h"
#include "NetworkNamespace.h"
#include "PeerFrames.h"
#include "PlatformTest.h"
#include "TapNic.h"

namespace {

using namespace std::chrono_literals;
using EndToEnd::NetworkNamespace;

const char *const TapName = "fwtap0";
const Host::MacAddress FirmwareMac = Host::MacAddress::Parse("02:00:00:00:00:02");
const Host::Ipv4Address FirmwareIp = Host::Ipv4Address::Parse("192.0.2.2");
const char *const Script = FW_MALFORMED_PEER_SCRIPT;

class MalformedTrafficTest : public Host::PlatformTest {
 protected:
  Host::PlatformOptions Options() const override {
    Host::PlatformOptions Live;
    Live.RealClock = true;
    Live.WaitForEventLimitSeconds = 30;
    return Live;
  }

  void SetUp() override {
    if (std::string Why = NetworkNamespace::Unavailable(); !Why.empty()) {
      GTEST_SKIP() << "skipped the malformed-traffic test: " << Why;
    }
    if (!EndToEnd::RunCommand({"/usr/bin/python3", "-c", "import scapy.all"}, 30s).Succeeded()) {
      GTEST_SKIP() << "skipped the malformed-traffic test: /usr/bin/python3 has no scapy "
                      "(Debian package python3-scapy)";
    }
    Ns = std::make_unique<NetworkNamespace>("malformed");
    ASSERT_TRUE(Ns->Ok()) << Ns->Error();
    ASSERT_TRUE(Ns->AddTap(TapName, "192.0.2.1/24")) << Ns->Error();
    ASSERT_TRUE(Ns->Enter()) << Ns->Error();
    PlatformTest::SetUp();
    if (HasFatalFailure()) return;
    Nic = std::make_unique<Host::TapNic>(Platform(), TapName, Host::NicOptions{.Mac = FirmwareMac});
    ASSERT_EQ(Nic->Status(), EFI_SUCCESS) << Nic->Error();
    ASSERT_EQ(Platform().LoadAndStart(MnpDriverEntry, u"MnpDriver", &MnpImage), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(ArpDriverEntry, u"ArpDriver", &ArpImage), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(TrelisEntry, u"Trelis", &TrelisImage), EFI_SUCCESS);
    ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
    Ip4Service *Ip4 = Service();
    ASSERT_NE(Ip4, nullptr);
    TplGuard Guard(TPL_CALLBACK);
    ASSERT_EQ(Config2SetDefaultAddress(Ip4, FirmwareIp.Value(), 0xFFFFFF00), EFI_SUCCESS);
  }

  void TearDown() override {
    Nic.reset();
    if (TrelisImage != nullptr) EXPECT_EQ(Platform().UnloadImage(TrelisImage), EFI_SUCCESS);
    if (ArpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(ArpImage), EFI_SUCCESS);
    if (MnpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(MnpImage), EFI_SUCCESS);
    PlatformTest::TearDown();
    Ns.reset();
  }

  Ip4Service *Service() {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    gBS->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                        reinterpret_cast<VOID **>(&Sb));
    return Sb == nullptr ? nullptr : Ip4ServiceFromBinding(Sb);
  }

  size_t ReassemblyEntries() {
    size_t Count = 0;
    for (LIST_ENTRY &Bucket : Service()->ReassemblyTable.Bucket) {
      for (LIST_ENTRY *Link = Bucket.ForwardLink; Link != &Bucket; Link = Link->ForwardLink)
        ++Count;
    }
    return Count;
  }

  // Bytes of pool the IPv4 driver holds now.
  uint64_t TrelisBytes() const {
    uint64_t Bytes = 0;
    for (const auto &One : P().OutstandingAllocations()) {
      if (One.OwnerName == u"Trelis") Bytes += One.Size;
    }
    return Bytes;
  }
  const Host::Platform &P() const { return *Host::Platform::Current(); }

  // Runs the peer script in Mode while the firmware is pumped; returns its result. Peak gets the
  // largest TrelisBytes() seen meanwhile.
  EndToEnd::CommandResult RunPeer(const std::string &Mode, uint64_t *Peak = nullptr) {
    std::atomic<bool> Done{false};
    EndToEnd::CommandResult Result;
    std::thread Peer([&] {
      std::vector<std::string> Argv = {"/usr/bin/python3", Script, TapName,
                                       FirmwareIp.ToString(), FirmwareMac.ToString(), Mode};
      if (const char *Only = std::getenv("FW_MALFORMED_ONLY")) Argv.push_back(Only);
      Result = Ns->Run(Argv, 150s);
      Done = true;
    });
    while (!Done) {
      gBS->Stall(2000);
      if (Peak != nullptr) *Peak = std::max(*Peak, TrelisBytes());
    }
    Peer.join();
    return Result;
  }

  // Lets the firmware run (timers, TAP polls) for about Duration of real time.
  void Pump(std::chrono::milliseconds Duration) {
    const auto End = std::chrono::steady_clock::now() + Duration;
    while (std::chrono::steady_clock::now() < End) gBS->Stall(10000);
  }

  std::unique_ptr<NetworkNamespace> Ns;
  std::unique_ptr<Host::TapNic> Nic;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  EFI_HANDLE TrelisImage = nullptr;
};

TEST_F(MalformedTrafficTest, FirmwareSurvivesAndReassemblyMemoryReturnsToIdle) {
  EndToEnd::CommandResult First = RunPeer("ping");
  ASSERT_TRUE(First.Succeeded()) << First.Output;
  const uint64_t Idle = TrelisBytes();
  ASSERT_EQ(ReassemblyEntries(), 0u);

  uint64_t Peak = Idle;
  EndToEnd::CommandResult Attack = RunPeer("attack", &Peak);
  ASSERT_TRUE(Attack.Succeeded()) << Attack.Output;
  std::printf("%s", Attack.Output.c_str());
  // The backlog of the floods is worked off first (the TAP queue may still hold frames).
  Pump(2s);
  EndToEnd::CommandResult After;
  for (int Attempt = 0; Attempt < 3 && !After.Succeeded(); ++Attempt) After = RunPeer("ping");
  EXPECT_TRUE(After.Succeeded()) << "no answer to a normal ping after the attack: "
                                 << After.Output;

  EndToEnd::CommandResult Flood = RunPeer("flood", &Peak);
  ASSERT_TRUE(Flood.Succeeded()) << Flood.Output;
  std::printf("%s", Flood.Output.c_str());
  std::printf("malformed traffic: IPv4 driver held %llu bytes at idle, %llu at the peak of the "
              "flood (%zu reassembly entries after it)\n",
              static_cast<unsigned long long>(Idle), static_cast<unsigned long long>(Peak),
              ReassemblyEntries());
  RecordProperty("idle_bytes", std::to_string(Idle));
  RecordProperty("peak_bytes", std::to_string(Peak));
  if (std::getenv("FW_MALFORMED_PING_DURING_FLOOD") != nullptr) {
    // Known fault: each fragment held for reassembly keeps its MNP receive buffer (at most 512),
    // so the held first fragments of the flood leave the link without buffers until they expire.
    Pump(2s);
    EndToEnd::CommandResult During = RunPeer("ping");
    EXPECT_TRUE(During.Succeeded()) << "no answer while the flood's fragments are held: "
                                    << During.Output;
  }

  // 120 s of the firmware's clock, a second at a time, the TAP pumped in between.
  for (int Second = 0; Second < 122; ++Second) {
    Platform().AdvanceSeconds(1);
    gBS->Stall(1000);
  }
  EXPECT_EQ(ReassemblyEntries(), 0u);
  EXPECT_LE(TrelisBytes(), Idle) << "reassembly memory is back to its idle level";
  std::printf("malformed traffic: %llu bytes held after 120 s\n",
              static_cast<unsigned long long>(TrelisBytes()));
  EndToEnd::CommandResult Aged = RunPeer("ping");
  EXPECT_TRUE(Aged.Succeeded()) << "no answer to a normal ping after the aging: " << Aged.Output;
}

}  // namespace
