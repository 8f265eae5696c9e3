// EFI_MTFTP4_PROTOCOL and its service binding: TFTP client (RFC 1350 with the option
// extensions of RFC 2347-2349). Addresses in network order, ports in host order, packets in
// wire order. Option and file-name strings are NUL-terminated ASCII.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiMtftp4ServiceBindingProtocolGuid = {
    0x02e800be, 0x8f01, 0x4aa6, {0x94, 0x6b, 0xd7, 0x13, 0x88, 0xe1, 0x83, 0x3f}};
inline constexpr EFI_GUID gEfiMtftp4ProtocolGuid = {
    0x78247c57, 0x63db, 0x4708, {0x99, 0xc2, 0xa8, 0xb4, 0xa9, 0xa6, 0x1f, 0x6b}};

#define EFI_MTFTP4_OPCODE_RRQ 1
#define EFI_MTFTP4_OPCODE_WRQ 2
#define EFI_MTFTP4_OPCODE_DATA 3
#define EFI_MTFTP4_OPCODE_ACK 4
#define EFI_MTFTP4_OPCODE_ERROR 5
#define EFI_MTFTP4_OPCODE_OACK 6
#define EFI_MTFTP4_OPCODE_DIR 7
#define EFI_MTFTP4_OPCODE_DATA8 8
#define EFI_MTFTP4_OPCODE_ACK8 9

#define EFI_MTFTP4_ERRORCODE_NOT_DEFINED 0
#define EFI_MTFTP4_ERRORCODE_FILE_NOT_FOUND 1
#define EFI_MTFTP4_ERRORCODE_ACCESS_VIOLATION 2
#define EFI_MTFTP4_ERRORCODE_DISK_FULL 3
#define EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION 4
#define EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID 5
#define EFI_MTFTP4_ERRORCODE_FILE_ALREADY_EXISTS 6
#define EFI_MTFTP4_ERRORCODE_NO_SUCH_USER 7
#define EFI_MTFTP4_ERRORCODE_REQUEST_DENIED 8

#pragma pack(push, 1)
struct EFI_MTFTP4_REQ_HEADER {
  UINT16 OpCode;
  UINT8 Filename[1];
};
struct EFI_MTFTP4_OACK_HEADER {
  UINT16 OpCode;
  UINT8 Data[1];
};
struct EFI_MTFTP4_DATA_HEADER {
  UINT16 OpCode;
  UINT16 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK_HEADER {
  UINT16 OpCode;
  UINT16 Block[1];
};
struct EFI_MTFTP4_DATA8_HEADER {
  UINT16 OpCode;
  UINT64 Block;
  UINT8 Data[1];
};
struct EFI_MTFTP4_ACK8_HEADER {
  UINT16 OpCode;
  UINT64 Block[1];
};
struct EFI_MTFTP4_ERROR_HEADER {
  UINT16 OpCode;
  UINT16 ErrorCode;
  UINT8 ErrorMessage[1];
};
// Every variant starts with the 16-bit OpCode (network order).
union EFI_MTFTP4_PACKET {
  UINT16 OpCode;
  EFI_MTFTP4_REQ_HEADER Rrq;
  EFI_MTFTP4_REQ_HEADER Wrq;
  EFI_MTFTP4_OACK_HEADER Oack;
  EFI_MTFTP4_DATA_HEADER Data;
  EFI_MTFTP4_ACK_HEADER Ack;
  EFI_MTFTP4_DATA8_HEADER Data8;
  EFI_MTFTP4_ACK8_HEADER Ack8;
  EFI_MTFTP4_ERROR_HEADER Error;
};
#pragma pack(pop)
static_assert(sizeof(EFI_MTFTP4_REQ_HEADER) == 3 && offsetof(EFI_MTFTP4_REQ_HEADER, Filename) == 2);
static_assert(sizeof(EFI_MTFTP4_OACK_HEADER) == 3 && offsetof(EFI_MTFTP4_OACK_HEADER, Data) == 2);
static_assert(sizeof(EFI_MTFTP4_DATA_HEADER) == 5 && offsetof(EFI_MTFTP4_DATA_HEADER, Block) == 2 &&
              offsetof(EFI_MTFTP4_DATA_HEADER, Data) == 4);
static_assert(sizeof(EFI_MTFTP4_ACK_HEADER) == 4 && offsetof(EFI_MTFTP4_ACK_HEADER, Block) == 2);
static_assert(sizeof(EFI_MTFTP4_DATA8_HEADER) == 11 &&
              offsetof(EFI_MTFTP4_DATA8_HEADER, Block) == 2 &&
              offsetof(EFI_MTFTP4_DATA8_HEADER, Data) == 10);
static_assert(sizeof(EFI_MTFTP4_ACK8_HEADER) == 10 && offsetof(EFI_MTFTP4_ACK8_HEADER, Block) == 2);
static_assert(sizeof(EFI_MTFTP4_ERROR_HEADER) == 5 &&
              offsetof(EFI_MTFTP4_ERROR_HEADER, ErrorCode) == 2 &&
              offsetof(EFI_MTFTP4_ERROR_HEADER, ErrorMessage) == 4);
static_assert(sizeof(EFI_MTFTP4_PACKET) == 11 && alignof(EFI_MTFTP4_PACKET) == 1);

// UseDefaultSetting TRUE takes the station address from the IPv4 configuration. LocalPort 0 is
// chosen by the driver; InitialServerPort 0 means 69; TimeoutValue in seconds.
struct EFI_MTFTP4_CONFIG_DATA {
  BOOLEAN UseDefaultSetting;
  EFI_IPv4_ADDRESS StationIp;
  EFI_IPv4_ADDRESS SubnetMask;
  UINT16 LocalPort;
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 InitialServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
};
static_assert(sizeof(EFI_MTFTP4_CONFIG_DATA) == 26 && alignof(EFI_MTFTP4_CONFIG_DATA) == 2);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, StationIp) == 1);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, SubnetMask) == 5);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, LocalPort) == 10);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, GatewayIp) == 12);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, ServerIp) == 16);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, InitialServerPort) == 20);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, TryCount) == 22);
static_assert(offsetof(EFI_MTFTP4_CONFIG_DATA, TimeoutValue) == 24);

