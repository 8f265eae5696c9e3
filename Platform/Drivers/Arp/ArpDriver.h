// ARP driver: IPv4-to-Ethernet address resolution (RFC 826) over the managed network protocol.
//
// The driver binds to every controller that carries EFI_MANAGED_NETWORK_SERVICE_BINDING_PROTOCOL
// and installs EFI_ARP_SERVICE_BINDING_PROTOCOL on it. The per-controller service owns one MNP
// child (EtherType 0x0806, unicast and broadcast receive), keeps one receive posted on it and
// holds the controller's ARP cache: resolved entries, denied entries and pending requests.
// Each child made through the service binding carries EFI_ARP_PROTOCOL; once configured with a
// station address it resolves through the shared cache and the service answers requests for
// that address.
//
// Resolution: Request answers a cache hit (and broadcast or multicast targets) at once with
// EFI_SUCCESS. A miss broadcasts a request and returns EFI_NOT_READY; the request is repeated
// every RetryTimeOut up to RetryCount times. Any ARP packet from the target resolves it: the
// hardware address is written to every waiter's buffer and its event is signalled. When the
// retries run out, or the wait is cancelled or the child reset, the buffer is zeroed and the
// event signalled. Events are signalled with the TPL raised to TPL_NOTIFY; the deferred
// procedures are dispatched (DpcDispatch) before the timer, the receive path or Cancel return.
//
// Learning: a packet whose sender is in the cache refreshes that entry; a packet addressed to a
// configured station address adds its sender (entries made by Add with a time-out of 0 are
// never changed by traffic) and a request is answered with a unicast reply.
//
// Portable UEFI code: the UEFI API, the runtime library, the network helpers and the
// deferred-call binding only.
#pragma once

#include "Protocol/Arp.h"
#include "Uefi/Uefi.h"

// Defaults for a zero EFI_ARP_CONFIG_DATA field (100 ns units).
inline constexpr UINT32 ARP_DEFAULT_RETRY_COUNT = 3;            // requests after the first
inline constexpr UINT64 ARP_DEFAULT_RETRY_INTERVAL = 10000000;  // 1 s
inline constexpr UINT64 ARP_DEFAULT_ENTRY_TIMEOUT = 12000000000ull;  // 20 min
// Period of the service timer that retries requests and ages entries (100 ms). Time-outs are
// counted in whole periods, rounded up.
inline constexpr UINT64 ARP_TIMER_INTERVAL = 1000000;

// Image entry: binds the runtime library and the deferred-call service and installs the driver
// binding (version 0x10) on ImageHandle. EFI_SUCCESS, or the installation's error (nothing is
// left installed). One ARP driver image per firmware.
extern "C" EFI_STATUS EFIAPI ArpDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Counters of the service behind one ARP child. Every dropped packet is counted under exactly
// one reason.
struct ARP_STATISTICS {
  UINT64 RequestsSent;       // including retries
  UINT64 RepliesSent;
  UINT64 RequestsReceived;
  UINT64 RepliesReceived;
  UINT64 Learned;            // entries added from a packet addressed to a station address
  UINT64 Resolved;           // pending requests answered
  UINT64 Failed;             // pending requests that ran out of retries
  UINT64 TransmitErrors;     // MNP refused a packet
  UINT64 DroppedMalformed;   // too short, or a hardware/protocol type or length not ours
  UINT64 DroppedOwn;         // sent with this interface's own hardware address
  UINT64 DroppedDenied;      // sender on the deny list
  UINT32 CacheEntries;       // resolved and denied entries now
  UINT32 PendingRequests;    // requests waiting for an answer now
};

// ArpGetStatistics: copies the counters of the service behind Arp (an EFI_ARP_PROTOCOL published
// by this driver). EFI_SUCCESS, or EFI_INVALID_PARAMETER for a null argument. For diagnostics
// and tests; not part of the UEFI protocol.
EFI_STATUS ArpGetStatistics(EFI_ARP_PROTOCOL *Arp, ARP_STATISTICS *Statistics);
