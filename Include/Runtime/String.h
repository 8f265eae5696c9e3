// UTF-16 and ASCII string routines. Nothing here allocates; every buffer belongs to the caller.
//
// The safe copies (*S) take the destination's capacity in characters including the NUL
// (DestMax) and return:
//   EFI_SUCCESS            the whole result and its NUL fit;
//   EFI_INVALID_PARAMETER  Destination or Source null, DestMax 0, or the source overlaps the
//                          part of the destination that would be written (nothing is written);
//   EFI_BUFFER_TOO_SMALL   the result does not fit (nothing is written).
// On an error Destination is left unchanged; they never write past Destination[DestMax - 1].
#pragma once

#include "Runtime/Base.h"

// ---- UTF-16 --------------------------------------------------------------------------------
// Characters before the NUL. A null String has length 0.
UINTN StrLen(const CHAR16 *String);
// Bytes including the NUL (0 for null).
UINTN StrSize(const CHAR16 *String);
// Characters before the NUL, counting at most MaxSize (0 for null).
UINTN StrnLenS(const CHAR16 *String, UINTN MaxSize);
// Code-unit comparison: <0, 0, >0.
INTN StrCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
// Compares at most Length characters.
INTN StrnCmp(const CHAR16 *FirstString, const CHAR16 *SecondString, UINTN Length);
// Comparison after folding a-z to A-Z.
INTN StriCmp(const CHAR16 *FirstString, const CHAR16 *SecondString);
// Safe copies; see the top of this file.
EFI_STATUS StrCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
// Copies at most Length characters of Source (then a NUL).
EFI_STATUS StrnCpyS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source, UINTN Length);
// Appends Source to the string in Destination. Also EFI_BAD_BUFFER_SIZE when Destination holds
// no NUL within DestMax.
EFI_STATUS StrCatS(CHAR16 *Destination, UINTN DestMax, const CHAR16 *Source);
// First occurrence of SearchString in String (String itself for an empty SearchString), or
// null. The result points into String.
CHAR16 *StrStr(const CHAR16 *String, const CHAR16 *SearchString);
// Folds a-z to A-Z; every other character is returned unchanged.
CHAR16 CharToUpper(CHAR16 Char);

// Number parsing. Leading spaces and tabs are skipped; decimal takes [0-9]+, hex takes an
// optional "0x"/"0X" and [0-9a-fA-F]+. No digits gives 0 with EndPointer at String.
//   EFI_SUCCESS            *Data holds the value, *EndPointer (when given) the first unused char;
//   EFI_INVALID_PARAMETER  String or Data null;
//   EFI_UNSUPPORTED        the value does not fit a UINTN (*Data = MAX_UINTN).
EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data);
EFI_STATUS StrDecimalToUintnS(const CHAR16 *String, decltype(nullptr), UINTN *Data);
EFI_STATUS StrHexToUintnS(const CHAR16 *String, CHAR16 **EndPointer, UINTN *Data);
EFI_STATUS StrHexToUintnS(const CHAR16 *String, const CHAR16 **EndPointer, UINTN *Data);
EFI_STATUS StrHexToUintnS(const CHAR16 *String, decltype(nullptr), UINTN *Data);
// The same without a status: 0 for null or no digits, MAX_UINTN on overflow.
UINTN StrDecimalToUintn(const CHAR16 *String);
UINTN StrHexToUintn(const CHAR16 *String);

// ---- ASCII ---------------------------------------------------------------------------------
UINTN AsciiStrLen(const CHAR8 *String);
UINTN AsciiStrSize(const CHAR8 *String);
UINTN AsciiStrnLenS(const CHAR8 *String, UINTN MaxSize);
// Comparisons of unsigned bytes: <0, 0, >0.
INTN AsciiStrCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
INTN AsciiStrnCmp(const CHAR8 *FirstString, const CHAR8 *SecondString, UINTN Length);
INTN AsciiStriCmp(const CHAR8 *FirstString, const CHAR8 *SecondString);
EFI_STATUS AsciiStrCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
EFI_STATUS AsciiStrnCpyS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source, UINTN Length);
EFI_STATUS AsciiStrCatS(CHAR8 *Destination, UINTN DestMax, const CHAR8 *Source);
CHAR8 *AsciiStrStr(const CHAR8 *String, const CHAR8 *SearchString);
CHAR8 AsciiCharToUpper(CHAR8 Char);
EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data);
EFI_STATUS AsciiStrDecimalToUintnS(const CHAR8 *String, decltype(nullptr), UINTN *Data);
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, CHAR8 **EndPointer, UINTN *Data);
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, const CHAR8 **EndPointer, UINTN *Data);
EFI_STATUS AsciiStrHexToUintnS(const CHAR8 *String, decltype(nullptr), UINTN *Data);
UINTN AsciiStrDecimalToUintn(const CHAR8 *String);
UINTN AsciiStrHexToUintn(const CHAR8 *String);

// ---- Conversions ---------------------------------------------------------------------------
// Copies Source into Destination (capacity DestMax characters incl. NUL), each UTF-16 code unit
// cut to its low eight bits. Statuses as the safe copies.
EFI_STATUS UnicodeStrToAsciiStrS(const CHAR16 *Source, CHAR8 *Destination, UINTN DestMax);
// Copies Source into Destination (capacity DestMax characters incl. NUL), each byte widened.
EFI_STATUS AsciiStrToUnicodeStrS(const CHAR8 *Source, CHAR16 *Destination, UINTN DestMax);
