// Test-side readers for the files of the image pipeline, written independently of Elf2Pe: a PE32+
// parser that records every header field and base-relocation block the tests check, a checker
// of the structural rules a UEFI loader relies on, and "loaders" that place a PE file or an ELF
// file at a given base with its relocations applied, so the two can be compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace PeTest {

inline constexpr uint16_t MachineAArch64 = 0xAA64;
inline constexpr uint16_t MagicPe32Plus = 0x20B;
inline constexpr uint16_t FileRelocsStripped = 0x0001;
inline constexpr uint16_t FileExecutableImage = 0x0002;
inline constexpr uint16_t FileLargeAddressAware = 0x0020;
inline constexpr uint16_t DllDynamicBase = 0x0040;
inline constexpr uint16_t DllNxCompat = 0x0100;
inline constexpr uint32_t ScnCode = 0x00000020;
inline constexpr uint32_t ScnExecute = 0x20000000;
inline constexpr uint32_t ScnWrite = 0x80000000;
inline constexpr uint16_t RelBasedAbsolute = 0;
inline constexpr uint16_t RelBasedDir64 = 10;

struct PeSection {
  std::string Name;
  uint32_t VirtualSize = 0, VirtualAddress = 0, SizeOfRawData = 0, PointerToRawData = 0;
  uint32_t Characteristics = 0;
};

struct PeRelocationBlock {
  uint32_t PageRva = 0;
  uint32_t SizeOfBlock = 0;
  std::vector<uint16_t> Entries;  // type << 12 | page offset
};

struct PeFile {
  uint16_t Machine = 0, NumberOfSections = 0, SizeOfOptionalHeader = 0, Characteristics = 0;
  uint16_t Magic = 0, Subsystem = 0, DllCharacteristics = 0;
  uint32_t AddressOfEntryPoint = 0, SectionAlignment = 0, FileAlignment = 0;
  uint32_t SizeOfImage = 0, SizeOfHeaders = 0, NumberOfRvaAndSizes = 0;
  uint64_t ImageBase = 0;
  uint32_t RelocRva = 0, RelocSize = 0;  // data directory 5
  std::vector<PeSection> Sections;
  std::vector<PeRelocationBlock> Blocks;
  std::vector<uint8_t> Bytes;

  const PeSection *SectionAt(uint64_t Rva, uint64_t Size = 1) const;
  std::set<uint32_t> Dir64Rvas() const;
};

// Parses a PE32+ file. nullopt (with Error) when a header, the section table or the relocation
// directory cannot be read inside the file; rule violations are left to CheckPe.
std::optional<PeFile> ParsePe(std::span<const uint8_t> Bytes, std::string &Error);

// Every rule the image breaks, one line each: alignments, sections inside the image and the file
// and not overlapping, entry point in an executable code section, relocation directory inside a
// section, blocks page-aligned with sizes that are multiples of 4 and add up to the directory,
// entries only DIR64 or ABSOLUTE, DIR64 words inside a section's initialised data.
std::vector<std::string> CheckPe(const PeFile &Pe);

// The image as a loader places it at Base: SizeOfImage bytes, headers and raw data copied, the
// rest zero, every DIR64 word increased by Base.
std::vector<uint8_t> LoadPe(const PeFile &Pe, uint64_t Base);

struct ElfFile {
  struct Segment {
    uint64_t VirtualAddress, MemorySize, FileOffset, FileSize;
    uint32_t Flags;
  };
  struct Rela {
    uint64_t Offset;
    uint32_t Type, Symbol;
    int64_t Addend;
    uint64_t FileOffset;  // where the entry itself is stored in the file
  };
  std::vector<Segment> Loads;
  std::vector<Rela> Relocations;  // every entry of every SHT_RELA section
  std::vector<uint8_t> Bytes;
  uint64_t ProgramHeaderOffset = 0;
  uint16_t ProgramHeaderCount = 0;

  std::set<uint32_t> RelativeOffsets() const;  // offsets of the R_AARCH64_RELATIVE entries
};

// Reads an ELF64 file through its section headers (SHT_RELA sections) and PT_LOAD headers.
std::optional<ElfFile> ParseElf(std::span<const uint8_t> Bytes, std::string &Error);

// The ELF's loadable segments placed at Base in a buffer of Size bytes, with every
// R_AARCH64_RELATIVE word set to Base + addend (what an ELF loader would produce).
std::vector<uint8_t> LoadElf(const ElfFile &Elf, uint64_t Base, uint64_t Size);

std::vector<uint8_t> ReadFile(const std::string &Path);

}  // namespace PeTest
