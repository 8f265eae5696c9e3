// EFI_HII_STRING_PROTOCOL of the HII driver, and the runtime library's string helpers on top
// of it.
#include "HiiTestSupport.h"
#include "Protocol/HiiString.h"
#include "Runtime/Hii.h"
#include "Runtime/UefiLib.h"

namespace HiiTesting {
namespace {

// Checks how strings are read, replaced, added and listed per language in a registered package
// list. Packages are built byte by byte, registered through the fixture and then reached through
// the string protocol; the last test goes through HiiGetString and HiiSetString instead.
// MixedBlocks feeds both the test that reads each block kind and the one that rewrites them, so
// its id layout must match both expectation tables. Text is mostly read back with the fixture's
// Get, which returns status and string together.
constexpr EFI_GUID ListGuid = {0x52a1e0c4, 0x9b3f, 0x4d6e, {0x8c, 0x11, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f}};

using Result = std::pair<EFI_STATUS, std::u16string>;

// Ids: 1 "One"; 2, 3 skipped; 4 "Four", 5 "Five" (one block); 6 duplicate of 1;
// 7 SCSU "Seven" + 0xE9; 8 skipped; a font record (id 1: 16 pt, bold, "Mono"); 9 "Nine" in font 1.
Bytes MixedBlocks() {
  // The string blocks carry no ids of their own: strings and duplicates take the next id and skips
  // advance the count. Adding or moving a block therefore renumbers all that follow.
  Bytes B;
  Put8(B, EFI_HII_SIBT_STRING_UCS2);
  PutText(B, u"One");
  Put8(B, EFI_HII_SIBT_SKIP1);
  // Skips ids 2 and 3, so the next block starts at 4.
  Put8(B, 2);
  Put8(B, EFI_HII_SIBT_STRINGS_UCS2);
  Put16(B, 2);
  PutText(B, u"Four");
  PutText(B, u"Five");
  Put8(B, EFI_HII_SIBT_DUPLICATE);
  // The operand is the id being copied; the duplicate itself takes id 6.
  Put16(B, 1);
  Put8(B, EFI_HII_SIBT_STRING_SCSU);
  for (char C : std::string("Seven")) Put8(B, uint8_t(C));
  // In SCSU's initial state a byte from 0x80 up stands for the character of the same value, so
  // this one byte reads back as U+00E9.
  Put8(B, 0xE9);
  Put8(B, 0);
  Put8(B, EFI_HII_SIBT_SKIP2);
  Put16(B, 1);
  // Built apart from B so that its own length can be measured once it is complete.
  Bytes Font;
  Put8(Font, EFI_HII_SIBT_EXT2);
  Put8(Font, EFI_HII_SIBT_FONT);
  // Holds the place of the block length, which is filled in below.
  Put16(Font, 0);
  Put8(Font, 1);
  Put16(Font, 16);
  Put32(Font, EFI_HII_FONT_STYLE_BOLD);
  PutText(Font, u"Mono");
  // The length covers the whole block: 11 bytes up to the name plus 10 for "Mono" and its NUL make
  // 21. Only the low byte is patched, so the block must stay below 256 bytes.
  Font[2] = uint8_t(Font.size());
  Append(B, Font);
  Put8(B, EFI_HII_SIBT_STRING_UCS2_FONT);
  Put8(B, 1);
  PutText(B, u"Nine");
  Put8(B, EFI_HII_SIBT_END);
  return B;
}

class HiiStringTest : public HiiTest {
 protected:
  // French has one string fewer, so id 3 exists in English only; the language fallback tests
  // depend on that gap.
  EFI_HII_HANDLE TwoLanguages() {
    return Register(PackageList(ListGuid, {StringPackage("en-US", {u"English", u"Hello", u"Yes"}),
                                           StringPackage("fr-FR", {u"Francais", u"Bonjour"})}));
  }
  EFI_STATUS Set(EFI_HII_HANDLE Handle, EFI_STRING_ID Id, const char *Language, const char16_t *Text) {
    return Strings->SetString(Strings, Handle, Id, Language, Text, nullptr);
  }
  // Asks for the size first, then for the text. The size counts the NUL, so the result goes
  // through c_str() to drop it; otherwise comparisons with a literal would fail.
  std::string Languages(EFI_HII_HANDLE Handle) {
    UINTN Size = 0;
    if (Strings->GetLanguages(Strings, Handle, nullptr, &Size) != EFI_BUFFER_TOO_SMALL) return "<failed>";
    std::string Text(Size, '\0');
    if (EFI_ERROR(Strings->GetLanguages(Strings, Handle, Text.data(), &Size))) return "<failed>";
    return Text.c_str();
  }
  void SetPlatformLanguage(const char *Language) {
    ASSERT_EQ(gRT->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid,
                               EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, std::strlen(Language) + 1,
                               (VOID *)Language),
              EFI_SUCCESS);
  }
};

// The table separates two failures: an id that exists only in another language gives
// EFI_INVALID_LANGUAGE, while id 4, which no language has, gives EFI_NOT_FOUND. Tags match without
// regard to case, but "en" does not stand for "en-US".
TEST_F(HiiStringTest, GetStringServesExactlyTheLanguageAsked) {
  EFI_HII_HANDLE Handle = TwoLanguages();
  ASSERT_NE(Handle, nullptr);
  struct Case {
    const char *Language;
    EFI_STRING_ID Id;
    Result Expected;
  } Cases[] = {
      {"en-US", 2, {EFI_SUCCESS, u"Hello"}},
      {"fr-FR", 2, {EFI_SUCCESS, u"Bonjour"}},
      {"EN-us", 2, {EFI_SUCCESS, u"Hello"}},
      {"fr-FR", 1, {EFI_SUCCESS, u"Francais"}},
      {"fr-FR", 3, {EFI_INVALID_LANGUAGE, u""}},
      {"de-DE", 2, {EFI_INVALID_LANGUAGE, u""}},
      {"en", 2, {EFI_INVALID_LANGUAGE, u""}},
      {"en-US", 4, {EFI_NOT_FOUND, u""}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Language) + " #" + std::to_string(C.Id));
    EXPECT_EQ(Get(C.Language, Handle, C.Id), C.Expected);
  }
}

