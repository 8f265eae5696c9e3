// The deferred procedure call protocol (EFI_DPC_PROTOCOL), installed on its own handle.
//
// QueueDpc keeps one FIFO per TPL. DispatchDpc runs every queued procedure whose TPL is at or
// above the caller's, each at its own TPL, always taking the highest non-empty level first, so
// procedures queued while dispatching (at any qualifying level) run in the same call. Each
// procedure runs on behalf of the image that queued it; event notifications it makes due run
// when the TPL drops back after it.
#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// A procedure that queues itself again forever would hang the dispatcher.
constexpr uint64_t DispatchLimit = 1000000;

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl,
                           EFI_DPC_PROCEDURE DpcProcedure, void *DpcContext) {
  Platform::State &S = Ctx();
  if (This != &S.Dpc || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL || !DpcProcedure)
    return EFI_INVALID_PARAMETER;
  S.DpcQueues[DpcTpl].push_back({DpcProcedure, DpcContext, RunningImage()});
  return EFI_SUCCESS;
}

// The highest level at or above Floor with a queued procedure, or 0.
EFI_TPL HighestQueued(EFI_TPL Floor) {
  Platform::State &S = Ctx();
  for (EFI_TPL T = TPL_HIGH_LEVEL; T >= Floor && T >= TPL_APPLICATION; --T)
    if (!S.DpcQueues[T].empty()) return T;
  return 0;
}

EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL *This) {
  Platform::State &S = Ctx();
  if (This != &S.Dpc) return EFI_INVALID_PARAMETER;
  EFI_TPL Floor = S.Tpl;
  uint64_t Ran = 0;
  for (EFI_TPL T = HighestQueued(Floor); T; T = HighestQueued(Floor)) {
    if (Ran == DispatchLimit) {
      Diagnose("DispatchDpc: procedures keep queueing procedures; stopped");
      break;
    }
    DpcEntry Entry = S.DpcQueues[T].front();
    S.DpcQueues[T].pop_front();
    EFI_TPL Old = RaiseTpl(T);
    RunAs(Entry.Owner, [&] { Entry.Procedure(Entry.Context); });
    RestoreTpl(Old);
    ++Ran;
  }
  return Ran ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

void InitDpc() {
  Platform::State &S = Ctx();
  S.Dpc.QueueDpc = QueueDpc;
  S.Dpc.DispatchDpc = DispatchDpc;
  InstallProtocolInterface(&S.DpcHandle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE, &S.Dpc);
}

}  // namespace Core
}  // namespace Host
