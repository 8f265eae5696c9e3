// The IPv4 driver on a TAP device with real peers: fwhost live inside a network namespace the
// test makes, driven through its shell on standard input; Linux (192.0.2.1/24 on its side of
// the TAP) pings, sends UDP and IGMP; dnsmasq in the namespace hands out the lease and serves
// TFTP, from which the kernel loader downloads its kernel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if LIVENET_HAVE_BOOT
#include <libfdt.h>
#endif

#include "InteractiveProcess.h"
#include "NetworkNamespace.h"
#include "PcapFile.h"
#include "PeerFrames.h"

namespace {

using namespace std::chrono_literals;
using EndToEnd::InteractiveProcess;
using EndToEnd::NetworkNamespace;

const char *const TapName = "fwtap0";
const char *const LinuxIp = "192.0.2.1";
const char *const Dnsmasq = "/usr/sbin/dnsmasq";
// Looked up as text in dnsmasq's lease file. It is not passed to fwhost on any command line here,
// so it has to equal the address fwhost uses by itself.
const char *const FirmwareMac = "02:00:00:00:00:02";
// Bounds that only stop a broken run; the peers answer within milliseconds.
constexpr auto StartLimit = 20s;
constexpr auto LeaseLimit = 40s;
constexpr auto CommandLimit = 30s;

// The value printed after "ifconfig: NAME " in Text (the last such line), or "".
std::string IfconfigField(const std::string &Text, const std::string &Name) {
  // The trailing space keeps a name from matching a longer one that starts the same way.
  const std::string Key = "ifconfig: " + Name + " ";
  const size_t At = Text.rfind(Key);
  if (At == std::string::npos) return "";
  const size_t Start = At + Key.size();
  // If no line feed follows, find() gives npos; the count is then huge and substr() cuts it to the
  // rest of the text.
  return Text.substr(Start, Text.find('\n', Start) - Start);
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string &Path) {
  std::ifstream In(Path);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

// Gives each test its own directory, namespace, TAP and dnsmasq and, unless StartsShell is false,
// a running fwhost. Tests drive the firmware through Command() and act as its Linux peer with
// LinuxPing() or sockets of their own.
class LiveNetTest : public ::testing::Test {
 protected:
  // A skip or a failed ASSERT returns from here at once and the test body is not run, but
  // TearDown() still is. That is why TearDown() checks what exists before using it.
  void SetUp() override {
    if (std::string Why = NetworkNamespace::Unavailable(); !Why.empty()) {
      GTEST_SKIP() << "skipped the live IPv4 test: " << Why;
    }
    if (access(Dnsmasq, X_OK) != 0) {
      GTEST_SKIP() << "skipped the live IPv4 test: no " << Dnsmasq << " (Debian dnsmasq-base)";
    }
    // mkdtemp() replaces the X's in place, so this has to be a writable array. Dir is set after it
    // succeeds, and an empty Dir tells TearDown() that there is nothing to remove.
    char Template[] = "/tmp/fwlivenet-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
    Ns = std::make_unique<NetworkNamespace>("livenet");
    ASSERT_TRUE(Ns->Ok()) << Ns->Error();
    ASSERT_TRUE(Ns->AddTap(TapName, std::string(LinuxIp) + "/24")) << Ns->Error();
    ASSERT_TRUE(Ns->Enter()) << Ns->Error();
    // --no-daemon keeps dnsmasq in the process started here, so it can be signalled and its log
    // captured. The empty configuration file shuts out the machine's own settings, and --port=0
    // turns DNS off. Options 3 and 6 are the router and the DNS servers, which the lease test
    // expects to see again in ifconfig's output.
    Dhcp = std::make_unique<InteractiveProcess>(InNamespace(
        {Dnsmasq, "--no-daemon", "--conf-file=/dev/null", std::string("--interface=") + TapName,
         "--bind-interfaces", "--dhcp-range=192.0.2.50,192.0.2.99,255.255.255.0",
         "--dhcp-option=3,192.0.2.1", "--dhcp-option=6,192.0.2.53,192.0.2.54", "--enable-tftp",
         "--tftp-root=" + Dir, "--pid-file=" + Dir + "/dnsmasq.pid",
         "--dhcp-leasefile=" + Dir + "/leases", "--port=0"}));
    // Waiting for this startup message keeps the firmware from asking for a lease before the
    // server is up.
    ASSERT_TRUE(Dhcp->WaitFor("TFTP root is", StartLimit)) << Dhcp->Output();
    if (StartsShell) StartFirmware();
  }

  void TearDown() override {
    if (Firmware && Firmware->Running()) {
      // Whatever the case left behind (children, memberships) the firmware ends cleanly.
      Firmware->Send("quit");
      // Finish() also reads the output up to the end, so a sanitizer report printed during exit is
      // in Output() before the search below. An exit status other than -1 is accepted here.
      EXPECT_NE(Firmware->Finish(10s), -1) << "fwhost had to be ended:\n" << Firmware->Output();
      for (const char *Fault : {"Sanitizer", "runtime error"}) {
        EXPECT_EQ(Firmware->Output().find(Fault), std::string::npos) << Firmware->Output();
      }
    }
    if (Dhcp) Dhcp->Terminate(5s);
    // Both processes use the namespace, so they go before it, and the directory they write to goes
    // last.
    Firmware.reset();
    Dhcp.reset();
    Ns.reset();
    if (!Dir.empty()) std::filesystem::remove_all(Dir);
  }

  std::vector<std::string> InNamespace(std::vector<std::string> Argv) const {
    // "ip netns exec" replaces itself with the program it runs, so the PID that InteractiveProcess
    // signals is the program's own.
    Argv.insert(Argv.begin(), {"ip", "netns", "exec", Ns->Name()});
    return Argv;
  }

  // fwhost live on the TAP with its shell, its variables in the test's directory.
  void StartFirmware() {
    // The new process starts before the assignment destroys the old object. A restart therefore
    // has to Finish() the old fwhost first, or both would want the TAP.
    Firmware = std::make_unique<InteractiveProcess>(InNamespace(
        {FWHOST_PATH, "live", "--tap", TapName, "--vars", Dir + "/vars", "--shell"}));
    ASSERT_TRUE(Firmware->WaitFor("drivers:", StartLimit)) << Firmware->Output();
    ASSERT_NE(Firmware->Output().find("Trelis"), std::string::npos) << Firmware->Output();
  }

  // Runs Line in the firmware's shell and returns what it printed since, through at least the
  // whole line holding Last (empty, with a failure, when Last did not appear within Limit).
  std::string Command(const std::string &Line, const std::string &Last,
                      std::chrono::milliseconds Limit = CommandLimit) {
    // Taken before the line is sent, so the same words captured from an earlier command, such as
    // "ifconfig: dns", do not satisfy the wait.
    const size_t Mark = Firmware->Output().size();
    EXPECT_TRUE(Firmware->Send(Line)) << Firmware->Output();
    if (!Firmware->WaitFor(Last, Limit, Mark)) {
      ADD_FAILURE() << "'" << Line << "' did not print '" << Last << "':\n"
                    << Firmware->Output().substr(Mark);
      return "";
    }
    const size_t End = Firmware->Output().find('\n', Firmware->Output().find(Last, Mark));
    // Last may have arrived in a read that ended in the middle of its line. For "ifconfig: dns"
    // the addresses come after the matched text, so the rest of the line is awaited too, for at
    // most 2 s.
    if (End == std::string::npos) Firmware->WaitFor("\n", 2s, Firmware->Output().find(Last, Mark));
    return Firmware->Output().substr(Mark);
  }

  // Switches to DHCP and returns the address leased (empty, with a failure, when none came).
  std::string Lease() {
    const std::string Shown = Command("ifconfig dhcp", "ifconfig: dns", LeaseLimit);
    const std::string Address = IfconfigField(Shown, "address");
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // Callers have to check for an empty address themselves.
    EXPECT_NE(Address, "") << Shown;
    // dnsmasq probes an address with an echo request before it offers it, which leaves Linux
    // a failed neighbour entry for it; Linux has to resolve the firmware afresh.
    const EndToEnd::CommandResult Flush = Ns->Run({"ip", "neigh", "flush", "dev", TapName});
    EXPECT_TRUE(Flush.Succeeded()) << Flush.Output;
    return Address;
  }

  // -n avoids name lookups, and -W 2 limits the wait for a reply to 2 s. The 30 s given to Run()
  // bounds the whole command.
  EndToEnd::CommandResult LinuxPing(const std::vector<std::string> &Arguments) {
    std::vector<std::string> Argv = {"ping", "-n", "-W", "2"};
    Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
    return Ns->Run(Argv, 30s);
  }

  bool StartsShell = true;  // false: the case runs fwhost itself (the TAP has one user)
  std::string Dir;
  std::unique_ptr<NetworkNamespace> Ns;
  std::unique_ptr<InteractiveProcess> Dhcp;
  std::unique_ptr<InteractiveProcess> Firmware;
};

TEST_F(LiveNetTest, LeaseFromDnsmasqIsShownByIfconfig) {
  const std::string Shown = Command("ifconfig dhcp", "ifconfig: dns", LeaseLimit);
  const std::string Address = IfconfigField(Shown, "address");
  const std::optional<uint64_t> Host =
      Address.rfind("192.0.2.", 0) == 0 ? std::optional<uint64_t>(std::stoul(Address.substr(8)))
                                        : std::nullopt;
  // 50 to 99 is the --dhcp-range given to dnsmasq in SetUp().
  ASSERT_TRUE(Host && *Host >= 50 && *Host <= 99) << Shown;
  EXPECT_EQ(IfconfigField(Shown, "policy"), "dhcp") << Shown;
  EXPECT_EQ(IfconfigField(Shown, "mask"), "255.255.255.0") << Shown;
  EXPECT_EQ(IfconfigField(Shown, "gateway"), "192.0.2.1") << Shown;
  EXPECT_EQ(IfconfigField(Shown, "dns"), "192.0.2.53 192.0.2.54") << Shown;
  const std::string Leases = ReadFile(Dir + "/leases");
  // A line of the lease file holds the expiry time, the MAC address and the IP address in that
  // order, so the last two can be matched as one string.
  EXPECT_NE(Leases.find(std::string(FirmwareMac) + " " + Address), std::string::npos)
      << "dnsmasq's own record of the lease:\n" << Leases;
  EXPECT_EQ(IfconfigField(Command("ifconfig", "ifconfig: dns"), "address"), Address)
      << "a later show reports the same lease";
}

TEST_F(LiveNetTest, LinuxPingsTheFirmware) {
  if (!EndToEnd::HaveProgram("ping")) GTEST_SKIP() << "skipped: no ping (Debian iputils-ping)";
  const std::string Address = Lease();
  ASSERT_FALSE(Address.empty());
  // Linux's ping counts the 8-byte ICMP header in the sizes it prints: 56 gives 64 and 4000 gives
  // 4008. With the usual 1500-byte MTU the larger one travels as three fragments (1480 + 1480 +
  // 1048 bytes), so it exercises fragmentation and reassembly both ways.
  for (const char *Size : {"56", "4000"}) {
    const EndToEnd::CommandResult R = LinuxPing({"-c", "3", "-s", Size, Address});
    EXPECT_TRUE(R.Succeeded()) << Size << " bytes:\n" << R.Output;
    EXPECT_NE(R.Output.find("3 received"), std::string::npos) << Size << " bytes:\n" << R.Output;
    EXPECT_NE(R.Output.find(std::string(Size == std::string("56") ? "64" : "4008") +
                            " bytes from " + Address),
              std::string::npos)
        << Size << " bytes: the whole payload comes back\n" << R.Output;
  }
  // -b is needed before ping accepts a broadcast address. One reply line from the firmware is
  // enough; the exit status is not looked at.
  const EndToEnd::CommandResult Broadcast = LinuxPing({"-b", "-c", "3", "192.0.2.255"});
  EXPECT_NE(Broadcast.Output.find("bytes from " + Address), std::string::npos)
      << "a broadcast echo request is answered:\n" << Broadcast.Output;
}

TEST_F(LiveNetTest, FirmwarePingsLinux) {
  ASSERT_FALSE(Lease().empty());
  for (const char *Size : {"56", "4000"}) {
    const std::string Shown =
        Command(std::string("ping ") + LinuxIp + " -s " + Size + " -c 3", "ping: 3 sent");
    EXPECT_NE(Shown.find("ping: 3 sent, 3 received"), std::string::npos) << Size << ":\n" << Shown;
    // The firmware's ping prints the payload size without the ICMP header, so 4000 stays 4000
    // here. The line feed in the expected text means that nothing follows the sequence number on
    // that line.
    EXPECT_NE(Shown.find(std::string(Size) + " bytes from 192.0.2.1: icmp_seq=3\n"),
              std::string::npos)
        << Size << ": replies carry the whole payload unchanged\n" << Shown;
  }
  // On the same /24 but neither Linux's address nor in dnsmasq's range, so no reply can come.
  const std::string Unreachable = Command("ping 192.0.2.200 -c 1", "ping: 1 sent");
  EXPECT_NE(Unreachable.find("ping: 1 sent, 0 received"), std::string::npos)
      << "nobody holds that address:\n" << Unreachable;
}

TEST_F(LiveNetTest, UdpDatagramOf9000BytesIsEchoedIntact) {
  const std::string Address = Lease();
  ASSERT_FALSE(Address.empty());
  // The datagram is sent once, so the port has to be open first; hence the wait for the listening
  // line.
  ASSERT_NE(Command("udp-echo 7007 1 30", "udp-echo: listening on port 7007"), "");

  int Socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(Socket, 0);
  // A lost echo makes recvfrom() return -1 after 5 s instead of hanging the test.
  timeval Wait{5, 0};
  setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  To.sin_port = htons(7007);
  inet_pton(AF_INET, Address.c_str(), &To.sin_addr);
  std::vector<uint8_t> Sent(9000);
  // I * 7 alone repeats every 256 bytes; I / 251 shifts the pattern, so byte 0 is 0 and byte 256
  // is 1. Misplaced fragments show up too: with 1480 data bytes in each, offset 1480 holds 125 and
  // offset 2960 holds 251.
  for (size_t I = 0; I < Sent.size(); ++I) Sent[I] = uint8_t((I * 7 + I / 251) & 0xFF);
  ASSERT_EQ(sendto(Socket, Sent.data(), Sent.size(), 0, reinterpret_cast<sockaddr *>(&To),
                   sizeof To),
            ssize_t(Sent.size()));
  // Larger than any UDP datagram, so an echo that is too long shows in Got instead of being cut to
  // the expected size.
  std::vector<uint8_t> Back(65536);
  sockaddr_in From{};
  socklen_t FromLength = sizeof From;
  const ssize_t Got = recvfrom(Socket, Back.data(), Back.size(), 0,
                               reinterpret_cast<sockaddr *>(&From), &FromLength);
  close(Socket);
  ASSERT_EQ(Got, ssize_t(Sent.size())) << Firmware->Output();
  Back.resize(size_t(Got));
  EXPECT_TRUE(Back == Sent) << "the echo differs from what was sent";
  char FromText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &From.sin_addr, FromText, sizeof FromText);
  EXPECT_EQ(FromText, Address);
  EXPECT_EQ(ntohs(From.sin_port), 7007);
  EXPECT_TRUE(Firmware->WaitFor("udp-echo: echoed 1", 10s)) << Firmware->Output();
}

// The IGMP messages of a capture: (the IPv4 packet, the message), in order.
std::vector<std::pair<Host::Ipv4Packet, Host::IgmpMessage>> IgmpOf(const std::string &Capture) {
  std::vector<std::pair<Host::Ipv4Packet, Host::IgmpMessage>> Messages;
  // The whole file is read again on each call. tcpdump only appends to it, so an index into one
  // result still names the same message in a later, longer one.
  for (const Host::Frame &F : EndToEnd::ReadPcapFrames(Capture)) {
    std::optional<Host::Ipv4Packet> Packet = Host::ParseIpv4(F);
    // Protocol 2 is IGMP.
    if (!Packet || Packet->Protocol != 2) continue;
    if (std::optional<Host::IgmpMessage> Igmp = Host::ParseIgmp(Packet->Payload)) {
      Messages.emplace_back(*Packet, *Igmp);
    }
  }
  return Messages;
}

// A general membership query (RFC 2236) from Linux's side, Max Resp Time 1 s.
bool SendGeneralQuery() {
  // On a raw socket the kernel adds the IPv4 header, so the bytes sent are the IGMP message alone.
  // Opening one needs privileges; without them this returns false.
  int Socket = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_IGMP);
  if (Socket < 0) return false;
  in_addr Interface{};
  inet_pton(AF_INET, LinuxIp, &Interface);
  const unsigned char Ttl = 1, Loop = 0;
  // Multicast has no route to rely on here, so the TAP is chosen by its address. TTL 1 keeps the
  // query on the link, and with loopback off Linux does not deliver a copy to itself.
  setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_IF, &Interface, sizeof Interface);
  setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_TTL, &Ttl, sizeof Ttl);
  setsockopt(Socket, IPPROTO_IP, IP_MULTICAST_LOOP, &Loop, sizeof Loop);
  Host::IgmpMessage Query;
  Query.Type = Host::IgmpMembershipQuery;
  // In tenths of a second, so 10 means 1 s.
  Query.MaxResponseTime = 10;
  const std::vector<uint8_t> Bytes = Host::SerializeIgmp(Query);
  sockaddr_in To{};
  To.sin_family = AF_INET;
  inet_pton(AF_INET, "224.0.0.1", &To.sin_addr);
  const ssize_t Sent =
      sendto(Socket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr *>(&To), sizeof To);
  close(Socket);
  return Sent == ssize_t(Bytes.size());
}

