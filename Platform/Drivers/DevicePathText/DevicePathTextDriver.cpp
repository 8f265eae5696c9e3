// Entry point and protocol records of the device-path text driver.
#include "DevicePathTextDriver.h"

#include "DevicePathFromText.h"
#include "DevicePathUtilities.h"
#include "Runtime/DevicePath.h"
#include "Runtime/UefiLib.h"

namespace {

// Publishes the device-path converters and utilities as UEFI protocols. The wrappers carry the
// EFIAPI calling convention that protocol callers use and pass arguments and results straight
// through, so ownership of a returned buffer stays as the wrapped function defines it. Static
// records hold the function pointers, and the entry point installs them on a fresh handle that it
// keeps for the accessor.
CHAR16 *EFIAPI ToTextNode(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return ConvertDeviceNodeToText(DeviceNode, DisplayOnly, AllowShortcuts);
}

CHAR16 *EFIAPI ToTextPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts) {
  return ConvertDevicePathToText(DevicePath, DisplayOnly, AllowShortcuts);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FromTextNode(const CHAR16 *TextDeviceNode) { return TextToDeviceNode(TextDeviceNode); }

EFI_DEVICE_PATH_PROTOCOL *EFIAPI FromTextPath(const CHAR16 *TextDevicePath) { return TextToDevicePath(TextDevicePath); }

constinit EFI_DEVICE_PATH_TO_TEXT_PROTOCOL mToText = {ToTextNode, ToTextPath};

constinit EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL mFromText = {FromTextNode, FromTextPath};

// The initializers are positional, so their order must match the member order of the protocol
// structure.
constinit EFI_DEVICE_PATH_UTILITIES_PROTOCOL mUtilities = {
    UtilitiesGetDevicePathSize,         UtilitiesDuplicateDevicePath,     UtilitiesAppendDevicePath,
    UtilitiesAppendDeviceNode,          UtilitiesAppendDevicePathInstance, UtilitiesGetNextDevicePathInstance,
    UtilitiesIsDevicePathMultiInstance, UtilitiesCreateDeviceNode};

// Module state, set by the entry point.
constinit EFI_HANDLE mProtocolHandle = nullptr;

}  // namespace

extern "C" EFI_STATUS EFIAPI DevicePathTextDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The runtime library has to be bound before gBS is used below.
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  // A null handle asks the firmware to create a new one.
  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiDevicePathToTextProtocolGuid, static_cast<VOID *>(&mToText), &gEfiDevicePathFromTextProtocolGuid,
      static_cast<VOID *>(&mFromText), &gEfiDevicePathUtilitiesProtocolGuid, static_cast<VOID *>(&mUtilities),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) return Status;
  // Stored only after success, so a failed call leaves the earlier handle in place.
  mProtocolHandle = Handle;
  return EFI_SUCCESS;
}

EFI_HANDLE DevicePathTextProtocolHandle() { return mProtocolHandle; }
