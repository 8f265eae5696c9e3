// EFI_HII_DATABASE_PROTOCOL: registration, update, listing and export of package lists, and
// package notifications. Keyboard-layout packages are stored and exported like any other
// package but not interpreted, so the keyboard-layout members find none.
#include "HiiImpl.h"
#include "HiiStringPackage.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// The notification bits a registration may ask for; HiiRegisterPackageNotify refuses a mask with
// any other bit set.
constexpr EFI_HII_DATABASE_NOTIFY_TYPE KnownNotifyTypes =
    EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK |
    EFI_HII_DATABASE_NOTIFY_EXPORT_PACK | EFI_HII_DATABASE_NOTIFY_ADD_PACK;

// A package starts with one little-endian 32-bit word holding the length in its low bits and the
// type in its top byte. HiiMaxPackageLength serves both as the mask here and as the size limit in
// AddDevicePathPackage. The read is unaligned because packages follow each other without padding.
UINT32 PackageLength(const UINT8 *Header) { return ReadUnaligned32(Header) & HiiMaxPackageLength; }
UINT8 PackageType(const UINT8 *Header) { return Header[3]; }

// TRUE when every IFR opcode of a forms package lies inside it.
BOOLEAN FormPackageValid(const UINT8 *Package, UINT32 Length) {
  UINT32 Offset = HiiPackageHeaderSize;
  while (Offset < Length) {
    if (Length - Offset < sizeof(EFI_IFR_OP_HEADER)) return FALSE;
    // The low seven bits of the second byte are the opcode's length; the top bit is a separate
    // flag and must be masked off.
    UINT8 OpLength = Package[Offset + 1] & 0x7F;
    // The lower bound also guarantees progress, as a length of 0 would keep the loop on the same
    // opcode. Code that later walks a stored forms package, such as the configuration export,
    // steps by these lengths without checking them again.
    if (OpLength < sizeof(EFI_IFR_OP_HEADER) || OpLength > Length - Offset) return FALSE;
    Offset += OpLength;
  }
  return TRUE;
}

// Length must already be known to lie inside the caller's list. A type without a case here is
// accepted with its contents unchecked and stored as plain bytes.
BOOLEAN PackageValid(const UINT8 *Package, UINT32 Length) {
  switch (PackageType(Package)) {
    case EFI_HII_PACKAGE_STRINGS:
      return StringPackageValid(Package, Length);
    case EFI_HII_PACKAGE_FORMS:
      return FormPackageValid(Package, Length);
    case EFI_HII_PACKAGE_TYPE_GUID:
      return Length >= sizeof(EFI_HII_GUID_PACKAGE_HDR);
    case EFI_HII_PACKAGE_DEVICE_PATH:
      return Length >= HiiPackageHeaderSize + sizeof(EFI_DEVICE_PATH_PROTOCOL) &&
             IsDevicePathValid((const EFI_DEVICE_PATH_PROTOCOL *)(Package + HiiPackageHeaderSize),
                               Length - HiiPackageHeaderSize);
    default:
      return TRUE;
  }
}

// Walks the packages of a caller's list up to its end package. TRUE when the list is well
// formed: every package lies inside PackageLength, is valid for its type, and an end package
// is present.
BOOLEAN PackageListValid(const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  const UINT8 *Bytes = (const UINT8 *)PackageList;
  UINT32 Total = PackageList->PackageLength;
  UINT32 Offset = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // The smallest acceptable list is a header followed by an end package, 24 bytes. The test also
  // keeps the unsigned subtraction in the loop from wrapping.
  if (Total < Offset + HiiPackageHeaderSize) return FALSE;
  while (Total - Offset >= HiiPackageHeaderSize) {
    const UINT8 *Package = Bytes + Offset;
    UINT32 Length = PackageLength(Package);
    // Keeps Offset at or below Total after each step, which the loop condition depends on, and
    // refuses a length too small to cover the package's own header.
    if (Length < HiiPackageHeaderSize || Length > Total - Offset) return FALSE;
    // Bytes after the end package are ignored, even when PackageLength covers them.
    if (PackageType(Package) == EFI_HII_PACKAGE_END) return TRUE;
    if (!PackageValid(Package, Length)) return FALSE;
    Offset += Length;
  }
  return FALSE;
}

