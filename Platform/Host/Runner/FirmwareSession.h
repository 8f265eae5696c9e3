// One run of the host platform inside `fwhost`: the firmware, the runner's own agent image, the
// drivers it loaded, and the way time passes while the runner waits. Host C++.
//
// Virtual clock (scenarios on the virtual LAN): Idle(Ms) advances the clock by Ms at once.
// Real clock (live mode): Idle(Ms) waits in gBS->WaitForEvent on a timer, so the platform runs
// its idle hooks (NIC backends read their frames there) and fires its timers as they fall due.
// SIGINT and SIGTERM ask the session to stop; long runs poll StopRequested().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostPlatform.h"

namespace Runner {

struct SessionOptions {
  bool RealClock = false;
  std::string VariableStorePath;  // empty: variables live in memory only
  bool EchoConsole = true;        // firmware console output also goes to stdout
};

struct LoadedDriver {
  std::u16string Name;
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = EFI_NOT_STARTED;
};

class FirmwareSession {
 public:
  // Creates the platform (null, with Error set, when it cannot) and an agent image "fwhost"
  // that owns what the runner allocates. Installs the SIGINT/SIGTERM handlers.
  static std::unique_ptr<FirmwareSession> Create(const SessionOptions &Options,
                                                 std::string &Error);
  // Unloads the drivers in reverse order and destroys the platform. Objects that hold platform
  // resources (NICs, LANs, volumes) must be gone before.
  ~FirmwareSession();
  FirmwareSession(const FirmwareSession &) = delete;
  FirmwareSession &operator=(const FirmwareSession &) = delete;

  Host::Platform &Platform() { return *P; }
  EFI_BOOT_SERVICES *Bs() { return P->BootServices(); }
  EFI_HANDLE Agent() const { return AgentImage; }
  bool RealClock() const { return P->Options().RealClock; }

  // Loads a driver linked into fwhost and starts it; remembers it for unloading. Prints a line
  // when it fails. Returns the entry's status.
  EFI_STATUS LoadDriver(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name);
  const std::vector<LoadedDriver> &Drivers() const { return Loaded; }
  // Loads the network drivers that fwhost was built with: MNP, ARP, then (when their libraries
  // exist) the IPv4 driver and the drivers above it. False when MNP or ARP failed.
  bool LoadNetworkDrivers();

  // Lets the firmware run for about Milliseconds (see the header comment).
  void Idle(uint64_t Milliseconds);
  // Idles in slices of SliceMs for Seconds (0: until a stop is requested).
  void RunFor(uint64_t Seconds, uint64_t SliceMs = 10);

  static bool StopRequested();

 private:
  FirmwareSession() = default;
  Host::Platform *P = nullptr;
  EFI_HANDLE AgentImage = nullptr;
  EFI_EVENT IdleTimer = nullptr;
  std::vector<LoadedDriver> Loaded;
};

// "Success", "Not Found", ... for a status (the UEFI names), or its value in hexadecimal.
std::string StatusText(EFI_STATUS Status);

}  // namespace Runner
