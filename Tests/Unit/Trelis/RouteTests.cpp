// Route tables and the route cache of the IPv4 driver, through their real functions on the
// host platform's pool.
#include <optional>
#include <string>
#include <vector>

#include "Ip4Impl.h"
#include "PlatformTest.h"

namespace {

constexpr UINT32 Ip(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  return (UINT32(A) << 24) | (UINT32(B) << 16) | (UINT32(C) << 8) | D;
}

constexpr UINT32 Mask(unsigned Length) { return Ip4MaskTable[Length]; }

// Two different gateways let a test tell from the next hop alone which of two matching routes won.
const UINT32 GatewayA = Ip(192, 0, 2, 10);
const UINT32 GatewayB = Ip(192, 0, 2, 11);
const UINT32 Source = Ip(192, 0, 2, 1);

// A NextHop of 0 marks an on-link route, whose packets go straight to their destination.
struct Route {
  UINT32 Destination;
  UINT32 Netmask;
  UINT32 NextHop;
};

class RouteTest : public Host::PlatformTest {
 protected:
  void TearDown() override {
    // Each element stands for one reference, not one table, so a table listed twice is released
    // twice. The base fixture goes last because the tables live in its platform's pool.
    for (RouteTable *Table : Tables) RouteTableRelease(Table);
    Tables.clear();
    Host::PlatformTest::TearDown();
  }

  RouteTable *NewTable(const std::vector<Route> &Routes = {}) {
    RouteTable *Table = RouteTableCreate();
    EXPECT_NE(Table, nullptr);
    if (Table == nullptr) return nullptr;
    // Recorded before the routes are added, so TearDown releases the table even when an add fails.
    Tables.push_back(Table);
    for (const Route &R : Routes) {
      EXPECT_EQ(RouteAdd(Table, R.Destination, R.Netmask, R.NextHop), EFI_SUCCESS);
    }
    return Table;
  }

  // An instance table chained to Default, as an instance on the default address has it.
  RouteTable *ChainedTable(RouteTable *Default) {
    RouteTable *Table = NewTable();
    Table->NextTable = Default;
    // Pairs with the second push below. Without the increment, TearDown would release Default once
    // more than it was referenced.
    Default->RefCnt++;
    Tables.push_back(Default);  // the chain's reference, released at TearDown
    return Table;
  }

  // The next hop RouteForPair decides, or nullopt.
  static std::optional<UINT32> NextHop(RouteTable *Table, UINT32 Destination,
                                       UINT32 From = Source) {
    RouteCacheEntry *Entry = RouteForPair(Table, Destination, From);
    if (Entry == nullptr) return std::nullopt;
    // Copied before the release, since that may free the entry.
    UINT32 Hop = Entry->NextHop;
    RouteCacheEntryRelease(Entry);
    return Hop;
  }

  // The next hop RouteLookup finds (no cache involved), or nullopt.
  static std::optional<UINT32> LookupHop(RouteTable *Table, UINT32 Destination) {
    RouteEntry *Entry = RouteLookup(Table, Destination);
    if (Entry == nullptr) return std::nullopt;
    UINT32 Hop = Entry->NextHop;
    RouteEntryRelease(Entry);
    return Hop;
  }

  static bool Cached(RouteTable *Table, UINT32 Destination, UINT32 From = Source) {
    RouteCacheEntry *Entry = RouteCacheFind(Table, Destination, From);
    // On a miss this passes null. Afterwards the pointer is compared with null and no longer
    // followed.
    RouteCacheEntryRelease(Entry);
    return Entry != nullptr;
  }

  static size_t BucketLength(RouteTable *Table, UINT32 Bucket) {
    size_t Count = 0;
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, &Table->CacheBuckets[Bucket]) ++Count;
    return Count;
  }

  std::vector<RouteTable *> Tables;
};

// The two expectations differ for on-link routes: the route found has next hop 0, while the
// decision made from it names the destination itself.
struct LookupCase {
  const char *Name;
  std::vector<Route> Routes;
  UINT32 Destination;
  int ExpectedRoute;  // index into Routes, -1 for none
  std::optional<UINT32> ExpectedNextHop;
};

