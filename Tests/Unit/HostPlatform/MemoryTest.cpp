// Pool and pages: the memory map, page placement and conflicts, leak reports, fault
// injection and ExitBootServices.
#include <gtest/gtest-spi.h>

#include <sys/mman.h>

#include <cstring>

#include "TestSupport.h"

namespace {

constexpr uint64_t Page = EFI_PAGE_SIZE;

class MemoryTest : public Host::PlatformTest {
 protected:
  struct Descriptor {
    uint32_t Type;
    uint64_t Start;
    uint64_t Pages;
  };

  // Reads the map through the documented protocol: ask for the size, then walk by
  // DescriptorSize.
  std::vector<Descriptor> Map(UINTN *KeyOut = nullptr) {
    EFI_BOOT_SERVICES *Bs = BootServices();
    UINTN Size = 0, Key = 0, DescriptorSize = 0;
    uint32_t Version = 0;
    // A zero size with no buffer makes the service report the space it needs and the descriptor
    // size, and both are used below.
    EXPECT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version),
              EFI_BUFFER_TOO_SMALL);
    // Larger than the 40 bytes of EFI_MEMORY_DESCRIPTOR, so code that steps by sizeof would read
    // wrong entries from the second one on.
    EXPECT_EQ(DescriptorSize, 48u);
    EXPECT_EQ(Size % DescriptorSize, 0u);
    // Leaves room for four more descriptors in case the map grows between the two calls. Size must
    // then be set to the full capacity; the second call lowers it to the bytes really written,
    // which bounds the loop.
    std::vector<uint8_t> Buffer(Size + 4 * DescriptorSize);
    Size = Buffer.size();
    EXPECT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()),
                               &Key, &DescriptorSize, &Version),
              EFI_SUCCESS);
    EXPECT_EQ(Version, EFI_MEMORY_DESCRIPTOR_VERSION);
    std::vector<Descriptor> Out;
    for (UINTN Offset = 0; Offset < Size; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR D;
      std::memcpy(&D, Buffer.data() + Offset, sizeof D);
      Out.push_back({D.Type, D.PhysicalStart, D.NumberOfPages});
    }
    // The key comes from the second call, together with the descriptors returned. It goes stale at
    // the next allocation or free.
    if (KeyOut) *KeyOut = Key;
    return Out;
  }

  // The first address after RAM, so it is an exclusive bound.
  uint64_t RamEnd() { return Platform().RamBase() + Platform().RamSize(); }
};

TEST_F(MemoryTest, TheMapCoversRamInOrderWithAllocationsAndFreeRanges) {
  // Starting 16 pages up leaves a free range below. The any-pages request below takes the top of
  // RAM, so the map has exactly four entries: 16 free pages, 3 loader pages, the free middle and 2
  // runtime pages.
  EFI_PHYSICAL_ADDRESS Where = Platform().RamBase() + 16 * Page;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiLoaderData, 3, &Where), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Runtime = 0;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &Runtime),
            EFI_SUCCESS);
  std::vector<Descriptor> M = Map();
  ASSERT_EQ(M.size(), 4u);
  // Each descriptor must start where the previous one ended, so a gap, an overlap or a wrong order
  // shows up at once. Ending at RamEnd proves that the whole range is covered.
  uint64_t Cursor = Platform().RamBase();
  for (const Descriptor &D : M) {
    EXPECT_EQ(D.Start, Cursor) << "descriptors are sorted and contiguous";
    Cursor += D.Pages * Page;
  }
  EXPECT_EQ(Cursor, RamEnd());
  EXPECT_EQ(M[0].Type, uint32_t(EfiConventionalMemory));
  EXPECT_EQ(M[1].Type, uint32_t(EfiLoaderData));
  EXPECT_EQ(M[1].Start, Where);
  EXPECT_EQ(M[1].Pages, 3u);
  EXPECT_EQ(M[2].Type, uint32_t(EfiConventionalMemory));
  EXPECT_EQ(M[3].Type, uint32_t(EfiRuntimeServicesData));
  EXPECT_EQ(M[3].Start, Runtime);
  ASSERT_EQ(BootServices()->FreePages(Where, 3), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->FreePages(Runtime, 2), EFI_SUCCESS);
  // The free ranges must merge again once both allocations are gone; otherwise several adjacent
  // free descriptors would remain.
  EXPECT_EQ(Map().size(), 1u);
}

