// EFI_LOAD_FILE_PROTOCOL and EFI_LOAD_FILE2_PROTOCOL (same layout): a device that produces a
// file (for a network device, its boot file) on request.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiLoadFileProtocolGuid = {
    0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiLoadFile2ProtocolGuid = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct EFI_LOAD_FILE_PROTOCOL;
// Copies the file into the caller's Buffer. Buffer NULL or too small: EFI_BUFFER_TOO_SMALL with
// *BufferSize set to the file's size. EFI_ALREADY_STARTED when the device's boot agent is busy.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(EFI_LOAD_FILE_PROTOCOL *This,
                                          EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                          UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
typedef EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE2_PROTOCOL;
static_assert(sizeof(EFI_LOAD_FILE_PROTOCOL) == 8);
