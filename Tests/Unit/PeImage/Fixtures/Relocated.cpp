// Test input for Elf2Pe: an AArch64 image whose data holds pointers on several pages (so the
// converter must emit several base-relocation blocks, some with an odd entry count), read-only
// data, and a bss tail larger than a page.
#include <stdint.h>

extern "C" {

struct FixtureNode {
  const FixtureNode *Next;
  const char *Name;
  uint64_t Value;
};

extern const FixtureNode FixtureRing[3];
const FixtureNode FixtureRing[3] = {
    {&FixtureRing[1], "first", 1}, {&FixtureRing[2], "second", 2}, {&FixtureRing[0], "third", 3}};

const char FixtureText[] = "read-only text of the fixture";
uint64_t FixtureEntry(void *ImageHandle, void *SystemTable);

// 240 slots of 24 bytes (5760 bytes, across at least two pages), each with a pointer to
// read-only data, a pointer to code and a plain number.
struct FixtureSlot {
  const char *Text;
  uint64_t (*Function)(void *, void *);
  uint64_t Plain;
};
struct FixtureSlotTable {
  FixtureSlot Slots[240];
};
constexpr FixtureSlotTable MakeTable() {
  FixtureSlotTable Table{};
  for (int I = 0; I < 240; ++I) Table.Slots[I] = {&FixtureText[I % 29], &FixtureEntry, 0x1000u + I};
  return Table;
}
FixtureSlotTable FixtureTable = MakeTable();

// One more pointer makes the total odd (6 in the ring, 480 in the table, this one), so at least
// one page has an odd number of relocated words.
const char *FixtureLonePointer = FixtureText;

uint8_t FixtureScratch[9000];

uint64_t FixtureEntry(void *ImageHandle, void *SystemTable) {
  uint64_t Sum = 0;
  for (const FixtureNode *Node = &FixtureRing[0]; Node->Value != 3; Node = Node->Next)
    Sum += Node->Value + static_cast<uint8_t>(Node->Name[0]);
  FixtureScratch[Sum % sizeof(FixtureScratch)] = 1;
  return Sum + reinterpret_cast<uintptr_t>(FixtureTable.Slots[Sum % 240].Text);
}
}
