// String routines: safe copies at their limits, overlap refusal, number parsing edges.
#include <gtest/gtest.h>

#include <string>

#include "Runtime/String.h"

namespace {

// A value that no text in these tests contains, so a unit still holding it was not written.
constexpr CHAR16 Canary = 0xBEEF;

// DestMax counts characters, not bytes, and includes the one for the NUL.
struct CopyCase {
  const char *Name;
  const char16_t *Source;
  UINTN DestMax;
  EFI_STATUS Expected;
};

// The destination holds DestMax characters followed by canaries that must survive.
TEST(StrCpyS, CapacityLimits) {
  // Text abc needs 4 units. A capacity of 0 is an invalid argument, not merely a buffer that is
  // too small.
  const CopyCase Cases[] = {
      {"fits with room", u"abc", 8, EFI_SUCCESS},
      {"exact fit incl. NUL", u"abc", 4, EFI_SUCCESS},
      {"one short", u"abc", 3, EFI_BUFFER_TOO_SMALL},
      {"empty into one", u"", 1, EFI_SUCCESS},
      {"DestMax 0", u"abc", 0, EFI_INVALID_PARAMETER},
  };
  for (const CopyCase &C : Cases) {
    CHAR16 Buffer[16];
    for (CHAR16 &Ch : Buffer) Ch = Canary;
    EXPECT_EQ(StrCpyS(Buffer, C.DestMax, C.Source), C.Expected) << C.Name;
    if (C.Expected == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(Buffer), std::u16string(C.Source)) << C.Name;
    } else {
      // A refused copy must not touch the destination, not even to empty it as the C library's
      // strcpy_s does.
      EXPECT_EQ(Buffer[0], Canary) << C.Name << ": destination changed on error";
    }
    // Runs after success and failure alike; with DestMax 0 it covers the whole buffer.
    for (UINTN I = C.DestMax; I < 16; ++I) ASSERT_EQ(Buffer[I], Canary) << C.Name << " at " << I;
  }
  CHAR16 Buffer[4];
  EXPECT_EQ(StrCpyS(nullptr, 4, u"a"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 4, nullptr), EFI_INVALID_PARAMETER);
}

TEST(StrCpyS, RefusesOverlapButAcceptsAdjacentBuffers) {
  CHAR16 Buffer[16] = u"abcdef";
  // The source takes units 0 to 6 with its NUL, and the destination range begins at unit 2. The
  // next call tries the opposite direction.
  EXPECT_EQ(StrCpyS(Buffer + 2, 10, Buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(Buffer, 10, Buffer + 2), EFI_INVALID_PARAMETER);
  // Both refusals must leave the text intact.
  EXPECT_EQ(std::u16string(Buffer), u"abcdef");
  // Source "ab" occupies Buffer[8..10]; writing 3 units at Buffer[5..7] does not touch it.
  StrCpyS(Buffer + 8, 8, u"ab");
  EXPECT_EQ(StrCpyS(Buffer + 5, 3, Buffer + 8), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer + 5), u"ab");
}

TEST(StrnCpyS, CopiesAtMostLength) {
  CHAR16 Buffer[8];
  // The NUL is added even though the source goes on after the third character.
  EXPECT_EQ(StrnCpyS(Buffer, 8, u"abcdef", 3), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"abc");
  // Length beyond the source stops at its NUL.
  EXPECT_EQ(StrnCpyS(Buffer, 8, u"ab", 100), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"ab");
  // Three characters fit in four units even though the source is longer.
  EXPECT_EQ(StrnCpyS(Buffer, 4, u"abcdef", 3), EFI_SUCCESS);
  // Three characters plus the NUL need four units. The limit shortens the source but does not make
  // room for the NUL.
  EXPECT_EQ(StrnCpyS(Buffer, 3, u"abcdef", 3), EFI_BUFFER_TOO_SMALL);
}