class RouteLookupTest : public RouteTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(RouteLookupTest, LongestPrefixDecides) {
  const LookupCase &Case = GetParam();
  RouteTable *Table = NewTable(Case.Routes);
  RouteEntry *Found = RouteLookup(Table, Case.Destination);
  if (Case.ExpectedRoute < 0) {
    EXPECT_EQ(Found, nullptr) << Case.Name;
  } else {
    ASSERT_NE(Found, nullptr) << Case.Name;
    const Route &Want = Case.Routes[Case.ExpectedRoute];
    EXPECT_EQ(Found->Destination, Want.Destination) << Case.Name;
    EXPECT_EQ(Found->Netmask, Want.Netmask) << Case.Name;
    EXPECT_EQ(Found->NextHop, Want.NextHop) << Case.Name;
    // DirectRoute is expected exactly when the route has no gateway.
    EXPECT_EQ(Found->Flags, Want.NextHop == 0 ? UINT32(DirectRoute) : 0u) << Case.Name;
  }
  RouteEntryRelease(Found);
  // The same question asked through RouteForPair, which has to agree with the direct lookup above.
  EXPECT_EQ(NextHop(Table, Case.Destination), Case.ExpectedNextHop) << Case.Name;
}

// GoogleTest finds this by argument lookup and prints a failing parameter by its name instead of
// as raw bytes.
void PrintTo(const LookupCase &Case, std::ostream *Out) { *Out << Case.Name; }

const std::vector<Route> TwoNested = {{Ip(10, 0, 0, 0), Mask(8), GatewayA},
                                      {Ip(10, 1, 0, 0), Mask(16), GatewayB}};

INSTANTIATE_TEST_SUITE_P(
    Trelis, RouteLookupTest,
    ::testing::Values(
        LookupCase{"inside the /16", TwoNested, Ip(10, 1, 2, 3), 1, GatewayB},
        LookupCase{"only inside the /8", TwoNested, Ip(10, 2, 0, 1), 0, GatewayA},
        LookupCase{"outside both", TwoNested, Ip(11, 0, 0, 1), -1, std::nullopt},
        LookupCase{"default route",
                   {{Ip(10, 0, 0, 0), Mask(8), GatewayA}, {0, 0, GatewayB}},
                   Ip(198, 51, 100, 7),
                   1,
                   GatewayB},
        LookupCase{"on-link resolves to the destination itself",
                   {{Ip(192, 0, 2, 0), Mask(24), 0}, {0, 0, GatewayA}},
                   Ip(192, 0, 2, 77),
                   0,
                   Ip(192, 0, 2, 77)},
        LookupCase{"host route",
                   {{Ip(198, 51, 100, 9), Mask(32), GatewayA}, TwoNested[0]},
                   Ip(198, 51, 100, 9),
                   0,
                   GatewayA},
        LookupCase{"host bits of the route are kept but ignored",
                   {{Ip(10, 1, 2, 3), Mask(16), GatewayB}},
                   Ip(10, 1, 200, 1),
                   0,
                   GatewayB}),
    [](const ::testing::TestParamInfo<LookupCase> &Info) { return std::to_string(Info.index); });

TEST_F(RouteTest, InstanceRouteWinsAtEqualLengthAndLongerChainedRouteWinsOverall) {
  RouteTable *Default = NewTable({{Ip(10, 0, 0, 0), Mask(8), GatewayA},
                                  {Ip(172, 16, 0, 0), Mask(16), GatewayA}});
  RouteTable *Instance = ChainedTable(Default);
  ASSERT_EQ(RouteAdd(Instance, Ip(10, 0, 0, 0), Mask(8), GatewayB), EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Instance, Ip(172, 0, 0, 0), Mask(8), GatewayB), EFI_SUCCESS);
  EXPECT_EQ(LookupHop(Instance, Ip(10, 9, 9, 9)), GatewayB);
  EXPECT_EQ(LookupHop(Instance, Ip(172, 16, 1, 1)), GatewayA);
  EXPECT_EQ(LookupHop(Instance, Ip(172, 17, 1, 1)), GatewayB);
  EXPECT_EQ(LookupHop(Default, Ip(10, 9, 9, 9)), GatewayA);
}

TEST_F(RouteTest, DuplicatesAreRefusedAndTheNewerRouteWins) {
  RouteTable *Table = NewTable();
  ASSERT_EQ(RouteAdd(Table, Ip(10, 1, 2, 3), Mask(16), GatewayA), EFI_SUCCESS);
  EXPECT_EQ(RouteAdd(Table, Ip(10, 1, 9, 9), Mask(16), GatewayA), EFI_ACCESS_DENIED);
  EXPECT_EQ(Table->RouteCount, 1u);
  EXPECT_EQ(RouteAdd(Table, Ip(10, 1, 0, 0), Mask(16), GatewayB), EFI_SUCCESS);
  EXPECT_EQ(Table->RouteCount, 2u);
  EXPECT_EQ(LookupHop(Table, Ip(10, 1, 5, 5)), GatewayB);
  // Network and mask fit both routes here, so the gateway has to select the one to remove. The
  // older route then answers again.
  EXPECT_EQ(RouteDelete(Table, Ip(10, 1, 0, 0), Mask(16), GatewayB), EFI_SUCCESS);
  EXPECT_EQ(LookupHop(Table, Ip(10, 1, 5, 5)), GatewayA);
}

