// The setup browser's keys: moving, changing values, editing text and numbers, leaving.
#include <algorithm>

#include "BrowserState.h"

namespace Host {
namespace {

using Browser::Statement;
using Browser::StatementKind;

// Turns one key press into a change of the browser's state. HandleKey finds the selected statement
// and, while a field is being edited, gives the key to Edit alone; otherwise it moves, saves,
// leaves, or lets KeyActions toggle, step or open the statement. New values become little-endian
// bytes and go through Change, which can refuse them. Typed text gathers in EditText and reaches
// Change only after Commit has accepted it.
constexpr size_t MaxNumberDigits = 20;

bool IsEnter(const EFI_INPUT_KEY &Key) {
  return Key.ScanCode == SCAN_NULL && (Key.UnicodeChar == CHAR_CARRIAGE_RETURN || Key.UnicodeChar == CHAR_LINEFEED);
}

bool IsTextQuestion(const Statement &Q) { return Q.Kind == StatementKind::String || Q.Kind == StatementKind::Password; }

bool Hexadecimal(const Statement &Q) { return (Q.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX; }

// Little-endian, with bytes past the eighth left zero: 0x1234 in two bytes gives 34 12. High bytes
// that do not fit Width are dropped without notice, so Commit checks the range first.
std::vector<uint8_t> NumberBytes(uint64_t Value, size_t Width) {
  std::vector<uint8_t> Bytes(Width, 0);
  for (size_t Index = 0; Index < Width && Index < 8; ++Index) Bytes[Index] = uint8_t(Value >> (8 * Index));
  return Bytes;
}

// The text in a field of Width bytes: as many characters as fit, the rest zero.
std::vector<uint8_t> TextBytes(const std::u16string &Text, size_t Width) {
  std::vector<uint8_t> Bytes(Width, 0);
  // The bound asks for room for both bytes, so an odd Width does not split a character: five bytes
  // hold two. A text that fills the field leaves no terminating zero.
  for (size_t Index = 0; Index < Text.size() && 2 * Index + 1 < Width; ++Index) {
    Bytes[2 * Index] = uint8_t(Text[Index]);
    Bytes[2 * Index + 1] = uint8_t(Text[Index] >> 8);
  }
  return Bytes;
}

bool ParseNumber(const std::u16string &Text, bool Hex, uint64_t *Value) {
  if (Text.empty()) return false;
  uint64_t Result = 0;
  for (char16_t C : Text) {
    uint64_t Digit;
    if (C >= u'0' && C <= u'9') {
      Digit = C - u'0';
    } else if (Hex && C >= u'a' && C <= u'f') {
      Digit = C - u'a' + 10;
    } else if (Hex && C >= u'A' && C <= u'F') {
      Digit = C - u'A' + 10;
    } else {
      return false;
    }
    uint64_t Base = Hex ? 16 : 10;
    // Tested before multiplying, since the product could wrap. In decimal, 1844674407370955161 may
    // still take a 5, which gives the largest 64-bit value, but not a 6.
    if (Result > (~uint64_t(0) - Digit) / Base) return false;
    Result = Result * Base + Digit;
  }
  *Value = Result;
  return true;
}

std::u16string NumberText(uint64_t Value, bool Hex) {
  std::u16string Text;
  uint64_t Base = Hex ? 16 : 10;
  // The body runs once even for zero, giving "0". There is no 0x prefix, because Enter puts this
  // text in EditText and ParseNumber would refuse the x.
  do {
    Text.insert(Text.begin(), u"0123456789ABCDEF"[Value % Base]);
    Value /= Base;
  } while (Value != 0);
  return Text;
}

std::u16string Decimal(uint64_t Value) { return NumberText(Value, false); }

}  // namespace

// Keeps a selection that is still selectable; otherwise takes the nearest selectable statement at
// or after the old place, then the nearest before it. With none, Selected becomes SIZE_MAX, which
// fails the bounds tests in Move, HandleKey and Render.
void SetupBrowser::State::FixSelection() {
  const Browser::Form *F = CurrentForm();
  if (F == nullptr) {
    Selected = SIZE_MAX;
    return;
  }
  size_t Count = F->Statements.size();
  if (Selected < Count && Selectable(F->Statements[Selected])) return;
  size_t Start = Selected == SIZE_MAX ? 0 : std::min(Selected, Count);
  for (size_t Index = Start; Index < Count; ++Index) {
    if (Selectable(F->Statements[Index])) {
      Selected = Index;
      return;
    }
  }
  for (size_t Index = Start; Index-- > 0;) {
    if (Selectable(F->Statements[Index])) {
      Selected = Index;
      return;
    }
  }
  Selected = SIZE_MAX;
}

void SetupBrowser::State::Move(int Direction) {
  const Browser::Form *F = CurrentForm();
  if (F == nullptr || Selected >= F->Statements.size()) {
    FixSelection();
    return;
  }
  // Stepping up from index 0 wraps to a huge unsigned index, which ends the loop just as running
  // past the end does; the selection then stays put.
  for (size_t Index = Selected + Direction; Index < F->Statements.size(); Index += Direction) {
    if (Selectable(F->Statements[Index])) {
      Selected = Index;
      return;
    }
  }
}

namespace {

// What one key does to the selected statement. Kept apart from the state so that each action
// reads as what a person does.
struct KeyActions {
  SetupBrowser::State &S;
  const Statement &Q;

  void Toggle() {
    if (Q.Kind == StatementKind::Checkbox) {
      uint64_t Value = 0;
      S.NumberOf(Q, &Value);
      S.Change(Q, NumberBytes(Value != 0 ? 0 : 1, Q.Width));
    } else if (Q.Kind == StatementKind::OneOf) {
      Adjust(1);
    }
  }

