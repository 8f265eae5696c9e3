// EFI_HII_CONFIG_ACCESS_PROTOCOL: published by a driver for the storage behind its forms; the
// routing protocol and the browser call it.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Uefi/UefiInternalFormRepresentation.h"

inline constexpr EFI_GUID gEfiHiiConfigAccessProtocolGuid = {
    0x330d4706, 0xf2a0, 0x4e4f, {0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85}};

typedef UINTN EFI_BROWSER_ACTION;
#define EFI_BROWSER_ACTION_CHANGING 0
#define EFI_BROWSER_ACTION_CHANGED 1
#define EFI_BROWSER_ACTION_RETRIEVE 2
#define EFI_BROWSER_ACTION_FORM_OPEN 3
#define EFI_BROWSER_ACTION_FORM_CLOSE 4
#define EFI_BROWSER_ACTION_SUBMITTED 5
#define EFI_BROWSER_ACTION_DEFAULT_STANDARD 0x1000
#define EFI_BROWSER_ACTION_DEFAULT_MANUFACTURING 0x1001
#define EFI_BROWSER_ACTION_DEFAULT_SAFE 0x1002
#define EFI_BROWSER_ACTION_DEFAULT_PLATFORM 0x2000
#define EFI_BROWSER_ACTION_DEFAULT_HARDWARE 0x3000
#define EFI_BROWSER_ACTION_DEFAULT_FIRMWARE 0x4000

// What the browser does after Callback returns.
typedef UINTN EFI_BROWSER_ACTION_REQUEST;
#define EFI_BROWSER_ACTION_REQUEST_NONE 0
#define EFI_BROWSER_ACTION_REQUEST_RESET 1
#define EFI_BROWSER_ACTION_REQUEST_SUBMIT 2
#define EFI_BROWSER_ACTION_REQUEST_EXIT 3
#define EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT 4
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT 5
#define EFI_BROWSER_ACTION_REQUEST_FORM_APPLY 6
#define EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD 7
#define EFI_BROWSER_ACTION_REQUEST_RECONNECT 8
#define EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY 9

struct EFI_HII_CONFIG_ACCESS_PROTOCOL;
// Request NULL, or a bare <ConfigHdr>, asks for everything. *Progress points into Request as
// for the routing protocol; *Results is a pool string the caller releases with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                          const CHAR16 *Request,
                                                          const CHAR16 **Progress,
                                                          EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_ROUTE_CONFIG)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                        const CHAR16 *Configuration,
                                                        const CHAR16 **Progress);
// Called for questions flagged EFI_IFR_FLAG_CALLBACK. Type is an EFI_IFR_TYPE_* value saying
// which member of *Value is valid; Value is the browser's. EFI_UNSUPPORTED for actions the
// driver does not handle.
typedef EFI_STATUS(EFIAPI *EFI_HII_ACCESS_FORM_CALLBACK)(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                                         EFI_BROWSER_ACTION Action,
                                                         EFI_QUESTION_ID QuestionId, UINT8 Type,
                                                         EFI_IFR_TYPE_VALUE *Value,
                                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest);

struct EFI_HII_CONFIG_ACCESS_PROTOCOL {
  EFI_HII_ACCESS_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_ACCESS_ROUTE_CONFIG RouteConfig;
  EFI_HII_ACCESS_FORM_CALLBACK Callback;
};
static_assert(sizeof(EFI_HII_CONFIG_ACCESS_PROTOCOL) == 24);
static_assert(offsetof(EFI_HII_CONFIG_ACCESS_PROTOCOL, RouteConfig) == 8);
static_assert(offsetof(EFI_HII_CONFIG_ACCESS_PROTOCOL, Callback) == 16);
