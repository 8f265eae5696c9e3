// The configuration object of a service: EFI_IP4_CONFIG2_PROTOCOL with its five data items
// (interface information, policy, manual address, gateways, DNS servers), the handlers that
// give effect to them on the default interface and its route table, and the creation and
// clean-up of the object. Automatic acquisition by DHCP is Ip4Config2Dhcp; the variable and
// the setup page are Ip4Config2Nv.
//
// Addresses that cross the protocol are in network order; they are converted to host order
// before they reach the interface and route operations.
#pragma once

#include "Ip4Common.h"
#include "Ip4Config2Dhcp.h"
#include "Ip4Config2Nv.h"
#include "Protocol/Dhcp4.h"

// Config2DataItem.Attribute
enum Config2DataAttribute : UINT8 {
  Config2DataFixedSize = BIT0,  // Data points inside the Config2Instance; DataSize never changes
  Config2DataVolatile = BIT1,   // never written to the variable
};

// Gives effect to new data. EFI_ABORTED means the data did not change.
typedef EFI_STATUS (*Config2SetHandlerFn)(Config2Instance *Instance, UINTN DataSize,
                                          const VOID *Data);
typedef EFI_STATUS (*Config2GetHandlerFn)(Config2Instance *Instance, UINTN *DataSize, VOID *Data);

// One data item, indexed by its EFI_IP4_CONFIG2_DATA_TYPE. Items without FixedSize own Data.
struct Config2DataItem {
  Config2SetHandlerFn SetHandler;  // null: the item cannot be written
  Config2GetHandlerFn GetHandler;  // null: the stored bytes are copied
  EFI_STATUS Status;               // EFI_SUCCESS (holds data), EFI_NOT_FOUND, EFI_NOT_READY
  UINT8 Attribute;                 // Config2DataAttribute
  NetMap EventMap;                 // registered events (keys); the events stay their owners'
  VOID *Data;
  UINTN DataSize;
};

// Embedded in Ip4Service as its Config2 field; Config2Protocol is the interface installed on
// the controller. Zero-filled by the service before Config2Init. Owns the items' Data, the
// DHCP4 child with its events, the setup page and FormConfigData's arrays.
struct Config2Instance {
  UINT32 Signature;
  BOOLEAN Initialized;  // Config2Clean has something to undo
  LIST_ENTRY Link;      // in the module's list of live instances, ordered by Index
  UINT16 Index;         // names the interface: eth<Index>
  EFI_IP4_CONFIG2_PROTOCOL Config2Protocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;  // storage of item 0
  UINT32 Policy;                                 // storage of item 1
  Config2DataItem DataItem[Ip4Config2DataTypeMaximum];
  EFI_EVENT Dhcp4SbNotifyEvent;  // waits for a DHCP4 service binding to appear
  VOID *Dhcp4SbRegistration;
  EFI_HANDLE Dhcp4Handle;     // the DHCP4 child, while one exists
  EFI_DHCP4_PROTOCOL *Dhcp4;  // opened BY_DRIVER on Dhcp4Handle
  EFI_EVENT Dhcp4Event;       // completion of the running DHCP process
  Config2FormCallbackInfo FormCallbackInfo;
  Config2FormConfigData FormConfigData;
};

// The service that embeds Instance.
Ip4Service *Config2Service(Config2Instance *Instance);

// The instance behind an EFI_IP4_CONFIG2_PROTOCOL published by this driver.
Config2Instance *Config2InstanceFromProtocol(const EFI_IP4_CONFIG2_PROTOCOL *This);

// Config2ListReset: forgets every instance of an earlier load of the image (image entry only).
VOID Config2ListReset();

// Config2Init: makes the zero-filled Instance of a service (whose SnpMode, MacString,
// DefaultInterface and DefaultRouteTable are set) a working protocol object: names it, reads
// the variable back (writing the defaults when there is no valid one), re-applies the stored
// items and sets up the page. EFI_SUCCESS, or the status of the variable access or of the page
// set-up; either way Config2Clean undoes what was done.
EFI_STATUS Config2Init(Config2Instance *Instance);

// Config2Clean: releases everything Instance holds (its DHCP4 child and events, the items'
// data, the event maps, the page) and frees its Index; accepts a zero-filled instance that was
// never initialised, and a second call.
VOID Config2Clean(Config2Instance *Instance);

// Config2SetDefaultAddress: installs Address/Mask (host order) on the service's default
// interface with its on-link route; the interface and its route table are rebuilt first when
// Reconfig is set, and made when there is none. The service is Configured afterwards.
// EFI_SUCCESS, EFI_OUT_OF_RESOURCES, the status of Ip4InterfaceSetAddress, or of opening ARP
// for an instance on the interface.
EFI_STATUS Config2SetDefaultAddress(Ip4Service *Service, UINT32 Address, UINT32 Mask);

// Config2UpdateDnsServers: stores the DNS list Data (DataSize bytes of network-order addresses,
// copied) in item 4 without signalling or saving. EFI_SUCCESS, EFI_ABORTED (the same set of
// addresses was stored already), EFI_BAD_BUFFER_SIZE, EFI_INVALID_PARAMETER (an address that is
// no unicast host, or one listed twice), EFI_OUT_OF_RESOURCES.
EFI_STATUS Config2UpdateDnsServers(Config2Instance *Instance, UINTN DataSize, const VOID *Data);
