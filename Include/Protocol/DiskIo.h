// EFI_DISK_IO_PROTOCOL: byte-granular access on top of a block device.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiDiskIoProtocolGuid = {
    0xce345171, 0xba0b, 0x11d2, {0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

#define EFI_DISK_IO_PROTOCOL_REVISION 0x00010000ULL

struct EFI_DISK_IO_PROTOCOL;
// Offset in bytes from the start of the medium; Buffer is the caller's.
typedef EFI_STATUS(EFIAPI *EFI_DISK_READ)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId,
                                          UINT64 Offset, UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_DISK_WRITE)(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId,
                                           UINT64 Offset, UINTN BufferSize, const VOID *Buffer);

struct EFI_DISK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_DISK_READ ReadDisk;
  EFI_DISK_WRITE WriteDisk;
};
static_assert(sizeof(EFI_DISK_IO_PROTOCOL) == 24);
static_assert(offsetof(EFI_DISK_IO_PROTOCOL, ReadDisk) == 8);
static_assert(offsetof(EFI_DISK_IO_PROTOCOL, WriteDisk) == 16);
