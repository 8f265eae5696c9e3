// The world of the configuration tests: a host platform whose variable store lives in a file
// (so a simulated reset keeps it), a virtual LAN with one NIC and a scripted DHCP server, and
// the MNP, ARP, HII and IPv4 drivers (with the UDP4 and DHCP4 drivers unless a test leaves them
// out) loaded through their entry points and connected to the NIC. Everything is driven
// through EFI_IP4_CONFIG2_PROTOCOL, the form's protocols and the variable. TearDown takes the
// world down (the NIC's removal stops every driver) and checks for leaks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DhcpServerPeer.h"
#include "Ip4Impl.h"
#include "PlatformTest.h"
#include "VirtualNic.h"

inline void PrintTo(Ip4ServiceState State, std::ostream *Out) {
  static const char *const Names[] = {"Unstarted", "Started", "Configured", "Destroying"};
  INTN Value = static_cast<INTN>(State);
  *Out << ((Value >= 0 && Value < 4) ? Names[Value] : "?");
}

namespace ConfigTest {

inline const Host::MacAddress NicMac = Host::MacAddress::Parse("02:00:00:00:00:01");
inline const Host::MacAddress ServerMac = Host::MacAddress::Parse("02:00:00:00:00:02");
inline const Host::Ipv4Address ServerIp = Host::Ipv4Address::Parse("192.0.2.2");
inline const Host::Ipv4Address LeaseIp = Host::Ipv4Address::Parse("192.0.2.10");
inline const Host::Ipv4Address RouterIp = Host::Ipv4Address::Parse("192.0.2.254");
// The variable of the fixture's NIC is named after its MAC.
inline constexpr char16_t NicVariableName[] = u"020000000001";

// A network-order address record from dotted text.
EFI_IPv4_ADDRESS Ip(std::string_view Text);
std::string Text(const EFI_IPv4_ADDRESS &Address);
// The bytes of a list of addresses, and back.
std::vector<uint8_t> AddressBytes(std::initializer_list<std::string_view> Addresses);
std::vector<std::string> AddressTexts(const std::vector<uint8_t> &Bytes);
// The bytes of one manual address pair.
std::vector<uint8_t> ManualBytes(std::string_view Address, std::string_view Mask);

// The 16-bit one's-complement sum the variable's checksum makes 0xFFFF (RFC 1071 arithmetic on
// little-endian words), computed here independently of the driver.
uint16_t VariableSum(const std::vector<uint8_t> &Bytes);
// A variable image with a correct checksum: the records (DataType, bytes) in the given order,
// their data filled from the end backwards.
std::vector<uint8_t> BuildVariable(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &Records);

// GetData's status and bytes.
struct Item {
  EFI_STATUS Status;
  std::vector<uint8_t> Data;
};

// Counts the signals of a notify-signal event; closes it when destroyed.
class SignalCounter {
 public:
  SignalCounter();
  ~SignalCounter();
  SignalCounter(const SignalCounter &) = delete;
  SignalCounter &operator=(const SignalCounter &) = delete;
  EFI_EVENT Event() const { return Handle; }
  int Count() const { return Signals; }

 private:
  static VOID EFIAPI Notify(EFI_EVENT Event, VOID *Context);
  EFI_EVENT Handle = nullptr;
  int Signals = 0;
};

struct WorldOptions {
  bool WithDhcpDrivers = true;  // load the UDP4 and DHCP4 drivers before connecting
  bool Connect = true;          // connect the NIC at the end
};

class ConfigFixture : public Host::PlatformTest {
 protected:
  ConfigFixture();
  Host::PlatformOptions Options() const override;
  void SetUp() override;
  void TearDown() override;

  // What SetUp builds.
  virtual WorldOptions World() const { return {}; }
  virtual Host::DhcpServerOptions ServerSetup() const;

  void BuildWorld(const WorldOptions &Options);
  void TakeDownWorld();
  // A reset: the world is taken down (no leak may remain), the platform restarts with the same
  // variable store, and the world is built again.
  void Reset(const WorldOptions &Options = {});
  // Loads the UDP4 and DHCP4 drivers now and connects the NIC again.
  EFI_STATUS LoadDhcpDrivers();

  Ip4Service *Service(EFI_HANDLE Controller = nullptr);
  EFI_IP4_CONFIG2_PROTOCOL *Config2(EFI_HANDLE Controller = nullptr);
  Config2Instance *Instance() { return &Service()->Config2; }

  EFI_STATUS SetPolicy(UINT32 Policy);
  EFI_STATUS SetManual(std::string_view Address, std::string_view Mask);
  EFI_STATUS SetList(EFI_IP4_CONFIG2_DATA_TYPE Type, std::initializer_list<std::string_view> List);
  EFI_STATUS SetBytes(EFI_IP4_CONFIG2_DATA_TYPE Type, const std::vector<uint8_t> &Bytes);
  Item Get(EFI_IP4_CONFIG2_DATA_TYPE Type);
  // The interface information with its route table read out as "subnet/mask via gateway".
  struct InterfaceView {
    EFI_STATUS Status;
    std::u16string Name;
    std::string Station;
    std::string Mask;
    std::vector<std::string> Routes;
  };
  InterfaceView Interface();
  // The routes of the service's default table (same text form).
  std::vector<std::string> DefaultRoutes();

  // The variable of the fixture's NIC (empty when there is none).
  std::vector<uint8_t> Variable();
  EFI_STATUS WriteVariable(const std::vector<uint8_t> &Bytes);

  // A new EFI_IP4_PROTOCOL child of the NIC and its protocol.
  EFI_HANDLE CreateIp4Child(EFI_IP4_PROTOCOL **Ip4);
  // Configure of a child with the default address, the experimental protocol number.
  EFI_STATUS ConfigureDefault(EFI_IP4_PROTOCOL *Ip4);
  // Handles that carry EFI_DHCP4_PROTOCOL (children of the DHCP4 service).
  size_t Dhcp4Children() const;

  // Advances the clock in 100 ms steps until Done holds or Milliseconds have passed.
  bool RunUntil(const std::function<bool()> &Done, uint64_t Milliseconds);
  // Runs until the service is Configured (or the time is up).
  bool WaitConfigured(uint64_t Milliseconds = 20000);

  std::string StorePath;
  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::VirtualNic> Nic;
  std::unique_ptr<Host::DhcpServerPeer> Server;
  std::vector<EFI_HANDLE> Ip4Children;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  EFI_HANDLE HiiImage = nullptr;
  EFI_HANDLE TrelisImage = nullptr;
  EFI_HANDLE Udp4Image = nullptr;
  EFI_HANDLE Dhcp4Image = nullptr;
};

}  // namespace ConfigTest
