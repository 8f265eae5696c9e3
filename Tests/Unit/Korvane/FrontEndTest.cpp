// The two argument front ends: the Shell's parameters and the boot manager's load option, each
// case with the arguments it stores, its status and exactly what it prints.
#include <algorithm>
#include <memory>
#include <string_view>

#include "HostShell.h"
#include "KorvaneTestSupport.h"
#include "Protocol/LoadedImage.h"
#include "Runtime/MemoryAllocation.h"

namespace KorvaneTesting {
namespace {

// Drives both argument front ends with tables of inputs and compares the stored arguments, the
// status and the exact console text. A table row carries an Expected, and FrontEndTest::Check()
// compares it, frees the arguments and then looks for pool left since the Mark() in SetUp(). Two
// sweeps fail one allocation after another to show that an aborted parse leaves nothing behind.
// The token splitter and the decimal reader are also tested directly, since their edge cases are
// hard to see through a whole command line.
const char16_t *const Absent = nullptr;
// Rows that expect the usage text carry this marker, so the tables do not repeat the wording of
// the message package.
constexpr const char *Usage = "<usage>";

// Members left out of a row keep their defaults, so a short row also demands that the other
// arguments are absent and nothing is printed. Rows that expect a message have to spell out each
// Absent to reach Console.
struct Expected {
  EFI_STATUS Status;
  const char16_t *Kernel = nullptr;
  const char16_t *Fdt = nullptr;
  const char16_t *Initrd = nullptr;
  const char16_t *CommandLine = nullptr;
  UINTN Atag = NoAtag;
  std::string Console;  // Usage: the usage text; otherwise exactly this
};

class FrontEndTest : public KorvaneTest {
 protected:
  void SetUp() override {
    KorvaneTest::SetUp();
    RegisterMessages();
    // The mark comes after RegisterMessages(), so memory that stays allocated for the messages is
    // not counted as a leak.
    Mark();
  }

  std::string ExpectedConsole(const Expected &E) {
    // The usage text is fetched from the registered package at the time of the comparison and
    // converted to UTF-8, the form in which the console output is compared.
    return E.Console == Usage ? Host::Utf16ToUtf8(PackageString(LoaderMessageUsage)) : E.Console;
  }

