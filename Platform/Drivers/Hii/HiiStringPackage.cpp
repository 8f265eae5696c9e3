// String package blocks (UEFI HII string information): decoding, lookup by id and rewriting.
#include "HiiStringPackage.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"

namespace {

// The language tag starts right after the fixed header fields, so this is both the size of the
// fixed part and the offset of the tag.
constexpr UINTN StringHeaderFixedSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
constexpr UINTN FontIdOffset = offsetof(EFI_HII_SIBT_FONT_BLOCK, FontId);

// One decoded block. Texts points at the first text of a string block.
struct STRING_BLOCK {
  const UINT8 *Start;
  // Distance from Start to the next block, which every walk adds to its cursor.
  UINTN Size;
  UINT8 Type;
  // How many consecutive string ids the block uses up. It stays 0 for the end and extension
  // blocks, which therefore don't shift the numbering of the strings after them.
  UINTN IdCount;
  const UINT8 *Texts;
  // Stays 0 for skip, duplicate and extension blocks, which hold no text of their own.
  UINTN TextCount;
  BOOLEAN Ucs2;
  BOOLEAN HasFont;
  UINT8 FontId;
  BOOLEAN Skip;
  EFI_STRING_ID DuplicateOf;
};

// Bytes of the NUL-terminated text at Cursor, terminator included; 0 when it is not terminated
// before Limit.
UINTN TextBytes(const UINT8 *Cursor, const UINT8 *Limit, BOOLEAN Ucs2) {
  // Steps in whole 16-bit units, so the zero high byte of a character such as 41 00 isn't taken
  // for the terminator. A terminated text is at least one byte long, which leaves 0 free to mean
  // failure.
  if (Ucs2) {
    for (const UINT8 *P = Cursor; P + 1 < Limit; P += 2) {
      if (P[0] == 0 && P[1] == 0) return (UINTN)(P + 2 - Cursor);
    }
    return 0;
  }
  for (const UINT8 *P = Cursor; P < Limit; ++P) {
    if (*P == 0) return (UINTN)(P + 1 - Cursor);
  }
  return 0;
}

// Fills the text part of a string block whose texts start HeaderSize bytes in.
BOOLEAN DecodeTexts(STRING_BLOCK *B, const UINT8 *Limit, UINTN HeaderSize, UINTN Count) {
  // Checked before Texts is set, so the scan below never starts beyond Limit. A Count of 0 is
  // accepted and gives a block of just its header.
  if ((UINTN)(Limit - B->Start) < HeaderSize) return FALSE;
  B->Texts = B->Start + HeaderSize;
  B->TextCount = Count;
  B->IdCount = Count;
  const UINT8 *Cursor = B->Texts;
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINTN Bytes = TextBytes(Cursor, Limit, B->Ucs2);
    if (Bytes == 0) return FALSE;
    Cursor += Bytes;
  }
  // Texts have no stored lengths, so the block's size is known only after walking to the end of
  // the last one.
  B->Size = (UINTN)(Cursor - B->Start);
  return TRUE;
}

