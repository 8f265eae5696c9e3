// Reading and rewriting the bytes of a string package (EFI_HII_PACKAGE_STRINGS, UEFI HII).
//
// Every function takes a package that StringPackageValid accepted: Package points at the
// package header and Length is the header's length. Nothing here keeps a pointer; texts found
// point into the caller's package bytes.
#pragma once

#include "Uefi/Uefi.h"
#include "Uefi/UefiInternalFormRepresentation.h"

// A string found in a package: its text (NUL-terminated, UCS-2 at any alignment or SCSU
// bytes) and the font it names, if any.
struct HII_STRING_TEXT {
  const UINT8 *Text;
  BOOLEAN Ucs2;
  BOOLEAN HasFont;
  UINT8 FontId;
};

// TRUE when the Length bytes at Package are a string package whose header, language tag and
// blocks (up to and including EFI_HII_SIBT_END) lie inside Length and whose block types are
// all known.
BOOLEAN StringPackageValid(const UINT8 *Package, UINT32 Length);
// The package's language tag (NUL-terminated, inside the package; may name secondary
// languages after a ';').
const CHAR8 *StringPackageLanguage(const UINT8 *Package);
// TRUE when the package's primary language (its tag up to the first ';') is Language, compared
// without regard to case as RFC 4646 tags are.
BOOLEAN StringPackageHasLanguage(const UINT8 *Package, const CHAR8 *Language);
// The highest string id the package's blocks cover (skipped ids included), 0 for none.
EFI_STRING_ID StringPackageLastId(const UINT8 *Package, UINT32 Length);
// Finds string Id. EFI_SUCCESS with *Found filled; EFI_NOT_FOUND when no block gives the id a
// text (beyond the last block, inside a skip, or a duplicate of an id without text).
EFI_STATUS StringPackageFind(const UINT8 *Package, UINT32 Length, EFI_STRING_ID Id,
                             HII_STRING_TEXT *Found);
// Characters of a found text before its NUL.
UINTN StringTextLength(const HII_STRING_TEXT *Found);
// Copies a found text and its NUL into Destination (StringTextLength + 1 characters). SCSU
// bytes below 0x80 are taken as they are, bytes from 0x80 as U+0080..U+00FF (the initial
// dynamic window); SCSU tag bytes, which this driver does not interpret, become U+FFFD.
VOID StringTextCopy(const HII_STRING_TEXT *Found, CHAR16 *Destination);
// The font record (an EFI_HII_SIBT_FONT block) with FontId in the package, or null.
const UINT8 *StringPackageFont(const UINT8 *Package, UINT32 Length, UINT8 FontId);

// A new pool copy of the package in which string Id has Text (UCS-2, copied). Blocks that do
// not hold Id are copied byte for byte; a block holding several strings or skipped ids is split
// around Id; an id beyond the last block is appended before the end block (with a skip for the
// ids between). The string keeps the font its block named. Returns EFI_SUCCESS with *NewPackage
// and *NewLength (the caller owns the copy), EFI_OUT_OF_RESOURCES (pool, or a package that
// would exceed the 24-bit package length).
EFI_STATUS StringPackageSetText(const UINT8 *Package, UINT32 Length, EFI_STRING_ID Id,
                                const CHAR16 *Text, UINT8 **NewPackage, UINT32 *NewLength);
// A new pool string package for Language whose string 1 is LanguageName (also its language
// name) and whose string Id (at least 2) is Text, the ids between skipped. Same statuses and
// ownership as StringPackageSetText.
EFI_STATUS StringPackageCreate(const CHAR8 *Language, const CHAR16 *LanguageName,
                               EFI_STRING_ID Id, const CHAR16 *Text, UINT8 **NewPackage,
                               UINT32 *NewLength);
