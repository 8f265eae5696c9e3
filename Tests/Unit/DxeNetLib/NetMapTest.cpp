// Net map with pooled items, list primitives, the Stop-time list walker and the IPv4 address
// helpers.
#include <algorithm>
#include <string>
#include <vector>

#include "Library/NetLib.h"
#include "PlatformTest.h"
#include "Runtime/MemoryAllocation.h"

namespace {

// Runs the map, the list walkers and the address helpers against a hosted platform whose
// allocation counter and injected failures make pool use visible. The map fixture hands every map
// test a freshly initialized map and releases it afterwards, so a test may end with items still
// inserted. Keys and values are small integers cast to pointers, so they only ever serve as
// identities. The two callbacks receive their state through the VOID argument and record what they
// were offered before acting on it, which lets a test check both the visiting order and the
// outcome. The address tests need no map and use a bare fixture.
class NetMapTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    Host::PlatformTest::SetUp();
    NetMapInitialize(&Map);
  }
  void TearDown() override {
    // Released before the base TearDown, while the platform fixture is still up. Whatever the test
    // left inserted, the map has to read as empty afterwards.
    NetMapRelease(&Map);
    EXPECT_TRUE(NetMapEmpty(&Map));
    Host::PlatformTest::TearDown();
  }
  // Only differences of this count are meaningful here: a test samples it first and subtracts, so
  // earlier allocations do not matter.
  uint64_t Allocations() { return Platform().PoolAllocationCount(); }
  // Key(7) is a pointer with the numeric value 7 and points at nothing, so it may be compared but
  // not dereferenced. It also stands in for values and handles.
  static VOID *Key(UINTN N) { return reinterpret_cast<VOID *>(N); }

  NetMap Map;
};

