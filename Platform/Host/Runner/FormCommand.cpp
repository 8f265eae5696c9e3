// `fwhost form`: the "IPv4 Network Configuration" page of a NIC on the virtual LAN, shown by the
// host's text setup browser. In a terminal the keyboard drives it (arrows, Space/Enter, typing,
// Backspace, F10 saves, Esc leaves); `--keys` scripts the keys instead and prints the screen the
// session ended on, which is how tests and pipes use it.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HiiDriver.h"
#include "Ip4NvData.h"
#include "NetworkScenario.h"
#include "SetupBrowser.h"
#include "VirtualNic.h"

namespace Runner {
namespace {

EFI_INPUT_KEY Scan(UINT16 Code) { return EFI_INPUT_KEY{Code, 0}; }
EFI_INPUT_KEY Char(char16_t C) { return EFI_INPUT_KEY{SCAN_NULL, C}; }

// "{down}{space}192.0.2.9{enter}{f10}": names in braces are keys, everything else is typed.
// False (with Error set) for an unknown name or an unclosed brace.
bool ParseKeyScript(const std::string &Text, std::vector<EFI_INPUT_KEY> &Keys,
                    std::string &Error) {
  static const std::vector<std::pair<std::string, EFI_INPUT_KEY>> Names = {
      {"up", Scan(SCAN_UP)},         {"down", Scan(SCAN_DOWN)},
      {"left", Scan(SCAN_LEFT)},     {"right", Scan(SCAN_RIGHT)},
      {"f10", Scan(SCAN_F10)},       {"esc", Scan(SCAN_ESC)},
      {"enter", Char(CHAR_CARRIAGE_RETURN)}, {"space", Char(u' ')},
      {"bs", Char(CHAR_BACKSPACE)},  {"lbrace", Char(u'{')}};
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '{') {
      Keys.push_back(Char(static_cast<unsigned char>(Text[I])));
      continue;
    }
    const size_t End = Text.find('}', I);
    if (End == std::string::npos) {
      Error = "unclosed '{' in --keys";
      return false;
    }
    const std::string Name = Text.substr(I + 1, End - I - 1);
    bool Known = false;
    for (const auto &[KeyName, Key] : Names) {
      if (KeyName == Name) {
        Keys.push_back(Key);
        Known = true;
      }
    }
    if (!Known) {
      Error = "unknown key {" + Name + "} in --keys";
      return false;
    }
    I = End;
  }
  return true;
}

// Turns the bytes a VT100-style terminal sends into UEFI keys. Bytes of an escape sequence that
// is still incomplete stay in Pending.
void TranslateTerminalBytes(std::string &Pending, std::vector<EFI_INPUT_KEY> &Keys) {
  static const std::vector<std::pair<std::string, UINT16>> Sequences = {
      {"\x1b[A", SCAN_UP},    {"\x1b[B", SCAN_DOWN},  {"\x1b[C", SCAN_RIGHT},
      {"\x1b[D", SCAN_LEFT},  {"\x1b[21~", SCAN_F10}, {"\x1bOA", SCAN_UP},
      {"\x1bOB", SCAN_DOWN}};
  while (!Pending.empty()) {
    const unsigned char B = static_cast<unsigned char>(Pending[0]);
    if (B != 0x1b) {
      if (B == '\r' || B == '\n') Keys.push_back(Char(CHAR_CARRIAGE_RETURN));
      else if (B == 0x7f || B == 0x08) Keys.push_back(Char(CHAR_BACKSPACE));
      else if (B >= 0x20 && B < 0x7f) Keys.push_back(Char(B));
      Pending.erase(0, 1);
      continue;
    }
    bool Matched = false, Prefix = false;
    for (const auto &[Sequence, Code] : Sequences) {
      if (Pending.compare(0, Sequence.size(), Sequence) == 0) {
        Keys.push_back(Scan(Code));
        Pending.erase(0, Sequence.size());
        Matched = true;
        break;
      }
      if (Sequence.compare(0, Pending.size(), Pending) == 0) Prefix = true;
    }
    if (Matched) continue;
    if (Prefix && Pending.size() > 1) return;  // wait for the rest of the sequence
    Keys.push_back(Scan(SCAN_ESC));           // a lone Esc (or an unknown sequence's start)
    Pending.erase(0, 1);
  }
}

// Puts the terminal into raw mode for the life of the object and feeds its keys to ConIn from
// the platform's idle hook.
class TerminalKeys {
 public:
  explicit TerminalKeys(Host::Platform &P) : Platform(P) {
    if (tcgetattr(STDIN_FILENO, &Saved) == 0) {
      termios Raw = Saved;
      Raw.c_lflag &= ~(ICANON | ECHO);
      Raw.c_cc[VMIN] = 0;
      Raw.c_cc[VTIME] = 0;
      Restore = tcsetattr(STDIN_FILENO, TCSANOW, &Raw) == 0;
    }
    Hook = Platform.AddIdleHook([this] { Pump(); });
  }
  ~TerminalKeys() {
    Platform.RemoveIdleHook(Hook);
    if (Restore) tcsetattr(STDIN_FILENO, TCSANOW, &Saved);
  }
  TerminalKeys(const TerminalKeys &) = delete;
  TerminalKeys &operator=(const TerminalKeys &) = delete;

