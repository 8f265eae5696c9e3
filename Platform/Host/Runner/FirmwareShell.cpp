/*
 * Keeps a table of named commands and runs input lines against it while the firmware gets its
 * share of time. Run collects bytes until a line is complete, then Execute splits it and calls the
 * matching entry. With no input waiting, Run idles the session for one slice, so timers and
 * network traffic go on between commands.
 */
#include "FirmwareShell.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <sstream>

#include "RunnerCommand.h"

namespace Runner {
namespace {

constexpr uint64_t SliceMs = 10;

// Commands register during static initialization, whose order across source files is not fixed; a
// function-local map is built on first use, whichever file comes first.
std::map<std::string, ShellCommand> &Registry() {
  static std::map<std::string, ShellCommand> Entries;
  return Entries;
}

bool Help(FirmwareShell &Shell, const std::vector<std::string> &) {
  for (const ShellCommand *C : ShellCommands()) {
    std::string Left = std::string(C->Name) + (C->Arguments[0] ? " " : "") + C->Arguments;
    Shell.Print("  %-28s %s\n", Left.c_str(), C->Summary);
  }
  Shell.Print("  %-28s %s\n", "quit", "leaves the shell (also: exit, end of input)");
  return true;
}

const bool HelpRegistered =
    RegisterShellCommand({.Name = "help", .Arguments = "", .Summary = "lists the commands",
                          .Run = Help});

}  // namespace

bool RegisterShellCommand(const ShellCommand &Entry) {
  // The first entry with a name stays. Only the pointers in Entry are copied, so its strings must
  // outlive the table.
  if (!Registry().emplace(Entry.Name, Entry).second) {
    std::fprintf(stderr, "fwhost: shell command '%s' registered twice\n", Entry.Name);
  }
  return true;
}

std::vector<const ShellCommand *> ShellCommands() {
  std::vector<const ShellCommand *> All;
  for (const auto &[Name, Entry] : Registry()) All.push_back(&Entry);
  return All;
}

std::vector<std::string> SplitWords(const std::string &Line) {
  // Without a '#', find returns npos and substr keeps the whole line.
  std::istringstream In(Line.substr(0, Line.find('#')));
  std::vector<std::string> Words;
  std::string Word;
  while (In >> Word) Words.push_back(Word);
  return Words;
}

FirmwareShell::FirmwareShell(FirmwareSession &Session, const ShellNetwork &Network)
    : Owner(Session), Net(Network) {}

void FirmwareShell::Print(const char *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  std::vfprintf(stdout, Format, Args);
  va_end(Args);
  std::fflush(stdout);
}

bool FirmwareShell::Execute(const std::string &Line) {
  const std::vector<std::string> Words = SplitWords(Line);
  if (Words.empty()) return true;
  // Checked before the table, so a command registered under either name would not be reached.
  if (Words[0] == "quit" || Words[0] == "exit") {
    Quit = true;
    return true;
  }
  auto It = Registry().find(Words[0]);
  if (It == Registry().end()) {
    Print("unknown command '%s' (try 'help')\n", Words[0].c_str());
    return false;
  }
  return It->second.Run(*this, std::vector<std::string>(Words.begin() + 1, Words.end()));
}

int FirmwareShell::Run(int InputFd) {
  const bool Interactive = isatty(InputFd) != 0;
  bool AllSucceeded = true;
  std::string Pending;
  bool AtEnd = false;
  if (Interactive) Print("fw> ");
  while (!Quit && !FirmwareSession::StopRequested()) {
    size_t NewLine = Pending.find('\n');
    // A last line without a newline still runs: "help" gets one appended at index 4 and is then
    // handled like the others.
    if (NewLine == std::string::npos && AtEnd) {
      if (Pending.empty()) break;
      NewLine = Pending.size();
      Pending.push_back('\n');
    }
    if (NewLine != std::string::npos) {
      const std::string Line = Pending.substr(0, NewLine);
      Pending.erase(0, NewLine + 1);
      if (!Interactive && !SplitWords(Line).empty()) Print("fw> %s\n", Line.c_str());
      // &= always evaluates Execute, so a failed command lowers the exit status without stopping
      // the ones after it.
      AllSucceeded &= Execute(Line);
      if (Interactive && !Quit) Print("fw> ");
      continue;
    }
    // On the virtual clock the wait for input is where wall time passes; on the real clock
    // the firmware's own idle below does that.
    pollfd Wait{InputFd, POLLIN, 0};
    int Ready = poll(&Wait, 1, Owner.RealClock() ? 0 : int(SliceMs));
    if (Ready > 0) {
      char Chunk[512];
      ssize_t N = read(InputFd, Chunk, sizeof Chunk);
      if (N > 0) {
        Pending.append(Chunk, size_t(N));
      } else if (N == 0 || errno != EINTR) {
        AtEnd = true;
      }
      continue;
    }
    Owner.Idle(SliceMs);
  }
  return AllSucceeded ? ExitSuccess : ExitFailure;
}

}  // namespace Runner
