// VolumeProbe: a UEFI application for the end-to-end tests on U-Boot. A loader started by the
// firmware's boot manager names its files by device-path text, and the text must be the one
// that turns back into the exact device path of the firmware's volume handle. The probe is
// loaded from that volume, so its loaded image's DeviceHandle is the volume. It prints:
//   VolumeProbe: firmware text <text>  the firmware's own device-path-to-text of that handle
//   VolumeProbe: volume <text>         the same text without a leading '/', printed only when
//                                      the from-text protocol turns it back into the identical
//                                      bytes and LocateDevicePath(simple file system) on the
//                                      result leads to the same handle with nothing left over
// and the failing check instead of the last line when they do not hold. The leading '/' that
// some firmware writes before the first node is dropped because node lists are commonly written
// without it (and some from-text converters refuse it); the nodes are the same.
#include "Protocol/DevicePath.h"
#include "Protocol/DevicePathFromText.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleFileSystem.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"
#include "Uefi/Uefi.h"

namespace {

// Device path of the volume this image was loaded from (owned by the firmware), or null with a
// printed reason.
EFI_DEVICE_PATH_PROTOCOL *VolumeDevicePath(EFI_HANDLE ImageHandle, EFI_HANDLE *Volume) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)) !=
          EFI_SUCCESS ||
      Loaded->DeviceHandle == nullptr) {
    Print(u"VolumeProbe: no device handle\r\n");
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (gBS->HandleProtocol(Loaded->DeviceHandle, &gEfiDevicePathProtocolGuid, reinterpret_cast<VOID **>(&Path)) !=
      EFI_SUCCESS) {
    Print(u"VolumeProbe: the device handle has no device path\r\n");
    return nullptr;
  }
  *Volume = Loaded->DeviceHandle;
  return Path;
}

// Converts Text back with the from-text protocol and checks that it equals Path and leads to
// Volume. Prints the volume line or the failing check; EFI_SUCCESS, EFI_NOT_FOUND (a protocol or
// a check missing) or EFI_INVALID_PARAMETER (the text does not convert back).
EFI_STATUS CheckRoundTrip(const CHAR16 *Text, const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE Volume) {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  if (gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&FromText)) !=
      EFI_SUCCESS) {
    Print(u"VolumeProbe: no device-path-from-text protocol\r\n");
    return EFI_NOT_FOUND;
  }
  EFI_DEVICE_PATH_PROTOCOL *Back = FromText->ConvertTextToDevicePath(Text);
  if (Back == nullptr) {
    Print(u"VolumeProbe: the text does not convert back\r\n");
    return EFI_INVALID_PARAMETER;
  }
  UINTN Size = GetDevicePathSize(Path);
  BOOLEAN Same = GetDevicePathSize(Back) == Size && CompareMem(Back, Path, Size) == 0;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Back;
  EFI_HANDLE Found = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Found);
  BOOLEAN Located = Status == EFI_SUCCESS && Found == Volume && IsDevicePathEnd(Remaining);
  FreePool(Back);
  if (!Same) {
    Print(u"VolumeProbe: the text converts back to a different device path\r\n");
    return EFI_NOT_FOUND;
  }
  if (!Located) {
    Print(u"VolumeProbe: the converted path does not lead to the volume's file system (%r)\r\n", Status);
    return EFI_NOT_FOUND;
  }
  Print(u"VolumeProbe: volume %s\r\n", Text);
  return EFI_SUCCESS;
}

}  // namespace

// Image entry. Takes the image handle and system table (owned by the firmware); the text from the
// firmware's to-text protocol is pool the probe releases. Prints the lines above and returns
// EFI_SUCCESS, EFI_NOT_FOUND when a protocol or a check is missing, or EFI_INVALID_PARAMETER
// when the text does not convert back.
extern "C" EFI_STATUS EFIAPI VolumeProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeLibInit(ImageHandle, SystemTable);
  EFI_HANDLE Volume = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Path = VolumeDevicePath(ImageHandle, &Volume);
  if (Path == nullptr) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr, reinterpret_cast<VOID **>(&ToText)) !=
      EFI_SUCCESS) {
    Print(u"VolumeProbe: no device-path-to-text protocol\r\n");
    return EFI_NOT_FOUND;
  }
  CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
  if (Text == nullptr) {
    Print(u"VolumeProbe: the device path has no text\r\n");
    return EFI_NOT_FOUND;
  }
  Print(u"VolumeProbe: firmware text %s\r\n", Text);
  EFI_STATUS Status = CheckRoundTrip(Text[0] == u'/' ? Text + 1 : Text, Path, Volume);
  FreePool(Text);
  return Status;
}
