// What the sources of BdsLib share: device-path node tests, the firmware calls made while a path
// is resolved, page allocation for loaded files, the short-form expansions, the six loaders and
// the TFTP progress display. Not part of the library's interface (tests of the library may use
// it).
#pragma once

#include "BdsLib/BdsLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/Mtftp4.h"

// ---- Device-path nodes (DevicePathNodes.cpp) -----------------------------------------------
// Nodes may sit at any byte alignment; every test here reads only inside the node's Length.

// TRUE when Node has Type and SubType and is at least as long as the record this library reads
// from such a node (a memory-mapped node 24 bytes, an IPv4 node 27, a hard-drive node 42, ...;
// 4 for kinds it does not read).
BOOLEAN IsNodeKind(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType);
BOOLEAN IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
BOOLEAN IsMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *Node);

// Checks a caller's path before anything walks it: every node at least 4 bytes and as long as
// its record (see IsNodeKind), every file-path node with its name's NUL inside the node, and
// an end-of-path node at the end. EFI_SUCCESS or EFI_INVALID_PARAMETER (null path too). The
// walk reads each node's header and body only.
EFI_STATUS CheckDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// The name of a file-path node whose name is terminated inside it, as a new, aligned pool
// string the caller releases with FreePool. Null when out of pool or the node is not such a
// node.
CHAR16 *FilePathNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node);

// ---- Firmware calls and pages (LoaderSupport.cpp) ------------------------------------------
// The DXE services' Dispatch. EFI_NOT_FOUND when the firmware publishes no DXE services table;
// otherwise Dispatch's status (EFI_SUCCESS when it started drivers, EFI_NOT_FOUND when there
// was nothing to start).
EFI_STATUS DispatchDrivers();
// gBS->ConnectController(Controller, no driver list, RemainingPath, Recursive); its status.
EFI_STATUS ConnectControllerAlong(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                                  BOOLEAN Recursive);
// Both put the runtime library's gImageHandle back afterwards: drivers started on the way bind
// the library to their own image, and where all images share one program that binding is
// shared too.

// Pages of EfiBootServicesCode for a loaded file, allocated with Type and *Image as the caller
// of LoadImageFromDevicePath passed them. With RetryAnywhere, a first attempt that runs out of
// resources is repeated once with AllocateAnyPages (unless Type already was). On success
// *Image is the first page, owned by the caller (FreePages of Pages pages); on failure *Image
// is unchanged and the status is AllocatePages' (EFI_INVALID_PARAMETER for 0 pages).
EFI_STATUS AllocateImagePages(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Image,
                              BOOLEAN RetryAnywhere);

// ---- Short forms (ShortFormExpansion.cpp) --------------------------------------------------
// TRUE for a USB class, USB WWID or hard-drive node: a node that a path may start with although
// no handle's path does.
BOOLEAN IsShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
// Finds the device that ShortForm names (USB nodes among the handles with EFI_USB_IO_PROTOCOL,
// hard-drive nodes among those with EFI_DISK_IO_PROTOCOL) and builds its full path: the
// handle's device path followed by the nodes after ShortForm (up to the end of ShortForm's
// path). *Expanded is new pool the caller releases with FreePool. EFI_SUCCESS, EFI_NOT_FOUND
// (no such device, or not a short-form node), EFI_OUT_OF_RESOURCES.
EFI_STATUS ExpandShortForm(const EFI_DEVICE_PATH_PROTOCOL *ShortForm,
                           EFI_DEVICE_PATH_PROTOCOL **Expanded);

// ---- Loaders -------------------------------------------------------------------------------
// Every loader takes the whole (possibly expanded) path, the handle it was resolved to (may be
// null), the remaining path beyond that handle, and the caller's Type, *Image and *ImageSize as
// LoadImageFromDevicePath describes them. The paths stay the caller's. On success the pages at
// *Image are the caller's; on failure the loader has released every page it took.
typedef BOOLEAN (*IMAGE_LOADER_SUPPORTED)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                          EFI_HANDLE Handle,
                                          const EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
typedef EFI_STATUS (*IMAGE_LOADER_LOAD)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                        EFI_HANDLE Handle,
                                        const EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                                        EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                        UINTN *ImageSize);

struct ImageLoaderEntry {
  IMAGE_LOADER_SUPPORTED Supported;
  IMAGE_LOADER_LOAD Load;
};

