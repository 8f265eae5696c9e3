// Records and internal operations of the managed network driver, shared by its sources.
#pragma once

#include "MnpDriver.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/ServiceBinding.h"
#include "Protocol/SimpleNetwork.h"
#include "Runtime/Base.h"

#define MNP_SERVICE_SIGNATURE SIGNATURE_32('M', 'N', 'P', 'S')
#define MNP_CHILD_SIGNATURE SIGNATURE_32('M', 'N', 'P', 'C')

inline constexpr UINT32 MNP_ETHER_HEADER_SIZE = 14;

// The configuration of a child before its first Configure and after a reset (UEFI defaults).
inline constexpr EFI_MANAGED_NETWORK_CONFIG_DATA MnpDefaultConfig = {
    10000000, 10000000, 0, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE, FALSE};

struct MNP_SERVICE;
struct MNP_CHILD;

// One frame read from the interface. Every child that accepts the frame gets its own
// MNP_RX_WRAP pointing into Data; RefCnt counts those wraps. The buffer goes back to the
// service's free list when the last wrap is recycled or dropped.
struct MNP_RX_BUFFER {
  LIST_ENTRY Link;  // in MNP_SERVICE::FreeBuffers while unused
  MNP_SERVICE *Service;
  INTN RefCnt;
  UINT32 Length;    // bytes of the frame in Data
  UINT8 *Data;      // Service->BufferSize bytes, in the same allocation
};

// One frame as one child sees it: queued in RxQueue until a token takes it, then in Delivered
// until the consumer signals RecycleEvent (or the child is reset or destroyed).
struct MNP_RX_WRAP {
  LIST_ENTRY Link;
  MNP_CHILD *Child;
  MNP_RX_BUFFER *Buffer;
  UINT64 TimeoutLeft;  // 100 ns units while queued; 0 = no time-out
  EFI_MANAGED_NETWORK_RECEIVE_DATA RxData;
};

// A posted receive token (the token itself is the consumer's).
struct MNP_TOKEN_ENTRY {
  LIST_ENTRY Link;  // in MNP_CHILD::RxTokens
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
};

// One transmitted frame. It is lent to the interface until GetStatus returns Frame; the token
// (consumer's) is completed then, or earlier by Cancel, after which Token is null. Records of
// frames that never reached the interface (media absent) have InSnp FALSE and complete at the
// next poll with Status.
struct MNP_TX_BUFFER {
  LIST_ENTRY Link;  // in MNP_SERVICE::TxBuffers
  MNP_CHILD *Child; // null once Token is null
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token;
  EFI_STATUS Status;
  BOOLEAN InSnp;
  UINT32 Length;
  UINT8 *Frame;     // in the same allocation
};

// A multicast address joined by at least one child; RefCnt counts the children.
struct MNP_GROUP {
  LIST_ENTRY Link;  // in MNP_SERVICE::Groups
  EFI_MAC_ADDRESS Address;
  UINTN RefCnt;
};

// A child's membership in one MNP_GROUP.
struct MNP_GROUP_REF {
  LIST_ENTRY Link;  // in MNP_CHILD::Groups
  MNP_GROUP *Group;
};

struct MNP_CHILD {
  UINT32 Signature;
  LIST_ENTRY Link;  // in MNP_SERVICE::Children
  MNP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_MANAGED_NETWORK_PROTOCOL Mnp;
  EFI_MANAGED_NETWORK_CONFIG_DATA ConfigData;
  BOOLEAN Configured;
  BOOLEAN Destroyed;  // DestroyChild has started; a second call returns at once
  LIST_ENTRY RxTokens;   // MNP_TOKEN_ENTRY, oldest first
  LIST_ENTRY RxQueue;    // MNP_RX_WRAP waiting for a token, oldest first
  UINT32 RxQueueLength;
  LIST_ENTRY Delivered;  // MNP_RX_WRAP held by the consumer
  LIST_ENTRY Groups;     // MNP_GROUP_REF
  MNP_STATISTICS Stats;  // the child half; the interface half is filled on request
};

struct MNP_SERVICE {
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;  // the driver binding handle
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  BOOLEAN SnpStarted;      // MNP moved the interface out of the stopped state
  BOOLEAN SnpInitialized;  // MNP initialized the interface
  LIST_ENTRY Children;     // MNP_CHILD
  UINTN ChildCount;
  EFI_EVENT PollTimer;
  BOOLEAN Polling;         // a poll is running (no nested polls)
  UINT32 BufferSize;       // media header + MaxPacketSize
  LIST_ENTRY FreeBuffers;  // MNP_RX_BUFFER
  UINT32 BufferCount;      // buffers allocated (free and in use)
  LIST_ENTRY TxBuffers;    // MNP_TX_BUFFER
  LIST_ENTRY Groups;       // MNP_GROUP
  UINTN GroupCount;
  MNP_STATISTICS Stats;    // the interface half
};

#define MNP_CHILD_FROM_PROTOCOL(Protocol) CR(Protocol, MNP_CHILD, Mnp, MNP_CHILD_SIGNATURE)
#define MNP_SERVICE_FROM_BINDING(Binding) \
  CR(Binding, MNP_SERVICE, ServiceBinding, MNP_SERVICE_SIGNATURE)

// Raises the TPL to Tpl, or leaves it when it is already higher; returns the level to restore.
EFI_TPL MnpRaiseTpl(EFI_TPL Tpl);

// ---- MnpConfig.cpp ---------------------------------------------------------------------
// The protocol members of a child (installed by CreateChild). Every member answers
// EFI_INVALID_PARAMETER for a null This; the records it is given stay the caller's.

