/*
 * Builds and dismantles the simulated network the TFTP tests run on, and checks that it can carry
 * their traffic. SetUp makes the LAN and its peers, loads the drivers for the chosen IP layer, and
 * connects the NIC last. The child helpers go through Binding on the NIC's handle and record what
 * they create in Children, while LoadDriver records images; TearDown uses both lists to undo the
 * work in reverse. DatagramPathReady sends a throwaway datagram through a temporary IPv4 child, so
 * it needs a completed SetUp.
 */
#include "TftpFixture.h"

#include <cstdio>
#include <cstring>

#include "ArpDriver.h"
#include "Dhcp4Driver.h"
#include "Ip4Driver.h"
#include "MnpDriver.h"
#include "Protocol/Ip4.h"
#include "Runtime/UefiLib.h"
#include "Udp4Driver.h"

namespace TftpTest {
namespace {

// Lies in the same /24 as the other hosts but differs from StationIp and LeaseIp, so the probe
// does not claim an address a test uses.
const Host::Ipv4Address ProbeIp = Host::Ipv4Address::Parse("192.0.2.77");
constexpr uint8_t ExperimentalProtocol = 253;

VOID EFIAPI CountSignal(EFI_EVENT Event, VOID *Context) { ++*static_cast<int *>(Context); }

}  // namespace

EFI_IPv4_ADDRESS Efi(const Host::Ipv4Address &Address) {
  EFI_IPv4_ADDRESS Out;
  std::memcpy(Out.Addr, Address.Bytes.data(), 4);
  return Out;
}

std::vector<uint8_t> FileBytes(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t Index = 0; Index < Size; ++Index) {
    // The Index * 7 term alone repeats every 256 bytes, which would make all 512-byte blocks
    // equal; the shifted term tells them apart. With Seed 1, byte 0 is 1 and byte 512 is 1 + 3584
    // + 13 = 3598, which truncates to 14.
    Bytes[Index] = uint8_t(Seed + Index * 7 + (Index >> 9) * 13);
  }
  return Bytes;
}

std::string LayerName(const testing::TestParamInfo<IpLayer> &Info) {
  return Info.param == IpLayer::Trelis ? "Trelis" : "StandIn";
}

Host::TftpServerOptions TftpWorld::ServerSetup() const {
  Host::TftpServerOptions Options;
  Options.Mac = ServerMac;
  Options.ServerIp = ServerIp;
  return Options;
}

// A failed ASSERT returns from this function only, so callers must test HasFatalFailure
// themselves. The image is recorded only after a successful start, which keeps failed loads out of
// TearDown's unload loop.
void TftpWorld::LoadDriver(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name) {
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Platform().LoadAndStart(Entry, Name, &Image), EFI_SUCCESS) << Host::Utf16ToUtf8(Name);
  Images.push_back(Image);
}

