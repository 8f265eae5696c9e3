// The memory-mapped loader: a range of memory named by a hardware memory-mapped node (a file
// that the firmware or an earlier stage left in memory) is copied into pages of its own.
#include "BdsInternal.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"

namespace {

// The remaining path's first node when it is a memory-mapped node, else the whole path's.
const EFI_DEVICE_PATH_PROTOCOL *MemoryMappedNodeOf(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  if (IsMemoryMappedNode(RemainingPath)) return RemainingPath;
  return IsMemoryMappedNode(DevicePath) ? DevicePath : nullptr;
}

}  // namespace

BOOLEAN MemoryMappedLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                    const EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  return MemoryMappedNodeOf(DevicePath, RemainingPath) != nullptr;
}

EFI_STATUS MemoryMappedLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                              EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                              UINTN *ImageSize) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = MemoryMappedNodeOf(DevicePath, RemainingPath);
  if (Node == nullptr) return EFI_UNSUPPORTED;
  MEMMAP_DEVICE_PATH Range;
  CopyMem(&Range, Node, sizeof(Range));
  // The byte at EndingAddress is not part of the range.
  if (Range.EndingAddress <= Range.StartingAddress) return EFI_INVALID_PARAMETER;
  const UINTN Size = (UINTN)(Range.EndingAddress - Range.StartingAddress);
  EFI_STATUS Status = AllocateImagePages(Type, EFI_SIZE_TO_PAGES(Size), Image, TRUE);
  if (EFI_ERROR(Status)) return Status;
  CopyMem((VOID *)(UINTN)*Image, (const VOID *)(UINTN)Range.StartingAddress, Size);
  *ImageSize = Size;
  return EFI_SUCCESS;
}
