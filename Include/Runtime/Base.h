// Base definitions of the runtime library: intrusive lists, container-of, signatures, bit and
// size constants, byte swapping and debug-only assertions.
#pragma once

#include "Uefi/UefiBaseType.h"

// Debug-only checks (ASSERT, the signature check of CR). Off in the standard build.
#ifndef FW_DEBUG_ASSERT
#define FW_DEBUG_ASSERT 0
#endif

// ---- Intrusive doubly linked list -----------------------------------------------------------
// A circular list: the head is a LIST_ENTRY that is not part of any record; an empty list's
// head points at itself both ways. A head and an entry share this two-pointer layout. The list
// owns nothing: records embed their link and whoever removes a record releases it.
struct LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 16 && offsetof(LIST_ENTRY, BackLink) == 8);

// Makes Head an empty list. Returns Head.
LIST_ENTRY *InitializeListHead(LIST_ENTRY *Head);
// Links Entry right after Head (first position). Entry must not be on a list. Returns Head.
LIST_ENTRY *InsertHeadList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
// Links Entry right before Head (last position). Entry must not be on a list. Returns Head.
LIST_ENTRY *InsertTailList(LIST_ENTRY *Head, LIST_ENTRY *Entry);
// Unlinks Entry from its list and returns the link that followed it. Entry's own links are
// left pointing at its former neighbours; Entry must not be the head.
LIST_ENTRY *RemoveEntryList(const LIST_ENTRY *Entry);
// TRUE when Head has no entries.
BOOLEAN IsListEmpty(const LIST_ENTRY *Head);
// TRUE when Node is Head itself (the walk has come round).
BOOLEAN IsNull(const LIST_ENTRY *Head, const LIST_ENTRY *Node);
// TRUE when Node is the last entry of Head's list (not the head).
BOOLEAN IsNodeAtEnd(const LIST_ENTRY *Head, const LIST_ENTRY *Node);
// First entry of the list, or Head itself when empty.
LIST_ENTRY *GetFirstNode(const LIST_ENTRY *Head);
// Entry after Node (Head when Node is the last one).
LIST_ENTRY *GetNextNode(const LIST_ENTRY *Head, const LIST_ENTRY *Node);
// Entry before Node (Head when Node is the first one).
LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *Head, const LIST_ENTRY *Node);

// Walks every entry of Head. Entry must not be removed inside the loop.
#define LIST_FOR_EACH(Entry, Head) \
  for ((Entry) = (Head)->ForwardLink; (Entry) != (Head); (Entry) = (Entry)->ForwardLink)

// Walks every entry of Head; Entry may be removed (and released) inside the loop because the
// successor is fetched into Next before the body runs.
#define LIST_FOR_EACH_SAFE(Entry, Next, Head)                                   \
  for ((Entry) = (Head)->ForwardLink, (Next) = (Entry)->ForwardLink; (Entry) != (Head); \
       (Entry) = (Next), (Next) = (Entry)->ForwardLink)

// ---- Container-of --------------------------------------------------------------------------
// The record of type TYPE whose member Field is at Record; constant time. Integer arithmetic
// keeps a null Record from tripping the pointer-overflow checks of the host build.
#define BASE_CR(Record, TYPE, Field) \
  ((TYPE *)((UINTN)(const volatile void *)(Record) - offsetof(TYPE, Field)))

#if FW_DEBUG_ASSERT
template <typename T>
inline T *CrSignatureCheck(T *Rec, UINT64 Signature) {
  if (Rec->Signature != Signature) __builtin_trap();
  return Rec;
}
#define CR(Record, TYPE, Field, TestSignature) \
  CrSignatureCheck(BASE_CR(Record, TYPE, Field), (TestSignature))
#else
// Same as BASE_CR; the record's Signature member is checked only in debug builds.
#define CR(Record, TYPE, Field, TestSignature) BASE_CR(Record, TYPE, Field)
#endif

// ---- Signatures ----------------------------------------------------------------------------
// First character in the lowest byte.
#define SIGNATURE_16(A, B) ((UINT16)((UINT8)(A) | ((UINT16)(UINT8)(B) << 8)))
#define SIGNATURE_32(A, B, C, D) \
  ((UINT32)(SIGNATURE_16(A, B) | ((UINT32)SIGNATURE_16(C, D) << 16)))
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  ((UINT64)SIGNATURE_32(A, B, C, D) | ((UINT64)SIGNATURE_32(E, F, G, H) << 32))

