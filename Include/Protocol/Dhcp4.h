// EFI_DHCP4_PROTOCOL and its service binding: DHCPv4 client (RFC 2131). Addresses in network
// order; packet contents in wire order.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiDhcp4ServiceBindingProtocolGuid = {
    0x9d9a39d8, 0xbd42, 0x4a73, {0xa4, 0xd5, 0x8e, 0xe9, 0x4b, 0xe1, 0x13, 0x80}};
inline constexpr EFI_GUID gEfiDhcp4ProtocolGuid = {
    0x8a219718, 0x4ef5, 0x4761, {0x91, 0xc8, 0xc0, 0xf0, 0x4b, 0xda, 0x9e, 0x56}};

enum EFI_DHCP4_STATE : UINT32 {
  Dhcp4Stopped = 0,
  Dhcp4Init = 1,
  Dhcp4Selecting = 2,
  Dhcp4Requesting = 3,
  Dhcp4Bound = 4,
  Dhcp4Renewing = 5,
  Dhcp4Rebinding = 6,
  Dhcp4InitReboot = 7,
  Dhcp4Rebooting = 8
};

enum EFI_DHCP4_EVENT : UINT32 {
  Dhcp4SendDiscover = 0x01,
  Dhcp4RcvdOffer = 0x02,
  Dhcp4SelectOffer = 0x03,
  Dhcp4SendRequest = 0x04,
  Dhcp4RcvdAck = 0x05,
  Dhcp4RcvdNak = 0x06,
  Dhcp4SendDecline = 0x07,
  Dhcp4BoundCompleted = 0x08,
  Dhcp4EnterRenewing = 0x09,
  Dhcp4EnterRebinding = 0x0a,
  Dhcp4AddressLost = 0x0b,
  Dhcp4Fail = 0x0c
};

#pragma pack(push, 1)
// The BOOTP/DHCP fixed header (236 bytes, network order).
struct EFI_DHCP4_HEADER {
  UINT8 OpCode;
  UINT8 HwType;
  UINT8 HwAddrLen;
  UINT8 Hops;
  UINT32 Xid;
  UINT16 Seconds;
  UINT16 Reserved;
  EFI_IPv4_ADDRESS ClientAddr;
  EFI_IPv4_ADDRESS YourAddr;
  EFI_IPv4_ADDRESS ServerAddr;
  EFI_IPv4_ADDRESS GatewayAddr;
  UINT8 ClientHwAddr[16];
  CHAR8 ServerName[64];
  CHAR8 BootFileName[128];
};

// Size: bytes of the whole buffer; Length: bytes from Dhcp4.Header to the last option byte.
// Magik is the magic cookie in network order; options follow it.
struct EFI_DHCP4_PACKET {
  UINT32 Size;
  UINT32 Length;
  struct {
    EFI_DHCP4_HEADER Header;
    UINT32 Magik;
    UINT8 Option[1];
  } Dhcp4;
};

// Codes 0 (pad) and 255 (end) have no Length and no Data. Data may be misaligned.
struct EFI_DHCP4_PACKET_OPTION {
  UINT8 OpCode;
  UINT8 Length;
  UINT8 Data[1];
};
#pragma pack(pop)
static_assert(sizeof(EFI_DHCP4_HEADER) == 236 && alignof(EFI_DHCP4_HEADER) == 1);
static_assert(offsetof(EFI_DHCP4_HEADER, Xid) == 4);
static_assert(offsetof(EFI_DHCP4_HEADER, Seconds) == 8);
static_assert(offsetof(EFI_DHCP4_HEADER, ClientAddr) == 12);
static_assert(offsetof(EFI_DHCP4_HEADER, YourAddr) == 16);
static_assert(offsetof(EFI_DHCP4_HEADER, ServerAddr) == 20);
static_assert(offsetof(EFI_DHCP4_HEADER, GatewayAddr) == 24);
static_assert(offsetof(EFI_DHCP4_HEADER, ClientHwAddr) == 28);
static_assert(offsetof(EFI_DHCP4_HEADER, ServerName) == 44);
static_assert(offsetof(EFI_DHCP4_HEADER, BootFileName) == 108);
static_assert(sizeof(EFI_DHCP4_PACKET) == 249 && alignof(EFI_DHCP4_PACKET) == 1);
static_assert(offsetof(EFI_DHCP4_PACKET, Length) == 4);
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4.Header) == 8);
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4.Magik) == 244);
static_assert(offsetof(EFI_DHCP4_PACKET, Dhcp4.Option) == 248);
static_assert(sizeof(EFI_DHCP4_PACKET_OPTION) == 3);
static_assert(offsetof(EFI_DHCP4_PACKET_OPTION, Length) == 1);
static_assert(offsetof(EFI_DHCP4_PACKET_OPTION, Data) == 2);

