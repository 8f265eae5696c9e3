// Route tables: longest-prefix lookup along a chain of at most two tables, and the per-table
// cache of (destination, source) decisions with move-to-front and a bounded bucket.
#include "Ip4Route.h"

#include "Ip4Impl.h"

namespace {

UINT32 RouteCacheBucket(UINT32 Destination, UINT32 Source) {
  return (Destination ^ Source) % IP4_ROUTE_CACHE_HASH;
}

RouteEntry *RouteEntryCreate(UINT32 Destination, UINT32 Netmask, UINT32 NextHop) {
  auto *Entry = static_cast<RouteEntry *>(AllocatePool(sizeof(RouteEntry)));
  if (Entry == nullptr) return nullptr;
  InitializeListHead(&Entry->Link);
  Entry->RefCnt = 1;
  Entry->Destination = Destination;
  Entry->Netmask = Netmask;
  Entry->NextHop = NextHop;
  Entry->Flags = (NextHop == 0) ? DirectRoute : 0;
  return Entry;
}

RouteCacheEntry *RouteCacheEntryCreate(UINT32 Destination, UINT32 Source, UINT32 NextHop,
                                       UINTN Tag) {
  auto *Entry = static_cast<RouteCacheEntry *>(AllocatePool(sizeof(RouteCacheEntry)));
  if (Entry == nullptr) return nullptr;
  InitializeListHead(&Entry->Link);
  Entry->RefCnt = 1;
  Entry->Destination = Destination;
  Entry->Source = Source;
  Entry->NextHop = NextHop;
  Entry->RouteTag = Tag;
  return Entry;
}

// The first entry of List whose masked destination and next hop match.
RouteEntry *RouteFindExact(LIST_ENTRY *List, UINT32 Destination, UINT32 Netmask,
                           UINT32 NextHop) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, List) {
    RouteEntry *Entry = BASE_CR(Link, RouteEntry, Link);
    if (((Destination ^ Entry->Destination) & Netmask) == 0 && Entry->NextHop == NextHop) {
      return Entry;
    }
  }
  return nullptr;
}

RouteCacheEntry *RouteCacheSearch(RouteTable *Table, UINT32 Destination, UINT32 Source) {
  LIST_ENTRY *Bucket = &Table->CacheBuckets[RouteCacheBucket(Destination, Source)];
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, Bucket) {
    RouteCacheEntry *Entry = BASE_CR(Link, RouteCacheEntry, Link);
    // Different pairs can fall into one bucket, so both addresses are compared.
    if (Entry->Destination == Destination && Entry->Source == Source) return Entry;
  }
  return nullptr;
}

// Keeps the first IP4_ROUTE_CACHE_MAX entries of Bucket and releases the rest.
VOID RouteCacheTrim(LIST_ENTRY *Bucket) {
  UINT32 Count = 0;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  // The release may free the entry that contains Link, so the successor has to be fetched
  // beforehand.
  LIST_FOR_EACH_SAFE(Link, Next, Bucket) {
    // Entries 1 to 63 stay and the 64th onwards go. RouteForPair moves hits to the head, so the
    // tail holds the pairs it has gone longest without using.
    if (++Count <= IP4_ROUTE_CACHE_MAX) continue;
    RemoveEntryList(Link);
    RouteCacheEntryRelease(BASE_CR(Link, RouteCacheEntry, Link));
  }
}

// Number of the routes of Table and its NextTable.
UINT32 RouteChainCount(const RouteTable *Table) {
  if (Table == nullptr) return 0;
  UINT32 Count = Table->RouteCount;
  if (Table->NextTable != nullptr) Count += Table->NextTable->RouteCount;
  return Count;
}

}  // namespace

RouteTable *RouteTableCreate() {
  auto *Table = static_cast<RouteTable *>(AllocatePool(sizeof(RouteTable)));
  if (Table == nullptr) return nullptr;
  Table->RefCnt = 1;
  Table->RouteCount = 0;
  for (LIST_ENTRY &List : Table->RouteLists) InitializeListHead(&List);
  Table->NextTable = nullptr;
  for (LIST_ENTRY &Bucket : Table->CacheBuckets) InitializeListHead(&Bucket);
  return Table;
}

