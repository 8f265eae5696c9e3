// MTFTP4 driver: the TFTP client (RFC 1350, with the option extension of RFC 2347 and the
// block-size, time-out and transfer-size options of RFC 2348 and RFC 2349) over UDP4.
//
// The driver binds to every controller that carries EFI_UDP4_SERVICE_BINDING_PROTOCOL and
// installs EFI_MTFTP4_SERVICE_BINDING_PROTOCOL on it. The per-controller service holds one UDP4
// child of its own, opened by driver, which ties the driver to the controller: when the UDP4
// driver takes that child away, the whole service goes.
//
// Each child made through the service binding carries EFI_MTFTP4_PROTOCOL and owns one UDP4
// child (opened by driver for the controller and by child controller for the MTFTP4 child). A
// transfer configures that UDP4 child for the station address of the configuration (or the
// default address), the configured local port (0: one the UDP4 driver picks, so every transfer
// gets a fresh transfer identifier) and the server as the only remote address, and resets it
// when the transfer ends.
//
// Reading a file: the read request (with the token's options) goes to the server's port; the
// first reply fixes the server's transfer identifier (datagrams from other ports of the server
// get an ERROR "unknown transfer ID" and are dropped). An option acknowledgement is checked
// against the options asked for and acknowledged with block 0; every new DATA block is handed
// to the token's CheckPacket (first) and stored in the buffer at its place, then acknowledged.
// Block numbers are counted in 64 bits and compared modulo 65536 on the wire, so transfers of
// more than 65535 blocks go on through the roll-over to block 0. A block shorter than the block
// size ends the file. A duplicate of the last block is acknowledged again; other blocks are
// ignored. The last packet sent is sent again after TimeoutValue seconds without an answer, up
// to TryCount sends in all; then the transfer ends with EFI_TIMEOUT.
//
// Every protocol member works at TPL_CALLBACK; the UDP4 tokens' and the timer's notify
// functions run at TPL_CALLBACK too, so they never interleave with a member. A member called
// without a token event (and GetInfo always) waits for the end of its transfer with
// WaitForEvent, which needs the caller at TPL_APPLICATION.
//
// WriteFile and ReadDirectory are not provided (EFI_UNSUPPORTED).
//
// Portable UEFI code: the UEFI API, the runtime library and the network helpers only.
#pragma once

#include "Protocol/Mtftp4.h"
#include "Uefi/Uefi.h"

inline constexpr UINT32 MTFTP4_DRIVER_VERSION = 0x10;
// Used when Configure gives a TryCount or TimeoutValue of 0.
inline constexpr UINT16 MTFTP4_DEFAULT_TRY_COUNT = 3;
inline constexpr UINT16 MTFTP4_DEFAULT_TIMEOUT = 3;  // seconds
// RFC 2347 keeps a request (file name, mode and options) within 512 bytes.
inline constexpr UINT32 MTFTP4_MAX_REQUEST_LENGTH = 512;

// Image entry: binds the runtime library and installs the driver binding (version
// MTFTP4_DRIVER_VERSION) on ImageHandle, with an unload function. EFI_SUCCESS, or the
// installation's error (nothing is left installed).
extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);

// Counters of one MTFTP4 child, summed over its transfers. Every datagram its UDP4 child
// delivered that did not move a transfer on is counted under exactly one drop reason.
struct MTFTP4_STATISTICS {
  UINT64 Transfers;           // transfers started (GetInfo and ReadFile)
  UINT64 RequestsSent;        // read requests, retransmissions included
  UINT64 AcksSent;            // retransmissions included
  UINT64 ErrorsSent;          // ERROR packets sent (aborts, refusals, unknown transfer IDs)
  UINT64 Retransmissions;     // packets sent again after a time-out or a duplicate block
  UINT64 Timeouts;            // time-outs without an answer
  UINT64 DatagramsReceived;   // delivered by the UDP4 child
  UINT64 DataBlocksAccepted;  // new DATA blocks stored or handed to CheckPacket
  UINT64 DroppedMalformed;    // shorter than its opcode needs, or an unknown opcode
  UINT64 DroppedUnknownTid;   // from a port of the server other than the transfer's
  UINT64 DroppedDuplicate;    // the last block again (acknowledged again)
  UINT64 DroppedOutOfOrder;   // any other block number
  UINT64 DroppedUnexpected;   // a known opcode that has no place now (ACK, RRQ, a late OACK)
  UINT64 DroppedNoMemory;     // no pool to gather a datagram that came in fragments
  UINT64 DroppedIdle;         // arrived while no transfer ran
  UINT32 BlockSize;           // of the last transfer
  UINT64 BlocksReceived;      // of the last transfer, counted past the 16-bit roll-over
};

// Mtftp4GetStatistics: copies the counters of the child behind Mtftp4 (an EFI_MTFTP4_PROTOCOL
// published by this driver). EFI_SUCCESS, or EFI_INVALID_PARAMETER for a null argument. For
// diagnostics and tests; not part of the UEFI protocol.
EFI_STATUS Mtftp4GetStatistics(EFI_MTFTP4_PROTOCOL *Mtftp4, MTFTP4_STATISTICS *Statistics);
