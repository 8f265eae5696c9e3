// EFI_UDP4_PROTOCOL and its service binding. Addresses in network order, ports in host order.
// Tokens and the data they point at are the caller's; a posted token is held by the driver
// until it signals the token's Event.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Protocol/Ip4.h"

inline constexpr EFI_GUID gEfiUdp4ServiceBindingProtocolGuid = {
    0x83f01464, 0x99bd, 0x45e5, {0xb3, 0x83, 0xaf, 0x63, 0x05, 0xd8, 0xe9, 0xe6}};
inline constexpr EFI_GUID gEfiUdp4ProtocolGuid = {
    0x3ad9df29, 0x4501, 0x478d, {0xb1, 0xf8, 0x7f, 0x7f, 0xe7, 0x0e, 0x50, 0xf3}};

// Time-outs in microseconds (0 = never drop); StationPort 0 lets the driver pick one.
struct EFI_UDP4_CONFIG_DATA {
  BOOLEAN AcceptBroadcast;
  BOOLEAN AcceptPromiscuous;
  BOOLEAN AcceptAnyPort;
  BOOLEAN AllowDuplicatePort;
  UINT8 TypeOfService;
  UINT8 TimeToLive;
  BOOLEAN DoNotFragment;
  UINT32 ReceiveTimeout;
  UINT32 TransmitTimeout;
  BOOLEAN UseDefaultAddress;
  EFI_IPv4_ADDRESS StationAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 StationPort;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
};
static_assert(sizeof(EFI_UDP4_CONFIG_DATA) == 36 && alignof(EFI_UDP4_CONFIG_DATA) == 4);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, DoNotFragment) == 6);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, ReceiveTimeout) == 8);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, TransmitTimeout) == 12);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, UseDefaultAddress) == 16);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, StationAddress) == 17);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, SubnetMask) == 21);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, StationPort) == 26);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, RemoteAddress) == 28);
static_assert(offsetof(EFI_UDP4_CONFIG_DATA, RemotePort) == 32);

struct EFI_UDP4_SESSION_DATA {
  EFI_IPv4_ADDRESS SourceAddress;
  UINT16 SourcePort;
  EFI_IPv4_ADDRESS DestinationAddress;
  UINT16 DestinationPort;
};
static_assert(sizeof(EFI_UDP4_SESSION_DATA) == 12 && alignof(EFI_UDP4_SESSION_DATA) == 2);
static_assert(offsetof(EFI_UDP4_SESSION_DATA, SourcePort) == 4);
static_assert(offsetof(EFI_UDP4_SESSION_DATA, DestinationAddress) == 6);
static_assert(offsetof(EFI_UDP4_SESSION_DATA, DestinationPort) == 10);

struct EFI_UDP4_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_UDP4_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_UDP4_FRAGMENT_DATA, FragmentBuffer) == 8);

// Filled by the driver; the consumer signals RecycleSignal when done with it. FragmentCount
// entries follow.
struct EFI_UDP4_RECEIVE_DATA {
  EFI_TIME TimeStamp;
  EFI_EVENT RecycleSignal;
  EFI_UDP4_SESSION_DATA UdpSession;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_UDP4_RECEIVE_DATA) == 64);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, RecycleSignal) == 16);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, UdpSession) == 24);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, DataLength) == 36);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, FragmentCount) == 40);
static_assert(offsetof(EFI_UDP4_RECEIVE_DATA, FragmentTable) == 48);

// UdpSessionData NULL sends to the configured remote end; GatewayAddress NULL uses the routes.
struct EFI_UDP4_TRANSMIT_DATA {
  EFI_UDP4_SESSION_DATA *UdpSessionData;
  EFI_IPv4_ADDRESS *GatewayAddress;
  UINT32 DataLength;
  UINT32 FragmentCount;
  EFI_UDP4_FRAGMENT_DATA FragmentTable[1];
};
static_assert(sizeof(EFI_UDP4_TRANSMIT_DATA) == 40);
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, GatewayAddress) == 8);
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, DataLength) == 16);
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentCount) == 20);
static_assert(offsetof(EFI_UDP4_TRANSMIT_DATA, FragmentTable) == 24);

// Status adds EFI_NETWORK_UNREACHABLE, EFI_HOST_UNREACHABLE, EFI_PROTOCOL_UNREACHABLE and
// EFI_PORT_UNREACHABLE (RxData NULL) and EFI_ICMP_ERROR to those of the IPv4 token.
struct EFI_UDP4_COMPLETION_TOKEN {
  EFI_EVENT Event;
  EFI_STATUS Status;
  union {
    EFI_UDP4_RECEIVE_DATA *RxData;
    EFI_UDP4_TRANSMIT_DATA *TxData;
  } Packet;
};
static_assert(sizeof(EFI_UDP4_COMPLETION_TOKEN) == 24);
static_assert(offsetof(EFI_UDP4_COMPLETION_TOKEN, Status) == 8);
static_assert(offsetof(EFI_UDP4_COMPLETION_TOKEN, Packet) == 16);

struct EFI_UDP4_PROTOCOL;
// Each out-record may be NULL; they are copies the caller owns.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GET_MODE_DATA)(EFI_UDP4_PROTOCOL *This,
                                                   EFI_UDP4_CONFIG_DATA *Udp4ConfigData,
                                                   EFI_IP4_MODE_DATA *Ip4ModeData,
                                                   EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                                   EFI_SIMPLE_NETWORK_MODE *SnpModeData);
// NULL resets the instance. While configured only TypeOfService, TimeToLive, DoNotFragment and
// the time-outs may change; other changes give EFI_ALREADY_STARTED.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CONFIGURE)(EFI_UDP4_PROTOCOL *This,
                                               const EFI_UDP4_CONFIG_DATA *UdpConfigData);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_GROUPS)(EFI_UDP4_PROTOCOL *This, BOOLEAN JoinFlag,
                                            const EFI_IPv4_ADDRESS *MulticastAddress);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_ROUTES)(EFI_UDP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                                            const EFI_IPv4_ADDRESS *SubnetAddress,
                                            const EFI_IPv4_ADDRESS *SubnetMask,
                                            const EFI_IPv4_ADDRESS *GatewayAddress);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_TRANSMIT)(EFI_UDP4_PROTOCOL *This,
                                              EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_RECEIVE)(EFI_UDP4_PROTOCOL *This,
                                             EFI_UDP4_COMPLETION_TOKEN *Token);
// NULL cancels every posted token.
typedef EFI_STATUS(EFIAPI *EFI_UDP4_CANCEL)(EFI_UDP4_PROTOCOL *This,
                                            EFI_UDP4_COMPLETION_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_UDP4_POLL)(EFI_UDP4_PROTOCOL *This);

struct EFI_UDP4_PROTOCOL {
  EFI_UDP4_GET_MODE_DATA GetModeData;
  EFI_UDP4_CONFIGURE Configure;
  EFI_UDP4_GROUPS Groups;
  EFI_UDP4_ROUTES Routes;
  EFI_UDP4_TRANSMIT Transmit;
  EFI_UDP4_RECEIVE Receive;
  EFI_UDP4_CANCEL Cancel;
  EFI_UDP4_POLL Poll;
};
static_assert(sizeof(EFI_UDP4_PROTOCOL) == 64);
static_assert(offsetof(EFI_UDP4_PROTOCOL, Transmit) == 32);
static_assert(offsetof(EFI_UDP4_PROTOCOL, Poll) == 56);
