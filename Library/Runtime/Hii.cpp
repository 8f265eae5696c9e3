// HII helpers: package-list registration and string access through the firmware's HII
// database and string protocols.
#include "Runtime/Hii.h"
#include "Protocol/HiiString.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// Registers package lists with the firmware's HII database and reads or writes their strings. The
// public functions locate the protocol they need at call time, so no pointer is cached here, and a
// missing protocol ends the call without effect. HiiAddPackages yields the handle that the other
// functions take. Both string functions can walk a semicolon-separated language list: NextLanguage
// splits it and the protocol is then asked for one language at a time. A string from HiiGetString
// is a pool copy that the caller owns.
constexpr UINTN PackageHeaderSize = 4;

// A package header packs a 24-bit length below an 8-bit type, so the mask drops the type:
// 0x04000123 gives 0x123, or 291 bytes. The unaligned read matters because packages may start at
// any byte address.
UINTN PackageLength(const VOID *Package) { return ReadUnaligned32(Package) & 0x00FFFFFFu; }

EFI_HII_DATABASE_PROTOCOL *Database() {
  VOID *Interface = nullptr;
  if (gBS == nullptr ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  return (EFI_HII_DATABASE_PROTOCOL *)Interface;
}

EFI_HII_STRING_PROTOCOL *StringProtocol() {
  VOID *Interface = nullptr;
  if (gBS == nullptr ||
      EFI_ERROR(gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, &Interface))) {
    return nullptr;
  }
  return (EFI_HII_STRING_PROTOCOL *)Interface;
}

// The package list's languages as a pool string ("en-US;fr-FR"), or null.
CHAR8 *PackageLanguages(EFI_HII_STRING_PROTOCOL *Strings, EFI_HII_HANDLE HiiHandle) {
  UINTN Size = 0;
  CHAR8 Probe = 0;
  // Size 0 makes this a size query: the expected answer is EFI_BUFFER_TOO_SMALL with Size set to
  // the bytes needed. Any other status, success included, means there is nothing to fetch.
  EFI_STATUS Status = Strings->GetLanguages(Strings, HiiHandle, &Probe, &Size);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  // The extra zeroed byte keeps the list terminated whatever the protocol writes within Size.
  CHAR8 *Languages = (CHAR8 *)AllocateZeroPool(Size + 1);
  if (Languages == nullptr) return nullptr;
  if (EFI_ERROR(Strings->GetLanguages(Strings, HiiHandle, Languages, &Size))) {
    FreePool(Languages);
    return nullptr;
  }
  return Languages;
}

// Copies the language at *Cursor (up to ';' or the end) into Language and advances past it.
// FALSE when the list is exhausted or the entry does not fit.
bool NextLanguage(const CHAR8 *&Cursor, CHAR8 *Language, UINTN Capacity) {
  while (*Cursor == ';') ++Cursor;
  // Separators were skipped first, so empty entries and a trailing ';' count as the end. For
  // "en-US;fr-FR" the first call yields "en-US" and leaves Cursor on ';', the second yields
  // "fr-FR", the third returns false.
  if (*Cursor == 0) return false;
  UINTN Length = 0;
  while (Cursor[Length] != 0 && Cursor[Length] != ';') ++Length;
  const CHAR8 *Entry = Cursor;
  // Cursor moves before the capacity check, so it is past the entry even when the result is false.
  Cursor += Length;
  if (Length + 1 > Capacity) return false;
  CopyMem(Language, Entry, Length);
  Language[Length] = 0;
  return true;
}

// Counts the terminator, so the longest tag that fits has 63 characters.
constexpr UINTN MaxLanguage = 64;

// The string in exactly Language, as a pool copy, or null.
EFI_STRING StringInLanguage(EFI_HII_STRING_PROTOCOL *Strings, EFI_HII_HANDLE HiiHandle,
                            EFI_STRING_ID StringId, const CHAR8 *Language) {
  UINTN Size = 0;
  CHAR16 Probe = 0;
  // Same two-step pattern as PackageLanguages: query the size, then fetch. A string that does not
  // exist in this language fails the query with another status and ends as null, which lets
  // HiiGetString try the next language.
  EFI_STATUS Status =
      Strings->GetString(Strings, Language, HiiHandle, StringId, &Probe, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  EFI_STRING String = (EFI_STRING)AllocateZeroPool(Size + sizeof(CHAR16));
  if (String == nullptr) return nullptr;
  if (EFI_ERROR(Strings->GetString(Strings, Language, HiiHandle, StringId, String, &Size,
                                   nullptr))) {
    FreePool(String);
    return nullptr;
  }
  return String;
}

}  // namespace

