/*
 * Gives a test its own Linux network namespace by running the `ip` tool, and moves the calling
 * thread in and out with setns. The constructor creates the namespace, AddTap puts devices in it,
 * and the destructor leaves and deletes it. Methods that run `ip` for a result go through
 * RunCommand, so each is bounded by a time-out. Failures while creating, adding, entering or
 * leaving are kept as text in LastError, and Created decides whether there is something to delete.
 */
#include "NetworkNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace EndToEnd {
namespace {

constexpr auto IpTimeout = std::chrono::seconds(10);
// Linux interface names fit in 16 bytes including the terminating null.
constexpr size_t InterfaceNameLimit = 15;

std::atomic<unsigned> NextSerial{0};

// For tag "arp" in process 812 the first name is "fwtest-arp-812-0". The atomic counter keeps
// names distinct between threads.
std::string UniqueName(const std::string &Tag) {
  return "fwtest-" + Tag + "-" + std::to_string(getpid()) + "-" + std::to_string(NextSerial++);
}

std::string FirstLine(const std::string &Text) { return Text.substr(0, Text.find('\n')); }

// Returns the first obstacle found, or "" when there is none. The cheap checks come first; then a
// real namespace and TAP are made, because root and the device node alone do not prove that the
// kernel permits them.
std::string Probe() {
  if (geteuid() != 0) return "network namespaces need root (running as uid " +
                             std::to_string(geteuid()) + ")";
  if (!HaveProgram("ip")) return "iproute2's `ip` is not installed";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) {
    return std::string("/dev/net/tun is not usable: ") + std::strerror(errno);
  }
  const std::string Name = UniqueName("probe");
  CommandResult Add = RunCommand({"ip", "netns", "add", Name}, IpTimeout);
  if (!Add.Succeeded()) return "`ip netns add` failed: " + FirstLine(Add.Output);
  CommandResult Tap =
      RunCommand({"ip", "-n", Name, "tuntap", "add", "dev", "fwprobe0", "mode", "tap"}, IpTimeout);
  // Deleted before the TAP result is examined, so the probe namespace goes away on both outcomes.
  RunCommand({"ip", "netns", "delete", Name}, IpTimeout);
  if (!Tap.Succeeded()) return "`ip tuntap add` failed in a namespace: " + FirstLine(Tap.Output);
  return "";
}

bool ParseOctets(const std::string &Text, unsigned (&Octets)[4]) {
  std::istringstream In(Text);
  char Dot = 0;
  for (int I = 0; I < 4; ++I) {
    if (I != 0 && (!(In >> Dot) || Dot != '.')) return false;
    if (!(In >> Octets[I]) || Octets[I] > 255) return false;
  }
  return In.peek() == EOF;
}

}  // namespace

std::string NetworkNamespace::Unavailable() {
  // A function-local static is initialised once, even with several threads, so later calls reuse
  // the first answer.
  static const std::string Why = Probe();
  return Why;
}

bool NetworkNamespace::IsTestAddress(const std::string &Address) {
  const std::string Host = Address.substr(0, Address.find('/'));
  unsigned Octets[4];
  if (!ParseOctets(Host, Octets)) return false;
  return (Octets[0] == 192 && Octets[1] == 0 && Octets[2] == 2) ||
         (Octets[0] == 198 && Octets[1] == 51 && Octets[2] == 100);
}

NetworkNamespace::NetworkNamespace(const std::string &Tag) : NsName(UniqueName(Tag)) {
  CommandResult Add = RunCommand({"ip", "netns", "add", NsName}, IpTimeout);
  if (!Add.Succeeded()) {
    LastError = "ip netns add " + NsName + ": " + FirstLine(Add.Output);
    return;
  }
  // Set before the remaining steps, so the destructor deletes the namespace even if one of them
  // fails.
  Created = true;
  if (!Ip({"link", "set", "lo", "up"})) return;
  // Keep the wire to what the tests send: no IPv6 router solicitations or neighbour discovery.
  Run({"sh", "-c",
       "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6; "
       "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6"},
      IpTimeout);
}

NetworkNamespace::~NetworkNamespace() {
  // The thread goes home first, so it does not stay in a namespace whose name has been deleted.
  Leave();
  if (Created) RunCommand({"ip", "netns", "delete", NsName}, IpTimeout);
}

