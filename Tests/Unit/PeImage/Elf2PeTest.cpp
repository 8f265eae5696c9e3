// Elf2Pe on small AArch64 images linked by the build (Fixtures/): a faithful conversion of an
// image with relocations on several pages, and a clear refusal of everything a PE base
// relocation cannot express or the layout does not allow.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "Elf2Pe.h"
#include "ImageExpectations.h"
#include "ImageFormats.h"

namespace PeTest {
namespace {

const std::string FixtureDir = PE_FIXTURE_DIR;

// The refusal cases below patch the fixture through these helpers, so they are public.
class Elf2PeFixture : public ::testing::Test {
 public:
  // Parses the fixture with the tests' own ELF reader, which gives the expected values
  // independently of the converter. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    Bytes = ReadFile(FixtureDir + "/Relocated.elf");
    ASSERT_FALSE(Bytes.empty()) << "fixture Relocated.elf missing in " << FixtureDir;
    std::string Error;
    std::optional<ElfFile> Parsed = ParseElf(Bytes, Error);
    ASSERT_TRUE(Parsed) << Error;
    Elf = std::move(*Parsed);
  }

  std::optional<Elf2Pe::ConvertResult> Convert(const std::vector<uint8_t> &Input,
                                               std::string &Error,
                                               Elf2Pe::ConvertOptions Options = {}) {
    return Elf2Pe::ConvertElfToPe(Input, Options, Error);
  }

  // The type of Value sets how many bytes are written, so callers spell it out, as in uint16_t{62}
  // for a two-byte header field. The function returns void because ASSERT_LE needs that.
  template <typename T>
  static void Poke(std::vector<uint8_t> &Bytes, uint64_t Offset, T Value) {
    ASSERT_LE(Offset + sizeof(T), Bytes.size());
    std::memcpy(Bytes.data() + Offset, &Value, sizeof(T));
  }

  // File offset of the program header of the PT_LOAD segment with the given flags.
  uint64_t LoadHeaderOffset(uint32_t Flags) const {
    for (uint16_t I = 0; I < Elf.ProgramHeaderCount; ++I) {
      // ELF64 program headers are 56 bytes each, with the type at offset 0 and the flags at offset
      // 4. Type 1 is PT_LOAD.
      uint64_t P = Elf.ProgramHeaderOffset + 56ull * I;
      uint32_t Type, SegmentFlags;
      std::memcpy(&Type, Bytes.data() + P, 4);
      std::memcpy(&SegmentFlags, Bytes.data() + P + 4, 4);
      if (Type == 1 && SegmentFlags == Flags) return P;
    }
    ADD_FAILURE() << "no PT_LOAD with flags " << Flags;
    return 0;
  }

  // Flags are the ELF permission bits: 4 is read-only, 5 read and execute, 6 read and write. The
  // result refers into Elf. On no match the test is marked failed and the first segment is
  // returned, since ASSERT cannot be used in a function with a result.
  const ElfFile::Segment &Load(uint32_t Flags) const {
    for (const ElfFile::Segment &Segment : Elf.Loads)
      if (Segment.Flags == Flags) return Segment;
    ADD_FAILURE() << "no PT_LOAD with flags " << Flags;
    return Elf.Loads.front();
  }

