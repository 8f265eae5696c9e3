// Events, TPL ordering of notifications, timers, WaitForEvent and Stall.
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using HostTest::CurrentTpl;

// Collects notifications so that tests can compare their order, TPL and time. Create gives each
// event a Probe as its context and Record as its notify function; Record follows the probe back to
// the test and appends to Log. Events lists what TearDown closes, so events made directly through
// the boot services must be added to it or closed by the test. Times are in units of 100 ns, so
// 10000 is one millisecond.
class EventTest : public Host::PlatformTest {
 protected:
  struct Probe {
    EventTest *Test;
    std::string Name;
  };

  // One notification: its name, the TPL it ran at and the clock.
  struct Entry {
    std::string Name;
    EFI_TPL Tpl;
    uint64_t Now;
  };

  // Static, because a notify function gets no object, only the context pointer. TPL and clock are
  // read here, during the notification; after the signal returns both may have changed.
  static void EFIAPI Record(EFI_EVENT, void *Context) {
    Probe *P = static_cast<Probe *>(Context);
    P->Test->Log.push_back({P->Name, CurrentTpl(), Host::Platform::Current()->Now()});
  }

  EFI_EVENT Create(uint32_t Type, EFI_TPL Tpl, const std::string &Name) {
    // Held by unique_ptr because the event keeps the raw address. Growing the vector then moves
    // the pointers, not the probes.
    Probes.push_back(std::make_unique<Probe>(Probe{this, Name}));
    EFI_EVENT Event = nullptr;
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(BootServices()->CreateEvent(Type, Tpl, Record, Probes.back().get(), &Event),
              EFI_SUCCESS);
    Events.push_back(Event);
    return Event;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> Out;
    for (const Entry &E : Log) Out.push_back(E.Name);
    return Out;
  }

  void TearDown() override {
    // Closed while the probes still exist, so no late notification can reach a destroyed context.
    for (EFI_EVENT Event : Events) BootServices()->CloseEvent(Event);
    Host::PlatformTest::TearDown();
  }

  std::vector<std::unique_ptr<Probe>> Probes;
  std::vector<EFI_EVENT> Events;
  std::vector<Entry> Log;
};

TEST_F(EventTest, QueuedNotificationsRunHighestTplFirstThenInSignalOrder) {
  EFI_EVENT A = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a");
  EFI_EVENT B = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "b");
  EFI_EVENT C = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "c");
  EFI_EVENT D = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "d");
  // At the highest level none of the four can run, so the signals pile up and the restore has to
  // choose the order.
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT E : {A, B, C, D}) ASSERT_EQ(BootServices()->SignalEvent(E), EFI_SUCCESS);
  EXPECT_TRUE(Log.empty());
  BootServices()->RestoreTPL(Old);
  // Both NOTIFY events come before both CALLBACK events, and within a level the order of
  // signalling holds. Index 0 below is therefore "b" and index 2 is "a".
  ASSERT_EQ(Names(), (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(Log[0].Tpl, TPL_NOTIFY);
  EXPECT_EQ(Log[2].Tpl, TPL_CALLBACK);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(EventTest, RestoreToCallbackRunsOnlyTheNotifyLevel) {
  EFI_EVENT A = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "a");
  EFI_EVENT B = Create(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "b");
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_CALLBACK);
  BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices()->SignalEvent(A);
  BootServices()->SignalEvent(B);
  // Only notifications above the level being restored may run. NOTIFY lies above CALLBACK, but "a"
  // is at CALLBACK itself and waits for the return to the application level.
  BootServices()->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Names(), (std::vector<std::string>{"b"}));
  BootServices()->RestoreTPL(Old);
  EXPECT_EQ(Names(), (std::vector<std::string>{"b", "a"}));
}

// One pairing of the TPL at which the signal is given with the TPL of the event. Name also becomes
// part of the test name, so it must be unique and made of letters, digits or underscores.
struct SignalCase {
  const char *Name;
  EFI_TPL Current;
  EFI_TPL EventTpl;
  bool RunsAtOnce;
};
// GoogleTest finds this overload by argument lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const SignalCase &C, std::ostream *Out) { *Out << C.Name; }

