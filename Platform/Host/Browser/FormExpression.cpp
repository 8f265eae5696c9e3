// Evaluation of IFR expressions (postfix: operands first, then the operator).
#include "FormModel.h"

namespace Host {
namespace Browser {
namespace {

using Value = ExpressionValue;
using Type = ExpressionValue::Type;

// Evaluates one parsed expression on a stack of typed values. Evaluate feeds the opcodes in order
// to a Machine: constants and question values are pushed, operators pop their operands and push
// the outcome, and exactly one value must be left at the end. Two kinds of failure are kept apart.
// An unknown opcode or an empty stack stops the evaluation, while a missing question value, an
// operand of the wrong type or a division by zero pushes an undefined value for later operators to
// see.
uint16_t Read16(const std::vector<uint8_t> &Op, size_t At) {
  return At + 1 < Op.size() ? uint16_t(Op[At] | Op[At + 1] << 8) : 0;
}

// Little-endian: bytes 34 12 give 0x1234. Bytes missing from the end of a short opcode count as
// zero.
uint64_t ReadLe(const std::vector<uint8_t> &Op, size_t At, size_t Size) {
  uint64_t Result = 0;
  for (size_t Index = 0; Index < Size && At + Index < Op.size(); ++Index) {
    Result |= uint64_t(Op[At + Index]) << (8 * Index);
  }
  return Result;
}

Value Boolean(bool B) { return Value{Type::Boolean, B ? 1u : 0u}; }
Value Number(uint64_t N) { return Value{Type::Number, N}; }
Value Undefined() { return Value{}; }

class Machine {
 public:
  // The lookup is kept by reference, so it must outlive the machine; Evaluate uses both within one
  // call.
  explicit Machine(const std::function<bool(EFI_QUESTION_ID, uint64_t *)> &Lookup) : Question(Lookup) {}

  // FALSE when the expression cannot be evaluated (the result is then undefined).
  bool Step(const std::vector<uint8_t> &Op) {
    // Op must not be empty, which Evaluate checks. Operands begin at byte 2, after the opcode and
    // length bytes.
    switch (Op[0]) {
      case EFI_IFR_TRUE_OP: return Push(Boolean(true));
      case EFI_IFR_FALSE_OP: return Push(Boolean(false));
      case EFI_IFR_ZERO_OP: return Push(Number(0));
      case EFI_IFR_ONE_OP: return Push(Number(1));
      case EFI_IFR_ONES_OP: return Push(Number(~uint64_t(0)));
      case EFI_IFR_UNDEFINED_OP: return Push(Undefined());
      case EFI_IFR_UINT8_OP: return Push(Number(ReadLe(Op, 2, 1)));
      case EFI_IFR_UINT16_OP: return Push(Number(ReadLe(Op, 2, 2)));
      case EFI_IFR_UINT32_OP: return Push(Number(ReadLe(Op, 2, 4)));
      case EFI_IFR_UINT64_OP: return Push(Number(ReadLe(Op, 2, 8)));
      case EFI_IFR_EQ_ID_VAL_OP: return EqualsValue(Read16(Op, 2), Read16(Op, 4));
      case EFI_IFR_EQ_ID_ID_OP: return EqualsQuestion(Read16(Op, 2), Read16(Op, 4));
      case EFI_IFR_QUESTION_REF1_OP: return PushQuestion(Read16(Op, 2));
      // Only a boolean can be negated: the number 0 gives undefined unless a to-boolean opcode
      // comes first.
      case EFI_IFR_NOT_OP: return Unary([](Value A) { return A.Kind == Type::Boolean ? Boolean(A.Value == 0) : Undefined(); });
      case EFI_IFR_TO_BOOLEAN_OP: return Unary([](Value A) { return A.Kind == Type::Undefined ? A : Boolean(A.Value != 0); });
      case EFI_IFR_TO_UINT_OP: return Unary([](Value A) { return A.Kind == Type::Undefined ? A : Number(A.Value); });
      case EFI_IFR_BITWISE_NOT_OP: return Unary([](Value A) { return A.Kind == Type::Number ? Number(~A.Value) : Undefined(); });
      case EFI_IFR_AND_OP: return Logical([](bool A, bool B) { return A && B; });
      case EFI_IFR_OR_OP: return Logical([](bool A, bool B) { return A || B; });
      case EFI_IFR_EQUAL_OP: return Compare([](uint64_t A, uint64_t B) { return A == B; });
      case EFI_IFR_NOT_EQUAL_OP: return Compare([](uint64_t A, uint64_t B) { return A != B; });
      case EFI_IFR_GREATER_THAN_OP: return Compare([](uint64_t A, uint64_t B) { return A > B; });
      case EFI_IFR_GREATER_EQUAL_OP: return Compare([](uint64_t A, uint64_t B) { return A >= B; });
      case EFI_IFR_LESS_THAN_OP: return Compare([](uint64_t A, uint64_t B) { return A < B; });
      case EFI_IFR_LESS_EQUAL_OP: return Compare([](uint64_t A, uint64_t B) { return A <= B; });
      case EFI_IFR_BITWISE_AND_OP: return Arithmetic([](uint64_t A, uint64_t B, uint64_t *R) { *R = A & B; return true; });
      case EFI_IFR_BITWISE_OR_OP: return Arithmetic([](uint64_t A, uint64_t B, uint64_t *R) { *R = A | B; return true; });
      case EFI_IFR_ADD_OP: return Arithmetic([](uint64_t A, uint64_t B, uint64_t *R) { *R = A + B; return true; });
      case EFI_IFR_SUBTRACT_OP: return Arithmetic([](uint64_t A, uint64_t B, uint64_t *R) { *R = A - B; return true; });
      case EFI_IFR_MULTIPLY_OP: return Arithmetic([](uint64_t A, uint64_t B, uint64_t *R) { *R = A * B; return true; });
      // The comma stores the quotient and then yields true. A zero divisor yields false before the
      // division runs, and Arithmetic turns that into undefined.
      case EFI_IFR_DIVIDE_OP: return Arithmetic([](uint64_t A, uint64_t B, uint64_t *R) { return B != 0 && (*R = A / B, true); });
      case EFI_IFR_MODULO_OP: return Arithmetic([](uint64_t A, uint64_t B, uint64_t *R) { return B != 0 && (*R = A % B, true); });
      default: return false;
    }
  }

