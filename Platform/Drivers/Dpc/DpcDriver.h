// The deferred procedure call driver: EFI_DPC_PROTOCOL for firmware that has none.
//
// QueueDpc keeps one FIFO per task priority level. DispatchDpc runs every queued procedure
// whose level is at or above the caller's TPL, each at its own level, always taking the highest
// non-empty level first, so procedures queued while dispatching run in the same call.
#pragma once

#include "Protocol/Dpc.h"
#include "Uefi/Uefi.h"

// Image entry of the boot-service driver. Takes the image handle and the system table (owned by
// the firmware). Installs EFI_DPC_PROTOCOL on a new handle; the protocol and its queue entries
// stay for the life of the firmware (the driver cannot be unloaded). Returns EFI_SUCCESS,
// EFI_ALREADY_STARTED when the firmware already offers a DPC protocol (nothing is installed),
// EFI_OUT_OF_RESOURCES, or the status of the protocol installation.
extern "C" EFI_STATUS EFIAPI DpcDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
