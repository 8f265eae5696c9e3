// The clock, timers, WaitForEvent, Stall and the monotonic counter.
//
// Virtual clock: time moves only when the test advances it, when Stall is called, or when
// WaitForEvent has nothing to wait for but a timer (it then jumps to that timer's deadline).
// Real clock: time is CLOCK_MONOTONIC since Create (plus AdvanceTime); due timers fire when
// the firmware is entered through WaitForEvent, CheckEvent, Stall, RestoreTPL or Pump().
//
// WaitForEvent never spins forever. It returns EFI_NOT_READY (and records a diagnostic) when
//   - no timer is armed and no idle hook exists (nothing can ever signal),
//   - idle hooks ran 1000 rounds with no timer armed and nothing was signalled,
//   - the wait reached PlatformOptions::WaitForEventLimitSeconds (the clock is left there).
#include <time.h>

#include <algorithm>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

constexpr uint64_t IdleRoundLimit = 1000;

uint64_t MonotonicNs() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return uint64_t(Ts.tv_sec) * 1000000000ull + uint64_t(Ts.tv_nsec);
}

uint64_t RealNow() {
  Platform::State &S = Ctx();
  return (MonotonicNs() - S.RealStartNs) / 100 + S.RealOffset;
}

void Arm(EventRecord &Event, uint64_t Deadline, uint64_t Period) {
  DisarmTimer(Event);
  Platform::State &S = Ctx();
  Event.Deadline = Deadline;
  Event.Period = Period;
  Event.ArmSerial = S.NextArmSerial++;
  Event.TimerArmed = true;
  S.TimerQueue.insert({Deadline, Event.ArmSerial, Event.Id});
}

void SleepReal(uint64_t Ticks100ns) {
  timespec Ts{};
  Ts.tv_sec = time_t(Ticks100ns / 10000000);
  Ts.tv_nsec = long((Ticks100ns % 10000000) * 100);
  nanosleep(&Ts, nullptr);
}

// One round of checking; EFI_NOT_READY when none of the events is signalled.
EFI_STATUS CheckAll(UINTN Count, EFI_EVENT *Events, UINTN *Index) {
  for (UINTN I = 0; I < Count; ++I) {
    EFI_STATUS Status = CheckEvent(Events[I]);
    if (Status != EFI_NOT_READY) {
      *Index = I;
      return Status;
    }
  }
  return EFI_NOT_READY;
}

// How long a real-clock wait sleeps between rounds: 1 ms, or less when a timer is due sooner.
uint64_t NapLength() {
  Platform::State &S = Ctx();
  uint64_t Nap = 10000;
  if (!S.TimerQueue.empty()) {
    uint64_t Next = std::get<0>(*S.TimerQueue.begin()), Current = Now();
    Nap = std::min(Nap, Next > Current ? Next - Current : 0);
  }
  return Nap;
}

EFI_STATUS GiveUp(const char *Why) {
  Diagnose(std::string("WaitForEvent gave up: ") + Why);
  return EFI_NOT_READY;
}

}  // namespace

uint64_t Now() {
  Platform::State &S = Ctx();
  return S.Options.RealClock ? std::max(S.Clock, RealNow()) : S.Clock;
}

void DisarmTimer(EventRecord &Event) {
  if (!Event.TimerArmed) return;
  Ctx().TimerQueue.erase({Event.Deadline, Event.ArmSerial, Event.Id});
  Event.TimerArmed = false;
}

void AdvanceTo(uint64_t Target) {
  Platform::State &S = Ctx();
  while (!S.Exited && !S.TimerQueue.empty()) {
    auto [Deadline, Serial, Id] = *S.TimerQueue.begin();
    if (Deadline > Target) break;
    S.TimerQueue.erase(S.TimerQueue.begin());
    S.Clock = std::max(S.Clock, Deadline);
    EventRecord &E = S.Events.at(Id);
    if (E.Period) {
      E.Deadline = Deadline + E.Period;
      S.TimerQueue.insert({E.Deadline, Serial, Id});
    } else {
      E.TimerArmed = false;
    }
    SignalFromTimer(E);
    DispatchNotifies(S.Tpl);
  }
  S.Clock = std::max(S.Clock, Target);
}

