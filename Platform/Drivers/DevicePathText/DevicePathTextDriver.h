// The device-path text driver: a plain protocol producer that installs
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL and
// EFI_DEVICE_PATH_UTILITIES_PROTOCOL together on one new handle. It uses boot services only, so
// it also serves firmware that lacks some of these protocols, and it stays resident (no unload).
#pragma once

#include "Uefi/Uefi.h"
#include "Protocol/DevicePathFromText.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"

// Image entry point. Binds the runtime library to the image, then installs the three
// protocols on a new handle. Returns EFI_SUCCESS, or the status of
// InstallMultipleProtocolInterfaces (nothing is installed then). Each call installs a further
// handle; the protocol records are the driver's static data and are never freed.
extern "C" EFI_STATUS EFIAPI DevicePathTextDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The handle the last successful entry installed the protocols on (null before).
EFI_HANDLE DevicePathTextProtocolHandle();
