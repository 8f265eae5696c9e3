// EFI_HII_CONFIG_ROUTING_PROTOCOL: conversion between storage blocks and configuration
// strings, and routing of requests and results to the EFI_HII_CONFIG_ACCESS_PROTOCOL of the
// driver whose handle carries the device path named by PATH=.
//
// Progress follows the UEFI rules: on success it points at the terminating NUL of the caller's
// string; on a syntax error (EFI_INVALID_PARAMETER) at the '&' before the offending element
// (or at the start when the string itself is wrong); EFI_NOT_FOUND leaves it at the 'G' of the
// routing header that names no target.
#include "HiiConfigString.h"
#include "HiiImpl.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

constexpr UINTN MaxVarStoreName = 128;

// Walks the <BlockConfig> items of a <ConfigResp> whose items start at Body (at a '&', or at
// "OFFSET=" when the string has no header and Body is its start) up to the NUL or an
// "&ALTCFG=" section. With Block null only checks; otherwise stores each value. EFI_SUCCESS
// with *Stop (where the walk ended) and *Required (one past the highest byte named);
// EFI_INVALID_PARAMETER with *Stop at the offending item.
EFI_STATUS WalkBlockConfig(const CHAR16 *Start, const CHAR16 *Body, UINT8 *Block,
                           const CHAR16 **Stop, UINTN *Required) {
  const CHAR16 *Cursor = Body;
  *Required = 0;
  while (*Cursor != 0 && !ConfigHasPrefix(Cursor, u"&ALTCFG=")) {
    const CHAR16 *Text = Cursor;
    if (*Cursor == u'&') {
      ++Text;
    } else if (Cursor != Start) {
      *Stop = Cursor;
      return EFI_INVALID_PARAMETER;
    }
    HII_BLOCK_ITEM Item;
    if (!ConfigParseBlockItem(Text, TRUE, &Item)) {
      *Stop = Cursor;
      return EFI_INVALID_PARAMETER;
    }
    if (Block != nullptr) ConfigStoreBlockValue(&Item, Block);
    *Required = MAX(*Required, Item.Offset + Item.Width);
    Cursor = Item.End;
  }
  *Stop = Cursor;
  return EFI_SUCCESS;
}

// The config access protocol on the handle whose device path is exactly the header's PATH=.
EFI_HII_CONFIG_ACCESS_PROTOCOL *FindAccess(const HII_CONFIG_HEADER *Header) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiHiiConfigAccessProtocolGuid, nullptr,
                                        &Count, &Handles))) {
    return nullptr;
  }
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; ++Index) {
    const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(Handles[Index]);
    VOID *Interface = nullptr;
    if (Path != nullptr && ConfigHeaderPathIs(Header, Path) &&
        !EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiHiiConfigAccessProtocolGuid,
                                       &Interface))) {
      Found = (EFI_HII_CONFIG_ACCESS_PROTOCOL *)Interface;
    }
  }
  FreePool(Handles);
  return Found;
}

// Maps a driver's Progress inside Copy (the section [Section, SectionEnd) copied) back into the
// caller's string.
const CHAR16 *MapProgress(const CHAR16 *Section, const CHAR16 *SectionEnd, const CHAR16 *Copy,
                          const CHAR16 *DriverProgress) {
  UINTN Length = (UINTN)(SectionEnd - Section);
  if (DriverProgress < Copy || DriverProgress > Copy + Length) return Section;
  return Section + (DriverProgress - Copy);
}

