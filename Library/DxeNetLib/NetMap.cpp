// The pointer-keyed map with its pool of spare items, and the small list primitives.
#include "Library/NetLib.h"

#include "Runtime/MemoryAllocation.h"

// Keeps key and value pointers in insertion order on the Used list, with unused items on the
// Recycled list so that later adds can take them without allocating. An add moves a spare item to
// the tail of Used, a delete moves it back to the head of Recycled, and Count follows the length
// of Used. Both lists must be initialised before any other call. Keys are compared as pointers and
// may repeat.
VOID NetMapInitialize(NetMap *Map) {
  InitializeListHead(&Map->Used);
  InitializeListHead(&Map->Recycled);
  Map->Count = 0;
}

static VOID NetMapFreeItems(LIST_ENTRY *Head) {
  while (!IsListEmpty(Head)) {
    LIST_ENTRY *Entry = Head->ForwardLink;
    // The link lies inside the item, so it has to leave the list before the item is freed.
    RemoveEntryList(Entry);
    FreePool(BASE_CR(Entry, NetMapItem, Link));
  }
}

VOID NetMapRelease(NetMap *Map) {
  NetMapFreeItems(&Map->Used);
  Map->Count = 0;
  NetMapFreeItems(&Map->Recycled);
}

BOOLEAN NetMapEmpty(const NetMap *Map) { return Map->Count == 0 ? TRUE : FALSE; }

// A spare item, unlinked; the pool is refilled with a batch first when it is empty. Null when
// not even one item could be allocated.
static NetMapItem *NetMapAllocItem(NetMap *Map) {
  if (IsListEmpty(&Map->Recycled)) {
    for (UINTN Index = 0; Index < NET_MAP_BATCH; ++Index) {
      NetMapItem *Item = (NetMapItem *)AllocatePool(sizeof(NetMapItem));
      if (Item == nullptr) break;
      InsertHeadList(&Map->Recycled, &Item->Link);
    }
    // A partial batch is enough; only a pool that is still empty makes the add fail.
    if (IsListEmpty(&Map->Recycled)) return nullptr;
  }
  LIST_ENTRY *Entry = NetListTakeFirst(&Map->Recycled);
  return BASE_CR(Entry, NetMapItem, Link);
}

EFI_STATUS NetMapAddLast(NetMap *Map, VOID *Key, VOID *Value) {
  NetMapItem *Item = NetMapAllocItem(Map);
  if (Item == nullptr) return EFI_OUT_OF_RESOURCES;
  Item->Key = Key;
  Item->Value = Value;
  InsertTailList(&Map->Used, &Item->Link);
  Map->Count++;
  return EFI_SUCCESS;
}

NetMapItem *NetMapLookup(NetMap *Map, VOID *Key) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &Map->Used) {
    NetMapItem *Item = BASE_CR(Entry, NetMapItem, Link);
    // With duplicate keys the earliest added item wins.
    if (Item->Key == Key) return Item;
  }
  return nullptr;
}

VOID *NetMapDelete(NetMap *Map, NetMapItem *Item, VOID **Value) {
  ASSERT(NetItemInMap(Map, Item));
  RemoveEntryList(&Item->Link);
  Map->Count--;
  InsertHeadList(&Map->Recycled, &Item->Link);
  // Recycling rewrites only the link, so the value and key can still be read here.
  if (Value != nullptr) *Value = Item->Value;
  return Item->Key;
}

VOID *NetMapTakeFirst(NetMap *Map, VOID **Value) {
  if (IsListEmpty(&Map->Used)) {
    // A null return can also be a stored null key; NetMapEmpty tells the two apart.
    if (Value != nullptr) *Value = nullptr;
    return nullptr;
  }
  return NetMapDelete(Map, BASE_CR(Map->Used.ForwardLink, NetMapItem, Link), Value);
}

EFI_STATUS NetMapForEach(NetMap *Map, NetMapCallback CallBack, VOID *Arg) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // Next is read before the callback runs, so the callback may delete the current item but not the
  // one after it.
  LIST_FOR_EACH_SAFE(Entry, Next, &Map->Used) {
    EFI_STATUS Status = CallBack(Map, BASE_CR(Entry, NetMapItem, Link), Arg);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

BOOLEAN NetItemInMap(const NetMap *Map, const NetMapItem *Item) {
  for (const LIST_ENTRY *Entry = Map->Used.ForwardLink; Entry != &Map->Used;
       Entry = Entry->ForwardLink) {
    if (Entry == &Item->Link) return TRUE;
  }
  return FALSE;
}

LIST_ENTRY *NetListTakeFirst(LIST_ENTRY *Head) {
  if (IsListEmpty(Head)) return nullptr;
  LIST_ENTRY *First = Head->ForwardLink;
  RemoveEntryList(First);
  return First;
}

VOID NetListInsertAhead(LIST_ENTRY *PostEntry, LIST_ENTRY *NewEntry) {
  // Taking PostEntry as the list head makes its tail the place just before it.
  InsertTailList(PostEntry, NewEntry);
}
