// What the loader's targets share: the firmware services Korvane expects (the HII database
// with its messages registered, Unicode collation, the recording processor) on the fuzzer's
// platform, started once per process, and the checks of a front end's result. Host C++.
#pragma once

#include <string>

#include "Arm/Host/ArmHostRecorder.h"
#include "FuzzSupport.h"
#include "HiiDriver.h"
#include "HostShell.h"
#include "Korvane.h"
#include "Runtime/UefiLib.h"

namespace Fuzz {

inline void KorvaneServices() {
  static bool Ready = [] {
    Host::Platform &P = Platform();
    if (P.LoadAndStart(HiiDriverEntry, u"Hii") != EFI_SUCCESS) Fail("the HII driver did not start");
    if (Host::InstallUnicodeCollation() == nullptr) Fail("no Unicode collation");
    Rebind();
    if (RegisterLoaderMessages(FuzzerImage()) != EFI_SUCCESS) Fail("the loader's messages were not registered");
    ArmHost::Reset();
    ArmHost::Machine().UartBase = TimingUartBase;
    return true;
  }();
  (void)Ready;
}

// A front end's outcome: one of its documented statuses; on success a kernel path (the Shell
// may pass an empty argument as one), on failure nothing stored. Releases the arguments.
inline void CheckFrontEndResult(const char *FrontEnd, EFI_STATUS Status, BootArguments &Arguments,
                                bool NotFoundAllowed) {
  const std::string Name(FrontEnd);
  FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER || Status == EFI_OUT_OF_RESOURCES ||
                 Status == EFI_VOLUME_CORRUPTED || (NotFoundAllowed && Status == EFI_NOT_FOUND),
             Name + " returned status " + std::to_string(Status));
  if (Status == EFI_SUCCESS) {
    FUZZ_CHECK(Arguments.KernelPath != nullptr, Name + ": no kernel path");
  } else {
    FUZZ_CHECK(Arguments.KernelPath == nullptr && Arguments.FdtPath == nullptr &&
                   Arguments.InitrdPath == nullptr && Arguments.CommandLine == nullptr &&
                   Arguments.AtagMachineNumber == NoAtag,
               Name + " failed but stored arguments");
  }
  FreeBootArguments(&Arguments);
}

}  // namespace Fuzz
