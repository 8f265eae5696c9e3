// The legacy 64-byte image header that may precede a kernel or an initial RAM disk. Every
// multi-byte field is big-endian. The image data follows the header.
#pragma once

#include "Uefi/UefiBaseType.h"

// The header's first four bytes, and the same bytes read as a big-endian value.
inline constexpr UINT8 LegacyImageMagicBytes[4] = {0x27, 0x05, 0x19, 0x56};
inline constexpr UINT32 LegacyImageMagic = 0x27051956;
inline constexpr UINT32 LegacyImageHeaderSize = 64;
inline constexpr UINT32 LegacyImageNameLength = 32;

#pragma pack(push, 1)
struct LegacyImageHeader {
  UINT32 Magic;        // big-endian LegacyImageMagic
  UINT32 HeaderCrc;    // CRC-32 of the header with this field zero
  UINT32 Timestamp;    // seconds since 1970
  UINT32 DataSize;     // bytes of image data after the header
  UINT32 LoadAddress;
  UINT32 EntryPoint;
  UINT32 DataCrc;      // CRC-32 of the image data
  UINT8 Os;
  UINT8 Architecture;
  UINT8 ImageType;
  UINT8 Compression;
  UINT8 Name[LegacyImageNameLength];  // NUL-padded
};
#pragma pack(pop)
static_assert(sizeof(LegacyImageHeader) == LegacyImageHeaderSize && alignof(LegacyImageHeader) == 1);
static_assert(offsetof(LegacyImageHeader, HeaderCrc) == 4);
static_assert(offsetof(LegacyImageHeader, DataSize) == 12);
static_assert(offsetof(LegacyImageHeader, LoadAddress) == 16);
static_assert(offsetof(LegacyImageHeader, EntryPoint) == 20);
static_assert(offsetof(LegacyImageHeader, DataCrc) == 24);
static_assert(offsetof(LegacyImageHeader, Os) == 28);
static_assert(offsetof(LegacyImageHeader, Compression) == 31);
static_assert(offsetof(LegacyImageHeader, Name) == 32);
