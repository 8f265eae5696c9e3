// `fwhost lan`: the firmware on the virtual LAN (virtual clock) with one NIC, MNP and ARP (and
// the drivers above them that are built), optionally a scripted neighbour and a capture.
#include <cstdio>
#include <memory>

#include "NetworkScenario.h"
#include "Peer.h"
#include "VirtualNic.h"

namespace Runner {
namespace {

// The first byte 02 marks a locally administered unicast address. The last byte differs from the
// NIC's default 02:00:00:00:00:01, so the two hosts on the segment can be told apart in a capture.
const Host::MacAddress NeighbourMac = Host::MacAddress::Parse("02:00:00:00:00:fe");

int Lan(const Arguments &Args) {
  ScenarioOptions Scenario;
  Host::MacAddress Mac;
  std::string Error;
  // Without --seconds the run lasts 1 virtual second, unlike `live`, which passes 0 and runs until
  // a stop.
  if (!ParseScenarioOptions(Args, 1, Scenario, Error) ||
      !ParseMacOption(Args, "02:00:00:00:00:01", Mac, Error)) {
    std::fprintf(stderr, "fwhost lan: %s\n", Error.c_str());
    return ExitUsage;
  }
  std::optional<Host::Ipv4Address> NeighbourIp;
  if (std::optional<std::string> Text = Args.Value("neighbour")) {
    NeighbourIp = Host::Ipv4Address::Parse(*Text);
    if (NeighbourIp->Value() == 0) {
      std::fprintf(stderr, "fwhost lan: --neighbour wants an IPv4 address, not '%s'\n",
                   Text->c_str());
      return ExitUsage;
    }
  }
  std::unique_ptr<FirmwareSession> Session = FirmwareSession::Create({}, Error);
  if (!Session) {
    std::fprintf(stderr, "fwhost lan: %s\n", Error.c_str());
    return ExitFailure;
  }
  // Declared outside the block because the block's end destroys Neighbour, Nic and Segment, in
  // that order, while Session and its platform still exist.
  int Status = ExitFailure;
  {
    Host::VirtualLan Segment(Session->Platform());
    // The capture starts before the NIC and the neighbour join the segment, so the file also holds
    // the frames sent while the drivers connect.
    if (std::optional<std::string> Path = Args.Value("pcap");
        Path && !Segment.StartCapture(*Path)) {
      std::fprintf(stderr, "fwhost lan: cannot write the capture %s\n", Path->c_str());
      return ExitFailure;
    }
    Host::VirtualNic Nic(Segment, Host::NicOptions{.Mac = Mac});
    if (EFI_ERROR(Nic.Status())) {
      std::fprintf(stderr, "fwhost lan: the NIC could not be installed: %s\n",
                   StatusText(Nic.Status()).c_str());
      return ExitFailure;
    }
    std::unique_ptr<Host::Peer> Neighbour;
    if (NeighbourIp) {
      // The neighbour is in place before the scenario starts, because the scenario does not return
      // until the shell or the timed run is over.
      Neighbour = std::make_unique<Host::Peer>(Segment, NeighbourMac);
      Neighbour->AnswerArp(*NeighbourIp);
      std::printf("neighbour %s at %s answers ARP\n", NeighbourIp->ToString().c_str(),
                  NeighbourMac.ToString().c_str());
    }
    std::printf("virtual LAN: NIC %s\n", Mac.ToString().c_str());
    Status = RunNetworkScenario(*Session, Nic.Handle(), Scenario);
    // Segment keeps the count, so it has to be read before the block ends.
    std::printf("frames carried: %llu\n",
                static_cast<unsigned long long>(Segment.FramesCarried()));
  }
  return Status;
}

const bool Registered = RegisterCommand(
    {.Name = "lan",
     .Summary = "runs the firmware on the virtual LAN (virtual clock) with one NIC, MNP and ARP",
     .PositionalUsage = "",
     .Options = {{"pcap", "FILE", "capture every frame on the LAN into FILE"},
                 {"mac", "MAC", "the NIC's address (02:00:00:00:00:01)"},
                 {"station", "IP", "configure an ARP child with this address"},
                 {"neighbour", "IP", "a scripted host on the LAN that answers ARP for IP"},
                 {"seconds", "N", "without --shell: virtual seconds to run (1)"},
                 {"shell", nullptr, "read firmware commands from standard input"}},
     .Run = Lan});

}  // namespace
}  // namespace Runner
