// Running host programs from end-to-end tests, each bounded by a time-out. Host C++.
//
// Every process started here is ended by its own PID when it overruns its time-out (SIGTERM,
// then SIGKILL a second later), and is always reaped before the call returns, so a test never
// leaves a process behind and never ends one it did not start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace EndToEnd {

struct CommandResult {
  int ExitCode = -1;      // the exit status; -1 when the program did not exit normally
  bool Started = false;   // false: the program could not be run at all (Output says why)
  bool TimedOut = false;  // ended by us after the time-out
  std::string Output;     // standard output and standard error, interleaved as written
  bool Succeeded() const { return Started && !TimedOut && ExitCode == 0; }
};

// Runs Argv (Argv[0] is looked up on PATH) with Input on its standard input (then closed),
// capturing what it prints, for at most Timeout. The caller owns nothing afterwards.
CommandResult RunCommand(const std::vector<std::string> &Argv,
                         std::chrono::milliseconds Timeout = std::chrono::seconds(10),
                         const std::string &Input = "");

// True when Program is found on PATH (or is an executable path).
bool HaveProgram(const std::string &Program);

// Argv joined by spaces, for messages.
std::string Describe(const std::vector<std::string> &Argv);

}  // namespace EndToEnd
