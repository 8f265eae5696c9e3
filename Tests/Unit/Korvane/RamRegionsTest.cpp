// The system-memory list: HOB resource descriptors in several layouts, merging of ranges that
// touch, and the UEFI memory map for firmware that publishes no descriptors.
#include <algorithm>

#include "KorvaneTestSupport.h"
#include "Pi/PiHob.h"

namespace KorvaneTesting {
namespace {

// Runs CollectRamRegions against simulated firmware and compares the resulting list, as plain
// Range values, with what each layout should give. The fixture's Collect does a full round: it
// builds the list, copies it out with Walk, checks LowestRamRegion against the copy and frees the
// list. The expected ranges are written out for resource descriptors, and come from the UEFI
// memory map through ConventionalMemory when the firmware has no usable descriptors.
struct Range {
  uint64_t Start;
  uint64_t Length;
  bool operator==(const Range &) const = default;
};

// Lets googletest print a failed comparison readably. std::hex sticks to the stream, so std::dec
// is set again at the end.
std::ostream &operator<<(std::ostream &Out, const Range &R) {
  return Out << std::hex << "[0x" << R.Start << ", +0x" << R.Length << ")" << std::dec;
}

// The list is circular and its head is a bare link without a RamRegion around it, so the walk
// starts behind the head and ends on meeting it again. List order is kept, as some tests check it.
std::vector<Range> Walk(const LIST_ENTRY *List) {
  std::vector<Range> Out;
  for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    const RamRegion *R = BASE_CR(Link, RamRegion, Link);
    Out.push_back({R->PhysicalStart, R->ResourceLength});
  }
  return Out;
}

Host::HobResource System(uint64_t Start, uint64_t Length) {
  Host::HobResource H;
  H.ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
  H.PhysicalStart = Start;
  H.ResourceLength = Length;
  return H;
}

Host::HobResource OfType(uint32_t Type, uint64_t Start, uint64_t Length) {
  Host::HobResource H = System(Start, Length);
  H.ResourceType = Type;
  return H;
}

class RamRegionsTest : public KorvaneTest {
 protected:
  // The list is walked whatever the status, because a failed collection may still hold regions.
  // The copy is taken before FreeRamRegions, after which the list must be empty.
  std::vector<Range> Collect(EFI_STATUS ExpectedStatus = EFI_SUCCESS) {
    LIST_ENTRY List;
    InitializeListHead(&List);
    EXPECT_EQ(CollectRamRegions(&List), ExpectedStatus);
    std::vector<Range> Out = Walk(&List);
    // The lowest start need not be the first entry: for 0x880000000 followed by 0x40000000 the
    // answer is 0x40000000. An empty list must give MAX_UINT64.
    EXPECT_EQ(
        LowestRamRegion(&List),
        Out.empty() ? MAX_UINT64 : std::min_element(Out.begin(), Out.end(), [](auto &A, auto &B) {
                                     return A.Start < B.Start;
                                   })->Start);
    FreeRamRegions(&List);
    EXPECT_TRUE(IsListEmpty(&List));
    return Out;
  }

