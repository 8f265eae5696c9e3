// The world of the link-driver tests: a host platform with a virtual LAN, one NIC, a scripted
// peer, and the MNP and ARP drivers loaded through their entry points and connected to the NIC.
// Children made through the helpers are destroyed by TearDown, which then removes the NIC
// (disconnecting the drivers), unloads the drivers and checks for leaks.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ArpDriver.h"
#include "MnpDriver.h"
#include "Peer.h"
#include "PlatformTest.h"
#include "Protocol/Arp.h"
#include "Protocol/Dpc.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/UefiLib.h"
#include "VirtualNic.h"

namespace LinkTest {

inline const Host::MacAddress NicMac = Host::MacAddress::Parse("02:00:00:00:00:01");
inline const Host::MacAddress PeerMac = Host::MacAddress::Parse("02:00:00:00:00:02");
inline const Host::MacAddress OtherMac = Host::MacAddress::Parse("02:00:00:00:00:03");
inline const Host::Ipv4Address StationIp = Host::Ipv4Address::Parse("192.0.2.1");
inline const Host::Ipv4Address PeerIp = Host::Ipv4Address::Parse("192.0.2.2");
inline const Host::Ipv4Address SilentIp = Host::Ipv4Address::Parse("192.0.2.99");
// IEEE 802 local experimental EtherType: nothing else on the LAN uses it.
inline constexpr uint16_t TestEtherType = 0x88B5;

// Records what a completion event saw: how often it was signalled, at which TPL its notify
// ran, and whether the deferred procedure the notify queued (at TPL_CALLBACK) has run.
struct Completion {
  EFI_EVENT Event = nullptr;
  int Signals = 0;
  EFI_TPL NotifyTpl = 0;
  int DpcRuns = 0;
};

class LinkDriversTest : public Host::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // NIC options for SetUp; override to change MTU, VLAN, queue sizes.
  virtual Host::NicOptions NicSetup() const;

  // SetUp loads both drivers and connects the NIC unless this says otherwise.
  virtual bool ConnectInSetUp() const { return true; }
  // Whether LoadDrivers loads the ARP driver as well as MNP.
  virtual bool LoadArp() const { return true; }
  void LoadDrivers();

  // A new MNP child of the NIC (destroyed by TearDown unless the test destroys it).
  EFI_MANAGED_NETWORK_PROTOCOL *NewMnpChild(EFI_HANDLE *Handle = nullptr);
  // A new ARP child, configured for Station unless Configure is false.
  EFI_ARP_PROTOCOL *NewArpChild(const Host::Ipv4Address &Station = StationIp,
                                bool Configure = true, EFI_HANDLE *Handle = nullptr,
                                UINT32 RetryCount = 0, UINT32 RetryTimeOut = 0,
                                UINT32 EntryTimeOut = 0);
  EFI_STATUS DestroyMnpChild(EFI_HANDLE Handle);
  EFI_STATUS DestroyArpChild(EFI_HANDLE Handle);

  // A completion record with a notify-signal event at Tpl that counts into it and queues a
  // DPC. The fixture owns both until TearDown, so late signals never reach a dead record.
  Completion &NewCompletion(EFI_TPL Tpl = TPL_NOTIFY);

  // The MNP configuration most tests use: TestEtherType, unicast and broadcast receive.
  static EFI_MANAGED_NETWORK_CONFIG_DATA TestConfig();

  void Advance(uint64_t Milliseconds) { Platform().AdvanceMilliseconds(Milliseconds); }
  MNP_STATISTICS Stats(EFI_MANAGED_NETWORK_PROTOCOL *Mnp);

  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::VirtualNic> Nic;
  std::unique_ptr<Host::Peer> Remote;
  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;

 private:
  std::vector<EFI_HANDLE> MnpChildren;
  std::vector<EFI_HANDLE> ArpChildren;
  std::vector<std::unique_ptr<Completion>> Completions;
};

// Bytes of an EFI_MAC_ADDRESS / EFI_IPv4_ADDRESS for a Host address.
EFI_MAC_ADDRESS ToEfi(const Host::MacAddress &Mac);
EFI_IPv4_ADDRESS ToEfi(const Host::Ipv4Address &Ip);
Host::MacAddress FromEfi(const EFI_MAC_ADDRESS &Mac);
// Runs a shell command (which must end by itself) and returns what it printed on stdout.
std::string RunCommand(const std::string &Command);
// True when tshark can be run.
bool HaveTshark();

// A test frame from Source to Destination with EtherType Type and Payload.
Host::Frame TestFrame(const Host::MacAddress &Destination, const Host::MacAddress &Source,
                      std::vector<uint8_t> Payload, uint16_t Type = TestEtherType);

}  // namespace LinkTest
