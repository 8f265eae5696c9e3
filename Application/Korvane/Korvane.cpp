// Image entry of the kernel loader and its two argument front ends: the UEFI Shell's parameters
// and the boot manager's load option.
#include "Korvane.h"

#include "Protocol/DevicePathFromText.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/Shell.h"
#include "Protocol/ShellParameters.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// Set by KorvaneBindImage for the length of one run and null outside it; null makes
// KorvaneImageHandle fall back to gImageHandle.
EFI_HANDLE mKorvaneImage;

// The flags of the Shell command line; each takes one value.
constexpr ShellParamItem ShellFlagList[] = {
    {u"-f", ShellValue}, {u"-d", ShellValue},  {u"-c", ShellValue},
    {u"-a", ShellValue}, {nullptr, ShellFlag},
};

// StrSize counts bytes including the terminating NUL, so the copy is terminated as well.
CHAR16 *CopyString(const CHAR16 *Text) { return (CHAR16 *)AllocateCopyPool(StrSize(Text), Text); }

// Stores a pool copy of Text in *Field (null Text stores nothing). EFI_OUT_OF_RESOURCES.
EFI_STATUS StoreCopy(CHAR16 **Field, const CHAR16 *Text) {
  if (Text == nullptr) return EFI_SUCCESS;
  *Field = CopyString(Text);
  return *Field == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

// Replaces *Field by Value (a pool string the field now owns).
VOID ReplaceString(CHAR16 **Field, CHAR16 *Value) {
  // Freeing the old string first lets a repeated load-option flag take effect without a leak: the
  // last value given wins.
  FreePool(*Field);
  *Field = Value;
}

// "-c" value: two enclosing double quotes are removed.
EFI_STATUS StoreCommandLine(CHAR16 **Field, const CHAR16 *Value) {
  UINTN Length = StrLen(Value);
  // The length test comes first because an empty value has no last character to look at, and a
  // lone quote must not count as both the opening and the closing one. Such values are copied as
  // they are.
  if (Length < 2 || Value[0] != u'"' || Value[Length - 1] != u'"') return StoreCopy(Field, Value);
  // For "a b" in quotes Length is 5: four zeroed units are allocated, the loop copies three
  // characters, and the fourth stays as the terminator. A value of just two quotes becomes an
  // empty string, not an absent one.
  CHAR16 *Copy = (CHAR16 *)AllocateZeroPool((Length - 1) * sizeof(CHAR16));
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I + 2 < Length; ++I) Copy[I] = Value[I + 1];
  *Field = Copy;
  return EFI_SUCCESS;
}

// Copies what the boot needs out of the parsed package, because the package is freed right after
// this returns. A failure may leave some fields filled; ShellFrontEnd then frees them.
EFI_STATUS ShellArguments(const LIST_ENTRY *Package, BootArguments *Arguments) {
  // The count includes the program name, so 2 means exactly one positional argument, the kernel
  // path.
  if (ShellCommandLineGetCount(Package) != 2) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Atag = ShellCommandLineGetValue(Package, u"-a");
  if (Atag != nullptr) {
    // The flag itself is tested, not its value, so "-d" without a value also conflicts with "-a".
    if (ShellCommandLineGetFlag(Package, u"-d")) {
      PrintLoaderMessage(LoaderMessageAtagAndFdt);
      return EFI_INVALID_PARAMETER;
    }
    Arguments->AtagMachineNumber = ReadDecimal(Atag);
  }
  EFI_STATUS Status = StoreCopy(&Arguments->KernelPath, ShellCommandLineGetRawValue(Package, 1));
  if (!EFI_ERROR(Status))
    Status = StoreCopy(&Arguments->FdtPath, ShellCommandLineGetValue(Package, u"-d"));
  if (!EFI_ERROR(Status))
    Status = StoreCopy(&Arguments->InitrdPath, ShellCommandLineGetValue(Package, u"-f"));
  const CHAR16 *CommandLine = ShellCommandLineGetValue(Package, u"-c");
  if (!EFI_ERROR(Status) && CommandLine != nullptr)
    Status = StoreCommandLine(&Arguments->CommandLine, CommandLine);
  return Status;
}

// ---- Load options -------------------------------------------------------------------------------

BOOLEAN IsFlagToken(const CHAR16 *Token) {
  // Only a dash and exactly one more character make a flag: "-d" is one, "-" and "-dtb" are not.
  // Quotes are already gone from a token, so a quoted "-d" still counts as a flag.
  return Token != nullptr && Token[0] == u'-' && Token[1] != 0 && Token[2] == 0;
}

