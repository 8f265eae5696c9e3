// EFI_UNICODE_COLLATION_PROTOCOL: case-insensitive comparison and FAT name conversion for one
// set of languages. Both GUIDs publish the same layout; the newer one carries RFC 4646
// language tags in SupportedLanguages, the EFI 1.10 one ISO 639-2 codes.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiUnicodeCollation2ProtocolGuid = {
    0xa4c751fc, 0x23ae, 0x4c3e, {0x92, 0xe9, 0x49, 0x64, 0xcf, 0x63, 0xf3, 0x49}};
inline constexpr EFI_GUID gEfiUnicodeCollationProtocolGuid = {
    0x1d85cd7f, 0xf43d, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

struct EFI_UNICODE_COLLATION_PROTOCOL;
// < 0, 0 or > 0 as S1 sorts before, equal to or after S2, case ignored.
typedef INTN(EFIAPI *EFI_UNICODE_COLLATION_STRICOLL)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                     const CHAR16 *S1, const CHAR16 *S2);
// TRUE when String matches Pattern ('*', '?' and [set] wildcards), case ignored.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_METAIMATCH)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                          const CHAR16 *String,
                                                          const CHAR16 *Pattern);
// Both convert Str in place.
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRLWR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                   CHAR16 *Str);
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_STRUPR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                   CHAR16 *Str);
// String receives up to FatSize characters and a terminator; the caller sizes it.
typedef VOID(EFIAPI *EFI_UNICODE_COLLATION_FATTOSTR)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                     UINTN FatSize, const CHAR8 *Fat,
                                                     CHAR16 *String);
// TRUE when a character had to be substituted to fit the FAT character set.
typedef BOOLEAN(EFIAPI *EFI_UNICODE_COLLATION_STRTOFAT)(EFI_UNICODE_COLLATION_PROTOCOL *This,
                                                        const CHAR16 *String, UINTN FatSize,
                                                        CHAR8 *Fat);

struct EFI_UNICODE_COLLATION_PROTOCOL {
  EFI_UNICODE_COLLATION_STRICOLL StriColl;
  EFI_UNICODE_COLLATION_METAIMATCH MetaiMatch;
  EFI_UNICODE_COLLATION_STRLWR StrLwr;
  EFI_UNICODE_COLLATION_STRUPR StrUpr;
  EFI_UNICODE_COLLATION_FATTOSTR FatToStr;
  EFI_UNICODE_COLLATION_STRTOFAT StrToFat;
  const CHAR8 *SupportedLanguages;
};
typedef EFI_UNICODE_COLLATION_PROTOCOL EFI_UNICODE_COLLATION2_PROTOCOL;
static_assert(sizeof(EFI_UNICODE_COLLATION_PROTOCOL) == 56);
static_assert(offsetof(EFI_UNICODE_COLLATION_PROTOCOL, FatToStr) == 32);
static_assert(offsetof(EFI_UNICODE_COLLATION_PROTOCOL, SupportedLanguages) == 48);
