// HII helpers against a small HII database and string protocol installed on the host
// platform: they record the package list they are given and serve strings per language.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Platform/Host/Core/PlatformTest.h"
#include "Protocol/HiiString.h"
#include "Runtime/Hii.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Runs the HII helpers against protocol functions that keep their data in one HiiStore. Those
// functions ignore the protocol pointer they are given and reach the store through the global
// Store, which SetUp points at the fixture's State and TearDown clears. The tests call a helper,
// then look at what was recorded in State or read the string back. Both protocols sit on one
// handle, Provider, which a test may take down itself to see the helpers without them.
struct HiiStore {
  EFI_HII_DATABASE_PROTOCOL Database = {};
  EFI_HII_STRING_PROTOCOL Strings = {};
  // A copy of the bytes, so it can be compared after the helper has released the list it built.
  std::vector<UINT8> LastList;
  EFI_HANDLE LastDriver = nullptr;
  EFI_STATUS NewListStatus = EFI_SUCCESS;
  std::vector<EFI_HII_HANDLE> Removed;
  std::string Languages = "en-US;fr-FR";
  std::map<std::pair<std::string, UINT16>, std::u16string> Text;
  // Starts above the ids that SetUp fills in, 1 and 2, so a new string cannot overwrite one of
  // them.
  UINT16 NextId = 10;
};
HiiStore *Store = nullptr;
// Only its address matters: it serves as the opaque package-list handle.
UINT8 PackageListHandle;

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *List,
                                 EFI_HANDLE Driver, EFI_HII_HANDLE *Handle) {
  // Returns before anything is recorded, so LastList stays empty after a refused add.
  if (Store->NewListStatus != EFI_SUCCESS) return Store->NewListStatus;
  const UINT8 *Bytes = (const UINT8 *)List;
  Store->LastList.assign(Bytes, Bytes + List->PackageLength);
  Store->LastDriver = Driver;
  *Handle = &PackageListHandle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  Store->Removed.push_back(Handle);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE,
                            EFI_STRING_ID Id, EFI_STRING String, UINTN *Size, EFI_FONT_INFO **) {
  auto It = Store->Text.find({Language, Id});
  if (It == Store->Text.end()) {
    // The id may exist in another language. That gives EFI_INVALID_LANGUAGE, while an id found
    // nowhere gives EFI_NOT_FOUND: id 2 in fr-FR is the first case, id 77 the second.
    for (const auto &[Key, Value] : Store->Text) {
      if (Key.second == Id) return EFI_INVALID_LANGUAGE;
    }
    return EFI_NOT_FOUND;
  }
  // Sizes are in bytes and include the terminator: Hello needs (5 + 1) * 2 = 12.
  UINTN Needed = (It->second.size() + 1) * sizeof(CHAR16);
  // The usual two-call pattern: a buffer that is too small is left untouched and the needed size
  // is reported, so a first call may pass size 0 without a buffer.
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(String, It->second.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

// Stores the text under one language only. To have a new string in all languages, the caller adds
// it here once and then uses SetString for the others.
EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID *Id,
                            const CHAR8 *Language, const CHAR16 *, const CHAR16 *String,
                            const EFI_FONT_INFO *) {
  *Id = Store->NextId++;
  Store->Text[{Language, *Id}] = String;
  return EFI_SUCCESS;
}

// Also creates the entry when the id has no text in that language yet.
EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, EFI_STRING_ID Id,
                            const CHAR8 *Language, const CHAR16 *String, const EFI_FONT_INFO *) {
  Store->Text[{Language, Id}] = String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE, CHAR8 *Languages,
                               UINTN *Size) {
  // The list is one string with semicolons between the languages; here 11 characters and the
  // terminator, 12 bytes.
  UINTN Needed = Store->Languages.size() + 1;
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, Store->Languages.c_str(), Needed);
  *Size = Needed;
  return EFI_SUCCESS;
}

const EFI_GUID ListGuid = {0x5e0a7a9c, 0x3c41, 0x4b8e, {0x91, 0x2d, 0x6a, 0x0b, 0x44, 0x18, 0xd2, 0x07}};

