/*
 * Runs a program with pipes on its standard streams and collects its output and exit status.
 * RunCommand forks, and the child turns into the program through ExecChild. The parent writes the
 * input, reads until the output closes, then waits for the exit, with one deadline for reading and
 * waiting. On an overrun EndChild ends and reaps the child. SIGPIPE stays ignored in the calling
 * process after the first command.
 */
#include "HostCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace EndToEnd {
namespace {

using Clock = std::chrono::steady_clock;

// Owns both descriptors. Close sets a closed end to -1, so the destructor does not close it again
// after the number may have been reused.
struct Pipe {
  int Read = -1;
  int Write = -1;
  bool Open() {
    int Fds[2];
    // Close-on-exec keeps the original descriptors out of the new program; the copies made by dup2
    // lack the flag and survive. Otherwise the child would hold the write end of its own input and
    // not see it end.
    if (pipe2(Fds, O_CLOEXEC) != 0) return false;
    Read = Fds[0];
    Write = Fds[1];
    return true;
  }
  static void Close(int &Fd) {
    if (Fd >= 0) close(Fd);
    Fd = -1;
  }
  ~Pipe() {
    Close(Read);
    Close(Write);
  }
};

[[noreturn]] void ExecChild(const std::vector<std::string> &Argv, int In, int Out) {
  dup2(In, STDIN_FILENO);
  dup2(Out, STDOUT_FILENO);
  dup2(Out, STDERR_FILENO);
  std::vector<char *> Args;
  for (const std::string &A : Argv) Args.push_back(const_cast<char *>(A.c_str()));
  Args.push_back(nullptr);
  execvp(Args[0], Args.data());
  const char Message[] = "exec failed\n";
  ssize_t Ignored = write(STDERR_FILENO, Message, sizeof Message - 1);
  (void)Ignored;
  // Reached when execvp fails. _exit skips the exit handlers and stdio buffers copied from the
  // test process, and 127 is the shell's code for a command not found.
  _exit(127);
}

int Remaining(Clock::time_point Deadline) {
  auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now());
  // Clamped at zero because poll takes a negative time-out as waiting forever.
  return Left.count() < 0 ? 0 : int(Left.count());
}

// Ends the child by its PID: SIGTERM, then SIGKILL when it is still there a second later.
void EndChild(pid_t Child) {
  kill(Child, SIGTERM);
  // 100 tries of 10 ms make up the second of grace.
  for (int I = 0; I < 100; ++I) {
    if (waitpid(Child, nullptr, WNOHANG) == Child) return;
    usleep(10000);
  }
  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
}

}  // namespace

std::string Describe(const std::vector<std::string> &Argv) {
  std::string Text;
  for (const std::string &A : Argv) Text += (Text.empty() ? "" : " ") + A;
  return Text;
}

CommandResult RunCommand(const std::vector<std::string> &Argv, std::chrono::milliseconds Timeout,
                         const std::string &Input) {
  CommandResult Result;
  Pipe In, Out;
  if (Argv.empty() || !In.Open() || !Out.Open()) {
    Result.Output = "cannot run '" + Describe(Argv) + "': " + std::strerror(errno);
    return Result;
  }
  pid_t Child = fork();
  if (Child < 0) {
    Result.Output = "fork failed: " + std::string(std::strerror(errno));
    return Result;
  }
  if (Child == 0) ExecChild(Argv, In.Read, Out.Write);
  Result.Started = true;
  // While the parent kept the write end of the output open, read would not report the end of it.
  Pipe::Close(In.Read);
  Pipe::Close(Out.Write);
  // A pipe holds far more than the scripted input of a test: write it all, then close.
  signal(SIGPIPE, SIG_IGN);
  size_t Done = 0;
  while (Done < Input.size()) {
    ssize_t N = write(In.Write, Input.data() + Done, Input.size() - Done);
    // A child that exits without reading its input makes write fail; its output and status are
    // still collected.
    if (N <= 0) break;
    Done += size_t(N);
  }
  Pipe::Close(In.Write);
  const Clock::time_point Deadline = Clock::now() + Timeout;
  char Chunk[4096];
  for (;;) {
    pollfd Wait{Out.Read, POLLIN, 0};
    int Ready = poll(&Wait, 1, Remaining(Deadline));
    if (Ready < 0 && errno == EINTR) continue;
    // Zero means the deadline passed. Poll errors other than EINTR also end the child as timed
    // out.
    if (Ready <= 0) {
      Result.TimedOut = true;
      break;
    }
    ssize_t N = read(Out.Read, Chunk, sizeof Chunk);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Result.Output.append(Chunk, size_t(N));
  }
  if (Result.TimedOut) {
    EndChild(Child);
    return Result;
  }
  // The output closed: the program is ending (or handed its output to a child of its own).
  int Status = 0;
  for (;;) {
    pid_t Reaped = waitpid(Child, &Status, WNOHANG);
    if (Reaped == Child) break;
    if (Remaining(Deadline) == 0) {
      Result.TimedOut = true;
      EndChild(Child);
      return Result;
    }
    usleep(10000);
  }
  // A child killed by a signal leaves ExitCode at -1, so Succeeded() is false.
  if (WIFEXITED(Status)) Result.ExitCode = WEXITSTATUS(Status);
  return Result;
}

bool HaveProgram(const std::string &Program) {
  if (Program.find('/') != std::string::npos) return access(Program.c_str(), X_OK) == 0;
  const char *Path = std::getenv("PATH");
  std::string Dirs = Path != nullptr ? Path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t Start = 0;
  // Each round tests one PATH entry. For "/a:/b", Start goes 0, 3, 6, and 6 is past the length of
  // 5.
  while (Start <= Dirs.size()) {
    size_t End = Dirs.find(':', Start);
    if (End == std::string::npos) End = Dirs.size();
    std::string Candidate = Dirs.substr(Start, End - Start) + "/" + Program;
    if (access(Candidate.c_str(), X_OK) == 0) return true;
    Start = End + 1;
  }
  return false;
}

}  // namespace EndToEnd
