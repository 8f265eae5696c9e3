// Parsing a forms package into the browser's form-set model.
//
// IFR nests by scope: an opcode with the scope bit opens a scope that a matching END closes.
// A condition scope (suppress-if, gray-out-if, disable-if) and a check scope (inconsistent-if,
// no-submit-if, warning-if) begin with their expression: the run of expression opcodes that
// follows them, including the END opcodes that close scopes opened inside it. Every statement
// records the condition scopes around it.
#include "FormModel.h"

#include <algorithm>
#include <cstring>

namespace Host {
namespace Browser {
namespace {

// Turns the packed opcodes of a forms package into form sets with their forms, statements,
// varstores and expressions. ParseFormsPackage hands the bytes to a Parser, whose Run cuts out one
// opcode at a time and passes it to Opcode. That either adds it to the expression being collected
// or sends it to a handler, which appends to the newest form set or form. Scopes mirrors the open
// scopes and Active the conditions in force, so both must stay in step with the END opcodes. The
// Find functions search the finished model.
uint16_t Read16(const uint8_t *P) { return uint16_t(P[0] | P[1] << 8); }
uint32_t Read32(const uint8_t *P) { return uint32_t(Read16(P)) | uint32_t(Read16(P + 2)) << 16; }
uint64_t Read64(const uint8_t *P) { return uint64_t(Read32(P)) | uint64_t(Read32(P + 4)) << 32; }

// Size must be 1, 2, 4 or 8; any other size reads eight bytes. Callers first check that the opcode
// is long enough.
uint64_t ReadSized(const uint8_t *P, size_t Size) {
  switch (Size) {
    case 1: return P[0];
    case 2: return Read16(P);
    case 4: return Read32(P);
    default: return Read64(P);
  }
}

// Copied rather than cast, because a GUID inside a package need not be aligned.
EFI_GUID ReadGuid(const uint8_t *P) {
  EFI_GUID Guid;
  std::memcpy(&Guid, P, sizeof(Guid));
  return Guid;
}

// Size in bytes of a value of IFR type Type (EFI_IFR_TYPE_*), 0 for types without a fixed size.
size_t TypeSize(uint8_t Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8: return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16: return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32: return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64: return 8;
    case EFI_IFR_TYPE_BOOLEAN: return 1;
    case EFI_IFR_TYPE_STRING: return 2;
    default: return 0;
  }
}

// Decides where a collected expression ends, so it covers more opcodes than the evaluator does:
// EFI_IFR_SPAN_OP is collected although Step has no case for it, and the expression then evaluates
// as undefined. The range tests rely on the numeric order of the opcodes.
bool IsExpressionOp(uint8_t Op) {
  return (Op >= EFI_IFR_EQ_ID_VAL_OP && Op <= EFI_IFR_NOT_OP) ||
         (Op >= EFI_IFR_TO_LOWER_OP && Op <= EFI_IFR_MAP_OP) ||
         (Op >= EFI_IFR_MATCH_OP && Op <= EFI_IFR_READ_OP) ||
         (Op >= EFI_IFR_EQUAL_OP && Op <= EFI_IFR_SPAN_OP) || Op == EFI_IFR_CATENATE_OP ||
         Op == EFI_IFR_SECURITY_OP || Op == EFI_IFR_MATCH2_OP;
}

// Limit is the rest of the opcode, so a name without a terminating zero stops there instead of
// running into the next opcode.
std::u16string AsciiName(const uint8_t *Name, size_t Limit) {
  std::u16string Text;
  for (size_t Index = 0; Index < Limit && Name[Index] != 0; ++Index) Text += char16_t(Name[Index]);
  return Text;
}

class Parser {
 public:
  explicit Parser(std::vector<FormSet> &Out) : Sets(Out) {}

