// Records and internal operations of the DHCP4 driver, shared by its sources.
#pragma once

#include "Dhcp4Driver.h"
#include "Dhcp4Option.h"
#include "Library/NetLib.h"
#include "Protocol/ServiceBinding.h"
#include "Protocol/SimpleNetwork.h"
#include "Protocol/Udp4.h"
#include "Runtime/Base.h"

#define DHCP4_SERVICE_SIGNATURE SIGNATURE_32('D', 'H', 'C', 'S')
#define DHCP4_INSTANCE_SIGNATURE SIGNATURE_32('D', 'H', 'C', 'I')

struct Dhcp4Service;

// One EFI_DHCP4_PROTOCOL child. Owned by its child handle: made by CreateChild, freed by
// DestroyChild. It owns nothing else; the configuration it gave lives in the service while it
// is the active child.
struct Dhcp4Instance {
  UINT32 Signature;
  EFI_DHCP4_PROTOCOL Dhcp4Proto;  // installed on Handle
  EFI_HANDLE Handle;
  Dhcp4Service *Service;
  LIST_ENTRY Link;  // in the service's Children
  BOOLEAN Destroyed;
};

// One message handed to UDP4, freed when its token completes (or by the reset that aborted it).
// Allocated with the message bytes after the record.
struct Dhcp4TxRecord {
  LIST_ENTRY Link;  // in the service's TxList
  Dhcp4Service *Service;
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_SESSION_DATA Session;
  EFI_UDP4_TRANSMIT_DATA TxData;
  UINT32 Length;
  UINT8 Bytes[];
};

// What the running process is doing; Idle when none runs.
enum class Dhcp4Phase : UINT32 { Idle, Discover, Request, Renew };

// One per controller; the DHCP state of that controller. Allocated zero-filled by Start and
// freed by Stop (or Start's rollback). It owns its UDP4 child, the timer, the copies of the
// active configuration, every packet it holds (Selected, Candidate, Reply) and every
// Dhcp4TxRecord. Instances are owned by their child handles and only listed in Children.
struct Dhcp4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;  // installed on Controller
  EFI_HANDLE Image;                             // the driver binding handle
  EFI_HANDLE Controller;
  EFI_HANDLE UdpChildHandle;
  EFI_UDP4_PROTOCOL *Udp;  // opened by driver; children open it by child controller
  LIST_ENTRY Children;
  UINTN ChildCount;
  BOOLEAN Destroying;

  // The client's hardware identity, from the controller's SNP mode.
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;  // the controller's, for the media state; may be null
  EFI_MAC_ADDRESS Mac;
  UINT8 HwType;
  UINT8 HwLength;
  UINT16 MaxMessage;  // for the maximum-message-size option

  // The state and lease (addresses in host order).
  EFI_DHCP4_STATE State;
  Dhcp4Instance *ActiveChild;
  EFI_DHCP4_CONFIG_DATA ActiveConfig;  // deep copy; valid while ActiveChild is set
  UINT32 ClientAddr;
  UINT32 ServerAddr;
  UINT32 Router;
  UINT32 Netmask;
  UINT32 LeaseTime;
  UINT32 T1;
  UINT32 T2;
  EFI_DHCP4_PACKET *Reply;  // the ACK of the lease in force (mode data ReplyPacket)

  // The running process.
  Dhcp4Phase Phase;
  EFI_STATUS Result;          // EFI_NOT_READY while a process runs
  EFI_EVENT CompletionEvent;  // the consumer's, or WaitEvent
  EFI_EVENT WaitEvent;        // what a blocking Start or RenewRebind waits for; always signalled
  UINT32 Xid;
  UINT32 Tries;                 // messages sent in the current phase
  UINT32 DiscoverTries;         // DISCOVERs sent by this process (a NAK starts over)
  UINT32 Elapsed;               // seconds since the process began (the secs field)
  UINT32 PendingWait;           // seconds the timer is armed for
  EFI_DHCP4_PACKET *Selected;   // the offer being requested
  EFI_DHCP4_PACKET *Candidate;  // an offer kept while the callback asks for more
  UINT32 CandidateFrom;         // and the address it came from
  EFI_EVENT Timer;              // one-shot: the wait after a message
  UINT32 RandomState;

  // UDP4 I/O.
  BOOLEAN UdpConfigured;
  UINT32 UdpStation;  // the station address the UDP4 child is configured with
  EFI_UDP4_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  LIST_ENTRY TxList;  // Dhcp4TxRecord
  DHCP4_STATISTICS Stats;
};

