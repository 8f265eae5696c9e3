// Entry point, protocol records and module state of the HII driver.
#include "HiiDriver.h"

#include "HiiImpl.h"
#include "Runtime/UefiLib.h"

// Brings the HII driver up and holds the state its protocol functions share. The entry point binds
// the runtime library, stops if a database protocol already exists, empties gHiiState and then
// installs four static function tables on one new handle. Until that has run, the zeroed state
// keeps Ready FALSE, so HiiDriverRunning answers FALSE.
constinit HII_MODULE_STATE gHiiState = {};

namespace {

// Filled by position, as are the records below: entries must keep the protocol structure's member
// order.
constinit EFI_HII_DATABASE_PROTOCOL mDatabase = {
    HiiNewPackageList,        HiiRemovePackageList,    HiiUpdatePackageList,
    HiiListPackageLists,      HiiExportPackageLists,   HiiRegisterPackageNotify,
    HiiUnregisterPackageNotify, HiiFindKeyboardLayouts, HiiGetKeyboardLayout,
    HiiSetKeyboardLayout,     HiiGetPackageListHandle};

constinit EFI_HII_STRING_PROTOCOL mString = {HiiNewString, HiiGetString, HiiSetString,
                                             HiiGetLanguages, HiiGetSecondaryLanguages};

constinit EFI_HII_CONFIG_ROUTING_PROTOCOL mConfigRouting = {
    HiiExtractConfig, HiiExportConfig,  HiiRouteConfig,
    HiiBlockToConfig, HiiConfigToBlock, HiiGetAltConfig};

constinit EFI_FORM_BROWSER2_PROTOCOL mFormBrowser = {HiiSendForm, HiiBrowserCallback};

}  // namespace

VOID HiiResetState() {
  // An empty list head links to itself; a zeroed one cannot be walked or inserted into.
  InitializeListHead(&gHiiState.PackageLists);
  InitializeListHead(&gHiiState.Notifies);
  InitializeListHead(&gHiiState.BrowserStorages);
  gHiiState.CurrentStorage = nullptr;
  gHiiState.Presenter = nullptr;
  gHiiState.PresenterContext = nullptr;
  gHiiState.ProtocolHandle = nullptr;
  gHiiState.Ready = TRUE;
}

extern "C" EFI_STATUS EFIAPI HiiDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Existing))) {
    return EFI_ALREADY_STARTED;
  }
  // Must precede the installation, which can trigger protocol notifications whose callbacks call
  // in at once.
  HiiResetState();
  EFI_HANDLE Handle = nullptr;
  Status = gBS->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiHiiDatabaseProtocolGuid, static_cast<VOID *>(&mDatabase),
      &gEfiHiiStringProtocolGuid, static_cast<VOID *>(&mString),
      &gEfiHiiConfigRoutingProtocolGuid, static_cast<VOID *>(&mConfigRouting),
      &gEfiFormBrowser2ProtocolGuid, static_cast<VOID *>(&mFormBrowser),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    gHiiState.Ready = FALSE;
    return Status;
  }
  gHiiState.ProtocolHandle = Handle;
  return EFI_SUCCESS;
}

BOOLEAN HiiDriverRunning() {
  VOID *Installed = nullptr;
  // The address comparison matters because LocateProtocol may return another producer's form
  // browser.
  return gHiiState.Ready && gBS != nullptr &&
         !EFI_ERROR(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, &Installed)) &&
         Installed == &mFormBrowser;
}

// Also null after a failed installation, since the reset clears it.
EFI_HANDLE HiiDriverProtocolHandle() { return gHiiState.ProtocolHandle; }