TEST_F(HiiStringTest, TooSmallBufferGetsTheSizeAndNoText) {
  EFI_HII_HANDLE Handle = TwoLanguages();
  CHAR16 Buffer[8];
  // The filler makes a partial write visible when the call fails.
  std::fill(std::begin(Buffer), std::end(Buffer), u'#');
  // Room for five characters, 10 bytes, while "Hello" with its NUL needs 12.
  UINTN Size = 5 * sizeof(CHAR16);
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 2, Buffer, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 6 * sizeof(CHAR16)) << "five characters and the NUL";
  EXPECT_EQ(std::u16string(Buffer, 8), u"########");
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 2, Buffer, &Size, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Buffer), u"Hello");
  EXPECT_EQ(Size, 6 * sizeof(CHAR16));

  // The full size is restored so that each failure below comes from its one bad argument and not
  // from a short buffer.
  Size = sizeof(Buffer);
  EXPECT_EQ(Strings->GetString(Strings, nullptr, Handle, 2, Buffer, &Size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 2, Buffer, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 0, Buffer, &Size, nullptr), EFI_INVALID_PARAMETER);
  // A null buffer is an error only because Size is not zero; with a size of zero, as in Get, it is
  // the way to ask for the length.
  EXPECT_EQ(Strings->GetString(Strings, "en-US", Handle, 2, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
  // The address of a local buffer serves as a handle the database never gave out.
  EXPECT_EQ(Strings->GetString(Strings, "en-US", (EFI_HII_HANDLE)Buffer, 2, Buffer, &Size, nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiStringTest, EveryBlockKindIsRead) {
  EFI_HII_HANDLE Handle = Register(PackageList(ListGuid, {StringPackageWithBlocks("en-US", MixedBlocks())}));
  ASSERT_NE(Handle, nullptr);
  const Result Missing{EFI_NOT_FOUND, u""};
  const Result Expected[] = {
      {EFI_SUCCESS, u"One"},  Missing, Missing, {EFI_SUCCESS, u"Four"}, {EFI_SUCCESS, u"Five"},
      {EFI_SUCCESS, u"One"},  {EFI_SUCCESS, u"Seven\u00e9"}, Missing, {EFI_SUCCESS, u"Nine"}, Missing,
  };
  // Id 10 lies one past the last string and must be missing too.
  for (EFI_STRING_ID Id = 1; Id <= 10; ++Id) {
    SCOPED_TRACE("id " + std::to_string(Id));
    EXPECT_EQ(Get("en-US", Handle, Id), Expected[Id - 1]);
  }

  CHAR16 Text[8];
  UINTN Size = sizeof(Text);
  EFI_FONT_INFO *Font = nullptr;
  ASSERT_EQ(Strings->GetString(Strings, "en-US", Handle, 9, Text, &Size, &Font), EFI_SUCCESS);
  ASSERT_NE(Font, nullptr);
  EXPECT_EQ(Font->FontSize, 16);
  EXPECT_EQ(Font->FontStyle, EFI_HII_FONT_STYLE_BOLD);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(Font + 1)), u"Mono");
  // The font information is a pool allocation that belongs to the caller.
  FreePool(Font);
  Size = sizeof(Text);
  // Starts as a non-null pointer, so the null check below proves that GetString cleared it.
  Font = reinterpret_cast<EFI_FONT_INFO *>(Text);
  ASSERT_EQ(Strings->GetString(Strings, "en-US", Handle, 1, Text, &Size, &Font), EFI_SUCCESS);
  EXPECT_EQ(Font, nullptr) << "a string without a font has no font information";
}

// Each change hits a different block kind, and the table then checks that the neighbours kept
// their ids and text. Id 2 must stay missing after id 3 is set within the same skip, and id 1 must
// stay "One" after its duplicate is replaced.
TEST_F(HiiStringTest, SetStringChangesOneIdAndKeepsEveryOther) {
  EFI_HII_HANDLE Handle = Register(PackageList(ListGuid, {StringPackageWithBlocks("en-US", MixedBlocks())}));
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Set(Handle, 4, "en-US", u"FOUR"), EFI_SUCCESS) << "first of a two-string block";
  EXPECT_EQ(Set(Handle, 3, "en-US", u"Three"), EFI_SUCCESS) << "inside a skip";
  EXPECT_EQ(Set(Handle, 6, "en-US", u"Six"), EFI_SUCCESS) << "a duplicate";
  EXPECT_EQ(Set(Handle, 9, "en-US", u"NINE"), EFI_SUCCESS) << "a string with a font";
  EXPECT_EQ(Set(Handle, 7, "EN-US", u"7"), EFI_SUCCESS) << "an SCSU string";
  const Result Missing{EFI_NOT_FOUND, u""};
  const Result Expected[] = {
      {EFI_SUCCESS, u"One"}, Missing, {EFI_SUCCESS, u"Three"}, {EFI_SUCCESS, u"FOUR"}, {EFI_SUCCESS, u"Five"},
      {EFI_SUCCESS, u"Six"}, {EFI_SUCCESS, u"7"}, Missing, {EFI_SUCCESS, u"NINE"}, Missing,
  };
  for (EFI_STRING_ID Id = 1; Id <= 10; ++Id) {
    SCOPED_TRACE("id " + std::to_string(Id));
    EXPECT_EQ(Get("en-US", Handle, Id), Expected[Id - 1]);
  }
  CHAR16 Text[8];
  UINTN Size = sizeof(Text);
  EFI_FONT_INFO *Font = nullptr;
  // Set passes no font, so the font found here is the one id 9 had before.
  ASSERT_EQ(Strings->GetString(Strings, "en-US", Handle, 9, Text, &Size, &Font), EFI_SUCCESS);
  EXPECT_NE(Font, nullptr) << "the string keeps its font";
  FreePool(Font);

  // The rewritten package is still a valid one: it registers again as it was exported.
  Bytes Exported = Export(Handle);
  // Differs from ListGuid in the last byte only. It is copied over the first 16 bytes of the
  // export, where the list header keeps its GUID, because the first list is still registered.
  constexpr EFI_GUID Copy = {0x52a1e0c4, 0x9b3f, 0x4d6e, {0x8c, 0x11, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x70}};
  std::memcpy(Exported.data(), &Copy, sizeof(Copy));
  EFI_HII_HANDLE Again = Register(Exported);
  ASSERT_NE(Again, nullptr);
  EXPECT_EQ(Get("en-US", Again, 4).second, u"FOUR");

  EXPECT_EQ(Set(Handle, 11, "en-US", u"x"), EFI_NOT_FOUND) << "beyond every language's last id";
  // An unknown language gives EFI_NOT_FOUND here, whereas GetString answers EFI_INVALID_LANGUAGE.
  EXPECT_EQ(Set(Handle, 1, "de-DE", u"x"), EFI_NOT_FOUND);
  // Id and language are both valid, so it is the character that is refused.
  EXPECT_EQ(Set(Handle, 1, "en-US", u"\uF123"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(Handle, 0, "en-US", u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(Handle, 1, "en-US", nullptr), EFI_INVALID_PARAMETER);
}

// English ends at id 2 and French at 3, so the new string gets 4 in both, and English id 3 stays a
// gap.
TEST_F(HiiStringTest, NewStringTakesAnIdThatIsFreeInEveryLanguage) {
  EFI_HII_HANDLE Handle = Register(PackageList(ListGuid, {StringPackage("en-US", {u"English", u"Hello"}),
                                                          StringPackage("fr-FR", {u"Francais", u"Bonjour", u"Oui"})}));
  EFI_STRING_ID Id = 0;
  ASSERT_EQ(Strings->NewString(Strings, Handle, &Id, "en-US", nullptr, u"New", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Id, 4) << "after the highest id of any language";
  EXPECT_EQ(Get("en-US", Handle, 4), Result(EFI_SUCCESS, u"New"));
  EXPECT_EQ(Get("fr-FR", Handle, 4).first, EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Set(Handle, 4, "fr-FR", u"Nouveau"), EFI_SUCCESS) << "the id is reserved in every language";
  EXPECT_EQ(Get("fr-FR", Handle, 4), Result(EFI_SUCCESS, u"Nouveau"));

  EXPECT_EQ(Strings->NewString(Strings, Handle, &Id, "de-DE", nullptr, u"Neu", nullptr), EFI_INVALID_PARAMETER)
      << "a new language needs its name";
  // The language name becomes string 1 of the new package and the text takes the next common id,
  // 5. The ids between exist only in other languages.
  ASSERT_EQ(Strings->NewString(Strings, Handle, &Id, "de-DE", u"Deutsch", u"Neu", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Id, 5);
  EXPECT_EQ(Get("de-DE", Handle, 1), Result(EFI_SUCCESS, u"Deutsch"));
  EXPECT_EQ(Get("de-DE", Handle, 5), Result(EFI_SUCCESS, u"Neu"));
  EXPECT_EQ(Get("de-DE", Handle, 2).first, EFI_INVALID_LANGUAGE);
  EXPECT_EQ(Languages(Handle), "en-US;fr-FR;de-DE");

  EXPECT_EQ(Strings->NewString(Strings, Handle, &Id, "en-US", nullptr, u"\uFC00", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Strings->NewString(Strings, Handle, nullptr, "en-US", nullptr, u"x", nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Strings->NewString(Strings, (EFI_HII_HANDLE)&Id, &Id, "en-US", nullptr, u"x", nullptr), EFI_NOT_FOUND);
}

TEST_F(HiiStringTest, LanguagesListThePackagesAndTheirSecondaryTags) {
  EFI_HII_HANDLE Handle = Register(PackageList(ListGuid, {StringPackage("en-US;fr-CA;es-MX", {u"English"}),
                                                          StringPackage("de-DE", {u"Deutsch"})}));
  EXPECT_EQ(Languages(Handle), "en-US;fr-CA;es-MX;de-DE");
  // Three bytes cannot hold the list, which needs 24: four tags of five characters, three
  // semicolons and the NUL.
  UINTN Size = 3;
  char Small[3] = {'#', '#', '#'};
  EXPECT_EQ(Strings->GetLanguages(Strings, Handle, Small, &Size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, std::strlen("en-US;fr-CA;es-MX;de-DE") + 1);
  EXPECT_EQ(Small[0], '#');

  char Secondary[32] = {};
  Size = sizeof(Secondary);
  EXPECT_EQ(Strings->GetSecondaryLanguages(Strings, Handle, "en-US", Secondary, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Secondary, "fr-CA;es-MX");
  // Size is both input and output, so it is reset before the next call.
  Size = sizeof(Secondary);
  EXPECT_EQ(Strings->GetSecondaryLanguages(Strings, Handle, "de-DE", Secondary, &Size), EFI_SUCCESS);
  EXPECT_STREQ(Secondary, "");
  // "fr-CA" is itself a secondary tag, and only a package's first tag is accepted here.
  EXPECT_EQ(Strings->GetSecondaryLanguages(Strings, Handle, "fr-CA", Secondary, &Size), EFI_INVALID_LANGUAGE);
}

// The protocol does no fallback; the runtime library's HiiGetString chooses the language.
TEST_F(HiiStringTest, RuntimeHelpersPickThePlatformLanguageThenTheListOrder) {
  EFI_HII_HANDLE Handle = TwoLanguages();
  // Take releases the pool string that HiiGetString returns; a null result becomes a marker that
  // can be compared.
  auto Fetch = [&](EFI_STRING_ID Id) {
    EFI_STRING S = HiiGetString(Handle, Id, nullptr);
    return S == nullptr ? std::u16string(u"<null>") : Take(S);
  };
  SetPlatformLanguage("fr-FR");
  EXPECT_EQ(Fetch(2), u"Bonjour");
  EXPECT_EQ(Fetch(3), u"Yes") << "absent in the platform language: the list's first language";
  // No package has this language, so id 2 comes from English, the first in the list.
  SetPlatformLanguage("de-DE");
  EXPECT_EQ(Fetch(2), u"Hello");
  EXPECT_EQ(Fetch(9), u"<null>");

  // Id 0 asks for a new string, and a null language list writes it in every language of the list.
  // Ids 1 to 3 are in use, so it becomes 4.
  EFI_STRING_ID Id = HiiSetString(Handle, 0, u"Both", nullptr);
  EXPECT_EQ(Id, 4);
  EXPECT_EQ(Get("en-US", Handle, Id), Result(EFI_SUCCESS, u"Both"));
  EXPECT_EQ(Get("fr-FR", Handle, Id), Result(EFI_SUCCESS, u"Both"));
  // A non-zero id with a language named replaces the text in that language only.
  EXPECT_EQ(HiiSetString(Handle, 2, u"Changed", "fr-FR"), 2);
  EXPECT_EQ(Get("fr-FR", Handle, 2).second, u"Changed");
  EXPECT_EQ(Get("en-US", Handle, 2).second, u"Hello");
  // A size of zero deletes the variable, so the language chosen here does not outlast the test.
  gRT->SetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, 0, 0, nullptr);
}

}  // namespace
}  // namespace HiiTesting