void TftpWorld::SetUp() {
  PlatformTest::SetUp();
  if (HasFatalFailure()) return;
  Lan = std::make_unique<Host::VirtualLan>(Platform());
  // ServerSetup is virtual, so a derived fixture can change the server's options before the peer
  // exists.
  Server = std::make_unique<Host::TftpServerPeer>(*Lan, ServerSetup());
  Host::DhcpServerOptions DhcpOptions;
  DhcpOptions.Mac = DhcpMac;
  DhcpOptions.ServerIp = DhcpIp;
  DhcpOptions.LeaseIp = LeaseIp;
  DhcpOptions.SubnetMask = Mask24;
  DhcpOptions.Router = RouterIp;
  Dhcp = std::make_unique<Host::DhcpServerPeer>(*Lan, DhcpOptions);

  Nic = std::make_unique<Host::VirtualNic>(*Lan, Host::NicOptions{.Mac = NicMac});
  ASSERT_EQ(Nic->Status(), EFI_SUCCESS);
  if (Layer() == IpLayer::Trelis) {
    LoadDriver(MnpDriverEntry, u"MnpDriver");
    LoadDriver(ArpDriverEntry, u"ArpDriver");
    LoadDriver(TrelisEntry, u"Trelis");
  } else {
    // The stand-in serves the NIC's handle and speaks for its MAC; the NIC itself stays idle.
    StandIn = std::make_unique<Udp4Test::Ip4StandIn>(Nic->Handle(), &Nic->Mode());
    ASSERT_EQ(StandIn->Status(), EFI_SUCCESS);
    StandIn->AttachLan(*Lan, NicMac);
    // This layer loads no ARP driver, so the server's MAC has to be supplied by hand.
    StandIn->AddNeighbour(ServerIp, ServerMac);
  }
  if (HasFatalFailure()) return;
  LoadDriver(Udp4DriverEntry, u"Udp4Driver");
  LoadDriver(Dhcp4DriverEntry, u"Dhcp4Driver");
  LoadDriver(Mtftp4DriverEntry, u"Mtftp4Driver");
  if (HasFatalFailure()) return;
  // Connecting waits until every driver is loaded, so that the whole stack can bind to the NIC in
  // one pass. The service binding looked up below exists only if that reached MTFTP4.
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  // Every driver entry bound the runtime library to its own image; the test is the agent again.
  RuntimeLibInit(ImageHandle(), SystemTable());
  ASSERT_NE(Binding(gEfiMtftp4ServiceBindingProtocolGuid), nullptr);
}

void TftpWorld::TearDown() {
  for (auto It = Children.rbegin(); It != Children.rend(); ++It)
    DestroyChild(*It->first, It->second);
  Children.clear();
  Server.reset();
  Dhcp.reset();
  if (StandIn != nullptr) {
    Nic->Disconnect();
    StandIn.reset();
  }
  Nic.reset();
  for (auto It = Images.rbegin(); It != Images.rend(); ++It) {
    EXPECT_EQ(Platform().UnloadImage(*It), EFI_SUCCESS)
        << Host::Utf16ToUtf8(Platform().ImageName(*It));
  }
  Images.clear();
  // Goes after the NIC and both peers, which were constructed on a reference to it.
  Lan.reset();
  PlatformTest::TearDown();
}

EFI_SERVICE_BINDING_PROTOCOL *TftpWorld::Binding(const EFI_GUID &Guid) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  // Nic is still null if SetUp stopped early; callers then get the same null as for a protocol the
  // handle lacks.
  if (Nic == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(Nic->Handle(), &Guid, reinterpret_cast<VOID **>(&Sb)))) {
    return nullptr;
  }
  return Sb;
}

EFI_MTFTP4_PROTOCOL *TftpWorld::NewMtftp4(EFI_HANDLE *Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(gEfiMtftp4ServiceBindingProtocolGuid);
  EFI_HANDLE Child = nullptr;
  if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
  // Recorded before the protocol lookup, so TearDown destroys the child even if that lookup fails
  // and the caller receives null.
  Children.emplace_back(&gEfiMtftp4ServiceBindingProtocolGuid, Child);
  if (Handle != nullptr) *Handle = Child;
  EFI_MTFTP4_PROTOCOL *Mtftp4 = nullptr;
  gBS->HandleProtocol(Child, &gEfiMtftp4ProtocolGuid, reinterpret_cast<VOID **>(&Mtftp4));
  return Mtftp4;
}

EFI_DHCP4_PROTOCOL *TftpWorld::NewDhcp4(EFI_HANDLE *Handle) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(gEfiDhcp4ServiceBindingProtocolGuid);
  EFI_HANDLE Child = nullptr;
  if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
  Children.emplace_back(&gEfiDhcp4ServiceBindingProtocolGuid, Child);
  if (Handle != nullptr) *Handle = Child;
  EFI_DHCP4_PROTOCOL *Dhcp4 = nullptr;
  gBS->HandleProtocol(Child, &gEfiDhcp4ProtocolGuid, reinterpret_cast<VOID **>(&Dhcp4));
  return Dhcp4;
}

