// Reader for the linked AArch64 PIE ELF64 files that Elf2Pe converts: the loadable segments, the
// dynamic relocations and the symbols the link left undefined.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Elf2Pe {

inline constexpr uint16_t ElfMachineAArch64 = 183;
inline constexpr uint32_t RelocAArch64Relative = 1027;
inline constexpr uint32_t SegmentExecute = 1;
inline constexpr uint32_t SegmentWrite = 2;
inline constexpr uint32_t SegmentRead = 4;

// One PT_LOAD segment: MemorySize bytes at VirtualAddress, of which the first FileSize bytes come
// from the file at FileOffset and the rest are zero.
struct ElfSegment {
  uint64_t VirtualAddress = 0;
  uint64_t MemorySize = 0;
  uint64_t FileOffset = 0;
  uint64_t FileSize = 0;
  uint32_t Flags = 0;  // SegmentExecute | SegmentWrite | SegmentRead
};

// One RELA-format dynamic relocation (from DT_RELA or DT_JMPREL).
struct ElfRelocation {
  uint64_t Offset = 0;
  uint32_t Type = 0;
  uint32_t Symbol = 0;
  int64_t Addend = 0;
};

struct ElfImage {
  uint64_t Entry = 0;
  std::vector<ElfSegment> Segments;  // PT_LOAD, sorted by VirtualAddress, non-overlapping
  // PT_NULL segments with file data: where cmake/EfiImage.ld puts the dynamic-linking tables,
  // which the dynamic tags address but the image does not load.
  std::vector<ElfSegment> LinkInfo;
  std::vector<ElfRelocation> Relocations;
  std::vector<std::pair<std::string, uint64_t>> Symbols;  // defined .symtab symbols and values
  std::vector<std::string> UndefinedSymbols;    // from .symtab and .dynsym, each name once
  std::vector<std::string> NeededLibraries;     // DT_NEEDED entries
  std::vector<std::string> UnsupportedDynamic;  // dynamic tags that imply another loader model

  // Value of the defined .symtab symbol Name, if there is one.
  std::optional<uint64_t> FindSymbol(const std::string &Name) const;
};

// Parses Elf (the whole file, borrowed for the call only). Returns the image, or nullopt with a
// one-line reason in Error when the file is not a little-endian ELF64 AArch64 PIE or any header,
// segment or table lies outside the file or is inconsistent.
std::optional<ElfImage> ReadElfImage(std::span<const uint8_t> Elf, std::string &Error);

}  // namespace Elf2Pe
