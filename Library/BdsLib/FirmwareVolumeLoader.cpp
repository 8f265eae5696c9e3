// The firmware-volume loader: a file named by the GUID of a firmware-file node, taken from the
// first firmware volume that holds it: its PE32 section when it has one, else the whole file.
#include "BdsInternal.h"

#include "Protocol/FirmwareVolume2.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"

namespace {

// The PE32 section, which the volume hands out in its own pool buffer. *Found tells whether
// the volume had the section (only then is the status the copy's).
EFI_STATUS LoadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, const EFI_GUID *Name,
                       EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize,
                       BOOLEAN *Found) {
  VOID *Section = nullptr;
  UINTN Size = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status =
      Volume->ReadSection(Volume, Name, EFI_SECTION_PE32, 0, &Section, &Size, &Authentication);
  *Found = Status == EFI_SUCCESS;
  if (!*Found) {
    FreePool(Section);
    return EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR;
  }
  EFI_PHYSICAL_ADDRESS Address = *Image;
  Status = AllocateImagePages(Type, EFI_SIZE_TO_PAGES(Size), &Address, TRUE);
  if (!EFI_ERROR(Status)) {
    CopyMem((VOID *)(UINTN)Address, Section, Size);
    *Image = Address;
    *ImageSize = Size;
  }
  FreePool(Section);
  return Status;
}

// The whole file, read straight into the pages once its size is known.
EFI_STATUS LoadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume, const EFI_GUID *Name,
                    EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  UINTN Size = 0;
  EFI_FV_FILETYPE FoundType = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  UINT32 Authentication = 0;
  EFI_STATUS Status =
      Volume->ReadFile(Volume, Name, nullptr, &Size, &FoundType, &Attributes, &Authentication);
  if (EFI_ERROR(Status)) return Status;
  const UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Address = *Image;
  Status = AllocateImagePages(Type, Pages, &Address, TRUE);
  if (EFI_ERROR(Status)) return Status;
  VOID *Buffer = (VOID *)(UINTN)Address;
  UINTN Read = Size;
  Status = Volume->ReadFile(Volume, Name, &Buffer, &Read, &FoundType, &Attributes, &Authentication);
  // A warning (the file grew since its size was asked) means it was not read whole.
  if (Status != EFI_SUCCESS) {
    gBS->FreePages(Address, Pages);
    return EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR;
  }
  *Image = Address;
  *ImageSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN FirmwareVolumeLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      EFI_HANDLE Handle,
                                      const EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  return IsNodeKind(RemainingPath, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP);
}

EFI_STATUS FirmwareVolumeLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                const EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                                EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                                UINTN *ImageSize) {
  UINTN Count = 0;
  EFI_HANDLE *Volumes = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid,
                                              nullptr, &Count, &Volumes);
  if (EFI_ERROR(Status)) {
    DEBUG((DEBUG_ERROR, "FAIL to find Firmware Volume\n"));
    return Status;
  }
  MEDIA_FW_VOL_FILEPATH_DEVICE_PATH FileNode;
  CopyMem(&FileNode, RemainingPath, sizeof(FileNode));
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    Status = gBS->HandleProtocol(Volumes[Index], &gEfiFirmwareVolume2ProtocolGuid,
                                 (VOID **)&Volume);
    if (EFI_ERROR(Status)) continue;
    BOOLEAN HasSection = FALSE;
    Status = LoadSection(Volume, &FileNode.FvFileName, Type, Image, ImageSize, &HasSection);
    if (!HasSection) Status = LoadFile(Volume, &FileNode.FvFileName, Type, Image, ImageSize);
    if (!EFI_ERROR(Status)) break;
  }
  FreePool(Volumes);
  return Status;
}