// Copies the configuration (the defaults before Configure) and the interface mode into the
// caller's records (either may be null); an unset broadcast address in the mode is reported as
// MnpBroadcastAddress gives it. EFI_SUCCESS, or EFI_NOT_STARTED before Configure (the records
// are filled all the same).
EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// Copies MnpConfigData and reprograms the interface filters; null resets the child (its tokens
// complete with EFI_ABORTED, its queue and groups go). Posted tokens survive a
// reconfiguration; FlushQueuesOnReset drops queued frames. EFI_SUCCESS, EFI_INVALID_PARAMETER
// (ProtocolTypeFilter 1..1499), EFI_DEVICE_ERROR (the interface refused the filters).
EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This,
                               const EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
// The multicast MAC of an IPv4 (01-00-5E + low 23 bits) or IPv6 (33-33 + low 32 bits) group.
// EFI_SUCCESS, EFI_INVALID_PARAMETER (null pointer, not a multicast address), EFI_NOT_STARTED.
EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN Ipv6Flag,
                                  const EFI_IP_ADDRESS *IpAddress, EFI_MAC_ADDRESS *MacAddress);
// Joins or leaves a multicast group (FALSE with null: every group). EFI_SUCCESS,
// EFI_INVALID_PARAMETER (join without an address, address without the group bit),
// EFI_NOT_STARTED, EFI_ALREADY_STARTED (joined), EFI_NOT_FOUND (not joined),
// EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR (the interface refused the filters).
EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *This, BOOLEAN JoinFlag,
                            const EFI_MAC_ADDRESS *MacAddress);
// The interface's broadcast address. Some interfaces leave it unset in their mode (all zero);
// on Ethernet (IfType 1) it is then the all-ones address. Takes the mode (owned by the
// interface); returns a copy.
EFI_MAC_ADDRESS MnpBroadcastAddress(const EFI_SIMPLE_NETWORK_MODE *Mode);
// Programs the interface's receive filters with what the configured children want. Returns
// ReceiveFilters' status (EFI_SUCCESS when nothing had to change or the interface offers no
// filter settings, ReceiveFilterMask 0).
EFI_STATUS MnpApplyReceiveFilters(MNP_SERVICE *Service);
// Returns Child to the unconfigured state: aborts its posted receive and transmit tokens
// (completed with EFI_ABORTED inside the caller's TPL_NOTIFY section), drops its queue and
// leaves its groups. Delivered frames stay valid until recycled. Caller raised to TPL_NOTIFY.
VOID MnpResetChild(MNP_CHILD *Child);

// ---- MnpIo.cpp ---------------------------------------------------------------------------
// Tokens are the caller's; MNP holds a posted token until it signals its Event.

// Copies the frame described by Token->Packet.TxData (the fragments are not kept) and hands it
// to the interface; the token completes at a later poll (EFI_SUCCESS, or EFI_NO_MEDIA while
// media is absent). EFI_SUCCESS, EFI_INVALID_PARAMETER (null token, event or data, no or empty
// fragments, lengths that do not add up, a header that breaks the rules, data above
// MaxPacketSize), EFI_NOT_STARTED, EFI_ACCESS_DENIED (token already pending),
// EFI_OUT_OF_RESOURCES, EFI_NOT_READY (the interface's transmit queue stays full),
// EFI_DEVICE_ERROR.
EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This,
                              EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Posts a receive token; a queued frame completes it at once. The RxData handed out belongs to
// MNP and stays valid until the caller signals its RecycleEvent. EFI_SUCCESS,
// EFI_INVALID_PARAMETER (null token or event), EFI_NOT_STARTED, EFI_ACCESS_DENIED (token
// already posted), EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *This,
                             EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Completes Token (null: every token of the child) with EFI_ABORTED and dispatches the
// deferred procedures before returning. EFI_SUCCESS, EFI_NOT_STARTED, EFI_NOT_FOUND.
EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *This,
                            EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// Polls the interface now and dispatches the deferred procedures. EFI_SUCCESS (a frame came
// in or a transmit completed), EFI_NOT_READY (nothing happened), EFI_NOT_STARTED.
EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This);
// Notify function of the service's periodic timer (context: the service).
VOID EFIAPI MnpPollTimerNotify(EFI_EVENT Event, VOID *Context);
// One poll of the interface (see MnpDriver.h). Caller at TPL_CALLBACK or below; signals
// tokens at TPL_NOTIFY but does not dispatch deferred procedures. Returns TRUE when a frame
// was received or a transmit completed.
BOOLEAN MnpServicePoll(MNP_SERVICE *Service);
// Aborts (EFI_ABORTED) every posted receive token of Child and every transmit token of Child
// still pending. Caller at TPL_NOTIFY.
VOID MnpAbortChildTokens(MNP_CHILD *Child);
// Drops every frame queued for Child (counted in RxDroppedFlush). Caller at TPL_NOTIFY.
VOID MnpFlushRxQueue(MNP_CHILD *Child);
// Releases every frame Child delivered and the consumer has not recycled: closes their
// recycle events and frees them (used when the child goes away).
VOID MnpReleaseDelivered(MNP_CHILD *Child);
// Takes back every transmit buffer from the interface and frees every transmit record of the
// service (their tokens must already be completed). Used when the service goes away.
VOID MnpReleaseTxBuffers(MNP_SERVICE *Service);
// Frees the free receive buffers of the service.
VOID MnpReleaseFreeBuffers(MNP_SERVICE *Service);
// Hands queued frames of Child to its posted tokens. Caller at TPL_NOTIFY.
VOID MnpDeliverQueued(MNP_CHILD *Child);
