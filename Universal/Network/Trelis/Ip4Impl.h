// The records of the IPv4 driver: the per-controller service and the per-child instance, and
// the instance operations the service uses. Includes every module header, so a module only
// needs this one.
#pragma once

#include "Ip4Common.h"
#include "Ip4Config2Impl.h"
#include "Ip4Driver.h"
#include "Ip4If.h"
#include "Ip4Igmp.h"
#include "Ip4Input.h"
#include "Ip4Route.h"

// Ip4Service.State
enum class Ip4ServiceState : INTN {
  Unstarted = 0,   // no automatic address configuration has begun
  Started = 1,     // automatic (DHCP) configuration is under way
  Configured = 2,  // the default interface holds an address
  Destroying = 3,  // Stop is tearing the service down
};

// Frames the input path received and dropped, one counter per reason.
struct Ip4InputStatistics {
  UINT64 FramesReceived;       // frames handed to AcceptFrame with a packet
  UINT64 DroppedNotProcessed;  // no datagram processing on the input path
};

// One per controller; the root of all per-controller state. Allocated zero-filled by
// Ip4ServiceCreate and freed by Stop (or by Start's rollback). It owns its interfaces (through
// their reference counts), the default route table, the reassembly table, the IGMP groups, the
// MNP child, both events, MacString and the embedded Config2. Instances are owned by their child
// handles and only listed in Children.
struct Ip4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;  // installed on the controller
  Ip4ServiceState State;
  UINTN ChildCount;
  LIST_ENTRY Children;           // Ip4Instance records (their Link)
  LIST_ENTRY Interfaces;         // Ip4Interface records; the default interface at the head
  Ip4Interface *DefaultInterface;
  RouteTable *DefaultRouteTable;
  Ip4ReassemblyTable ReassemblyTable;
  IgmpServiceData IgmpState;
  EFI_HANDLE Image;              // the driver binding handle
  EFI_HANDLE Controller;
  EFI_HANDLE MnpChildHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // opened BY_DRIVER on MnpChildHandle
  EFI_MANAGED_NETWORK_CONFIG_DATA MnpConfigData;
  EFI_SIMPLE_NETWORK_MODE SnpMode;    // snapshot taken at creation
  EFI_EVENT TickTimer;
  EFI_EVENT ReconfigEvent;       // made by instance configuration; null until then
  BOOLEAN Reconfig;              // the next address installation rebuilds the default interface
  BOOLEAN MediaPresent;          // last media state seen by the tick
  Config2Instance Config2;
  CHAR16 *MacString;
  UINT32 MaxPacketSize;          // largest IPv4 payload plus options the link carries
  UINT32 OldMaxPacketSize;
  Ip4InputStatistics InputStatistics;
};

// Ip4Instance.State
enum Ip4InstanceState : INTN {
  InstanceUnconfigured = 0,
  InstanceConfigured = 1,
  InstanceDestroyed = 2,  // set while (and after) DestroyChild runs
};

// One EFI_IP4_PROTOCOL child. Owned by its child handle: made by CreateChild, freed by
// DestroyChild. It holds one reference of Interface and of its route tables while configured.
struct Ip4Instance {
  UINT32 Signature;
  EFI_IP4_PROTOCOL Ip4Proto;     // installed on Handle
  EFI_HANDLE Handle;
  Ip4InstanceState State;
  Ip4Service *Service;
  LIST_ENTRY Link;               // in the service's Children
  NetMap RxTokens;               // posted receive tokens
  NetMap TxTokens;               // transmit tokens in flight
  LIST_ENTRY Received;           // queued datagrams
  LIST_ENTRY Delivered;          // delivered datagrams, guarded by RecycleLock
  EFI_LOCK RecycleLock;          // at TPL_NOTIFY
  Ip4Interface *Interface;       // null while unconfigured
  LIST_ENTRY AddrLink;           // in the interface's IpInstances
  RouteTable *InstanceRouteTable;
  EFI_IP4_ROUTE_TABLE *EfiRouteTable;  // built for GetModeData, owned by the instance
  UINT32 EfiRouteCount;
  UINT32 *GroupTable;            // joined groups, network order, owned by the instance
  UINT32 GroupCount;
  EFI_IP4_CONFIG_DATA ConfigData;
};

// The instance behind an EFI_IP4_PROTOCOL published by this driver.
inline Ip4Instance *Ip4InstanceFromProtocol(EFI_IP4_PROTOCOL *Ip4) {
  return CR(Ip4, Ip4Instance, Ip4Proto, IP4_INSTANCE_SIGNATURE);
}

// The service behind its EFI_IP4_SERVICE_BINDING_PROTOCOL.
inline Ip4Service *Ip4ServiceFromBinding(EFI_SERVICE_BINDING_PROTOCOL *Binding) {
  return CR(Binding, Ip4Service, ServiceBinding, IP4_SERVICE_SIGNATURE);
}

// Ip4InstanceInit: fills the (uninitialised) Instance record for Service: its protocol, state
// InstanceUnconfigured, empty maps and lists, RecycleLock at TPL_NOTIFY.
VOID Ip4InstanceInit(Ip4Service *Service, Ip4Instance *Instance);

// CleanInstance: releases everything a configured instance holds: its interface reference (and
// the ARP open made for it), its route tables, its route and group arrays and both token maps.
// EFI_SUCCESS, or EFI_DEVICE_ERROR when its tokens or groups cannot be given up. The record
// itself stays the caller's.
EFI_STATUS CleanInstance(Ip4Instance *Instance);