// Decodes the block at Cursor. FALSE when it does not fit before Limit or its type is unknown.
BOOLEAN DecodeBlock(const UINT8 *Cursor, const UINT8 *Limit, STRING_BLOCK *B) {
  if (Cursor >= Limit) return FALSE;
  // Each case below sets only the fields it needs and relies on the others being zero or FALSE.
  ZeroMem(B, sizeof(*B));
  B->Start = Cursor;
  B->Type = *Cursor;
  UINTN Avail = (UINTN)(Limit - Cursor);
  switch (B->Type) {
    case EFI_HII_SIBT_END:
      B->Size = 1;
      return TRUE;
    case EFI_HII_SIBT_STRING_SCSU:
    case EFI_HII_SIBT_STRING_UCS2:
      B->Ucs2 = B->Type == EFI_HII_SIBT_STRING_UCS2;
      return DecodeTexts(B, Limit, 1, 1);
    case EFI_HII_SIBT_STRING_SCSU_FONT:
    case EFI_HII_SIBT_STRING_UCS2_FONT:
      // Each case checks Avail before reading the font id, count or length behind the type byte.
      if (Avail < 2) return FALSE;
      B->Ucs2 = B->Type == EFI_HII_SIBT_STRING_UCS2_FONT;
      B->HasFont = TRUE;
      B->FontId = Cursor[1];
      return DecodeTexts(B, Limit, 2, 1);
    case EFI_HII_SIBT_STRINGS_SCSU:
    case EFI_HII_SIBT_STRINGS_UCS2:
      if (Avail < 3) return FALSE;
      B->Ucs2 = B->Type == EFI_HII_SIBT_STRINGS_UCS2;
      return DecodeTexts(B, Limit, 3, ReadUnaligned16(Cursor + 1));
    case EFI_HII_SIBT_STRINGS_SCSU_FONT:
    case EFI_HII_SIBT_STRINGS_UCS2_FONT:
      if (Avail < 4) return FALSE;
      B->Ucs2 = B->Type == EFI_HII_SIBT_STRINGS_UCS2_FONT;
      B->HasFont = TRUE;
      B->FontId = Cursor[1];
      return DecodeTexts(B, Limit, 4, ReadUnaligned16(Cursor + 2));
    case EFI_HII_SIBT_DUPLICATE:
      B->Size = sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK);
      if (Avail < B->Size) return FALSE;
      B->IdCount = 1;
      B->DuplicateOf = ReadUnaligned16(Cursor + 1);
      return TRUE;
    case EFI_HII_SIBT_SKIP2:
      // A skip block reserves ids that have no text in this package, which keeps later strings at
      // their numbers.
      B->Size = sizeof(EFI_HII_SIBT_SKIP2_BLOCK);
      if (Avail < B->Size) return FALSE;
      B->Skip = TRUE;
      B->IdCount = ReadUnaligned16(Cursor + 1);
      return TRUE;
    case EFI_HII_SIBT_SKIP1:
      B->Size = sizeof(EFI_HII_SIBT_SKIP1_BLOCK);
      if (Avail < B->Size) return FALSE;
      B->Skip = TRUE;
      B->IdCount = Cursor[1];
      return TRUE;
    case EFI_HII_SIBT_EXT1:
      if (Avail < sizeof(EFI_HII_SIBT_EXT1_BLOCK)) return FALSE;
      B->Size = Cursor[2];
      // The stored length counts the block's own header. Refusing anything smaller also rules out
      // a size of 0, which would keep a walk on the same block forever.
      return B->Size >= sizeof(EFI_HII_SIBT_EXT1_BLOCK) && B->Size <= Avail;
    case EFI_HII_SIBT_EXT2:
      if (Avail < sizeof(EFI_HII_SIBT_EXT2_BLOCK)) return FALSE;
      B->Size = ReadUnaligned16(Cursor + 2);
      return B->Size >= sizeof(EFI_HII_SIBT_EXT2_BLOCK) && B->Size <= Avail;
    case EFI_HII_SIBT_EXT4:
      if (Avail < sizeof(EFI_HII_SIBT_EXT4_BLOCK)) return FALSE;
      B->Size = ReadUnaligned32(Cursor + 2);
      return B->Size >= sizeof(EFI_HII_SIBT_EXT4_BLOCK) && B->Size <= Avail;
    default:
      return FALSE;
  }
}

