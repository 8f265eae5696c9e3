// The loader's message strings: the HII string package's bytes, the messages as printed, the
// 79-character cut and the usage text printed line by line.
#include <cstring>

#include "KorvaneTestSupport.h"
#include "Runtime/Print.h"

namespace KorvaneTesting {
namespace {

// Checks the loader's messages from two sides. The plain TEST cases decode the built package byte
// by byte and need no fixture, while the LoaderMessageTest cases fetch and print the strings
// through the platform's HII database and console. Le32 assembles little-endian fields from single
// bytes, so it works at odd offsets, and Lines cuts the usage text for comparison by line.
// Printing depends on registration: without it, or after RemoveLoaderMessages, the print functions
// return EFI_OUT_OF_RESOURCES.
uint32_t Le32(const uint8_t *P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}

// Splits at each CR LF and drops the pair. "a\r\n\r\n" gives "a" and an empty line and leaves
// Start at 5, the text's size; "a\r\nb" leaves Start at 3 of 4, so the unterminated "b" is
// reported and not returned.
std::vector<std::u16string> Lines(const std::u16string &Text) {
  std::vector<std::u16string> Out;
  size_t Start = 0;
  for (size_t Cut; (Cut = Text.find(u"\r\n", Start)) != std::u16string::npos; Start = Cut + 2)
    Out.push_back(Text.substr(Start, Cut - Start));
  EXPECT_EQ(Start, Text.size()) << "text after the last CR LF";
  return Out;
}

TEST(LoaderStringPackage, HeaderIsTheUefiStringPackageForEnUs) {
  const uint8_t *P = LoaderStringPackage();
  const size_t Size = LoaderStringPackageSize();
  // One 32-bit word holds the length in its low 24 bits and the package type in its top byte,
  // hence the mask here and the separate look at P[3].
  EXPECT_EQ(Le32(P) & 0xFFFFFF, Size) << "package length";
  EXPECT_EQ(P[3], 0x04) << "EFI_HII_PACKAGE_STRINGS";
  // 52 is 46 bytes of fixed fields plus the 6 bytes of "en-US" with its NUL, so the string blocks
  // start right behind the header.
  EXPECT_EQ(Le32(P + 4), 52u) << "HdrSize";
  EXPECT_EQ(Le32(P + 8), 52u) << "StringInfoOffset";
  for (int I = 12; I < 44; ++I) EXPECT_EQ(P[I], 0) << "LanguageWindow byte " << I;
  EXPECT_EQ(P[44] | P[45] << 8, 1) << "LanguageName is string 1";
  EXPECT_EQ(std::memcmp(P + 46, "en-US", 6), 0);
  EXPECT_EQ(P[Size - 1], 0x00) << "EFI_HII_SIBT_END closes the blocks";
}

TEST(LoaderStringPackage, HoldsTheEightMessagesAsUcs2Blocks) {
  const std::u16string Expected[] = {
      u"English",
      u"Invalid parameter : '%s'\r\n",
      u"Linux boot loader error - %r.\r\n",
      u"Invalid flag or flag value '%c%c'.\r\n",
      u"Path to the Linux kernel not defined.\r\n",
      u"Missing value for flag '-%c'\r\n",
      u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
  };
  // Walk the blocks by hand: type 0x14, UTF-16 text, a 16-bit NUL; eight of them, then END.
  const uint8_t *P = LoaderStringPackage();
  // The first block sits at StringInfoOffset. "English" takes 1 type byte, 14 text bytes and 2 for
  // the NUL, which puts the second block at 52 + 17 = 69.
  size_t Offset = 52;
  std::vector<std::u16string> Found;
  while (P[Offset] == 0x14) {
    std::u16string Text;
    // Both bytes of a unit must be zero to end the text, since the high byte of an ASCII character
    // is zero by itself. Units are built from bytes because the type byte leaves them unaligned.
    for (++Offset; (P[Offset] | P[Offset + 1]) != 0; Offset += 2)
      Text += char16_t(P[Offset] | P[Offset + 1] << 8);
    Offset += 2;
    Found.push_back(Text);
  }
  // The walk stops at the first byte that is not 0x14; being one short of the size, that byte must
  // be the package's last one, the END block.
  EXPECT_EQ(Offset + 1, LoaderStringPackageSize());
  ASSERT_EQ(Found.size(), 8u);
  // String 8 is the usage text, which has a test of its own, so seven are compared here.
  for (size_t I = 0; I < 7; ++I) EXPECT_EQ(Found[I], Expected[I]) << "string " << I + 1;
}

TEST(LoaderStringPackage, UsageTextKeepsItsLayout) {
  const std::u16string Usage = PackageString(LoaderMessageUsage);
  // Guards the subtraction below, which would wrap around for a shorter text.
  ASSERT_GE(Usage.size(), 2u);
  EXPECT_EQ(Usage.substr(Usage.size() - 2), u"\r\n") << "the last line ends in CR LF";
  for (size_t I = 0; I < Usage.size(); ++I) {
    if (Usage[I] == u'\n') EXPECT_TRUE(I > 0 && Usage[I - 1] == u'\r') << "bare LF at " << I;
    if (Usage[I] == u'\r')
      EXPECT_TRUE(I + 1 < Usage.size() && Usage[I + 1] == u'\n') << "bare CR at " << I;
  }
  const std::vector<std::u16string> L = Lines(Usage);
  // Fatal on purpose: the fixed indexes below, up to L[11] and back from the end, rely on this
  // count.
  ASSERT_EQ(L.size(), 43u);
  const std::u16string Head[] = {
      u"USAGE:",
      u"Korvane KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]",
      u"",
      u" -f  Path to the RAM root file system.",
      u" -a  Indicate a Linux kernel with ATAG support.",
      u" -c  Linux Kernel command line.",
      u"",
      u"The 'Korvane.efi' UEFI application is intended to boot Linux Kernel",
      u"images containing or not an 'EFI Boot Stub' (see",
  };
  for (size_t I = 0; I < std::size(Head); ++I) EXPECT_EQ(L[I], Head[I]) << "line " << I + 1;
  const std::u16string Tail = u" for more information).";
  ASSERT_GE(L[9].size(), Tail.size());
  EXPECT_EQ(L[9].substr(L[9].size() - Tail.size()), Tail);
  EXPECT_EQ(L[10], u"");
  EXPECT_EQ(L[11], u"This application can be called either from the EFI Shell or during the");
  EXPECT_NE(std::find(L.begin(), L.end(),
                      u"    the boot manager, the device path to the 'fs2:' volume being "),
            L.end())
      << "the boot-manager example's introduction keeps its trailing space";
  EXPECT_EQ(L.back(), u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"");
  EXPECT_EQ(L[L.size() - 3], u"    -a 2272                                                    \\");
}

class LoaderMessageTest : public KorvaneTest {};

TEST_F(LoaderMessageTest, MessagesPrintFormattedOnTheConsole) {
  RegisterMessages();
  // Each case wraps its call in a function because the messages take different arguments: none, a
  // string, a status, or one or two characters. A status that %r has no name for comes out as
  // eight hex digits.
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Print;
    std::string Expected;
  } Cases[] = {
      {"invalid parameter", [] { return PrintLoaderMessage(LoaderMessageInvalidParameter, u"-x"); },
       "Invalid parameter : '-x'\r\n"},
      {"loader error",
       [] { return PrintLoaderMessage(LoaderMessageLoaderError, EFI_INVALID_PARAMETER); },
       "Linux boot loader error - Invalid Parameter.\r\n"},
      {"loader error, unnamed status",
       [] { return PrintLoaderMessage(LoaderMessageLoaderError, (EFI_STATUS)0x1234); },
       "Linux boot loader error - 00001234.\r\n"},
      {"invalid flag", [] { return PrintLoaderMessage(LoaderMessageInvalidFlag, u'-', u'x'); },
       "Invalid flag or flag value '-x'.\r\n"},
      {"no kernel path", [] { return PrintLoaderMessage(LoaderMessageNoKernelPath); },
       "Path to the Linux kernel not defined.\r\n"},
      {"missing value", [] { return PrintLoaderMessage(LoaderMessageMissingValue, u'c'); },
       "Missing value for flag '-c'\r\n"},
      {"atag and fdt", [] { return PrintLoaderMessage(LoaderMessageAtagAndFdt); },
       "The Linux Kernel can not have both ATAG and FDT support.\r\n"},
  };
  for (const Case &C : Cases) {
    // Without this the console would still hold the earlier cases' messages and the exact
    // comparison would fail.
    Platform().ClearConsoleOutput();
    EXPECT_EQ(C.Print(), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Console(), C.Expected) << C.Name;
  }
}

// The text before the argument is 21 characters long, so 58 of the 100 letters fit in 79; the
// closing quote goes with the CR LF.
TEST_F(LoaderMessageTest, LongMessageIsCutAt79Characters) {
  RegisterMessages();
  const std::u16string Argument(100, u'a');
  EXPECT_EQ(PrintLoaderMessage(LoaderMessageInvalidParameter, Argument.c_str()), EFI_SUCCESS);
  const std::u16string Out = Platform().ConsoleOutput();
  EXPECT_EQ(Out.size(), 79u);
  EXPECT_EQ(Out, (u"Invalid parameter : '" + Argument).substr(0, 79)) << "the CR LF is lost";
}

// The usage text is far longer than the 79 characters a single message may have, so equality with
// the stored string shows that printing by line loses nothing.
TEST_F(LoaderMessageTest, UsageIsPrintedLineByLineAsStored) {
  RegisterMessages();
  EXPECT_EQ(PrintUsage(), EFI_SUCCESS);
  EXPECT_EQ(Platform().ConsoleOutput(), PackageString(LoaderMessageUsage));
}

// RegisterMessages is left out here on purpose, so there is no string to fetch.
TEST_F(LoaderMessageTest, NothingIsPrintedWhenTheStringCannotBeFetched) {
  EXPECT_EQ(PrintLoaderMessage(LoaderMessageNoKernelPath), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(PrintUsage(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Console(), "");
}

TEST_F(LoaderMessageTest, PackageListIsRegisteredUnderTheApplicationGuidAndRemoved) {
  ASSERT_EQ(RegisterLoaderMessages(ImageHandle()), EFI_SUCCESS);
  const std::vector<std::vector<uint8_t>> Lists = HiiPackageLists();
  ASSERT_EQ(Lists.size(), 1u);
  const std::vector<uint8_t> &List = Lists[0];
  const size_t PackageSize = LoaderStringPackageSize();
  // A 20-byte list header (16 bytes of GUID, 4 of length), the string package and a 4-byte end
  // package; the offsets below follow from this.
  ASSERT_GE(List.size(), 20 + PackageSize + 4);
  EXPECT_EQ(std::memcmp(List.data(), &gKorvaneApplicationGuid, 16), 0);
  EXPECT_EQ(std::memcmp(List.data() + 20, LoaderStringPackage(), PackageSize), 0)
      << "the package as built";
  // Same word layout as a package header: type 0xDF in the top byte, length 4 in the low 24 bits.
  EXPECT_EQ(Le32(List.data() + List.size() - 4), 0xDF000004u) << "end package";
  RemoveLoaderMessages();
  EXPECT_EQ(HiiPackageLists().size(), 0u);
  EXPECT_EQ(PrintLoaderMessage(LoaderMessageNoKernelPath), EFI_OUT_OF_RESOURCES)
      << "removed for good";
}

}  // namespace
}  // namespace KorvaneTesting
