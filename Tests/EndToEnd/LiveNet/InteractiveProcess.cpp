/*
 * Runs a child program with its standard input on one pipe and its standard output and error
 * merged on another. Output is collected while WaitFor() or Finish() runs: both call
 * ReadAvailable(), which appends to Captured and sets OutputFd to -1 at end of file. The exit is
 * noted when Finish() calls Reap(), so Running() stays true for a child that has ended until then.
 */
#include "InteractiveProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace EndToEnd {

using Clock = std::chrono::steady_clock;

InteractiveProcess::InteractiveProcess(const std::vector<std::string> &Argv) {
  int In[2], Out[2];
  if (Argv.empty() || pipe2(In, O_CLOEXEC) != 0) {
    Captured = "cannot make a pipe";
    return;
  }
  if (pipe2(Out, O_CLOEXEC) != 0) {
    close(In[0]);
    close(In[1]);
    Captured = "cannot make a pipe";
    return;
  }
  std::vector<char *> Args;
  for (const std::string &A : Argv) Args.push_back(const_cast<char *>(A.c_str()));
  Args.push_back(nullptr);
  Pid = fork();
  if (Pid == 0) {
    dup2(In[0], STDIN_FILENO);
    dup2(Out[1], STDOUT_FILENO);
    dup2(Out[1], STDERR_FILENO);
    execvp(Args[0], Args.data());
    // Reached when execvp() fails. _exit() keeps the child from flushing stdio buffers and running
    // exit handlers copied from the test.
    _exit(127);
  }
  // If the parent kept Out[1] open, reading would not reach end of file after the child exits.
  close(In[0]);
  close(Out[1]);
  if (Pid < 0) {
    close(In[1]);
    close(Out[0]);
    Captured = "fork failed";
    return;
  }
  Input = In[1];
  OutputFd = Out[0];
  // Process-wide: writing to a child that has gone then fails with EPIPE, and Send() returns false
  // instead of the test being killed.
  signal(SIGPIPE, SIG_IGN);
}

InteractiveProcess::~InteractiveProcess() { Finish(std::chrono::seconds(5)); }

bool InteractiveProcess::Send(const std::string &Line) {
  if (Input < 0 || !Running()) return false;
  const std::string Data = Line + "\n";
  return write(Input, Data.data(), Data.size()) == ssize_t(Data.size());
}

void InteractiveProcess::ReadAvailable(int TimeoutMs) {
  if (OutputFd < 0) return;
  pollfd Wait{OutputFd, POLLIN, 0};
  if (poll(&Wait, 1, TimeoutMs) <= 0) return;
  char Chunk[4096];
  ssize_t N = read(OutputFd, Chunk, sizeof Chunk);
  if (N > 0) {
    Captured.append(Chunk, size_t(N));
  } else if (N == 0 || errno != EINTR) {
    close(OutputFd);
    OutputFd = -1;
  }
}

bool InteractiveProcess::Reap(bool Block) {
  if (Pid <= 0 || Exited) return true;
  int WaitStatus = 0;
  pid_t R = waitpid(Pid, &WaitStatus, Block ? 0 : WNOHANG);
  if (R != Pid) return false;
  Exited = true;
  Status = WIFEXITED(WaitStatus) ? WEXITSTATUS(WaitStatus) : -1;
  return true;
}

bool InteractiveProcess::WaitFor(const std::string &Text, std::chrono::milliseconds Limit,
                                 size_t Mark) {
  const auto Deadline = Clock::now() + Limit;
  while (true) {
    // Searched before the limit is checked, so text already captured counts even when Limit is
    // zero.
    if (Captured.find(Text, std::min(Mark, Captured.size())) != std::string::npos) return true;
    if (OutputFd < 0 || Clock::now() >= Deadline) return false;
    ReadAvailable(50);
  }
}

int InteractiveProcess::Finish(std::chrono::milliseconds Limit) {
  if (Pid <= 0) return -1;
  if (Input >= 0) {
    close(Input);
    Input = -1;
  }
  const auto Deadline = Clock::now() + Limit;
  bool Signalled = false;
  while (!Reap(false)) {
    if (Clock::now() >= Deadline) {
      kill(Pid, Signalled ? SIGKILL : SIGTERM);
      Signalled = true;
      Status = -1;
      ReadAvailable(1000);
      if (Reap(false)) break;
      kill(Pid, SIGKILL);
      Reap(true);
      break;
    }
    // Reading while waiting matters: a child blocked on a full pipe could not exit.
    ReadAvailable(50);
  }
  // Collects what is left in the pipe. The rounds are bounded because a grandchild may still hold
  // the write end open.
  for (int I = 0; I < 1000 && OutputFd >= 0; ++I) ReadAvailable(20);
  return Signalled ? -1 : Status;
}

int InteractiveProcess::Terminate(std::chrono::milliseconds Limit) {
  if (Running()) kill(Pid, SIGTERM);
  return Finish(Limit);
}

}  // namespace EndToEnd
