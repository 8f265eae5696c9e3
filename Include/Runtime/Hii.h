// HII helpers over the firmware's HII database and string protocols.
#pragma once

#include "Uefi/Uefi.h"
#include "Protocol/HiiDatabase.h"
#include "Runtime/Base.h"

// Builds a package list named PackageListGuid from the packages given as the variadic
// arguments (each a const VOID * pointing at a package's EFI_HII_PACKAGE_HEADER, whose Length
// covers the whole package; the list ends with a null pointer), adds the end package and
// registers it with the HII database for DeviceHandle (may be null). The packages stay the
// caller's; the database keeps its own copy. Returns the new package list's handle (release
// with HiiRemovePackages), or null when the database is missing, refuses the list or pool
// runs out.
EFI_HII_HANDLE HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...);
// Removes a package list added by HiiAddPackages; null is ignored.
VOID HiiRemovePackages(EFI_HII_HANDLE HiiHandle);
// A new pool copy of string StringId in Language (RFC 4646, e.g. "en-US"). A null Language
// means the platform language ("PlatformLang" variable) when the package list has it, else
// the list's first language. The caller releases the result with FreePool. Null when the
// string does not exist, the protocols are missing or pool runs out.
EFI_STRING HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language);
// Sets string StringId (0 creates a new string) to String in every language of
// SupportedLanguages (a ';'-separated list), or in every language of the package list when it
// is null. Returns the string's ID, or 0 on failure. String stays the caller's.
EFI_STRING_ID HiiSetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId,
                           const CHAR16 *String, const CHAR8 *SupportedLanguages);