struct EFI_DHCP4_PROTOCOL;
// Called at every DHCP event. Packet (may be NULL) is the driver's and must not be kept; a
// replacement goes to *NewPacket (may be NULL) and is a new buffer, never Packet itself.
// EFI_SUCCESS continues (in Selecting: stop collecting offers); EFI_NOT_READY (Selecting only)
// keeps collecting; EFI_ABORTED goes back to Init or InitReboot.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CALLBACK)(EFI_DHCP4_PROTOCOL *This, VOID *Context,
                                               EFI_DHCP4_STATE CurrentState,
                                               EFI_DHCP4_EVENT Dhcp4Event,
                                               EFI_DHCP4_PACKET *Packet,
                                               EFI_DHCP4_PACKET **NewPacket);

// Try counts 0 and time-out arrays NULL select the defaults (time-outs in seconds).
// ClientAddress 0.0.0.0 starts in Init, a previous address in InitReboot. Configure copies
// OptionList, so the caller may release it afterwards.
struct EFI_DHCP4_CONFIG_DATA {
  UINT32 DiscoverTryCount;
  UINT32 *DiscoverTimeout;
  UINT32 RequestTryCount;
  UINT32 *RequestTimeout;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_DHCP4_CALLBACK Dhcp4Callback;
  VOID *CallbackContext;
  UINT32 OptionCount;
  EFI_DHCP4_PACKET_OPTION **OptionList;
};
static_assert(sizeof(EFI_DHCP4_CONFIG_DATA) == 72);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, DiscoverTimeout) == 8);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, RequestTryCount) == 16);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, RequestTimeout) == 24);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, ClientAddress) == 32);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, Dhcp4Callback) == 40);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, CallbackContext) == 48);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, OptionCount) == 56);
static_assert(offsetof(EFI_DHCP4_CONFIG_DATA, OptionList) == 64);

// LeaseTime in seconds, 0xFFFFFFFF = infinite. With ClientAddress 0.0.0.0 the fields after it
// are undefined. ReplyPacket is the driver's.
struct EFI_DHCP4_MODE_DATA {
  EFI_DHCP4_STATE State;
  EFI_DHCP4_CONFIG_DATA ConfigData;
  EFI_IPv4_ADDRESS ClientAddress;
  EFI_MAC_ADDRESS ClientMacAddress;
  EFI_IPv4_ADDRESS ServerAddress;
  EFI_IPv4_ADDRESS RouterAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT32 LeaseTime;
  EFI_DHCP4_PACKET *ReplyPacket;
};
static_assert(sizeof(EFI_DHCP4_MODE_DATA) == 144);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ConfigData) == 8);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ClientAddress) == 80);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ClientMacAddress) == 84);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ServerAddress) == 116);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, RouterAddress) == 120);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, SubnetMask) == 124);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, LeaseTime) == 128);
static_assert(offsetof(EFI_DHCP4_MODE_DATA, ReplyPacket) == 136);

