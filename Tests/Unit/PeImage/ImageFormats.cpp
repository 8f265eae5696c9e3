/*
 * Reads PE and ELF64 images into plain structs, checks the PE against layout rules, and builds the
 * memory each would occupy at a given base so that the two can be compared byte by byte. ParsePe
 * and ParseElf come first: they keep a copy of the file and the decoded tables, and the checking
 * and loading functions work from those. The parsers stop at the first structural error, while
 * CheckPe gathers every problem it finds. Fields are copied in host byte order, so the host must
 * be little-endian like the images.
 */
#include "ImageFormats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace PeTest {
namespace {

// Compares against the bytes left after Offset instead of adding to it, so a huge offset from a
// damaged file cannot wrap round. With 10 bytes, a 4-byte read at offset 8 fails because 2 are
// left. memcpy allows unaligned fields.
template <typename T>
bool Get(std::span<const uint8_t> Bytes, uint64_t Offset, T &Out) {
  if (Offset > Bytes.size() || sizeof(T) > Bytes.size() - Offset) return false;
  std::memcpy(&Out, Bytes.data() + Offset, sizeof(T));
  return true;
}

// Gives zero for a read outside the file. A zero may therefore mean a missing field, and callers
// that must tell the two apart use Get or check the range first.
template <typename T>
T At(std::span<const uint8_t> Bytes, uint64_t Offset) {
  T Value{};
  Get(Bytes, Offset, Value);
  return Value;
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

bool ParseRelocations(std::span<const uint8_t> Bytes, PeFile &Pe, std::string &Error) {
  // An absent directory is no parse error. CheckRelocations reports it later as a problem.
  if (Pe.RelocSize == 0) return true;
  // Needs Pe.Sections to be filled already. SectionAt goes by virtual size, which can exceed the
  // data stored in the file, hence the second test against SizeOfRawData.
  const PeSection *Section = Pe.SectionAt(Pe.RelocRva, Pe.RelocSize);
  if (Section == nullptr || Pe.RelocRva - Section->VirtualAddress + uint64_t{Pe.RelocSize} >
                                Section->SizeOfRawData) {
    Error = "relocation directory is not inside a section's raw data";
    return false;
  }
  // Turns the RVA into a file offset: RVA 0x5010 in a section at 0x5000 whose data starts at
  // 0x3000 is found at 0x3010.
  uint64_t Start = Section->PointerToRawData + (Pe.RelocRva - Section->VirtualAddress);
  uint64_t Offset = 0;
  while (Offset + 8 <= Pe.RelocSize) {
    PeRelocationBlock Block;
    Block.PageRva = At<uint32_t>(Bytes, Start + Offset);
    Block.SizeOfBlock = At<uint32_t>(Bytes, Start + Offset + 4);
    // The size includes the block's 8-byte header. A smaller value could stall the loop, and a
    // larger one than remains would read beyond the directory.
    if (Block.SizeOfBlock < 8 || Block.SizeOfBlock > Pe.RelocSize - Offset) {
      Error = "relocation block at directory offset " + Hex(Offset) + " has size " +
              Hex(Block.SizeOfBlock);
      return false;
    }
    // Entries are 2 bytes each after the header, so a block of 12 bytes has entries at offsets 8
    // and 10.
    for (uint32_t E = 8; E + 2 <= Block.SizeOfBlock; E += 2)
      Block.Entries.push_back(At<uint16_t>(Bytes, Start + Offset + E));
    Offset += Block.SizeOfBlock;
    Pe.Blocks.push_back(std::move(Block));
  }
  // Reached with a mismatch when fewer than 8 bytes are left over, too few for another block
  // header.
  if (Offset != Pe.RelocSize) {
    Error = "relocation blocks do not add up to the directory size";
    return false;
  }
  return true;
}

void CheckSections(const PeFile &Pe, std::vector<std::string> &Problems) {
  // Starting at the end of the headers makes one comparison cover both the first section and later
  // ones. It also requires the sections to be in ascending address order.
  uint64_t PreviousEnd = Pe.SizeOfHeaders;
  for (const PeSection &Section : Pe.Sections) {
    const std::string Name = "section " + Section.Name;
    // The divisions here rely on ParsePe having refused a zero SectionAlignment or FileAlignment.
    if (Section.VirtualAddress % Pe.SectionAlignment != 0)
      Problems.push_back(Name + " is not aligned to SectionAlignment");
    if (Section.VirtualAddress < PreviousEnd)
      Problems.push_back(Name + " overlaps the headers or the previous section");
    // Widened to 64 bits so that a section near the top of the 32-bit range cannot wrap and appear
    // to end early.
    PreviousEnd = uint64_t{Section.VirtualAddress} + Section.VirtualSize;
    if (PreviousEnd > Pe.SizeOfImage) Problems.push_back(Name + " ends beyond SizeOfImage");
    if (Section.SizeOfRawData % Pe.FileAlignment != 0 ||
        Section.PointerToRawData % Pe.FileAlignment != 0)
      Problems.push_back(Name + " raw data is not aligned to FileAlignment");
    if (uint64_t{Section.PointerToRawData} + Section.SizeOfRawData > Pe.Bytes.size())
      Problems.push_back(Name + " raw data lies beyond the end of the file");
    if ((Section.Characteristics & ScnWrite) && (Section.Characteristics & ScnExecute) &&
        (Pe.DllCharacteristics & DllNxCompat))
      Problems.push_back(Name + " is writable and executable in an NX_COMPAT image");
  }
  if (Pe.SizeOfImage % Pe.SectionAlignment != 0)
    Problems.push_back("SizeOfImage is not a multiple of SectionAlignment");
}

void CheckRelocations(const PeFile &Pe, std::vector<std::string> &Problems) {
  if (Pe.RelocSize == 0) {
    Problems.push_back("no base-relocation directory");
    return;
  }
  for (const PeRelocationBlock &Block : Pe.Blocks) {
    const std::string Name = "relocation block for page " + Hex(Block.PageRva);
    if (Block.PageRva % 0x1000 != 0) Problems.push_back(Name + " is not page-aligned");
    if (Block.SizeOfBlock % 4 != 0) Problems.push_back(Name + " size is not a multiple of 4");
    for (uint16_t Entry : Block.Entries) {
      // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 in the block for
      // page 0x5000 is type 10 at RVA 0x5123.
      uint16_t Type = Entry >> 12;
      uint64_t Rva = uint64_t{Block.PageRva} + (Entry & 0xFFF);
      // These entries are padding that keeps the block size a multiple of 4, and they relocate
      // nothing.
      if (Type == RelBasedAbsolute) continue;
      if (Type != RelBasedDir64) {
        Problems.push_back(Name + " has an entry of type " + std::to_string(Type));
        continue;
      }
      // All 8 bytes must lie in one section and within its raw data, because the word to adjust
      // has to be stored in the file.
      const PeSection *Section = Pe.SectionAt(Rva, 8);
      if (Section == nullptr || Rva + 8 - Section->VirtualAddress > Section->SizeOfRawData)
        Problems.push_back("DIR64 word at " + Hex(Rva) + " is outside every section's data");
    }
  }
}

}  // namespace

// The whole range must fit in a single section, measured by virtual size, so zero-filled tails
// count. The pointer refers into Sections and lasts as long as that vector is unchanged. Returns
// null when no section fits.
const PeSection *PeFile::SectionAt(uint64_t Rva, uint64_t Size) const {
  for (const PeSection &Section : Sections) {
    if (Rva >= Section.VirtualAddress &&
        Rva + Size <= uint64_t{Section.VirtualAddress} + Section.VirtualSize)
      return &Section;
  }
  return nullptr;
}

// The set sorts the addresses and merges duplicates, which lets it be compared directly with
// ElfFile::RelativeOffsets.
std::set<uint32_t> PeFile::Dir64Rvas() const {
  std::set<uint32_t> Rvas;
  for (const PeRelocationBlock &Block : Blocks)
    for (uint16_t Entry : Block.Entries)
      if ((Entry >> 12) == RelBasedDir64) Rvas.insert(Block.PageRva + (Entry & 0xFFF));
  return Rvas;
}

std::optional<PeFile> ParsePe(std::span<const uint8_t> Bytes, std::string &Error) {
  PeFile Pe;
  Pe.Bytes.assign(Bytes.begin(), Bytes.end());
  uint32_t PeOffset = 0;
  // The signatures are "MZ" at offset 0 and "PE" with two zero bytes at the offset stored at 0x3C.
  if (At<uint16_t>(Bytes, 0) != 0x5A4D || !Get(Bytes, 0x3C, PeOffset) ||
      At<uint32_t>(Bytes, PeOffset) != 0x00004550) {
    Error = "no MZ header or PE signature";
    return std::nullopt;
  }
  const uint64_t Coff = PeOffset + 4, Opt = Coff + 20;
  Pe.Machine = At<uint16_t>(Bytes, Coff);
  Pe.NumberOfSections = At<uint16_t>(Bytes, Coff + 2);
  Pe.SizeOfOptionalHeader = At<uint16_t>(Bytes, Coff + 16);
  Pe.Characteristics = At<uint16_t>(Bytes, Coff + 18);
  // The PE32+ optional header has 112 bytes of fixed fields before its data directories.
  if (Pe.SizeOfOptionalHeader < 112 || Opt + Pe.SizeOfOptionalHeader > Bytes.size()) {
    Error = "optional header lies outside the file";
    return std::nullopt;
  }
  Pe.Magic = At<uint16_t>(Bytes, Opt);
  Pe.AddressOfEntryPoint = At<uint32_t>(Bytes, Opt + 16);
  Pe.ImageBase = At<uint64_t>(Bytes, Opt + 24);
  Pe.SectionAlignment = At<uint32_t>(Bytes, Opt + 32);
  Pe.FileAlignment = At<uint32_t>(Bytes, Opt + 36);
  Pe.SizeOfImage = At<uint32_t>(Bytes, Opt + 56);
  Pe.SizeOfHeaders = At<uint32_t>(Bytes, Opt + 60);
  Pe.Subsystem = At<uint16_t>(Bytes, Opt + 68);
  Pe.DllCharacteristics = At<uint16_t>(Bytes, Opt + 70);
  Pe.NumberOfRvaAndSizes = At<uint32_t>(Bytes, Opt + 108);
  // The base-relocation directory is number 5, counting from zero. At 8 bytes each it starts at
  // 112 + 5 * 8 = 152 and ends at 160. If the header is too short or lists fewer directories,
  // RelocRva and RelocSize are left as they were.
  if (Pe.NumberOfRvaAndSizes > 5 && Pe.SizeOfOptionalHeader >= 160) {
    Pe.RelocRva = At<uint32_t>(Bytes, Opt + 152);
    Pe.RelocSize = At<uint32_t>(Bytes, Opt + 156);
  }
  const uint64_t Table = Opt + Pe.SizeOfOptionalHeader;
  // Checked before the loop because the section names are read through a raw pointer, without the
  // range check in At.
  if (Table + 40ull * Pe.NumberOfSections > Bytes.size()) {
    Error = "section table lies outside the file";
    return std::nullopt;
  }
  for (uint16_t I = 0; I < Pe.NumberOfSections; ++I) {
    const uint64_t H = Table + 40ull * I;
    PeSection Section;
    // A name that uses all 8 bytes has no terminator, so the length is capped at 8.
    Section.Name.assign(reinterpret_cast<const char *>(Bytes.data() + H),
                        strnlen(reinterpret_cast<const char *>(Bytes.data() + H), 8));
    Section.VirtualSize = At<uint32_t>(Bytes, H + 8);
    Section.VirtualAddress = At<uint32_t>(Bytes, H + 12);
    Section.SizeOfRawData = At<uint32_t>(Bytes, H + 16);
    Section.PointerToRawData = At<uint32_t>(Bytes, H + 20);
    Section.Characteristics = At<uint32_t>(Bytes, H + 36);
    Pe.Sections.push_back(Section);
  }
  if (Pe.SectionAlignment == 0 || Pe.FileAlignment == 0) {
    Error = "zero section or file alignment";
    return std::nullopt;
  }
  // Comes last because it looks up the directory in the sections parsed above.
  if (!ParseRelocations(Bytes, Pe, Error)) return std::nullopt;
  return Pe;
}

std::vector<std::string> CheckPe(const PeFile &Pe) {
  std::vector<std::string> Problems;
  if (Pe.SectionAlignment != 0x1000) Problems.push_back("SectionAlignment is not 4096");
  if (Pe.FileAlignment != 512 && Pe.FileAlignment != 4096)
    Problems.push_back("FileAlignment is neither 512 nor 4096");
  if (Pe.SizeOfHeaders % Pe.FileAlignment != 0 || Pe.SizeOfHeaders > Pe.SectionAlignment)
    Problems.push_back("SizeOfHeaders is not a FileAlignment multiple inside the header page");
  CheckSections(Pe, Problems);
  // Asks for 4 bytes, the size of one AArch64 instruction.
  const PeSection *Entry = Pe.SectionAt(Pe.AddressOfEntryPoint, 4);
  if (Entry == nullptr || !(Entry->Characteristics & ScnCode) ||
      !(Entry->Characteristics & ScnExecute))
    Problems.push_back("entry point " + Hex(Pe.AddressOfEntryPoint) +
                       " is not inside an executable code section");
  CheckRelocations(Pe, Problems);
  return Problems;
}

std::vector<uint8_t> LoadPe(const PeFile &Pe, uint64_t Base) {
  // Bytes that no section fills stay zero, which is how the bss gets its contents.
  std::vector<uint8_t> Memory(Pe.SizeOfImage, 0);
  std::copy_n(Pe.Bytes.begin(), std::min<size_t>(Pe.SizeOfHeaders, Pe.Bytes.size()),
              Memory.begin());
  for (const PeSection &Section : Pe.Sections) {
    // Raw data is padded to FileAlignment, and the padding is not loaded: a virtual size of 0x210
    // with 0x400 raw bytes copies 0x210. When the virtual size is the larger one, the rest stays
    // zero.
    uint32_t Copy = std::min(Section.VirtualSize, Section.SizeOfRawData);
    if (uint64_t{Section.PointerToRawData} + Copy > Pe.Bytes.size() ||
        uint64_t{Section.VirtualAddress} + Copy > Memory.size())
      continue;
    std::copy_n(Pe.Bytes.begin() + Section.PointerToRawData, Copy,
                Memory.begin() + Section.VirtualAddress);
  }
  for (uint32_t Rva : Pe.Dir64Rvas()) {
    if (uint64_t{Rva} + 8 > Memory.size()) continue;
    uint64_t Value;
    std::memcpy(&Value, Memory.data() + Rva, 8);
    // The stored word already holds an address for ImageBase, so the difference is added: 0x3010
    // with ImageBase 0 and Base 0x40000000 becomes 0x40003010. Unsigned wrapping also gives the
    // right result for a base below ImageBase.
    Value += Base - Pe.ImageBase;
    std::memcpy(Memory.data() + Rva, &Value, 8);
  }
  return Memory;
}

std::set<uint32_t> ElfFile::RelativeOffsets() const {
  std::set<uint32_t> Offsets;
  for (const Rela &Entry : Relocations)
    if (Entry.Type == 1027) Offsets.insert(static_cast<uint32_t>(Entry.Offset));
  return Offsets;
}

std::optional<ElfFile> ParseElf(std::span<const uint8_t> Bytes, std::string &Error) {
  ElfFile Elf;
  Elf.Bytes.assign(Bytes.begin(), Bytes.end());
  // The literal is split because an E directly after \x7f would be read as another hex digit. An
  // ELF64 header is 64 bytes long.
  if (Bytes.size() < 64 || std::memcmp(Bytes.data(), "\x7f" "ELF", 4) != 0) {
    Error = "not an ELF file";
    return std::nullopt;
  }
  Elf.ProgramHeaderOffset = At<uint64_t>(Bytes, 32);
  Elf.ProgramHeaderCount = At<uint16_t>(Bytes, 56);
  for (uint16_t I = 0; I < Elf.ProgramHeaderCount; ++I) {
    uint64_t P = Elf.ProgramHeaderOffset + 56ull * I;
    if (At<uint32_t>(Bytes, P) != 1) continue;
    // The values are matched by position: virtual address, memory size, file offset, file size,
    // flags. Their order must follow the members of Segment.
    Elf.Loads.push_back({At<uint64_t>(Bytes, P + 16), At<uint64_t>(Bytes, P + 40),
                         At<uint64_t>(Bytes, P + 8), At<uint64_t>(Bytes, P + 32),
                         At<uint32_t>(Bytes, P + 4)});
  }
  // Relocations are found through the section headers, so an ELF with no section table yields
  // none.
  const uint64_t SectionTable = At<uint64_t>(Bytes, 40);
  const uint16_t SectionCount = At<uint16_t>(Bytes, 60);
  for (uint16_t I = 0; I < SectionCount; ++I) {
    uint64_t S = SectionTable + 64ull * I;
    if (At<uint32_t>(Bytes, S + 4) != 4) continue;  // SHT_RELA
    uint64_t Offset = At<uint64_t>(Bytes, S + 24), Size = At<uint64_t>(Bytes, S + 32);
    if (Offset + Size > Bytes.size()) {
      Error = "relocation section lies outside the file";
      return std::nullopt;
    }
    for (uint64_t E = Offset; E + 24 <= Offset + Size; E += 24) {
      // The low half is the relocation type and the high half the symbol index. E is stored as
      // well, so that tests can patch the entry in the file.
      uint64_t Info = At<uint64_t>(Bytes, E + 8);
      Elf.Relocations.push_back({At<uint64_t>(Bytes, E), static_cast<uint32_t>(Info),
                                 static_cast<uint32_t>(Info >> 32), At<int64_t>(Bytes, E + 16),
                                 E});
    }
  }
  return Elf;
}

// The caller passes the PE image's size so that both buffers have equal length. Segments and
// relocations that would pass the end are left out.
std::vector<uint8_t> LoadElf(const ElfFile &Elf, uint64_t Base, uint64_t Size) {
  std::vector<uint8_t> Memory(Size, 0);
  for (const ElfFile::Segment &Load : Elf.Loads) {
    if (Load.VirtualAddress + Load.MemorySize > Size ||
        Load.FileOffset + Load.FileSize > Elf.Bytes.size())
      continue;
    std::copy_n(Elf.Bytes.begin() + Load.FileOffset, Load.FileSize,
                Memory.begin() + Load.VirtualAddress);
  }
  for (const ElfFile::Rela &Entry : Elf.Relocations) {
    if (Entry.Type != 1027 || Entry.Offset + 8 > Size) continue;
    // The word is replaced by base plus addend, whatever the file held there. LoadPe adds to the
    // stored word instead, so the two agree only if the converter wrote the addends into the data.
    uint64_t Value = Base + static_cast<uint64_t>(Entry.Addend);
    std::memcpy(Memory.data() + Entry.Offset, &Value, 8);
  }
  return Memory;
}

// A file that cannot be opened gives an empty vector, so callers test for that.
std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(In)),
                              std::istreambuf_iterator<char>());
}

}  // namespace PeTest