  void Check(const std::string &Name, EFI_STATUS Status, BootArguments &Arguments,
             const Expected &E) {
    // Null and empty are kept apart: Want null demands a null pointer, while u"" demands a string
    // of length zero. The row with -c and two double quotes depends on this.
    auto Same = [](const CHAR16 *Got, const char16_t *Want) {
      return Want == nullptr ? Got == nullptr : (Got != nullptr && std::u16string(Got) == Want);
    };
    auto Show = [](const CHAR16 *Text) {
      return Text == nullptr ? std::string("<absent>") : Host::Utf16ToUtf8(Text);
    };
    EXPECT_EQ(Status, E.Status) << Name;
    EXPECT_TRUE(Same(Arguments.KernelPath, E.Kernel))
        << Name << ": kernel " << Show(Arguments.KernelPath);
    EXPECT_TRUE(Same(Arguments.FdtPath, E.Fdt)) << Name << ": fdt " << Show(Arguments.FdtPath);
    EXPECT_TRUE(Same(Arguments.InitrdPath, E.Initrd))
        << Name << ": initrd " << Show(Arguments.InitrdPath);
    EXPECT_TRUE(Same(Arguments.CommandLine, E.CommandLine))
        << Name << ": command line " << Show(Arguments.CommandLine);
    EXPECT_EQ(Arguments.AtagMachineNumber, E.Atag) << Name;
    EXPECT_EQ(Console(), ExpectedConsole(E)) << Name;
    // The strings are compared first because this call releases them, and the leak check comes
    // after it because they would count as leaks. It runs for failed parses too.
    FreeBootArguments(&Arguments);
    EXPECT_TRUE(ExpectNoLeaksSinceMark()) << Name;
    // The next row compares the console as a whole and has to start with an empty one.
    Platform().ClearConsoleOutput();
  }
};

// ---- Shell -------------------------------------------------------------------------------------

struct ShellCase {
  const char *Name;
  std::vector<std::u16string> Argv;
  Expected Want;
};

// One enclosing pair of double quotes is taken off the -c value, so "" becomes an empty string
// while a lone quote stays. For -a, "  002272x" gives 2272: blanks and zeros are skipped and x
// ends the number. The value 4294967295 is treated as if -a were not given. An -a number conflicts
// with -d even when -d has no value. Flags match in either case, and a repeated one keeps its
// first value, unlike in the load options below.
const ShellCase ShellCases[] = {
    {"all flags, -F taken as -f",
     {u"Korvane", u"fs0:Image", u"-d", u"fs0:fdt.dtb", u"-F", u"fs0:ramdisk.img", u"-c",
      u"\"console=ttyAMA0 rw\""},
     {EFI_SUCCESS, u"fs0:Image", u"fs0:fdt.dtb", u"fs0:ramdisk.img", u"console=ttyAMA0 rw"}},
    {"only -?",
     {u"Korvane", u"-?"},
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
    {"no kernel path",
     {u"Korvane"},
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
    {"second positional argument",
     {u"Korvane", u"Image", u"Extra"},
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
    {"ends in -c", {u"Korvane", u"Image", u"-c"}, {EFI_SUCCESS, u"Image"}},
    {"-a without value boots with a device tree",
     {u"Korvane", u"Image", u"-a"},
     {EFI_SUCCESS, u"Image"}},
    {"-a with a number",
     {u"Korvane", u"Image", u"-a", u"  002272x"},
     {EFI_SUCCESS, u"Image", Absent, Absent, Absent, 2272}},
    {"-a 4294967295 is no -a",
     {u"Korvane", u"Image", u"-a", u"4294967295"},
     {EFI_SUCCESS, u"Image"}},
    {"-a 2272 then -d without value",
     {u"Korvane", u"Image", u"-a", u"2272", u"-d"},
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "The Linux Kernel can not have both ATAG and FDT support.\r\n"}},
    {"-c of one double quote",
     {u"Korvane", u"Image", u"-c", u"\""},
     {EFI_SUCCESS, u"Image", Absent, Absent, u"\""}},
    {"-c of two double quotes",
     {u"Korvane", u"Image", u"-c", u"\"\""},
     {EFI_SUCCESS, u"Image", Absent, Absent, u""}},
    {"kernel path starting with /",
     {u"Korvane", u"/Image"},
     {EFI_VOLUME_CORRUPTED, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid parameter : '/Image'\r\n"}},
    {"kernel path starting with ^/", {u"Korvane", u"^/Image"}, {EFI_SUCCESS, u"/Image"}},
    {"unknown flag",
     {u"Korvane", u"Image", u"-x", u"value"},
     {EFI_VOLUME_CORRUPTED, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid parameter : '-x'\r\n"}},
    {"flag-like value is an unknown flag",
     {u"Korvane", u"Image", u"-c", u"+quiet"},
     {EFI_VOLUME_CORRUPTED, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid parameter : '+quiet'\r\n"}},
    {"numbers are no exception",
     {u"Korvane", u"Image", u"-5"},
     {EFI_VOLUME_CORRUPTED, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid parameter : '-5'\r\n"}},
    {"repeated flag keeps the first value",
     {u"Korvane", u"Image", u"-d", u"first.dtb", u"-D", u"second.dtb"},
     {EFI_SUCCESS, u"Image", u"first.dtb"}},
    {"flag before the kernel path",
     {u"Korvane", u"-f", u"initrd", u"Image"},
     {EFI_SUCCESS, u"Image", Absent, u"initrd"}},
    {"-b is accepted", {u"Korvane", u"-b", u"Image"}, {EFI_SUCCESS, u"Image"}},
    // An empty argument is still the one positional argument; no conversion accepts it later.
    {"empty kernel path is a path", {u"Korvane", u""}, {EFI_SUCCESS, u""}},
};

TEST_F(FrontEndTest, ShellCommandLines) {
  Host::ShellStandIn Shell;
  for (const ShellCase &C : ShellCases) {
    ASSERT_EQ(Shell.InstallParameters(ImageHandle(), C.Argv), EFI_SUCCESS);
    // Each row gets its own Arguments, so nothing stored by the row before can pass for a result
    // of this one.
    BootArguments Arguments;
    EFI_STATUS Status = ShellFrontEnd(&Arguments);
    Check(C.Name, Status, Arguments, C.Want);
  }
}

TEST_F(FrontEndTest, ShellPageBreakFlagTurnsPageBreakOn) {
  Host::ShellStandIn Shell;
  ASSERT_EQ(Shell.InstallParameters(ImageHandle(), {u"Korvane", u"Image"}), EFI_SUCCESS);
  BootArguments Arguments;
  ASSERT_EQ(ShellFrontEnd(&Arguments), EFI_SUCCESS);
  FreeBootArguments(&Arguments);
  // The run without -b comes first to show that page breaks start off and that a plain command
  // line does not switch them on.
  EXPECT_FALSE(Shell.PageBreakEnabled());
  ASSERT_EQ(Shell.InstallParameters(ImageHandle(), {u"Korvane", u"-b", u"Image"}), EFI_SUCCESS);
  ASSERT_EQ(ShellFrontEnd(&Arguments), EFI_SUCCESS);
  // Freed before the next assertion, as the same variable has served both calls and its strings
  // belong to the test.
  FreeBootArguments(&Arguments);
  EXPECT_TRUE(Shell.PageBreakEnabled());
}

TEST_F(FrontEndTest, ShellFlagsMatchWithoutCollationProtocolToo) {
  EFI_HANDLE Collation = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiUnicodeCollation2ProtocolGuid, nullptr, &Count,
                                    &Handles),
            EFI_SUCCESS);
  // The handle is copied out before the buffer that holds it is freed.
  Collation = Handles[0];
  FreePool(Handles);
  VOID *Interface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Collation, &gEfiUnicodeCollation2ProtocolGuid, &Interface),
            EFI_SUCCESS);
  ASSERT_EQ(
      gBS->UninstallProtocolInterface(Collation, &gEfiUnicodeCollation2ProtocolGuid, Interface),
      EFI_SUCCESS);
  Host::ShellStandIn Shell;
  ASSERT_EQ(Shell.InstallParameters(ImageHandle(), {u"Korvane", u"Image", u"-F", u"initrd"}),
            EFI_SUCCESS);
  BootArguments Arguments;
  EFI_STATUS Status = ShellFrontEnd(&Arguments);
  Check("-F without collation", Status, Arguments, {EFI_SUCCESS, u"Image", Absent, u"initrd"});
}

TEST_F(FrontEndTest, ShellFrontEndReleasesEverythingWhenPoolRunsOut) {
  Host::ShellStandIn Shell;
  ASSERT_EQ(Shell.InstallParameters(ImageHandle(), {u"Korvane", u"Image", u"-d", u"fdt", u"-f",
                                                    u"initrd", u"-c", u"\"ro\""}),
            EFI_SUCCESS);
  bool Succeeded = false;
  // Run N fails the Nth allocation of the parse, and the loop ends with the first parse that
  // succeeds. The limit of 64 ends the sweep if none does, which the final check on Succeeded
  // reports.
  for (uint64_t N = 1; N < 64 && !Succeeded; ++N) {
    Platform().FailAllocation(N);
    BootArguments Arguments;
    EFI_STATUS Status = ShellFrontEnd(&Arguments);
    // Faults are lifted before the checks, so that a fault which was not reached can not disturb
    // them or the next round.
    Platform().ClearAllocationFaults();
    Succeeded = Status == EFI_SUCCESS;
    if (!Succeeded) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << N;
      // A failed parse may not leave the kernel path set, even when it was stored before the
      // allocation that failed.
      EXPECT_EQ(Arguments.KernelPath, nullptr) << "allocation " << N;
    }
    // This has to be harmless on the arguments of a failed parse as well, since it runs in each
    // round.
    FreeBootArguments(&Arguments);
    EXPECT_TRUE(ExpectNoLeaksSinceMark()) << "allocation " << N;
  }
  EXPECT_TRUE(Succeeded);
  EXPECT_EQ(Console(), "");
}

// ---- Load options ------------------------------------------------------------------------------

struct OptionCase {
  const char *Name;
  const char16_t *Options;  // null: the image has no load options
  Expected Want;
};

// Outside quotes a space ends a token, and ^ keeps the next character: a^^b^c becomes a^bc, and ^"
// is a plain quote, so the space after root=/dev/vda still splits. Quotes may open inside a token,
// so a"b c"d is ab cd. Flags are lower-case and exactly two characters long; the message shows the
// first two characters of a bad token, hence 'fd' for fdt.dtb and '-d' for -dd. A repeated flag
// replaces the earlier value, and -a and -d exclude each other in either order.
const OptionCase OptionCases[] = {
    {"all flags",
     u"Image -d fdt.dtb -f ramdisk.img -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"",
     {EFI_SUCCESS, u"Image", u"fdt.dtb", u"ramdisk.img",
      u"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000"}},
    {"extra spaces", u"  Image   -f  ramdisk   ", {EFI_SUCCESS, u"Image", Absent, u"ramdisk"}},
    {"caret quote is a character and does not group",
     u"Image -c ^\"root=/dev/vda -f initrd",
     {EFI_SUCCESS, u"Image", Absent, u"initrd", u"\"root=/dev/vda"}},
    {"caret keeps a character",
     u"Image -c a^^b^c",
     {EFI_SUCCESS, u"Image", Absent, Absent, u"a^bc"}},
    {"quotes inside a token",
     u"Image -c a\"b c\"d",
     {EFI_SUCCESS, u"Image", Absent, Absent, u"ab cd"}},
    {"atag number", u"Image -a 0042", {EFI_SUCCESS, u"Image", Absent, Absent, Absent, 42}},
    {"repeated flag replaces",
     u"Image -c one -c two",
     {EFI_SUCCESS, u"Image", Absent, Absent, u"two"}},
    {"no load options",
     nullptr,
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
    {"empty load options",
     u"",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
    {"spaces only",
     u"    ",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
    {"first token is a flag",
     u"-d fdt.dtb",
     {EFI_NOT_FOUND, Absent, Absent, Absent, Absent, NoAtag,
      "Path to the Linux kernel not defined.\r\n"}},
    {"unknown flag letter",
     u"Image -x value",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid flag or flag value '-x'.\r\n"}},
    {"upper-case letter",
     u"Image -D fdt.dtb",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid flag or flag value '-D'.\r\n"}},
    {"token where a flag belongs",
     u"Image fdt.dtb",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid flag or flag value 'fd'.\r\n"}},
    {"three-character flag",
     u"Image -dd fdt.dtb",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "Invalid flag or flag value '-d'.\r\n"}},
    {"flag without value",
     u"Image -c",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "Missing value for flag '-c'\r\n"}},
    {"flag followed by a flag",
     u"Image -c -f initrd",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "Missing value for flag '-c'\r\n"}},
    {"-a after -d",
     u"Image -d fdt.dtb -a 2272",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "The Linux Kernel can not have both ATAG and FDT support.\r\n"}},
    {"-d after -a",
     u"Image -a 2272 -d fdt.dtb",
     {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
      "The Linux Kernel can not have both ATAG and FDT support.\r\n"}},
};

TEST_F(FrontEndTest, LoadOptions) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(ImageHandle(), &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded),
            EFI_SUCCESS);
  for (const OptionCase &C : OptionCases) {
    // The copy gives the image a writable buffer, which must live until LoadOptionFrontEnd has
    // returned.
    std::u16string Options = C.Options != nullptr ? C.Options : u"";
    Loaded->LoadOptions = C.Options != nullptr ? Options.data() : nullptr;
    // The size is in bytes and includes the terminating NUL. An empty option is therefore 2 bytes
    // with a valid pointer, which the table keeps apart from a null pointer with size 0.
    Loaded->LoadOptionsSize = C.Options != nullptr ? uint32_t((Options.size() + 1) * 2) : 0;
    BootArguments Arguments;
    EFI_STATUS Status = LoadOptionFrontEnd(&Arguments);
    Check(C.Name, Status, Arguments, C.Want);
  }
  // The last Options buffer died with the loop, so the image may not keep pointing to it.
  Loaded->LoadOptions = nullptr;
  Loaded->LoadOptionsSize = 0;
}

// The option is the text within LoadOptionsSize up to its first NUL. Each case's bytes sit in
// an exact-size heap buffer, so a read past them is caught.
TEST_F(FrontEndTest, LoadOptionsAreReadWithinTheirSize) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(ImageHandle(), &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded),
            EFI_SUCCESS);
  // Load options are raw bytes in UTF-16LE: each code unit is written low byte first.
  auto Le = [](std::u16string_view Text) {
    std::vector<uint8_t> Bytes;
    for (char16_t C : Text) Bytes.insert(Bytes.end(), {uint8_t(C), uint8_t(C >> 8)});
    return Bytes;
  };
  auto Cut = [](std::vector<uint8_t> Bytes, size_t Size) {
    Bytes.resize(Size);
    return Bytes;
  };
  // The 15 characters of "Image -f initrd" plus the NUL make 16 code units, and the explicit
  // length keeps that NUL, and one in the middle, in the data. Cutting "Image -f initrdX" from 32
  // to 31 bytes leaves half of the X, which must be dropped. Four bytes hold two code units, hence
  // the kernel path "Im". One byte holds none and counts as no options at all.
  struct Case {
    const char *Name;
    std::vector<uint8_t> Data;
    Expected Want;
  } Cases[] = {
      {"terminated", Le(std::u16string_view(u"Image -f initrd", 16)),
       {EFI_SUCCESS, u"Image", Absent, u"initrd"}},
      {"text after the NUL is ignored", Le(std::u16string_view(u"Image\0-f initrd", 16)),
       {EFI_SUCCESS, u"Image"}},
      {"no NUL", Le(u"Image -f initrd"), {EFI_SUCCESS, u"Image", Absent, u"initrd"}},
      {"odd size: the last byte is no code unit", Cut(Le(u"Image -f initrdX"), 31),
       {EFI_SUCCESS, u"Image", Absent, u"initrd"}},
      {"size shorter than the text", Cut(Le(std::u16string_view(u"Image -f initrd", 16)), 4),
       {EFI_SUCCESS, u"Im"}},
      {"unterminated flag without value", Le(u"Image -c"),
       {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag,
        "Missing value for flag '-c'\r\n"}},
      {"one byte", {'I'}, {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
      {"no bytes", {}, {EFI_INVALID_PARAMETER, Absent, Absent, Absent, Absent, NoAtag, Usage}},
  };
  for (const Case &C : Cases) {
    // For the row without bytes this is still a non-null pointer, so it tests a size of 0 rather
    // than a missing buffer.
    std::unique_ptr<uint8_t[]> Data(new uint8_t[C.Data.size()]);
    std::copy(C.Data.begin(), C.Data.end(), Data.get());
    Loaded->LoadOptions = Data.get();
    Loaded->LoadOptionsSize = uint32_t(C.Data.size());
    BootArguments Arguments;
    EFI_STATUS Status = LoadOptionFrontEnd(&Arguments);
    // Detached before Check() and before Data is freed at the end of the round, so that the image
    // never refers to a released buffer.
    Loaded->LoadOptions = nullptr;
    Loaded->LoadOptionsSize = 0;
    Check(C.Name, Status, Arguments, C.Want);
  }
}

TEST_F(FrontEndTest, UnterminatedLoadOptionsReleaseEverythingWhenPoolRunsOut) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(ImageHandle(), &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded),
            EFI_SUCCESS);
  std::u16string Options = u"Image -d fdt -f initrd";
  Loaded->LoadOptions = Options.data();
  // The terminating NUL is left out of the size, so the parser has to find the end of the text
  // from the size alone while allocations fail.
  Loaded->LoadOptionsSize = uint32_t(Options.size() * 2);
  bool Succeeded = false;
  for (uint64_t N = 1; N < 64 && !Succeeded; ++N) {
    Platform().FailAllocation(N);
    BootArguments Arguments;
    EFI_STATUS Status = LoadOptionFrontEnd(&Arguments);
    Platform().ClearAllocationFaults();
    Succeeded = Status == EFI_SUCCESS;
    if (!Succeeded) {
      EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << N;
      EXPECT_EQ(Arguments.KernelPath, nullptr) << "allocation " << N;
    } else {
      // initrd is the last token and ends where the buffer ends. Comparing it shows that no
      // character was lost or added there.
      EXPECT_EQ(std::u16string(Arguments.InitrdPath), u"initrd");
    }
    FreeBootArguments(&Arguments);
    EXPECT_TRUE(ExpectNoLeaksSinceMark()) << "allocation " << N;
  }
  Loaded->LoadOptions = nullptr;
  Loaded->LoadOptionsSize = 0;
  EXPECT_TRUE(Succeeded);
  EXPECT_EQ(Console(), "");
}

// ---- Tokens ------------------------------------------------------------------------------------

TEST_F(FrontEndTest, NextOptionTokenSplitsAsTheBootManagerWritesThem) {
  struct Case {
    const char16_t *Text;
    std::vector<std::u16string> Tokens;
  } Cases[] = {
      {u"a b", {u"a", u"b"}},
      {u"  a   b  ", {u"a", u"b"}},
      {u"\"a b\" c", {u"a b", u"c"}},
      {u"a^ b", {u"a", u"b"}},  // a space ends the token outside quotes, also after ^
      {u"\"a^ b\"", {u"a b"}},  // inside quotes ^ keeps the space
      {u"^\"a b", {u"\"a", u"b"}},
      {u"\"unterminated x", {u"unterminated x"}},
      {u"a^", {u"a"}},
      {u"\"\" x", {}},  // an empty first token ends the walk
  };
  for (const Case &C : Cases) {
    // The call moves Cursor and not C.Text, so the message below can still print the whole input.
    const CHAR16 *Cursor = C.Text;
    std::vector<std::u16string> Got;
    // No row has more than two tokens. The bound ends the walk if the cursor ever fails to
    // advance.
    for (int Guard = 0; Guard < 8; ++Guard) {
      CHAR16 *Token = nullptr;
      EFI_STATUS Status = NextOptionToken(&Cursor, &Token);
      // This status marks the normal end of the text and comes without a token. An empty quoted
      // token gives the same result, so the x after it is not reached.
      if (Status == EFI_NOT_FOUND) {
        EXPECT_EQ(Token, nullptr);
        break;
      }
      ASSERT_EQ(Status, EFI_SUCCESS) << Host::Utf16ToUtf8(C.Text);
      Got.push_back(Token);
      // Each token is a pool buffer of its own that the caller has to free; Got holds a copy.
      FreePool(Token);
    }
    EXPECT_EQ(Got, C.Tokens) << Host::Utf16ToUtf8(C.Text);
  }
}

TEST_F(FrontEndTest, NextOptionTokenLeavesTheCursorOnTheEndingCharacter) {
  const CHAR16 *Text = u"  kernel \"x y\"";
  const CHAR16 *Cursor = Text;
  CHAR16 *Token = nullptr;
  ASSERT_EQ(NextOptionToken(&Cursor, &Token), EFI_SUCCESS);
  FreePool(Token);
  // Two blanks and the six letters of kernel make 8, so the cursor rests on the space itself. The
  // next call skips it as a leading blank.
  EXPECT_EQ(Cursor, Text + 8);
  ASSERT_EQ(NextOptionToken(&Cursor, &Token), EFI_SUCCESS);
  FreePool(Token);
  // The cursor stops on the NUL and not behind it, so a further call would find the end of the
  // text again.
  EXPECT_EQ(*Cursor, u'\0');
  // The next allocation fails, which is the one for the token. Token still holds the freed pointer
  // from above, so the null check at the end shows that the call clears it on failure.
  Platform().FailAllocation(1);
  Cursor = Text;
  EXPECT_EQ(NextOptionToken(&Cursor, &Token), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Token, nullptr);
}

TEST(ReadDecimal, SkipsBlanksAndZerosAndStopsAtTheFirstNonDigit) {
  // A result of 0 does not tell "000" from an empty string or from text without digits. The last
  // value is 2^64 + 1, which leaves 1 in a 64-bit UINTN, so callers have to expect that a very
  // long number wraps.
  struct Case {
    const char16_t *Text;
    UINTN Value;
  } Cases[] = {{u"2272", 2272},
               {u" \t0042x", 42},
               {u"", 0},
               {u"abc", 0},
               {u"000", 0},
               {u"4294967295", 0xFFFFFFFFu},
               {u"18446744073709551617", 1}};  // wraps, no overflow check
  for (const Case &C : Cases) EXPECT_EQ(ReadDecimal(C.Text), C.Value) << Host::Utf16ToUtf8(C.Text);
}

}  // namespace
}  // namespace KorvaneTesting
