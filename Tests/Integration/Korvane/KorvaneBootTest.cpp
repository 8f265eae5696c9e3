// The whole loader, started as the firmware starts it (by the boot manager with a load option,
// or by the Shell with a command line), up to the kernel or back with its final message.
#include <algorithm>
#include <cstring>

#include "HostShell.h"
#include "KorvaneTestSupport.h"
#include "Pi/PiHob.h"
#include "Protocol/HiiDatabase.h"
#include "Runtime/MemoryAllocation.h"

namespace KorvaneTesting {
namespace {

// Each test builds kernel, initrd and device tree images in RAM, names them in a load option
// string or Shell arguments, runs the loader and then inspects what it left behind. A successful
// run is judged by the recorded jump: the entry point, the registers and the device tree that X0
// points to. A failed run is judged by its status, the exact console text and whatever pages or
// string packages are still held. The images stay alive in the fixture's Files while the loader
// reads them, and must be dropped before a leak check.
constexpr EFI_GUID VolumeGuid = {
    0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};

class KorvaneBootTest : public KorvaneTest {
 protected:
  // Without the clear, the files would live until the fixture is destroyed, which googletest does
  // after TearDown, when the base class has already finished its own cleanup.
  void TearDown() override {
    Files.clear();
    KorvaneTest::TearDown();
  }
  RamFile &File(const std::vector<uint8_t> &Bytes) {
    Files.push_back(std::make_unique<RamFile>(Bytes));
    return *Files.back();
  }
  // Under the arm64 boot convention X0 carries the address of the device tree, so this view means
  // something only once a jump has been recorded. Tests assert the hand-off before they call it.
  FdtView HandedTree() { return FdtView(reinterpret_cast<const void *>(ArmHost::Jump().X[0])); }

  // Held by pointer so that the references File returns stay valid when a later call makes the
  // vector grow; tests keep two or three of them at once.
  std::vector<std::unique_ptr<RamFile>> Files;
};

TEST_F(KorvaneBootTest, BootManagerOptionBootsTheKernel) {
  Platform().SetHobResourceDescriptors(
      {{EFI_RESOURCE_SYSTEM_MEMORY, 7, RamBase(), Platform().RamSize(), {}}});
  const std::vector<uint8_t> Image = PlainImage(0x40000, 1), Ramdisk = PlainImage(0x3000, 2);
  // Chosen is switched off here, unlike in the other tests, yet the checks below expect /chosen to
  // carry the command line and the initrd range.
  RamFile &Kernel = File(Image), &Initrd = File(Ramdisk), &Fdt = File(BuildFdt({.Chosen = false}));
  // A load option has no program name in front: its first token is the kernel path. The quotes
  // keep the two kernel arguments together as the one value of -c.
  const std::u16string Options = Kernel.Text() + u" -f " + Initrd.Text() + u" -d " + Fdt.Text() +
                                 u" -c \"console=ttyAMA0,115200 root=/dev/vda\"";
  Outcome R = RunLoaderWithOptions(Options);
  ASSERT_TRUE(R.HandedOff) << Console();
  EXPECT_EQ(Console(), "") << "a successful boot prints nothing on the console";
  EXPECT_TRUE(Platform().BootServicesExited());
  const ArmHost::JumpRecord &Jump = ArmHost::Jump();
  EXPECT_EQ(Jump.EntryPoint, RamBase() + 0x80000);
  // The arm64 boot protocol reserves X1 to X3 and requires them to be zero.
  EXPECT_EQ(std::vector<uint64_t>(Jump.X + 1, Jump.X + 4), (std::vector<uint64_t>{0, 0, 0}));
  FdtView Tree = HandedTree();
  ASSERT_TRUE(Tree.Valid());
  EXPECT_EQ(Tree.String("/chosen", "bootargs"), "console=ttyAMA0,115200 root=/dev/vda");
  // The end address is exclusive, so end minus start must be exactly the 0x3000 bytes of the
  // ramdisk.
  const uint64_t Start = Tree.U64("/chosen", "linux,initrd-start").value_or(0);
  EXPECT_EQ(Tree.U64("/chosen", "linux,initrd-end").value_or(0) - Start, Ramdisk.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Start), Ramdisk.data(), Ramdisk.size()), 0);
  // Device tree cells are big-endian: eight bytes of base, 0x40000000, then eight of size,
  // 0x20000000. The literal depends on the platform's RAM layout and must change with it.
  const std::vector<uint8_t> Reg = {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};
  EXPECT_EQ(Tree.Bytes("/memory", "reg"), Reg);
  EXPECT_EQ(ArmHost::SerialOutput(), "Total Time = 0 ms\n\n");
}