class SignalAtTpl : public EventTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalAtTpl, NotifyRunsAtOnceOnlyBelowItsTpl) {
  const SignalCase &C = GetParam();
  EFI_EVENT E = Create(EVT_NOTIFY_SIGNAL, C.EventTpl, "e");
  EFI_TPL Old = BootServices()->RaiseTPL(C.Current);
  BootServices()->SignalEvent(E);
  EXPECT_EQ(Log.size(), C.RunsAtOnce ? 1u : 0u) << C.Name;
  BootServices()->RestoreTPL(Old);
  // In both kinds of case the total is one: a notification that already ran is not repeated by the
  // restore, and a held one is not lost.
  ASSERT_EQ(Log.size(), 1u) << C.Name;
  EXPECT_EQ(Log[0].Tpl, C.EventTpl) << C.Name;
}

// The equal pair, CallbackCallback, is the boundary: a notification needs a level strictly above
// the current one to interrupt it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignalAtTpl,
    ::testing::Values(SignalCase{"ApplicationCallback", TPL_APPLICATION, TPL_CALLBACK, true},
                      SignalCase{"CallbackCallback", TPL_CALLBACK, TPL_CALLBACK, false},
                      SignalCase{"CallbackNotify", TPL_CALLBACK, TPL_NOTIFY, true},
                      SignalCase{"NotifyCallback", TPL_NOTIFY, TPL_CALLBACK, false},
                      SignalCase{"HighNotify", TPL_HIGH_LEVEL, TPL_NOTIFY, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(EventTest, SignallingOneGroupMemberSignalsAll) {
  static constexpr EFI_GUID Group = {0x55aa55aa, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // These probes are locals, so both events are closed before the test returns; they are not in
  // Events.
  Probe P1{this, "g1"}, P2{this, "g2"};
  EFI_EVENT E1 = nullptr, E2 = nullptr, Other = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "other");
  ASSERT_EQ(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &P1, &Group, &E1),
            EFI_SUCCESS);
  ASSERT_EQ(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, &P2, &Group, &E2),
            EFI_SUCCESS);
  BootServices()->SignalEvent(E1);
  // Only E1 was signalled, yet g2 runs first. The whole group is queued before anything is
  // dispatched, and then the higher TPL wins. "other" belongs to no group and stays silent.
  EXPECT_EQ(Names(), (std::vector<std::string>{"g2", "g1"}));
  EXPECT_EQ(BootServices()->CloseEvent(E1), EFI_SUCCESS);
  EXPECT_EQ(BootServices()->CloseEvent(E2), EFI_SUCCESS);
  (void)Other;
}

TEST_F(EventTest, CreateEventRefusesBadArguments) {
  EFI_EVENT E = nullptr;
  Probe P{this, "x"};
  EFI_BOOT_SERVICES *Bs = BootServices();
  // An event may be notified on signal or on wait, not both.
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Record, &P, &E),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, &P, &E), EFI_INVALID_PARAMETER);
  // The notify TPL has to lie strictly between the application level and the highest one, so both
  // ends are refused.
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Record, &P, &E),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Record, &P, &E),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(0x00000400, TPL_CALLBACK, nullptr, nullptr, &E), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
  // This type already implies its own group, so CreateEventEx does not accept it together with an
  // explicit one.
  EXPECT_EQ(Bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, Record, &P,
                              &gEfiEventExitBootServicesGuid, &E),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SignalEvent(reinterpret_cast<EFI_EVENT>(uintptr_t(0x1234))), EFI_INVALID_PARAMETER);
  // A real handle, but not an event: the kind of object is checked, not just whether the pointer
  // is known.
  EXPECT_EQ(Bs->SignalEvent(ImageHandle()), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, CheckEventFollowsTheEventType) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_EVENT Signal = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "s");
  // An event that runs its notification on signal has no state to poll, so checking it is an
  // error.
  EXPECT_EQ(Bs->CheckEvent(Signal), EFI_INVALID_PARAMETER);

  EFI_EVENT Plain = nullptr;
  // Without a notify function the TPL is not looked at, so 0 is accepted here.
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Plain), EFI_SUCCESS);
  Events.push_back(Plain);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY);
  Bs->SignalEvent(Plain);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_SUCCESS);
  EXPECT_EQ(Bs->CheckEvent(Plain), EFI_NOT_READY) << "CheckEvent clears the signalled state";

  // A NOTIFY_WAIT notification runs on each check of an unsignalled event.
  EFI_EVENT Wait = Create(EVT_NOTIFY_WAIT, TPL_NOTIFY, "w");
  EXPECT_EQ(Bs->CheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(Bs->CheckEvent(Wait), EFI_NOT_READY);
  // Two checks gave two runs. The notification did not signal the event, so each check still
  // reported not ready.
  EXPECT_EQ(Names(), (std::vector<std::string>{"w", "w"}));
  Bs->SignalEvent(Wait);
  EXPECT_EQ(Bs->CheckEvent(Wait), EFI_SUCCESS);
  EXPECT_EQ(Log.size(), 2u) << "a signalled NOTIFY_WAIT event is reported without its notify";
}