// Hands every section of a multi-configuration string to the driver it names: ExtractConfig
// when Results is given (the drivers' results joined with '&' into *Results), else RouteConfig.
EFI_STATUS RouteSections(const CHAR16 *Multi, const CHAR16 **Progress, EFI_STRING *Results) {
  HII_STRING_BUILDER Builder;
  BuilderInit(&Builder);
  const CHAR16 *Cursor = Multi;
  while (*Cursor != 0) {
    const CHAR16 *End = ConfigSectionEnd(Cursor);
    HII_CONFIG_HEADER Header;
    if (!ConfigParseHeader(Cursor, &Header)) {
      BuilderDiscard(&Builder);
      *Progress = Cursor == Multi ? Multi : Cursor - 1;
      return EFI_INVALID_PARAMETER;
    }
    EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = FindAccess(&Header);
    if (Access == nullptr) {
      BuilderDiscard(&Builder);
      *Progress = Cursor;
      return EFI_NOT_FOUND;
    }
    UINTN Length = (UINTN)(End - Cursor);
    CHAR16 *Copy = (CHAR16 *)AllocateZeroPool((Length + 1) * sizeof(CHAR16));
    if (Copy == nullptr) {
      BuilderDiscard(&Builder);
      return EFI_OUT_OF_RESOURCES;
    }
    CopyMem(Copy, Cursor, Length * sizeof(CHAR16));
    const CHAR16 *DriverProgress = Copy;
    EFI_STRING DriverResults = nullptr;
    EFI_STATUS Status = Results != nullptr
                            ? Access->ExtractConfig(Access, Copy, &DriverProgress, &DriverResults)
                            : Access->RouteConfig(Access, Copy, &DriverProgress);
    if (EFI_ERROR(Status)) {
      *Progress = MapProgress(Cursor, End, Copy, DriverProgress);
      FreePool(Copy);
      FreePool(DriverResults);
      BuilderDiscard(&Builder);
      return Status;
    }
    FreePool(Copy);
    if (DriverResults != nullptr) {
      if (Builder.Length != 0) BuilderAppendString(&Builder, u"&");
      BuilderAppendString(&Builder, DriverResults);
      FreePool(DriverResults);
    }
    Cursor = *End == u'&' ? End + 1 : End;
  }
  *Progress = Cursor;
  if (Results == nullptr) return EFI_SUCCESS;
  *Results = BuilderFinish(&Builder);
  return *Results != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Copies the NUL-terminated ASCII name at Name (at most Limit bytes available) into Wide.
BOOLEAN WidenName(const UINT8 *Name, UINTN Limit, CHAR16 *Wide) {
  for (UINTN Index = 0; Index < Limit && Index < MaxVarStoreName; ++Index) {
    Wide[Index] = Name[Index];
    if (Name[Index] == 0) return TRUE;
  }
  return FALSE;
}

// Appends every buffer varstore of one forms package to Builder, as the driver's
// ExtractConfig reports it for a bare routing header. Stores the driver cannot report are left
// out.
VOID ExportFormsPackage(const HII_PACKAGE *Package, EFI_HII_CONFIG_ACCESS_PROTOCOL *Access,
                        const EFI_DEVICE_PATH_PROTOCOL *Path, HII_STRING_BUILDER *Builder) {
  UINT32 Offset = HiiPackageHeaderSize;
  while (Offset < Package->Length) {
    const UINT8 *Op = Package->Data + Offset;
    UINT8 OpLength = Op[1] & 0x7F;
    const UINT8 *Guid = nullptr;
    const UINT8 *Name = nullptr;
    if (Op[0] == EFI_IFR_VARSTORE_OP && OpLength > sizeof(EFI_IFR_VARSTORE)) {
      Guid = Op + offsetof(EFI_IFR_VARSTORE, Guid);
      Name = Op + offsetof(EFI_IFR_VARSTORE, Name);
    } else if (Op[0] == EFI_IFR_VARSTORE_EFI_OP && OpLength > sizeof(EFI_IFR_VARSTORE_EFI)) {
      Guid = Op + offsetof(EFI_IFR_VARSTORE_EFI, Guid);
      Name = Op + offsetof(EFI_IFR_VARSTORE_EFI, Name);
    }
    CHAR16 Wide[MaxVarStoreName];
    if (Guid != nullptr && WidenName(Name, (UINTN)(Op + OpLength - Name), Wide)) {
      EFI_GUID StoreGuid;
      CopyMem(&StoreGuid, Guid, sizeof(StoreGuid));
      CHAR16 *Request = ConfigBuildHeader(&StoreGuid, Wide, Path);
      const CHAR16 *DriverProgress = nullptr;
      EFI_STRING DriverResults = nullptr;
      if (Request != nullptr &&
          !EFI_ERROR(Access->ExtractConfig(Access, Request, &DriverProgress, &DriverResults)) &&
          DriverResults != nullptr) {
        if (Builder->Length != 0) BuilderAppendString(Builder, u"&");
        BuilderAppendString(Builder, DriverResults);
      }
      FreePool(DriverResults);
      FreePool(Request);
    }
    Offset += OpLength;
  }
}

// TRUE when the section header's "&ALTCFG=" (if any) names AltCfgId (null: a section of
// current values, without ALTCFG). *Body receives where the section's items start.
BOOLEAN AltSectionMatches(const HII_CONFIG_HEADER *Header, const CHAR16 *AltCfgId,
                          const CHAR16 **Body) {
  *Body = Header->End;
  BOOLEAN HasAlt = ConfigHasPrefix(Header->End, u"&ALTCFG=");
  if (!HasAlt) return AltCfgId == nullptr;
  const CHAR16 *Digits = Header->End + 8;
  UINTN Count = ConfigHexDigits(Digits);
  *Body = Digits + Count;
  if (AltCfgId == nullptr || StrLen(AltCfgId) != Count) return FALSE;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (CharToUpper(Digits[Index]) != CharToUpper(AltCfgId[Index])) return FALSE;
  }
  return TRUE;
}

}  // namespace

