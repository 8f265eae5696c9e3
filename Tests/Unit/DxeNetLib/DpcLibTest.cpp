// The deferred-call binding over the platform's deferred procedure call protocol.
#include <vector>

#include "Library/DpcLib.h"
#include "PlatformTest.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

struct DpcRun {
  int Id;
  EFI_TPL Tpl;
};

struct Recorder {
  std::vector<DpcRun> Runs;
};

struct Call {
  Recorder *Into;
  int Id;
};

// TPL is read by raising and restoring, since RaiseTPL returns the previous level. TPL_HIGH_LEVEL
// is the top level, so the raise is legal from wherever the caller runs.
EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// Logs the TPL together with the id, so a test can check the order and the level from one list.
// Context must point to a Call that still exists at the dispatch; the tests keep theirs on the
// stack until the end of the test body.
VOID EFIAPI Record(VOID *Context) {
  auto *C = static_cast<Call *>(Context);
  C->Into->Runs.push_back({C->Id, CurrentTpl()});
}

class DpcLibTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    Host::PlatformTest::SetUp();
    ASSERT_EQ(DpcLibInit(), EFI_SUCCESS);
  }
  std::vector<int> Ids() const {
    std::vector<int> Out;
    for (const DpcRun &R : Log.Runs) Out.push_back(R.Id);
    return Out;
  }
  Recorder Log;
};

TEST_F(DpcLibTest, QueuedProceduresRunOnceAtTheirTplWhenDispatched) {
  Call A{&Log, 1}, B{&Log, 2}, C{&Log, 3};
  ASSERT_EQ(DpcQueue(TPL_CALLBACK, Record, &A), EFI_SUCCESS);
  ASSERT_EQ(DpcQueue(TPL_CALLBACK, Record, &B), EFI_SUCCESS);
  ASSERT_EQ(DpcQueue(TPL_NOTIFY, Record, &C), EFI_SUCCESS);
  EXPECT_TRUE(Log.Runs.empty()) << "nothing runs before the dispatch";

  ASSERT_EQ(DpcDispatch(), EFI_SUCCESS);
  EXPECT_EQ(Ids(), (std::vector<int>{3, 1, 2})) << "higher TPL first, then queue order";
  ASSERT_EQ(Log.Runs.size(), 3u);
  // Deferred completions rely on running at the level they were queued at (TPL_CALLBACK
  // excludes the consumers' entry points), not at the level of whoever dispatches.
  EXPECT_EQ(Log.Runs[0].Tpl, TPL_NOTIFY) << "procedure 3 ran below its TPL";
  EXPECT_EQ(Log.Runs[1].Tpl, TPL_CALLBACK) << "procedure 1 ran below its TPL";
  EXPECT_EQ(Log.Runs[2].Tpl, TPL_CALLBACK) << "procedure 2 ran below its TPL";
  EXPECT_EQ(CurrentTpl(), TPL_APPLICATION);

  // The status is ignored here because the queue is already empty; what counts is that Runs stays
  // at three entries.
  DpcDispatch();
  EXPECT_EQ(Log.Runs.size(), 3u) << "a procedure runs only once";
}

TEST_F(DpcLibTest, DispatchAtARaisedTplLeavesLowerProceduresQueued) {
  Call Low{&Log, 1}, High{&Log, 2};
  ASSERT_EQ(DpcQueue(TPL_CALLBACK, Record, &Low), EFI_SUCCESS);
  ASSERT_EQ(DpcQueue(TPL_NOTIFY, Record, &High), EFI_SUCCESS);

  // At TPL_NOTIFY the TPL_NOTIFY procedure may run, but the TPL_CALLBACK one may not, as running
  // it would mean lowering the TPL below the caller's. It stays queued until the second dispatch,
  // made back at the original level.
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_NOTIFY);
  DpcDispatch();
  BootServices()->RestoreTPL(Old);
  EXPECT_EQ(Ids(), (std::vector<int>{2}));

  DpcDispatch();
  EXPECT_EQ(Ids(), (std::vector<int>{2, 1}));
}

TEST_F(DpcLibTest, MissingServiceIsReportedNotCalled) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiDpcProtocolGuid, nullptr, &Count,
                                               &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  // UninstallProtocolInterface needs the exact interface pointer, so it is fetched first. The same
  // pointer is used to put the protocol back below.
  EFI_HANDLE Handle = Handles[0];
  FreePool(Handles);
  VOID *Dpc = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(Handle, &gEfiDpcProtocolGuid, &Dpc), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->UninstallProtocolInterface(Handle, &gEfiDpcProtocolGuid, Dpc),
            EFI_SUCCESS);

  // This second init has to drop the interface found in SetUp, or the next two calls would still
  // reach the removed protocol.
  EXPECT_EQ(DpcLibInit(), EFI_NOT_FOUND);
  Call A{&Log, 1};
  EXPECT_EQ(DpcQueue(TPL_CALLBACK, Record, &A), EFI_NOT_READY);
  EXPECT_EQ(DpcDispatch(), EFI_NOT_READY);
  EXPECT_TRUE(Log.Runs.empty());

  EFI_HANDLE Again = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&Again, &gEfiDpcProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, Dpc),
            EFI_SUCCESS);
  ASSERT_EQ(DpcLibInit(), EFI_SUCCESS);
  EXPECT_EQ(DpcQueue(TPL_CALLBACK, Record, &A), EFI_SUCCESS);
  EXPECT_EQ(DpcDispatch(), EFI_SUCCESS);
  // One run, not two: the DpcQueue call refused with EFI_NOT_READY left nothing behind that a
  // later dispatch could pick up.
  EXPECT_EQ(Ids(), (std::vector<int>{1}));
}

}  // namespace
