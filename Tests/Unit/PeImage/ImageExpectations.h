// GoogleTest expectations shared by the image tests: a converted PE file must be well formed and
// must load, at any base, into exactly the memory its ELF would.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ImageFormats.h"

namespace PeTest {

inline void ExpectWellFormed(const PeFile &Pe, const std::string &Name) {
  for (const std::string &Problem : CheckPe(Pe)) ADD_FAILURE() << Name << ": " << Problem;
}

// Compares the loadable segments of Elf placed at each base with Pe loaded there.
inline void ExpectLoadsLikeElf(const PeFile &Pe, const ElfFile &Elf, const std::string &Name) {
  EXPECT_EQ(Pe.Dir64Rvas(), Elf.RelativeOffsets())
      << Name << ": DIR64 entries differ from the ELF's R_AARCH64_RELATIVE relocations";
  for (uint64_t Base : {uint64_t{0x40000000}, uint64_t{0x7ffe12345000}}) {
    std::vector<uint8_t> FromPe = LoadPe(Pe, Base);
    std::vector<uint8_t> FromElf = LoadElf(Elf, Base, FromPe.size());
    for (const ElfFile::Segment &Load : Elf.Loads) {
      ASSERT_LE(Load.VirtualAddress + Load.MemorySize, FromPe.size()) << Name;
      auto Begin = static_cast<std::ptrdiff_t>(Load.VirtualAddress);
      auto End = static_cast<std::ptrdiff_t>(Load.VirtualAddress + Load.MemorySize);
      auto Mismatch = std::mismatch(FromPe.begin() + Begin, FromPe.begin() + End,
                                    FromElf.begin() + Begin);
      EXPECT_TRUE(Mismatch.first == FromPe.begin() + End)
          << Name << " at base 0x" << std::hex << Base << ": loaded bytes differ at RVA 0x"
          << (Mismatch.first - FromPe.begin());
    }
  }
}

}  // namespace PeTest
