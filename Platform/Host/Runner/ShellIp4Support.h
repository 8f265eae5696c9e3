// What the IPv4 shell commands (`ifconfig`, `ping`, `udp-echo`, `mcast-join`) share: the
// NIC's EFI_IP4_CONFIG2_PROTOCOL, children of a service binding on the NIC, bounded waits that
// keep the firmware running, and dotted-quad conversions. Host C++; everything goes through the
// firmware's published protocols.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "FirmwareShell.h"
#include "Protocol/Ip4Config2.h"
#include "Protocol/ServiceBinding.h"

namespace Runner {

// The NIC's EFI_IP4_CONFIG2_PROTOCOL, or null (with a line printed, prefixed by Who) when there
// is no NIC or the IPv4 driver did not start on it.
EFI_IP4_CONFIG2_PROTOCOL *ShellConfig2(FirmwareShell &Shell, const char *Who);

// A child of the service binding SbGuid on the NIC, opened as Guid. Create() prints why it
// failed (prefixed by Who) and returns null; the destructor destroys the child. The runner's
// agent owns the child; nothing else is released by the caller.
class ShellChild {
 public:
  ShellChild(FirmwareShell &Shell, const EFI_GUID &SbGuid, const EFI_GUID &Guid);
  ~ShellChild();
  ShellChild(const ShellChild &) = delete;
  ShellChild &operator=(const ShellChild &) = delete;
  // The child's protocol interface, or null with a line printed.
  VOID *Create(const char *Who);
  // Leaves the child alive: the service binding's driver destroys it when it stops.
  void Keep() { Handle = nullptr; }

 private:
  FirmwareShell &Owner;
  const EFI_GUID &Binding;
  const EFI_GUID &Protocol;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  EFI_HANDLE Handle = nullptr;
};

// Lets the firmware run in 10 ms slices until Done holds, LimitMs passes or a stop is asked
// for. Returns whether Done held.
bool ShellWaitUntil(FirmwareShell &Shell, const std::function<bool()> &Done, uint64_t LimitMs);

// A notify-signal event at TPL_CALLBACK that sets *Flag; null on failure. The caller closes it.
EFI_EVENT ShellFlagEvent(FirmwareShell &Shell, volatile bool *Flag);

// Dotted quad (network order) from Text; nullopt when malformed.
std::optional<EFI_IPv4_ADDRESS> ShellParseAddress(const std::string &Text);
std::string ShellAddressText(const EFI_IPv4_ADDRESS &Address);
// A whole number in [Min, Max] from Text; nullopt otherwise.
std::optional<uint64_t> ShellParseNumber(const std::string &Text, uint64_t Min, uint64_t Max);

}  // namespace Runner