class HiiHelpers : public Host::PlatformTest {
 protected:
  void SetUp() override {
    Host::PlatformTest::SetUp();
    Store = &State;
    State.Database.NewPackageList = NewPackageList;
    State.Database.RemovePackageList = RemovePackageList;
    State.Strings.GetString = GetString;
    State.Strings.NewString = NewString;
    State.Strings.SetString = SetString;
    State.Strings.GetLanguages = GetLanguages;
    State.Text[{"en-US", 1}] = u"Hello";
    State.Text[{"fr-FR", 1}] = u"Bonjour";
    State.Text[{"en-US", 2}] = u"English only";
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Provider, &gEfiHiiDatabaseProtocolGuid,
                                                     &State.Database, &gEfiHiiStringProtocolGuid,
                                                     &State.Strings, nullptr),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // Null when a test has already removed the protocols; they must not be uninstalled a second
    // time.
    if (Provider != nullptr) {
      gBS->UninstallMultipleProtocolInterfaces(Provider, &gEfiHiiDatabaseProtocolGuid,
                                               &State.Database, &gEfiHiiStringProtocolGuid,
                                               &State.Strings, nullptr);
    }
    // Zero attributes and zero size delete the variable, so a language set by one test does not
    // reach the next. When it was never set the call fails, which does not matter here.
    gRT->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, 0, 0, nullptr);
    Store = nullptr;
    Host::PlatformTest::TearDown();
  }
  void SetPlatformLanguage(const char *Language) {
    ASSERT_EQ(gRT->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid,
                               EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                               std::strlen(Language) + 1, Language),
              EFI_SUCCESS);
  }
  // Copies the text and frees the pool string, so a test can compare values without owning
  // anything. A null result becomes a marker text that none of the stored strings uses.
  std::u16string Get(EFI_STRING_ID Id, const CHAR8 *Language) {
    EFI_STRING S = HiiGetString(&PackageListHandle, Id, Language);
    if (S == nullptr) return u"<null>";
    std::u16string Copy(S);
    FreePool(S);
    return Copy;
  }
  HiiStore State;
  EFI_HANDLE Provider = nullptr;
};

// A package begins with a 24-bit length, low byte first, and a type byte. The list length is 16
// for the GUID, 4 for the length field, 12 and 8 for the two packages and 4 for the end package:
// 44.
TEST_F(HiiHelpers, AddPackagesBuildsOneListWithAnEndPackage) {
  const UINT8 Strings[12] = {12, 0, 0, EFI_HII_PACKAGE_STRINGS, 1, 2, 3, 4, 5, 6, 7, 8};
  const UINT8 Forms[8] = {8, 0, 0, EFI_HII_PACKAGE_FORMS, 9, 9, 9, 9};
  EFI_HANDLE Driver = ImageHandle();
  EFI_HII_HANDLE Handle = HiiAddPackages(&ListGuid, Driver, Strings, Forms, nullptr);
  ASSERT_EQ(Handle, &PackageListHandle);
  EXPECT_EQ(State.LastDriver, Driver);

  std::vector<UINT8> Expected(sizeof(EFI_GUID));
  std::memcpy(Expected.data(), &ListGuid, sizeof(EFI_GUID));
  for (UINT8 B : {44, 0, 0, 0}) Expected.push_back(B);
  Expected.insert(Expected.end(), Strings, Strings + sizeof(Strings));
  Expected.insert(Expected.end(), Forms, Forms + sizeof(Forms));
  for (UINT8 B : {4, 0, 0, EFI_HII_PACKAGE_END}) Expected.push_back(B);
  EXPECT_EQ(State.LastList, Expected);

  HiiRemovePackages(Handle);
  // A null handle must not reach the database, so just one removal is recorded.
  HiiRemovePackages(nullptr);
  ASSERT_EQ(State.Removed.size(), 1u);
  EXPECT_EQ(State.Removed[0], Handle);
}

