// Resolution of a device path to the handle it leads to: connect the controllers along the
// path (running the DXE dispatcher when a pass finds no new handle), and expand a USB or
// hard-drive short form into the full path of the device it names.
#include "BdsInternal.h"

#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Each pass either reaches a handle further down the path or has the dispatcher start drivers;
// both run out on a real firmware, the bound only guards against one that keeps claiming
// progress.
constexpr UINTN MaxConnectPasses = 64;
// An expanded path may hold a further short form after the device it leads to.
constexpr UINTN MaxExpansionDepth = 4;
// Rounds of ConnectAllControllers, for the same reason as MaxConnectPasses.
constexpr UINTN MaxConnectAllRounds = 64;

const EFI_DEVICE_PATH_PROTOCOL *FirstShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node))
    if (IsShortFormNode(Node)) return Node;
  return nullptr;
}

// The path has been connected to its end: connect the handle that is now nearest to the end
// once more, so that drivers that bind without a remaining path (disk and file-system layers)
// start too. A memory-mapped range needs no driver, so a failing connect does not count there.
EFI_STATUS FinishAtEnd(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle,
                       EFI_DEVICE_PATH_PROTOCOL **Remaining) {
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Path;
  EFI_HANDLE Found = nullptr;
  EFI_STATUS Status = gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Cursor, &Found);
  if (EFI_ERROR(Status)) return Status;
  *Handle = Found;
  *Remaining = Cursor;
  Status = ConnectControllerAlong(Found, Cursor, FALSE);
  if (EFI_ERROR(Status) && IsMemoryMappedNode(Cursor)) Status = EFI_SUCCESS;
  return Status;
}

// The connect loop. TRUE when the path was connected to its end (*Status is then the result);
// FALSE when a locate, a dispatch or a connect failed, with *Handle and *Remaining from the
// last locate that succeeded (null and the whole path when none did).
BOOLEAN ConnectAlongPath(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Handle,
                         EFI_DEVICE_PATH_PROTOCOL **Remaining, EFI_STATUS *Status) {
  *Handle = nullptr;
  *Remaining = Path;
  EFI_HANDLE Previous = nullptr;
  for (UINTN Pass = 0; Pass < MaxConnectPasses; ++Pass) {
    EFI_DEVICE_PATH_PROTOCOL *Cursor = Path;
    EFI_HANDLE Found = nullptr;
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Cursor, &Found)))
      return FALSE;
    *Handle = Found;
    *Remaining = Cursor;
    if (Found == Previous && EFI_ERROR(DispatchDrivers())) return FALSE;
    Previous = Found;
    if (EFI_ERROR(ConnectControllerAlong(Found, Cursor, FALSE))) return FALSE;
    if (IsDevicePathEnd(Cursor)) {
      *Status = FinishAtEnd(Path, Handle, Remaining);
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS Resolve(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                   EFI_DEVICE_PATH_PROTOCOL **RemainingPath, UINTN Depth) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (ConnectAlongPath(*DevicePath, Handle, RemainingPath, &Status)) return Status;
  // Only the part beyond the handle can hold a short form that still needs expanding; the
  // handle's own path may contain USB or hard-drive nodes of its own.
  const EFI_DEVICE_PATH_PROTOCOL *ShortForm = FirstShortFormNode(*RemainingPath);
  if (ShortForm == nullptr) return EFI_SUCCESS;
  if (Depth >= MaxExpansionDepth) return EFI_NOT_FOUND;

  EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
  Status = ExpandShortForm(ShortForm, &Expanded);
  if (Status == EFI_NOT_FOUND) {
    ConnectAllControllers();
    Status = ExpandShortForm(ShortForm, &Expanded);
  }
  if (EFI_ERROR(Status)) return Status;

  EFI_DEVICE_PATH_PROTOCOL *Resolved = Expanded;
  EFI_HANDLE ResolvedHandle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *ResolvedRemaining = nullptr;
  Status = Resolve(&Resolved, &ResolvedHandle, &ResolvedRemaining, Depth + 1);
  if (EFI_ERROR(Status)) {
    FreePool(Expanded);
    return Status;
  }
  if (Resolved != Expanded) FreePool(Expanded);
  *DevicePath = Resolved;
  *Handle = ResolvedHandle;
  *RemainingPath = ResolvedRemaining;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS ResolveDevicePath(EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Handle,
                             EFI_DEVICE_PATH_PROTOCOL **RemainingPath) {
  if (DevicePath == nullptr || Handle == nullptr || RemainingPath == nullptr ||
      EFI_ERROR(CheckDevicePath(*DevicePath)))
    return EFI_INVALID_PARAMETER;
  return Resolve(DevicePath, Handle, RemainingPath, 0);
}

VOID ConnectAllControllers() {
  for (UINTN Round = 0; Round < MaxConnectAllRounds; ++Round) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles))) return;
    for (UINTN Index = 0; Index < Count; ++Index)
      ConnectControllerAlong(Handles[Index], nullptr, TRUE);
    FreePool(Handles);
    if (EFI_ERROR(DispatchDrivers())) return;
  }
}
