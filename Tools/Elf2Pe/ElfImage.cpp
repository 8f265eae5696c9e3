/*
 * Decodes an AArch64 ELF held in memory into an ElfImage that owns its data. ReadElfImage
 * validates the header, collects the segments, decodes the dynamic tags and then the symbol
 * tables; the segments must come before the tags, because those hold virtual addresses that
 * FileOffsetOf translates through the segment ranges. Reads of the input go through FileView,
 * which checks bounds. Malformed data fails at once with a reason in Error, whereas undefined
 * symbols, needed libraries and unsupported tags are recorded for the caller to judge.
 */
#include "ElfImage.h"

#include <algorithm>
#include <cstring>

namespace Elf2Pe {
namespace {

// ELF64 records as the System V ABI lays them out (little-endian host and file).
struct Elf64Header {
  uint8_t Ident[16];
  uint16_t Type;
  uint16_t Machine;
  uint32_t Version;
  uint64_t Entry;
  uint64_t ProgramHeaderOffset;
  uint64_t SectionHeaderOffset;
  uint32_t Flags;
  uint16_t HeaderSize;
  uint16_t ProgramHeaderSize;
  uint16_t ProgramHeaderCount;
  uint16_t SectionHeaderSize;
  uint16_t SectionHeaderCount;
  uint16_t SectionNameIndex;
};
static_assert(sizeof(Elf64Header) == 64);

struct Elf64ProgramHeader {
  uint32_t Type;
  uint32_t Flags;
  uint64_t Offset;
  uint64_t VirtualAddress;
  uint64_t PhysicalAddress;
  uint64_t FileSize;
  uint64_t MemorySize;
  uint64_t Align;
};
static_assert(sizeof(Elf64ProgramHeader) == 56);

struct Elf64SectionHeader {
  uint32_t Name;
  uint32_t Type;
  uint64_t Flags;
  uint64_t Address;
  uint64_t Offset;
  uint64_t Size;
  uint32_t Link;
  uint32_t Info;
  uint64_t AddressAlign;
  uint64_t EntrySize;
};
static_assert(sizeof(Elf64SectionHeader) == 64);

struct Elf64Symbol {
  uint32_t Name;
  uint8_t Info;
  uint8_t Other;
  uint16_t SectionIndex;
  uint64_t Value;
  uint64_t Size;
};
static_assert(sizeof(Elf64Symbol) == 24);

struct Elf64Rela {
  uint64_t Offset;
  uint64_t Info;
  int64_t Addend;
};
static_assert(sizeof(Elf64Rela) == 24);

struct Elf64Dyn {
  int64_t Tag;
  uint64_t Value;
};
static_assert(sizeof(Elf64Dyn) == 16);

constexpr uint16_t ElfTypeExec = 2;
constexpr uint16_t ElfTypeDyn = 3;
constexpr uint32_t ProgramNull = 0;
constexpr uint32_t ProgramLoad = 1;
constexpr uint32_t ProgramDynamic = 2;
constexpr uint32_t SectionSymtab = 2;
constexpr uint32_t SectionDynsym = 11;
constexpr uint16_t SectionUndefined = 0;
constexpr uint16_t SectionReserveLow = 0xff00;

enum DynamicTag : int64_t {
  DtNull = 0, DtNeeded = 1, DtPltRelSz = 2, DtRela = 7, DtRelaSz = 8, DtRelaEnt = 9,
  DtRel = 17, DtRelSz = 18, DtPltRel = 20, DtTextRel = 22, DtJmpRel = 23, DtFlags = 30,
  DtRelrSz = 35, DtRelr = 36, DtStrTab = 5, DtStrSz = 10,
};
constexpr uint64_t DfTextRel = 0x4;

// Bounds-checked view of the file.
class FileView {
 public:
  explicit FileView(std::span<const uint8_t> Bytes) : Bytes_(Bytes) {}
  bool Contains(uint64_t Offset, uint64_t Size) const {
    // Subtracting instead of adding keeps a huge Offset or Size from wrapping: in a 100-byte file,
    // 8 bytes at 96 fail because 8 > 4. An empty range at the very end passes.
    return Offset <= Bytes_.size() && Size <= Bytes_.size() - Offset;
  }
  template <typename T>
  bool Read(uint64_t Offset, T &Out) const {
    if (!Contains(Offset, sizeof(T))) return false;
    std::memcpy(&Out, Bytes_.data() + Offset, sizeof(T));
    return true;
  }
  // NUL-terminated string at Offset inside [TableOffset, TableOffset + TableSize).
  std::optional<std::string> String(uint64_t TableOffset, uint64_t TableSize,
                                    uint64_t Offset) const {
    if (!Contains(TableOffset, TableSize) || Offset >= TableSize) return std::nullopt;
    const char *Start = reinterpret_cast<const char *>(Bytes_.data() + TableOffset + Offset);
    // The search is bounded by the table, so a last string without its NUL is refused instead of
    // running into the bytes behind it.
    const void *End = std::memchr(Start, 0, TableSize - Offset);
    if (End == nullptr) return std::nullopt;
    return std::string(Start, static_cast<const char *>(End));
  }

