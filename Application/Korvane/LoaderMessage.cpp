// The application's messages: one HII string package (language "en-US"), built byte for byte
// at compile time and registered at start-up, and the two ways they are printed.
#include "Korvane.h"

#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"
#include "Uefi/UefiInternalFormRepresentation.h"

namespace {

// Usage text (message 8). Every line ends in CR LF; PrintUsage prints it line by line.
constexpr CHAR16 UsageText[] =
    u"USAGE:\r\n"
    u"Korvane KernelPath [-f InitrdPath] [-a | -d FdtPath] [-c CommandLine]\r\n"
    u"\r\n"
    u" -f  Path to the RAM root file system.\r\n"
    u" -a  Indicate a Linux kernel with ATAG support.\r\n"
    u" -c  Linux Kernel command line.\r\n"
    u"\r\n"
    u"The 'Korvane.efi' UEFI application is intended to boot Linux Kernel\r\n"
    u"images containing or not an 'EFI Boot Stub' (see\r\n"
    u"the kernel's Documentation/admin-guide/efi-stub.rst for more information).\r\n"
    u"\r\n"
    u"This application can be called either from the EFI Shell or during the\r\n"
    u"Boot Device Selection (BDS) phase of the boot flow.\r\n"
    u"\r\n"
    u"If the application is called during the BDS phase then all the paths\r\n"
    u"must be device paths in the text form.\r\n"
    u"\r\n"
    u"If the application is called from the EFI Shell, the usual alias\r\n"
    u"and variable substitutions apply. Moreover, each path can be either\r\n"
    u"an EFI Shell file path or a device path in the text form. The application\r\n"
    u"first tries to interpret the path as an EFI Shell file path. If the\r\n"
    u"interpretation fails then the path is handled as a device path in the\r\n"
    u"text form.\r\n"
    u"\r\n"
    u"EXAMPLES:\r\n"
    u"  * Boot from the EFI Shell the Linux kernel 'Image' with the command\r\n"
    u"    line 'console=ttyAMA0,115200 earlycon=pl011,0x7ff80000' using the FDT\r\n"
    u"    'fdt.dtb' and the RAM boot file system 'ramdisk.img', all files\r\n"
    u"    being located at the root of the 'fs2:' volume :\r\n"
    u"    Shell> Korvane fs2:Image -d fs2:fdt.dtb -f fs2:ramdisk.img \\\r\n"
    u"           -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to the application for the same boot but from\r\n"
    u"    the boot manager, the device path to the 'fs2:' volume being \r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59) :\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -d VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/fdt.dtb     \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n"
    u"  * Arguments to pass to boot ATAG linux kernel:\r\n"
    u"    VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/Image          \\\r\n"
    u"    -a 2272                                                    \\\r\n"
    u"    -f VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)/ramdisk.img \\\r\n"
    u"    -c \"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\"\r\n";

// Message texts by string identifier - 1.
constexpr const CHAR16 *MessageTexts[] = {
    u"English",
    u"Invalid parameter : '%s'\r\n",
    u"Linux boot loader error - %r.\r\n",
    u"Invalid flag or flag value '%c%c'.\r\n",
    u"Path to the Linux kernel not defined.\r\n",
    u"Missing value for flag '-%c'\r\n",
    u"The Linux Kernel can not have both ATAG and FDT support.\r\n",
    UsageText,
};
// Each identifier is an index into MessageTexts plus one, so the count of texts has to equal the
// last identifier. Adding a text without extending the identifiers stops the build here instead of
// shifting messages at run time.
static_assert(ARRAY_SIZE(MessageTexts) == LoaderMessageUsage);

// ---- The string package (UEFI HII string package) ---------------------------------------------
// EFI_HII_STRING_PACKAGE_HDR (package header with Length in bits 0-23 and Type in bits 24-31,
// HdrSize, StringInfoOffset, LanguageWindow[16], LanguageName, the NUL-terminated Language);
// then one EFI_HII_SIBT_STRING_UCS2 block per string (identifiers 1, 2, ... in order) and
// EFI_HII_SIBT_END. Multi-byte fields are little-endian and unaligned.
constexpr CHAR8 PackageLanguage[] = "en-US";
constexpr UINTN OffsetOfHdrSize = offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize);
constexpr UINTN OffsetOfStringInfoOffset = offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset);
constexpr UINTN OffsetOfLanguageWindow = offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow);
constexpr UINTN OffsetOfLanguageName = offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName);
constexpr UINTN OffsetOfLanguage = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
// sizeof counts the NUL of "en-US", so this is 46 bytes of fixed fields plus 6 bytes of language,
// 52 in total.
constexpr UINTN PackageHeaderSize = OffsetOfLanguage + sizeof(PackageLanguage);
static_assert(PackageHeaderSize == 52);