const UINT8 *FirstBlock(const UINT8 *Package) {
  // The offset is used as it stands; StringPackageValid is the function that checks it lies inside
  // the package.
  return Package + ReadUnaligned32(Package + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
}

// The Index-th text of a string block.
const UINT8 *NthText(const STRING_BLOCK &B, UINTN Index) {
  // DecodeTexts has already found each terminator within this limit, so TextBytes can't return 0
  // here. An Index equal to TextCount gives the end of the last text, which PutTexts uses to find
  // where to stop copying.
  const UINT8 *Limit = B.Start + B.Size;
  const UINT8 *Cursor = B.Texts;
  for (UINTN I = 0; I < Index; ++I) Cursor += TextBytes(Cursor, Limit, B.Ucs2);
  return Cursor;
}

// Finds the block that covers Id. TRUE with *Block and *FirstId (the block's first id); FALSE
// when the walk reached the end block first (*Block is then the end block, *FirstId the id
// after the last one).
BOOLEAN FindBlock(const UINT8 *Package, UINT32 Length, EFI_STRING_ID Id, STRING_BLOCK *Block,
                  UINTN *FirstId) {
  const UINT8 *Cursor = FirstBlock(Package);
  const UINT8 *Limit = Package + Length;
  // Ids aren't stored anywhere: they follow from block order, starting at 1.
  UINTN Current = 1;
  while (DecodeBlock(Cursor, Limit, Block) && Block->Type != EFI_HII_SIBT_END) {
    // With Current at 4, a block of three texts covers ids 4 to 6, and the next block starts at 7.
    if (Block->IdCount != 0 && Id >= Current && Id < Current + Block->IdCount) {
      *FirstId = Current;
      return TRUE;
    }
    Current += Block->IdCount;
    Cursor += Block->Size;
  }
  *FirstId = Current;
  return FALSE;
}

// Writes into Dest when it is not null and counts every byte, so one routine both measures
// and fills a new package.
struct WRITER {
  UINT8 *Dest;
  // Bytes counted so far, and also the offset in Dest where the next ones go.
  UINTN Size;
};

VOID Put(WRITER *W, const VOID *Bytes, UINTN Count) {
  if (W->Dest != nullptr) CopyMem(W->Dest + W->Size, Bytes, Count);
  W->Size += Count;
}

VOID PutByte(WRITER *W, UINT8 Value) { Put(W, &Value, 1); }

VOID PutUint16(WRITER *W, UINT16 Value) {
  // Low byte first, the order UEFI uses for multi-byte values.
  PutByte(W, (UINT8)Value);
  PutByte(W, (UINT8)(Value >> 8));
}

VOID PutSkip(WRITER *W, UINTN Count) {
  // A Count of 0 writes nothing, so callers needn't test for an empty gap. 300 becomes one SKIP2
  // block, while 200 fits the shorter SKIP1.
  while (Count > 0) {
    if (Count <= MAX_UINT8) {
      PutByte(W, EFI_HII_SIBT_SKIP1);
      PutByte(W, (UINT8)Count);
      return;
    }
    UINTN Chunk = MIN(Count, (UINTN)MAX_UINT16);
    PutByte(W, EFI_HII_SIBT_SKIP2);
    PutUint16(W, (UINT16)Chunk);
    Count -= Chunk;
  }
}

// New text is stored as UCS-2 whatever encoding the rest of the package uses, so no SCSU encoder
// is needed.
VOID PutSingle(WRITER *W, const CHAR16 *Text, BOOLEAN HasFont, UINT8 FontId) {
  if (HasFont) {
    PutByte(W, EFI_HII_SIBT_STRING_UCS2_FONT);
    PutByte(W, FontId);
  } else {
    PutByte(W, EFI_HII_SIBT_STRING_UCS2);
  }
  for (const CHAR16 *P = Text; *P != 0; ++P) PutUint16(W, *P);
  PutUint16(W, 0);
}

// A block of the same kind as B holding its texts First .. First + Count - 1.
VOID PutTexts(WRITER *W, const STRING_BLOCK &B, UINTN First, UINTN Count) {
  // Lets a block be split at its first or last text without leaving an empty block behind. B must
  // be one of the multi-text kinds, as a 16-bit count is written after the type and font id.
  if (Count == 0) return;
  PutByte(W, B.Type);
  if (B.HasFont) PutByte(W, B.FontId);
  PutUint16(W, (UINT16)Count);
  const UINT8 *Start = NthText(B, First);
  const UINT8 *End = NthText(B, First + Count);
  // The texts are copied as raw bytes, so SCSU texts stay in their encoding.
  Put(W, Start, (UINTN)(End - Start));
}

// What replaces block B (or, when Found is FALSE, what goes before the end block B).
VOID PutReplacement(WRITER *W, const STRING_BLOCK &B, BOOLEAN Found, UINTN FirstId,
                    EFI_STRING_ID Id, const CHAR16 *Text) {
  if (!Found) {
    // The package may end well below Id because other languages have used the ids between. If its
    // last id is 5 and Id is 8, FirstId is 6, and a skip of 2 puts the text at 8.
    PutSkip(W, Id - FirstId);
    PutSingle(W, Text, FALSE, 0);
    return;
  }
  UINTN Index = Id - FirstId;
  if (B.Skip) {
    // The pieces must add up to the old IdCount or every later string would change its id. For a
    // skip of 10 starting at id 20 and Id 23, this writes a skip of 3, the text and a skip of 6.
    PutSkip(W, Index);
    PutSingle(W, Text, FALSE, 0);
    PutSkip(W, B.IdCount - Index - 1);
  } else if (B.TextCount > 1) {
    // A five-text block starting at id 10 with Id 12 becomes a block of two texts, the new single
    // text and another block of two.
    PutTexts(W, B, 0, Index);
    PutSingle(W, Text, B.HasFont, B.FontId);
    PutTexts(W, B, Index + 1, B.TextCount - Index - 1);
  } else {
    // Also handles a duplicate block, which turns into a text of its own; the string it pointed to
    // is left alone.
    PutSingle(W, Text, B.HasFont, B.FontId);
  }
}

EFI_STATUS Finish(WRITER *W, UINT8 **NewPackage, UINT32 *NewLength) {
  // Rewrites the first header word, since the prefix copied from an old package still carries the
  // old length. The length takes the low 24 bits and the package type the top 8.
  WriteUnaligned32(W->Dest, (UINT32)W->Size | ((UINT32)EFI_HII_PACKAGE_STRINGS << 24));
  *NewPackage = W->Dest;
  *NewLength = (UINT32)W->Size;
  return EFI_SUCCESS;
}

// Changes only a to z and leaves digits, hyphens and other bytes as they are.
UINT8 FoldAscii(CHAR8 C) { return (C >= 'a' && C <= 'z') ? (UINT8)(C - 'a' + 'A') : (UINT8)C; }

}  // namespace

