// fwhost: runs scenarios on the host platform. `fwhost` alone lists the commands;
// `fwhost COMMAND --help` shows one command's options.
#include <cstdio>
#include <string>
#include <vector>

#include "RunnerCommand.h"

namespace {

void ListCommands() {
  std::printf("usage: fwhost COMMAND [OPTIONS]\ncommands:\n");
  for (const Runner::Command *C : Runner::Commands()) {
    std::printf("  %-8s %s\n", C->Name, C->Summary);
  }
  std::printf("`fwhost COMMAND --help` shows a command's options.\n");
}

}  // namespace

int main(int Argc, char **Argv) {
  // The program name is dropped. This needs Argc to be at least 1; with exactly 1 the range is
  // empty and Words has no elements.
  const std::vector<std::string> Words(Argv + 1, Argv + Argc);
  if (Words.empty() || Words[0] == "help" || Words[0] == "--help") {
    // `fwhost help lan` prints the usage of `lan`. An unknown name after `help` falls through to
    // the command list and still exits with 0.
    if (Words.size() >= 2) {
      if (const Runner::Command *C = Runner::FindCommand(Words[1])) {
        std::printf("%s", Runner::Usage(*C).c_str());
        return Runner::ExitSuccess;
      }
    }
    ListCommands();
    // The list is the same in both cases, but a bare `fwhost` exits with 2 so that a script
    // notices the missing command.
    return Words.empty() ? Runner::ExitUsage : Runner::ExitSuccess;
  }
  const Runner::Command *Command = Runner::FindCommand(Words[0]);
  if (Command == nullptr) {
    std::fprintf(stderr, "fwhost: unknown command '%s'\n", Words[0].c_str());
    ListCommands();
    return Runner::ExitUsage;
  }
  const std::vector<std::string> Rest(Words.begin() + 1, Words.end());
  // Only the first word after the command is checked. A later --help reaches Parse, which refuses
  // it unless the command declares such an option.
  if (!Rest.empty() && Rest[0] == "--help") {
    std::printf("%s", Runner::Usage(*Command).c_str());
    return Runner::ExitSuccess;
  }
  Runner::Arguments Args;
  std::string Error;
  if (!Args.Parse(Rest, Command->Options, Error)) {
    std::fprintf(stderr, "fwhost %s: %s\n%s", Command->Name, Error.c_str(),
                 Runner::Usage(*Command).c_str());
    return Runner::ExitUsage;
  }
  // An empty PositionalUsage means the command takes no positional arguments, so `fwhost lan foo`
  // stops here with status 2 and Run is not called.
  if (!Args.Positional().empty() && Command->PositionalUsage[0] == '\0') {
    std::fprintf(stderr, "fwhost %s: unexpected argument '%s'\n%s", Command->Name,
                 Args.Positional()[0].c_str(), Runner::Usage(*Command).c_str());
    return Runner::ExitUsage;
  }
  return Command->Run(Args);
}