  std::vector<uint8_t> Bytes;
  ElfFile Elf;
};

TEST_F(Elf2PeFixture, ConvertsEveryRelativeRelocationIntoDir64Blocks) {
  std::string Error;
  Elf2Pe::ConvertOptions Options;
  Options.EntrySymbol = "FixtureEntry";
  std::optional<Elf2Pe::ConvertResult> Result = Convert(Bytes, Error, Options);
  ASSERT_TRUE(Result) << Error;
  std::optional<PeFile> Pe = ParsePe(Result->Image, Error);
  ASSERT_TRUE(Pe) << Error;

  ExpectWellFormed(*Pe, "Relocated");
  ExpectLoadsLikeElf(*Pe, Elf, "Relocated");
  // The fixture source defines 6 + 480 + 1 = 487 pointers, so falling to 400 means that tables
  // were dropped from the link.
  ASSERT_GT(Elf.RelativeOffsets().size(), 400u) << "fixture lost its pointer tables";
  EXPECT_EQ(Result->BaseRelocations, Elf.RelativeOffsets().size());

  // One block per page holding relocated words, in page order.
  std::set<uint32_t> Pages;
  for (uint32_t Offset : Elf.RelativeOffsets()) Pages.insert(Offset & ~0xFFFu);
  // The counts must match before the loop below, which advances Page once per block and would
  // otherwise run past the end of the set.
  ASSERT_EQ(Pe->Blocks.size(), Pages.size());
  EXPECT_GE(Pages.size(), 2u);
  auto Page = Pages.begin();
  for (const PeRelocationBlock &Block : Pe->Blocks) EXPECT_EQ(Block.PageRva, *Page++);
}

TEST_F(Elf2PeFixture, SectionsKeepTheElfLayoutWithBssAsVirtualSize) {
  std::string Error;
  std::optional<Elf2Pe::ConvertResult> Result = Convert(Bytes, Error);
  ASSERT_TRUE(Result) << Error;
  std::optional<PeFile> Pe = ParsePe(Result->Image, Error);
  ASSERT_TRUE(Pe) << Error;
  // There is one PE section for each PT_LOAD segment, in the same order, plus the .reloc section
  // at the end.
  ASSERT_EQ(Pe->Sections.size(), Elf.Loads.size() + 1);
  for (size_t I = 0; I < Elf.Loads.size(); ++I) {
    EXPECT_EQ(Pe->Sections[I].VirtualAddress, Elf.Loads[I].VirtualAddress) << I;
    EXPECT_EQ(Pe->Sections[I].VirtualSize, Elf.Loads[I].MemorySize) << I;
  }
  const ElfFile::Segment &Data = Load(6);
  // FixtureScratch alone takes 9000 bytes of zeroed memory, so the writable segment must be more
  // than a page larger in memory than in the file.
  EXPECT_GT(Data.MemorySize - Data.FileSize, 4096u) << "fixture lost its bss";
  EXPECT_EQ(Pe->Sections.back().Name, ".reloc");
  EXPECT_EQ(Pe->RelocRva, Pe->Sections.back().VirtualAddress);
  // The fixture defines a single function, so its entry point is expected at the very start of the
  // executable segment.
  EXPECT_EQ(Pe->AddressOfEntryPoint, Load(5).VirtualAddress);
  EXPECT_EQ(Pe->Subsystem, Elf2Pe::SubsystemEfiApplication);
}

TEST_F(Elf2PeFixture, BlocksWithAnOddEntryCountArePaddedWithAbsolute) {
  std::string Error;
  std::optional<Elf2Pe::ConvertResult> Result = Convert(Bytes, Error);
  ASSERT_TRUE(Result) << Error;
  std::optional<PeFile> Pe = ParsePe(Result->Image, Error);
  ASSERT_TRUE(Pe) << Error;
  std::map<uint32_t, size_t> PerPage;
  for (uint32_t Offset : Elf.RelativeOffsets()) ++PerPage[Offset & ~0xFFFu];
  bool SawOdd = false;
  for (const PeRelocationBlock &Block : Pe->Blocks) {
    size_t Words = PerPage[Block.PageRva];
    SawOdd |= Words % 2 != 0;
    // An odd count gains one padding entry: 5 words give 6 entries and a block of 8 + 12 = 20
    // bytes, a multiple of 4, while 4 words stay at 4 entries.
    EXPECT_EQ(Block.Entries.size(), Words + Words % 2) << "page 0x" << std::hex << Block.PageRva;
    if (Words % 2) EXPECT_EQ(Block.Entries.back() >> 12, RelBasedAbsolute);
  }
  // Without an odd page the padding check above would never run and the test would pass without
  // proving anything.
  EXPECT_TRUE(SawOdd) << "fixture no longer has a page with an odd number of relocated words";
}

// One way to make the conversion fail. Break changes either the copy of the file or the options,
// and may use the fixture to find the bytes to patch.
struct Refusal {
  const char *Name;
  std::function<void(Elf2PeFixture &, std::vector<uint8_t> &, Elf2Pe::ConvertOptions &)> Break;
  const char *Message;  // part of the error text
  // Lets GoogleTest print the case by name instead of dumping the bytes of the struct.
  friend void PrintTo(const Refusal &Case, std::ostream *Out) { *Out << Case.Name; }
};

class Elf2PeRefusal : public Elf2PeFixture, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Elf2PeRefusal, RefusesWithAClearReason) {
  // Break works on a copy, so offsets looked up through the fixture still come from the unpatched
  // file.
  std::vector<uint8_t> Input = Bytes;
  Elf2Pe::ConvertOptions Options;
  GetParam().Break(*this, Input, Options);
  std::string Error;
  EXPECT_FALSE(Convert(Input, Error, Options)) << GetParam().Name;
  EXPECT_NE(Error.find(GetParam().Message), std::string::npos)
      << GetParam().Name << ": error was \"" << Error << "\"";
}