  // Two constants without an operator leave two values and give undefined, as does an expression
  // with no opcodes.
  Value Result() const { return Stack.size() == 1 ? Stack.back() : Undefined(); }

 private:
  bool Push(Value V) {
    Stack.push_back(V);
    return true;
  }

  bool Pop(Value *V) {
    if (Stack.empty()) return false;
    *V = Stack.back();
    Stack.pop_back();
    return true;
  }

  bool PushQuestion(EFI_QUESTION_ID Id) {
    uint64_t N = 0;
    return Push(Question(Id, &N) ? Number(N) : Undefined());
  }

  bool EqualsValue(EFI_QUESTION_ID Id, uint16_t Expected) {
    uint64_t N = 0;
    return Push(Question(Id, &N) ? Boolean(N == Expected) : Undefined());
  }

  bool EqualsQuestion(EFI_QUESTION_ID First, EFI_QUESTION_ID Second) {
    uint64_t A = 0, B = 0;
    // The second question is not looked up when the first has no value.
    return Push(Question(First, &A) && Question(Second, &B) ? Boolean(A == B) : Undefined());
  }

  template <typename F>
  bool Unary(F Apply) {
    Value A;
    return Pop(&A) && Push(Apply(A));
  }

  template <typename F>
  bool Logical(F Apply) {
    Value B, A;
    if (!Pop(&B) || !Pop(&A)) return false;
    // One side cannot decide the result alone: false AND undefined is undefined, not false.
    if (A.Kind != Type::Boolean || B.Kind != Type::Boolean) return Push(Undefined());
    return Push(Boolean(Apply(A.Value != 0, B.Value != 0)));
  }

  template <typename F>
  bool Compare(F Apply) {
    Value B, A;
    if (!Pop(&B) || !Pop(&A)) return false;
    // The kinds may differ here: booleans are held as 0 or 1, so true equals the number 1.
    // Ordering is unsigned.
    if (A.Kind == Type::Undefined || B.Kind == Type::Undefined) return Push(Undefined());
    return Push(Boolean(Apply(A.Value, B.Value)));
  }

  template <typename F>
  bool Arithmetic(F Apply) {
    Value B, A;
    // The right operand was pushed last, so it comes off first: for 7, 2, subtract, B is 2 and A
    // is 7, giving 5.
    if (!Pop(&B) || !Pop(&A)) return false;
    uint64_t R = 0;
    if (A.Kind != Type::Number || B.Kind != Type::Number || !Apply(A.Value, B.Value, &R)) {
      return Push(Undefined());
    }
    // Sums, differences and products wrap at 64 bits, so 0 - 1 gives all ones.
    return Push(Number(R));
  }

  const std::function<bool(EFI_QUESTION_ID, uint64_t *)> &Question;
  std::vector<Value> Stack;
};

}  // namespace

ExpressionValue Evaluate(const Expression &Expr,
                         const std::function<bool(EFI_QUESTION_ID, uint64_t *)> &QuestionValue) {
  Machine M(QuestionValue);
  // The parser leaves out the END opcodes that close scopes inside an expression, so Step needs no
  // case for them.
  for (const std::vector<uint8_t> &Op : Expr.Ops) {
    if (Op.empty() || !M.Step(Op)) return Undefined();
  }
  return M.Result();
}

// Undefined counts as not true. A number needs no conversion: 5 is true, 0 is not.
bool IsTrue(const ExpressionValue &Value) {
  return Value.Kind != Type::Undefined && Value.Value != 0;
}

}  // namespace Browser
}  // namespace Host
