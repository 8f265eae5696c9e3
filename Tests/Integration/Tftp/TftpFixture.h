// The world of the TFTP tests: a host platform with a virtual LAN, the scripted TFTP server and
// DHCP server on it, and the network drivers loaded through their entry points: UDP4 and MTFTP4
// (and DHCP4) on a NIC, over either the firmware's whole stack (MNP, ARP and Trelis) or the IPv4
// stand-in on the NIC's handle, bridged onto the LAN for the NIC's MAC (it delivers unfragmented
// datagrams only). TearDown destroys
// the children the helpers made, takes the drivers off the controller, unloads them and checks
// for leaks.
//
// Tests that move datagrams over Trelis first ask an IPv4 child whether the datagram path
// answers, and are skipped with the reason printed while it does not.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DhcpServerPeer.h"
#include "Ip4StandIn.h"
#include "Mtftp4Driver.h"
#include "PlatformTest.h"
#include "Protocol/Dhcp4.h"
#include "Protocol/Mtftp4.h"
#include "Protocol/ServiceBinding.h"
#include "TftpServerPeer.h"
#include "VirtualNic.h"

namespace TftpTest {

inline const Host::MacAddress NicMac = Host::MacAddress::Parse("02:00:00:00:10:01");
inline const Host::MacAddress ServerMac = Host::MacAddress::Parse("02:00:00:00:10:02");
inline const Host::MacAddress DhcpMac = Host::MacAddress::Parse("02:00:00:00:10:fe");
inline const Host::Ipv4Address StationIp = Host::Ipv4Address::Parse("192.0.2.10");
inline const Host::Ipv4Address ServerIp = Host::Ipv4Address::Parse("192.0.2.2");
inline const Host::Ipv4Address DhcpIp = Host::Ipv4Address::Parse("192.0.2.254");
inline const Host::Ipv4Address RouterIp = Host::Ipv4Address::Parse("192.0.2.1");
inline const Host::Ipv4Address LeaseIp = Host::Ipv4Address::Parse("192.0.2.20");
inline const Host::Ipv4Address Mask24 = Host::Ipv4Address::Parse("255.255.255.0");

EFI_IPv4_ADDRESS Efi(const Host::Ipv4Address &Address);
// Bytes 0..Size-1 of a pattern that differs from block to block (a misplaced block shows).
std::vector<uint8_t> FileBytes(size_t Size, uint8_t Seed = 1);

enum class IpLayer { Trelis, StandIn };
std::string LayerName(const testing::TestParamInfo<IpLayer> &Info);

class TftpWorld : public Host::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual IpLayer Layer() const { return IpLayer::Trelis; }
  virtual Host::TftpServerOptions ServerSetup() const;

  EFI_SERVICE_BINDING_PROTOCOL *Binding(const EFI_GUID &Guid);
  // A new MTFTP4 child (destroyed by TearDown unless the test destroys it first).
  EFI_MTFTP4_PROTOCOL *NewMtftp4(EFI_HANDLE *Handle = nullptr);
  EFI_DHCP4_PROTOCOL *NewDhcp4(EFI_HANDLE *Handle = nullptr);
  EFI_STATUS DestroyChild(const EFI_GUID &BindingGuid, EFI_HANDLE Child);
  // An MTFTP4 configuration with the explicit station address StationIp/24 and the server.
  static EFI_MTFTP4_CONFIG_DATA StationConfig(UINT16 TryCount = 3, UINT16 TimeoutValue = 2);
  // Handles that carry Guid now.
  static size_t HandleCount(const EFI_GUID &Guid);

  // TRUE when the IPv4 layer moves datagrams; over Trelis it is asked (see the file comment).
  bool DatagramPathReady(std::string *Reason);

  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::VirtualNic> Nic;
  std::unique_ptr<Udp4Test::Ip4StandIn> StandIn;  // stand-in layer only
  std::unique_ptr<Host::TftpServerPeer> Server;
  std::unique_ptr<Host::DhcpServerPeer> Dhcp;

 private:
  void LoadDriver(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name);

  std::vector<EFI_HANDLE> Images;
  std::vector<std::pair<const EFI_GUID *, EFI_HANDLE>> Children;
};

#define REQUIRE_DATAGRAM_PATH()                              \
  do {                                                       \
    std::string Reason;                                      \
    if (!DatagramPathReady(&Reason)) GTEST_SKIP() << Reason; \
  } while (0)

}  // namespace TftpTest
