// Driver and controller names for the component-name protocols.
#include "Ip4ComponentName.h"

#include "Ip4Impl.h"
#include "Runtime/String.h"

namespace {

// Answers UEFI requests for the driver's name and for the name of one IPv4 child. Both entry
// points end in the same lookup, which checks the language against the calling protocol's own list
// and then searches a name table. The driver's table is fixed. The controller table is one pool
// copy shared by the module, rebuilt from the child's current mode data before the lookup, so a
// name handed out earlier dies with the next rebuild.
CHAR16 mIp4DriverNameText[] = u"IP4 Network Service Driver";

// Read in threes the list gives "eng" and ";en"; split at ';' it gives "eng" and "en". Each
// matcher thus finds its own code in it.
Ip4NameEntry mIp4DriverNameTable[] = {{"eng;en", mIp4DriverNameText}, {nullptr, nullptr}};

// Characters of a controller name, terminator included.
constexpr UINTN IP4_CONTROLLER_NAME_LENGTH = 80;

CHAR8 AsciiToLower(CHAR8 Char) {
  return (Char >= 'A' && Char <= 'Z') ? (CHAR8)(Char - 'A' + 'a') : Char;
}

// TRUE when the Length characters at A equal the (';'- or NUL-ended) code at B, ignoring case.
BOOLEAN CodeEquals(const CHAR8 *A, UINTN Length, const CHAR8 *B) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (B[Index] == 0 || B[Index] == ';') return FALSE;
    if (AsciiToLower(A[Index]) != AsciiToLower(B[Index])) return FALSE;
  }
  // The code must end where Language ends: "en" against "en-US" stops at '-' and is refused.
  return (B[Length] == 0 || B[Length] == ';') ? TRUE : FALSE;
}

// ISO 639-2: List is 3-letter codes back to back; Language is one 3-letter code.
BOOLEAN Iso639InList(const CHAR8 *Language, const CHAR8 *List) {
  if (AsciiStrLen(Language) != 3) return FALSE;
  // The length is tested before each compare, so a tail shorter than three characters ends the
  // loop and Offset cannot pass the terminator.
  for (UINTN Offset = 0; AsciiStrLen(List + Offset) >= 3; Offset += 3) {
    if (CompareMem(Language, List + Offset, 3) == 0) return TRUE;
  }
  return FALSE;
}

// RFC 4646: List is codes separated by ';'; Language is one code, compared without case.
BOOLEAN Rfc4646InList(const CHAR8 *Language, const CHAR8 *List) {
  UINTN Length = AsciiStrLen(Language);
  // With Length 0, CodeEquals would accept an empty code, such as the one before a leading ';'.
  if (Length == 0) return FALSE;
  const CHAR8 *Code = List;
  while (*Code != 0) {
    if (CodeEquals(Language, Length, Code)) return TRUE;
    while (*Code != 0 && *Code != ';') ++Code;
    if (*Code == ';') ++Code;
  }
  return FALSE;
}

BOOLEAN LanguageInList(const CHAR8 *Language, const CHAR8 *List, BOOLEAN Iso639) {
  if (List == nullptr) return FALSE;
  return Iso639 ? Iso639InList(Language, List) : Rfc4646InList(Language, List);
}

// Looks Language up in Table after checking it against the protocol's SupportedLanguages.
EFI_STATUS Ip4LookupName(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                         const Ip4NameEntry *Table, BOOLEAN Iso639, CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr || Table == nullptr) return EFI_INVALID_PARAMETER;
  // The table holds codes of both styles, so this check is what keeps the protocols apart: "eng"
  // asked of the "en" protocol is refused here.
  if (!LanguageInList(Language, SupportedLanguages, Iso639)) return EFI_UNSUPPORTED;
  for (const Ip4NameEntry *Entry = Table; Entry->Language != nullptr; ++Entry) {
    if (LanguageInList(Language, Entry->Language, Iso639)) {
      *Name = Entry->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

BOOLEAN IsIso639Protocol(const EFI_COMPONENT_NAME_PROTOCOL *This) {
  // Both protocols share their functions, so the address of the instance selects the code style.
  return This == &gIp4ComponentName ? TRUE : FALSE;
}

// TRUE when ChildHandle holds Protocol of ControllerHandle open by child controller.
BOOLEAN Ip4IsChildOf(EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                     const EFI_GUID *Protocol) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(ControllerHandle, Protocol, &Entries, &Count))) {
    return FALSE;
  }
  BOOLEAN Found = FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) {
    // A handle may also appear for other kinds of open, so the by-child attribute is required as
    // well.
    if (Entries[Index].ControllerHandle == ChildHandle &&
        (Entries[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      Found = TRUE;
    }
  }
  FreePool(Entries);
  return Found;
}

}  // namespace

