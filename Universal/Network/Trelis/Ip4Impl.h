// The records of the IPv4 driver: the per-controller service and the per-child instance, and
// the instance operations the service uses. Includes every module header, so a module only
// needs this one.
#pragma once

#include "Ip4Common.h"
#include "Ip4Config2Impl.h"
#include "Ip4Deliver.h"
#include "Ip4Driver.h"
#include "Ip4Icmp.h"
#include "Ip4If.h"
#include "Ip4Igmp.h"
#include "Ip4Input.h"
#include "Ip4Option.h"
#include "Ip4Output.h"
#include "Ip4Route.h"

// Ip4Service.State
enum class Ip4ServiceState : INTN {
  Unstarted = 0,   // no automatic address configuration has begun
  Started = 1,     // automatic (DHCP) configuration is under way
  Configured = 2,  // the default interface holds an address
  Destroying = 3,  // Stop is tearing the service down
};

// ICMP and IGMP messages the stack itself dropped, one counter per reason.
struct Ip4ControlStatistics {
  UINT64 IcmpTooShort;         // fewer than 4 bytes
  UINT64 IcmpUnknownType;      // a type above 16, or one without a class
  UINT64 IcmpBadChecksum;
  UINT64 IcmpErrorTooShort;    // an error message without its 28 leading bytes
  UINT64 IcmpQueryTooShort;    // a query message shorter than 8 bytes
  UINT64 IcmpRedirectIgnored;  // no interface has the quoted source, or the gateway is off-link
  UINT64 IcmpEchoNotAnswered;  // the echo reply could not be built or sent
  UINT64 IgmpMalformed;        // shorter than 8 bytes, or a bad checksum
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
  Ip4ControlStatistics ControlStatistics;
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
  LIST_ENTRY Received;           // queued datagrams (NetBuf List links), one reference each
  LIST_ENTRY Delivered;          // RxWrap records with their consumers, guarded by RecycleLock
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

// One transmit token in flight (the value of its entry in the instance's TxTokens). Allocated
// zero-filled by Transmit; owned by the NetBuf in Packet, whose free routine (TxWrapFree) frees
// it when the last reference to that packet goes.
struct TxWrap {
  Ip4Instance *IpInstance;           // the sending instance
  EFI_IP4_COMPLETION_TOKEN *Token;   // the caller's token; the caller owns it
  EFI_EVENT IpSecRecycleSignal;      // returned by the IPsec driver, or null; signalled once
  NetBuf *Packet;                    // views the caller's fragments (or the IPsec driver's output)
  BOOLEAN Sent;                      // in TxTokens and handed to SendDatagram: signal on release
  UINT32 Life;                       // ticks left before the transmit is aborted; 0 = no limit
  BOOLEAN Expired;                   // Life ran out this tick; its frames are being cancelled
};

// TxWrapFree: free routine (NetVectorExtFree) of a transmit NetBuf, Arg the TxWrap. Signals the
// IPsec recycle signal when there is one, removes the token from TxTokens when it is still
// there, signals the token's Event (and runs the deferred procedures) when the wrap is marked
// Sent, and frees the wrap. The token itself stays the caller's.
VOID TxWrapFree(VOID *Wrap);

// CancelTokens: cancels the transmit and receive tokens of Instance: only Token, or every token
// when Token is null. A cancelled transmit completes with EFI_ABORTED through its frames; a
// cancelled receive is removed, gets EFI_ABORTED and RxData null and is signalled. Returns
// EFI_SUCCESS (Token found, or all cancelled and both maps empty), EFI_NOT_FOUND (Token in
// neither map) or EFI_DEVICE_ERROR (a token stayed when all were cancelled).
EFI_STATUS CancelTokens(Ip4Instance *Instance, EFI_IP4_COMPLETION_TOKEN *Token);

// Ip4InstanceAgeTransmits: the transmit half of one tick of AgePackets for Instance: every
// TxTokens entry with a Life above 0 counts down, and one that reaches 0 is cancelled (its
// token completes with EFI_ABORTED).
VOID Ip4InstanceAgeTransmits(Ip4Instance *Instance);

// StationAddressValid: TRUE when the host-order Address under the host-order Mask may serve as
// a station address (0/0 included).
BOOLEAN StationAddressValid(UINT32 Address, UINT32 Mask);

// CleanInstance: releases everything a configured instance holds: its pending tokens (aborted),
// its joined groups, its interface reference (and the ARP open made for it), its route tables,
// its route and group arrays, both token maps and the datagrams still queued on Received. For an
// instance being destroyed (State InstanceDestroyed) the wraps on Delivered are detached, so
// that their consumers may recycle them after the record is freed. EFI_SUCCESS, or
// EFI_DEVICE_ERROR when its tokens or groups cannot be given up (nothing after that step is
// released). The record itself stays the caller's.
EFI_STATUS CleanInstance(Ip4Instance *Instance);
