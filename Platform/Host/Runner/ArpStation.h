// A station address on a NIC at the link layer: an ARP child (EFI_ARP_PROTOCOL) configured with
// an IPv4 address, so that the ARP driver answers requests for it and can resolve neighbours.
// Used by the runner while no IPv4 driver owns the address. Host C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FirmwareSession.h"
#include "LanTypes.h"
#include "Protocol/Arp.h"

namespace Runner {

class ArpStation {
 public:
  // Creates the child on Nic (which must carry the ARP service binding: connect first) and
  // configures it with Station. Check Status(): EFI_SUCCESS, EFI_UNSUPPORTED (no ARP service on
  // Nic), or the error of CreateChild / Configure (nothing is left behind).
  ArpStation(FirmwareSession &Session, EFI_HANDLE Nic, const Host::Ipv4Address &Station);
  // Destroys the child.
  ~ArpStation();
  ArpStation(const ArpStation &) = delete;
  ArpStation &operator=(const ArpStation &) = delete;

  EFI_STATUS Status() const { return State; }
  const Host::Ipv4Address &Address() const { return Station; }

  // Resolves Target, letting the firmware run up to LimitMs. The MAC, or nullopt (with *Why
  // set when not null) when the driver gave up, the limit passed or the request failed.
  std::optional<Host::MacAddress> Resolve(const Host::Ipv4Address &Target, uint64_t LimitMs,
                                          std::string *Why = nullptr);

 private:
  FirmwareSession &Session;
  EFI_HANDLE Controller;
  Host::Ipv4Address Station;
  EFI_STATUS State = EFI_NOT_STARTED;
  EFI_HANDLE Child = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
};

}  // namespace Runner
