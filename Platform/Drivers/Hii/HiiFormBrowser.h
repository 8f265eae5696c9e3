// The browser side of EFI_FORM_BROWSER2_PROTOCOL, which the HII driver installs.
//
// The driver does not draw forms itself. A setup browser that shows a form set lends the
// driver its edit buffers (one HII_BROWSER_STORAGE per buffer varstore it shows), so that a
// driver's Callback can read and change the values the user has entered but not yet saved
// through BrowserCallback. SendForm hands its arguments to the presenter the browser
// registered.
#pragma once

#include "Protocol/FormBrowser2.h"
#include "Runtime/Base.h"
#include "Uefi/Uefi.h"

#define HII_BROWSER_STORAGE_SIGNATURE SIGNATURE_32('H', 'I', 'B', 'S')

// One edit buffer of a buffer varstore. The record, Name and Buffer belong to the browser and
// must stay valid while the record is added; BrowserCallback reads and writes Buffer in place.
struct HII_BROWSER_STORAGE {
  UINT32 Signature;
  LIST_ENTRY Link;     // in the driver's storage list while added
  EFI_GUID Guid;       // the varstore's GUID
  const CHAR16 *Name;  // the varstore's name
  UINT8 *Buffer;
  UINTN Size;          // bytes of Buffer
};

// Shows the form sets of Handles (HandleCount of them) as EFI_FORM_BROWSER2_PROTOCOL.SendForm
// describes and stores what the user asked for in *ActionRequest (may be null). Returns the
// SendForm status.
typedef EFI_STATUS(EFIAPI *HII_FORM_PRESENTER)(VOID *Context, EFI_HII_HANDLE *Handles,
                                               UINTN HandleCount, const EFI_GUID *FormSetGuid,
                                               EFI_FORM_ID FormId,
                                               EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// Lends Storage to the driver (Signature is set here). A record already added is left alone.
// Requires the driver to have started; otherwise nothing happens.
VOID HiiBrowserAddStorage(HII_BROWSER_STORAGE *Storage);
// Takes Storage back; a record that is not added is ignored. When it was the current storage,
// there is none afterwards.
VOID HiiBrowserRemoveStorage(HII_BROWSER_STORAGE *Storage);
// Makes Storage (added, or null for none) the one BrowserCallback uses when it is given neither
// a variable GUID nor a name: the browser selects the varstore of the question whose Callback it
// is about to call.
VOID HiiBrowserSelectStorage(HII_BROWSER_STORAGE *Storage);
// Registers the presenter SendForm calls (null: SendForm returns EFI_UNSUPPORTED). Context is
// passed back unchanged.
VOID HiiBrowserSetPresenter(HII_FORM_PRESENTER Presenter, VOID *Context);
