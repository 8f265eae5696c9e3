// The load-file loader: a path that ends at a network device with the PXE base code asks the
// device's load-file protocol for its boot file. A boot agent that someone else started (for
// another protocol version) answers EFI_ALREADY_STARTED; it is stopped and the load run again.
#include "BdsInternal.h"

#include "Protocol/LoadFile.h"
#include "Protocol/PxeBaseCode.h"
#include "Runtime/DevicePath.h"
#include "Runtime/UefiLib.h"

namespace {

// Loads after a stopped agent; an agent that stays busy after that many stops is given up on.
constexpr UINTN MaxAgentRestarts = 3;

// One run: the size first, then the file into pages of that size (no retry elsewhere). Pages
// of a failed second call are released.
EFI_STATUS LoadBootFile(EFI_HANDLE Handle, const EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                        EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  EFI_LOAD_FILE_PROTOCOL *LoadFile = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiLoadFileProtocolGuid, (VOID **)&LoadFile);
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *FilePath = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(RemainingPath);
  UINTN Size = 0;
  Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  const UINTN Pages = EFI_SIZE_TO_PAGES(Size);
  EFI_PHYSICAL_ADDRESS Address = *Image;
  Status = AllocateImagePages(Type, Pages, &Address, FALSE);
  if (EFI_ERROR(Status)) return Status;
  Status = LoadFile->LoadFile(LoadFile, FilePath, TRUE, &Size, (VOID *)(UINTN)Address);
  if (EFI_ERROR(Status)) {
    gBS->FreePages(Address, Pages);
    return Status;
  }
  *Image = Address;
  *ImageSize = Size;
  return EFI_SUCCESS;
}

}  // namespace

BOOLEAN LoadFileLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                                const EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  VOID *BaseCode = nullptr;
  return IsDevicePathEnd(RemainingPath) && Handle != nullptr &&
         !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, &BaseCode));
}

EFI_STATUS LoadFileLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                          const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                          EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  EFI_STATUS Status = LoadBootFile(Handle, RemainingPath, Type, Image, ImageSize);
  for (UINTN Restart = 0; Status == EFI_ALREADY_STARTED && Restart < MaxAgentRestarts; ++Restart) {
    // The agent of this very device is the one to stop.
    EFI_PXE_BASE_CODE_PROTOCOL *BaseCode = nullptr;
    Status = gBS->HandleProtocol(Handle, &gEfiPxeBaseCodeProtocolGuid, (VOID **)&BaseCode);
    if (EFI_ERROR(Status)) return Status;
    Status = BaseCode->Stop(BaseCode);
    if (EFI_ERROR(Status) && Status != EFI_NOT_STARTED) return Status;
    Status = LoadBootFile(Handle, RemainingPath, Type, Image, ImageSize);
  }
  return Status;
}
