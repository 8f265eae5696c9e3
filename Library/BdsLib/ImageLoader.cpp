// Image loading by device path. This build reads memory-mapped ranges only (a hardware
// memory-mapped node first in the path, or first after the part of the path that leads to a
// handle); file systems, firmware volumes, load-file devices, TFTP and boot-image partitions
// come with their loaders, and until then such paths are EFI_UNSUPPORTED.
#include "BdsLib/BdsLib.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/UefiLib.h"

namespace {

bool IsMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevicePathType(Node) == HARDWARE_DEVICE_PATH && DevicePathSubType(Node) == HW_MEMMAP_DP &&
         DevicePathNodeLength(Node) >= sizeof(MEMMAP_DEVICE_PATH);
}

// The memory-mapped node that describes the file: the path's first node, or the first node
// after the part that leads to a handle. Null when there is none.
const EFI_DEVICE_PATH_PROTOCOL *FindMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (IsMemoryMappedNode(DevicePath)) return DevicePath;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(DevicePath);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle)))
    return nullptr;
  return IsMemoryMappedNode(Remaining) ? Remaining : nullptr;
}

EFI_STATUS AllocateImagePages(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Image) {
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
  if (Status == EFI_OUT_OF_RESOURCES && Type != AllocateAnyPages) {
    Address = 0;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Address);
  }
  if (!EFI_ERROR(Status)) *Image = Address;
  return Status;
}

// Copies the range [StartingAddress, EndingAddress) of the node into new pages.
EFI_STATUS MemoryMappedLoader(const EFI_DEVICE_PATH_PROTOCOL *Node, EFI_ALLOCATE_TYPE Type,
                              EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  MEMMAP_DEVICE_PATH MemMap;
  CopyMem(&MemMap, Node, sizeof(MemMap));
  if (MemMap.EndingAddress <= MemMap.StartingAddress) return EFI_INVALID_PARAMETER;
  UINTN Size = (UINTN)(MemMap.EndingAddress - MemMap.StartingAddress);
  EFI_STATUS Status = AllocateImagePages(Type, EFI_SIZE_TO_PAGES(Size), Image);
  if (EFI_ERROR(Status)) return Status;
  CopyMem((VOID *)(UINTN)*Image, (const VOID *)(UINTN)MemMap.StartingAddress, Size);
  *ImageSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS LoadImageFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                   UINTN *ImageSize) {
  if (DevicePath == nullptr || Image == nullptr || ImageSize == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *Node = FindMemoryMappedNode(DevicePath);
  if (Node == nullptr) return EFI_UNSUPPORTED;
  return MemoryMappedLoader(Node, Type, Image, ImageSize);
}
