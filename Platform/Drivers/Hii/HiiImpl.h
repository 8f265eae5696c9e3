// Records and module state shared by the sources of the HII driver.
//
// The database keeps every registered package list as a list of packages, each a pool copy of
// the package's bytes exactly as registered (header included), so an export gives back what was
// registered. String operations read those bytes directly; SetString and NewString replace a
// string package's bytes with a rebuilt copy. The address of a package-list record is its
// EFI_HII_HANDLE; handles are checked against the database before use.
#pragma once

#include "HiiFormBrowser.h"
#include "Protocol/DevicePath.h"
#include "Protocol/FormBrowser2.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "Runtime/Base.h"
#include "Uefi/Uefi.h"

#define HII_PACKAGE_SIGNATURE SIGNATURE_32('H', 'I', 'P', 'K')
#define HII_PACKAGE_LIST_SIGNATURE SIGNATURE_32('H', 'I', 'P', 'L')
#define HII_NOTIFY_SIGNATURE SIGNATURE_32('H', 'I', 'N', 'T')

inline constexpr UINT32 HiiPackageHeaderSize = 4;
// A package's length field is 24 bits wide.
inline constexpr UINT32 HiiMaxPackageLength = 0x00FFFFFFu;

// One package of a registered list. Data (owned, pool) holds Length bytes, header included.
struct HII_PACKAGE {
  UINT32 Signature;
  LIST_ENTRY Link;  // in HII_PACKAGE_LIST.Packages
  UINT8 *Data;
  UINT32 Length;
  UINT8 Type;
};

// A registered package list; owns its HII_PACKAGE records. The database list owns the record.
struct HII_PACKAGE_LIST {
  UINT32 Signature;
  LIST_ENTRY Link;  // in HII_MODULE_STATE.PackageLists
  EFI_GUID Guid;
  EFI_HANDLE DriverHandle;
  LIST_ENTRY Packages;  // in registration order; a generated device-path package comes last
};

// A RegisterPackageNotify registration; its address is the notify handle.
struct HII_NOTIFY {
  UINT32 Signature;
  LIST_ENTRY Link;  // in HII_MODULE_STATE.Notifies
  UINT8 PackageType;
  EFI_GUID PackageGuid;  // meaningful for EFI_HII_PACKAGE_TYPE_GUID only
  EFI_HII_DATABASE_NOTIFY Function;
  EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
};

// Module state, initialised by HiiDriverEntry.
struct HII_MODULE_STATE {
  LIST_ENTRY PackageLists;     // HII_PACKAGE_LIST
  LIST_ENTRY Notifies;         // HII_NOTIFY
  LIST_ENTRY BrowserStorages;  // HII_BROWSER_STORAGE, records owned by the browser
  HII_BROWSER_STORAGE *CurrentStorage;
  HII_FORM_PRESENTER Presenter;
  VOID *PresenterContext;
  EFI_HANDLE ProtocolHandle;
  BOOLEAN Ready;
};

extern HII_MODULE_STATE gHiiState;

// TRUE when the module state belongs to the running firmware: the driver has started and the
// firmware's EFI_FORM_BROWSER2_PROTOCOL is this driver's. (On the host a firmware may be torn
// down and another brought up in the same process; state left by the old one is not used.)
BOOLEAN HiiDriverRunning();

// Makes the module state empty (the lists' former contents are forgotten, not released: the
// entry point calls this on a firmware where no instance of the driver runs).
VOID HiiResetState();

// ---- Database internals (HiiDatabase.cpp) ----------------------------------------------------
// The registered list whose handle is Handle, or null (also for a null handle).
HII_PACKAGE_LIST *HiiFindPackageList(EFI_HII_HANDLE Handle);
// Replaces the bytes of Package with NewData (pool, NewLength bytes; ownership passes to the
// package) and releases the old bytes.
VOID HiiReplacePackageData(HII_PACKAGE *Package, UINT8 *NewData, UINT32 NewLength);
// Appends a package holding NewData (pool, ownership passes on success) to List.
// EFI_SUCCESS or EFI_OUT_OF_RESOURCES (NewData stays the caller's).
EFI_STATUS HiiAppendPackageData(HII_PACKAGE_LIST *List, UINT8 *NewData, UINT32 NewLength);
// The device-path package of List, or null.
const EFI_DEVICE_PATH_PROTOCOL *HiiPackageListDevicePath(const HII_PACKAGE_LIST *List);