  std::string Run(const uint8_t *Package, size_t Length) {
    size_t Offset = sizeof(EFI_HII_PACKAGE_HEADER);
    while (Offset < Length) {
      if (Length - Offset < sizeof(EFI_IFR_OP_HEADER)) return "truncated opcode header";
      const uint8_t *Op = Package + Offset;
      // The low seven bits are the length and the top bit is the scope flag: 0x8E is 14 bytes long
      // and opens a scope.
      size_t OpLength = Op[1] & 0x7F;
      // A zero length would keep the loop from advancing, and one past the end would read outside
      // the package. The check also keeps Length - Offset from wrapping.
      if (OpLength < sizeof(EFI_IFR_OP_HEADER) || OpLength > Length - Offset) {
        return "opcode 0x" + Hex(Op[0]) + " has a bad length";
      }
      std::string Error = Opcode(Op, OpLength, (Op[1] & 0x80) != 0);
      if (!Error.empty()) return Error;
      Offset += OpLength;
    }
    // The package may end while an expression is still being collected, with no later opcode to
    // finish it.
    if (Collecting) FinishExpression();
    return std::string();
  }

 private:
  enum class ScopeKind { FormSet, Form, Condition, Check, Question, Other };
  // Holds an index rather than a pointer, because the statement list can move in memory as it
  // grows.
  struct Scope {
    ScopeKind Kind;
    size_t Statement;  // Question: index into the current form's statements
  };
  enum class Target { Condition, InconsistentIf, NoSubmitIf, Ignored };

  static std::string Hex(uint8_t Value) {
    static const char Digits[] = "0123456789abcdef";
    return std::string{Digits[Value >> 4], Digits[Value & 15]};
  }

  // Looked up anew at each use, since adding a form set can move the earlier ones in memory.
  FormSet *Set() { return InFormSet ? &Sets.back() : nullptr; }
  Form *CurrentForm() { return InForm && Set() != nullptr ? &Set()->Forms.back() : nullptr; }

  // The innermost enclosing question statement, or null.
  Statement *EnclosingQuestion() {
    Form *F = CurrentForm();
    // Searches from the innermost scope outward and passes over conditions, so an option under a
    // suppress-if still finds its one-of.
    for (size_t Index = Scopes.size(); F != nullptr && Index-- > 0;) {
      if (Scopes[Index].Kind == ScopeKind::Question) return &F->Statements[Scopes[Index].Statement];
    }
    return nullptr;
  }

  void StartExpression(Target T, ConditionKind Kind, EFI_STRING_ID Error) {
    Collecting = true;
    Depth = 0;
    Pending = Expression();
    PendingTarget = T;
    PendingKind = Kind;
    PendingError = Error;
    PendingQuestion = EnclosingQuestion();
  }

  void FinishExpression() {
    Collecting = false;
    FormSet *S = Set();
    // Outside a form set there is no list to keep the expression in, so no condition is pushed;
    // EndOp therefore tests Active before popping.
    if (S == nullptr) return;
    // Ignored expressions are stored too. Conditions and checks name theirs by index, which stays
    // right as the list grows.
    S->Expressions.push_back(Pending);
    size_t Index = S->Expressions.size() - 1;
    switch (PendingTarget) {
      case Target::Condition:
        Active.push_back(Condition{PendingKind, Index});
        break;
      case Target::InconsistentIf:
        if (PendingQuestion != nullptr) PendingQuestion->InconsistentIf.push_back({Index, PendingError});
        break;
      case Target::NoSubmitIf:
        if (PendingQuestion != nullptr) PendingQuestion->NoSubmitIf.push_back({Index, PendingError});
        break;
      case Target::Ignored:
        break;
    }
  }