// The option-name tables are the driver's.
struct EFI_MTFTP4_MODE_DATA {
  EFI_MTFTP4_CONFIG_DATA ConfigData;
  UINT8 SupportedOptionCount;
  UINT8 **SupportedOptions;
  UINT8 UnsupportedOptionCount;
  UINT8 **UnsupportedOptions;
};
static_assert(sizeof(EFI_MTFTP4_MODE_DATA) == 56);
static_assert(offsetof(EFI_MTFTP4_MODE_DATA, SupportedOptionCount) == 26);
static_assert(offsetof(EFI_MTFTP4_MODE_DATA, SupportedOptions) == 32);
static_assert(offsetof(EFI_MTFTP4_MODE_DATA, UnsupportedOptionCount) == 40);
static_assert(offsetof(EFI_MTFTP4_MODE_DATA, UnsupportedOptions) == 48);

// Zero fields keep the configured value.
struct EFI_MTFTP4_OVERRIDE_DATA {
  EFI_IPv4_ADDRESS GatewayIp;
  EFI_IPv4_ADDRESS ServerIp;
  UINT16 ServerPort;
  UINT16 TryCount;
  UINT16 TimeoutValue;
};
static_assert(sizeof(EFI_MTFTP4_OVERRIDE_DATA) == 14 && alignof(EFI_MTFTP4_OVERRIDE_DATA) == 2);
static_assert(offsetof(EFI_MTFTP4_OVERRIDE_DATA, ServerIp) == 4);
static_assert(offsetof(EFI_MTFTP4_OVERRIDE_DATA, ServerPort) == 8);
static_assert(offsetof(EFI_MTFTP4_OVERRIDE_DATA, TryCount) == 10);
static_assert(offsetof(EFI_MTFTP4_OVERRIDE_DATA, TimeoutValue) == 12);

struct EFI_MTFTP4_OPTION {
  UINT8 *OptionStr;
  UINT8 *ValueStr;
};
static_assert(sizeof(EFI_MTFTP4_OPTION) == 16 && offsetof(EFI_MTFTP4_OPTION, ValueStr) == 8);

struct EFI_MTFTP4_PROTOCOL;
struct EFI_MTFTP4_TOKEN;
// Token callbacks; any status but EFI_SUCCESS aborts the transfer. CheckPacket sees every
// DATA (and OACK or ERROR) packet; Packet is the driver's and valid during the call only.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CHECK_PACKET)(EFI_MTFTP4_PROTOCOL *This,
                                                    EFI_MTFTP4_TOKEN *Token, UINT16 PacketLen,
                                                    EFI_MTFTP4_PACKET *Packet);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_TIMEOUT_CALLBACK)(EFI_MTFTP4_PROTOCOL *This,
                                                        EFI_MTFTP4_TOKEN *Token);
// WriteFile only: *Length in = bytes wanted, out = bytes supplied in *Buffer (0 ends the file);
// the buffer stays the callback's.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PACKET_NEEDED)(EFI_MTFTP4_PROTOCOL *This,
                                                     EFI_MTFTP4_TOKEN *Token, UINT16 *Length,
                                                     VOID **Buffer);

