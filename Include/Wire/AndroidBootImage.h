// The Android boot image: a header page, then the kernel at offset PageSize, then the RAM disk
// and the second-stage image, each starting on a page boundary. All fields are little-endian.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINT32 AndroidBootMagicSize = 8;
inline constexpr CHAR8 AndroidBootMagic[AndroidBootMagicSize + 1] = "ANDROID!";
inline constexpr UINT32 AndroidBootNameSize = 16;
inline constexpr UINT32 AndroidBootArgsSize = 512;

// Within the kernel that follows the header, the two 32-bit words at these byte offsets add up
// to the size of the kernel proper; a device tree appended to the kernel starts at that offset
// from the kernel's start.
inline constexpr UINT32 AndroidKernelSizeWord0Offset = 300;
inline constexpr UINT32 AndroidKernelSizeWord1Offset = 304;

#pragma pack(push, 1)
struct AndroidBootImageHeader {
  UINT8 Magic[AndroidBootMagicSize];  // "ANDROID!", not NUL-terminated
  UINT32 KernelSize;                  // bytes
  UINT32 KernelAddress;               // physical load address
  UINT32 RamdiskSize;
  UINT32 RamdiskAddress;
  UINT32 SecondSize;
  UINT32 SecondAddress;
  UINT32 TagsAddress;
  UINT32 PageSize;                    // the kernel starts at this offset in the image
  UINT32 Unused[2];
  UINT8 Name[AndroidBootNameSize];
  UINT8 CommandLine[AndroidBootArgsSize];
  UINT32 Id[8];
};
#pragma pack(pop)
static_assert(sizeof(AndroidBootImageHeader) == 608 && alignof(AndroidBootImageHeader) == 1);
static_assert(offsetof(AndroidBootImageHeader, KernelSize) == 8);
static_assert(offsetof(AndroidBootImageHeader, KernelAddress) == 12);
static_assert(offsetof(AndroidBootImageHeader, RamdiskSize) == 16);
static_assert(offsetof(AndroidBootImageHeader, TagsAddress) == 32);
static_assert(offsetof(AndroidBootImageHeader, PageSize) == 36);
static_assert(offsetof(AndroidBootImageHeader, Name) == 48);
static_assert(offsetof(AndroidBootImageHeader, CommandLine) == 64);
static_assert(offsetof(AndroidBootImageHeader, Id) == 576);
