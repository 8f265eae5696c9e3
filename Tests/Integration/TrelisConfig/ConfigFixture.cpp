/*
 * Builds, drives and dismantles the simulated network that the configuration tests run in, and
 * converts between dotted text, raw bytes and variable images. SetUp starts the platform and then
 * BuildWorld creates the LAN, NIC, server and drivers; TakeDownWorld undoes this in an order that
 * lets drivers stop before their images are unloaded. Setters and getters look the protocol up on
 * the NIC's handle at each call, so they hold no pointer across a disconnect or reset. The
 * variable is read and written directly through the runtime services, beside the protocol, which
 * lets tests compare the two.
 */
#include "ConfigFixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ArpDriver.h"
#include "HiiDriver.h"
#include "MnpDriver.h"
#include "Runtime/UefiLib.h"
#if TRELIS_CONFIG_HAVE_DHCP
#include "Dhcp4Driver.h"
#include "Udp4Driver.h"
#endif

namespace ConfigTest {

EFI_IPv4_ADDRESS Ip(std::string_view Text) {
  Host::Ipv4Address Parsed = Host::Ipv4Address::Parse(Text);
  EFI_IPv4_ADDRESS Address;
  std::memcpy(Address.Addr, Parsed.Bytes.data(), 4);
  return Address;
}

std::string Text(const EFI_IPv4_ADDRESS &Address) { return Host::Ipv4Address::From(Address.Addr).ToString(); }

std::vector<uint8_t> AddressBytes(std::initializer_list<std::string_view> Addresses) {
  std::vector<uint8_t> Bytes;
  for (std::string_view A : Addresses) {
    EFI_IPv4_ADDRESS Address = Ip(A);
    Bytes.insert(Bytes.end(), Address.Addr, Address.Addr + 4);
  }
  return Bytes;
}

// Fewer than four bytes left at the end are ignored: 10 bytes give two addresses.
std::vector<std::string> AddressTexts(const std::vector<uint8_t> &Bytes) {
  std::vector<std::string> Texts;
  for (size_t Offset = 0; Offset + 4 <= Bytes.size(); Offset += 4) {
    Texts.push_back(Host::Ipv4Address::From(Bytes.data() + Offset).ToString());
  }
  return Texts;
}

std::vector<uint8_t> ManualBytes(std::string_view Address, std::string_view Mask) {
  return AddressBytes({Address, Mask});
}

// An odd last byte counts as the low half of a word whose high half is zero.
uint16_t VariableSum(const std::vector<uint8_t> &Bytes) {
  uint32_t Sum = 0;
  for (size_t Index = 0; Index < Bytes.size(); Index += 2) {
    uint32_t Word = Bytes[Index];
    if (Index + 1 < Bytes.size()) Word |= uint32_t(Bytes[Index + 1]) << 8;
    Sum += Word;
    // Folding at each step keeps Sum within 16 bits, so one fold is enough: 0xFFFF + 0x0002 =
    // 0x10001 becomes 0x0002.
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  return uint16_t(Sum);
}

// The size is computed first, because data is placed from the end while records grow from offset
// 4. For one 4-byte policy record the size is 4 + 12 + 4 = 20 and the data lands at 16.
std::vector<uint8_t> BuildVariable(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &Records) {
  size_t Size = 4;
  for (const auto &R : Records) Size += 12 + R.second.size();
  std::vector<uint8_t> Bytes(Size, 0);
  // Only the low byte of the count is set, so an image can describe at most 255 records.
  Bytes[2] = uint8_t(Records.size());
  size_t Fill = Size;
  for (size_t Index = 0; Index < Records.size(); ++Index) {
    const auto &[Type, Data] = Records[Index];
    Fill -= Data.size();
    std::memcpy(Bytes.data() + Fill, Data.data(), Data.size());
    uint8_t *Record = Bytes.data() + 4 + 12 * Index;
    // Two bytes of the offset are written and the upper two stay zero, which limits an image to
    // offsets below 65,536.
    Record[0] = uint8_t(Fill);
    Record[1] = uint8_t(Fill >> 8);
    uint32_t DataSize = uint32_t(Data.size());
    std::memcpy(Record + 4, &DataSize, 4);
    std::memcpy(Record + 8, &Type, 4);
  }
  // Bytes 0 and 1 are still zero here, as the sum requires. For the single record {1, {1, 0, 0,
  // 0}} the sum is 0x0017 and the checksum 0xFFE8, and together they make 0xFFFF.
  uint16_t Checksum = uint16_t(~VariableSum(Bytes));
  Bytes[0] = uint8_t(Checksum);
  Bytes[1] = uint8_t(Checksum >> 8);
  return Bytes;
}

// The event keeps this object's address as its context, which is why the counter cannot be copied
// and must stay in place while the event exists.
SignalCounter::SignalCounter() {
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &Handle), EFI_SUCCESS);
}