// ---- Protocol entry points -------------------------------------------------------------------
// Buffers passed in stay the caller's; what a function allocates for its caller is named.

// EFI_HII_DATABASE_PROTOCOL (HiiDatabase.cpp)
// Copies the list (up to its end package) and, when DriverHandle has a device path and the
// list no device-path package, adds one. EFI_SUCCESS with *Handle; EFI_INVALID_PARAMETER for a
// null argument, a malformed list or a GUID already registered for DriverHandle;
// EFI_OUT_OF_RESOURCES (nothing is kept).
EFI_STATUS EFIAPI HiiNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                    EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle);
// Releases the list and its packages. EFI_SUCCESS, EFI_NOT_FOUND (unknown handle).
EFI_STATUS EFIAPI HiiRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                       EFI_HII_HANDLE Handle);
// EFI_SUCCESS, EFI_INVALID_PARAMETER (null or malformed list), EFI_NOT_FOUND (unknown
// handle), EFI_OUT_OF_RESOURCES (the list is unchanged).
EFI_STATUS EFIAPI HiiUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                       EFI_HII_HANDLE Handle,
                                       const EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// *HandleBufferLength in bytes. EFI_SUCCESS, EFI_BUFFER_TOO_SMALL (with the length needed),
// EFI_NOT_FOUND (no list matches), EFI_INVALID_PARAMETER (null length, a non-zero length with a
// null buffer, PackageGuid given for a type other than GUID or missing for GUID).
EFI_STATUS EFIAPI HiiListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                      const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                      EFI_HII_HANDLE *Handle);
// Handle null exports every list. EFI_SUCCESS, EFI_BUFFER_TOO_SMALL (with the size needed;
// nothing is written), EFI_NOT_FOUND (unknown handle), EFI_INVALID_PARAMETER.
EFI_STATUS EFIAPI HiiExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This,
                                        EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                        EFI_HII_PACKAGE_LIST_HEADER *Buffer);
// NotifyType is any combination of the four notify types. The registration (pool, the
// driver's) lives until UnregisterPackageNotify. EFI_SUCCESS, EFI_INVALID_PARAMETER,
// EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI HiiRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This,
                                           UINT8 PackageType, const EFI_GUID *PackageGuid,
                                           EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                           EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                           EFI_HANDLE *NotifyHandle);
// EFI_SUCCESS, EFI_NOT_FOUND, EFI_INVALID_PARAMETER (null handle).
EFI_STATUS EFIAPI HiiUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This,
                                             EFI_HANDLE NotificationHandle);
// Keyboard layouts are not interpreted: Find reports none (EFI_SUCCESS, length 0), Get and Set
// EFI_NOT_FOUND; EFI_INVALID_PARAMETER for the null arguments UEFI names.
EFI_STATUS EFIAPI HiiFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This,
                                         UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer);
EFI_STATUS EFIAPI HiiGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This,
                                       const EFI_GUID *KeyGuid, UINT16 *KeyboardLayoutLength,
                                       EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
EFI_STATUS EFIAPI HiiSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This,
                                       const EFI_GUID *KeyGuid);
// EFI_SUCCESS with *DriverHandle; EFI_INVALID_PARAMETER (null DriverHandle or unknown list);
// EFI_NOT_FOUND (the list was registered without a driver handle).
EFI_STATUS EFIAPI HiiGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This,
                                          EFI_HII_HANDLE PackageListHandle,
                                          EFI_HANDLE *DriverHandle);

// EFI_HII_STRING_PROTOCOL (HiiString.cpp). Sizes are in bytes. Common statuses:
// EFI_NOT_FOUND for an unknown package list, EFI_INVALID_PARAMETER for the null arguments UEFI
// names and for text in 0xF000-0xFCFF, EFI_OUT_OF_RESOURCES (nothing changes).
// A new id after the highest one of any language; a language without a package gets one (then
// LanguageName is required) whose string 1 is LanguageName. EFI_SUCCESS with *StringId.
EFI_STATUS EFIAPI HiiNewString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID *StringId, const CHAR8 *Language,
                               const CHAR16 *LanguageName, const CHAR16 *String,
                               const EFI_FONT_INFO *StringFontInfo);
