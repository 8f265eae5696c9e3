// Events, event groups and task priority levels.
//
// A signalled EVT_NOTIFY_SIGNAL event (or a NOTIFY_WAIT event being checked) is queued at its
// notify TPL. Queued notifications run as soon as the TPL is below theirs: immediately when
// signalled from a lower TPL, else when RestoreTPL drops below them, highest TPL first and
// in signal order within one TPL. A notification runs at its own TPL on behalf of the image
// that created the event. Events are looked up by id for every step, so a notification may
// close its own event (or any other).
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// An event value is this tag plus the id shifted left by four: id 1 becomes 0x6b0000000010.
// Handles carry a different tag, so one passed as an event is not recognised.
constexpr uint64_t EventTag = 0x00006b0000000000ull;
constexpr uint64_t TagMask = 0xffffff0000000000ull;
constexpr uint32_t PlainTypeBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

uint64_t IdOf(EFI_EVENT Event) {
  uint64_t Value = reinterpret_cast<uintptr_t>(Event);
  // Returns 0 for a foreign value; FindEvent treats 0 as no event.
  if ((Value & TagMask) != EventTag || (Value & 0xF)) return 0;
  return (Value & ~TagMask) >> 4;
}

void Queue(EventRecord &Event) {
  // An event sits in its queue at most once, which lets CloseEvent and DispatchNotifies track it
  // with a single flag.
  if (Event.Queued) return;
  Event.Queued = true;
  Ctx().NotifyQueues[Event.NotifyTpl].push_back(Event.Id);
}

// Marks the event signalled; a NOTIFY_SIGNAL event is queued for its notification.
void SignalOne(EventRecord &Event) {
  // Signals made before the notification has run merge into one, because the flag stays set until
  // DispatchNotifies clears it.
  if (Event.Signaled) return;
  Event.Signaled = true;
  if (Event.Type & EVT_NOTIFY_SIGNAL) Queue(Event);
}

bool SameGroup(const EventRecord &Event, const EFI_GUID &Group) {
  return Event.HasGroup && std::memcmp(&Event.Group, &Group, sizeof Group) == 0;
}

void SignalRecord(EventRecord &Event) {
  if (!Event.HasGroup) {
    SignalOne(Event);
    return;
  }
  // Signalling one member signals the whole group. No notification runs inside this loop, so the
  // map cannot change while it is walked; callers dispatch afterwards.
  EFI_GUID Group = Event.Group;
  for (auto &[Id, Other] : Ctx().Events)
    if (SameGroup(Other, Group)) SignalOne(Other);
}

EFI_TPL HighestPending() {
  Platform::State &S = Ctx();
  // TPL_APPLICATION is left out because CreateEventEx accepts only notify levels above it. The 0
  // for nothing pending is below every valid target and ends the dispatch loop.
  for (EFI_TPL T = TPL_HIGH_LEVEL; T > TPL_APPLICATION; --T)
    if (!S.NotifyQueues[T].empty()) return T;
  return 0;
}

bool ValidType(uint32_t Type) {
  // These two types are exact values with bits outside PlainTypeBits, so they must be accepted
  // before the mask test.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)
    return true;
  if (Type & ~PlainTypeBits) return false;
  // An event may notify on wait or on signal, or do neither, but not both.
  return (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL);
}

}  // namespace

EFI_EVENT EventFromId(uint64_t Id) {
  return reinterpret_cast<EFI_EVENT>(static_cast<uintptr_t>(EventTag | (Id << 4)));
}

EventRecord *FindEvent(EFI_EVENT Event) {
  uint64_t Id = IdOf(Event);
  if (!Id) return nullptr;
  auto It = Ctx().Events.find(Id);
  return It == Ctx().Events.end() ? nullptr : &It->second;
}

void DispatchNotifies(EFI_TPL Target) {
  Platform::State &S = Ctx();
  // The highest level is looked up again after each notification, since that one may have queued
  // more. With Target 8 and events queued at 8 and 16, only the one at 16 runs.
  for (EFI_TPL T = HighestPending(); T > Target; T = HighestPending()) {
    uint64_t Id = S.NotifyQueues[T].front();
    S.NotifyQueues[T].pop_front();
    auto It = S.Events.find(Id);
    if (It == S.Events.end()) continue;
    EventRecord &E = It->second;
    // Both flags are cleared before the call, so a notification can signal its own event again and
    // be queued anew. The function and context are copied because the record may be erased during
    // the call.
    E.Queued = false;
    if (E.Type & EVT_NOTIFY_SIGNAL) E.Signaled = false;
    EFI_EVENT_NOTIFY Notify = E.Notify;
    void *Context = E.Context;
    S.Tpl = T;
    RunAs(E.Owner, [&] { Notify(EventFromId(Id), Context); });
  }
  // Set even when nothing was pending; this is how RestoreTpl actually lowers the level.
  S.Tpl = Target;
}

