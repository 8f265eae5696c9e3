// Pool and page allocation through gBS (EfiBootServicesData). Every buffer returned here
// belongs to the caller: pool is released with FreePool, pages with FreePages (or
// FreeAlignedPages for AllocateAlignedPages). All allocators return null on failure
// (including a zero size and a missing gBS) and then own nothing.
#pragma once

#include "Runtime/Base.h"

VOID *AllocatePool(UINTN AllocationSize);
VOID *AllocateZeroPool(UINTN AllocationSize);
// A pool copy of AllocationSize bytes of Buffer (null when Buffer is null).
VOID *AllocateCopyPool(UINTN AllocationSize, const VOID *Buffer);
// A new pool buffer of NewSize bytes holding the first MIN(OldSize, NewSize) bytes of
// OldBuffer (the rest zeroed). On success OldBuffer (may be null) has been released; on failure
// it is untouched and still the caller's.
VOID *ReallocatePool(UINTN OldSize, UINTN NewSize, VOID *OldBuffer);
// Releases a pool buffer; null is ignored.
VOID FreePool(VOID *Buffer);

// Pages anywhere in memory.
VOID *AllocatePages(UINTN Pages);
// Pages whose address is a multiple of Alignment (a power of two; values up to EFI_PAGE_SIZE
// mean page alignment). Null for a non-power-of-two Alignment. The unaligned head and tail of
// the reservation are returned to the firmware at once.
VOID *AllocateAlignedPages(UINTN Pages, UINTN Alignment);
// Releases Pages pages at Buffer; null or 0 pages is ignored.
VOID FreePages(VOID *Buffer, UINTN Pages);
VOID FreeAlignedPages(VOID *Buffer, UINTN Pages);
