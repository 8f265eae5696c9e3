// Pool and page allocation through the boot services, as EfiBootServicesData.
#include "Runtime/MemoryAllocation.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/UefiLib.h"

// Wraps the boot services' pool and page allocators so that failure, a zero size or absent boot
// services all come back as null. The zeroing, copying and resizing variants build on
// AllocatePool. Pool memory goes back through FreePool, pages through FreePages with the same
// count.
VOID *AllocatePool(UINTN AllocationSize) {
  if (gBS == nullptr || AllocationSize == 0) return nullptr;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, AllocationSize, &Buffer))) return nullptr;
  return Buffer;
}

VOID *AllocateZeroPool(UINTN AllocationSize) {
  VOID *Buffer = AllocatePool(AllocationSize);
  if (Buffer != nullptr) ZeroMem(Buffer, AllocationSize);
  return Buffer;
}

VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer) {
  if (Buffer == nullptr) return nullptr;
  VOID *Copy = AllocatePool(AllocationSize);
  if (Copy != nullptr) CopyMem(Copy, Buffer, AllocationSize);
  return Copy;
}

// The new block is zeroed first, so growth beyond OldSize reads as zero. If allocation fails, or
// NewSize is 0, the result is null and OldBuffer still belongs to the caller.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer) {
  VOID *NewBuffer = AllocateZeroPool(NewSize);
  if (NewBuffer == nullptr) return nullptr;
  if (OldBuffer != nullptr) {
    CopyMem(NewBuffer, OldBuffer, MIN(OldSize, NewSize));
    FreePool(OldBuffer);
  }
  return NewBuffer;
}

// Accepting null lets cleanup paths free pointers that were never filled.
VOID FreePool(VOID *Buffer) {
  if (Buffer == nullptr || gBS == nullptr) return;
  gBS->FreePool(Buffer);
}

VOID *AllocatePages(UINTN Pages) {
  if (gBS == nullptr || Pages == 0) return nullptr;
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Memory))) {
    return nullptr;
  }
  return (VOID *)(UINTN)Memory;
}

VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment) {
  // Rejects alignments that are not powers of two, which the mask below relies on. Zero passes and
  // becomes a plain page allocation.
  if (Alignment & (Alignment - 1)) return nullptr;
  if (Alignment <= EFI_PAGE_SIZE) return AllocatePages(Pages);
  UINTN AlignmentPages = EFI_SIZE_TO_PAGES(Alignment);
  // Enough surplus to contain an aligned run wherever the block lands; the later comparison
  // catches wraparound.
  UINTN RealPages = Pages + AlignmentPages;
  if (gBS == nullptr || Pages == 0 || RealPages < Pages) return nullptr;
  EFI_PHYSICAL_ADDRESS Memory = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, RealPages, &Memory))) {
    return nullptr;
  }
  // With 4 KiB pages, 2 pages at 0x10000 alignment reserve 18. If Memory is 0x103000, Aligned is
  // 0x110000, so 13 head pages and 3 tail pages are given back.
  EFI_PHYSICAL_ADDRESS Aligned = (Memory + Alignment - 1) & ~((EFI_PHYSICAL_ADDRESS)Alignment - 1);
  UINTN HeadPages = EFI_SIZE_TO_PAGES(Aligned - Memory);
  UINTN TailPages = RealPages - HeadPages - Pages;
  if (HeadPages != 0) gBS->FreePages(Memory, HeadPages);
  if (TailPages != 0) gBS->FreePages(Aligned + EFI_PAGES_TO_SIZE(Pages), TailPages);
  return (VOID *)(UINTN)Aligned;
}

VOID FreePages(VOID *Buffer, UINTN Pages) {
  if (Buffer == nullptr || Pages == 0 || gBS == nullptr) return;
  gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)Buffer, Pages);
}

// The surplus is already returned, so the caller's original page count suffices.
VOID FreeAlignedPages(VOID *Buffer, UINTN Pages) { FreePages(Buffer, Pages); }
