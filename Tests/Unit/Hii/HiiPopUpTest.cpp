// The console pop-up of the runtime library (a framed message, then one key), on the host
// console.
#include "HiiTestSupport.h"
#include "Protocol/SimpleTextOut.h"
#include "Runtime/PopUp.h"
#include "Runtime/UefiLib.h"

namespace HiiTesting {
namespace {

// Runs CreatePopUp against the host console, with queued text as the keyboard and the captured
// output as the screen. Both tests clear the output and queue a key before the call, since the
// pop-up takes one key after drawing. They then search the captured text for the frame and the
// message lines.
class PopUpTest : public Host::PlatformTest {};

TEST_F(PopUpTest, ShowsTheBoxAndTakesExactlyOneKey) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  // Colours and cursor are set to recognisable values first, so the checks at the end can tell
  // that the pop-up put them back.
  ASSERT_EQ(ConOut->SetAttribute(ConOut, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK)), EFI_SUCCESS);
  ASSERT_EQ(ConOut->SetCursorPosition(ConOut, 3, 4), EFI_SUCCESS);
  Platform().ClearConsoleOutput();
  Platform().QueueText(u"ab");
  EFI_INPUT_KEY Key = {};
  ASSERT_EQ(CreatePopUp(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, u"Invalid IP address!", nullptr), EFI_SUCCESS);
  EXPECT_EQ(Key.UnicodeChar, u'a');
  EXPECT_EQ(Platform().PendingKeys(), 1u) << "only one key is consumed";

  std::u16string Out = Platform().ConsoleOutput();
  EXPECT_NE(Out.find(u"\u2502 Invalid IP address! \u2502"), std::u16string::npos) << Narrow(Out);
  // The message has 19 characters and a space on either side, hence 21 dashes between the corners.
  EXPECT_NE(Out.find(u"\u250C" + std::u16string(21, u'\u2500') + u"\u2510"), std::u16string::npos);
  EXPECT_EQ(ConOut->Mode->Attribute, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK)) << "the attribute is restored";
  EXPECT_EQ(ConOut->Mode->CursorColumn, 3);
  EXPECT_EQ(ConOut->Mode->CursorRow, 4);
}

TEST_F(PopUpTest, LongLinesAreCutToTheScreen) {
  Platform().ClearConsoleOutput();
  Platform().QueueText(u"x");
  std::u16string Long(120, u'w');
  ASSERT_EQ(CreatePopUp(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, nullptr, Long.c_str(), u"second", nullptr), EFI_SUCCESS);
  std::u16string Out = Platform().ConsoleOutput();
  size_t Start = Out.find(u'w');
  ASSERT_NE(Start, std::u16string::npos);
  size_t Run = Out.find_first_not_of(u'w', Start) - Start;
  EXPECT_LT(Run, 80u);
  EXPECT_NE(Out.find(u"second"), std::u16string::npos);
  // A null first line means there is no message at all.
  EXPECT_EQ(CreatePopUp(EFI_LIGHTGRAY, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace HiiTesting
