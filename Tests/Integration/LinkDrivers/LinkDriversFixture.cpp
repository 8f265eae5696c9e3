/*
 * Builds the simulated network that each test runs on and hands out driver children and completion
 * events. SetUp creates the LAN first, then the NIC and the peer on it, and by default loads the
 * drivers and connects them. The child helpers look up the service binding on the NIC at every
 * call, so they report its absence while no driver is bound. Created handles and completions are
 * recorded in the fixture, and the LAN is released after everything built on it.
 */
#include "LinkDriversFixture.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace LinkTest {
namespace {

// Counted apart from Signals because a queued procedure runs only when somebody dispatches the
// queue; tests use it to see that the driver did.
VOID EFIAPI CountDpc(VOID *Context) { static_cast<Completion *>(Context)->DpcRuns++; }

VOID EFIAPI CountSignal(EFI_EVENT Event, VOID *Context) {
  auto *Into = static_cast<Completion *>(Context);
  Into->Signals++;
  // Read inside the notify function, where the current level is the one the event was created
  // with.
  Into->NotifyTpl = Host::Platform::Current()->CurrentTpl();
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  // Without the DPC protocol the signal is still counted and DpcRuns simply stays 0.
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr,
                                     reinterpret_cast<VOID **>(&Dpc)))) {
    Dpc->QueueDpc(Dpc, TPL_CALLBACK, CountDpc, Into);
  }
}

// Null means that no driver offers this binding on the controller, for example after a disconnect.
EFI_SERVICE_BINDING_PROTOCOL *Binding(EFI_HANDLE Controller, const EFI_GUID &Guid) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &Guid, reinterpret_cast<VOID **>(&Sb)))) {
    return nullptr;
  }
  return Sb;
}

}  // namespace

EFI_MAC_ADDRESS ToEfi(const Host::MacAddress &Mac) {
  // The EFI type is wider than six bytes; zeroing it first leaves the rest defined.
  EFI_MAC_ADDRESS Out{};
  std::memcpy(Out.Addr, Mac.Bytes.data(), 6);
  return Out;
}

EFI_IPv4_ADDRESS ToEfi(const Host::Ipv4Address &Ip) {
  EFI_IPv4_ADDRESS Out{};
  std::memcpy(Out.Addr, Ip.Bytes.data(), 4);
  return Out;
}

Host::MacAddress FromEfi(const EFI_MAC_ADDRESS &Mac) { return Host::MacAddress::From(Mac.Addr); }

Host::Frame TestFrame(const Host::MacAddress &Destination, const Host::MacAddress &Source,
                      std::vector<uint8_t> Payload, uint16_t Type) {
  return Host::BuildEthernet(Destination, Source, Type, Payload);
}

// Collects the output in chunks until the pipe ends. The exit status is dropped, and a pipe that
// cannot be opened looks the same as a command that printed nothing.
std::string RunCommand(const std::string &Command) {
  std::string Output;
  std::FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Output;
  std::array<char, 512> Chunk;
  while (std::fgets(Chunk.data(), int(Chunk.size()), Pipe) != nullptr) Output += Chunk.data();
  pclose(Pipe);
  return Output;
}

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// Overrides start from this result, so they keep NicMac and change just what their tests need.
Host::NicOptions LinkDriversTest::NicSetup() const {
  Host::NicOptions Options;
  Options.Mac = NicMac;
  return Options;
}

void LinkDriversTest::SetUp() {
  PlatformTest::SetUp();
  // A fatal failure in the base SetUp leaves that function alone, so it has to be checked for here
  // before the platform is used.
  if (HasFatalFailure()) return;
  Lan = std::make_unique<Host::VirtualLan>(Platform());
  Nic = std::make_unique<Host::VirtualNic>(*Lan, NicSetup());
  ASSERT_EQ(Nic->Status(), EFI_SUCCESS);
  Remote = std::make_unique<Host::Peer>(*Lan, PeerMac);
  if (ConnectInSetUp()) {
    LoadDrivers();
    ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  }
}

void LinkDriversTest::LoadDrivers() {
  // MNP comes first since ARP runs on top of its service. The image handles are kept for
  // unloading.
  ASSERT_EQ(Platform().LoadAndStart(MnpDriverEntry, u"MnpDriver", &MnpImage), EFI_SUCCESS);
  if (!LoadArp()) return;
  ASSERT_EQ(Platform().LoadAndStart(ArpDriverEntry, u"ArpDriver", &ArpImage), EFI_SUCCESS);
}

