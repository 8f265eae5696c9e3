// The deferred procedure call driver (EFI_DPC_PROTOCOL).
//
// Queue entries come from a free list: QueueDpc may be called at any TPL up to TPL_HIGH_LEVEL,
// where pool cannot be allocated, so the list is filled at the entry and grows only when a
// caller at TPL_NOTIFY or below finds it empty. Every list is changed at TPL_HIGH_LEVEL.
#include "DpcDriver.h"

#include "Runtime/Base.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

struct DpcEntry {
  LIST_ENTRY Link;  // first member: a LIST_ENTRY pointer is the entry
  EFI_DPC_PROCEDURE Procedure;
  VOID *Context;
};

constexpr UINTN EntriesPerChunk = 64;
// A procedure that queues itself again forever would hang the dispatcher.
constexpr UINT64 DispatchLimit = 1000000;

LIST_ENTRY mQueues[TPL_HIGH_LEVEL + 1];
LIST_ENTRY mFree;
EFI_DPC_PROTOCOL mDpc;

DpcEntry *EntryOf(LIST_ENTRY *Link) { return reinterpret_cast<DpcEntry *>(Link); }

EFI_TPL CurrentTpl() {
  EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// Adds a chunk of entries to the free list; the chunk is never released. Call at TPL_NOTIFY or
// below. FALSE when the pool is exhausted.
BOOLEAN GrowFreeList() {
  DpcEntry *Chunk = static_cast<DpcEntry *>(AllocateZeroPool(EntriesPerChunk * sizeof(DpcEntry)));
  if (Chunk == nullptr) return FALSE;
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  for (UINTN Index = 0; Index < EntriesPerChunk; ++Index)
    InsertTailList(&mFree, &Chunk[Index].Link);
  gBS->RestoreTPL(Old);
  return TRUE;
}

// Takes a free entry at TPL_HIGH_LEVEL (the caller's Old is the TPL before it raised), growing
// the list when the caller may allocate. Null when none can be had.
DpcEntry *TakeFreeEntry(EFI_TPL Old) {
  if (IsListEmpty(&mFree) && Old <= TPL_NOTIFY) {
    gBS->RestoreTPL(Old);
    BOOLEAN Grown = GrowFreeList();
    gBS->RaiseTPL(TPL_HIGH_LEVEL);
    if (!Grown) return nullptr;
  }
  if (IsListEmpty(&mFree)) return nullptr;
  LIST_ENTRY *Link = GetFirstNode(&mFree);
  RemoveEntryList(Link);
  return EntryOf(Link);
}

EFI_STATUS EFIAPI QueueDpc(EFI_DPC_PROTOCOL *This, EFI_TPL DpcTpl, EFI_DPC_PROCEDURE DpcProcedure,
                           VOID *DpcContext) {
  if (This != &mDpc || DpcTpl < TPL_APPLICATION || DpcTpl > TPL_HIGH_LEVEL ||
      DpcProcedure == nullptr)
    return EFI_INVALID_PARAMETER;
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  DpcEntry *Entry = TakeFreeEntry(Old);
  if (Entry == nullptr) {
    gBS->RestoreTPL(Old);
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Procedure = DpcProcedure;
  Entry->Context = DpcContext;
  InsertTailList(&mQueues[DpcTpl], &Entry->Link);
  gBS->RestoreTPL(Old);
  return EFI_SUCCESS;
}

// Removes the first procedure of the highest level at or above Floor; FALSE when there is none.
BOOLEAN TakeHighest(EFI_TPL Floor, EFI_TPL *Tpl, EFI_DPC_PROCEDURE *Procedure, VOID **Context) {
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  BOOLEAN Found = FALSE;
  for (EFI_TPL Level = TPL_HIGH_LEVEL; Level >= Floor && Level >= TPL_APPLICATION; --Level) {
    if (IsListEmpty(&mQueues[Level])) continue;
    DpcEntry *Entry = EntryOf(GetFirstNode(&mQueues[Level]));
    RemoveEntryList(&Entry->Link);
    *Tpl = Level;
    *Procedure = Entry->Procedure;
    *Context = Entry->Context;
    InsertTailList(&mFree, &Entry->Link);
    Found = TRUE;
    break;
  }
  gBS->RestoreTPL(Old);
  return Found;
}

EFI_STATUS EFIAPI DispatchDpc(EFI_DPC_PROTOCOL *This) {
  if (This != &mDpc) return EFI_INVALID_PARAMETER;
  EFI_TPL Floor = CurrentTpl();
  UINT64 Ran = 0;
  EFI_TPL Tpl = 0;
  EFI_DPC_PROCEDURE Procedure = nullptr;
  VOID *Context = nullptr;
  while (Ran < DispatchLimit && TakeHighest(Floor, &Tpl, &Procedure, &Context)) {
    EFI_TPL Old = gBS->RaiseTPL(Tpl);
    Procedure(Context);
    gBS->RestoreTPL(Old);
    ++Ran;
  }
  return Ran != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DpcDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  VOID *Existing = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiDpcProtocolGuid, nullptr, &Existing)))
    return EFI_ALREADY_STARTED;
  for (LIST_ENTRY &Queue : mQueues) InitializeListHead(&Queue);
  InitializeListHead(&mFree);
  if (!GrowFreeList()) return EFI_OUT_OF_RESOURCES;
  mDpc.QueueDpc = QueueDpc;
  mDpc.DispatchDpc = DispatchDpc;
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallProtocolInterface(&Handle, &gEfiDpcProtocolGuid, EFI_NATIVE_INTERFACE, &mDpc);
}
