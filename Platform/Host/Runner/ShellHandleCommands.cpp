// Shell commands `handles` and `drivers`: the handle database as the firmware publishes it.
#include <algorithm>
#include <string>
#include <vector>

#include "FirmwareShell.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "ProtocolNames.h"

namespace Runner {
namespace {

// Every handle, in the order of the handle database (the listing's numbers are positions here).
std::vector<EFI_HANDLE> AllHandleList(EFI_BOOT_SERVICES *Bs) {
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  std::vector<EFI_HANDLE> Handles;
  // On failure there is no buffer to free, and the empty list makes the callers print a count of
  // 0.
  if (EFI_ERROR(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer))) {
    return Handles;
  }
  // The handles are copied out before the pool buffer is released; the vector then needs no
  // firmware call to clean up.
  Handles.assign(Buffer, Buffer + Count);
  Bs->FreePool(Buffer);
  return Handles;
}

// The GUIDs of the protocols installed on Handle, or an empty list when the firmware reports an
// error.
std::vector<EFI_GUID> ProtocolsOn(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  EFI_GUID **Buffer = nullptr;
  UINTN Count = 0;
  std::vector<EFI_GUID> Guids;
  if (EFI_ERROR(Bs->ProtocolsPerHandle(Handle, &Buffer, &Count))) return Guids;
  // The buffer is an array of pointers to GUIDs the firmware owns. The GUIDs are copied, and only
  // the array is freed below, so the result stays usable if a protocol is removed later.
  for (UINTN I = 0; I < Count; ++I) Guids.push_back(*Buffer[I]);
  Bs->FreePool(Buffer);
  return Guids;
}

// Returns an empty string when the handle has no device path, when no driver has published the
// text converter, or when the conversion fails. ListHandles then leaves out the path line.
std::string DevicePathText(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Handle) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid,
                                   reinterpret_cast<VOID **>(&Path))) ||
      EFI_ERROR(Bs->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                   reinterpret_cast<VOID **>(&ToText)))) {
    return "";
  }
  CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
  if (Text == nullptr) return "";
  std::string Utf8 = Host::Utf16ToUtf8(Text);
  // The converter allocates its result from pool and the caller has to free it, which may only
  // happen after the UTF-8 copy has been made.
  Bs->FreePool(Text);
  return Utf8;
}

// Numbers start at 1 to match the listing. A handle that is not in Handles gives size() + 1: with
// 3 handles, an unknown one becomes 4.
size_t Position(const std::vector<EFI_HANDLE> &Handles, EFI_HANDLE Handle) {
  return size_t(std::find(Handles.begin(), Handles.end(), Handle) - Handles.begin()) + 1;
}

bool Has(const std::vector<EFI_GUID> &Guids, const EFI_GUID &Guid) {
  return std::any_of(Guids.begin(), Guids.end(), [&](const EFI_GUID &G) { return G == Guid; });
}

// The numbers are positions in a list fetched anew for each call, so they may shift once handles
// have been created or destroyed between two listings.
bool ListHandles(FirmwareShell &Shell, const std::vector<std::string> &) {
  EFI_BOOT_SERVICES *Bs = Shell.Session().Bs();
  const std::vector<EFI_HANDLE> Handles = AllHandleList(Bs);
  for (size_t I = 0; I < Handles.size(); ++I) {
    const std::vector<EFI_GUID> Guids = ProtocolsOn(Bs, Handles[I]);
    std::string Line;
    for (const EFI_GUID &Guid : Guids) Line += (Line.empty() ? "" : " ") + ProtocolName(Guid);
    Shell.Print("%3zu: %s\n", I + 1, Line.c_str());
    // Only handles with a loaded-image protocol stand for an image, so the platform is asked for a
    // name just for those.
    if (Has(Guids, gEfiLoadedImageProtocolGuid)) {
      Shell.Print("     image %s\n",
                  Host::Utf16ToUtf8(Shell.Session().Platform().ImageName(Handles[I])).c_str());
    }
    const std::string Path = DevicePathText(Bs, Handles[I]);
    if (!Path.empty()) Shell.Print("     path %s\n", Path.c_str());
  }
  Shell.Print("%zu handles\n", Handles.size());
  return true;
}

