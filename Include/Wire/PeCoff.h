// The parts of the PE/COFF image format (Microsoft PE and COFF specification) that UEFI images
// use: DOS stub header, COFF file header, PE32+ optional header, section headers and base
// relocation blocks. Byte-packed so that the records can be laid over a file at any offset;
// all fields are little-endian.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINT16 IMAGE_DOS_SIGNATURE = 0x5A4D;       // "MZ"
inline constexpr UINT32 IMAGE_NT_SIGNATURE = 0x00004550;    // "PE\0\0"
inline constexpr UINT16 IMAGE_FILE_MACHINE_ARM64 = 0xAA64;
inline constexpr UINT16 IMAGE_FILE_MACHINE_AMD64 = 0x8664;
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x010B;
inline constexpr UINT16 IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x020B;

// COFF file header Characteristics.
inline constexpr UINT16 IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
inline constexpr UINT16 IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002;
inline constexpr UINT16 IMAGE_FILE_LINE_NUMS_STRIPPED = 0x0004;
inline constexpr UINT16 IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020;
inline constexpr UINT16 IMAGE_FILE_DEBUG_STRIPPED = 0x0200;
inline constexpr UINT16 IMAGE_FILE_DLL = 0x2000;

// Optional header Subsystem.
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_APPLICATION = 10;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER = 11;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER = 12;
inline constexpr UINT16 IMAGE_SUBSYSTEM_EFI_ROM = 13;

// Optional header DllCharacteristics.
inline constexpr UINT16 IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA = 0x0020;
inline constexpr UINT16 IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040;
inline constexpr UINT16 IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;

// Data directory indices.
inline constexpr UINT32 IMAGE_NUMBEROF_DIRECTORY_ENTRIES = 16;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_EXCEPTION = 3;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
inline constexpr UINT32 IMAGE_DIRECTORY_ENTRY_DEBUG = 6;

// Section header Characteristics.
inline constexpr UINT32 IMAGE_SCN_CNT_CODE = 0x00000020;
inline constexpr UINT32 IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
inline constexpr UINT32 IMAGE_SCN_CNT_UNINITIALIZED_DATA = 0x00000080;
inline constexpr UINT32 IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
inline constexpr UINT32 IMAGE_SCN_MEM_EXECUTE = 0x20000000;
inline constexpr UINT32 IMAGE_SCN_MEM_READ = 0x40000000;
inline constexpr UINT32 IMAGE_SCN_MEM_WRITE = 0x80000000;

// Base relocation entry: type in bits 12-15, offset within the block's page in bits 0-11.
inline constexpr UINT16 IMAGE_REL_BASED_ABSOLUTE = 0;  // padding, no fix-up
inline constexpr UINT16 IMAGE_REL_BASED_HIGHLOW = 3;   // 32-bit fix-up
inline constexpr UINT16 IMAGE_REL_BASED_DIR64 = 10;    // 64-bit fix-up
inline constexpr UINT32 IMAGE_REL_BASED_TYPE_SHIFT = 12;
inline constexpr UINT16 IMAGE_REL_BASED_OFFSET_MASK = 0x0FFF;

#pragma pack(push, 1)
// The 64-byte MS-DOS header at file offset 0; e_lfanew is the file offset of the PE signature.
struct ImageDosHeader {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew;
};

// Follows the 4-byte PE signature.
struct ImageFileHeader {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};

struct ImageDataDirectory {
  UINT32 VirtualAddress;  // RVA
  UINT32 Size;
};

// Follows the file header; SizeOfOptionalHeader is 240 with all 16 directories.
struct ImageOptionalHeader64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  ImageDataDirectory DataDirectory[IMAGE_NUMBEROF_DIRECTORY_ENTRIES];
};

// Signature, file header and optional header as they lie at e_lfanew.
struct ImageNtHeaders64 {
  UINT32 Signature;
  ImageFileHeader FileHeader;
  ImageOptionalHeader64 OptionalHeader;
};