#define DHCP4_INSTANCE_FROM_PROTOCOL(Protocol) \
  CR(Protocol, Dhcp4Instance, Dhcp4Proto, DHCP4_INSTANCE_SIGNATURE)
#define DHCP4_SERVICE_FROM_BINDING(Binding) \
  CR(Binding, Dhcp4Service, ServiceBinding, DHCP4_SERVICE_SIGNATURE)

// ---- Dhcp4Impl.cpp: the members of EFI_DHCP4_PROTOCOL ----------------------------------------
extern const EFI_DHCP4_PROTOCOL mDhcp4ProtocolTemplate;

// Dhcp4FreeConfig: releases the arrays and options of a configuration copy made by
// Dhcp4CopyConfig and zeroes it.
VOID Dhcp4FreeConfig(EFI_DHCP4_CONFIG_DATA *Config);

// ---- Dhcp4Io.cpp: the client process over UDP4 -------------------------------------------------
// Every function here runs at TPL_CALLBACK (the caller raised it).

// Dhcp4StartProcess: begins the exchange for the active child's configuration: DISCOVER from
// Dhcp4Init, REQUEST for the configured address from Dhcp4InitReboot. Completion (whose event
// the caller stored in CompletionEvent) is signalled when it ends. EFI_SUCCESS (running), or the
// error of opening UDP4 or of the first message (nothing runs; the state is unchanged).
EFI_STATUS Dhcp4StartProcess(Dhcp4Service *Service);
// Dhcp4StartRenew: sends a REQUEST for the lease in force, to the server (renew) or broadcast
// (Rebind); Dhcp4Renewing or Dhcp4Rebinding until an answer or the tries end. EFI_SUCCESS or the
// error of opening UDP4 or of the message.
EFI_STATUS Dhcp4StartRenew(Dhcp4Service *Service, BOOLEAN Rebind);
// Dhcp4SendRelease: gives the lease back (RELEASE to the server) and forgets it (Dhcp4Init).
// EFI_SUCCESS or the error of opening UDP4 or of the message (the lease is forgotten anyway).
EFI_STATUS Dhcp4SendRelease(Dhcp4Service *Service);
// Dhcp4EndProcess: ends the running process with Result in State; signals the completion event
// when Signal is TRUE (else drops it; the wait event of a blocking call is signalled anyway).
// Nothing happens when no process runs.
VOID Dhcp4EndProcess(Dhcp4Service *Service, EFI_STATUS Result, EFI_DHCP4_STATE State,
                     BOOLEAN Signal);
// Dhcp4ForgetLease: clears the lease fields and frees the reply.
VOID Dhcp4ForgetLease(Dhcp4Service *Service);
// Dhcp4CloseUdp: resets the UDP4 child (aborting what it holds) and frees every transmit
// record.
VOID Dhcp4CloseUdp(Dhcp4Service *Service);
// Dhcp4InstallLease: takes Ack (the caller's no more) as the lease in force: addresses, times,
// Reply; state Dhcp4Bound.
VOID Dhcp4InstallLease(Dhcp4Service *Service, EFI_DHCP4_PACKET *Ack, UINT32 Server);
// Dhcp4BuildAck: an ACK carrying the lease fields of Service (mask, router, lease time, server
// identifier), or null when out of pool. The caller owns it.
EFI_DHCP4_PACKET *Dhcp4BuildAck(const Dhcp4Service *Service);
// Notify functions (context: the service).
VOID EFIAPI Dhcp4OnTimer(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Dhcp4OnReceive(EFI_EVENT Event, VOID *Context);