// EFI_SUCCESS (*StringSize = bytes with the NUL; *StringFontInfo, when asked for, a pool copy
// the caller frees or null), EFI_BUFFER_TOO_SMALL (size needed, nothing written),
// EFI_INVALID_LANGUAGE (the id has text in other languages only), EFI_NOT_FOUND.
EFI_STATUS EFIAPI HiiGetString(const EFI_HII_STRING_PROTOCOL *This, const CHAR8 *Language,
                               EFI_HII_HANDLE PackageList, EFI_STRING_ID StringId,
                               EFI_STRING String, UINTN *StringSize,
                               EFI_FONT_INFO **StringFontInfo);
// Any id up to the list's highest one may be set in a language the list has. EFI_SUCCESS,
// EFI_NOT_FOUND (no package for Language, or an id beyond every language's last).
EFI_STATUS EFIAPI HiiSetString(const EFI_HII_STRING_PROTOCOL *This, EFI_HII_HANDLE PackageList,
                               EFI_STRING_ID StringId, const CHAR8 *Language,
                               const CHAR16 *String, const EFI_FONT_INFO *StringFontInfo);
// The string packages' tags joined by ';'. EFI_SUCCESS, EFI_BUFFER_TOO_SMALL (size needed).
EFI_STATUS EFIAPI HiiGetLanguages(const EFI_HII_STRING_PROTOCOL *This,
                                  EFI_HII_HANDLE PackageList, CHAR8 *Languages,
                                  UINTN *LanguagesSize);
// EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_INVALID_LANGUAGE (no package with that primary tag).
EFI_STATUS EFIAPI HiiGetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *This,
                                           EFI_HII_HANDLE PackageList,
                                           const CHAR8 *PrimaryLanguage,
                                           CHAR8 *SecondaryLanguages,
                                           UINTN *SecondaryLanguagesSize);

// EFI_HII_CONFIG_ROUTING_PROTOCOL (HiiConfigRouting.cpp). Result strings are pool the caller
// frees. Progress as described at the top of HiiConfigRouting.cpp.
// Routes each section of a <MultiConfigRequest> to the driver named by its PATH=; the drivers'
// results joined by '&'. EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_NOT_FOUND (no driver),
// EFI_OUT_OF_RESOURCES, or a driver's failure.
EFI_STATUS EFIAPI HiiExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                   const CHAR16 *ConfigRequest, const CHAR16 **Progress,
                                   EFI_STRING *Results);
// EFI_SUCCESS (possibly an empty string), EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI HiiExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                  EFI_STRING *Results);
// As ExtractConfig, with each driver's RouteConfig.
EFI_STATUS EFIAPI HiiRouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                 const CHAR16 *Configuration, const CHAR16 **Progress);
// EFI_SUCCESS, EFI_NOT_FOUND (no valid routing header), EFI_INVALID_PARAMETER (an element that
// is not a <BlockName>, or a null argument), EFI_DEVICE_ERROR (an item beyond BlockSize),
// EFI_OUT_OF_RESOURCES. *Config is null on failure.
EFI_STATUS EFIAPI HiiBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                   const CHAR16 *ConfigRequest, const UINT8 *Block,
                                   UINTN BlockSize, EFI_STRING *Config,
                                   const CHAR16 **Progress);
// EFI_SUCCESS, EFI_BUFFER_TOO_SMALL (with the size needed), EFI_NOT_FOUND (a malformed routing
// header), EFI_INVALID_PARAMETER (a malformed item or a null argument); Block is unchanged on
// every failure.
EFI_STATUS EFIAPI HiiConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                   const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                   const CHAR16 **Progress);
// EFI_SUCCESS with *AltCfgResp (pool), EFI_NOT_FOUND, EFI_INVALID_PARAMETER,
// EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI HiiGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                  const CHAR16 *ConfigResp, const EFI_GUID *Guid,
                                  const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                  const CHAR16 *AltCfgId, EFI_STRING *AltCfgResp);

// EFI_FORM_BROWSER2_PROTOCOL (HiiFormBrowser.cpp)
// The presenter's status; EFI_INVALID_PARAMETER (no handles), EFI_UNSUPPORTED (no presenter).
EFI_STATUS EFIAPI HiiSendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                              UINTN HandleCount, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                              const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                              EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// EFI_SUCCESS, EFI_BUFFER_TOO_SMALL (retrieve; with the size needed), EFI_NOT_FOUND (no such
// storage lent), EFI_INVALID_PARAMETER (null arguments; a store string that is malformed or
// names bytes outside the storage, which then stays as it was), EFI_OUT_OF_RESOURCES.
EFI_STATUS EFIAPI HiiBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                     UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                     BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                     const CHAR16 *VariableName);
