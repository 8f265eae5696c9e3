// HII package lists, packages, string blocks and IFR (internal form representation) opcodes.
// Packages and IFR are byte streams: every record here that lies in one is byte-packed, with
// little-endian multi-byte values and GUIDs in EFI_GUID memory form.
#pragma once

#include "Uefi/UefiBaseType.h"

typedef VOID *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_ANIMATION_ID;
typedef UINT16 EFI_DEFAULT_ID;
typedef UINT32 EFI_HII_FONT_STYLE;

#define EFI_HII_FONT_STYLE_NORMAL 0x00000000u
#define EFI_HII_FONT_STYLE_BOLD 0x00000001u
#define EFI_HII_FONT_STYLE_ITALIC 0x00000002u
#define EFI_HII_FONT_STYLE_EMBOSS 0x00010000u
#define EFI_HII_FONT_STYLE_OUTLINE 0x00020000u
#define EFI_HII_FONT_STYLE_SHADOW 0x00040000u
#define EFI_HII_FONT_STYLE_UNDERLINE 0x00080000u
#define EFI_HII_FONT_STYLE_DBL_UNDER 0x00100000u

// ---- Form-set classes ----------------------------------------------------------------------
inline constexpr EFI_GUID gEfiHiiPlatformSetupFormsetGuid = {
    0x93039971, 0x8545, 0x4b04, {0xb4, 0x5e, 0x32, 0xeb, 0x83, 0x26, 0x04, 0x0e}};
inline constexpr EFI_GUID gEfiHiiDriverHealthFormsetGuid = {
    0xf22fc20c, 0x8cf4, 0x45eb, {0x8e, 0x06, 0xad, 0x4e, 0x50, 0xb9, 0x5d, 0xd3}};
inline constexpr EFI_GUID gEfiHiiUserCredentialFormsetGuid = {
    0x337f4407, 0x5aee, 0x4b83, {0xb2, 0xa7, 0x4e, 0xad, 0xca, 0x30, 0x88, 0xcd}};
inline constexpr EFI_GUID gEfiHiiRestStyleFormsetGuid = {
    0x790217bd, 0xbecf, 0x485b, {0x91, 0x70, 0x5f, 0xf7, 0x11, 0x31, 0x8b, 0x27}};
// The FORM_MAP method that stands for a plain form.
inline constexpr EFI_GUID gEfiHiiStandardFormGuid = {
    0x3bd2f4ec, 0xe524, 0x46e4, {0xa9, 0xd8, 0x51, 0x01, 0x17, 0x42, 0x55, 0x62}};

// ---- Package lists and packages ------------------------------------------------------------
// Package types.
#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

#pragma pack(push, 1)
// A package list: this header, the packages back to back, then a bare EFI_HII_PACKAGE_END
// header (Length 4). PackageLength counts every byte of the list, this header included.
struct EFI_HII_PACKAGE_LIST_HEADER {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
};

// One little-endian 32-bit word: bits 0-23 the package length (header included), bits 24-31
// the type. The next package starts Length bytes after this header.
struct EFI_HII_PACKAGE_HEADER {
  UINT32 Length : 24;
  UINT32 Type : 8;
};

// Type EFI_HII_PACKAGE_TYPE_GUID; free-form data follows the GUID.
struct EFI_HII_GUID_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
};

// Type EFI_HII_PACKAGE_FORMS; IFR opcodes follow the header directly.
struct EFI_HII_FORM_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
};

// Type EFI_HII_PACKAGE_STRINGS. HdrSize covers this header with its NUL-terminated RFC 4646
// Language tag; StringInfoOffset (from the package start) locates the first string block.
struct EFI_HII_STRING_PACKAGE_HDR {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[];
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20 &&
              alignof(EFI_HII_PACKAGE_LIST_HEADER) == 1);
