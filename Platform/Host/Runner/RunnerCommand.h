// The commands of `fwhost`, the host platform's runner, and their arguments. Host C++.
//
// Each command lives in its own source file and registers itself with a static registrar:
//   const bool Registered = Runner::RegisterCommand({.Name = "lan", ...});
// The sources are compiled into the executable itself (not a library), so every registrar
// runs. Optional commands (those that need a library that may not be built yet) are only
// compiled when CMake finds that library.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Runner {

struct OptionSpec {
  const char *Name;     // without the leading "--"
  const char *Value;    // the value's placeholder ("FILE"), or null for a flag
  const char *Help;
};

// The arguments after the command name: "--name value" and "--flag" options (each at most
// once), then positional arguments; everything after "--" is positional.
class Arguments {
 public:
  // Parses Args against KnownOptions. False (with Error set) for an unknown option, a missing value
  // or a repeated option.
  bool Parse(const std::vector<std::string> &Args, const std::vector<OptionSpec> &KnownOptions,
             std::string &Error);
  bool Has(const std::string &Name) const;
  std::optional<std::string> Value(const std::string &Name) const;
  const std::vector<std::string> &Positional() const { return Rest; }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> Given;
  std::vector<std::string> Rest;
};

struct Command {
  const char *Name;
  const char *Summary;                 // one line for the command list
  const char *PositionalUsage;         // text after the options in the usage line, or ""
  std::vector<OptionSpec> Options;
  // Runs the command; returns the process exit status (0 success, 1 failure).
  int (*Run)(const Arguments &Args);
};

// Adds Entry to the registry (names are unique; a second registration of a name is ignored
// with a message). Returns true so that it can initialise a static registrar.
bool RegisterCommand(const Command &Entry);
// The registered commands, sorted by name.
std::vector<const Command *> Commands();
const Command *FindCommand(const std::string &Name);
// "usage: fwhost NAME [--opt VALUE] ... POSITIONAL" and one line per option.
std::string Usage(const Command &Entry);

// Exit statuses.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

}  // namespace Runner
