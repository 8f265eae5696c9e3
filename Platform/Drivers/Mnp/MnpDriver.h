// Managed network driver (MNP): shared, filtered frame access to one network interface.
//
// The driver binds to every controller that carries EFI_SIMPLE_NETWORK_PROTOCOL (opened by
// driver, so one MNP per interface) and installs EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL
// on it. Each child made through the service binding carries EFI_MANAGED_NETWORK_PROTOCOL.
//
// Timing model: a periodic timer at TPL_CALLBACK polls the interface every MNP_POLL_INTERVAL.
// A poll takes back the transmit buffers the interface has finished with, completes their
// tokens, reads every waiting frame, queues a copy per accepting child and hands queued frames
// to posted receive tokens. Tokens are completed (Status set, Event signalled) with the TPL
// raised to TPL_NOTIFY, so the consumers' notify functions run when MNP lowers the TPL again;
// MNP then runs the deferred procedures (DpcDispatch). Transmit never completes a token itself.
// Receive hands an already queued frame over at once. Cancel and Configure(NULL) complete the
// tokens they abort with EFI_ABORTED and dispatch the deferred procedures before returning.
//
// Portable UEFI code: the UEFI API, the runtime library and the deferred-call binding only.
#pragma once

#include "Protocol/ManagedNetwork.h"
#include "Uefi/Uefi.h"

// Poll period of the background timer, in 100 ns units (10 ms).
inline constexpr UINT64 MNP_POLL_INTERVAL = 100000;
// Frames one child may hold queued while it has no receive token posted; a frame arriving
// while the queue is full is dropped for that child (counted in RxDroppedQueueFull).
inline constexpr UINT32 MNP_RX_QUEUE_LIMIT = 128;
// Receive buffers one interface may have in use at once (queued, delivered or free); a frame
// arriving when all are taken is left to the interface and dropped (RxDroppedNoBuffer).
inline constexpr UINT32 MNP_MAX_RX_BUFFERS = 512;
// A child's ReceivedQueueTimeoutValue (microseconds) ages its queued frames at every timer
// poll; 0 keeps them until a token takes them.

// Image entry: binds the runtime library and the deferred-call service and installs the
// driver binding (version 0x10) on ImageHandle. EFI_SUCCESS, or the failing installation's
// status (nothing is left installed). One MNP driver image per firmware.
extern "C" EFI_STATUS EFIAPI MnpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Counters of one child and of the interface it belongs to. Every dropped frame is counted
// under exactly one reason.
struct MNP_STATISTICS {
  // Child.
  UINT64 TxFrames;             // frames handed to the interface for this child
  UINT64 TxNoMedia;            // transmits completed with EFI_NO_MEDIA (media absent)
  UINT64 RxAccepted;           // frames that passed this child's filters
  UINT64 RxDelivered;          // frames handed to a receive token
  UINT64 RxRecycled;           // delivered frames whose RecycleEvent was signalled
  UINT64 RxDroppedQueueFull;   // accepted while MNP_RX_QUEUE_LIMIT frames were queued
  UINT64 RxDroppedTimeout;     // queued longer than ReceivedQueueTimeoutValue
  UINT64 RxDroppedFlush;       // queued frames dropped by a reconfiguration or reset
  UINT32 RxQueued;             // frames queued now
  UINT32 RxOutstanding;        // delivered frames not yet recycled
  // Interface (shared by every child of the controller).
  UINT64 IfRxFrames;           // frames read from the interface
  UINT64 IfRxDroppedNoReceiver;  // no configured child accepted the frame
  UINT64 IfRxDroppedNoBuffer;    // MNP_MAX_RX_BUFFERS in use (or pool exhausted)
  UINT64 IfRxDroppedMalformed;   // shorter than a media header, or longer than a buffer
  UINT64 IfTxFrames;           // frames given to the interface
  UINT64 IfPolls;              // polls run (timer and Poll())
};

// MnpGetStatistics: copies the counters of the child behind Mnp (an EFI_MANAGED_NETWORK_PROTOCOL
// published by this driver) into *Statistics. EFI_SUCCESS, or EFI_INVALID_PARAMETER for a null
// argument. For diagnostics and tests; not part of the UEFI protocol.
EFI_STATUS MnpGetStatistics(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, MNP_STATISTICS *Statistics);