TEST_F(KorvaneBootTest, ShellCommandLineBootsTheKernel) {
  RamFile &Kernel = File(PlainImage(0x1000, 3)), &Fdt = File(BuildFdt({}));
  Host::ShellStandIn Shell;
  // Shell arguments begin with the program name, unlike a load option. The upper-case -D must work
  // like -d, and the quotes still inside the last argument must not reach bootargs.
  ASSERT_EQ(Shell.Run(KorvaneUnderTest, u"Korvane",
                      {u"Korvane", Kernel.Text(), u"-D", Fdt.Text(), u"-c", u"\"quiet splash\""}),
            EFI_SUCCESS);
  ASSERT_TRUE(ArmHost::Jump().Taken) << Console();
  EXPECT_EQ(HandedTree().String("/chosen", "bootargs"), "quiet splash");
  EXPECT_EQ(Shell.FilePathRequests(), (std::vector<std::u16string>{Kernel.Text(), Fdt.Text()}))
      << "every path is first tried as a Shell file path";
}

TEST_F(KorvaneBootTest, ShellFilePathsAreMappedToTheirVolume) {
  RamFile &Kernel = File(PlainImage(0x1000, 4));
  Host::ShellStandIn Shell;
  std::vector<uint8_t> Volume = VendorFilePath(VolumeGuid, u"x");
  // Keeps the 20-byte vendor node (4-byte header and 16-byte GUID) and the 4-byte end node. With
  // an 8-byte file node for "x" between them, 32 bytes shrink to 24.
  Volume.erase(Volume.begin() + 20, Volume.end() - 4);  // VenHw(...) and the end node
  Shell.AddMapping(u"fs2", AsPath(Volume));
  // The mapping was added as fs2 and is used as FS2, so the lookup must ignore case. The kernel
  // path is readable, which leaves the device tree as the file that fails.
  EFI_STATUS Status =
      Shell.Run(KorvaneUnderTest, u"Korvane", {u"Korvane", Kernel.Text(), u"-d", u"FS2:fdt.dtb"});
  EXPECT_EQ(Status, EFI_UNSUPPORTED);
  EXPECT_EQ(
      Console(),
      "ERROR: Did not find Device Tree blob (Unsupported).\nLinux boot loader error - Unsupported.\r\n")
      << "the volume's path was given to the loader; memory-mapped ranges are all this build reads";
  EXPECT_FALSE(ArmHost::Jump().Taken);
}

