// TFTP packets of the MTFTP4 driver that carry strings: the read request with its options, the
// option acknowledgement (RFC 2347) and its check against what was asked, and the option list
// of EFI_MTFTP4_PROTOCOL.ParseOptions. Option names are compared without regard to case.
#pragma once

#include "Protocol/Mtftp4.h"
#include "Uefi/UefiBaseType.h"

// The options a request asked for, with the values it proposed.
struct MTFTP4_REQUESTED {
  BOOLEAN BlockSize;
  UINT32 BlockSizeValue;
  BOOLEAN Timeout;
  UINT32 TimeoutValue;  // seconds
  BOOLEAN TransferSize;
};

// What an option acknowledgement granted. Values not acknowledged keep the defaults: 512-byte
// blocks, the configured time-out, no size.
struct MTFTP4_NEGOTIATED {
  UINT32 BlockSize;  // 0: not acknowledged
  UINT32 Timeout;    // 0: not acknowledged
  BOOLEAN SizeKnown;
  UINT64 TransferSize;
};

// Mtftp4ParseDecimal: the value of Text (null-terminated ASCII, digits only, at least one) when
// it is at most Limit. TRUE and *Value set, or FALSE (Value unchanged).
BOOLEAN Mtftp4ParseDecimal(const UINT8 *Text, UINT64 Limit, UINT64 *Value);

// Mtftp4CheckOptions: checks a consumer's Count options at List for a read request: every name
// and value present, each name at most once, and only "blksize" (8 to 65464), "timeout" (1 to
// 255 seconds) and "tsize" (a decimal number). Fills *Requested. EFI_SUCCESS,
// EFI_INVALID_PARAMETER (a missing string, a value out of range, a name twice, List null with
// a Count), EFI_UNSUPPORTED (any other option, "multicast" included).
EFI_STATUS Mtftp4CheckOptions(UINT32 Count, const EFI_MTFTP4_OPTION *List,
                              MTFTP4_REQUESTED *Requested);

// Mtftp4CheckMode: EFI_SUCCESS for a null mode (meaning "octet") or "octet"; EFI_UNSUPPORTED for
// any other transfer mode (the driver delivers bytes unchanged).
EFI_STATUS Mtftp4CheckMode(const UINT8 *Mode);

// Mtftp4BuildRequest: the read request for Filename (not empty) in Mode ("octet" when null)
// with the Count options at List (checked by Mtftp4CheckOptions). *Packet is new pool the
// caller frees; *Length its size. EFI_SUCCESS, EFI_INVALID_PARAMETER (an empty name, or a
// request longer than MTFTP4_MAX_REQUEST_LENGTH), EFI_OUT_OF_RESOURCES.
EFI_STATUS Mtftp4BuildRequest(const UINT8 *Filename, const UINT8 *Mode, UINT32 Count,
                              const EFI_MTFTP4_OPTION *List, UINT8 **Packet, UINT32 *Length);

// Mtftp4ParseOptionPacket: the options of the OACK packet Packet (PacketLength bytes): *Count
// pairs, and, when List is not null, *List a new pool array (the caller frees it) whose strings
// point into Packet. EFI_SUCCESS; EFI_INVALID_PARAMETER (not an OACK, too short); EFI_NOT_FOUND
// (no options: *Count 0, *List null); EFI_PROTOCOL_ERROR (a name without a value, an empty
// name, a string not terminated inside the packet); EFI_OUT_OF_RESOURCES.
EFI_STATUS Mtftp4ParseOptionPacket(UINT32 PacketLength, EFI_MTFTP4_PACKET *Packet, UINT32 *Count,
                                   EFI_MTFTP4_OPTION **List);

// Mtftp4ReadOack: checks the OACK Packet (Length bytes) against Requested: every option
// acknowledged must have been asked for, at most once; a block size from 8 up to the size asked;
// a time-out from 1 to 255; a decimal size. Fills *Granted. EFI_SUCCESS or EFI_PROTOCOL_ERROR.
EFI_STATUS Mtftp4ReadOack(EFI_MTFTP4_PACKET *Packet, UINT32 Length,
                          const MTFTP4_REQUESTED *Requested, MTFTP4_NEGOTIATED *Granted);
