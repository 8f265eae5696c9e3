#include "Elf2Pe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "ElfImage.h"

namespace Elf2Pe {
namespace {

// PE/COFF records (PE32+ flavour), little-endian, packed as in the file.
#pragma pack(push, 1)
struct CoffFileHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(CoffFileHeader) == 20);

struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  DataDirectory Directories[16];
};
static_assert(sizeof(OptionalHeader64) == 240);
static_assert(offsetof(OptionalHeader64, Directories) + 5 * sizeof(DataDirectory) == 152);

struct SectionHeader {
  char Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
#pragma pack(pop)

constexpr uint32_t DosHeaderSize = 64;
constexpr uint32_t DosNewHeaderOffsetField = 0x3C;
constexpr uint16_t MachineAArch64 = 0xAA64;
constexpr uint16_t MagicPe32Plus = 0x20B;
constexpr uint16_t FileExecutableImage = 0x0002;
constexpr uint16_t FileLargeAddressAware = 0x0020;
constexpr uint16_t DllDynamicBase = 0x0040;
constexpr uint16_t DllNxCompat = 0x0100;
constexpr uint32_t ScnCode = 0x00000020;
constexpr uint32_t ScnInitializedData = 0x00000040;
constexpr uint32_t ScnUninitializedData = 0x00000080;
constexpr uint32_t ScnDiscardable = 0x02000000;
constexpr uint32_t ScnExecute = 0x20000000;
constexpr uint32_t ScnRead = 0x40000000;
constexpr uint32_t ScnWrite = 0x80000000;
constexpr uint32_t DirectoryBaseRelocation = 5;
constexpr uint16_t RelBasedAbsolute = 0;
constexpr uint16_t RelBasedDir64 = 10;
constexpr uint64_t MaxImageSize = 0x80000000;  // RVAs are 32-bit; stay well inside

// Alignment must be a power of two, or the mask is wrong. Multiples, including 0, stay unchanged;
// AlignUp(0x1234, 0x200) computes 0x1433 and clears the low nine bits, giving 0x1400.
constexpr uint64_t AlignUp(uint64_t Value, uint64_t Alignment) {
  return (Value + Alignment - 1) & ~(Alignment - 1);
}

// A PE section being built: its header and the raw bytes that go into the file.
struct PendingSection {
  SectionHeader Header{};
  std::vector<uint8_t> Raw;  // SizeOfRawData bytes
};

void SetName(SectionHeader &Header, const char *Name) {
  std::memset(Header.Name, 0, sizeof(Header.Name));
  std::memcpy(Header.Name, Name, std::min<size_t>(std::strlen(Name), sizeof(Header.Name)));
}

// Refuses an ELF that would still need a dynamic linker, since the PE output carries nothing but
// base relocations. The tests stop at the first failure, so Error describes one kind of problem,
// though undefined symbols are listed together.
bool CheckLinkResult(const ElfImage &Elf, const ConvertOptions &Options, std::string &Error) {
  if (!Elf.UndefinedSymbols.empty()) {
    Error = "undefined symbol(s):";
    for (const std::string &Name : Elf.UndefinedSymbols) Error += " " + Name;
    return false;
  }
  if (!Elf.NeededLibraries.empty()) {
    Error = "the ELF needs shared library " + Elf.NeededLibraries.front();
    return false;
  }
  if (!Elf.UnsupportedDynamic.empty()) {
    Error = "unsupported dynamic linking feature: " + Elf.UnsupportedDynamic.front();
    return false;
  }
  // RELATIVE means load base plus addend with no symbol, which a DIR64 entry reproduces when the
  // word already holds the addend. Types that look up a symbol have no such equivalent.
  for (const ElfRelocation &Reloc : Elf.Relocations) {
    if (Reloc.Type != RelocAArch64Relative || Reloc.Symbol != 0) {
      char Text[160];
      std::snprintf(Text, sizeof(Text),
                    "dynamic relocation type %u (symbol index %u) at 0x%llx cannot be expressed "
                    "as a PE base relocation; only R_AARCH64_RELATIVE is supported",
                    Reloc.Type, Reloc.Symbol, static_cast<unsigned long long>(Reloc.Offset));
      Error = Text;
      return false;
    }
  }
  if (Options.Subsystem < SubsystemEfiApplication || Options.Subsystem > SubsystemEfiRuntimeDriver) {
    Error = "subsystem " + std::to_string(Options.Subsystem) + " is not a UEFI subsystem (10-12)";
    return false;
  }
  if (!Options.EntrySymbol.empty()) {
    // A symbol that is absent from .symtab fails the same way as one at another address, so a
    // stripped ELF is refused when EntrySymbol is set.
    std::optional<uint64_t> Entry = Elf.FindSymbol(Options.EntrySymbol);
    if (!Entry || *Entry != Elf.Entry) {
      Error = "the ELF entry point is not the symbol " + Options.EntrySymbol;
      return false;
    }
  }
  return true;
}

bool CheckLayout(const ElfImage &Elf, std::string &Error) {
  bool EntryInCode = false;
  for (const ElfSegment &Segment : Elf.Segments) {
    // The headers occupy the page at RVA 0, and sections keep the segment addresses, so 0x0 and
    // 0x1800 are refused while 0x1000 and 0x2000 pass.
    if (Segment.VirtualAddress % SectionAlignment != 0 ||
        Segment.VirtualAddress < SectionAlignment) {
      char Text[120];
      std::snprintf(Text, sizeof(Text),
                    "segment at 0x%llx must start on a 4 KiB boundary above the header page",
                    static_cast<unsigned long long>(Segment.VirtualAddress));
      Error = Text;
      return false;
    }
    // The sum cannot wrap, because ReadSegments has rejected such segments. This limit is what
    // makes the later uint32_t casts of addresses, sizes and relocation offsets lossless.
    if (Segment.VirtualAddress + Segment.MemorySize > MaxImageSize) {
      Error = "the image is too large for 32-bit RVAs";
      return false;
    }
    if ((Segment.Flags & SegmentExecute) && Elf.Entry >= Segment.VirtualAddress &&
        Elf.Entry < Segment.VirtualAddress + Segment.MemorySize)
      EntryInCode = true;
  }
  if (!EntryInCode) {
    Error = "the entry point lies outside every executable segment";
    return false;
  }
  return true;
}

// Expects a segment that passed ReadSegments and CheckLayout: the first guarantees that the file
// range exists, the second that address and size fit in 32 bits. The bytes are copied, so later
// patching leaves the input untouched.
PendingSection SectionFromSegment(std::span<const uint8_t> File, const ElfSegment &Segment) {
  PendingSection Section;
  SectionHeader &Header = Section.Header;
  uint32_t Flags = ScnRead;
  if (Segment.Flags & SegmentExecute) {
    SetName(Header, ".text");
    Flags |= ScnCode | ScnExecute;
  } else if (Segment.Flags & SegmentWrite) {
    SetName(Header, ".data");
    Flags |= ScnWrite | (Segment.FileSize ? ScnInitializedData : ScnUninitializedData);
  } else {
    SetName(Header, ".rdata");
    Flags |= ScnInitializedData;
  }
  Header.Characteristics = Flags;
  Header.VirtualAddress = static_cast<uint32_t>(Segment.VirtualAddress);
  // VirtualSize keeps the full memory size. Where it exceeds the raw data, the loader supplies
  // zeros, which is how the zero-filled tail of the ELF segment survives.
  Header.VirtualSize = static_cast<uint32_t>(Segment.MemorySize);
  Section.Raw.assign(File.begin() + Segment.FileOffset,
                     File.begin() + Segment.FileOffset + Segment.FileSize);
  // Zero padding brings the raw data to a multiple of the file alignment: 0x1234 bytes become
  // 0x1400, with 0x1CC zeros added. An empty segment stays empty.
  Section.Raw.resize(AlignUp(Segment.FileSize, FileAlignment), 0);
  Header.SizeOfRawData = static_cast<uint32_t>(Section.Raw.size());
  return Section;
}

// Stores each relocated word's link-time value (image base 0, so the addend) in the section
// bytes, because the loader adds its load delta to what it finds there.
bool ApplyRelocations(const ElfImage &Elf, std::vector<PendingSection> &Sections,
                      std::vector<uint32_t> &Offsets, std::string &Error) {
  for (const ElfRelocation &Reloc : Elf.Relocations) {
    bool Placed = false;
    for (size_t I = 0; I < Elf.Segments.size() && !Placed; ++I) {
      const ElfSegment &Segment = Elf.Segments[I];
      // The FileSize test comes before the subtraction, which would otherwise wrap for small
      // segments. The eight bytes must lie wholly in file data: with 0x10 file bytes at 0x3000,
      // 0x3008 fits and 0x3009 does not.
      if (Reloc.Offset < Segment.VirtualAddress || Segment.FileSize < 8 ||
          Reloc.Offset - Segment.VirtualAddress > Segment.FileSize - 8)
        continue;
      uint64_t Value = static_cast<uint64_t>(Reloc.Addend);
      std::memcpy(Sections[I].Raw.data() + (Reloc.Offset - Segment.VirtualAddress), &Value, 8);
      Offsets.push_back(static_cast<uint32_t>(Reloc.Offset));
      Placed = true;
    }
    if (!Placed) {
      char Text[120];
      std::snprintf(Text, sizeof(Text), "relocated word at 0x%llx lies outside the file data of "
                    "every segment", static_cast<unsigned long long>(Reloc.Offset));
      Error = Text;
      return false;
    }
  }
  // A word listed twice must yield one entry, or the loader would add its delta twice. std::unique
  // removes only adjacent duplicates, hence the sort before it.
  std::sort(Offsets.begin(), Offsets.end());
  Offsets.erase(std::unique(Offsets.begin(), Offsets.end()), Offsets.end());
  return true;
}

// Base-relocation blocks, one per 4 KiB page, each padded with an ABSOLUTE entry to a multiple
// of four bytes. An image without relocated words gets one block of two ABSOLUTE entries, so
// the directory is always present and well formed (some readers mishandle header-only blocks).
std::vector<uint8_t> BuildRelocationBlocks(const std::vector<uint32_t> &Offsets) {
  // The key is the page address, and an entry packs the type into the top four bits and the page
  // offset into the low twelve: 0x3008 gives page 0x3000 and entry 0xA008. The map yields pages in
  // ascending order.
  std::map<uint32_t, std::vector<uint16_t>> Pages;
  for (uint32_t Offset : Offsets)
    Pages[Offset & ~0xFFFu].push_back(static_cast<uint16_t>((RelBasedDir64 << 12) | (Offset & 0xFFF)));
  if (Pages.empty()) Pages[0] = {RelBasedAbsolute << 12, RelBasedAbsolute << 12};
  std::vector<uint8_t> Blocks;
  for (auto &[Page, Entries] : Pages) {
    // This must precede the size computation, since the block size includes the padding entry:
    // three words give four entries and 8 + 2 * 4 = 16 bytes, so the next block starts on a
    // four-byte boundary.
    if (Entries.size() % 2 != 0) Entries.push_back(RelBasedAbsolute << 12);
    uint32_t Header[2] = {Page, static_cast<uint32_t>(8 + 2 * Entries.size())};
    const uint8_t *HeaderBytes = reinterpret_cast<const uint8_t *>(Header);
    Blocks.insert(Blocks.end(), HeaderBytes, HeaderBytes + sizeof(Header));
    const uint8_t *EntryBytes = reinterpret_cast<const uint8_t *>(Entries.data());
    Blocks.insert(Blocks.end(), EntryBytes, EntryBytes + 2 * Entries.size());
  }
  return Blocks;
}

PendingSection RelocationSection(std::vector<uint8_t> Blocks, uint32_t VirtualAddress) {
  PendingSection Section;
  SetName(Section.Header, ".reloc");
  Section.Header.VirtualAddress = VirtualAddress;
  // The size is taken before the move takes the bytes away and before padding is added. The
  // directory reuses it, so a loader walking the blocks stops at their real end instead of reading
  // zeros as another block.
  Section.Header.VirtualSize = static_cast<uint32_t>(Blocks.size());
  Section.Header.Characteristics = ScnInitializedData | ScnRead | ScnDiscardable;
  Section.Raw = std::move(Blocks);
  Section.Raw.resize(AlignUp(Section.Raw.size(), FileAlignment), 0);
  Section.Header.SizeOfRawData = static_cast<uint32_t>(Section.Raw.size());
  return Section;
}

// Derives the size totals from the finished section headers. Sections must be non-empty, in
// ascending address order and end with .reloc, because the last element supplies both SizeOfImage
// and the relocation directory.
OptionalHeader64 BuildOptionalHeader(const ElfImage &Elf, const std::vector<PendingSection> &Sections,
                                     uint16_t Subsystem, uint32_t SizeOfHeaders) {
  OptionalHeader64 Optional{};
  Optional.Magic = MagicPe32Plus;
  Optional.AddressOfEntryPoint = static_cast<uint32_t>(Elf.Entry);
  // With base 0 the load delta equals the load address, matching the bare addends that
  // ApplyRelocations stored and letting ELF addresses serve directly as RVAs.
  Optional.ImageBase = 0;
  Optional.SectionAlignment = SectionAlignment;
  Optional.FileAlignment = FileAlignment;
  Optional.SizeOfHeaders = SizeOfHeaders;
  Optional.Subsystem = Subsystem;
  Optional.NumberOfRvaAndSizes = 16;
  bool WriteXorExecute = true;
  for (const PendingSection &Section : Sections) {
    const SectionHeader &Header = Section.Header;
    if (Header.Characteristics & ScnCode) {
      Optional.SizeOfCode += Header.SizeOfRawData;
      // Zero can stand for "not yet set" because CheckLayout keeps sections at 0x1000 or above;
      // the first code section wins.
      if (Optional.BaseOfCode == 0) Optional.BaseOfCode = Header.VirtualAddress;
    } else if (Header.Characteristics & ScnInitializedData) {
      Optional.SizeOfInitializedData += Header.SizeOfRawData;
    }
    if (Header.VirtualSize > Header.SizeOfRawData)
      Optional.SizeOfUninitializedData += Header.VirtualSize - Header.SizeOfRawData;
    if ((Header.Characteristics & ScnWrite) && (Header.Characteristics & ScnExecute))
      WriteXorExecute = false;
    // Each pass overwrites the value, so the last section decides it: .reloc at 0x5000 with 12
    // bytes gives 0x6000.
    Optional.SizeOfImage = static_cast<uint32_t>(
        AlignUp(uint64_t{Header.VirtualAddress} + Header.VirtualSize, SectionAlignment));
  }
  Optional.DllCharacteristics = DllDynamicBase | (WriteXorExecute ? DllNxCompat : 0);
  const SectionHeader &Reloc = Sections.back().Header;
  Optional.Directories[DirectoryBaseRelocation] = {Reloc.VirtualAddress, Reloc.VirtualSize};
  return Optional;
}

template <typename T>
void Put(std::vector<uint8_t> &Out, size_t Offset, const T &Value) {
  std::memcpy(Out.data() + Offset, &Value, sizeof(T));
}

// Fixes the file layout: signature at 64, COFF header at 68, optional header at 88 and section
// table at 328, followed by the raw data from SizeOfHeaders on. It also fills PointerToRawData in
// the caller's sections.
std::vector<uint8_t> Serialize(std::vector<PendingSection> &Sections, OptionalHeader64 &Optional) {
  const uint32_t PeOffset = DosHeaderSize;
  const uint32_t CoffOffset = PeOffset + 4;
  const uint32_t OptionalOffset = CoffOffset + sizeof(CoffFileHeader);
  const uint32_t TableOffset = OptionalOffset + sizeof(OptionalHeader64);
  // SizeOfHeaders and the raw sizes are multiples of FileAlignment, so the offset of a section
  // with raw data is one too.
  uint64_t FileOffset = Optional.SizeOfHeaders;
  for (PendingSection &Section : Sections) {
    Section.Header.PointerToRawData = Section.Raw.empty() ? 0 : static_cast<uint32_t>(FileOffset);
    FileOffset += Section.Raw.size();
  }
  std::vector<uint8_t> Out(FileOffset, 0);
  // The explicit template argument fixes the width; a plain literal would be an int and write two
  // more bytes.
  Put<uint16_t>(Out, 0, 0x5A4D);
  Put<uint32_t>(Out, DosNewHeaderOffsetField, PeOffset);
  Put<uint32_t>(Out, PeOffset, 0x00004550);
  CoffFileHeader Coff{};
  Coff.Machine = MachineAArch64;
  Coff.NumberOfSections = static_cast<uint16_t>(Sections.size());
  Coff.SizeOfOptionalHeader = sizeof(OptionalHeader64);
  Coff.Characteristics = FileExecutableImage | FileLargeAddressAware;
  Put(Out, CoffOffset, Coff);
  Put(Out, OptionalOffset, Optional);
  for (size_t I = 0; I < Sections.size(); ++I) {
    Put(Out, TableOffset + I * sizeof(SectionHeader), Sections[I].Header);
    if (!Sections[I].Raw.empty())
      std::memcpy(Out.data() + Sections[I].Header.PointerToRawData, Sections[I].Raw.data(),
                  Sections[I].Raw.size());
  }
  return Out;
}

}  // namespace