TEST_F(LiveNetTest, MulticastJoinReportsAndAnswersQueries) {
  if (!EndToEnd::HaveProgram("tcpdump")) GTEST_SKIP() << "skipped: no tcpdump";
  const std::string Address = Lease();
  ASSERT_FALSE(Address.empty());
  const std::string Capture = Dir + "/igmp.pcap";
  // -U writes each packet to the file as it is captured, which lets IgmpOf() read the file while
  // tcpdump runs. If an ASSERT leaves the test early, the destructor ends tcpdump before
  // TearDown() removes the namespace.
  InteractiveProcess Dump(
      InNamespace({"tcpdump", "-i", TapName, "-n", "-U", "-w", Capture, "igmp"}));
  ASSERT_TRUE(Dump.WaitFor("listening on", StartLimit)) << Dump.Output();

  const Host::Ipv4Address Group = Host::Ipv4Address::Parse("239.1.2.3");
  // Hides the fixture's Firmware process for the rest of this test; Command() still uses the
  // member.
  const Host::Ipv4Address Firmware = Host::Ipv4Address::Parse(Address);
  // Counts the valid reports for the group from index First on. A version 2 report is addressed to
  // the group it reports, so destination and group field both have to match, and the source has to
  // be the leased address.
  auto ReportsAfter = [&](size_t First) {
    size_t Count = 0;
    const auto Messages = IgmpOf(Capture);
    for (size_t I = First; I < Messages.size(); ++I) {
      const auto &[Packet, Igmp] = Messages[I];
      Count += Igmp.Type == Host::IgmpV2Report && Igmp.Group == Group &&
               Packet.Destination == Group && Packet.Source == Firmware && Igmp.ChecksumValid;
    }
    return Count;
  };
  // Tries every 100 ms, by default for about 10 s. Done() is called once more after the loop, even
  // when it has just returned true, so it must be fit to be repeated.
  auto WaitUntil = [](const std::function<bool()> &Done, int Tenths = 100) {
    for (int I = 0; I < Tenths && !Done(); ++I) std::this_thread::sleep_for(100ms);
    return Done();
  };

  ASSERT_NE(Command("mcast-join 239.1.2.3", "mcast-join: member of 239.1.2.3"), "");
  EXPECT_TRUE(WaitUntil([&] { return ReportsAfter(0) >= 1; }))
      << "no IGMPv2 report for 239.1.2.3 from " << Address << " was captured";

  // The join's repeated report falls due 10 s after the join; the answer to a query allowing
  // 1 s comes well within the 5 s waited here, so a report seen in that window answers it.
  const size_t BeforeQuery = IgmpOf(Capture).size();
  ASSERT_TRUE(SendGeneralQuery());
  size_t QueryAt = 0;
  EXPECT_TRUE(WaitUntil([&] {
    const auto Messages = IgmpOf(Capture);
    for (size_t I = BeforeQuery; I < Messages.size(); ++I) {
      if (Messages[I].second.Type == Host::IgmpMembershipQuery) {
        // One past the query, so a report captured before it is not taken for the answer.
        QueryAt = I + 1;
        return ReportsAfter(QueryAt) >= 1;
      }
    }
    return false;
  }, 50)) << "the general query was not answered with a report";
  Dump.Terminate(5s);
}

