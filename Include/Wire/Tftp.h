// TFTP (RFC 1350) with option negotiation (RFC 2347) and the block-size (RFC 2348), time-out
// and transfer-size (RFC 2349) options. The packet records, opcodes and error codes are those
// of Protocol/Mtftp4.h (EFI_MTFTP4_PACKET, EFI_MTFTP4_OPCODE_*, EFI_MTFTP4_ERRORCODE_*), which
// use the numbers of these standards. Multi-byte fields are in network order; option names and
// values are NUL-terminated ASCII, names compared without regard to case.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Protocol/Mtftp4.h"

inline constexpr UINT16 TFTP_SERVER_PORT = 69;
inline constexpr UINT32 TFTP_DEFAULT_BLOCK_SIZE = 512;
inline constexpr UINT32 TFTP_DATA_HEAD_LENGTH = 4;  // opcode and block number

inline constexpr CHAR8 TFTP_OPTION_TSIZE[] = "tsize";
inline constexpr CHAR8 TFTP_OPTION_BLKSIZE[] = "blksize";
inline constexpr CHAR8 TFTP_OPTION_TIMEOUT[] = "timeout";
inline constexpr CHAR8 TFTP_MODE_OCTET[] = "octet";

inline constexpr UINT32 TFTP_BLKSIZE_MIN = 8;
inline constexpr UINT32 TFTP_BLKSIZE_MAX = 65464;
inline constexpr UINT32 TFTP_TIMEOUT_MIN = 1;    // seconds
inline constexpr UINT32 TFTP_TIMEOUT_MAX = 255;  // seconds