// ---- Small helpers -------------------------------------------------------------------------
// MIN/MAX evaluate their arguments twice.
#define MIN(A, B) (((A) < (B)) ? (A) : (B))
#define MAX(A, B) (((A) > (B)) ? (A) : (B))
// Value rounded up to a multiple of Align (a power of two).
#define ALIGN_VALUE(Value, Align) ((Value) + (((Align) - (Value)) & ((Align)-1)))
#define ALIGN_POINTER(Pointer, Align) ((VOID *)ALIGN_VALUE((UINTN)(Pointer), (Align)))
#define IS_ALIGNED(Value, Align) (((Value) & ((Align)-1)) == 0)
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))

#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFFu)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFull)
#define MAX_UINTN ((UINTN)0xFFFFFFFFFFFFFFFFull)
#define MAX_INT32 ((INT32)0x7FFFFFFF)
#define MAX_INT64 ((INT64)0x7FFFFFFFFFFFFFFFll)
#define MAX_INTN ((INTN)0x7FFFFFFFFFFFFFFFll)
#define MAX_ADDRESS MAX_UINTN

constexpr UINT16 SwapBytes16(UINT16 Value) { return (UINT16)((Value << 8) | (Value >> 8)); }
constexpr UINT32 SwapBytes32(UINT32 Value) {
  return ((Value & 0x000000FFu) << 24) | ((Value & 0x0000FF00u) << 8) |
         ((Value & 0x00FF0000u) >> 8) | ((Value & 0xFF000000u) >> 24);
}
constexpr UINT64 SwapBytes64(UINT64 Value) {
  return ((UINT64)SwapBytes32((UINT32)Value) << 32) | SwapBytes32((UINT32)(Value >> 32));
}

// ---- Assertions ----------------------------------------------------------------------------
// Reports a failed assertion on the debug output and stops the processor (debug builds only).
[[noreturn]] void DebugAssert(const CHAR8 *FileName, UINTN LineNumber, const CHAR8 *Description);

#if FW_DEBUG_ASSERT
#define ASSERT(Expression) \
  ((Expression) ? (void)0 : DebugAssert(__FILE__, __LINE__, #Expression))
#else
// Compiled out: the expression is not evaluated, but its operands count as used.
#define ASSERT(Expression) ((void)sizeof((Expression) ? 1 : 0))
#endif

// ---- Bits and sizes ------------------------------------------------------------------------
#define BIT0 0x00000001u
#define BIT1 0x00000002u
#define BIT2 0x00000004u
#define BIT3 0x00000008u
#define BIT4 0x00000010u
#define BIT5 0x00000020u
#define BIT6 0x00000040u
#define BIT7 0x00000080u
#define BIT8 0x00000100u
#define BIT9 0x00000200u
#define BIT10 0x00000400u
#define BIT11 0x00000800u
#define BIT12 0x00001000u
#define BIT13 0x00002000u
#define BIT14 0x00004000u
#define BIT15 0x00008000u
#define BIT16 0x00010000u
#define BIT17 0x00020000u
#define BIT18 0x00040000u
#define BIT19 0x00080000u
#define BIT20 0x00100000u
#define BIT21 0x00200000u
#define BIT22 0x00400000u
#define BIT23 0x00800000u
#define BIT24 0x01000000u
#define BIT25 0x02000000u
#define BIT26 0x04000000u
#define BIT27 0x08000000u
#define BIT28 0x10000000u
#define BIT29 0x20000000u
#define BIT30 0x40000000u
#define BIT31 0x80000000u

#define SIZE_1KB 0x00000400u
#define SIZE_2KB 0x00000800u
#define SIZE_4KB 0x00001000u
#define SIZE_8KB 0x00002000u
#define SIZE_16KB 0x00004000u
#define SIZE_32KB 0x00008000u
#define SIZE_64KB 0x00010000u
#define SIZE_1MB 0x00100000u
#define SIZE_2MB 0x00200000u
#define SIZE_4MB 0x00400000u
#define SIZE_16MB 0x01000000u
#define SIZE_32MB 0x02000000u
#define SIZE_64MB 0x04000000u
#define SIZE_128MB 0x08000000u
#define SIZE_256MB 0x10000000u
#define SIZE_512MB 0x20000000u
#define SIZE_1GB 0x40000000u
#define SIZE_4GB 0x0000000100000000ull
#define BASE_1MB 0x00100000ull
#define BASE_4GB 0x0000000100000000ull
