// The binding to the firmware's deferred procedure call service (Protocol/Dpc.h), through which
// network completions signalled at TPL_NOTIFY are finished at TPL_CALLBACK.
//
// The protocol is located once by DpcLibInit, which the image entry calls after RuntimeLibInit
// and before anything is queued. Its status need not be checked: when the service is missing,
// DpcQueue and DpcDispatch report EFI_NOT_READY instead of calling through a null interface.
#pragma once

#include "Protocol/Dpc.h"
#include "Uefi/UefiSpec.h"

// DpcLibInit: locates the deferred procedure call protocol (through gBS) and keeps it for the
// life of the image. EFI_SUCCESS, or LocateProtocol's error (the binding is then cleared, so a
// service located by an earlier image run is never used again).
EFI_STATUS DpcLibInit();

// DpcQueue: queues Procedure(Context) to run once at DpcTpl the next time DpcDispatch (or the
// firmware, after completing tokens) dispatches at or below that level. Returns the status of
// the service's QueueDpc, or EFI_NOT_READY when the service was not located. Context stays the
// caller's; it must live until the procedure has run.
EFI_STATUS DpcQueue(EFI_TPL DpcTpl, EFI_DPC_PROCEDURE Procedure, VOID *Context);

// DpcDispatch: runs the procedures queued at or above the current TPL. Returns the status of the
// service's DispatchDpc, or EFI_NOT_READY when the service was not located.
EFI_STATUS DpcDispatch();
