// Korvane, the AArch64 Linux kernel loader: the records and operations its modules share.
//
//   Korvane.cpp          image entry and the two argument front ends (Shell, load option)
//   ShellCommandLine.cpp the Shell command-line parsing the Shell front end relies on
//   LoaderMessage.cpp    the HII string package of messages, PrintLoaderMessage, PrintUsage
//   BootFlow.cpp         CollectRamRegions, FdtBootFlow, AtagBootFlow
//   DeviceTree.cpp       PrepareDeviceTree
//   ImageVerification.cpp  Secure Boot check of the kernel image
//   Performance.cpp      the measurement store and counter used by the timing summary
//   AArch64/             the hand-off (SGI, exit from boot services, caches and MMU, jump),
//                        the timing summary and the secondary-core spin-code template
#pragma once

#include "Uefi/Uefi.h"
#include "Runtime/Base.h"
#include "Runtime/Hii.h"

// ---- Build settings (cmake/BuildSettings.cmake) ---------------------------------------------
#if !defined(KORVANE_KERNEL_LOAD_WINDOW) || !defined(KORVANE_SECONDARY_CORE_RELEASE) || \
    !defined(KORVANE_FDT_PLACEMENT_WINDOW) || !defined(KORVANE_FDT_COPY_ALIGNMENT) ||   \
    !defined(KORVANE_INTERRUPT_DISTRIBUTOR_BASE) || !defined(KORVANE_WAKE_SGI_ID) ||    \
    !defined(KORVANE_TIMING_UART_BASE) || !defined(KORVANE_PERFORMANCE_MEASUREMENT)
#error "Korvane is built with the KORVANE_* settings of cmake/BuildSettings.cmake"
#endif

// Highest address above RamBase for the fallback kernel placement, the initrd and a device
// tree loaded from a path.
inline constexpr UINT64 KernelLoadWindow = KORVANE_KERNEL_LOAD_WINDOW;
// Secondary cores are sent into the spin code and described as spin-table cores.
inline constexpr bool SecondaryCoreRelease = KORVANE_SECONDARY_CORE_RELEASE != 0;
// The device-tree copy is placed below RamBase + this first (0 skips that attempt).
inline constexpr UINT64 FdtPlacementWindow = KORVANE_FDT_PLACEMENT_WINDOW;
// The device-tree copy starts on a multiple of this (0: no alignment).
inline constexpr UINT64 FdtCopyAlignment = KORVANE_FDT_COPY_ALIGNMENT;
inline constexpr UINT64 InterruptDistributorBase = KORVANE_INTERRUPT_DISTRIBUTOR_BASE;
inline constexpr UINT32 WakeSgiId = KORVANE_WAKE_SGI_ID;
inline constexpr UINT64 TimingUartBase = KORVANE_TIMING_UART_BASE;
inline constexpr bool PerformanceMeasurement = KORVANE_PERFORMANCE_MEASUREMENT != 0;

// The kernel starts this far above a 2 MiB boundary unless its own header asks otherwise.
inline constexpr UINT64 KernelTextOffset = 0x80000;
inline constexpr UINT64 KernelAlignment = SIZE_2MB;

// The application's own GUID, under which its HII package list is registered.
inline constexpr EFI_GUID gKorvaneApplicationGuid = {
    0xd5d16edc, 0x35c5, 0x4866, {0xbd, 0xe5, 0x2b, 0x64, 0xa2, 0x26, 0x55, 0x6e}};

// ---- The running image ----------------------------------------------------------------------
// The loader's own image handle: bound by the entry (and released when it returns), so that
// images started while the loader runs cannot change which handle it uses. Unbound, it is the
// runtime library's gImageHandle (functions called directly, as in unit tests).
EFI_HANDLE KorvaneImageHandle();
VOID KorvaneBindImage(EFI_HANDLE ImageHandle);

// ---- Arguments --------------------------------------------------------------------------------
// The machine number meaning "no ATAG boot".
inline constexpr UINTN NoAtag = 0xFFFFFFFF;

// What one run boots. Owned by the entry for the whole run: every present string is pool that
// the entry releases (FreeBootArguments) before it returns.
struct BootArguments {
  CHAR16 *KernelPath;       // required
  CHAR16 *FdtPath;          // null: the firmware's device-tree table is used
  CHAR16 *InitrdPath;       // null: no initial RAM disk
  CHAR16 *CommandLine;      // null: no command line
  UINTN AtagMachineNumber;  // NoAtag unless "-a" gave a number
};