static_assert(offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength) == 16);
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4 && alignof(EFI_HII_PACKAGE_HEADER) == 1);
static_assert(sizeof(EFI_HII_GUID_PACKAGE_HDR) == 20 && offsetof(EFI_HII_GUID_PACKAGE_HDR, Guid) == 4);
static_assert(sizeof(EFI_HII_FORM_PACKAGE_HDR) == 4);
static_assert(sizeof(EFI_HII_STRING_PACKAGE_HDR) == 46);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize) == 4);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset) == 8);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow) == 12);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName) == 44);
static_assert(offsetof(EFI_HII_STRING_PACKAGE_HDR, Language) == 46);

// ---- String information blocks -------------------------------------------------------------
// Each block starts with its type byte. String ids count from 1; ids no block covers are empty.
// UCS-2 text is NUL-terminated (a 2-byte zero) and may sit at an odd address.
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

#pragma pack(push, 1)
struct EFI_HII_STRING_BLOCK {
  UINT8 BlockType;
};

struct EFI_HII_SIBT_END_BLOCK {
  EFI_HII_STRING_BLOCK Header;
};

// SCSU text (NUL-terminated bytes) follows each of the four SCSU blocks.
struct EFI_HII_SIBT_STRING_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[];
};
struct EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT8 StringText[];
};
struct EFI_HII_SIBT_STRINGS_SCSU_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[];
};
struct EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[];
};

struct EFI_HII_SIBT_STRING_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[];
};
struct EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[];
};
struct EFI_HII_SIBT_STRINGS_UCS2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[];
};
struct EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[];
};

// The next id has the same text as StringId.
struct EFI_HII_SIBT_DUPLICATE_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
};
struct EFI_HII_SIBT_SKIP1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
};
struct EFI_HII_SIBT_SKIP2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
};

// Extension blocks: Length covers the whole block; unknown ones are skipped by it.
struct EFI_HII_SIBT_EXT1_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
};
struct EFI_HII_SIBT_EXT2_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
};
struct EFI_HII_SIBT_EXT4_BLOCK {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
};

// An EXT2 block whose BlockType2 is EFI_HII_SIBT_FONT; the NUL-terminated font name follows.
struct EFI_HII_SIBT_FONT_BLOCK {
  EFI_HII_SIBT_EXT2_BLOCK Header;
  UINT8 FontId;
  UINT16 FontSize;
  EFI_HII_FONT_STYLE FontStyle;
  CHAR16 FontName[];
};
#pragma pack(pop)
static_assert(sizeof(EFI_HII_STRING_BLOCK) == 1 && sizeof(EFI_HII_SIBT_END_BLOCK) == 1);
static_assert(sizeof(EFI_HII_SIBT_STRING_SCSU_BLOCK) == 1);
static_assert(sizeof(EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK) == 2 &&
              offsetof(EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK, StringText) == 2);
static_assert(sizeof(EFI_HII_SIBT_STRINGS_SCSU_BLOCK) == 3 &&
              offsetof(EFI_HII_SIBT_STRINGS_SCSU_BLOCK, StringCount) == 1 &&
              offsetof(EFI_HII_SIBT_STRINGS_SCSU_BLOCK, StringText) == 3);
static_assert(sizeof(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK) == 4 &&
              offsetof(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK, StringCount) == 2 &&
              offsetof(EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK, StringText) == 4);
static_assert(sizeof(EFI_HII_SIBT_STRING_UCS2_BLOCK) == 1 &&
              offsetof(EFI_HII_SIBT_STRING_UCS2_BLOCK, StringText) == 1);
static_assert(sizeof(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK) == 2 &&
              offsetof(EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK, StringText) == 2);
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK) == 3 &&
              offsetof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, StringCount) == 1 &&
              offsetof(EFI_HII_SIBT_STRINGS_UCS2_BLOCK, StringText) == 3);
static_assert(sizeof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK) == 4 &&
              offsetof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, StringCount) == 2 &&
              offsetof(EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK, StringText) == 4);
