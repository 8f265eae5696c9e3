// The file-system loader: a file on a volume with the simple file system protocol, named by
// the first file-path node after the volume's path. Only that node is used: a path split over
// a directory node and a file node opens the directory node's name.
#include "BdsInternal.h"

#include "Protocol/SimpleFileSystem.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// The file's size from its EFI_FILE_INFO (asked for with a zero buffer first).
EFI_STATUS FileSize(EFI_FILE_PROTOCOL *File, UINT64 *Size) {
  UINTN InfoSize = 0;
  EFI_STATUS Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) return EFI_DEVICE_ERROR;
  EFI_FILE_INFO *Info = (EFI_FILE_INFO *)AllocatePool(InfoSize);
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = File->GetInfo(File, &gEfiFileInfoGuid, &InfoSize, Info);
  if (!EFI_ERROR(Status)) *Size = Info->FileSize;
  FreePool(Info);
  return Status;
}

// Reads the whole file into new pages; they are released again when the read fails.
EFI_STATUS ReadIntoPages(EFI_FILE_PROTOCOL *File, UINT64 Size, EFI_ALLOCATE_TYPE Type,
                         EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  const UINTN Pages = EFI_SIZE_TO_PAGES((UINTN)Size);
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = AllocateImagePages(Type, Pages, &Address, TRUE);
  if (EFI_ERROR(Status)) return Status;
  UINTN Read = (UINTN)Size;
  Status = File->Read(File, &Read, (VOID *)(UINTN)Address);
  if (!EFI_ERROR(Status) && Read != Size) Status = EFI_DEVICE_ERROR;
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Address, Pages);
    return Status;
  }
  *Image = Address;
  *ImageSize = (UINTN)Size;
  return EFI_SUCCESS;
}

EFI_STATUS LoadFromVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem,
                          const EFI_DEVICE_PATH_PROTOCOL *FileNode, EFI_ALLOCATE_TYPE Type,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  CHAR16 *Name = FilePathNodeName(FileNode);
  if (Name == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  UINT64 Size = 0;
  EFI_STATUS Status = FileSystem->OpenVolume(FileSystem, &Root);
  if (!EFI_ERROR(Status)) Status = Root->Open(Root, &File, Name, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR(Status)) Status = FileSize(File, &Size);
  if (!EFI_ERROR(Status)) Status = ReadIntoPages(File, Size, Type, Image, ImageSize);
  if (File != nullptr) File->Close(File);
  if (Root != nullptr) Root->Close(Root);
  FreePool(Name);
  return Status;
}

}  // namespace

BOOLEAN FileSystemLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                  const EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  VOID *FileSystem = nullptr;
  return IsFilePathNode(RemainingPath) && Handle != nullptr &&
         !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, &FileSystem));
}

EFI_STATUS FileSystemLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                            const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                            EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  const EFI_HANDLE Agent = gImageHandle;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid,
                                        (VOID **)&FileSystem, Agent, Handle,
                                        EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  Status = LoadFromVolume(FileSystem, RemainingPath, Type, Image, ImageSize);
  gBS->CloseProtocol(Handle, &gEfiSimpleFileSystemProtocolGuid, Agent, Handle);
  return Status;
}
