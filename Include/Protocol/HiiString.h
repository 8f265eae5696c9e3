// EFI_HII_STRING_PROTOCOL (UEFI specification, HII). Sizes are in bytes; Language arguments
// are RFC 4646 tags, language lists ';'-separated.
#pragma once

#include "Protocol/HiiDatabase.h"

inline constexpr EFI_GUID gEfiHiiStringProtocolGuid = {
    0x0fd96974, 0x23aa, 0x4cdc, {0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a}};

#pragma pack(push, 1)
struct EFI_FONT_INFO {
  UINT32 FontStyle;
  UINT16 FontSize;
  // CHAR16 FontName[] (NUL-terminated) follows.
};
static_assert(sizeof(EFI_FONT_INFO) == 6);
#pragma pack(pop)

struct EFI_HII_STRING_PROTOCOL;

// Adds String in Language to the package list; *StringId receives the new ID.
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(const EFI_HII_STRING_PROTOCOL *This,
                                               EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                                               const CHAR16 *LanguageName,
                                               const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// Copies the string into String (*StringSize bytes). EFI_BUFFER_TOO_SMALL with the needed size,
// EFI_INVALID_LANGUAGE when the ID exists only in other languages, EFI_NOT_FOUND otherwise.
// *StringFontInfo (when asked for) is pool the caller frees.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(const EFI_HII_STRING_PROTOCOL *This,
                                               const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                                               EFI_STRING_ID StringId, EFI_STRING String,
                                               UINTN *StringSize,
                                               EFI_FONT_INFO **StringFontInfo);
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(const EFI_HII_STRING_PROTOCOL *This,
                                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                                               const CHAR8 *Language, const CHAR16 *String,
                                               const EFI_FONT_INFO *StringFontInfo);
// The package list's languages, ';'-separated and NUL-terminated, into Languages
// (*LanguagesSize bytes); EFI_BUFFER_TOO_SMALL with the needed size.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                  EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                                  UINTN *LanguagesSize);
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(const EFI_HII_STRING_PROTOCOL *This,
                                                      EFI_HII_HANDLE PackageList,
                                                      const CHAR8 *PrimaryLanguage,
                                                      CHAR8 *SecondaryLanguages,
                                                      UINTN *SecondaryLanguagesSize);

struct EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
static_assert(sizeof(EFI_HII_STRING_PROTOCOL) == 40);
static_assert(offsetof(EFI_HII_STRING_PROTOCOL, GetLanguages) == 24);
