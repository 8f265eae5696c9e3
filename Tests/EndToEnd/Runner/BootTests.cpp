// `fwhost boot`: a host directory mounted as fs0:, the kernel loader run on it to the recorded
// hand-off, as the Shell starts it and as the boot manager does.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostCommand.h"

namespace {

using namespace std::chrono_literals;
using EndToEnd::CommandResult;
using EndToEnd::RunCommand;

const std::string Fwhost = FWHOST_PATH;
// A run that outlasts this is ended by RunCommand and comes back with TimedOut set, so a hung boot
// fails the test instead of stalling the suite.
constexpr auto RunLimit = 60s;

bool Contains(const std::string &Text, const std::string &Part) {
  return Text.find(Part) != std::string::npos;
}

std::vector<uint8_t> DeviceTree() {
  std::vector<uint8_t> Blob(4096);
  // The two calls report failure differently: fdt_create_empty_tree returns 0 on success, while
  // fdt_add_subnode returns the new node's offset, so just a negative value is an error. Offset 0
  // is the root node, which makes the path /chosen. An empty vector tells SetUp that the tree
  // could not be built.
  if (fdt_create_empty_tree(Blob.data(), int(Blob.size())) != 0 ||
      fdt_add_subnode(Blob.data(), 0, "chosen") < 0) {
    return {};
  }
  // The file's length must agree with the total size stated in the tree's header.
  Blob.resize(fdt_totalsize(Blob.data()));
  return Blob;
}

std::vector<uint8_t> Pattern(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Size);
  for (size_t I = 0; I < Size; ++I) Bytes[I] = uint8_t(I * 7 + Seed);
  return Bytes;
}

// Each test gets a freshly filled host directory, which is removed afterwards. The process ID in
// its name keeps test processes running at the same time apart.
class FwhostBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    Directory = std::filesystem::path(::testing::TempDir()) /
                ("fwhost-boot-" + std::to_string(getpid()));
    std::filesystem::create_directories(Directory);
    const std::vector<uint8_t> Tree = DeviceTree();
    // A fatal failure in SetUp skips the test body, but TearDown still runs and removes the
    // directory.
    ASSERT_FALSE(Tree.empty());
    Write("Image", Pattern(0x20000, 1));
    Write("initrd", Pattern(0x3000, 2));
    Write("virt.dtb", Tree);
    Write("notatree.dtb", Pattern(0x800, 3));
  }
  void TearDown() override { std::filesystem::remove_all(Directory); }

  void Write(const std::string &Name, const std::vector<uint8_t> &Bytes) {
    // The stream closes when Write returns, so the file is complete before a boot reads it.
    std::ofstream Out(Directory / Name, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  }

  // Extra follows the volume option. The tests put "--" ahead of the loader's own arguments, which
  // keeps options such as -d apart from the runner's.
  CommandResult Boot(std::vector<std::string> Extra) {
    std::vector<std::string> Argv = {Fwhost, "boot", "--volume", Directory.string()};
    Argv.insert(Argv.end(), Extra.begin(), Extra.end());
    return RunCommand(Argv, RunLimit);
  }

  std::filesystem::path Directory;
};

TEST_F(FwhostBoot, ShellCommandLineReachesTheKernel) {
  CommandResult R = Boot({"--", "fs0:\\Image", "-f", "fs0:\\initrd", "-d", "fs0:\\virt.dtb", "-c",
                          "console=ttyAMA0 root=/dev/vda"});
  ASSERT_TRUE(R.Succeeded()) << R.Output;
  // 0x40000000 is already a multiple of 2 MiB (0x200000), so aligning leaves it alone and adding
  // 0x80000 gives 0x40080000.
  EXPECT_TRUE(Contains(R.Output, "hand-off: kernel entry 0x40080000 (RAM base 0x40000000)"))
      << "2 MiB aligned + 0x80000 above RAM:\n" << R.Output;
  // The arm64 Linux boot protocol reserves x1 to x3 and requires them to be zero.
  EXPECT_TRUE(Contains(R.Output, "x1 = 0x0, x2 = 0x0, x3 = 0x0")) << R.Output;
  EXPECT_TRUE(
      Contains(R.Output, "interrupts masked, data cache off, instruction cache off, MMU off"))
      << R.Output;
  EXPECT_TRUE(Contains(R.Output, "boot services exited")) << R.Output;
  // The tree on the volume has an empty /chosen, so bootargs and linux,initrd-start can appear in
  // it only if the loader added them.
  EXPECT_TRUE(Contains(R.Output, "bootargs = \"console=ttyAMA0 root=/dev/vda\"")) << R.Output;
  EXPECT_TRUE(Contains(R.Output, "linux,initrd-start")) << R.Output;
  EXPECT_TRUE(Contains(R.Output, "Total Time = 0 ms\n\n")) << "the timing summary on the UART";
}

TEST_F(FwhostBoot, LoadOptionNamesTheVolumeByItsDevicePath) {
  // The first run tells the volume's path (and fails: a load option must name a kernel).
  CommandResult First = Boot({"--load-option"});
  EXPECT_EQ(First.ExitCode, 1) << First.Output;
  const size_t Equals = First.Output.find(" = ");
  ASSERT_NE(Equals, std::string::npos) << First.Output;
  // Takes the text between the first " = " and the end of that line. With Equals at 10 and the
  // newline at 21, it starts at 13 and is 21 - 10 - 3 = 8 characters long. Without a newline,
  // substr stops at the end of the output.
  const std::string Volume =
      First.Output.substr(Equals + 3, First.Output.find('\n', Equals) - Equals - 3);
  ASSERT_EQ(Volume.rfind("VenHw(", 0), 0u) << First.Output;

  // Reuses the path from the first run, so the volume's device path has to be the same for the
  // same directory in both runs.
  CommandResult R = Boot({"--load-option", "--", Volume + "/\\Image", "-d",
                          Volume + "/\\virt.dtb", "-c", "quiet splash"});
  ASSERT_TRUE(R.Succeeded()) << R.Output;
  EXPECT_TRUE(Contains(R.Output, "bootargs = \"quiet splash\"")) << R.Output;
}

TEST_F(FwhostBoot, FailuresEndWithTheLoaderMessage) {
  struct Case {
    const char *Name;
    std::vector<std::string> Args;
    std::string Says;
  } Cases[] = {
      {"not a device tree", {"--", "fs0:\\Image", "-d", "fs0:\\notatree.dtb"},
       "ERROR: Device Tree header not valid"},
      {"no such kernel", {"--", "fs0:\\Missing", "-d", "fs0:\\virt.dtb"},
       "Linux boot loader error - "},
  };
  for (const Case &C : Cases) {
    CommandResult R = Boot(C.Args);
    // Checked first because the exit code says nothing about the loader if the run did not start
    // or was ended for overrunning.
    ASSERT_TRUE(R.Started && !R.TimedOut) << C.Name;
    EXPECT_EQ(R.ExitCode, 1) << C.Name << ":\n" << R.Output;
    EXPECT_TRUE(Contains(R.Output, C.Says)) << C.Name << ":\n" << R.Output;
    EXPECT_FALSE(Contains(R.Output, "hand-off:")) << C.Name;
  }
  // Calls RunCommand directly because Boot passes the existing Directory, and this case needs a
  // volume path that is missing.
  CommandResult NoVolume =
      RunCommand({Fwhost, "boot", "--volume", (Directory / "absent").string()}, RunLimit);
  EXPECT_EQ(NoVolume.ExitCode, 1) << NoVolume.Output;
  EXPECT_TRUE(Contains(NoVolume.Output, "cannot mount")) << NoVolume.Output;
}

}  // namespace
