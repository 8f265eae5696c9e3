// Image loading by device path: the one way the kernel loader reads a file.
//
// A device path is first resolved to the handle it leads to (connecting controllers, running
// the DXE dispatcher and expanding USB and hard-drive short forms); the handle and the rest of
// the path then go to the first of six loaders that accepts them, in this order: a file on a
// simple file system, a file in a firmware volume, a memory-mapped range, the boot file of a
// network device (load file), a file downloaded by TFTP, the kernel of an Android boot image on
// a partition.
#pragma once

#include "Uefi/Uefi.h"

// Reads the whole file that DevicePath names into pages of type EfiBootServicesCode.
//   DevicePath  the file's device path; stays the caller's (a short form expanded on the way is
//               this library's and released before the call returns).
//   Type        AllocateAnyPages, AllocateMaxAddress (*Image holds the highest address) or
//               AllocateAddress (*Image holds the exact address). The file-system, firmware-
//               volume and memory-mapped loaders retry once with AllocateAnyPages when the
//               first allocation runs out of resources and Type was not AllocateAnyPages. The
//               Android boot image loader places the kernel at the address its header names.
//   Image       in: as Type says; out on success: address of the file's first byte (the TFTP
//               loader sets it to 0 on failure).
//   ImageSize   out on success: the file's size in bytes.
// The pages (EFI_SIZE_TO_PAGES(*ImageSize) of them at *Image) belong to the caller, who
// releases them with FreePages. A loader that fails releases whatever pages it took.
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (a null argument; a device-path node shorter
// than its 4-byte header or than the record this library reads from it; a file-path node whose
// name is not terminated inside the node; an empty memory-mapped range); EFI_UNSUPPORTED (no
// loader accepts the path); EFI_LOAD_ERROR (an Android boot image whose header points outside
// the partition data); otherwise the status of the resolution or of the loader's firmware call
// that failed (EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_BUFFER_TOO_SMALL, ...).
EFI_STATUS LoadImageFromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                   EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                   UINTN *ImageSize);

// Makes the firmware produce the handle that *DevicePath leads to and returns it with the part
// of the path that lies beyond it.
//   DevicePath     in: the path (the caller's; checked as LoadImageFromDevicePath checks it,
//                  it must end with an end node). When a short form had to be expanded,
//                  *DevicePath is replaced by the expanded path: new pool that the caller
//                  releases with FreePool (the original path stays the caller's as well).
//   Handle         out: the handle nearest to the end of the path; null when no handle lies on
//                  the path at all (only loaders that need none, such as memory-mapped ranges,
//                  can then read it).
//   RemainingPath  out: points into *DevicePath (the expanded path when there is one), at the
//                  first node beyond Handle's own path.
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (a null argument or a malformed path);
// EFI_NOT_FOUND (a short form that matches no device); EFI_OUT_OF_RESOURCES; or the failing
// connect of a path that was resolved to its end. On failure *DevicePath is left as it was.
EFI_STATUS ResolveDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **RemainingPath);

// Connects every controller recursively and runs the DXE dispatcher, again and again until the
// dispatcher has nothing more to start (or no handle list can be had). Allocates nothing that
// outlives the call.
VOID ConnectAllControllers();
