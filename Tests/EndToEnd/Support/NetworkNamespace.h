// Network namespaces made by a test, with TAP devices whose other end the firmware opens.
// Host C++.
//
// A NetworkNamespace is named "fwtest-<tag>-<pid>-<n>", so concurrent test processes never
// meet, and is deleted by its destructor: a test removes only what it made. TAP devices are
// made inside it (`ip tuntap add mode tap`, owned by the namespace) with an address on the
// Linux side and the link up. The calling thread can move into the namespace (setns), so a
// TapNic made afterwards opens the TAP there and sockets made afterwards belong to it; child
// processes inherit it. Run() executes a program inside with `ip netns exec`.
//
// Addresses are confined to the documentation ranges 192.0.2.0/24 and 198.51.100.0/24; any other
// is refused. Everything needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2:
// Unavailable() says why a test has to be skipped.
//
//   if (auto Why = EndToEnd::NetworkNamespace::Unavailable(); !Why.empty()) GTEST_SKIP() << Why;
//   EndToEnd::NetworkNamespace Ns("arp");
//   ASSERT_TRUE(Ns.AddTap("fwtap0", "192.0.2.1/24")) << Ns.Error();
//   ASSERT_TRUE(Ns.Enter()) << Ns.Error();
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "HostCommand.h"

namespace EndToEnd {

class NetworkNamespace {
 public:
  // Empty when namespaces can be made here; else why not (not root, no `ip`, no /dev/net/tun,
  // `ip netns add` refused). Probes once per process by making and deleting a namespace.
  static std::string Unavailable();

  // Makes the namespace and brings its loopback up. Check Ok() and Error().
  explicit NetworkNamespace(const std::string &Tag);
  // Leaves the namespace when the thread is inside, then deletes it (and so its devices).
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace &) = delete;
  NetworkNamespace &operator=(const NetworkNamespace &) = delete;

  bool Ok() const { return Created; }
  const std::string &Name() const { return NsName; }
  const std::string &Error() const { return LastError; }

  // Adds a TAP device Tap (at most 15 characters) with Address (CIDR, one of the two ranges)
  // and sets it up. False (Error() says why) on any failure.
  bool AddTap(const std::string &Tap, const std::string &Address);

  // Moves the calling thread into the namespace, remembering where it was. False on failure.
  bool Enter();
  // Moves the thread back to where Enter found it (no-op when not inside).
  void Leave();

  // Runs Argv inside the namespace (`ip netns exec <name> ...`), bounded by Timeout.
  CommandResult Run(const std::vector<std::string> &Argv,
                    std::chrono::milliseconds Timeout = std::chrono::seconds(10),
                    const std::string &Input = "") const;

  // The MAC address of Interface inside the namespace ("aa:bb:..."), empty when unknown.
  std::string InterfaceMac(const std::string &Interface) const;

  // Linux's neighbour entry for Ip on Interface, when it has one.
  struct Neighbour {
    std::string Mac;    // "lladdr", lower case; empty while INCOMPLETE or FAILED
    std::string State;  // REACHABLE, STALE, DELAY, PROBE, INCOMPLETE, FAILED, PERMANENT, ...
  };
  std::optional<Neighbour> NeighbourOf(const std::string &Ip, const std::string &Interface) const;

  // True for an address (with or without "/prefix") inside 192.0.2.0/24 or 198.51.100.0/24.
  static bool IsTestAddress(const std::string &Address);

 private:
  bool Ip(const std::vector<std::string> &Arguments);

  std::string NsName;
  bool Created = false;
  int HomeNamespace = -1;  // the thread's namespace before Enter, while inside
  std::string LastError;
};

}  // namespace EndToEnd
