// The resources of the "IPv4 Network Configuration" page: its HII string package and its IFR
// forms package, built byte by byte at compile time from the tables below. Both are read-only
// data of the image; HiiAddPackages copies them into the database.
//
// The forms package (312 bytes with its header) lays the page out as
//   form set (title 2, help 3, platform-setup class) {
//     class 4, subclass 3 (vendor extensions); default stores 0 and 1; varstore 1, 608 bytes;
//     form 1 (title 4) {
//       checkbox 0x100 "Configured"
//       suppress-if 0x100 == 0 { checkbox 0x101 "Enable DHCP" }
//       suppress-if 0x101 == 1 OR 0x100 == 0 { strings 0x102..0x105: address, mask, gateway, DNS }
//       subtitle ""; action 0x106 "Save Changes and Exit" } }
// Every question asks for callbacks. The questions with storage use varstore 1 at the offsets of
// IP4_CONFIG2_IFR_NVDATA; the action has none.
#pragma once

#include "Ip4NvData.h"
#include "Runtime/Base.h"

// A byte image under construction in a constant expression: writing beyond N is not a constant
// expression, so an overflow fails the build.
template <UINTN N>
struct Ip4PackageImage {
  UINT8 Data[N] = {};
  UINTN Length = 0;

  constexpr void Byte(UINT8 Value) { Data[Length++] = Value; }
  template <UINTN M>
  constexpr void Bytes(const UINT8 (&Values)[M]) {
    for (UINT8 Value : Values) Byte(Value);
  }
  constexpr void U16(UINT16 Value) {
    Byte((UINT8)Value);
    Byte((UINT8)(Value >> 8));
  }
  constexpr void U32(UINT32 Value) {
    U16((UINT16)Value);
    U16((UINT16)(Value >> 16));
  }
  constexpr void Guid(const EFI_GUID &Value) {
    U32(Value.Data1);
    U16(Value.Data2);
    U16(Value.Data3);
    for (UINT8 Part : Value.Data4) Byte(Part);
  }
  // UCS-2 text with its terminating zero.
  constexpr void Text(const CHAR16 *Value) {
    for (; *Value != 0; ++Value) U16((UINT16)*Value);
    U16(0);
  }
  // ASCII text with its terminating zero.
  constexpr void Ascii(const char *Value) {
    for (; *Value != 0; ++Value) Byte((UINT8)*Value);
    Byte(0);
  }
  // The package header (24-bit length, type) at Start, covering everything written since.
  constexpr void PackageHeader(UINTN Start, UINT8 Type) {
    UINTN Size = Length - Start;
    Data[Start] = (UINT8)Size;
    Data[Start + 1] = (UINT8)(Size >> 8);
    Data[Start + 2] = (UINT8)(Size >> 16);
    Data[Start + 3] = Type;
  }
  // An IFR opcode: its header now, its length filled in by EndOp.
  constexpr UINTN BeginOp(UINT8 OpCode) {
    UINTN Start = Length;
    Byte(OpCode);
    Byte(0);
    return Start;
  }
  constexpr void EndOp(UINTN Start, bool Scope) {
    Data[Start + 1] = (UINT8)((Length - Start) | (Scope ? 0x80 : 0));
  }
};

// ---- String package ----------------------------------------------------------------------------

// The page's strings in id order, from STR_LANGUAGE_NAME.
inline constexpr const CHAR16 *mIp4Config2Strings[] = {
    u"English",
    u"IPv4 Network Configuration",
    u"Configure network parameters.",
    u"",
    u"",
    u"Configured",
    u"Enable DHCP",
    u"Local IP Address",
    u"Enter IP address in dotted-decimal notation. Example: 192.168.10.12\r\n",
    u"Local NetMask",
    u"Enter NetMask in dotted-decimal notation. Example: 255.255.255.0\r\n",
    u"Local Gateway",
    u"Enter Gateway in dotted-decimal notation. Example: 192.168.10.1\r\n",
    u"Local DNS Servers",
    u"Enter DNS Servers in dotted-decimal notation. Example: 192.168.10.8 192.168.10.9\r\n",
    u"Save Changes and Exit",
    u"",
};
static_assert(ARRAY_SIZE(mIp4Config2Strings) == STR_NULL);

