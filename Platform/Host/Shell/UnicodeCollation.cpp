// EFI_UNICODE_COLLATION_PROTOCOL for the host platform: case folding of ASCII and Latin-1
// letters, wildcard matching and FAT 8.3 character conversion.
#include <cstring>

#include "HostShell.h"
#include "Platform/Host/Core/HostPlatform.h"
#include "Protocol/UnicodeCollation.h"

namespace Host {
namespace {

// Implements the Unicode collation protocol's callbacks as stateless functions over
// null-terminated CHAR16 strings and installs them through one static table. Comparison, wildcard
// matching and case conversion share two folding helpers that shift a letter by 32, so 0xE9
// becomes 0xC9. The signs 0xD7 and 0xF7 lie inside the letter ranges but are no letters, so they
// are left out. InstallUnicodeCollation needs a current platform, whose boot services receive the
// table's address.
char16_t ToUpper(char16_t C) {
  if ((C >= u'a' && C <= u'z') || (C >= 0xE0 && C <= 0xFE && C != 0xF7)) return char16_t(C - 32);
  return C;
}

char16_t ToLower(char16_t C) {
  if ((C >= u'A' && C <= u'Z') || (C >= 0xC0 && C <= 0xDE && C != 0xD7)) return char16_t(C + 32);
  return C;
}

INTN EFIAPI StriColl(EFI_UNICODE_COLLATION_PROTOCOL *, const CHAR16 *S1, const CHAR16 *S2) {
  for (;; ++S1, ++S2) {
    char16_t A = ToUpper(*S1);
    char16_t B = ToUpper(*S2);
    // Equal characters continue until the shared terminator, which returns 0. A shorter string
    // sorts first: "ab" against "ABC" gives 0 - 0x43 = -67.
    if (A != B || A == 0) return INTN(A) - INTN(B);
  }
}

// '*' any run, '?' any one character, "[abc]" / "[a-z]" a set; case ignored.
bool Match(const CHAR16 *String, const CHAR16 *Pattern, int Depth) {
  // Each '*' costs one recursion level, so the cap bounds the stack; a pattern that needs more
  // than 64 levels counts as no match.
  if (Depth > 64) return false;
  for (; *Pattern != 0; ++Pattern) {
    switch (*Pattern) {
      case u'*':
        for (const CHAR16 *S = String;; ++S) {
          if (Match(S, Pattern + 1, Depth + 1)) return true;
          if (*S == 0) return false;
        }
      case u'?':
        if (*String == 0) return false;
        ++String;
        break;
      case u'[': {
        if (*String == 0) return false;
        const char16_t C = ToUpper(*String);
        bool Hit = false;
        const CHAR16 *P = Pattern + 1;
        for (; *P != 0 && *P != u']'; ++P) {
          // A '-' makes a range only with a bound on both sides, so "[a-]" matches 'a' or '-'.
          if (P[1] == u'-' && P[2] != 0 && P[2] != u']') {
            Hit = Hit || (C >= ToUpper(P[0]) && C <= ToUpper(P[2]));
            P += 2;
          } else {
            Hit = Hit || C == ToUpper(*P);
          }
        }
        if (!Hit || *P == 0) return false;
        Pattern = P;
        ++String;
        break;
      }
      default:
        if (ToUpper(*String) != ToUpper(*Pattern)) return false;
        ++String;
    }
  }
  return *String == 0;
}

BOOLEAN EFIAPI MetaiMatch(EFI_UNICODE_COLLATION_PROTOCOL *, const CHAR16 *String,
                          const CHAR16 *Pattern) {
  return Match(String, Pattern, 0) ? TRUE : FALSE;
}

VOID EFIAPI StrLwr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; *Str != 0; ++Str) *Str = ToLower(*Str);
}

VOID EFIAPI StrUpr(EFI_UNICODE_COLLATION_PROTOCOL *, CHAR16 *Str) {
  for (; *Str != 0; ++Str) *Str = ToUpper(*Str);
}

VOID EFIAPI FatToStr(EFI_UNICODE_COLLATION_PROTOCOL *, UINTN FatSize, const CHAR8 *Fat,
                     CHAR16 *String) {
  // String needs room for FatSize + 1 characters, since the terminator follows even a full name.
  UINTN I = 0;
  for (; I < FatSize && Fat[I] != 0; ++I) String[I] = char16_t(uint8_t(Fat[I]));
  String[I] = 0;
}

bool FatCharacter(char16_t C) {
  // The range test comes first because strchr narrows its argument to char, which would make 0x122
  // look like 0x22, the double quote.
  return C < 0x80 && C > 0x20 && std::strchr("\"*+,/:;<=>?[\\]|", int(C)) == nullptr;
}

BOOLEAN EFIAPI StrToFat(EFI_UNICODE_COLLATION_PROTOCOL *, const CHAR16 *String, UINTN FatSize,
                        CHAR8 *Fat) {
  BOOLEAN Substituted = FALSE;
  UINTN I = 0;
  for (; *String != 0 && I < FatSize; ++String) {
    // Dots and spaces take no output slot: "a+b.c" becomes "A_BC" and returns TRUE for the
    // replaced '+'. Output stops at FatSize and gets no terminator.
    if (*String == u'.' || *String == u' ') continue;
    char16_t C = ToUpper(*String);
    if (!FatCharacter(C)) {
      C = u'_';
      Substituted = TRUE;
    }
    Fat[I++] = CHAR8(C);
  }
  return Substituted;
}

EFI_UNICODE_COLLATION_PROTOCOL gCollation = {StriColl, MetaiMatch, StrLwr, StrUpr,
                                             FatToStr, StrToFat,   "en"};

}  // namespace

EFI_HANDLE InstallUnicodeCollation() {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Platform::Current()->BootServices()->InstallProtocolInterface(
      &Handle, &gEfiUnicodeCollation2ProtocolGuid, EFI_NATIVE_INTERFACE, &gCollation);
  return EFI_ERROR(Status) ? nullptr : Handle;
}

}  // namespace Host
