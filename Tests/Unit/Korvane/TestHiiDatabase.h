// A small HII database and string service for the loader's tests, used until the platform's
// HII driver is part of the build: NewPackageList / RemovePackageList keep copies of package
// lists, GetString / GetLanguages read string packages made of UCS-2 string blocks (the other
// block types are skipped or refused). Everything else answers EFI_UNSUPPORTED. Host C++.
#pragma once

#include <cstdint>
#include <vector>

#include "Uefi/Uefi.h"

namespace KorvaneTesting {

// Installs both protocols on a new handle of the current platform. The protocols stay until
// the platform is destroyed; the package lists registered with them are kept in host memory.
void InstallTestHiiDatabase();
// Package lists currently registered.
size_t TestHiiPackageListCount();
// The registered package lists' bytes, in registration order of their handles.
std::vector<std::vector<uint8_t>> TestHiiPackageLists();

}  // namespace KorvaneTesting