// The controllers a driver manages: the ControllerHandle of every BY_DRIVER open it holds.
std::vector<size_t> ManagedControllers(EFI_BOOT_SERVICES *Bs, const std::vector<EFI_HANDLE> &All,
                                       EFI_HANDLE DriverHandle) {
  // There is no direct query for this, so every protocol on every handle is asked who has it open.
  // The cost grows with handles times protocols, and ListDrivers repeats the scan for each driver.
  std::vector<size_t> Managed;
  for (EFI_HANDLE Handle : All) {
    for (const EFI_GUID &Guid : ProtocolsOn(Bs, Handle)) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
      UINTN Count = 0;
      if (EFI_ERROR(Bs->OpenProtocolInformation(Handle, &Guid, &Entries, &Count))) continue;
      for (UINTN E = 0; E < Count; ++E) {
        // The attribute is tested as a bit, so an open that combines BY_DRIVER with EXCLUSIVE
        // counts as well.
        if (Entries[E].AgentHandle != DriverHandle ||
            (Entries[E].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) == 0) {
          continue;
        }
        const size_t Index = Position(All, Entries[E].ControllerHandle);
        // A driver may hold several protocols of one controller open. Each controller is still
        // listed once.
        if (std::find(Managed.begin(), Managed.end(), Index) == Managed.end()) {
          Managed.push_back(Index);
        }
      }
      Bs->FreePool(Entries);
    }
  }
  // Entries are found in the order of the scan; sorting gives ascending numbers that are easy to
  // match with `handles`.
  std::sort(Managed.begin(), Managed.end());
  return Managed;
}

bool ListDrivers(FirmwareShell &Shell, const std::vector<std::string> &) {
  EFI_BOOT_SERVICES *Bs = Shell.Session().Bs();
  const std::vector<EFI_HANDLE> Handles = AllHandleList(Bs);
  size_t Drivers = 0;
  for (EFI_HANDLE Handle : Handles) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    // A handle without a driver binding is not a driver and is skipped, so the final count covers
    // bindings, not images.
    if (EFI_ERROR(Bs->HandleProtocol(Handle, &gEfiDriverBindingProtocolGuid,
                                     reinterpret_cast<VOID **>(&Binding)))) {
      continue;
    }
    ++Drivers;
    std::string Controllers;
    // Drivers open protocols with the binding handle as the agent, so that handle is searched for.
    // The name below comes from ImageHandle instead, because one image may install several
    // bindings on different handles.
    for (size_t Index : ManagedControllers(Bs, Handles, Binding->DriverBindingHandle)) {
      Controllers += (Controllers.empty() ? "" : " ") + std::to_string(Index);
    }
    const std::string Name =
        Host::Utf16ToUtf8(Shell.Session().Platform().ImageName(Binding->ImageHandle));
    // The driver's number comes from the same Handles list as the controller numbers, so both
    // refer to the same positions.
    Shell.Print("%3zu: %-14s version 0x%X, controllers: %s\n", Position(Handles, Handle),
                Name.c_str(), unsigned(Binding->Version),
                Controllers.empty() ? "none" : Controllers.c_str());
  }
  Shell.Print("%zu drivers\n", Drivers);
  return true;
}

const bool HandlesRegistered = RegisterShellCommand(
    {.Name = "handles", .Arguments = "",
     .Summary = "lists every handle with its protocols, image and device path",
     .Run = ListHandles});
const bool DriversRegistered = RegisterShellCommand(
    {.Name = "drivers", .Arguments = "",
     .Summary = "lists the driver bindings and the controllers each manages", .Run = ListDrivers});

}  // namespace
}  // namespace Runner