TEST_F(NetMapTest, ItemsComeInBatchesOf64AndAreReused) {
  uint64_t Before = Allocations();
  ASSERT_EQ(NetMapAddLast(&Map, Key(1), Key(101)), EFI_SUCCESS);
  EXPECT_EQ(Allocations() - Before, 64u) << "the first insertion allocates one batch";

  Before = Allocations();
  // These 63 insertions use up what the first one left of its batch: 1 + 63 = 64, with no new
  // allocation.
  for (UINTN N = 2; N <= 64; ++N) ASSERT_EQ(NetMapAddLast(&Map, Key(N), Key(100 + N)), EFI_SUCCESS);
  EXPECT_EQ(Allocations() - Before, 0u);
  EXPECT_EQ(Map.Count, 64u);

  Before = Allocations();
  ASSERT_EQ(NetMapAddLast(&Map, Key(65), Key(165)), EFI_SUCCESS);
  EXPECT_EQ(Allocations() - Before, 64u) << "the 65th insertion allocates the next batch";

  for (UINTN N = 1; N <= 65; ++N) {
    VOID *Value = nullptr;
    EXPECT_EQ(NetMapTakeFirst(&Map, &Value), Key(N)) << "insertion order";
    EXPECT_EQ(Value, Key(100 + N));
  }
  EXPECT_TRUE(NetMapEmpty(&Map));

  Before = Allocations();
  // Two batches of 64 were allocated above and all 65 inserted items were taken out again, so
  // exactly 128 spares are waiting. One more insertion would have to allocate.
  for (UINTN N = 1; N <= 128; ++N) ASSERT_EQ(NetMapAddLast(&Map, Key(N), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Allocations() - Before, 0u) << "the spare items are reused";
  EXPECT_EQ(Map.Count, 128u);
}

TEST_F(NetMapTest, PartialBatchIsKeptAndExhaustionIsReported) {
  // The first insertion asks for a batch of 64 but obtains only 10 items. It must still succeed
  // and keep those 10, which then serve the next nine insertions too.
  Platform().FailAllocationsFrom(11);
  for (UINTN N = 1; N <= 10; ++N)
    ASSERT_EQ(NetMapAddLast(&Map, Key(N), nullptr), EFI_SUCCESS) << N;
  // No spare is left and the refill yields nothing, so the insertion fails and must leave the
  // count at 10.
  EXPECT_EQ(NetMapAddLast(&Map, Key(11), nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Map.Count, 10u);
  Platform().ClearAllocationFaults();

  // The same key goes in once allocations work again, so the earlier failure must not have damaged
  // the map.
  ASSERT_EQ(NetMapAddLast(&Map, Key(11), nullptr), EFI_SUCCESS);
  EXPECT_EQ(Map.Count, 11u);
  EXPECT_EQ(NetMapLookup(&Map, Key(11))->Key, Key(11));
}

TEST_F(NetMapTest, LookupFindsTheFirstOfEqualKeys) {
  ASSERT_EQ(NetMapAddLast(&Map, Key(7), Key(1)), EFI_SUCCESS);
  ASSERT_EQ(NetMapAddLast(&Map, Key(8), Key(2)), EFI_SUCCESS);
  ASSERT_EQ(NetMapAddLast(&Map, Key(7), Key(3)), EFI_SUCCESS);

  // The keys are 7, 8, 7 in insertion order, and the value tells the two sevens apart: 1 for the
  // earlier, 3 for the later.
  NetMapItem *First = NetMapLookup(&Map, Key(7));
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->Value, Key(1));
  EXPECT_TRUE(NetItemInMap(&Map, First));
  EXPECT_EQ(NetMapLookup(&Map, Key(9)), nullptr);

  VOID *Value = nullptr;
  EXPECT_EQ(NetMapDelete(&Map, First, &Value), Key(7));
  EXPECT_EQ(Value, Key(1));
  // Membership goes by item, not by key: another entry with key 7 is still in the map, yet the
  // deleted item no longer counts.
  EXPECT_FALSE(NetItemInMap(&Map, First));
  EXPECT_EQ(Map.Count, 2u);
  ASSERT_NE(NetMapLookup(&Map, Key(7)), nullptr);
  EXPECT_EQ(NetMapLookup(&Map, Key(7))->Value, Key(3));
  // The value pointer is optional; with null the value is dropped and the key is still returned.
  EXPECT_EQ(NetMapDelete(&Map, NetMapLookup(&Map, Key(8)), nullptr), Key(8));
}

struct Walk {
  std::vector<UINTN> Seen;
  // Zero means no failure, because the tests number their keys from 1.
  UINTN FailAt = 0;
};

// Records the key before anything else, so the key that causes a failure is the last one in Seen.
// That item is not deleted, since the error returns first.
EFI_STATUS DeleteEvenKeys(NetMap *Map, NetMapItem *Item, VOID *Arg) {
  auto *W = static_cast<Walk *>(Arg);
  const UINTN K = reinterpret_cast<UINTN>(Item->Key);
  W->Seen.push_back(K);
  if (W->FailAt == K) return EFI_ABORTED;
  // Removes the very item the walk is standing on, so NetMapForEach must not depend on Item still
  // being linked once the callback returns.
  if (K % 2 == 0) NetMapDelete(Map, Item, nullptr);
  return EFI_SUCCESS;
}

TEST_F(NetMapTest, ForEachAllowsDeletingTheCurrentItemAndStopsOnError) {
  Walk Empty;
  EXPECT_EQ(NetMapForEach(&Map, DeleteEvenKeys, &Empty), EFI_SUCCESS);
  EXPECT_TRUE(Empty.Seen.empty());

  for (UINTN N = 1; N <= 10; ++N) ASSERT_EQ(NetMapAddLast(&Map, Key(N), nullptr), EFI_SUCCESS);
  Walk All;
  EXPECT_EQ(NetMapForEach(&Map, DeleteEvenKeys, &All), EFI_SUCCESS);
  EXPECT_EQ(All.Seen, (std::vector<UINTN>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Map.Count, 5u);

  Walk Stopped;
  Stopped.FailAt = 5;
  // Only the odd keys survived the previous walk. The callback's own status comes back unchanged,
  // and 7 and 9 are not visited.
  EXPECT_EQ(NetMapForEach(&Map, DeleteEvenKeys, &Stopped), EFI_ABORTED);
  EXPECT_EQ(Stopped.Seen, (std::vector<UINTN>{1, 3, 5}));
}

TEST_F(NetMapTest, ListPrimitives) {
  LIST_ENTRY Head;
  LIST_ENTRY A, B, C;
  InitializeListHead(&Head);
  EXPECT_EQ(NetListTakeFirst(&Head), nullptr);

  InsertTailList(&Head, &C);
  // Each insertion lands directly before C, so the list grows from C to A, C and then to A, B, C.
  NetListInsertAhead(&C, &A);
  NetListInsertAhead(&C, &B);
  EXPECT_EQ(NetListTakeFirst(&Head), &A);
  EXPECT_EQ(NetListTakeFirst(&Head), &B);
  EXPECT_EQ(NetListTakeFirst(&Head), &C);
  EXPECT_TRUE(IsListEmpty(&Head));

  EFI_HANDLE Handles[] = {Key(1), Key(2), Key(3)};
  EXPECT_TRUE(NetHandleInBuffer(Key(3), 3, Handles));
  // The count bounds the search: handle 3 sits at index 2, which a count of 2 does not reach.
  EXPECT_FALSE(NetHandleInBuffer(Key(3), 2, Handles));
  EXPECT_FALSE(NetHandleInBuffer(Key(1), 0, Handles));
  EXPECT_FALSE(NetHandleInBuffer(Key(1), 3, nullptr));
}

// Children of a stopping driver, each a pool record the callback may unlink and free.
struct Child {
  LIST_ENTRY Link;
  UINTN Id;
};

// Initialized by position as {{}, Remove, FailOn}, so the member order matters. A FailOn of 0
// matches no child, as the ids start at 1.
struct Destroyer {
  std::vector<UINTN> Offered;
  bool (*Remove)(UINTN Id);
  UINTN FailOn = 0;
};

EFI_STATUS DestroyChild(LIST_ENTRY *Entry, VOID *Context) {
  auto *D = static_cast<Destroyer *>(Context);
  Child *C = BASE_CR(Entry, Child, Link);
  D->Offered.push_back(C->Id);
  // Fails before the removal, so the failing child stays on the list and its owner still has to
  // free it.
  if (C->Id == D->FailOn) return EFI_DEVICE_ERROR;
  if (D->Remove(C->Id)) {
    // The links live inside the child, so it must be unlinked before it is freed. The walker
    // cannot touch Entry after this callback returns.
    RemoveEntryList(Entry);
    FreePool(C);
  }
  return EFI_SUCCESS;
}

TEST_F(NetMapTest, WalkDestroyListRepeatsUntilTheListIsStable) {
  struct Case {
    const char *Name;
    bool (*Remove)(UINTN);
    UINTN FailOn;
    EFI_STATUS Status;
    UINTN Left;
  };
  // In the odd case the first pass offers 1 to 4 and removes 1 and 3, and a further pass offers 2
  // and 4 and removes nothing, so the length settles at 2. In the failing case 1 and 2 go, 3
  // fails, and 3 and 4 remain.
  const Case Cases[] = {
      {"every child goes", [](UINTN) { return true; }, 0, EFI_SUCCESS, 0},
      {"no child goes", [](UINTN) { return false; }, 0, EFI_SUCCESS, 4},
      {"odd children go", [](UINTN Id) { return Id % 2 == 1; }, 0, EFI_SUCCESS, 2},
      {"a callback fails", [](UINTN) { return true; }, 3, EFI_DEVICE_ERROR, 2},
  };
  for (const Case &C : Cases) {
    LIST_ENTRY List;
    InitializeListHead(&List);
    for (UINTN Id = 1; Id <= 4; ++Id) {
      Child *New = static_cast<Child *>(AllocatePool(sizeof(Child)));
      ASSERT_NE(New, nullptr);
      New->Id = Id;
      InsertTailList(&List, &New->Link);
    }
    Destroyer D{{}, C.Remove, C.FailOn};
    // No case can leave 99 children, so a length that was not written back shows up as a mismatch.
    UINTN Length = 99;
    EXPECT_EQ(NetWalkDestroyList(&List, DestroyChild, &D, &Length), C.Status) << C.Name;
    UINTN Left = 0;
    // Counts the survivors independently of Length and frees them, since the walker leaves them to
    // the list's owner.
    while (LIST_ENTRY *Entry = NetListTakeFirst(&List)) {
      FreePool(BASE_CR(Entry, Child, Link));
      ++Left;
    }
    EXPECT_EQ(Left, C.Left) << C.Name;
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(Length, C.Left) << C.Name;
      for (UINTN Id = 1; Id <= 4; ++Id) {
        const auto Times = std::count(D.Offered.begin(), D.Offered.end(), Id);
        if (C.Remove(Id)) {
          EXPECT_EQ(Times, 1) << C.Name << ": child " << Id;
        } else {
          // A kept child must be offered again in the pass that finds the list unchanged, even
          // when nothing was removed at all.
          EXPECT_GE(Times, 2) << C.Name << ": child " << Id;
        }
      }
    }
  }
  LIST_ENTRY List;
  InitializeListHead(&List);
  EXPECT_EQ(NetWalkDestroyList(nullptr, DestroyChild, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetWalkDestroyList(&List, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Builds the address with the first octet in the top byte: Ip(10, 0, 0, 1) is 0x0A000001. Each
// part must be at most 255 or it runs into its neighbour.
constexpr UINT32 Ip(UINT32 A, UINT32 B, UINT32 C, UINT32 D) {
  return (A << 24) | (B << 16) | (C << 8) | D;
}

std::string Dotted(UINT32 Address) {
  return std::to_string(Address >> 24) + "." + std::to_string((Address >> 16) & 0xFF) + "." +
         std::to_string((Address >> 8) & 0xFF) + "." + std::to_string(Address & 0xFF);
}

class NetAddressTest : public Host::PlatformTest {};

TEST_F(NetAddressTest, MaskTableAndPrefixLengths) {
  for (UINTN Length = 0; Length <= 32; ++Length) {
    // The 64-bit literal lets bits move past bit 31 before the cast drops them: for length 24 the
    // shift is 8, giving 0xFFFFFF00.
    const UINT32 Expected = Length == 0 ? 0 : (UINT32)(0xFFFFFFFFull << (32 - Length));
    EXPECT_EQ(Ip4MaskTable[Length], Expected) << Length;
    EXPECT_EQ(NetMaskPrefixLength(Expected), Length) << Length;
  }
  EXPECT_EQ(NetMaskPrefixLength(Ip(255, 255, 255, 0)), 24u);
  for (UINT32 Mask : {Ip(255, 0, 255, 0), Ip(0, 255, 255, 255), Ip(255, 255, 255, 253), 1u})
    EXPECT_EQ(NetMaskPrefixLength(Mask), 33u) << Dotted(Mask);
}

TEST_F(NetAddressTest, ClassesByFirstOctet) {
  struct Case {
    UINT32 Address;
    UINTN Class;
  };
  // Each row holds the lowest and the highest address of one class, so a boundary that is off by
  // one fails.
  const Case Cases[] = {
      {Ip(0, 0, 0, 0), AddressClassA},       {Ip(127, 255, 255, 255), AddressClassA},
      {Ip(128, 0, 0, 0), AddressClassB},     {Ip(191, 255, 255, 255), AddressClassB},
      {Ip(192, 0, 0, 0), AddressClassC},     {Ip(223, 255, 255, 255), AddressClassC},
      {Ip(224, 0, 0, 0), AddressClassD},     {Ip(239, 255, 255, 255), AddressClassD},
      {Ip(240, 0, 0, 0), AddressClassE},     {Ip(255, 255, 255, 255), AddressClassE},
  };
  for (const Case &C : Cases) EXPECT_EQ(NetAddressClass(C.Address), C.Class) << Dotted(C.Address);
}

TEST_F(NetAddressTest, UnicastHosts) {
  struct Case {
    UINT32 Address, Mask;
    BOOLEAN Unicast;
  };
  const Case Cases[] = {
      {Ip(10, 0, 0, 0), 0, FALSE},
      {Ip(10, 255, 255, 255), 0, FALSE},
      {Ip(10, 0, 0, 1), 0, TRUE},
      {Ip(10, 1, 255, 255), 0, TRUE},
      {Ip(172, 16, 255, 255), 0, FALSE},
      {Ip(172, 16, 1, 255), 0, TRUE},
      {Ip(192, 168, 1, 255), Ip(255, 255, 255, 0), FALSE},
      {Ip(192, 168, 1, 0), Ip(255, 255, 255, 0), FALSE},
      {Ip(192, 168, 1, 7), Ip(255, 255, 255, 0), TRUE},
      {Ip(192, 0, 2, 3), Ip(255, 255, 255, 252), FALSE},
      {Ip(192, 0, 2, 1), Ip(255, 255, 255, 252), TRUE},
      {Ip(192, 0, 2, 255), 0, FALSE},
      {Ip(224, 0, 0, 1), 0, FALSE},
      {Ip(224, 1, 2, 3), Ip(255, 255, 255, 0), FALSE},
      {Ip(240, 0, 0, 1), 0, FALSE},
      {Ip(255, 255, 255, 255), 0, FALSE},
      {0, 0, FALSE},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(NetIsUnicastHost(C.Address, C.Mask), C.Unicast)
        << Dotted(C.Address) << "/" << Dotted(C.Mask);
}

}  // namespace