TEST_F(RouteTest, NonContiguousMasksAreRefused) {
  RouteTable *Table = NewTable({{Ip(10, 0, 0, 0), Mask(8), GatewayA}});
  const UINT32 Holed = Ip(255, 0, 255, 0);
  EXPECT_EQ(RouteAdd(Table, Ip(10, 0, 1, 0), Holed, GatewayB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(RouteDelete(Table, Ip(10, 0, 0, 0), Holed, GatewayA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Table->RouteCount, 1u);
  EXPECT_EQ(LookupHop(Table, Ip(10, 0, 1, 1)), GatewayA);
  EXPECT_EQ(RouteAdd(nullptr, 0, 0, 0), EFI_INVALID_PARAMETER);
}

TEST_F(RouteTest, DeletingARoutePurgesOnlyThisTablesDecisions) {
  RouteTable *Default = NewTable({{Ip(10, 0, 0, 0), Mask(8), GatewayA}});
  RouteTable *Instance = ChainedTable(Default);
  const UINT32 Destination = Ip(10, 3, 3, 3);
  // Both tables decide the same pair from the same default route, yet each stores the decision in
  // its own cache.
  ASSERT_EQ(NextHop(Default, Destination), GatewayA);
  ASSERT_EQ(NextHop(Instance, Destination), GatewayA);
  ASSERT_TRUE(Cached(Default, Destination));
  ASSERT_TRUE(Cached(Instance, Destination));

  // A wrong gateway or a wrong mask means no match, and the table stays as it was.
  EXPECT_EQ(RouteDelete(Default, Ip(10, 0, 0, 0), Mask(8), GatewayB), EFI_NOT_FOUND);
  EXPECT_EQ(RouteDelete(Default, Ip(10, 0, 0, 0), Mask(16), GatewayA), EFI_NOT_FOUND);
  EXPECT_EQ(Default->RouteCount, 1u);

  EXPECT_EQ(RouteDelete(Default, Ip(10, 0, 0, 0), Mask(8), GatewayA), EFI_SUCCESS);
  EXPECT_EQ(Default->RouteCount, 0u);
  EXPECT_FALSE(Cached(Default, Destination));
  // The chaining table keeps its decision until it is evicted.
  EXPECT_TRUE(Cached(Instance, Destination));
  EXPECT_EQ(NextHop(Instance, Destination), GatewayA);
  // The default table has lost both route and decision, so it finds nothing, while the instance
  // above still answers from its cache.
  EXPECT_EQ(NextHop(Default, Destination), std::nullopt);
}

// RouteAdd doesn't touch existing decisions. The pair cached through the /8 keeps GatewayA,
// although a direct lookup already prefers the new /16.
TEST_F(RouteTest, AMoreSpecificRouteDoesNotChangeACachedDecision) {
  RouteTable *Table = NewTable({{Ip(10, 0, 0, 0), Mask(8), GatewayA}});
  ASSERT_EQ(NextHop(Table, Ip(10, 1, 2, 3)), GatewayA);
  ASSERT_EQ(RouteAdd(Table, Ip(10, 1, 0, 0), Mask(16), GatewayB), EFI_SUCCESS);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 2, 3)), GatewayA);
  EXPECT_EQ(LookupHop(Table, Ip(10, 1, 2, 3)), GatewayB);
  // Another source is another pair: a fresh decision.
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 2, 3), Ip(192, 0, 2, 2)), GatewayB);
}

