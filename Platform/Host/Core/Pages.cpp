// Pages over the simulated RAM, the memory map and ExitBootServices.
//
// RAM is one region mapped at its physical address, so an EFI_PHYSICAL_ADDRESS from
// AllocatePages is directly a pointer. AllocateAnyPages takes the highest free fit below 4 GiB
// (then above), top-down as firmware does; AllocateMaxAddress the highest fit ending at or
// below the bound; AllocateAddress exactly the range asked for. FreePages may free any run
// of allocated pages, also part of an allocation (the rest keeps its owner and type).
#include <algorithm>
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// Exclusive bound: a range may end exactly here, its last byte being 0xFFFFFFFF.
constexpr uint64_t Below4G = 0x100000000ull;

struct Span {
  uint64_t Start;
  uint64_t End;  // exclusive
};

uint64_t RamEnd() { return Ctx().Options.RamBase + Ctx().Options.RamSize; }

// Walks the gaps between allocations. This relies on Pages being ordered by start address and its
// ranges not overlapping. With RAM at 0x100000-0x200000 and 16 pages allocated at 0x180000, the
// spans are 0x100000-0x180000 and 0x190000-0x200000.
std::vector<Span> FreeSpans() {
  std::vector<Span> Spans;
  uint64_t Cursor = Ctx().Options.RamBase;
  for (const auto &[Start, Range] : Ctx().Pages) {
    if (Start > Cursor) Spans.push_back({Cursor, Start});
    Cursor = Start + Range.Pages * EFI_PAGE_SIZE;
  }
  if (Cursor < RamEnd()) Spans.push_back({Cursor, RamEnd()});
  return Spans;
}

// Highest free fit of Size bytes that ends at or below Limit; 0 if none.
uint64_t TopDownFit(uint64_t Size, uint64_t Limit) {
  // Spans come in ascending order, so the reverse walk meets the highest first. For a span
  // 0x100000-0x200000, Limit 0x180000 and Size 0x2000 the result is 0x17E000. Zero can mean "none"
  // because MapRam refuses a RamBase of 0. Limit must be page aligned, or the result is not.
  std::vector<Span> Spans = FreeSpans();
  for (auto It = Spans.rbegin(); It != Spans.rend(); ++It) {
    uint64_t End = std::min(It->End, Limit);
    if (End > It->Start && End - It->Start >= Size) return End - Size;
  }
  return 0;
}

bool RangeFree(uint64_t Start, uint64_t Size) {
  // The last test catches a sum that wraps past 64 bits and would otherwise look like a low end
  // address.
  if (Start < Ctx().Options.RamBase || Start + Size > RamEnd() || Start + Size < Start)
    return false;
  // Allocations separate the spans, so a range that is wholly free must fit inside a single one.
  for (const Span &S : FreeSpans())
    if (Start >= S.Start && Start + Size <= S.End) return true;
  return false;
}

uint64_t Attributes(uint32_t Type) {
  uint64_t A = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
  if (Type == EfiRuntimeServicesCode || Type == EfiRuntimeServicesData) A |= EFI_MEMORY_RUNTIME;
  return A;
}

void AddDescriptor(std::vector<EFI_MEMORY_DESCRIPTOR> &Map, uint32_t Type, uint64_t Start,
                   uint64_t Pages) {
  if (!Map.empty()) {
    EFI_MEMORY_DESCRIPTOR &Last = Map.back();
    // Neighbours of equal type merge, so one descriptor may cover several allocations and their
    // count cannot be read from the map. Callers have to add ranges in ascending address order for
    // this to work.
    if (Last.Type == Type && Last.PhysicalStart + Last.NumberOfPages * EFI_PAGE_SIZE == Start) {
      Last.NumberOfPages += Pages;
      return;
    }
  }
  Map.push_back({Type, Start, 0, Pages, Attributes(Type)});
}

