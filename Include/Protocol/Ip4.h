// EFI_IP4_PROTOCOL and its service binding: IPv4 datagrams for one child instance.
// Addresses in these records are in network order. Tokens and the data they point at are the
// caller's; a posted token is held by the driver until it signals the token's Event.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/SimpleNetwork.h"

inline constexpr EFI_GUID gEfiIp4ServiceBindingProtocolGuid = {
    0xc51711e7, 0xb4bf, 0x404a, {0xbf, 0xb8, 0x0a, 0x04, 0x8e, 0xf1, 0xff, 0xe4}};
inline constexpr EFI_GUID gEfiIp4ProtocolGuid = {
    0x41d94cd2, 0x35b6, 0x455a, {0x82, 0x58, 0xd4, 0xe5, 0x13, 0x34, 0xaa, 0xdd}};

// Time-outs in microseconds, 0 = never drop. UseDefaultAddress TRUE takes the address from
// EFI_IP4_CONFIG2_PROTOCOL. RawData: whole packets (header included), no fragmentation.
struct EFI_IP4_CONFIG_DATA {
  UINT8 DefaultProtocol;
  BOOLEAN AcceptAnyProtocol;
  BOOLEAN AcceptIcmpErrors;
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  BOOLEAN RawData;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
};
static_assert(sizeof(EFI_IP4_CONFIG_DATA) == 28 && alignof(EFI_IP4_CONFIG_DATA) == 4);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, UseDefaultAddress) == 5);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, StationAddress) == 6);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, SubnetMask) == 10);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, TypeOfService) == 14);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, RawData) == 17);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, ReceiveTimeout) == 20);
static_assert(offsetof(EFI_IP4_CONFIG_DATA, TransmitTimeout) == 24);

struct EFI_IP4_ROUTE_TABLE {
  EFI_IPv4_ADDRESS SubnetAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  EFI_IPv4_ADDRESS GatewayAddress;
};
static_assert(sizeof(EFI_IP4_ROUTE_TABLE) == 12 && alignof(EFI_IP4_ROUTE_TABLE) == 1);
static_assert(offsetof(EFI_IP4_ROUTE_TABLE, SubnetMask) == 4);
static_assert(offsetof(EFI_IP4_ROUTE_TABLE, GatewayAddress) == 8);

struct EFI_IP4_ICMP_TYPE {
  UINT8 Type;
  UINT8 Code;
};
static_assert(sizeof(EFI_IP4_ICMP_TYPE) == 2 && offsetof(EFI_IP4_ICMP_TYPE, Code) == 1);

// The tables are the driver's and stay valid until the instance is next configured or reset.
struct EFI_IP4_MODE_DATA {
  BOOLEAN IsStarted;
  UINT32 MaxPacketSize;
  EFI_IP4_CONFIG_DATA ConfigData;
  BOOLEAN IsConfigured;
  UINT32 GroupCount;
  EFI_IPv4_ADDRESS *GroupTable;
  UINT32 RouteCount;
  EFI_IP4_ROUTE_TABLE *RouteTable;
  UINT32 IcmpTypeCount;
  EFI_IP4_ICMP_TYPE *IcmpTypeList;
};
static_assert(sizeof(EFI_IP4_MODE_DATA) == 88);
static_assert(offsetof(EFI_IP4_MODE_DATA, MaxPacketSize) == 4);
static_assert(offsetof(EFI_IP4_MODE_DATA, ConfigData) == 8);
static_assert(offsetof(EFI_IP4_MODE_DATA, IsConfigured) == 36);
static_assert(offsetof(EFI_IP4_MODE_DATA, GroupCount) == 40);
static_assert(offsetof(EFI_IP4_MODE_DATA, GroupTable) == 48);
static_assert(offsetof(EFI_IP4_MODE_DATA, RouteCount) == 56);
static_assert(offsetof(EFI_IP4_MODE_DATA, RouteTable) == 64);
static_assert(offsetof(EFI_IP4_MODE_DATA, IcmpTypeCount) == 72);
static_assert(offsetof(EFI_IP4_MODE_DATA, IcmpTypeList) == 80);

// The IPv4 header of RFC 791 without options (options follow at byte 20). On the wire every
// multi-byte field is in network order. Byte 0 is (Version << 4) | HeaderLength; HeaderLength
// counts 32-bit words. Fragmentation: bit 14 don't-fragment, bit 13 more-fragments, bits 0-12
// the offset in 8-byte units.
#pragma pack(push, 1)
struct EFI_IP4_HEADER {
  UINT8 HeaderLength : 4;
  UINT8 Version : 4;
  UINT8 TypeOfService;
  UINT16 TotalLength;
  UINT16 Identification;
  UINT16 Fragmentation;
  UINT8 TimeToLive;
  UINT8 Protocol;
  UINT16 Checksum;
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS DestinationAddress;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IP4_HEADER) == 20 && alignof(EFI_IP4_HEADER) == 1);
static_assert(offsetof(EFI_IP4_HEADER, TypeOfService) == 1);
static_assert(offsetof(EFI_IP4_HEADER, TotalLength) == 2);
static_assert(offsetof(EFI_IP4_HEADER, Identification) == 4);
static_assert(offsetof(EFI_IP4_HEADER, Fragmentation) == 6);
static_assert(offsetof(EFI_IP4_HEADER, TimeToLive) == 8);
static_assert(offsetof(EFI_IP4_HEADER, Protocol) == 9);
static_assert(offsetof(EFI_IP4_HEADER, Checksum) == 10);
static_assert(offsetof(EFI_IP4_HEADER, SourceAddress) == 12);
static_assert(offsetof(EFI_IP4_HEADER, DestinationAddress) == 16);