// Checks what the other functions here take for granted: offsets inside the package, a terminated
// language tag, and blocks that all decode up to an end block.
BOOLEAN StringPackageValid(const UINT8 *Package, UINT32 Length) {
  if (Package == nullptr || Length < StringHeaderFixedSize + 1) return FALSE;
  UINT32 HdrSize = ReadUnaligned32(Package + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize));
  UINT32 InfoOffset =
      ReadUnaligned32(Package + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset));
  if (HdrSize <= StringHeaderFixedSize || HdrSize > Length) return FALSE;
  if (InfoOffset < HdrSize || InfoOffset >= Length) return FALSE;
  // Without a NUL inside the header, string functions reading the language tag would run on into
  // the blocks.
  if (ScanMem8(Package + StringHeaderFixedSize, HdrSize - StringHeaderFixedSize, 0) == nullptr) {
    return FALSE;
  }
  const UINT8 *Cursor = Package + InfoOffset;
  const UINT8 *Limit = Package + Length;
  STRING_BLOCK B;
  UINTN Ids = 0;
  while (DecodeBlock(Cursor, Limit, &B)) {
    if (B.Type == EFI_HII_SIBT_END) return TRUE;
    Ids += B.IdCount;
    // Keeps the highest id within EFI_STRING_ID, so the narrowing in StringPackageLastId loses
    // nothing.
    if (Ids > MAX_UINT16) return FALSE;
    Cursor += B.Size;
  }
  return FALSE;
}