SignalCounter::~SignalCounter() {
  if (Handle != nullptr) gBS->CloseEvent(Handle);
}

VOID EFIAPI SignalCounter::Notify(EFI_EVENT Event, VOID *Context) { static_cast<SignalCounter *>(Context)->Signals++; }

// Process id and test name keep tests that run in parallel from sharing a store. Parameterized
// tests have slashes in their names, which would be taken for directories, so "A/B.C/0" becomes
// "A_B.C_0". A file left under the same name is removed, so that the test starts without
// variables.
ConfigFixture::ConfigFixture() {
  const ::testing::TestInfo *Info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string Name = std::string(Info->test_suite_name()) + "." + Info->name();
  for (char &C : Name) {
    if (C == '/') C = '_';
  }
  StorePath =
      (std::filesystem::temp_directory_path() / ("trelis-config-" + std::to_string(getpid()) + "-" + Name + ".vars"))
          .string();
  std::filesystem::remove(StorePath);
}

Host::PlatformOptions ConfigFixture::Options() const {
  Host::PlatformOptions O;
  O.VariableStorePath = StorePath;
  return O;
}

Host::DhcpServerOptions ConfigFixture::ServerSetup() const {
  Host::DhcpServerOptions O;
  O.Mac = ServerMac;
  O.ServerIp = ServerIp;
  O.LeaseIp = LeaseIp;
  O.Router = RouterIp;
  O.DnsServers = {Host::Ipv4Address::Parse("192.0.2.53"), Host::Ipv4Address::Parse("192.0.2.54")};
  return O;
}

void ConfigFixture::SetUp() {
  PlatformTest::SetUp();
  // A fatal assertion in the base SetUp ends only that function, so it has to be asked for here
  // before the platform is used.
  if (HasFatalFailure()) return;
  BuildWorld(World());
}

// The LAN comes first because the NIC and the server are built on it. A failed assertion leaves
// the world half built, with the remaining image handles null, and TakeDownWorld copes with that.
void ConfigFixture::BuildWorld(const WorldOptions &O) {
  Lan = std::make_unique<Host::VirtualLan>(Platform());
  Host::NicOptions NicSetup;
  NicSetup.Mac = NicMac;
  Nic = std::make_unique<Host::VirtualNic>(*Lan, NicSetup);
  ASSERT_EQ(Nic->Status(), EFI_SUCCESS);
  Server = std::make_unique<Host::DhcpServerPeer>(*Lan, ServerSetup());
  ASSERT_EQ(Platform().LoadAndStart(MnpDriverEntry, u"MnpDriver", &MnpImage), EFI_SUCCESS);
  ASSERT_EQ(Platform().LoadAndStart(ArpDriverEntry, u"ArpDriver", &ArpImage), EFI_SUCCESS);
  ASSERT_EQ(Platform().LoadAndStart(HiiDriverEntry, u"HiiDriver", &HiiImage), EFI_SUCCESS);
  ASSERT_EQ(Platform().LoadAndStart(TrelisEntry, u"Trelis", &TrelisImage), EFI_SUCCESS);
#if TRELIS_CONFIG_HAVE_DHCP
  // In a build without the DHCP drivers this option has no effect.
  if (O.WithDhcpDrivers) {
    ASSERT_EQ(Platform().LoadAndStart(Udp4DriverEntry, u"Udp4Driver", &Udp4Image), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadAndStart(Dhcp4DriverEntry, u"Dhcp4Driver", &Dhcp4Image), EFI_SUCCESS);
  }
#endif
  // Connecting comes last, so that the drivers loaded above are there to be started on the NIC.
  if (O.Connect) ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
}

// The image handles go into the same members BuildWorld uses, so TakeDownWorld unloads these
// drivers too. The final Connect lets them start on a NIC that may already be connected.
EFI_STATUS ConfigFixture::LoadDhcpDrivers() {
#if TRELIS_CONFIG_HAVE_DHCP
  EFI_STATUS Status = Platform().LoadAndStart(Udp4DriverEntry, u"Udp4Driver", &Udp4Image);
  if (EFI_ERROR(Status)) return Status;
  Status = Platform().LoadAndStart(Dhcp4DriverEntry, u"Dhcp4Driver", &Dhcp4Image);
  if (EFI_ERROR(Status)) return Status;
  return Nic->Connect();
#else
  return EFI_UNSUPPORTED;
#endif
}

