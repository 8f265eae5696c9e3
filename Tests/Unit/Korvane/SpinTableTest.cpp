// The loader built with SecondaryCoreRelease on: the secondary cores are parked in the copied
// spin code and described as spin-table cores in the device tree.
#include <cstring>

#include "HostBootSupport.h"
#include "KorvaneTestSupport.h"

namespace KorvaneTesting {
namespace {

// Boots a plain kernel image through FdtBootFlow with simulated secondary cores, then inspects
// what the kernel would find: the reserved page with the spin code, the firmware mailboxes and the
// device tree passed in X[0]. The cases cover a normal set-up, a page that is already taken, and a
// blob that is no device tree. Cores, occupied pages and files must be in place before Boot is
// called.
static_assert(SecondaryCoreRelease,
              "this binary links the loader built with SecondaryCoreRelease on");

class SpinTableTest : public KorvaneTest {
 protected:
  // Returns whether the kernel was reached. Status carries the flow's result when Boot returns
  // false; after a hand-off it keeps its initial EFI_SUCCESS. The path vectors are locals because
  // AsPath merely points into them during the run.
  bool Boot(const RamFile &Kernel, const RamFile &Fdt, EFI_STATUS *Status = nullptr) {
    const std::vector<uint8_t> KernelPath = Kernel.Path(), FdtPath = Fdt.Path();
    EFI_STATUS Result = EFI_SUCCESS;
    bool HandedOff = RunToHandOff([&] {
      Result = FdtBootFlow(RamBase(), AsPath(KernelPath), nullptr, AsPath(FdtPath), nullptr);
    });
    if (Status != nullptr) *Status = Result;
    return HandedOff;
  }

  // Mixes enable methods so that the psci core can show that nodes of another kind get no release
  // address.
  static std::vector<uint8_t> SpinTableTree() {
    return BuildFdt(
        {.Cpus = true,
         .CpuNodes = {{"cpu@0", "spin-table"}, {"cpu@1", "spin-table"}, {"cpu@100", "psci"}}});
  }

  static uint64_t Read64(uint64_t Address) {
    uint64_t Value;
    std::memcpy(&Value, reinterpret_cast<const void *>(Address), sizeof Value);
    return Value;
  }
};

TEST_F(SpinTableTest, SecondaryCoresWaitInTheSpinCodeBelowTheKernel) {
  struct Case {
    const char *Name;
    uint64_t Mpidr;
    const char *Disabled;  // the spin-table core that is not running the loader
    const char *Running;
  } Cases[] = {{"core 0 runs the loader", 0x80000000, "/cpus/cpu@1", "/cpus/cpu@0"},
               {"core 1 runs the loader", 0x80000001, "/cpus/cpu@0", "/cpus/cpu@1"}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    {
      // The inner scope ends the cores and files of this round before Restart replaces the
      // platform they belong to.
      Host::MultiCoreInfo Cores({{0, 0}, {0, 1}, {1, 0}});
      // The low byte of MPIDR is Aff0, so 0x80000001 makes core 1 the running one and core 0 the
      // one to be disabled.
      ArmHost::Machine().Mpidr = C.Mpidr;
      RamFile Kernel(PlainImage(0x1000, 1)), Fdt(SpinTableTree());
      ASSERT_TRUE(Boot(Kernel, Fdt)) << Console();
      ExpectNoPoolHeld();
      // The plain kernel is entered 0x80000 above the RAM base, which leaves the page at the base
      // for the spin code.
      const uint64_t Page = ArmHost::Jump().EntryPoint - 0x80000;
      EXPECT_EQ(Page, RamBase());
      const std::vector<Host::Platform::Allocation> Reserved = HeldPages(EfiRuntimeServicesCode);
      ASSERT_EQ(Reserved.size(), 1u);
      EXPECT_EQ(Reserved[0].Address, Page);
      EXPECT_EQ(Reserved[0].Size, 4096u);
      // Stops at 72 because the copy differs from the template from there on: its literal has been
      // filled in.
      EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Page), SecondaryCoreSpinCode(), 72), 0);
      // The table follows the 8-byte literal: 72 + 8 = 80.
      const uint64_t Table = Page + 80;
      EXPECT_EQ(Read64(Page + 72), Table) << "the copy's literal names the mailbox table";
      for (size_t I = 0; I < 3; ++I) {
        EXPECT_EQ(Cores.OriginalMailboxValue(I), uint32_t(Page))
            << "core " << I << " was sent into the copy";
        EXPECT_EQ(Cores.Record(I).ReleaseMailbox, Table + 8 * I) << "core " << I;
        // Zero keeps a core in the wait loop, as the spin code branches on any other value it
        // reads from its slot.
        EXPECT_EQ(Read64(Table + 8 * I), 0u) << "slot " << I << " waits";
      }
      FdtView Tree(reinterpret_cast<const void *>(ArmHost::Jump().X[0]));
      EXPECT_EQ(Tree.U64("/cpus/cpu@0", "cpu-release-addr"), Table);
      EXPECT_EQ(Tree.U64("/cpus/cpu@1", "cpu-release-addr"), Table + 8);
      EXPECT_EQ(Tree.String(C.Disabled, "status"), "disabled");
      EXPECT_FALSE(Tree.Bytes(C.Running, "status").has_value());
      EXPECT_FALSE(Tree.Bytes("/cpus/cpu@100", "cpu-release-addr").has_value())
          << "not a spin-table core";
      const std::vector<std::pair<uint64_t, uint64_t>> Reservations = Tree.Reservations();
      EXPECT_NE(
          std::find(Reservations.begin(), Reservations.end(), std::make_pair(Page, uint64_t(4096))),
          Reservations.end())
          << "the spin code's page is kept from the kernel";
      const std::vector<ArmHost::Step> Steps = ArmHost::Steps();
      ASSERT_GE(Steps.size(), 2u);
      EXPECT_EQ(Steps[0], ArmHost::Step::MaskInterrupts);
      EXPECT_EQ(Steps[1], ArmHost::Step::CleanDataCache)
          << "the mailboxes reach memory before the cores look";
    }
    // The hand-off has ended this platform's boot, so the next case needs a fresh one.
    Restart();
  }
}

