// The hand-off to the kernel: the wake-up interrupt, leaving the boot services, the cache and
// MMU sequence, the timing summary on the UART and the register state at the jump.
#include "HostBootSupport.h"
#include "KorvaneTestSupport.h"

namespace KorvaneTesting {
namespace {

using ArmHost::Step;

// Every test here goes through HandOff and asserts its result before reading the jump record,
// because a run that never reaches the jump leaves nothing worth checking.
class HandOffTest : public KorvaneTest {
 protected:
  // Runs the hand-off as the boot flow does (the measurement started first).
  bool HandOff(uint64_t Kernel, uint64_t Fdt) {
    // The jump does not come back to its caller, so the calls run inside RunToHandOff, which
    // regains control there and reports whether the jump was reached.
    return RunToHandOff([&] {
      PerfStartMeasurement("BDS");
      HandOffToKernel(Kernel, Fdt);
    });
  }
};

// SIZE_MAX stands for a callback that never ran, so the later check for 1 cannot pass by accident.
struct ExitProbe {
  size_t EventsAtExit = SIZE_MAX;
};

// Runs while ExitBootServices is in progress and stores how many machine events have been recorded
// up to that moment.
VOID EFIAPI NoteExit(EFI_EVENT, VOID *Context) {
  static_cast<ExitProbe *>(Context)->EventsAtExit = ArmHost::Events().size();
}

TEST_F(HandOffTest, KernelIsEnteredWithTheBootProtocolState) {
  RamFile Kernel(PlainImage(0x10000, 1));
  RamFile Fdt(BuildFdt({}));
  ExitProbe Probe;
  EFI_EVENT Event = nullptr;
  // The event has to exist before the hand-off starts, and Probe must outlive the call because the
  // callback writes through its address.
  ASSERT_EQ(gBS->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, NoteExit, &Probe, &Event),
            EFI_SUCCESS);

  ASSERT_TRUE(HandOff(Kernel.Address(), Fdt.Address()));
  ExpectNoPoolHeld();

