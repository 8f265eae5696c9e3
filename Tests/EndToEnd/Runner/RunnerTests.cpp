// fwhost as a person runs it: the command line, the firmware shell fed on standard input, the
// capture it writes; on the virtual LAN, and live on a TAP in a namespace the test makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "HostCommand.h"
#include "NetworkNamespace.h"
#include "PcapFile.h"
#include "PeerFrames.h"

namespace {

using namespace std::chrono_literals;
using EndToEnd::CommandResult;
using EndToEnd::RunCommand;

const std::string Fwhost = FWHOST_PATH;
constexpr auto RunLimit = 60s;

bool Contains(const std::string &Text, const std::string &Part) {
  return Text.find(Part) != std::string::npos;
}

// The number `handles` gives the handle whose protocol list starts with Head, if any.
std::optional<std::string> HandleNumberWith(const std::string &Output, const std::string &Head) {
  // Matching from ": " ties Head to the beginning of the protocol list, so a handle that has these
  // protocols later in its list is not found. The first match wins.
  size_t At = Output.find(": " + Head);
  if (At == std::string::npos) return std::nullopt;
  size_t Start = Output.rfind('\n', At);
  Start = Start == std::string::npos ? 0 : Start + 1;
  // The number is what stands between the line start and the colon: "   5: SimpleNetwork
  // DevicePath" gives "5" once the leading spaces are erased.
  std::string Number = Output.substr(Start, At - Start);
  Number.erase(0, Number.find_first_not_of(' '));
  return Number;
}

// Usage errors exit with 2 and requests for help with 0, and each case must also print a text that
// names the problem. The multicast case is well formed but has the lowest bit of its first octet
// set (0x01), which marks a group address.
TEST(FwhostCommandLine, RejectsWhatItDoesNotKnow) {
  struct Case {
    const char *Name;
    std::vector<std::string> Args;
    int Exit;
    std::string Says;
  } Cases[] = {
      {"no command", {}, 2, "commands:"},
      {"help lists the commands", {"help"}, 0, "live"},
      {"unknown command", {"reboot"}, 2, "unknown command 'reboot'"},
      {"unknown option", {"lan", "--bogus"}, 2, "unknown option '--bogus'"},
      {"option without its value", {"lan", "--pcap"}, 2, "needs FILE"},
      {"option given twice", {"lan", "--shell", "--shell"}, 2, "given twice"},
      {"stray argument", {"lan", "extra"}, 2, "unexpected argument 'extra'"},
      {"malformed MAC", {"lan", "--mac", "02:00"}, 2, "unicast MAC"},
      {"multicast MAC", {"lan", "--mac", "01:00:5e:00:00:01"}, 2, "unicast MAC"},
      {"malformed station", {"lan", "--station", "192.0.2"}, 2, "IPv4 address"},
      {"live without a TAP", {"live"}, 2, "--tap NAME is required"},
      {"a command's help", {"live", "--help"}, 0, "--station IP"},
  };
  for (const Case &C : Cases) {
    // The program name goes first, so the case with no arguments runs the bare program.
    std::vector<std::string> Argv = {Fwhost};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    CommandResult R = RunCommand(Argv, RunLimit);
    ASSERT_TRUE(R.Started && !R.TimedOut) << C.Name << ": " << R.Output;
    EXPECT_EQ(R.ExitCode, C.Exit) << C.Name << ": " << R.Output;
    // Output holds standard output and standard error together, so the case does not depend on
    // which of them carries the message.
    EXPECT_TRUE(Contains(R.Output, C.Says)) << C.Name << ": " << R.Output;
  }
}

TEST(FwhostLan, ShellResolvesTheScriptedNeighbourAndListsTheFirmware) {
  const std::string Capture =
      ::testing::TempDir() + "fwhost-lan-" + std::to_string(getpid()) + ".pcap";
  // The shell commands arrive on standard input. `arp` creates the traffic looked for in the
  // capture, while `handles` and `drivers` print the listings that are compared with each other.
  CommandResult R = RunCommand({Fwhost, "lan", "--station", "192.0.2.2", "--neighbour",
                                "192.0.2.1", "--pcap", Capture, "--shell"},
                               RunLimit, "arp 192.0.2.1\nhandles\ndrivers\nquit\n");
  ASSERT_TRUE(R.Succeeded()) << R.Output;
  EXPECT_TRUE(Contains(R.Output, "192.0.2.1 is at 02:00:00:00:00:fe")) << R.Output;
  // The protocols must be named in the order in which `handles` prints them, because the match is
  // on one continuous string.
  std::optional<std::string> Nic =
      HandleNumberWith(R.Output, "SimpleNetwork DevicePath ManagedNetworkServiceBinding "
                                 "ArpServiceBinding");
  ASSERT_TRUE(Nic.has_value()) << "the NIC carries SNP, its path and both link services:\n"
                               << R.Output;
  // The device path carries the NIC's address 02:00:00:00:00:01 without colons, followed by
  // interface type 1, which is Ethernet.
  EXPECT_TRUE(Contains(R.Output, "/MAC(020000000001,0x1)")) << R.Output;
  // Joins the two listings: the handle number found in `handles` must come back as the controller
  // that each driver manages.
  EXPECT_TRUE(Contains(R.Output, "MnpDriver      version 0x10, controllers: " + *Nic))
      << R.Output;
  EXPECT_TRUE(Contains(R.Output, "ArpDriver      version 0x10, controllers: " + *Nic))
      << R.Output;

  // The capture is read after the run has ended, so the runner has finished writing it.
  const std::vector<std::vector<uint8_t>> Frames = EndToEnd::ReadPcapFrames(Capture);
  std::remove(Capture.c_str());
  const Host::MacAddress NicMac = Host::MacAddress::Parse("02:00:00:00:00:01");
  bool Asked = false, Answered = false;
  for (const std::vector<uint8_t> &F : Frames) {
    std::optional<Host::ArpPacket> Packet = Host::ParseArp(F);
    // Frames that do not parse as ARP are skipped, so other traffic on the LAN does not disturb
    // the check.
    if (!Packet) continue;
    // A request counts when the NIC sent it, and a reply when it is addressed to the NIC. The |=
    // keeps an earlier match while later frames are examined.
    Asked |= Packet->Operation == Host::ArpRequest && Packet->SenderMac == NicMac;
    Answered |= Packet->Operation == Host::ArpReply && Packet->TargetMac == NicMac;
  }
  EXPECT_TRUE(Asked && Answered) << Frames.size() << " frames captured";
}

// These command lines are valid, so the exit code is 1 for a failed run and not 2 for wrong usage.
// No script contains `quit`: the shell has to finish when its input ends and still report the
// failed command.
TEST(FwhostLan, AFailedShellCommandFailsTheRun) {
  struct Case {
    const char *Name;
    std::vector<std::string> Args;
    std::string Input;
    std::string Says;
  } Cases[] = {
      {"nobody answers", {"--station", "192.0.2.2"}, "arp 192.0.2.77\n", "no answer"},
      {"no station", {}, "arp 192.0.2.1\n", "no link-layer station address"},
      {"unknown command", {}, "frobnicate\n", "unknown command 'frobnicate'"},
  };
  for (const Case &C : Cases) {
    std::vector<std::string> Argv = {Fwhost, "lan", "--shell"};
    Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
    CommandResult R = RunCommand(Argv, RunLimit, C.Input);
    ASSERT_TRUE(R.Started && !R.TimedOut) << C.Name << ": " << R.Output;
    EXPECT_EQ(R.ExitCode, 1) << C.Name << ": " << R.Output;
    EXPECT_TRUE(Contains(R.Output, C.Says)) << C.Name << ": " << R.Output;
  }
}

TEST(FwhostLive, ShellResolvesLinuxOverTheTap) {
  // Without root, `ip` or a usable TUN device the test is skipped with the reason, not failed.
  if (std::string Why = EndToEnd::NetworkNamespace::Unavailable(); !Why.empty()) {
    GTEST_SKIP() << "skipped fwhost live: " << Why;
  }
  // The destructor deletes the namespace and its TAP, also when a failed ASSERT returns early.
  EndToEnd::NetworkNamespace Ns("fwhost");
  ASSERT_TRUE(Ns.Ok()) << Ns.Error();
  ASSERT_TRUE(Ns.AddTap("fwtap0", "192.0.2.1/24")) << Ns.Error();
  // The expected address is read from Linux, so the `arp` answer can be compared with the real
  // one.
  const std::string LinuxMac = Ns.InterfaceMac("fwtap0");
  ASSERT_FALSE(LinuxMac.empty());
  CommandResult R =
      Ns.Run({Fwhost, "live", "--tap", "fwtap0", "--station", "192.0.2.2", "--shell"}, RunLimit,
             "arp 192.0.2.1\nquit\n");
  ASSERT_TRUE(R.Succeeded()) << R.Output;
  EXPECT_TRUE(Contains(R.Output, "live: NIC 02:00:00:00:00:02 on TAP fwtap0")) << R.Output;
  EXPECT_TRUE(Contains(R.Output, "192.0.2.1 is at " + LinuxMac)) << R.Output;

  // No TAP of this name was added, so the run must fail with a message naming it.
  CommandResult Missing =
      Ns.Run({Fwhost, "live", "--tap", "fwnotap0", "--seconds", "1"}, RunLimit);
  EXPECT_EQ(Missing.ExitCode, 1) << Missing.Output;
  EXPECT_TRUE(Contains(Missing.Output, "no network interface 'fwnotap0'")) << Missing.Output;
}

}  // namespace
