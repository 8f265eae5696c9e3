// Intrusive list: order of insertion, removal in place, and walks that remove as they go.
#include <gtest/gtest.h>

#include <vector>

#include "Runtime/Base.h"

namespace {

// Link is not the first member, so getting from a link to its Item needs a real offset; a plain
// cast of the link pointer would give wrong values.
struct Item {
  UINT32 Signature;
  int Value;
  LIST_ENTRY Link;
};

constexpr UINT32 ItemSignature = SIGNATURE_32('i', 't', 'e', 'm');

// Collects the values in forward order. The walk ends on reaching Head, which is a bare link
// inside no Item and must not go through BASE_CR.
std::vector<int> Values(LIST_ENTRY *Head) {
  std::vector<int> Out;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, Head) { Out.push_back(BASE_CR(Entry, Item, Link)->Value); }
  return Out;
}

// Walks backwards as well, so a broken BackLink shows up.
std::vector<int> ValuesBackwards(LIST_ENTRY *Head) {
  std::vector<int> Out;
  for (LIST_ENTRY *E = Head->BackLink; E != Head; E = E->BackLink) {
    // Inserting at the front undoes the backward order: visiting 2, 1, 0 yields {0, 1, 2}, so one
    // expected vector serves both directions.
    Out.insert(Out.begin(), BASE_CR(E, Item, Link)->Value);
  }
  return Out;
}

class ListTest : public ::testing::Test {
 protected:
  // Also called directly by the safe-walk test, so it must fully reset the head and the items
  // whatever state they are in.
  void SetUp() override {
    InitializeListHead(&Head);
    for (int I = 0; I < 6; ++I) Items[I] = {ItemSignature, I, {}};
  }
  // Needs a freshly initialized list: linking an item that is already in the list would corrupt
  // the chain.
  void Fill() {
    for (Item &It : Items) InsertTailList(&Head, &It.Link);
  }
  LIST_ENTRY Head;
  Item Items[6];
};

TEST_F(ListTest, EmptyHeadPointsAtItself) {
  EXPECT_TRUE(IsListEmpty(&Head));
  EXPECT_EQ(GetFirstNode(&Head), &Head);
  EXPECT_TRUE(IsNull(&Head, GetFirstNode(&Head)));
  // The head of an empty list is its own BackLink, yet it does not count as a last node.
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Head));
}

TEST_F(ListTest, HeadAndTailInsertionOrder) {
  // Starts in the middle, then adds on either side, so the two insert calls must act on opposite
  // ends to give 0, 1, 2.
  InsertTailList(&Head, &Items[1].Link);
  InsertHeadList(&Head, &Items[0].Link);
  InsertTailList(&Head, &Items[2].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ValuesBackwards(&Head), (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(IsListEmpty(&Head));
  EXPECT_EQ(GetFirstNode(&Head), &Items[0].Link);
  EXPECT_EQ(GetNextNode(&Head, &Items[0].Link), &Items[1].Link);
  // Stepping back from the first node gives the head, not null; walks compare with the head to
  // stop.
  EXPECT_EQ(GetPreviousNode(&Head, &Items[0].Link), &Head);
  EXPECT_TRUE(IsNodeAtEnd(&Head, &Items[2].Link));
  EXPECT_FALSE(IsNodeAtEnd(&Head, &Items[1].Link));
}

TEST_F(ListTest, RemoveReturnsSuccessorAndRelinksNeighbours) {
  Fill();
  // Takes a middle, the last and the first entry in turn. The successor of the last one is the
  // head itself.
  EXPECT_EQ(RemoveEntryList(&Items[2].Link), &Items[3].Link);
  EXPECT_EQ(RemoveEntryList(&Items[5].Link), &Head);
  EXPECT_EQ(RemoveEntryList(&Items[0].Link), &Items[1].Link);
  EXPECT_EQ(Values(&Head), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(ValuesBackwards(&Head), (std::vector<int>{1, 3, 4}));
}

// Removing (and overwriting, as a release would) the current entry must not derail the walk.
TEST_F(ListTest, SafeWalkSurvivesRemovalOfCurrentEntry) {
  struct Case {
    const char *Name;
    bool (*Remove)(int);
    std::vector<int> Left;
  } Cases[] = {
      {"every entry", [](int) { return true; }, {}},
      {"even entries", [](int V) { return V % 2 == 0; }, {1, 3, 5}},
      {"first only", [](int V) { return V == 0; }, {1, 2, 3, 4, 5}},
      {"last only", [](int V) { return V == 5; }, {0, 1, 2, 3, 4}},
  };
  for (const Case &C : Cases) {
    // The fixture runs SetUp once per test, not per case. Without this call the second case would
    // start with the links the first one left behind.
    SetUp();
    Fill();
    LIST_ENTRY *Entry;
    LIST_ENTRY *Next;
    int Visited = 0;
    // Next is fetched before the body runs. A plain walk would read Entry->ForwardLink afterwards
    // and follow the null stored below.
    LIST_FOR_EACH_SAFE(Entry, Next, &Head) {
      ++Visited;
      Item *It = CR(Entry, Item, Link, ItemSignature);
      if (C.Remove(It->Value)) {
        RemoveEntryList(Entry);
        Entry->ForwardLink = nullptr;
        Entry->BackLink = nullptr;
      }
    }
    // Removal must not skip neighbours: six visits are due even when all six entries go.
    EXPECT_EQ(Visited, 6) << C.Name;
    EXPECT_EQ(Values(&Head), C.Left) << C.Name;
    EXPECT_EQ(ValuesBackwards(&Head), C.Left) << C.Name;
    EXPECT_EQ(IsListEmpty(&Head) != 0, C.Left.empty()) << C.Name;
  }
}

TEST(BaseMacros, ContainerOfSignatureAndAlignment) {
  Item It = {ItemSignature, 7, {}};
  EXPECT_EQ(BASE_CR(&It.Link, Item, Link), &It);
  EXPECT_EQ(CR(&It.Link, Item, Link, ItemSignature)->Value, 7);
  // The first character lands in the lowest byte ('I' is 0x49), so the value reads as text in
  // little-endian memory.
  EXPECT_EQ(SIGNATURE_32('I', 'P', '4', 'S'), 0x53345049u);
  EXPECT_EQ(SIGNATURE_16('n', 'b'), 0x626Eu);
  // Rounds up to the next multiple: 0x1001 becomes 0x2000, while a value already on a multiple, or
  // zero, stays put.
  EXPECT_EQ(ALIGN_VALUE(0x1001u, 0x1000u), 0x2000u);
  EXPECT_EQ(ALIGN_VALUE(0x1000u, 0x1000u), 0x1000u);
  EXPECT_EQ(ALIGN_VALUE(0u, 8u), 0u);
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
  int Array[5];
  EXPECT_EQ(ARRAY_SIZE(Array), 5u);
}

}  // namespace
