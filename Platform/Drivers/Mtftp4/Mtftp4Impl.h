// Records and internal operations of the MTFTP4 driver, shared by its sources.
#pragma once

#include "Library/NetLib.h"
#include "Mtftp4Driver.h"
#include "Mtftp4Option.h"
#include "Protocol/ServiceBinding.h"
#include "Protocol/Udp4.h"
#include "Runtime/Base.h"
#include "Runtime/UefiLib.h"

#define MTFTP4_SERVICE_SIGNATURE SIGNATURE_32('T', 'F', 'T', 'S')
#define MTFTP4_INSTANCE_SIGNATURE SIGNATURE_32('T', 'F', 'T', 'I')

struct Mtftp4Service;
struct Mtftp4Instance;

// Host-order value of an address in network order, and back.
inline UINT32 Mtftp4AddressToHost(const EFI_IPv4_ADDRESS &Address) {
  return ((UINT32)Address.Addr[0] << 24) | ((UINT32)Address.Addr[1] << 16) |
         ((UINT32)Address.Addr[2] << 8) | Address.Addr[3];
}
inline EFI_IPv4_ADDRESS Mtftp4AddressFromHost(UINT32 Value) {
  return {{(UINT8)(Value >> 24), (UINT8)(Value >> 16), (UINT8)(Value >> 8), (UINT8)Value}};
}

enum class Mtftp4Operation : UINT32 { None = 0, GetInfo = 1, ReadFile = 2 };

// One datagram handed to the UDP4 child. Allocated with its Length packet bytes after the
// record; on the instance's TxPending list until the UDP4 token completes, when its notify
// frees it (or the instance frees it when the child goes).
struct Mtftp4TxWrap {
  LIST_ENTRY Link;
  Mtftp4Instance *Instance;
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_SESSION_DATA Session;
  EFI_IPv4_ADDRESS Gateway;
  EFI_UDP4_TRANSMIT_DATA TxData;
  UINT32 Length;
};

// The transfer that runs on an instance (Operation not None). Token is the consumer's (ReadFile)
// or InfoToken (GetInfo); it stays the consumer's, the instance only writes Status and
// BufferSize and signals Event. LastPacket is what a time-out sends again. InfoPacket survives
// the end of the transfer until GetInfo hands it over.
struct Mtftp4Transfer {
  Mtftp4Operation Operation;
  UINT32 Generation;  // changes with every transfer: callbacks check it
  EFI_MTFTP4_TOKEN *Token;
  EFI_EVENT WaitEvent;  // signalled at the end for a caller that waits (else null)
  UINT32 ServerIp;      // host order
  UINT16 ServerPort;    // the request's port, then the server's transfer identifier
  BOOLEAN TidKnown;
  UINT32 Gateway;  // next hop for every packet (0: the routes)
  UINT16 TryCount;
  UINT16 Timeout;              // seconds
  UINT16 SendCount;            // sends of LastPacket so far
  MTFTP4_REQUESTED Requested;  // the options asked for
  BOOLEAN OackSeen;
  UINT32 BlockSize;
  UINT64 NextBlock;  // the next DATA block wanted, counted from 1 without roll-over
  UINT64 Received;   // data bytes taken
  BOOLEAN SizeKnown;
  UINT64 AnnouncedSize;  // the tsize the server acknowledged
  UINT8 LastPacket[MTFTP4_MAX_REQUEST_LENGTH];
  UINT32 LastPacketLength;
  BOOLEAN LastIsRequest;
  EFI_MTFTP4_PACKET *InfoPacket;  // GetInfo: the OACK or ERROR, pool handed to the caller
  UINT32 InfoLength;
};

// One EFI_MTFTP4_PROTOCOL child. Owned by its child handle: made by CreateChild, freed by
// DestroyChild (or, when a member is still waiting on it or a callback runs, by the last of
// them to return: Holds counts those). It owns its UDP4 child, the timer, the receive token's
// event and every Mtftp4TxWrap on TxPending.
struct Mtftp4Instance {
  UINT32 Signature;
  EFI_MTFTP4_PROTOCOL Mtftp4Proto;  // installed on Handle
  EFI_HANDLE Handle;
  Mtftp4Service *Service;
  LIST_ENTRY Link;  // in the service's Children
  EFI_HANDLE UdpChildHandle;
  EFI_UDP4_PROTOCOL *Udp;  // opened by driver (controller: the NIC) and by child controller
  BOOLEAN Configured;
  BOOLEAN Destroyed;              // DestroyChild has run
  UINTN Holds;                    // members waiting and callbacks running on this instance
  EFI_MTFTP4_CONFIG_DATA Config;  // in force; TryCount and TimeoutValue never 0
  Mtftp4Transfer Transfer;
  UINT32 NextGeneration;
  EFI_MTFTP4_TOKEN InfoToken;
  EFI_EVENT Timer;  // one shot, armed at every send
  EFI_UDP4_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  LIST_ENTRY TxPending;
  MTFTP4_STATISTICS Stats;
};

