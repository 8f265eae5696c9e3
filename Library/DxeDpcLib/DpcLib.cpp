// The deferred-call binding: the located EFI_DPC_PROTOCOL is this library's only state.
#include "Library/DpcLib.h"

#include "Runtime/UefiLib.h"

// Forwards queued calls and dispatch requests to the firmware's protocol once DpcLibInit has found
// it; before that, or after a failed lookup, both answer EFI_NOT_READY. Running DpcLibInit again
// replaces the pointer.
static EFI_DPC_PROTOCOL *mDpc = nullptr;

EFI_STATUS DpcLibInit() {
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, (VOID **)&Dpc);
  mDpc = EFI_ERROR(Status) ? nullptr : Dpc;
  return Status;
}

EFI_STATUS DpcQueue(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE Procedure, VOID *Context) {
  if (mDpc == nullptr) return EFI_NOT_READY;
  return mDpc->QueueDpc(mDpc, DpcTpl, Procedure, Context);
}

EFI_STATUS DpcDispatch() {
  if (mDpc == nullptr) return EFI_NOT_READY;
  return mDpc->DispatchDpc(mDpc);
}