static_assert(sizeof(EFI_HII_SIBT_DUPLICATE_BLOCK) == 3 &&
              offsetof(EFI_HII_SIBT_DUPLICATE_BLOCK, StringId) == 1);
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2 && offsetof(EFI_HII_SIBT_SKIP1_BLOCK, SkipCount) == 1);
static_assert(sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3 && offsetof(EFI_HII_SIBT_SKIP2_BLOCK, SkipCount) == 1);
static_assert(sizeof(EFI_HII_SIBT_EXT1_BLOCK) == 3 && offsetof(EFI_HII_SIBT_EXT1_BLOCK, Length) == 2);
static_assert(sizeof(EFI_HII_SIBT_EXT2_BLOCK) == 4 && offsetof(EFI_HII_SIBT_EXT2_BLOCK, Length) == 2);
static_assert(sizeof(EFI_HII_SIBT_EXT4_BLOCK) == 6 && offsetof(EFI_HII_SIBT_EXT4_BLOCK, Length) == 2);
static_assert(sizeof(EFI_HII_SIBT_FONT_BLOCK) == 11 &&
              offsetof(EFI_HII_SIBT_FONT_BLOCK, FontId) == 4 &&
              offsetof(EFI_HII_SIBT_FONT_BLOCK, FontSize) == 5 &&
              offsetof(EFI_HII_SIBT_FONT_BLOCK, FontStyle) == 7 &&
              offsetof(EFI_HII_SIBT_FONT_BLOCK, FontName) == 11);

// ---- Question values -----------------------------------------------------------------------
// Natural (unpacked) layout: the form in which the browser passes a value to Callback.
struct EFI_HII_TIME {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
};
struct EFI_HII_DATE {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
};
struct EFI_HII_REF {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
};
// Which member is valid is given by the EFI_IFR_TYPE_* byte that travels with the value;
// string also serves EFI_IFR_TYPE_ACTION. Inside IFR the value occupies only as many bytes as
// its type needs.
union EFI_IFR_TYPE_VALUE {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
  UINT8 buffer[1];
};
static_assert(sizeof(EFI_HII_TIME) == 3 && offsetof(EFI_HII_TIME, Second) == 2);
static_assert(sizeof(EFI_HII_DATE) == 4 && offsetof(EFI_HII_DATE, Month) == 2 &&
              offsetof(EFI_HII_DATE, Day) == 3);
static_assert(sizeof(EFI_HII_REF) == 24 && offsetof(EFI_HII_REF, FormId) == 2 &&
              offsetof(EFI_HII_REF, FormSetGuid) == 4 && offsetof(EFI_HII_REF, DevicePath) == 20);
static_assert(sizeof(EFI_IFR_TYPE_VALUE) == 24 && alignof(EFI_IFR_TYPE_VALUE) == 8);

#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

// Default stores (EFI_IFR_DEFAULTSTORE DefaultId).
#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001
#define EFI_HII_DEFAULT_CLASS_SAFE 0x0002