EFI_STATUS EFIAPI HiiBlockToConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                   const CHAR16 *ConfigRequest, const UINT8 *Block,
                                   UINTN BlockSize, EFI_STRING *Config,
                                   const CHAR16 **Progress) {
  if (Progress == nullptr || Config == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = ConfigRequest;
  *Config = nullptr;
  if (ConfigRequest == nullptr || Block == nullptr) return EFI_INVALID_PARAMETER;
  HII_CONFIG_HEADER Header;
  if (!ConfigParseHeader(ConfigRequest, &Header)) return EFI_NOT_FOUND;

  HII_STRING_BUILDER Builder;
  BuilderInit(&Builder);
  BuilderAppend(&Builder, ConfigRequest, (UINTN)(Header.End - ConfigRequest));
  const CHAR16 *Cursor = Header.End;
  while (*Cursor != 0) {
    HII_BLOCK_ITEM Item;
    EFI_STATUS Failure = EFI_SUCCESS;
    if (!ConfigParseBlockItem(Cursor + 1, FALSE, &Item)) {
      Failure = EFI_INVALID_PARAMETER;
    } else if (Item.Offset + Item.Width > BlockSize) {
      Failure = EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR(Failure)) {
      BuilderDiscard(&Builder);
      *Progress = Cursor;
      return Failure;
    }
    BuilderAppend(&Builder, Cursor, (UINTN)(Item.End - Cursor));
    BuilderAppendString(&Builder, u"&VALUE=");
    BuilderAppendHexValue(&Builder, Block + Item.Offset, Item.Width);
    Cursor = Item.End;
  }
  *Config = BuilderFinish(&Builder);
  if (*Config == nullptr) return EFI_OUT_OF_RESOURCES;
  *Progress = Cursor;
  return EFI_SUCCESS;
}

// The string is checked completely before a byte of Block changes, so a bad string or a small
// block leaves the block as it was. With the header given (GUID=...) it must be well formed;
// the string may also be a bare body ("OFFSET=..." or "&OFFSET=..."), as the form browser's
// BrowserCallback returns it. Items stop at "&ALTCFG=": the defaults that may follow the
// current values are not applied. On success *BlockSize is the index of the highest byte
// written (UEFI), on EFI_BUFFER_TOO_SMALL the size needed.
EFI_STATUS EFIAPI HiiConfigToBlock(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                   const CHAR16 *ConfigResp, UINT8 *Block, UINTN *BlockSize,
                                   const CHAR16 **Progress) {
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = ConfigResp;
  if (ConfigResp == nullptr || BlockSize == nullptr || (Block == nullptr && *BlockSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const CHAR16 *Body = ConfigResp;
  if (ConfigHasPrefix(ConfigResp, u"GUID=")) {
    HII_CONFIG_HEADER Header;
    if (!ConfigParseHeader(ConfigResp, &Header)) return EFI_NOT_FOUND;
    Body = Header.End;
  }
  const CHAR16 *Stop = Body;
  UINTN Required = 0;
  EFI_STATUS Status = WalkBlockConfig(ConfigResp, Body, nullptr, &Stop, &Required);
  if (EFI_ERROR(Status)) {
    *Progress = Stop;
    return Status;
  }
  if (Required > *BlockSize) {
    *BlockSize = Required;
    return EFI_BUFFER_TOO_SMALL;
  }
  WalkBlockConfig(ConfigResp, Body, Block, &Stop, &Required);
  if (Required != 0) *BlockSize = Required - 1;
  *Progress = Stop;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                   const CHAR16 *ConfigRequest, const CHAR16 **Progress,
                                   EFI_STRING *Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = ConfigRequest;
  *Results = nullptr;
  if (ConfigRequest == nullptr) return EFI_INVALID_PARAMETER;
  return RouteSections(ConfigRequest, Progress, Results);
}

EFI_STATUS EFIAPI HiiRouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                 const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (Configuration == nullptr) return EFI_INVALID_PARAMETER;
  return RouteSections(Configuration, Progress, nullptr);
}

// Every buffer varstore of every registered forms package whose driver handle carries a
// device path and a config access protocol, as that driver reports it.
EFI_STATUS EFIAPI HiiExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                  EFI_STRING *Results) {
  if (Results == nullptr) return EFI_INVALID_PARAMETER;
  *Results = nullptr;
  HII_STRING_BUILDER Builder;
  BuilderInit(&Builder);
  if (gHiiState.Ready) {
    LIST_ENTRY *ListEntry;
    LIST_FOR_EACH(ListEntry, &gHiiState.PackageLists) {
      HII_PACKAGE_LIST *List = BASE_CR(ListEntry, HII_PACKAGE_LIST, Link);
      if (List->DriverHandle == nullptr) continue;
      VOID *Access = nullptr;
      const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(List->DriverHandle);
      if (Path == nullptr ||
          EFI_ERROR(gBS->HandleProtocol(List->DriverHandle, &gEfiHiiConfigAccessProtocolGuid,
                                        &Access))) {
        continue;
      }
      LIST_ENTRY *Entry;
      LIST_FOR_EACH(Entry, &List->Packages) {
        HII_PACKAGE *Package = BASE_CR(Entry, HII_PACKAGE, Link);
        if (Package->Type != EFI_HII_PACKAGE_FORMS) continue;
        ExportFormsPackage(Package, (EFI_HII_CONFIG_ACCESS_PROTOCOL *)Access, Path, &Builder);
      }
    }
  }
  *Results = BuilderFinish(&Builder);
  return *Results != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// The result is the matching section as a <ConfigResp>: its routing header and its items,
// without the "&ALTCFG=" part.
EFI_STATUS EFIAPI HiiGetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                  const CHAR16 *ConfigResp, const EFI_GUID *Guid,
                                  const CHAR16 *Name, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                  const CHAR16 *AltCfgId, EFI_STRING *AltCfgResp) {
  if (ConfigResp == nullptr || AltCfgResp == nullptr) return EFI_INVALID_PARAMETER;
  *AltCfgResp = nullptr;
  const CHAR16 *Cursor = ConfigResp;
  while (*Cursor != 0) {
    const CHAR16 *End = ConfigSectionEnd(Cursor);
    HII_CONFIG_HEADER Header;
    if (!ConfigParseHeader(Cursor, &Header)) return EFI_INVALID_PARAMETER;
    const CHAR16 *Body = nullptr;
    BOOLEAN Match = (Guid == nullptr || CompareGuid(&Header.Guid, Guid)) &&
                    (Name == nullptr || ConfigHeaderNameIs(&Header, Name)) &&
                    (DevicePath == nullptr || ConfigHeaderPathIs(&Header, DevicePath)) &&
                    AltSectionMatches(&Header, AltCfgId, &Body);
    if (Match) {
      HII_STRING_BUILDER Builder;
      BuilderInit(&Builder);
      BuilderAppend(&Builder, Cursor, (UINTN)(Header.End - Cursor));
      BuilderAppend(&Builder, Body, (UINTN)(End - Body));
      *AltCfgResp = BuilderFinish(&Builder);
      return *AltCfgResp != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    }
    Cursor = *End == u'&' ? End + 1 : End;
  }
  return EFI_NOT_FOUND;
}