  EXPECT_TRUE(Platform().BootServicesExited());
  EXPECT_EQ(Platform().BootServiceCallsAfterExit(), 0u)
      << "nothing after the exit may use boot services";
  const ArmHost::JumpRecord &Jump = ArmHost::Jump();
  EXPECT_EQ(Jump.EntryPoint, Kernel.Address())
      << "a kernel without legacy header is entered at its first byte";
  // The arm64 boot protocol wants the physical address of the device tree in x0 and zero in x1 to
  // x3.
  EXPECT_EQ(Jump.X[0], Fdt.Address());
  EXPECT_EQ(Jump.X[1], 0u);
  EXPECT_EQ(Jump.X[2], 0u);
  EXPECT_EQ(Jump.X[3], 0u);
  EXPECT_TRUE(Jump.InterruptsMasked);
  EXPECT_FALSE(Jump.DataCacheOn);
  EXPECT_FALSE(Jump.InstructionCacheOn);
  EXPECT_FALSE(Jump.MmuOn);
  // The order matters: dirty lines must reach memory before the data cache is turned off and
  // invalidated, or the kernel would read stale data, and the MMU goes off last before the jump.
  const std::vector<Step> Expected = {Step::MaskInterrupts,
                                      Step::CleanDataCache,
                                      Step::DisableDataCache,
                                      Step::InvalidateDataCache,
                                      Step::DisableInstructionCache,
                                      Step::InvalidateInstructionCache,
                                      Step::DisableMmu,
                                      Step::Jump};
  std::vector<Step> Got = ArmHost::Steps();
  // The sizes are asserted first because the loop indexes Got with the positions of Expected.
  ASSERT_EQ(Got.size(), Expected.size());
  for (size_t I = 0; I < Expected.size(); ++I)
    EXPECT_EQ(Got[I], Expected[I]) << "step " << I << ": " << ArmHost::StepName(Got[I])
                                   << " instead of " << ArmHost::StepName(Expected[I]);
  const std::vector<ArmHost::Event> Writes = ArmHost::DeviceWrites();
  ASSERT_EQ(Writes.size(), 1u);
  EXPECT_EQ(Writes[0].Address, InterruptDistributorBase + 0xF00);
  EXPECT_EQ(Writes[0].Value, 0x010E0000u | WakeSgiId);
  // One event at the exit, together with the single device write above, places that write before
  // all eight steps.
  EXPECT_EQ(Probe.EventsAtExit, 1u)
      << "the interrupt goes out before the boot services end, the caches after";
}

TEST_F(HandOffTest, LegacyHeaderMovesTheEntry64BytesOn) {
  RamFile Kernel(WithLegacyHeader(PlainImage(0x1000, 2)));
  RamFile Fdt(BuildFdt({}));
  ASSERT_TRUE(HandOff(Kernel.Address(), Fdt.Address()));
  ExpectNoPoolHeld();
  // The header is 64 bytes long, so a file loaded at 0x80000000 is entered at 0x80000040, the
  // first byte of its body.
  EXPECT_EQ(ArmHost::Jump().EntryPoint, Kernel.Address() + 64);
}

TEST_F(HandOffTest, ExitFailingOnceReadsTheMapAgainWithoutLeakingTheFirstBuffer) {
  RamFile Kernel(PlainImage(0x1000, 3));
  RamFile Fdt(BuildFdt({}));
  Platform().FailNextExitBootServices();
  ASSERT_TRUE(HandOff(Kernel.Address(), Fdt.Address()));
  ExpectNoPoolHeld();
  EXPECT_TRUE(Platform().BootServicesExited());
  size_t MapBuffers = 0;
  // RamFile takes its pages with the same memory type, so both files are left out by address and
  // only the map buffers are counted. A count of 2 would mean the buffer of the failed attempt was
  // never freed.
  for (const Host::Platform::Allocation &A : HeldPages(EfiBootServicesData))
    if (A.Address != Fdt.Address() && A.Address != Kernel.Address()) ++MapBuffers;
  EXPECT_EQ(MapBuffers, 1u) << "only the map of the successful exit is still held";
  EXPECT_EQ(ArmHost::Jump().X[0], Fdt.Address());
}

TEST_F(HandOffTest, TimingSummaryWithAnEmptyStoreIsTheTotalLine) {
  RamFile Kernel(PlainImage(0x1000, 4));
  RamFile Fdt(BuildFdt({}));
  Host::PerformanceStore Store;
  // Makes the simulated UART busy at first, so output written without polling would show up as an
  // overrun below.
  ArmHost::Machine().UartBusyReads = 5;
  ASSERT_TRUE(HandOff(Kernel.Address(), Fdt.Address()));
  ExpectNoPoolHeld();
  EXPECT_EQ(ArmHost::SerialOutput(), "Total Time = 0 ms\n\n");
  EXPECT_FALSE(ArmHost::SerialOverrun()) << "every byte waits for room in the FIFO";
}

// No PerformanceStore is created here, and the output must match that of an empty store.
TEST_F(HandOffTest, TimingSummaryWithoutAStoreIsTheTotalLine) {
  RamFile Kernel(PlainImage(0x1000, 4));
  RamFile Fdt(BuildFdt({}));
  ASSERT_TRUE(HandOff(Kernel.Address(), Fdt.Address()));
  ExpectNoPoolHeld();
  EXPECT_EQ(ArmHost::SerialOutput(), "Total Time = 0 ms\n\n");
}

TEST_F(HandOffTest, TimingSummaryListsTheBootPhasesInMilliseconds) {
  RamFile Kernel(PlainImage(0x1000, 5));
  RamFile Fdt(BuildFdt({}));
  Host::PerformanceStore Store;
  // Each line shows end minus start: 100 - 0, 350 - 100 and 1400 - 400. The total is their sum,
  // 1350, so the gap from 350 to 400 is not counted, and "Other" appears neither as a line nor in
  // the total.
  Store.Seed({{"PEI", 0, 100}, {"Other", 0, 999999}, {"DXE", 100, 350}, {"BDS", 400, 1400}});
  Store.Recording(true);
  // At 1000 ticks per second one tick is one millisecond, so the seeded values read directly as
  // milliseconds.
  ArmHost::Machine().CntFrq = 1000;
  ArmHost::Machine().CntPct = 4242;
  ASSERT_TRUE(HandOff(Kernel.Address(), Fdt.Address()));
  ExpectNoPoolHeld();
  EXPECT_EQ(ArmHost::SerialOutput(),
            "   PEI    100 ms\n"
            "   DXE    250 ms\n"
            "   BDS   1000 ms\n"
            "Total Time = 1350 ms\n\n");
  const std::vector<Host::PerformanceStore::Call> &Calls = Store.Calls();
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_TRUE(Calls[0].IsStart);
  EXPECT_FALSE(Calls[1].IsStart) << "the measurement ends at the hand-off";
  EXPECT_EQ(Calls[1].Token, "BDS");
  // The end is stamped with the simulated counter, while the BDS line above still comes from the
  // seeded record.
  EXPECT_EQ(Calls[1].Counter, 4242u);
}

}  // namespace
}  // namespace KorvaneTesting
