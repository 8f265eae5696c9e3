// The setup browser's session: opening a form set, question values, driver callbacks,
// action requests and saving.
#include <algorithm>
#include <cstring>

#include "BrowserState.h"
#include "HostPlatform.h"
#include "Runtime/DevicePath.h"
#include "Runtime/Print.h"

namespace Host {
namespace {

using Browser::ConditionKind;
using Browser::Form;
using Browser::FormSet;
using Browser::Statement;
using Browser::StatementKind;
using Browser::VarStore;

// Asks the boot services for the first instance of a protocol. A failed lookup becomes null, so
// callers test the pointer instead of a status.
template <typename T>
T *Locate(const EFI_GUID &Guid) {
  void *Interface = nullptr;
  if (EFI_ERROR(BrowserBootServices()->LocateProtocol(&Guid, nullptr, &Interface))) return nullptr;
  return static_cast<T *>(Interface);
}

// Takes a pool string returned by a protocol and releases it.
std::u16string TakePool(CHAR16 *Text) {
  // Null gives an empty string. The text has to be copied before FreePool, because the pool buffer
  // is gone afterwards.
  if (Text == nullptr) return std::u16string();
  std::u16string Copy(Text);
  BrowserBootServices()->FreePool(Text);
  return Copy;
}

// Two lowercase digits per byte, in memory order: the bytes 1F A0 append "1fa0".
void AppendHex(std::u16string &Out, const uint8_t *Bytes, size_t Count) {
  static const char16_t Digits[] = u"0123456789abcdef";
  for (size_t Index = 0; Index < Count; ++Index) {
    Out += Digits[Bytes[Index] >> 4];
    Out += Digits[Bytes[Index] & 15];
  }
}

// Lowercase hexadecimal without leading zeros. Digits come off the low end and go in at the front,
// so 0x1A4 yields "4", "a4", "1a4". The do-while makes zero come out as "0" and not as an empty
// string.
std::u16string HexNumber(uint64_t Value) {
  static const char16_t Digits[] = u"0123456789abcdef";
  std::u16string Out;
  do {
    Out.insert(Out.begin(), Digits[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  return Out;
}

// <ConfigHdr> for a varstore on the driver's device path.
std::u16string ConfigHeader(const VarStore &Store, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::u16string Header = u"GUID=";
  AppendHex(Header, reinterpret_cast<const uint8_t *>(&Store.Guid), sizeof(EFI_GUID));
  Header += u"&NAME=";
  for (char16_t C : Store.Name) {
    // Each name character is written as four digits, high byte first, so 'S' (0x0053) becomes
    // "0053". The GUID and the device path go out in plain memory order instead.
    uint8_t Unit[2] = {uint8_t(C >> 8), uint8_t(C)};
    AppendHex(Header, Unit, 2);
  }
  Header += u"&PATH=";
  AppendHex(Header, reinterpret_cast<const uint8_t *>(Path), GetDevicePathSize(Path));
  return Header;
}

// Splits a list such as "en-US;fr-FR" at the semicolons and drops empty pieces. Start moves to one
// past the separator, so after the last piece it exceeds List.size() and the loop ends, also for
// an empty list.
std::vector<std::string> SplitLanguages(const std::string &List) {
  std::vector<std::string> Out;
  size_t Start = 0;
  while (Start <= List.size()) {
    size_t End = List.find(';', Start);
    if (End == std::string::npos) End = List.size();
    if (End > Start) Out.push_back(List.substr(Start, End - Start));
    Start = End + 1;
  }
  return Out;
}

// Compares the form set's class GUIDs with the platform setup class. Open uses this to choose a
// form set when the caller names none.
bool IsPlatformSetup(const FormSet &Set) {
  for (const EFI_GUID &Class : Set.ClassGuids) {
    if (std::memcmp(&Class, &gEfiHiiPlatformSetupFormsetGuid, sizeof(EFI_GUID)) == 0) return true;
  }
  return false;
}

// EFI_UNSUPPORTED counts as consent: Callback returns it for a question that has no callback, and
// such a question must still be changeable.
bool Refused(EFI_STATUS Status) { return EFI_ERROR(Status) && Status != EFI_UNSUPPORTED; }

// Picks the type tag that tells the driver which member of the value union to read. A one-of or
// numeric goes by its storage width; a width other than 1, 2 or 4 is passed as 64 bits.
uint8_t CallbackType(const Statement &Q) {
  switch (Q.Kind) {
    case StatementKind::Checkbox: return EFI_IFR_TYPE_BOOLEAN;
    case StatementKind::OneOf:
    case StatementKind::Numeric:
      switch (Q.Width) {
        case 1: return EFI_IFR_TYPE_NUM_SIZE_8;
        case 2: return EFI_IFR_TYPE_NUM_SIZE_16;
        case 4: return EFI_IFR_TYPE_NUM_SIZE_32;
        default: return EFI_IFR_TYPE_NUM_SIZE_64;
      }
    case StatementKind::String:
    case StatementKind::Password: return EFI_IFR_TYPE_STRING;
    case StatementKind::Action: return EFI_IFR_TYPE_ACTION;
    case StatementKind::Ref: return EFI_IFR_TYPE_REF;
    default: return EFI_IFR_TYPE_UNDEFINED;
  }
}

bool IsText(const Statement &Q) { return Q.Kind == StatementKind::String || Q.Kind == StatementKind::Password; }

// Reads little-endian UTF-16 up to a zero unit or the end of the field, so a field that is
// completely full needs no terminator. 41 00 42 00 00 00 gives "AB"; an odd last byte is ignored.
std::u16string TextFromBytes(const uint8_t *Bytes, size_t Width) {
  std::u16string Text;
  for (size_t Index = 0; Index + 1 < Width; Index += 2) {
    char16_t C = char16_t(Bytes[Index] | Bytes[Index + 1] << 8);
    if (C == 0) break;
    Text += C;
  }
  return Text;
}

}  // namespace

EFI_BOOT_SERVICES *BrowserBootServices() { return Platform::Current()->BootServices(); }
EFI_SYSTEM_TABLE *BrowserSystemTable() { return Platform::Current()->SystemTable(); }

// The symbolic name of a status, widened character by character, or "status " and the hexadecimal
// value when StatusName knows none.
std::u16string StatusText(EFI_STATUS Status) {
  const CHAR8 *Name = StatusName(Status);
  if (Name == nullptr) return u"status " + HexNumber(Status);
  std::u16string Text;
  for (; *Name != 0; ++Name) Text += char16_t(*Name);
  return Text;
}

// ---- Model -------------------------------------------------------------------------------

const Form *SetupBrowser::State::CurrentForm() const {
  // The top of FormStack is the form on screen. Null before the first EnterForm and when no form
  // set was parsed.
  if (FormStack.empty() || Sets.empty()) return nullptr;
  return Browser::FindForm(Set(), FormStack.back());
}

// Looks the string up in the chosen language first, then in the package list's languages in their
// order, and returns the first text found. Id 0 means no string and gives empty text.
std::u16string SetupBrowser::State::String(EFI_STRING_ID Id) const {
  if (Id == 0 || Strings == nullptr) return std::u16string();
  std::vector<std::string> Order{Language};
  Order.insert(Order.end(), Languages.begin(), Languages.end());
  for (const std::string &Tag : Order) {
    UINTN Size = 0;
    EFI_STATUS Status = Strings->GetString(Strings, Tag.c_str(), Handle, Id, nullptr, &Size, nullptr);
    // With a null buffer, an existing string answers EFI_BUFFER_TOO_SMALL and sets Size in bytes.
    // Another status means this language can't supply it, so the next one is tried.
    if (Status != EFI_BUFFER_TOO_SMALL) continue;
    // One zeroed unit more than reported keeps the text terminated whatever GetString wrote within
    // Size.
    std::vector<CHAR16> Buffer(Size / sizeof(CHAR16) + 1, 0);
    if (!EFI_ERROR(Strings->GetString(Strings, Tag.c_str(), Handle, Id, Buffer.data(), &Size, nullptr))) {
      return std::u16string(Buffer.data());
    }
  }
  return std::u16string();
}

// Null for a question with VarStoreId 0, whose value lives in LocalValues, and for an id that no
// loaded storage carries.
BrowserStorage *SetupBrowser::State::StorageFor(const Statement &Q) const {
  if (!Q.IsQuestion || Q.VarStoreId == 0) return nullptr;
  for (const auto &St : Storages) {
    if (St->Store->Id == Q.VarStoreId) return St.get();
  }
  return nullptr;
}

// Shares the lookup of the const overload. Casting const away is allowed because this overload is
// called on a State that is not const, which owns the bytes.
uint8_t *SetupBrowser::State::ValueBytes(const Statement &Q) {
  return const_cast<uint8_t *>(static_cast<const State *>(this)->ValueBytes(Q));
}

// Finds where a question's value lives: LocalValues for VarStoreId 0, otherwise the Edit copy of
// its storage. The pointer leads straight into that buffer, so a write through it changes the live
// value, but not Committed.
const uint8_t *SetupBrowser::State::ValueBytes(const Statement &Q) const {
  if (!Q.IsQuestion || Q.Width == 0) return nullptr;
  if (Q.VarStoreId == 0) {
    auto It = LocalValues.find(Q.QuestionId);
    return It == LocalValues.end() ? nullptr : It->second.data();
  }
  BrowserStorage *St = StorageFor(Q);
  // The whole value must lie inside the storage. Offset 6 with width 4 in an 8-byte storage ends
  // at 10 and gives null, which callers treat as a question without a value.
  if (St == nullptr || size_t(Q.VarOffset) + Q.Width > St->Edit.size()) return nullptr;
  return St->Edit.data() + Q.VarOffset;
}

// Assembles the value from little-endian bytes: 34 12 gives 0x1234. Bytes after the eighth are
// left out, and text questions have no number.
bool SetupBrowser::State::NumberOf(const Statement &Q, uint64_t *Value) const {
  if (IsText(Q)) return false;
  const uint8_t *Bytes = ValueBytes(Q);
  if (Bytes == nullptr) return false;
  uint64_t Result = 0;
  for (size_t Index = 0; Index < Q.Width && Index < 8; ++Index) Result |= uint64_t(Bytes[Index]) << (8 * Index);
  *Value = Result;
  return true;
}

// The value source behind the condition and check expressions. It reads the Edit copies, so
// expressions follow unsaved changes.
bool SetupBrowser::State::NumberOfQuestion(EFI_QUESTION_ID Id, uint64_t *Value) const {
  const Statement *Q = Browser::FindQuestion(Set(), Id);
  return Q != nullptr && NumberOf(*Q, Value);
}

std::u16string SetupBrowser::State::TextOf(const Statement &Q) const {
  const uint8_t *Bytes = ValueBytes(Q);
  return Bytes == nullptr ? std::u16string() : TextFromBytes(Bytes, Q.Width);
}

// True as soon as one condition of the given kind is true; the other kinds are skipped. Nothing is
// cached, so the answer can differ after each value change.
bool SetupBrowser::State::ConditionHolds(const std::vector<Browser::Condition> &Conditions,
                                         ConditionKind Kind) const {
  auto Lookup = [this](EFI_QUESTION_ID Id, uint64_t *Value) { return NumberOfQuestion(Id, Value); };
  for (const Browser::Condition &C : Conditions) {
    if (C.Kind == Kind && Browser::IsTrue(Browser::Evaluate(Set().Expressions[C.ExpressionIndex], Lookup))) {
      return true;
    }
  }
  return false;
}

// Evaluates against the live values. A proposed value must therefore already be stored when its
// checks run, which is why Change writes first and restores on failure.
bool SetupBrowser::State::CheckHolds(const Browser::Check &C) const {
  auto Lookup = [this](EFI_QUESTION_ID Id, uint64_t *Value) { return NumberOfQuestion(Id, Value); };
  return Browser::IsTrue(Browser::Evaluate(Set().Expressions[C.ExpressionIndex], Lookup));
}

bool SetupBrowser::State::Visible(const Statement &Q) const {
  return !ConditionHolds(Q.Conditions, ConditionKind::Suppress) &&
         !ConditionHolds(Q.Conditions, ConditionKind::Disable);
}

// A question with the read-only flag is treated as if a gray-out condition held, so Selectable
// rejects it too.
bool SetupBrowser::State::Grayed(const Statement &Q) const {
  return ConditionHolds(Q.Conditions, ConditionKind::GrayOut) || (Q.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0;
}

// The cursor can rest only on kinds the user can change or activate; subtitles, plain text and
// Other are passed over even when visible.
bool SetupBrowser::State::Selectable(const Statement &Q) const {
  switch (Q.Kind) {
    case StatementKind::Checkbox:
    case StatementKind::OneOf:
    case StatementKind::Numeric:
    case StatementKind::String:
    case StatementKind::Password:
    case StatementKind::Action:
    case StatementKind::Ref:
      return Visible(Q) && !Grayed(Q);
    default:
      return false;
  }
}

// The pointers lead into the parsed form set and stay good until Open replaces the State. Hidden
// options are dropped, so an index here is not an index into Q.Options.
std::vector<const Browser::Option *> SetupBrowser::State::VisibleOptions(const Statement &Q) const {
  std::vector<const Browser::Option *> Out;
  for (const Browser::Option &O : Q.Options) {
    if (!ConditionHolds(O.Conditions, ConditionKind::Suppress) && !ConditionHolds(O.Conditions, ConditionKind::Disable)) {
      Out.push_back(&O);
    }
  }
  return Out;
}

// ---- Values ------------------------------------------------------------------------------

// The request for every byte a question of the form set keeps in St: the questions' ranges,
// merged where they touch.
std::u16string SetupBrowser::State::Request(const BrowserStorage &St) const {
  std::vector<std::pair<size_t, size_t>> Ranges;
  for (const Form &F : Set().Forms) {
    for (const Statement &Q : F.Statements) {
      if (!Q.IsQuestion || Q.VarStoreId != St.Store->Id || Q.Width == 0) continue;
      // Ranges are half-open and cut at the end of the storage; a question that starts beyond the
      // end adds none.
      size_t End = std::min<size_t>(size_t(Q.VarOffset) + Q.Width, St.Edit.size());
      if (Q.VarOffset < End) Ranges.emplace_back(Q.VarOffset, End);
    }
  }
  // With no question in this storage, the request covers all of it.
  if (Ranges.empty()) Ranges.emplace_back(0, St.Edit.size());
  // Merging looks only at the last merged range, so the ranges must be in ascending order of
  // start.
  std::sort(Ranges.begin(), Ranges.end());
  std::vector<std::pair<size_t, size_t>> Merged;
  for (const auto &R : Ranges) {
    // Touching counts as overlapping. Questions at 0 (2 bytes), 2 (1 byte) and 8 (4 bytes) give
    // [0,3) and [8,12), hence "&OFFSET=0&WIDTH=3&OFFSET=8&WIDTH=4". Taking the larger end keeps
    // [0,8) whole when [2,4) follows it.
    if (!Merged.empty() && R.first <= Merged.back().second) {
      Merged.back().second = std::max(Merged.back().second, R.second);
    } else {
      Merged.push_back(R);
    }
  }
  std::u16string Text = St.Header;
  for (const auto &R : Merged) {
    Text += u"&OFFSET=" + HexNumber(R.first) + u"&WIDTH=" + HexNumber(R.second - R.first);
  }
  return Text;
}

// Fills Edit from the UEFI variable or, for other storages, from the driver: ExtractConfig answers
// the request with a configuration string and ConfigToBlock writes its values into the buffer.
EFI_STATUS SetupBrowser::State::LoadStorage(BrowserStorage &St) {
  if (St.Store->Efi) {
    UINTN Size = St.Edit.size();
    UINT32 Attributes = 0;
    EFI_STATUS Status = BrowserSystemTable()->RuntimeServices->GetVariable(
        St.Store->Name.c_str(), &St.Store->Guid, &Attributes, &Size, St.Edit.data());
    // A variable that does not exist yet is no error: Edit keeps the zeros Open put there.
    return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
  }
  // The header is empty when the driver has no device path; without one no request can be
  // addressed to it.
  if (St.Header.empty()) return EFI_NOT_FOUND;
  std::u16string Req = Request(St);
  const CHAR16 *Progress = nullptr;
  EFI_STRING Results = nullptr;
  EFI_STATUS Status = Routing->ExtractConfig(Routing, Req.c_str(), &Progress, &Results);
  if (EFI_ERROR(Status)) return Status;
  std::u16string Text = TakePool(Results);
  UINTN Size = St.Edit.size();
  return Routing->ConfigToBlock(Routing, Text.c_str(), St.Edit.data(), &Size, &Progress);
}

// The EFI_IFR_TYPE_VALUE of NewValue (Q's bytes), or of Q's current value when NewValue is
// null. A string question's value names a string of the package list holding the text.
EFI_STATUS SetupBrowser::State::Callback(EFI_BROWSER_ACTION Action, const Statement &Q,
                                         std::vector<uint8_t> *NewValue,
                                         EFI_BROWSER_ACTION_REQUEST *RequestOut) {
  *RequestOut = EFI_BROWSER_ACTION_REQUEST_NONE;
  // Answers for questions without a callback, and for drivers without a Config Access protocol.
  // RequestOut is already set to NONE, so the caller can use it after this return as well.
  if (Access == nullptr || !Q.IsQuestion || (Q.QuestionFlags & EFI_IFR_FLAG_CALLBACK) == 0) return EFI_UNSUPPORTED;
  EFI_IFR_TYPE_VALUE Value;
  std::memset(&Value, 0, sizeof(Value));
  std::vector<uint8_t> Bytes;
  if (NewValue != nullptr) {
    Bytes = *NewValue;
  } else if (const uint8_t *Current = ValueBytes(Q)) {
    Bytes.assign(Current, Current + Q.Width);
  }
  uint8_t Type = CallbackType(Q);
  if (Q.Kind == StatementKind::Action) {
    Value.string = Q.QuestionConfig;
  } else if (Q.Kind == StatementKind::Ref) {
    Value.ref.QuestionId = Q.QuestionId;
    Value.ref.FormId = Q.RefFormId;
    Value.ref.FormSetGuid = Set().Guid;
  } else if (IsText(Q)) {
    std::u16string Text = TextFromBytes(Bytes.data(), Bytes.size());
    // A reference to the question's own entry, so the id is remembered between callbacks. The
    // first language creates the string and fills in Id, and the others add their text under that
    // same id. Later callbacks overwrite the string, so the package list does not grow each time.
    EFI_STRING_ID &Id = ScratchStrings[Q.QuestionId];
    for (const std::string &Tag : Languages) {
      if (Id == 0) {
        Strings->NewString(Strings, Handle, &Id, Tag.c_str(), nullptr, Text.c_str(), nullptr);
      } else {
        Strings->SetString(Strings, Handle, Id, Tag.c_str(), Text.c_str(), nullptr);
      }
    }
    Value.string = Id;
  } else {
    // At most eight bytes are copied, and the rest of Value is still zero from the memset. A
    // one-byte 5 therefore reads as 5 through a wider member too.
    std::memcpy(&Value, Bytes.data(), std::min(Bytes.size(), sizeof(uint64_t)));
  }
  BrowserStorage *St = StorageFor(Q);
  // The question's storage is selected just for the duration of the driver's call and deselected
  // right after it, so the selection does not carry over to calls outside a callback.
  HiiBrowserSelectStorage(St != nullptr ? &St->Lent : nullptr);
  EFI_STATUS Status = Access->Callback(Access, Action, Q.QuestionId, Type, &Value, RequestOut);
  HiiBrowserSelectStorage(nullptr);
  return Status;
}

// Form-wide actions (open, retrieve, close, submitted): statuses and requests are not used.
void SetupBrowser::State::CallbackForm(EFI_BROWSER_ACTION Action, const Form &F) {
  for (const Statement &Q : F.Statements) {
    EFI_BROWSER_ACTION_REQUEST Ignored;
    Callback(Action, Q, nullptr, &Ignored);
  }
}

// Order matters here: the driver is asked (CHANGING) while the old value is still stored, then the
// value is written, the inconsistent-if checks run, and the driver is told (CHANGED). A refusal
// leaves the old value in place, puts the reason in Status and returns false.
bool SetupBrowser::State::Change(const Statement &Q, const std::vector<uint8_t> &NewValue) {
  uint8_t *Bytes = ValueBytes(Q);
  if (Bytes == nullptr || NewValue.size() != Q.Width) {
    Status = String(Q.Prompt) + u": no storage for this value";
    return false;
  }
  // A copy, since Bytes points into the buffer that is about to be overwritten.
  std::vector<uint8_t> Old(Bytes, Bytes + Q.Width);
  std::vector<uint8_t> Proposed = NewValue;
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Result = Callback(EFI_BROWSER_ACTION_CHANGING, Q, &Proposed, &Request);
  if (Refused(Result)) {
    Status = String(Q.Prompt) + u": change refused (" + StatusText(Result) + u")";
    return false;
  }
  // Only the Edit copy or the local value changes; the variable or driver sees it at Save.
  std::memcpy(Bytes, NewValue.data(), Q.Width);
  for (const Browser::Check &C : Q.InconsistentIf) {
    if (CheckHolds(C)) {
      std::memcpy(ValueBytes(Q), Old.data(), Q.Width);
      Status = String(C.Error);
      return false;
    }
  }
  // Callback resets Request before it calls the driver, so the request handled below is the one
  // from CHANGED.
  Result = Callback(EFI_BROWSER_ACTION_CHANGED, Q, &Proposed, &Request);
  if (Refused(Result)) {
    // The driver may have left the storage changed; its old value is put back as a whole.
    if (uint8_t *Again = ValueBytes(Q)) std::memcpy(Again, Old.data(), Q.Width);
    Status = String(Q.Prompt) + u": value refused (" + StatusText(Result) + u")";
    return false;
  }
  // Cleared before the request is handled, because Save and EnterForm leave messages of their own
  // that must survive.
  Status.clear();
  HandleRequest(Request);
  return true;
}

// Runs the same two callbacks as Change, but with no new value and nothing to roll back. A refusal
// of either one stops before the configuration string is routed.
void SetupBrowser::State::Activate(const Statement &Q) {
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Result = Callback(EFI_BROWSER_ACTION_CHANGING, Q, nullptr, &Request);
  if (Refused(Result)) {
    Status = String(Q.Prompt) + u": refused (" + StatusText(Result) + u")";
    return;
  }
  Result = Callback(EFI_BROWSER_ACTION_CHANGED, Q, nullptr, &Request);
  if (Refused(Result)) {
    Status = String(Q.Prompt) + u": failed (" + StatusText(Result) + u")";
    return;
  }
  Status.clear();
  // The id names a string whose text is itself a configuration string; it is routed directly,
  // without passing through a storage's Edit copy.
  if (Q.QuestionConfig != 0) {
    std::u16string Config = String(Q.QuestionConfig);
    const CHAR16 *Progress = nullptr;
    Result = Routing->RouteConfig(Routing, Config.c_str(), &Progress);
    if (EFI_ERROR(Result)) Status = String(Q.Prompt) + u": configuration not applied (" + StatusText(Result) + u")";
  }
  HandleRequest(Request);
}

// Carries out what a driver asked for in a callback. This can close the session or change the
// current form, so callers do it last.
void SetupBrowser::State::HandleRequest(EFI_BROWSER_ACTION_REQUEST Request) {
  switch (Request) {
    case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
      // A failed save keeps the session open, so the user can read Status and correct the value.
      if (!EFI_ERROR(Save())) End(EFI_BROWSER_ACTION_REQUEST_SUBMIT);
      break;
    case EFI_BROWSER_ACTION_REQUEST_EXIT:
      End(EFI_BROWSER_ACTION_REQUEST_EXIT);
      break;
    case EFI_BROWSER_ACTION_REQUEST_RESET:
      // The reset is just recorded, for ResetRequested to report; edits not yet saved are not
      // written here.
      Reset = true;
      End(EFI_BROWSER_ACTION_REQUEST_RESET);
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      if (!EFI_ERROR(Save())) LeaveForm();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
      Discard();
      LeaveForm();
      break;
    // Both requests save the whole form set, not just the form or question they name.
    case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
    case EFI_BROWSER_ACTION_REQUEST_QUESTION_APPLY:
      Save();
      break;
    case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
      Discard();
      break;
    case EFI_BROWSER_ACTION_REQUEST_RECONNECT:
      // Recorded for ReconnectRequested; the session goes on.
      Reconnect = true;
      break;
    default:
      break;
  }
}

// Tests the no-submit-if checks of all forms, including ones not on screen, before the first
// write, so a refused save changes no storage.
EFI_STATUS SetupBrowser::State::Save() {
  for (const Form &F : Set().Forms) {
    for (const Statement &Q : F.Statements) {
      for (const Browser::Check &C : Q.NoSubmitIf) {
        if (CheckHolds(C)) {
          Status = String(C.Error);
          return EFI_ACCESS_DENIED;
        }
      }
    }
  }
  bool Saved = false;
  for (auto &St : Storages) {
    // A storage equal to its last saved copy is skipped, which avoids needless variable writes and
    // driver calls.
    if (St->Edit == St->Committed) continue;
    EFI_STATUS Result;
    if (St->Store->Efi) {
      Result = BrowserSystemTable()->RuntimeServices->SetVariable(
          St->Store->Name.c_str(), &St->Store->Guid, St->Store->Attributes, St->Edit.size(), St->Edit.data());
    } else {
      std::u16string Req = Request(*St);
      const CHAR16 *Progress = nullptr;
      EFI_STRING Config = nullptr;
      // The reverse of LoadStorage: the request names the byte ranges, BlockToConfig adds their
      // values from Edit, and RouteConfig delivers the result to the driver.
      Result = Routing->BlockToConfig(Routing, Req.c_str(), St->Edit.data(), St->Edit.size(), &Config, &Progress);
      if (!EFI_ERROR(Result)) {
        std::u16string Text = TakePool(Config);
        Result = Routing->RouteConfig(Routing, Text.c_str(), &Progress);
      }
    }
    // Stops at the first failure. Storages written before it already have Committed updated, so a
    // second Save starts again with the one that failed.
    if (EFI_ERROR(Result)) {
      Status = u"Save failed (" + StatusText(Result) + u")";
      return Result;
    }
    St->Committed = St->Edit;
    Saved = true;
  }
  if (Saved) {
    // Drivers hear SUBMITTED after the last storage has been written, and not when there was
    // nothing to save.
    for (const Form &F : Set().Forms) CallbackForm(EFI_BROWSER_ACTION_SUBMITTED, F);
  }
  Status = Saved ? u"Changes saved" : u"No changes to save";
  return EFI_SUCCESS;
}

// Both vectors have the same size, so the copy reuses Edit's buffer. Lent.Buffer points there, so
// Edit must not be resized or replaced while a session is open. LocalValues are not reverted.
void SetupBrowser::State::Discard() {
  for (auto &St : Storages) St->Edit = St->Committed;
}

void SetupBrowser::State::EnterForm(EFI_FORM_ID FormId) {
  // The target is looked up before the current form is closed, so a bad id leaves the user where
  // they were, with a message.
  const Form *Target = Browser::FindForm(Set(), FormId);
  if (Target == nullptr) {
    Status = u"Form " + HexNumber(FormId) + u" does not exist";
    return;
  }
  if (const Form *Current = CurrentForm()) CallbackForm(EFI_BROWSER_ACTION_FORM_CLOSE, *Current);
  FormStack.push_back(FormId);
  // Selected indexes the statements of the previous form and means nothing in the new one.
  // SIZE_MAX stands for no selection until FixSelection runs, after the callbacks that may alter
  // values and so visibility.
  Selected = SIZE_MAX;
  CallbackForm(EFI_BROWSER_ACTION_FORM_OPEN, *Target);
  CallbackForm(EFI_BROWSER_ACTION_RETRIEVE, *Target);
  FixSelection();
}

// Leaving the first form ends the session. Otherwise the form is closed before the pop, while
// CurrentForm still finds it, and the form below is opened and retrieved again like a newly
// entered one.
void SetupBrowser::State::LeaveForm() {
  if (FormStack.size() <= 1) {
    End(EFI_BROWSER_ACTION_REQUEST_EXIT);
    return;
  }
  if (const Form *Current = CurrentForm()) CallbackForm(EFI_BROWSER_ACTION_FORM_CLOSE, *Current);
  FormStack.pop_back();
  Selected = SIZE_MAX;
  if (const Form *Back = CurrentForm()) {
    CallbackForm(EFI_BROWSER_ACTION_FORM_OPEN, *Back);
    CallbackForm(EFI_BROWSER_ACTION_RETRIEVE, *Back);
  }
  FixSelection();
}

void SetupBrowser::State::End(EFI_BROWSER_ACTION_REQUEST Request) {
  Ended = Request;
  Close();
}

void SetupBrowser::State::Close() {
  // Makes a second call harmless. The order below matters: the close callbacks and the last
  // rendering run while the storages are still lent, and only then are they withdrawn.
  if (!Open) return;
  if (const Form *Current = CurrentForm()) CallbackForm(EFI_BROWSER_ACTION_FORM_CLOSE, *Current);
  LastScreen = Render();
  for (auto &St : Storages) {
    if (St->IsLent) HiiBrowserRemoveStorage(&St->Lent);
    St->IsLent = false;
  }
  Editing = false;
  Open = false;
}

// ---- Public interface ---------------------------------------------------------------------

SetupBrowser::SetupBrowser() : SetupBrowser(Options()) {}

SetupBrowser::SetupBrowser(const Options &O) : S(std::make_unique<State>()) { S->Opts = O; }

SetupBrowser::~SetupBrowser() {
  // Closing calls drivers and boot services, so it is skipped when the platform is already gone.
  if (Platform::Current() != nullptr) Close();
}

// Builds a session in stages: protocols, form sets, language, screen size, storages, first form. A
// failure before the storages returns with a fresh, closed State, so values and messages of an
// earlier session are lost even then.
EFI_STATUS SetupBrowser::Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, EFI_FORM_ID FormId) {
  if (S->Open) return EFI_ALREADY_STARTED;
  Options Opts = S->Opts;
  S = std::make_unique<State>();
  S->Opts = Opts;
  State &St = *S;
  St.Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  St.Strings = Locate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  St.Routing = Locate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  if (St.Database == nullptr || St.Strings == nullptr || St.Routing == nullptr) return EFI_NOT_FOUND;

  UINTN Size = 0;
  // Asks for the size first; an existing package list answers EFI_BUFFER_TOO_SMALL.
  if (St.Database->ExportPackageLists(St.Database, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  std::vector<uint8_t> List(Size);
  if (EFI_ERROR(St.Database->ExportPackageLists(St.Database, Handle, &Size,
                                                reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List.data())))) {
    return EFI_NOT_FOUND;
  }
  for (size_t Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER); Offset + 4 <= List.size();) {
    // A package header holds a 24-bit length, low byte first, and then the type byte: 20 01 00
    // gives a length of 0x120.
    uint32_t Header = uint32_t(List[Offset] | List[Offset + 1] << 8 | List[Offset + 2] << 16);
    uint8_t Type = List[Offset + 3];
    // A length under 4 would stall or misalign the walk, and one beyond the remaining bytes would
    // read past the list.
    if (Type == EFI_HII_PACKAGE_END || Header < 4 || Header > List.size() - Offset) break;
    if (Type == EFI_HII_PACKAGE_FORMS && !Browser::ParseFormsPackage(&List[Offset], Header, St.Sets).empty()) {
      return EFI_INVALID_PARAMETER;
    }
    Offset += Header;
  }
  // An index equal to the number of sets means none found; the loop stops at the first match.
  St.SetIndex = St.Sets.size();
  for (size_t Index = 0; Index < St.Sets.size() && St.SetIndex == St.Sets.size(); ++Index) {
    bool Wanted = FormSetGuid != nullptr ? std::memcmp(&St.Sets[Index].Guid, FormSetGuid, sizeof(EFI_GUID)) == 0
                                         : IsPlatformSetup(St.Sets[Index]);
    if (Wanted) St.SetIndex = Index;
  }
  // Falling back to the first form set is for callers that named none. A GUID that is not present
  // fails instead of showing something else.
  if (St.SetIndex == St.Sets.size() && FormSetGuid == nullptr && !St.Sets.empty()) St.SetIndex = 0;
  if (St.SetIndex == St.Sets.size() || St.Set().Forms.empty()) return EFI_NOT_FOUND;
  EFI_FORM_ID First = FormId != 0 ? FormId : St.Set().Forms.front().Id;
  if (Browser::FindForm(St.Set(), First) == nullptr) return EFI_NOT_FOUND;

  St.Handle = Handle;
  UINTN LanguagesSize = 0;
  St.Strings->GetLanguages(St.Strings, Handle, nullptr, &LanguagesSize);
  std::string Languages(LanguagesSize, '\0');
  if (LanguagesSize != 0 && !EFI_ERROR(St.Strings->GetLanguages(St.Strings, Handle, Languages.data(), &LanguagesSize))) {
    // Going through c_str() cuts the list at its terminator, which GetLanguages counts in the
    // size.
    St.Languages = SplitLanguages(Languages.c_str());
  }
  St.Language = Opts.Language;
  // Without a language in the options, PlatformLang is used if the package list has it, otherwise
  // the list's first language.
  if (St.Language.empty()) {
    char Platform[64] = {};
    // One byte is held back, so the zeroed array stays terminated even if the variable fills it.
    UINTN PlatformSize = sizeof(Platform) - 1;
    if (!EFI_ERROR(BrowserSystemTable()->RuntimeServices->GetVariable(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr,
                                                                     &PlatformSize, Platform)) &&
        std::find(St.Languages.begin(), St.Languages.end(), std::string(Platform)) != St.Languages.end()) {
      St.Language = Platform;
    } else if (!St.Languages.empty()) {
      St.Language = St.Languages.front();
    }
  }

  UINTN Columns = 80, Rows = 25;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = BrowserSystemTable()->ConOut;
  if (ConOut != nullptr && ConOut->Mode != nullptr) ConOut->QueryMode(ConOut, UINTN(ConOut->Mode->Mode), &Columns, &Rows);
  // Sizes in the options win over the console's, and 80 by 25 applies without a console. Neither
  // may fall below 40 columns and 12 rows.
  St.Columns = std::max<size_t>(Opts.Columns != 0 ? Opts.Columns : Columns, 40);
  St.Rows = std::max<size_t>(Opts.Rows != 0 ? Opts.Rows : Rows, 12);

  const EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  if (!EFI_ERROR(St.Database->GetPackageListHandle(St.Database, Handle, &St.DriverHandle))) {
    void *Interface = nullptr;
    // A driver without Config Access leaves Access null: its forms can still be shown, and
    // Callback answers EFI_UNSUPPORTED.
    if (!EFI_ERROR(BrowserBootServices()->HandleProtocol(St.DriverHandle, &gEfiHiiConfigAccessProtocolGuid, &Interface))) {
      St.Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    }
    Path = DevicePathFromHandle(St.DriverHandle);
  }
  St.Open = true;
  std::u16string Problems;
  for (const VarStore &Store : St.Set().VarStores) {
    // Held by pointer so that Lent, whose address is handed out below, does not move when Storages
    // grows. Store points into the parsed form set, which must not change after this.
    auto Storage = std::make_unique<BrowserStorage>();
    Storage->Store = &Store;
    Storage->Edit.assign(Store.Size, 0);
    if (Path != nullptr && !Store.Efi) Storage->Header = ConfigHeader(Store, Path);
    EFI_STATUS Loaded = St.LoadStorage(*Storage);
    // An unreadable storage does not stop the session; the problem is collected and shown once the
    // first form is up.
    if (EFI_ERROR(Loaded)) Problems += u"Cannot read " + Store.Name + u" (" + StatusText(Loaded) + u") ";
    // Taken after loading, so a session without edits finds nothing to save.
    Storage->Committed = Storage->Edit;
    Storage->Lent.Guid = Store.Guid;
    Storage->Lent.Name = Store.Name.c_str();
    Storage->Lent.Buffer = Storage->Edit.data();
    Storage->Lent.Size = Storage->Edit.size();
    if (!Store.Efi) {
      HiiBrowserAddStorage(&Storage->Lent);
      Storage->IsLent = true;
    }
    St.Storages.push_back(std::move(Storage));
  }
  for (const Form &F : St.Set().Forms) {
    for (const Statement &Q : F.Statements) {
      // These values must exist before EnterForm, whose callbacks and conditions look them up
      // through ValueBytes.
      if (Q.IsQuestion && Q.VarStoreId == 0 && Q.Width != 0) St.LocalValues[Q.QuestionId].assign(Q.Width, 0);
    }
  }
  St.EnterForm(First);
  if (!Problems.empty()) St.Status = Problems;
  Draw();
  return EFI_SUCCESS;
}

// Returns NONE if it stops while the session is still open, for lack of keys or on an input error;
// otherwise the request that ended the session.
EFI_BROWSER_ACTION_REQUEST SetupBrowser::Run() {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn = BrowserSystemTable()->ConIn;
  if (ConIn == nullptr) return S->Open ? EFI_BROWSER_ACTION_REQUEST_NONE : S->Ended;
  while (S->Open) {
    EFI_INPUT_KEY Key = {};
    EFI_STATUS Status = ConIn->ReadKeyStroke(ConIn, &Key);
    if (Status == EFI_NOT_READY) {
      // Lets a scripted caller regain control once its keys are used up, instead of waiting for
      // the key event.
      if (S->Opts.StopWhenNoKeys) break;
      UINTN Index = 0;
      if (EFI_ERROR(BrowserBootServices()->WaitForEvent(1, &ConIn->WaitForKey, &Index))) break;
      continue;
    }
    if (EFI_ERROR(Status)) break;
    S->HandleKey(Key);
    Draw();
  }
  return S->Open ? EFI_BROWSER_ACTION_REQUEST_NONE : S->Ended;
}

bool SetupBrowser::HandleKey(const EFI_INPUT_KEY &Key) {
  if (S->Open) S->HandleKey(Key);
  return S->Open;
}

EFI_STATUS SetupBrowser::Save() { return S->Open ? S->Save() : EFI_NOT_STARTED; }

void SetupBrowser::Close() {
  // The test keeps the result of a session that has already ended: a later Close does not replace
  // a SUBMIT or RESET with EXIT.
  if (S->Open) S->End(EFI_BROWSER_ACTION_REQUEST_EXIT);
}

bool SetupBrowser::IsOpen() const { return S->Open; }

EFI_FORM_ID SetupBrowser::CurrentFormId() const { return S->FormStack.empty() ? 0 : S->FormStack.back(); }

EFI_QUESTION_ID SetupBrowser::SelectedQuestion() const {
  const Form *F = S->CurrentForm();
  if (F == nullptr || S->Selected >= F->Statements.size()) return 0;
  return F->Statements[S->Selected].QuestionId;
}

std::u16string SetupBrowser::StatusMessage() const { return S->Status; }

// Reads the Edit copy, so unsaved changes show. It still works after the session closes, since the
// State is kept until the next Open. Empty for text questions and unknown ids.
std::optional<uint64_t> SetupBrowser::QuestionValue(EFI_QUESTION_ID QuestionId) const {
  uint64_t Value = 0;
  if (S->Sets.empty() || !S->NumberOfQuestion(QuestionId, &Value)) return std::nullopt;
  return Value;
}

std::optional<std::u16string> SetupBrowser::QuestionText(EFI_QUESTION_ID QuestionId) const {
  if (S->Sets.empty()) return std::nullopt;
  const Statement *Q = Browser::FindQuestion(S->Set(), QuestionId);
  if (Q == nullptr || !IsText(*Q) || S->ValueBytes(*Q) == nullptr) return std::nullopt;
  return S->TextOf(*Q);
}

bool SetupBrowser::ResetRequested() const { return S->Reset; }
bool SetupBrowser::ReconnectRequested() const { return S->Reconnect; }

// ---- SendForm -----------------------------------------------------------------------------

namespace {

EFI_STATUS EFIAPI Present(VOID *Context, EFI_HII_HANDLE *Handles, UINTN HandleCount, const EFI_GUID *FormSetGuid,
                          EFI_FORM_ID FormId, EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  const auto *Opts = static_cast<const SetupBrowser::Options *>(Context);
  // Tries the handles in order and shows the first one that opens; the rest are not presented.
  // Close ends a session that Run left open.
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    SetupBrowser Session(*Opts);
    if (EFI_ERROR(Session.Open(Handles[Index], FormSetGuid, FormId))) continue;
    EFI_BROWSER_ACTION_REQUEST Request = Session.Run();
    Session.Close();
    if (ActionRequest != nullptr) *ActionRequest = Request;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

FormBrowserPresenter::FormBrowserPresenter(const SetupBrowser::Options &O) : Opts(O) {
  // The presenter keeps the address of this object's Opts, so the object must stay in place until
  // its destructor unregisters it.
  HiiBrowserSetPresenter(Present, &Opts);
}

FormBrowserPresenter::~FormBrowserPresenter() { HiiBrowserSetPresenter(nullptr, nullptr); }

// Asks for the size in bytes, then for the handles: 48 bytes make 6 handles of 8 bytes. A failure,
// or no list with forms, gives an empty vector.
std::vector<EFI_HII_HANDLE> FormPackageLists() {
  auto *Database = Locate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database == nullptr) return {};
  UINTN Size = 0;
  if (Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  std::vector<EFI_HII_HANDLE> Handles(Size / sizeof(EFI_HII_HANDLE));
  if (EFI_ERROR(Database->ListPackageLists(Database, EFI_HII_PACKAGE_FORMS, nullptr, &Size, Handles.data()))) return {};
  return Handles;
}

}  // namespace Host