TEST_F(EventTest, TimersFireInDeadlineOrderWithTheClockAtEachDeadline) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_EVENT C = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "30ms");
  EFI_EVENT A = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "10ms");
  EFI_EVENT B = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "20ms");
  EFI_EVENT P = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "every25ms");
  // 300000 units of 100 ns are 30 ms. The timers are set out of deadline order, so the sequence
  // below cannot come from the order of the calls.
  ASSERT_EQ(Bs->SetTimer(C, TimerRelative, 300000), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(A, TimerRelative, 100000), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(B, TimerRelative, 200000), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(P, TimerPeriodic, 250000), EFI_SUCCESS);
  AdvanceMilliseconds(100);
  // The periodic timer is due at 25, 50, 75 and 100 ms, and with the three single ones that makes
  // seven entries. The deadline at exactly 100 ms still belongs to the advance.
  ASSERT_EQ(Names(), (std::vector<std::string>{"10ms", "20ms", "every25ms", "30ms", "every25ms",
                                               "every25ms", "every25ms"}));
  std::vector<uint64_t> Times;
  for (const Entry &E : Log) Times.push_back(E.Now);
  // The clock stops at each deadline while its notification runs, instead of jumping to the end of
  // the advance first.
  EXPECT_EQ(Times, (std::vector<uint64_t>{100000, 200000, 250000, 300000, 500000, 750000, 1000000}));
  EXPECT_EQ(Platform().Now(), 1000000u);
  ASSERT_EQ(Bs->SetTimer(P, TimerCancel, 0), EFI_SUCCESS);
  AdvanceSeconds(1);
  EXPECT_EQ(Log.size(), 7u) << "a cancelled timer stays silent";
}