 private:
  void Pump() {
    pollfd In{STDIN_FILENO, POLLIN, 0};
    if (poll(&In, 1, 10) <= 0) return;  // the 10 ms wait keeps the idle loop from spinning
    char Buffer[64];
    const ssize_t Got = read(STDIN_FILENO, Buffer, sizeof(Buffer));
    std::vector<EFI_INPUT_KEY> Keys;
    if (Got <= 0) {
      Keys.push_back(Scan(SCAN_ESC));  // end of input leaves the page
    } else {
      Pending.append(Buffer, static_cast<size_t>(Got));
      TranslateTerminalBytes(Pending, Keys);
    }
    if (!Keys.empty()) Platform.QueueKeys(Keys);
  }

  Host::Platform &Platform;
  termios Saved{};
  bool Restore = false;
  uint64_t Hook = 0;
  std::string Pending;
};

// The package list that holds the IPv4 configuration form set, or null.
EFI_HII_HANDLE FindIpv4Page() {
  for (EFI_HII_HANDLE Handle : Host::FormPackageLists()) {
    Host::SetupBrowser Probe;
    if (!EFI_ERROR(Probe.Open(Handle, &gIp4Config2NvDataGuid))) {
      Probe.Close();
      return Handle;
    }
  }
  return nullptr;
}

void PrintScreen(const Host::SetupBrowser &Browser) {
  for (const std::u16string &Row : Browser.RenderText()) {
    std::string Line;
    for (char16_t C : Row) Line += C < 0x80 ? static_cast<char>(C) : '?';
    std::printf("%s\n", Line.c_str());
  }
}

int ShowPage(FirmwareSession &Session, EFI_HII_HANDLE Page, const std::vector<EFI_INPUT_KEY> *Script) {
  Host::SetupBrowser Browser(Host::SetupBrowser::Options{.StopWhenNoKeys = Script != nullptr});
  if (Script != nullptr) Session.Platform().QueueKeys(*Script);
  const EFI_STATUS Status = Browser.Open(Page, &gIp4Config2NvDataGuid);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "fwhost form: the page does not open: %s\n", StatusText(Status).c_str());
    return ExitFailure;
  }
  if (Script != nullptr) {
    Browser.Run();
    PrintScreen(Browser);
    if (Browser.IsOpen()) Browser.Close();
    return ExitSuccess;
  }
  TerminalKeys Keys(Session.Platform());
  Browser.Run();
  if (Browser.IsOpen()) Browser.Close();
  return ExitSuccess;
}

int Form(const Arguments &Args) {
  std::vector<EFI_INPUT_KEY> Script;
  std::string Error;
  const std::optional<std::string> KeyText = Args.Value("keys");
  if (KeyText && !ParseKeyScript(*KeyText, Script, Error)) {
    std::fprintf(stderr, "fwhost form: %s\n", Error.c_str());
    return ExitUsage;
  }
  Host::MacAddress Mac;
  if (!ParseMacOption(Args, "02:00:00:00:00:01", Mac, Error)) {
    std::fprintf(stderr, "fwhost form: %s\n", Error.c_str());
    return ExitUsage;
  }
  SessionOptions Options;
  Options.RealClock = !KeyText;  // a person at the keyboard waits in real time
  Options.EchoConsole = !KeyText;
  Options.VariableStorePath = Args.Value("vars").value_or("");
  std::unique_ptr<FirmwareSession> Session = FirmwareSession::Create(Options, Error);
  if (!Session) {
    std::fprintf(stderr, "fwhost form: %s\n", Error.c_str());
    return ExitFailure;
  }
  int Status = ExitFailure;
  {
    Host::VirtualLan Segment(Session->Platform());
    Host::VirtualNic Nic(Segment, Host::NicOptions{.Mac = Mac});
    // The page is registered when the IPv4 service starts, so HII comes first.
    if (EFI_ERROR(Session->LoadDriver(HiiDriverEntry, u"HiiDriver")) ||
        EFI_ERROR(Nic.Status()) || !Session->LoadNetworkDrivers()) {
      std::fprintf(stderr, "fwhost form: the firmware did not come up\n");
      return ExitFailure;
    }
    Session->Bs()->ConnectController(Nic.Handle(), nullptr, nullptr, TRUE);
    Session->Idle(10);
    EFI_HII_HANDLE Page = FindIpv4Page();
    if (Page == nullptr) {
      std::fprintf(stderr, "fwhost form: no \"IPv4 Network Configuration\" page was registered\n");
    } else {
      Status = ShowPage(*Session, Page, KeyText ? &Script : nullptr);
    }
  }
  return Status;
}

const bool Registered = RegisterCommand(
    {.Name = "form",
     .Summary = "shows the IPv4 configuration page of a NIC on the virtual LAN in the setup browser",
     .PositionalUsage = "",
     .Options = {{"keys", "TEXT", "script the keys ({down}{space}{enter}{f10}{esc}{bs}, text) "
                                  "and print the final screen"},
                 {"mac", "MAC", "the NIC's address (02:00:00:00:00:01)"},
                 {"vars", "FILE", "variable store kept across runs"}},
     .Run = Form});

}  // namespace
}  // namespace Runner