// On success the new package owns Data, a pool buffer that FreePackage releases. On null the
// caller still owns Data and has to free it. Type is cached from the header, so it must agree with
// Data for the life of the package.
HII_PACKAGE *NewPackage(UINT8 *Data, UINT32 Length) {
  HII_PACKAGE *Package = (HII_PACKAGE *)AllocateZeroPool(sizeof(HII_PACKAGE));
  if (Package == nullptr) return nullptr;
  Package->Signature = HII_PACKAGE_SIGNATURE;
  Package->Data = Data;
  Package->Length = Length;
  Package->Type = PackageType(Data);
  return Package;
}

VOID FreePackage(HII_PACKAGE *Package) {
  FreePool(Package->Data);
  FreePool(Package);
}

VOID FreePackages(LIST_ENTRY *Head) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // The entry is freed inside the loop, so the next link has to be read beforehand. Head is left
  // as a valid empty list.
  LIST_FOR_EACH_SAFE(Entry, Next, Head) {
    RemoveEntryList(Entry);
    FreePackage(BASE_CR(Entry, HII_PACKAGE, Link));
  }
}

// Copies the packages of a caller's (valid) list onto Head. EFI_OUT_OF_RESOURCES leaves
// whatever was copied on Head for the caller to free.
EFI_STATUS CopyPackages(const EFI_HII_PACKAGE_LIST_HEADER *PackageList, LIST_ENTRY *Head) {
  const UINT8 *Cursor = (const UINT8 *)PackageList + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  // Has no bounds check of its own and relies on PackageListValid having found the end package.
  // That end package is not stored; ExportOne writes a new one.
  while (PackageType(Cursor) != EFI_HII_PACKAGE_END) {
    UINT32 Length = PackageLength(Cursor);
    // Each package gets its own buffer, so the caller's list may be released after the call and
    // single packages can be replaced later.
    UINT8 *Data = (UINT8 *)AllocateCopyPool(Length, Cursor);
    HII_PACKAGE *Package = Data != nullptr ? NewPackage(Data, Length) : nullptr;
    if (Package == nullptr) {
      FreePool(Data);
      return EFI_OUT_OF_RESOURCES;
    }
    InsertTailList(Head, &Package->Link);
    Cursor += Length;
  }
  return EFI_SUCCESS;
}

BOOLEAN HasPackageOfType(const HII_PACKAGE_LIST *List, UINT8 Type) {
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    if (BASE_CR(Entry, HII_PACKAGE, Link)->Type == Type) return TRUE;
  }
  return FALSE;
}

// A device-path package holding DriverHandle's device path, appended to List. Nothing is
// added when the handle has no device path; EFI_OUT_OF_RESOURCES when pool runs out.
EFI_STATUS AddDevicePathPackage(HII_PACKAGE_LIST *List, EFI_HANDLE DriverHandle) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(DriverHandle);
  UINTN PathSize = GetDevicePathSize(Path);
  if (PathSize == 0) return EFI_SUCCESS;
  UINT32 Length = (UINT32)(HiiPackageHeaderSize + PathSize);
  if (Length > HiiMaxPackageLength) return EFI_OUT_OF_RESOURCES;
  UINT8 *Data = (UINT8 *)AllocatePool(Length);
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  // Builds the header word in the layout that PackageLength and PackageType read back: length
  // below, type in the top byte.
  WriteUnaligned32(Data, Length | ((UINT32)EFI_HII_PACKAGE_DEVICE_PATH << 24));
  CopyMem(Data + HiiPackageHeaderSize, Path, PathSize);
  EFI_STATUS Status = HiiAppendPackageData(List, Data, Length);
  // HiiAppendPackageData takes over the buffer only when it succeeds, so it is released here on
  // failure.
  if (EFI_ERROR(Status)) FreePool(Data);
  return Status;
}

