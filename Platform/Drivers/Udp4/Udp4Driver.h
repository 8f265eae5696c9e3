// UDP4 driver: UDP datagrams (RFC 768) over the IPv4 protocol.
//
// The driver binds to every controller that carries EFI_IP4_SERVICE_BINDING_PROTOCOL and
// installs EFI_UDP4_SERVICE_BINDING_PROTOCOL on it. The per-controller service holds one IPv4
// child of its own, opened by driver, which ties the driver to the controller: when the IPv4
// driver takes that child away, the whole service goes.
//
// Each child made through the service binding carries EFI_UDP4_PROTOCOL and owns one IPv4 child
// (opened by driver for the controller and by child controller for the UDP4 child), configured
// for protocol 17 with the UDP4 child's address choice. Every datagram that IPv4 delivers to it
// is checked (length, checksum with the pseudo header) and accepted or dropped by the child's
// port and remote-end filters; accepted datagrams are handed to receive tokens without a copy,
// pointing into IPv4's buffers, which are returned when the consumer signals RecycleSignal.
// Transmit puts the UDP header in front of the consumer's fragments and hands the datagram to
// IPv4; the token completes with the status of the IPv4 token. An ICMP error about a datagram
// the child sent completes its next receive token with the matching EFI_*_UNREACHABLE (or
// EFI_ICMP_ERROR) status and no data. No ICMP port-unreachable is sent for datagrams no child
// takes. A child on the default address is configured (EFI_NO_MAPPING) before IPv4 has an
// address; its receive is posted by the service timer once IPv4 takes it.
//
// Every protocol member works at TPL_CALLBACK; the IPv4 tokens' notify functions run at
// TPL_CALLBACK too, so they never interleave with a member.
//
// Portable UEFI code: the UEFI API, the runtime library and the network helpers only.
#pragma once

#include "Protocol/Udp4.h"
#include "Uefi/Uefi.h"

inline constexpr UINT32 UDP4_DRIVER_VERSION = 0x10;
// Ports handed out when a child is configured with StationPort 0 (RFC 6335 dynamic range).
inline constexpr UINT16 UDP4_EPHEMERAL_PORT_FIRST = 49152;
inline constexpr UINT16 UDP4_EPHEMERAL_PORT_LAST = 65535;
// Datagrams one child keeps while no receive token is posted; more are dropped.
inline constexpr UINT32 UDP4_RX_QUEUE_LIMIT = 64;
// Period of the service timer that ages queued datagrams (100 ns units: 100 ms).
inline constexpr UINT64 UDP4_TIMER_INTERVAL = 1000000;
// Largest payload a datagram can carry over IPv4 without options.
inline constexpr UINT32 UDP4_MAX_DATA_LENGTH = 65535 - 20 - 8;

// Image entry: binds the runtime library and installs the driver
// binding (version UDP4_DRIVER_VERSION) on ImageHandle, with an unload function. EFI_SUCCESS,
// or the installation's error (nothing is left installed).
extern "C" EFI_STATUS EFIAPI Udp4DriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Counters of one UDP4 child. Every datagram its IPv4 child delivered and that it did not hand
// to a receive token is counted under exactly one drop reason.
struct UDP4_STATISTICS {
  UINT64 TxSubmitted;         // datagrams handed to IPv4
  UINT64 TxCompleted;         // of those, tokens completed with EFI_SUCCESS
  UINT64 TxFailed;            // of those, tokens completed with an error (EFI_ABORTED included)
  UINT64 RxDelivered;         // datagrams handed to a receive token
  UINT64 RxRecycled;          // delivered datagrams whose RecycleSignal was signalled
  UINT64 RxIcmpErrors;        // ICMP errors reported for this child's datagrams
  UINT64 RxDroppedMalformed;  // shorter than the header, or a length field beyond the data
  UINT64 RxDroppedChecksum;   // checksum with the pseudo header wrong
  UINT64 RxDroppedPort;       // another station port, or not from the configured remote port
  UINT64 RxDroppedAddress;    // not from the configured remote address, or a broadcast refused
  UINT64 RxDroppedQueueFull;  // UDP4_RX_QUEUE_LIMIT datagrams already queued
  UINT64 RxDroppedTimeout;    // queued longer than ReceiveTimeout
  UINT64 RxDroppedReset;      // queued when the child was reset or destroyed
  UINT64 RxDroppedNoMemory;   // no pool for the delivery record
  UINT32 RxQueued;            // datagrams queued now
  UINT32 RxOutstanding;       // delivered datagrams not yet recycled
  UINT16 StationPort;         // the port in use (0 while unconfigured)
};

// Udp4GetStatistics: copies the counters of the child behind Udp4 (an EFI_UDP4_PROTOCOL published
// by this driver). EFI_SUCCESS, or EFI_INVALID_PARAMETER for a null argument. For diagnostics and
// tests; not part of the UEFI protocol.
EFI_STATUS Udp4GetStatistics(EFI_UDP4_PROTOCOL *Udp4, UDP4_STATISTICS *Statistics);
