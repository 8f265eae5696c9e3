// Device-tree preparation: checks of the given blob, the aligned copy, chosen, memory node,
// reservations, cpu nodes, fall-backs, read back with libfdt.
#include <algorithm>
#include <cstring>
#include <set>

#include "HostBootSupport.h"
#include "KorvaneTestSupport.h"
#include "Pi/PiHob.h"

namespace KorvaneTesting {
namespace {

// Feeds device tree blobs to PrepareDeviceTree and reads the outcome back through FdtView.
// Prepare() places a blob in a RamFile kept in Files, arms the requested allocation fault, makes
// the call and returns the status with the address and size that came back. An address equal to
// that of Files.back() means the given blob was handed on; a different one is an edited copy,
// which the test has to return through ReleaseCopy(). Leak checks make sense only after the copy
// is released and Files is cleared.
class DeviceTreeTest : public KorvaneTest {
 protected:
  // Address and Size go into the call describing the given blob and come out describing the tree
  // to hand on.
  struct Result {
    EFI_STATUS Status;
    uint64_t Address;
    UINTN Size;
  };

  // Prepares Blob (placed in test pages that stay the test's) and returns the outcome.
  // FailAt: the allocation (counted from the call) that fails, 0 for none; FailFrom: that one
  // and every later one.
  Result Prepare(const std::vector<uint8_t> &Blob, const CHAR8 *CommandLine,
                 uint64_t InitrdStart = 0, UINTN InitrdSize = 0, UINTN LoadedSize = 0,
                 uint64_t FailAt = 0, bool FailFrom = false) {
    // The file stays in Files after the return because R.Address may still point into it. Holding
    // it by unique_ptr keeps the RamFile object in place when the vector grows.
    Files.push_back(std::make_unique<RamFile>(Blob));
    // Faults are armed after the RamFile has been placed, so the count starts with the allocations
    // of PrepareDeviceTree.
    if (FailAt != 0 && FailFrom) Platform().FailAllocationsFrom(FailAt);
    if (FailAt != 0 && !FailFrom) Platform().FailAllocation(FailAt);
    Result R;
    R.Address = Files.back()->Address();
    // A non-zero LoadedSize claims that fewer bytes arrived than the blob has, which is how the
    // truncated cases are made.
    R.Size = LoadedSize != 0 ? LoadedSize : Blob.size();
    // FALSE keeps the given blob allocated: it belongs to the RamFile, which gives it back itself.
    R.Status = PrepareDeviceTree(RamBase(), CommandLine, InitrdStart, InitrdSize, FALSE, &R.Address,
                                 &R.Size);
    // A fault that was not reached would otherwise hit a later allocation of the test.
    Platform().ClearAllocationFaults();
    return R;
  }

  // The copy's pages belong to the kernel; in a unit test the test gives them back.
  void ReleaseCopy(uint64_t Address) {
    // The copy's address is looked up as a point inside an allocation, since it need not be the
    // start of one. FreePages then gets the base and page count of that whole allocation.
    for (const Host::Platform::Allocation &A : HeldPages(EfiBootServicesData))
      if (Address >= A.Address && Address < A.Address + A.Size) {
        EXPECT_EQ(gBS->FreePages(A.Address, A.Size / EFI_PAGE_SIZE), EFI_SUCCESS);
        return;
      }
    // This is also reached when the given blob was handed on instead of a copy, since no
    // EfiBootServicesData pages hold it.
    ADD_FAILURE() << "no allocation holds the copy at " << std::hex << Address;
  }

  void TearDown() override {
    // The files are released while the platform of the base class is still there.
    Files.clear();
    KorvaneTest::TearDown();
  }

