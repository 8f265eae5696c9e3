// The host setup browser over a small form set registered with the HII driver, driven by
// scripted console keys: what the screen shows, the conditions, editing, the driver's
// callbacks and action requests, and the values it saves through the routing protocol.
#include "FormModel.h"
#include "HiiTestSupport.h"
#include "Protocol/SimpleTextOut.h"
#include "Runtime/Hii.h"
#include "Runtime/HiiBrowserData.h"
#include "Runtime/PopUp.h"
#include "Runtime/UefiLib.h"
#include "SetupBrowser.h"

namespace HiiTesting {
namespace {

// The three GUIDs are distinct so that a mix-up shows: the first identifies the form set and its
// package list, the second the variable store, and the third goes to the configuration driver next
// to the store GUID.
constexpr EFI_GUID FormSetGuid = {0x6d2f1a90, 0x44b1, 0x4c3e, {0x9e, 0x27, 0x51, 0x0a, 0x6b, 0x3c, 0x2d, 0x18}};
constexpr EFI_GUID StoreGuid = {0x6d2f1a91, 0x44b1, 0x4c3e, {0x9e, 0x27, 0x51, 0x0a, 0x6b, 0x3c, 0x2d, 0x19}};
constexpr EFI_GUID Vendor = {0x6d2f1a92, 0x44b1, 0x4c3e, {0x9e, 0x27, 0x51, 0x0a, 0x6b, 0x3c, 0x2d, 0x1a}};

// The varstore "TestData" (24 bytes): Enable @0, Level @1, Name @2 (8 characters, 16 bytes),
// Locked @18.
constexpr EFI_QUESTION_ID EnableId = 0x100, NameId = 0x101, LevelId = 0x102, LockedId = 0x103, SaveId = 0x104;
// The last question byte is Locked at 18, so the questions use bytes 0 to 18, which is 0x13 bytes.
// The five bytes after them let a request for the used range be told apart from one for the whole
// store.
constexpr size_t StoreSize = 24;

// A string's identifier is its position in this list, counted from 1: "English" is 1, "Test Setup"
// 2, "Enable feature" 5 and "Details" 15. Forms() refers to strings by these numbers, so new ones
// belong at the end; inserting one earlier would shift every later prompt.
Bytes FormStrings() {
  return StringPackage("en-US", {u"English", u"Test Setup", u"Form set help", u"Main Page", u"Enable feature",
                                 u"Turns the feature on\r\n", u"Name", u"Up to 8 characters", u"Level", u"Low", u"High",
                                 u"Locked", u"", u"Save and leave", u"Details"});
}

Bytes U16(uint16_t V) {
  Bytes B;
  Put16(B, V);
  return B;
}

// Joins operand fields in order. A braced list among the parts becomes literal bytes, so
// Cat({U16(2), U16(3), {1}}) yields five bytes: two identifiers and one flag byte.
Bytes Cat(std::initializer_list<Bytes> Parts) {
  Bytes B;
  for (const Bytes &P : Parts) Append(B, P);
  return B;
}

// Compares a question with a constant and opens no scope, so no END may follow it. The one
// comparison that does need a scope, on Locked, is spelled out in Forms().
Bytes EqIdVal(EFI_QUESTION_ID Id, uint16_t Value) { return Op(EFI_IFR_EQ_ID_VAL_OP, false, Cat({U16(Id), U16(Value)})); }

Bytes Option(uint16_t Text, uint8_t Value) { return Op(EFI_IFR_ONE_OF_OPTION_OP, false, Cat({U16(Text), {0, EFI_IFR_TYPE_NUM_SIZE_8, Value}})); }

// The IFR of the test form set, opcode by opcode:
//   form set (title 2, help 3, platform-setup class) { varstore 1 "TestData";
//   form 1 (title 4) {
//     subtitle "Details"; checkbox Enable (callback)
//     suppress-if Enable == 0 { string Name (callback, 1..8) }
//     suppress-if Locked == 1 OR Enable == 0 { one-of Level {Low 0, High 1} }
//       (the first comparison opens a scope that an END closes after the OR)
//     gray-out-if NOT(Enable == 1) AND TRUE { checkbox Locked }
//     subtitle ""; action "Save and leave" (callback, no varstore) } }
Bytes Forms() {
  Bytes FormSet;
  PutGuid(FormSet, FormSetGuid);
  // The 1 is the number of class GUIDs that follow in the opcode, so it must match the single GUID
  // appended next.
  Append(FormSet, Cat({U16(2), U16(3), {1}}));
  PutGuid(FormSet, gEfiHiiPlatformSetupFormsetGuid);
  Bytes VarStore;
  PutGuid(VarStore, StoreGuid);
  Append(VarStore, Cat({U16(1), U16(StoreSize)}));
  PutAscii(VarStore, "TestData");
  const uint8_t Callback = EFI_IFR_FLAG_CALLBACK;
  // Each Op whose second argument is true opens a scope that needs its own End(). Locked's
  // checkbox is built with false and therefore has none. A condition's expression comes first in
  // its scope, in postfix order, and the statements after it are the ones it governs. With Enable
  // at 0 the gray-out expression runs: equals 1 gives false, NOT gives true, AND with TRUE stays
  // true, so Locked is grayed. The order of statements also fixes the row numbers the tests index.
  return FormsPackage({
      Op(EFI_IFR_FORM_SET_OP, true, FormSet),
      Op(EFI_IFR_VARSTORE_OP, false, VarStore),
      Op(EFI_IFR_FORM_OP, true, Cat({U16(1), U16(4)})),
      Op(EFI_IFR_SUBTITLE_OP, false, Cat({U16(15), U16(0), {0}})),
      Op(EFI_IFR_CHECKBOX_OP, true, Cat({QuestionHeader(5, 6, EnableId, 1, 0, Callback), {0}})), End(),
      Op(EFI_IFR_SUPPRESS_IF_OP, true), EqIdVal(EnableId, 0),
      Op(EFI_IFR_STRING_OP, true, Cat({QuestionHeader(7, 8, NameId, 1, 2, Callback), {1, 8, 0}})), End(),
      End(),
      Op(EFI_IFR_SUPPRESS_IF_OP, true), Op(EFI_IFR_EQ_ID_VAL_OP, true, Cat({U16(LockedId), U16(1)})),
      EqIdVal(EnableId, 0), Op(EFI_IFR_OR_OP, false), End(),
      Op(EFI_IFR_ONE_OF_OP, true, Cat({QuestionHeader(9, 9, LevelId, 1, 1, 0), {EFI_IFR_NUMERIC_SIZE_1, 0, 1, 0}})),
      Option(10, 0), Option(11, 1), End(),
      End(),
      Op(EFI_IFR_GRAY_OUT_IF_OP, true), EqIdVal(EnableId, 1), Op(EFI_IFR_NOT_OP, false), Op(EFI_IFR_TRUE_OP, false),
      Op(EFI_IFR_AND_OP, false),
      Op(EFI_IFR_CHECKBOX_OP, false, Cat({QuestionHeader(12, 12, LockedId, 1, 18, 0), {0}})),
      End(),
      Op(EFI_IFR_SUBTITLE_OP, true, Cat({U16(13), U16(0), {0}})), End(),
      Op(EFI_IFR_ACTION_OP, true, Cat({QuestionHeader(14, 14, SaveId, 0, 0, Callback), U16(0)})), End(),
      End(),
      End(),
  });
}

EFI_INPUT_KEY Scan(UINT16 Code) { return EFI_INPUT_KEY{Code, 0}; }
EFI_INPUT_KEY Char(char16_t C) { return EFI_INPUT_KEY{SCAN_NULL, C}; }
// A key carries either a scan code or a character, with the other field zero. Backspace and Enter
// are therefore characters, while the arrows, Esc and F10 are scan codes.
const EFI_INPUT_KEY Up = Scan(SCAN_UP), Down = Scan(SCAN_DOWN), Esc = Scan(SCAN_ESC), F10 = Scan(SCAN_F10);
const EFI_INPUT_KEY Enter = Char(CHAR_CARRIAGE_RETURN), Space = Char(u' '), Backspace = Char(CHAR_BACKSPACE);

// A statement row as the browser lays it out on an 80-column screen.
std::u16string Row(bool Selected, std::u16string_view Prompt, std::u16string_view Value = u"") {
  std::u16string Line = Selected ? u"> " : u"  ";
  Line += Prompt;
  if (!Value.empty()) {
    // Values start at column 40. "> Enable feature" is 16 characters, so 24 blanks are added
    // before "[ ]". Without a value nothing is padded, and a marker and prompt longer than 40
    // characters together would be cut.
    Line.resize(40, u' ');
    Line += Value;
  }
  return Line;
}

std::string Screen(const std::vector<std::u16string> &Lines) {
  std::string Out;
  for (const std::u16string &L : Lines) Out += Narrow(L) + "\n";
  return Out;
}

// Encodes a name as the store holds it: 16 bytes, low byte first, zero filled. "Bob" becomes 42 00
// 6F 00 62 00 and ten zeros. Name must not exceed 8 characters, or the writes run past the buffer;
// at exactly 8 there is no terminator.
Bytes NameBytes(std::u16string_view Name) {
  Bytes B(16, 0);
  for (size_t I = 0; I < Name.size(); ++I) {
    B[2 * I] = uint8_t(Name[I]);
    B[2 * I + 1] = uint8_t(Name[I] >> 8);
  }
  return B;
}

class SetupBrowserTest : public HiiTest {
 protected:
  // The driver has to exist before registration, because the package list is registered on its
  // handle. Starting values go into Driver->Block, and a test that wants others must set them
  // before Open(), which is when the browser reads them.
  void SetUp() override {
    HiiTest::SetUp();
    Driver = std::make_unique<TestConfigDriver>(Vendor, StoreGuid, u"TestData", StoreSize);
    Driver->Block[1] = 1;  // Level High
    Bytes Name = NameBytes(u"Bob");
    std::copy(Name.begin(), Name.end(), Driver->Block.begin() + 2);
    Handle = Register(PackageList(FormSetGuid, {FormStrings(), Forms()}), Driver->Handle());
    ASSERT_NE(Handle, nullptr);
  }
  // Teardown runs opposite to setup: the session goes before the package list it was opened on,
  // and the lists go before the driver whose handle they were registered with. The base class
  // comes last.
  void TearDown() override {
    Session.reset();
    for (EFI_HII_HANDLE H : Registered) Database->RemovePackageList(Database, H);
    Registered.clear();
    Driver.reset();
    HiiTest::TearDown();
  }
  // The reference stays valid until the next Open() or the teardown. The check is an EXPECT
  // because a gtest ASSERT needs a function that returns void.
  Host::SetupBrowser &Open() {
    Session = std::make_unique<Host::SetupBrowser>();
    EXPECT_EQ(Session->Open(Handle, &FormSetGuid), EFI_SUCCESS);
    return *Session;
  }
  // Only queues the keys; nothing reacts until Run(), which works through the queue and returns
  // once it is empty or the session ends. Tests can thus look at the screen between batches.
  void Keys(std::initializer_list<EFI_INPUT_KEY> K) { Platform().QueueKeys(K); }
  // Returns copies in the order the calls arrived, so tests can index them by the sequence of keys
  // they sent.
  std::vector<TestConfigDriver::CallbackCall> CallsFor(EFI_BROWSER_ACTION Action) {
    std::vector<TestConfigDriver::CallbackCall> Out;
    for (const auto &C : Driver->Callbacks) {
      if (C.Action == Action) Out.push_back(C);
    }
    return Out;
  }

