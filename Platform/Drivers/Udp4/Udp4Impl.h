// Records and internal operations of the UDP4 driver, shared by its sources.
#pragma once

#include "Library/NetLib.h"
#include "Protocol/Ip4.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/Base.h"
#include "Udp4Driver.h"
#include "Udp4Packet.h"
#include "Wire/Ip4.h"

#define UDP4_SERVICE_SIGNATURE SIGNATURE_32('U', 'D', 'P', 'S')
#define UDP4_INSTANCE_SIGNATURE SIGNATURE_32('U', 'D', 'P', 'I')

struct Udp4Service;
struct Udp4Instance;

// Host-order value of an address in network order, and back.
inline UINT32 Udp4AddressToHost(const EFI_IPv4_ADDRESS &Address) {
  return ((UINT32)Address.Addr[0] << 24) | ((UINT32)Address.Addr[1] << 16) |
         ((UINT32)Address.Addr[2] << 8) | Address.Addr[3];
}
inline EFI_IPv4_ADDRESS Udp4AddressFromHost(UINT32 Value) {
  return {{(UINT8)(Value >> 24), (UINT8)(Value >> 16), (UINT8)(Value >> 8), (UINT8)Value}};
}

// One datagram delivered by the child's IPv4 child and accepted by the child. It owns the IPv4
// receive data until it is freed (its RecycleSignal is then signalled). Queued on RcvdDgramQue
// until a receive token takes it, then on DeliveredDgramQue until the consumer signals
// RxData.RecycleSignal (an event of this record). Allocated with room for the fragment entries
// beyond the first after RxData.
struct Udp4RxWrap {
  LIST_ENTRY Link;
  Udp4Instance *Instance;
  EFI_IP4_RECEIVE_DATA *IpRxData;
  BOOLEAN Delivered;  // on DeliveredDgramQue (else on RcvdDgramQue)
  UINT64 LifeLeft;    // microseconds left in the queue; ignored when the time-out is 0
  EFI_UDP4_RECEIVE_DATA RxData;
};

// One consumer transmit token handed to IPv4. The record owns the IPv4 token (and its event),
// the UDP header and the IPv4 fragment table, which points at the consumer's fragments; it is
// freed when the IPv4 token completes. Allocated with room for the fragment entries beyond the
// first after IpTxData.
struct Udp4TxWrap {
  Udp4Instance *Instance;
  EFI_UDP4_COMPLETION_TOKEN *Token;  // the consumer's
  EFI_IP4_COMPLETION_TOKEN IpToken;
  EFI_IP4_OVERRIDE_DATA Override;
  UdpHead Head;
  EFI_IP4_TRANSMIT_DATA IpTxData;
};

// One EFI_UDP4_PROTOCOL child. Owned by its child handle: made by CreateChild, freed by
// DestroyChild. It owns its IPv4 child, both token maps' items (the tokens stay the consumer's)
// and every Udp4RxWrap and Udp4TxWrap it made.
struct Udp4Instance {
  UINT32 Signature;
  EFI_UDP4_PROTOCOL Udp4Proto;  // installed on Handle
  EFI_HANDLE Handle;
  Udp4Service *Service;
  LIST_ENTRY Link;  // in the service's Children
  EFI_HANDLE IpChildHandle;
  EFI_IP4_PROTOCOL *Ip;  // opened by driver (controller: the NIC) and by child controller (Handle)
  BOOLEAN Configured;
  BOOLEAN Destroyed;   // DestroyChild has started
  BOOLEAN PortChosen;  // StationPort was 0 and the driver picked ConfigData.StationPort
  EFI_UDP4_CONFIG_DATA ConfigData;     // in force; StationPort as used
  NetMap TxTokens;                     // consumer token -> Udp4TxWrap
  NetMap RxTokens;                     // posted consumer receive tokens
  LIST_ENTRY RcvdDgramQue;             // Udp4RxWrap waiting for a receive token
  LIST_ENTRY DeliveredDgramQue;        // Udp4RxWrap held by the consumer
  EFI_IP4_COMPLETION_TOKEN IpRxToken;  // the one receive posted on the IPv4 child
  BOOLEAN IpRxPosted;
  EFI_STATUS IcmpError;  // an ICMP error no receive token has taken yet; EFI_SUCCESS: none
  UDP4_STATISTICS Stats;
};

