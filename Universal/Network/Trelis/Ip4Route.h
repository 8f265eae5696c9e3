// Route tables and the route cache.
//
// A RouteTable holds the routes of one scope (the service's default address, or one instance)
// in 33 lists indexed by prefix length, and a cache of routing decisions for (destination,
// source) pairs in 31 buckets. An instance table that uses the default address chains to the
// service's default table through NextTable. All addresses and masks are host order.
//
// There is no lock: every caller runs at TPL_CALLBACK.
#pragma once

#include "Ip4Common.h"

// Buckets of the route cache; the bucket of a pair is (destination XOR source) modulo this.
inline constexpr UINT32 IP4_ROUTE_CACHE_HASH = 31;
// A bucket keeps at most this many entries after each insertion.
inline constexpr UINT32 IP4_ROUTE_CACHE_MAX = 63;

// RouteEntry.Flags
enum RouteFlag : UINT32 {
  DirectRoute = BIT0,  // NextHop is 0: the destination is on the link
};

// One route. RefCnt counts the table's own reference (1 at creation) plus one per RouteLookup
// result not yet released; the entry is freed when it drops to 0.
struct RouteEntry {
  LIST_ENTRY Link;      // in one of the table's RouteLists
  INTN RefCnt;
  UINT32 Destination;   // as the caller passed it; host bits are kept
  UINT32 Netmask;
  UINT32 NextHop;       // 0: on-link
  UINT32 Flags;         // RouteFlag
};

// One routing decision. RefCnt counts the bucket's reference (1 at creation) plus one per cache
// hit not yet released. RouteTag identifies the RouteEntry the decision came from; it is only
// compared, never dereferenced, and holds no reference.
struct RouteCacheEntry {
  LIST_ENTRY Link;      // in one of the table's CacheBuckets
  INTN RefCnt;
  UINT32 Destination;
  UINT32 Source;
  UINT32 NextHop;       // the destination itself for a direct route
  UINTN RouteTag;
};

// RefCnt counts the owner's reference (1 at creation) plus one per instance table chaining to
// this one. RouteCount is the number of routes in this table's own lists.
struct RouteTable {
  INTN RefCnt;
  UINT32 RouteCount;
  LIST_ENTRY RouteLists[IP4_MASK_NUM];  // [n]: routes whose mask has prefix length n
  RouteTable *NextTable;                // consulted after this one, or null
  LIST_ENTRY CacheBuckets[IP4_ROUTE_CACHE_HASH];
};

// RouteTableCreate: an empty table (RefCnt 1, no NextTable). Null when memory is exhausted.
// The caller owns the reference and drops it with RouteTableRelease.
RouteTable *RouteTableCreate();

// RouteTableRelease: drops one reference (null is ignored); the last one frees every route and
// cache entry of the table and the table itself. NextTable is not touched: an instance releases
// its chained table itself.
VOID RouteTableRelease(RouteTable *Table);

// RouteEntryRelease / RouteCacheEntryRelease: drop one reference of an entry obtained from
// RouteLookup / RouteCacheFind / RouteForPair (null is ignored); the last one frees it.
VOID RouteEntryRelease(RouteEntry *Entry);
VOID RouteCacheEntryRelease(RouteCacheEntry *Entry);

// RouteAdd: adds the route (Destination, Netmask, NextHop) at the head of its prefix list.
// EFI_SUCCESS; EFI_ACCESS_DENIED when the list holds a route with the same masked destination
// and next hop; EFI_INVALID_PARAMETER for a null Table or a non-contiguous Netmask;
// EFI_OUT_OF_RESOURCES. The table is unchanged on every error. The cache is not touched.
EFI_STATUS RouteAdd(RouteTable *Table, UINT32 Destination, UINT32 Netmask, UINT32 NextHop);

// RouteDelete: removes the first route of the prefix list with this masked destination and next
// hop, and the decisions this table cached from it (caches of chaining tables are left alone).
// EFI_SUCCESS; EFI_NOT_FOUND; EFI_INVALID_PARAMETER for a null Table or a non-contiguous Netmask.
EFI_STATUS RouteDelete(RouteTable *Table, UINT32 Destination, UINT32 Netmask, UINT32 NextHop);

// RouteLookup: the longest-prefix route for Destination along the chain (at equal length this
// table before its NextTable, newer routes before older), with one reference added for the
// caller (release with RouteEntryRelease), or null.
RouteEntry *RouteLookup(RouteTable *Table, UINT32 Destination);

// RouteCacheFind: the decision this table cached for the pair, with one reference added for the
// caller, or null. Does not reorder the bucket.
RouteCacheEntry *RouteCacheFind(RouteTable *Table, UINT32 Destination, UINT32 Source);

// RouteForPair: the routing decision for the pair, from the cache (a hit moves the entry to the
// head of its bucket) or from RouteLookup (a new entry at the head; entries beyond
// IP4_ROUTE_CACHE_MAX are evicted). One reference is added for the caller (release with
// RouteCacheEntryRelease). Null when no route matches or memory is exhausted.
RouteCacheEntry *RouteForPair(RouteTable *Table, UINT32 Destination, UINT32 Source);

// RouteCachePurge: unlinks and releases every cache entry of this table whose RouteTag equals
// Tag.
VOID RouteCachePurge(RouteTable *Table, UINTN Tag);

// RouteTableExport: rebuilds Instance's EfiRouteTable array (network order) from its table and
// the chained table, in lookup order. The previous array is freed first. EFI_SUCCESS (a count of
// 0 leaves no array), EFI_OUT_OF_RESOURCES (no array, count 0), EFI_INVALID_PARAMETER for a null
// Instance. The instance owns the array until the next export or its clean-up.
EFI_STATUS RouteTableExport(Ip4Instance *Instance);
