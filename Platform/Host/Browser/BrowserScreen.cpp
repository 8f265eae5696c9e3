// The setup browser's screen: a text grid built from the current form and values.
//
//   row 0        form-set title
//   row 1        form title
//   row 2        rule
//   rows 3..R-5  the form's visible statements: a two-character cursor column ("> " on the
//                selected question), the prompt in the left half, the value in the right half
//   row R-4      rule
//   row R-3      help of the selected question
//   row R-2      status line
//   row R-1      key help
#include <algorithm>

#include "BrowserState.h"

namespace Host {
namespace {

using Browser::Statement;
using Browser::StatementKind;

// Builds the screen as rows of text with attributes and writes it to the console. Render lays out
// the titles, rules, status and a scrolled window of the visible statements, asking ValueText for
// the right-hand column; neither changes the state. Draw sends the rows to the console in their
// colours, while RenderText returns them as plain lines. Once the session is closed, both use
// LastScreen instead of calling Render.
constexpr UINTN NormalAttribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
constexpr UINTN TitleAttribute = EFI_TEXT_ATTR(EFI_WHITE, EFI_BLACK);
constexpr UINTN SelectedAttribute = EFI_TEXT_ATTR(EFI_BLACK, EFI_LIGHTGRAY);
constexpr UINTN GrayedAttribute = EFI_TEXT_ATTR(EFI_DARKGRAY, EFI_BLACK);
constexpr size_t HeaderRows = 3;
constexpr size_t FooterRows = 4;
const char16_t *const KeyHelp = u"Up/Down=Move  Space/Enter=Change  F10=Save  Esc=Exit";

// The first line of Text (help strings may end in CR LF).
std::u16string FirstLine(const std::u16string &Text) {
  size_t End = Text.find_first_of(u"\r\n");
  return End == std::u16string::npos ? Text : Text.substr(0, End);
}

std::u16string Fit(std::u16string Text, size_t Width) {
  if (Text.size() > Width) Text.resize(Width);
  return Text;
}

// Cuts as well as fills, so the result is exactly Width characters and the value column lines up
// even after a long prompt.
std::u16string Pad(std::u16string Text, size_t Width) {
  Text = Fit(Text, Width);
  Text.resize(Width, u' ');
  return Text;
}

std::u16string Number(uint64_t Value, bool Hex) {
  std::u16string Text;
  uint64_t Base = Hex ? 16 : 10;
  do {
    Text.insert(Text.begin(), u"0123456789ABCDEF"[Value % Base]);
    Value /= Base;
  } while (Value != 0);
  return Hex ? u"0x" + Text : Text;
}

// Reads the low Width bytes as two's complement. For one byte 0xFE, bit 7 is set; inverting,
// adding one and masking to eight bits gives 2, hence "-2". Width must be at least 1, or the shift
// by Bits - 1 is out of range.
std::u16string SignedNumber(uint64_t Value, size_t Width) {
  unsigned Bits = unsigned(8 * std::min<size_t>(Width, 8));
  bool Negative = Bits < 64 ? (Value >> (Bits - 1)) & 1 : (Value >> 63) & 1;
  if (!Negative) return Number(Value, false);
  uint64_t Magnitude = Bits < 64 ? ((~Value + 1) & ((uint64_t(1) << Bits) - 1)) : ~Value + 1;
  return u"-" + Number(Magnitude, false);
}

}  // namespace

std::vector<ScreenRow> SetupBrowser::State::Render() const {
  std::vector<ScreenRow> Screen(Rows, ScreenRow{std::u16string(), NormalAttribute});
  const Browser::Form *F = CurrentForm();
  const std::u16string Rule(Columns, u'-');
  Screen[0] = {Fit(String(Set().Title), Columns), TitleAttribute};
  Screen[1] = {Fit(F != nullptr ? String(F->Title) : std::u16string(), Columns), TitleAttribute};
  Screen[2].Text = Rule;
  Screen[Rows - FooterRows].Text = Rule;
  Screen[Rows - 1].Text = Fit(KeyHelp, Columns);
  Screen[Rows - 2].Text = Fit(Status, Columns);
  // The titles, rules, status and key help are already in place, so the frame shows even without a
  // form.
  if (F == nullptr) return Screen;

  // 80 columns give 38; after the two cursor characters, values start at column 40.
  const size_t PromptWidth = Columns / 2 - 2;
  std::vector<ScreenRow> Body;
  size_t SelectedRow = 0;
  for (size_t Index = 0; Index < F->Statements.size(); ++Index) {
    const Statement &Q = F->Statements[Index];
    if (!Visible(Q)) continue;
    bool IsSelected = Index == Selected;
    // Selected is an index that counts hidden statements too, while SelectedRow counts only the
    // rows shown.
    if (IsSelected) SelectedRow = Body.size();
    std::u16string Value = ValueText(Q, IsSelected);
    std::u16string Line = IsSelected ? u"> " : u"  ";
    // Without a value the prompt may run on into the right half.
    Line += Value.empty() ? String(Q.Prompt) : Pad(String(Q.Prompt), PromptWidth) + Value;
    UINTN Attribute = IsSelected ? SelectedAttribute : (Grayed(Q) ? GrayedAttribute : NormalAttribute);
    Body.push_back({Fit(Line, Columns), Attribute});
  }
  const size_t BodyRows = Rows - HeaderRows - FooterRows;
  // With 25 rows BodyRows is 18, so a selection in body row 20 gives First = 3 and appears on the
  // last body row. Rows must be at least 7, or the subtraction for BodyRows wraps.
  size_t First = SelectedRow >= BodyRows ? SelectedRow - BodyRows + 1 : 0;
  for (size_t Row = 0; Row < BodyRows && First + Row < Body.size(); ++Row) {
    Screen[HeaderRows + Row] = Body[First + Row];
  }
  if (Selected < F->Statements.size()) {
    Screen[Rows - 3].Text = Fit(FirstLine(String(F->Statements[Selected].Help)), Columns);
  }
  return Screen;
}

// The value column of a statement ("" for statements that only show their prompt).
std::u16string SetupBrowser::State::ValueText(const Statement &Q, bool IsSelected) const {
  bool InEdit = IsSelected && Editing;
  switch (Q.Kind) {
    case StatementKind::Text:
      return String(Q.TextTwo);
    case StatementKind::Checkbox: {
      uint64_t Value = 0;
      return NumberOf(Q, &Value) && Value != 0 ? u"[X]" : u"[ ]";
    }
    case StatementKind::OneOf: {
      uint64_t Value = 0;
      NumberOf(Q, &Value);
      for (const Browser::Option *O : VisibleOptions(Q)) {
        if (O->Value == Value) return u"<" + String(O->Text) + u">";
      }
      // The stored value matches no visible option, so the bare number is shown.
      return u"<" + Number(Value, false) + u">";
    }
    case StatementKind::Numeric: {
      if (InEdit) return u"[" + EditText + u"_]";
      uint64_t Value = 0;
      NumberOf(Q, &Value);
      switch (Q.Flags & EFI_IFR_DISPLAY) {
        case EFI_IFR_DISPLAY_UINT_HEX: return u"[" + Number(Value, true) + u"]";
        case EFI_IFR_DISPLAY_INT_DEC: return u"[" + SignedNumber(Value, Q.Width) + u"]";
        default: return u"[" + Number(Value, false) + u"]";
      }
    }
    case StatementKind::String:
      return u"[" + (InEdit ? EditText + u"_" : TextOf(Q)) + u"]";
    case StatementKind::Password:
      // One star stands for each typed character; outside an edit the brackets stay empty,
      // whatever value is stored.
      return u"[" + std::u16string(InEdit ? EditText.size() : 0, u'*') + (InEdit ? u"_" : u"") + u"]";
    case StatementKind::Other:
      // The parser makes dates, times and ordered lists Other with IsQuestion set. A reset button
      // is Other without it and shows only its prompt.
      return Q.IsQuestion ? u"(not supported)" : u"";
    default:
      return u"";
  }
}

void SetupBrowser::Draw() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = BrowserSystemTable()->ConOut;
  if (ConOut == nullptr) return;
  std::vector<ScreenRow> Screen = S->Open ? S->Render() : S->LastScreen;
  if (Screen.empty()) return;
  // ClearScreen fills with the current background, so the attribute has to be set first.
  ConOut->SetAttribute(ConOut, NormalAttribute);
  ConOut->ClearScreen(ConOut);
  for (size_t Row = 0; Row < Screen.size(); ++Row) {
    std::u16string Line = Screen[Row].Text;
    // For a blank row find_last_not_of gives npos, and npos + 1 is 0, so the whole line is erased.
    Line.erase(Line.find_last_not_of(u' ') + 1);
    // A line break after the last row could scroll the title off the screen.
    if (Row + 1 < Screen.size()) Line += u"\r\n";
    ConOut->SetAttribute(ConOut, Screen[Row].Attribute);
    ConOut->OutputString(ConOut, Line.c_str());
  }
  ConOut->SetAttribute(ConOut, NormalAttribute);
}

// Works without a console, unlike Draw, and trims trailing spaces in the same way.
std::vector<std::u16string> SetupBrowser::RenderText() const {
  std::vector<ScreenRow> Screen = S->Open ? S->Render() : S->LastScreen;
  std::vector<std::u16string> Lines;
  for (const ScreenRow &Row : Screen) {
    std::u16string Line = Row.Text;
    Line.erase(Line.find_last_not_of(u' ') + 1);
    Lines.push_back(Line);
  }
  return Lines;
}

}  // namespace Host
