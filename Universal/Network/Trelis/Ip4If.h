// The link interface: one IPv4 address (with its subnet) on the link of a service.
//
// An Ip4Interface sends IPv4 packets as EtherType 0x0800 frames through the service's MNP,
// resolves unicast next hops through an ARP child of its own (frames wait per next hop while
// resolution is pending) and keeps at most one MNP receive posted, handing each frame to a
// callback as a NetBuf that points into MNP's buffer.
//
// MNP and ARP signal their events at TPL_NOTIFY; the notify functions only queue the real work
// (send completion, resolution, reception) as deferred procedures at TPL_CALLBACK.
#pragma once

#include "Ip4Common.h"

struct LinkTxToken;
struct LinkRxToken;
struct ArpQue;

// One IPv4 address on the link. RefCnt counts its users: the service for the default interface,
// and every instance configured on it. The interface owns its ARP child, its ArpQue records, its
// posted LinkRxToken and every LinkTxToken until that token's callback has run.
struct Ip4Interface {
  UINT32 Signature;
  LIST_ENTRY Link;              // in the service's Interfaces (self-linked until inserted)
  INTN RefCnt;
  UINT32 Address;               // host order; 0 until set
  UINT32 SubnetMask;
  UINT32 SubnetBroadcast;       // Address | ~SubnetMask
  UINT32 NetBroadcast;          // Address | ~mask(min(prefix, 8 * class))
  BOOLEAN Configured;           // an address (even 0) has been set
  EFI_HANDLE Controller;        // the NIC
  EFI_HANDLE Image;             // the driver binding handle
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;  // the service's, not owned
  EFI_ARP_PROTOCOL *Arp;        // null while there is no ARP child (or it is not open)
  EFI_HANDLE ArpHandle;         // the ARP child made for this interface
  LIST_ENTRY ArpQues;           // ArpQue records waiting for resolution
  LIST_ENTRY SentFrames;        // LinkTxToken records handed to MNP, not yet completed
  LinkRxToken *PendingReceive;       // the posted MNP receive, or null
  EFI_MAC_ADDRESS Mac;          // CurrentAddress of the SNP mode
  EFI_MAC_ADDRESS BroadcastMac; // BroadcastAddress of the SNP mode
  UINT32 HwAddressSize;
  LIST_ENTRY IpInstances;       // instances bound to this interface
  BOOLEAN PromiscuousWanted;    // some instance on it accepts promiscuous traffic
};

// One outgoing frame. Packet stays the sender's and is handed back through CallBack, which runs
// exactly once (completion, failed resolution or cancel); then the token is freed.
struct LinkTxToken {
  UINT32 Signature;
  LIST_ENTRY Link;              // in an ArpQue's Frames, or in the interface's SentFrames
  Ip4Interface *Interface;
  Ip4Instance *IpInstance;      // null for the service's own frames
  Ip4FrameCallback CallBack;
  NetBuf *Packet;
  VOID *Context;
  EFI_MAC_ADDRESS DstMac;       // all zero until known
  EFI_MAC_ADDRESS SrcMac;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA MnpTxData;  // last: its FragmentTable extends the record
};

// The posted receive. Lives until its completion reports an error (freed at once) or until the
// packet made from it dies (freed on recycle).
struct LinkRxToken {
  UINT32 Signature;
  Ip4Interface *Interface;
  Ip4Instance *IpInstance;
  Ip4FrameCallback CallBack;
  VOID *Context;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN MnpToken;
};

// Frames waiting for one next hop; ends when OnResolved fires (resolved, failed or cancelled).
struct ArpQue {
  UINT32 Signature;
  LIST_ENTRY Link;              // in the interface's ArpQues
  LIST_ENTRY Frames;            // waiting LinkTxToken records, first sent first
  Ip4Interface *Interface;
  EFI_EVENT OnResolved;
  UINT32 Address;               // next hop, network order (the bytes ARP reads)
  EFI_MAC_ADDRESS Mac;          // filled by ARP; all zero means not resolved
};

// Decides whether Ip4InterfaceCancelFrames finishes a frame.
typedef BOOLEAN (*Ip4FrameMatcher)(LinkTxToken *Frame, VOID *Context);