// The variable arguments are package pointers ended by a null. They are walked twice, once to
// measure and check, once to copy, so the packages must not change in between.
EFI_HII_HANDLE HiiAddPackages(const EFI_GUID *PackageListGuid, EFI_HANDLE DeviceHandle, ...) {
  if (PackageListGuid == nullptr) return nullptr;
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  if (Db == nullptr) return nullptr;

  va_list Args;
  va_start(Args, DeviceHandle);
  // Starts with the list header and the closing end package. Packages of 40 and 100 bytes then
  // give 20 + 4 + 140 = 164.
  UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + PackageHeaderSize;
  bool Valid = true;
  for (const VOID *Package; (Package = va_arg(Args, const VOID *)) != nullptr;) {
    UINTN Length = PackageLength(Package);
    // A length below the header's own size is malformed. The loop still runs to the null
    // terminator and the whole call is refused afterwards.
    if (Length < PackageHeaderSize) Valid = false;
    Total += Length;
  }
  va_end(Args);
  // The list header stores its length in 32 bits, so a larger total could not be represented.
  if (!Valid || Total > MAX_UINT32) return nullptr;

  UINT8 *List = (UINT8 *)AllocatePool(Total);
  if (List == nullptr) return nullptr;
  CopyMem(List, PackageListGuid, sizeof(EFI_GUID));
  WriteUnaligned32(List + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), (UINT32)Total);
  UINT8 *Cursor = List + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  va_start(Args, DeviceHandle);
  for (const VOID *Package; (Package = va_arg(Args, const VOID *)) != nullptr;) {
    UINTN Length = PackageLength(Package);
    CopyMem(Cursor, Package, Length);
    Cursor += Length;
  }
  va_end(Args);
  // The end package is a bare header: length 4 in the low 24 bits, type in the top byte. Cursor
  // now stands exactly 4 bytes before the end of List.
  WriteUnaligned32(Cursor, PackageHeaderSize | ((UINT32)EFI_HII_PACKAGE_END << 24));

  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status =
      Db->NewPackageList(Db, (const EFI_HII_PACKAGE_LIST_HEADER *)List, DeviceHandle, &Handle);
  // The temporary list is released on success and failure alike; the handle is what survives.
  FreePool(List);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

VOID HiiRemovePackages(EFI_HII_HANDLE HiiHandle) {
  if (HiiHandle == nullptr) return;
  EFI_HII_DATABASE_PROTOCOL *Db = Database();
  if (Db != nullptr) Db->RemovePackageList(Db, HiiHandle);
}

EFI_STRING HiiGetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId, const CHAR8 *Language) {
  if (HiiHandle == nullptr || StringId == 0) return nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = StringProtocol();
  if (Strings == nullptr) return nullptr;
  // An explicit language is tried alone, with no fallback to others.
  if (Language != nullptr) return StringInLanguage(Strings, HiiHandle, StringId, Language);

  EFI_STRING Result = nullptr;
  VOID *Platform = nullptr;
  UINTN PlatformSize = 0;
  if (!EFI_ERROR(GetEfiGlobalVariable2(u"PlatformLang", &Platform, &PlatformSize))) {
    CHAR8 Wanted[MaxLanguage];
    // The variable's bytes need not end in a null, so the copy is cut to 63 bytes and terminated
    // here.
    UINTN Length = MIN(PlatformSize, MaxLanguage - 1);
    CopyMem(Wanted, Platform, Length);
    Wanted[Length] = 0;
    FreePool(Platform);
    Result = StringInLanguage(Strings, HiiHandle, StringId, Wanted);
  }
  if (Result != nullptr) return Result;

  // Reached when PlatformLang is unreadable or has no such string: the first of the package list's
  // own languages that yields the string wins.
  CHAR8 *Languages = PackageLanguages(Strings, HiiHandle);
  if (Languages == nullptr) return nullptr;
  const CHAR8 *Cursor = Languages;
  CHAR8 Current[MaxLanguage];
  while (Result == nullptr && NextLanguage(Cursor, Current, sizeof(Current))) {
    Result = StringInLanguage(Strings, HiiHandle, StringId, Current);
  }
  FreePool(Languages);
  return Result;
}

// With StringId 0 a new string is created, otherwise the existing one is replaced. A null
// SupportedLanguages means every language the package list reports. Returns the id, or 0 on
// failure or when the list holds no language.
EFI_STRING_ID HiiSetString(EFI_HII_HANDLE HiiHandle, EFI_STRING_ID StringId,
                           const CHAR16 *String, const CHAR8 *SupportedLanguages) {
  if (HiiHandle == nullptr || String == nullptr) return 0;
  EFI_HII_STRING_PROTOCOL *Strings = StringProtocol();
  if (Strings == nullptr) return 0;
  // Set just for a list allocated here, so a list passed in by the caller is not freed below.
  CHAR8 *Owned = nullptr;
  if (SupportedLanguages == nullptr) {
    Owned = PackageLanguages(Strings, HiiHandle);
    if (Owned == nullptr) return 0;
    SupportedLanguages = Owned;
  }
  const CHAR8 *Cursor = SupportedLanguages;
  CHAR8 Current[MaxLanguage];
  bool Any = false;
  bool Failed = false;
  while (!Failed && NextLanguage(Cursor, Current, sizeof(Current))) {
    EFI_STATUS Status;
    if (StringId == 0) {
      // NewString stores the new id in StringId, so the following languages take the SetString
      // branch and share that id.
      Status = Strings->NewString(Strings, HiiHandle, &StringId, Current, nullptr, String, nullptr);
    } else {
      Status = Strings->SetString(Strings, HiiHandle, StringId, Current, String, nullptr);
    }
    Failed = EFI_ERROR(Status);
    Any = true;
  }
  FreePool(Owned);
  return (Any && !Failed) ? StringId : 0;
}