// Points into the package's own data, or is null for a package that is not a GUID package;
// notification callbacks are handed the same null.
const EFI_GUID *GuidOfPackage(const HII_PACKAGE *Package) {
  if (Package->Type != EFI_HII_PACKAGE_TYPE_GUID) return nullptr;
  return (const EFI_GUID *)(Package->Data + offsetof(EFI_HII_GUID_PACKAGE_HDR, Guid));
}

// TRUE when Package is of Type, and for GUID packages also carries Guid.
BOOLEAN PackageMatches(const HII_PACKAGE *Package, UINT8 Type, const EFI_GUID *Guid) {
  if (Package->Type != Type) return FALSE;
  if (Type != EFI_HII_PACKAGE_TYPE_GUID) return TRUE;
  // The type test above ensures that Package is a GUID package here, so GuidOfPackage does not
  // return null.
  return Guid != nullptr && CompareGuid(GuidOfPackage(Package), Guid);
}

// Calls every registration for NotifyType whose package type (and GUID) matches Package.
VOID NotifyPackage(const HII_PACKAGE *Package, HII_PACKAGE_LIST *List,
                   EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  // Next is read before the callback runs, so a callback may unregister itself, which frees the
  // entry being visited.
  LIST_FOR_EACH_SAFE(Entry, Next, &gHiiState.Notifies) {
    const HII_NOTIFY *Notify = BASE_CR(Entry, HII_NOTIFY, Link);
    if ((Notify->NotifyType & NotifyType) == 0) continue;
    // For types other than GUID the registration's PackageGuid is just zeros, and PackageMatches
    // returns before looking at it.
    if (!PackageMatches(Package, Notify->PackageType, &Notify->PackageGuid)) continue;
    Notify->Function(Package->Type, GuidOfPackage(Package),
                     (const EFI_HII_PACKAGE_HEADER *)Package->Data, List, NotifyType);
  }
}

// The walk goes on from the current package after its callbacks return, so they must leave that
// package linked in List.
VOID NotifyAll(HII_PACKAGE_LIST *List, EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    NotifyPackage(BASE_CR(Entry, HII_PACKAGE, Link), List, NotifyType);
  }
}

// Bytes an export of List takes: its header, its packages, the end package.
UINTN ExportSize(const HII_PACKAGE_LIST *List) {
  // Starts with the two fixed parts. A list holding a single 100-byte package takes 20 + 100 + 4 =
  // 124 bytes.
  UINTN Size = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + HiiPackageHeaderSize;
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) Size += BASE_CR(Entry, HII_PACKAGE, Link)->Length;
  return Size;
}

// Writes List at Cursor and returns the position just after it, so several lists can be written
// back to back. The caller must have provided ExportSize(List) bytes.
UINT8 *ExportOne(const HII_PACKAGE_LIST *List, UINT8 *Cursor) {
  UINTN Size = ExportSize(List);
  CopyMem(Cursor, &List->Guid, sizeof(EFI_GUID));
  // PackageLength is computed from the current packages, because updates and replaced data can
  // change the size after registration.
  WriteUnaligned32(Cursor + offsetof(EFI_HII_PACKAGE_LIST_HEADER, PackageLength), (UINT32)Size);
  Cursor += sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    const HII_PACKAGE *Package = BASE_CR(Entry, HII_PACKAGE, Link);
    CopyMem(Cursor, Package->Data, Package->Length);
    Cursor += Package->Length;
  }
  WriteUnaligned32(Cursor, HiiPackageHeaderSize | ((UINT32)EFI_HII_PACKAGE_END << 24));
  return Cursor + HiiPackageHeaderSize;
}