bool NetworkNamespace::Ip(const std::vector<std::string> &Arguments) {
  // `ip -n` acts on the named namespace, so the calling thread need not have entered it.
  std::vector<std::string> Argv = {"ip", "-n", NsName};
  Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
  CommandResult R = RunCommand(Argv, IpTimeout);
  if (R.Succeeded()) return true;
  LastError = Describe(Argv) + ": " + (R.TimedOut ? "timed out" : FirstLine(R.Output));
  return false;
}

bool NetworkNamespace::AddTap(const std::string &Tap, const std::string &Address) {
  if (!Created) {
    LastError = "the namespace does not exist";
    return false;
  }
  if (Tap.empty() || Tap.size() > InterfaceNameLimit) {
    LastError = "interface names have 1 to 15 characters: '" + Tap + "'";
    return false;
  }
  // Checked before any command runs, so a refused address leaves no device behind.
  if (!IsTestAddress(Address)) {
    LastError = "refusing " + Address + ": tests use 192.0.2.0/24 and 198.51.100.0/24 only";
    return false;
  }
  // The device must exist before it can take an address or be set up. The chain stops at the first
  // failure, which LastError then describes; a device already added stays until the namespace is
  // deleted.
  return Ip({"tuntap", "add", "dev", Tap, "mode", "tap"}) &&
         Ip({"addr", "add", Address, "dev", Tap}) && Ip({"link", "set", Tap, "up"});
}

bool NetworkNamespace::Enter() {
  // A second Enter must not record the test namespace as home, or Leave would have no way back.
  if (HomeNamespace >= 0) return true;
  // Network namespaces belong to threads. /proc/self would give the main thread's, which may
  // differ from the caller's.
  int Home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int Target = open(("/var/run/netns/" + NsName).c_str(), O_RDONLY | O_CLOEXEC);
  if (Home < 0 || Target < 0 || setns(Target, CLONE_NEWNET) != 0) {
    // The message is built before the close calls, which could change errno.
    LastError = "cannot enter " + NsName + ": " + std::strerror(errno);
    if (Home >= 0) close(Home);
    if (Target >= 0) close(Target);
    return false;
  }
  close(Target);
  // This descriptor stays open as the way back until Leave uses and closes it.
  HomeNamespace = Home;
  return true;
}

void NetworkNamespace::Leave() {
  if (HomeNamespace < 0) return;
  if (setns(HomeNamespace, CLONE_NEWNET) != 0) {
    LastError = "cannot leave " + NsName + ": " + std::strerror(errno);
  }
  close(HomeNamespace);
  HomeNamespace = -1;
}

CommandResult NetworkNamespace::Run(const std::vector<std::string> &Argv,
                                    std::chrono::milliseconds Timeout,
                                    const std::string &Input) const {
  std::vector<std::string> Full = {"ip", "netns", "exec", NsName};
  Full.insert(Full.end(), Argv.begin(), Argv.end());
  return RunCommand(Full, Timeout, Input);
}

std::string NetworkNamespace::InterfaceMac(const std::string &Interface) const {
  // With -o the link is printed on one line, and the word after "link/ether" is the address.
  // Loopback shows "link/loopback" instead, so it gives "".
  CommandResult R = RunCommand({"ip", "-n", NsName, "-o", "link", "show", "dev", Interface},
                               IpTimeout);
  if (!R.Succeeded()) return "";
  std::istringstream Words(R.Output);
  std::string Word;
  while (Words >> Word) {
    if (Word == "link/ether" && Words >> Word) return Word;
  }
  return "";
}

std::optional<NetworkNamespace::Neighbour> NetworkNamespace::NeighbourOf(
    const std::string &Ip, const std::string &Interface) const {
  CommandResult R = RunCommand(
      {"ip", "-n", NsName, "neigh", "show", "to", Ip, "dev", Interface}, IpTimeout);
  if (!R.Succeeded()) return std::nullopt;
  // "192.0.2.2 lladdr 02:00:00:00:00:02 REACHABLE" (the device is left out when named).
  std::istringstream Words(FirstLine(R.Output));
  std::string Word;
  // `ip` can succeed and print nothing when there is no entry; the failed read then gives nullopt.
  if (!(Words >> Word) || Word != Ip) return std::nullopt;
  Neighbour Entry;
  while (Words >> Word) {
    if (Word == "lladdr") {
      Words >> Entry.Mac;
      // The cast is needed because tolower is undefined for negative char values.
      for (char &C : Entry.Mac) C = char(std::tolower(static_cast<unsigned char>(C)));
    } else if (std::isupper(static_cast<unsigned char>(Word[0]))) {
      Entry.State = Word;
    }
  }
  return Entry;
}

}  // namespace EndToEnd
