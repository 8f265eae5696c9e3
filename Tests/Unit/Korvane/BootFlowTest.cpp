// The FDT boot flow: kernel placement, initrd and device tree, the failure messages with the
// release of every page, the kernel's own placement request and Secure Boot.
#include <algorithm>
#include <cstring>

#include "HostBootSupport.h"
#include "KorvaneTestSupport.h"

namespace KorvaneTesting {
namespace {

constexpr uint64_t MiB = 1ull << 20;

class BootFlowTest : public KorvaneTest {
 protected:
  // Status is assigned only when FdtBootFlow returns. If the jump ends the run first, it keeps its
  // initial EFI_SUCCESS, so HandedOff has to be looked at before Status means anything.
  struct Run {
    bool HandedOff = false;
    EFI_STATUS Status = EFI_SUCCESS;
  };

  // FdtBootFlow with the given paths (null: absent), as the entry calls it.
  Run Boot(const std::vector<uint8_t> *Kernel, const std::vector<uint8_t> *Initrd,
           const std::vector<uint8_t> *Fdt, const CHAR8 *CommandLine) {
    // Kernel is dereferenced without a null check, unlike Initrd and Fdt, so each caller has to
    // pass a kernel path. The paths are used inside the lambda and must live until RunToHandOff is
    // done.
    Run R;
    R.HandedOff = RunToHandOff([&] {
      R.Status =
          FdtBootFlow(RamBase(), AsPath(*Kernel), Initrd != nullptr ? AsPath(*Initrd) : nullptr,
                      Fdt != nullptr ? AsPath(*Fdt) : nullptr, CommandLine);
    });
    return R;
  }

  const uint8_t *At(uint64_t Address) { return reinterpret_cast<const uint8_t *>(Address); }

  bool SameBytes(uint64_t Address, const std::vector<uint8_t> &Bytes) {
    return std::memcmp(At(Address), Bytes.data(), Bytes.size()) == 0;
  }

  // The loader's page allocations that cover [Start, End) completely, of Type.
  bool Covered(uint64_t Start, uint64_t End, EFI_MEMORY_TYPE Type) {
    // One pass over the allocations in address order pushes Cursor to the end of each block that
    // contains it. With blocks [0x1000,0x3000) and [0x3000,0x5000), Start 0x1800 and End 0x4800,
    // Cursor goes 0x1000, 0x3000, 0x5000 and the range is covered. Without the second block it
    // stays at 0x3000 and the answer is false.
    std::vector<Host::Platform::Allocation> Held = HeldPages(Type);
    // The single pass depends on this order: a block visited before its lower neighbour would be
    // skipped and the range reported as not covered.
    std::sort(Held.begin(), Held.end(), [](auto &A, auto &B) { return A.Address < B.Address; });
    // Allocations begin on page boundaries while Start may lie inside a page, so the walk starts
    // at the page that contains it.
    uint64_t Cursor = Start & ~uint64_t(EFI_PAGE_MASK);
    for (const auto &A : Held)
      if (A.Address <= Cursor && Cursor < A.Address + A.Size) Cursor = A.Address + A.Size;
    return Cursor >= End;
  }

