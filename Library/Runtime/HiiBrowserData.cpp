// Reading the browser's uncommitted values: BrowserCallback gives them as a configuration
// body, the routing protocol's ConfigToBlock turns that into bytes.
#include "Runtime/HiiBrowserData.h"

#include "Protocol/FormBrowser2.h"
#include "Protocol/HiiConfigRouting.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Copies the form browser's current values for a variable into a caller's byte buffer.
// HiiGetBrowserData locates the browser and routing protocols, BrowserResults fetches the values
// as text, and ConfigToBlock decodes that text into a staging copy. The caller's buffer changes
// only after the whole chain has succeeded.
VOID *Locate(const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(Guid, nullptr, &Interface))) return nullptr;
  return Interface;
}

// The browser's values as a pool string, or null.
CHAR16 *BrowserResults(EFI_FORM_BROWSER2_PROTOCOL *Browser, const EFI_GUID *VariableGuid,
                       const CHAR16 *VariableName) {
  UINTN Size = 0;
  // A null buffer with Size 0 asks for the length; EFI_BUFFER_TOO_SMALL is the one answer that
  // leads on to the fetch.
  EFI_STATUS Status =
      Browser->BrowserCallback(Browser, &Size, nullptr, TRUE, VariableGuid, VariableName);
  if (Status != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  // One zeroed CHAR16 beyond Size guarantees a terminator.
  CHAR16 *Results = (CHAR16 *)AllocateZeroPool(Size + sizeof(CHAR16));
  if (Results == nullptr) return nullptr;
  if (EFI_ERROR(Browser->BrowserCallback(Browser, &Size, Results, TRUE, VariableGuid,
                                         VariableName))) {
    FreePool(Results);
    return nullptr;
  }
  return Results;
}

}  // namespace

BOOLEAN HiiGetBrowserData(const EFI_GUID *VariableGuid, const CHAR16 *VariableName,
                          UINTN BufferSize, UINT8 *Buffer) {
  if (Buffer == nullptr || BufferSize == 0) return FALSE;
  auto *Browser = (EFI_FORM_BROWSER2_PROTOCOL *)Locate(&gEfiFormBrowser2ProtocolGuid);
  auto *Routing = (EFI_HII_CONFIG_ROUTING_PROTOCOL *)Locate(&gEfiHiiConfigRoutingProtocolGuid);
  if (Browser == nullptr || Routing == nullptr) return FALSE;
  CHAR16 *Results = BrowserResults(Browser, VariableGuid, VariableName);
  if (Results == nullptr) return FALSE;
  // Staging starts as a copy of Buffer, so bytes that the configuration text does not cover keep
  // the caller's values.
  UINT8 *Staging = (UINT8 *)AllocateCopyPool(BufferSize, Buffer);
  BOOLEAN Done = FALSE;
  if (Staging != nullptr) {
    UINTN Size = BufferSize;
    const CHAR16 *Progress = nullptr;
    Done = !EFI_ERROR(Routing->ConfigToBlock(Routing, Results, Staging, &Size, &Progress));
    // Uses BufferSize because Size is in-out and ConfigToBlock may have changed it.
    if (Done) CopyMem(Buffer, Staging, BufferSize);
    FreePool(Staging);
  }
  FreePool(Results);
  return Done;
}