TEST_F(KorvaneBootTest, FailedRunsPrintTheFinalMessageAndReleaseEverything) {
  RamFile &Kernel = File(PlainImage(0x2000, 5)), &NotATree = File(PlainImage(0x800, 6)),
          &Fdt = File(BuildFdt({}));
  // Taken from the string package, so rewording the usage text does not break the first case.
  const std::string Usage = Host::Utf16ToUtf8(PackageString(LoaderMessageUsage));
  // Each case stops the loader at a different point, and the console text is compared whole,
  // including its mix of \n and \r\n. The bad device tree prints Status=0x2 because
  // EFI_INVALID_PARAMETER is 2 plus the error bit, which the message leaves out.
  struct Case {
    const char *Name;
    // An empty optional passes a null pointer, meaning no load options at all rather than an empty
    // string.
    std::optional<std::u16string> Options;
    EFI_STATUS Status;
    std::string Console;
  } Cases[] = {
      {"no load options", std::nullopt, EFI_INVALID_PARAMETER,
       Usage + "Linux boot loader error - Invalid Parameter.\r\n"},
      {"first token is a flag", u"-c quiet", EFI_NOT_FOUND,
       "Path to the Linux kernel not defined.\r\nLinux boot loader error - Not Found.\r\n"},
      {"a path no conversion accepts", u"VenHw(not-a-guid)", EFI_INVALID_PARAMETER,
       "Linux boot loader error - Invalid Parameter.\r\n"},
      {"ATAG kernel", Kernel.Text() + u" -a 2272", EFI_UNSUPPORTED,
       "Linux boot loader error - Unsupported.\r\n"},
      {"bad device tree", Kernel.Text() + u" -d " + NotATree.Text(), EFI_INVALID_PARAMETER,
       "ERROR: Device Tree header not valid (err:-9)\n"
       "ERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"
       "Linux boot loader error - Invalid Parameter.\r\n"},
      {"no device tree", Kernel.Text(), EFI_NOT_FOUND,
       "ERROR: Did not get the Device Tree blob (Not Found).\nLinux boot loader error - Not Found.\r\n"},
      {"kernel not loadable", u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image -d " + Fdt.Text(),
       EFI_UNSUPPORTED,
       "ERROR: Did not find Linux kernel (Unsupported).\nLinux boot loader error - Unsupported.\r\n"},
  };
  for (const Case &C : Cases) {
    // All cases share one platform, so without this the output of earlier cases would be compared
    // too.
    Platform().ClearConsoleOutput();
    Outcome R = RunLoaderWithOptions(C.Options ? &*C.Options : nullptr);
    EXPECT_FALSE(R.HandedOff) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name;
    EXPECT_EQ(Console(), C.Console) << C.Name;
    EXPECT_TRUE(HeldPages(EfiBootServicesCode).empty()) << C.Name;
    EXPECT_EQ(HiiPackageLists().size(), 0u) << C.Name << ": the string package is removed";
  }
  // The files are still needed by later cases, so the full leak check waits until the loop is over
  // and they are released.
  Files.clear();
  EXPECT_TRUE(ExpectNoLeaks());
}

// Each run fails one more allocation (on a fresh platform): the run either still reaches the
// kernel (the allocation had a fall-back) or ends with an error, printed, and nothing held.
TEST_F(KorvaneBootTest, EveryAllocationFailureEndsTheRunCleanly) {
  bool Injected = true;
  uint64_t N = 1;
  // Goes on until a run finishes without meeting its fault, which means N has passed the loader's
  // last allocation. The limit of 300 only stops a sweep that would not end.
  for (; N < 300 && Injected; ++N) {
    SCOPED_TRACE(::testing::Message() << "allocation " << N);
    if (N > 1) Restart();
    EFI_STATUS Status;
    {
      RamFile &Kernel = File(PlainImage(0x1000, 7)), &Fdt = File(BuildFdt({}));
      const std::u16string Options = Kernel.Text() + u" -d " + Fdt.Text() + u" -c quiet";
      EFI_HANDLE Image = nullptr;
      // The options size is in bytes and includes the terminator: 8 characters would give (8 + 1)
      // * 2 = 18.
      ASSERT_EQ(Platform().LoadImage(KorvaneUnderTest, u"Korvane", &Image, Options.c_str(),
                                     uint32_t((Options.size() + 1) * 2), EfiLoaderCode),
                EFI_SUCCESS);
      const uint64_t Before = Platform().InjectedFailureCount();
      // Armed after the image is loaded and disarmed as soon as it returns, so the fault hits
      // neither LoadImage nor the test's own work.
      Platform().FailAllocation(N);
      Status = Platform().StartImage(Image);
      Platform().ClearAllocationFaults();
      Injected = Platform().InjectedFailureCount() > Before;
      Files.clear();
    }
    // After the hand-off boot services are gone, so the checks for messages and leaks below apply
    // only to runs that came back.
    if (ArmHost::Jump().Taken) {
      EXPECT_TRUE(Platform().BootServicesExited());
      continue;
    }
    EXPECT_TRUE(EFI_ERROR(Status)) << "a run that does not reach the kernel fails";
    const std::string Out = Console();
    // Silence is accepted only together with EFI_NOT_FOUND; a run with another status, or with
    // some output, must show the final message.
    if (Status != EFI_NOT_FOUND || !Out.empty())  // else the string package was not registered
      EXPECT_NE(Out.find("Linux boot loader error - "), std::string::npos) << Out;
    EXPECT_EQ(HiiPackageLists().size(), 0u);
    EXPECT_TRUE(ExpectNoLeaks());
  }
  EXPECT_FALSE(Injected) << "the sweep reached a run without failures";
  EXPECT_TRUE(ArmHost::Jump().Taken) << "and that run boots";
  // N is one past the last run, so 11 means ten runs, nine of them with a failed allocation. This
  // catches a sweep that ends early because faults are not injected.
  EXPECT_GT(N, 10u);
}