std::optional<ConvertResult> ConvertElfToPe(std::span<const uint8_t> File,
                                            const ConvertOptions &Options, std::string &Error) {
  std::optional<ElfImage> Elf = ReadElfImage(File, Error);
  if (!Elf || !CheckLinkResult(*Elf, Options, Error) || !CheckLayout(*Elf, Error))
    return std::nullopt;

  std::vector<PendingSection> Sections;
  for (const ElfSegment &Segment : Elf->Segments)
    Sections.push_back(SectionFromSegment(File, Segment));
  std::vector<uint32_t> Offsets;
  if (!ApplyRelocations(*Elf, Sections, Offsets, Error)) return std::nullopt;

  // ReadSegments guarantees at least one segment and sorts them, so the last has the highest end.
  // One at 0x4000 with 0x234 bytes puts .reloc at 0x5000.
  const ElfSegment &Last = Elf->Segments.back();
  uint64_t RelocAddress = AlignUp(Last.VirtualAddress + Last.MemorySize, SectionAlignment);
  Sections.push_back(RelocationSection(BuildRelocationBlocks(Offsets),
                                       static_cast<uint32_t>(RelocAddress)));

  uint32_t HeadersEnd = DosHeaderSize + 4 + sizeof(CoffFileHeader) + sizeof(OptionalHeader64) +
                        static_cast<uint32_t>(Sections.size() * sizeof(SectionHeader));
  // The first segment may start at 0x1000, so the headers must end by then; that leaves room for
  // 94 section headers including .reloc. Three segments plus .reloc need 328 + 4 * 40 = 488 bytes,
  // rounded up to 512 below.
  if (HeadersEnd > SectionAlignment) {
    Error = "too many segments for the header page";
    return std::nullopt;
  }
  OptionalHeader64 Optional = BuildOptionalHeader(
      *Elf, Sections, Options.Subsystem, static_cast<uint32_t>(AlignUp(HeadersEnd, FileAlignment)));

  ConvertResult Result;
  Result.BaseRelocations = Offsets.size();
  Result.Image = Serialize(Sections, Optional);
  return Result;
}

}  // namespace Elf2Pe