// Drops the record first, whatever the binding then returns, so TearDown will not destroy the same
// child twice. A handle that was never recorded is still passed to the binding.
EFI_STATUS TftpWorld::DestroyChild(const EFI_GUID &BindingGuid, EFI_HANDLE Child) {
  for (auto It = Children.begin(); It != Children.end(); ++It) {
    if (It->second == Child) {
      Children.erase(It);
      break;
    }
  }
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(BindingGuid);
  return Sb == nullptr ? EFI_NOT_FOUND : Sb->DestroyChild(Sb, Child);
}

EFI_MTFTP4_CONFIG_DATA TftpWorld::StationConfig(UINT16 TryCount, UINT16 TimeoutValue) {
  EFI_MTFTP4_CONFIG_DATA Config{};
  Config.UseDefaultSetting = FALSE;
  Config.StationIp = Efi(StationIp);
  Config.SubnetMask = Efi(Mask24);
  Config.ServerIp = Efi(ServerIp);
  Config.TryCount = TryCount;
  Config.TimeoutValue = TimeoutValue;
  return Config;
}

size_t TftpWorld::HandleCount(const EFI_GUID &Guid) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Finding no handles is reported as an error and leaves no buffer to free, hence the early zero.
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) return 0;
  gBS->FreePool(Handles);
  return Count;
}

bool TftpWorld::DatagramPathReady(std::string *Reason) {
  if (Layer() == IpLayer::StandIn) return true;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(gEfiIp4ServiceBindingProtocolGuid);
  EFI_HANDLE Child = nullptr;
  if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) {
    *Reason = "no IPv4 child could be made";
    return false;
  }
  EFI_IP4_PROTOCOL *Ip = nullptr;
  gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip));
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = ExperimentalProtocol;
  Config.TimeToLive = 64;
  Config.StationAddress = Efi(ProbeIp);
  Config.SubnetMask = Efi(Mask24);
  EFI_STATUS Status = Ip->Configure(Ip, &Config);
  bool Ready = true;
  // Only EFI_UNSUPPORTED, here or from Transmit, counts as not ready. Any other failure still
  // yields true, so the test runs and exposes it instead of being skipped.
  if (Status == EFI_UNSUPPORTED) {
    *Reason = "IPv4 Configure answers EFI_UNSUPPORTED: Trelis' datagram path has not landed";
    Ready = false;
  } else {
    int Signals = 0;
    EFI_EVENT Event = nullptr;
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Signals, &Event);
    uint8_t Byte = 0;
    EFI_IP4_TRANSMIT_DATA TxData{};
    TxData.DestinationAddress = Efi(Host::Ipv4Address::FromValue(0xFFFFFFFF));
    TxData.TotalDataLength = 1;
    TxData.FragmentCount = 1;
    TxData.FragmentTable[0] = {1, &Byte};
    EFI_IP4_COMPLETION_TOKEN Token{};
    Token.Event = Event;
    Token.Packet.TxData = &TxData;
    Status = Ip->Transmit(Ip, &Token);
    if (Status == EFI_UNSUPPORTED) {
      *Reason = "IPv4 Transmit answers EFI_UNSUPPORTED: Trelis' datagram path has not landed";
      Ready = false;
    }
    if (Status == EFI_SUCCESS) AdvanceMilliseconds(50);
    // Resetting the child aborts a transmit that is still pending. Token, TxData and Byte live on
    // this stack frame, so this must precede leaving the block, and the event is closed only after
    // time has been advanced for its notification.
    Ip->Configure(Ip, nullptr);
    AdvanceMilliseconds(20);
    gBS->CloseEvent(Event);
  }
  Sb->DestroyChild(Sb, Child);
  // The broadcast can reach the server's station too, so it is cleared before the test's own
  // traffic begins.
  Server->Station().Clear();
  if (!Ready) std::printf("[  SKIPPED ] %s\n", Reason->c_str());
  return Ready;
}

}  // namespace TftpTest
