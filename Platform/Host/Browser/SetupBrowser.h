// The host platform's text-mode setup browser. Host C++.
//
// It shows one form set of a package list registered with the HII database as a person sees
// it on a text console: the form set and form titles, subtitles and text, checkboxes
// ("[X]"/"[ ]"), one-of lists, numbers, string fields, actions and links to other forms, with
// suppress-if, disable-if and gray-out-if evaluated on the current question values. A person
// moves with Up/Down, changes a value with Space or Enter (Enter also edits a string or number,
// confirms the edit, runs an action or follows a link), types into fields (Backspace deletes,
// Esc cancels the edit), saves with F10 and leaves with Esc.
//
// Values travel the UEFI way: the browser reads each buffer varstore through the config
// routing protocol's ExtractConfig (which reaches the driver's EFI_HII_CONFIG_ACCESS_PROTOCOL
// ExtractConfig), reports changes through the driver's Callback (CHANGING before, CHANGED
// after a change; FORM_OPEN, RETRIEVE and FORM_CLOSE around a form; SUBMITTED after a save)
// and honours the action request it returns, and saves through the routing protocol's
// RouteConfig. While a form set is open its edit buffers are lent to the HII driver, so a
// driver's Callback reads and writes them with EFI_FORM_BROWSER2_PROTOCOL.BrowserCallback.
// A Callback that fails (other than EFI_UNSUPPORTED) refuses the change: the old value comes
// back. EFI varstores are read and written as UEFI variables.
//
// The screen is a text grid redrawn whole after every key: ConOut->ClearScreen and one
// OutputString per row, rows separated by CR LF (so Platform::ConsoleOutput holds every
// screen). Keys come from ConIn->ReadKeyStroke. Needs the HII driver to be running.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/FormBrowser2.h"
#include "Protocol/SimpleTextIn.h"
#include "Uefi/Uefi.h"

namespace Host {

class SetupBrowser {
 public:
  struct Options {
    // Run() returns when no key is queued instead of waiting for one (headless sessions).
    bool StopWhenNoKeys = true;
    // Screen size; 0 takes the console's current mode.
    size_t Columns = 0;
    size_t Rows = 0;
    // Language for the form's strings (RFC 4646); empty: the "PlatformLang" variable when the
    // package list has that language, else its first language.
    std::string Language;
  };

  SetupBrowser();
  explicit SetupBrowser(const Options &O);
  // Closes an open form set.
  ~SetupBrowser();
  SetupBrowser(const SetupBrowser &) = delete;
  SetupBrowser &operator=(const SetupBrowser &) = delete;

  // Opens the form set FormSetGuid (null: the first of class EFI_HII_PLATFORM_SETUP_FORMSET_GUID,
  // else the first one) of the package list Handle on form
  // FormId (0: the first form), loads its values and draws it. EFI_SUCCESS; EFI_NOT_FOUND
  // when the HII protocols, the package list, a forms package, the form set or the form is
  // missing; EFI_ALREADY_STARTED when a form set is open; EFI_INVALID_PARAMETER when the forms
  // package is malformed. A varstore whose values cannot be read starts zeroed (the status line
  // says so).
  EFI_STATUS Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid = nullptr, EFI_FORM_ID FormId = 0);
  // Reads keys from ConIn and handles them until the person leaves (the form set is closed
  // then) or, with StopWhenNoKeys, until no key is queued (the form set stays open). Redraws
  // after every key. Returns the action request that ended the session: EXIT (Esc, or a
  // driver's EXIT), SUBMIT (saved and left), RESET; NONE when the session is still open.
  EFI_BROWSER_ACTION_REQUEST Run();
  // Handles one key as Run does, without drawing. FALSE once the session has ended.
  bool HandleKey(const EFI_INPUT_KEY &Key);
  // Saves every changed varstore (RouteConfig), as F10 does. EFI_SUCCESS (also when nothing
  // changed), the status of BlockToConfig or RouteConfig, or EFI_ACCESS_DENIED when a
  // no-submit-if holds.
  EFI_STATUS Save();
  // Leaves without saving: FORM_CLOSE callbacks, edit buffers taken back from the driver.
  void Close();
  bool IsOpen() const;

  // The current screen, one string per row (trailing spaces removed); the last screen after
  // the session ended.
  std::vector<std::u16string> RenderText() const;
  // Redraws the screen on ConOut.
  void Draw();

  EFI_FORM_ID CurrentFormId() const;
  // The question the cursor is on (0 for none).
  EFI_QUESTION_ID SelectedQuestion() const;
  // The status-line message (last error or notice).
  std::u16string StatusMessage() const;
  // The numeric value of a checkbox, one-of or numeric question; the text of a string question.
  std::optional<uint64_t> QuestionValue(EFI_QUESTION_ID QuestionId) const;
  std::optional<std::u16string> QuestionText(EFI_QUESTION_ID QuestionId) const;
  // What the session asked for on the way: a platform reset, a reconnect of the driver.
  bool ResetRequested() const;
  bool ReconnectRequested() const;

  struct State;

 private:
  std::unique_ptr<State> S;
};

// Makes EFI_FORM_BROWSER2_PROTOCOL.SendForm run a SetupBrowser with the given options while
// this object lives (one at a time). SendForm opens the first handle whose package list has the
// requested form set, runs the session and returns its action request. Needs the HII driver.
class FormBrowserPresenter {
 public:
  explicit FormBrowserPresenter(const SetupBrowser::Options &O);
  ~FormBrowserPresenter();
  FormBrowserPresenter(const FormBrowserPresenter &) = delete;
  FormBrowserPresenter &operator=(const FormBrowserPresenter &) = delete;

 private:
  SetupBrowser::Options Opts;
};

// The package lists of the HII database that hold a forms package, in database order.
std::vector<EFI_HII_HANDLE> FormPackageLists();

}  // namespace Host