inline constexpr char IP4_CONFIG2_STRING_LANGUAGE[] = "en-US";
// Header of a string package with the language tag above: the fixed part and "en-US\0".
inline constexpr UINTN IP4_CONFIG2_STRING_HEADER_SIZE =
    sizeof(EFI_HII_STRING_PACKAGE_HDR) + sizeof(IP4_CONFIG2_STRING_LANGUAGE);
static_assert(IP4_CONFIG2_STRING_HEADER_SIZE == 52);

constexpr UINTN Ip4Config2StringPackageSize() {
  UINTN Size = IP4_CONFIG2_STRING_HEADER_SIZE;
  for (const CHAR16 *Text : mIp4Config2Strings) {
    UINTN Chars = 0;
    while (Text[Chars] != 0) ++Chars;
    Size += 1 + 2 * (Chars + 1);  // EFI_HII_SIBT_STRING_UCS2 block
  }
  return Size + 1;  // EFI_HII_SIBT_END
}

constexpr Ip4PackageImage<Ip4Config2StringPackageSize()> Ip4Config2BuildStringPackage() {
  Ip4PackageImage<Ip4Config2StringPackageSize()> Package;
  Package.U32(0);                                           // header, filled in below
  Package.U32((UINT32)IP4_CONFIG2_STRING_HEADER_SIZE);      // HdrSize
  Package.U32((UINT32)IP4_CONFIG2_STRING_HEADER_SIZE);      // StringInfoOffset
  for (int Index = 0; Index < 16; ++Index) Package.U16(0);  // LanguageWindow
  Package.U16(STR_LANGUAGE_NAME);
  Package.Ascii(IP4_CONFIG2_STRING_LANGUAGE);
  for (const CHAR16 *Text : mIp4Config2Strings) {
    Package.Byte(EFI_HII_SIBT_STRING_UCS2);
    Package.Text(Text);
  }
  Package.Byte(EFI_HII_SIBT_END);
  Package.PackageHeader(0, EFI_HII_PACKAGE_STRINGS);
  return Package;
}

inline constexpr auto mIp4Config2StringPackage = Ip4Config2BuildStringPackage();
static_assert(mIp4Config2StringPackage.Length == sizeof(mIp4Config2StringPackage.Data));

// ---- Forms package -----------------------------------------------------------------------------

inline constexpr UINTN IP4_CONFIG2_FORM_PACKAGE_SIZE = 312;

// One question of the page, as the opcodes below lay it out.
struct Ip4Config2FormQuestion {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
  EFI_QUESTION_ID QuestionId;
  UINT16 VarOffset;
  UINT8 MaxSize;  // string questions only
};

inline constexpr Ip4Config2FormQuestion mIp4Config2ConfiguredQuestion = {
    STR_IP4_CONFIGURED, STR_IP4_CONFIGURED, KEY_ENABLE,
    offsetof(IP4_CONFIG2_IFR_NVDATA, ConfiguredBox), 0};
inline constexpr Ip4Config2FormQuestion mIp4Config2DhcpQuestion = {
    STR_IP4_ENABLE_DHCP, STR_IP4_ENABLE_DHCP, KEY_DHCP_ENABLE,
    offsetof(IP4_CONFIG2_IFR_NVDATA, EnableDhcpBox), 0};
inline constexpr Ip4Config2FormQuestion mIp4Config2TextQuestions[] = {
    {STR_IP4_LOCAL_IP_ADDRESS, STR_IP4_LOCAL_IP_ADDRESS_HELP, KEY_LOCAL_IP,
     offsetof(IP4_CONFIG2_IFR_NVDATA, AddressText), IP4_ADDRESS_TEXT_MAX},
    {STR_IP4_LOCAL_MASK, STR_IP4_LOCAL_MASK_HELP, KEY_SUBNET_MASK,
     offsetof(IP4_CONFIG2_IFR_NVDATA, NetMaskText), IP4_ADDRESS_TEXT_MAX},
    {STR_IP4_LOCAL_GATEWAY, STR_IP4_LOCAL_GATEWAY_HELP, KEY_GATE_WAY,
     offsetof(IP4_CONFIG2_IFR_NVDATA, GatewayText), IP4_ADDRESS_TEXT_MAX},
    {STR_IP4_LOCAL_DNS, STR_IP4_LOCAL_DNS_HELP, KEY_DNS,
     offsetof(IP4_CONFIG2_IFR_NVDATA, DnsServersText), IP4_DNS_TEXT_MAX},
};

