// The Shell command-line parsing that the Shell front end relies on: the Shell has already split
// the line and substituted aliases and variables; this walks the arguments against a flag list.
#include "Korvane.h"

#include "Protocol/Shell.h"
#include "Protocol/UnicodeCollation.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// Only the first character counts, so a lone "-" or a path starting with "/" also looks like a
// flag.
BOOLEAN StartsLikeFlag(CHAR16 First) { return First == u'-' || First == u'+' || First == u'/'; }

// "-?" and "-b" are flags without value even when the list does not name them.
BOOLEAN IsAlwaysAcceptedFlag(const CHAR16 *Argument) {
  // The comparison is exact and case-sensitive, unlike the one for listed flags in SameFlag.
  return StrCmp(Argument, u"-?") == 0 || StrCmp(Argument, u"-b") == 0;
}

// A null result is not an error for the parser; SameFlag then falls back to StriCmp.
EFI_UNICODE_COLLATION_PROTOCOL *LocateCollation() {
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = nullptr;
  if (EFI_ERROR(
          gBS->LocateProtocol(&gEfiUnicodeCollation2ProtocolGuid, nullptr, (VOID **)&Collation)))
    return nullptr;
  return Collation;
}

// Ignores case either way, so "-F" matches a listed "-f".
BOOLEAN SameFlag(EFI_UNICODE_COLLATION_PROTOCOL *Collation, const CHAR16 *Argument,
                 const CHAR16 *Listed) {
  if (Collation != nullptr)
    return Collation->StriColl(Collation, Argument, Listed) == 0;
  return StriCmp(Argument, Listed) == 0;
}

const ShellParamItem *FindListedFlag(EFI_UNICODE_COLLATION_PROTOCOL *Collation,
                                     const ShellParamItem *CheckList, const CHAR16 *Argument) {
  // The list has no count; an entry with a null Name ends it.
  for (const ShellParamItem *Item = CheckList; Item->Name != nullptr; ++Item)
    if (SameFlag(Collation, Argument, Item->Name)) return Item;
  return nullptr;
}

CHAR16 *CopyString(const CHAR16 *Text) { return (CHAR16 *)AllocateCopyPool(StrSize(Text), Text); }

// Appends a new item; Name and Value are copied (either may be null).
ShellParamPackage *AppendItem(LIST_ENTRY *List, const CHAR16 *Name, const CHAR16 *Value,
                              UINTN Position) {
  // Zeroed memory matters: a null Name marks a positional argument, and a null Value marks a flag
  // without a value.
  ShellParamPackage *Item = (ShellParamPackage *)AllocateZeroPool(sizeof(ShellParamPackage));
  if (Item == nullptr) return nullptr;
  Item->OriginalPosition = Position;
  if ((Name != nullptr && (Item->Name = CopyString(Name)) == nullptr) ||
      (Value != nullptr && (Item->Value = CopyString(Value)) == nullptr)) {
    FreePool(Item->Name);
    FreePool(Item);
    return nullptr;
  }
  // Linked only once both copies exist, so the list never holds a half-built item. Adding at the
  // tail keeps the order of the command line.
  InsertTailList(List, &Item->Link);
  return Item;
}

// The case-sensitive comparison is enough for listed flags because ParseInto stores the spelling
// of the check list: "-F" typed by the user is kept and found as "-f". If a flag occurs twice, the
// first one is returned.
const ShellParamPackage *FindFlagItem(const LIST_ENTRY *Package, const CHAR16 *Flag) {
  if (Package == nullptr) return nullptr;
  const LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, Package) {
    const ShellParamPackage *Item = BASE_CR(Link, ShellParamPackage, Link);
    if (Item->Name != nullptr && StrCmp(Item->Name, Flag) == 0) return Item;
  }
  return nullptr;
}