// One per controller. Allocated zero-filled by Start and freed by Stop (or Start's rollback).
// It owns its UDP4 child; instances are owned by their child handles and only listed here.
struct Mtftp4Service {
  UINT32 Signature;
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;  // installed on Controller
  EFI_HANDLE Image;
  EFI_HANDLE Controller;
  EFI_HANDLE UdpChildHandle;
  EFI_UDP4_PROTOCOL *Udp;  // opened by driver on UdpChildHandle
  LIST_ENTRY Children;
  UINTN ChildCount;
  BOOLEAN Destroying;
};

#define MTFTP4_INSTANCE_FROM_PROTOCOL(Protocol) \
  CR(Protocol, Mtftp4Instance, Mtftp4Proto, MTFTP4_INSTANCE_SIGNATURE)
#define MTFTP4_SERVICE_FROM_BINDING(Binding) \
  CR(Binding, Mtftp4Service, ServiceBinding, MTFTP4_SERVICE_SIGNATURE)

// ---- Mtftp4Main.cpp: the members of EFI_MTFTP4_PROTOCOL ------------------------------------
extern const EFI_MTFTP4_PROTOCOL mMtftp4ProtocolTemplate;

// ---- Mtftp4Driver.cpp ----------------------------------------------------------------------
// Mtftp4Hold / Mtftp4Unhold: bracket code that keeps using Instance across a wait or a consumer
// callback. Mtftp4Unhold frees an instance that DestroyChild left to it (the pointer is invalid
// afterwards when it returns TRUE).
VOID Mtftp4Hold(Mtftp4Instance *Instance);
BOOLEAN Mtftp4Unhold(Mtftp4Instance *Instance);

// ---- Mtftp4Transfer.cpp: the transfer engine ------------------------------------------------
// Everything here runs at TPL_CALLBACK (the caller raised it).

// Mtftp4StartTransfer: starts Operation for Token (checked by the caller; its Status is
// EFI_NOT_READY while the transfer runs) with the options in Requested (checked), the request
// packet Request of RequestLength bytes (at most MTFTP4_MAX_REQUEST_LENGTH; the caller's, copied)
// and the override data Override (may be null). WaitEvent (may be null) is signalled at the end
// instead of the token's event. EFI_SUCCESS (the transfer runs; the token is the instance's
// until it ends), EFI_NO_MAPPING (the default address is not known yet), EFI_OUT_OF_RESOURCES,
// or the failing UDP4 call's status (also in the token's Status); on an error nothing is left
// running.
EFI_STATUS Mtftp4StartTransfer(Mtftp4Instance *Instance, Mtftp4Operation Operation,
                               EFI_MTFTP4_TOKEN *Token, const MTFTP4_REQUESTED *Requested,
                               const UINT8 *Request, UINT32 RequestLength,
                               const EFI_MTFTP4_OVERRIDE_DATA *Override, EFI_EVENT WaitEvent);
// Mtftp4FinishTransfer: ends the running transfer with Status: the timer stopped, the UDP4
// child reset, the token's Status set and its event (or the wait event) signalled. Nothing
// happens when no transfer runs.
VOID Mtftp4FinishTransfer(Mtftp4Instance *Instance, EFI_STATUS Status);
// Mtftp4WaitTransfer: waits at the caller's TPL (Guard, raised to TPL_CALLBACK, is given up
// for the wait and taken again) until the transfer of generation Generation has ended. A wait
// that fails ends the transfer with the wait's status.
VOID Mtftp4WaitTransfer(Mtftp4Instance *Instance, UINT32 Generation, EFI_EVENT WaitEvent,
                        TplGuard &Guard);
// Mtftp4ReleaseTxPending: closes and frees every transmit record still held (after the UDP4
// child was reset or destroyed, when no completion can come any more).
VOID Mtftp4ReleaseTxPending(Mtftp4Instance *Instance);
// Notify functions (context: the instance).
VOID EFIAPI Mtftp4OnReceive(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Mtftp4OnTimeout(EFI_EVENT Event, VOID *Context);