// Emits allocated ranges and the gaps between them in address order, so the descriptors cover all
// of RAM without holes. Free gaps appear as EfiConventionalMemory.
std::vector<EFI_MEMORY_DESCRIPTOR> BuildMap() {
  std::vector<EFI_MEMORY_DESCRIPTOR> Map;
  uint64_t Cursor = Ctx().Options.RamBase;
  for (const auto &[Start, Range] : Ctx().Pages) {
    if (Start > Cursor)
      AddDescriptor(Map, EfiConventionalMemory, Cursor, (Start - Cursor) / EFI_PAGE_SIZE);
    AddDescriptor(Map, Range.Type, Start, Range.Pages);
    Cursor = Start + Range.Pages * EFI_PAGE_SIZE;
  }
  if (Cursor < RamEnd())
    AddDescriptor(Map, EfiConventionalMemory, Cursor, (RamEnd() - Cursor) / EFI_PAGE_SIZE);
  return Map;
}

// True when every page of [Start, End) belongs to some allocation.
bool Covered(uint64_t Start, uint64_t End) {
  auto &Pages = Ctx().Pages;
  uint64_t Cursor = Start;
  // upper_bound finds the first range starting after Start; one step back reaches the range that
  // may contain Start.
  auto It = Pages.upper_bound(Start);
  if (It != Pages.begin()) --It;
  for (; It != Pages.end() && Cursor < End; ++It) {
    uint64_t RangeEnd = It->first + It->second.Pages * EFI_PAGE_SIZE;
    if (RangeEnd <= Cursor) continue;
    // A range that begins beyond Cursor leaves a hole. Adjacent allocations instead move Cursor
    // on, so a run may span several of them.
    if (It->first > Cursor) return false;
    Cursor = RangeEnd;
  }
  return Cursor >= End;
}

// Removes [Start, End) from the allocations; the pieces outside stay allocated.
void Carve(uint64_t Start, uint64_t End) {
  auto &Pages = Ctx().Pages;
  auto It = Pages.upper_bound(Start);
  if (It != Pages.begin()) --It;
  while (It != Pages.end() && It->first < End) {
    uint64_t RangeStart = It->first;
    PageRange Range = It->second;
    uint64_t RangeEnd = RangeStart + Range.Pages * EFI_PAGE_SIZE;
    if (RangeEnd <= Start) {
      ++It;
      continue;
    }
    // The old entry must go before Head is inserted, since Head reuses its key and emplace does
    // not replace an existing one. Freeing 0x102000-0x103000 from 8 pages at 0x100000 leaves 2
    // pages at 0x100000 and 5 at 0x103000. Both pieces copy the owner, type and serial.
    It = Pages.erase(It);
    if (RangeStart < Start) {
      PageRange Head = Range;
      Head.Pages = (Start - RangeStart) / EFI_PAGE_SIZE;
      Pages.emplace(RangeStart, Head);
    }
    if (RangeEnd > End) {
      PageRange Tail = Range;
      Tail.Pages = (RangeEnd - End) / EFI_PAGE_SIZE;
      It = Pages.emplace(End, Tail).first;
      ++It;
    }
  }
}

}  // namespace

EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                         EFI_PHYSICAL_ADDRESS *Memory) {
  if (!Memory || uint32_t(Type) >= MaxAllocateType || !ValidAllocationType(MemoryType) || !Pages)
    return EFI_INVALID_PARAMETER;
  if (Type == AllocateAddress && (*Memory & EFI_PAGE_MASK)) return EFI_INVALID_PARAMETER;
  Platform::State &S = Ctx();
  // Asked after the argument checks, so a malformed call gets EFI_INVALID_PARAMETER even when a
  // failure is armed.
  if (InjectFailure()) return EFI_OUT_OF_RESOURCES;
  // Bounding Pages by the RAM size first keeps the multiplication below from overflowing.
  if (Pages > S.Options.RamSize / EFI_PAGE_SIZE)
    return Type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  uint64_t Size = uint64_t(Pages) * EFI_PAGE_SIZE;
  uint64_t Start = 0;
  switch (Type) {
    case AllocateAnyPages:
      if (S.Options.RamBase < Below4G) Start = TopDownFit(Size, std::min(RamEnd(), Below4G));
      if (!Start) Start = TopDownFit(Size, RamEnd());
      break;
    case AllocateMaxAddress: {
      // The bound is the last usable byte, so adding 1 makes it an exclusive end, which is then
      // rounded down: 0x17FFFF gives 0x180000, and 0x180800 gives 0x180000 too. UINT64_MAX is
      // handled apart because adding 1 would wrap to 0.
      uint64_t Limit = *Memory == UINT64_MAX ? RamEnd() : ((*Memory + 1) & ~uint64_t(EFI_PAGE_MASK));
      Start = TopDownFit(Size, std::min(Limit, RamEnd()));
      break;
    }
    default:
      if (!RangeFree(*Memory, Size)) return EFI_NOT_FOUND;
      Start = *Memory;
      break;
  }
  if (!Start) return EFI_OUT_OF_RESOURCES;
  // The running image becomes the owner, and the serial lets OutstandingAllocations report in
  // allocation order.
  S.Pages.emplace(Start, PageRange{Pages, MemoryType, RunningImage(), NextSerial(), false});
  MapChanged();
  *Memory = Start;
  return EFI_SUCCESS;
}

EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & EFI_PAGE_MASK) || !Pages) return EFI_INVALID_PARAMETER;
  uint64_t End = Memory + uint64_t(Pages) * EFI_PAGE_SIZE;
  // The whole range is checked before Carve touches anything, so a run with a hole in it frees
  // nothing.
  if (End <= Memory || !Covered(Memory, End)) {
    char Text[96];
    std::snprintf(Text, sizeof Text, "FreePages(0x%llx, %llu): pages not allocated",
                  static_cast<unsigned long long>(Memory), static_cast<unsigned long long>(Pages));
    Diagnose(Text);
    return EFI_NOT_FOUND;
  }
  Carve(Memory, End);
  MapChanged();
  return EFI_SUCCESS;
}

EFI_STATUS GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                        UINTN *DescriptorSize, uint32_t *DescriptorVersion) {
  if (!MemoryMapSize) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> Map = BuildMap();
  // Sizes and offsets use the stride, so callers must step by the returned DescriptorSize and not
  // by the size of the structure.
  UINTN Needed = Map.size() * MemoryDescriptorStride;
  if (DescriptorSize) *DescriptorSize = MemoryDescriptorStride;
  if (DescriptorVersion) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  // This test precedes the null checks so that a caller can ask for the size with a zero size and
  // no buffer. An AllocatePages call before the second attempt can add descriptors, so callers
  // should leave room for more.
  if (*MemoryMapSize < Needed) {
    *MemoryMapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!MemoryMap || !MapKey) return EFI_INVALID_PARAMETER;
  uint8_t *Out = reinterpret_cast<uint8_t *>(MemoryMap);
  std::memset(Out, 0, Needed);
  for (size_t I = 0; I < Map.size(); ++I)
    std::memcpy(Out + I * MemoryDescriptorStride, &Map[I], sizeof(EFI_MEMORY_DESCRIPTOR));
  *MemoryMapSize = Needed;
  *MapKey = Ctx().MapKey;
  return EFI_SUCCESS;
}

EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  Platform::State &S = Ctx();
  if (!FindImage(ImageHandle)) return EFI_INVALID_PARAMETER;
  // One-shot failure: the flag is cleared first, and the return comes before any event group is
  // signalled, so a retry follows the normal path.
  if (S.FailNextExit) {
    S.FailNextExit = false;
    MapChanged();
    return EFI_INVALID_PARAMETER;
  }
  // Signalled once per platform, even when a stale key makes the caller try again.
  if (!S.BeforeExitSignalled) {
    S.BeforeExitSignalled = true;
    SignalGroup(gEfiEventBeforeExitBootServicesGuid);
  }
  // Compared after the first group has run, because its handlers may allocate or free and so make
  // the caller's key stale. The caller then fetches a new map and retries.
  if (MapKey != S.MapKey) return EFI_INVALID_PARAMETER;
  SignalGroup(gEfiEventExitBootServicesGuid);
  // Set after the exit handlers return, so while they run the platform does not yet count as
  // exited.
  S.Exited = true;
  return EFI_SUCCESS;
}

}  // namespace Core
}  // namespace Host
