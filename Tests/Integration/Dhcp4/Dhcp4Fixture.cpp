#include "Dhcp4Fixture.h"

#include <algorithm>
#include <cstring>

#include "Runtime/UefiLib.h"

namespace Dhcp4Test {
namespace {

VOID EFIAPI CountSignal(EFI_EVENT Event, VOID *Context) {
  static_cast<Signalled *>(Context)->Count++;
}

}  // namespace

EFI_IPv4_ADDRESS Efi(const Host::Ipv4Address &Address) {
  EFI_IPv4_ADDRESS Out;
  std::memcpy(Out.Addr, Address.Bytes.data(), 4);
  return Out;
}

Host::Ipv4Address FromEfi(const EFI_IPv4_ADDRESS &Address) {
  return Host::Ipv4Address::From(Address.Addr);
}

// Rebuilds Record and List from the public fields at each call, so a test can edit the fields and
// call again. The same Record is returned each time, so an earlier pointer then shows the new
// contents.
const EFI_DHCP4_CONFIG_DATA *ClientConfig::Data() {
  Record = {};
  Record.DiscoverTryCount = UINT32(DiscoverTimeouts.size());
  Record.DiscoverTimeout = DiscoverTimeouts.empty() ? nullptr : DiscoverTimeouts.data();
  Record.RequestTryCount = UINT32(RequestTimeouts.size());
  Record.RequestTimeout = RequestTimeouts.empty() ? nullptr : RequestTimeouts.data();
  Record.ClientAddress = Efi(ClientAddress);
  Record.Dhcp4Callback = Callback;
  Record.CallbackContext = Context;
  List.clear();
  for (std::vector<uint8_t> &Option : Options) {
    // Each entry is viewed in place as a UEFI option: byte 0 is the code, byte 1 the length, the
    // rest data. An entry therefore needs at least two bytes, and its length byte must match what
    // follows.
    List.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(Option.data()));
  }
  Record.OptionCount = UINT32(List.size());
  Record.OptionList = List.empty() ? nullptr : List.data();
  return &Record;
}

std::vector<uint8_t> RequestList(std::vector<uint8_t> Codes) {
  // The length is one byte, so at most 255 codes fit. RequestList({1, 3, 6}) gives 55, 3, 1, 3, 6.
  std::vector<uint8_t> Option = {55, uint8_t(Codes.size())};
  Option.insert(Option.end(), Codes.begin(), Codes.end());
  return Option;
}

Host::DhcpServerOptions Dhcp4Fixture::ServerSetup() const {
  Host::DhcpServerOptions Options;
  Options.Mac = ServerMac;
  Options.ServerIp = ServerIp;
  Options.LeaseIp = LeaseIp;
  Options.Router = RouterIp;
  Options.DnsServers = {Dns1, Dns2};
  Options.LeaseSeconds = 3600;
  return Options;
}

void Dhcp4Fixture::SetUp() {
  PlatformTest::SetUp();
  // A fatal assertion in the base SetUp returns from that function alone, so it has to be checked
  // for here.
  if (HasFatalFailure()) return;
  Lan = std::make_unique<Host::VirtualLan>(Platform());
  Nic = std::make_unique<Host::VirtualNic>(*Lan, Host::NicOptions{.Mac = ClientMac});
  ASSERT_EQ(Nic->Status(), EFI_SUCCESS);
  Ip = std::make_unique<Udp4Test::Ip4StandIn>(Nic->Handle(), &Nic->Mode());
  ASSERT_EQ(Ip->Status(), EFI_SUCCESS);
  Ip->AttachLan(*Lan, ClientMac);
  Ip->AddNeighbour(ServerIp, ServerMac);
  // ServerSetup is virtual and is called from SetUp, not a constructor, so a derived fixture's
  // override takes effect.
  Server = std::make_unique<Host::DhcpServerPeer>(*Lan, ServerSetup());
  ASSERT_EQ(Platform().LoadAndStart(Udp4DriverEntry, u"Udp4Driver", &UdpImage), EFI_SUCCESS);
  ASSERT_EQ(Platform().LoadAndStart(Dhcp4DriverEntry, u"Dhcp4Driver", &DhcpImage), EFI_SUCCESS);
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
}