TEST_F(LiveNetTest, StaticConfigurationSurvivesARestart) {
  if (!EndToEnd::HaveProgram("ping")) GTEST_SKIP() << "skipped: no ping (Debian iputils-ping)";
  const std::string Set =
      Command("ifconfig static 192.0.2.7 255.255.255.0 192.0.2.1", "ifconfig: dns");
  EXPECT_EQ(IfconfigField(Set, "policy"), "static") << Set;
  EXPECT_EQ(IfconfigField(Set, "address"), "192.0.2.7") << Set;
  ASSERT_TRUE(Firmware->Send("quit"));
  // Finish() returns after the process is reaped, so the TAP is free for the second fwhost. A
  // clean exit with status 0 is required here, unlike in TearDown().
  EXPECT_EQ(Firmware->Finish(10s), 0) << Firmware->Output();

  // Started with the same --vars path, which is how the settings reach the new process.
  StartFirmware();
  // An ASSERT that fails inside StartFirmware() returns from that function alone, so the test has
  // to stop itself.
  if (HasFatalFailure()) return;
  const std::string Shown = Command("ifconfig", "ifconfig: dns");
  EXPECT_EQ(IfconfigField(Shown, "policy"), "static") << Shown;
  EXPECT_EQ(IfconfigField(Shown, "address"), "192.0.2.7") << Shown;
  EXPECT_EQ(IfconfigField(Shown, "mask"), "255.255.255.0") << Shown;
  EXPECT_EQ(IfconfigField(Shown, "gateway"), "192.0.2.1") << Shown;
  const EndToEnd::CommandResult R = LinuxPing({"-c", "2", "192.0.2.7"});
  EXPECT_TRUE(R.Succeeded()) << "the restored address is in use:\n" << R.Output;
  EXPECT_EQ(ReadFile(Dir + "/leases").find(FirmwareMac), std::string::npos)
      << "no lease was asked for";
}