  std::string Opcode(const uint8_t *Op, size_t Length, bool Scoped) {
    // Take suppress-if, an unscoped EQ_ID_VAL, a scoped checkbox, END, END. The comparison is
    // collected; the checkbox finishes the expression and is then handled below with the condition
    // already in Active. The first END closes the checkbox and the second the condition.
    if (Collecting) {
      // At Depth 0 an END belongs to the condition or check itself. It must finish the expression
      // first, so that Active holds the entry that EndOp then removes.
      if (Op[0] == EFI_IFR_END_OP && Depth > 0) {
        --Depth;
        return std::string();
      }
      if (IsExpressionOp(Op[0])) {
        Pending.Ops.emplace_back(Op, Op + Length);
        if (Scoped) ++Depth;
        return std::string();
      }
      FinishExpression();
    }
    switch (Op[0]) {
      case EFI_IFR_FORM_SET_OP: return FormSetOp(Op, Length, Scoped);
      case EFI_IFR_FORM_OP: return FormOp(Op, Length, Scoped);
      case EFI_IFR_VARSTORE_OP: return VarStoreOp(Op, Length, Scoped);
      case EFI_IFR_VARSTORE_EFI_OP: return VarStoreEfiOp(Op, Length, Scoped);
      case EFI_IFR_SUPPRESS_IF_OP: return ConditionOp(ConditionKind::Suppress, Scoped);
      case EFI_IFR_GRAY_OUT_IF_OP: return ConditionOp(ConditionKind::GrayOut, Scoped);
      case EFI_IFR_DISABLE_IF_OP: return ConditionOp(ConditionKind::Disable, Scoped);
      case EFI_IFR_INCONSISTENT_IF_OP: return CheckOp(Target::InconsistentIf, Op, Length, Scoped);
      case EFI_IFR_NO_SUBMIT_IF_OP: return CheckOp(Target::NoSubmitIf, Op, Length, Scoped);
      case EFI_IFR_WARNING_IF_OP: return CheckOp(Target::Ignored, Op, Length, Scoped);
      case EFI_IFR_ONE_OF_OPTION_OP: return OptionOp(Op, Length, Scoped);
      case EFI_IFR_END_OP: return EndOp();
      default: break;
    }
    if (IsStatementOp(Op[0])) return StatementOp(Op, Length, Scoped);
    // An opcode the model ignores still needs an entry when it opens a scope, or its END would
    // close an outer one.
    if (Scoped) Scopes.push_back({ScopeKind::Other, 0});
    return std::string();
  }

  static bool IsStatementOp(uint8_t Op) {
    switch (Op) {
      case EFI_IFR_SUBTITLE_OP: case EFI_IFR_TEXT_OP: case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_ONE_OF_OP: case EFI_IFR_NUMERIC_OP: case EFI_IFR_STRING_OP:
      case EFI_IFR_PASSWORD_OP: case EFI_IFR_ACTION_OP: case EFI_IFR_REF_OP:
      case EFI_IFR_DATE_OP: case EFI_IFR_TIME_OP: case EFI_IFR_ORDERED_LIST_OP:
      case EFI_IFR_RESET_BUTTON_OP:
        return true;
      default:
        return false;
    }
  }

  std::string FormSetOp(const uint8_t *Op, size_t Length, bool Scoped) {
    if (Length < sizeof(EFI_IFR_FORM_SET)) return "form set opcode too short";
    FormSet S;
    S.Guid = ReadGuid(Op + offsetof(EFI_IFR_FORM_SET, Guid));
    S.Title = Read16(Op + offsetof(EFI_IFR_FORM_SET, FormSetTitle));
    S.Help = Read16(Op + offsetof(EFI_IFR_FORM_SET, Help));
    // The low two bits count the class GUIDs after the fixed part: a count of 2 needs 32 more
    // bytes.
    size_t Classes = Op[offsetof(EFI_IFR_FORM_SET, Flags)] & 0x3;
    if (Length < sizeof(EFI_IFR_FORM_SET) + Classes * sizeof(EFI_GUID)) return "form set class GUIDs truncated";
    for (size_t Index = 0; Index < Classes; ++Index) {
      S.ClassGuids.push_back(ReadGuid(Op + sizeof(EFI_IFR_FORM_SET) + Index * sizeof(EFI_GUID)));
    }
    Sets.push_back(S);
    InFormSet = true;
    InForm = false;
    if (Scoped) Scopes.push_back({ScopeKind::FormSet, 0});
    return std::string();
  }

  std::string FormOp(const uint8_t *Op, size_t Length, bool Scoped) {
    if (Length < sizeof(EFI_IFR_FORM)) return "form opcode too short";
    if (Set() == nullptr) return "form outside a form set";
    Form F;
    F.Id = Read16(Op + offsetof(EFI_IFR_FORM, FormId));
    F.Title = Read16(Op + offsetof(EFI_IFR_FORM, FormTitle));
    Set()->Forms.push_back(F);
    InForm = true;
    if (Scoped) Scopes.push_back({ScopeKind::Form, 0});
    return std::string();
  }