TEST_F(RouteTest, ABucketKeepsItsSixtyThreeMostRecentlyUsedPairs) {
  // A default route gives every generated destination a next hop, so each call creates a cache
  // entry.
  RouteTable *Table = NewTable({{0, 0, GatewayA}});
  // Every destination Base + 31 k with the source 0 lands in bucket Base mod 31.
  const UINT32 Base = Ip(10, 0, 0, 5);
  // Base is 167772165, which leaves 10 when divided by 31. Adding multiples of 31 keeps that
  // remainder.
  const UINT32 Bucket = Base % IP4_ROUTE_CACHE_HASH;
  auto Destination = [&](UINT32 K) { return Base + IP4_ROUTE_CACHE_HASH * K; };

  // Fills the bucket to its limit with pairs 0 to 62, pair 0 being the oldest.
  for (UINT32 K = 0; K < 63; ++K) ASSERT_TRUE(NextHop(Table, Destination(K), 0).has_value());
  EXPECT_EQ(BucketLength(Table, Bucket), 63u);
  // A hit moves pair 0 to the front: pair 1 is now the least recently used.
  ASSERT_TRUE(NextHop(Table, Destination(0), 0).has_value());
  // Seven more pairs push out seven old ones: 63 evicts 1, 64 evicts 2, and so on until 69 evicts
  // 7. Pair 0 survives because of the hit just before.
  for (UINT32 K = 63; K < 70; ++K) ASSERT_TRUE(NextHop(Table, Destination(K), 0).has_value());

  EXPECT_EQ(BucketLength(Table, Bucket), 63u);
  EXPECT_TRUE(Cached(Table, Destination(0), 0));
  for (UINT32 K = 1; K <= 7; ++K) EXPECT_FALSE(Cached(Table, Destination(K), 0)) << K;
  for (UINT32 K = 8; K < 70; ++K) EXPECT_TRUE(Cached(Table, Destination(K), 0)) << K;
}

TEST_F(RouteTest, ReferencesKeepEntriesAliveAfterTheirTableLetsGo) {
  RouteTable *Table = NewTable({{Ip(10, 0, 0, 0), Mask(8), GatewayA}});
  RouteEntry *Held = RouteLookup(Table, Ip(10, 1, 1, 1));
  ASSERT_NE(Held, nullptr);
  // One reference belongs to the table and one to the caller; the decision below is likewise
  // shared between cache and caller.
  EXPECT_EQ(Held->RefCnt, 2);
  RouteCacheEntry *Decision = RouteForPair(Table, Ip(10, 1, 1, 1), Source);
  ASSERT_NE(Decision, nullptr);
  EXPECT_EQ(Decision->RefCnt, 2);

  // Deleting the route also drops the decision based on it from the cache. Both objects lose the
  // table's reference but stay readable through the caller's.
  ASSERT_EQ(RouteDelete(Table, Ip(10, 0, 0, 0), Mask(8), GatewayA), EFI_SUCCESS);
  EXPECT_EQ(Held->RefCnt, 1);
  EXPECT_EQ(Held->NextHop, GatewayA);
  EXPECT_EQ(Decision->RefCnt, 1);
  EXPECT_EQ(Decision->NextHop, GatewayA);
  // The last references, so the entries can be freed from here on.
  RouteEntryRelease(Held);
  RouteCacheEntryRelease(Decision);
}

TEST_F(RouteTest, ExhaustedMemoryLeavesTablesUnchanged) {
  RouteTable *Table = NewTable({{Ip(10, 0, 0, 0), Mask(8), GatewayA}});
  // The next allocation fails, here the one for the new route. The table must not count or find a
  // route that was never stored.
  Platform().FailAllocation(1);
  EXPECT_EQ(RouteAdd(Table, Ip(172, 16, 0, 0), Mask(12), GatewayB), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Table->RouteCount, 1u);
  EXPECT_EQ(LookupHop(Table, Ip(172, 16, 0, 1)), std::nullopt);

  // This time the decision can't be allocated: the route exists, but the pair gets no answer and
  // nothing is cached. The retry below succeeds because the fault is used up.
  Platform().FailAllocation(1);
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 1, 1)), std::nullopt);
  EXPECT_FALSE(Cached(Table, Ip(10, 1, 1, 1)));
  EXPECT_EQ(NextHop(Table, Ip(10, 1, 1, 1)), GatewayA);

  Platform().FailAllocation(1);
  EXPECT_EQ(RouteTableCreate(), nullptr);
  // Leaves no allocation fault armed for TearDown.
  Platform().ClearAllocationFaults();
}

// ---- Export -----------------------------------------------------------------------------------

struct ExportedRoute {
  const char *Subnet;
  const char *Mask;
  const char *Gateway;
};

// Addr[0] is the leading octet, so comparing dotted text also checks that the export turned the
// integer addresses into the right byte order.
std::string Dotted(const EFI_IPv4_ADDRESS &Address) {
  return std::to_string(Address.Addr[0]) + "." + std::to_string(Address.Addr[1]) + "." +
         std::to_string(Address.Addr[2]) + "." + std::to_string(Address.Addr[3]);
}