void Dhcp4Fixture::TearDown() {
  // Walks a copy, because DestroyChild erases from Children and would invalidate the iterators of
  // the loop.
  for (EFI_HANDLE Child : std::vector<EFI_HANDLE>(Children)) DestroyChild(Child);
  Children.clear();
  Ip.reset();
  Server.reset();
  Nic.reset();
  // An image handle is still null when SetUp stopped before loading that driver. DHCP4 sits on
  // UDP4 and so is unloaded first.
  if (DhcpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(DhcpImage), EFI_SUCCESS);
  if (UdpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(UdpImage), EFI_SUCCESS);
  // Events are closed after the drivers are gone, so a driver that signals one on its way out
  // still finds it open.
  for (const auto &Done : Events) gBS->CloseEvent(Done->Event);
  Events.clear();
  Lan.reset();
  PlatformTest::TearDown();
}

EFI_SERVICE_BINDING_PROTOCOL *Dhcp4Fixture::Binding(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (Controller == nullptr) Controller = Nic->Handle();
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiDhcp4ServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Sb)))) {
    return nullptr;
  }
  return Sb;
}

EFI_DHCP4_PROTOCOL *Dhcp4Fixture::NewChild(EFI_HANDLE *Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding();
  EFI_HANDLE Child = nullptr;
  if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
  // Recorded before the protocol lookup, so TearDown destroys the child even when the lookup finds
  // nothing.
  Children.push_back(Child);
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  gBS->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp4));
  if (Handle != nullptr) *Handle = Child;
  return Dhcp4;
}

EFI_STATUS Dhcp4Fixture::DestroyChild(EFI_HANDLE Child) {
  std::erase(Children, Child);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding();
  return Sb == nullptr ? EFI_NOT_FOUND : Sb->DestroyChild(Sb, Child);
}

Signalled &Dhcp4Fixture::NewEvent() {
  // Each Signalled has its own heap allocation, so the event's context pointer and the returned
  // reference stay valid when Events grows.
  Events.push_back(std::make_unique<Signalled>());
  Signalled &Done = *Events.back();
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Done, &Done.Event),
            EFI_SUCCESS);
  return Done;
}

bool Dhcp4Fixture::WaitFor(const Signalled &Done, uint64_t Seconds) {
  // The bound is 100 ticks for each second: 3 seconds allow at most 300 steps. An event that has
  // already fired returns true without moving the clock.
  for (uint64_t Tick = 0; Tick < Seconds * 100 && Done.Count == 0; ++Tick) {
    Platform().AdvanceTime(Host::Platform::TimerTick);
  }
  return Done.Count != 0;
}

EFI_DHCP4_MODE_DATA Dhcp4Fixture::Mode(EFI_DHCP4_PROTOCOL *Dhcp4) {
  EFI_DHCP4_MODE_DATA Out{};
  EXPECT_EQ(Dhcp4->GetModeData(Dhcp4, &Out), EFI_SUCCESS);
  return Out;
}

DHCP4_STATISTICS Dhcp4Fixture::Stats(EFI_DHCP4_PROTOCOL *Dhcp4) {
  DHCP4_STATISTICS Out{};
  EXPECT_EQ(Dhcp4GetStatistics(Dhcp4, &Out), EFI_SUCCESS);
  return Out;
}

Host::DhcpOptionList Dhcp4Fixture::ParseAll(EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_PACKET *Packet) {
  Host::DhcpOptionList Out;
  UINT32 Count = 0;
  // The first call offers no room and learns the count; success at this point means there are no
  // options. The second call fills in pointers, whose data is copied out so the result does not
  // depend on Packet.
  EFI_STATUS Status = Dhcp4->Parse(Dhcp4, Packet, &Count, nullptr);
  if (Status == EFI_SUCCESS) return Out;
  EXPECT_EQ(Status, EFI_BUFFER_TOO_SMALL);
  std::vector<EFI_DHCP4_PACKET_OPTION *> List(Count, nullptr);
  EXPECT_EQ(Dhcp4->Parse(Dhcp4, Packet, &Count, List.data()), EFI_SUCCESS);
  for (UINT32 I = 0; I < Count; ++I) {
    Out.emplace_back(List[I]->OpCode,
                     std::vector<uint8_t>(List[I]->Data, List[I]->Data + List[I]->Length));
  }
  return Out;
}

std::vector<Host::DhcpServerPeer::Seen> Dhcp4Fixture::SeenOf(uint8_t Type) const {
  std::vector<Host::DhcpServerPeer::Seen> Out;
  for (const auto &Seen : Server->Received())
    if (Seen.Message.Type() == Type) Out.push_back(Seen);
  return Out;
}

}  // namespace Dhcp4Test
