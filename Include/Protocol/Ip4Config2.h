// EFI_IP4_CONFIG2_PROTOCOL: the address policy, manual address, gateways and DNS servers of one
// interface. Addresses are in network order.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Protocol/Ip4.h"

inline constexpr EFI_GUID gEfiIp4Config2ProtocolGuid = {
    0x5b446ed1, 0xe30b, 0x4faa, {0x87, 0x1a, 0x36, 0x54, 0xec, 0xa3, 0x60, 0x80}};

// Data of each type: InterfaceInfo EFI_IP4_CONFIG2_INTERFACE_INFO (read-only); Policy
// EFI_IP4_CONFIG2_POLICY; ManualAddress EFI_IP4_CONFIG2_MANUAL_ADDRESS[] (static policy only);
// Gateway and DnsServer EFI_IPv4_ADDRESS[] (not settable under the DHCP policy). For the three
// lists, DataSize 0 with Data NULL clears the list.
enum EFI_IP4_CONFIG2_DATA_TYPE : UINT32 {
  Ip4Config2DataTypeInterfaceInfo = 0,
  Ip4Config2DataTypePolicy = 1,
  Ip4Config2DataTypeManualAddress = 2,
  Ip4Config2DataTypeGateway = 3,
  Ip4Config2DataTypeDnsServer = 4,
  Ip4Config2DataTypeMaximum = 5
};

enum EFI_IP4_CONFIG2_POLICY : UINT32 {
  Ip4Config2PolicyStatic = 0,
  Ip4Config2PolicyDhcp = 1,
  Ip4Config2PolicyMax = 2
};
static_assert(sizeof(EFI_IP4_CONFIG2_POLICY) == 4);

struct EFI_IP4_CONFIG2_MANUAL_ADDRESS {
  EFI_IPv4_ADDRESS Address;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 8 &&
              alignof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) == 1);
static_assert(offsetof(EFI_IP4_CONFIG2_MANUAL_ADDRESS, SubnetMask) == 4);

#define EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE 32

// GetData returns this record followed, in the same caller buffer, by the route table that
// RouteTable points at. The UEFI text gives RouteTableSize in bytes, while the older IPv4
// configuration record counted entries in a field of that name; firmware from elsewhere may
// still report a count, so readers should bound the table by the buffer as well.
struct EFI_IP4_CONFIG2_INTERFACE_INFO {
  CHAR16 Name[EFI_IP4_CONFIG2_INTERFACE_INFO_NAME_SIZE];
  UINT8 IfType;
  UINT32 HwAddressSize;
  EFI_MAC_ADDRESS HwAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 RouteTableSize;
  EFI_IP4_ROUTE_TABLE *RouteTable;
};
static_assert(sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) == 128);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, IfType) == 64);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddressSize) == 68);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, HwAddress) == 72);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, StationAddress) == 104);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, SubnetMask) == 108);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTableSize) == 112);
static_assert(offsetof(EFI_IP4_CONFIG2_INTERFACE_INFO, RouteTable) == 120);

struct EFI_IP4_CONFIG2_PROTOCOL;
// Data is copied during the call. EFI_NOT_READY: an asynchronous step was started; the
// registered events are signalled when it ends. Settings persist across resets.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_SET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN DataSize, const VOID *Data);
// Copies into the caller's Data; EFI_BUFFER_TOO_SMALL with *DataSize set to the size needed.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_GET_DATA)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                     EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                     UINTN *DataSize, VOID *Data);
// Event is signalled after every change of DataType; the event stays the caller's.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_REGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                            EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                            EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIG2_UNREGISTER_NOTIFY)(EFI_IP4_CONFIG2_PROTOCOL *This,
                                                              EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                                              EFI_EVENT Event);

struct EFI_IP4_CONFIG2_PROTOCOL {
  EFI_IP4_CONFIG2_SET_DATA SetData;
  EFI_IP4_CONFIG2_GET_DATA GetData;
  EFI_IP4_CONFIG2_REGISTER_NOTIFY RegisterDataNotify;
  EFI_IP4_CONFIG2_UNREGISTER_NOTIFY UnregisterDataNotify;
};
static_assert(sizeof(EFI_IP4_CONFIG2_PROTOCOL) == 32);
static_assert(offsetof(EFI_IP4_CONFIG2_PROTOCOL, UnregisterDataNotify) == 24);