TEST_F(LiveNetTest, ShellCommandsRefuseBadArguments) {
  // Each line breaks one rule: too few arguments, an octet above 255, an unknown word, a size
  // beyond what an IPv4 packet can hold, port 0, or a group outside the multicast range. Expected
  // is a part of the message, not all of it.
  struct Case {
    const char *Line;
    const char *Expected;
  } Cases[] = {
      {"ifconfig static 192.0.2.7", "usage: ifconfig static ADDR MASK [GW]"},
      {"ifconfig static 192.0.2.300 255.255.255.0", "malformed address"},
      {"ifconfig bogus", "usage: ifconfig"},
      {"ping", "usage: ping ADDR"},
      {"ping 192.0.2.1 -s 70000", "bad value '70000' for -s"},
      {"udp-echo 0", "usage: udp-echo PORT"},
      {"mcast-join 192.0.2.9", "usage: mcast-join GROUP"},
  };
  for (const Case &C : Cases) {
    // Command() already records a failure when the text does not appear; the check below adds
    // which line it was.
    const std::string Shown = Command(C.Line, C.Expected, 5s);
    EXPECT_NE(Shown, "") << C.Line;
  }
  EXPECT_FALSE(Lease().empty()) << "the shell still works after the refusals";
}

#if LIVENET_HAVE_BOOT
// The kernel loader in the host platform, live on the TAP, booting from a device path that
// names dnsmasq's TFTP server: fwhost boot mounts a directory with the device tree as fs0:.
class LiveTftpBootTest : public LiveNetTest {
 protected:
  // Set in the constructor because LiveNetTest::SetUp() reads it. Each run of fwhost boot needs
  // the TAP for itself.
  LiveTftpBootTest() { StartsShell = false; }

