// Delivery of received datagrams to the instances: every accepting instance of every
// Configured interface queues its own reference to the datagram, and queued datagrams are
// paired first in, first out with the receive tokens the instance's caller posted. A delivered
// datagram stays alive, described by an RxWrap, until the caller signals its RecycleSignal.
//
// Queuing and delivery run at TPL_CALLBACK; RecycleRxWrap runs at TPL_NOTIFY, so every change
// to an instance's Delivered list happens under its RecycleLock.
#pragma once

#include "Ip4Common.h"

// One delivered datagram. Owned by the instance's caller from delivery until it signals
// RxData.RecycleSignal; holds one reference to Packet, whose memory RxData describes.
struct RxWrap {
  LIST_ENTRY Link;          // in the instance's Delivered; self-linked once detached
  Ip4Instance *IpInstance;  // null once detached from a destroyed instance
  NetBuf *Packet;
  EFI_IP4_RECEIVE_DATA RxData;  // last: its FragmentTable extends the record
};

// Demultiplex: offers the datagram in Packet (header stripped; Head its host-order header,
// Options/OptionsLength its option bytes) to every instance of every Configured interface and
// delivers what can be delivered. Always consumes Packet (the queued references keep the data).
// EFI_SUCCESS, or EFI_NOT_FOUND when no instance accepted it.
EFI_STATUS Demultiplex(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet, UINT8 *Options,
                       UINT32 OptionsLength);

// InterfaceEnqueue: queues the datagram on every instance of Interface that accepts it, with
// the cast class as this interface sees it. Returns the number of instances that queued it.
// Packet stays the caller's.
UINTN InterfaceEnqueue(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet, UINT8 *Options,
                       UINT32 OptionsLength, Ip4Interface *Interface);

// InstanceAccepts: TRUE when the instance's receive filter (protocol, ICMP errors by their
// quoted protocol, broadcast, multicast groups, promiscuous) takes the datagram. Reads only.
BOOLEAN InstanceAccepts(Ip4Instance *Instance, EFI_IP4_HEADER *Head, NetBuf *Packet);

// InstanceEnqueue: queues a reference to the datagram on the instance's Received list, with
// its Life from ReceiveTimeout. A raw-data instance queues a private copy that begins with the
// full wire-order header and its options (a reassembled datagram's header describes the whole
// datagram), so that no packet another instance shares is changed. Packet stays the caller's.
// EFI_SUCCESS; EFI_NOT_STARTED (not configured); EFI_INVALID_PARAMETER (filtered out);
// EFI_OUT_OF_RESOURCES.
EFI_STATUS InstanceEnqueue(Ip4Instance *Instance, EFI_IP4_HEADER *Head, NetBuf *Packet);

// InstanceDeliver: pairs queued datagrams with posted receive tokens, oldest with oldest: each
// token gets an RxWrap's RxData (its header a private network-order copy for a non-raw
// instance), the datagram's status, and is signalled. EFI_SUCCESS, or EFI_OUT_OF_RESOURCES
// (the datagram stays queued, the token posted; a later call retries).
EFI_STATUS InstanceDeliver(Ip4Instance *Instance);

// InterfaceDeliver: InstanceDeliver for every instance on the interface, in list order.
VOID InterfaceDeliver(Ip4Service *Service, Ip4Interface *Interface);

// WrapRxData: a new RxWrap for Packet (taking over the caller's reference on success), with
// its RecycleSignal event; for a non-raw instance the packet's header (which must belong to
// Packet alone) is converted to network order in place and described. Null when memory or the
// event runs out (Packet stays the caller's, unchanged).
RxWrap *WrapRxData(Ip4Instance *Instance, NetBuf *Packet);

// RecycleRxWrap: notify function (TPL_NOTIFY) of a delivered datagram's RecycleSignal, Context
// the RxWrap: unlinks the wrap from its instance (when it still has one), releases the packet,
// closes the event and frees the wrap.
VOID EFIAPI RecycleRxWrap(EFI_EVENT Event, VOID *Context);

// Ip4InstanceAgeReceived: the queued-datagram half of one tick of AgePackets for Instance:
// every datagram with a Life counts down, and one that reaches 0 is dropped.
VOID Ip4InstanceAgeReceived(Ip4Instance *Instance);

// DetachDelivered: for an instance that is being destroyed: every wrap on its Delivered list
// is unlinked and forgets the instance, so that its caller may still recycle it safely after
// the instance record is freed (the wrap then frees itself and its packet).
VOID DetachDelivered(Ip4Instance *Instance);
