// Test input for Elf2Pe: an image linked with unresolved references (a call and a data pointer),
// which leaves undefined symbols and symbol-based dynamic relocations in the ELF.
#include <stdint.h>

extern "C" {
uint64_t FixtureMissingFunction(uint64_t);
extern uint64_t FixtureMissingData;
uint64_t *FixtureDataPointer = &FixtureMissingData;

uint64_t FixtureEntry(void *ImageHandle, void *SystemTable) {
  return FixtureMissingFunction(*FixtureDataPointer);
}
}
