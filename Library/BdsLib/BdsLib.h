// Image loading by device path: the one way the kernel loader reads a file.
#pragma once

#include "Uefi/Uefi.h"

// Reads the whole file that DevicePath names into pages of type EfiBootServicesCode.
//   DevicePath  the file's device path; stays the caller's.
//   Type        AllocateAnyPages, AllocateMaxAddress (*Image holds the highest address) or
//               AllocateAddress (*Image holds the exact address). When the first allocation
//               runs out of resources and Type was not AllocateAnyPages, it is retried once
//               with AllocateAnyPages.
//   Image       in: as Type says; out on success: address of the file's first byte.
//   ImageSize   out on success: the file's size in bytes.
// The pages (EFI_SIZE_TO_PAGES(*ImageSize) of them at *Image) belong to the caller, who
// releases them with FreePages.
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (null argument, an empty range);
// EFI_UNSUPPORTED (no loader accepts the path); EFI_OUT_OF_RESOURCES or the allocation's
// status when no pages could be had.
EFI_STATUS LoadImageFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                   UINTN *ImageSize);
