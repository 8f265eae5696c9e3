// The firmware-side prompt of `fwhost ... --shell`: reads commands from standard input, one a
// line, and runs them against the running firmware; between lines (and while a command waits)
// the firmware keeps running. Host C++.
//
// Commands register themselves like the runner's (each in its own file):
//   const bool Registered = Runner::RegisterShellCommand({.Name = "handles", ...});
// They reach the firmware only through its services and published protocols. Words are
// separated by blanks; "#" starts a comment. The prompt ("fw> ") is shown when standard input
// is a terminal; otherwise each command is echoed after it, so a transcript reads as a session.
// "quit" or "exit", the end of the input, or SIGINT/SIGTERM end the shell.
#pragma once

#include <string>
#include <vector>

#include "FirmwareSession.h"

namespace Runner {

class ArpStation;
class FirmwareShell;

struct ShellCommand {
  const char *Name;
  const char *Arguments;  // usage after the name ("IP [COUNT]"), or ""
  const char *Summary;
  // Runs with the words after the name; prints through Shell.Print. True on success.
  bool (*Run)(FirmwareShell &Shell, const std::vector<std::string> &Words);
};

// Adds Entry (unique names; a repeat is ignored with a message). Returns true.
bool RegisterShellCommand(const ShellCommand &Entry);
// The registered commands, sorted by name.
std::vector<const ShellCommand *> ShellCommands();

// What the network commands work on. Nic is the controller handle (null: no network);
// Station, when not null, is the link-layer station address the runner configured.
struct ShellNetwork {
  EFI_HANDLE Nic = nullptr;
  ArpStation *Station = nullptr;
};

class FirmwareShell {
 public:
  FirmwareShell(FirmwareSession &Session, const ShellNetwork &Network);

  // Reads and runs commands from InputFd until the end. Returns ExitSuccess when every command
  // succeeded, else ExitFailure.
  int Run(int InputFd);
  // Runs one line; true when it was empty, a comment, or a command that succeeded.
  bool Execute(const std::string &Line);

  FirmwareSession &Session() { return Owner; }
  const ShellNetwork &Network() const { return Net; }
  // printf to standard output (flushed).
  void Print(const char *Format, ...) __attribute__((format(printf, 2, 3)));

 private:
  FirmwareSession &Owner;
  ShellNetwork Net;
  bool Quit = false;
};

// Splits Line into words (blanks separate; "#" to the end is a comment).
std::vector<std::string> SplitWords(const std::string &Line);

}  // namespace Runner
