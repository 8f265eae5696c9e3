// Secure Boot for the kernel image: with the platform's "SecureBoot" variable at 1 the loaded
// image is handed to the platform's verifier before anything of it is used.
#include "Korvane.h"

#include "Protocol/Security.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"

namespace {

// GetVariable stores the byte in Value and the size it found in Size, so TRUE needs a successful
// read, a variable of exactly one byte, and the value 1.
BOOLEAN SecureBootEnabled() {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status =
      gRT->GetVariable(u"SecureBoot", &gEfiGlobalVariableGuid, nullptr, &Size, &Value);
  return !EFI_ERROR(Status) && Size == sizeof(Value) && Value == 1;
}

}  // namespace

EFI_STATUS VerifyKernelImage(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const VOID *Image,
                             UINTN Size) {
  if (!SecureBootEnabled()) return EFI_SUCCESS;
  EFI_STATUS Status;
  EFI_SECURITY2_ARCH_PROTOCOL *Security2 = nullptr;
  EFI_SECURITY_ARCH_PROTOCOL *Security = nullptr;
  // The Security2 protocol is tried first because it is handed the image bytes and their size, so
  // the check covers the copy in memory.
  if (!EFI_ERROR(
          gBS->LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, (VOID **)&Security2))) {
    Status = Security2->FileAuthentication(Security2, DevicePath, const_cast<VOID *>(Image), Size,
                                           FALSE);
  } else if (!EFI_ERROR(
                 gBS->LocateProtocol(&gEfiSecurityArchProtocolGuid, nullptr, (VOID **)&Security))) {
    // This older protocol takes no buffer: it gets only an authentication state of 0 and the
    // device path.
    Status = Security->FileAuthenticationState(Security, 0, DevicePath);
  } else {
    Print(
        u"ERROR: Secure Boot is on and the firmware has no image verifier; the Linux kernel is "
        u"not started.\n");
    return EFI_SECURITY_VIOLATION;
  }
  // The verifier's own status goes to the console; the caller gets EFI_SECURITY_VIOLATION
  // whichever error it was.
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: The Linux kernel image failed Secure Boot verification (%r).\n", Status);
    return EFI_SECURITY_VIOLATION;
  }
  return EFI_SUCCESS;
}