 private:
  std::span<const uint8_t> Bytes_;
};

bool ReadHeader(const FileView &File, Elf64Header &Header, std::string &Error) {
  // The read comes first so that Ident is filled before it is compared; a file shorter than 64
  // bytes gets the same message. The literal is split because E is a hex digit and would otherwise
  // extend the \x7f escape.
  if (!File.Read(0, Header) || std::memcmp(Header.Ident, "\x7f" "ELF", 4) != 0) {
    Error = "not an ELF file";
    return false;
  }
  if (Header.Ident[4] != 2 || Header.Ident[5] != 1) {
    Error = "not a little-endian ELF64 file";
    return false;
  }
  if (Header.Machine != ElfMachineAArch64) {
    Error = "ELF machine " + std::to_string(Header.Machine) + " is not AArch64 (183)";
    return false;
  }
  if (Header.Type == ElfTypeExec) {
    Error = "the ELF is a fixed-address executable; link it with -pie";
    return false;
  }
  if (Header.Type != ElfTypeDyn) {
    Error = "ELF type " + std::to_string(Header.Type) + " is not a linked PIE";
    return false;
  }
  // Later loops step by the size of these records, so other entry sizes would misread the tables.
  // The section entry size matters only if there are section headers.
  if (Header.ProgramHeaderSize != sizeof(Elf64ProgramHeader) ||
      (Header.SectionHeaderCount != 0 && Header.SectionHeaderSize != sizeof(Elf64SectionHeader))) {
    Error = "unexpected ELF header table entry sizes";
    return false;
  }
  return true;
}

bool ReadSegments(const FileView &File, const Elf64Header &Header, ElfImage &Image,
                  std::optional<Elf64ProgramHeader> &Dynamic, std::string &Error) {
  for (uint64_t I = 0; I < Header.ProgramHeaderCount; ++I) {
    Elf64ProgramHeader Ph;
    if (!File.Read(Header.ProgramHeaderOffset + I * sizeof(Ph), Ph)) {
      Error = "program header table lies outside the file";
      return false;
    }
    if (Ph.Type == ProgramDynamic) Dynamic = Ph;
    bool Loaded = Ph.Type == ProgramLoad && Ph.MemorySize != 0;
    // These segments are not part of the loaded image, but relocation and string tables may lie in
    // them, so FileOffsetOf needs their ranges.
    bool LinkInfo = Ph.Type == ProgramNull && Ph.FileSize != 0;
    if (!Loaded && !LinkInfo) continue;
    // The last test finds an end address that wraps, such as 0xFFFFFFFFFFFFF000 + 0x2000 = 0x1000.
    // Later code adds address and size without checking again.
    if (Ph.FileSize > Ph.MemorySize || !File.Contains(Ph.Offset, Ph.FileSize) ||
        Ph.VirtualAddress + Ph.MemorySize < Ph.VirtualAddress) {
      Error = "segment " + std::to_string(I) + " has inconsistent sizes or lies outside the file";
      return false;
    }
    (Loaded ? Image.Segments : Image.LinkInfo)
        .push_back({Ph.VirtualAddress, Ph.MemorySize, Ph.Offset, Ph.FileSize,
                    Ph.Flags & (SegmentExecute | SegmentWrite | SegmentRead)});
  }
  if (Image.Segments.empty()) {
    Error = "the ELF has no loadable segment";
    return false;
  }
  std::sort(Image.Segments.begin(), Image.Segments.end(),
            [](const ElfSegment &A, const ElfSegment &B) {
              return A.VirtualAddress < B.VirtualAddress;
            });
  // After sorting, comparing neighbours is enough to find an overlap. Touching is allowed: a
  // segment may start at 0x3000 when the previous one ends there.
  for (size_t I = 1; I < Image.Segments.size(); ++I) {
    const ElfSegment &Prev = Image.Segments[I - 1];
    if (Prev.VirtualAddress + Prev.MemorySize > Image.Segments[I].VirtualAddress) {
      Error = "loadable segments overlap";
      return false;
    }
  }
  return true;
}

// File offset of the Size bytes at virtual address Address, if the file part of a loaded or a
// link-information segment holds them.
std::optional<uint64_t> FileOffsetOf(const ElfImage &Image, uint64_t Address, uint64_t Size) {
  for (const std::vector<ElfSegment> *List : {&Image.Segments, &Image.LinkInfo}) {
    for (const ElfSegment &Segment : *List) {
      // Checking Size against FileSize first keeps the subtraction from wrapping. For a segment at
      // 0x1000 with file offset 0x400 and 0x300 file bytes, 0x100 bytes at 0x1200 fit exactly
      // (0x200 <= 0x200) and yield 0x600.
      if (Address >= Segment.VirtualAddress && Size <= Segment.FileSize &&
          Address - Segment.VirtualAddress <= Segment.FileSize - Size)
        return Segment.FileOffset + (Address - Segment.VirtualAddress);
    }
  }
  return std::nullopt;
}

bool ReadRelaTable(const FileView &File, const ElfImage &Image, uint64_t Address, uint64_t Size,
                   const char *What, std::vector<ElfRelocation> &Out, std::string &Error) {
  // An absent table has size 0 and must succeed before its meaningless address is looked up.
  if (Size == 0) return true;
  std::optional<uint64_t> Offset = FileOffsetOf(Image, Address, Size);
  if (!Offset || Size % sizeof(Elf64Rela) != 0) {
    Error = std::string(What) + " table lies outside the loaded file data";
    return false;
  }
  for (uint64_t At = 0; At < Size; At += sizeof(Elf64Rela)) {
    Elf64Rela Rela;
    // The result can be ignored: FileOffsetOf found the whole table inside a segment whose file
    // range ReadSegments had checked.
    File.Read(*Offset + At, Rela);
    // Info carries the type in its low half and the symbol index in its high half, so 0x403 is
    // type 1027 with symbol 0.
    Out.push_back({Rela.Offset, static_cast<uint32_t>(Rela.Info),
                   static_cast<uint32_t>(Rela.Info >> 32), Rela.Addend});
  }
  return true;
}

// Gathers the tags in one pass and resolves them afterwards, since a table's address, its size and
// the string table may appear in any order.
bool ReadDynamic(const FileView &File, const Elf64ProgramHeader &Dynamic, ElfImage &Image,
                 std::string &Error) {
  // The defaults stand for absent tags: 24 for the entry size passes the check below, and zero
  // sizes mean no table.
  uint64_t Rela = 0, RelaSize = 0, RelaEnt = sizeof(Elf64Rela), JmpRel = 0, PltRelSize = 0;
  uint64_t PltRel = DtRela, StrTab = 0, StrSize = 0;
  std::vector<uint64_t> Needed;
  for (uint64_t At = 0; At + sizeof(Elf64Dyn) <= Dynamic.FileSize; At += sizeof(Elf64Dyn)) {
    Elf64Dyn Dyn;
    if (!File.Read(Dynamic.Offset + At, Dyn)) {
      Error = "dynamic section lies outside the file";
      return false;
    }
    if (Dyn.Tag == DtNull) break;
    switch (Dyn.Tag) {
      case DtRela: Rela = Dyn.Value; break;
      case DtRelaSz: RelaSize = Dyn.Value; break;
      case DtRelaEnt: RelaEnt = Dyn.Value; break;
      case DtJmpRel: JmpRel = Dyn.Value; break;
      case DtPltRelSz: PltRelSize = Dyn.Value; break;
      case DtPltRel: PltRel = Dyn.Value; break;
      case DtStrTab: StrTab = Dyn.Value; break;
      case DtStrSz: StrSize = Dyn.Value; break;
      case DtNeeded: Needed.push_back(Dyn.Value); break;
      case DtRel: case DtRelSz:
        Image.UnsupportedDynamic.push_back("REL-format relocations (DT_REL)");
        break;
      case DtRelr: case DtRelrSz:
        Image.UnsupportedDynamic.push_back("packed relative relocations (DT_RELR)");
        break;
      case DtTextRel:
        Image.UnsupportedDynamic.push_back("relocations in code (DT_TEXTREL)");
        break;
      case DtFlags:
        if (Dyn.Value & DfTextRel)
          Image.UnsupportedDynamic.push_back("relocations in code (DF_TEXTREL)");
        break;
      default: break;
    }
  }
  if (RelaEnt != sizeof(Elf64Rela)) {
    Error = "DT_RELAENT is " + std::to_string(RelaEnt) + ", expected 24";
    return false;
  }
  if (PltRelSize != 0 && PltRel != DtRela) {
    Image.UnsupportedDynamic.push_back("REL-format PLT relocations (DT_PLTREL)");
    // Clearing the size keeps ReadRelaTable from decoding these entries with the wrong record
    // size; the caller still sees the recorded reason and refuses the file.
    PltRelSize = 0;
  }
  if (!ReadRelaTable(File, Image, Rela, RelaSize, "DT_RELA", Image.Relocations, Error) ||
      !ReadRelaTable(File, Image, JmpRel, PltRelSize, "DT_JMPREL", Image.Relocations, Error))
    return false;
  std::optional<uint64_t> StrOffset = FileOffsetOf(Image, StrTab, StrSize);
  for (uint64_t NameOffset : Needed) {
    std::optional<std::string> Name;
    if (StrOffset) Name = File.String(*StrOffset, StrSize, NameOffset);
    // The entry is recorded even when its name cannot be read, because the caller refuses the ELF
    // on a non-empty list.
    Image.NeededLibraries.push_back(Name.value_or("<unnamed>"));
  }
  return true;
}

bool ReadSymbols(const FileView &File, const Elf64Header &Header, ElfImage &Image,
                 std::string &Error) {
  // The headers are loaded before the tables are visited, because Link may refer to a later
  // section. With a count of zero, no symbols are recorded and the call succeeds.
  std::vector<Elf64SectionHeader> Sections(Header.SectionHeaderCount);
  for (uint64_t I = 0; I < Sections.size(); ++I) {
    if (!File.Read(Header.SectionHeaderOffset + I * sizeof(Elf64SectionHeader), Sections[I])) {
      Error = "section header table lies outside the file";
      return false;
    }
  }
  for (const Elf64SectionHeader &Table : Sections) {
    if (Table.Type != SectionSymtab && Table.Type != SectionDynsym) continue;
    if (Table.Link >= Sections.size() || Table.EntrySize != sizeof(Elf64Symbol) ||
        !File.Contains(Table.Offset, Table.Size)) {
      Error = "malformed symbol table";
      return false;
    }
    const Elf64SectionHeader &Strings = Sections[Table.Link];
    // Starts at 24 because symbol 0 is the reserved null entry; a trailing partial entry is
    // ignored.
    for (uint64_t At = sizeof(Elf64Symbol); At + sizeof(Elf64Symbol) <= Table.Size;
         At += sizeof(Elf64Symbol)) {
      Elf64Symbol Symbol;
      File.Read(Table.Offset + At, Symbol);
      std::optional<std::string> Name = File.String(Strings.Offset, Strings.Size, Symbol.Name);
      if (!Name) {
        Error = "symbol name lies outside its string table";
        return false;
      }
      if (Symbol.SectionIndex == SectionUndefined) {
        std::vector<std::string> &Undefined = Image.UndefinedSymbols;
        // The same name can appear in both .symtab and .dynsym, so it is searched for before being
        // added. Binding is not consulted, so weak undefined symbols are recorded too.
        if (!Name->empty() && std::find(Undefined.begin(), Undefined.end(), *Name) == Undefined.end())
          Undefined.push_back(*Name);
      } else if (Table.Type == SectionSymtab && !Name->empty() &&
                 Symbol.SectionIndex < SectionReserveLow) {
        // Indexes from 0xff00 up are reserved values, such as the one for absolute symbols, and
        // name no ordinary section, so they do not get here. Defined .dynsym symbols are left out
        // as well.
        Image.Symbols.emplace_back(*Name, Symbol.Value);
      }
    }
  }
  return true;
}

}  // namespace

std::optional<uint64_t> ElfImage::FindSymbol(const std::string &Name) const {
  // The search follows table order, so if several symbols share a name, the first one counts.
  for (const auto &[SymbolName, Value] : Symbols)
    if (SymbolName == Name) return Value;
  return std::nullopt;
}

std::optional<ElfImage> ReadElfImage(std::span<const uint8_t> Elf, std::string &Error) {
  FileView File(Elf);
  Elf64Header Header;
  if (!ReadHeader(File, Header, Error)) return std::nullopt;
  ElfImage Image;
  Image.Entry = Header.Entry;
  std::optional<Elf64ProgramHeader> Dynamic;
  if (!ReadSegments(File, Header, Image, Dynamic, Error)) return std::nullopt;
  // A file without a dynamic segment is accepted and simply has no relocations or needed
  // libraries.
  if (Dynamic && !ReadDynamic(File, *Dynamic, Image, Error)) return std::nullopt;
  if (!ReadSymbols(File, Header, Image, Error)) return std::nullopt;
  return Image;
}

}  // namespace Elf2Pe