BOOLEAN ListMatches(const HII_PACKAGE_LIST *List, UINT8 Type, const EFI_GUID *Guid) {
  // Asking for all types matches even a list without packages, before any package is examined.
  if (Type == EFI_HII_PACKAGE_TYPE_ALL) return TRUE;
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    if (PackageMatches(BASE_CR(Entry, HII_PACKAGE, Link), Type, Guid)) return TRUE;
  }
  return FALSE;
}

// TRUE when Package of the new list replaces Existing (same type, and the same GUID for GUID
// packages).
BOOLEAN SamePackageType(const HII_PACKAGE *Existing, const HII_PACKAGE *Package) {
  return PackageMatches(Existing, Package->Type, GuidOfPackage(Package));
}

}  // namespace

// The handle is the list's address, but it is only compared with registered lists and not
// dereferenced. A handle that matches none of them therefore gives null. The Ready test comes
// first because the list head is not walked before the database is set up.
HII_PACKAGE_LIST *HiiFindPackageList(EFI_HII_HANDLE Handle) {
  if (Handle == nullptr || !gHiiState.Ready) return nullptr;
  LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &gHiiState.PackageLists) {
    HII_PACKAGE_LIST *List = BASE_CR(Entry, HII_PACKAGE_LIST, Link);
    if (List == Handle) return List;
  }
  return nullptr;
}

// Takes ownership of NewData and frees the old buffer, so NewData must not point into the old data
// and pointers into it end here. Package->Type is not refreshed: the new data must be of the same
// type.
VOID HiiReplacePackageData(HII_PACKAGE *Package, UINT8 *NewData, UINT32 NewLength) {
  FreePool(Package->Data);
  Package->Data = NewData;
  Package->Length = NewLength;
}

// On success List owns NewData; on failure it stays with the caller. No notification is sent from
// here.
EFI_STATUS HiiAppendPackageData(HII_PACKAGE_LIST *List, UINT8 *NewData, UINT32 NewLength) {
  HII_PACKAGE *Package = NewPackage(NewData, NewLength);
  if (Package == nullptr) return EFI_OUT_OF_RESOURCES;
  InsertTailList(&List->Packages, &Package->Link);
  return EFI_SUCCESS;
}

// Returns the first device path found, pointing into the package's data. It stays valid only until
// that package is replaced, updated or removed.
const EFI_DEVICE_PATH_PROTOCOL *HiiPackageListDevicePath(const HII_PACKAGE_LIST *List) {
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &List->Packages) {
    const HII_PACKAGE *Package = BASE_CR(Entry, HII_PACKAGE, Link);
    if (Package->Type == EFI_HII_PACKAGE_DEVICE_PATH) {
      return (const EFI_DEVICE_PATH_PROTOCOL *)(Package->Data + HiiPackageHeaderSize);
    }
  }
  return nullptr;
}

