// Records and internal operations of the ARP driver, shared by its sources.
#pragma once

#include "ArpDriver.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/Base.h"

#define ARP_SERVICE_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'S')
#define ARP_INSTANCE_SIGNATURE SIGNATURE_32('A', 'R', 'P', 'I')

inline constexpr UINT16 ARP_ETHER_TYPE = 0x0806;
inline constexpr UINT16 ARP_IPV4_TYPE = 0x0800;
inline constexpr UINT16 ARP_HW_TYPE_ETHERNET = 1;
inline constexpr UINT16 ARP_OPCODE_REQUEST = 1;
inline constexpr UINT16 ARP_OPCODE_REPLY = 2;
inline constexpr UINT8 ARP_IPV4_LENGTH = 4;
inline constexpr UINT32 ARP_MAX_HW_LENGTH = 16;
// Fixed part of the packet (RFC 826): hardware type, protocol type, both lengths, opcode.
inline constexpr UINT32 ARP_HEAD_SIZE = 8;
inline constexpr UINT32 ARP_MAX_PACKET = ARP_HEAD_SIZE + 2 * (ARP_MAX_HW_LENGTH + ARP_IPV4_LENGTH);

struct ARP_SERVICE;
struct ARP_INSTANCE;

// One caller waiting for a pending request: its event and the buffer it gave.
struct ARP_WAITER {
  LIST_ENTRY Link;  // in ARP_CACHE_ENTRY::Waiters
  ARP_INSTANCE *Instance;
  EFI_EVENT Event;
  VOID *HwAddress;  // the caller's; written (or zeroed) just before Event is signalled
};

// A resolved, denied or pending entry of the service's cache. Instance is the child that made
// the entry (Add, a learned sender, its own request); the entry goes when that child is reset.
struct ARP_CACHE_ENTRY {
  LIST_ENTRY Link;  // in PendingList, ResolvedList or DeniedList
  ARP_INSTANCE *Instance;
  BOOLEAN HasSw;
  BOOLEAN HasHw;
  BOOLEAN Static;        // made by Add with a time-out of 0: never ages, never learned over
  UINT8 SwAddress[ARP_IPV4_LENGTH];
  EFI_MAC_ADDRESS HwAddress;
  UINT64 Life;           // initial life, 100 ns; 0 = permanent
  UINT64 LifeLeft;
  // Pending entries only.
  UINT32 RetriesLeft;
  UINT64 RetryInterval;
  UINT64 RetryLeft;      // time to the next request
  LIST_ENTRY Waiters;    // ARP_WAITER
};

// One packet handed to MNP, freed when MNP completes it.
struct ARP_TX {
  LIST_ENTRY Link;  // in ARP_SERVICE::TxList
  ARP_SERVICE *Service;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  EFI_MAC_ADDRESS Destination;
  UINT8 Packet[ARP_MAX_PACKET];
};

struct ARP_INSTANCE {
  UINT32 Signature;
  LIST_ENTRY Link;  // in ARP_SERVICE::Children
  ARP_SERVICE *Service;
  EFI_HANDLE Handle;
  EFI_ARP_PROTOCOL Arp;
  BOOLEAN Configured;
  BOOLEAN Destroyed;     // DestroyChild has started
  UINT8 StationAddress[ARP_IPV4_LENGTH];
  UINT64 EntryTimeOut;   // effective values (defaults applied), 100 ns
  UINT32 RetryCount;
  UINT64 RetryTimeOut;
};

struct ARP_SERVICE {
  UINT32 Signature;
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;  // the driver binding handle
  EFI_SERVICE_BINDING_PROTOCOL ServiceBinding;
  EFI_HANDLE MnpChildHandle;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_SIMPLE_NETWORK_MODE SnpMode;  // read when the service was made
  LIST_ENTRY Children;              // ARP_INSTANCE
  UINTN ChildCount;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN RxToken;
  BOOLEAN RxPosted;
  BOOLEAN Destroying;
  LIST_ENTRY TxList;        // ARP_TX
  LIST_ENTRY PendingList;   // ARP_CACHE_ENTRY waiting for an answer
  LIST_ENTRY ResolvedList;  // ARP_CACHE_ENTRY, most recent first
  LIST_ENTRY DeniedList;    // ARP_CACHE_ENTRY
  EFI_EVENT Timer;
  ARP_STATISTICS Stats;
};

#define ARP_INSTANCE_FROM_PROTOCOL(Protocol) \
  CR(Protocol, ARP_INSTANCE, Arp, ARP_INSTANCE_SIGNATURE)
#define ARP_SERVICE_FROM_BINDING(Binding) \
  CR(Binding, ARP_SERVICE, ServiceBinding, ARP_SERVICE_SIGNATURE)

// Raises the TPL to Tpl, or leaves it when it is already higher; returns the level to restore.
EFI_TPL ArpRaiseTpl(EFI_TPL Tpl);

// ---- ArpProtocol.cpp: the members of EFI_ARP_PROTOCOL ----------------------------------------
// Every member answers EFI_INVALID_PARAMETER for a null This, and every member but Configure
// EFI_NOT_STARTED before the child is configured. Addresses passed in stay the caller's.

