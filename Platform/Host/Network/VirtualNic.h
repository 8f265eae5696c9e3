// A network controller of the host platform on a VirtualLan: a handle carrying
// EFI_SIMPLE_NETWORK_PROTOCOL and a device path. Host C++.
//
// The SNP, its device path and its behaviour are those of SnpCore.h (shared with TapNic.h).
//
// Transmit hands the frame to the LAN at once (it is delivered at the next round); its buffer
// comes back through GetStatus. While media is absent transmitted frames are dropped (the
// buffer still comes back) and nothing is received.
//
// Typical use in a test:
//   Host::VirtualLan Lan(Platform());
//   Host::VirtualNic Nic(Lan, {.Mac = Host::MacAddress::Parse("02:00:00:00:00:01")});
//   gBS->ConnectController(Nic.Handle(), nullptr, nullptr, TRUE);
//   ...
//   (the NIC's destructor disconnects the drivers from the handle and removes it)
#pragma once

#include <cstdint>

#include "LanTypes.h"
#include "Protocol/SimpleNetwork.h"
#include "SnpCore.h"
#include "VirtualLan.h"

namespace Host {

class VirtualNic {
 public:
  // Installs the SNP and the device path on a new handle. Check Status() for the outcome.
  VirtualNic(VirtualLan &Lan, const NicOptions &Options);
  // Disconnects every driver from the handle, uninstalls the protocols and leaves the LAN.
  ~VirtualNic();
  VirtualNic(const VirtualNic &) = delete;
  VirtualNic &operator=(const VirtualNic &) = delete;

  EFI_STATUS Status() const { return Core.Status(); }
  EFI_HANDLE Handle() const { return Core.Handle(); }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp() { return Core.Snp(); }
  const EFI_SIMPLE_NETWORK_MODE &Mode() const { return Core.Mode(); }
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const { return Core.DevicePath(); }
  MacAddress Mac() const { return Core.Mac(); }

  // Switches the link; the SNP mode shows the new state at once.
  void SetMediaPresent(bool Present) { Core.SetMediaPresent(Present); }
  bool MediaPresent() const { return Core.MediaPresent(); }

  // gBS->ConnectController / DisconnectController on the handle.
  EFI_STATUS Connect(bool Recursive = true) { return Core.Connect(Recursive); }
  EFI_STATUS Disconnect() { return Core.Disconnect(); }

  // Counters beyond EFI_NETWORK_STATISTICS: why received frames were not queued.
  using DropCounters = NicDropCounters;
  const DropCounters &Drops() const { return Core.Drops(); }
  const EFI_NETWORK_STATISTICS &Statistics() const { return Core.Statistics(); }
  size_t ReceiveQueueLength() const { return Core.ReceiveQueueLength(); }

 private:
  VirtualLan &Lan;
  uint64_t PortId = 0;
  SnpCore Core;
};

}  // namespace Host