  std::unique_ptr<TestConfigDriver> Driver;
  std::unique_ptr<Host::SetupBrowser> Session;
  EFI_HII_HANDLE Handle = nullptr;
};

TEST_F(SetupBrowserTest, PageShowsWhatTheValuesAllow) {
  Host::SetupBrowser &B = Open();
  // The configuration string is in hexadecimal: WIDTH=13 is 19 bytes, from Enable at 0 through
  // Locked at 18.
  EXPECT_EQ(Driver->ExtractRequests, std::vector<std::u16string>{Driver->Header() + u"&OFFSET=0&WIDTH=13"})
      << "one request for the bytes the questions use (0..18)";
  std::vector<std::u16string> Lines = B.RenderText();
  ASSERT_EQ(Lines.size(), 25u);
  // Enable is 0, so Name and Level are suppressed and take up no row, while the grayed-out Locked
  // is still drawn. The selection starts on Enable because a subtitle cannot be selected.
  const std::vector<std::u16string> Top = {u"Test Setup",
                                           u"Main Page",
                                           std::u16string(80, u'-'),
                                           Row(false, u"Details"),
                                           Row(true, u"Enable feature", u"[ ]"),
                                           Row(false, u"Locked", u"[ ]"),
                                           u"",
                                           Row(false, u"Save and leave"),
                                           u""};
  EXPECT_EQ(std::vector<std::u16string>(Lines.begin(), Lines.begin() + 9), Top) << Screen(Lines);
  EXPECT_EQ(Lines[22], u"Turns the feature on") << "the selected question's help, first line";
  EXPECT_EQ(Lines[24], u"Up/Down=Move  Space/Enter=Change  F10=Save  Esc=Exit");

  Keys({Down});
  B.Run();
  EXPECT_EQ(B.SelectedQuestion(), SaveId) << "the grayed-out checkbox is skipped";
  // Up passes over the grayed Locked as well and lands on Enable. Space then sets it, which must
  // bring back Name and Level and make Locked selectable within the same Run().
  Keys({Up, Space});
  B.Run();
  Lines = B.RenderText();
  const std::vector<std::u16string> Enabled = {Row(false, u"Details"),
                                               Row(true, u"Enable feature", u"[X]"),
                                               Row(false, u"Name", u"[Bob]"),
                                               Row(false, u"Level", u"<High>"),
                                               Row(false, u"Locked", u"[ ]"),
                                               u"",
                                               Row(false, u"Save and leave")};
  EXPECT_EQ(std::vector<std::u16string>(Lines.begin() + 3, Lines.begin() + 10), Enabled) << Screen(Lines);
  Keys({Down, Down, Down});
  B.Run();
  EXPECT_EQ(B.SelectedQuestion(), LockedId) << "no longer grayed out";
  Keys({Space});
  B.Run();
  Lines = B.RenderText();
  // With Level gone, Locked moves up from row 7 to row 6 and keeps the selection marker, so the
  // selection follows the question and not the row.
  EXPECT_EQ(std::vector<std::u16string>(Lines.begin() + 5, Lines.begin() + 7),
            (std::vector<std::u16string>{Row(false, u"Name", u"[Bob]"), Row(true, u"Locked", u"[X]")}))
      << "Level is suppressed while Locked is set\n" << Screen(Lines);
  EXPECT_NE(Platform().ConsoleOutputUtf8().find("> Locked"), std::string::npos) << "the screen went to ConOut";
}

TEST_F(SetupBrowserTest, SessionEditsAndSavesThroughTheDriver) {
  std::u16string NameSeenByDriver, NameInValue;
  // The driver answers only CHANGED; its EFI_UNSUPPORTED for the other actions must not stop the
  // session. The lambda refers to locals of the test, so they have to outlive every callback made
  // during Run().
  Driver->OnCallback = [&](const TestConfigDriver::CallbackCall &C, EFI_BROWSER_ACTION_REQUEST *Request) {
    if (C.Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
    if (C.QuestionId == NameId) {
      Bytes Data(StoreSize, 0);
      EXPECT_TRUE(HiiGetBrowserData(&StoreGuid, u"TestData", Data.size(), Data.data()));
      NameSeenByDriver = std::u16string(reinterpret_cast<const char16_t *>(Data.data() + 2));
      NameInValue = Take(HiiGetString(Handle, C.Value.string, "en-US"));
    }
    // The request to submit comes from the driver's answer to the action question, not from a key.
    // It is what makes Run() save, close the session and return SUBMIT.
    if (C.QuestionId == SaveId) *Request = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
    return EFI_SUCCESS;
  };
  Host::SetupBrowser &B = Open();
  // Enable, Name and Save carry the callback flag. Name is counted although it is still suppressed
  // at this point, so the open callbacks do not depend on what is visible.
  EXPECT_EQ(CallsFor(EFI_BROWSER_ACTION_FORM_OPEN).size(), 3u) << "each callback question of the form";

  // Space sets Enable, Down reaches the now visible Name, Enter starts the edit and three
  // backspaces erase "Bob".
  Keys({Space, Down, Enter, Backspace, Backspace, Backspace});
  for (char16_t C : std::u16string(u"Alice")) Keys({Char(C)});
  // Enter commits the name, Down and Space turn Level from High to Low, and two more Downs pass
  // Locked and reach "Save and leave", which Enter triggers.
  Keys({Enter, Down, Space, Down, Down, Enter});
  EXPECT_EQ(B.Run(), EFI_BROWSER_ACTION_REQUEST_SUBMIT);
  EXPECT_FALSE(B.IsOpen());

  auto Changing = CallsFor(EFI_BROWSER_ACTION_CHANGING);
  auto Changed = CallsFor(EFI_BROWSER_ACTION_CHANGED);
  ASSERT_EQ(Changed.size(), 3u) << "Enable, Name, Save (Level has no callback)";
  EXPECT_EQ(Changing.size(), 3u);
  EXPECT_EQ(Changed[0].QuestionId, EnableId);
  EXPECT_EQ(Changed[0].Type, EFI_IFR_TYPE_BOOLEAN);
  EXPECT_EQ(Changed[0].Value.b, TRUE);
  EXPECT_EQ(Changed[1].Type, EFI_IFR_TYPE_STRING);
  EXPECT_EQ(NameSeenByDriver, u"Alice") << "the driver reads the uncommitted value";
  EXPECT_EQ(NameInValue, u"Alice") << "the callback value names a string with the text";
  EXPECT_EQ(Changed[2].QuestionId, SaveId);
  EXPECT_EQ(Changed[2].Type, EFI_IFR_TYPE_ACTION);

  // Byte 0 is Enable at 1, byte 1 is Level back at 0, bytes 2 to 17 hold the name and byte 18 is
  // Locked at 0.
  Bytes Expected(0x13, 0);
  Expected[0] = 1;
  Bytes Name = NameBytes(u"Alice");
  std::copy(Name.begin(), Name.end(), Expected.begin() + 2);
  std::u16string Value;
  // VALUE is written as one large number, highest offset first, so the bytes are emitted from 18
  // down to 0 and the text ends in "0001" for Level and Enable. The loop tests before it
  // decrements, which keeps the unsigned index from wrapping.
  for (size_t I = Expected.size(); I-- > 0;) Value += HexBytes(&Expected[I], 1);
  ASSERT_EQ(Driver->RoutedConfigs.size(), 1u);
  EXPECT_EQ(Narrow(Driver->RoutedConfigs[0]), Narrow(Driver->Header() + u"&OFFSET=0&WIDTH=13&VALUE=" + Value));
  EXPECT_EQ(Bytes(Driver->Block.begin(), Driver->Block.begin() + 0x13), Expected);
  EXPECT_FALSE(CallsFor(EFI_BROWSER_ACTION_SUBMITTED).empty());
  EXPECT_FALSE(CallsFor(EFI_BROWSER_ACTION_FORM_CLOSE).empty());
  EXPECT_EQ(B.RenderText()[4], Row(false, u"Enable feature", u"[X]")) << "the last screen stays readable";
}

TEST_F(SetupBrowserTest, RefusedValueComesBackAfterThePopUp) {
  Driver->OnCallback = [&](const TestConfigDriver::CallbackCall &C, EFI_BROWSER_ACTION_REQUEST *) {
    if (C.Action != EFI_BROWSER_ACTION_CHANGED || C.QuestionId != NameId) return EFI_UNSUPPORTED;
    Bytes Data(StoreSize, 0);
    HiiGetBrowserData(&StoreGuid, u"TestData", Data.size(), Data.data());
    // Only "bad" is refused; other names are accepted.
    if (std::u16string(reinterpret_cast<const char16_t *>(Data.data() + 2)) != u"bad") return EFI_SUCCESS;
    EFI_INPUT_KEY Key;
    // The pop-up waits for a key of its own, so the script must hold one more key after the Enter
    // that commits the name. The nullptr ends the list of lines.
    CreatePopUp(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, u"Invalid name!", nullptr);
    return EFI_INVALID_PARAMETER;
  };
  // Enabling the feature in the store before Open() makes Name visible from the start, one Down
  // below Enable.
  Driver->Block[0] = 1;
  Host::SetupBrowser &B = Open();
  Keys({Down, Enter, Backspace, Backspace, Backspace, Char(u'b'), Char(u'a'), Char(u'd'), Enter, Char(u'k')});
  // NONE means the keys ran out with the session still open, which is why a later Esc can end it
  // with EXIT.
  EXPECT_EQ(B.Run(), EFI_BROWSER_ACTION_REQUEST_NONE);
  EXPECT_EQ(Platform().PendingKeys(), 0u) << "the pop-up took the last key";
  EXPECT_NE(Platform().ConsoleOutput().find(u"Invalid name!"), std::u16string::npos);
  EXPECT_EQ(B.QuestionText(NameId), u"Bob");
  EXPECT_EQ(B.RenderText()[5], Row(true, u"Name", u"[Bob]"));
  EXPECT_EQ(Narrow(B.StatusMessage()), "Name: value refused (Invalid Parameter)");

  Keys({Esc});
  EXPECT_EQ(B.Run(), EFI_BROWSER_ACTION_REQUEST_EXIT);
  EXPECT_TRUE(Driver->RoutedConfigs.empty()) << "leaving with Esc saves nothing";
}

TEST_F(SetupBrowserTest, SaveKeyRoutesOnlyChangedValuesAndEditsRespectTheMinimum) {
  Host::SetupBrowser &B = Open();
  Keys({F10});
  B.Run();
  EXPECT_TRUE(Driver->RoutedConfigs.empty());
  EXPECT_EQ(Narrow(B.StatusMessage()), "No changes to save");

  // The edit is emptied and then committed, which breaks the minimum of 1 given in the form. The
  // browser must reject this itself and leave the edit open.
  Keys({Space, Down, Enter, Backspace, Backspace, Backspace, Enter});
  B.Run();
  EXPECT_EQ(Narrow(B.StatusMessage()), "Enter at least 1 characters");
  EXPECT_EQ(B.RenderText()[5], Row(true, u"Name", u"[_]")) << "still editing";
  // The first Esc ends only the edit, not the session, so F10 still reaches the page. It saves the
  // Enable change made before the edit.
  Keys({Esc, F10});
  B.Run();
  EXPECT_EQ(B.QuestionText(NameId), u"Bob") << "Esc cancels the edit";
  ASSERT_EQ(Driver->RoutedConfigs.size(), 1u);
  EXPECT_EQ(Driver->Block[0], 1) << "F10 saved the checkbox";
  EXPECT_TRUE(B.IsOpen()) << "F10 stays on the page";

  // From here on the driver fails the routing call. Up returns from Name to Enable and Space
  // clears it, so F10 has a change to save and the failure becomes visible.
  Driver->RouteStatus = EFI_DEVICE_ERROR;
  Keys({Up, Space, F10});
  B.Run();
  EXPECT_EQ(Narrow(B.StatusMessage()), "Save failed (Device Error)");
  EXPECT_EQ(B.QuestionValue(EnableId), 0u) << "the page keeps the unsaved value";
}

TEST_F(SetupBrowserTest, SendFormRunsTheBrowserThatIsAttached) {
  // Starts at RESET, a value the session does not produce, so the EXIT checked below must have
  // been written by SendForm.
  EFI_BROWSER_ACTION_REQUEST Request = EFI_BROWSER_ACTION_REQUEST_RESET;
  EXPECT_EQ(Browser->SendForm(Browser, &Handle, 1, &FormSetGuid, 0, nullptr, &Request), EFI_UNSUPPORTED);
  {
    // SendForm needs a presenter to run the forms; the call above, made without one, returned
    // EFI_UNSUPPORTED. Here Space changes a value and Esc leaves at once, with both keys used up.
    Host::FormBrowserPresenter Presenter(Host::SetupBrowser::Options{});
    Keys({Space, Esc});
    EXPECT_EQ(Browser->SendForm(Browser, &Handle, 1, &FormSetGuid, 0, nullptr, &Request), EFI_SUCCESS);
    EXPECT_EQ(Request, EFI_BROWSER_ACTION_REQUEST_EXIT);
    EXPECT_EQ(Platform().PendingKeys(), 0u);
    constexpr EFI_GUID Other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(Browser->SendForm(Browser, &Handle, 1, &Other, 0, nullptr, &Request), EFI_NOT_FOUND);
  }
  EXPECT_EQ(Host::FormPackageLists(), std::vector<EFI_HII_HANDLE>{Handle});
}

TEST_F(SetupBrowserTest, FormsThatDoNotParseAreRefused) {
  constexpr EFI_GUID Broken = {0x6d2f1a93, 0x44b1, 0x4c3e, {0x9e, 0x27, 0x51, 0x0a, 0x6b, 0x3c, 0x2d, 0x1b}};
  EFI_HII_HANDLE Stray = Register(PackageList(Broken, {FormStrings(), FormsPackage({End()})}));
  Host::SetupBrowser B;
  EXPECT_EQ(B.Open(Stray), EFI_INVALID_PARAMETER) << "END without a scope";
  // This list has strings but no forms package, so nothing can be found to open, unlike the list
  // above, whose forms are present but malformed.
  EFI_HII_HANDLE NoForms = Register(PackageList(Broken, {FormStrings()}), ImageHandle());
  EXPECT_EQ(B.Open(NoForms), EFI_NOT_FOUND);
  EXPECT_FALSE(B.IsOpen());
}

// Expressions in postfix order, evaluated with question 5 at 5 and question 6 without a value.
TEST(FormExpression, OperatorsAndUndefinedValues) {
  using Host::Browser::Expression;
  auto Eval = [](std::initializer_list<Bytes> Ops) {
    Expression E;
    for (const Bytes &O : Ops) E.Ops.push_back(O);
    // Stores 5 for every identifier but reports success only for question 5. Evaluate must go by
    // the return value: question 6 has to come out undefined even though a number was written.
    auto Lookup = [](EFI_QUESTION_ID Id, uint64_t *Value) {
      *Value = 5;
      return Id == 5;
    };
    Host::Browser::ExpressionValue V = Host::Browser::Evaluate(E, Lookup);
    if (V.Kind == Host::Browser::ExpressionValue::Type::Undefined) return std::string("undefined");
    // The prefix keeps the kind of result in the comparison, so a boolean 1 and a number 1 do not
    // pass for each other.
    return std::string(V.Kind == Host::Browser::ExpressionValue::Type::Boolean ? "bool " : "number ") +
           std::to_string(V.Value);
  };
  const Bytes True = Op(EFI_IFR_TRUE_OP, false), False = Op(EFI_IFR_FALSE_OP, false);
  const Bytes And = Op(EFI_IFR_AND_OP, false), Or = Op(EFI_IFR_OR_OP, false), Not = Op(EFI_IFR_NOT_OP, false);
  auto U8 = [](uint8_t V) { return Op(EFI_IFR_UINT8_OP, false, {V}); };
  // Each expression must leave exactly one value on the stack: {U8(3), U8(4), ADD} pushes 3 and 4
  // and leaves 7, while {True, True} leaves two and is undefined. Undefined also spreads: OR with
  // TRUE does not rescue it, and NOT accepts no number. The results are computed while the table
  // is built, and Name only labels a failure.
  struct Case {
    const char *Name;
    std::string Result;
    std::string Expected;
  } Cases[] = {
      {"True", Eval({True}), "bool 1"},
      {"TrueAndFalse", Eval({True, False, And}), "bool 0"},
      {"TrueOrFalse", Eval({True, False, Or}), "bool 1"},
      {"NotFalse", Eval({False, Not}), "bool 1"},
      {"QuestionEquals", Eval({EqIdVal(5, 5)}), "bool 1"},
      {"QuestionDiffers", Eval({EqIdVal(5, 4), Not}), "bool 1"},
      {"QuestionWithoutValue", Eval({EqIdVal(6, 0)}), "undefined"},
      {"UndefinedInOr", Eval({EqIdVal(6, 0), True, Or}), "undefined"},
      {"LessThan", Eval({U8(3), U8(4), Op(EFI_IFR_LESS_THAN_OP, false)}), "bool 1"},
      {"Add", Eval({U8(3), U8(4), Op(EFI_IFR_ADD_OP, false)}), "number 7"},
      {"DivideByZero", Eval({U8(3), U8(0), Op(EFI_IFR_DIVIDE_OP, false)}), "undefined"},
      {"QuestionRef", Eval({Op(EFI_IFR_QUESTION_REF1_OP, false, U16(5))}), "number 5"},
      {"StackUnderflow", Eval({And}), "undefined"},
      {"TwoResults", Eval({True, True}), "undefined"},
      {"NotOfANumber", Eval({U8(1), Not}), "undefined"},
      {"UnknownOpcode", Eval({Op(EFI_IFR_CATENATE_OP, false)}), "undefined"},
  };
  for (const Case &C : Cases) EXPECT_EQ(C.Result, C.Expected) << C.Name;
}

}  // namespace
}  // namespace HiiTesting