TEST_F(EventTest, ZeroTimesMeanTheNextTick) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_EVENT Once = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "once");
  EFI_EVENT Tick = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "tick");
  // Named "tick" like the one before, so the count below is the sum of both periodic timers.
  EFI_EVENT Fast = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "tick");
  ASSERT_EQ(Bs->SetTimer(Once, TimerRelative, 0), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Tick, TimerPeriodic, 0), EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(Fast, TimerPeriodic, 1000), EFI_SUCCESS) << "100 us: at most once a tick";
  // One unit short of a tick: even a time of zero must not fire yet.
  Platform().AdvanceTime(Host::Platform::TimerTick - 1);
  EXPECT_TRUE(Log.empty());
  AdvanceMilliseconds(100);
  size_t Ticks = 0, Onces = 0;
  for (const Entry &E : Log) (E.Name == "tick" ? Ticks : Onces)++;
  EXPECT_EQ(Onces, 1u);
  // With a tick of 10 ms, 99999 units plus 1000000 hold ten whole ticks, so each of the two
  // periodic timers fires ten times. The 100 us period adds no extra runs.
  EXPECT_EQ(Ticks, 20u);
  EXPECT_EQ(Bs->SetTimer(Once, static_cast<EFI_TIMER_DELAY>(3), 0), EFI_INVALID_PARAMETER);
  EFI_EVENT NotTimer = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "x");
  EXPECT_EQ(Bs->SetTimer(NotTimer, TimerRelative, 10), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, ANotificationMayCloseItsOwnEvent) {
  struct Self {
    EFI_EVENT Event;
    int Runs;
  } S{nullptr, 0};
  EFI_BOOT_SERVICES *Bs = BootServices();
  // The lambda captures nothing so that it converts to a plain function pointer; its state comes
  // through the context and the services through the current platform.
  auto Notify = [](EFI_EVENT Event, void *Context) {
    Self *Me = static_cast<Self *>(Context);
    ++Me->Runs;
    Host::Platform::Current()->BootServices()->CloseEvent(Event);
  };
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, &S, &S.Event),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->SetTimer(S.Event, TimerPeriodic, 100000), EFI_SUCCESS);
  AdvanceSeconds(1);
  // A 10 ms period would give a hundred runs in one second. The close during the first run also
  // ends the timer.
  EXPECT_EQ(S.Runs, 1);
  // S.Event still holds the old value, as CloseEvent takes it by value. Later calls must recognise
  // it as stale.
  EXPECT_EQ(Bs->SetTimer(S.Event, TimerRelative, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseEvent(S.Event), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, ClosingAnEventDropsItsPendingNotification) {
  EFI_EVENT E = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "closed");
  Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "kept");
  // At this level both CALLBACK notifications stay queued, which leaves time to close one of them
  // before it runs.
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_NOTIFY);
  BootServices()->SignalEvent(E);
  BootServices()->SignalEvent(Events.back());
  ASSERT_EQ(BootServices()->CloseEvent(E), EFI_SUCCESS);
  // The test closed the first event itself, so it is taken off the list that TearDown closes.
  Events.erase(Events.begin());
  BootServices()->RestoreTPL(Old);
  EXPECT_EQ(Names(), (std::vector<std::string>{"kept"}));
}

TEST_F(EventTest, WaitForEventAdvancesTheClockToTheTimer) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_EVENT Idle = nullptr, Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Idle), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);
  Events = {Idle, Timer};
  // 120 seconds at ten million units each. The clock is virtual, so the wait jumps to the
  // deadline.
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 120ull * 10000000), EFI_SUCCESS);
  EFI_EVENT List[] = {Idle, Timer};
  // Starts at a value no valid result can have, so an index that was not written would show.
  UINTN Index = 99;
  ASSERT_EQ(Bs->WaitForEvent(2, List, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 1u);
  EXPECT_EQ(Platform().Now(), 120ull * 10000000);

  EFI_TPL Old = Bs->RaiseTPL(TPL_CALLBACK);
  // Waiting is allowed at the application level only. At a raised TPL the notifications at or
  // below it could not run.
  EXPECT_EQ(Bs->WaitForEvent(1, List, &Index), EFI_UNSUPPORTED);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Bs->WaitForEvent(0, List, &Index), EFI_INVALID_PARAMETER);
  EFI_EVENT Signal = Create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "s");
  EFI_EVENT WithSignal[] = {Idle, Signal};
  // A NOTIFY_SIGNAL event cannot be checked, so a list that contains one is refused even though
  // the other entry is valid.
  EXPECT_EQ(Bs->WaitForEvent(2, WithSignal, &Index), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Index, 1u);
}