// Sets the station address and timing (zeros take the ARP_DEFAULT_* values); null resets the
// child (ArpDetachInstance). EFI_SUCCESS, EFI_INVALID_PARAMETER (no station address, length 0,
// a type below 0x0600, an IPv4 length other than 4), EFI_UNSUPPORTED (a type other than
// 0x0800), EFI_ACCESS_DENIED (configured with another station address).
EFI_STATUS EFIAPI ArpConfigure(EFI_ARP_PROTOCOL *This, const EFI_ARP_CONFIG_DATA *ConfigData);
// Adds a resolved entry (both addresses) or a deny entry (either address); TimeoutValue 0 makes
// it static. A pending request for the address is answered. EFI_SUCCESS,
// EFI_INVALID_PARAMETER (missing addresses), EFI_ACCESS_DENIED (an entry exists and Overwrite
// is FALSE), EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI ArpAdd(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag, const VOID *TargetSwAddress,
                         const VOID *TargetHwAddress, UINT32 TimeoutValue, BOOLEAN Overwrite);
// Lists the resolved and denied entries matching AddressBuffer (null: all). *Entries, when
// asked for, is a new pool buffer the caller frees with FreePool. EFI_SUCCESS,
// EFI_INVALID_PARAMETER (no EntryLength and no EntryCount without Refresh), EFI_NOT_FOUND,
// EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI ArpFind(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress, const VOID *AddressBuffer,
                          UINT32 *EntryLength, UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries,
                          BOOLEAN Refresh);
// Removes the matching resolved and denied entries (null: all). EFI_SUCCESS, EFI_NOT_FOUND.
EFI_STATUS EFIAPI ArpDelete(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress,
                            const VOID *AddressBuffer);
// Removes every entry that is not static. EFI_SUCCESS, EFI_NOT_FOUND (nothing to remove).
EFI_STATUS EFIAPI ArpFlush(EFI_ARP_PROTOCOL *This);
// See ArpDriver.h. EFI_SUCCESS (TargetHwAddress written), EFI_NOT_READY (resolution runs;
// TargetHwAddress must stay valid until ResolvedEvent is signalled, and is not written when no
// event is given), EFI_INVALID_PARAMETER (null TargetHwAddress), EFI_ACCESS_DENIED (denied
// address), EFI_OUT_OF_RESOURCES, or McastIpToMac's error for a multicast target.
EFI_STATUS EFIAPI ArpRequest(EFI_ARP_PROTOCOL *This, const VOID *TargetSwAddress,
                             EFI_EVENT ResolvedEvent, VOID *TargetHwAddress);
// Finishes this child's waits for TargetSwAddress (null: any) with ResolvedEvent (null: any)
// with a zeroed address; a request nobody waits for stops. Deferred procedures run before it
// returns. EFI_SUCCESS, EFI_NOT_FOUND.
EFI_STATUS EFIAPI ArpCancel(EFI_ARP_PROTOCOL *This, const VOID *TargetSwAddress,
                            EFI_EVENT ResolvedEvent);

// ---- ArpCache.cpp: cache, wire and timer ---------------------------------------------------
// Every function here runs with the TPL at TPL_NOTIFY (the caller raised it), so waiters'
// notify functions run when the caller lowers it again.

// The entry of List whose protocol address is SwAddress (4 bytes), or null.
ARP_CACHE_ENTRY *ArpFindBySw(LIST_ENTRY *List, const UINT8 *SwAddress);
// TRUE when SwAddress (may be null) or HwAddress (may be null) is on the deny list.
BOOLEAN ArpIsDenied(ARP_SERVICE *Service, const UINT8 *SwAddress, const UINT8 *HwAddress);
// A new cache entry (not on a list) made by Instance; null when out of pool.
ARP_CACHE_ENTRY *ArpNewEntry(ARP_INSTANCE *Instance);
// Unlinks Entry and frees it; its waiters (pending entries) are signalled with a zeroed buffer.
VOID ArpRemoveEntry(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry);
// Resolves a pending Entry with HwAddress: every waiter's buffer is filled and its event
// signalled, and the entry moves to the resolved list (life from the requesting child).
VOID ArpCompletePending(ARP_SERVICE *Service, ARP_CACHE_ENTRY *Entry, const UINT8 *HwAddress);
// Writes HwAddress (null: zeros) to the waiter's buffer, signals its event and frees it. The
// waiter must be unlinked.
VOID ArpFinishWaiter(ARP_SERVICE *Service, ARP_WAITER *Waiter, const UINT8 *HwAddress);
// Broadcasts a request for TargetSw (4 bytes) from Instance's station address.
EFI_STATUS ArpSendRequest(ARP_SERVICE *Service, const ARP_INSTANCE *Instance,
                          const UINT8 *TargetSw);
// Detaches Instance from the cache: its waiters are finished (zeroed), entries it made are
// removed and pending requests it started pass to another configured child (or fail).
VOID ArpDetachInstance(ARP_SERVICE *Service, ARP_INSTANCE *Instance);
// Notify functions (context: the service).
VOID EFIAPI ArpTimerNotify(EFI_EVENT Event, VOID *Context);
VOID EFIAPI ArpRxNotify(EFI_EVENT Event, VOID *Context);
// Posts the service's receive on MNP. EFI_SUCCESS or Receive's error.
EFI_STATUS ArpPostReceive(ARP_SERVICE *Service);
// Frees the service's cache entries and transmit records (teardown; MNP tokens already
// cancelled).
VOID ArpReleaseCache(ARP_SERVICE *Service);