TEST(StrCatS, AppendsWithinCapacity) {
  CHAR16 Buffer[8] = u"ab";
  // 2 + 3 + 1 = 6 units of 8. The next append would need 5 + 3 + 1 = 9 and is refused, while fg
  // fills the buffer exactly with 5 + 2 + 1 = 8.
  EXPECT_EQ(StrCatS(Buffer, 8, u"cde"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"abcde");
  EXPECT_EQ(StrCatS(Buffer, 8, u"fgh"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::u16string(Buffer), u"abcde") << "unchanged after a refused append";
  EXPECT_EQ(StrCatS(Buffer, 8, u"fg"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"abcdefg");
  // The text now has its NUL at index 7, so the first 5 units hold no complete string to append
  // to. This has its own status, apart from a lack of room.
  EXPECT_EQ(StrCatS(Buffer, 5, u"x"), EFI_BAD_BUFFER_SIZE) << "no NUL within DestMax";
  // The source lies inside the destination, yet the status is about room: with 7 of 8 units in
  // use, the capacity check decides before the overlap check.
  EXPECT_EQ(StrCatS(Buffer, 8, Buffer + 1), EFI_BUFFER_TOO_SMALL);
  CHAR16 Self[16] = u"ab";
  // Here 2 + 2 + 1 = 5 units would fit, so the overlap is what gets refused.
  EXPECT_EQ(StrCatS(Self, 16, Self), EFI_INVALID_PARAMETER);
}

TEST(AsciiSafeCopies, LimitsAndConversions) {
  CHAR8 Ascii[6];
  EXPECT_EQ(AsciiStrCpyS(Ascii, 6, "hello"), EFI_SUCCESS);
  // The refused copy leaves the earlier text in place, which the next line confirms.
  EXPECT_EQ(AsciiStrCpyS(Ascii, 5, "hello"), EFI_BUFFER_TOO_SMALL);
  EXPECT_STREQ(Ascii, "hello");
  EXPECT_EQ(AsciiStrCatS(Ascii, 6, "!"), EFI_BUFFER_TOO_SMALL);
  // Five characters and the NUL fill the six bytes exactly.
  EXPECT_EQ(AsciiStrnCpyS(Ascii, 6, "worldwide", 5), EFI_SUCCESS);
  EXPECT_STREQ(Ascii, "world");

  // UTF-16 to ASCII cuts each unit to eight bits; ASCII to UTF-16 widens bytes unsigned.
  CHAR8 Narrow[8];
  // The conversion loses information: U+0142 becomes 0x42, the letter B, with no error reported.
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"a\u0142\u00e9", Narrow, 8), EFI_SUCCESS);
  EXPECT_EQ((UINT8)Narrow[0], 'a');
  // The casts matter where CHAR8 is signed: 0xE9 would otherwise compare as a negative number.
  EXPECT_EQ((UINT8)Narrow[1], 0x42);
  EXPECT_EQ((UINT8)Narrow[2], 0xE9);
  EXPECT_EQ(Narrow[3], 0);
  EXPECT_EQ(UnicodeStrToAsciiStrS(u"abc", Narrow, 3), EFI_BUFFER_TOO_SMALL);
  CHAR16 Wide[8];
  EXPECT_EQ(AsciiStrToUnicodeStrS("x\xe9", Wide, 8), EFI_SUCCESS);
  // Widening the byte as signed would give 0xFFE9 instead of 0x00E9.
  EXPECT_EQ(std::u16string(Wide), u"x\u00e9");
  EXPECT_EQ(AsciiStrToUnicodeStrS("abc", Wide, 0), EFI_INVALID_PARAMETER);
}

TEST(StringCompare, OrderingAndLengths) {
  EXPECT_EQ(StrLen(u"abc"), 3u);
  // A null string has length 0 rather than being an error.
  EXPECT_EQ(StrLen(nullptr), 0u);
  // Sizes are in bytes and include the NUL: (3 + 1) * 2 = 8 here, and 3 + 1 = 4 for the ASCII form
  // below.
  EXPECT_EQ(StrSize(u"abc"), 8u);
  EXPECT_EQ(StrnLenS(u"abcdef", 4), 4u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"ab", u"abc"), 0);
  EXPECT_GT(StrCmp(u"b", u"abc"), 0);
  EXPECT_GT(StrCmp(u"\u00e9", u"z"), 0) << "code units compare unsigned";
  EXPECT_EQ(StrnCmp(u"abcX", u"abcY", 3), 0);
  EXPECT_NE(StrnCmp(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(StriCmp(u"Hello", u"hELLO"), 0);
  // As a signed char 0xE9 is -23 and would sort before z.
  EXPECT_GT(AsciiStrCmp("\xe9", "z"), 0) << "bytes compare unsigned";
  EXPECT_EQ(AsciiStriCmp("Image", "IMAGE"), 0);
  // The strings differ only after the second character, which the limit excludes.
  EXPECT_EQ(AsciiStrnCmp("-d", "-dx", 2), 0);
  const CHAR16 *Hay = u"VenHw(1)/Image";
  // VenHw(1) has 8 characters, so the slash is at index 8.
  EXPECT_EQ(StrStr(Hay, u"/Im"), Hay + 8);
  // The text ends while the match is still going on, so the search must stop at the NUL and report
  // nothing.
  EXPECT_EQ(StrStr(Hay, u"Imagex"), nullptr);
  EXPECT_EQ(StrStr(Hay, u""), Hay);
  const CHAR8 *Option = "initrd=x";
  EXPECT_EQ(AsciiStrStr(Option, "="), Option + 6);
  EXPECT_EQ(CharToUpper(u'q'), u'Q');
  // A letter outside ASCII comes back unchanged.
  EXPECT_EQ(CharToUpper(u'\u00e9'), u'\u00e9');
}

// Consumed is the distance from Text to the returned end pointer. Value and Consumed are checked
// for failing rows too, so they describe the outputs on overflow as well.
struct ParseCase {
  const char *Name;
  const char16_t *Text;
  UINTN Base;
  EFI_STATUS Status;
  UINTN Value;
  UINTN Consumed;
};

TEST(NumberParsing, DecimalAndHexEdges) {
  // Leading blanks count as consumed. Text without digits succeeds with 0 and an end pointer at
  // the start. In 0xg only the 0 is a number, so the end pointer stays on the x. On overflow the
  // value saturates at MAX_UINTN and the end pointer still lies behind the last digit.
  const ParseCase Cases[] = {
      {"plain", u"1234", 10, EFI_SUCCESS, 1234, 4},
      {"leading blanks", u" \t42x", 10, EFI_SUCCESS, 42, 4},
      {"no digits", u"abc", 10, EFI_SUCCESS, 0, 0},
      {"max", u"18446744073709551615", 10, EFI_SUCCESS, MAX_UINTN, 20},
      {"overflow by one", u"18446744073709551616", 10, EFI_UNSUPPORTED, MAX_UINTN, 20},
      {"hex with prefix", u"0x1F", 16, EFI_SUCCESS, 0x1F, 4},
      {"hex upper prefix", u"0XaBc", 16, EFI_SUCCESS, 0xABC, 5},
      {"hex bare", u"ff", 16, EFI_SUCCESS, 0xFF, 2},
      {"prefix without digits", u"0xg", 16, EFI_SUCCESS, 0, 1},
      {"hex max", u"FFFFFFFFFFFFFFFF", 16, EFI_SUCCESS, MAX_UINTN, 16},
      {"hex overflow", u"10000000000000000", 16, EFI_UNSUPPORTED, MAX_UINTN, 17},
  };
  for (const ParseCase &C : Cases) {
    // No row expects 12345, so an output left unwritten is noticed.
    UINTN Value = 12345;
    const CHAR16 *End = nullptr;
    EFI_STATUS Status = C.Base == 10 ? StrDecimalToUintnS(C.Text, &End, &Value)
                                     : StrHexToUintnS(C.Text, &End, &Value);
    EXPECT_EQ(Status, C.Status) << C.Name;
    EXPECT_EQ(Value, C.Value) << C.Name;
    // Counted in characters, so the same number holds for the ASCII run below.
    EXPECT_EQ((UINTN)(End - C.Text), C.Consumed) << C.Name;
    // The ASCII parsers follow the same rules.
    std::string Narrow(C.Text, C.Text + std::char_traits<char16_t>::length(C.Text));
    UINTN AsciiValue = 0;
    const CHAR8 *AsciiEnd = nullptr;
    EFI_STATUS AsciiStatus = C.Base == 10
                                 ? AsciiStrDecimalToUintnS(Narrow.c_str(), &AsciiEnd, &AsciiValue)
                                 : AsciiStrHexToUintnS(Narrow.c_str(), &AsciiEnd, &AsciiValue);
    EXPECT_EQ(AsciiStatus, C.Status) << C.Name;
    EXPECT_EQ(AsciiValue, C.Value) << C.Name;
    EXPECT_EQ((UINTN)(AsciiEnd - Narrow.c_str()), C.Consumed) << C.Name;
  }
  UINTN Value = 0;
  // The text and the value pointer are required; leaving out either one is an invalid argument.
  EXPECT_EQ(StrDecimalToUintnS(nullptr, nullptr, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrDecimalToUintnS(u"1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrDecimalToUintn(u"77"), 77u);
  EXPECT_EQ(StrHexToUintn(u"0x10"), 16u);
  // These shorter forms return only the value. Twenty nines exceed the range and saturate, and the
  // caller cannot tell this from a true MAX_UINTN. A null text gives 0.
  EXPECT_EQ(AsciiStrDecimalToUintn("99999999999999999999"), MAX_UINTN);
  EXPECT_EQ(AsciiStrHexToUintn(nullptr), 0u);
}

}  // namespace