TEST_F(HiiHelpers, AddPackagesFailuresLeaveNothingBehind) {
  const UINT8 Good[8] = {8, 0, 0, EFI_HII_PACKAGE_FORMS, 0, 0, 0, 0};
  const UINT8 TooShort[4] = {3, 0, 0, EFI_HII_PACKAGE_FORMS};
  // The second package claims 3 bytes, less than its 4-byte header. The whole call is refused
  // although the first package is good.
  EXPECT_EQ(HiiAddPackages(&ListGuid, nullptr, Good, TooShort, nullptr), nullptr);
  EXPECT_EQ(HiiAddPackages(nullptr, nullptr, Good, nullptr), nullptr);
  State.NewListStatus = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(HiiAddPackages(&ListGuid, nullptr, Good, nullptr), nullptr);
  // Set back to success, so that the refused allocation is the one remaining cause for the null
  // below.
  State.NewListStatus = EFI_SUCCESS;
  Platform().FailAllocation(1);
  EXPECT_EQ(HiiAddPackages(&ListGuid, nullptr, Good, nullptr), nullptr);
  EXPECT_TRUE(State.LastList.empty());

  gBS->UninstallMultipleProtocolInterfaces(Provider, &gEfiHiiDatabaseProtocolGuid, &State.Database,
                                           &gEfiHiiStringProtocolGuid, &State.Strings, nullptr);
  // Tells TearDown that the protocols are already gone.
  Provider = nullptr;
  EXPECT_EQ(HiiAddPackages(&ListGuid, nullptr, Good, nullptr), nullptr) << "no database";
  EXPECT_EQ(HiiGetString(&PackageListHandle, 1, "en-US"), nullptr) << "no string protocol";
}

TEST_F(HiiHelpers, GetStringPicksTheLanguage) {
  EXPECT_EQ(Get(1, "fr-FR"), u"Bonjour");
  EXPECT_EQ(Get(1, "en-US"), u"Hello");
  // A language that is named is not replaced by another one; fallback is for calls that pass null.
  EXPECT_EQ(Get(2, "fr-FR"), u"<null>") << "exact language asked for";
  EXPECT_EQ(Get(1, nullptr), u"Hello") << "no PlatformLang: the list's first language";
  SetPlatformLanguage("fr-FR");
  EXPECT_EQ(Get(1, nullptr), u"Bonjour");
  EXPECT_EQ(Get(2, nullptr), u"English only") << "falls back when the platform language lacks it";
  // A platform language the list does not offer leads to the list's first language, en-US.
  SetPlatformLanguage("de-DE");
  EXPECT_EQ(Get(1, nullptr), u"Hello");
  EXPECT_EQ(Get(77, nullptr), u"<null>");
  EXPECT_EQ(Get(0, "en-US"), u"<null>");
  // Refused from the first allocation on, so trying again inside the helper cannot succeed either.
  Platform().FailAllocationsFrom(1);
  EXPECT_EQ(Get(1, "en-US"), u"<null>");
  Platform().ClearAllocationFaults();
}

TEST_F(HiiHelpers, SetStringCreatesAndUpdatesPerLanguage) {
  // Id 0 asks for a new string, and a null language stores it in every language of the list. The
  // new id is returned.
  EFI_STRING_ID Id = HiiSetString(&PackageListHandle, 0, u"New text", nullptr);
  ASSERT_NE(Id, 0);
  EXPECT_EQ(Get(Id, "en-US"), u"New text");
  EXPECT_EQ(Get(Id, "fr-FR"), u"New text");

  // With an existing id the same id comes back, and just the named language changes.
  EXPECT_EQ(HiiSetString(&PackageListHandle, 1, u"Salut", "fr-FR"), 1);
  EXPECT_EQ(Get(1, "fr-FR"), u"Salut");
  EXPECT_EQ(Get(1, "en-US"), u"Hello");
  // The language argument may itself be a list; each language in it gets the text.
  EXPECT_EQ(HiiSetString(&PackageListHandle, 1, u"Hi", "en-US;fr-FR"), 1);
  EXPECT_EQ(Get(1, "fr-FR"), u"Hi");
  // 0 is not a valid string id, so it serves as the failure result, here for a missing text and a
  // missing handle.
  EXPECT_EQ(HiiSetString(&PackageListHandle, 1, nullptr, nullptr), 0);
  EXPECT_EQ(HiiSetString(nullptr, 1, u"x", nullptr), 0);
}

}  // namespace
