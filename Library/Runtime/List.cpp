// Intrusive circular doubly linked list.
#include "Runtime/Base.h"

// Links entries embedded in callers' structures into a ring closed by a head node, with no
// allocation. InitializeListHead must run first, since the inserts follow the head's links.
LIST_ENTRY *InitializeListHead(LIST_ENTRY *Head) {
  Head->ForwardLink = Head;
  Head->BackLink = Head;
  return Head;
}

LIST_ENTRY *InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  // Entry takes its links before Head's change, or the old first node would be lost. In an empty
  // list that node is Head itself, so both of Head's links end at Entry.
  Entry->ForwardLink = Head->ForwardLink;
  Entry->BackLink = Head;
  Entry->ForwardLink->BackLink = Entry;
  Head->ForwardLink = Entry;
  return Head;
}

LIST_ENTRY *InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry) {
  Entry->ForwardLink = Head;
  Entry->BackLink = Head->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  Head->BackLink = Entry;
  return Head;
}

// Returns the follower, which is Head when the last node goes. Entry's own links stay as they
// were.
LIST_ENTRY *RemoveEntryList(const LIST_ENTRY *Entry) {
  ASSERT(!IsListEmpty(Entry));
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

BOOLEAN IsListEmpty(const LIST_ENTRY *Head) { return Head->ForwardLink == Head ? TRUE : FALSE; }

// Tests for having come round to Head, not for a null pointer; this is what ends a walk.
BOOLEAN IsNull(const LIST_ENTRY *Head, const LIST_ENTRY *Node) {
  return Head == Node ? TRUE : FALSE;
}

BOOLEAN IsNodeAtEnd(const LIST_ENTRY *Head, const LIST_ENTRY *Node) {
  return (!IsNull(Head, Node) && Head->BackLink == Node) ? TRUE : FALSE;
}

LIST_ENTRY *GetFirstNode(const LIST_ENTRY *Head) { return Head->ForwardLink; }

LIST_ENTRY *GetNextNode(const LIST_ENTRY *Head, const LIST_ENTRY *Node) {
  (void)Head;
  return Node->ForwardLink;
}

LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *Head, const LIST_ENTRY *Node) {
  (void)Head;
  return Node->BackLink;
}