  std::vector<std::unique_ptr<RamFile>> Files;
};

TEST_F(DeviceTreeTest, ChosenNodeReceivesCommandLineAndInitrd) {
  // In the expected values nullopt means that the property must be absent, which differs from an
  // empty string. The end property is exclusive: 0x48000000 + 0x1234 = 0x48001234. The last row
  // uses an address above 4 GiB, so a 32-bit property or a truncated sum would fail, and rows with
  // an initrd size of 0 must keep whatever range the tree had.
  struct Case {
    const char *Name;
    FdtSpec Tree;
    const CHAR8 *CommandLine;
    uint64_t InitrdStart;
    UINTN InitrdSize;
    std::optional<std::string> Bootargs;
    std::optional<uint64_t> InitrdStartProperty;
    std::optional<uint64_t> InitrdEndProperty;
  } Cases[] = {
      {"missing chosen is created",
       {.Chosen = false},
       "console=ttyAMA0",
       0x48000000,
       0x1234,
       "console=ttyAMA0",
       0x48000000,
       0x48001234},
      {"command line replaces bootargs",
       {.Bootargs = "old"},
       "new",
       0,
       0,
       "new",
       std::nullopt,
       std::nullopt},
      {"empty command line leaves bootargs alone",
       {.Bootargs = "old"},
       "",
       0,
       0,
       "old",
       std::nullopt,
       std::nullopt},
      {"no command line leaves bootargs alone",
       {.Bootargs = "old"},
       nullptr,
       0,
       0,
       "old",
       std::nullopt,
       std::nullopt},
      {"empty command line adds no bootargs",
       {},
       "",
       0,
       0,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"no initrd leaves existing initrd properties",
       {.InitrdRange = std::make_pair(0x1000ull, 0x2000ull)},
       nullptr,
       0,
       0,
       std::nullopt,
       0x1000,
       0x2000},
      {"initrd replaces existing properties",
       {.InitrdRange = std::make_pair(0x1000ull, 0x2000ull)},
       nullptr,
       0x123456789000ull,
       0x10,
       std::nullopt,
       0x123456789000ull,
       0x123456789010ull},
  };
  for (const Case &C : Cases) {
    Result R = Prepare(BuildFdt(C.Tree), C.CommandLine, C.InitrdStart, C.InitrdSize);
    ASSERT_EQ(R.Status, EFI_SUCCESS) << C.Name;
    FdtView View(reinterpret_cast<const void *>(R.Address));
    ASSERT_TRUE(View.Valid()) << C.Name;
    EXPECT_TRUE(View.HasNode("/chosen")) << C.Name;
    EXPECT_EQ(View.String("/chosen", "bootargs"), C.Bootargs) << C.Name;
    EXPECT_EQ(View.U64("/chosen", "linux,initrd-start"), C.InitrdStartProperty) << C.Name;
    EXPECT_EQ(View.U64("/chosen", "linux,initrd-end"), C.InitrdEndProperty) << C.Name;
    // The copy is released in each round, so the next one does not run with the pages of this one
    // still held.
    ReleaseCopy(R.Address);
  }
  EXPECT_EQ(Console(), "");
}

TEST_F(DeviceTreeTest, CopyIsAlignedPackedAndBelowThePlacementWindow) {
  // The 0x3000 padding bytes give packing something to remove, which the size comparison at the
  // end relies on.
  Result R = Prepare(BuildFdt({.PaddingBytes = 0x3000}), "quiet");
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_NE(R.Address, Files.back()->Address());
  EXPECT_EQ(R.Address % FdtCopyAlignment, 0u);
  EXPECT_LT(R.Address, RamBase() + FdtPlacementWindow);
  FdtView View(reinterpret_cast<const void *>(R.Address));
  // A size that still included the working space of the copy would differ from the totalsize in
  // the header.
  EXPECT_EQ(View.TotalSize(), R.Size) << "the size handed on is the packed size";
  EXPECT_LT(R.Size, Files.back()->Size()) << "the padding is packed away";
  ReleaseCopy(R.Address);
}

TEST_F(DeviceTreeTest, BlobLoadedFromAPathIsReleasedAndAFirmwareBlobIsNot) {
  const std::vector<uint8_t> Blob = BuildFdt({});
  // Both values of the release flag run on pages the test allocated itself, as
  // EfiBootServicesCode. The copy is made either way; the flag decides just what becomes of the
  // original.
  for (BOOLEAN Release : {FALSE, TRUE}) {
    EFI_PHYSICAL_ADDRESS Given = 0;
    const UINTN Pages = EFI_SIZE_TO_PAGES(Blob.size());
    ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Given),
              EFI_SUCCESS);
    std::memcpy(reinterpret_cast<void *>(Given), Blob.data(), Blob.size());
    // The call overwrites Address with that of the copy, so Given is kept apart to look up and
    // free the original.
    EFI_PHYSICAL_ADDRESS Address = Given;
    UINTN Size = Blob.size();
    ASSERT_EQ(PrepareDeviceTree(RamBase(), nullptr, 0, 0, Release, &Address, &Size), EFI_SUCCESS);
    const std::vector<Host::Platform::Allocation> Code = HeldPages(EfiBootServicesCode);
    const bool StillHeld =
        std::any_of(Code.begin(), Code.end(), [&](auto &A) { return A.Address == Given; });
    EXPECT_EQ(StillHeld, !Release) << "release " << int(Release);
    // With Release TRUE the pages are already gone, and freeing them again would be an error.
    if (StillHeld) gBS->FreePages(Given, Pages);
    ReleaseCopy(Address);
  }
}