// Question header (EFI_IFR_QUESTION_HEADER) with the callback flag.
template <UINTN N>
constexpr void Ip4Config2FormQuestionHeader(Ip4PackageImage<N> &Package,
                                            const Ip4Config2FormQuestion &Question,
                                            EFI_VARSTORE_ID VarStoreId) {
  Package.U16(Question.Prompt);
  Package.U16(Question.Help);
  Package.U16(Question.QuestionId);
  Package.U16(VarStoreId);
  Package.U16(Question.VarOffset);
  Package.Byte(EFI_IFR_FLAG_CALLBACK);
}

template <UINTN N>
constexpr void Ip4Config2FormEnd(Ip4PackageImage<N> &Package) {
  Package.EndOp(Package.BeginOp(EFI_IFR_END_OP), false);
}

template <UINTN N>
constexpr void Ip4Config2FormEqIdVal(Ip4PackageImage<N> &Package, EFI_QUESTION_ID QuestionId,
                                     UINT16 Value, bool Scope) {
  UINTN Op = Package.BeginOp(EFI_IFR_EQ_ID_VAL_OP);
  Package.U16(QuestionId);
  Package.U16(Value);
  Package.EndOp(Op, Scope);
}

template <UINTN N>
constexpr void Ip4Config2FormCheckbox(Ip4PackageImage<N> &Package,
                                      const Ip4Config2FormQuestion &Question) {
  UINTN Op = Package.BeginOp(EFI_IFR_CHECKBOX_OP);
  Ip4Config2FormQuestionHeader(Package, Question, IP4_CONFIG2_VARSTORE_ID);
  Package.Byte(0);  // checkbox flags
  Package.EndOp(Op, true);
  Ip4Config2FormEnd(Package);
}

template <UINTN N>
constexpr void Ip4Config2FormString(Ip4PackageImage<N> &Package,
                                    const Ip4Config2FormQuestion &Question) {
  UINTN Op = Package.BeginOp(EFI_IFR_STRING_OP);
  Ip4Config2FormQuestionHeader(Package, Question, IP4_CONFIG2_VARSTORE_ID);
  Package.Byte(IP4_ADDRESS_TEXT_MIN);
  Package.Byte(Question.MaxSize);
  Package.Byte(0);  // string flags
  Package.EndOp(Op, true);
  Ip4Config2FormEnd(Package);
}

// Vendor-extension payloads: extension code, then the 16-bit value (form-set class 4, subclass 3).
inline constexpr UINT8 mIp4Config2FormClass[] = {0x03, 0x04, 0x00};
inline constexpr UINT8 mIp4Config2FormSubclass[] = {0x04, 0x03, 0x00};
inline constexpr UINT16 mIp4Config2FormDefaultStores[] = {EFI_HII_DEFAULT_CLASS_STANDARD,
                                                          EFI_HII_DEFAULT_CLASS_MANUFACTURING};

