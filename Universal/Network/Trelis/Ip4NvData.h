// The identifiers of the "IPv4 Network Configuration" setup page: its form-set GUID, the
// varstore record the browser edits, the question and string ids. Shared by the form
// resources (Ip4Config2Form) and the form's configuration access (Ip4Config2Nv).
#pragma once

#include "Uefi/Uefi.h"
#include "Uefi/UefiInternalFormRepresentation.h"

// Form-set GUID, also the GUID of the package list and of the varstore.
inline constexpr EFI_GUID gIp4Config2NvDataGuid = {
    0x9b942747, 0x154e, 0x4d29, {0xa4, 0x36, 0xbf, 0x71, 0x00, 0xc8, 0xb5, 0x3b}};

// Vendor node appended to the controller's device path for the form handle.
inline constexpr EFI_GUID gIp4Config2FormDevicePathGuid = {
    0x9fb1a1f3, 0x3b71, 0x4324, {0xb3, 0x9a, 0x74, 0x5c, 0xbb, 0x01, 0x5f, 0xff}};

// GUID of the vendor-extension opcodes that carry the form-set class and subclass.
inline constexpr EFI_GUID gIp4Config2FormExtensionGuid = {
    0x0f0b1735, 0x87a0, 0x4193, {0xb2, 0x66, 0x53, 0x8c, 0x38, 0xaf, 0x48, 0xce}};

// Name of the varstore, as the configuration strings spell it (NAME=) and the IFR holds it.
inline constexpr CHAR16 IP4_CONFIG2_VARSTORE_NAME[] = u"IP4_CONFIG2_IFR_NVDATA";
inline constexpr char IP4_CONFIG2_VARSTORE_NAME_ASCII[] = "IP4_CONFIG2_IFR_NVDATA";

inline constexpr EFI_VARSTORE_ID IP4_CONFIG2_VARSTORE_ID = 1;
inline constexpr EFI_FORM_ID IP4_CONFIG2_FORM_ID = 1;

// Characters of the text fields, the terminating zero included.
inline constexpr UINTN IP4_ADDRESS_TEXT_CHARS = 16;
inline constexpr UINTN IP4_DNS_TEXT_CHARS = 255;
// Smallest and largest lengths the browser lets a person type.
inline constexpr UINT8 IP4_ADDRESS_TEXT_MIN = 7;
inline constexpr UINT8 IP4_ADDRESS_TEXT_MAX = 15;
inline constexpr UINT8 IP4_DNS_TEXT_MAX = 255;

// The varstore: one block of 608 bytes, exchanged with the browser through configuration
// strings. Text is CHAR16, terminated by a zero unless it fills its field.
struct IP4_CONFIG2_IFR_NVDATA {
  UINT8 ConfiguredBox;                         // 1: the default interface is configured
  UINT8 EnableDhcpBox;                         // 1: the policy is DHCP
  CHAR16 AddressText[IP4_ADDRESS_TEXT_CHARS];  // station address, dotted decimal
  CHAR16 NetMaskText[IP4_ADDRESS_TEXT_CHARS];  // subnet mask
  CHAR16 GatewayText[IP4_ADDRESS_TEXT_CHARS];  // gateway
  CHAR16 DnsServersText[IP4_DNS_TEXT_CHARS];   // addresses separated by single spaces
};
static_assert(sizeof(IP4_CONFIG2_IFR_NVDATA) == 608);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, EnableDhcpBox) == 1);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, AddressText) == 2);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, NetMaskText) == 34);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, GatewayText) == 66);
static_assert(offsetof(IP4_CONFIG2_IFR_NVDATA, DnsServersText) == 98);

// Questions of the page.
enum Ip4Config2QuestionId : EFI_QUESTION_ID {
  KEY_ENABLE = 0x100,       // "Configured"
  KEY_DHCP_ENABLE = 0x101,  // "Enable DHCP"
  KEY_LOCAL_IP = 0x102,
  KEY_SUBNET_MASK = 0x103,
  KEY_GATE_WAY = 0x104,
  KEY_DNS = 0x105,
  KEY_SAVE_CHANGES = 0x106,  // "Save Changes and Exit"
};

// Strings of the package, in id order (1 is the language name).
enum Ip4Config2StringId : EFI_STRING_ID {
  STR_LANGUAGE_NAME = 1,
  STR_IP4_CONFIG2_FORM_TITLE = 2,
  STR_IP4_CONFIG2_FORM_HELP = 3,
  STR_IP4_CONFIG2_PAGE_TITLE = 4,
  STR_IP4_CONFIG2_MAC_TEXT = 5,
  STR_IP4_CONFIGURED = 6,
  STR_IP4_ENABLE_DHCP = 7,
  STR_IP4_LOCAL_IP_ADDRESS = 8,
  STR_IP4_LOCAL_IP_ADDRESS_HELP = 9,
  STR_IP4_LOCAL_MASK = 10,
  STR_IP4_LOCAL_MASK_HELP = 11,
  STR_IP4_LOCAL_GATEWAY = 12,
  STR_IP4_LOCAL_GATEWAY_HELP = 13,
  STR_IP4_LOCAL_DNS = 14,
  STR_IP4_LOCAL_DNS_HELP = 15,
  STR_SAVE_CHANGES = 16,
  STR_NULL = 17,
};