  std::string VarStoreOp(const uint8_t *Op, size_t Length, bool Scoped) {
    if (Length < sizeof(EFI_IFR_VARSTORE)) return "varstore opcode too short";
    // Outside a form set the varstore is skipped, but its scope is still recorded below so that
    // its END matches.
    if (Set() != nullptr) {
      VarStore V;
      V.Guid = ReadGuid(Op + offsetof(EFI_IFR_VARSTORE, Guid));
      V.Id = Read16(Op + offsetof(EFI_IFR_VARSTORE, VarStoreId));
      V.Size = Read16(Op + offsetof(EFI_IFR_VARSTORE, Size));
      V.Name = AsciiName(Op + sizeof(EFI_IFR_VARSTORE), Length - sizeof(EFI_IFR_VARSTORE));
      Set()->VarStores.push_back(V);
    }
    if (Scoped) Scopes.push_back({ScopeKind::Other, 0});
    return std::string();
  }

  std::string VarStoreEfiOp(const uint8_t *Op, size_t Length, bool Scoped) {
    if (Length < sizeof(EFI_IFR_VARSTORE_EFI)) return "EFI varstore opcode too short";
    if (Set() != nullptr) {
      VarStore V;
      V.Efi = true;
      V.Id = Read16(Op + offsetof(EFI_IFR_VARSTORE_EFI, VarStoreId));
      V.Guid = ReadGuid(Op + offsetof(EFI_IFR_VARSTORE_EFI, Guid));
      V.Attributes = Read32(Op + offsetof(EFI_IFR_VARSTORE_EFI, Attributes));
      V.Size = Read16(Op + offsetof(EFI_IFR_VARSTORE_EFI, Size));
      V.Name = AsciiName(Op + sizeof(EFI_IFR_VARSTORE_EFI), Length - sizeof(EFI_IFR_VARSTORE_EFI));
      Set()->VarStores.push_back(V);
    }
    if (Scoped) Scopes.push_back({ScopeKind::Other, 0});
    return std::string();
  }

  std::string ConditionOp(ConditionKind Kind, bool Scoped) {
    // Without a scope there would be no END to take the condition out of Active again.
    if (!Scoped) return "condition opcode without a scope";
    Scopes.push_back({ScopeKind::Condition, 0});
    StartExpression(Target::Condition, Kind, 0);
    return std::string();
  }

  std::string CheckOp(Target T, const uint8_t *Op, size_t Length, bool Scoped) {
    if (!Scoped) return "check opcode without a scope";
    if (Length < 4) return "check opcode too short";
    Scopes.push_back({ScopeKind::Check, 0});
    // Suppress is only a filler: FinishExpression reads PendingKind for Target::Condition alone.
    StartExpression(T, ConditionKind::Suppress, Read16(Op + 2));
    return std::string();
  }

  std::string OptionOp(const uint8_t *Op, size_t Length, bool Scoped) {
    // The value takes only as many bytes as its type needs, so the fixed part is checked first and
    // the value once its type is known.
    if (Length < offsetof(EFI_IFR_ONE_OF_OPTION, Value)) return "option opcode too short";
    Option O;
    O.Text = Read16(Op + offsetof(EFI_IFR_ONE_OF_OPTION, Option));
    O.Flags = Op[offsetof(EFI_IFR_ONE_OF_OPTION, Flags)];
    O.Type = Op[offsetof(EFI_IFR_ONE_OF_OPTION, Type)];
    size_t Size = TypeSize(O.Type);
    if (Size != 0 && Length < offsetof(EFI_IFR_ONE_OF_OPTION, Value) + Size) return "option value truncated";
    if (Size != 0) O.Value = ReadSized(Op + offsetof(EFI_IFR_ONE_OF_OPTION, Value), Size);
    // Copies every condition in force, including those around the question itself, not just those
    // around this option.
    O.Conditions = Active;
    Statement *Q = EnclosingQuestion();
    if (Q != nullptr) Q->Options.push_back(O);
    if (Scoped) Scopes.push_back({ScopeKind::Other, 0});
    return std::string();
  }

  std::string EndOp() {
    if (Scopes.empty()) return "END without an open scope";
    Scope Closed = Scopes.back();
    Scopes.pop_back();
    switch (Closed.Kind) {
      case ScopeKind::Condition:
        if (!Active.empty()) Active.pop_back();
        break;
      case ScopeKind::Form:
        InForm = false;
        break;
      case ScopeKind::FormSet:
        InFormSet = false;
        InForm = false;
        break;
      default:
        break;
    }
    return std::string();
  }

