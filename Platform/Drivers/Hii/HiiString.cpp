// EFI_HII_STRING_PROTOCOL over the string packages of the database's package lists.
//
// Languages follow the UEFI rules: GetString serves exactly the language asked for (tags
// compared without regard to case) and answers EFI_INVALID_LANGUAGE when the id has a text only
// in other languages of the list; choosing a fallback language is the caller's business (the
// runtime library's HiiGetString tries the platform language, then the list's languages in
// order). A string id is unique in its package list: NewString takes the id after the highest
// one any language uses, which reserves it in every language, so SetString may then give it a
// text in each of the other languages. Font information given to NewString and SetString is
// not stored; a string that is replaced keeps the font its block named.
#include "HiiImpl.h"
#include "HiiStringPackage.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"

namespace {

constexpr UINTN FontInfoHeaderSize = sizeof(EFI_FONT_INFO);

HII_PACKAGE *AsPackage(LIST_ENTRY *Entry) { return BASE_CR(Entry, HII_PACKAGE, Link); }

// The first string package of List for Language, or null.
HII_PACKAGE *PackageForLanguage(HII_PACKAGE_LIST *List, const CHAR8 *Language) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    HII_PACKAGE *Package = AsPackage(Entry);
    if (Package->Type == EFI_HII_PACKAGE_STRINGS &&
        StringPackageHasLanguage(Package->Data, Language)) {
      return Package;
    }
  }
  return nullptr;
}

BOOLEAN AnyLanguageHas(HII_PACKAGE_LIST *List, EFI_STRING_ID Id) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    HII_PACKAGE *Package = AsPackage(Entry);
    HII_STRING_TEXT Found;
    if (Package->Type == EFI_HII_PACKAGE_STRINGS &&
        !EFI_ERROR(StringPackageFind(Package->Data, Package->Length, Id, &Found))) {
      return TRUE;
    }
  }
  return FALSE;
}

// The highest id any string package of List covers.
UINTN ListLastId(HII_PACKAGE_LIST *List) {
  UINTN Last = 0;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    HII_PACKAGE *Package = AsPackage(Entry);
    if (Package->Type == EFI_HII_PACKAGE_STRINGS) {
      Last = MAX(Last, (UINTN)StringPackageLastId(Package->Data, Package->Length));
    }
  }
  return Last;
}

// UCS-2 text in the range 0xF000-0xFCFF is refused (UEFI reserves it).
BOOLEAN TextAcceptable(const CHAR16 *Text) {
  for (; *Text != 0; ++Text) {
    if (*Text >= 0xF000 && *Text <= 0xFCFF) return FALSE;
  }
  return TRUE;
}

// A pool EFI_FONT_INFO (with its name) from the font block FontBlock.
EFI_FONT_INFO *FontInfoFrom(const UINT8 *FontBlock) {
  UINTN BlockSize = ReadUnaligned16(FontBlock + offsetof(EFI_HII_SIBT_EXT2_BLOCK, Length));
  const UINT8 *Name = FontBlock + offsetof(EFI_HII_SIBT_FONT_BLOCK, FontName);
  UINTN NameChars = 0;
  UINTN MaxChars = (BlockSize - offsetof(EFI_HII_SIBT_FONT_BLOCK, FontName)) / sizeof(CHAR16);
  while (NameChars < MaxChars && ReadUnaligned16(Name + 2 * NameChars) != 0) ++NameChars;
  UINT8 *Info = (UINT8 *)AllocateZeroPool(FontInfoHeaderSize + (NameChars + 1) * sizeof(CHAR16));
  if (Info == nullptr) return nullptr;
  WriteUnaligned32(Info + offsetof(EFI_FONT_INFO, FontStyle),
                   ReadUnaligned32(FontBlock + offsetof(EFI_HII_SIBT_FONT_BLOCK, FontStyle)));
  WriteUnaligned16(Info + offsetof(EFI_FONT_INFO, FontSize),
                   ReadUnaligned16(FontBlock + offsetof(EFI_HII_SIBT_FONT_BLOCK, FontSize)));
  CopyMem(Info + FontInfoHeaderSize, Name, NameChars * sizeof(CHAR16));
  return (EFI_FONT_INFO *)Info;
}

