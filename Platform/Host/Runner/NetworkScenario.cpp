/*
 * Turns the shared command-line options into a ScenarioOptions and a MAC address, then brings up
 * the firmware's network stack on a NIC the caller has already installed. The order of a run is
 * fixed: drivers are loaded first, the NIC is connected so that they can bind to it, and only then
 * is the optional ARP station made on top of them. A failure in loading the network drivers,
 * connecting or making the station ends the run with ExitFailure. Control then stays in the shell
 * or the timed run until it finishes.
 */
#include "NetworkScenario.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ArpStation.h"
#include "DevicePathTextDriver.h"
#include "FirmwareShell.h"

namespace Runner {

bool ParseScenarioOptions(const Arguments &Args, uint64_t DefaultSeconds, ScenarioOptions &Out,
                          std::string &Error) {
  Out.Shell = Args.Has("shell");
  Out.Seconds = DefaultSeconds;
  if (std::optional<std::string> Text = Args.Value("seconds")) {
    char *End = nullptr;
    unsigned long long Value = std::strtoull(Text->c_str(), &End, 10);
    // Both tests are needed: for an empty text strtoull leaves End on the terminating null, which
    // would pass as 0. For "10s" End stops at the 's' and the value is refused.
    if (Text->empty() || *End != '\0') {
      Error = "--seconds wants a whole number, not '" + *Text + "'";
      return false;
    }
    Out.Seconds = Value;
  }
  if (std::optional<std::string> Text = Args.Value("station")) {
    Host::Ipv4Address Address = Host::Ipv4Address::Parse(*Text);
    if (Address.Value() == 0) {
      Error = "--station wants an IPv4 address, not '" + *Text + "'";
      return false;
    }
    Out.Station = Address;
  }
  return true;
}

bool ParseMacOption(const Arguments &Args, const char *Default, Host::MacAddress &Out,
                    std::string &Error) {
  const std::string Text = Args.Value("mac").value_or(Default);
  Out = Host::MacAddress::Parse(Text);
  // An all-zero address covers text that did not parse. Multicast, which includes broadcast,
  // cannot be a station's own address.
  if (Out.IsZero() || Out.IsMulticast()) {
    Error = "--mac wants a unicast MAC address, not '" + Text + "'";
    return false;
  }
  return true;
}

int RunNetworkScenario(FirmwareSession &Session, EFI_HANDLE Nic, const ScenarioOptions &Options) {
  Session.LoadDriver(DevicePathTextDriverEntry, u"DevicePathText");
  if (!Session.LoadNetworkDrivers()) return ExitFailure;
  std::printf("drivers:");
  for (const LoadedDriver &Driver : Session.Drivers()) {
    std::printf(" %s", Host::Utf16ToUtf8(Driver.Name).c_str());
  }
  std::printf("\n");
  // The final TRUE makes the connection recursive, so drivers also bind to the child handles that
  // lower drivers create.
  EFI_STATUS Status = Session.Bs()->ConnectController(Nic, nullptr, nullptr, TRUE);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "fwhost: connecting the NIC failed: %s\n", StatusText(Status).c_str());
    return ExitFailure;
  }
  // Declared outside the if because the shell keeps a raw pointer to it; it has to live until Run
  // returns. It stays null without --station.
  std::unique_ptr<ArpStation> Station;
  if (Options.Station) {
    Station = std::make_unique<ArpStation>(Session, Nic, *Options.Station);
    if (EFI_ERROR(Station->Status())) {
      std::fprintf(stderr, "fwhost: station %s: %s\n", Options.Station->ToString().c_str(),
                   StatusText(Station->Status()).c_str());
      return ExitFailure;
    }
    std::printf("station %s answers ARP\n", Options.Station->ToString().c_str());
  }
  // Stdout is block buffered when it goes to a pipe or a file. Flushing here makes the startup
  // lines visible before a wait that may be long.
  std::fflush(stdout);
  if (Options.Shell) {
    FirmwareShell Shell(Session, {.Nic = Nic, .Station = Station.get()});
    return Shell.Run(STDIN_FILENO);
  }
  Session.RunFor(Options.Seconds);
  return ExitSuccess;
}

}  // namespace Runner
