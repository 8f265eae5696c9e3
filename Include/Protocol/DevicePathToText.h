// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL: device paths and single nodes in the UEFI text form.
#pragma once

#include "Protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {
    0x8b843e20, 0x8132, 0x4852, {0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c}};

// Both return a pool string the caller releases with FreePool, or null when the input is null
// or memory runs out. DisplayOnly selects the shorter display form; AllowShortcuts lets the
// converter use shortcut forms (PciRoot for Acpi(PNP0A03,...), UsbMassStorage for UsbClass).
// Neither member takes a This pointer.
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_NODE)(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode,
                                                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
typedef CHAR16 *(EFIAPI *EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                       BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);
static_assert(offsetof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, ConvertDevicePathToText) == 8);
