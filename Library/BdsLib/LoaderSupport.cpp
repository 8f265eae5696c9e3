// The firmware calls of path resolution that may start drivers (DXE Dispatch and
// ConnectController), and the page allocation every loader uses for the file it reads.
#include "BdsInternal.h"

#include "Runtime/Hob.h"
#include "Runtime/UefiLib.h"

namespace {

// A driver's entry point binds the runtime library to the driver's image. Where every image is
// linked into one program that binding is one variable, so the loader's own image handle is put
// back once the firmware returns.
class ImageBindingKeeper {
 public:
  ImageBindingKeeper() : Saved(gImageHandle) {}
  ~ImageBindingKeeper() { gImageHandle = Saved; }
  ImageBindingKeeper(const ImageBindingKeeper &) = delete;
  ImageBindingKeeper &operator=(const ImageBindingKeeper &) = delete;

 private:
  EFI_HANDLE Saved;
};

}  // namespace

EFI_STATUS DispatchDrivers() {
  DXE_SERVICES *Services = GetDxeServicesTable();
  if (Services == nullptr || Services->Dispatch == nullptr) return EFI_NOT_FOUND;
  ImageBindingKeeper Keep;
  return Services->Dispatch();
}

EFI_STATUS ConnectControllerAlong(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *RemainingPath,
                                  BOOLEAN Recursive) {
  ImageBindingKeeper Keep;
  return gBS->ConnectController(Controller, nullptr, RemainingPath, Recursive);
}

EFI_STATUS AllocateImagePages(EFI_ALLOCATE_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Image,
                              BOOLEAN RetryAnywhere) {
  EFI_PHYSICAL_ADDRESS Address = *Image;
  EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, &Address);
  if (Status == EFI_OUT_OF_RESOURCES && RetryAnywhere && Type != AllocateAnyPages) {
    Address = 0;
    Status = gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Pages, &Address);
  }
  if (!EFI_ERROR(Status)) *Image = Address;
  return Status;
}
