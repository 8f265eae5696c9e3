// What the network commands (`lan`, `live`) share once their NIC exists: the drivers loaded and
// connected to it, an optional link-layer station address, then the shell or a timed run.
// Host C++.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FirmwareSession.h"
#include "LanTypes.h"
#include "RunnerCommand.h"

namespace Runner {

struct ScenarioOptions {
  std::optional<Host::Ipv4Address> Station;  // an ARP child configured with this address
  bool Shell = false;                        // the firmware prompt on standard input
  uint64_t Seconds = 0;                      // without the shell: run this long (0: until a stop)
};

// Loads the device-path text driver and the network drivers, connects Nic, makes the station
// and runs the shell or the timed run. Prints what it loaded. Returns the exit status: the
// shell's, ExitSuccess after a timed run, ExitFailure when a step failed (said on stderr).
int RunNetworkScenario(FirmwareSession &Session, EFI_HANDLE Nic, const ScenarioOptions &Options);

// Parses the options every network command has (--station, --shell, --seconds); false with
// Error set for a malformed value.
bool ParseScenarioOptions(const Arguments &Args, uint64_t DefaultSeconds, ScenarioOptions &Out,
                          std::string &Error);
// MAC from --mac or Default; false with Error set when malformed or not unicast.
bool ParseMacOption(const Arguments &Args, const char *Default, Host::MacAddress &Out,
                    std::string &Error);

}  // namespace Runner
