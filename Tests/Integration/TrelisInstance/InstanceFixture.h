// The world of the EFI_IP4_PROTOCOL instance tests: the IPv4 driver connected to one NIC on a
// virtual LAN with a scripted peer (which answers ARP for PeerIp), children made through the
// service binding, tokens whose events count their signals, and the clock advanced one service
// tick (one second) at a time. TearDown gives back every received datagram still held, destroys
// the children the test made and closes its events before the leak check.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "TrelisFixture.h"

namespace TrelisTest {

inline const Host::Ipv4Address RouterIp = Host::Ipv4Address::Parse("192.0.2.254");
inline const Host::MacAddress RouterMac = Host::MacAddress::Parse("02:00:00:00:00:fe");
inline const Host::Ipv4Address FarIp = Host::Ipv4Address::Parse("198.51.100.7");

// An event (EVT_NOTIFY_SIGNAL at TPL_CALLBACK) that counts how often its notify ran.
struct SignalCounter {
  EFI_EVENT Event = nullptr;
  int Count = 0;
};

// A transmit token with its transmit data and the caller's fragment buffers. Build() lays the
// record out after the fields are set; the record (and its fragment table) stays valid while
// the object lives.
struct Transmission {
  Host::Ipv4Address Destination;
  std::vector<std::vector<uint8_t>> Fragments;
  std::vector<uint8_t> Options;
  std::optional<EFI_IP4_OVERRIDE_DATA> Override;
  std::optional<UINT32> TotalOverride;  // a TotalDataLength that differs from the fragments

  EFI_IP4_COMPLETION_TOKEN Token{};
  std::vector<uint64_t> Storage;  // EFI_IP4_TRANSMIT_DATA and its fragment table, aligned

  EFI_IP4_TRANSMIT_DATA *Data() {
    return reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(Storage.data());
  }
  EFI_IP4_COMPLETION_TOKEN *Build(EFI_EVENT Event);
};

// A payload of Length bytes counting up from Seed.
std::vector<uint8_t> Pattern(size_t Length, uint8_t Seed = 0);

// The override record for the given fields (addresses as host-order values).
EFI_IP4_OVERRIDE_DATA MakeOverride(UINT32 Source, UINT32 Gateway, uint8_t Protocol,
                                   bool DoNotFragment = false);

// The datagram the fragments make, reassembled as a receiving host would; nullopt unless they
// are exactly one complete datagram (same identification, valid checksums, contiguous, only
// the last without more-fragments).
std::optional<Host::Ipv4Packet> ReassembleAtPeer(std::vector<Host::Ipv4Packet> Fragments);

// The bytes a completed receive token carries, its fragments joined.
std::vector<uint8_t> ReceivedBytes(const EFI_IP4_RECEIVE_DATA *RxData);

class InstanceTest : public TrelisFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new child; its EFI_IP4_PROTOCOL, and its handle in *Handle when that is not null. Null
  // when creation failed. The fixture destroys it in TearDown unless the test did.
  EFI_IP4_PROTOCOL *NewInstance(EFI_HANDLE *Handle = nullptr);
  EFI_STATUS DestroyInstance(EFI_IP4_PROTOCOL *Ip4);
  static Ip4Instance *InstanceOf(EFI_IP4_PROTOCOL *Ip4) { return Ip4InstanceFromProtocol(Ip4); }

  // An explicit-address configuration (StationIp/24 unless given) for Protocol, with a
  // receive timeout of 0 (never drop) and TTL 64.
  static EFI_IP4_CONFIG_DATA StationConfig(Host::Ipv4Address Address = StationIp,
                                           UINT32 Mask = SubnetMask24,
                                           uint8_t Protocol = ExperimentalProtocol);
  // The same on the default address.
  static EFI_IP4_CONFIG_DATA DefaultAddressConfig(uint8_t Protocol = ExperimentalProtocol);
  // A new child configured with Config (EFI_SUCCESS expected); null on failure.
  EFI_IP4_PROTOCOL *ConfiguredInstance(const EFI_IP4_CONFIG_DATA &Config = StationConfig());

  // Installs Address/Mask as the service's default address (with its on-link route), as the
  // address configuration does for a static address or a DHCP lease.
  void InstallDefaultAddress(Host::Ipv4Address Address = StationIp, UINT32 Mask = SubnetMask24);

  SignalCounter *NewCounter();
  // Advances the clock by Count service ticks, one at a time.
  void Ticks(unsigned Count);
  // Lets frames already on the LAN be delivered and their completions run.
  void Settle() { Advance(100); }

  // A received datagram the test holds: recycled in TearDown unless Recycle() was called.
  void Hold(EFI_IP4_RECEIVE_DATA *RxData) { Held.push_back(RxData); }
  void Recycle(EFI_IP4_RECEIVE_DATA *RxData);

  // An IPv4 packet from the peer to StationIp.
  static Host::Ipv4Packet FromPeer(uint8_t Protocol, std::vector<uint8_t> Payload,
                                   Host::Ipv4Address Destination = StationIp);
  void SendFromPeer(const Host::Ipv4Packet &Packet, const Host::MacAddress &To = NicMac) {
    Remote->Send(Host::BuildIpv4Frame(To, PeerMac, Packet));
  }
  // The IPv4 packets queued at the peer that match Match, oldest first (taken off the queue).
  std::vector<Host::Ipv4Packet> TakeIpv4(const Host::FramePredicate &Match);

 private:
  std::vector<EFI_HANDLE> Children;
  std::deque<SignalCounter> Counters;
  std::vector<EFI_IP4_RECEIVE_DATA *> Held;
};

}  // namespace TrelisTest
