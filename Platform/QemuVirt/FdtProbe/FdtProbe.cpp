// FdtProbe: a UEFI application for the U-Boot smoke test. It proves that the prebuilt libfdt
// links into our images against the runtime library's C functions and works on real firmware:
// it checks the firmware's device tree, reads the root node's "compatible" property, and prints
// libfdt's name for the error of a blank header, a string libfdt finds through a pointer table,
// so it prints correctly only when the loader applied the image's base relocations.
#include <libfdt.h>

#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"
#include "Uefi/Uefi.h"

// Image entry. Takes the image handle and system table (owned by the firmware). Prints one line
// and returns EFI_SUCCESS, EFI_NOT_FOUND when the firmware publishes no device tree, or
// EFI_VOLUME_CORRUPTED when the device tree fails its header check or has no root
// "compatible" property.
extern "C" EFI_STATUS EFIAPI FdtProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeLibInit(ImageHandle, SystemTable);
  VOID *Fdt = nullptr;
  if (EfiGetSystemConfigurationTable(&gFdtTableGuid, &Fdt) != EFI_SUCCESS || Fdt == nullptr) {
    Print(u"FdtProbe: no device tree table\r\n");
    return EFI_NOT_FOUND;
  }
  int Check = fdt_check_header(Fdt);
  if (Check != 0) {
    Print(u"FdtProbe: device tree header: %a\r\n", fdt_strerror(Check));
    return EFI_VOLUME_CORRUPTED;
  }
  int Length = 0;
  const void *Compatible = fdt_getprop(Fdt, 0, "compatible", &Length);
  if (Compatible == nullptr || Length <= 0) {
    Print(u"FdtProbe: root node has no compatible property\r\n");
    return EFI_VOLUME_CORRUPTED;
  }
  const UINT8 Blank[64] = {};
  Print(u"FdtProbe: device tree %d bytes, compatible \"%a\", blank header: %a\r\n",
        (INT32)fdt_totalsize(Fdt), (const CHAR8 *)Compatible, fdt_strerror(fdt_check_header(Blank)));
  return EFI_SUCCESS;
}
