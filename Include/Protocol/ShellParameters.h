// EFI_SHELL_PARAMETERS_PROTOCOL: installed by the UEFI Shell on the image handle of every
// application it starts; the Shell owns everything it points at.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiShellParametersProtocolGuid = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

typedef VOID *SHELL_FILE_HANDLE;

// Argv[0] is the program name; the arguments are already split, with aliases and variables
// substituted.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  CHAR16 **Argv;
  UINTN Argc;
  SHELL_FILE_HANDLE StdIn;
  SHELL_FILE_HANDLE StdOut;
  SHELL_FILE_HANDLE StdErr;
};
static_assert(sizeof(EFI_SHELL_PARAMETERS_PROTOCOL) == 40);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, Argc) == 8);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdIn) == 16);
static_assert(offsetof(EFI_SHELL_PARAMETERS_PROTOCOL, StdErr) == 32);