  static std::string QuestionHeader(Statement &S, const uint8_t *Op, size_t Length) {
    if (Length < sizeof(EFI_IFR_OP_HEADER) + sizeof(EFI_IFR_QUESTION_HEADER)) return "question opcode too short";
    const uint8_t *Q = Op + sizeof(EFI_IFR_OP_HEADER);
    S.IsQuestion = true;
    S.Prompt = Read16(Q + offsetof(EFI_IFR_QUESTION_HEADER, Header));
    S.Help = Read16(Q + offsetof(EFI_IFR_QUESTION_HEADER, Header) + 2);
    S.QuestionId = Read16(Q + offsetof(EFI_IFR_QUESTION_HEADER, QuestionId));
    S.VarStoreId = Read16(Q + offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId));
    S.VarOffset = Read16(Q + offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo));
    S.QuestionFlags = Q[offsetof(EFI_IFR_QUESTION_HEADER, Flags)];
    return std::string();
  }

  static std::string StatementFields(Statement &S, const uint8_t *Op, size_t Length) {
    std::string Error;
    // These three carry no question header, only prompt and help in bytes 2 to 5, so they return
    // before QuestionHeader can mark them as questions.
    switch (Op[0]) {
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP:
      case EFI_IFR_RESET_BUTTON_OP:
        if (Length < 6) return "statement opcode too short";
        S.Kind = Op[0] == EFI_IFR_SUBTITLE_OP ? StatementKind::Subtitle
                 : Op[0] == EFI_IFR_TEXT_OP   ? StatementKind::Text
                                              : StatementKind::Other;
        S.Prompt = Read16(Op + 2);
        S.Help = Read16(Op + 4);
        if (Op[0] == EFI_IFR_SUBTITLE_OP && Length >= sizeof(EFI_IFR_SUBTITLE)) S.Flags = Op[6];
        if (Op[0] == EFI_IFR_TEXT_OP && Length >= sizeof(EFI_IFR_TEXT)) S.TextTwo = Read16(Op + 6);
        return std::string();
      default:
        break;
    }
    Error = QuestionHeader(S, Op, Length);
    if (!Error.empty()) return Error;
    switch (Op[0]) {
      case EFI_IFR_CHECKBOX_OP:
        if (Length < sizeof(EFI_IFR_CHECKBOX)) return "checkbox opcode too short";
        S.Kind = StatementKind::Checkbox;
        S.Flags = Op[offsetof(EFI_IFR_CHECKBOX, Flags)];
        S.Width = 1;
        break;
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP: {
        if (Length < offsetof(EFI_IFR_NUMERIC, data)) return "numeric opcode too short";
        S.Kind = Op[0] == EFI_IFR_ONE_OF_OP ? StatementKind::OneOf : StatementKind::Numeric;
        S.Flags = Op[offsetof(EFI_IFR_NUMERIC, Flags)];
        // The size bits are an exponent: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes. Minimum, maximum
        // and step follow, each of that size, so a four-byte numeric needs 12 bytes of data.
        // One-of shares this layout.
        size_t Size = size_t(1) << (S.Flags & EFI_IFR_NUMERIC_SIZE);
        if (Length < offsetof(EFI_IFR_NUMERIC, data) + 3 * Size) return "numeric bounds truncated";
        const uint8_t *Data = Op + offsetof(EFI_IFR_NUMERIC, data);
        S.Width = uint16_t(Size);
        S.Minimum = ReadSized(Data, Size);
        S.Maximum = ReadSized(Data + Size, Size);
        S.Step = ReadSized(Data + 2 * Size, Size);
        break;
      }
      case EFI_IFR_STRING_OP:
        if (Length < sizeof(EFI_IFR_STRING)) return "string opcode too short";
        S.Kind = StatementKind::String;
        S.MinSize = Op[offsetof(EFI_IFR_STRING, MinSize)];
        S.MaxSize = Op[offsetof(EFI_IFR_STRING, MaxSize)];
        S.Flags = Op[offsetof(EFI_IFR_STRING, Flags)];
        // Leaves no room for a terminator: MaxSize 10 gives 20 bytes.
        S.Width = uint16_t(S.MaxSize * sizeof(CHAR16));
        break;
      case EFI_IFR_PASSWORD_OP:
        // MinSize and MaxSize are 16-bit here.
        if (Length < 17) return "password opcode too short";
        S.Kind = StatementKind::Password;
        // The opcode and question headers take 13 bytes, so the sizes sit at 13 and 15. Clipping
        // comes before narrowing: 300 becomes 255, where the cast alone would give 44.
        S.MinSize = uint8_t(std::min<uint16_t>(Read16(Op + 13), 255));
        S.MaxSize = uint8_t(std::min<uint16_t>(Read16(Op + 15), 255));
        S.Width = uint16_t(S.MaxSize * sizeof(CHAR16));
        break;
      case EFI_IFR_ACTION_OP:
        S.Kind = StatementKind::Action;
        // A shorter action opcode without this field is accepted; the same goes for a ref without
        // its form id.
        if (Length >= sizeof(EFI_IFR_ACTION)) S.QuestionConfig = Read16(Op + offsetof(EFI_IFR_ACTION, QuestionConfig));
        break;
      case EFI_IFR_REF_OP:
        S.Kind = StatementKind::Ref;
        if (Length >= sizeof(EFI_IFR_REF)) S.RefFormId = Read16(Op + offsetof(EFI_IFR_REF, FormId));
        break;
      default:
        S.Kind = StatementKind::Other;
        break;
    }
    return std::string();
  }