TEST_F(EventTest, WaitForEventGivesUpWhenNothingCanSignal) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_EVENT Idle = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Idle), EFI_SUCCESS);
  Events = {Idle};
  UINTN Index = 0;
  // No timer is set and nothing else can signal, so the wait returns with a diagnostic where it
  // would otherwise hang.
  EXPECT_EQ(Bs->WaitForEvent(1, &Idle, &Index), EFI_NOT_READY);
  EXPECT_EQ(Platform().Diagnostics().size(), 1u);

  // A far timer: the wait stops at the limit with the clock there.
  EFI_EVENT Far = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Far), EFI_SUCCESS);
  Events.push_back(Far);
  uint64_t Limit = Platform().Options().WaitForEventLimitSeconds * 10000000ull;
  // Twice the limit, so the deadline lies beyond the point where the wait gives up.
  ASSERT_EQ(Bs->SetTimer(Far, TimerRelative, 2 * Limit), EFI_SUCCESS);
  EXPECT_EQ(Bs->WaitForEvent(1, &Idle, &Index), EFI_NOT_READY);
  // The clock stands at the limit itself, which also shows that the first wait took no virtual
  // time.
  EXPECT_EQ(Platform().Now(), Limit);
  Platform().ClearDiagnostics();
}

TEST_F(EventTest, IdleHooksRunWhileWaitingAndCanSignal) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_EVENT Ready = nullptr;
  ASSERT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &Ready), EFI_SUCCESS);
  Events = {Ready};
  int Rounds = 0;
  uint64_t Hook = Platform().AddIdleHook([&] {
    // Signals in the third round, so the wait has to keep calling the hook until then and stop
    // right after.
    if (++Rounds == 3) Host::Platform::Current()->BootServices()->SignalEvent(Ready);
  });
  UINTN Index = 7;
  EXPECT_EQ(Bs->WaitForEvent(1, &Ready, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_EQ(Rounds, 3);
  // The hook refers to locals of this test and must be gone before they are.
  Platform().RemoveIdleHook(Hook);
  EXPECT_EQ(Platform().Now(), 0u) << "idle rounds cost no virtual time";
}

TEST_F(EventTest, StallAdvancesTheVirtualClockAndFiresTimers) {
  EFI_EVENT T = Create(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "t");
  ASSERT_EQ(BootServices()->SetTimer(T, TimerRelative, 5000), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->Stall(1000), EFI_SUCCESS);
  // Stall counts in microseconds and the clock in 100 ns: 1000 becomes 10000. The timer, due at
  // 5000, falls within it.
  EXPECT_EQ(Platform().Now(), 10000u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"t"}));
}

TEST_F(EventTest, TplMisuseIsReported) {
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(BootServices()->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_NOTIFY) << "a lower RaiseTPL changes nothing";
  BootServices()->RestoreTPL(Old);
  // The level is back at application, so this restore would raise it. It is reported and ignored,
  // which together with the earlier RaiseTPL makes two diagnostics.
  BootServices()->RestoreTPL(TPL_NOTIFY);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);
  EXPECT_EQ(Platform().Diagnostics().size(), 2u);
  Platform().ClearDiagnostics();
}

// Runs the platform on the host's clock, so waits take real time and times can only be checked as
// lower bounds. The shorter tests above depend on exact times and use the virtual clock.
class RealClockTest : public Host::PlatformTest {
 protected:
  Host::PlatformOptions Options() const override {
    // Everything not set here keeps its default. The limit bounds how long a wait may last if the
    // timer does not fire.
    Host::PlatformOptions O;
    O.RealClock = true;
    O.WaitForEventLimitSeconds = 30;
    return O;
  }
};

TEST_F(RealClockTest, TimersFireFromTheHostClock) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  int Fired = 0;
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_WAIT, TPL_CALLBACK,
                            [](EFI_EVENT, void *C) { ++*static_cast<int *>(C); }, &Fired, &Timer),
            EFI_SUCCESS);
  // 200000 units are 20 ms, a delay that really passes during the wait.
  ASSERT_EQ(Bs->SetTimer(Timer, TimerRelative, 200000), EFI_SUCCESS);
  UINTN Index = 5;
  ASSERT_EQ(Bs->WaitForEvent(1, &Timer, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  EXPECT_GE(Platform().Now(), 200000u) << "the timer cannot fire before its deadline";
  EXPECT_GE(Fired, 1) << "the wait notification ran while waiting";
  // Closed here because the notification writes to a local and this fixture keeps no list of
  // events.
  Bs->CloseEvent(Timer);
}

}  // namespace
