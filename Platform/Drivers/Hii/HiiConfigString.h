// Pieces of UEFI configuration strings: hex numbers, the <ConfigHdr> routing header
// (GUID=, NAME=, PATH=), the <BlockName>/<BlockConfig> items, and a growable pool string to
// build results in. Nothing here keeps a pointer to a string it parses; parsed pieces point
// into the caller's string.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/Uefi.h"

// ---- Building ------------------------------------------------------------------------------
// A NUL-terminated pool string under construction. After an allocation failure every append
// is ignored and Finish returns null.
struct HII_STRING_BUILDER {
  CHAR16 *Buffer;
  UINTN Length;    // characters, without the NUL
  UINTN Capacity;  // characters, with room for the NUL
  BOOLEAN Failed;
};

VOID BuilderInit(HII_STRING_BUILDER *Builder);
VOID BuilderAppend(HII_STRING_BUILDER *Builder, const CHAR16 *Text, UINTN Length);
VOID BuilderAppendString(HII_STRING_BUILDER *Builder, const CHAR16 *Text);
// Each byte as two lower-case hex digits, in memory order (GUID=, PATH=).
VOID BuilderAppendHexBytes(HII_STRING_BUILDER *Builder, const UINT8 *Bytes, UINTN Count);
// The Width bytes at Bytes read as a little-endian number, written most significant digit
// first as 2 x Width lower-case hex digits (VALUE=).
VOID BuilderAppendHexValue(HII_STRING_BUILDER *Builder, const UINT8 *Bytes, UINTN Width);
// A number as lower-case hex without leading zeros (OFFSET=, WIDTH=).
VOID BuilderAppendNumber(HII_STRING_BUILDER *Builder, UINT64 Value);
// The built string (the caller releases it with FreePool; an empty result is an allocated
// empty string), or null when an allocation failed (nothing is left allocated).
CHAR16 *BuilderFinish(HII_STRING_BUILDER *Builder);
// Releases what was built.
VOID BuilderDiscard(HII_STRING_BUILDER *Builder);

// A new pool <ConfigHdr> "GUID=...&NAME=...&PATH=..." for the varstore Guid/Name (NAME: four
// lower-case hex digits per character, its code-unit value) on the device path Path (its bytes
// up to and including the end node). Null for a null argument, an invalid path or out of pool.
CHAR16 *ConfigBuildHeader(const EFI_GUID *Guid, const CHAR16 *Name,
                          const EFI_DEVICE_PATH_PROTOCOL *Path);

// ---- Parsing -------------------------------------------------------------------------------
// TRUE when Text begins with Prefix.
BOOLEAN ConfigHasPrefix(const CHAR16 *Text, const CHAR16 *Prefix);
// Characters of the run of hex digits (either case) at Text.
UINTN ConfigHexDigits(const CHAR16 *Text);
// Parses a <Number> at Text: one or more hex digits whose value fits a UINTN. TRUE with *Value
// and *End (the first character after the digits).
BOOLEAN ConfigParseNumber(const CHAR16 *Text, const CHAR16 **End, UINTN *Value);

// A parsed <ConfigHdr>.
struct HII_CONFIG_HEADER {
  EFI_GUID Guid;
  const CHAR16 *Name;  // the NAME= hex digits
  UINTN NameDigits;
  const CHAR16 *Path;  // the PATH= hex digits
  UINTN PathDigits;
  const CHAR16 *End;   // the character after the PATH= digits: '&' or NUL
};

// Parses "GUID=<32 hex>&NAME=<4n hex>&PATH=<2n hex>" at Text, followed by '&' or the NUL.
// FALSE when Text does not start with such a header.
BOOLEAN ConfigParseHeader(const CHAR16 *Text, HII_CONFIG_HEADER *Header);
// TRUE when the header's NAME= spells Name.
BOOLEAN ConfigHeaderNameIs(const HII_CONFIG_HEADER *Header, const CHAR16 *Name);
// TRUE when the header's PATH= holds exactly the bytes of Path (a valid path, end included).
BOOLEAN ConfigHeaderPathIs(const HII_CONFIG_HEADER *Header, const EFI_DEVICE_PATH_PROTOCOL *Path);
// A new pool copy of the device path in the header's PATH=, or null when the bytes are not a
// valid device path or pool runs out.
EFI_DEVICE_PATH_PROTOCOL *ConfigHeaderDevicePath(const HII_CONFIG_HEADER *Header);
// Where the configuration that starts at Text ends inside a multi-configuration string: at
// the '&' of the next "&GUID=", or at the NUL.
const CHAR16 *ConfigSectionEnd(const CHAR16 *Text);

// One <BlockName> ("OFFSET=<n>&WIDTH=<n>") or <BlockConfig> (followed by "&VALUE=<n>") item.
struct HII_BLOCK_ITEM {
  UINTN Offset;
  UINTN Width;
  const CHAR16 *Value;  // VALUE= digits (null for a <BlockName>)
  UINTN ValueDigits;
  const CHAR16 *End;    // the character after the item: '&' or NUL
};

// Parses an item at Text (which starts with "OFFSET="); WithValue asks for a <BlockConfig>.
// FALSE when the syntax is wrong, WIDTH is 0, Offset + Width overflows, or (WithValue) VALUE
// has more significant digits than Width bytes hold.
BOOLEAN ConfigParseBlockItem(const CHAR16 *Text, BOOLEAN WithValue, HII_BLOCK_ITEM *Item);
// Writes the item's VALUE= number into Block + Offset as Width little-endian bytes.
VOID ConfigStoreBlockValue(const HII_BLOCK_ITEM *Item, UINT8 *Block);
