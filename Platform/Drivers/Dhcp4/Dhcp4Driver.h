// DHCP4 driver: the DHCPv4 client (RFC 2131) of a network controller, over the UDP4 protocol.
//
// The driver binds to every controller that carries EFI_UDP4_SERVICE_BINDING_PROTOCOL and
// installs EFI_DHCP4_SERVICE_BINDING_PROTOCOL on it. The per-controller service owns one UDP4
// child, opened by driver (the UDP4 driver taking it away takes the service with it), through
// which it talks to servers from 0.0.0.0 port 68 to port 67 while it has no address.
//
// The DHCP state belongs to the service, as UEFI has it: one child at a time holds the
// configuration (Configure makes it the active child; another child's Configure gets
// EFI_ACCESS_DENIED), every child's GetModeData shows the one state and lease, and a Start made
// while another child's process runs, or while a lease is held, gets EFI_ALREADY_STARTED. Stop
// from any child stops the process and forgets the lease (nothing is sent); Release gives the
// lease back to the server.
//
// The process: DISCOVER (broadcast flag set, since the client has no address), the first OFFER
// the callback accepts, REQUEST for it, ACK (Bound) or NAK (discovery starts over while discover
// tries are left). A client address in the configuration starts with a REQUEST for it
// (InitReboot). Each message is sent up to DiscoverTryCount / RequestTryCount times, waiting
// DiscoverTimeout[i] / RequestTimeout[i] seconds after the i-th; a zero count means
// DHCP4_DEFAULT_TRY_COUNT tries with the default waits (4, 8, 16, 32 s), a missing table the
// default waits, a zero entry one second. Every message carries the client identifier, the
// parameter request list of the configuration's option list (or a default one asking for mask,
// router, DNS servers, domain name, lease, server identifier and renewal times) and the other
// options of that list. When the process ends the completion event given to Start is signalled.
// Start without one waits, driving the firmware's event loop with WaitForEvent (so it is called
// at TPL_APPLICATION; above it the process is given up with WaitForEvent's error), and returns
// EFI_SUCCESS, EFI_TIMEOUT when the tries ran out, EFI_ABORTED when the callback aborted or a
// Stop came. Start and RenewRebind refuse with EFI_NO_MEDIA while the link is down. The lease is
// kept as the server gave it; it is not renewed by itself. TransmitReceive (exchanges outside
// the client process) is not offered: EFI_UNSUPPORTED.
//
// Callback: called with the events of EFI_DHCP4_EVENT. For Dhcp4SendDiscover, Dhcp4SendRequest
// and Dhcp4SelectOffer it may hand back a replacement packet through NewPacket: a pool buffer
// that the driver takes over (and frees). EFI_ABORTED from the callback ends the process.
//
// Portable UEFI code: the UEFI API, the runtime library and the network helpers only.
#pragma once

#include "Protocol/Dhcp4.h"
#include "Uefi/Uefi.h"

inline constexpr UINT32 DHCP4_DRIVER_VERSION = 0x10;
inline constexpr UINT32 DHCP4_DEFAULT_TRY_COUNT = 4;
// Lease assumed when an ACK names none (seconds).
inline constexpr UINT32 DHCP4_DEFAULT_LEASE = 7 * 24 * 3600;

// Image entry: binds the runtime library and installs the driver binding (version
// DHCP4_DRIVER_VERSION) on ImageHandle, with an unload function. EFI_SUCCESS, or the
// installation's error (nothing is left installed).
extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable);

// Counters of the service behind one DHCP4 child. Every received message that does not move
// the process on is counted under exactly one drop reason.
struct DHCP4_STATISTICS {
  UINT64 DiscoversSent;  // retransmissions included
  UINT64 RequestsSent;
  UINT64 ReleasesSent;
  UINT64 OffersReceived;  // taken by the process (selected or kept as candidate)
  UINT64 AcksReceived;
  UINT64 NaksReceived;
  UINT64 DroppedMalformed;   // not a valid BOOTP reply with a DHCP message type
  UINT64 DroppedNotOurs;     // another transaction id or hardware address
  UINT64 DroppedUnexpected;  // a message the current state does not wait for
  UINT64 TransmitErrors;     // UDP4 refused a message
};

// Dhcp4GetStatistics: copies the counters of the service behind Dhcp4 (an EFI_DHCP4_PROTOCOL
// published by this driver). EFI_SUCCESS, or EFI_INVALID_PARAMETER for a null argument. For
// diagnostics and tests; not part of the UEFI protocol.
EFI_STATUS Dhcp4GetStatistics(EFI_DHCP4_PROTOCOL *Dhcp4, DHCP4_STATISTICS *Statistics);

// A lease for Dhcp4PresetBound. Addresses in network order.
struct DHCP4_PRESET_LEASE {
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS RouterAddress;       // 0.0.0.0: none
  UINT32 LeaseTime;                     // seconds
  const EFI_DHCP4_PACKET *ReplyPacket;  // copied; null: an ACK is made from the fields above
};

// Dhcp4PresetBound: puts the DHCP4 service on Controller into Dhcp4Bound with Lease, as if a
// process had completed: any process is ended without signalling, the active child keeps its
// configuration, and every child's GetModeData reports the lease. EFI_SUCCESS,
// EFI_INVALID_PARAMETER (null Lease), EFI_NOT_FOUND (no service of this driver on Controller),
// EFI_OUT_OF_RESOURCES. For tests; not part of the UEFI protocol.
EFI_STATUS Dhcp4PresetBound(EFI_HANDLE Controller, const DHCP4_PRESET_LEASE *Lease);

// Dhcp4PresetStarted: marks the DHCP4 service on Controller as running a process that no child
// owns (Dhcp4Selecting, nothing sent): Start from any child gets EFI_ALREADY_STARTED and
// Configure EFI_ACCESS_DENIED until a Stop. EFI_SUCCESS or EFI_NOT_FOUND. For tests; not part of
// the UEFI protocol.
EFI_STATUS Dhcp4PresetStarted(EFI_HANDLE Controller);
