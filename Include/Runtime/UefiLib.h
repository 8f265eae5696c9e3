// Firmware bindings of the runtime library: the table pointers of the running image, the
// configuration-table lookup, the task-priority lock and its scope guard, protocol-notify
// events and variable reads.
#pragma once

#include "Uefi/Uefi.h"
#include "Runtime/Base.h"

// Set by RuntimeLibInit. On the host every image shares one process, so gST/gBS/gRT are the
// one firmware's tables and gImageHandle is whichever image initialised last: drivers keep
// their own image handle in their module state and never read gImageHandle.
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;
extern EFI_HANDLE gImageHandle;

// Binds the library to the firmware; every image entry calls it first.
// EFI_SUCCESS, or EFI_INVALID_PARAMETER when SystemTable or its BootServices is null (the
// bindings are then left as they were).
EFI_STATUS RuntimeLibInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Finds the configuration table with TableGuid and stores its VendorTable in *Table (the
// firmware keeps owning it). EFI_SUCCESS, EFI_NOT_FOUND (*Table = null; also when there is no
// system table), EFI_INVALID_PARAMETER for a null TableGuid or Table.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table);

// ---- Task-priority lock --------------------------------------------------------------------
enum EFI_LOCK_STATE : UINT32 {
  EfiLockUninitialized = 0,
  EfiLockReleased = 1,
  EfiLockAcquired = 2
};

// Exclusion by task priority: acquiring raises to Tpl and remembers the level it came from in
// OwnerTpl; releasing restores that level.
struct EFI_LOCK {
  EFI_TPL Tpl;
  EFI_TPL OwnerTpl;
  EFI_LOCK_STATE Lock;
};

#define EFI_INITIALIZE_LOCK_VARIABLE(Priority) {(Priority), TPL_APPLICATION, EfiLockReleased}

// Makes Lock a released lock at Priority. Returns Lock.
EFI_LOCK *EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Priority);
// Raises to the lock's level and takes the lock. The lock must be released (asserted in debug
// builds; a held lock is not taken again and the TPL is not raised).
VOID EfiAcquireLock(EFI_LOCK *Lock);
// Takes a released lock as EfiAcquireLock and returns EFI_SUCCESS; EFI_ACCESS_DENIED (nothing
// changes) when the lock is held or uninitialised.
EFI_STATUS EfiAcquireLockOrFail(EFI_LOCK *Lock);
// Releases a held lock and restores the TPL saved at acquisition; a lock that is not held is
// left alone.
VOID EfiReleaseLock(EFI_LOCK *Lock);

// Scope guard: the constructor raises to NewTpl, the destructor (or an earlier Restore) puts
// back the previous level exactly once, on every return path.
class TplGuard {
 public:
  explicit TplGuard(EFI_TPL NewTpl);
  ~TplGuard();
  TplGuard(const TplGuard &) = delete;
  TplGuard &operator=(const TplGuard &) = delete;
  // Restores the previous level now; the destructor then does nothing.
  VOID Restore();
  EFI_TPL OldTpl() const { return SavedTpl; }

 private:
  EFI_TPL SavedTpl;
  BOOLEAN Active;
};

// The record of type TYPE that embeds the member at Offset, found from a pointer to that member
// in constant time: ContainerOf<IP4_SERVICE>(Link, offsetof(IP4_SERVICE, Link)). CR() is the
// macro form with the debug-only signature check.
template <typename TYPE>
inline TYPE *ContainerOf(const volatile void *Member, UINTN Offset) {
  return reinterpret_cast<TYPE *>(reinterpret_cast<UINTN>(Member) - Offset);
}

// Creates a notify-signal event at NotifyTpl calling NotifyFunction(Event, NotifyContext),
// registers it for installations of ProtocolGuid (*Registration receives the key for
// LocateHandle/LocateProtocol ByRegisterNotify) and signals it once so that instances already
// installed are seen. Returns the event (the caller closes it with CloseEvent), or null on
// any failure (nothing is left behind).
EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       VOID **Registration);

// Reads variable Name of vendor Guid into a new pool buffer: *Value (caller frees with
// FreePool) and *Size (bytes; may be null). Statuses: EFI_SUCCESS, EFI_INVALID_PARAMETER
// (null Name, Guid or Value), EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, or GetVariable's error.
// On an error *Value is null and *Size 0.
EFI_STATUS GetVariable2(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size);
// GetVariable2 for the global variable vendor (gEfiGlobalVariableGuid).
EFI_STATUS GetEfiGlobalVariable2(const CHAR16 *Name, VOID **Value, UINTN *Size);