VOID RouteTableRelease(RouteTable *Table) {
  if (Table == nullptr) return;
  ASSERT(Table->RefCnt > 0);
  if (--Table->RefCnt > 0) return;
  for (LIST_ENTRY &List : Table->RouteLists) {
    while (!IsListEmpty(&List)) {
      LIST_ENTRY *Link = NetListTakeFirst(&List);
      // This drops only the table's own reference. An entry that a caller still holds outlives the
      // table until that caller releases it.
      RouteEntryRelease(BASE_CR(Link, RouteEntry, Link));
    }
  }
  for (LIST_ENTRY &Bucket : Table->CacheBuckets) {
    while (!IsListEmpty(&Bucket)) {
      LIST_ENTRY *Link = NetListTakeFirst(&Bucket);
      RouteCacheEntryRelease(BASE_CR(Link, RouteCacheEntry, Link));
    }
  }
  FreePool(Table);
}

VOID RouteEntryRelease(RouteEntry *Entry) {
  if (Entry == nullptr) return;
  ASSERT(Entry->RefCnt > 0);
  if (--Entry->RefCnt == 0) FreePool(Entry);
}

VOID RouteCacheEntryRelease(RouteCacheEntry *Entry) {
  if (Entry == nullptr) return;
  ASSERT(Entry->RefCnt > 0);
  if (--Entry->RefCnt == 0) FreePool(Entry);
}

EFI_STATUS RouteAdd(RouteTable *Table, UINT32 Destination, UINT32 Netmask, UINT32 NextHop) {
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Length = NetMaskPrefixLength(Netmask);
  // Besides rejecting the mask, this check keeps Length a valid index into RouteLists.
  if (Length > IP4_MASK_MAX) return EFI_INVALID_PARAMETER;
  LIST_ENTRY *List = &Table->RouteLists[Length];
  // Only an equal next hop makes a duplicate. The same subnet through another gateway is accepted,
  // and being inserted at the head it is then found first by RouteLookup.
  if (RouteFindExact(List, Destination, Netmask, NextHop) != nullptr) return EFI_ACCESS_DENIED;
  RouteEntry *Entry = RouteEntryCreate(Destination, Netmask, NextHop);
  if (Entry == nullptr) return EFI_OUT_OF_RESOURCES;
  InsertHeadList(List, &Entry->Link);
  Table->RouteCount++;
  return EFI_SUCCESS;
}

