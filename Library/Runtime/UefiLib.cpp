// Table bindings, configuration-table lookup, TPL lock and guard, protocol-notify events and
// variable reads.
#include "Runtime/UefiLib.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"

EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;
EFI_HANDLE gImageHandle = nullptr;

// Must run before code that uses these globals. Arguments are checked first, so a refused call
// leaves them as they were. RuntimeServices is not checked, which is why GetVariable2 tests gRT
// itself.
EFI_STATUS RuntimeLibInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  return EFI_SUCCESS;
}

// Hands out the firmware's own pointer, not a copy, so the caller must not free it. *Table is null
// whenever the lookup finds nothing.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID *TableGuid, VOID **Table) {
  if (TableGuid == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN I = 0; I < gST->NumberOfTableEntries; ++I) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[I].VendorGuid)) {
      *Table = gST->ConfigurationTable[I].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// ---- Task-priority lock --------------------------------------------------------------------
EFI_LOCK *EfiInitializeLock(EFI_LOCK *Lock, EFI_TPL Priority) {
  Lock->Tpl = Priority;
  Lock->OwnerTpl = TPL_APPLICATION;
  Lock->Lock = EfiLockReleased;
  return Lock;
}

VOID EfiAcquireLock(EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockReleased);
  if (Lock->Lock != EfiLockReleased) return;
  // The priority is raised before the lock is marked, and the previous level is kept for
  // EfiReleaseLock.
  Lock->OwnerTpl = gBS->RaiseTPL(Lock->Tpl);
  Lock->Lock = EfiLockAcquired;
}

EFI_STATUS EfiAcquireLockOrFail(EFI_LOCK *Lock) {
  if (Lock->Lock != EfiLockReleased) return EFI_ACCESS_DENIED;
  EfiAcquireLock(Lock);
  return EFI_SUCCESS;
}

VOID EfiReleaseLock(EFI_LOCK *Lock) {
  ASSERT(Lock->Lock == EfiLockAcquired);
  if (Lock->Lock != EfiLockAcquired) return;
  EFI_TPL Tpl = Lock->OwnerTpl;
  // Marked as released before the priority drops, because RestoreTPL can run pending notifications
  // at once and one of them may want this lock.
  Lock->Lock = EfiLockReleased;
  gBS->RestoreTPL(Tpl);
}

// ---- TPL scope guard -----------------------------------------------------------------------
TplGuard::TplGuard(EFI_TPL NewTpl) : SavedTpl(TPL_APPLICATION), Active(FALSE) {
  // Without boot services the guard stays inactive and Restore does nothing.
  if (gBS == nullptr) return;
  SavedTpl = gBS->RaiseTPL(NewTpl);
  Active = TRUE;
}

TplGuard::~TplGuard() { Restore(); }

VOID TplGuard::Restore() {
  if (!Active) return;
  // Cleared first so that the level is restored once: after an early Restore, the destructor has
  // no effect.
  Active = FALSE;
  gBS->RestoreTPL(SavedTpl);
}

// ---- Protocol notification -----------------------------------------------------------------
EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID *ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                       VOID **Registration) {
  if (gBS == nullptr || ProtocolGuid == nullptr || NotifyFunction == nullptr ||
      Registration == nullptr) {
    return nullptr;
  }
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext,
                                 &Event))) {
    return nullptr;
  }
  // Without the registration the event would be of no use, so it is closed here and the caller
  // gets null.
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration))) {
    gBS->CloseEvent(Event);
    return nullptr;
  }
  // Registration reports only later installs; this signal runs the function once for instances
  // already present. It comes last, so *Registration is filled by then.
  gBS->SignalEvent(Event);
  return Event;
}

// ---- Variables -----------------------------------------------------------------------------
EFI_STATUS GetVariable2(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Value, UINTN *Size) {
  // Outputs are cleared before any check, so the caller sees null and 0 after a failure.
  if (Value != nullptr) *Value = nullptr;
  if (Size != nullptr) *Size = 0;
  if (Name == nullptr || Guid == nullptr || Value == nullptr) return EFI_INVALID_PARAMETER;
  if (gRT == nullptr) return EFI_NOT_FOUND;
  UINTN DataSize = 0;
  // A call with size 0 is expected to fail with EFI_BUFFER_TOO_SMALL and put the needed size in
  // DataSize.
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  // A zero-sized variable still gets a buffer so that *Value is never null on success.
  VOID *Data = AllocatePool(DataSize == 0 ? 1 : DataSize);
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(Name, Guid, nullptr, &DataSize, Data);
  // The variable can change between the two calls, so the second may fail too. On success the
  // caller owns the buffer and must free it.
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return Status;
  }
  *Value = Data;
  if (Size != nullptr) *Size = DataSize;
  return EFI_SUCCESS;
}

EFI_STATUS GetEfiGlobalVariable2(const CHAR16 *Name, VOID **Value, UINTN *Size) {
  return GetVariable2(Name, &gEfiGlobalVariableGuid, Value, Size);
}