void LinkDriversTest::TearDown() {
  for (EFI_HANDLE Handle : ArpChildren) DestroyArpChild(Handle);
  for (EFI_HANDLE Handle : MnpChildren) DestroyMnpChild(Handle);
  ArpChildren.clear();
  MnpChildren.clear();
  Remote.reset();
  Nic.reset();
  // ARP is unloaded before the MNP it depends on. A test that unloads an image itself sets the
  // handle to null, which skips it here.
  if (ArpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(ArpImage), EFI_SUCCESS);
  if (MnpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(MnpImage), EFI_SUCCESS);
  // Taking a driver down can still signal aborted tokens, so the events and their records must
  // last until the images are gone.
  for (const auto &Done : Completions) gBS->CloseEvent(Done->Event);
  Completions.clear();
  Lan.reset();
  PlatformTest::TearDown();
}

EFI_MANAGED_NETWORK_PROTOCOL *LinkDriversTest::NewMnpChild(EFI_HANDLE *Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb =
      Binding(Nic->Handle(), gEfiManagedNetworkServiceBindingProtocolGuid);
  if (Sb == nullptr) return nullptr;
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
  // Recorded before the protocol lookup, so the child is cleaned up even if that lookup yields
  // nothing.
  MnpChildren.push_back(Child);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
  if (Handle != nullptr) *Handle = Child;
  return Mnp;
}

EFI_ARP_PROTOCOL *LinkDriversTest::NewArpChild(const Host::Ipv4Address &Station, bool Configure,
                                               EFI_HANDLE *Handle, UINT32 RetryCount,
                                               UINT32 RetryTimeOut, UINT32 EntryTimeOut) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(Nic->Handle(), gEfiArpServiceBindingProtocolGuid);
  if (Sb == nullptr) return nullptr;
  EFI_HANDLE Child = nullptr;
  if (EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
  ArpChildren.push_back(Child);
  EFI_ARP_PROTOCOL *Arp = nullptr;
  gBS->HandleProtocol(Child, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp));
  if (Handle != nullptr) *Handle = Child;
  if (Configure && Arp != nullptr) {
    EFI_IPv4_ADDRESS Address = ToEfi(Station);
    EFI_ARP_CONFIG_DATA Config{};
    // 0x0800 is the EtherType of IPv4, whose addresses are 4 bytes long.
    Config.SwAddressType = 0x0800;
    Config.SwAddressLength = 4;
    // Points at a local variable, so the address is valid just for the Configure call below.
    Config.StationAddress = &Address;
    Config.RetryCount = RetryCount;
    Config.RetryTimeOut = RetryTimeOut;
    Config.EntryTimeOut = EntryTimeOut;
    // The caller gets null, but the child exists and stays on the list for TearDown.
    if (EFI_ERROR(Arp->Configure(Arp, &Config))) return nullptr;
  }
  return Arp;
}

EFI_STATUS LinkDriversTest::DestroyMnpChild(EFI_HANDLE Handle) {
  // Taken off the list whatever the driver answers, so it is not destroyed again later. A handle
  // that is not listed changes nothing here, and the driver decides the status.
  MnpChildren.erase(std::remove(MnpChildren.begin(), MnpChildren.end(), Handle),
                    MnpChildren.end());
  EFI_SERVICE_BINDING_PROTOCOL *Sb =
      Binding(Nic->Handle(), gEfiManagedNetworkServiceBindingProtocolGuid);
  return Sb == nullptr ? EFI_NOT_FOUND : Sb->DestroyChild(Sb, Handle);
}

EFI_STATUS LinkDriversTest::DestroyArpChild(EFI_HANDLE Handle) {
  ArpChildren.erase(std::remove(ArpChildren.begin(), ArpChildren.end(), Handle),
                    ArpChildren.end());
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(Nic->Handle(), gEfiArpServiceBindingProtocolGuid);
  return Sb == nullptr ? EFI_NOT_FOUND : Sb->DestroyChild(Sb, Handle);
}

Completion &LinkDriversTest::NewCompletion(EFI_TPL Tpl) {
  // Each record is allocated on its own, so the reference returned here and the context pointer in
  // the event stay valid when the vector grows.
  Completions.push_back(std::make_unique<Completion>());
  Completion &Done = *Completions.back();
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, CountSignal, &Done, &Done.Event),
            EFI_SUCCESS);
  return Done;
}

EFI_MANAGED_NETWORK_CONFIG_DATA LinkDriversTest::TestConfig() {
  // Fields not set here are zero: no multicast or promiscuous receive and no receive queue
  // timeout.
  EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
  Config.ProtocolTypeFilter = TestEtherType;
  Config.EnableUnicastReceive = TRUE;
  Config.EnableBroadcastReceive = TRUE;
  return Config;
}

MNP_STATISTICS LinkDriversTest::Stats(EFI_MANAGED_NETWORK_PROTOCOL *Mnp) {
  MNP_STATISTICS Out{};
  EXPECT_EQ(MnpGetStatistics(Mnp, &Out), EFI_SUCCESS);
  return Out;
}

}  // namespace LinkTest