// Sets the strings to absent and AtagMachineNumber to NoAtag.
VOID InitBootArguments(BootArguments *Arguments);
// Frees every present string and sets it back to absent.
VOID FreeBootArguments(BootArguments *Arguments);

// Fills Arguments from the Shell's parameters of this image (EFI_SHELL_PARAMETERS_PROTOCOL on
// gImageHandle). On success KernelPath is present and the strings are the caller's; on failure
// nothing is stored. Statuses: EFI_SUCCESS; EFI_VOLUME_CORRUPTED (an unknown flag, message 2
// printed); EFI_INVALID_PARAMETER (not exactly one path: usage printed; "-a" with "-d":
// message 7 printed); EFI_OUT_OF_RESOURCES; EFI_NOT_FOUND without Shell parameters.
EFI_STATUS ShellFrontEnd(BootArguments *Arguments);
// Fills Arguments from the load options of this image (EFI_LOADED_IMAGE_PROTOCOL on
// gImageHandle; UTF-16 text read up to its first NUL, never beyond LoadOptionsSize bytes; an odd
// last byte is ignored). Ownership as ShellFrontEnd. Statuses:
// EFI_SUCCESS; EFI_INVALID_PARAMETER (no or empty options: usage; a token where a flag belongs
// or an unknown flag letter: message 4; a flag without value: message 6; "-a" with "-d":
// message 7); EFI_NOT_FOUND (the first token is a flag: message 5); EFI_OUT_OF_RESOURCES.
EFI_STATUS LoadOptionFrontEnd(BootArguments *Arguments);

// Takes the next token of a load-option string. *Cursor is moved to the character that ended
// the token (a space outside quotes, or the terminating NUL). Spaces (U+0020) before the token
// are skipped; "^" makes the next character literal and is dropped; a double quote toggles
// quoting and is dropped; a space inside quotes is kept. On success *Token is a new pool string
// the caller frees. EFI_NOT_FOUND (nothing copied; *Token null), EFI_OUT_OF_RESOURCES.
EFI_STATUS NextOptionToken(const CHAR16 **Cursor, CHAR16 **Token);

// Reads an unsigned decimal number: leading spaces, tabs and zeros are skipped, reading stops
// at the first non-digit, and an overflow wraps.
UINTN ReadDecimal(const CHAR16 *Text);

// ---- Shell command line -------------------------------------------------------------------------
enum ShellParamType : UINT32 { ShellFlag = 0, ShellValue = 1 };

struct ShellParamItem {
  const CHAR16 *Name;  // "-f"
  ShellParamType Type;
};

// One parsed argument: a flag (with its value, if any) or a positional argument.
struct ShellParamPackage {
  LIST_ENTRY Link;
  CHAR16 *Name;            // the flag as listed ("-f" for "-F"), or null for a positional argument
  CHAR16 *Value;           // the flag's value or the positional text; null for a flag without value
  UINTN OriginalPosition;  // positional index (0 = program name); MAX_UINTN for flags
};

// Parses Argv[0..Argc-1] against CheckList (ended by an entry with a null Name). Flags are
// matched without regard to case (Unicode collation when the firmware has it). "-?" and "-b"
// are always accepted as flags without value; "-b" switches the Shell's page-break mode on.
// On success *Package is a new list head in pool (release with ShellCommandLineFreeVarList).
// EFI_VOLUME_CORRUPTED: an unknown flag; *ProblemParam (when ProblemParam is not null) is a new
// pool copy of it that the caller frees. EFI_OUT_OF_RESOURCES. Nothing is left allocated on
// failure other than *ProblemParam.
EFI_STATUS ShellCommandLineParse(const ShellParamItem *CheckList, CHAR16 *const *Argv, UINTN Argc,
                                 LIST_ENTRY **Package, CHAR16 **ProblemParam);
// Releases a list made by ShellCommandLineParse; null is ignored.
VOID ShellCommandLineFreeVarList(LIST_ENTRY *Package);
// TRUE when the flag occurred (with or without value).
BOOLEAN ShellCommandLineGetFlag(const LIST_ENTRY *Package, const CHAR16 *Flag);
// The value of the first occurrence of the flag, or null (absent or without value). The string
// belongs to the package.
const CHAR16 *ShellCommandLineGetValue(const LIST_ENTRY *Package, const CHAR16 *Flag);
// Positional argument Position (0 = program name), or null. Belongs to the package.
const CHAR16 *ShellCommandLineGetRawValue(const LIST_ENTRY *Package, UINTN Position);
// Number of positional arguments, the program name included.
UINTN ShellCommandLineGetCount(const LIST_ENTRY *Package);