// A file-path node first in the remaining path, on a handle with a simple file system: opens
// the first file-path node's name from the volume's root and reads the whole file. Statuses of
// OpenProtocol, OpenVolume, Open, GetInfo, AllocatePages and Read; EFI_DEVICE_ERROR when Read
// delivers less than the file's size; EFI_OUT_OF_RESOURCES.
BOOLEAN FileSystemLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                  const EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS FileSystemLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                            const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                            EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// A firmware-file node first in the remaining path: the file of that name from the first
// firmware volume that has it (its PE32 section, else the whole file). The lookup's status when
// there is no volume, else the status of the last volume tried.
BOOLEAN FirmwareVolumeLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      EFI_HANDLE Handle,
                                      const EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS FirmwareVolumeLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                const EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                                EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                UINTN *ImageSize);

// A memory-mapped node first in the remaining path or the whole path: copies the range
// [StartingAddress, EndingAddress). EFI_INVALID_PARAMETER for an empty or inverted range, else
// the allocation's status.
BOOLEAN MemoryMappedLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                    const EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS MemoryMappedLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                              const EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                              EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                              UINTN *ImageSize);

// The path ends at a handle with the PXE base code: its load-file protocol's boot file. A boot
// agent that reports EFI_ALREADY_STARTED is stopped and the load run again (a few times at
// most). Statuses of HandleProtocol, LoadFile, AllocatePages and the base code's Stop.
BOOLEAN LoadFileLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                const EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS LoadFileLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// An IPv4 node and a file-path node on a handle with a device path and the MTFTP4 service
// binding: downloads the file by TFTP (see TftpLoader.cpp for the messages). On failure *Image
// is set to 0. Statuses of the DHCP4 and MTFTP4 calls, EFI_TIMEOUT (DHCP not bound),
// EFI_BUFFER_TOO_SMALL (larger than TftpMaxImageSize), EFI_OUT_OF_RESOURCES.
BOOLEAN TftpLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                            const EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS TftpLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                      const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                      EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// A relative-offset-range node first in the remaining path (after a hard-drive node in the
// whole path): the kernel of the Android boot image on that partition, copied to the address
// its header names, with the device tree appended to it published as the device-tree
// configuration table. The path must be the file path of a Boot#### option. Statuses:
// EFI_NOT_FOUND (no such option, or a kernel size of 0), EFI_BAD_BUFFER_SIZE (a malformed
// option), EFI_INVALID_PARAMETER (no "ANDROID!" magic, no hard-drive node before the range
// node), EFI_LOAD_ERROR (header fields that point outside the data read), EFI_BUFFER_TOO_SMALL
// (no pages for the partition), and those of GetVariable, OpenProtocol, ReadBlocks,
// AllocatePages and InstallConfigurationTable.
BOOLEAN BootImageLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                 const EFI_DEVICE_PATH_PROTOCOL *RemainingPath);
EFI_STATUS BootImageLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                           EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize);

// ---- TFTP download (TftpProgress.cpp) ------------------------------------------------------
// The largest file the TFTP loader downloads, and its buffer when the server announces no size.
inline constexpr UINT64 TftpMaxImageSize = 0x1000000;
// Columns of the progress bar, between its brackets.
inline constexpr UINT64 TftpProgressColumns = 40;

// One download's progress; the token's Context while ReadFile runs. Allocated from pool by
// the loader for the download and released at its end.
struct DownloadProgress {
  UINT64 AnnouncedSize;  // the server's "tsize"; 0 when unknown
  UINT64 Downloaded;     // data bytes received so far
  UINT64 LastShown;      // Downloaded at the last redraw
};

// The size a "tsize" option value announces: the unsigned decimal number it starts with; 0
// (unknown) for a null or empty value, no digits or a value of 0; MAX_UINT64 for a value too
// large for 64 bits (such a file is never downloaded).
UINT64 TftpAnnouncedSize(const UINT8 *Value);

// The buffer for the next attempt after one of BufferSize bytes was too small: BufferSize plus
// 16 MiB, rounded down to a multiple of 16 MiB.
UINT64 TftpGrownBufferSize(UINT64 BufferSize);

// The packet check of the download token (Token->Context is its DownloadProgress): draws the
// progress on the console for every DATA packet and ignores every other packet. Always
// EFI_SUCCESS, so it never stops the transfer. The bar never grows past its 40 columns, also
// when more data arrives than was announced.
EFI_STATUS EFIAPI TftpShowProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                                   UINT16 PacketLength, EFI_MTFTP4_PACKET *Packet);