TEST_F(MemoryTest, PagesAreUsableAtTheirPhysicalAddress) {
  EFI_PHYSICAL_ADDRESS Address = 0;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Address),
            EFI_SUCCESS);
  EXPECT_EQ(Address + 2 * Page, RamEnd()) << "any-pages allocations come from the top";
  // The physical address is used directly as a pointer, with no translation. Writing both pages to
  // the last byte shows that the entire allocation is mapped and writable.
  uint8_t *Bytes = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(Address));
  std::memset(Bytes, 0x5A, 2 * Page);
  EXPECT_EQ(Bytes[2 * Page - 1], 0x5A);
  // The limit is inclusive and names the last byte of page 63. The highest four pages that fit are
  // 60 to 63, so the result starts at page 60.
  EFI_PHYSICAL_ADDRESS Bound = Platform().RamBase() + 64 * Page - 1;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 4, &Bound),
            EFI_SUCCESS);
  EXPECT_EQ(Bound, Platform().RamBase() + 60 * Page);
  // A limit just below RAM leaves no page that could satisfy the request, which counts as lack of
  // memory rather than a bad parameter.
  EFI_PHYSICAL_ADDRESS TooLow = Platform().RamBase() - 1;
  EXPECT_EQ(BootServices()->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &TooLow),
            EFI_OUT_OF_RESOURCES);
  BootServices()->FreePages(Address, 2);
  BootServices()->FreePages(Bound, 4);
}

struct AddressCase {
  const char *Name;
  int64_t PageOffset;  // from RamBase + 100 pages, where 10 pages are taken
  UINTN Pages;
  // Bytes added to the page-aligned address.
  uint64_t Misalign;
  EFI_STATUS Expected;
};
void PrintTo(const AddressCase &C, std::ostream *Out) { *Out << C.Name; }

class AllocateAddressCase : public MemoryTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AllocateAddressCase, ConflictsAndBounds) {
  const AddressCase &C = GetParam();
  EFI_PHYSICAL_ADDRESS Taken = Platform().RamBase() + 100 * Page;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiBootServicesData, 10, &Taken),
            EFI_SUCCESS);
  // The signed product lets negative offsets reach below Taken: an offset of -2 gives -8192 bytes,
  // which is page 98.
  EFI_PHYSICAL_ADDRESS Want = Taken + C.PageOffset * int64_t(Page) + C.Misalign;
  // The two huge offsets are markers, not distances. They replace the computed address with the
  // last page of RAM or the page just below it, whatever the RAM size is.
  if (C.PageOffset == 1000000) Want = RamEnd() - Page;
  if (C.PageOffset == -1000000) Want = Platform().RamBase() - Page;
  // AllocatePages takes the address by pointer and may write to it, so the request is kept for
  // comparison.
  EFI_PHYSICAL_ADDRESS Asked = Want;
  EXPECT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiLoaderData, C.Pages, &Want),
            C.Expected) << C.Name;
  if (C.Expected == EFI_SUCCESS) {
    EXPECT_EQ(Want, Asked) << C.Name;
    BootServices()->FreePages(Want, C.Pages);
  }
  BootServices()->FreePages(Taken, 10);
}