// The same GUID may be registered for several driver handles (one form per controller), but
// not twice for one handle.
EFI_STATUS EFIAPI HiiNewPackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                    const EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                    EFI_HANDLE DriverHandle, EFI_HII_HANDLE *Handle) {
  if (PackageList == nullptr || Handle == nullptr || !gHiiState.Ready) {
    return EFI_INVALID_PARAMETER;
  }
  if (!PackageListValid(PackageList)) return EFI_INVALID_PARAMETER;
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &gHiiState.PackageLists) {
    const HII_PACKAGE_LIST *Other = BASE_CR(Entry, HII_PACKAGE_LIST, Link);
    // Both parts must match for a duplicate. Two lists with the same GUID and a null DriverHandle
    // also count as one.
    if (CompareGuid(&Other->Guid, &PackageList->PackageListGuid) &&
        Other->DriverHandle == DriverHandle) {
      return EFI_INVALID_PARAMETER;
    }
  }

  HII_PACKAGE_LIST *List = (HII_PACKAGE_LIST *)AllocateZeroPool(sizeof(HII_PACKAGE_LIST));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  List->Signature = HII_PACKAGE_LIST_SIGNATURE;
  CopyGuid(&List->Guid, &PackageList->PackageListGuid);
  List->DriverHandle = DriverHandle;
  InitializeListHead(&List->Packages);
  EFI_STATUS Status = CopyPackages(PackageList, &List->Packages);
  // A device-path package supplied by the caller takes precedence over the handle's own path. With
  // a null DriverHandle no package is added.
  if (!EFI_ERROR(Status) && DriverHandle != nullptr &&
      !HasPackageOfType(List, EFI_HII_PACKAGE_DEVICE_PATH)) {
    Status = AddDevicePathPackage(List, DriverHandle);
  }
  // The list is not yet linked into the database and no callback has seen it, so freeing its
  // packages and the list undoes everything.
  if (EFI_ERROR(Status)) {
    FreePackages(&List->Packages);
    FreePool(List);
    return Status;
  }
  InsertTailList(&gHiiState.PackageLists, &List->Link);
  *Handle = List;
  // Sent only after the list is linked and *Handle is set, so that a callback can already use the
  // handle with the other database functions.
  NotifyAll(List, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                       EFI_HII_HANDLE Handle) {
  HII_PACKAGE_LIST *List = HiiFindPackageList(Handle);
  if (List == nullptr) return EFI_NOT_FOUND;
  // Callbacks run while the list is still registered and its data intact, since they receive
  // pointers to both. Unlinking and freeing must stay after this call.
  NotifyAll(List, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
  RemoveEntryList(&List->Link);
  FreePackages(&List->Packages);
  FreePool(List);
  return EFI_SUCCESS;
}

// UEFI update: every package of the list at Handle whose type (and GUID, for GUID packages)
// occurs in PackageList is removed, then PackageList's packages are appended in their order.
// The new packages are copied first, so running out of pool changes nothing.
EFI_STATUS EFIAPI HiiUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *This,
                                       EFI_HII_HANDLE Handle,
                                       const EFI_HII_PACKAGE_LIST_HEADER *PackageList) {
  if (PackageList == nullptr) return EFI_INVALID_PARAMETER;
  HII_PACKAGE_LIST *List = HiiFindPackageList(Handle);
  if (List == nullptr) return EFI_NOT_FOUND;
  if (!PackageListValid(PackageList)) return EFI_INVALID_PARAMETER;

  // This list head lives on the stack, so each entry has to be moved or freed before the function
  // returns.
  LIST_ENTRY Incoming;
  InitializeListHead(&Incoming);
  if (EFI_ERROR(CopyPackages(PackageList, &Incoming))) {
    FreePackages(&Incoming);
    return EFI_OUT_OF_RESOURCES;
  }
  LIST_ENTRY *Entry;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Entry, Next, &List->Packages) {
    HII_PACKAGE *Existing = BASE_CR(Entry, HII_PACKAGE, Link);
    BOOLEAN Replaced = FALSE;
    const LIST_ENTRY *New;
    LIST_FOR_EACH(New, &Incoming) {
      // One incoming package is enough to replace several: if the list holds two forms packages
      // and the update brings one, both old ones go and one is appended. Types absent from the
      // update, such as the device path added at registration, stay.
      Replaced = Replaced || SamePackageType(Existing, BASE_CR(New, HII_PACKAGE, Link));
    }
    if (!Replaced) continue;
    // The callback gets a pointer to the old package's data, so it has to run before the package
    // is unlinked and freed.
    NotifyPackage(Existing, List, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);
    RemoveEntryList(Entry);
    FreePackage(Existing);
  }
  LIST_FOR_EACH_SAFE(Entry, Next, &Incoming) {
    RemoveEntryList(Entry);
    // Inserting rewrites the entry's links, which is why the loop holds Next from beforehand. The
    // package is in its final list before its callback runs, while later incoming packages are not
    // there yet.
    InsertTailList(&List->Packages, Entry);
    NotifyPackage(BASE_CR(Entry, HII_PACKAGE, Link), List, EFI_HII_DATABASE_NOTIFY_ADD_PACK);
  }
  return EFI_SUCCESS;
}

