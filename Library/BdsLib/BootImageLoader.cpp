// The Android boot image loader: a path that ends in a relative-offset-range node after a
// partition's hard-drive node names the boot image on that partition. The path must be the
// file path of one of the firmware's Boot#### options. The whole partition is read, the kernel
// is copied to the load address its header gives, and the device tree appended to the kernel
// is published as the device-tree configuration table.
//
// The header and the kernel come from disk, so every offset they give is checked against the
// data read before anything is read or published there.
#include "BdsInternal.h"

#include "Protocol/BlockIo.h"
#include "Uefi/LoadOption.h"
#include "Wire/AndroidBootImage.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"

namespace {

// The smallest variable that holds a load option: attributes, path length, an empty
// description and an end node.
constexpr UINTN MinLoadOptionSize = 12;
// The fixed part of a flattened device tree header; its total size is the 32-bit big-endian
// word at offset 4.
constexpr UINT64 FdtHeaderSize = 40;
// Boot#### numbers run from 0000 to FFFF.
constexpr UINTN BootOptionCount = 0x10000;

// ---- The Boot#### option -------------------------------------------------------------------
// The file path list of a load option: EFI_BAD_BUFFER_SIZE when the value is too short or its
// description or path list runs past its end.
EFI_STATUS LoadOptionFilePath(const UINT8 *Value, UINTN Size, const UINT8 **FilePath,
                              UINTN *FilePathSize) {
  if (Size < MinLoadOptionSize) return EFI_BAD_BUFFER_SIZE;
  const UINTN PathSize = ReadUnaligned16(Value + offsetof(EFI_LOAD_OPTION, FilePathListLength));
  UINTN Offset = EFI_LOAD_OPTION_DESCRIPTION_OFFSET;
  while (Offset + sizeof(CHAR16) <= Size && ReadUnaligned16(Value + Offset) != 0)
    Offset += sizeof(CHAR16);
  Offset += sizeof(CHAR16);
  if (Offset > Size || PathSize > Size - Offset) return EFI_BAD_BUFFER_SIZE;
  *FilePath = Value + Offset;
  *FilePathSize = PathSize;
  return EFI_SUCCESS;
}

// Searches Boot0000, Boot0001, ... for an option whose file path list is exactly the path.
// The first variable that cannot be read or parsed ends the search with its status
// (EFI_NOT_FOUND after the last option).
EFI_STATUS FindBootOption(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const UINTN PathSize = GetDevicePathSize(DevicePath);
  for (UINTN Number = 0; Number < BootOptionCount; ++Number) {
    CHAR16 Name[sizeof("Boot####")];
    UnicodeSPrint(Name, sizeof(Name), u"Boot%04X", (UINT32)Number);
    UINT8 *Value = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = GetEfiGlobalVariable2(Name, (VOID **)&Value, &Size);
    if (EFI_ERROR(Status)) return Status;
    const UINT8 *FilePath = nullptr;
    UINTN FilePathSize = 0;
    Status = LoadOptionFilePath(Value, Size, &FilePath, &FilePathSize);
    const BOOLEAN Same = !EFI_ERROR(Status) && FilePathSize == PathSize &&
                         CompareMem(FilePath, DevicePath, PathSize) == 0;
    FreePool(Value);
    if (EFI_ERROR(Status)) return Status;
    if (Same) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// ---- The partition -------------------------------------------------------------------------
// The hard-drive node right before the first relative-offset-range node of the path.
const EFI_DEVICE_PATH_PROTOCOL *PartitionNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (IsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP))
      return IsNodeKind(Previous, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ? Previous : nullptr;
    Previous = Node;
  }
  return nullptr;
}

struct PartitionData {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Pages;
  UINT64 Size;  // bytes read
};

// Reads PartitionBlocks blocks from block 0 into new boot-services-data pages, which the caller
// releases (FreePages of Data->Pages); nothing is held on failure.
EFI_STATUS ReadPartition(EFI_HANDLE Handle, UINT64 PartitionBlocks, PartitionData *Data) {
  EFI_BLOCK_IO_PROTOCOL *BlockIo = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiBlockIoProtocolGuid, (VOID **)&BlockIo,
                                        gImageHandle, Handle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Can't open BlockIo protocol, Status:%r\n", Status));
    return Status;
  }
  const UINT64 BlockSize = BlockIo->Media->BlockSize;
  if (BlockSize == 0 || PartitionBlocks > MAX_UINT64 / BlockSize) return EFI_BUFFER_TOO_SMALL;
  Data->Size = PartitionBlocks * BlockSize;
  Data->Pages = EFI_SIZE_TO_PAGES((UINTN)Data->Size);
  Data->Address = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Data->Pages,
                                   &Data->Address)))
    return EFI_BUFFER_TOO_SMALL;
  Status = BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, 0, (UINTN)Data->Size,
                               (VOID *)(UINTN)Data->Address);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "Failed to read blocks: %r\n", Status));
    gBS->FreePages(Data->Address, Data->Pages);
  }
  return Status;
}