struct EFI_SHELL_PROTOCOL;
// EFI_SHELL_PROTOCOL as the Shell library finds it: opened on the loader's image handle, else
// located anywhere. Null when there is no Shell. The protocol belongs to the Shell.
EFI_SHELL_PROTOCOL *LocateShellProtocol();

// ---- Messages -----------------------------------------------------------------------------------
// String identifiers of the application's HII string package (language "en-US").
enum LoaderMessage : EFI_STRING_ID {
  LoaderMessageLanguageName = 1,      // "English"
  LoaderMessageInvalidParameter = 2,  // "Invalid parameter : '%s'\r\n"
  LoaderMessageLoaderError = 3,       // "Linux boot loader error - %r.\r\n"
  LoaderMessageInvalidFlag = 4,       // "Invalid flag or flag value '%c%c'.\r\n"
  LoaderMessageNoKernelPath = 5,      // "Path to the Linux kernel not defined.\r\n"
  LoaderMessageMissingValue = 6,      // "Missing value for flag '-%c'\r\n"
  LoaderMessageAtagAndFdt = 7,  // "The Linux Kernel can not have both ATAG and FDT support.\r\n"
  LoaderMessageUsage = 8,       // the usage text
};

// The string package (EFI_HII_PACKAGE_HEADER first) and its size in bytes; static data.
const UINT8 *LoaderStringPackage();
UINTN LoaderStringPackageSize();
// Registers the package list under gKorvaneApplicationGuid for ImageHandle.
// EFI_SUCCESS, EFI_NOT_FOUND (no HII database, or it refused the list).
EFI_STATUS RegisterLoaderMessages(EFI_HANDLE ImageHandle);
// Removes the package list registered by RegisterLoaderMessages (nothing when none).
VOID RemoveLoaderMessages();
// Prints message Id (a LoaderMessage) formatted with the arguments, cut to 79 characters.
// EFI_SUCCESS, EFI_OUT_OF_RESOURCES (the string could not be fetched; nothing printed).
EFI_STATUS PrintLoaderMessage(UINTN Id, ...);
// Prints the usage text line by line. EFI_SUCCESS, EFI_OUT_OF_RESOURCES (not fetched).
EFI_STATUS PrintUsage();

// ---- System memory ------------------------------------------------------------------------------
// One range of system memory. Nodes are pool that belongs to the list's owner
// (FreeRamRegions).
struct RamRegion {
  LIST_ENTRY Link;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};

// Fills the empty RegionList from the HOB list's system-memory resource descriptors, merging
// ranges that touch. Firmware without such descriptors: the list is made from the conventional
// memory of the UEFI memory map, with the lowest range first. EFI_SUCCESS (the list may be empty
// when the HOB list has descriptors but none of system memory); EFI_NOT_FOUND (neither source
// describes any memory; the list is empty); EFI_OUT_OF_RESOURCES (the list holds what was
// collected so far). The caller owns the nodes.
EFI_STATUS CollectRamRegions(LIST_ENTRY *RegionList);
// Frees every node of RegionList; the list is empty afterwards.
VOID FreeRamRegions(LIST_ENTRY *RegionList);
// Smallest PhysicalStart of the list; all-ones when it is empty.
EFI_PHYSICAL_ADDRESS LowestRamRegion(const LIST_ENTRY *RegionList);

// ---- Images ------------------------------------------------------------------------------------
// The 64-byte legacy image header: recognised by its first four bytes 27 05 19 56.
inline constexpr UINTN LegacyImageHeaderSize = 64;
// TRUE when the four bytes at Image are the legacy header's magic (Image must have 4 bytes).
BOOLEAN HasLegacyImageMagic(const VOID *Image);

// Secure Boot: when the platform's "SecureBoot" variable is 1, the image (Size bytes at Image,
// read from DevicePath) is checked by EFI_SECURITY2_ARCH_PROTOCOL.FileAuthentication, or by
// EFI_SECURITY_ARCH_PROTOCOL.FileAuthenticationState when only that one exists.
// EFI_SUCCESS (Secure Boot off, or the image passed); EFI_SECURITY_VIOLATION (the verifier
// refused it, or Secure Boot is on and no verifier exists; a console line says which).
EFI_STATUS VerifyKernelImage(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const VOID *Image,
                             UINTN Size);

