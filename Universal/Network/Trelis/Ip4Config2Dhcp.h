// Automatic address acquisition: one DHCP4 child per service, asked for a subnet mask, a
// router and DNS servers, run asynchronously; its lease is installed as the default address
// and the child is stopped and destroyed. The lease is taken once and not renewed.
//
// Everything here runs at TPL_CALLBACK (from SetData, from instance configuration, from a
// deferred procedure, or as the notification of an event), so a completion never interleaves
// with a start.
#pragma once

#include "Ip4Common.h"

// Config2StartAutoConfig: starts acquisition unless the service State is above Unstarted or a
// DHCP4 child exists. Without a DHCP4 service binding on the controller a protocol notification
// is left registered that tries again when one appears (while the policy is DHCP). A child that
// already holds a lease is used at once. EFI_SUCCESS (running, completed, or nothing to do;
// the service is Started while the process runs); EFI_UNSUPPORTED (no DHCP4 service binding);
// or the failing status of the child's creation, open, GetModeData (the child is destroyed
// again), Configure, CreateEvent or Start (the child stays until it is destroyed).
EFI_STATUS Config2StartAutoConfig(Config2Instance *Instance);

// Config2OnDhcp4SbInstalled: notification of Dhcp4SbNotifyEvent (Context the Config2Instance):
// retries the start while there is no child and the policy is DHCP.
VOID EFIAPI Config2OnDhcp4SbInstalled(EFI_EVENT Event, VOID *Context);

// Config2DhcpComplete: notification of Dhcp4Event (Context the Config2Instance; Event null
// when called by the start): installs a bound lease with a contiguous mask (address, mask,
// router, DNS servers), then stops and destroys the child.
VOID EFIAPI Config2DhcpComplete(EFI_EVENT Event, VOID *Context);

// Config2ApplyLease: installs Address/Mask (host order) as the default address and, for a
// non-zero Router, the default route through it. EFI_SUCCESS or Config2SetDefaultAddress's
// error.
EFI_STATUS Config2ApplyLease(Config2Instance *Instance, UINT32 Address, UINT32 Mask, UINT32 Router);

// Config2StopDhcp: stops, closes and destroys the DHCP4 child and closes Dhcp4Event.
VOID Config2StopDhcp(Config2Instance *Instance);

// Config2DestroyDhcp: stops the DHCP4 child, takes its configuration away, closes it and
// destroys it (Dhcp4Event is left to the caller). EFI_SUCCESS (also when there is no child),
// CloseProtocol's error (the child stays), or the status of the destruction.
EFI_STATUS Config2DestroyDhcp(Config2Instance *Instance);