  std::string StatementOp(const uint8_t *Op, size_t Length, bool Scoped) {
    Statement S;
    S.OpCode = Op[0];
    std::string Error = StatementFields(S, Op, Length);
    if (!Error.empty()) return Error;
    // Copied, so the statement keeps its conditions after their scopes have closed.
    S.Conditions = Active;
    Form *F = CurrentForm();
    size_t Index = 0;
    if (F != nullptr) {
      F->Statements.push_back(S);
      Index = F->Statements.size() - 1;
    }
    // Without a form nothing was stored, so the scope must not be a Question with a statement
    // index.
    if (Scoped) Scopes.push_back({F != nullptr ? ScopeKind::Question : ScopeKind::Other, Index});
    return std::string();
  }

  std::vector<FormSet> &Sets;
  bool InFormSet = false;
  bool InForm = false;
  std::vector<Scope> Scopes;
  std::vector<Condition> Active;
  bool Collecting = false;
  // Counts scopes opened by operators inside the expression. They are kept out of Scopes, so EndOp
  // does not see their ENDs.
  size_t Depth = 0;
  Expression Pending;
  Target PendingTarget = Target::Ignored;
  ConditionKind PendingKind = ConditionKind::Suppress;
  EFI_STRING_ID PendingError = 0;
  // A plain pointer into the statement list. It holds because Opcode finishes the expression
  // before a handler can add another statement.
  Statement *PendingQuestion = nullptr;
};

}  // namespace

// Returns an empty string on success, otherwise the reason. Out is appended to, not cleared, and
// keeps the form sets read before an error. Scopes still open at the end of the package are not an
// error.
std::string ParseFormsPackage(const uint8_t *Package, size_t Length, std::vector<FormSet> &Out) {
  if (Package == nullptr || Length < sizeof(EFI_HII_PACKAGE_HEADER)) return "no forms package";
  Parser P(Out);
  return P.Run(Package, Length);
}

// Statements that are not questions are passed over, whatever their QuestionId holds. The first
// match in form order wins, and the pointer refers into Set, so it lasts only while the lists
// there are unchanged.
const Statement *FindQuestion(const FormSet &Set, EFI_QUESTION_ID QuestionId) {
  for (const Form &F : Set.Forms) {
    for (const Statement &S : F.Statements) {
      if (S.IsQuestion && S.QuestionId == QuestionId) return &S;
    }
  }
  return nullptr;
}

// With duplicate ids the first form wins; the result is null when none matches.
const Form *FindForm(const FormSet &Set, EFI_FORM_ID FormId) {
  for (const Form &F : Set.Forms) {
    if (F.Id == FormId) return &F;
  }
  return nullptr;
}

// Gives null when no varstore has this id, so the result must be tested before use.
const VarStore *FindVarStore(const FormSet &Set, EFI_VARSTORE_ID Id) {
  for (const VarStore &V : Set.VarStores) {
    if (V.Id == Id) return &V;
  }
  return nullptr;
}

}  // namespace Browser
}  // namespace Host