// ---- The boot image ------------------------------------------------------------------------
struct KernelPlacement {
  UINT64 Offset;      // of the kernel in the image (the header's page size)
  UINT64 Size;        // the header's kernel size
  UINT64 Address;     // the header's load address
  UINT64 TreeOffset;  // of the appended device tree from the kernel's start
};

// Checks the header against the Size bytes read: the kernel lies inside them, the two size
// words lie inside the kernel, and the appended device tree (header and total size) too.
EFI_STATUS ParseBootImage(const UINT8 *Image, UINT64 Size, KernelPlacement *Kernel) {
  if (Size < offsetof(AndroidBootImageHeader, PageSize) + sizeof(UINT32)) return EFI_LOAD_ERROR;
  if (CompareMem(Image, AndroidBootMagic, AndroidBootMagicSize) != 0) return EFI_INVALID_PARAMETER;
  Kernel->Size = ReadUnaligned32(Image + offsetof(AndroidBootImageHeader, KernelSize));
  if (Kernel->Size == 0) return EFI_NOT_FOUND;
  Kernel->Address = ReadUnaligned32(Image + offsetof(AndroidBootImageHeader, KernelAddress));
  Kernel->Offset = ReadUnaligned32(Image + offsetof(AndroidBootImageHeader, PageSize));
  if (Kernel->Offset > Size || Kernel->Size > Size - Kernel->Offset) return EFI_LOAD_ERROR;
  if (Kernel->Size < AndroidKernelSizeWord1Offset + sizeof(UINT32)) return EFI_LOAD_ERROR;
  const UINT8 *KernelStart = Image + Kernel->Offset;
  Kernel->TreeOffset = (UINT64)ReadUnaligned32(KernelStart + AndroidKernelSizeWord0Offset) +
                       ReadUnaligned32(KernelStart + AndroidKernelSizeWord1Offset);
  if (Kernel->TreeOffset > Kernel->Size || Kernel->Size - Kernel->TreeOffset < FdtHeaderSize)
    return EFI_LOAD_ERROR;
  const UINT64 TreeSize = SwapBytes32(ReadUnaligned32(KernelStart + Kernel->TreeOffset + 4));
  if (TreeSize > Kernel->Size - Kernel->TreeOffset) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

// Copies the kernel to its load address and publishes its device tree. The kernel pages are
// the caller's on success and released on failure.
EFI_STATUS PlaceKernel(const UINT8 *Image, const KernelPlacement &Kernel,
                       EFI_PHYSICAL_ADDRESS *Address, UINTN *Size) {
  const UINTN Pages = EFI_SIZE_TO_PAGES((UINTN)Kernel.Size);
  EFI_PHYSICAL_ADDRESS Target = Kernel.Address;
  EFI_STATUS Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, Pages, &Target);
  if (EFI_ERROR(Status)) return Status;
  CopyMem((VOID *)(UINTN)Target, Image + Kernel.Offset, (UINTN)Kernel.Size);
  VOID *Tree = (VOID *)(UINTN)(Target + Kernel.TreeOffset);
  Status = gBS->InstallConfigurationTable(&gFdtTableGuid, Tree);
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Target, Pages);
    return Status;
  }
  *Address = Target;
  *Size = (UINTN)Kernel.Size;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN BootImageLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                 const EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  return !IsDevicePathEnd(RemainingPath) &&
         IsNodeKind(RemainingPath, MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP);
}

EFI_STATUS BootImageLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                           const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                           EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  const EFI_DEVICE_PATH_PROTOCOL *Partition = PartitionNode(DevicePath);
  if (Partition == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 PartitionBlocks =
      ReadUnaligned64((const UINT8 *)Partition + offsetof(HARDDRIVE_DEVICE_PATH, PartitionSize));
  EFI_STATUS Status = FindBootOption(DevicePath);
  if (EFI_ERROR(Status)) return Status;
  PartitionData Data;
  Status = ReadPartition(Handle, PartitionBlocks, &Data);
  if (EFI_ERROR(Status)) return Status;
  // The kernel is copied out, so the partition data is not needed afterwards.
  const UINT8 *BootImage = (const UINT8 *)(UINTN)Data.Address;
  KernelPlacement Kernel;
  Status = ParseBootImage(BootImage, Data.Size, &Kernel);
  if (!EFI_ERROR(Status)) Status = PlaceKernel(BootImage, Kernel, Image, ImageSize);
  gBS->FreePages(Data.Address, Data.Pages);
  return Status;
}