void PumpRealClock() {
  if (Ctx().Options.RealClock) AdvanceTo(RealNow());
}

void RunIdleHooks() {
  Platform::State &S = Ctx();
  std::vector<uint64_t> Ids;
  for (auto &[Id, Hook] : S.IdleHooks) Ids.push_back(Id);
  for (uint64_t Id : Ids) {
    auto It = S.IdleHooks.find(Id);
    if (It == S.IdleHooks.end()) continue;
    std::function<void()> Hook = It->second;
    Hook();
  }
}

EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime) {
  EventRecord *E = FindEvent(Event);
  if (!E || !(E->Type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  uint64_t Base = Now();
  switch (Type) {
    case TimerCancel:
      DisarmTimer(*E);
      return EFI_SUCCESS;
    case TimerRelative:
      Arm(*E, Base + (TriggerTime ? TriggerTime : Platform::TimerTick), 0);
      return EFI_SUCCESS;
    case TimerPeriodic: {
      uint64_t Period = std::max<uint64_t>(TriggerTime, Platform::TimerTick);
      Arm(*E, Base + Period, Period);
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  if (!NumberOfEvents || !Event || !Index) return EFI_INVALID_PARAMETER;
  Platform::State &S = Ctx();
  if (S.Tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  const uint64_t Start = Now();
  const uint64_t Limit = S.Options.WaitForEventLimitSeconds * 10000000ull;
  uint64_t IdleRounds = 0;
  for (;;) {
    EFI_STATUS Status = CheckAll(NumberOfEvents, Event, Index);
    if (Status != EFI_NOT_READY) return Status;
    RunIdleHooks();
    Status = CheckAll(NumberOfEvents, Event, Index);
    if (Status != EFI_NOT_READY) return Status;
    uint64_t Elapsed = Now() - Start;
    if (Limit && Elapsed >= Limit) return GiveUp("the wait limit passed");
    if (S.Options.RealClock) {
      SleepReal(NapLength());
      PumpRealClock();
      continue;
    }
    if (!S.TimerQueue.empty()) {
      uint64_t Next = std::get<0>(*S.TimerQueue.begin());
      if (!Limit || Next - Start <= Limit) {
        AdvanceTo(Next);
        IdleRounds = 0;
        continue;
      }
      AdvanceTo(Start + Limit);
      return GiveUp("the wait limit passed");
    }
    if (S.IdleHooks.empty()) return GiveUp("no timer is armed and nothing else can signal");
    if (++IdleRounds > IdleRoundLimit)
      return GiveUp("idle hooks signalled nothing and no timer is armed");
  }
}

EFI_STATUS Stall(UINTN Microseconds) {
  Platform::State &S = Ctx();
  uint64_t Ticks = uint64_t(Microseconds) * 10;
  RunIdleHooks();
  if (S.Options.RealClock) {
    uint64_t Limit = S.Options.WaitForEventLimitSeconds * 10000000ull;
    SleepReal(Limit ? std::min(Ticks, Limit) : Ticks);
    PumpRealClock();
    return EFI_SUCCESS;
  }
  AdvanceTo(S.Clock + Ticks);
  return EFI_SUCCESS;
}

EFI_STATUS GetNextMonotonicCount(uint64_t *Count) {
  if (!Count) return EFI_INVALID_PARAMETER;
  Platform::State &S = Ctx();
  *Count = (uint64_t(S.HighMonotonicCount) << 32) | (S.MonotonicCount & 0xFFFFFFFFull);
  if (((++S.MonotonicCount) & 0xFFFFFFFFull) == 0) ++S.HighMonotonicCount;
  return EFI_SUCCESS;
}

}  // namespace Core
}  // namespace Host