// Copies Length characters of Text and a NUL into Buffer (*BufferSize bytes), or reports the
// size needed with EFI_BUFFER_TOO_SMALL.
EFI_STATUS ReturnAscii(const CHAR8 *Text, UINTN Length, CHAR8 *Buffer, UINTN *BufferSize) {
  UINTN Needed = Length + 1;
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(Buffer, Text, Length);
  Buffer[Length] = 0;
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI HiiNewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                               const CHAR16 *LanguageName, const CHAR16 *String,
                               const EFI_FONT_INFO *StringFontInfo) {
  if (StringId == nullptr || Language == nullptr || String == nullptr || *Language == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!TextAcceptable(String)) return EFI_INVALID_PARAMETER;
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;

  UINTN NewId = ListLastId(List) + 1;
  HII_PACKAGE *Package = PackageForLanguage(List, Language);
  if (Package == nullptr && LanguageName == nullptr) return EFI_INVALID_PARAMETER;
  // A new language's package holds its language name as string 1.
  if (Package == nullptr && NewId < 2) NewId = 2;
  if (NewId > MAX_UINT16) return EFI_OUT_OF_RESOURCES;

  UINT8 *Data = nullptr;
  UINT32 Length = 0;
  EFI_STATUS Status;
  if (Package != nullptr) {
    Status = StringPackageSetText(Package->Data, Package->Length, (EFI_STRING_ID)NewId, String,
                                  &Data, &Length);
    if (EFI_ERROR(Status)) return Status;
    HiiReplacePackageData(Package, Data, Length);
  } else {
    if (!TextAcceptable(LanguageName)) return EFI_INVALID_PARAMETER;
    Status = StringPackageCreate(Language, LanguageName, (EFI_STRING_ID)NewId, String, &Data,
                                 &Length);
    if (EFI_ERROR(Status)) return Status;
    Status = HiiAppendPackageData(List, Data, Length);
    if (EFI_ERROR(Status)) {
      FreePool(Data);
      return Status;
    }
  }
  *StringId = (EFI_STRING_ID)NewId;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiGetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                               EFI_STRING String, UINTN *StringSize,
                               EFI_FONT_INFO **StringFontInfo) {
  if (Language == nullptr || StringSize == nullptr || StringId == 0 ||
      (String == nullptr && *StringSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  HII_PACKAGE *Package = PackageForLanguage(List, Language);
  HII_STRING_TEXT Found;
  if (Package == nullptr ||
      EFI_ERROR(StringPackageFind(Package->Data, Package->Length, StringId, &Found))) {
    return AnyLanguageHas(List, StringId) ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
  }
  UINTN Needed = (StringTextLength(&Found) + 1) * sizeof(CHAR16);
  if (*StringSize < Needed) {
    *StringSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (StringFontInfo != nullptr) {
    *StringFontInfo = nullptr;
    const UINT8 *Font = Found.HasFont
                            ? StringPackageFont(Package->Data, Package->Length, Found.FontId)
                            : nullptr;
    if (Font != nullptr) {
      *StringFontInfo = FontInfoFrom(Font);
      if (*StringFontInfo == nullptr) return EFI_OUT_OF_RESOURCES;
    }
  }
  StringTextCopy(&Found, String);
  *StringSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiSetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID StringId, const CHAR8 *Language,
                               const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo) {
  if (Language == nullptr || String == nullptr || StringId == 0) return EFI_INVALID_PARAMETER;
  if (!TextAcceptable(String)) return EFI_INVALID_PARAMETER;
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  HII_PACKAGE *Package = PackageForLanguage(List, Language);
  if (Package == nullptr || StringId > ListLastId(List)) return EFI_NOT_FOUND;
  UINT8 *Data = nullptr;
  UINT32 Length = 0;
  EFI_STATUS Status =
      StringPackageSetText(Package->Data, Package->Length, StringId, String, &Data, &Length);
  if (EFI_ERROR(Status)) return Status;
  HiiReplacePackageData(Package, Data, Length);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiGetLanguages(const EFI_HII_STRING_PROTOCOL *This,
                                  EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                  UINTN *LanguagesSize) {
  if (LanguagesSize == nullptr || (Languages == nullptr && *LanguagesSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  UINTN Needed = 1;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    HII_PACKAGE *Package = AsPackage(Entry);
    if (Package->Type != EFI_HII_PACKAGE_STRINGS) continue;
    Needed += AsciiStrLen(StringPackageLanguage(Package->Data)) + (Needed > 1 ? 1 : 0);
  }
  if (*LanguagesSize < Needed) {
    *LanguagesSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Used = 0;
  LIST_FOR_EACH(Entry, &List->Packages) {
    HII_PACKAGE *Package = AsPackage(Entry);
    if (Package->Type != EFI_HII_PACKAGE_STRINGS) continue;
    if (Used != 0) Languages[Used++] = ';';
    const CHAR8 *Tag = StringPackageLanguage(Package->Data);
    UINTN TagLength = AsciiStrLen(Tag);
    CopyMem(Languages + Used, Tag, TagLength);
    Used += TagLength;
  }
  Languages[Used] = 0;
  *LanguagesSize = Needed;
  return EFI_SUCCESS;
}

// A string package's tag may name secondary languages after its primary one:
// "en-US;fr-FR;de-DE" has the secondary languages "fr-FR;de-DE".
EFI_STATUS EFIAPI HiiGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This,
                                           EFI_HII_HANDLE PackageList,
                                           const CHAR8 *PrimaryLanguage,
                                           CHAR8 *SecondaryLanguages,
                                           UINTN *SecondaryLanguagesSize) {
  if (PrimaryLanguage == nullptr || SecondaryLanguagesSize == nullptr ||
      (SecondaryLanguages == nullptr && *SecondaryLanguagesSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *List = HiiFindPackageList(PackageList);
  if (List == nullptr) return EFI_NOT_FOUND;
  HII_PACKAGE *Package = PackageForLanguage(List, PrimaryLanguage);
  if (Package == nullptr) return EFI_INVALID_LANGUAGE;
  const CHAR8 *Tag = StringPackageLanguage(Package->Data);
  while (*Tag != 0 && *Tag != ';') ++Tag;
  if (*Tag == ';') ++Tag;
  return ReturnAscii(Tag, AsciiStrLen(Tag), SecondaryLanguages, SecondaryLanguagesSize);
}