EFI_TPL RaiseTpl(EFI_TPL NewTpl) {
  Platform::State &S = Ctx();
  EFI_TPL Old = S.Tpl;
  // An invalid raise is diagnosed and changes nothing. Raising to the current level is allowed.
  if (NewTpl < Old || NewTpl > TPL_HIGH_LEVEL) {
    Diagnose("RaiseTPL(" + std::to_string(NewTpl) + ") at TPL " + std::to_string(Old));
    return Old;
  }
  S.Tpl = NewTpl;
  return Old;
}

void RestoreTpl(EFI_TPL OldTpl) {
  Platform::State &S = Ctx();
  if (OldTpl > S.Tpl || OldTpl < TPL_APPLICATION) {
    Diagnose("RestoreTPL(" + std::to_string(OldTpl) + ") at TPL " + std::to_string(S.Tpl));
    return;
  }
  // The clock is pumped before dispatching, so notifications it queues above OldTpl run in this
  // same call.
  if (S.Options.RealClock && OldTpl < TPL_HIGH_LEVEL) PumpRealClock();
  DispatchNotifies(OldTpl);
}

EFI_STATUS CreateEventEx(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         const void *NotifyContext, const EFI_GUID *EventGroup,
                         EFI_EVENT *Event) {
  if (!Event || !ValidType(Type)) return EFI_INVALID_PARAMETER;
  bool Notifies = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0;
  if (Notifies && (!NotifyFunction || NotifyTpl <= TPL_APPLICATION || NotifyTpl >= TPL_HIGH_LEVEL))
    return EFI_INVALID_PARAMETER;
  const EFI_GUID *Group = EventGroup;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (EventGroup) return EFI_INVALID_PARAMETER;
    Group = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &gEfiEventExitBootServicesGuid
                                                  : &gEfiEventVirtualAddressChangeGuid;
  }
  Platform::State &S = Ctx();
  EventRecord E{};
  E.Id = S.NextEventId++;
  E.Type = Type;
  // For an event without a notification, the given level and function are ignored rather than
  // rejected.
  E.NotifyTpl = Notifies ? NotifyTpl : TPL_APPLICATION;
  E.Notify = Notifies ? NotifyFunction : nullptr;
  E.Context = const_cast<void *>(NotifyContext);
  E.HasGroup = Group != nullptr;
  if (Group) E.Group = *Group;
  // The creator is recorded here because the notification may run while another image is
  // executing.
  E.Owner = RunningImage();
  S.Events.emplace(E.Id, E);
  *Event = EventFromId(E.Id);
  return EFI_SUCCESS;
}

EFI_STATUS SignalEvent(EFI_EVENT Event) {
  EventRecord *E = FindEvent(Event);
  if (!E) return EFI_INVALID_PARAMETER;
  SignalRecord(*E);
  // Dispatching at the current level runs only notifications above it; the others stay queued
  // until the TPL drops.
  DispatchNotifies(Ctx().Tpl);
  return EFI_SUCCESS;
}

// Marks and queues without dispatching, which is left to the caller.
void SignalFromTimer(EventRecord &Event) { SignalRecord(Event); }

void SignalGroup(const EFI_GUID &Group) {
  for (auto &[Id, E] : Ctx().Events)
    if (SameGroup(E, Group)) SignalOne(E);
  DispatchNotifies(Ctx().Tpl);
}

EFI_STATUS CloseEvent(EFI_EVENT Event) {
  EventRecord *E = FindEvent(Event);
  if (!E) return EFI_INVALID_PARAMETER;
  DisarmTimer(*E);
  DropRegistrationsOfEvent(Event);
  Platform::State &S = Ctx();
  // The record is erased last, since the steps before it still use it.
  if (E->Queued) std::erase(S.NotifyQueues[E->NotifyTpl], E->Id);
  S.Events.erase(E->Id);
  return EFI_SUCCESS;
}

EFI_STATUS CheckEvent(EFI_EVENT Event) {
  EventRecord *E = FindEvent(Event);
  // A NOTIFY_SIGNAL event cannot be polled, as its signal is consumed by its notification.
  if (!E || (E->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  Platform::State &S = Ctx();
  if (S.Options.RealClock) {
    uint64_t Id = E->Id;
    PumpRealClock();
    // Pumping may have closed the event, so the old pointer is dropped and the record looked up
    // again by id.
    auto It = S.Events.find(Id);
    if (It == S.Events.end()) return EFI_NOT_READY;
    E = &It->second;
  }
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT)) {
    uint64_t Id = E->Id;
    // The notification gets a chance to signal the event. It runs now only if its level is above
    // the current TPL; otherwise it stays queued and this check reports not ready.
    Queue(*E);
    DispatchNotifies(S.Tpl);
    auto It = S.Events.find(Id);
    if (It == S.Events.end()) return EFI_NOT_READY;
    E = &It->second;
  }
  if (!E->Signaled) return EFI_NOT_READY;
  // A successful check consumes the signal, so one signal satisfies one check.
  E->Signaled = false;
  return EFI_SUCCESS;
}

}  // namespace Core
}  // namespace Host
