// Helpers shared by the network drivers: a pointer-keyed map with pooled items, two list
// primitives, service-binding children, the controller and MAC address behind a handle, IPv4
// address classes and masks, a random seed, a list walker for Stop and the default unload.
// The packet buffer comes with it (Library/NetBuffer.h).
//
// Addresses and masks passed to the address helpers are 32-bit values in host order (first
// octet in the most significant byte).
#pragma once

#include "Library/NetBuffer.h"
#include "Protocol/SimpleNetwork.h"
#include "Runtime/Base.h"
#include "Uefi/UefiSpec.h"

// ---- Map ----------------------------------------------------------------------------------------

// Items are taken from the Recycled pool, which is refilled in batches of up to this many.
inline constexpr UINTN NET_MAP_BATCH = 64;

struct NetMapItem {
  LIST_ENTRY Link;  // in Used or in Recycled
  VOID *Key;
  VOID *Value;
};

// Keys are compared as pointer values; the map never looks inside keys or values and never
// frees them. Count is the length of Used. Items are freed only by NetMapRelease.
struct NetMap {
  LIST_ENTRY Used;      // NetMapItem records in insertion order
  LIST_ENTRY Recycled;  // spare items
  UINTN Count;
};

typedef EFI_STATUS (*NetMapCallback)(NetMap *Map, NetMapItem *Item, VOID *Arg);

// NetMapInitialize: an empty map with no spare items.
VOID NetMapInitialize(NetMap *Map);

// NetMapRelease: frees every item, used or spare; the map is empty afterwards (and may be
// reused). Keys and values stay the caller's.
VOID NetMapRelease(NetMap *Map);

// NetMapEmpty: TRUE when the map holds no item.
BOOLEAN NetMapEmpty(const NetMap *Map);

// NetMapAddLast: appends (Key, Value). EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when no spare item
// is left and not even one new item could be allocated (the map is unchanged; spare items
// allocated by a partly failed batch are kept).
EFI_STATUS NetMapAddLast(NetMap *Map, VOID *Key, VOID *Value);

// NetMapLookup: the first item (in insertion order) whose Key equals Key, or null. The item
// belongs to the map and is valid until it is deleted.
NetMapItem *NetMapLookup(NetMap *Map, VOID *Key);

// NetMapDelete: moves Item (which must be in the map) back to the spare pool; stores its Value
// in *Value when Value is not null and returns its Key.
VOID *NetMapDelete(NetMap *Map, NetMapItem *Item, VOID **Value);

// NetMapTakeFirst: NetMapDelete of the first item; the map must not be empty (null is
// returned, and *Value set to null, when it is).
VOID *NetMapTakeFirst(NetMap *Map, VOID **Value);

// NetMapForEach: calls CallBack(Map, Item, Arg) for every item in insertion order; the callback
// may delete the item it was given. EFI_SUCCESS, or the first error a callback returned (the
// walk stops there).
EFI_STATUS NetMapForEach(NetMap *Map, NetMapCallback CallBack, VOID *Arg);

// NetItemInMap: TRUE when Item is one of the map's used items.
BOOLEAN NetItemInMap(const NetMap *Map, const NetMapItem *Item);

// ---- Lists -------------------------------------------------------------------------------------

// NetListTakeFirst: unlinks and returns the first entry of Head, or null when it is empty.
LIST_ENTRY *NetListTakeFirst(LIST_ENTRY *Head);

// NetListInsertAhead: links NewEntry (not on a list) just before PostEntry.
VOID NetListInsertAhead(LIST_ENTRY *PostEntry, LIST_ENTRY *NewEntry);

typedef EFI_STATUS (*NetDestroyLinkListCallback)(LIST_ENTRY *Entry, VOID *Context);

// NetWalkDestroyList: offers every entry of List to CallBack(Entry, Context), which may unlink
// (and release) the entry it was given. After a callback removed its entry the walk restarts
// from the first entry; walks repeat until two walks in a row end with the same number of
// entries, so entries that stay are offered at least twice. EFI_SUCCESS (the final count in
// *ListLength when it is not null), the first error of a callback (the walk stops there), or
// EFI_INVALID_PARAMETER for a null List or CallBack.
EFI_STATUS NetWalkDestroyList(LIST_ENTRY *List, NetDestroyLinkListCallback CallBack,
                              VOID *Context, UINTN *ListLength);

// NetHandleInBuffer: TRUE when Handle is among the HandleNum entries of HandleBuffer (FALSE for
// an empty or null buffer).
BOOLEAN NetHandleInBuffer(EFI_HANDLE Handle, UINTN HandleNum, const EFI_HANDLE *HandleBuffer);

// ---- Service children and controllers -----------------------------------------------------------