const CHAR16 *SkipSpaces(const CHAR16 *Cursor) {
  while (*Cursor == u' ') ++Cursor;
  return Cursor;
}

// One flag and its value. *SawAtag / *SawFdt track "-a" and "-d" for their exclusion.
EFI_STATUS ParseOptionPair(const CHAR16 **Cursor, BootArguments *Arguments, BOOLEAN *SawAtag,
                           BOOLEAN *SawFdt) {
  CHAR16 *Flag = nullptr;
  EFI_STATUS Status = NextOptionToken(Cursor, &Flag);
  // EFI_NOT_FOUND goes on with a null Flag, which happens when the text here is just a pair of
  // quotes; it is then reported as an invalid flag.
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
  if (!IsFlagToken(Flag)) {
    PrintLoaderMessage(LoaderMessageInvalidFlag, Flag != nullptr ? Flag[0] : 0,
                       Flag != nullptr ? Flag[1] : 0);
    FreePool(Flag);
    return EFI_INVALID_PARAMETER;
  }
  // The letter is saved before the token is freed, since the later messages and the switch still
  // need it.
  CHAR16 Letter = Flag[1];
  FreePool(Flag);
  CHAR16 *Value = nullptr;
  Status = NextOptionToken(Cursor, &Value);
  // A flag in the value's place means the value was left out, as in "-c -d x". An empty quoted
  // value ends here too, because NextOptionToken reports it as EFI_NOT_FOUND. When memory runs out
  // Value is null, so that status passes on to the next check.
  if (Status == EFI_NOT_FOUND || IsFlagToken(Value)) {
    FreePool(Value);
    PrintLoaderMessage(LoaderMessageMissingValue, Letter);
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) return Status;
  // Each letter is checked against the other's marker, so the conflict is found in either order,
  // before anything of the second flag is stored.
  if ((Letter == u'a' && *SawFdt) || (Letter == u'd' && *SawAtag)) {
    FreePool(Value);
    PrintLoaderMessage(LoaderMessageAtagAndFdt);
    return EFI_INVALID_PARAMETER;
  }
  switch (Letter) {
    // Value now belongs to Arguments and must not be freed here; the "-a" and default cases keep
    // no pointer to it and free it themselves.
    case u'c': ReplaceString(&Arguments->CommandLine, Value); return EFI_SUCCESS;
    case u'f': ReplaceString(&Arguments->InitrdPath, Value); return EFI_SUCCESS;
    case u'd':
      *SawFdt = TRUE;
      ReplaceString(&Arguments->FdtPath, Value);
      return EFI_SUCCESS;
    case u'a':
      *SawAtag = TRUE;
      Arguments->AtagMachineNumber = ReadDecimal(Value);
      FreePool(Value);
      return EFI_SUCCESS;
    // An unknown letter is noticed only after its value was read, so an unknown flag at the very
    // end is reported as a missing value instead.
    default:
      FreePool(Value);
      PrintLoaderMessage(LoaderMessageInvalidFlag, u'-', Letter);
      return EFI_INVALID_PARAMETER;
  }
}

// The load option as a NUL-terminated string: the UTF-16 text within Size bytes (Size / 2 code
// units) up to its first NUL. An aligned option with a NUL inside Size is used in place (*Copy
// null); otherwise the text is copied into a terminated pool string in *Copy, which the caller
// frees. Null when that pool string cannot be had.
const CHAR16 *LoadOptionText(const VOID *Data, UINT32 Size, CHAR16 **Copy) {
  *Copy = nullptr;
  // The text is scanned byte by byte because the option data may start at an odd address, where
  // 16-bit reads would be misaligned.
  const UINT8 *Bytes = (const UINT8 *)Data;
  // The division drops an odd last byte: 7 bytes give 3 units.
  const UINTN Units = Size / sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < Units && (Bytes[2 * Length] != 0 || Bytes[2 * Length + 1] != 0)) ++Length;
  // Length below Units means that the scan stopped at a NUL inside the data, so the text can be
  // read in place without running past Size.
  if (Length < Units && ((UINTN)Data % sizeof(CHAR16)) == 0) return (const CHAR16 *)Data;
  *Copy = (CHAR16 *)AllocatePool((Length + 1) * sizeof(CHAR16));
  if (*Copy == nullptr) return nullptr;
  CopyMem(*Copy, Data, Length * sizeof(CHAR16));
  (*Copy)[Length] = 0;
  return *Copy;
}