  void ExpectNothingHeldByTheLoader(const char *Name) {
    // This is the type in which the successful boots find their kernel and initrd pages through
    // Covered(), so after a refusal an entry here means an image was left behind.
    EXPECT_TRUE(HeldPages(EfiBootServicesCode).empty()) << Name << ": loaded images released";
    EXPECT_TRUE(HeldPages(EfiRuntimeServicesCode).empty()) << Name;
  }
};

TEST_F(BootFlowTest, KernelThatFitsAtRamBasePlus0x80000IsNotMoved) {
  const std::vector<uint8_t> Image = PlainImage(0x30000, 1);
  RamFile Kernel(Image), Fdt(BuildFdt({}));
  const std::vector<uint8_t> KernelPath = Kernel.Path(), FdtPath = Fdt.Path();
  Run R = Boot(&KernelPath, nullptr, &FdtPath, "console=ttyAMA0");
  ASSERT_TRUE(R.HandedOff) << Console();
  ExpectNoPoolHeld();
  // The entry point is the load address itself, so an image that already lies at offset 0x80000 is
  // started in place.
  EXPECT_EQ(ArmHost::Jump().EntryPoint, RamBase() + 0x80000);
  EXPECT_TRUE(SameBytes(RamBase() + 0x80000, Image));
  EXPECT_TRUE(
      Covered(RamBase() + 0x80000, RamBase() + 0x80000 + Image.size(), EfiBootServicesCode));
  // The arm64 Linux boot protocol passes the physical address of the device tree in x0, so this is
  // the tree as the kernel would find it.
  FdtView Tree(At(ArmHost::Jump().X[0]));
  EXPECT_EQ(Tree.String("/chosen", "bootargs"), "console=ttyAMA0");
  EXPECT_FALSE(Tree.U64("/chosen", "linux,initrd-start").has_value()) << "no initrd";
  EXPECT_EQ(Console(), "");
}

// Everything below RamBase + 128 MiB is taken except a hole at offset 0x81000 of a 2 MiB block:
// the first placement fails, the second lands in the hole, and the kernel moves to 0x80000 of
// the next block.
TEST_F(BootFlowTest, KernelLoadedAt0x81000MovesTo0x80000OfTheNextBlock) {
  const std::vector<uint8_t> Image = PlainImage(0x10000, 2);
  RamFile Kernel(Image), Fdt(BuildFdt({}));
  // The hole is exactly as large as the image and lies 0x1000 past offset 0x80000 of the block at
  // 126 MiB. The load therefore succeeds there, but at an offset where the kernel can not stay.
  const uint64_t Hole = RamBase() + 126 * MiB + 0x81000;
  Occupy(RamBase(), Hole);
  // Memory from the end of the window upwards stays free, which is where the destination at 128
  // MiB + 0x80000 lies.
  Occupy(Hole + Image.size(), RamBase() + KernelLoadWindow);
  const std::vector<uint8_t> KernelPath = Kernel.Path(), FdtPath = Fdt.Path();
  Run R = Boot(&KernelPath, nullptr, &FdtPath, nullptr);
  ASSERT_TRUE(R.HandedOff) << Console();
  ExpectNoPoolHeld();
  const uint64_t Entry = ArmHost::Jump().EntryPoint;
  EXPECT_EQ(Entry, RamBase() + 128 * MiB + 0x80000);
  // (128 MiB + 0x80000) - (126 MiB + 0x81000) = 0x200000 - 0x1000 = 0x1FF000.
  EXPECT_EQ(Entry - Hole, 2 * MiB - 0x1000) << "2 MiB minus 0x1000 higher";
  EXPECT_TRUE(SameBytes(Entry, Image));
  EXPECT_TRUE(Covered(Entry, Entry + Image.size(), EfiBootServicesCode))
      << "the destination was allocated";
  EXPECT_TRUE(Covered(Hole, Hole + Image.size(), EfiBootServicesCode))
      << "the load allocation stays";
}

TEST_F(BootFlowTest, MoveStopsWhenItsDestinationCannotBeHad) {
  const std::vector<uint8_t> Image = PlainImage(0x10000, 3);
  RamFile Kernel(Image), Fdt(BuildFdt({}));
  const uint64_t Hole = RamBase() + 126 * MiB + 0x81000;
  Occupy(RamBase(), Hole);
  // The extra 4 MiB beyond the window also cover 128 MiB + 0x80000, so the load still finds its
  // hole but the destination of the move is taken.
  Occupy(Hole + Image.size(), RamBase() + KernelLoadWindow + 4 * MiB);
  const std::vector<uint8_t> KernelPath = Kernel.Path(), FdtPath = Fdt.Path();
  Run R = Boot(&KernelPath, nullptr, &FdtPath, nullptr);
  EXPECT_FALSE(R.HandedOff);
  EXPECT_EQ(R.Status, EFI_NOT_FOUND);
  // The address is RamBase 0x40000000 + 128 MiB (0x8000000) + 0x80000, the same destination the
  // preceding test reaches.
  EXPECT_EQ(Console(), "ERROR: Can not move the Linux kernel to 0x48080000 (Not Found).\n");
  ExpectNothingHeldByTheLoader("move refused");
}

TEST_F(BootFlowTest, InitrdReachesTheKernelWithOrWithoutLegacyHeader) {
  const std::vector<uint8_t> Body = PlainImage(0x5000, 4);
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    // Bytes between the start of the loaded file and the address given to the kernel. The pages
    // hold the header as well, so the coverage check below begins this far before
    // linux,initrd-start.
    size_t Skipped;
  } Cases[] = {{"plain initrd", Body, 0}, {"legacy header with a CRC", WithLegacyHeader(Body), 64}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    {
      RamFile Kernel(PlainImage(0x1000, 5)), Initrd(C.File), Fdt(BuildFdt({}));
      const std::vector<uint8_t> KernelPath = Kernel.Path(), InitrdPath = Initrd.Path(),
                                 FdtPath = Fdt.Path();
      Run R = Boot(&KernelPath, &InitrdPath, &FdtPath, nullptr);
      ASSERT_TRUE(R.HandedOff) << Console();
      ExpectNoPoolHeld();
      FdtView Tree(At(ArmHost::Jump().X[0]));
      const std::optional<uint64_t> Start = Tree.U64("/chosen", "linux,initrd-start");
      const std::optional<uint64_t> End = Tree.U64("/chosen", "linux,initrd-end");
      ASSERT_TRUE(Start && End);
      // linux,initrd-end is exclusive and the header is not counted: the 0x5040-byte legacy file
      // still yields a range of 0x5000 bytes.
      EXPECT_EQ(*End - *Start, Body.size());
      EXPECT_TRUE(SameBytes(*Start, Body)) << "the kernel sees the initrd from its first byte";
      EXPECT_LE(*End, RamBase() + KernelLoadWindow);
      EXPECT_TRUE(Covered(*Start - C.Skipped, *End, EfiBootServicesCode));
    }
    // A boot that hands off leaves the loader's pages allocated, so the next row needs a fresh
    // start. The inner block ends first so that the RamFiles are destroyed before Restart() and
    // not after it.
    Restart();
  }
}

TEST_F(BootFlowTest, FailuresPrintTheirMessageAndReleaseEveryPage) {
  const std::vector<uint8_t> Unsupported =
      VendorFilePath({0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}}, u"\\File");
  RamFile Kernel(PlainImage(0x2000, 6)), Initrd(PlainImage(0x2000, 7)), Fdt(BuildFdt({})),
      Garbage(PlainImage(0x800, 8));
  // The rows below keep pointers to these vectors, so they have to be named objects that outlive
  // the loop, not temporaries.
  const std::vector<uint8_t> K = Kernel.Path(), I = Initrd.Path(), F = Fdt.Path(),
                             G = Garbage.Path();
  // Each row spoils one input and keeps the others good, so the device tree rows also show that a
  // loadable kernel and initrd leave nothing behind. A null Fdt falls back to the firmware's
  // configuration table, and none is installed here, hence Not Found. In the last row
  // PrepareDeviceTree prints the first line, with libfdt's -9 for a bad magic number, and the boot
  // flow adds the second.
  struct Case {
    const char *Name;
    const std::vector<uint8_t> *Kernel, *Initrd, *Fdt;
    EFI_STATUS Status;
    std::string Console;
  } Cases[] = {
      {"kernel not loadable", &Unsupported, &I, &F, EFI_UNSUPPORTED,
       "ERROR: Did not find Linux kernel (Unsupported).\n"},
      {"initrd not loadable", &K, &Unsupported, &F, EFI_UNSUPPORTED,
       "ERROR: Did not find initrd image (Unsupported).\n"},
      {"device tree not loadable", &K, &I, &Unsupported, EFI_UNSUPPORTED,
       "ERROR: Did not find Device Tree blob (Unsupported).\n"},
      {"no device tree at all", &K, &I, nullptr, EFI_NOT_FOUND,
       "ERROR: Did not get the Device Tree blob (Not Found).\n"},
      {"device tree that is not one", &K, &I, &G, EFI_INVALID_PARAMETER,
       "ERROR: Device Tree header not valid (err:-9)\nERROR: Can not load Linux kernel with Device Tree. Status=0x2\n"},
  };
  for (const Case &C : Cases) {
    // The console text is compared as a whole, so output from the row before would make this one
    // fail.
    Platform().ClearConsoleOutput();
    Run R = Boot(C.Kernel, C.Initrd, C.Fdt, "quiet");
    EXPECT_FALSE(R.HandedOff) << C.Name;
    EXPECT_EQ(R.Status, C.Status) << C.Name;
    EXPECT_EQ(Console(), C.Console) << C.Name;
    ExpectNothingHeldByTheLoader(C.Name);
  }
}