// The taken block is pages 100 to 109. OverlapsTheStart asks for 98 to 100 and shares one page,
// while JustBefore asks for 98 and 99 and fits. OverlapsTheEnd asks for 109 and 110, while
// JustAfter starts at 110. Unaligned lies in free memory, so only its 8 stray bytes can cause the
// refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocateAddressCase,
    ::testing::Values(AddressCase{"OverlapsTheStart", -2, 3, 0, EFI_NOT_FOUND},
                      AddressCase{"OverlapsTheEnd", 9, 2, 0, EFI_NOT_FOUND},
                      AddressCase{"Inside", 3, 1, 0, EFI_NOT_FOUND},
                      AddressCase{"Covers", -1, 12, 0, EFI_NOT_FOUND},
                      AddressCase{"JustBefore", -2, 2, 0, EFI_SUCCESS},
                      AddressCase{"JustAfter", 10, 5, 0, EFI_SUCCESS},
                      AddressCase{"RunsPastRam", 1000000, 2, 0, EFI_NOT_FOUND},
                      AddressCase{"BelowRam", -1000000, 1, 0, EFI_NOT_FOUND},
                      AddressCase{"Unaligned", 20, 1, 8, EFI_INVALID_PARAMETER}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(MemoryTest, FreePagesChecksWhatWasAllocated) {
  EFI_PHYSICAL_ADDRESS Base = Platform().RamBase() + 32 * Page;
  ASSERT_EQ(BootServices()->AllocatePages(AllocateAddress, EfiLoaderCode, 8, &Base), EFI_SUCCESS);
  // The block has pages 0 to 7 and this asks for 6 to 9. The whole request is refused and nothing
  // is freed, since the later frees of those pages still succeed.
  EXPECT_EQ(BootServices()->FreePages(Base + 6 * Page, 4), EFI_NOT_FOUND) << "runs past the end";
  EXPECT_EQ(BootServices()->FreePages(Base + 1, 1), EFI_INVALID_PARAMETER);
  // Frees pages 2 and 3, which splits the block into pages 0 to 1 and 4 to 7. That gives two held
  // allocations of 2 + 4 = 6 pages, and both keep the original memory type.
  ASSERT_EQ(BootServices()->FreePages(Base + 2 * Page, 2), EFI_SUCCESS) << "a run in the middle";
  std::vector<Host::Platform::Allocation> Held = LeaksSinceSetUp();
  ASSERT_EQ(Held.size(), 2u);
  EXPECT_EQ(Held[0].Size + Held[1].Size, 6 * Page);
  EXPECT_EQ(Held[0].Type, EfiLoaderCode);
  EXPECT_EQ(BootServices()->FreePages(Base + 2 * Page, 1), EFI_NOT_FOUND) << "already free";
  ASSERT_EQ(BootServices()->FreePages(Base, 2), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->FreePages(Base + 4 * Page, 4), EFI_SUCCESS);
  // Three frees failed above, yet only two diagnostics are recorded. They must be cleared, because
  // ExpectNoDiagnostics treats leftovers as a failure.
  EXPECT_EQ(Platform().Diagnostics().size(), 2u);
  Platform().ClearDiagnostics();
}

TEST_F(MemoryTest, PoolChecksItsBuffers) {
  void *Buffer = nullptr;
  // Free memory is a state and not something a caller can allocate, and 0x100 lies outside the
  // predefined memory types.
  EXPECT_EQ(BootServices()->AllocatePool(EfiConventionalMemory, 8, &Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices()->AllocatePool(static_cast<EFI_MEMORY_TYPE>(0x100), 8, &Buffer),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(BootServices()->AllocatePool(EfiBootServicesData, 24, &Buffer), EFI_SUCCESS);
  int OnStack = 0;
  EXPECT_EQ(BootServices()->FreePool(&OnStack), EFI_INVALID_PARAMETER);
  ASSERT_EQ(BootServices()->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(BootServices()->FreePool(Buffer), EFI_INVALID_PARAMETER) << "double free";
  // Four calls were refused above but only two left a diagnostic, so not every error status is
  // also reported.
  EXPECT_EQ(Platform().Diagnostics().size(), 2u);
  Platform().ClearDiagnostics();
}

// Pool changes count as well as page changes, and a free moves the key just as an allocation does.
// Reading the map does not move it, as the last check shows: the key returned by Map is still the
// current one.
TEST_F(MemoryTest, MapKeyChangesWithEveryAllocationChange) {
  UINTN First = 0, Second = 0, Third = 0;
  Map(&First);
  void *Buffer = nullptr;
  ASSERT_EQ(BootServices()->AllocatePool(EfiBootServicesData, 8, &Buffer), EFI_SUCCESS);
  Map(&Second);
  BootServices()->FreePool(Buffer);
  Map(&Third);
  EXPECT_NE(First, Second);
  EXPECT_NE(Second, Third);
  EXPECT_EQ(Third, Platform().CurrentMapKey());
}

// The pointer is lost when this returns, so the test can free the buffer only through the address
// in the leak report.
EFI_STATUS EFIAPI LeakyEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  void *Buffer = nullptr;
  return SystemTable->BootServices->AllocatePool(EfiBootServicesData, 40, &Buffer);
}

TEST_F(MemoryTest, TheLeakReportNamesTheOwningImage) {
  ASSERT_EQ(Platform().LoadAndStart(LeakyEntry, u"LeakyDriver"), EFI_SUCCESS);
  std::vector<Host::Platform::Allocation> Leaks = LeaksSinceSetUp();
  ASSERT_EQ(Leaks.size(), 1u);
  EXPECT_EQ(Leaks[0].OwnerName, u"LeakyDriver");
  EXPECT_EQ(Leaks[0].Size, 40u);
  EXPECT_FALSE(Leaks[0].Pages);
  // The macro catches the one failure that ExpectNoLeaks raises and checks its text, so this test
  // still passes. It checks a single substring, hence the second call for the image name.
  EXPECT_NONFATAL_FAILURE(ExpectNoLeaks(), "40 bytes");
  EXPECT_NONFATAL_FAILURE(ExpectNoLeaks(), "image 'LeakyDriver'");
  BootServices()->FreePool(reinterpret_cast<void *>(static_cast<uintptr_t>(Leaks[0].Address)));
  EXPECT_TRUE(ExpectNoLeaks());
}

struct FaultCase {
  const char *Name;
  bool From;   // FailAllocationsFrom, else FailAllocation
  // Counted from the moment the fault is set, starting at 1 for the very next allocation.
  uint64_t N;
  const char *Pattern;  // result of five allocations (pool, pages, pool, pages, pool)
};
void PrintTo(const FaultCase &C, std::ostream *Out) { *Out << C.Name; }

class FaultInjection : public MemoryTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultInjection, FailsTheCountedAllocations) {
  const FaultCase &C = GetParam();
  if (C.From)
    Platform().FailAllocationsFrom(C.N);
  else
    Platform().FailAllocation(C.N);
  // The counter runs for the whole life of the platform, so only its growth is meaningful.
  uint64_t Before = Platform().PoolAllocationCount();
  std::string Pattern;
  for (int I = 0; I < 5; ++I) {
    EFI_STATUS Status;
    // Pool and page requests take turns but share one fault counter: with N = 2 the page request
    // at I = 1 fails and the pattern is SFSSS.
    if (I % 2 == 0) {
      void *Buffer = nullptr;
      Status = BootServices()->AllocatePool(EfiBootServicesData, 16, &Buffer);
      // Each buffer is freed at once, so memory cannot run out and every F comes from the injected
      // fault.
      if (Status == EFI_SUCCESS) BootServices()->FreePool(Buffer);
    } else {
      EFI_PHYSICAL_ADDRESS Address = 0;
      Status = BootServices()->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &Address);
      if (Status == EFI_SUCCESS) BootServices()->FreePages(Address, 1);
    }
    EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_OUT_OF_RESOURCES) << C.Name;
    Pattern += Status == EFI_SUCCESS ? 'S' : 'F';
  }
  EXPECT_EQ(Pattern, C.Pattern) << C.Name;
  // Failed attempts and page requests are counted too, despite the method's name; with FFFFF the
  // count still rises by 5.
  EXPECT_EQ(Platform().PoolAllocationCount() - Before, 5u);
  // Without this a From fault would stay active and the allocation below would fail.
  Platform().ClearAllocationFaults();
  void *Buffer = nullptr;
  ASSERT_EQ(BootServices()->AllocatePool(EfiBootServicesData, 16, &Buffer), EFI_SUCCESS);
  BootServices()->FreePool(Buffer);
}