// ---- IFR opcodes ---------------------------------------------------------------------------
#define EFI_IFR_FORM_OP 0x01
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_ANIMATION_OP 0x1F
#define EFI_IFR_TO_LOWER_OP 0x20
#define EFI_IFR_TO_UPPER_OP 0x21
#define EFI_IFR_MAP_OP 0x22
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_MATCH_OP 0x2A
#define EFI_IFR_GET_OP 0x2B
#define EFI_IFR_SET_OP 0x2C
#define EFI_IFR_READ_OP 0x2D
#define EFI_IFR_WRITE_OP 0x2E
#define EFI_IFR_EQUAL_OP 0x2F
#define EFI_IFR_NOT_EQUAL_OP 0x30
#define EFI_IFR_GREATER_THAN_OP 0x31
#define EFI_IFR_GREATER_EQUAL_OP 0x32
#define EFI_IFR_LESS_THAN_OP 0x33
#define EFI_IFR_LESS_EQUAL_OP 0x34
#define EFI_IFR_BITWISE_AND_OP 0x35
#define EFI_IFR_BITWISE_OR_OP 0x36
#define EFI_IFR_BITWISE_NOT_OP 0x37
#define EFI_IFR_SHIFT_LEFT_OP 0x38
#define EFI_IFR_SHIFT_RIGHT_OP 0x39
#define EFI_IFR_ADD_OP 0x3A
#define EFI_IFR_SUBTRACT_OP 0x3B
#define EFI_IFR_MULTIPLY_OP 0x3C
#define EFI_IFR_DIVIDE_OP 0x3D
#define EFI_IFR_MODULO_OP 0x3E
#define EFI_IFR_RULE_REF_OP 0x3F
#define EFI_IFR_QUESTION_REF1_OP 0x40
#define EFI_IFR_QUESTION_REF2_OP 0x41
#define EFI_IFR_UINT8_OP 0x42
#define EFI_IFR_UINT16_OP 0x43
#define EFI_IFR_UINT32_OP 0x44
#define EFI_IFR_UINT64_OP 0x45
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_TO_UINT_OP 0x48
#define EFI_IFR_TO_STRING_OP 0x49
#define EFI_IFR_TO_BOOLEAN_OP 0x4A
#define EFI_IFR_MID_OP 0x4B
#define EFI_IFR_FIND_OP 0x4C
#define EFI_IFR_TOKEN_OP 0x4D
#define EFI_IFR_STRING_REF1_OP 0x4E
#define EFI_IFR_STRING_REF2_OP 0x4F
#define EFI_IFR_CONDITIONAL_OP 0x50
#define EFI_IFR_QUESTION_REF3_OP 0x51
#define EFI_IFR_ZERO_OP 0x52
#define EFI_IFR_ONE_OP 0x53
#define EFI_IFR_ONES_OP 0x54
#define EFI_IFR_UNDEFINED_OP 0x55
#define EFI_IFR_LENGTH_OP 0x56
#define EFI_IFR_DUP_OP 0x57
#define EFI_IFR_THIS_OP 0x58
#define EFI_IFR_SPAN_OP 0x59
#define EFI_IFR_VALUE_OP 0x5A
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_CATENATE_OP 0x5E
#define EFI_IFR_GUID_OP 0x5F
#define EFI_IFR_SECURITY_OP 0x60
#define EFI_IFR_MODAL_TAG_OP 0x61
#define EFI_IFR_REFRESH_ID_OP 0x62
#define EFI_IFR_WARNING_IF_OP 0x63
#define EFI_IFR_MATCH2_OP 0x64

// Question flags (EFI_IFR_QUESTION_HEADER Flags).
#define EFI_IFR_FLAG_READ_ONLY 0x01
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_REST_STYLE 0x20
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

#define EFI_IFR_FLAGS_HORIZONTAL 0x01  // EFI_IFR_SUBTITLE Flags
#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02
#define EFI_IFR_STRING_MULTI_LINE 0x01
#define EFI_IFR_OPTION_DEFAULT 0x10  // EFI_IFR_ONE_OF_OPTION Flags
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

// EFI_IFR_ONE_OF and EFI_IFR_NUMERIC Flags: value size and display form.
#define EFI_IFR_NUMERIC_SIZE 0x03
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
#define EFI_IFR_DISPLAY 0x30
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

#pragma pack(push, 1)
// Length (bits 0-6 of byte 1) covers the whole opcode, this header included; Scope (bit 7)
// opens a scope that a matching EFI_IFR_END closes.
struct EFI_IFR_OP_HEADER {
  UINT8 OpCode;
  UINT8 Length : 7;
  UINT8 Scope : 1;
};

struct EFI_IFR_STATEMENT_HEADER {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
};

// VarStoreInfo is VarOffset for buffer stores and VarName for name/value stores.
struct EFI_IFR_QUESTION_HEADER {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
};

// Flags bits 0-1 give the number of ClassGuid entries that follow (0 to 3).
struct EFI_IFR_FORM_SET {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  UINT8 Flags;
  EFI_GUID ClassGuid[];
};

struct EFI_IFR_FORM {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
};

struct EFI_IFR_SUBTITLE {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
};

struct EFI_IFR_TEXT {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
};

struct EFI_IFR_CHECKBOX {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
};

struct EFI_IFR_STRING {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
};

// QuestionConfig is a <ConfigResp> string applied when the action is selected (0 = none).
struct EFI_IFR_ACTION {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
};

