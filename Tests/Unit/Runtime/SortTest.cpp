// PerformQuickSort against std::sort on inputs that stress the partitioning: sorted, reversed,
// all equal, few distinct keys, and element sizes that are not a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Runtime/Sort.h"

namespace {

// Uses comparisons because X - Y could overflow for ints of opposite sign.
INTN EFIAPI CompareInt(const VOID *A, const VOID *B) {
  int X = *(const int *)A, Y = *(const int *)B;
  return X < Y ? -1 : X > Y ? 1 : 0;
}

// Made of bytes only, so it has no padding and no alignment need; the sort has to move it in units
// that are not a whole word.
struct Odd {
  UINT8 Key[2];  // big-endian key
  UINT8 Tag;
};
static_assert(sizeof(Odd) == 3);

INTN EFIAPI CompareOdd(const VOID *A, const VOID *B) {
  const Odd *X = (const Odd *)A, *Y = (const Odd *)B;
  // The keys are at most 65535, so the difference cannot overflow INTN. Tag is ignored, and
  // elements with equal keys compare as equal.
  return (INTN)((X->Key[0] << 8) | X->Key[1]) - (INTN)((Y->Key[0] << 8) | Y->Key[1]);
}

// Builds one named shape; a name matching no branch leaves zeros. Random is passed by reference so
// that successive calls go on with the sequence instead of repeating it.
std::vector<int> Input(const char *Shape, size_t Count, std::mt19937 &Random) {
  std::vector<int> V(Count);
  for (size_t I = 0; I < Count; ++I) {
    if (!strcmp(Shape, "sorted")) V[I] = (int)I;
    if (!strcmp(Shape, "reversed")) V[I] = (int)(Count - I);
    if (!strcmp(Shape, "equal")) V[I] = 5;
    if (!strcmp(Shape, "few keys")) V[I] = (int)(Random() % 3);
    if (!strcmp(Shape, "random")) V[I] = (int)(Random() % 1000) - 500;
    // Rises, then falls: for Count 8 the values are 0 1 2 3 4 3 2 1.
    if (!strcmp(Shape, "organ pipe")) V[I] = (int)(I < Count / 2 ? I : Count - I);
  }
  return V;
}

TEST(PerformQuickSort, MatchesStdSort) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 Random(7);
  for (const char *Shape : {"sorted", "reversed", "equal", "few keys", "random", "organ pipe"}) {
    for (size_t Count : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 17u, 64u, 1000u}) {
      std::vector<int> Mine = Input(Shape, Count, Random);
      // Equal ints cannot be told apart, so the results must match even though neither sort
      // promises to keep the order of equal elements.
      std::vector<int> Expected = Mine;
      std::sort(Expected.begin(), Expected.end());
      PerformQuickSort(Mine.data(), Mine.size(), sizeof(int), CompareInt);
      ASSERT_EQ(Mine, Expected) << Shape << " x" << Count;
    }
  }
}

TEST(PerformQuickSort, ThreeByteElementsKeepTheirPayload) {
  std::mt19937 Random(11);
  std::vector<Odd> Items(300);
  for (size_t I = 0; I < Items.size(); ++I) {
    UINT16 Key = (UINT16)(Random() % 50);
    // Tag is derived from the key: key 49 gives 148. If a swap moved only some of the three bytes,
    // key and tag would usually no longer agree.
    Items[I] = {{(UINT8)(Key >> 8), (UINT8)Key}, (UINT8)(Key * 3 + 1)};
  }
  PerformQuickSort(Items.data(), Items.size(), sizeof(Odd), CompareOdd);
  for (size_t I = 0; I < Items.size(); ++I) {
    UINT16 Key = (UINT16)((Items[I].Key[0] << 8) | Items[I].Key[1]);
    EXPECT_EQ(Items[I].Tag, (UINT8)(Key * 3 + 1)) << "element torn at " << I;
    // Less or equal, since 300 elements share at most 50 keys and duplicates are certain.
    if (I > 0) EXPECT_LE(CompareOdd(&Items[I - 1], &Items[I]), 0) << I;
  }
}

TEST(PerformQuickSort, DegenerateArgumentsDoNothing) {
  int V[3] = {3, 2, 1};
  // In turn: no comparator, no array, zero element size, a single element. V starts in descending
  // order, so a sort that ran on all of it would swap its ends.
  PerformQuickSort(V, 3, sizeof(int), nullptr);
  PerformQuickSort(nullptr, 3, sizeof(int), CompareInt);
  PerformQuickSort(V, 3, 0, CompareInt);
  PerformQuickSort(V, 1, sizeof(int), CompareInt);
  EXPECT_EQ(V[0], 3);
  EXPECT_EQ(V[2], 1);
}

}  // namespace