  void SetUp() override {
    LiveNetTest::SetUp();
    // A skip or failure in the base SetUp() ends that function but not this one.
    if (IsSkipped() || HasFatalFailure()) return;
    Volume = Dir + "/volume";
    std::filesystem::create_directories(Volume);
    // The buffer is larger than an empty tree because adding the chosen node grows the tree in
    // place.
    std::vector<uint8_t> Tree(4096);
    ASSERT_EQ(fdt_create_empty_tree(Tree.data(), int(Tree.size())), 0);
    ASSERT_GE(fdt_add_subnode(Tree.data(), 0, "chosen"), 0);
    Tree.resize(fdt_totalsize(Tree.data()));
    WriteFile(Volume + "/virt.dtb", Tree);
    // A first run only learns the device paths fwhost gives the NIC and the volume.
    const EndToEnd::CommandResult Probe = Ns->Run(
        {FWHOST_PATH, "boot", "--volume", Volume, "--tap", TapName, "--", "fs0:\\virt.dtb"}, 30s);
    // The exit status of this run is not checked; the two printed paths are all that is needed
    // from it.
    NicPath = PrintedAfter(Probe.Output, "net: " + std::string(TapName) + " = ");
    VolumePath = PrintedAfter(Probe.Output, Volume + " = ");
    ASSERT_FALSE(NicPath.empty()) << Probe.Output;
    ASSERT_FALSE(VolumePath.empty()) << Probe.Output;
  }

