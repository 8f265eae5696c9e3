// EFI_MANAGED_NETWORK_PROTOCOL (MNP) and its service binding: shared, filtered frame access
// for several clients of one interface. Completion tokens are owned by the caller; the
// protocol holds a posted token until it signals the token's Event.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Protocol/SimpleNetwork.h"

inline constexpr EFI_GUID gEfiManagedNetworkServiceBindingProtocolGuid = {
    0xf36ff770, 0xa7e1, 0x42cf, {0x9e, 0xd2, 0x56, 0xf0, 0xf2, 0x71, 0xf4, 0x4c}};
inline constexpr EFI_GUID gEfiManagedNetworkProtocolGuid = {
    0x7ab33a91, 0xace5, 0x4326, {0xb5, 0x72, 0xe7, 0xee, 0x33, 0xd3, 0x9f, 0x16}};

// Timeouts in microseconds (0 = none); ProtocolTypeFilter 0 = any EtherType, host order.
struct EFI_MANAGED_NETWORK_CONFIG_DATA {
  UINT32 ReceivedQueueTimeoutValue;
  UINT32 TransmitQueueTimeoutValue;
  UINT16 ProtocolTypeFilter;
  BOOLEAN EnableUnicastReceive;
  BOOLEAN EnableMulticastReceive;
  BOOLEAN EnableBroadcastReceive;
  BOOLEAN EnablePromiscuousReceive;
  BOOLEAN FlushQueuesOnReset;
  BOOLEAN EnableReceiveTimestamps;
  BOOLEAN DisableBackgroundPolling;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_CONFIG_DATA) == 20);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, ProtocolTypeFilter) == 8);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, EnableUnicastReceive) == 10);
static_assert(offsetof(EFI_MANAGED_NETWORK_CONFIG_DATA, DisableBackgroundPolling) == 16);

// Filled by MNP. The client signals RecycleEvent when done; after that neither this record nor
// the data it points at may be touched.
struct EFI_MANAGED_NETWORK_RECEIVE_DATA {
  EFI_TIME Timestamp;
  EFI_EVENT RecycleEvent;
  UINT32 PacketLength;
  UINT32 HeaderLength;
  UINT32 AddressLength;
  UINT32 DataLength;
  BOOLEAN BroadcastFlag;
  BOOLEAN MulticastFlag;
  BOOLEAN PromiscuousFlag;
  UINT16 ProtocolType;
  VOID *DestinationAddress;
  VOID *SourceAddress;
  VOID *MediaHeader;
  VOID *PacketData;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_RECEIVE_DATA) == 80);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, RecycleEvent) == 16);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketLength) == 24);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DataLength) == 36);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, BroadcastFlag) == 40);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, ProtocolType) == 44);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, DestinationAddress) == 48);
static_assert(offsetof(EFI_MANAGED_NETWORK_RECEIVE_DATA, PacketData) == 72);

struct EFI_MANAGED_NETWORK_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_MANAGED_NETWORK_FRAGMENT_DATA, FragmentBuffer) == 8);

// DestinationAddress NULL: the media header is the first HeaderLength bytes of the fragments.
// Otherwise MNP builds the header and HeaderLength is 0. FragmentCount entries follow.
struct EFI_MANAGED_NETWORK_TRANSMIT_DATA {
  EFI_MAC_ADDRESS *DestinationAddress;
  EFI_MAC_ADDRESS *SourceAddress;
  UINT16 ProtocolType;
  UINT32 DataLength;
  UINT16 HeaderLength;
  UINT16 FragmentCount;
  EFI_MANAGED_NETWORK_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) == 48);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, ProtocolType) == 16);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, DataLength) == 20);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, HeaderLength) == 24);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentCount) == 26);
static_assert(offsetof(EFI_MANAGED_NETWORK_TRANSMIT_DATA, FragmentTable) == 32);

// Event: EVT_NOTIFY_SIGNAL at TPL_CALLBACK or below. Transmit: caller fills Event and TxData.
// Receive: caller fills Event; MNP fills Status and RxData. Status: EFI_SUCCESS, EFI_ABORTED,
// EFI_TIMEOUT, EFI_DEVICE_ERROR, EFI_NO_MEDIA.
struct EFI_MANAGED_NETWORK_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData;
    EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN) == 24);
static_assert(offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Status) == 8);
static_assert(offsetof(EFI_MANAGED_NETWORK_COMPLETION_TOKEN, Packet) == 16);

struct EFI_MANAGED_NETWORK_PROTOCOL;
// Either out-record may be NULL; both are copies the caller owns.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GET_MODE_DATA)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
    EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// NULL resets the instance to its defaults and flushes its queues.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CONFIGURE)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, const EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                                BOOLEAN Ipv6Flag,
                                                                const EFI_IP_ADDRESS *IpAddress,
                                                                EFI_MAC_ADDRESS *MacAddress);
// JoinFlag FALSE with MacAddress NULL leaves every group.
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_GROUPS)(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                                       BOOLEAN JoinFlag,
                                                       const EFI_MAC_ADDRESS *MacAddress);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_TRANSMIT)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_RECEIVE)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
// NULL cancels every posted token (each completes with EFI_ABORTED).
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_CANCEL)(
    EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MANAGED_NETWORK_POLL)(EFI_MANAGED_NETWORK_PROTOCOL *This);

struct EFI_MANAGED_NETWORK_PROTOCOL {
  EFI_MANAGED_NETWORK_GET_MODE_DATA GetModeData;
  EFI_MANAGED_NETWORK_CONFIGURE Configure;
  EFI_MANAGED_NETWORK_MCAST_IP_TO_MAC McastIpToMac;
  EFI_MANAGED_NETWORK_GROUPS Groups;
  EFI_MANAGED_NETWORK_TRANSMIT Transmit;
  EFI_MANAGED_NETWORK_RECEIVE Receive;
  EFI_MANAGED_NETWORK_CANCEL Cancel;
  EFI_MANAGED_NETWORK_POLL Poll;
};
static_assert(sizeof(EFI_MANAGED_NETWORK_PROTOCOL) == 64);
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Transmit) == 32);
static_assert(offsetof(EFI_MANAGED_NETWORK_PROTOCOL, Poll) == 56);
