// EFI_LOAD_OPTION: the contents of the Boot#### and Driver#### variables. The record is byte
// packed and variable in length:
//   Attributes          UINT32     offset 0
//   FilePathListLength  UINT16     offset 4 (bytes of FilePathList)
//   Description         CHAR16[]   offset 6, NUL-terminated
//   FilePathList        device paths, FilePathListLength bytes, right after Description
//   OptionalData        UINT8[], the rest of the variable
// Nothing after Attributes is aligned; copy fields out before typed access.
#pragma once

#include "Uefi/UefiBaseType.h"

#pragma pack(push, 1)
// The fixed head of the record; Description follows.
struct EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
};
#pragma pack(pop)
static_assert(sizeof(EFI_LOAD_OPTION) == 6 && alignof(EFI_LOAD_OPTION) == 1);
static_assert(offsetof(EFI_LOAD_OPTION, FilePathListLength) == 4);

#define EFI_LOAD_OPTION_DESCRIPTION_OFFSET 6u

#define LOAD_OPTION_ACTIVE 0x00000001u
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002u
#define LOAD_OPTION_HIDDEN 0x00000008u
#define LOAD_OPTION_CATEGORY 0x00001F00u
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000u
#define LOAD_OPTION_CATEGORY_APP 0x00000100u
