// EFI_FORM_BROWSER2_PROTOCOL over the edit buffers a setup browser lends the driver.
#include "HiiFormBrowser.h"

#include "HiiConfigString.h"
#include "HiiImpl.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"

namespace {

BOOLEAN StorageAdded(const HII_BROWSER_STORAGE *Storage) {
  if (Storage == nullptr || !HiiDriverRunning()) return FALSE;
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &gHiiState.BrowserStorages) {
    if (BASE_CR(Entry, HII_BROWSER_STORAGE, Link) == Storage) return TRUE;
  }
  return FALSE;
}

// The storage BrowserCallback means: the selected one when neither GUID nor name is given,
// else the first added storage that matches what is given.
HII_BROWSER_STORAGE *FindStorage(const EFI_GUID *Guid, const CHAR16 *Name) {
  if (!gHiiState.Ready) return nullptr;
  if (Guid == nullptr && Name == nullptr) return gHiiState.CurrentStorage;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &gHiiState.BrowserStorages) {
    HII_BROWSER_STORAGE *Storage = BASE_CR(Entry, HII_BROWSER_STORAGE, Link);
    if ((Guid == nullptr || CompareGuid(&Storage->Guid, Guid)) &&
        (Name == nullptr || (Storage->Name != nullptr && StrCmp(Storage->Name, Name) == 0))) {
      return Storage;
    }
  }
  return nullptr;
}

// The whole storage as a <ConfigResp> body: "&OFFSET=0&WIDTH=<size>&VALUE=<value>".
CHAR16 *StorageBody(const HII_BROWSER_STORAGE *Storage) {
  HII_STRING_BUILDER Builder;
  BuilderInit(&Builder);
  if (Storage->Size != 0) {
    BuilderAppendString(&Builder, u"&OFFSET=0&WIDTH=");
    BuilderAppendNumber(&Builder, Storage->Size);
    BuilderAppendString(&Builder, u"&VALUE=");
    BuilderAppendHexValue(&Builder, Storage->Buffer, Storage->Size);
  }
  return BuilderFinish(&Builder);
}

EFI_STATUS Retrieve(const HII_BROWSER_STORAGE *Storage, UINTN *ResultsDataSize,
                    EFI_STRING ResultsData) {
  CHAR16 *Body = StorageBody(Storage);
  if (Body == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Needed = StrSize(Body);
  EFI_STATUS Status = EFI_SUCCESS;
  if (*ResultsDataSize < Needed) {
    Status = EFI_BUFFER_TOO_SMALL;
  } else {
    CopyMem(ResultsData, Body, Needed);
  }
  *ResultsDataSize = Needed;
  FreePool(Body);
  return Status;
}

// Applies ResultsData to a copy first, so a string that is malformed or names bytes outside
// the storage (EFI_INVALID_PARAMETER) leaves the browser's values as they were.
EFI_STATUS Store(HII_BROWSER_STORAGE *Storage, const CHAR16 *ResultsData) {
  UINT8 *Copy = (UINT8 *)AllocateCopyPool(MAX(Storage->Size, (UINTN)1), Storage->Buffer);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN Size = Storage->Size;
  const CHAR16 *Progress = nullptr;
  EFI_STATUS Status = HiiConfigToBlock(nullptr, ResultsData, Copy, &Size, &Progress);
  if (Status == EFI_BUFFER_TOO_SMALL) Status = EFI_INVALID_PARAMETER;
  if (!EFI_ERROR(Status)) CopyMem(Storage->Buffer, Copy, Storage->Size);
  FreePool(Copy);
  return Status;
}

}  // namespace

VOID HiiBrowserAddStorage(HII_BROWSER_STORAGE *Storage) {
  if (Storage == nullptr || !HiiDriverRunning() || StorageAdded(Storage)) return;
  Storage->Signature = HII_BROWSER_STORAGE_SIGNATURE;
  InsertTailList(&gHiiState.BrowserStorages, &Storage->Link);
}

VOID HiiBrowserRemoveStorage(HII_BROWSER_STORAGE *Storage) {
  if (!StorageAdded(Storage)) return;
  RemoveEntryList(&Storage->Link);
  if (gHiiState.CurrentStorage == Storage) gHiiState.CurrentStorage = nullptr;
}

VOID HiiBrowserSelectStorage(HII_BROWSER_STORAGE *Storage) {
  if (!HiiDriverRunning()) return;
  gHiiState.CurrentStorage = StorageAdded(Storage) ? Storage : nullptr;
}

VOID HiiBrowserSetPresenter(HII_FORM_PRESENTER Presenter, VOID *Context) {
  if (!HiiDriverRunning()) return;
  gHiiState.Presenter = Presenter;
  gHiiState.PresenterContext = Context;
}

EFI_STATUS EFIAPI HiiSendForm(const EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle,
                              UINTN HandleCount, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId,
                              const EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                              EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Handle == nullptr || HandleCount == 0) return EFI_INVALID_PARAMETER;
  if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  if (!gHiiState.Ready || gHiiState.Presenter == nullptr) return EFI_UNSUPPORTED;
  return gHiiState.Presenter(gHiiState.PresenterContext, Handle, HandleCount, FormSetGuid, FormId,
                             ActionRequest);
}

// RetrieveData TRUE returns the whole storage as "&OFFSET=0&WIDTH=<size>&VALUE=<value>" (no
// routing header); *ResultsDataSize is in bytes, NUL included. RetrieveData FALSE takes a body
// of <BlockConfig> items (with or without a routing header) and writes it into the storage.
EFI_STATUS EFIAPI HiiBrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *This,
                                     UINTN *ResultsDataSize, EFI_STRING ResultsData,
                                     BOOLEAN RetrieveData, const EFI_GUID *VariableGuid,
                                     const CHAR16 *VariableName) {
  if (ResultsDataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (ResultsData == nullptr && (!RetrieveData || *ResultsDataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_BROWSER_STORAGE *Storage = FindStorage(VariableGuid, VariableName);
  if (Storage == nullptr) return EFI_NOT_FOUND;
  return RetrieveData ? Retrieve(Storage, ResultsDataSize, ResultsData)
                      : Store(Storage, ResultsData);
}