// One per controller. Allocated zero-filled by Start and freed by Stop (or Start's rollback).
// It owns its IPv4 child and the timer; instances are owned by their child handles and only
// listed in Children.
struct Udp4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;  // installed on Controller
  EFI_HANDLE Image;                             // the driver binding handle
  EFI_HANDLE Controller;
  EFI_HANDLE IpChildHandle;
  EFI_IP4_PROTOCOL *Ip;  // opened by driver on IpChildHandle
  LIST_ENTRY Children;   // Udp4Instance records
  UINTN ChildCount;
  EFI_EVENT Timer;  // ages queued datagrams, every UDP4_TIMER_INTERVAL
  UINT16 NextPort;  // where the search for a free ephemeral port starts
  BOOLEAN Destroying;
};

#define UDP4_INSTANCE_FROM_PROTOCOL(Protocol) \
  CR(Protocol, Udp4Instance, Udp4Proto, UDP4_INSTANCE_SIGNATURE)
#define UDP4_SERVICE_FROM_BINDING(Binding) \
  CR(Binding, Udp4Service, ServiceBinding, UDP4_SERVICE_SIGNATURE)

// ---- Udp4Main.cpp: the members of EFI_UDP4_PROTOCOL ------------------------------------------
extern const EFI_UDP4_PROTOCOL mUdp4ProtocolTemplate;

// ---- Udp4Io.cpp: ports, the datagram path and clean-up -----------------------------------------
// Every function here runs at TPL_CALLBACK (the caller raised it).

// Udp4PortInUse: TRUE when another configured child of Service (not Except) holds Port on an
// address that overlaps Config's (the same address, the default address on both sides, or the
// wildcard 0.0.0.0 on either side).
BOOLEAN Udp4PortInUse(Udp4Service *Service, const Udp4Instance *Except,
                      const EFI_UDP4_CONFIG_DATA *Config, UINT16 Port);
// Udp4ChoosePort: a free ephemeral port for Config, or 0 when every one is taken.
UINT16 Udp4ChoosePort(Udp4Service *Service, const Udp4Instance *Except,
                      const EFI_UDP4_CONFIG_DATA *Config);
// Udp4PostReceive: posts the instance's one IPv4 receive unless it is posted already.
// EFI_SUCCESS or Receive's error (EFI_NO_MAPPING while the default address is not known yet:
// the service timer tries again).
EFI_STATUS Udp4PostReceive(Udp4Instance *Instance);
// Udp4OnIpReceive: notify function of the instance's IPv4 receive token (context: the
// instance): takes the datagram (or ICMP error), re-posts the receive and delivers.
VOID EFIAPI Udp4OnIpReceive(EFI_EVENT Event, VOID *Context);
// Udp4DeliverQueued: pairs queued datagrams (and a pending ICMP error) with posted tokens.
VOID Udp4DeliverQueued(Udp4Instance *Instance);
// Udp4Transmit: builds the datagram for the consumer's Token (checked by the caller) from
// SrcPort to Dst:DstPort with Source as the pseudo-header source and Gateway (0: routes) and
// hands it to IPv4. EFI_SUCCESS (the token now belongs to the instance until it is signalled),
// EFI_OUT_OF_RESOURCES, or IPv4's Transmit error (nothing was kept).
EFI_STATUS Udp4Transmit(Udp4Instance *Instance, EFI_UDP4_COMPLETION_TOKEN *Token, UINT32 Source,
                        UINT16 SrcPort, UINT32 Dst, UINT16 DstPort, UINT32 Gateway);
// Udp4CancelTokens: completes Token (or every token when Token is null) with EFI_ABORTED:
// receive tokens at once, transmit tokens through IPv4's Cancel. EFI_SUCCESS, or EFI_NOT_FOUND
// when the named token is not held.
EFI_STATUS Udp4CancelTokens(Udp4Instance *Instance, EFI_UDP4_COMPLETION_TOKEN *Token);
// Udp4FlushQueued: drops every queued datagram (counted as RxDroppedReset) and a pending ICMP
// error.
VOID Udp4FlushQueued(Udp4Instance *Instance);
// Udp4ReleaseDelivered: frees every delivered datagram the consumer has not recycled (the
// consumer's pointers die with the child).
VOID Udp4ReleaseDelivered(Udp4Instance *Instance);
// Udp4CleanInstance: the reset of Configure(NULL): every token aborted, the queue flushed, the
// IPv4 child reset, the port given up. Delivered datagrams stay the consumer's.
VOID Udp4CleanInstance(Udp4Instance *Instance);
// Udp4TimerNotify: ages queued datagrams of every child (context: the service).
VOID EFIAPI Udp4TimerNotify(EFI_EVENT Event, VOID *Context);