// Counts the characters before the terminator. It is constexpr because the array size in
// StringPackageBytes depends on the result.
constexpr UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  return Length;
}

constexpr UINTN StringBlocksSize() {
  UINTN Size = 1;  // EFI_HII_SIBT_END
  // One block is a type byte, the characters at two bytes each and a 16-bit NUL. "English" has 7
  // characters and therefore takes 1 + 2 * 8 = 17 bytes. BuildStringPackage must write exactly
  // this layout, so change both together.
  for (const CHAR16 *Text : MessageTexts) Size += 1 + 2 * (TextLength(Text) + 1);
  return Size;
}

constexpr UINTN PackageSize = PackageHeaderSize + StringBlocksSize();
// The length shares its 32-bit word with the package type, and a larger value would run into the
// type byte.
static_assert(PackageSize < (1u << 24), "the package length field has 24 bits");

struct StringPackageBytes {
  alignas(4) UINT8 Bytes[PackageSize];
};

// Appends little-endian fields at a running position. It holds a reference to the package, which
// must outlive the writer.
class PackageWriter {
 public:
  constexpr explicit PackageWriter(StringPackageBytes &Package) : Out(Package) {}
  // There is no bounds check at run time. Since LoaderStrings is evaluated at compile time, a
  // write past PackageSize is a compile error.
  constexpr void Put8(UINT8 Value) { Out.Bytes[Position++] = Value; }
  // Writing single bytes, low byte first, keeps the result independent of alignment: 0x1234 is
  // stored as 0x34, 0x12.
  constexpr void Put16(UINT16 Value) {
    Put8((UINT8)Value);
    Put8((UINT8)(Value >> 8));
  }
  constexpr void Put32(UINT32 Value) {
    Put16((UINT16)Value);
    Put16((UINT16)(Value >> 16));
  }
  constexpr UINTN Offset() const { return Position; }

 private:
  StringPackageBytes &Out;
  UINTN Position = 0;
};

// Writes the header fields and then the blocks strictly in sequence. Nothing is patched
// afterwards, which is why both sizes have to be known before the first byte is written.
constexpr StringPackageBytes BuildStringPackage() {
  StringPackageBytes Package{};
  PackageWriter W(Package);
  W.Put32((UINT32)PackageSize | ((UINT32)EFI_HII_PACKAGE_STRINGS << 24));
  W.Put32((UINT32)PackageHeaderSize);         // HdrSize
  W.Put32((UINT32)PackageHeaderSize);         // StringInfoOffset: the blocks follow the header
  for (UINTN I = 0; I < 16; ++I) W.Put16(0);  // LanguageWindow (SCSU only)
  // The language name is itself a string of this package, the first text, "English".
  W.Put16(LoaderMessageLanguageName);
  // The range covers the whole array, so the NUL after "en-US" is written too, as
  // PackageHeaderSize assumes.
  for (CHAR8 C : PackageLanguage) W.Put8((UINT8)C);
  // The blocks carry no identifier; a string's number follows from its place alone. Reordering
  // MessageTexts therefore renumbers the messages.
  for (const CHAR16 *Text : MessageTexts) {
    W.Put8(EFI_HII_SIBT_STRING_UCS2);
    for (UINTN I = 0; Text[I] != 0; ++I) W.Put16((UINT16)Text[I]);
    W.Put16(0);
  }
  W.Put8(EFI_HII_SIBT_END);
  return Package;
}

constexpr StringPackageBytes LoaderStrings = BuildStringPackage();