  void Adjust(int Direction) {
    uint64_t Value = 0;
    S.NumberOf(Q, &Value);
    if (Q.Kind == StatementKind::OneOf) {
      std::vector<const Browser::Option *> Options = S.VisibleOptions(Q);
      if (Options.empty()) return;
      size_t Count = Options.size();
      size_t At = Count;
      for (size_t Index = 0; Index < Count; ++Index) {
        if (Options[Index]->Value == Value) At = Index;
      }
      // Adding Count keeps the sum from dropping below zero: with three options, stepping back
      // from 0 gives (0 + 3 - 1) % 3 = 2. A value that matches no visible option moves to the
      // first.
      size_t Next = At == Count ? 0 : (At + Count + Direction) % Count;
      S.Change(Q, NumberBytes(Options[Next]->Value, Q.Width));
    } else if (Q.Kind == StatementKind::Numeric) {
      uint64_t Step = Q.Step != 0 ? Q.Step : 1;
      uint64_t Next = Direction > 0 ? Value + Step : Value - Step;
      // A step across a bound is dropped, not clamped: 9 with step 5 and maximum 10 stays 9. Next
      // < Value catches wrapping past 64 bits.
      if (Direction > 0 && (Next < Value || (Q.Maximum != 0 && Next > Q.Maximum))) return;
      if (Direction < 0 && (Next > Value || Next < Q.Minimum)) return;
      S.Change(Q, NumberBytes(Next, Q.Width));
    }
  }

  void Enter() {
    switch (Q.Kind) {
      case StatementKind::Checkbox:
      case StatementKind::OneOf:
        Toggle();
        break;
      case StatementKind::String:
        S.Editing = true;
        S.EditText = S.TextOf(Q);
        break;
      case StatementKind::Password:
        S.Editing = true;
        S.EditText.clear();
        break;
      case StatementKind::Numeric: {
        uint64_t Value = 0;
        S.NumberOf(Q, &Value);
        S.Editing = true;
        S.EditText = NumberText(Value, Hexadecimal(Q));
        break;
      }
      case StatementKind::Action:
        S.Activate(Q);
        break;
      case StatementKind::Ref:
        S.EnterForm(Q.RefFormId);
        break;
      default:
        break;
    }
  }

  void Edit(const EFI_INPUT_KEY &Key) {
    if (Key.ScanCode == SCAN_ESC) {
      S.Editing = false;
      return;
    }
    if (IsEnter(Key)) {
      Commit();
      return;
    }
    // Arrows and F10 are swallowed here, so they cannot move the selection away from the field
    // being edited.
    if (Key.ScanCode != SCAN_NULL) return;
    char16_t C = Key.UnicodeChar;
    if (C == CHAR_BACKSPACE) {
      if (!S.EditText.empty()) S.EditText.pop_back();
      return;
    }
    if (C < 0x20 || C == 0x7F) return;
    // Numbers take any printable character here; ParseNumber refuses bad ones in Commit. Twenty
    // characters hold the largest 64-bit decimal value.
    if (IsTextQuestion(Q) ? S.EditText.size() < Q.MaxSize : S.EditText.size() < MaxNumberDigits) {
      S.EditText += C;
    }
  }

  void Commit() {
    if (IsTextQuestion(Q)) {
      // Editing stays set on refusal, so the person can go on typing from the same text.
      if (S.EditText.size() < Q.MinSize) {
        S.Status = u"Enter at least " + Decimal(Q.MinSize) + u" characters";
        return;
      }
      S.Editing = false;
      S.Change(Q, TextBytes(S.EditText, Q.Width));
      return;
    }
    uint64_t Value = 0;
    bool Bounded = Q.Minimum != 0 || Q.Maximum != 0;
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for eight bytes. One
    // byte gives (1 << 8) - 1 = 255.
    uint64_t WidthMax = Q.Width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * Q.Width)) - 1;
    if (!ParseNumber(S.EditText, Hexadecimal(Q), &Value) || Value > WidthMax ||
        (Bounded && (Value < Q.Minimum || Value > Q.Maximum))) {
      S.Status = u"Enter a number from " + Decimal(Q.Minimum) + u" to " + Decimal(Bounded ? Q.Maximum : WidthMax);
      return;
    }
    S.Editing = false;
    S.Change(Q, NumberBytes(Value, Q.Width));
  }
};

}  // namespace

void SetupBrowser::State::HandleKey(const EFI_INPUT_KEY &Key) {
  const Browser::Form *F = CurrentForm();
  const Statement *Q = (F != nullptr && Selected < F->Statements.size()) ? &F->Statements[Selected] : nullptr;
  if (Editing && Q != nullptr) {
    KeyActions{*this, *Q}.Edit(Key);
    return;
  }
  Editing = false;
  Status.clear();
  switch (Key.ScanCode) {
    case SCAN_UP:
      Move(-1);
      return;
    case SCAN_DOWN:
      Move(1);
      return;
    case SCAN_F10:
      Save();
      return;
    case SCAN_ESC:
      LeaveForm();
      return;
    default:
      break;
  }
  if (Key.ScanCode != SCAN_NULL || Q == nullptr) return;
  KeyActions Actions{*this, *Q};
  if (Key.UnicodeChar == u' ') {
    Actions.Toggle();
  } else if (IsEnter(Key)) {
    Actions.Enter();
  } else if (Key.UnicodeChar == u'+') {
    Actions.Adjust(1);
  } else if (Key.UnicodeChar == u'-') {
    Actions.Adjust(-1);
  }
  // A new value can change which statements are selectable, and an action can end the session, so
  // the selection is repaired only while still open.
  if (Open) FixSelection();
}

}  // namespace Host
