/*
 * Holds the registry of commands and parses the words that follow a command's name. Static
 * registrars fill the registry before main starts; main then looks a command up, parses the
 * remaining words against that command's own option list and passes the result to its Run. The
 * same option list drives the usage text, so an option declared once is both accepted and
 * documented.
 */
#include "RunnerCommand.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace Runner {
namespace {

// The map is a local static, built on the first call. Registrars in other source files run in an
// unspecified order, and this way the first of them finds a map that already exists.
std::map<std::string, Command> &Registry() {
  static std::map<std::string, Command> Entries;
  return Entries;
}

const OptionSpec *FindOption(const std::vector<OptionSpec> &KnownOptions, const std::string &Name) {
  for (const OptionSpec &Known : KnownOptions) {
    if (Name == Known.Name) return &Known;
  }
  return nullptr;
}

}  // namespace

bool Arguments::Parse(const std::vector<std::string> &Args, const std::vector<OptionSpec> &KnownOptions,
                      std::string &Error) {
  Given.clear();
  Rest.clear();
  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string &A = Args[I];
    // The "--" itself is dropped and the words after it are copied unchecked, so positional
    // arguments may begin with "--".
    if (A == "--") {
      Rest.insert(Rest.end(), Args.begin() + long(I) + 1, Args.end());
      return true;
    }
    // Looks at the start of the word only. A word with a single dash, such as "-x", counts as
    // positional.
    if (A.rfind("--", 0) != 0) {
      Rest.push_back(A);
      continue;
    }
    const std::string Name = A.substr(2);
    const OptionSpec *Known = FindOption(KnownOptions, Name);
    if (Known == nullptr) {
      Error = "unknown option '" + A + "'";
      return false;
    }
    if (Has(Name)) {
      Error = "option '" + A + "' given twice";
      return false;
    }
    // A flag is stored without a value, so Has reports it while Value gives nullopt, just as for
    // an option that was not given. Flags must be queried with Has.
    if (Known->Value == nullptr) {
      Given.emplace_back(Name, std::nullopt);
      continue;
    }
    if (I + 1 >= Args.size()) {
      Error = "option '" + A + "' needs " + Known->Value;
      return false;
    }
    // The next word is taken whatever it looks like: `--pcap --shell` captures into a file named
    // "--shell". The increment keeps the loop from reading the value again as an argument.
    Given.emplace_back(Name, Args[++I]);
  }
  return true;
}

bool Arguments::Has(const std::string &Name) const {
  return std::any_of(Given.begin(), Given.end(), [&](const auto &G) { return G.first == Name; });
}

std::optional<std::string> Arguments::Value(const std::string &Name) const {
  for (const auto &[Key, Text] : Given) {
    if (Key == Name) return Text;
  }
  return std::nullopt;
}

bool RegisterCommand(const Command &Entry) {
  // emplace leaves an existing entry alone, so the first registration of a name wins.
  if (!Registry().emplace(Entry.Name, Entry).second) {
    std::fprintf(stderr, "fwhost: command '%s' registered twice\n", Entry.Name);
  }
  return true;
}

std::vector<const Command *> Commands() {
  std::vector<const Command *> All;
  // The pointers stay valid when more commands are added, since std::map does not move its
  // elements.
  for (const auto &[Name, Entry] : Registry()) All.push_back(&Entry);
  return All;
}

const Command *FindCommand(const std::string &Name) {
  auto It = Registry().find(Name);
  return It == Registry().end() ? nullptr : &It->second;
}

std::string Usage(const Command &Entry) {
  std::string Text = std::string("usage: fwhost ") + Entry.Name;
  for (const OptionSpec &Known : Entry.Options) {
    Text += std::string(" [--") + Known.Name + (Known.Value ? std::string(" ") + Known.Value : "") +
            "]";
  }
  if (Entry.PositionalUsage[0] != '\0') Text += std::string(" ") + Entry.PositionalUsage;
  Text += "\n  " + std::string(Entry.Summary) + "\n";
  for (const OptionSpec &Known : Entry.Options) {
    std::string Left =
        std::string("--") + Known.Name + (Known.Value ? std::string(" ") + Known.Value : "");
    // Pads the left column to 24 characters and keeps at least two spaces before the help text.
    // "--pcap FILE" has 11 characters, so 13 is raised to 24; a left part of 30 becomes 32.
    Left.resize(std::max<size_t>(Left.size() + 2, 24), ' ');
    Text += "  " + Left + Known.Help + "\n";
  }
  return Text;
}

}  // namespace Runner