// May run again after a Reset or on a half-built world: pointers are tested and image handles are
// set to null once unloaded.
void ConfigFixture::TakeDownWorld() {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  // Children must be destroyed while the service binding is still installed, so this precedes the
  // removal of the NIC. If the binding is absent, there is nothing to call and the list is just
  // cleared.
  if (Nic != nullptr && !EFI_ERROR(gBS->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                                                       reinterpret_cast<VOID **>(&Sb)))) {
    for (EFI_HANDLE Child : Ip4Children) Sb->DestroyChild(Sb, Child);
  }
  Ip4Children.clear();
  Server.reset();
  Nic.reset();
  // Images are unloaded in the reverse of their load order, after the NIC's removal has stopped
  // the drivers. A failed unload is reported, but the loop goes on.
  for (EFI_HANDLE *Image : {&Dhcp4Image, &Udp4Image, &TrelisImage, &ArpImage, &MnpImage}) {
    if (*Image != nullptr) EXPECT_EQ(Platform().UnloadImage(*Image), EFI_SUCCESS);
    *Image = nullptr;
  }
  HiiImage = nullptr;  // resident: it goes with the platform
  Lan.reset();
}

void ConfigFixture::TearDown() {
  TakeDownWorld();
  PlatformTest::TearDown();
  // The store is deleted only after the base class has finished with the platform that uses it.
  std::filesystem::remove(StorePath);
}

// The leak check stands between taking down and restarting, so it sees what the old drivers left
// behind. The new world follows the argument and not World(), so Reset() connects the NIC even in
// a fixture that does not connect it at first.
void ConfigFixture::Reset(const WorldOptions &O) {
  TakeDownWorld();
  ExpectNoLeaks();
  SimulateReset();
  BuildWorld(O);
}

// A null Controller means the fixture's NIC. A null result means that no IPv4 service binding is
// installed there, which tests use to see that the service did not start.
Ip4Service *ConfigFixture::Service(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (Controller == nullptr) Controller = Nic->Handle();
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb)))) {
    return nullptr;
  }
  return Ip4ServiceFromBinding(Sb);
}

EFI_IP4_CONFIG2_PROTOCOL *ConfigFixture::Config2(EFI_HANDLE Controller) {
  EFI_IP4_CONFIG2_PROTOCOL *Protocol = nullptr;
  if (Controller == nullptr) Controller = Nic->Handle();
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Protocol)))) {
    return nullptr;
  }
  return Protocol;
}

