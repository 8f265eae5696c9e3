// The images the aarch64-uefi build produced (Images/<name>.efi next to <name>.elf in
// FW_AARCH64_BUILD_DIR): what the firmware's loader relies on, checked from the files.
#include <gtest/gtest.h>

#include <filesystem>

#include "ImageExpectations.h"
#include "ImageFormats.h"

namespace PeTest {
namespace {

// Runs the same checks on each built image named in the parameter list. SetUp reads the .efi file
// and the .elf file of that name and leaves the parsed results in Pe and Elf, and the test bodies
// only read those two. A fatal failure in SetUp keeps the body from running, so no test sees
// half-filled members.
struct ImageCase {
  const char *Name;
  uint16_t Subsystem;
  friend void PrintTo(const ImageCase &Case, std::ostream *Out) { *Out << Case.Name; }
};

class BuiltImage : public ::testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override {
    const std::string Base = std::string(FW_AARCH64_IMAGE_DIR) + "/" + GetParam().Name;
    // Tested before parsing, so that a build that was not run is reported with the commands to
    // run, not as a parse error.
    for (const std::string &Path : {Base + ".efi", Base + ".elf"})
      ASSERT_TRUE(std::filesystem::exists(Path))
          << Path << " is missing: build the images (cmake --preset aarch64-uefi && "
          << "cmake --build build/aarch64-uefi) or set FW_AARCH64_BUILD_DIR";
    std::string Error;
    std::optional<PeFile> ParsedPe = ParsePe(ReadFile(Base + ".efi"), Error);
    ASSERT_TRUE(ParsedPe) << Base << ".efi: " << Error;
    std::optional<ElfFile> ParsedElf = ParseElf(ReadFile(Base + ".elf"), Error);
    ASSERT_TRUE(ParsedElf) << Base << ".elf: " << Error;
    Pe = std::move(*ParsedPe);
    Elf = std::move(*ParsedElf);
  }

  PeFile Pe;
  ElfFile Elf;
};

TEST_P(BuiltImage, HeadersIdentifyARelocatableUefiImage) {
  const ImageCase &Case = GetParam();
  EXPECT_EQ(Pe.Machine, MachineAArch64) << Case.Name;
  EXPECT_EQ(Pe.Magic, MagicPe32Plus) << Case.Name;
  // 112 bytes of fixed PE32+ fields plus 16 data directories of 8 bytes: 112 + 128 = 240.
  EXPECT_EQ(Pe.SizeOfOptionalHeader, 240) << Case.Name;
  EXPECT_EQ(Pe.NumberOfRvaAndSizes, 16u) << Case.Name;
  EXPECT_EQ(Pe.Subsystem, Case.Subsystem) << Case.Name;
  EXPECT_EQ(Pe.ImageBase, 0u) << Case.Name;
  // The mask has three flags and the expected value two: under mask 0x0023 the result must be
  // 0x0022, so the relocations-stripped bit has to be clear.
  EXPECT_EQ(Pe.Characteristics & (FileExecutableImage | FileLargeAddressAware | FileRelocsStripped),
            FileExecutableImage | FileLargeAddressAware)
      << Case.Name;
  EXPECT_TRUE(Pe.DllCharacteristics & DllDynamicBase) << Case.Name;
  EXPECT_TRUE(Pe.DllCharacteristics & DllNxCompat) << Case.Name << ": sections are W^X";
}

TEST_P(BuiltImage, LayoutAndRelocationsAreWellFormed) {
  ExpectWellFormed(Pe, GetParam().Name);
  EXPECT_NE(Pe.SectionAt(Pe.RelocRva), nullptr) << GetParam().Name;
}

// Also: one DIR64 entry for every relocation of the ELF, so the directory is not empty when the
// ELF had relocations.
TEST_P(BuiltImage, LoadsAtAnyBaseLikeItsElf) { ExpectLoadsLikeElf(Pe, Elf, GetParam().Name); }

INSTANTIATE_TEST_SUITE_P(Images, BuiltImage,
                         ::testing::Values(ImageCase{"Korvane", 10}, ImageCase{"Trelis", 11},
                                           ImageCase{"FdtProbe", 10}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace PeTest