TEST_F(BootFlowTest, FirmwareDeviceTreeIsCopiedAndLeftWithTheFirmware) {
  const std::vector<uint8_t> Blob = BuildFdt({.Bootargs = "firmware"});
  RamFile Kernel(PlainImage(0x1000, 9)), Table(Blob);
  // With a null Fdt path the loader takes the tree from this table. The two different bootargs
  // then tell the copies apart: "loader" must appear in the kernel's tree while the table's blob
  // still compares equal to Blob.
  ASSERT_EQ(Platform().InstallConfigurationTable(gFdtTableGuid,
                                                 reinterpret_cast<void *>(Table.Address())),
            EFI_SUCCESS);
  const std::vector<uint8_t> KernelPath = Kernel.Path();
  Run R = Boot(&KernelPath, nullptr, nullptr, "loader");
  ASSERT_TRUE(R.HandedOff) << Console();
  ExpectNoPoolHeld();
  EXPECT_NE(ArmHost::Jump().X[0], Table.Address());
  EXPECT_EQ(FdtView(At(ArmHost::Jump().X[0])).String("/chosen", "bootargs"), "loader");
  EXPECT_TRUE(SameBytes(Table.Address(), Blob)) << "the firmware's blob is untouched";
}

TEST_F(BootFlowTest, NoSecondaryCoreSetUpInTheStandardConfiguration) {
  // The expectations below hold for this setting alone, so a build with secondary core release
  // switched on stops here at compile time.
  static_assert(!SecondaryCoreRelease);
  Host::MultiCoreInfo Cores({{0, 0}, {0, 1}});
  RamFile Kernel(PlainImage(0x1000, 10)),
      Fdt(BuildFdt({.Cpus = true, .CpuNodes = {{"cpu@0", "spin-table"}, {"cpu@1", "spin-table"}}}));
  const std::vector<uint8_t> KernelPath = Kernel.Path(), FdtPath = Fdt.Path();
  Run R = Boot(&KernelPath, nullptr, &FdtPath, nullptr);
  ASSERT_TRUE(R.HandedOff) << Console();
  ExpectNoPoolHeld();
  EXPECT_TRUE(HeldPages(EfiRuntimeServicesCode).empty()) << "no page below the kernel";
  EXPECT_EQ(Cores.OriginalMailboxValue(0), 0u);
  EXPECT_EQ(Cores.OriginalMailboxValue(1), 0u);
  // The record must still name the mailbox it started with; together with the zero values above
  // this shows that neither core was redirected or woken.
  EXPECT_EQ(Cores.Record(1).ReleaseMailbox, Cores.OriginalMailboxAddress(1));
  EXPECT_FALSE(
      FdtView(At(ArmHost::Jump().X[0])).Bytes("/cpus/cpu@1", "cpu-release-addr").has_value());
}