// The short form of EFI_IFR_ACTION, without QuestionConfig.
struct EFI_IFR_ACTION_1 {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
};

struct EFI_IFR_REF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
};

union MINMAXSTEP_DATA {
  struct {
    UINT8 MinValue;
    UINT8 MaxValue;
    UINT8 Step;
  } u8;
  struct {
    UINT16 MinValue;
    UINT16 MaxValue;
    UINT16 Step;
  } u16;
  struct {
    UINT32 MinValue;
    UINT32 MaxValue;
    UINT32 Step;
  } u32;
  struct {
    UINT64 MinValue;
    UINT64 MaxValue;
    UINT64 Step;
  } u64;
};

// In IFR the data holds only the member that Flags' EFI_IFR_NUMERIC_SIZE selects, so the
// opcode is 14 + 3 x (1, 2, 4 or 8) bytes long.
struct EFI_IFR_ONE_OF {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};

struct EFI_IFR_NUMERIC {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
  MINMAXSTEP_DATA data;
};

// The opcode is 6 bytes plus the size of the value Type names.
struct EFI_IFR_ONE_OF_OPTION {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
};

// The opcode is 5 bytes plus the size of the value Type names.
struct EFI_IFR_DEFAULT {
  EFI_IFR_OP_HEADER Header;
  UINT16 DefaultId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
};

struct EFI_IFR_DEFAULTSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  UINT16 DefaultId;
};

// A buffer store of Size bytes; the NUL-terminated ASCII Name follows.
struct EFI_IFR_VARSTORE {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_VARSTORE_ID VarStoreId;
  UINT16 Size;
  CHAR8 Name[];
};

struct EFI_IFR_VARSTORE_NAME_VALUE {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
};

// A buffer store kept in the UEFI variable Name (NUL-terminated ASCII, follows) of vendor Guid.
struct EFI_IFR_VARSTORE_EFI {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  CHAR8 Name[];
};

struct EFI_IFR_EQ_ID_VAL {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
};

// GUID-defined data follows; browsers skip opcodes whose GUID they do not know.
struct EFI_IFR_GUID {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
};

// Opcodes that are a bare header: the condition scopes open the scope (the first nested
// expression is the condition), the others are expression operators or close a scope.
struct EFI_IFR_SUPPRESS_IF {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_GRAY_OUT_IF {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_DISABLE_IF {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_AND {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_OR {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_NOT {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_TRUE {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_FALSE {
  EFI_IFR_OP_HEADER Header;
};
struct EFI_IFR_END {
  EFI_IFR_OP_HEADER Header;
};
#pragma pack(pop)
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2);
static_assert(sizeof(EFI_IFR_STATEMENT_HEADER) == 4 && offsetof(EFI_IFR_STATEMENT_HEADER, Help) == 2);
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, QuestionId) == 4);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, VarStoreId) == 6);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, VarStoreInfo) == 8);
static_assert(offsetof(EFI_IFR_QUESTION_HEADER, Flags) == 10);
static_assert(sizeof(EFI_IFR_FORM_SET) == 23 && alignof(EFI_IFR_FORM_SET) == 1);
static_assert(offsetof(EFI_IFR_FORM_SET, Guid) == 2);
static_assert(offsetof(EFI_IFR_FORM_SET, FormSetTitle) == 18);
static_assert(offsetof(EFI_IFR_FORM_SET, Help) == 20);
static_assert(offsetof(EFI_IFR_FORM_SET, Flags) == 22);
static_assert(offsetof(EFI_IFR_FORM_SET, ClassGuid) == 23);
static_assert(sizeof(EFI_IFR_FORM) == 6 && offsetof(EFI_IFR_FORM, FormId) == 2 &&
              offsetof(EFI_IFR_FORM, FormTitle) == 4);
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7 && offsetof(EFI_IFR_SUBTITLE, Statement) == 2 &&
              offsetof(EFI_IFR_SUBTITLE, Flags) == 6);
static_assert(sizeof(EFI_IFR_TEXT) == 8 && offsetof(EFI_IFR_TEXT, TextTwo) == 6);
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14 && offsetof(EFI_IFR_CHECKBOX, Question) == 2 &&
              offsetof(EFI_IFR_CHECKBOX, Flags) == 13);
