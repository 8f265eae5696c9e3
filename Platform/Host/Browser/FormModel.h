// The setup browser's picture of a form set: what a forms package (IFR, UEFI HII) declares,
// parsed into form sets, forms, statements, varstores and condition expressions. Host C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Uefi/Uefi.h"
#include "Uefi/UefiInternalFormRepresentation.h"

namespace Host {
namespace Browser {

// An IFR expression in the order the opcodes appear (postfix); each entry is one opcode's
// bytes, header included. The END opcodes that close scopes opened inside the expression are
// not kept.
struct Expression {
  std::vector<std::vector<uint8_t>> Ops;
};

enum class ConditionKind { Suppress, GrayOut, Disable };

// A suppress-if, gray-out-if or disable-if scope enclosing a statement or an option.
struct Condition {
  ConditionKind Kind;
  size_t ExpressionIndex;  // into FormSet::Expressions
};

// An inconsistent-if or no-submit-if check of a question: when the expression is true, the
// value is refused (inconsistent-if, on change) or the form may not be saved (no-submit-if).
struct Check {
  size_t ExpressionIndex;
  EFI_STRING_ID Error;
};

struct Option {
  EFI_STRING_ID Text = 0;
  uint8_t Flags = 0;
  uint8_t Type = 0;
  uint64_t Value = 0;
  std::vector<Condition> Conditions;
};

enum class StatementKind { Subtitle, Text, Checkbox, OneOf, Numeric, String, Password, Action, Ref, Other };

struct Statement {
  StatementKind Kind = StatementKind::Other;
  uint8_t OpCode = 0;
  EFI_STRING_ID Prompt = 0;
  EFI_STRING_ID Help = 0;
  EFI_STRING_ID TextTwo = 0;          // EFI_IFR_TEXT
  bool IsQuestion = false;
  EFI_QUESTION_ID QuestionId = 0;
  EFI_VARSTORE_ID VarStoreId = 0;
  uint16_t VarOffset = 0;
  uint8_t QuestionFlags = 0;
  uint8_t Flags = 0;                  // the opcode's own flags byte
  uint16_t Width = 0;                 // bytes the value takes in its storage
  uint64_t Minimum = 0, Maximum = 0, Step = 0;  // numeric
  uint8_t MinSize = 0, MaxSize = 0;   // string and password, in characters
  EFI_STRING_ID QuestionConfig = 0;   // action
  EFI_FORM_ID RefFormId = 0;          // ref
  std::vector<Option> Options;        // one-of
  std::vector<Condition> Conditions;
  std::vector<Check> InconsistentIf;
  std::vector<Check> NoSubmitIf;
};

struct Form {
  EFI_FORM_ID Id = 0;
  EFI_STRING_ID Title = 0;
  std::vector<Statement> Statements;
};

struct VarStore {
  EFI_VARSTORE_ID Id = 0;
  EFI_GUID Guid = {};
  std::u16string Name;
  uint16_t Size = 0;
  bool Efi = false;          // EFI_IFR_VARSTORE_EFI: kept in a UEFI variable
  uint32_t Attributes = 0;   // of the variable
};

struct FormSet {
  EFI_GUID Guid = {};
  EFI_STRING_ID Title = 0;
  EFI_STRING_ID Help = 0;
  std::vector<EFI_GUID> ClassGuids;
  std::vector<VarStore> VarStores;
  std::vector<Form> Forms;
  std::vector<Expression> Expressions;
};

// Parses the forms package at Package (Length bytes, its 4-byte header included) and appends
// its form sets to Out. Returns an empty string, or what was wrong with the package (the form
// sets parsed before the fault are kept).
std::string ParseFormsPackage(const uint8_t *Package, size_t Length, std::vector<FormSet> &Out);

// The statement with QuestionId in any form of Set, or null.
const Statement *FindQuestion(const FormSet &Set, EFI_QUESTION_ID QuestionId);
const Form *FindForm(const FormSet &Set, EFI_FORM_ID FormId);
const VarStore *FindVarStore(const FormSet &Set, EFI_VARSTORE_ID Id);

// The value of an expression: undefined (an unknown opcode, a question without a numeric
// value, a stack fault), a boolean or an unsigned number.
struct ExpressionValue {
  enum class Type { Undefined, Boolean, Number } Kind = Type::Undefined;
  uint64_t Value = 0;
};

// Evaluates Expr; QuestionValue(QuestionId, &Value) gives a question's current numeric value
// (FALSE when it has none). Supports the constants (TRUE, FALSE, ZERO, ONE, ONES, UINT8..64,
// UNDEFINED), EQ_ID_VAL, EQ_ID_ID, QUESTION_REF1, AND, OR, NOT, the comparisons, the bitwise
// and arithmetic operators, TO_BOOLEAN and TO_UINT.
ExpressionValue Evaluate(const Expression &Expr,
                         const std::function<bool(EFI_QUESTION_ID, uint64_t *)> &QuestionValue);

// TRUE when a condition's expression is a true boolean or a non-zero number.
bool IsTrue(const ExpressionValue &Value);

}  // namespace Browser
}  // namespace Host
