// EFI_FORM_BROWSER2_PROTOCOL: shows forms and gives drivers the browser's uncommitted values.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Uefi/UefiInternalFormRepresentation.h"
#include "Protocol/HiiConfigAccess.h"

inline constexpr EFI_GUID gEfiFormBrowser2ProtocolGuid = {
    0xb9d4c360, 0xbcfb, 0x4f9b, {0x92, 0x98, 0x53, 0xc1, 0x36, 0x98, 0x22, 0x58}};

struct EFI_SCREEN_DESCRIPTOR {
  UINTN LeftColumn;
  UINTN RightColumn;
  UINTN TopRow;
  UINTN BottomRow;
};
static_assert(sizeof(EFI_SCREEN_DESCRIPTOR) == 32 && offsetof(EFI_SCREEN_DESCRIPTOR, TopRow) == 16);

struct EFI_FORM_BROWSER2_PROTOCOL;
// FormSetGuid NULL shows the form sets of class gEfiHiiPlatformSetupFormsetGuid; FormId 0 the
// first form. ScreenDimensions NULL uses the whole screen.
typedef EFI_STATUS(EFIAPI *EFI_SEND_FORM2)(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                           EFI_HII_HANDLE *Handle, UINTN HandleCount,
                                           const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                                           const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                                           EFI_BROWSER_ACTION_REQUEST *ActionRequest);
// RetrieveData TRUE copies the browser's current, uncommitted values of the storage named by
// VariableGuid and VariableName into the caller's ResultsData (a <ConfigResp> body without
// routing header; *ResultsDataSize in bytes, EFI_BUFFER_TOO_SMALL with the size needed);
// FALSE writes ResultsData into the browser's copy. EFI_NOT_FOUND: the browser has no such
// storage (it shows no form of it).
typedef EFI_STATUS(EFIAPI *EFI_BROWSER_CALLBACK2)(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                                  UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                                  BOOLEAN RetrieveData,
                                                  const EFI_GUID *VariableGuid,
                                                  const CHAR16 *VariableName);

struct EFI_FORM_BROWSER2_PROTOCOL {
  EFI_SEND_FORM2 SendForm;
  EFI_BROWSER_CALLBACK2 BrowserCallback;
};
static_assert(sizeof(EFI_FORM_BROWSER2_PROTOCOL) == 16);
static_assert(offsetof(EFI_FORM_BROWSER2_PROTOCOL, BrowserCallback) == 8);
