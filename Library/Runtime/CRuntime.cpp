// The C runtime symbols of the freestanding AArch64 images: the string and memory functions
// and strtoul that the prebuilt libfdt calls, the stack-protector guard it was compiled
// against, and the memcpy/memset the compiler itself emits for large copies. The host build
// takes all of them from the C library and does not compile this file.
#include "Runtime/BaseMemory.h"
#include "Runtime/String.h"

extern "C" {

// A fixed guard (the images have no entropy source of their own). Its lowest byte, the first
// in memory, is zero so that an overrun by a string copy cannot reproduce it.
uintptr_t __stack_chk_guard = 0x5a0d9b27e4f1c300ull;

[[noreturn]] void __stack_chk_fail(void) { __builtin_trap(); }

void *memcpy(void *Destination, const void *Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  return CopyMem(Destination, Source, Length);
}

void *memset(void *Buffer, int Value, size_t Length) {
  return SetMem(Buffer, Length, (UINT8)Value);
}

int memcmp(const void *Left, const void *Right, size_t Length) {
  INTN Result = CompareMem(Left, Right, Length);
  return Result < 0 ? -1 : Result > 0 ? 1 : 0;
}

void *memchr(const void *Buffer, int Value, size_t Length) {
  return ScanMem8(Buffer, Length, (UINT8)Value);
}

size_t strlen(const char *String) { return AsciiStrLen(String); }

size_t strnlen(const char *String, size_t MaxLength) { return AsciiStrnLenS(String, MaxLength); }

char *strchr(const char *String, int Character) {
  for (;; ++String) {
    if (*String == (char)Character) return (char *)String;
    if (*String == 0) return nullptr;
  }
}

char *strrchr(const char *String, int Character) {
  const char *Last = nullptr;
  for (;; ++String) {
    if (*String == (char)Character) Last = String;
    if (*String == 0) return (char *)Last;
  }
}

// C semantics: leading white space, an optional sign, base 0 (prefix decides), 8, 10 or 16
// (with an optional 0x), saturation at ULONG_MAX; *End after the last digit used, or at String
// when there were none.
unsigned long strtoul(const char *String, char **End, int Base) {
  const char *P = String;
  while (*P == ' ' || (*P >= '\t' && *P <= '\r')) ++P;
  bool Negative = false;
  if (*P == '+' || *P == '-') Negative = *P++ == '-';
  auto Digit = [](char C) -> int {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'z') return C - 'a' + 10;
    if (C >= 'A' && C <= 'Z') return C - 'A' + 10;
    return 99;
  };
  if ((Base == 0 || Base == 16) && P[0] == '0' && (P[1] == 'x' || P[1] == 'X') &&
      Digit(P[2]) < 16) {
    P += 2;
    Base = 16;
  } else if (Base == 0) {
    Base = P[0] == '0' ? 8 : 10;
  }
  if (Base < 2 || Base > 36) {
    if (End != nullptr) *End = (char *)String;
    return 0;
  }
  const char *First = P;
  unsigned long Value = 0;
  bool Overflow = false;
  for (int D; (D = Digit(*P)) < Base; ++P) {
    if (Value > (~0ul - (unsigned long)D) / (unsigned long)Base) Overflow = true;
    if (!Overflow) Value = Value * (unsigned long)Base + (unsigned long)D;
  }
  if (End != nullptr) *End = (char *)(P == First ? String : P);
  if (Overflow) return ~0ul;
  return Negative ? (unsigned long)0 - Value : Value;
}

}  // extern "C"
