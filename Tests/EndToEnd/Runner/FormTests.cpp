// `fwhost form`: the IPv4 configuration page as a person sees it in the runner, driven by a
// key script; a static configuration saved there is what the next run shows (same store).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "HostCommand.h"

namespace {

using namespace std::chrono_literals;
using EndToEnd::CommandResult;
using EndToEnd::RunCommand;

const std::string Fwhost = FWHOST_PATH;

bool Contains(const std::string &Text, const std::string &Part) {
  return Text.find(Part) != std::string::npos;
}

// The screen row of Prompt, or "" when the page does not show it.
std::string RowOf(const std::string &Screen, const std::string &Prompt) {
  // Only the first occurrence of Prompt counts, so a prompt must not also appear in an earlier
  // row.
  size_t At = Screen.find(Prompt);
  if (At == std::string::npos) return "";
  size_t Start = Screen.rfind('\n', At);
  // No newline before the match means the prompt is on the first row. On a last row without a
  // newline, substr stops at the end of the screen.
  Start = Start == std::string::npos ? 0 : Start + 1;
  return Screen.substr(Start, Screen.find('\n', At) - Start);
}

TEST(FwhostForm, ShowsThePageAndKeepsAStaticConfigurationAcrossRuns) {
  const std::string Store =
      ::testing::TempDir() + "fwhost-form-" + std::to_string(getpid()) + ".vars";
  // A store left by an earlier process with the same ID would make the first page show as
  // configured.
  std::remove(Store.c_str());

  // An empty key script changes nothing, so this run shows the page as a new store presents it.
  CommandResult First = RunCommand({Fwhost, "form", "--vars", Store, "--keys", ""}, 60s, "");
  ASSERT_TRUE(First.Succeeded()) << First.Output;
  EXPECT_TRUE(Contains(First.Output, "IPv4 Network Configuration")) << First.Output;
  EXPECT_TRUE(Contains(RowOf(First.Output, "Configured"), "[ ]")) << First.Output;
  EXPECT_EQ(RowOf(First.Output, "Local IP Address"), "")
      << "the address fields stay hidden until the interface is configured:\n"
      << First.Output;

  // Space ticks Configured, and two downs pass Enable DHCP to reach the address. Each field is
  // opened with enter, typed and confirmed with enter, then down moves to the next. The last two
  // downs and enter trigger the save. The script counts rows, so adding or reordering fields on
  // the page breaks it.
  CommandResult Saved = RunCommand(
      {Fwhost, "form", "--vars", Store, "--keys",
       "{space}{down}{down}{enter}192.0.2.7{enter}{down}{enter}255.255.255.0{enter}"
       "{down}{enter}192.0.2.1{enter}{down}{down}{enter}"},
      60s, "");
  ASSERT_TRUE(Saved.Succeeded()) << Saved.Output;

  // This is a new process, so the values it shows can have come only from the store file.
  CommandResult Again = RunCommand({Fwhost, "form", "--vars", Store, "--keys", ""}, 60s, "");
  // Removed before the ASSERT, which would return early and leave the file behind.
  std::remove(Store.c_str());
  ASSERT_TRUE(Again.Succeeded()) << Again.Output;
  EXPECT_TRUE(Contains(RowOf(Again.Output, "Configured"), "[X]")) << Again.Output;
  EXPECT_TRUE(Contains(RowOf(Again.Output, "Enable DHCP"), "[ ]")) << Again.Output;
  EXPECT_TRUE(Contains(RowOf(Again.Output, "Local IP Address"), "[192.0.2.7]")) << Again.Output;
  EXPECT_TRUE(Contains(RowOf(Again.Output, "Local NetMask"), "[255.255.255.0]")) << Again.Output;
  EXPECT_TRUE(Contains(RowOf(Again.Output, "Local Gateway"), "[192.0.2.1]")) << Again.Output;
}

// One script names an unknown key and the other lacks its closing brace. Exit code 2 marks a
// command line error, as in the other runner tests, where a run that starts and then fails gives
// 1.
TEST(FwhostForm, RefusesAKeyScriptItCannotRead) {
  for (const char *Script : {"{nosuchkey}", "{down"}) {
    CommandResult R = RunCommand({Fwhost, "form", "--keys", Script}, 60s, "");
    EXPECT_EQ(R.ExitCode, 2) << Script << "\n" << R.Output;
    EXPECT_TRUE(Contains(R.Output, "--keys")) << Script << "\n" << R.Output;
  }
}

}  // namespace