// Finds an entry whose FileOffset the cases below can patch. Type 1027 is R_AARCH64_RELATIVE. The
// result refers into Elf, which must outlive it.
const ElfFile::Rela &FirstRelative(const Elf2PeFixture &, const ElfFile &Elf) {
  for (const ElfFile::Rela &Entry : Elf.Relocations)
    if (Entry.Type == 1027) return Entry;
  ADD_FAILURE() << "fixture has no R_AARCH64_RELATIVE";
  return Elf.Relocations.front();
}

// Each case breaks one thing in an otherwise convertible input, so the expected message can be
// tied to that change. The fixed offsets are ELF64 header fields: 16 is the file type (2 is a
// fixed-address executable), 18 the machine (62 is x86-64) and 24 the entry address.
INSTANTIATE_TEST_SUITE_P(
    Elf2Pe, Elf2PeRefusal,
    ::testing::Values(
        Refusal{"NotElf", [](auto &, auto &B, auto &) { B[1] = 'X'; }, "not an ELF file"},
        Refusal{"WrongMachine", [](auto &F, auto &B, auto &) { F.Poke(B, 18, uint16_t{62}); },
                "is not AArch64"},
        Refusal{"FixedAddress", [](auto &F, auto &B, auto &) { F.Poke(B, 16, uint16_t{2}); },
                "link it with -pie"},
        Refusal{"Truncated", [](auto &, auto &B, auto &) { B.resize(100); },
                "program header table lies outside the file"},
        Refusal{"SymbolRelocation",
                [](auto &F, auto &B, auto &) {
                  const ElfFile::Rela &R = FirstRelative(F, F.Elf);
                  // The info word follows the 8-byte offset in a Rela entry. Its high half is the
                  // symbol index, here 1, and its low half the type, here 257.
                  F.Poke(B, R.FileOffset + 8, (uint64_t{1} << 32) | 257);  // R_AARCH64_ABS64
                },
                "dynamic relocation type 257"},
        Refusal{"RelocatedWordInBss",
                [](auto &F, auto &B, auto &) {
                  const ElfFile::Rela &R = FirstRelative(F, F.Elf);
                  const ElfFile::Segment &Data = F.Load(6);
                  // Moves the relocation's target to the last 8 bytes of the writable segment's
                  // memory. These belong to the bss, so the file holds no word there to relocate.
                  F.Poke(B, R.FileOffset, Data.VirtualAddress + Data.MemorySize - 8);
                },
                "outside the file data"},
        Refusal{"EntryInData",
                [](auto &F, auto &B, auto &) { F.Poke(B, 24, F.Load(6).VirtualAddress); },
                "outside every executable segment"},
        Refusal{"UnalignedSegment",
                [](auto &F, auto &B, auto &) {
                  uint64_t P = F.LoadHeaderOffset(4);
                  // Offset 16 of a program header is the virtual address. Adding 0x10 takes it off
                  // its page boundary.
                  F.Poke(B, P + 16, F.Load(4).VirtualAddress + 0x10);
                },
                "4 KiB boundary"},
        Refusal{"SegmentBeyondFile",
                [](auto &F, auto &B, auto &) {
                  // Offset 32 of a program header is the size in the file. Setting it to the whole
                  // file's size pushes the end of a segment with a nonzero file offset past the
                  // end of the file.
                  F.Poke(B, F.LoadHeaderOffset(6) + 32, uint64_t{B.size()});
                },
                "lies outside the file"},
        Refusal{"NotAUefiSubsystem", [](auto &, auto &, auto &O) { O.Subsystem = 9; },
                "not a UEFI subsystem"},
        Refusal{"EntryIsNotTheNamedSymbol",
                [](auto &, auto &, auto &O) { O.EntrySymbol = "FixtureText"; },
                "not the symbol FixtureText"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// The fixture leaves both a function and a variable undefined, and one error text must name them
// both, so the converter may not stop at the first.
TEST(Elf2PeLink, RefusesUndefinedSymbolsLeftByTheLinker) {
  std::vector<uint8_t> Bytes = ReadFile(FixtureDir + "/Unresolved.elf");
  ASSERT_FALSE(Bytes.empty());
  std::string Error;
  EXPECT_FALSE(Elf2Pe::ConvertElfToPe(Bytes, {}, Error));
  EXPECT_NE(Error.find("undefined symbol"), std::string::npos) << Error;
  EXPECT_NE(Error.find("FixtureMissingFunction"), std::string::npos) << Error;
  EXPECT_NE(Error.find("FixtureMissingData"), std::string::npos) << Error;
}

// The command line: exit status, message on stderr, and no output file on refusal.
struct CommandCase {
  const char *Name;
  const char *Arguments;  // after the tool's path; OUT stands for the output path
  // The cases expect 0 for success, 1 when the input cannot be opened or converted, and 2 with the
  // usage text for a bad command line.
  int ExitStatus;
  // Looked for as part of the combined output. An empty string matches any output.
  const char *Message;
  bool WritesOutput;
  friend void PrintTo(const CommandCase &Case, std::ostream *Out) { *Out << Case.Name; }
};

class Elf2PeCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Elf2PeCommand, ExitStatusAndOutput) {
  const CommandCase &Case = GetParam();
  const std::filesystem::path Out =
      std::filesystem::temp_directory_path() / ("elf2pe-test-" + std::string(Case.Name) + ".efi");
  // A file left by an earlier run would make a refusal look as if it had written output.
  std::filesystem::remove(Out);
  std::string Arguments = Case.Arguments;
  // Replaces every FIXTURES, searching from the start each time, so the directory's own path must
  // not contain that word.
  for (size_t At; (At = Arguments.find("FIXTURES")) != std::string::npos;)
    Arguments.replace(At, 8, FixtureDir);
  if (size_t At = Arguments.find("OUT"); At != std::string::npos)
    Arguments.replace(At, 3, Out.string());
  // popen captures standard output alone, so standard error is merged into it to make the messages
  // readable here.
  const std::string Command = std::string(ELF2PE_PATH) + " " + Arguments + " 2>&1";
  FILE *Pipe = popen(Command.c_str(), "r");
  ASSERT_NE(Pipe, nullptr);
  std::string Output;
  char Buffer[256];
  while (size_t N = fread(Buffer, 1, sizeof(Buffer), Pipe)) Output.append(Buffer, N);
  // pclose returns a wait status, not the exit code. WEXITSTATUS has a meaning only after
  // WIFEXITED has shown that the tool was not ended by a signal.
  int Status = pclose(Pipe);
  ASSERT_TRUE(WIFEXITED(Status)) << Case.Name;
  EXPECT_EQ(WEXITSTATUS(Status), Case.ExitStatus) << Case.Name << ": " << Output;
  EXPECT_NE(Output.find(Case.Message), std::string::npos) << Case.Name << ": " << Output;
  EXPECT_EQ(std::filesystem::exists(Out), Case.WritesOutput) << Case.Name;
  std::filesystem::remove(Out);
}

INSTANTIATE_TEST_SUITE_P(
    Elf2Pe, Elf2PeCommand,
    ::testing::Values(
        CommandCase{"Converts", "--subsystem 11 --entry FixtureEntry FIXTURES/Relocated.elf OUT",
                    0, "", true},
        CommandCase{"Unresolved", "--subsystem 10 FIXTURES/Unresolved.elf OUT", 1,
                    "Unresolved.elf: undefined symbol", false},
        CommandCase{"MissingInput", "--subsystem 10 FIXTURES/NoSuchFile.elf OUT", 1,
                    "cannot open", false},
        CommandCase{"BadSubsystem", "--subsystem 3 FIXTURES/Relocated.elf OUT", 2, "usage:",
                    false},
        CommandCase{"NoSubsystem", "FIXTURES/Relocated.elf OUT", 2, "usage:", false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace PeTest
