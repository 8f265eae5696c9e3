// Formatted printing into caller buffers, onto the console and onto the debug output.
//
// Format: %[flags][width][.precision][l|ll|L]conversion
//   flags      '-' left-justify, '0' pad with zeros, '+' sign always, ' ' space for a plus sign
//   width      decimal digits or '*' (an int argument; negative means left-justify)
//   precision  '.' then digits or '*': the maximum characters of a string, the minimum digits
//              of a number
//   l, ll, L   the number argument is 64-bit (UINT64/INT64); without it, 32-bit (int/unsigned)
// Conversions:
//   %a  CHAR8 string            %s  CHAR16 string       (null prints "<null string>")
//   %c  character (int argument, a CHAR16 code unit)
//   %d  signed decimal (%i the same)   %u  unsigned decimal   %x  hex lower   %X  hex upper
//   %p  pointer, 16 upper-case hex digits
//   %g  EFI_GUID pointer, lower-case 8-4-4-4-12 (null prints "<null guid>")
//   %r  EFI_STATUS by name (see StatusName); a status without a name prints as "%08X" of it
//       (eight upper-case hex digits of its low 32 bits, as %X is a 32-bit conversion)
//   %%  a percent sign
// Any other conversion character is printed as written, with its '%'.
// The buffer forms write at most the buffer's capacity including the NUL, always
// NUL-terminate (when the capacity is at least one character) and return the number of
// characters stored without the NUL; output beyond the buffer is dropped.
#pragma once

#include "Runtime/Base.h"

// Unicode output into Buffer (BufferSize in bytes) from a UTF-16 format.
UINTN UnicodeSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString, ...);
UINTN UnicodeVSPrint(CHAR16 *StartOfBuffer, UINTN BufferSize, const CHAR16 *FormatString,
                     va_list Marker);
// Unicode output into Buffer (BufferSize in bytes) from an ASCII format.
UINTN UnicodeSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                               const CHAR8 *FormatString, ...);
UINTN UnicodeVSPrintAsciiFormat(CHAR16 *StartOfBuffer, UINTN BufferSize,
                                const CHAR8 *FormatString, va_list Marker);
// ASCII output into Buffer (BufferSize in bytes = characters) from an ASCII format. UTF-16
// text (%s, %c) is cut to eight bits per character.
UINTN AsciiSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...);
UINTN AsciiVSPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString,
                   va_list Marker);
// ASCII output into Buffer from a UTF-16 format.
UINTN AsciiSPrintUnicodeFormat(CHAR8 *StartOfBuffer, UINTN BufferSize,
                               const CHAR16 *FormatString, ...);

// A new pool string: the text of String (may be null) followed by the formatted text. The
// caller releases the result with FreePool; String stays the caller's. Null when out of pool.
CHAR16 *CatSPrint(const CHAR16 *String, const CHAR16 *FormatString, ...);
CHAR16 *CatVSPrint(const CHAR16 *String, const CHAR16 *FormatString, va_list Marker);

// Console output through gST->ConOut, any length (written in chunks). Returns the number of
// characters produced; 0 when there is no console.
UINTN Print(const CHAR16 *FormatString, ...);
UINTN AsciiPrint(const CHAR8 *FormatString, ...);

// Name of a status as printed by %r ("Success", "Invalid Parameter", ...), or null when the
// status has no name (then %r prints "%08X" of it).
const CHAR8 *StatusName(EFI_STATUS Status);

// ---- Debug output --------------------------------------------------------------------------
#define DEBUG_ERROR 0x80000000u
#define DEBUG_WARN 0x00000002u
#define DEBUG_INFO 0x00000040u
#define DEBUG_VERBOSE 0x00400000u

// Compile-time switch of DEBUG(); off in the standard build.
#ifndef FW_DEBUG_OUTPUT
#define FW_DEBUG_OUTPUT 0
#endif

// Formats an ASCII message and writes it to gST->StdErr (nothing without a system table).
// Every level is written; the level is kept for the record. Used by DEBUG() when it is on.
VOID DebugPrint(UINTN ErrorLevel, const CHAR8 *FormatString, ...);

// DEBUG((Level, "format", ...)). When off, the call is compiled but never executed, so the
// arguments still type-check and count as used.
#if FW_DEBUG_OUTPUT
#define DEBUG(Expression) DebugPrint Expression
#else
#define DEBUG(Expression) \
  do {                    \
    if (0) {              \
      DebugPrint Expression; \
    }                     \
  } while (0)
#endif
