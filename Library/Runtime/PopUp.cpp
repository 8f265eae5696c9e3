// The console pop-up: a framed text box drawn with box-drawing characters, then one key.
#include "Runtime/PopUp.h"

#include "Protocol/SimpleTextOut.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// Draws a centred, framed message on the text console, waits for a key and then restores the
// cursor and colour settings. CreatePopUp measures its null-terminated list of lines, then walks
// it again to draw, building each screen row with FillRow. WaitForKey supplies the result.
constexpr CHAR16 BoxHorizontal = 0x2500;
constexpr CHAR16 BoxVertical = 0x2502;
constexpr CHAR16 BoxDownRight = 0x250C;
constexpr CHAR16 BoxDownLeft = 0x2510;
constexpr CHAR16 BoxUpRight = 0x2514;
constexpr CHAR16 BoxUpLeft = 0x2518;

// A frame line: Left, Width copies of Fill (or the text of Line, padded with spaces), Right.
VOID FillRow(CHAR16 *Row, UINTN Width, CHAR16 Left, CHAR16 Fill, CHAR16 Right, const CHAR16 *Line) {
  // Row must hold Width + 3 characters: two frame characters, the filling and the terminator.
  Row[0] = Left;
  UINTN Length = Line != nullptr ? StrLen(Line) : 0;
  for (UINTN Index = 0; Index < Width; ++Index) {
    // Position 0 stays blank, so text starts one column in: Width 6 with "Hi" gives " Hi   "
    // between the frame characters.
    Row[1 + Index] = Line == nullptr ? Fill : (Index >= 1 && Index - 1 < Length ? Line[Index - 1] : u' ');
  }
  Row[Width + 1] = Right;
  Row[Width + 2] = 0;
}

// Reads one key, waiting for it when none is pending.
EFI_STATUS WaitForKey(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn, EFI_INPUT_KEY *Key) {
  for (;;) {
    EFI_STATUS Status = ConIn->ReadKeyStroke(ConIn, Key);
    if (Status != EFI_NOT_READY) return Status;
    UINTN Index = 0;
    // The event just ends the wait; the key is still read by the next pass, which waits again if
    // none is ready.
    Status = gBS->WaitForEvent(1, &ConIn->WaitForKey, &Index);
    if (EFI_ERROR(Status)) return Status;
  }
}

}  // namespace

EFI_STATUS CreatePopUp(UINTN Attribute, EFI_INPUT_KEY *Key, ...) {
  if (gST == nullptr || gST->ConOut == nullptr || gST->ConIn == nullptr || gBS == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = gST->ConOut;
  UINTN Columns = 80;
  UINTN Rows = 25;
  if (ConOut->Mode == nullptr ||
      EFI_ERROR(ConOut->QueryMode(ConOut, (UINTN)ConOut->Mode->Mode, &Columns, &Rows)) ||
      Columns < 8 || Rows < 3) {
    // Resets both values, since QueryMode may have written sizes too small for a box.
    Columns = 80;
    Rows = 25;
  }

  va_list Args;
  va_start(Args, Key);
  UINTN Count = 0;
  UINTN Widest = 0;
  for (const CHAR16 *Line; (Line = va_arg(Args, const CHAR16 *)) != nullptr; ++Count) {
    Widest = MAX(Widest, StrLen(Line));
  }
  va_end(Args);
  if (Count == 0) return EFI_INVALID_PARAMETER;

  // One space either side of the text inside the frame.
  UINTN Width = MIN(Widest + 2, Columns - 3);
  // Lines beyond the screen height are dropped. On 80 by 25, three lines with a longest of 20 give
  // Width 22, Height 3, Left 28 and Top 10.
  UINTN Height = MIN(Count, Rows - 2);
  UINTN Left = (Columns - (Width + 2)) / 2;
  UINTN Top = (Rows - (Height + 2)) / 2;
  CHAR16 *Row = (CHAR16 *)AllocatePool((Width + 3) * sizeof(CHAR16));
  CHAR16 *Clipped = (CHAR16 *)AllocatePool((Width + 1) * sizeof(CHAR16));
  if (Row == nullptr || Clipped == nullptr) {
    FreePool(Row);
    FreePool(Clipped);
    return EFI_OUT_OF_RESOURCES;
  }

  // Captured before the drawing calls alter them, for the restore at the end.
  INT32 SavedAttribute = ConOut->Mode->Attribute;
  INT32 SavedColumn = ConOut->Mode->CursorColumn;
  INT32 SavedRow = ConOut->Mode->CursorRow;
  BOOLEAN SavedVisible = ConOut->Mode->CursorVisible;
  ConOut->EnableCursor(ConOut, FALSE);
  ConOut->SetAttribute(ConOut, Attribute);

  FillRow(Row, Width, BoxDownRight, BoxHorizontal, BoxDownLeft, nullptr);
  ConOut->SetCursorPosition(ConOut, Left, Top);
  ConOut->OutputString(ConOut, Row);
  // The measuring pass used up the first argument list, so it is restarted. Height does not exceed
  // Count, so the terminator is not reached.
  va_start(Args, Key);
  for (UINTN Index = 0; Index < Height; ++Index) {
    // Clipping to Width - 2 characters leaves a blank on each side even for a line wider than the
    // screen.
    StrnCpyS(Clipped, Width + 1, va_arg(Args, const CHAR16 *), Width - 2);
    FillRow(Row, Width, BoxVertical, u' ', BoxVertical, Clipped);
    ConOut->SetCursorPosition(ConOut, Left, Top + 1 + Index);
    ConOut->OutputString(ConOut, Row);
  }
  va_end(Args);
  FillRow(Row, Width, BoxUpRight, BoxHorizontal, BoxUpLeft, nullptr);
  ConOut->SetCursorPosition(ConOut, Left, Top + 1 + Height);
  ConOut->OutputString(ConOut, Row);
  FreePool(Row);
  FreePool(Clipped);

  EFI_INPUT_KEY Pressed = {};
  EFI_STATUS Status = WaitForKey(gST->ConIn, &Pressed);
  // Key is optional and stays untouched when the read fails.
  if (Key != nullptr && !EFI_ERROR(Status)) *Key = Pressed;

  // Runs on a failed read too. The attribute and cursor are put back, while the box itself stays
  // on screen.
  ConOut->SetAttribute(ConOut, (UINTN)SavedAttribute);
  ConOut->SetCursorPosition(ConOut, (UINTN)SavedColumn, (UINTN)SavedRow);
  ConOut->EnableCursor(ConOut, SavedVisible);
  return Status;
}
