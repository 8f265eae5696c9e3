// The PI security architectural protocols through which the firmware's image services ask the
// platform whether an image may be loaded.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiSecurityArchProtocolGuid = {
    0xa46423e3, 0x4617, 0x49f1, {0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39}};
inline constexpr EFI_GUID gEfiSecurity2ArchProtocolGuid = {
    0x94ab2f58, 0x1438, 0x4ef1, {0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68}};

struct EFI_SECURITY_ARCH_PROTOCOL;
// AuthenticationStatus is what the firmware-volume reader reported for File. EFI_SUCCESS:
// load it; EFI_SECURITY_VIOLATION: deferred or not trusted; EFI_ACCESS_DENIED: refused.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(
    const EFI_SECURITY_ARCH_PROTOCOL *This, UINT32 AuthenticationStatus,
    const EFI_DEVICE_PATH_PROTOCOL *File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);

struct EFI_SECURITY2_ARCH_PROTOCOL;
// FileBuffer (FileSize bytes) is the caller's and may be NULL. Statuses as for
// FileAuthenticationState.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(
    const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
    VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
