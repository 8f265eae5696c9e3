// EFI_ARP_PROTOCOL and its service binding: protocol-to-hardware address resolution.
// Protocol addresses are byte strings in network order, SwAddressLength bytes long.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiArpServiceBindingProtocolGuid = {
    0xf44c00ee, 0x1f2c, 0x4a00, {0xaa, 0x09, 0x1c, 0x9f, 0x3e, 0x08, 0x00, 0xa3}};
inline constexpr EFI_GUID gEfiArpProtocolGuid = {
    0xf4b427bb, 0xba21, 0x4f16, {0xbc, 0x4e, 0x43, 0xe4, 0x16, 0xab, 0x61, 0x9c}};

// SwAddressType host order (0x0800 = IPv4). Time-outs in 100 ns units; 0 = default.
struct EFI_ARP_CONFIG_DATA {
  UINT16 SwAddressType;
  UINT8 SwAddressLength;
  VOID *StationAddress;
  UINT32 EntryTimeOut;
  UINT32 RetryCount;
  UINT32 RetryTimeOut;
};
static_assert(sizeof(EFI_ARP_CONFIG_DATA) == 32);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, SwAddressLength) == 2);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, StationAddress) == 8);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, EntryTimeOut) == 16);
static_assert(offsetof(EFI_ARP_CONFIG_DATA, RetryTimeOut) == 24);

// One Find() entry: this header, then the protocol address, then the hardware address.
// Size (and the EntryLength Find() returns) may exceed 12 + both lengths to keep alignment.
struct EFI_ARP_FIND_DATA {
  UINT32 Size;
  BOOLEAN DenyFlag;
  BOOLEAN StaticFlag;
  UINT16 HwAddressType;
  UINT16 SwAddressType;
  UINT8 HwAddressLength;
  UINT8 SwAddressLength;
};
static_assert(sizeof(EFI_ARP_FIND_DATA) == 12 && alignof(EFI_ARP_FIND_DATA) == 4);
static_assert(offsetof(EFI_ARP_FIND_DATA, DenyFlag) == 4);
static_assert(offsetof(EFI_ARP_FIND_DATA, HwAddressType) == 6);
static_assert(offsetof(EFI_ARP_FIND_DATA, SwAddressType) == 8);
static_assert(offsetof(EFI_ARP_FIND_DATA, HwAddressLength) == 10);
static_assert(offsetof(EFI_ARP_FIND_DATA, SwAddressLength) == 11);

struct EFI_ARP_PROTOCOL;
// NULL resets the instance (its cache entries and pending requests go).
typedef EFI_STATUS(EFIAPI *EFI_ARP_CONFIGURE)(EFI_ARP_PROTOCOL *This,
                                              const EFI_ARP_CONFIG_DATA *ConfigData);
// TimeoutValue 0 makes a permanent entry.
typedef EFI_STATUS(EFIAPI *EFI_ARP_ADD)(EFI_ARP_PROTOCOL *This, BOOLEAN DenyFlag,
                                        const VOID *TargetSwAddress, const VOID *TargetHwAddress,
                                        UINT32 TimeoutValue, BOOLEAN Overwrite);
// *Entries is a pool buffer of *EntryCount entries, *EntryLength bytes each; the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_ARP_FIND)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress,
                                         const VOID *AddressBuffer, UINT32 *EntryLength,
                                         UINT32 *EntryCount, EFI_ARP_FIND_DATA **Entries,
                                         BOOLEAN Refresh);
// AddressBuffer NULL deletes every entry.
typedef EFI_STATUS(EFIAPI *EFI_ARP_DELETE)(EFI_ARP_PROTOCOL *This, BOOLEAN BySwAddress,
                                           const VOID *AddressBuffer);
typedef EFI_STATUS(EFIAPI *EFI_ARP_FLUSH)(EFI_ARP_PROTOCOL *This);
// EFI_SUCCESS: TargetHwAddress filled now. EFI_NOT_READY: resolution started; ResolvedEvent is
// signalled when TargetHwAddress (which must stay valid until then) is filled or zeroed.
typedef EFI_STATUS(EFIAPI *EFI_ARP_REQUEST)(EFI_ARP_PROTOCOL *This, const VOID *TargetSwAddress,
                                            EFI_EVENT ResolvedEvent, VOID *TargetHwAddress);
typedef EFI_STATUS(EFIAPI *EFI_ARP_CANCEL)(EFI_ARP_PROTOCOL *This, const VOID *TargetSwAddress,
                                           EFI_EVENT ResolvedEvent);

struct EFI_ARP_PROTOCOL {
  EFI_ARP_CONFIGURE Configure;
  EFI_ARP_ADD Add;
  EFI_ARP_FIND Find;
  EFI_ARP_DELETE Delete;
  EFI_ARP_FLUSH Flush;
  EFI_ARP_REQUEST Request;
  EFI_ARP_CANCEL Cancel;
};
static_assert(sizeof(EFI_ARP_PROTOCOL) == 56);
static_assert(offsetof(EFI_ARP_PROTOCOL, Request) == 40);
static_assert(offsetof(EFI_ARP_PROTOCOL, Cancel) == 48);
