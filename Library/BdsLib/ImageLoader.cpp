// LoadImageFromDevicePath: resolve the path to a handle, then hand the handle and the rest of
// the path to the first loader whose test accepts them.
#include "BdsInternal.h"

#include "Runtime/MemoryAllocation.h"

namespace {

// Tried in this order; the first whose test passes does the load.
constexpr ImageLoaderEntry ImageLoaders[] = {
    {FileSystemLoaderSupported, FileSystemLoader},
    {FirmwareVolumeLoaderSupported, FirmwareVolumeLoader},
    {MemoryMappedLoaderSupported, MemoryMappedLoader},
    {LoadFileLoaderSupported, LoadFileLoader},
    {TftpLoaderSupported, TftpLoader},
    {BootImageLoaderSupported, BootImageLoader},
};

}  // namespace

EFI_STATUS LoadImageFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                   UINTN *ImageSize) {
  if (DevicePath == nullptr || Image == nullptr || ImageSize == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckDevicePath(DevicePath);
  if (EFI_ERROR(Status)) return Status;

  // Resolution works on a private copy of the pointer: an expanded short form replaces it and
  // is released here, once the loader is done with it.
  EFI_DEVICE_PATH_PROTOCOL *Path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  Status = ResolveDevicePath(&Path, &Handle, &Remaining);
  if (EFI_ERROR(Status)) return Status;

  Status = EFI_UNSUPPORTED;
  for (const ImageLoaderEntry &Loader : ImageLoaders) {
    if (!Loader.Supported(Path, Handle, Remaining)) continue;
    Status = Loader.Load(Path, Handle, Remaining, Type, Image, ImageSize);
    break;
  }
  if (Path != DevicePath) FreePool(Path);
  return Status;
}