struct EFI_IP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IP4_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_IP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// Filled by the driver. The consumer signals RecycleSignal when done with the data; after that
// neither this record nor what it points at may be touched. Header is NULL and HeaderLength 0
// in RawData mode. FragmentCount entries follow.
struct EFI_IP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  UINT32 HeaderLength;
  EFI_IP4_HEADER *Header;
  UINT32 OptionsLength;
  VOID *Options;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP4_RECEIVE_DATA) == 80);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, RecycleSignal) == 16);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, HeaderLength) == 24);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, Header) == 32);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, OptionsLength) == 40);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, Options) == 48);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, DataLength) == 56);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, FragmentCount) == 60);
static_assert(offsetof(EFI_IP4_RECEIVE_DATA, FragmentTable) == 64);

// GatewayAddress 0.0.0.0 keeps the routing table's choice.
struct EFI_IP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT8 Protocol;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
};
static_assert(sizeof(EFI_IP4_OVERRIDE_DATA) == 12 && alignof(EFI_IP4_OVERRIDE_DATA) == 1);
static_assert(offsetof(EFI_IP4_OVERRIDE_DATA, GatewayAddress) == 4);
static_assert(offsetof(EFI_IP4_OVERRIDE_DATA, Protocol) == 8);
static_assert(offsetof(EFI_IP4_OVERRIDE_DATA, DoNotFragment) == 11);

// FragmentCount entries follow; TotalDataLength is the sum of their lengths.
struct EFI_IP4_TRANSMIT_DATA {
  EFI_IPv4_ADDRESS DestinationAddress;
  EFI_IP4_OVERRIDE_DATA *OverrideData;
  UINT32 OptionsLength;
  VOID *OptionsBuffer;
  UINT32 TotalDataLength;
  UINT32 FragmentCount;
  EFI_IP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_IP4_TRANSMIT_DATA) == 56);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, OverrideData) == 8);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, OptionsLength) == 16);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, OptionsBuffer) == 24);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, TotalDataLength) == 32);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, FragmentCount) == 36);
static_assert(offsetof(EFI_IP4_TRANSMIT_DATA, FragmentTable) == 40);

// Status: EFI_SUCCESS, EFI_ABORTED, EFI_TIMEOUT, EFI_ICMP_ERROR (a received ICMP error),
// EFI_DEVICE_ERROR, EFI_NO_MEDIA.
struct EFI_IP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_IP4_RECEIVE_DATA *RxData;
    EFI_IP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_IP4_COMPLETION_TOKEN) == 24);
static_assert(offsetof(EFI_IP4_COMPLETION_TOKEN, Status) == 8);
static_assert(offsetof(EFI_IP4_COMPLETION_TOKEN, Packet) == 16);

struct EFI_IP4_PROTOCOL;
// Each out-record may be NULL; they are copies the caller owns (the tables inside
// Ip4ModeData stay the driver's).
typedef EFI_STATUS(EFIAPI *EFI_IP4_GET_MODE_DATA)(EFI_IP4_PROTOCOL *This,
                                                  EFI_IP4_MODE_DATA *Ip4ModeData,
                                                  EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                  EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// NULL resets the instance: pending tokens complete with EFI_ABORTED.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CONFIGURE)(EFI_IP4_PROTOCOL *This,
                                              const EFI_IP4_CONFIG_DATA *IpConfigData);
// JoinFlag FALSE with GroupAddress NULL leaves every group.
typedef EFI_STATUS(EFIAPI *EFI_IP4_GROUPS)(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag,
                                           const EFI_IPv4_ADDRESS *GroupAddress);
typedef EFI_STATUS(EFIAPI *EFI_IP4_ROUTES)(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                           const EFI_IPv4_ADDRESS *SubnetAddress,
                                           const EFI_IPv4_ADDRESS *SubnetMask,
                                           const EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_IP4_TRANSMIT)(EFI_IP4_PROTOCOL *This,
                                             EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP4_RECEIVE)(EFI_IP4_PROTOCOL *This,
                                            EFI_IP4_COMPLETION_TOKEN *Token);
// NULL cancels every posted token.
typedef EFI_STATUS(EFIAPI *EFI_IP4_CANCEL)(EFI_IP4_PROTOCOL *This,
                                           EFI_IP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_IP4_POLL)(EFI_IP4_PROTOCOL *This);

struct EFI_IP4_PROTOCOL {
  EFI_IP4_GET_MODE_DATA GetModeData;
  EFI_IP4_CONFIGURE Configure;
  EFI_IP4_GROUPS Groups;
  EFI_IP4_ROUTES Routes;
  EFI_IP4_TRANSMIT Transmit;
  EFI_IP4_RECEIVE Receive;
  EFI_IP4_CANCEL Cancel;
  EFI_IP4_POLL Poll;
};
static_assert(sizeof(EFI_IP4_PROTOCOL) == 64);
static_assert(offsetof(EFI_IP4_PROTOCOL, Routes) == 24);
static_assert(offsetof(EFI_IP4_PROTOCOL, Cancel) == 48);