// Ip4InterfaceCreate: a new unconfigured interface (RefCnt 1, no address, no ARP child) on Mnp,
// with the link addresses read from Mnp's mode. Null for a null Mnp, exhausted memory or a
// failing GetModeData. The caller owns the reference and drops it with Ip4InterfaceFree.
Ip4Interface *Ip4InterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller,
                                 EFI_HANDLE Image);

// Ip4InterfaceSetAddress: gives the interface Address/SubnetMask (host order; a class A-C
// address or 0 and a contiguous mask), replacing any ARP child by a new one configured with the
// address (none for address 0). EFI_SUCCESS (Configured is then TRUE), or the status of the ARP
// child's creation, open or Configure (no ARP child remains; Configured keeps its value).
EFI_STATUS Ip4InterfaceSetAddress(Ip4Interface *Interface, UINT32 Address, UINT32 SubnetMask);

// Ip4InterfaceSend: sends Packet to the host-order NextHop on a Configured interface: the
// broadcast MAC for 255.255.255.255, the mapped MAC for a multicast next hop, otherwise the MAC
// from ARP (the frame waits while resolution is pending). EFI_SUCCESS: CallBack(IpInstance,
// Packet, status, 0, Context) runs exactly once later, at TPL_CALLBACK, and hands Packet back.
// Errors (no callback, Packet stays the caller's): EFI_OUT_OF_RESOURCES, EFI_NO_MAPPING (unicast
// without ARP child), the status of the multicast mapping, of ARP Request or of MNP Transmit.
EFI_STATUS Ip4InterfaceSend(Ip4Interface *Interface, Ip4Instance *IpInstance, NetBuf *Packet,
                            UINT32 NextHop, Ip4FrameCallback CallBack, VOID *Context);

// Ip4InterfaceCancelFrames: finishes with IoStatus every waiting frame that Matcher accepts (all
// when Matcher is null), cancelling the ARP request of a queue left empty, and asks MNP to
// cancel every accepted frame already handed to it (MNP completes those, normally with
// EFI_ABORTED, before Cancel returns).
VOID Ip4InterfaceCancelFrames(Ip4Interface *Interface, EFI_STATUS IoStatus,
                              Ip4FrameMatcher Matcher, VOID *Context);

// Ip4InterfaceReceive: posts the interface's one MNP receive. Each frame (or error) is handed to
// CallBack(IpInstance, Packet or null, status, link flags, Context) at TPL_CALLBACK; the
// callback owns the packet, whose release returns MNP's buffer. The receive is not re-posted:
// the consumer calls this again when it has taken the frame. EFI_SUCCESS, EFI_ALREADY_STARTED
// (one is posted), EFI_OUT_OF_RESOURCES, or MNP Receive's error.
EFI_STATUS Ip4InterfaceReceive(Ip4Interface *Interface, Ip4Instance *IpInstance,
                               Ip4FrameCallback CallBack, VOID *Context);

// Ip4InterfaceCancelReceive: cancels the posted receive, if any; its callback then sees the
// cancellation status with a null packet.
VOID Ip4InterfaceCancelReceive(Ip4Interface *Interface);

// Ip4InterfaceFree: cancels IpInstance's frames (EFI_ABORTED) and drops one reference. The last
// reference also cancels the service's own frames and the receive, closes and destroys the ARP
// child, unlinks the interface from the service and frees it. Always EFI_SUCCESS.
EFI_STATUS Ip4InterfaceFree(Ip4Interface *Interface, Ip4Instance *IpInstance);

// Matchers for Ip4InterfaceCancelFrames: the frame's sender is Context (null: the service's own
// frames) / the frame's Packet or Context is Context (every fragment of one packet).
BOOLEAN Ip4FrameMatchesInstance(LinkTxToken *Frame, VOID *Context);
BOOLEAN Ip4FrameMatchesPacket(LinkTxToken *Frame, VOID *Context);

// Ip4ReleaseSentPacket: a send callback that only releases Packet, whatever the status.
VOID Ip4ReleaseSentPacket(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus,
                          UINT32 LinkFlag, VOID *Context);