EFI_COMPONENT_NAME_PROTOCOL gIp4ComponentName = {
    Ip4ComponentNameGetDriverName, Ip4ComponentNameGetControllerName, "eng"};
EFI_COMPONENT_NAME2_PROTOCOL gIp4ComponentName2 = {
    Ip4ComponentNameGetDriverName, Ip4ComponentNameGetControllerName, "en"};

Ip4NameEntry *ControllerNameTable = nullptr;

EFI_STATUS EFIAPI Ip4ComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                const CHAR8 *Language, CHAR16 **DriverName) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return Ip4LookupName(Language, This->SupportedLanguages, mIp4DriverNameTable,
                       IsIso639Protocol(This), DriverName);
}

EFI_STATUS EFIAPI Ip4ComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                                    EFI_HANDLE ControllerHandle,
                                                    EFI_HANDLE ChildHandle,
                                                    const CHAR8 *Language,
                                                    CHAR16 **ControllerName) {
  if (This == nullptr || ControllerHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (ChildHandle == nullptr) return EFI_UNSUPPORTED;
  if (!Ip4IsChildOf(ControllerHandle, ChildHandle, &gEfiManagedNetworkProtocolGuid)) {
    return EFI_UNSUPPORTED;
  }
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  // A GET_PROTOCOL open needs no matching CloseProtocol, so the early returns below have nothing
  // to undo.
  EFI_STATUS Status = gBS->OpenProtocol(ChildHandle, &gEfiIp4ProtocolGuid,
                                        reinterpret_cast<VOID **>(&Ip4),
                                        gIp4DriverBinding.DriverBindingHandle, ChildHandle,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Status = Ip4UpdateControllerName(Ip4);
  if (EFI_ERROR(Status)) return Status;
  return Ip4LookupName(Language, This->SupportedLanguages, ControllerNameTable,
                       IsIso639Protocol(This), ControllerName);
}

VOID Ip4FreeControllerNameTable() {
  if (ControllerNameTable == nullptr) return;
  // The walk ends at the first null Language, so entries must be filled from the front.
  for (Ip4NameEntry *Entry = ControllerNameTable; Entry->Language != nullptr; ++Entry) {
    FreePool(Entry->Name);
  }
  FreePool(ControllerNameTable);
  ControllerNameTable = nullptr;
}

EFI_STATUS Ip4UpdateControllerName(EFI_IP4_PROTOCOL *Ip4) {
  if (Ip4 == nullptr) return EFI_INVALID_PARAMETER;
  EFI_IP4_MODE_DATA ModeData;
  EFI_STATUS Status = Ip4->GetModeData(Ip4, &ModeData, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;

  CHAR16 Name[IP4_CONTROLLER_NAME_LENGTH];
  if (ModeData.IsStarted && ModeData.IsConfigured) {
    const UINT8 *Ip = ModeData.ConfigData.StationAddress.Addr;
    UnicodeSPrint(Name, sizeof(Name), u"IPv4 (SrcIP=%d.%d.%d.%d)", Ip[0], Ip[1], Ip[2], Ip[3]);
  } else {
    UnicodeSPrint(Name, sizeof(Name), u"IPv4 (Not started)");
  }

  // Freed only after the state was read: a failing GetModeData keeps the former table, while an
  // allocation failure from here on leaves none.
  Ip4FreeControllerNameTable();
  static const CHAR8 *const Languages[] = {"eng", "en"};
  constexpr UINTN Count = ARRAY_SIZE(Languages);
  // The extra zeroed entry supplies the null Language that ends the table.
  auto *Table = static_cast<Ip4NameEntry *>(AllocateZeroPool((Count + 1) * sizeof(Ip4NameEntry)));
  if (Table == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN Index = 0; Index < Count; ++Index) {
    auto *Copy = static_cast<CHAR16 *>(AllocateCopyPool(StrSize(Name), Name));
    if (Copy == nullptr) {
      // Publishing the partial table lets the normal release free it. If Index 1 fails, entry 0 is
      // freed and entry 1, whose Language is still null, ends the walk.
      ControllerNameTable = Table;
      Ip4FreeControllerNameTable();
      return EFI_OUT_OF_RESOURCES;
    }
    Table[Index].Language = Languages[Index];
    Table[Index].Name = Copy;
  }
  ControllerNameTable = Table;
  return EFI_SUCCESS;
}
