// In-place sort of an array of fixed-size elements.
#pragma once

#include "Runtime/Base.h"

// <0 when Buffer1 sorts before Buffer2, 0 when equal, >0 after.
typedef INTN(EFIAPI *SORT_COMPARE)(const VOID *Buffer1, const VOID *Buffer2);

// Sorts Count elements of ElementSize bytes at BufferToSort into ascending order by
// CompareFunction. Not stable; needs no memory beyond a small stack (the elements are swapped
// byte-wise). Null buffer or function, Count < 2 or ElementSize 0 do nothing.
VOID PerformQuickSort(VOID *BufferToSort, UINTN Count, UINTN ElementSize,
                      SORT_COMPARE CompareFunction);