// Needs a running service, since the result of Config2() is used unchecked; this holds for the
// other setters and Get as well. The plain UINT32 also admits values outside the policy
// enumeration.
EFI_STATUS ConfigFixture::SetPolicy(UINT32 Policy) {
  return Config2()->SetData(Config2(), Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
}

EFI_STATUS ConfigFixture::SetManual(std::string_view Address, std::string_view Mask) {
  return SetBytes(Ip4Config2DataTypeManualAddress, ManualBytes(Address, Mask));
}

EFI_STATUS ConfigFixture::SetList(EFI_IP4_CONFIG2_DATA_TYPE Type, std::initializer_list<std::string_view> List) {
  return SetBytes(Type, AddressBytes(List));
}

EFI_STATUS ConfigFixture::SetBytes(EFI_IP4_CONFIG2_DATA_TYPE Type, const std::vector<uint8_t> &Bytes) {
  return Config2()->SetData(Config2(), Type, Bytes.size(), Bytes.data());
}

// The first call, with size zero, asks for the length. Any status other than EFI_BUFFER_TOO_SMALL,
// such as EFI_NOT_FOUND for an unset item, is returned as it is with no bytes.
Item ConfigFixture::Get(EFI_IP4_CONFIG2_DATA_TYPE Type) {
  UINTN Size = 0;
  EFI_STATUS Status = Config2()->GetData(Config2(), Type, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return {Status, {}};
  std::vector<uint8_t> Data(Size);
  Status = Config2()->GetData(Config2(), Type, &Size, Data.data());
  // The size reported by the second call decides the length, and an error leaves the data empty.
  Data.resize(EFI_ERROR(Status) ? 0 : Size);
  return {Status, Data};
}

namespace {

std::string RouteText(uint32_t Subnet, uint32_t Mask, uint32_t Gateway) {
  return Host::Ipv4Address::FromValue(Subnet).ToString() + "/" + Host::Ipv4Address::FromValue(Mask).ToString() +
         " via " + Host::Ipv4Address::FromValue(Gateway).ToString();
}

}  // namespace

ConfigFixture::InterfaceView ConfigFixture::Interface() {
  Item Info = Get(Ip4Config2DataTypeInterfaceInfo);
  InterfaceView View{Info.Status, {}, {}, {}, {}};
  if (EFI_ERROR(Info.Status)) return View;
  EFI_IP4_CONFIG2_INTERFACE_INFO Head;
  // Copied out because a byte vector is not an object of this type.
  std::memcpy(&Head, Info.Data.data(), sizeof(Head));
  View.Name = Head.Name;
  View.Station = Text(Head.StationAddress);
  View.Mask = Text(Head.SubnetMask);
  for (UINT32 Index = 0; Index < Head.RouteTableSize; ++Index) {
    EFI_IP4_ROUTE_TABLE Route;
    // The routes follow the fixed part directly, so they are read from there by index and not
    // through the pointer in the structure.
    std::memcpy(&Route, Info.Data.data() + sizeof(Head) + Index * sizeof(Route), sizeof(Route));
    View.Routes.push_back(RouteText(Ip4AddressToHost(Route.SubnetAddress), Ip4AddressToHost(Route.SubnetMask),
                                    Ip4AddressToHost(Route.GatewayAddress)));
  }
  return View;
}

// Walks from the longest mask to the shortest, so subnet routes come before default routes, and
// keeps the list order among equal masks. The service must be running; a missing table gives an
// empty result.
std::vector<std::string> ConfigFixture::DefaultRoutes() {
  std::vector<std::string> Routes;
  RouteTable *Table = Service()->DefaultRouteTable;
  if (Table == nullptr) return Routes;
  for (int Length = IP4_MASK_MAX; Length >= 0; --Length) {
    // The list is circular, so the walk ends when it is back at the list head, which is not a
    // route itself.
    for (LIST_ENTRY *Link = Table->RouteLists[Length].ForwardLink; Link != &Table->RouteLists[Length];
         Link = Link->ForwardLink) {
      RouteEntry *Route = BASE_CR(Link, RouteEntry, Link);
      Routes.push_back(RouteText(Route->Destination & Route->Netmask, Route->Netmask, Route->NextHop));
    }
  }
  return Routes;
}

std::vector<uint8_t> ConfigFixture::Variable() {
  UINTN Size = 0;
  EFI_STATUS Status = gRT->GetVariable(NicVariableName, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<uint8_t> Bytes(Size);
  UINT32 Attributes = 0;
  Status = gRT->GetVariable(NicVariableName, &gEfiIp4Config2ProtocolGuid, &Attributes, &Size, Bytes.data());
  EXPECT_EQ(Status, EFI_SUCCESS);
  // Each read of an existing variable also checks that it was stored as non-volatile and without
  // runtime access.
  EXPECT_EQ(Attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);
  return Bytes;
}

// Uses the attributes that Variable() expects. By the UEFI rules, an empty Bytes deletes the
// variable.
EFI_STATUS ConfigFixture::WriteVariable(const std::vector<uint8_t> &Bytes) {
  return gRT->SetVariable(NicVariableName, &gEfiIp4Config2ProtocolGuid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes.size(), Bytes.data());
}

EFI_HANDLE ConfigFixture::CreateIp4Child(EFI_IP4_PROTOCOL **Ip4) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Child = nullptr;
  *Ip4 = nullptr;
  // The order of the conditions matters: each call uses what the one before it delivered, and the
  // first failure ends the chain.
  if (EFI_ERROR(
          gBS->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid, reinterpret_cast<VOID **>(&Sb))) ||
      EFI_ERROR(Sb->CreateChild(Sb, &Child)) ||
      EFI_ERROR(gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(Ip4)))) {
    return nullptr;
  }
  // Recorded so that TakeDownWorld can destroy the child; a test must not destroy it as well.
  Ip4Children.push_back(Child);
  return Child;
}

EFI_STATUS ConfigFixture::ConfigureDefault(EFI_IP4_PROTOCOL *Ip4) {
  // Fields not set below stay zero. With UseDefaultAddress the station address and mask come from
  // the interface's configuration.
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 253;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  return Ip4->Configure(Ip4, &Config);
}

size_t ConfigFixture::Dhcp4Children() const {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Having no such handle is reported as an error too, and counts as zero.
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiDhcp4ProtocolGuid, nullptr, &Count, &Handles))) {
    return 0;
  }
  // LocateHandleBuffer allocates the array and leaves it to the caller to free.
  gBS->FreePool(Handles);
  return Count;
}

// Done is tested before the time, so it gets a last look after the final step, and a limit of 0
// tests it once without moving the clock. Limits round up to whole steps: 250 lets 300 ms pass.
bool ConfigFixture::RunUntil(const std::function<bool()> &Done, uint64_t Milliseconds) {
  for (uint64_t Passed = 0; !Done(); Passed += 100) {
    if (Passed >= Milliseconds) return false;
    Platform().AdvanceMilliseconds(100);
  }
  return true;
}

bool ConfigFixture::WaitConfigured(uint64_t Milliseconds) {
  // The service is looked up anew at each test and must be present throughout the wait.
  return RunUntil([&] { return Service()->State == Ip4ServiceState::Configured; }, Milliseconds);
}

}  // namespace ConfigTest