const CHAR8 *StringPackageLanguage(const UINT8 *Package) {
  return (const CHAR8 *)(Package + StringHeaderFixedSize);
}

BOOLEAN StringPackageHasLanguage(const UINT8 *Package, const CHAR8 *Language) {
  const CHAR8 *Own = StringPackageLanguage(Package);
  UINTN Index = 0;
  for (; Own[Index] != 0 && Own[Index] != ';'; ++Index) {
    // Also stops when Language is the shorter one, because its NUL differs from the tag's
    // character. Only the primary tag counts: "en-US;fr-FR" matches "en-us", but not "en" or
    // "fr-FR".
    if (FoldAscii(Own[Index]) != FoldAscii(Language[Index])) return FALSE;
  }
  return Language[Index] == 0;
}

EFI_STRING_ID StringPackageLastId(const UINT8 *Package, UINT32 Length) {
  STRING_BLOCK B;
  UINTN Next = 0;
  // Id 0 is never covered by a block, so the walk runs to the end block and yields the id after
  // the last. A package without ids gives 1, hence a result of 0. Skipped ids count as covered.
  FindBlock(Package, Length, 0, &B, &Next);
  return (EFI_STRING_ID)(Next - 1);
}

EFI_STATUS StringPackageFind(const UINT8 *Package, UINT32 Length, EFI_STRING_ID Id,
                             HII_STRING_TEXT *Found) {
  // A duplicate names an earlier id; the bound stops a chain that loops.
  for (UINTN Hops = 0; Hops < 16; ++Hops) {
    STRING_BLOCK B;
    UINTN FirstId = 0;
    // An id inside a skip block is reserved but has no text here, so it is reported like an id
    // beyond the end.
    if (Id == 0 || !FindBlock(Package, Length, Id, &B, &FirstId) || B.Skip) return EFI_NOT_FOUND;
    if (B.Type == EFI_HII_SIBT_DUPLICATE) {
      // Only references to lower ids are followed, so Id falls with every hop.
      if (B.DuplicateOf >= Id) return EFI_NOT_FOUND;
      Id = B.DuplicateOf;
      continue;
    }
    if (B.TextCount == 0) return EFI_NOT_FOUND;
    // Text points into the package's own data, so it must be used before that data is replaced or
    // freed.
    Found->Text = NthText(B, Id - FirstId);
    Found->Ucs2 = B.Ucs2;
    Found->HasFont = B.HasFont;
    Found->FontId = B.FontId;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// Counts characters without the terminator; SCSU text counts one per byte, matching what
// StringTextCopy writes.
UINTN StringTextLength(const HII_STRING_TEXT *Found) {
  UINTN Length = 0;
  if (Found->Ucs2) {
    while (ReadUnaligned16(Found->Text + 2 * Length) != 0) ++Length;
  } else {
    while (Found->Text[Length] != 0) ++Length;
  }
  return Length;
}

// Destination needs room for StringTextLength characters plus the NUL; no size is checked here.
VOID StringTextCopy(const HII_STRING_TEXT *Found, CHAR16 *Destination) {
  UINTN Length = StringTextLength(Found);
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Found->Ucs2) {
      Destination[Index] = ReadUnaligned16(Found->Text + 2 * Index);
      continue;
    }
    UINT8 Byte = Found->Text[Index];
    // In SCSU, control bytes other than NUL, tab, line feed and carriage return are tags, not
    // characters. Each becomes U+FFFD, while the remaining bytes keep their value as the character
    // code.
    BOOLEAN Tag = Byte < 0x20 && Byte != 0x09 && Byte != 0x0A && Byte != 0x0D;
    Destination[Index] = Tag ? (CHAR16)0xFFFD : (CHAR16)Byte;
  }
  Destination[Length] = 0;
}

