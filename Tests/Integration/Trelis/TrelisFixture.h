// The world of the IPv4 driver tests: a host platform with a virtual LAN, one NIC, a scripted
// peer, and the MNP, ARP and IPv4 drivers loaded through their entry points and connected to
// the NIC. TearDown removes the NIC (which disconnects every driver, tearing the IPv4 service
// down through its MNP child), unloads the drivers and checks for leaks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ArpDriver.h"
#include "Ip4Impl.h"
#include "MnpDriver.h"
#include "Peer.h"
#include "PlatformTest.h"
#include "VirtualNic.h"

// Service states by name in test messages (found by argument-dependent lookup).
inline void PrintTo(Ip4ServiceState State, std::ostream *Out) {
  static const char *const Names[] = {"Unstarted", "Started", "Configured", "Destroying"};
  INTN Value = static_cast<INTN>(State);
  *Out << ((Value >= 0 && Value < 4) ? Names[Value] : "?");
}

namespace TrelisTest {

inline const Host::MacAddress NicMac = Host::MacAddress::Parse("02:00:00:00:00:01");
inline const Host::MacAddress PeerMac = Host::MacAddress::Parse("02:00:00:00:00:02");
inline const Host::Ipv4Address StationIp = Host::Ipv4Address::Parse("192.0.2.1");
inline const Host::Ipv4Address PeerIp = Host::Ipv4Address::Parse("192.0.2.2");
inline const Host::Ipv4Address SilentIp = Host::Ipv4Address::Parse("192.0.2.99");
inline constexpr UINT32 SubnetMask24 = 0xFFFFFF00;
// IP protocol number for experimentation (RFC 3692): analysers show the payload as plain data.
inline constexpr uint8_t ExperimentalProtocol = 253;

class TrelisFixture : public Host::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Options of the NIC made in SetUp.
  virtual Host::NicOptions NicSetup() const;
  // SetUp loads the IPv4 driver (and then connects the NIC) unless these say otherwise.
  virtual bool LoadTrelisInSetUp() const { return true; }
  virtual bool LoadArpInSetUp() const { return true; }

  EFI_STATUS LoadTrelis();
  // The driver binding the IPv4 image installed.
  EFI_DRIVER_BINDING_PROTOCOL *Binding();
  // The service published on Nic (the fixture's NIC when null), or null.
  Ip4Service *Service(EFI_HANDLE Nic = nullptr);
  EFI_SERVICE_BINDING_PROTOCOL *Ip4ServiceBinding(EFI_HANDLE Nic = nullptr);
  // A new EFI_IP4_PROTOCOL child of the fixture's NIC (null on failure).
  EFI_HANDLE CreateChild();
  // Stop of the IPv4 driver for the service's MNP child, with the named children.
  EFI_STATUS StopService(std::vector<EFI_HANDLE> Children = {});

  static bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);
  // Live allocations whose serial is at least Serial.
  std::vector<Host::Platform::Allocation> AllocationsSince(uint64_t Serial) const;
  void Advance(uint64_t Milliseconds) { Platform().AdvanceMilliseconds(Milliseconds); }

  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::VirtualNic> Nic;
  std::unique_ptr<Host::Peer> Remote;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  EFI_HANDLE TrelisImage = nullptr;
};

// One finished frame as a frame callback reported it.
struct FrameRecord {
  Ip4Instance *IpInstance;
  NetBuf *Packet;
  EFI_STATUS Status;
  UINT32 LinkFlag;
  EFI_TPL Tpl;
};

// Collects frame callbacks. RecordSent releases the packet it is handed back (the test does not
// touch it afterwards); RecordReceived keeps received packets for the test, which releases them.
struct FrameLog {
  std::vector<FrameRecord> Records;
  static VOID RecordSent(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus,
                         UINT32 LinkFlag, VOID *Context);
  static VOID RecordReceived(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus,
                             UINT32 LinkFlag, VOID *Context);
};

Host::MacAddress FromEfiMac(const EFI_MAC_ADDRESS &Mac);
EFI_MAC_ADDRESS ToEfiMac(const Host::MacAddress &Mac);

// A NetBuf holding Bytes after 60 bytes of head room (the caller owns it).
NetBuf *MakePacket(const std::vector<uint8_t> &Bytes);
// Bytes of a well-formed IPv4 datagram (ExperimentalProtocol) from StationIp with
// Identification Marker and PayloadBytes payload bytes of value Marker.
std::vector<uint8_t> Datagram(const Host::Ipv4Address &Destination, uint8_t Marker,
                              size_t PayloadBytes = 1);
std::vector<uint8_t> PacketBytes(NetBuf *Packet);

}  // namespace TrelisTest
