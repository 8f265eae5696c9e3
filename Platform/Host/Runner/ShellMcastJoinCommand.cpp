// Shell command `mcast-join GROUP`: joins GROUP through EFI_IP4_PROTOCOL.Groups on an IPv4
// child that stays for the rest of the session, so the membership (and its IGMP reports and
// answers to queries) lasts until fwhost ends: the child is left to the IPv4 driver, which
// destroys it when it stops at the session's end.
#include <memory>
#include <string>
#include <vector>

#include "Protocol/Ip4.h"
#include "ShellIp4Support.h"

namespace Runner {
namespace {

bool McastJoin(FirmwareShell &Shell, const std::vector<std::string> &Words) {
  std::optional<EFI_IPv4_ADDRESS> Group =
      Words.size() == 1 ? ShellParseAddress(Words[0]) : std::nullopt;
  if (!Group || (Group->Addr[0] & 0xF0) != 0xE0) {
    Shell.Print("usage: mcast-join GROUP (a class D address)\n");
    return false;
  }
  auto Child = std::make_unique<ShellChild>(Shell, gEfiIp4ServiceBindingProtocolGuid,
                                            gEfiIp4ProtocolGuid);
  auto *Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Child->Create("mcast-join"));
  if (Ip4 == nullptr) return false;
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = 17;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 1;
  EFI_STATUS Status = Ip4->Configure(Ip4, &Config);
  if (!EFI_ERROR(Status)) Status = Ip4->Groups(Ip4, TRUE, &*Group);
  if (EFI_ERROR(Status)) {
    Shell.Print("mcast-join: %s: %s\n", ShellAddressText(*Group).c_str(),
                StatusText(Status).c_str());
    return false;
  }
  Shell.Print("mcast-join: member of %s\n", ShellAddressText(*Group).c_str());
  Child->Keep();
  return true;
}

const bool Registered = RegisterShellCommand(
    {.Name = "mcast-join", .Arguments = "GROUP",
     .Summary = "joins an IPv4 multicast group (EFI_IP4_PROTOCOL.Groups) for the session",
     .Run = McastJoin});

}  // namespace
}  // namespace Runner