// Counts the matching lists first and fills the buffer in a second walk, so a buffer that is too
// small is left unwritten. The PackageType parameter hides the helper function of that name in
// this body.
EFI_STATUS EFIAPI HiiListPackageLists(const EFI_HII_DATABASE_PROTOCOL *This, UINT8 PackageType,
                                      const EFI_GUID *PackageGuid, UINTN *HandleBufferLength,
                                      EFI_HII_HANDLE *Handle) {
  // A length of 0 with a null buffer is allowed: it is how a caller asks for the size needed.
  if (HandleBufferLength == nullptr || (*HandleBufferLength != 0 && Handle == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // A GUID must be given exactly when the type is the GUID type; a forms query with a GUID is
  // refused, and so is a GUID query without one.
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!gHiiState.Ready) return EFI_NOT_FOUND;
  UINTN Count = 0;
  const LIST_ENTRY *Entry;
  LIST_FOR_EACH(Entry, &gHiiState.PackageLists) {
    if (ListMatches(BASE_CR(Entry, HII_PACKAGE_LIST, Link), PackageType, PackageGuid)) ++Count;
  }
  if (Count == 0) return EFI_NOT_FOUND;
  // Lengths are in bytes, not handles: three matches with 8-byte handles need 24.
  UINTN Needed = Count * sizeof(EFI_HII_HANDLE);
  if (*HandleBufferLength < Needed) {
    *HandleBufferLength = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINTN Index = 0;
  LIST_FOR_EACH(Entry, &gHiiState.PackageLists) {
    HII_PACKAGE_LIST *List = BASE_CR(Entry, HII_PACKAGE_LIST, Link);
    // Uses the same test as the counting walk, so Index cannot pass Count and the buffer checked
    // above is large enough.
    if (ListMatches(List, PackageType, PackageGuid)) Handle[Index++] = List;
  }
  *HandleBufferLength = Needed;
  return EFI_SUCCESS;
}

// A null Handle exports every registered list. The total size is settled before anything is
// written, so a short buffer causes no partial export and no notifications.
EFI_STATUS EFIAPI HiiExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *This,
                                        EFI_HII_HANDLE Handle, UINTN *BufferSize,
                                        EFI_HII_PACKAGE_LIST_HEADER *Buffer) {
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  HII_PACKAGE_LIST *Only = nullptr;
  if (Handle != nullptr) {
    // An unknown handle must fail here, because a null Only below means that all lists are wanted.
    Only = HiiFindPackageList(Handle);
    if (Only == nullptr) return EFI_NOT_FOUND;
  }
  UINTN Needed = 0;
  LIST_ENTRY *Entry;
  if (Only != nullptr) {
    Needed = ExportSize(Only);
  } else if (gHiiState.Ready) {
    LIST_FOR_EACH(Entry, &gHiiState.PackageLists) {
      Needed += ExportSize(BASE_CR(Entry, HII_PACKAGE_LIST, Link));
    }
  }
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Needed;
  // Reached with 0 when the database is empty or not set up; returning now keeps the walk below
  // away from a list head that may not be initialized.
  if (Needed == 0) return EFI_SUCCESS;
  UINT8 *Cursor = (UINT8 *)Buffer;
  if (Only != nullptr) {
    ExportOne(Only, Cursor);
    // Export callbacks run once the list's bytes are complete in the buffer.
    NotifyAll(Only, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
    return EFI_SUCCESS;
  }
  LIST_FOR_EACH(Entry, &gHiiState.PackageLists) {
    HII_PACKAGE_LIST *List = BASE_CR(Entry, HII_PACKAGE_LIST, Link);
    // Each list keeps its own header and end package, and the returned cursor is where the next
    // one starts.
    Cursor = ExportOne(List, Cursor);
    NotifyAll(List, EFI_HII_DATABASE_NOTIFY_EXPORT_PACK);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This,
                                           UINT8 PackageType, const EFI_GUID *PackageGuid,
                                           EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                           EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                           EFI_HANDLE *NotifyHandle) {
  if (PackageNotifyFn == nullptr || NotifyHandle == nullptr || !gHiiState.Ready) {
    return EFI_INVALID_PARAMETER;
  }
  if ((PackageType == EFI_HII_PACKAGE_TYPE_GUID) != (PackageGuid != nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  // One unknown bit rejects the whole mask, and an empty mask is refused because it could not
  // match any event.
  if (NotifyType == 0 || (NotifyType & ~KnownNotifyTypes) != 0) return EFI_INVALID_PARAMETER;
  HII_NOTIFY *Notify = (HII_NOTIFY *)AllocateZeroPool(sizeof(HII_NOTIFY));
  if (Notify == nullptr) return EFI_OUT_OF_RESOURCES;
  Notify->Signature = HII_NOTIFY_SIGNATURE;
  Notify->PackageType = PackageType;
  // The record came from zeroed pool, so the GUID stays zero for types that have none.
  if (PackageGuid != nullptr) CopyGuid(&Notify->PackageGuid, PackageGuid);
  Notify->Function = PackageNotifyFn;
  Notify->NotifyType = NotifyType;
  // Appending at the tail makes NotifyPackage call registrations in the order they were made. The
  // record's address becomes the caller's handle.
  InsertTailList(&gHiiState.Notifies, &Notify->Link);
  *NotifyHandle = Notify;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *This,
                                             EFI_HANDLE NotificationHandle) {
  if (NotificationHandle == nullptr) return EFI_INVALID_PARAMETER;
  if (!gHiiState.Ready) return EFI_NOT_FOUND;
  LIST_ENTRY *Entry;
  // The handle is looked up by address before it is used, so only a record found in the list is
  // unlinked and freed; any other value ends in EFI_NOT_FOUND.
  LIST_FOR_EACH(Entry, &gHiiState.Notifies) {
    HII_NOTIFY *Notify = BASE_CR(Entry, HII_NOTIFY, Link);
    if (Notify == NotificationHandle) {
      RemoveEntryList(Entry);
      FreePool(Notify);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Finding no layouts counts as success with a length of 0, so KeyGuidBuffer is not written and may
// be null.
EFI_STATUS EFIAPI HiiFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *This,
                                         UINT16 *KeyGuidBufferLength, EFI_GUID *KeyGuidBuffer) {
  if (KeyGuidBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  *KeyGuidBufferLength = 0;
  return EFI_SUCCESS;
}

// KeyGuid is not examined, so a null one also ends in EFI_NOT_FOUND. KeyboardLayoutLength and
// KeyboardLayout are left unchanged.
EFI_STATUS EFIAPI HiiGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This,
                                       const EFI_GUID *KeyGuid, UINT16 *KeyboardLayoutLength,
                                       EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout) {
  if (KeyboardLayoutLength == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HiiSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *This,
                                       const EFI_GUID *KeyGuid) {
  if (KeyGuid == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HiiGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *This,
                                          EFI_HII_HANDLE PackageListHandle,
                                          EFI_HANDLE *DriverHandle) {
  if (DriverHandle == nullptr) return EFI_INVALID_PARAMETER;
  const HII_PACKAGE_LIST *List = HiiFindPackageList(PackageListHandle);
  // An unregistered handle is an invalid argument here, while EFI_NOT_FOUND below means a known
  // list that was registered without a driver handle. *DriverHandle is written only on success.
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  if (List->DriverHandle == nullptr) return EFI_NOT_FOUND;
  *DriverHandle = List->DriverHandle;
  return EFI_SUCCESS;
}