  // Takes the first match, where IfconfigField() takes the last.
  static std::string PrintedAfter(const std::string &Text, const std::string &Key) {
    const size_t At = Text.find(Key);
    if (At == std::string::npos) return "";
    const size_t Start = At + Key.size();
    return Text.substr(Start, Text.find('\n', Start) - Start);
  }

  static void WriteFile(const std::string &Path, const std::vector<uint8_t> &Bytes) {
    std::ofstream Out(Path, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  }

  // Boots the kernel File from the TFTP server 192.0.2.1 as a load option.
  EndToEnd::CommandResult BootFromTftp(const std::string &File) {
    return Ns->Run({FWHOST_PATH, "boot", "--volume", Volume, "--tap", TapName, "--compare-kernel",
                    Dir + "/" + File, "--load-option", "--",
                    NicPath + "/IPv4(192.0.2.1)/\\" + File, "-d", VolumePath + "/\\virt.dtb"},
                   170s);
  }

  std::string Volume, NicPath, VolumePath;
};

TEST_F(LiveTftpBootTest, KernelDownloadedFromDnsmasqIsHandedOverIntact) {
  // 512-byte blocks in lock-step on the real clock: the size keeps the case to seconds.
  std::vector<uint8_t> Kernel(768 * 1024 + 100);
  // I * 13 repeats every 256 bytes, while I >> 9 changes with each 512-byte block: block 0 starts
  // with 0 and block 1 with 1. A neighbouring block that is repeated or swapped therefore differs.
  // The extra 100 bytes make the last block a short one, which is how TFTP marks the end.
  for (size_t I = 0; I < Kernel.size(); ++I) Kernel[I] = uint8_t((I * 13) ^ (I >> 9));
  WriteFile(Dir + "/kernel", Kernel);
  const EndToEnd::CommandResult R = BootFromTftp("kernel");
  EXPECT_TRUE(R.Succeeded()) << R.Output;
  EXPECT_NE(R.Output.find("Downloading the file <\\kernel> from the TFTP server"),
            std::string::npos) << R.Output;
  // The size is 786532 bytes, which is 768 whole units of 1024.
  EXPECT_NE(R.Output.find("[=======================================>]     768 Kb"),
            std::string::npos)
      << "the server announced the size, so the full bar is drawn:\n" << R.Output;
  EXPECT_NE(R.Output.find("kernel: the " + std::to_string(Kernel.size()) +
                          " bytes at the entry equal"),
            std::string::npos) << R.Output;
  // dnsmasq's output is read from its pipe during this wait, so a message logged earlier in the
  // transfer is still found.
  EXPECT_TRUE(Dhcp->WaitFor("sent " + Dir + "/kernel", 5s)) << Dhcp->Output();
}

TEST_F(LiveTftpBootTest, KernelAboveTheImageLimitFailsWithBufferTooSmall) {
  // 17 MiB: the announced size alone exceeds the 16 MiB the loader accepts.
  const std::string Path = Dir + "/large";
  // The comma expression creates an empty file and then yields its path. resize_file() extends it
  // to 17825792 zero bytes without writing them out, against a limit of 16777216.
  std::filesystem::resize_file((WriteFile(Path, {}), Path), 17u << 20);
  const EndToEnd::CommandResult R = BootFromTftp("large");
  // Checked apart from the exit status, so that a loader that hangs is not taken for one that
  // refuses the file.
  EXPECT_FALSE(R.TimedOut) << R.Output;
  EXPECT_EQ(R.ExitCode, 1) << R.Output;
  EXPECT_NE(R.Output.find("Buffer Too Small"), std::string::npos) << R.Output;
  // The loader must give up before it hands control to the kernel.
  EXPECT_EQ(R.Output.find("hand-off:"), std::string::npos) << R.Output;
}

#endif  // LIVENET_HAVE_BOOT

}  // namespace
