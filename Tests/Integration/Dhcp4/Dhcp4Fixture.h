// The world of the DHCP4 driver tests: a host platform with a virtual LAN, a NIC whose IPv4
// service is the stand-in bridged onto the LAN, the scripted DHCP server, and the UDP4 and DHCP4
// drivers loaded through their entry points and connected to the NIC. Children made through the
// helpers are destroyed by TearDown, which then removes the IPv4 service (the drivers above go
// with it), the NIC and the drivers, and checks for leaks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Dhcp4Driver.h"
#include "DhcpServerPeer.h"
#include "Ip4StandIn.h"
#include "PlatformTest.h"
#include "Protocol/Dhcp4.h"
#include "Protocol/ServiceBinding.h"
#include "Udp4Driver.h"
#include "VirtualNic.h"

namespace Dhcp4Test {

inline const Host::MacAddress ClientMac = Host::MacAddress::Parse("02:00:00:00:00:01");
inline const Host::MacAddress ServerMac = Host::MacAddress::Parse("02:00:00:00:00:fe");
inline const Host::Ipv4Address ServerIp = Host::Ipv4Address::Parse("192.0.2.254");
inline const Host::Ipv4Address LeaseIp = Host::Ipv4Address::Parse("192.0.2.10");
inline const Host::Ipv4Address RouterIp = Host::Ipv4Address::Parse("192.0.2.1");
inline const Host::Ipv4Address Dns1 = Host::Ipv4Address::Parse("198.51.100.53");
inline const Host::Ipv4Address Dns2 = Host::Ipv4Address::Parse("198.51.100.54");

EFI_IPv4_ADDRESS Efi(const Host::Ipv4Address &Address);
Host::Ipv4Address FromEfi(const EFI_IPv4_ADDRESS &Address);

// An event that counts its signals (notify at TPL_CALLBACK).
struct Signalled {
  EFI_EVENT Event = nullptr;
  int Count = 0;
};

// A DHCP4 configuration that owns the tables and options it points at.
struct ClientConfig {
  std::vector<UINT32> DiscoverTimeouts;  // empty: DiscoverTryCount 0 (defaults)
  std::vector<UINT32> RequestTimeouts;
  Host::Ipv4Address ClientAddress;
  std::vector<std::vector<uint8_t>> Options;  // each: code, length, data
  EFI_DHCP4_CALLBACK Callback = nullptr;
  VOID *Context = nullptr;

  // The UEFI record; valid while this object lives and is not changed.
  const EFI_DHCP4_CONFIG_DATA *Data();

 private:
  EFI_DHCP4_CONFIG_DATA Record{};
  std::vector<EFI_DHCP4_PACKET_OPTION *> List;
};

// The parameter request list option (code 55) asking for Codes.
std::vector<uint8_t> RequestList(std::vector<uint8_t> Codes);

class Dhcp4Fixture : public Host::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The lease the server hands out; override to change it before the drivers start.
  virtual Host::DhcpServerOptions ServerSetup() const;

  EFI_SERVICE_BINDING_PROTOCOL *Binding(EFI_HANDLE Controller = nullptr);
  // A new DHCP4 child of the NIC (destroyed by TearDown unless the test destroys it).
  EFI_DHCP4_PROTOCOL *NewChild(EFI_HANDLE *Handle = nullptr);
  EFI_STATUS DestroyChild(EFI_HANDLE Child);
  // An event owned by the fixture until TearDown.
  Signalled &NewEvent();
  // Advances the clock in ticks until Done is signalled, for at most Seconds.
  bool WaitFor(const Signalled &Done, uint64_t Seconds);

  EFI_DHCP4_MODE_DATA Mode(EFI_DHCP4_PROTOCOL *Dhcp4);
  DHCP4_STATISTICS Stats(EFI_DHCP4_PROTOCOL *Dhcp4);
  // Every option Parse reports for Packet, as (code, data).
  Host::DhcpOptionList ParseAll(EFI_DHCP4_PROTOCOL *Dhcp4, EFI_DHCP4_PACKET *Packet);
  // The messages of Type the server saw.
  std::vector<Host::DhcpServerPeer::Seen> SeenOf(uint8_t Type) const;

  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::VirtualNic> Nic;
  std::unique_ptr<Udp4Test::Ip4StandIn> Ip;
  std::unique_ptr<Host::DhcpServerPeer> Server;
  EFI_HANDLE UdpImage = nullptr;
  EFI_HANDLE DhcpImage = nullptr;

 private:
  std::vector<EFI_HANDLE> Children;
  std::vector<std::unique_ptr<Signalled>> Events;
};

}  // namespace Dhcp4Test