// Event NULL makes the call block. ModeStr NULL means "octet". BufferSize in: size of Buffer;
// out: bytes transferred. ReadFile delivers to CheckPacket (first) and/or Buffer; both NULL is
// invalid, a short Buffer gives EFI_BUFFER_TOO_SMALL.
struct EFI_MTFTP4_TOKEN {
  EFI_STATUS Status;
  EFI_EVENT Event;
  EFI_MTFTP4_OVERRIDE_DATA *OverrideData;
  UINT8 *Filename;
  UINT8 *ModeStr;
  UINT32 OptionCount;
  EFI_MTFTP4_OPTION *OptionList;
  UINT64 BufferSize;
  VOID *Buffer;
  VOID *Context;
  EFI_MTFTP4_CHECK_PACKET CheckPacket;
  EFI_MTFTP4_TIMEOUT_CALLBACK TimeoutCallback;
  EFI_MTFTP4_PACKET_NEEDED PacketNeeded;
};
static_assert(sizeof(EFI_MTFTP4_TOKEN) == 104);
static_assert(offsetof(EFI_MTFTP4_TOKEN, Event) == 8);
static_assert(offsetof(EFI_MTFTP4_TOKEN, OverrideData) == 16);
static_assert(offsetof(EFI_MTFTP4_TOKEN, Filename) == 24);
static_assert(offsetof(EFI_MTFTP4_TOKEN, ModeStr) == 32);
static_assert(offsetof(EFI_MTFTP4_TOKEN, OptionCount) == 40);
static_assert(offsetof(EFI_MTFTP4_TOKEN, OptionList) == 48);
static_assert(offsetof(EFI_MTFTP4_TOKEN, BufferSize) == 56);
static_assert(offsetof(EFI_MTFTP4_TOKEN, Buffer) == 64);
static_assert(offsetof(EFI_MTFTP4_TOKEN, Context) == 72);
static_assert(offsetof(EFI_MTFTP4_TOKEN, CheckPacket) == 80);
static_assert(offsetof(EFI_MTFTP4_TOKEN, TimeoutCallback) == 88);
static_assert(offsetof(EFI_MTFTP4_TOKEN, PacketNeeded) == 96);

typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_MODE_DATA)(EFI_MTFTP4_PROTOCOL *This,
                                                     EFI_MTFTP4_MODE_DATA *ModeData);
// NULL resets the instance and aborts its transfers.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_CONFIGURE)(EFI_MTFTP4_PROTOCOL *This,
                                                 const EFI_MTFTP4_CONFIG_DATA *MtftpConfigData);
// Asks the server for Filename's options. EFI_SUCCESS: *Packet holds the OACK; EFI_TFTP_ERROR:
// *Packet holds the ERROR packet. *Packet is a pool buffer the caller releases with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_GET_INFO)(EFI_MTFTP4_PROTOCOL *This,
                                                const EFI_MTFTP4_OVERRIDE_DATA *OverrideData,
                                                const UINT8 *Filename, const UINT8 *ModeStr,
                                                UINT8 OptionCount,
                                                const EFI_MTFTP4_OPTION *OptionList,
                                                UINT32 *PacketLength,
                                                EFI_MTFTP4_PACKET **Packet);
// *OptionList is a pool array the caller releases with FreePool; its strings point into Packet.
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_PARSE)(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen,
                                             EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                             EFI_MTFTP4_OPTION **OptionList);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_FILE)(EFI_MTFTP4_PROTOCOL *This,
                                                 EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_WRITE_FILE)(EFI_MTFTP4_PROTOCOL *This,
                                                  EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_READ_DIRECTORY)(EFI_MTFTP4_PROTOCOL *This,
                                                      EFI_MTFTP4_TOKEN *Token);
typedef EFI_STATUS(EFIAPI *EFI_MTFTP4_POLL)(EFI_MTFTP4_PROTOCOL *This);

struct EFI_MTFTP4_PROTOCOL {
  EFI_MTFTP4_GET_MODE_DATA GetModeData;
  EFI_MTFTP4_CONFIGURE Configure;
  EFI_MTFTP4_GET_INFO GetInfo;
  EFI_MTFTP4_PARSE ParseOptions;
  EFI_MTFTP4_READ_FILE ReadFile;
  EFI_MTFTP4_WRITE_FILE WriteFile;
  EFI_MTFTP4_READ_DIRECTORY ReadDirectory;
  EFI_MTFTP4_POLL Poll;
};
static_assert(sizeof(EFI_MTFTP4_PROTOCOL) == 64);
static_assert(offsetof(EFI_MTFTP4_PROTOCOL, ParseOptions) == 24);
static_assert(offsetof(EFI_MTFTP4_PROTOCOL, ReadFile) == 32);
static_assert(offsetof(EFI_MTFTP4_PROTOCOL, Poll) == 56);