TEST_F(KorvaneBootTest, EntryNeedsTheHiiDatabase) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(
      gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiDatabaseProtocolGuid, nullptr, &Count, &Handles),
      EFI_SUCCESS);
  // Uninstalling needs the very interface pointer that was installed, so it is looked up first.
  VOID *Database = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handles[0], &gEfiHiiDatabaseProtocolGuid, &Database), EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(Handles[0], &gEfiHiiDatabaseProtocolGuid, Database),
            EFI_SUCCESS);
  FreePool(Handles);
  Outcome R = RunLoaderWithOptions(u"Image");
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "") << "no message before the strings are registered";
}

class KorvaneWithoutTextConversionTest : public KorvaneBootTest {
 protected:
  bool WithDevicePathText() const override { return false; }
};

// The HII database is present here, so the same EFI_NOT_FOUND now has to come from the missing
// text conversion.
TEST_F(KorvaneWithoutTextConversionTest, EntryNeedsTheDevicePathFromTextProtocol) {
  Outcome R = RunLoaderWithOptions(u"Image");
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "");
  EXPECT_EQ(HiiPackageLists().size(), 0u) << "nothing is registered yet";
}

// Firmware that describes its memory only in the UEFI memory map: RamBase is the lowest
// conventional memory, the kernel goes 0x80000 above it and the memory node describes it.
TEST_F(KorvaneBootTest, FirmwareWithoutResourceDescriptorsUsesTheMemoryMap) {
  RamFile &Kernel = File(PlainImage(0x1000, 8)), &Fdt = File(BuildFdt({}));
  // Takes the first 16 MiB so that the lowest free address differs from RamBase(); otherwise a
  // loader that used the fixed RAM base would pass as well.
  Occupy(RamBase(), RamBase() + 16 * (1u << 20));
  Platform().SetHobResourceDescriptors({});
  uint64_t Lowest = UINT64_MAX;
  for (const EFI_MEMORY_DESCRIPTOR &D : MemoryMap())
    if (D.Type == EfiConventionalMemory) Lowest = std::min<uint64_t>(Lowest, D.PhysicalStart);
  ASSERT_EQ(Lowest, RamBase() + 16 * (1u << 20));
  Outcome R = RunLoaderWithOptions(Kernel.Text() + u" -d " + Fdt.Text());
  ASSERT_TRUE(R.HandedOff) << Console();
  EXPECT_EQ(ArmHost::Jump().EntryPoint, Lowest + 0x80000);
  const std::optional<std::vector<uint8_t>> Reg = HandedTree().Bytes("/memory", "reg");
  ASSERT_TRUE(Reg.has_value());
  uint64_t Base = 0;
  // Folds the big-endian base into a number: 00 00 00 00 41 00 00 00 becomes 0x41000000, which is
  // 16 MiB above 0x40000000.
  for (int I = 0; I < 8; ++I) Base = Base << 8 | (*Reg)[I];
  EXPECT_EQ(Base, Lowest);
}

}  // namespace
}  // namespace KorvaneTesting
