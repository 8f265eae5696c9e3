// A text box on the console that waits for one key stroke (for example an error message of a
// setup form).
#pragma once

#include "Protocol/SimpleTextIn.h"
#include "Runtime/Base.h"
#include "Uefi/Uefi.h"

// Draws the lines given as the variadic arguments (each a const CHAR16 *, the list ended by a
// null pointer) in a framed box centred on gST->ConOut, in Attribute (for example
// EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE), then waits on gST->ConIn for one key stroke and stores
// it in *Key (Key may be null). Lines wider than the screen are cut. The console's attribute,
// cursor position and cursor visibility are restored afterwards; the box itself stays on the
// screen until the caller redraws. Nothing is allocated that outlives the call.
// EFI_SUCCESS once a key was read; EFI_INVALID_PARAMETER when no line is given;
// EFI_UNSUPPORTED without a console; EFI_OUT_OF_RESOURCES; or the failing status of the wait.
EFI_STATUS CreatePopUp(UINTN Attribute, EFI_INPUT_KEY *Key, ...);