static_assert(sizeof(EFI_IFR_STRING) == 16 && offsetof(EFI_IFR_STRING, MinSize) == 13 &&
              offsetof(EFI_IFR_STRING, MaxSize) == 14 && offsetof(EFI_IFR_STRING, Flags) == 15);
static_assert(sizeof(EFI_IFR_ACTION) == 15 && offsetof(EFI_IFR_ACTION, QuestionConfig) == 13);
static_assert(sizeof(EFI_IFR_ACTION_1) == 13);
static_assert(sizeof(EFI_IFR_REF) == 15 && offsetof(EFI_IFR_REF, FormId) == 13);
static_assert(sizeof(MINMAXSTEP_DATA) == 24 && alignof(MINMAXSTEP_DATA) == 1);
static_assert(sizeof(EFI_IFR_ONE_OF) == 38 && offsetof(EFI_IFR_ONE_OF, Flags) == 13 &&
              offsetof(EFI_IFR_ONE_OF, data) == 14);
static_assert(sizeof(EFI_IFR_NUMERIC) == 38 && offsetof(EFI_IFR_NUMERIC, data) == 14);
static_assert(sizeof(EFI_IFR_ONE_OF_OPTION) == 30 && alignof(EFI_IFR_ONE_OF_OPTION) == 1);
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION, Option) == 2);
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION, Flags) == 4);
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION, Type) == 5);
static_assert(offsetof(EFI_IFR_ONE_OF_OPTION, Value) == 6);
static_assert(sizeof(EFI_IFR_DEFAULT) == 29 && offsetof(EFI_IFR_DEFAULT, DefaultId) == 2 &&
              offsetof(EFI_IFR_DEFAULT, Type) == 4 && offsetof(EFI_IFR_DEFAULT, Value) == 5);
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6 && offsetof(EFI_IFR_DEFAULTSTORE, DefaultName) == 2 &&
              offsetof(EFI_IFR_DEFAULTSTORE, DefaultId) == 4);
static_assert(sizeof(EFI_IFR_VARSTORE) == 22 && offsetof(EFI_IFR_VARSTORE, Guid) == 2 &&
              offsetof(EFI_IFR_VARSTORE, VarStoreId) == 18 &&
              offsetof(EFI_IFR_VARSTORE, Size) == 20 && offsetof(EFI_IFR_VARSTORE, Name) == 22);
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20 &&
              offsetof(EFI_IFR_VARSTORE_NAME_VALUE, VarStoreId) == 2 &&
              offsetof(EFI_IFR_VARSTORE_NAME_VALUE, Guid) == 4);
static_assert(sizeof(EFI_IFR_VARSTORE_EFI) == 26 && offsetof(EFI_IFR_VARSTORE_EFI, Guid) == 4 &&
              offsetof(EFI_IFR_VARSTORE_EFI, Attributes) == 20 &&
              offsetof(EFI_IFR_VARSTORE_EFI, Size) == 24 &&
              offsetof(EFI_IFR_VARSTORE_EFI, Name) == 26);
static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == 6 && offsetof(EFI_IFR_EQ_ID_VAL, QuestionId) == 2 &&
              offsetof(EFI_IFR_EQ_ID_VAL, Value) == 4);
static_assert(sizeof(EFI_IFR_GUID) == 18 && offsetof(EFI_IFR_GUID, Guid) == 2);
static_assert(sizeof(EFI_IFR_SUPPRESS_IF) == 2 && sizeof(EFI_IFR_GRAY_OUT_IF) == 2 &&
              sizeof(EFI_IFR_DISABLE_IF) == 2 && sizeof(EFI_IFR_AND) == 2 &&
              sizeof(EFI_IFR_OR) == 2 && sizeof(EFI_IFR_NOT) == 2 && sizeof(EFI_IFR_TRUE) == 2 &&
              sizeof(EFI_IFR_FALSE) == 2 && sizeof(EFI_IFR_END) == 2);
