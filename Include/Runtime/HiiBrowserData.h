// The setup browser's uncommitted question values, read through the firmware's
// EFI_FORM_BROWSER2_PROTOCOL and EFI_HII_CONFIG_ROUTING_PROTOCOL.
#pragma once

#include "Runtime/Base.h"
#include "Uefi/Uefi.h"

// Copies the values the browser currently holds for the buffer varstore named VariableGuid and
// VariableName (both may be null: the varstore of the question being processed) into Buffer
// (BufferSize bytes, the caller's). Bytes the browser reports no value for keep their content.
// TRUE on success; FALSE, with Buffer unchanged, when a protocol is missing, the browser shows
// no such varstore, its values do not fit BufferSize, or pool runs out. Nothing allocated
// outlives the call.
BOOLEAN HiiGetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName,
                          UINTN BufferSize, UINT8 *Buffer);