// Expects the kernel path first and flag/value pairs after it. On failure the strings stored so
// far stay in Arguments for LoadOptionFrontEnd to free.
EFI_STATUS ParseLoadOptions(const CHAR16 *Options, BootArguments *Arguments) {
  const CHAR16 *Cursor = Options;
  CHAR16 *Kernel = nullptr;
  EFI_STATUS Status = NextOptionToken(&Cursor, &Kernel);
  if (Status == EFI_NOT_FOUND) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR(Status)) return Status;
  if (IsFlagToken(Kernel)) {
    FreePool(Kernel);
    PrintLoaderMessage(LoaderMessageNoKernelPath);
    return EFI_NOT_FOUND;
  }
  Arguments->KernelPath = Kernel;
  BOOLEAN SawAtag = FALSE;
  BOOLEAN SawFdt = FALSE;
  // Spaces are skipped before the end test, so trailing spaces do not look like one more, empty
  // flag.
  for (Cursor = SkipSpaces(Cursor); *Cursor != 0; Cursor = SkipSpaces(Cursor)) {
    Status = ParseOptionPair(&Cursor, Arguments, &SawAtag, &SawFdt);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// ---- Entry -------------------------------------------------------------------------------------

// What the entry holds for the run and releases at its end.
struct LoaderRun {
  // Whatever front end ran, its strings live here; the device paths and the narrow command line
  // below are made from them.
  BootArguments Arguments;
  EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath;
  EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath;
  CHAR8 *AsciiCommandLine;
};

// Runs after success and failure alike, so it relies on RunLoader having zeroed the record: steps
// that were never reached leave null pointers.
VOID ReleaseRun(LoaderRun *Run) {
  FreeBootArguments(&Run->Arguments);
  FreePool(Run->KernelDevicePath);
  FreePool(Run->FdtDevicePath);
  FreePool(Run->InitrdDevicePath);
  FreePool(Run->AsciiCommandLine);
}

// Turns *Text into *DevicePath: through the Shell's file-path mapping first (Shell front end),
// else as the UEFI text form. A path the Shell mapped has its text released at once.
EFI_STATUS ConvertPath(EFI_SHELL_PROTOCOL *Shell, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText,
                       CHAR16 **Text, EFI_DEVICE_PATH_PROTOCOL **DevicePath) {
  // An absent path leaves *DevicePath null, which FdtBootFlow reads as no initrd, or as the
  // firmware's own device tree.
  if (*Text == nullptr) return EFI_SUCCESS;
  if (Shell != nullptr) {
    *DevicePath = Shell->GetDevicePathFromFilePath(*Text);
    if (*DevicePath != nullptr) {
      // The pointer is cleared along with the free, otherwise FreeBootArguments would free the
      // same text again at the end of the run.
      FreePool(*Text);
      *Text = nullptr;
      return EFI_SUCCESS;
    }
  }
  *DevicePath = FromText->ConvertTextToDevicePath(*Text);
  return *DevicePath == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS ConvertPaths(EFI_SHELL_PROTOCOL *Shell, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText,
                        LoaderRun *Run) {
  EFI_STATUS Status =
      ConvertPath(Shell, FromText, &Run->Arguments.KernelPath, &Run->KernelDevicePath);
  if (!EFI_ERROR(Status))
    Status = ConvertPath(Shell, FromText, &Run->Arguments.FdtPath, &Run->FdtDevicePath);
  if (!EFI_ERROR(Status))
    Status = ConvertPath(Shell, FromText, &Run->Arguments.InitrdPath, &Run->InitrdDevicePath);
  return Status;
}

// Each UTF-16 code unit cut to its low eight bits.
EFI_STATUS ConvertCommandLine(LoaderRun *Run) {
  const CHAR16 *CommandLine = Run->Arguments.CommandLine;
  if (CommandLine == nullptr) return EFI_SUCCESS;
  UINTN Length = StrLen(CommandLine);
  Run->AsciiCommandLine = (CHAR8 *)AllocatePool(Length + 1);
  if (Run->AsciiCommandLine == nullptr) return EFI_OUT_OF_RESOURCES;
  // The bound includes Length so that the terminating NUL is copied too. As an example of the cut,
  // U+0141 becomes 0x41, the letter A.
  for (UINTN I = 0; I <= Length; ++I) Run->AsciiCommandLine[I] = (CHAR8)(CommandLine[I] & 0xFF);
  return EFI_SUCCESS;
}

// RamBase: the lowest start of system memory. A firmware that describes none stops the run.
EFI_STATUS FindRamBase(EFI_PHYSICAL_ADDRESS *RamBase) {
  LIST_ENTRY Regions;
  InitializeListHead(&Regions);
  EFI_STATUS Status = CollectRamRegions(&Regions);
  *RamBase = LowestRamRegion(&Regions);
  FreeRamRegions(&Regions);
  // Only running out of memory is returned as it is, because the list may then be incomplete. A
  // collector that found nothing leaves an empty list, whose lowest start is all-ones and is
  // caught below.
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (*RamBase == MAX_UINT64) {
    Print(u"ERROR: The firmware describes no system memory.\n");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunLoader(EFI_HANDLE ImageHandle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText) {
  LoaderRun Run = {};
  // Zeroing alone is not enough: a machine number of 0 differs from NoAtag and would select the
  // ATAG flow.
  InitBootArguments(&Run.Arguments);
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  // Shell parameters on the image handle decide the front end; without them the start is treated
  // as one by the boot manager.
  BOOLEAN FromShell = !EFI_ERROR(
      gBS->HandleProtocol(ImageHandle, &gEfiShellParametersProtocolGuid, (VOID **)&Parameters));
  EFI_STATUS Status =
      FromShell ? ShellFrontEnd(&Run.Arguments) : LoadOptionFrontEnd(&Run.Arguments);
  EFI_SHELL_PROTOCOL *Shell = FromShell ? LocateShellProtocol() : nullptr;
  // Each step runs only if the one before succeeded, and none returns early, so ReleaseRun is
  // always reached.
  if (!EFI_ERROR(Status)) Status = ConvertPaths(Shell, FromText, &Run);
  if (!EFI_ERROR(Status)) Status = ConvertCommandLine(&Run);
  EFI_PHYSICAL_ADDRESS RamBase = 0;
  if (!EFI_ERROR(Status)) Status = FindRamBase(&RamBase);
  if (!EFI_ERROR(Status)) {
    // FdtBootFlow returns only on failure, so the release below never touches what a started
    // kernel was given.
    if (Run.Arguments.AtagMachineNumber == NoAtag)
      Status = FdtBootFlow(RamBase, Run.KernelDevicePath, Run.InitrdDevicePath, Run.FdtDevicePath,
                           Run.AsciiCommandLine);
    else
      Status = AtagBootFlow(RamBase, Run.KernelDevicePath, Run.InitrdDevicePath,
                            Run.AsciiCommandLine, Run.Arguments.AtagMachineNumber);
  }
  ReleaseRun(&Run);
  return Status;
}

}  // namespace

EFI_HANDLE KorvaneImageHandle() { return mKorvaneImage != nullptr ? mKorvaneImage : gImageHandle; }
VOID KorvaneBindImage(EFI_HANDLE ImageHandle) { mKorvaneImage = ImageHandle; }

// Overwrites the pointers without freeing them, so a filled record has to go through
// FreeBootArguments first.
VOID InitBootArguments(BootArguments *Arguments) {
  Arguments->KernelPath = nullptr;
  Arguments->FdtPath = nullptr;
  Arguments->InitrdPath = nullptr;
  Arguments->CommandLine = nullptr;
  Arguments->AtagMachineNumber = NoAtag;
}

// The pointers are nulled so that ReleaseRun can call this again after a front end already did.
// AtagMachineNumber is left alone, which is why the front ends call InitBootArguments afterwards.
VOID FreeBootArguments(BootArguments *Arguments) {
  FreePool(Arguments->KernelPath);
  FreePool(Arguments->FdtPath);
  FreePool(Arguments->InitrdPath);
  FreePool(Arguments->CommandLine);
  Arguments->KernelPath = nullptr;
  Arguments->FdtPath = nullptr;
  Arguments->InitrdPath = nullptr;
  Arguments->CommandLine = nullptr;
}

UINTN ReadDecimal(const CHAR16 *Text) {
  while (*Text == u' ' || *Text == u'\t' || *Text == u'0') ++Text;
  UINTN Value = 0;
  // " 0042x7" gives 42. Text without a leading number gives 0, and so does "0x10", where reading
  // stops at the x.
  for (; *Text >= u'0' && *Text <= u'9'; ++Text) Value = Value * 10 + (UINTN)(*Text - u'0');
  return Value;
}

EFI_STATUS NextOptionToken(const CHAR16 **Cursor, CHAR16 **Token) {
  *Token = nullptr;
  const CHAR16 *Source = SkipSpaces(*Cursor);
  // Dropping quotes and carets only shortens the text, so room for the rest of the string plus a
  // NUL is enough for the token.
  CHAR16 *Out = (CHAR16 *)AllocatePool((StrLen(Source) + 1) * sizeof(CHAR16));
  if (Out == nullptr) {
    *Cursor = Source;
    return EFI_OUT_OF_RESOURCES;
  }
  UINTN Length = 0;
  BOOLEAN Quoted = FALSE;
  // Inside quotes only the terminating NUL ends the token, so an unclosed quote takes the rest of
  // the string.
  while (*Source != 0 && (Quoted || *Source != u' ')) {
    if (*Source == u'"') {
      Quoted = !Quoted;
      ++Source;
      continue;
    }
    if (*Source == u'^') {
      ++Source;
      // A caret as the last character must stop here, or the copy below would step over the
      // terminating NUL. Before an unquoted space the caret is dropped and the space ends the
      // token.
      if (*Source == 0 || (!Quoted && *Source == u' ')) break;
    }
    Out[Length++] = *Source++;
  }
  Out[Length] = 0;
  *Cursor = Source;
  // A token can be empty with text consumed, as with a pair of quotes, so EFI_NOT_FOUND does not
  // prove that the string has ended.
  if (Length == 0) {
    FreePool(Out);
    return EFI_NOT_FOUND;
  }
  *Token = Out;
  return EFI_SUCCESS;
}

EFI_STATUS ShellFrontEnd(BootArguments *Arguments) {
  InitBootArguments(Arguments);
  EFI_SHELL_PARAMETERS_PROTOCOL *Parameters = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(KorvaneImageHandle(), &gEfiShellParametersProtocolGuid,
                                    (VOID **)&Parameters)))
    return EFI_NOT_FOUND;
  LIST_ENTRY *Package = nullptr;
  CHAR16 *Problem = nullptr;
  EFI_STATUS Status =
      ShellCommandLineParse(ShellFlagList, Parameters->Argv, Parameters->Argc, &Package, &Problem);
  if (EFI_ERROR(Status)) {
    if (Status == EFI_VOLUME_CORRUPTED && Problem != nullptr)
      PrintLoaderMessage(LoaderMessageInvalidParameter, Problem);
    FreePool(Problem);
    return Status;
  }
  Status = ShellArguments(Package, Arguments);
  // The values returned by the package belong to it, so it can go only after ShellArguments has
  // made its copies.
  ShellCommandLineFreeVarList(Package);
  if (EFI_ERROR(Status)) {
    FreeBootArguments(Arguments);
    InitBootArguments(Arguments);
  }
  return Status;
}

EFI_STATUS LoadOptionFrontEnd(BootArguments *Arguments) {
  InitBootArguments(Arguments);
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(KorvaneImageHandle(), &gEfiLoadedImageProtocolGuid,
                                    (VOID **)&LoadedImage)) ||
      LoadedImage->LoadOptions == nullptr) {
    PrintUsage();
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 *Copy = nullptr;
  const CHAR16 *Options =
      LoadOptionText(LoadedImage->LoadOptions, LoadedImage->LoadOptionsSize, &Copy);
  if (Options == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status = ParseLoadOptions(Options, Arguments);
  // The tokens are pool strings of their own, so the text is no longer needed. Copy is null when
  // the options were read in place; that buffer is not the loader's to free.
  FreePool(Copy);
  if (EFI_ERROR(Status)) {
    FreeBootArguments(Arguments);
    InitBootArguments(Arguments);
  }
  return Status;
}

// Image entry. Takes the image handle and the system table (both the firmware's). Returns the
// run's status: it returns at all only when the kernel was not started (see the front ends and
// FdtBootFlow for the statuses); EFI_NOT_FOUND without device-path-from-text conversion or HII
// database. Everything the run allocated is released before it returns.
extern "C" EFI_STATUS EFIAPI KorvaneEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = RuntimeLibInit(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  // Bound before the front ends run, because they look up their protocols through
  // KorvaneImageHandle; every return after this point unbinds it.
  KorvaneBindImage(ImageHandle);
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  if (EFI_ERROR(
          gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, (VOID **)&FromText))) {
    KorvaneBindImage(nullptr);
    return EFI_NOT_FOUND;
  }
  // The messages must be registered before RunLoader, whose front ends already print from them.
  if (EFI_ERROR(RegisterLoaderMessages(ImageHandle))) {
    KorvaneBindImage(nullptr);
    return EFI_NOT_FOUND;
  }
  Status = RunLoader(ImageHandle, FromText);
  // Printed before the package is removed, since the message text comes from it.
  if (EFI_ERROR(Status)) PrintLoaderMessage(LoaderMessageLoaderError, Status);
  RemoveLoaderMessages();
  KorvaneBindImage(nullptr);
  return Status;
}