// Walks the arguments into List. On EFI_VOLUME_CORRUPTED *Problem is the offending argument
// (not a copy). *PageBreak is set when "-b" occurred.
EFI_STATUS ParseInto(LIST_ENTRY *List, const ShellParamItem *CheckList, CHAR16 *const *Argv,
                     UINTN Argc, const CHAR16 **Problem, BOOLEAN *PageBreak) {
  EFI_UNICODE_COLLATION_PROTOCOL *Collation = LocateCollation();
  // The most recent flag that still lacks its value, or null.
  ShellParamPackage *Waiting = nullptr;
  UINTN Positional = 0;
  for (UINTN Index = 0; Index < Argc; ++Index) {
    const CHAR16 *Argument = Argv[Index];
    if (Argument == nullptr) continue;
    // Flags are recognised before values, so in "-c -f x" the "-f" is a flag of its own when
    // listed, and "-c" stays without a value.
    const ShellParamItem *Listed = FindListedFlag(Collation, CheckList, Argument);
    if (Listed != nullptr || IsAlwaysAcceptedFlag(Argument)) {
      ShellParamPackage *Item =
          AppendItem(List, Listed != nullptr ? Listed->Name : Argument, nullptr, MAX_UINTN);
      if (Item == nullptr) return EFI_OUT_OF_RESOURCES;
      // Assigned for each flag, so a new flag also ends the wait of the one before it.
      Waiting = (Listed != nullptr && Listed->Type == ShellValue) ? Item : nullptr;
      if (Listed == nullptr && StrCmp(Argument, u"-b") == 0) *PageBreak = TRUE;
      continue;
    }
    // A value cannot begin with a flag character; such an argument falls through to the check
    // below and is rejected.
    if (Waiting != nullptr && !StartsLikeFlag(Argument[0])) {
      Waiting->Value = CopyString(Argument);
      if (Waiting->Value == nullptr) return EFI_OUT_OF_RESOURCES;
      Waiting = nullptr;
      continue;
    }
    if (StartsLikeFlag(Argument[0])) {
      *Problem = Argument;
      return EFI_VOLUME_CORRUPTED;
    }
    Waiting = nullptr;
    // A leading caret escapes a flag character: "^-x" becomes the positional argument "-x", while
    // "^x" is kept as it is.
    const CHAR16 *Text =
        (Argument[0] == u'^' && StartsLikeFlag(Argument[1])) ? Argument + 1 : Argument;
    // Only positional arguments advance the counter. In "Image -c text extra", with "-c" taking a
    // value, "Image" is 0 and "extra" is 1.
    if (AppendItem(List, nullptr, Text, Positional++) == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

}  // namespace

// On success the caller owns *Package and releases it with ShellCommandLineFreeVarList. After a
// parsing failure *Package is null, and *ProblemParam may hold a copy that the caller must free.
EFI_STATUS ShellCommandLineParse(const ShellParamItem *CheckList, CHAR16 *const *Argv, UINTN Argc,
                                 LIST_ENTRY **Package, CHAR16 **ProblemParam) {
  // A null Argv is accepted with a zero count and gives an empty list.
  if (Package == nullptr || CheckList == nullptr || (Argv == nullptr && Argc != 0))
    return EFI_INVALID_PARAMETER;
  *Package = nullptr;
  if (ProblemParam != nullptr) *ProblemParam = nullptr;
  LIST_ENTRY *List = (LIST_ENTRY *)AllocatePool(sizeof(LIST_ENTRY));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(List);
  const CHAR16 *Problem = nullptr;
  BOOLEAN PageBreak = FALSE;
  EFI_STATUS Status = ParseInto(List, CheckList, Argv, Argc, &Problem, &PageBreak);
  if (EFI_ERROR(Status)) {
    // ParseInto leaves the items it had already added when it fails. Problem points into Argv and
    // not into the list, so it can still be copied afterwards.
    ShellCommandLineFreeVarList(List);
    if (Status == EFI_VOLUME_CORRUPTED && ProblemParam != nullptr)
      *ProblemParam = CopyString(Problem);
    return Status;
  }
  // Done only after the whole line has parsed, so a rejected command line leaves the Shell's
  // paging untouched.
  if (PageBreak) {
    EFI_SHELL_PROTOCOL *Shell = LocateShellProtocol();
    if (Shell != nullptr) Shell->EnablePageBreak();
  }
  *Package = List;
  return EFI_SUCCESS;
}

VOID ShellCommandLineFreeVarList(LIST_ENTRY *Package) {
  if (Package == nullptr) return;
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  // The safe form saves the next link first, because the body frees the item that contains the
  // current one.
  LIST_FOR_EACH_SAFE(Link, Next, Package) {
    ShellParamPackage *Item = BASE_CR(Link, ShellParamPackage, Link);
    RemoveEntryList(Link);
    FreePool(Item->Name);
    FreePool(Item->Value);
    FreePool(Item);
  }
  // The list head was allocated too, so Package must come from ShellCommandLineParse and is
  // invalid from here on.
  FreePool(Package);
}

BOOLEAN ShellCommandLineGetFlag(const LIST_ENTRY *Package, const CHAR16 *Flag) {
  return FindFlagItem(Package, Flag) != nullptr;
}

// Null means either that the flag is absent or that it has no value; ShellCommandLineGetFlag tells
// the two apart. The string belongs to the list and lives as long as it does.
const CHAR16 *ShellCommandLineGetValue(const LIST_ENTRY *Package, const CHAR16 *Flag) {
  const ShellParamPackage *Item = FindFlagItem(Package, Flag);
  return Item != nullptr ? Item->Value : nullptr;
}

// Position is zero-based and counts positional arguments only, as numbered by ParseInto.
const CHAR16 *ShellCommandLineGetRawValue(const LIST_ENTRY *Package, UINTN Position) {
  if (Package == nullptr) return nullptr;
  const LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, Package) {
    const ShellParamPackage *Item = BASE_CR(Link, ShellParamPackage, Link);
    if (Item->Name == nullptr && Item->OriginalPosition == Position) return Item->Value;
  }
  return nullptr;
}

UINTN ShellCommandLineGetCount(const LIST_ENTRY *Package) {
  UINTN Count = 0;
  if (Package == nullptr) return 0;
  const LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, Package) {
    if (BASE_CR(Link, ShellParamPackage, Link)->Name == nullptr) ++Count;
  }
  return Count;
}

// Prefers the Shell instance on this image's own handle and only then takes one found anywhere in
// the system. Callers must expect null when no Shell is present.
EFI_SHELL_PROTOCOL *LocateShellProtocol() {
  EFI_SHELL_PROTOCOL *Shell = nullptr;
  EFI_HANDLE Image = KorvaneImageHandle();
  if (!EFI_ERROR(gBS->OpenProtocol(Image, &gEfiShellProtocolGuid, (VOID **)&Shell, Image, nullptr,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    return Shell;
  if (!EFI_ERROR(gBS->LocateProtocol(&gEfiShellProtocolGuid, nullptr, (VOID **)&Shell)))
    return Shell;
  return nullptr;
}
