// Formatted printing into buffers: every conversion and flag, the status names, and
// truncation at every buffer size.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Runtime/Print.h"

namespace {

// Printed as text, the first three fields appear as numbers and the last eight bytes in memory
// order, with a dash after the second of them.
const EFI_GUID SampleGuid = {0xe61d73b9, 0xa384, 0x4acc, {0xae, 0xab, 0x82, 0xe8, 0x28, 0xf3, 0x62, 0x8b}};

// One print call with its expected text. Variadic arguments cannot be stored in a table, so Run
// wraps the complete call and takes the buffer and its size in bytes.
struct FormatCase {
  const char *Name;
  std::u16string Expected;
  std::function<UINTN(CHAR16 *, UINTN)> Run;
};

// Name is the source text of the arguments, so a failure shows the format itself. The lambda
// captures nothing, so arguments must be constants or namespace-scope objects such as SampleGuid;
// a local variable of the test would not compile.
#define UCASE(Expected, ...) \
  FormatCase { #__VA_ARGS__, Expected, [](CHAR16 *B, UINTN S) { return UnicodeSPrint(B, S, __VA_ARGS__); } }

TEST(UnicodeSPrint, Conversions) {
  // Without l or L an integer is taken as 32 bits, so -1 prints as ffffffff under %x; with it the
  // argument must be 64 bits wide. The smallest int and INT64 have no positive counterpart, so
  // their digits must come from an unsigned magnitude. %p pads to 16 digits. Null strings and
  // GUIDs print a placeholder.
  const FormatCase Cases[] = {
      UCASE(u"ascii", u"%a", "ascii"),
      UCASE(u"wide", u"%s", u"wide"),
      UCASE(u"Z\u0142", u"%c%c", 'Z', 0x142),
      UCASE(u"-42 7", u"%d %i", -42, 7),
      UCASE(u"-2147483648", u"%d", (int)0x80000000u),
      UCASE(u"4294967295", u"%u", 0xFFFFFFFFu),
      UCASE(u"beef BEEF", u"%x %X", 0xbeef, 0xbeef),
      UCASE(u"ffffffff", u"%x", -1),
      UCASE(u"-9223372036854775808", u"%ld", (INT64)0x8000000000000000ull),
      UCASE(u"18446744073709551615", u"%lu", MAX_UINT64),
      UCASE(u"123456789abcdef 123456789ABCDEF", u"%lx %lX", 0x123456789abcdefull,
            0x123456789abcdefull),
      UCASE(u"FFFFFFFFFFFFFFFF", u"%LX", MAX_UINT64),
      UCASE(u"0000000000001234", u"%p", (void *)0x1234),
      UCASE(u"e61d73b9-a384-4acc-aeab-82e828f3628b", u"%g", &SampleGuid),
      UCASE(u"Not Found", u"%r", EFI_NOT_FOUND),
      UCASE(u"100%", u"%d%%", 100),
      UCASE(u"<null string>|<null string>", u"%a|%s", (const CHAR8 *)nullptr,
            (const CHAR16 *)nullptr),
      UCASE(u"<null guid>", u"%g", (const EFI_GUID *)nullptr),
      UCASE(u"Warning: at 0x4007F000, Status = Out of Resources",
            u"Warning: at 0x%lX, Status = %r", 0x4007F000ull, EFI_OUT_OF_RESOURCES),
  };
  for (const FormatCase &C : Cases) {
    // Larger than each expected text, so truncation plays no part here.
    CHAR16 Buffer[128];
    UINTN Count = C.Run(Buffer, sizeof(Buffer));
    EXPECT_EQ(std::u16string(Buffer), C.Expected) << C.Name;
    // The count is in characters and leaves out the NUL.
    EXPECT_EQ(Count, C.Expected.size()) << C.Name;
  }
}

TEST(UnicodeSPrint, WidthsFlagsAndPrecision) {
  // Zero padding goes between sign and digits: -42 in width 5 is -0042. A negative * width means
  // left alignment. A precision sets the minimum digits and turns the 0 flag off, so %08.5d of 42
  // is three blanks and 00042. For strings, precision is the maximum length: %.3a of abcdef is
  // abc.
  const FormatCase Cases[] = {
      UCASE(u"   42", u"%5d", 42),
      UCASE(u"42   |", u"%-5d|", 42),
      UCASE(u"00042", u"%05d", 42),
      UCASE(u"-0042", u"%05d", -42),
      UCASE(u"42", u"%1d", 42),
      UCASE(u"    42", u"%*d", 6, 42),
      UCASE(u"7   |", u"%*d|", -4, 7),
      UCASE(u"00000ABC", u"%08X", 0xABC),
      UCASE(u"000000000000abcd", u"%016lx", 0xABCDull),
      UCASE(u"      ab|ab      |", u"%8a|%-8s|", "ab", u"ab"),
      UCASE(u"abc|de", u"%.3a|%.*s", "abcdef", 2, u"defgh"),
      UCASE(u"  x", u"%3c", 'x'),
      UCASE(u"+5  5", u"%+d % d", 5, 5),
      UCASE(u"00042", u"%.5d", 42),
      UCASE(u"   00042", u"%08.5d", 42),
      UCASE(u"   1234 Kb", u"%7d Kb", 1234),
      UCASE(u"  Success", u"%9r", EFI_SUCCESS),
      UCASE(u"e61d73b9-a384-4acc-aeab-82e828f3628b  |", u"%-38g|", &SampleGuid),
      // Conversions this engine does not know are printed as written.
      UCASE(u"%q %5w", u"%q %5w"),
      UCASE(u"end %", u"end %"),
  };
  for (const FormatCase &C : Cases) {
    CHAR16 Buffer[128];
    UINTN Count = C.Run(Buffer, sizeof(Buffer));
    EXPECT_EQ(std::u16string(Buffer), C.Expected) << C.Name;
    EXPECT_EQ(Count, C.Expected.size()) << C.Name;
  }
}

TEST(AsciiSPrint, MixedStringKinds) {
  CHAR8 Ascii[64];
  // %a takes a narrow string and %s a wide one, whatever the output type. The wide U+00E9 shrinks
  // to the byte 0xE9. The length is 13 characters up to the GUID, 36 for it and 1 for the bracket:
  // 50.
  EXPECT_EQ(AsciiSPrint(Ascii, sizeof(Ascii), "<%a|%s|%c|%-4d|%g>", "a", u"w\u00e9", 'c', 3,
                        &SampleGuid),
            50u);
  EXPECT_STREQ(Ascii, "<a|w\xe9|c|3   |e61d73b9-a384-4acc-aeab-82e828f3628b>");
  CHAR16 Wide[64];
  // Narrow format, wide output. The size is in bytes here too, while the result counts characters:
  // 3 + 1 + 7 = 11.
  EXPECT_EQ(UnicodeSPrintAsciiFormat(Wide, sizeof(Wide), "%a=%s %r", "k", u"v", EFI_ABORTED),
            11u);
  EXPECT_EQ(std::u16string(Wide), u"k=v Aborted");
  // The reverse pairing: wide format, narrow output.
  EXPECT_EQ(AsciiSPrintUnicodeFormat(Ascii, sizeof(Ascii), u"%s-%a", u"x", "y"), 3u);
  EXPECT_STREQ(Ascii, "x-y");
}

struct StatusCase {
  EFI_STATUS Status;
  const char16_t *Text;
};

// Every named status, and statuses without a name in their eight-digit hex form.
TEST(UnicodeSPrint, StatusNames) {
  // The hex form shows the low 32 bits only, so the error bit at the top is lost: ENCODE_ERROR(0)
  // prints as zeros, though it is not EFI_SUCCESS. Likewise 0x12345678ABC is cut to 45678ABC.
  // Codes 29 and 30 do have names, which carry their number in decimal.
  const StatusCase Cases[] = {
      {EFI_SUCCESS, u"Success"},
      {EFI_WARN_UNKNOWN_GLYPH, u"Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, u"Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, u"Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, u"Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, u"Warning Stale Data"},
      {EFI_LOAD_ERROR, u"Load Error"},
      {EFI_INVALID_PARAMETER, u"Invalid Parameter"},
      {EFI_UNSUPPORTED, u"Unsupported"},
      {EFI_BAD_BUFFER_SIZE, u"Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, u"Buffer Too Small"},
      {EFI_NOT_READY, u"Not Ready"},
      {EFI_DEVICE_ERROR, u"Device Error"},
      {EFI_WRITE_PROTECTED, u"Write Protected"},
      {EFI_OUT_OF_RESOURCES, u"Out of Resources"},
      {EFI_VOLUME_CORRUPTED, u"Volume Corrupt"},
      {EFI_VOLUME_FULL, u"Volume Full"},
      {EFI_NO_MEDIA, u"No Media"},
      {EFI_MEDIA_CHANGED, u"Media changed"},
      {EFI_NOT_FOUND, u"Not Found"},
      {EFI_ACCESS_DENIED, u"Access Denied"},
      {EFI_NO_RESPONSE, u"No Response"},
      {EFI_NO_MAPPING, u"No mapping"},
      {EFI_TIMEOUT, u"Time out"},
      {EFI_NOT_STARTED, u"Not started"},
      {EFI_ALREADY_STARTED, u"Already started"},
      {EFI_ABORTED, u"Aborted"},
      {EFI_ICMP_ERROR, u"ICMP Error"},
      {EFI_TFTP_ERROR, u"TFTP Error"},
      {EFI_PROTOCOL_ERROR, u"Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, u"Incompatible Version"},
      {EFI_SECURITY_VIOLATION, u"Security Violation"},
      {EFI_CRC_ERROR, u"CRC Error"},
      {EFI_END_OF_MEDIA, u"End of Media"},
      {ENCODE_ERROR(29), u"Reserved (29)"},
      {ENCODE_ERROR(30), u"Reserved (30)"},
      {EFI_END_OF_FILE, u"End of File"},
      {EFI_INVALID_LANGUAGE, u"Invalid Language"},
      {EFI_COMPROMISED_DATA, u"Compromised Data"},
      {EFI_WARN_FILE_SYSTEM, u"00000006"},
      {EFI_IP_ADDRESS_CONFLICT, u"00000022"},
      {EFI_CONNECTION_REFUSED, u"0000006A"},
      {ENCODE_ERROR(0), u"00000000"},
      {ENCODE_WARNING(0x12345678ABCull), u"45678ABC"},
  };
  for (const StatusCase &C : Cases) {
    CHAR16 Buffer[64];
    UnicodeSPrint(Buffer, sizeof(Buffer), u"%r", C.Status);
    EXPECT_EQ(std::u16string(Buffer), C.Text) << std::hex << C.Status;
    // Names start with a letter, the hex form of an unnamed status with a digit.
    bool Named = C.Text[0] < u'0' || C.Text[0] > u'9';
    // StatusName must return null for exactly those statuses that print as hex, so the lookup and
    // %r agree on which ones have a name.
    EXPECT_EQ(StatusName(C.Status) != nullptr, Named) << std::hex << C.Status;
  }
}

// At every capacity the output is the longest prefix that fits with its NUL, and nothing
// past the buffer changes. Unicode sizes are in bytes, so odd sizes drop the last byte.
TEST(SPrintTruncation, NeverOverrunsAndAlwaysTerminates) {
  const std::u16string Full = u"Hello 12345 e61d73b9-a384-4acc-aeab-82e828f3628b Not Ready";
  // The text has 58 characters and fits from 59 * 2 = 118 bytes on. The loop runs to 120, so it
  // covers the exact fit and a little room beyond, and leaves at least 40 guard bytes in Raw.
  for (UINTN Size = 0; Size <= 2 * Full.size() + 4; ++Size) {
    // Raw is used as a CHAR16 array, so a plain byte array might not be aligned well enough.
    alignas(8) UINT8 Raw[160];
    std::memset(Raw, 0xCC, sizeof(Raw));
    UINTN Count = UnicodeSPrint((CHAR16 *)Raw, Size, u"Hello %d %g %r", 12345, &SampleGuid,
                                EFI_NOT_READY);
    // Size 7 gives a capacity of 3: two characters, a NUL in bytes 4 and 5, and byte 6 left alone.
    UINTN Capacity = Size / 2;
    // Capacity 0 is handled first because Capacity - 1 would wrap. Sizes 0 and 1 have no room even
    // for the NUL, so nothing is written.
    UINTN Stored = Capacity == 0 ? 0 : std::min<UINTN>(Full.size(), Capacity - 1);
    // The result is what was stored, not the length the full text would have had, unlike snprintf.
    ASSERT_EQ(Count, Stored) << "size " << Size;
    if (Capacity > 0) {
      ASSERT_EQ(std::u16string((CHAR16 *)Raw, Stored), Full.substr(0, Stored)) << Size;
      ASSERT_EQ(((CHAR16 *)Raw)[Stored], 0) << Size;
    }
    // Starts at Capacity * 2, not at Size, so the odd last byte must keep its fill as well.
    for (UINTN I = Capacity * 2; I < sizeof(Raw); ++I) ASSERT_EQ(Raw[I], 0xCC) << Size << "@" << I;
  }
  // 17 characters, complete from Size 18 on. The padded %5a puts some cuts inside the padding:
  // Size 13 keeps 12 characters and ends after the first blank.
  const std::string Narrow = "value=-17 [  pad]";
  for (UINTN Size = 0; Size <= Narrow.size() + 2; ++Size) {
    CHAR8 Raw[64];
    std::memset(Raw, 0x7E, sizeof(Raw));
    UINTN Count = AsciiSPrint(Raw, Size, "value=%d [%5a]", -17, "pad");
    // CHAR8 is one byte, so Size is the capacity directly and just one unit goes to the NUL.
    UINTN Stored = Size == 0 ? 0 : std::min<UINTN>(Narrow.size(), Size - 1);
    ASSERT_EQ(Count, Stored) << Size;
    if (Size > 0) {
      ASSERT_EQ(std::string(Raw, Stored), Narrow.substr(0, Stored)) << Size;
      ASSERT_EQ(Raw[Stored], 0) << Size;
    }
    for (UINTN I = Size; I < sizeof(Raw); ++I) ASSERT_EQ(Raw[I], 0x7E) << Size << "@" << I;
  }
  // A null buffer yields 0 even with a nonzero size.
  EXPECT_EQ(UnicodeSPrint(nullptr, 100, u"x"), 0u);
}

TEST(Debug, CompiledOutInTheStandardBuild) {
  // The test holds only with debug output switched off; in a build that enables it, compilation
  // stops here.
  static_assert(FW_DEBUG_OUTPUT == 0);
  int Evaluated = 0;
  auto Argument = [&Evaluated] {
    ++Evaluated;
    return "x";
  };
  // The doubled parentheses make the whole list a single macro argument. Since it is dropped
  // unevaluated, code must not rely on side effects inside a DEBUG call.
  DEBUG((DEBUG_ERROR, "%a\n", Argument()));
  EXPECT_EQ(Evaluated, 0);
}

}  // namespace