// NumberOfSections of these follow the optional header.
struct ImageSectionHeader {
  UINT8 Name[8];
  UINT32 VirtualSize;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};

// One block of the base relocation directory: the page's RVA and the block's size in bytes
// (this header included); UINT16 entries follow. Writers pad blocks to a multiple of 4 bytes
// with IMAGE_REL_BASED_ABSOLUTE entries.
struct ImageBaseRelocation {
  UINT32 VirtualAddress;
  UINT32 SizeOfBlock;
};
#pragma pack(pop)
static_assert(sizeof(ImageDosHeader) == 64 && alignof(ImageDosHeader) == 1);
static_assert(offsetof(ImageDosHeader, e_lfanew) == 0x3C);
static_assert(sizeof(ImageFileHeader) == 20);
static_assert(offsetof(ImageFileHeader, NumberOfSections) == 2);
static_assert(offsetof(ImageFileHeader, TimeDateStamp) == 4);
static_assert(offsetof(ImageFileHeader, SizeOfOptionalHeader) == 16);
static_assert(offsetof(ImageFileHeader, Characteristics) == 18);
static_assert(sizeof(ImageDataDirectory) == 8);
static_assert(sizeof(ImageOptionalHeader64) == 240);
static_assert(offsetof(ImageOptionalHeader64, SizeOfCode) == 4);
static_assert(offsetof(ImageOptionalHeader64, AddressOfEntryPoint) == 16);
static_assert(offsetof(ImageOptionalHeader64, BaseOfCode) == 20);
static_assert(offsetof(ImageOptionalHeader64, ImageBase) == 24);
static_assert(offsetof(ImageOptionalHeader64, SectionAlignment) == 32);
static_assert(offsetof(ImageOptionalHeader64, FileAlignment) == 36);
static_assert(offsetof(ImageOptionalHeader64, MajorSubsystemVersion) == 48);
static_assert(offsetof(ImageOptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(ImageOptionalHeader64, SizeOfHeaders) == 60);
static_assert(offsetof(ImageOptionalHeader64, CheckSum) == 64);
static_assert(offsetof(ImageOptionalHeader64, Subsystem) == 68);
static_assert(offsetof(ImageOptionalHeader64, DllCharacteristics) == 70);
static_assert(offsetof(ImageOptionalHeader64, SizeOfStackReserve) == 72);
static_assert(offsetof(ImageOptionalHeader64, SizeOfHeapCommit) == 96);
static_assert(offsetof(ImageOptionalHeader64, LoaderFlags) == 104);
static_assert(offsetof(ImageOptionalHeader64, NumberOfRvaAndSizes) == 108);
static_assert(offsetof(ImageOptionalHeader64, DataDirectory) == 112);
static_assert(offsetof(ImageOptionalHeader64, DataDirectory) +
                  IMAGE_DIRECTORY_ENTRY_BASERELOC * sizeof(ImageDataDirectory) ==
              152);
static_assert(sizeof(ImageNtHeaders64) == 264 && offsetof(ImageNtHeaders64, FileHeader) == 4 &&
              offsetof(ImageNtHeaders64, OptionalHeader) == 24);
static_assert(sizeof(ImageSectionHeader) == 40);
static_assert(offsetof(ImageSectionHeader, VirtualSize) == 8);
static_assert(offsetof(ImageSectionHeader, VirtualAddress) == 12);
static_assert(offsetof(ImageSectionHeader, SizeOfRawData) == 16);
static_assert(offsetof(ImageSectionHeader, PointerToRawData) == 20);
static_assert(offsetof(ImageSectionHeader, NumberOfRelocations) == 32);
static_assert(offsetof(ImageSectionHeader, Characteristics) == 36);
static_assert(sizeof(ImageBaseRelocation) == 8 && offsetof(ImageBaseRelocation, SizeOfBlock) == 4);