// Assembles the value from bytes, because a constant expression cannot reinterpret the byte array
// as a UINT32.
constexpr UINT32 ReadLe32(const StringPackageBytes &P, UINTN Offset) {
  return (UINT32)P.Bytes[Offset] | ((UINT32)P.Bytes[Offset + 1] << 8) |
         ((UINT32)P.Bytes[Offset + 2] << 16) | ((UINT32)P.Bytes[Offset + 3] << 24);
}
static_assert(ReadLe32(LoaderStrings, 0) == (PackageSize | 0x04000000u));
static_assert(ReadLe32(LoaderStrings, OffsetOfHdrSize) == 52);
static_assert(ReadLe32(LoaderStrings, OffsetOfStringInfoOffset) == 52);
static_assert(LoaderStrings.Bytes[OffsetOfLanguageWindow] == 0);
static_assert(LoaderStrings.Bytes[OffsetOfLanguageName] == 1);
// Offset 51 is the last header byte, 46 + 5, and holds the NUL of the language.
static_assert(LoaderStrings.Bytes[OffsetOfLanguage] == 'e' && LoaderStrings.Bytes[51] == 0);
static_assert(LoaderStrings.Bytes[PackageHeaderSize] == EFI_HII_SIBT_STRING_UCS2);
static_assert(LoaderStrings.Bytes[PackageSize - 1] == EFI_HII_SIBT_END);

// The registered package list; set by RegisterLoaderMessages, cleared by RemoveLoaderMessages.
EFI_HII_HANDLE mLoaderHiiHandle;

// Size of the console buffer of PrintLoaderMessage, the terminator included.
constexpr UINTN MessageBufferChars = 80;

}  // namespace

const UINT8 *LoaderStringPackage() { return LoaderStrings.Bytes; }
UINTN LoaderStringPackageSize() { return PackageSize; }

// Must run before either print function, since both look their text up through the handle stored
// here.
EFI_STATUS RegisterLoaderMessages(EFI_HANDLE ImageHandle) {
  // The null pointer ends the variable list of packages.
  mLoaderHiiHandle = HiiAddPackages(&gKorvaneApplicationGuid, ImageHandle,
                                    (const VOID *)LoaderStrings.Bytes, (const VOID *)nullptr);
  return mLoaderHiiHandle == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS;
}

VOID RemoveLoaderMessages() {
  // Makes a repeated call, or one after a failed registration, do nothing.
  if (mLoaderHiiHandle == nullptr) return;
  HiiRemovePackages(mLoaderHiiHandle);
  mLoaderHiiHandle = nullptr;
}

// Fetches the format by identifier, expands it into a fixed buffer and prints the result. Id is a
// UINTN and not the narrower EFI_STRING_ID because va_start needs a last parameter whose type is
// not changed by the default argument promotions.
EFI_STATUS PrintLoaderMessage(UINTN Id, ...) {
  EFI_STRING Format = HiiGetString(mLoaderHiiHandle, (EFI_STRING_ID)Id, nullptr);
  // Any failed lookup, whatever its cause, is reported with this one status.
  if (Format == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 Buffer[MessageBufferChars];
  va_list Marker;
  va_start(Marker, Id);
  // The size is given in bytes, and the output is cut at 79 characters plus the terminator. For
  // "Invalid parameter" the fixed text takes 24 characters with its CR LF, which leaves room for
  // an argument of 55.
  UnicodeVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  va_end(Marker);
  // Printing through "%s" keeps a percent sign in the expanded text, for example from a user's
  // argument, from being read as a format.
  Print(u"%s", Buffer);
  FreePool(Format);
  return EFI_SUCCESS;
}

// The usage text is far longer than the buffer of PrintLoaderMessage, so it is split into lines
// inside the fetched string, which this function may modify and must free.
EFI_STATUS PrintUsage() {
  EFI_STRING Text = HiiGetString(mLoaderHiiHandle, LoaderMessageUsage, nullptr);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  CHAR16 *Line = Text;
  for (CHAR16 *Cursor = Text; *Cursor != 0; ++Cursor) {
    // Reading Cursor[1] stays inside the string: Cursor[0] is not the terminator, so at least the
    // terminator follows.
    if (Cursor[0] == u'\r' && Cursor[1] == u'\n') {
      *Cursor = 0;
      Print(u"%s\r\n", Line);
      ++Cursor;
      // Cursor now stands on the LF and the loop steps past it. For "USAGE:" the CR at index 6
      // becomes the NUL, and the next line starts at index 8.
      Line = Cursor + 1;
    }
  }
  // A text that ends in CR LF leaves Line on the terminator and prints nothing more; an unfinished
  // last line still gets its line ending.
  if (*Line != 0) Print(u"%s\r\n", Line);
  FreePool(Text);
  return EFI_SUCCESS;
}
