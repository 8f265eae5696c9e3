// Image entry, driver binding and the per-controller service lifecycle of the IPv4 driver.
//
// The entry installs EFI_DRIVER_BINDING_PROTOCOL (version 0x0A) on the image handle. Start
// builds one Ip4Service per controller that offers both the MNP and the ARP service binding
// and publishes EFI_IP4_SERVICE_BINDING_PROTOCOL and EFI_IP4_CONFIG2_PROTOCOL on it; children
// made through the service binding carry EFI_IP4_PROTOCOL. Stop is reached through the driver's
// children (the MNP child, an interface's ARP child, the configuration's DHCP4 child).
#pragma once

#include "Ip4Common.h"

inline constexpr UINT32 IP4_DRIVER_VERSION = 0x0A;

// ---- Module-wide data (set at image entry) ------------------------------------------------------

// The driver binding record; ImageHandle and DriverBindingHandle are the image handle.
extern EFI_DRIVER_BINDING_PROTOCOL gIp4DriverBinding;
// Identification of the next IPv4 datagram; seeded each time Start succeeds.
extern UINT16 IpIdentification;
// Set by the IPsec2 notification (which runs once shortly after load).
extern BOOLEAN IpSec2Present;

// Image entry: binds the runtime and deferred-call libraries, hooks the image's Unload, asks to
// hear of an IPsec2 protocol and installs the driver binding (and the component-name protocols
// when the build enables them). Returns the status of the installation, or of the runtime
// binding or the loaded-image lookup when those fail first.
extern "C" EFI_STATUS EFIAPI TrelisEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Unload: disconnects and uninstalls the driver's bindings (NetDefaultUnload). Its status.
EFI_STATUS EFIAPI Ip4DriverUnload(EFI_HANDLE ImageHandle);

// ---- Driver binding (UEFI signatures; RemainingDevicePath is ignored) ---------------------------

// Supported: EFI_SUCCESS when ControllerHandle offers both the MNP and the ARP service binding,
// else the status of the failing test.
EFI_STATUS EFIAPI Ip4DriverBindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This,
                                            EFI_HANDLE ControllerHandle,
                                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);

// Start: builds the service, installs its protocols, posts its receive and arms its timer.
// EFI_SUCCESS; EFI_ALREADY_STARTED (served already, nothing changed); or the failing status
// with everything undone.
EFI_STATUS EFIAPI Ip4DriverBindingStart(EFI_DRIVER_BINDING_PROTOCOL *This,
                                        EFI_HANDLE ControllerHandle,
                                        EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);

// Stop: ControllerHandle is one of the driver's children on a NIC (its MNP child, an ARP child
// or the DHCP4 child). Destroys the named children; rebuilds the default interface when its ARP
// child goes; destroys the DHCP4 child when that goes; releases and frees the service when no
// child is left. EFI_SUCCESS (also when the handle is not ours), EFI_DEVICE_ERROR (no service on
// the NIC), or the status of the failing child destruction or service release.
EFI_STATUS EFIAPI Ip4DriverBindingStop(EFI_DRIVER_BINDING_PROTOCOL *This,
                                       EFI_HANDLE ControllerHandle, UINTN NumberOfChildren,
                                       EFI_HANDLE *ChildHandleBuffer);

// ---- Service binding --------------------------------------------------------------------------

// CreateChild: a new EFI_IP4_PROTOCOL child on *ChildHandle (a new handle when it is null). The
// child handle owns the instance. EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, or
// the status of the installation or of the MNP open (nothing is left behind).
EFI_STATUS EFIAPI Ip4ServiceBindingCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                               EFI_HANDLE *ChildHandle);

// DestroyChild: removes EFI_IP4_PROTOCOL from ChildHandle and frees its instance. EFI_SUCCESS
// (also for a child already being destroyed), EFI_INVALID_PARAMETER (null argument, or a child
// of another service), EFI_UNSUPPORTED (no EFI_IP4_PROTOCOL on the handle), or the status of the
// uninstall or of the instance clean-up (the child then stays).
EFI_STATUS EFIAPI Ip4ServiceBindingDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This,
                                                EFI_HANDLE ChildHandle);

// ---- Service lifecycle ------------------------------------------------------------------------

// Ip4ServiceCreate: builds the service of Controller for the driver binding handle Image.
// EFI_SUCCESS with *Service set (the caller owns it: Ip4ServiceRelease, then FreePool), or the
// failing status (EFI_OUT_OF_RESOURCES for exhausted memory) with everything released and
// *Service null.
EFI_STATUS Ip4ServiceCreate(EFI_HANDLE Controller, EFI_HANDLE Image, Ip4Service **Service);

// Ip4ServiceRelease: releases everything the service holds (the record itself stays the
// caller's). EFI_SUCCESS, or the status of freeing the default interface (nothing else is then
// released).
EFI_STATUS Ip4ServiceRelease(Ip4Service *Service);

// Ip4ServiceApplyMnpConfig: Force TRUE configures MNP with MnpConfigData as it is. Force FALSE
// recomputes each interface's PromiscuousWanted and the promiscuous receive of MNP, calling
// MNP only when it changes (a failure puts the previous value back). The status of MNP
// Configure, or EFI_SUCCESS when nothing changed.
EFI_STATUS Ip4ServiceApplyMnpConfig(Ip4Service *Service, BOOLEAN Force);

// Ip4ServiceTick: notify function of TickTimer (TPL_CALLBACK, once a second); Context is the
// service.
VOID EFIAPI Ip4ServiceTick(EFI_EVENT Event, VOID *Context);

// Ip4ServiceReconfigNotify: notify function of ReconfigEvent (TPL_NOTIFY); queues
// Ip4ServiceReconfigDpc for the service (Context) at TPL_CALLBACK.
VOID EFIAPI Ip4ServiceReconfigNotify(EFI_EVENT Event, VOID *Context);

// Ip4ServiceReconfigDpc: media came back: the service returns to Unstarted, the next address
// installation rebuilds the default interface, and automatic configuration starts again. The
// status of Config2StartAutoConfig.
EFI_STATUS Ip4ServiceReconfigDpc(Ip4Service *Service);

// Context of Ip4DestroyChildInBuffer: the children a Stop call names.
struct Ip4DestroyChildContext {
  EFI_SERVICE_BINDING_PROTOCOL *ServiceBinding;
  UINTN NumberOfChildren;
  EFI_HANDLE *ChildHandleBuffer;
};

// Ip4DestroyChildInBuffer: NetWalkDestroyList callback over a service's Children: destroys the
// instance at Entry when its handle is named in the Ip4DestroyChildContext. EFI_SUCCESS (also
// for an instance not named), EFI_INVALID_PARAMETER for a null argument, or DestroyChild's
// status.
EFI_STATUS Ip4DestroyChildInBuffer(LIST_ENTRY *Entry, VOID *Context);

// Ip4IdentificationFromSeed: the first identification for a random seed: the low 16 bits of
// ((Seed * 1103515245 + 12345) mod 2^32) mod 4294967295.
UINT16 Ip4IdentificationFromSeed(UINT32 Seed);
