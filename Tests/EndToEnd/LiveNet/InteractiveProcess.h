// A program the live tests talk to while it runs (fwhost's shell, dnsmasq, tcpdump): standard
// input a pipe, standard output and error one captured stream. Host C++.
//
// Only the process started here is ever signalled, by its PID; Finish() (and the destructor)
// closes its input, waits a bounded time, then sends SIGTERM and, a second later, SIGKILL, and
// always reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace EndToEnd {

class InteractiveProcess {
 public:
  // Starts Argv (Argv[0] looked up on PATH). Check Running(); Output() says why it did not.
  explicit InteractiveProcess(const std::vector<std::string> &Argv);
  ~InteractiveProcess();
  InteractiveProcess(const InteractiveProcess &) = delete;
  InteractiveProcess &operator=(const InteractiveProcess &) = delete;

  bool Running() const { return Pid > 0 && !Exited; }
  // Writes Line and a line feed to its standard input; false when it cannot take it.
  bool Send(const std::string &Line);
  // Reads what it prints until Text appears after Mark (an offset into Output()), it exits, or
  // Limit passes. Returns whether Text appeared.
  bool WaitFor(const std::string &Text, std::chrono::milliseconds Limit, size_t Mark = 0);
  // Everything it printed so far.
  const std::string &Output() const { return Captured; }
  // Closes its input and waits up to Limit for it to exit, then ends it. Returns the exit
  // status (-1 when it had to be ended or died by a signal).
  int Finish(std::chrono::milliseconds Limit);
  // Sends SIGTERM to it (and nothing else), then Finish(Limit).
  int Terminate(std::chrono::milliseconds Limit);

 private:
  void ReadAvailable(int TimeoutMs);
  bool Reap(bool Block);

  pid_t Pid = -1;
  int Input = -1;
  int OutputFd = -1;
  bool Exited = false;
  int Status = -1;
  std::string Captured;
};

}  // namespace EndToEnd