TEST_F(DeviceTreeTest, MemoryNodeIsAddedOnlyWhenTheTreeHasNone) {
  // Two regions are offered so that the test can tell the first from a later one: the node must
  // describe 0x40000000 and not 0x880000000.
  Platform().SetHobResourceDescriptors(
      {{EFI_RESOURCE_SYSTEM_MEMORY, 7, 0x40000000, 0x20000000, {}},
       {EFI_RESOURCE_SYSTEM_MEMORY, 7, 0x880000000, 0x1000000, {}}});
  {
    Result R = Prepare(BuildFdt({}), nullptr);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    FdtView View(reinterpret_cast<const void *>(R.Address));
    EXPECT_EQ(View.String("/memory", "name"), "memory");
    EXPECT_EQ(View.String("/memory", "device_type"), "memory");
    // Two big-endian 64-bit numbers, base then size: 00 00 00 00 40 00 00 00 is 0x40000000 and 00
    // 00 00 00 20 00 00 00 is 0x20000000.
    const std::vector<uint8_t> Reg = {0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0};
    EXPECT_EQ(View.Bytes("/memory", "reg"), Reg) << "the first system-memory region";
    ReleaseCopy(R.Address);
  }
  {
    Result R = Prepare(BuildFdt({.MemoryNodeName = "memory@80000000"}), nullptr);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    FdtView View(reinterpret_cast<const void *>(R.Address));
    std::vector<std::string> Children = View.RootChildren();
    // rfind(..., 0) == 0 tests for a prefix, so both "memory" and "memory@80000000" count and a
    // second node under either form would be noticed.
    EXPECT_EQ(std::count_if(Children.begin(), Children.end(),
                            [](const std::string &N) { return N.rfind("memory", 0) == 0; }),
              1)
        << "no second memory node beside memory@80000000";
    // The node made in the block above carries a "name" property, so its absence here shows that
    // the existing node was not filled in.
    EXPECT_FALSE(View.String("/memory@80000000", "name").has_value())
        << "the existing node is left unchanged";
    ReleaseCopy(R.Address);
  }
  // The RamFiles hold pages of their own and have to go before leaks are counted.
  Files.clear();
  EXPECT_TRUE(ExpectNoLeaks());
}