EFI_STATUS RouteDelete(RouteTable *Table, UINT32 Destination, UINT32 Netmask, UINT32 NextHop) {
  if (Table == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Length = NetMaskPrefixLength(Netmask);
  if (Length > IP4_MASK_MAX) return EFI_INVALID_PARAMETER;
  RouteEntry *Entry = RouteFindExact(&Table->RouteLists[Length], Destination, Netmask, NextHop);
  if (Entry == nullptr) return EFI_NOT_FOUND;
  // Cached decisions carry the route's address as their tag. Left behind, they would keep
  // answering RouteForPair for a deleted route, and a later route allocated at the same address
  // would share their tag.
  RouteCachePurge(Table, (UINTN)Entry);
  RemoveEntryList(&Entry->Link);
  Table->RouteCount--;
  RouteEntryRelease(Entry);
  return EFI_SUCCESS;
}

RouteEntry *RouteLookup(RouteTable *Table, UINT32 Destination) {
  // Length is signed so that the loop can end by reaching -1 after the /0 list. Prefix length is
  // the outer loop, so a /24 in NextTable wins over a /16 in Table. A null Table skips the inner
  // loop and yields null.
  for (INTN Length = IP4_MASK_MAX; Length >= 0; --Length) {
    for (RouteTable *T = Table; T != nullptr; T = T->NextTable) {
      LIST_ENTRY *Link;
      LIST_FOR_EACH(Link, &T->RouteLists[Length]) {
        RouteEntry *Entry = BASE_CR(Link, RouteEntry, Link);
        // A route with mask 0 matches every destination, which makes it the default route, reached
        // only after all longer prefixes fail.
        if (((Destination ^ Entry->Destination) & Entry->Netmask) == 0) {
          Entry->RefCnt++;
          return Entry;
        }
      }
    }
  }
  return nullptr;
}

RouteCacheEntry *RouteCacheFind(RouteTable *Table, UINT32 Destination, UINT32 Source) {
  if (Table == nullptr) return nullptr;
  RouteCacheEntry *Entry = RouteCacheSearch(Table, Destination, Source);
  if (Entry != nullptr) Entry->RefCnt++;
  return Entry;
}

RouteCacheEntry *RouteForPair(RouteTable *Table, UINT32 Destination, UINT32 Source) {
  if (Table == nullptr) return nullptr;
  LIST_ENTRY *Bucket = &Table->CacheBuckets[RouteCacheBucket(Destination, Source)];
  RouteCacheEntry *Cached = RouteCacheSearch(Table, Destination, Source);
  if (Cached != nullptr) {
    // The extra reference belongs to the caller. Unlinking and reinserting leaves the bucket's own
    // reference as it was.
    Cached->RefCnt++;
    RemoveEntryList(&Cached->Link);
    InsertHeadList(Bucket, &Cached->Link);
    return Cached;
  }

  RouteEntry *Route = RouteLookup(Table, Destination);
  if (Route == nullptr) return nullptr;
  UINT32 NextHop = (Route->Flags & DirectRoute) ? Destination : Route->NextHop;
  // The tag is taken as a plain number, so the reference from RouteLookup can be dropped at once.
  UINTN Tag = (UINTN)Route;
  RouteEntryRelease(Route);

  RouteCacheEntry *Entry = RouteCacheEntryCreate(Destination, Source, NextHop, Tag);
  if (Entry == nullptr) return nullptr;
  InsertHeadList(Bucket, &Entry->Link);
  // The count is now 2, one for the bucket and one for the caller. The new entry sits at the head,
  // so the trim below counts it first and cannot evict it.
  Entry->RefCnt++;
  RouteCacheTrim(Bucket);
  return Entry;
}

VOID RouteCachePurge(RouteTable *Table, UINTN Tag) {
  if (Table == nullptr) return;
  // The tag plays no part in choosing a bucket, so decisions from one route can be spread over all
  // of them.
  for (LIST_ENTRY &Bucket : Table->CacheBuckets) {
    LIST_ENTRY *Link;
    LIST_ENTRY *Next;
    LIST_FOR_EACH_SAFE(Link, Next, &Bucket) {
      RouteCacheEntry *Entry = BASE_CR(Link, RouteCacheEntry, Link);
      if (Entry->RouteTag != Tag) continue;
      RemoveEntryList(Link);
      RouteCacheEntryRelease(Entry);
    }
  }
}

EFI_STATUS RouteTableExport(Ip4Instance *Instance) {
  if (Instance == nullptr) return EFI_INVALID_PARAMETER;
  if (Instance->EfiRouteTable != nullptr) FreePool(Instance->EfiRouteTable);
  // Pointer and count are cleared before anything below can return, so an empty table or a failed
  // allocation leaves no reference to the freed array.
  Instance->EfiRouteTable = nullptr;
  Instance->EfiRouteCount = 0;

  RouteTable *Table = Instance->InstanceRouteTable;
  UINT32 Count = RouteChainCount(Table);
  if (Count == 0) return EFI_SUCCESS;
  auto *Array = static_cast<EFI_IP4_ROUTE_TABLE *>(
      AllocatePool((UINTN)Count * sizeof(EFI_IP4_ROUTE_TABLE)));
  if (Array == nullptr) return EFI_OUT_OF_RESOURCES;

  UINT32 Index = 0;
  for (INTN Length = IP4_MASK_MAX; Length >= 0; --Length) {
    for (RouteTable *T = Table; T != nullptr; T = T->NextTable) {
      LIST_ENTRY *Link;
      LIST_FOR_EACH(Link, &T->RouteLists[Length]) {
        RouteEntry *Entry = BASE_CR(Link, RouteEntry, Link);
        // Count bounds the writes to the array's size; the break leaves only the current list.
        if (Index >= Count) break;
        Array[Index].SubnetAddress = Ip4AddressFromHost(Entry->Destination & Entry->Netmask);
        Array[Index].SubnetMask = Ip4AddressFromHost(Entry->Netmask);
        Array[Index].GatewayAddress = Ip4AddressFromHost(Entry->NextHop);
        ++Index;
      }
    }
  }
  Instance->EfiRouteTable = Array;
  Instance->EfiRouteCount = Count;
  return EFI_SUCCESS;
}
