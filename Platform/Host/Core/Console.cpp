// Console devices: ConOut and StdErr capture their text (UTF-16, as written) and keep the
// mode, attribute and cursor of an 80x25 text screen (mode 0, the only one); with
// EchoConsole the text is also copied to stdout/stderr as UTF-8. ConIn returns scripted keys;
// its WaitForKey is a NOTIFY_WAIT event that is signalled while any key is queued.
#include <cstdio>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// Cursor coordinates are zero-based, so valid columns run from 0 to 79 and valid rows from 0 to
// 24.
constexpr INT32 Columns = 80;
constexpr INT32 Rows = 25;

// The device behind This; null for a protocol pointer the platform did not hand out.
TextOutDevice *Find(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  // Devices are recognised by the address of their protocol, so a caller's copy of the structure
  // is rejected even when its contents match.
  Platform::State &S = Ctx();
  if (This == &S.ConOut.Protocol) return &S.ConOut;
  if (This == &S.StdErr.Protocol) return &S.StdErr;
  return nullptr;
}

// Dereferences the result of Find without a test, so a method must have checked Find(This) before
// it calls this.
TextOutDevice &Device(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) { return *Find(This); }

// After ExitBootServices the console belongs to the OS.
bool Gone(const char *Function) {
  // Each refused call is counted and diagnosed here, so a method asks once, after its pointer
  // checks, and returns at once on true.
  if (!Ctx().Exited) return false;
  ++Ctx().CallsAfterExit;
  Diagnose(std::string("console ") + Function + " after ExitBootServices");
  return true;
}

// Moves the cursor for one UTF-16 unit. A surrogate pair is two units and so advances two columns.
void Advance(SIMPLE_TEXT_OUTPUT_MODE &M, char16_t C) {
  switch (C) {
    case u'\n':
      // A line feed keeps the column, so text needs a carriage return as well to start at the left
      // edge. On row 24 the row stays put, as on a screen that scrolls.
      if (M.CursorRow < Rows - 1) ++M.CursorRow;
      break;
    case u'\r':
      M.CursorColumn = 0;
      break;
    case u'\b':
      if (M.CursorColumn > 0) --M.CursorColumn;
      break;
    default:
      // Wraps as soon as the last column is filled: a character written at column 79 of row 3
      // makes the column 80, which becomes column 0 of row 4.
      if (++M.CursorColumn >= Columns) {
        M.CursorColumn = 0;
        if (M.CursorRow < Rows - 1) ++M.CursorRow;
      }
      break;
  }
}

EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  if (!Find(This)) return EFI_INVALID_PARAMETER;
  if (Gone("Reset")) return EFI_UNSUPPORTED;
  TextOutDevice &D = Device(This);
  // Only the attribute and the cursor position go back to their initial values; captured text and
  // cursor visibility survive a reset.
  D.Mode.Attribute = EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK);
  D.Mode.CursorColumn = D.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (!Find(This) || !String) return EFI_INVALID_PARAMETER;
  if (Gone("OutputString")) return EFI_UNSUPPORTED;
  TextOutDevice &D = Device(This);
  // One pass finds the terminating null and moves the cursor. An empty string changes neither
  // cursor nor capture and still succeeds.
  size_t Length = 0;
  while (String[Length]) Advance(D.Mode, String[Length++]);
  std::u16string_view Text(String, Length);
  D.Captured.append(Text);
  if (Ctx().Options.EchoConsole) {
    std::string Utf8 = Utf16ToUtf8(Text);
    std::FILE *Stream = D.IsStdErr ? stderr : stdout;
    std::fwrite(Utf8.data(), 1, Utf8.size(), Stream);
    // Flushing after every write keeps echoed stdout and stderr text in the order of the calls.
    std::fflush(Stream);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (!Find(This) || !String) return EFI_INVALID_PARAMETER;
  return Gone("TestString") ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                            UINTN *ColumnsOut, UINTN *RowsOut) {
  if (!Find(This) || !ColumnsOut || !RowsOut) return EFI_INVALID_PARAMETER;
  if (Gone("QueryMode")) return EFI_UNSUPPORTED;
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  *ColumnsOut = Columns;
  *RowsOut = Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  if (!Find(This)) return EFI_INVALID_PARAMETER;
  if (Gone("SetMode")) return EFI_UNSUPPORTED;
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  TextOutDevice &D = Device(This);
  // Selecting mode 0 again homes the cursor but keeps the attribute.
  D.Mode.CursorColumn = D.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  if (!Find(This)) return EFI_INVALID_PARAMETER;
  if (Gone("SetAttribute")) return EFI_UNSUPPORTED;
  // Bits 0 to 3 are the foreground and bits 4 to 6 the background, which makes 0x7F the largest
  // accepted value.
  if (Attribute > 0x7F) return EFI_UNSUPPORTED;
  Device(This).Mode.Attribute = INT32(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  if (!Find(This)) return EFI_INVALID_PARAMETER;
  if (Gone("ClearScreen")) return EFI_UNSUPPORTED;
  TextOutDevice &D = Device(This);
  D.Mode.CursorColumn = D.Mode.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                    UINTN Row) {
  if (!Find(This)) return EFI_INVALID_PARAMETER;
  if (Gone("SetCursorPosition")) return EFI_UNSUPPORTED;
  // The range is checked on the unsigned values, before the narrowing to INT32 below could turn a
  // huge one into a valid position.
  if (Column >= UINTN(Columns) || Row >= UINTN(Rows)) return EFI_UNSUPPORTED;
  TextOutDevice &D = Device(This);
  D.Mode.CursorColumn = INT32(Column);
  D.Mode.CursorRow = INT32(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  if (!Find(This)) return EFI_INVALID_PARAMETER;
  if (Gone("EnableCursor")) return EFI_UNSUPPORTED;
  Device(This).Mode.CursorVisible = Visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  if (This != &Ctx().ConIn.Protocol) return EFI_INVALID_PARAMETER;
  // Queued keys are kept, so a script queued before the reset is still delivered after it.
  return Gone("ConIn Reset") ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  if (This != &Ctx().ConIn.Protocol || !Key) return EFI_INVALID_PARAMETER;
  if (Gone("ReadKeyStroke")) return EFI_UNSUPPORTED;
  auto &Keys = Ctx().ConIn.Keys;
  // Never blocks: with no key queued, *Key is left unwritten.
  if (Keys.empty()) return EFI_NOT_READY;
  *Key = Keys.front();
  Keys.pop_front();
  return EFI_SUCCESS;
}

void EFIAPI WaitForKeyNotify(EFI_EVENT Event, void *) {
  // Runs when CheckEvent queues this event's notification. Signalling does not consume the key, so
  // later checks succeed again until ReadKeyStroke empties the queue.
  if (!Ctx().ConIn.Keys.empty()) SignalEvent(Event);
}

void InitTextOut(TextOutDevice &D, bool IsStdErr) {
  D.IsStdErr = IsStdErr;
  // The initialisers follow the member order of the protocol structure. The last one points at the
  // live Mode, so clients see cursor changes directly and D must stay at its address.
  D.Protocol = {TextReset,    OutputString, TestString,        QueryMode,    SetMode,
                SetAttribute, ClearScreen,  SetCursorPosition, EnableCursor, &D.Mode};
  D.Mode = {1, 0, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK), 0, 0, TRUE};
  // A null handle makes the install below create a new one and store it here.
  D.Handle = nullptr;
  InstallProtocolInterface(&D.Handle, &gEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE,
                           &D.Protocol);
}

}  // namespace

void InitConsole() {
  Platform::State &S = Ctx();
  InitTextOut(S.ConOut, false);
  InitTextOut(S.StdErr, true);
  S.ConIn.Protocol.Reset = InputReset;
  S.ConIn.Protocol.ReadKeyStroke = ReadKeyStroke;
  // The event is created before ConIn is installed, so anything notified of the install finds
  // WaitForKey filled in.
  CreateEventEx(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, nullptr, nullptr,
                &S.ConIn.Protocol.WaitForKey);
  InstallProtocolInterface(&S.ConIn.Handle, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE,
                           &S.ConIn.Protocol);
  EFI_SYSTEM_TABLE &St = S.SystemTable;
  // The handles are copied only now because the installs above assign them.
  St.ConsoleInHandle = S.ConIn.Handle;
  St.ConIn = &S.ConIn.Protocol;
  St.ConsoleOutHandle = S.ConOut.Handle;
  St.ConOut = &S.ConOut.Protocol;
  St.StandardErrorHandle = S.StdErr.Handle;
  St.StdErr = &S.StdErr.Protocol;
}

void QueueKeys(const std::vector<EFI_INPUT_KEY> &Keys) {
  // Keys are appended behind those still waiting. No event is signalled here; the next check of
  // WaitForKey notices them.
  Ctx().ConIn.Keys.insert(Ctx().ConIn.Keys.end(), Keys.begin(), Keys.end());
}

}  // namespace Core
}  // namespace Host