TEST_F(DeviceTreeTest, ReservationsCoverTheFirmwaresOwnMemoryTypes) {
  struct Kind {
    EFI_MEMORY_TYPE Type;
    bool Reserved;
  } Kinds[] = {
      {EfiACPIReclaimMemory, true},  {EfiRuntimeServicesCode, true}, {EfiMemoryMappedIO, false},
      {EfiReservedMemoryType, true}, {EfiACPIMemoryNVS, true},       {EfiLoaderData, false},
      {EfiUnusableMemory, true},     {EfiRuntimeServicesData, true}, {EfiPalCode, false}};
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Allocated;
  for (const Kind &K : Kinds) {
    // The blocks are 0x10000 apart and 0x3000 long, so no two of them touch. Each can then be
    // looked for below as a range of exactly three pages.
    EFI_PHYSICAL_ADDRESS Address = RamBase() + 0x10000000 + Allocated.size() * 0x10000;
    ASSERT_EQ(gBS->AllocatePages(AllocateAddress, K.Type, 3, &Address), EFI_SUCCESS) << K.Type;
    Allocated.emplace_back(Address, 3);
  }
  std::set<std::pair<uint64_t, uint64_t>> Expected;
  for (const EFI_MEMORY_DESCRIPTOR &D : MemoryMap())
    if (D.Type <= EfiACPIMemoryNVS && ((0x761u >> D.Type) & 1))
      Expected.emplace(D.PhysicalStart, D.NumberOfPages * 4096);
  Result R = Prepare(BuildFdt({}), nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  FdtView View(reinterpret_cast<const void *>(R.Address));
  const std::vector<std::pair<uint64_t, uint64_t>> Got = View.Reservations();
  const std::set<std::pair<uint64_t, uint64_t>> GotSet(Got.begin(), Got.end());
  EXPECT_EQ(GotSet, Expected);
  // The set has swallowed duplicates, so the plain count is compared too: a range reserved twice
  // fails here.
  EXPECT_EQ(Got.size(), Expected.size());
  for (size_t I = 0; I < std::size(Kinds); ++I) {
    const bool Present =
        std::find(Got.begin(), Got.end(),
                  std::make_pair(uint64_t(Allocated[I].first), uint64_t(3 * 4096))) != Got.end();
    EXPECT_EQ(Present, Kinds[I].Reserved) << "memory type " << Kinds[I].Type;
  }
  ReleaseCopy(R.Address);
  // These pages are the test's own and were allocated outside Files, so they are freed by hand.
  for (auto [Address, Pages] : Allocated) gBS->FreePages(Address, Pages);
}

TEST_F(DeviceTreeTest, InvalidOrIncompleteBlobStopsTheBoot) {
  {
    std::vector<uint8_t> NotATree = PlainImage(4096, 3);
    Result R = Prepare(NotATree, nullptr);
    EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER);
    // libfdt reports a wrong magic number as -9 (FDT_ERR_BADMAGIC).
    EXPECT_EQ(Console(), "ERROR: Device Tree header not valid (err:-9)\n");
  }
  Platform().ClearConsoleOutput();
  {
    std::vector<uint8_t> Blob = BuildFdt({.PaddingBytes = 4096});
    // Cutting the padded blob to 4096 bytes leaves its header naming the old length, so totalsize,
    // the big-endian word in bytes 4 to 7, is rewritten to match.
    Blob.resize(4096);
    const uint32_t Total = uint32_t(Blob.size());
    Blob[4] = uint8_t(Total >> 24), Blob[5] = uint8_t(Total >> 16), Blob[6] = uint8_t(Total >> 8),
    Blob[7] = uint8_t(Total);
    ASSERT_EQ(FdtView(Blob.data()).TotalSize(), 4096u);
    // The header is intact and says 4096, but 1000 bytes are declared as loaded, so the refusal
    // has to come from comparing the two.
    Result R = Prepare(Blob, nullptr, 0, 0, 1000);
    EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(Console(), "ERROR: Incomplete FDT. Only 1000/4096 bytes have been loaded.\n");
  }
  Files.clear();
  EXPECT_TRUE(ExpectNoLeaks()) << "nothing is allocated for a refused blob";
}

// A 40-byte header (big-endian fields) whose blocks all start at its end: the memory
// reservation map has no room for its terminating entry.
std::vector<uint8_t> HeaderOnlyBlob(uint32_t Version) {
  // In order: magic, total size, the offsets of structure, strings and reservation map, version,
  // last compatible version, boot CPU and the sizes of strings and structure. A reservation entry
  // takes 16 bytes, but the map starts at 40, where the blob already ends.
  const uint32_t Fields[10] = {0xD00DFEED, 40, 40, 40, 40, Version, 16, 0, 0, 0};
  std::vector<uint8_t> Blob;
  for (uint32_t F : Fields)
    Blob.insert(Blob.end(), {uint8_t(F >> 24), uint8_t(F >> 16), uint8_t(F >> 8), uint8_t(F)});
  return Blob;
}