struct EFI_DHCP4_LISTEN_POINT {
  EFI_IPv4_ADDRESS ListenAddress;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 ListenPort;
};
static_assert(sizeof(EFI_DHCP4_LISTEN_POINT) == 10 && alignof(EFI_DHCP4_LISTEN_POINT) == 2);
static_assert(offsetof(EFI_DHCP4_LISTEN_POINT, ListenPort) == 8);

// RemotePort 0 means 67; ListenPointCount 0 listens on the default address, port 68;
// TimeoutValue in seconds (0 is invalid). ResponseList is allocated by the driver and released
// by the caller with FreePool.
struct EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT CompletionEvent;
  EFI_IPv4_ADDRESS RemoteAddress;
  UINT16 RemotePort;
  EFI_IPv4_ADDRESS GatewayAddress;
  UINT32 ListenPointCount;
  EFI_DHCP4_LISTEN_POINT *ListenPoints;
  UINT32 TimeoutValue;
  EFI_DHCP4_PACKET *Packet;
  UINT32 ResponseCount;
  EFI_DHCP4_PACKET *ResponseList;
};
static_assert(sizeof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN) == 72);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemoteAddress) == 16);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, RemotePort) == 20);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, GatewayAddress) == 22);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPointCount) == 28);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ListenPoints) == 32);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, TimeoutValue) == 40);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, Packet) == 48);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseCount) == 56);
static_assert(offsetof(EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN, ResponseList) == 64);

typedef EFI_STATUS(EFIAPI *EFI_DHCP4_GET_MODE_DATA)(EFI_DHCP4_PROTOCOL *This,
                                                    EFI_DHCP4_MODE_DATA *Dhcp4ModeData);
// NULL clears the configuration and leaves the state as it is.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_CONFIGURE)(EFI_DHCP4_PROTOCOL *This,
                                                const EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData);
// CompletionEvent NULL blocks until Bound or failure. EFI_ALREADY_STARTED: already running.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_START)(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_RENEW_REBIND)(EFI_DHCP4_PROTOCOL *This,
                                                   BOOLEAN RebindRequest,
                                                   EFI_EVENT CompletionEvent);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_RELEASE)(EFI_DHCP4_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_STOP)(EFI_DHCP4_PROTOCOL *This);
// *NewPacket is a pool buffer the caller releases with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_BUILD)(EFI_DHCP4_PROTOCOL *This,
                                            const EFI_DHCP4_PACKET *SeedPacket,
                                            UINT32 DeleteCount, const UINT8 *DeleteList,
                                            UINT32 AppendCount,
                                            EFI_DHCP4_PACKET_OPTION **AppendList,
                                            EFI_DHCP4_PACKET **NewPacket);
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_TRANSMIT_RECEIVE)(EFI_DHCP4_PROTOCOL *This,
                                                       EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token);
// Fills the caller's PacketOptionList with pointers into Packet; EFI_BUFFER_TOO_SMALL with
// *OptionCount set to the number needed.
typedef EFI_STATUS(EFIAPI *EFI_DHCP4_PARSE)(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                                            UINT32 *OptionCount,
                                            EFI_DHCP4_PACKET_OPTION **PacketOptionList);

struct EFI_DHCP4_PROTOCOL {
  EFI_DHCP4_GET_MODE_DATA GetModeData;
  EFI_DHCP4_CONFIGURE Configure;
  EFI_DHCP4_START Start;
  EFI_DHCP4_RENEW_REBIND RenewRebind;
  EFI_DHCP4_RELEASE Release;
  EFI_DHCP4_STOP Stop;
  EFI_DHCP4_BUILD Build;
  EFI_DHCP4_TRANSMIT_RECEIVE TransmitReceive;
  EFI_DHCP4_PARSE Parse;
};
static_assert(sizeof(EFI_DHCP4_PROTOCOL) == 72);
static_assert(offsetof(EFI_DHCP4_PROTOCOL, Stop) == 40);
static_assert(offsetof(EFI_DHCP4_PROTOCOL, Parse) == 64);