const UINT8 *StringPackageFont(const UINT8 *Package, UINT32 Length, UINT8 FontId) {
  const UINT8 *Cursor = FirstBlock(Package);
  const UINT8 *Limit = Package + Length;
  STRING_BLOCK B;
  while (DecodeBlock(Cursor, Limit, &B) && B.Type != EFI_HII_SIBT_END) {
    // The size test comes before the font id is read, so a short extension block isn't read past
    // its end.
    if (B.Type == EFI_HII_SIBT_EXT2 && B.Start[1] == EFI_HII_SIBT_FONT &&
        B.Size >= sizeof(EFI_HII_SIBT_FONT_BLOCK) + sizeof(CHAR16) && B.Start[FontIdOffset] == FontId) {
      return B.Start;
    }
    Cursor += B.Size;
  }
  return nullptr;
}

// Builds a whole new package and leaves the old one untouched, so a failure changes nothing. On
// success the caller owns the pool buffer in *NewPackage.
EFI_STATUS StringPackageSetText(const UINT8 *Package, UINT32 Length, EFI_STRING_ID Id,
                                const CHAR16 *Text, UINT8 **NewPackage, UINT32 *NewLength) {
  STRING_BLOCK B;
  UINTN FirstId = 0;
  BOOLEAN Found = FindBlock(Package, Length, Id, &B, &FirstId);
  UINTN Prefix = (UINTN)(B.Start - Package);
  // When Id lies past the last block, B is the end block; starting the suffix there inserts the
  // new blocks before it and keeps it.
  UINTN SuffixStart = Found ? Prefix + B.Size : Prefix;

  WRITER W = {nullptr, 0};
  // The first pass only measures, as Dest is null; the second repeats the same calls to fill a
  // buffer of exactly that size.
  for (int Pass = 0; Pass < 2; ++Pass) {
    W.Size = 0;
    Put(&W, Package, Prefix);
    PutReplacement(&W, B, Found, FirstId, Id, Text);
    Put(&W, Package + SuffixStart, Length - SuffixStart);
    if (Pass == 0) {
      // The header's length field has only 24 bits.
      if (W.Size > 0x00FFFFFFu) return EFI_OUT_OF_RESOURCES;
      W.Dest = (UINT8 *)AllocatePool(W.Size);
      if (W.Dest == nullptr) return EFI_OUT_OF_RESOURCES;
    }
  }
  return Finish(&W, NewPackage, NewLength);
}

EFI_STATUS StringPackageCreate(const CHAR8 *Language, const CHAR16 *LanguageName,
                               EFI_STRING_ID Id, const CHAR16 *Text, UINT8 **NewPackage,
                               UINT32 *NewLength) {
  UINTN LanguageSize = AsciiStrSize(Language);
  UINT32 HdrSize = (UINT32)(StringHeaderFixedSize + LanguageSize);
  WRITER W = {nullptr, 0};
  for (int Pass = 0; Pass < 2; ++Pass) {
    W.Size = 0;
    UINT8 Header[StringHeaderFixedSize] = {};
    WriteUnaligned32(Header + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), HdrSize);
    // The string blocks start directly after the language tag, so the header size is also their
    // offset.
    WriteUnaligned32(Header + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), HdrSize);
    // Id 1 is the language name, written below as the first string.
    WriteUnaligned16(Header + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), 1);
    Put(&W, Header, sizeof(Header));
    Put(&W, Language, LanguageSize);
    PutSingle(&W, LanguageName, FALSE, 0);
    // Id must be at least 2, or the subtraction wraps; HiiNewString raises it to 2 for a new
    // language. With Id 5, a skip of 3 covers ids 2 to 4.
    PutSkip(&W, Id - 2u);
    PutSingle(&W, Text, FALSE, 0);
    PutByte(&W, EFI_HII_SIBT_END);
    if (Pass == 0) {
      if (W.Size > 0x00FFFFFFu) return EFI_OUT_OF_RESOURCES;
      W.Dest = (UINT8 *)AllocatePool(W.Size);
      if (W.Dest == nullptr) return EFI_OUT_OF_RESOURCES;
    }
  }
  return Finish(&W, NewPackage, NewLength);
}