// The kernel's own Image header asks for its placement (text_offset) and its footprint.
TEST_F(BootFlowTest, KernelHeaderDecidesPlacementAndFootprint) {
  // RamBase + 0x80000 is no multiple of 2 MiB, so text_offset 0 sends the kernel to the boundary
  // at 2 MiB. In the second row a 3 MiB file loaded at 0x80000 would end at 0x380000, past its
  // destination 0x200000, so the copy has to cope with overlap. An image_size of 0 marks an old
  // header: its text_offset is disregarded, 0x80000 applies and the footprint is the file size.
  struct Case {
    const char *Name;
    // ImageSize may exceed FileSize because it includes the bss, which is not stored in the file
    // but has to be reserved for the kernel.
    uint64_t TextOffset, ImageSize;
    size_t FileSize;
    uint64_t Entry;      // from RamBase
    uint64_t Footprint;  // held from the entry on
  } Cases[] = {
      {"text_offset 0", 0, 3 * MiB, 0x20000, 2 * MiB, 3 * MiB},
      {"text_offset 0, the move overlaps the load", 0, 9 * MiB, 3 * MiB, 2 * MiB, 9 * MiB},
      {"text_offset 0x80000", 0x80000, 5 * MiB, 0x20000, 0x80000, 5 * MiB},
      {"image_size 0 keeps the old placement", 0, 0, 0x20000, 0x80000, 0x20000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    {
      const std::vector<uint8_t> Image = Arm64Image(C.TextOffset, C.ImageSize, C.FileSize);
      RamFile Kernel(Image), Fdt(BuildFdt({}));
      const std::vector<uint8_t> KernelPath = Kernel.Path(), FdtPath = Fdt.Path();
      Run R = Boot(&KernelPath, nullptr, &FdtPath, nullptr);
      ASSERT_TRUE(R.HandedOff) << Console();
      ExpectNoPoolHeld();
      const uint64_t Entry = ArmHost::Jump().EntryPoint;
      EXPECT_EQ(Entry, RamBase() + C.Entry);
      // A move that copied overlapping ranges in the wrong direction would overwrite source bytes
      // before reading them and show up here.
      EXPECT_TRUE(SameBytes(Entry, Image));
      EXPECT_TRUE(Covered(Entry, Entry + C.Footprint, EfiBootServicesCode))
          << "the bss is held too";
    }
    Restart();
  }
}

// ---- Secure Boot -------------------------------------------------------------------------------

class SecureBootTest : public BootFlowTest {
 protected:
  // The RamFiles are built here and not as plain members because the base SetUp() has to run
  // before them.
  void SetUp() override {
    BootFlowTest::SetUp();
    Image = PlainImage(0x4000, 11);
    Kernel = std::make_unique<RamFile>(Image);
    Fdt = std::make_unique<RamFile>(BuildFdt({}));
    KernelPath = Kernel->Path();
    FdtPath = Fdt->Path();
  }
  void TearDown() override {
    // The files go before the base class tears down the platform they were placed in.
    Kernel.reset();
    Fdt.reset();
    BootFlowTest::TearDown();
  }
  Run BootIt() { return Boot(&KernelPath, nullptr, &FdtPath, nullptr); }

  std::vector<uint8_t> Image, KernelPath, FdtPath;
  std::unique_ptr<RamFile> Kernel, Fdt;
};

TEST_F(SecureBootTest, OffChecksNothing) {
  // The two flags select which verifier is present, the one that gets path and buffer (Security2)
  // and the path-only one (Security). Both are present here and a refusal is prepared, so any
  // consultation would show in the request list.
  Host::SecurityStandIn Verifier(true, true);
  Verifier.SetStateVerdict(EFI_ACCESS_DENIED);
  ASSERT_TRUE(BootIt().HandedOff) << Console();
  ExpectNoPoolHeld();
  EXPECT_TRUE(Verifier.Requests().empty());
}

TEST_F(SecureBootTest, VerifierSeesTheKernelsPathAndBytes) {
  ASSERT_EQ(Host::SetSecureBootVariable(1), EFI_SUCCESS);
  Host::SecurityStandIn Verifier(true, false);
  // The hash covers the complete kernel file, so a verifier given different or fewer bytes would
  // not find it on its list.
  Verifier.Allow(Host::SecurityStandIn::Sha256(Image.data(), Image.size()));
  ASSERT_TRUE(BootIt().HandedOff) << Console();
  ExpectNoPoolHeld();
  // One request for a boot that loads a kernel and a device tree: the path compared below shows it
  // is the kernel's.
  ASSERT_EQ(Verifier.Requests().size(), 1u);
  const Host::SecurityStandIn::Request &Q = Verifier.Requests()[0];
  EXPECT_TRUE(Q.WithBuffer);
  EXPECT_EQ(Q.DevicePath, KernelPath);
  EXPECT_EQ(Q.ImageSize, Image.size());
  EXPECT_FALSE(Q.BootPolicy);
}

TEST_F(SecureBootTest, RefusalsStopTheBootAndReleaseEverything) {
  // The first row never calls Allow(), so its hash is unknown to the verifier. The message shows
  // the verifier's own status, such as Access Denied, while the caller gets EFI_SECURITY_VIOLATION
  // in every row.
  struct Case {
    const char *Name;
    bool Security2, Security;
    EFI_STATUS StateVerdict;
    std::string Console;
  } Cases[] = {
      {"image hash not allowed", true, true, EFI_SUCCESS,
       "ERROR: The Linux kernel image failed Secure Boot verification (Security Violation).\n"},
      {"path-only verifier refuses", false, true, EFI_ACCESS_DENIED,
       "ERROR: The Linux kernel image failed Secure Boot verification (Access Denied).\n"},
      {"no verifier", false, false, EFI_SUCCESS,
       "ERROR: Secure Boot is on and the firmware has no image verifier; the Linux kernel is not started.\n"},
  };
  ASSERT_EQ(Host::SetSecureBootVariable(1), EFI_SUCCESS);
  for (const Case &C : Cases) {
    Platform().ClearConsoleOutput();
    Host::SecurityStandIn Verifier(C.Security2, C.Security);
    Verifier.SetStateVerdict(C.StateVerdict);
    Run R = BootIt();
    EXPECT_FALSE(R.HandedOff) << C.Name;
    EXPECT_EQ(R.Status, EFI_SECURITY_VIOLATION) << C.Name;
    EXPECT_EQ(Console(), C.Console) << C.Name;
    ExpectNothingHeldByTheLoader(C.Name);
  }
}

TEST_F(SecureBootTest, PathOnlyVerifierCanAccept) {
  ASSERT_EQ(Host::SetSecureBootVariable(1), EFI_SUCCESS);
  Host::SecurityStandIn Verifier(false, true);
  ASSERT_TRUE(BootIt().HandedOff) << Console();
  ExpectNoPoolHeld();
  ASSERT_EQ(Verifier.Requests().size(), 1u);
  EXPECT_FALSE(Verifier.Requests()[0].WithBuffer);
  EXPECT_EQ(Verifier.Requests()[0].DevicePath, KernelPath);
}

TEST_F(SecureBootTest, OnlyTheValueOneTurnsItOn) {
  // The variable exists but holds 0. No hash is allowed below, so a verifier that was consulted
  // would refuse the kernel.
  ASSERT_EQ(Host::SetSecureBootVariable(0), EFI_SUCCESS);
  Host::SecurityStandIn Verifier(true, false);
  ASSERT_TRUE(BootIt().HandedOff) << Console();
  ExpectNoPoolHeld();
  EXPECT_TRUE(Verifier.Requests().empty());
}

}  // namespace
}  // namespace KorvaneTesting
