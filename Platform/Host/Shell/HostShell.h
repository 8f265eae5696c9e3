// A stand-in for the UEFI Shell on the host platform: EFI_SHELL_PROTOCOL (file-system mappings
// such as "fs0:" resolved to volume device paths, page-break mode), the
// EFI_SHELL_PARAMETERS_PROTOCOL that the Shell installs on every application it starts, and
// the Unicode collation protocol the Shell library matches flags with. Host C++.
//
// The Shell protocol's members take no This pointer, so there is one stand-in per process; it
// lives with the current Host::Platform (create it after the platform, destroy it before).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/Uefi.h"

namespace Host {

class ShellStandIn {
 public:
  // Installs EFI_SHELL_PROTOCOL on a new handle of the current platform.
  ShellStandIn();
  // Uninstalls what this stand-in installed (parameters included).
  ~ShellStandIn();
  ShellStandIn(const ShellStandIn &) = delete;
  ShellStandIn &operator=(const ShellStandIn &) = delete;

  // Maps Name (for example u"fs0", matched without regard to case) to the device path of a
  // volume (copied). GetDevicePathFromFilePath(u"fs0:Image") then returns that path followed
  // by a file-path node "\Image".
  void AddMapping(std::u16string_view Name, const EFI_DEVICE_PATH_PROTOCOL *VolumePath);
  // Installs EFI_SHELL_PARAMETERS_PROTOCOL with Argv on Image (the strings are kept by the
  // stand-in until RemoveParameters or destruction).
  EFI_STATUS InstallParameters(EFI_HANDLE Image, const std::vector<std::u16string> &Argv);
  void RemoveParameters();
  // Starts an application as the Shell does: LoadImage (an application image) with the
  // command line as load options, the parameters on its handle, StartImage. Returns the
  // application's status; *Image receives its handle when not null.
  EFI_STATUS Run(EFI_IMAGE_ENTRY_POINT Entry, std::u16string_view Name,
                 const std::vector<std::u16string> &Argv, EFI_HANDLE *Image = nullptr);

  bool PageBreakEnabled() const;
  // Every text given to GetDevicePathFromFilePath, in order.
  const std::vector<std::u16string> &FilePathRequests() const;

  struct State;

 private:
  std::unique_ptr<State> S;
};

// Installs EFI_UNICODE_COLLATION_PROTOCOL (the RFC 4646 variant, language "en") on a new handle
// of the current platform; it folds ASCII and Latin-1 letters. The platform owns the protocol
// until it is destroyed. Returns the handle, or null when the install failed.
EFI_HANDLE InstallUnicodeCollation();

}  // namespace Host
