// `fwhost live`: the firmware in live mode (real clock) on a Linux TAP device, with MNP and ARP
// (and the drivers above them that are built). Run it where the TAP lives, for example inside
// a network namespace: `ip netns exec NS fwhost live --tap fwtap0 --station 192.0.2.2 --shell`.
#include <cstdio>
#include <memory>

#include "NetworkScenario.h"
#include "TapNic.h"

namespace Runner {
namespace {

int Live(const Arguments &Args) {
  ScenarioOptions Scenario;
  Host::MacAddress Mac;
  std::string Error;
  std::optional<std::string> Tap = Args.Value("tap");
  if (!Tap) {
    std::fprintf(stderr, "fwhost live: --tap NAME is required\n");
    return ExitUsage;
  }
  if (!ParseScenarioOptions(Args, 0, Scenario, Error) ||
      !ParseMacOption(Args, "02:00:00:00:00:02", Mac, Error)) {
    std::fprintf(stderr, "fwhost live: %s\n", Error.c_str());
    return ExitUsage;
  }
  SessionOptions Options;
  Options.RealClock = true;
  Options.VariableStorePath = Args.Value("vars").value_or("");
  std::unique_ptr<FirmwareSession> Session = FirmwareSession::Create(Options, Error);
  if (!Session) {
    std::fprintf(stderr, "fwhost live: %s\n", Error.c_str());
    return ExitFailure;
  }
  Host::TapNic Nic(Session->Platform(), *Tap, Host::NicOptions{.Mac = Mac});
  if (EFI_ERROR(Nic.Status())) {
    std::fprintf(stderr, "fwhost live: %s (%s)\n", Nic.Error().c_str(),
                 StatusText(Nic.Status()).c_str());
    return ExitFailure;
  }
  if (std::optional<std::string> Path = Args.Value("pcap"); Path && !Nic.StartCapture(*Path)) {
    std::fprintf(stderr, "fwhost live: cannot write the capture %s\n", Path->c_str());
    return ExitFailure;
  }
  std::printf("live: NIC %s on TAP %s\n", Mac.ToString().c_str(), Tap->c_str());
  const int Status = RunNetworkScenario(*Session, Nic.Handle(), Scenario);
  std::printf("TAP frames read %llu, written %llu\n",
              static_cast<unsigned long long>(Nic.Counters().FramesRead),
              static_cast<unsigned long long>(Nic.Counters().FramesWritten));
  return Status;
}

const bool Registered = RegisterCommand(
    {.Name = "live",
     .Summary = "runs the firmware in live mode (real clock) on an existing Linux TAP device",
     .PositionalUsage = "",
     .Options = {{"tap", "NAME", "the TAP device (required; made with `ip tuntap add mode tap`)"},
                 {"mac", "MAC", "the NIC's address (02:00:00:00:00:02)"},
                 {"pcap", "FILE", "capture every frame read from or written to the TAP"},
                 {"station", "IP", "configure an ARP child with this address"},
                 {"vars", "FILE", "keep non-volatile variables in FILE across runs"},
                 {"seconds", "N", "without --shell: seconds to run (0: until SIGINT/SIGTERM)"},
                 {"shell", nullptr, "read firmware commands from standard input"}},
     .Run = Live});

}  // namespace
}  // namespace Runner