INSTANTIATE_TEST_SUITE_P(Cases, FaultInjection,
                         ::testing::Values(FaultCase{"NextOne", false, 1, "FSSSS"},
                                           FaultCase{"SecondIsPages", false, 2, "SFSSS"},
                                           FaultCase{"Fifth", false, 5, "SSSSF"},
                                           FaultCase{"FromThird", true, 3, "SSFFF"},
                                           FaultCase{"FromFirst", true, 1, "FFFFF"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(MemoryTest, CreateFailsWhenTheRamRangeIsTaken) {
  // The options are copied first because the platform is destroyed on the next line. Destroying it
  // gives up the RAM range, which the mapping below then needs.
  Host::PlatformOptions O = Options();
  Host::Platform::Destroy();
  void *Want = reinterpret_cast<void *>(static_cast<uintptr_t>(O.RamBase + O.RamSize / 2));
  // A single page in the middle is enough to block the range. MAP_FIXED_NOREPLACE fails instead of
  // replacing an existing mapping, but a kernel that doesn't know the flag may pick another
  // address, so the result is compared with Want.
  void *Squatter = mmap(Want, Page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                        -1, 0);
  EXPECT_EQ(Squatter, Want);
  // Create is tried only if the page really sits inside the RAM range. The page must be unmapped
  // again before SimulateReset, which has to build a platform in that range.
  if (Squatter == Want) {
    EXPECT_EQ(Host::Platform::Create(O), nullptr);
    munmap(Squatter, Page);
  }
  SimulateReset();
  EXPECT_NE(Host::Platform::Current(), nullptr);
}

TEST_F(MemoryTest, TheFixtureFailsATestThatFreesForeignMemory) {
  int OnStack = 0;
  EXPECT_EQ(BootServices()->FreePool(&OnStack), EFI_INVALID_PARAMETER);
  // The expected failure is caught here, so what is tested is the fixture's own check. The
  // diagnostics are then cleared so that they do not count again.
  EXPECT_NONFATAL_FAILURE(ExpectNoDiagnostics(), "FreePool");
  Platform().ClearDiagnostics();
}

class ExitBootServicesTest : public MemoryTest {
 protected:
  // Static because an event callback is a plain function pointer; the counter is reached through
  // Context.
  static void EFIAPI OnExit(EFI_EVENT, void *Context) { ++*static_cast<int *>(Context); }
};

TEST_F(ExitBootServicesTest, TheMapKeyMustMatch) {
  int Notified = 0;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BootServices()->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, OnExit,
                                        &Notified, &Event),
            EFI_SUCCESS);
  UINTN Key = 0;
  Map(&Key);
  // A wrong key must change nothing: boot services stay available, the event is not signalled and
  // the key remains valid, so the next call succeeds with it.
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), Key + 1), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Platform().BootServicesExited());
  EXPECT_EQ(Notified, 0);
  ASSERT_EQ(BootServices()->ExitBootServices(ImageHandle(), Key), EFI_SUCCESS);
  EXPECT_TRUE(Platform().BootServicesExited());
  EXPECT_EQ(Notified, 1);

  void *Buffer = nullptr;
  EXPECT_EQ(BootServices()->AllocatePool(EfiBootServicesData, 8, &Buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(BootServices()->SignalEvent(Event), EFI_UNSUPPORTED);
  // The pool request and the SignalEvent call are both refused and counted, and each leaves a
  // diagnostic. GetTime adds none, as the later count shows.
  EXPECT_EQ(Platform().BootServiceCallsAfterExit(), 2u);
  EFI_TIME Time;
  EXPECT_EQ(RuntimeServices()->GetTime(&Time, nullptr), EFI_SUCCESS) << "runtime services stay";
  EXPECT_EQ(Platform().Diagnostics().size(), 2u);
  Platform().ClearDiagnostics();
}

TEST_F(ExitBootServicesTest, TheHookFailsTheFirstCallOnceAndMovesTheKey) {
  Platform().FailNextExitBootServices();
  UINTN Key = 0;
  Map(&Key);
  // The key is correct, so this failure comes from the hook alone. The hook also moves the key, so
  // the retry with the old one fails as an ordinary mismatch. Only reading the map again gives a
  // key that works, which is the retry loop a loader needs.
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), Key), EFI_INVALID_PARAMETER);
  EXPECT_NE(Platform().CurrentMapKey(), Key);
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), Key), EFI_INVALID_PARAMETER);
  Map(&Key);
  EXPECT_EQ(BootServices()->ExitBootServices(ImageHandle(), Key), EFI_SUCCESS);
}

}  // namespace
