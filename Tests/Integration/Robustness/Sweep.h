// Allocation-failure sweep over one scenario on the host platform.
//
// A scenario is a function that performs one operation from start to end and undoes whatever it
// made (children destroyed, tokens cancelled or recycled, events closed), returning EFI_SUCCESS
// when the operation did what it should and an error status otherwise. RunSweep
//   1. runs it once to warm caches (ARP entries, MNP receive buffers), which must succeed, and
//      once more to count its allocation attempts, which must succeed and leak nothing (what
//      the platform holds afterwards is the steady level); neither may leave a diagnostic;
//   2. runs it once per counted allocation with exactly that allocation failing: a failure hit
//      by the operation must end it with an error status (unless the scenario declares a
//      fallback that still succeeds), one hit by the undo must not stop the undo; the run must
//      hold no more than the steady level, keep the number of open events and record no
//      diagnostic;
//   3. after every faulted run, runs it again without fault: it must succeed and hold no more
//      than the steady level, so a failure never damages the platform or the drivers for later
//      callers.
// Every mismatch is a non-fatal GoogleTest failure naming the scenario and the allocation.
// The number of allocations whose injected failure was actually hit is printed as
// "sweep <name>: N failure points" and returned.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "HostPlatform.h"

namespace Robustness {

struct SweepScenario {
  std::string Name;
  // The operation and its undo; the status says whether the operation succeeded.
  std::function<EFI_STATUS()> Run;
  // Undoes what Run left for it (may be empty), whatever Run returned. Taking things down never
  // fails for lack of memory: it must return EFI_SUCCESS even when its own allocations fail.
  std::function<EFI_STATUS()> Undo;
  // Runs after every run and its undo (faulted or not) before the leak check: lets timers
  // release what a failed run may legitimately leave for later (a reassembly entry until its
  // timeout). May be empty.
  std::function<void()> Settle;
  // True when the documented behaviour under a failed allocation is a fallback that still
  // reports success (the operation is retried, or the allocation is optional).
  bool SuccessIsAFallback = false;
  // How far bounded caches may grow above the steady level over the whole sweep (a faulted run
  // can leave one more spare buffer in a cache that keeps up to a fixed number). A leak repeated
  // at several failure points soon exceeds it.
  size_t SlackAllocations = 0;
  uint64_t SlackBytes = 0;
};

struct SweepResult {
  uint64_t Allocations = 0;    // allocation attempts of one clean run
  uint64_t FailurePoints = 0;  // faulted runs whose injected failure was hit
  uint64_t InUndo = 0;         // of those, runs whose failure hit the undo
  uint64_t Fallbacks = 0;      // of those, runs that still reported success
};

namespace Detail {

inline EFI_STATUS UndoOf(const SweepScenario &Scenario) {
  return Scenario.Undo ? Scenario.Undo() : EFI_SUCCESS;
}

inline void SettleAfter(const SweepScenario &Scenario) {
  if (Scenario.Settle) Scenario.Settle();
}

// What the platform holds: a receive request re-posted for every frame is replaced, not added,
// so a run leaks when the number or the size of the held allocations grows, not when their
// serials change.
struct Holding {
  size_t Count = 0;
  uint64_t Bytes = 0;
  uint64_t Serial = 0;  // the next serial when taken
};

inline Holding Held(Host::Platform &P) {
  Holding Now;
  for (const Host::Platform::Allocation &One : P.OutstandingAllocations()) {
    ++Now.Count;
    Now.Bytes += One.Size;
  }
  Now.Serial = P.NextAllocationSerial();
  return Now;
}

// Fails when P holds more than Limit; names the held allocations made since the serial Since.
inline bool ExpectNothingHeldBeyond(Host::Platform &P, const Holding &Limit, uint64_t Since,
                                    const std::string &What) {
  Holding After = Held(P);
  if (After.Count <= Limit.Count && After.Bytes <= Limit.Bytes) return true;
  ADD_FAILURE() << What << " holds " << int64_t(After.Count - Limit.Count)
                << " more allocations, " << int64_t(After.Bytes - Limit.Bytes) << " more bytes";
  for (const Host::Platform::Allocation &One : P.OutstandingAllocations()) {
    if (One.Serial < Since) continue;
    ADD_FAILURE() << What << ": held since: " << One.Size
                  << (One.Pages ? " bytes of pages" : " bytes") << " at serial " << One.Serial
                  << " owned by " << Host::Utf16ToUtf8(One.OwnerName);
  }
  return false;
}

inline bool ExpectNoNewDiagnostics(Host::Platform &P, const std::string &What) {
  std::vector<std::string> Found = P.Diagnostics();
  for (const std::string &Text : Found) ADD_FAILURE() << What << ": diagnostic: " << Text;
  P.ClearDiagnostics();
  return Found.empty();
}

// One run without fault: must succeed and hold no more than Limit (what was held before it when
// Limit is null). Returns its allocation count.
inline uint64_t CleanRun(Host::Platform &P, const SweepScenario &Scenario, const std::string &What,
                         const Holding *Limit, bool *Succeeded) {
  Holding Before = Held(P);
  size_t Events = P.OpenEventCount();
  uint64_t Attempts = P.PoolAllocationCount();
  EFI_STATUS Status = Scenario.Run();
  EFI_STATUS Undone = UndoOf(Scenario);
  uint64_t Count = P.PoolAllocationCount() - Attempts;
  SettleAfter(Scenario);
  EXPECT_EQ(Status, EFI_SUCCESS) << What;
  EXPECT_EQ(Undone, EFI_SUCCESS) << What << ": undo";
  EXPECT_EQ(P.OpenEventCount(), Events) << What << ": open events";
  bool Clean =
      ExpectNothingHeldBeyond(P, Limit != nullptr ? *Limit : Before, Before.Serial, What);
  Clean = ExpectNoNewDiagnostics(P, What) && Clean;
  *Succeeded = Status == EFI_SUCCESS && Clean;
  return Count;
}

}  // namespace Detail

inline SweepResult RunSweep(Host::Platform &P, const SweepScenario &Scenario) {
  SweepResult Result;
  bool Succeeded = false;
  // The first run may fill caches that stay (receive buffers, the neighbour cache): only its
  // status counts.
  EFI_STATUS WarmUp = Scenario.Run();
  EXPECT_EQ(Detail::UndoOf(Scenario), EFI_SUCCESS) << Scenario.Name << " (warm-up run): undo";
  Detail::SettleAfter(Scenario);
  EXPECT_EQ(WarmUp, EFI_SUCCESS) << Scenario.Name << " (warm-up run)";
  Detail::ExpectNoNewDiagnostics(P, Scenario.Name + " (warm-up run)");
  if (EFI_ERROR(WarmUp)) return Result;
  Result.Allocations =
      Detail::CleanRun(P, Scenario, Scenario.Name + " (counting run)", nullptr, &Succeeded);
  if (!Succeeded) return Result;
  // The steady level: a faulted run may leave a cache unfilled that the next run fills again,
  // but no run may hold more than this.
  Detail::Holding Steady = Detail::Held(P);
  Steady.Count += Scenario.SlackAllocations;
  Steady.Bytes += Scenario.SlackBytes;
  EXPECT_GT(Result.Allocations, 0u) << Scenario.Name << " allocates nothing: nothing to sweep";

  for (uint64_t N = 1; N <= Result.Allocations; ++N) {
    std::string What = Scenario.Name + ", allocation " + std::to_string(N) + " failing";
    uint64_t Since = P.NextAllocationSerial();
    uint64_t Injected = P.InjectedFailureCount();
    size_t Events = P.OpenEventCount();
    P.FailAllocation(N);
    EFI_STATUS Status = Scenario.Run();
    uint64_t InjectedByRun = P.InjectedFailureCount();
    EFI_STATUS Undone = Detail::UndoOf(Scenario);
    P.ClearAllocationFaults();
    Detail::SettleAfter(Scenario);
    EXPECT_EQ(Undone, EFI_SUCCESS) << What << ": undo";
    bool HitInRun = InjectedByRun > Injected;
    if (P.InjectedFailureCount() > InjectedByRun) {
      ++Result.FailurePoints;
      ++Result.InUndo;
    } else if (HitInRun) {
      ++Result.FailurePoints;
      if (!EFI_ERROR(Status)) {
        ++Result.Fallbacks;
        EXPECT_TRUE(Scenario.SuccessIsAFallback) << What << ": reported success";
      }
    }
    EXPECT_EQ(P.OpenEventCount(), Events) << What << ": open events";
    Detail::ExpectNothingHeldBeyond(P, Steady, Since, What);
    Detail::ExpectNoNewDiagnostics(P, What);
    Detail::CleanRun(P, Scenario, What + ", then the clean run", &Steady, &Succeeded);
    if (::testing::Test::HasFatalFailure()) break;
  }
  EXPECT_GT(Result.FailurePoints, 0u) << Scenario.Name << ": no injected failure was hit";
  std::printf("sweep %s: %llu failure points (%llu allocations, %llu in the undo, "
              "%llu fallbacks)\n",
              Scenario.Name.c_str(), static_cast<unsigned long long>(Result.FailurePoints),
              static_cast<unsigned long long>(Result.Allocations),
              static_cast<unsigned long long>(Result.InUndo),
              static_cast<unsigned long long>(Result.Fallbacks));
  std::fflush(stdout);
  ::testing::Test::RecordProperty("failure_points_" + Scenario.Name,
                                  std::to_string(Result.FailurePoints));
  return Result;
}

}  // namespace Robustness