// ---- Boot flows ---------------------------------------------------------------------------------
// Loads kernel, initrd (when InitrdDevicePath is not null) and device tree (from
// FdtDevicePath, else the firmware's device-tree table), places the kernel, prepares the device
// tree and hands off. Returns only on failure, with the failing status, after releasing every
// page it allocated. The device paths and CommandLine (null or ASCII) stay the caller's.
EFI_STATUS FdtBootFlow(EFI_PHYSICAL_ADDRESS RamBase,
                       const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                       const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                       const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine);
// ATAG kernels are not supported on this architecture: EFI_UNSUPPORTED, nothing done.
EFI_STATUS AtagBootFlow(EFI_PHYSICAL_ADDRESS RamBase,
                        const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                        const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine,
                        UINTN MachineType);

// ---- Device tree -------------------------------------------------------------------------------
// Checks the blob at *FdtBlobBase (*FdtBlobSize bytes were loaded), copies it into new
// EfiBootServicesData pages and writes command line (null or ASCII), initrd range (size 0: none),
// memory node, memory reservations and cpu nodes into the copy. On EFI_SUCCESS
// *FdtBlobBase/*FdtBlobSize name the blob for the kernel: the packed copy (its pages belong to the
// kernel; the given blob's pages are released when ReleaseGivenBlob), or the given blob unchanged
// when the copy could not be made or completed (nothing released). EFI_INVALID_PARAMETER: fewer
// bytes than a header were loaded, the header is invalid, the blob is larger than what was loaded
// or its memory reservation map has no terminating entry (console message; nothing allocated or
// released).
EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                             EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize,
                             BOOLEAN ReleaseGivenBlob, EFI_PHYSICAL_ADDRESS *FdtBlobBase,
                             UINTN *FdtBlobSize);

// ---- Multi-core information --------------------------------------------------------------------
struct MULTI_CORE_INFO_TABLE;
// The first MultiCoreInfoTable in the system table, or null.
MULTI_CORE_INFO_TABLE *FindMultiCoreInfoTable();

// ---- Performance measurement -------------------------------------------------------------------
// Finds the platform's measurement store (boot services needed); the calls below use the store
// found last, also after the boot services are gone. PerfStartMeasurement binds it as well.
VOID PerfBindStore();
// Starts / ends the named measurement in the platform's measurement store, if it has one.
VOID PerfStartMeasurement(const CHAR8 *Token);
VOID PerfEndMeasurement(const CHAR8 *Token);
// Enumerates the recorded measurements: Key 0 starts; returns the key of the next one, 0 after
// the last. *Token, *StartValue, *EndValue describe the measurement at the returned key; the
// token belongs to the store.
UINTN PerfGetMeasurement(UINTN Key, const CHAR8 **Token, UINT64 *StartValue, UINT64 *EndValue);
// The performance counter: returns its frequency in Hz and stores its first and last values
// (counting up: 0 to all-ones).
UINT64 GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue);

// ---- Hand-off (AArch64/) -----------------------------------------------------------------------
// Wakes the other cores, exits the boot services, turns caches and MMU off, writes the timing
// summary and enters the kernel with x0 = FdtBlob, x1 = x2 = x3 = 0. Does not return; from the call
// on, the kernel owns all memory as the memory map leaves it.
[[noreturn]] VOID HandOffToKernel(EFI_PHYSICAL_ADDRESS KernelImage, EFI_PHYSICAL_ADDRESS FdtBlob);
// Repeats GetMemoryMap and ExitBootServices until the latter succeeds. The map buffer
// (boot-services data pages) goes to the kernel with everything else; buffers of failed
// attempts are released.
VOID ExitBootServicesLoop();
// Writes the measurements of "PEI", "DXE" and "BDS" and the total to the timing UART.
VOID TimingSummary();
// Cleans the data cache to memory with interrupts masked (they stay masked).
VOID CleanDataCacheToMemory();

// The 80-byte secondary-core spin code: its template and the offset of the 64-bit mailbox-table
// literal that the loader overwrites in the copy.
inline constexpr UINTN SecondaryCoreSpinCodeSize = 80;
inline constexpr UINTN SecondaryCoreSpinCodeMailboxOffset = 72;
const UINT8 *SecondaryCoreSpinCode();
