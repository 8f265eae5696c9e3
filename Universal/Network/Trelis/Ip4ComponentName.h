// The component-name protocols of the IPv4 driver. They are installed only when the build sets
// TRELIS_COMPONENT_NAME (off in the standard build); the code is built either way.
#pragma once

#include "Ip4Common.h"
#include "Protocol/ComponentName.h"

#ifndef TRELIS_COMPONENT_NAME
#define TRELIS_COMPONENT_NAME 0
#endif

// One entry of a name table; a table ends with an entry whose Language is null. Language lists
// the languages of the entry: 3-letter ISO 639-2 codes back to back, or RFC 4646 codes separated
// by ';' (both styles may share one list, as in "eng;en").
struct Ip4NameEntry {
  const CHAR8 *Language;
  CHAR16 *Name;
};

// EFI_COMPONENT_NAME_PROTOCOL ("eng") and EFI_COMPONENT_NAME2_PROTOCOL ("en").
extern EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2;

// The controller names: a pool table (entries for "eng" and "en") owned by this module, made by
// Ip4UpdateControllerName and released by Ip4FreeControllerNameTable; null until the first
// controller name is asked for.
extern Ip4NameEntry *ControllerNameTable;

// GetDriverName: "IP4 Network Service Driver" for a supported Language. EFI_SUCCESS,
// EFI_INVALID_PARAMETER (null argument), EFI_UNSUPPORTED (language). *DriverName stays the
// driver's.
EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                const CHAR8 *Language, CHAR16 **DriverName);

// GetControllerName: the name of the IPv4 child ChildHandle of ControllerHandle (the MNP child
// the child holds open by child controller): "IPv4 (SrcIP=a.b.c.d)" or "IPv4 (Not started)".
// EFI_SUCCESS; EFI_UNSUPPORTED (no child, a foreign child, or the language);
// EFI_INVALID_PARAMETER; or the status of the child's GetModeData or of the name update.
// *ControllerName stays the driver's (valid until the next call).
EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                    EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle,
                                                    const CHAR8 *Language,
                                                    CHAR16 **ControllerName);

// Ip4UpdateControllerName: rebuilds ControllerNameTable from the state of Ip4. EFI_SUCCESS,
// EFI_INVALID_PARAMETER (null Ip4), EFI_OUT_OF_RESOURCES (the table is then empty), or the
// status of GetModeData.
EFI_STATUS Ip4UpdateControllerName(EFI_IP4_PROTOCOL *Ip4);

// Ip4FreeControllerNameTable: frees ControllerNameTable and its strings and clears it.
VOID Ip4FreeControllerNameTable();
