// Shared by the HII driver and setup browser tests: byte-exact builders for packages, package
// lists and IFR, a fixture that starts the HII driver on a fresh host platform, and a small
// driver with a buffer varstore behind EFI_HII_CONFIG_ACCESS_PROTOCOL.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "HiiDriver.h"
#include "PlatformTest.h"
#include "Protocol/DevicePath.h"
#include "Protocol/HiiConfigAccess.h"
#include "Runtime/MemoryAllocation.h"

namespace HiiTesting {

using Bytes = std::vector<uint8_t>;

// ---- Byte builders ---------------------------------------------------------------------------
inline void Put8(Bytes &B, uint8_t V) { B.push_back(V); }
inline void Put16(Bytes &B, uint16_t V) {
  B.push_back(uint8_t(V));
  B.push_back(uint8_t(V >> 8));
}
inline void Put32(Bytes &B, uint32_t V) {
  Put16(B, uint16_t(V));
  Put16(B, uint16_t(V >> 16));
}
inline void PutGuid(Bytes &B, const EFI_GUID &G) {
  const auto *P = reinterpret_cast<const uint8_t *>(&G);
  B.insert(B.end(), P, P + sizeof(G));
}
inline void PutText(Bytes &B, std::u16string_view Text) {
  for (char16_t C : Text) Put16(B, C);
  Put16(B, 0);
}
inline void PutAscii(Bytes &B, std::string_view Text) {
  B.insert(B.end(), Text.begin(), Text.end());
  B.push_back(0);
}
inline void Append(Bytes &B, const Bytes &More) { B.insert(B.end(), More.begin(), More.end()); }

// A package of Type whose body follows its 4-byte header.
inline Bytes Package(uint8_t Type, const Bytes &Body) {
  Bytes P;
  Put32(P, uint32_t(4 + Body.size()) | uint32_t(Type) << 24);
  Append(P, Body);
  return P;
}

// A string package for Language: header (HdrSize = StringInfoOffset = 46 + tag + NUL), then
// Blocks as given (they must end with EFI_HII_SIBT_END).
inline Bytes StringPackageWithBlocks(std::string_view Language, const Bytes &Blocks, uint16_t LanguageName = 1) {
  Bytes Body;
  uint32_t HdrSize = uint32_t(46 + Language.size() + 1);
  Put32(Body, HdrSize);
  Put32(Body, HdrSize);
  for (int I = 0; I < 16; ++I) Put16(Body, 0);
  Put16(Body, LanguageName);
  PutAscii(Body, Language);
  Append(Body, Blocks);
  return Package(EFI_HII_PACKAGE_STRINGS, Body);
}

// UCS-2 string blocks for ids 1, 2, ... then the end block.
inline Bytes Ucs2Blocks(std::initializer_list<std::u16string_view> Strings) {
  Bytes Blocks;
  for (std::u16string_view S : Strings) {
    Put8(Blocks, EFI_HII_SIBT_STRING_UCS2);
    PutText(Blocks, S);
  }
  Put8(Blocks, EFI_HII_SIBT_END);
  return Blocks;
}

inline Bytes StringPackage(std::string_view Language, std::initializer_list<std::u16string_view> Strings) {
  return StringPackageWithBlocks(Language, Ucs2Blocks(Strings));
}

// A package list: header (GUID, total length), the packages, the end package.
inline Bytes PackageList(const EFI_GUID &Guid, std::initializer_list<Bytes> Packages) {
  Bytes Body;
  for (const Bytes &P : Packages) Append(Body, P);
  Bytes List;
  PutGuid(List, Guid);
  Put32(List, uint32_t(20 + Body.size() + 4));
  Append(List, Body);
  Put32(List, 4u | uint32_t(EFI_HII_PACKAGE_END) << 24);
  return List;
}

inline const EFI_HII_PACKAGE_LIST_HEADER *AsList(const Bytes &B) {
  return reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(B.data());
}

// IFR: one opcode with the scope bit as given and Body after its 2-byte header.
inline Bytes Op(uint8_t OpCode, bool Scope, const Bytes &Body = {}) {
  Bytes B;
  Put8(B, OpCode);
  Put8(B, uint8_t((2 + Body.size()) | (Scope ? 0x80 : 0)));
  Append(B, Body);
  return B;
}
inline Bytes End() { return Op(EFI_IFR_END_OP, false); }
inline Bytes QuestionHeader(uint16_t Prompt, uint16_t Help, uint16_t QuestionId, uint16_t VarStoreId,
                            uint16_t VarOffset, uint8_t Flags) {
  Bytes B;
  Put16(B, Prompt);
  Put16(B, Help);
  Put16(B, QuestionId);
  Put16(B, VarStoreId);
  Put16(B, VarOffset);
  Put8(B, Flags);
  return B;
}
inline Bytes FormsPackage(std::initializer_list<Bytes> Ops) {
  Bytes Body;
  for (const Bytes &O : Ops) Append(Body, O);
  return Package(EFI_HII_PACKAGE_FORMS, Body);
}

// ---- Text ------------------------------------------------------------------------------------
inline std::string Narrow(std::u16string_view Text) {
  std::string Out;
  for (char16_t C : Text) Out += C < 0x80 ? char(C) : '?';
  return Out;
}

// A copy of a pool string, which is released.
inline std::u16string Take(CHAR16 *Text) {
  if (Text == nullptr) return u"<null>";
  std::u16string Copy(Text);
  FreePool(Text);
  return Copy;
}

inline std::u16string HexBytes(const void *Data, size_t Size) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Out;
  for (size_t I = 0; I < Size; ++I) {
    uint8_t V = static_cast<const uint8_t *>(Data)[I];
    Out += Digits[V >> 4];
    Out += Digits[V & 15];
  }
  return Out;
}

