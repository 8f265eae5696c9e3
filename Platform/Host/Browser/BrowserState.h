// The setup browser's session state, shared by its sources (SetupBrowser.cpp: form sets,
// values, callbacks and saving; BrowserInput.cpp: keys; BrowserScreen.cpp: the screen).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FormModel.h"
#include "HiiFormBrowser.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "SetupBrowser.h"

namespace Host {

// One varstore of the open form set: the values being edited, the values last loaded or
// saved, and the record that lends Edit to the HII driver.
struct BrowserStorage {
  const Browser::VarStore *Store = nullptr;
  std::vector<uint8_t> Edit;
  std::vector<uint8_t> Committed;
  std::u16string Header;  // the <ConfigHdr> that routes to the driver
  HII_BROWSER_STORAGE Lent = {};
  bool IsLent = false;
};

// One row of the screen and the attribute it is drawn in.
struct ScreenRow {
  std::u16string Text;
  UINTN Attribute;
};

struct SetupBrowser::State {
  Options Opts;
  size_t Columns = 80;
  size_t Rows = 25;

  bool Open = false;
  EFI_HII_HANDLE Handle = nullptr;
  EFI_HANDLE DriverHandle = nullptr;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_HII_STRING_PROTOCOL *Strings = nullptr;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;
  std::string Language;
  std::vector<std::string> Languages;

  std::vector<Browser::FormSet> Sets;
  size_t SetIndex = 0;
  std::vector<std::unique_ptr<BrowserStorage>> Storages;
  // Values of questions without a varstore, kept by the browser only.
  std::map<EFI_QUESTION_ID, std::vector<uint8_t>> LocalValues;
  // The string each string question's Callback value names (created on first use).
  std::map<EFI_QUESTION_ID, EFI_STRING_ID> ScratchStrings;

  std::vector<EFI_FORM_ID> FormStack;
  size_t Selected = SIZE_MAX;  // statement index in the current form
  bool Editing = false;
  std::u16string EditText;
  std::u16string Status;
  bool Reset = false;
  bool Reconnect = false;
  EFI_BROWSER_ACTION_REQUEST Ended = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::vector<ScreenRow> LastScreen;

  // ---- Model (SetupBrowser.cpp) ----
  const Browser::FormSet &Set() const { return Sets[SetIndex]; }
  const Browser::Form *CurrentForm() const;
  std::u16string String(EFI_STRING_ID Id) const;
  BrowserStorage *StorageFor(const Browser::Statement &Q) const;
  // The bytes holding Q's value (Width of them), or null when it has none.
  uint8_t *ValueBytes(const Browser::Statement &Q);
  const uint8_t *ValueBytes(const Browser::Statement &Q) const;
  bool NumberOf(const Browser::Statement &Q, uint64_t *Value) const;
  bool NumberOfQuestion(EFI_QUESTION_ID Id, uint64_t *Value) const;
  std::u16string TextOf(const Browser::Statement &Q) const;
  bool ConditionHolds(const std::vector<Browser::Condition> &Conditions, Browser::ConditionKind Kind) const;
  bool CheckHolds(const Browser::Check &C) const;
  bool Visible(const Browser::Statement &Q) const;
  bool Grayed(const Browser::Statement &Q) const;
  bool Selectable(const Browser::Statement &Q) const;
  std::vector<const Browser::Option *> VisibleOptions(const Browser::Statement &Q) const;

  // ---- Values, callbacks, saving (SetupBrowser.cpp) ----
  EFI_STATUS LoadStorage(BrowserStorage &St);
  std::u16string Request(const BrowserStorage &St) const;
  EFI_STATUS Callback(EFI_BROWSER_ACTION Action, const Browser::Statement &Q, std::vector<uint8_t> *NewValue,
                      EFI_BROWSER_ACTION_REQUEST *Request);
  void CallbackForm(EFI_BROWSER_ACTION Action, const Browser::Form &F);
  // Applies a new value of Q through CHANGING/CHANGED. FALSE when it was refused.
  bool Change(const Browser::Statement &Q, const std::vector<uint8_t> &NewValue);
  void Activate(const Browser::Statement &Q);
  void HandleRequest(EFI_BROWSER_ACTION_REQUEST Request);
  EFI_STATUS Save();
  void Discard();
  void EnterForm(EFI_FORM_ID FormId);
  void LeaveForm();
  void End(EFI_BROWSER_ACTION_REQUEST Request);
  void Close();

  // ---- Keys (BrowserInput.cpp) ----
  void HandleKey(const EFI_INPUT_KEY &Key);
  void Move(int Direction);
  void FixSelection();

  // ---- Screen (BrowserScreen.cpp) ----
  std::vector<ScreenRow> Render() const;
  std::u16string ValueText(const Browser::Statement &Q, bool IsSelected) const;
};

// Helpers shared by the sources.
std::u16string StatusText(EFI_STATUS Status);
EFI_BOOT_SERVICES *BrowserBootServices();
EFI_SYSTEM_TABLE *BrowserSystemTable();

}  // namespace Host
