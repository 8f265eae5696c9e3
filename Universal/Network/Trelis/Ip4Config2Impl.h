// The configuration object of a service: EFI_IP4_CONFIG2_PROTOCOL with its five data items,
// and the DHCP4 child through which the default address is acquired.
#pragma once

#include "Ip4Common.h"
#include "Protocol/Dhcp4.h"

// Config2DataItem.Attribute
enum Config2DataAttribute : UINT8 {
  Config2DataFixedSize = BIT0,  // Data points inside the Config2Instance; DataSize never changes
  Config2DataVolatile = BIT1,   // never written to the variable
};

typedef EFI_STATUS (*Config2SetHandlerFn)(Config2Instance *Instance, UINTN DataSize,
                                          const VOID *Data);
typedef EFI_STATUS (*Config2GetHandlerFn)(Config2Instance *Instance, UINTN *DataSize, VOID *Data);

// One data item, indexed by its EFI_IP4_CONFIG2_DATA_TYPE. Items without FixedSize own Data.
struct Config2DataItem {
  Config2SetHandlerFn SetHandler;  // null: the item cannot be written
  Config2GetHandlerFn GetHandler;  // null: the stored bytes are copied
  EFI_STATUS Status;               // EFI_SUCCESS (holds data), EFI_NOT_FOUND, EFI_NOT_READY
  UINT8 Attribute;                 // Config2DataAttribute
  NetMap EventMap;                 // registered events (keys)
  VOID *Data;
  UINTN DataSize;
};

// Embedded in Ip4Service as its Config2 field; Config2Protocol is the interface installed on
// the controller. Zero-filled by the service before Config2Init.
struct Config2Instance {
  UINT32 Signature;
  BOOLEAN Initialized;  // Config2Clean has something to undo
  LIST_ENTRY Link;
  UINT16 Index;
  EFI_IP4_CONFIG2_PROTOCOL Config2Protocol;
  EFI_IP4_CONFIG2_INTERFACE_INFO InterfaceInfo;
  UINT32 Policy;
  Config2DataItem DataItem[Ip4Config2DataTypeMaximum];
  EFI_EVENT Dhcp4SbNotifyEvent;
  VOID *Dhcp4SbRegistration;
  EFI_HANDLE Dhcp4Handle;
  EFI_DHCP4_PROTOCOL *Dhcp4;
  EFI_EVENT Dhcp4Event;
};

// The service that embeds Instance.
Ip4Service *Config2Service(Config2Instance *Instance);

// Config2Init: makes the zero-filled Instance of a service (whose SnpMode, MacString,
// DefaultInterface and DefaultRouteTable are set) a working protocol object. EFI_SUCCESS.
// Config2Clean undoes it.
EFI_STATUS Config2Init(Config2Instance *Instance);

// Config2Clean: releases everything Instance holds (its DHCP4 child and event included); accepts
// a zero-filled instance that was never initialised.
VOID Config2Clean(Config2Instance *Instance);

// Config2StartAutoConfig: begins automatic address acquisition unless the service State is
// above Unstarted or a DHCP4 child exists; the service is then Started. EFI_SUCCESS, or the
// failing status.
EFI_STATUS Config2StartAutoConfig(Config2Instance *Instance);

// Config2DestroyDhcp: stops, closes and destroys the DHCP4 child (Dhcp4Event is left to the
// caller). EFI_SUCCESS (also when there is no child), CloseProtocol's error (the child stays), or
// the status of the destruction.
EFI_STATUS Config2DestroyDhcp(Config2Instance *Instance);
