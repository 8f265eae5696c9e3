// Shell command `arp`: resolves a neighbour through the runner's link-layer station address
// (EFI_ARP_PROTOCOL).
#include <cstring>
#include <string>
#include <vector>

#include "ArpStation.h"
#include "FirmwareShell.h"

namespace Runner {
namespace {

// Upper bound on one lookup, so an address that nobody answers for gives the prompt back.
constexpr uint64_t ResolveLimitMs = 5000;

bool Arp(FirmwareShell &Shell, const std::vector<std::string> &Words) {
  ArpStation *Station = Shell.Network().Station;
  // Station is null when fwhost ran without --station. The null test has to come first because
  // Status is called through the pointer.
  if (Station == nullptr || EFI_ERROR(Station->Status())) {
    Shell.Print("arp: no link-layer station address (start fwhost with --station IP)\n");
    return false;
  }
  // Words holds only the arguments, without the command's name, so exactly one word is the
  // address.
  if (Words.size() != 1) {
    Shell.Print("usage: arp IP\n");
    return false;
  }
  const Host::Ipv4Address Target = Host::Ipv4Address::Parse(Words[0]);
  if (Target.Value() == 0) {
    Shell.Print("arp: '%s' is not an IPv4 address\n", Words[0].c_str());
    return false;
  }
  std::string Why;
  // Resolve gives no value on failure and leaves the reason in Why, which is printed instead of a
  // MAC address.
  std::optional<Host::MacAddress> Mac = Station->Resolve(Target, ResolveLimitMs, &Why);
  if (!Mac) {
    Shell.Print("arp: %s: %s\n", Target.ToString().c_str(), Why.c_str());
    return false;
  }
  Shell.Print("%s is at %s\n", Target.ToString().c_str(), Mac->ToString().c_str());
  return true;
}

const bool Registered = RegisterShellCommand(
    {.Name = "arp", .Arguments = "IP",
     .Summary = "resolves IP from the station address given with --station", .Run = Arp});

}  // namespace
}  // namespace Runner
