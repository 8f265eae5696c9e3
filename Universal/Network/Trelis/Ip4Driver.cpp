// Entry point of the IPv4 driver image.
#include "Uefi/Uefi.h"

// Image entry. Takes the image handle and the firmware's system table (both owned by the
// firmware). Returns EFI_SUCCESS.
extern "C" EFI_STATUS EFIAPI TrelisEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  return EFI_SUCCESS;
}