TEST_F(RouteTest, ExportListsTheChainInLookupOrder) {
  RouteTable *Default = NewTable({{Ip(10, 0, 0, 0), Mask(8), GatewayA},
                                  {Ip(192, 0, 2, 0), Mask(24), 0},
                                  {0, 0, GatewayA}});
  // Value-initialised, so the exported array starts as null with a count of 0 and the first export
  // has nothing to replace.
  Ip4Instance Instance{};
  Instance.InstanceRouteTable = ChainedTable(Default);
  ASSERT_EQ(RouteAdd(Instance.InstanceRouteTable, Ip(10, 7, 7, 7), Mask(8), GatewayB),
            EFI_SUCCESS);
  ASSERT_EQ(RouteAdd(Instance.InstanceRouteTable, Ip(198, 51, 100, 0), Mask(24), GatewayB),
            EFI_SUCCESS);

  ASSERT_EQ(RouteTableExport(&Instance), EFI_SUCCESS);
  const std::vector<ExportedRoute> Expected = {
      {"198.51.100.0", "255.255.255.0", "192.0.2.11"},  // /24: the instance's own first
      {"192.0.2.0", "255.255.255.0", "0.0.0.0"},
      {"10.0.0.0", "255.0.0.0", "192.0.2.11"},          // host bits cleared
      {"10.0.0.0", "255.0.0.0", "192.0.2.10"},
      {"0.0.0.0", "0.0.0.0", "192.0.2.10"}};
  ASSERT_EQ(Instance.EfiRouteCount, Expected.size());
  for (size_t Index = 0; Index < Expected.size(); ++Index) {
    const EFI_IP4_ROUTE_TABLE &Got = Instance.EfiRouteTable[Index];
    EXPECT_EQ(Dotted(Got.SubnetAddress), Expected[Index].Subnet) << Index;
    EXPECT_EQ(Dotted(Got.SubnetMask), Expected[Index].Mask) << Index;
    EXPECT_EQ(Dotted(Got.GatewayAddress), Expected[Index].Gateway) << Index;
  }

  // A second export replaces the array; memory exhaustion leaves none.
  ASSERT_EQ(RouteTableExport(&Instance), EFI_SUCCESS);
  // The failed export must clear pointer and count together, or a reader could follow an array
  // that is gone. It also leaves no array to free at the end of the test.
  Platform().FailAllocation(1);
  EXPECT_EQ(RouteTableExport(&Instance), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Instance.EfiRouteTable, nullptr);
  EXPECT_EQ(Instance.EfiRouteCount, 0u);
}

// No routes is a success, not an error: the caller sees a null array with a count of 0.
TEST_F(RouteTest, ExportOfAnEmptyChainYieldsNoArray) {
  Ip4Instance Instance{};
  Instance.InstanceRouteTable = ChainedTable(NewTable());
  ASSERT_EQ(RouteTableExport(&Instance), EFI_SUCCESS);
  EXPECT_EQ(Instance.EfiRouteTable, nullptr);
  EXPECT_EQ(Instance.EfiRouteCount, 0u);
}

// ---- Identification seed ----------------------------------------------------------------------------

// The seed whose product (Seed * 1103515245 + 12345, mod 2^32) is Product.
UINT32 SeedForProduct(UINT32 Product) {
  // An odd number is its own inverse modulo 8, so the start has 3 correct bits. Each step doubles
  // them: 6, 12, 24, 48, which passes 32 after four steps, and a fifth changes nothing. Unsigned
  // wraparound supplies the modulus.
  UINT32 Inverse = 0x41C64E6Du;  // Newton's iteration for the inverse modulo 2^32
  for (int Step = 0; Step < 5; ++Step) Inverse *= 2u - 0x41C64E6Du * Inverse;
  // Undoes the formula in reverse order, the addition first and then the multiplication.
  return (Product - 12345u) * Inverse;
}

TEST(Ip4Identification, SeedFormula) {
  struct Case {
    UINT32 Seed;
    UINT16 Expected;
  };
  // Seed 0 leaves 12345, which is 0x3039. Seed 1 gives 0x41C67EA6, whose low half is 0x7EA6. The
  // product 0xFFFFFFFF separates the modulus from plain truncation: it becomes 0, where the low
  // half alone would be 0xFFFF. One less is below the modulus and keeps its low half, 0xFFFE.
  const Case Cases[] = {
      {0, 0x3039},
      {1, 0x7EA6},
      {SeedForProduct(0xFFFFFFFFu), 0},  // 0xFFFFFFFF is taken mod 4294967295
      {SeedForProduct(0xFFFFFFFEu), 0xFFFE},
      {SeedForProduct(0x12345678u), 0x5678},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Ip4IdentificationFromSeed(C.Seed), C.Expected) << "seed " << C.Seed;
  }
}

}  // namespace