// NetCreateServiceChild: asks the service binding ServiceBindingGuid on Controller (opened
// GET_PROTOCOL for agent Image) for a child; a new handle is made when *ChildHandle is null,
// otherwise the protocol goes onto *ChildHandle. Returns OpenProtocol's error, CreateChild's
// status, or EFI_INVALID_PARAMETER for a null ServiceBindingGuid or ChildHandle. The child
// belongs to the caller, who destroys it with NetDestroyServiceChild.
EFI_STATUS NetCreateServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image,
                                 const EFI_GUID *ServiceBindingGuid, EFI_HANDLE *ChildHandle);

// NetDestroyServiceChild: the same with DestroyChild(ChildHandle).
EFI_STATUS NetDestroyServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image,
                                  const EFI_GUID *ServiceBindingGuid, EFI_HANDLE ChildHandle);

// NetGetNicHandle: the controller for which some driver opened ProtocolGuid on Controller
// BY_DRIVER (for a child made by a network driver: the NIC that driver manages), or null.
EFI_HANDLE NetGetNicHandle(EFI_HANDLE Controller, const EFI_GUID *ProtocolGuid);

// NetGetSnpHandle: ServiceHandle when it carries EFI_SIMPLE_NETWORK_PROTOCOL, otherwise the
// handle that carries it along ServiceHandle's device path; null when there is none. The
// protocol is stored in *Snp when Snp is not null (the firmware keeps owning it).
EFI_HANDLE NetGetSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp);

// NetGetMacAddress: the current MAC address of the NIC behind ServiceHandle (through its SNP,
// or else through a temporary child of its MNP service binding), its first *AddressSize bytes
// valid. EFI_SUCCESS, EFI_INVALID_PARAMETER for a null argument, or the status of the failing
// firmware call.
EFI_STATUS NetGetMacAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *MacAddress,
                            UINTN *AddressSize);

// NetGetMacString: the MAC address of ServiceHandle as upper-case hexadecimal digits without
// separators, followed by "\" and the VLAN id as four hexadecimal digits when the handle is on a
// VLAN (000C29AB12CD\0064). *MacString is a new pool string the caller frees with FreePool.
// EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER for a null MacString, or the status
// of NetGetMacAddress. ImageHandle is the calling driver's image.
EFI_STATUS NetGetMacString(EFI_HANDLE ServiceHandle, EFI_HANDLE ImageHandle, CHAR16 **MacString);

// NetGetVlanId: the VLAN id of the first VLAN node of ServiceHandle's device path, 0 when there
// is none (or no device path).
UINT16 NetGetVlanId(EFI_HANDLE ServiceHandle);

// ---- IPv4 addresses ----------------------------------------------------------------------------

inline constexpr UINTN IP4_MASK_MAX = 32;
inline constexpr UINTN IP4_MASK_NUM = IP4_MASK_MAX + 1;

// Entry n is the mask with n leading one bits, host order.
inline constexpr UINT32 Ip4MaskTable[IP4_MASK_NUM] = {
    0x00000000, 0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xF8000000, 0xFC000000,
    0xFE000000, 0xFF000000, 0xFF800000, 0xFFC00000, 0xFFE00000, 0xFFF00000, 0xFFF80000,
    0xFFFC0000, 0xFFFE0000, 0xFFFF0000, 0xFFFF8000, 0xFFFFC000, 0xFFFFE000, 0xFFFFF000,
    0xFFFFF800, 0xFFFFFC00, 0xFFFFFE00, 0xFFFFFF00, 0xFFFFFF80, 0xFFFFFFC0, 0xFFFFFFE0,
    0xFFFFFFF0, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFE, 0xFFFFFFFF};

// Address classes as returned by NetAddressClass.
enum : UINTN {
  AddressClassA = 1,  // first octet 0-127
  AddressClassB = 2,  // 128-191
  AddressClassC = 3,  // 192-223
  AddressClassD = 4,  // 224-239, multicast
  AddressClassE = 5   // 240-255
};

// NetAddressClass: the class (AddressClassA to AddressClassE) of a host-order address.
UINTN NetAddressClass(UINT32 Address);

// NetMaskPrefixLength: the prefix length (0 to 32) of a host-order mask, or IP4_MASK_NUM (33)
// when the mask is not contiguous.
UINTN NetMaskPrefixLength(UINT32 Mask);

// NetIsUnicastHost: TRUE when Address is a usable unicast host address under Mask (0 = the
// classful mask): not 0, not class D or E, and neither the network nor the broadcast address.
BOOLEAN NetIsUnicastHost(UINT32 Address, UINT32 Mask);

// ---- Image helpers -----------------------------------------------------------------------------

// NetRandomSeed: a seed from the time of day and the monotonic counter.
UINT32 NetRandomSeed();

// NetDefaultUnload: for every driver binding installed by ImageHandle, disconnects it from every
// controller and uninstalls it (and the component-name protocols on its handle). EFI_SUCCESS,
// or LocateHandleBuffer's error. The image's other state is the caller's.
EFI_STATUS NetDefaultUnload(EFI_HANDLE ImageHandle);
