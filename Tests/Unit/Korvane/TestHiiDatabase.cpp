// The tests' HII database and string service (see TestHiiDatabase.h).
#include "TestHiiDatabase.h"

#include <cstring>
#include <map>
#include <string>

#include "Platform/Host/Core/HostPlatform.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"

namespace KorvaneTesting {
namespace {

constexpr uint8_t PackageStrings = 0x04;
constexpr uint8_t PackageEnd = 0xDF;
constexpr uint8_t SibtEnd = 0x00;
constexpr uint8_t SibtStringUcs2 = 0x14;
constexpr uint8_t SibtSkip2 = 0x21;
constexpr uint8_t SibtSkip1 = 0x22;

struct Database {
  // The keys are the handles given out. The map sorts by key and handles count upwards, so walking
  // it visits lists in the order they were registered.
  std::map<void *, std::vector<uint8_t>> Lists;
  // Starts above zero, so the first handle is not null. Handles are plain numbers used as map keys
  // and are not dereferenced here.
  uintptr_t NextHandle = 0x1000;
};

Database &Db() {
  static Database D;
  return D;
}

// Assembles the value byte by byte because packages may start at unaligned offsets. Each byte is
// widened before its shift, so a high top byte does not land in the sign bit of an int.
uint32_t Le32(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24; }
uint16_t Le16(const uint8_t *P) { return uint16_t(P[0] | P[1] << 8); }

struct StringPackage {
  std::string Language;
  std::map<uint16_t, std::u16string> Strings;
  bool Valid = true;
};

// The string packages of a list. Blocks this service does not know make the package invalid.
std::vector<StringPackage> StringPackages(const std::vector<uint8_t> &List) {
  std::vector<StringPackage> Out;
  // The list header takes 20 bytes: a 16-byte GUID and a 4-byte total length. The first package
  // follows it.
  size_t Offset = 20;
  while (Offset + 4 <= List.size()) {
    const uint8_t *Header = List.data() + Offset;
    // The low 24 bits hold the length and the top byte the type, so bytes 34 00 00 04 mean a
    // string package of 0x34 bytes.
    const uint32_t Length = Le32(Header) & 0xFFFFFF;
    const uint8_t Type = Header[3];
    // A length below 4 could not cover the package's own header, and a length of 0 would keep the
    // loop at the same offset.
    if (Type == PackageEnd || Length < 4 || Offset + Length > List.size()) break;
    if (Type == PackageStrings && Length >= 46) {
      StringPackage P;
      const uint32_t InfoOffset = Le32(Header + 8);
      for (size_t I = 46; I < Length && Header[I] != 0; ++I) P.Language += char(Header[I]);
      // Ids are implied by position and start at 1. String, skip of 3, string gives ids 1 and 5:
      // the first string moves Id to 2, the skip to 5.
      uint16_t Id = 1;
      for (size_t I = InfoOffset; I < Length;) {
        const uint8_t Block = Header[I++];
        if (Block == SibtEnd) break;
        if (Block == SibtStringUcs2) {
          std::u16string Text;
          for (; I + 1 < Length && Le16(Header + I) != 0; I += 2) Text += char16_t(Le16(Header + I));
          I += 2;
          P.Strings[Id++] = Text;
        } else if (Block == SibtSkip1) {
          Id = uint16_t(Id + Header[I++]);
        } else if (Block == SibtSkip2) {
          Id = uint16_t(Id + Le16(Header + I));
          I += 2;
        } else {
          // The size of an unknown block is not known, so the walk cannot find the next one.
          // Strings decoded before it stay in the package.
          P.Valid = false;
          break;
        }
      }
      Out.push_back(P);
    }
    Offset += Length;
  }
  return Out;
}

EFI_STATUS EFIAPI NewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                 EFI_HANDLE, EFI_HII_HANDLE *Handle) {
  if (PackageList == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(PackageList);
  const uint32_t Length = Le32(Bytes + 16);
  if (Length < 24) return EFI_INVALID_PARAMETER;
  // GUIDs identify lists, so a second one with the same GUID is refused. Stored lists have at
  // least 24 bytes, which keeps the 16-byte compare in range.
  for (const auto &[H, L] : Db().Lists)
    if (std::memcmp(L.data(), Bytes, 16) == 0) return EFI_INVALID_PARAMETER;  // GUID in use
  void *New = reinterpret_cast<void *>(Db().NextHandle++);
  Db().Lists[New] = std::vector<uint8_t>(Bytes, Bytes + Length);
  *Handle = New;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE Handle) {
  return Db().Lists.erase(Handle) == 1 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *, const CHAR8 *Language, EFI_HII_HANDLE PackageList,
                            EFI_STRING_ID StringId, EFI_STRING String, UINTN *StringSize,
                            EFI_FONT_INFO **FontInfo) {
  auto It = Db().Lists.find(PackageList);
  if (It == Db().Lists.end() || Language == nullptr || StringSize == nullptr) return EFI_INVALID_PARAMETER;
  bool ElsewhereOnly = false;
  for (const StringPackage &P : StringPackages(It->second)) {
    // Packages are searched in list order, so a match in an earlier package is returned before an
    // undecodable one is reached.
    if (!P.Valid) return EFI_UNSUPPORTED;
    auto S = P.Strings.find(StringId);
    if (S == P.Strings.end()) continue;
    if (P.Language != Language) {
      ElsewhereOnly = true;
      continue;
    }
    // Counts bytes including the terminator: "OK" needs 6. A null buffer or a short size gets this
    // number back, so callers can ask first and allocate afterwards.
    const UINTN Needed = (S->second.size() + 1) * sizeof(CHAR16);
    if (*StringSize < Needed || String == nullptr) {
      *StringSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(String, S->second.c_str(), Needed);
    *StringSize = Needed;
    if (FontInfo != nullptr) *FontInfo = nullptr;
    return EFI_SUCCESS;
  }
  return ElsewhereOnly ? EFI_INVALID_LANGUAGE : EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *, EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                               UINTN *LanguagesSize) {
  auto It = Db().Lists.find(PackageList);
  if (It == Db().Lists.end() || LanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  std::string All;
  for (const StringPackage &P : StringPackages(It->second)) All += (All.empty() ? "" : ";") + P.Language;
  if (*LanguagesSize < All.size() + 1 || Languages == nullptr) {
    *LanguagesSize = All.size() + 1;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Languages, All.c_str(), All.size() + 1);
  *LanguagesSize = All.size() + 1;
  return EFI_SUCCESS;
}

// The parameter types are deduced from the protocol member being initialised, so one template
// fills slots with different signatures.
template <typename... Args>
EFI_STATUS EFIAPI Unsupported(Args...) {
  return EFI_UNSUPPORTED;
}

EFI_HII_DATABASE_PROTOCOL DatabaseProtocol = {
    NewPackageList, RemovePackageList, Unsupported, Unsupported, Unsupported, Unsupported,
    Unsupported,    Unsupported,       Unsupported, Unsupported, Unsupported};

EFI_HII_STRING_PROTOCOL StringProtocol = {Unsupported, GetString, Unsupported, GetLanguages, Unsupported};

}  // namespace

void InstallTestHiiDatabase() {
  // The lists live in a static that outlasts a platform, so a new installation drops those left by
  // an earlier test. NextHandle keeps counting, so old handles are not given out again.
  Db().Lists.clear();
  EFI_HANDLE Handle = nullptr;
  Host::Platform::Current()->BootServices()->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiHiiDatabaseProtocolGuid, &DatabaseProtocol, &gEfiHiiStringProtocolGuid,
      &StringProtocol, nullptr);
}

size_t TestHiiPackageListCount() { return Db().Lists.size(); }

std::vector<std::vector<uint8_t>> TestHiiPackageLists() {
  std::vector<std::vector<uint8_t>> Out;
  for (const auto &[Handle, List] : Db().Lists) Out.push_back(List);
  return Out;
}

}  // namespace KorvaneTesting