inline std::u16string HexNumber(uint64_t Value) {
  std::u16string Out;
  do {
    Out.insert(Out.begin(), u"0123456789abcdef"[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  return Out;
}

// <ConfigHdr> written out independently of the driver: GUID bytes, NAME code units, PATH bytes.
inline std::u16string ConfigHeader(const EFI_GUID &Guid, std::u16string_view Name, const Bytes &Path) {
  std::u16string Out = u"GUID=" + HexBytes(&Guid, sizeof(Guid)) + u"&NAME=";
  for (char16_t C : Name) {
    uint8_t Unit[2] = {uint8_t(C >> 8), uint8_t(C)};
    Out += HexBytes(Unit, 2);
  }
  return Out + u"&PATH=" + HexBytes(Path.data(), Path.size());
}

// A hardware vendor device path (one 20-byte node with Guid, then the end node).
inline Bytes VendorPath(const EFI_GUID &Guid) {
  Bytes B = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20, 0};
  PutGuid(B, Guid);
  Append(B, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return B;
}

// ---- A driver with a buffer varstore ---------------------------------------------------------
// Installs a device path and EFI_HII_CONFIG_ACCESS_PROTOCOL on a new handle. ExtractConfig and
// RouteConfig convert with the firmware's routing protocol, as a real driver does; every call
// is recorded. OnCallback decides Callback's answer (default: EFI_UNSUPPORTED).
class TestConfigDriver {
 public:
  struct CallbackCall {
    EFI_BROWSER_ACTION Action;
    EFI_QUESTION_ID QuestionId;
    uint8_t Type;
    EFI_IFR_TYPE_VALUE Value;
  };

  TestConfigDriver(const EFI_GUID &VendorGuid, const EFI_GUID &StoreGuid, std::u16string StoreName, size_t Size);
  ~TestConfigDriver();

  EFI_HANDLE Handle() const { return DriverHandle; }
  const Bytes &Path() const { return DevicePath; }
  std::u16string Header() const { return ConfigHeader(StoreGuid, StoreName, DevicePath); }

  Bytes Block;
  EFI_GUID StoreGuid;
  std::u16string StoreName;
  std::vector<std::u16string> ExtractRequests;   // "<null>" for a null request
  std::vector<std::u16string> RoutedConfigs;
  std::vector<CallbackCall> Callbacks;
  EFI_STATUS RouteStatus = EFI_SUCCESS;          // answer of RouteConfig after a good parse
  std::function<EFI_STATUS(const CallbackCall &, EFI_BROWSER_ACTION_REQUEST *)> OnCallback;

 private:
  static EFI_STATUS EFIAPI Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                   const CHAR16 **Progress, EFI_STRING *Results);
  static EFI_STATUS EFIAPI Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                 const CHAR16 **Progress);
  static EFI_STATUS EFIAPI Call(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest);
  static TestConfigDriver *From(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This);

  struct Record {
    EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
    TestConfigDriver *Owner;
  } Protocol;
  Bytes DevicePath;
  EFI_HANDLE DriverHandle = nullptr;
};

// ---- Fixture ---------------------------------------------------------------------------------
class HiiTest : public Host::PlatformTest {
 protected:
  void SetUp() override;
  // Removes the package lists registered with Register and still present, then checks leaks.
  void TearDown() override;

  // Registers List for Driver; the list is removed at TearDown unless the test removed it.
  EFI_HII_HANDLE Register(const Bytes &List, EFI_HANDLE Driver = nullptr);
  // The export of Handle (null: everything); empty on failure.
  Bytes Export(EFI_HII_HANDLE Handle);
  // GetString's status and text.
  std::pair<EFI_STATUS, std::u16string> Get(const char *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID Id);

  EFI_HANDLE DriverImage = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  EFI_FORM_BROWSER2_PROTOCOL *Browser = nullptr;
  std::vector<EFI_HII_HANDLE> Registered;
};

}  // namespace HiiTesting