TEST_F(DeviceTreeTest, MalformedHeaderOrReservationMapIsRefusedBeforeTheCopy) {
  const std::vector<uint8_t> Valid = BuildFdt({});
  // All rows end in libfdt's -8 (FDT_ERR_TRUNCATED). The last one uses a good tree but declares 39
  // bytes, one short of the 40-byte header, so the header may not be trusted even though it is
  // there.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Blob;
    UINTN LoadedSize;  // 0: the whole blob
    const char *Console;
  } Cases[] = {
      {"unterminated reservation map, version 17", HeaderOnlyBlob(17), 0,
       "ERROR: Device Tree header not valid (err:-8)\n"},
      {"unterminated reservation map, version 16", HeaderOnlyBlob(16), 0,
       "ERROR: Device Tree header not valid (err:-8)\n"},
      {"fewer bytes loaded than a header", Valid, 39,
       "ERROR: Device Tree header not valid (err:-8)\n"},
  };
  for (const Case &C : Cases) {
    Result R = Prepare(C.Blob, "console=ttyAMA0", 0, 0, C.LoadedSize);
    EXPECT_EQ(R.Status, EFI_INVALID_PARAMETER) << C.Name;
    // A refused blob leaves the caller's address as it was.
    EXPECT_EQ(R.Address, Files.back()->Address()) << C.Name;
    EXPECT_EQ(Console(), C.Console) << C.Name;
    Platform().ClearConsoleOutput();
    Files.clear();
    EXPECT_TRUE(ExpectNoLeaks()) << C.Name << ": nothing is allocated for a refused blob";
  }
}

TEST_F(DeviceTreeTest, TreeOlderThanVersion16IsHandedOnUnchanged) {
  std::vector<uint8_t> Blob = BuildFdt({.Bootargs = "old"});
  // Header fields are big-endian: bytes 20 to 23 hold the version and 24 to 27 the last compatible
  // one.
  Blob[20] = Blob[21] = Blob[22] = 0, Blob[23] = 3;  // version 3, still readable by libfdt
  Blob[24] = Blob[25] = Blob[26] = 0, Blob[27] = 2;  // last compatible version 2
  // The new command line is dropped and the call still succeeds: an old tree counts as usable as
  // it is, not as an error.
  Result R = Prepare(Blob, "new");
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Address, Files.back()->Address()) << "libfdt cannot edit it: the given blob";
  EXPECT_EQ(R.Size, Blob.size());
  EXPECT_EQ(Console(), "");
  Files.clear();
  EXPECT_TRUE(ExpectNoLeaks());
}

TEST_F(DeviceTreeTest, CpuNodesAreMadeFromTheMultiCoreInfoTable) {
  // Each pair is cluster and core. They combine to cluster * 0x100 + core, so {1, 0} becomes reg
  // 0x100 and the node name cpu@100, written in hexadecimal.
  Host::MultiCoreInfo Cores({{0, 0}, {0, 1}, {1, 0}});
  Result R = Prepare(BuildFdt({}), nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  FdtView View(reinterpret_cast<const void *>(R.Address));
  EXPECT_EQ(View.String("/cpus", "name"), "cpus");
  // Two address cells make each reg a 64-bit value, which is why the loop below reads it with U64.
  // CPUs have no size, hence 0.
  EXPECT_EQ(View.U32("/cpus", "#address-cells"), 2u);
  EXPECT_EQ(View.U32("/cpus", "#size-cells"), 0u);
  EXPECT_EQ(View.Children("/cpus"), (std::vector<std::string>{"cpu@0", "cpu@1", "cpu@100"}));
  const std::pair<const char *, uint64_t> Nodes[] = {
      {"/cpus/cpu@0", 0}, {"/cpus/cpu@1", 1}, {"/cpus/cpu@100", 0x100}};
  for (auto [Path, Reg] : Nodes) {
    EXPECT_EQ(View.String(Path, "device_type"), "cpu") << Path;
    EXPECT_EQ(View.U64(Path, "reg"), Reg) << Path;
    EXPECT_FALSE(View.Bytes(Path, "cpu-release-addr").has_value()) << Path;
    EXPECT_FALSE(View.Bytes(Path, "status").has_value()) << Path;
  }
  ReleaseCopy(R.Address);
}

TEST_F(DeviceTreeTest, SpinTableCoresAreLeftAloneWithoutSecondaryCoreRelease) {
  static_assert(!SecondaryCoreRelease, "the standard settings");
  Host::MultiCoreInfo Cores({{0, 0}, {0, 1}});
  // The affinity fields are all zero, so the running core is {0, 0} and cpu@1 is the secondary
  // one.
  ArmHost::Machine().Mpidr = 0x80000000;
  Result R = Prepare(
      BuildFdt({.Cpus = true, .CpuNodes = {{"cpu@0", "spin-table"}, {"cpu@1", "spin-table"}}}),
      nullptr);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  FdtView View(reinterpret_cast<const void *>(R.Address));
  for (const char *Path : {"/cpus/cpu@0", "/cpus/cpu@1"}) {
    EXPECT_FALSE(View.Bytes(Path, "cpu-release-addr").has_value()) << Path;
    EXPECT_FALSE(View.Bytes(Path, "status").has_value()) << Path;
    // The tree was built without reg in these nodes. Finding one would mean that the code which
    // makes missing cpu nodes had also edited existing ones.
    EXPECT_FALSE(View.Bytes(Path, "reg").has_value())
        << Path << ": existing nodes are not rewritten";
  }
  EXPECT_EQ(Cores.OriginalMailboxValue(1), 0u);
  ReleaseCopy(R.Address);
}

TEST_F(DeviceTreeTest, WithoutACopyTheGivenBlobIsHandedOnUnchanged) {
  const std::vector<uint8_t> Blob = BuildFdt({.Bootargs = "old", .PaddingBytes = 0x100});
  // The first allocation and each later one fail, so no smaller or differently placed attempt can
  // succeed either. The boot goes on with the old bootargs, and "new" is lost without an error.
  Result R = Prepare(Blob, "new", 0, 0, 0, 1, true);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Address, Files.back()->Address());
  EXPECT_EQ(R.Size, Blob.size()) << "the blob's totalsize";
  EXPECT_EQ(FdtView(reinterpret_cast<const void *>(R.Address)).String("/chosen", "bootargs"),
            "old");
  Files.clear();
  EXPECT_TRUE(ExpectNoLeaks());
}