  // The conventional memory of the map, ranges that touch merged, lowest first.
  std::vector<Range> ConventionalMemory() {
    std::vector<Range> Out;
    for (const EFI_MEMORY_DESCRIPTOR &D : MemoryMap())
      if (D.Type == EfiConventionalMemory)
        Out.push_back({D.PhysicalStart, D.NumberOfPages * EFI_PAGE_SIZE});
    // Merging below looks at the last merged range alone, so neighbours must already be adjacent
    // in the vector.
    std::sort(Out.begin(), Out.end(),
              [](const Range &A, const Range &B) { return A.Start < B.Start; });
    std::vector<Range> Merged;
    for (const Range &R : Out) {
      // Ranges join when one ends exactly where the next starts: 0x1000 bytes at 0x40000000 and a
      // range at 0x40001000 become one.
      if (!Merged.empty() && Merged.back().Start + Merged.back().Length == R.Start)
        Merged.back().Length += R.Length;
      else
        Merged.push_back(R);
    }
    return Merged;
  }
};

// Regions are compared in list order. In the case that moves a region to the tail, 0x40000000 is
// entered first and 0x880000000 second; the third range, at 0x40001000, touches the end of the
// first, and the joined 0x2000 bytes then stand behind 0x880000000. In the overlap case the second
// range starts and ends inside the first, so no ends meet and both stay.
TEST_F(RamRegionsTest, ResourceDescriptorLayouts) {
  struct Case {
    const char *Name;
    std::vector<Host::HobResource> Hobs;
    std::vector<Range> Regions;
  } Cases[] = {
      {"one region", {System(0x40000000, 0x20000000)}, {{0x40000000, 0x20000000}}},
      {"second range above the first",
       {System(0x40000000, 0x1000000), System(0x41000000, 0x1000000)},
       {{0x40000000, 0x2000000}}},
      {"second range below the first",
       {System(0x41000000, 0x1000000), System(0x40000000, 0x1000000)},
       {{0x40000000, 0x2000000}}},
      {"a range that fills the gap joins both sides",
       {System(0x40000000, 0x1000000), System(0x42000000, 0x1000000),
        System(0x41000000, 0x1000000)},
       {{0x40000000, 0x3000000}}},
      {"separate ranges keep their order",
       {System(0x880000000, 0x1000), System(0x40000000, 0x1000)},
       {{0x880000000, 0x1000}, {0x40000000, 0x1000}}},
      {"a merged region moves to the tail",
       {System(0x40000000, 0x1000), System(0x880000000, 0x1000), System(0x40001000, 0x1000)},
       {{0x880000000, 0x1000}, {0x40000000, 0x2000}}},
      {"other resource types are not memory",
       {OfType(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000), System(0x40000000, 0x1000),
        OfType(EFI_RESOURCE_MEMORY_RESERVED, 0x40001000, 0x1000)},
       {{0x40000000, 0x1000}}},
      {"an overlap that touches no end stays apart",
       {System(0x40000000, 0x4000), System(0x40001000, 0x1000)},
       {{0x40000000, 0x4000}, {0x40001000, 0x1000}}},
  };
  for (const Case &C : Cases) {
    Platform().SetHobResourceDescriptors(C.Hobs);
    EXPECT_EQ(Collect(), C.Regions) << C.Name;
  }
  EXPECT_TRUE(ExpectNoLeaks());
}

TEST_F(RamRegionsTest, WithoutDescriptorsTheMemoryMapDescribesMemory) {
  // Taken before any case changes the firmware's tables, and merged in the same way as the list
  // should be.
  const std::vector<Range> Expected = ConventionalMemory();
  ASSERT_FALSE(Expected.empty());
  struct Case {
    const char *Name;
    std::function<void()> Firmware;
  } Cases[] = {
      {"no resource descriptor", [&] { Platform().SetHobResourceDescriptors({}); }},
      {"descriptors of other types only",
       [&] {
         Platform().SetHobResourceDescriptors(
             {OfType(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x09000000, 0x1000)});
       }},
      {"no HOB list",
       [&] {
         // Installing a null table under a GUID removes that entry, so the loader finds no HOB
         // list.
         ASSERT_EQ(Platform().InstallConfigurationTable(gEfiHobListGuid, nullptr), EFI_SUCCESS);
       }},
  };
  for (const Case &C : Cases) {
    C.Firmware();
    std::vector<Range> Got = Collect();
    ASSERT_FALSE(Got.empty()) << C.Name;
    // The first entry is checked before sorting, since sorting would hide a wrong one; the order
    // of the rest is left open.
    EXPECT_EQ(Got.front(), Expected.front()) << C.Name << ": the lowest region comes first";
    std::sort(Got.begin(), Got.end(),
              [](const Range &A, const Range &B) { return A.Start < B.Start; });
    EXPECT_EQ(Got, Expected) << C.Name;
  }
}

TEST_F(RamRegionsTest, RunningOutOfPoolKeepsWhatWasCollected) {
  Platform().SetHobResourceDescriptors({System(0x40000000, 0x1000), System(0x880000000, 0x1000)});
  // The two ranges do not touch, so each needs a region of its own. The second allocation fails,
  // and the region at 0x40000000 must remain listed beside the error status.
  Platform().FailAllocation(2);
  std::vector<Range> Got = Collect(EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Got, (std::vector<Range>{{0x40000000, 0x1000}}));
}

}  // namespace
}  // namespace KorvaneTesting
