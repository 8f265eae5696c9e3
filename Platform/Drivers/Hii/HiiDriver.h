// The HII driver: a plain protocol producer that installs, together on one new handle,
// EFI_HII_DATABASE_PROTOCOL, EFI_HII_STRING_PROTOCOL, EFI_HII_CONFIG_ROUTING_PROTOCOL and
// EFI_FORM_BROWSER2_PROTOCOL (whose values come from the setup browser, see HiiFormBrowser.h).
// It uses boot services only and stays resident (no unload).
#pragma once

#include "HiiFormBrowser.h"
#include "Protocol/FormBrowser2.h"
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "Uefi/Uefi.h"

// Image entry point. Binds the runtime library to the image, empties the database and installs
// the four protocols on a new handle. Returns EFI_SUCCESS; EFI_ALREADY_STARTED when the
// firmware already has an EFI_HII_DATABASE_PROTOCOL (nothing is installed: one database per
// firmware); or the status of InstallMultipleProtocolInterfaces. The protocol records are the
// driver's static data; package lists registered later are pool the driver owns until they
// are removed.
extern "C" EFI_STATUS EFIAPI HiiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The handle the last successful entry installed the protocols on (null before).
EFI_HANDLE HiiDriverProtocolHandle();