TEST_F(SpinTableTest, PageThatCannotBeReservedSkipsTheSetUp) {
  Host::MultiCoreInfo Cores({{0, 0}, {0, 1}});
  // Takes the very page the spin code needs, so the reservation fails with Not Found. The boot
  // must go on with a warning, leaving the release addresses as the firmware set them.
  Occupy(RamBase(), RamBase() + 4096);
  RamFile Kernel(PlainImage(0x1000, 2)), Fdt(SpinTableTree());
  ASSERT_TRUE(Boot(Kernel, Fdt)) << Console();
  ExpectNoPoolHeld();
  EXPECT_EQ(
      Console(),
      "Warning: Failed to reserve the memory required for the secondary cores at 0x40000000, Status = Not Found\n");
  EXPECT_TRUE(HeldPages(EfiRuntimeServicesCode).empty());
  EXPECT_EQ(Cores.OriginalMailboxValue(1), 0u)
      << "nothing is written to memory the loader does not own";
  FdtView Tree(reinterpret_cast<const void *>(ArmHost::Jump().X[0]));
  EXPECT_EQ(Tree.U64("/cpus/cpu@1", "cpu-release-addr"), Cores.OriginalMailboxAddress(1))
      << "the cores still wait in the firmware";
}

// The blob is a mere pattern, so the flow returns EFI_INVALID_PARAMETER to its caller. By then no
// core may have been redirected, which the zero mailboxes show, and no code pages may be left
// allocated.
TEST_F(SpinTableTest, CoresStayParkedForADeviceTreeThatWillBeRefused) {
  Host::MultiCoreInfo Cores({{0, 0}, {0, 1}});
  RamFile Kernel(PlainImage(0x1000, 3)), Fdt(PlainImage(0x400, 4));
  EFI_STATUS Status = EFI_SUCCESS;
  EXPECT_FALSE(Boot(Kernel, Fdt, &Status));
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cores.OriginalMailboxValue(0), 0u);
  EXPECT_EQ(Cores.OriginalMailboxValue(1), 0u);
  EXPECT_TRUE(HeldPages(EfiRuntimeServicesCode).empty());
  EXPECT_TRUE(HeldPages(EfiBootServicesCode).empty());
}

}  // namespace
}  // namespace KorvaneTesting
