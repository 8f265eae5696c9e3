// Quicksort with median-of-three pivots, insertion sort for short runs and recursion only
// into the smaller part, so the stack depth stays logarithmic.
#include "Runtime/Sort.h"

namespace {

constexpr UINTN InsertionSortLimit = 8;

struct SortArray {
  UINT8 *Base;
  UINTN Size;
  SORT_COMPARE Compare;

  UINT8 *At(UINTN Index) const { return Base + Index * Size; }
  INTN Cmp(UINTN A, UINTN B) const { return Compare(At(A), At(B)); }
  void Swap(UINTN A, UINTN B) const {
    if (A == B) return;
    UINT8 *X = At(A);
    UINT8 *Y = At(B);
    for (UINTN I = 0; I < Size; ++I) {
      UINT8 T = X[I];
      X[I] = Y[I];
      Y[I] = T;
    }
  }
};

void InsertionSort(const SortArray &A, UINTN Low, UINTN High) {
  for (UINTN I = Low + 1; I <= High; ++I) {
    for (UINTN J = I; J > Low && A.Cmp(J - 1, J) > 0; --J) A.Swap(J - 1, J);
  }
}

// Partitions [Low, High] (at least InsertionSortLimit + 1 elements) around a median of
// three; returns the pivot's final index.
UINTN Partition(const SortArray &A, UINTN Low, UINTN High) {
  UINTN Mid = Low + (High - Low) / 2;
  if (A.Cmp(Mid, Low) < 0) A.Swap(Mid, Low);
  if (A.Cmp(High, Low) < 0) A.Swap(High, Low);
  if (A.Cmp(High, Mid) < 0) A.Swap(High, Mid);
  // Low <= Mid <= High now; park the pivot at High - 1.
  A.Swap(Mid, High - 1);
  UINTN Pivot = High - 1;
  UINTN I = Low;
  UINTN J = High - 1;
  for (;;) {
    while (A.Cmp(++I, Pivot) < 0) {
    }
    while (A.Cmp(--J, Pivot) > 0) {
    }
    if (I >= J) break;
    A.Swap(I, J);
  }
  A.Swap(I, Pivot);
  return I;
}

void QuickSort(const SortArray &A, UINTN Low, UINTN High) {
  while (High - Low > InsertionSortLimit) {
    UINTN P = Partition(A, Low, High);
    if (P - Low < High - P) {
      if (P > Low) QuickSort(A, Low, P - 1);
      Low = P + 1;
    } else {
      QuickSort(A, P + 1, High);
      High = P - 1;
    }
  }
  InsertionSort(A, Low, High);
}

}  // namespace

VOID PerformQuickSort(VOID *BufferToSort, UINTN Count, UINTN ElementSize,
                      SORT_COMPARE CompareFunction) {
  if (BufferToSort == nullptr || CompareFunction == nullptr || Count < 2 || ElementSize == 0) {
    return;
  }
  SortArray A = {(UINT8 *)BufferToSort, ElementSize, CompareFunction};
  QuickSort(A, 0, Count - 1);
}