TEST_F(DeviceTreeTest, EveryAllocationFailureStillYieldsAUsableTree) {
  Host::MultiCoreInfo Cores({{0, 0}, {0, 1}});
  Platform().SetHobResourceDescriptors(
      {{EFI_RESOURCE_SYSTEM_MEMORY, 7, 0x40000000, 0x20000000, {}}});
  const std::vector<uint8_t> Blob = BuildFdt({.Chosen = false});
  bool Injected = true;
  // Run N fails the Nth allocation, so the sweep visits one failure point after the other until a
  // run needs fewer than N allocations. The limit of 32 keeps it finite if that never happens.
  uint64_t N = 1;
  for (; N < 32 && Injected; ++N) {
    // The failure counter runs on across rounds, so the difference tells whether this round's
    // fault was reached.
    const uint64_t Before = Platform().InjectedFailureCount();
    Result R = Prepare(Blob, "console=ttyAMA0", 0x48000000, 0x100, 0, N);
    Injected = Platform().InjectedFailureCount() > Before;
    ASSERT_EQ(R.Status, EFI_SUCCESS) << "allocation " << N;
    FdtView View(reinterpret_cast<const void *>(R.Address));
    ASSERT_TRUE(View.Valid()) << "allocation " << N;
    // Two outcomes are acceptable: an edited copy or the untouched original. A half-edited copy is
    // not, so a copy must have its bootargs and cpu nodes whichever allocation failed.
    if (R.Address != Files.back()->Address()) {
      EXPECT_EQ(View.String("/chosen", "bootargs"), "console=ttyAMA0") << "allocation " << N;
      EXPECT_TRUE(View.HasNode("/cpus/cpu@1")) << "allocation " << N;
      // The memory node is demanded of the clean run alone; after a failed allocation a copy may
      // come back without it.
      if (!Injected) EXPECT_EQ(View.String("/memory", "device_type"), "memory");
      ReleaseCopy(R.Address);
    } else {
      // Falling back to the given blob needs a cause, so it may not happen in the run without a
      // failure.
      EXPECT_TRUE(Injected);
      EXPECT_FALSE(View.HasNode("/chosen"))
          << "allocation " << N << ": the given blob is unchanged";
    }
    Files.clear();
    EXPECT_TRUE(ExpectNoLeaks()) << "allocation " << N;
  }
  EXPECT_FALSE(Injected) << "the sweep reached a run without failures";
  // N is raised once more after the clean run, so N > 3 means that at least runs 1 and 2 met a
  // failing allocation and the sweep was not empty.
  EXPECT_GT(N, 3u);
}

}  // namespace
}  // namespace KorvaneTesting