// The form-set opcode and what precedes the form: class, subclass, default and variable stores.
template <UINTN N>
constexpr void Ip4Config2FormSetHead(Ip4PackageImage<N> &Package) {
  UINTN Op = Package.BeginOp(EFI_IFR_FORM_SET_OP);
  Package.Guid(gIp4Config2NvDataGuid);
  Package.U16(STR_IP4_CONFIG2_FORM_TITLE);
  Package.U16(STR_IP4_CONFIG2_FORM_HELP);
  Package.Byte(1);  // one class GUID follows
  Package.Guid(gEfiHiiPlatformSetupFormsetGuid);
  Package.EndOp(Op, true);

  Op = Package.BeginOp(EFI_IFR_GUID_OP);
  Package.Guid(gIp4Config2FormExtensionGuid);
  Package.Bytes(mIp4Config2FormClass);
  Package.EndOp(Op, false);
  Op = Package.BeginOp(EFI_IFR_GUID_OP);
  Package.Guid(gIp4Config2FormExtensionGuid);
  Package.Bytes(mIp4Config2FormSubclass);
  Package.EndOp(Op, false);

  for (UINT16 DefaultId : mIp4Config2FormDefaultStores) {
    Op = Package.BeginOp(EFI_IFR_DEFAULTSTORE_OP);
    Package.U16(0);  // no name string
    Package.U16(DefaultId);
    Package.EndOp(Op, false);
  }

  Op = Package.BeginOp(EFI_IFR_VARSTORE_OP);
  Package.Guid(gIp4Config2NvDataGuid);
  Package.U16(IP4_CONFIG2_VARSTORE_ID);
  Package.U16((UINT16)sizeof(IP4_CONFIG2_IFR_NVDATA));
  Package.Ascii(IP4_CONFIG2_VARSTORE_NAME_ASCII);
  Package.EndOp(Op, false);
}

// The form: the checkboxes, the address fields and the save action.
template <UINTN N>
constexpr void Ip4Config2FormPage(Ip4PackageImage<N> &Package) {
  UINTN Op = Package.BeginOp(EFI_IFR_FORM_OP);
  Package.U16(IP4_CONFIG2_FORM_ID);
  Package.U16(STR_IP4_CONFIG2_PAGE_TITLE);
  Package.EndOp(Op, true);

  Ip4Config2FormCheckbox(Package, mIp4Config2ConfiguredQuestion);

  Package.EndOp(Package.BeginOp(EFI_IFR_SUPPRESS_IF_OP), true);
  Ip4Config2FormEqIdVal(Package, KEY_ENABLE, 0, false);
  Ip4Config2FormCheckbox(Package, mIp4Config2DhcpQuestion);
  Ip4Config2FormEnd(Package);

  Package.EndOp(Package.BeginOp(EFI_IFR_SUPPRESS_IF_OP), true);
  Ip4Config2FormEqIdVal(Package, KEY_DHCP_ENABLE, 1, true);
  Ip4Config2FormEqIdVal(Package, KEY_ENABLE, 0, false);
  Package.EndOp(Package.BeginOp(EFI_IFR_OR_OP), false);
  Ip4Config2FormEnd(Package);
  for (const Ip4Config2FormQuestion &Question : mIp4Config2TextQuestions) {
    Ip4Config2FormString(Package, Question);
  }
  Ip4Config2FormEnd(Package);

  Op = Package.BeginOp(EFI_IFR_SUBTITLE_OP);
  Package.U16(STR_NULL);
  Package.U16(0);
  Package.Byte(0);
  Package.EndOp(Op, true);
  Ip4Config2FormEnd(Package);

  Op = Package.BeginOp(EFI_IFR_ACTION_OP);
  Ip4Config2FormQuestionHeader(
      Package, {STR_SAVE_CHANGES, STR_SAVE_CHANGES, KEY_SAVE_CHANGES, 0xFFFF, 0}, 0);
  Package.U16(0);  // no configuration string
  Package.EndOp(Op, true);
  Ip4Config2FormEnd(Package);

  Ip4Config2FormEnd(Package);  // form
}

constexpr Ip4PackageImage<IP4_CONFIG2_FORM_PACKAGE_SIZE> Ip4Config2BuildFormPackage() {
  Ip4PackageImage<IP4_CONFIG2_FORM_PACKAGE_SIZE> Package;
  Package.U32(0);  // header, filled in below
  Ip4Config2FormSetHead(Package);
  Ip4Config2FormPage(Package);
  Ip4Config2FormEnd(Package);  // form set
  Package.PackageHeader(0, EFI_HII_PACKAGE_FORMS);
  return Package;
}

inline constexpr auto mIp4Config2FormPackage = Ip4Config2BuildFormPackage();
static_assert(mIp4Config2FormPackage.Length == IP4_CONFIG2_FORM_PACKAGE_SIZE,
              "the forms package is exactly 312 bytes");
