// Network helpers over the firmware: the Stop-time list walker, service-binding children, the
// NIC and MAC address behind a handle, IPv4 address classes and masks, the random seed and the
// default unload.
#include "Library/NetLib.h"

#include "Protocol/ComponentName.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

// ---- Lists and handles -------------------------------------------------------------------------

// Membership is decided by comparing links only: a removed entry may already be freed.
static BOOLEAN NetListContains(const LIST_ENTRY *List, const LIST_ENTRY *Entry) {
  for (const LIST_ENTRY *Cur = List->ForwardLink; Cur != List; Cur = Cur->ForwardLink) {
    if (Cur == Entry) return TRUE;
  }
  return FALSE;
}

static UINTN NetListLength(const LIST_ENTRY *List) {
  UINTN Length = 0;
  for (const LIST_ENTRY *Cur = List->ForwardLink; Cur != List; Cur = Cur->ForwardLink) ++Length;
  return Length;
}

// Walks the list in passes until one pass leaves as many entries as the one before it, because
// destroying one entry may take others with it or make them destroyable later. With five entries
// of which the first pass leaves two and the second removes none, it stops after the second and
// reports 2. A callback error ends the walk at once and leaves ListLength unwritten.
EFI_STATUS NetWalkDestroyList(LIST_ENTRY *List, NetDestroyLinkListCallback CallBack,
                              VOID *Context, UINTN *ListLength) {
  if (List == nullptr || CallBack == nullptr) return EFI_INVALID_PARAMETER;

  UINTN Previous = 0;
  for (;;) {
    LIST_ENTRY *Entry = List->ForwardLink;
    while (Entry != List) {
      EFI_STATUS Status = CallBack(Entry, Context);
      if (EFI_ERROR(Status)) return Status;
      // The callback may have unlinked and freed Entry, so its ForwardLink is read only after the
      // entry is found in the list again. If it is gone, the walk restarts from the head, and
      // entries that were kept earlier in this pass can be handed to the callback a second time.
      Entry = NetListContains(List, Entry) ? Entry->ForwardLink : List->ForwardLink;
    }
    const UINTN Length = NetListLength(List);
    // Previous starts at 0, so a list that is empty after the first pass ends the loop here
    // without a second one.
    if (Length == Previous) break;
    Previous = Length;
  }
  if (ListLength != nullptr) *ListLength = Previous;
  return EFI_SUCCESS;
}

BOOLEAN NetHandleInBuffer(EFI_HANDLE Handle, UINTN HandleNum, const EFI_HANDLE *HandleBuffer) {
  if (HandleNum == 0 || HandleBuffer == nullptr) return FALSE;
  for (UINTN Index = 0; Index < HandleNum; ++Index) {
    if (HandleBuffer[Index] == Handle) return TRUE;
  }
  return FALSE;
}

// ---- Service children and controllers -----------------------------------------------------------

static EFI_STATUS NetOpenServiceBinding(EFI_HANDLE Controller, EFI_HANDLE Image,
                                        const EFI_GUID *ServiceBindingGuid,
                                        EFI_SERVICE_BINDING_PROTOCOL **Service) {
  *Service = nullptr;
  // Opening with GET_PROTOCOL needs no matching CloseProtocol, which is why the create and destroy
  // helpers below return without closing anything.
  return gBS->OpenProtocol(Controller, ServiceBindingGuid, (VOID **)Service, Image, Controller,
                           EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// ChildHandle is read as well as written: by the service-binding convention a null handle on entry
// asks for a new handle, while an existing one gets the child's protocol installed on it. The
// caller therefore has to initialize it.
EFI_STATUS NetCreateServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image,
                                 const EFI_GUID *ServiceBindingGuid, EFI_HANDLE *ChildHandle) {
  if (ServiceBindingGuid == nullptr || ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL *Service;
  EFI_STATUS Status = NetOpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) return Status;
  return Service->CreateChild(Service, ChildHandle);
}

EFI_STATUS NetDestroyServiceChild(EFI_HANDLE Controller, EFI_HANDLE Image,
                                  const EFI_GUID *ServiceBindingGuid, EFI_HANDLE ChildHandle) {
  if (ServiceBindingGuid == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SERVICE_BINDING_PROTOCOL *Service;
  EFI_STATUS Status = NetOpenServiceBinding(Controller, Image, ServiceBindingGuid, &Service);
  if (EFI_ERROR(Status)) return Status;
  return Service->DestroyChild(Service, ChildHandle);
}

// Looks through the open records of ProtocolGuid on Controller for the first one made BY_DRIVER
// and returns the controller handle recorded with it. Null means that the query failed or that no
// driver holds the protocol that way.
EFI_HANDLE NetGetNicHandle(EFI_HANDLE Controller, const EFI_GUID *ProtocolGuid) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, ProtocolGuid, &Info, &Count)))
    return nullptr;

  EFI_HANDLE Nic = nullptr;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if ((Info[Index].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      Nic = Info[Index].ControllerHandle;
      break;
    }
  }
  // OpenProtocolInformation allocates the record array for its caller, so it is released here
  // whether or not a match was found.
  FreePool(Info);
  return Nic;
}

// Tries the handle itself first and then the nearest handle along its device path that carries the
// simple network protocol. Snp is optional and is written only on success, so a caller must test
// the returned handle before using it.
EFI_HANDLE NetGetSnpHandle(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_PROTOCOL **Snp) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EFI_HANDLE SnpHandle = ServiceHandle;
  if (EFI_ERROR(gBS->HandleProtocol(ServiceHandle, &gEfiSimpleNetworkProtocolGuid,
                                    (VOID **)&Found))) {
    EFI_DEVICE_PATH_PROTOCOL *Path = DevicePathFromHandle(ServiceHandle);
    if (Path == nullptr) return nullptr;
    // LocateDevicePath advances the pointer it is given, which is why a local Path is passed, and
    // it replaces SnpHandle with the handle of the longest matching path.
    if (EFI_ERROR(gBS->LocateDevicePath(&gEfiSimpleNetworkProtocolGuid, &Path, &SnpHandle)))
      return nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(SnpHandle, &gEfiSimpleNetworkProtocolGuid,
                                      (VOID **)&Found)))
      return nullptr;
  }
  if (Snp != nullptr) *Snp = Found;
  return SnpHandle;
}

// Mode data of the NIC behind ServiceHandle read through a temporary MNP child.
static EFI_STATUS NetGetModeThroughMnp(EFI_HANDLE ServiceHandle, EFI_SIMPLE_NETWORK_MODE *Mode) {
  EFI_SERVICE_BINDING_PROTOCOL *Service = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(
      ServiceHandle, &gEfiManagedNetworkServiceBindingProtocolGuid, (VOID **)&Service);
  if (EFI_ERROR(Status)) return Status;

  EFI_HANDLE Child = nullptr;
  Status = Service->CreateChild(Service, &Child);
  if (EFI_ERROR(Status)) return Status;

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid, (VOID **)&Mnp);
  if (!EFI_ERROR(Status)) {
    Status = Mnp->GetModeData(Mnp, nullptr, Mode);
    // The temporary child is never configured, and GetModeData reports that as EFI_NOT_STARTED
    // even though it delivers the mode data. Passing the status on would make each such lookup
    // fail.
    if (Status == EFI_NOT_STARTED) Status = EFI_SUCCESS;
  }
  // The child is destroyed on the failure path too. Mode is the caller's own structure, so its
  // contents outlive the child.
  Service->DestroyChild(Service, Child);
  return Status;
}

// Prefers the mode structure of the simple network protocol and goes through a managed network
// child only when NetGetSnpHandle finds none. Both outputs stay untouched on failure.
EFI_STATUS NetGetMacAddress(EFI_HANDLE ServiceHandle, EFI_MAC_ADDRESS *MacAddress,
                            UINTN *AddressSize) {
  if (MacAddress == nullptr || AddressSize == nullptr) return EFI_INVALID_PARAMETER;

  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  EFI_SIMPLE_NETWORK_MODE Local;
  const EFI_SIMPLE_NETWORK_MODE *Mode = nullptr;
  if (NetGetSnpHandle(ServiceHandle, &Snp) != nullptr) {
    if (Snp->Mode == nullptr) return EFI_DEVICE_ERROR;
    Mode = Snp->Mode;
  } else {
    // Mode either points into the driver's live structure or at this local copy, so the code after
    // the branch is the same for both sources.
    ZeroMem(&Local, sizeof(Local));
    EFI_STATUS Status = NetGetModeThroughMnp(ServiceHandle, &Local);
    if (EFI_ERROR(Status)) return Status;
    Mode = &Local;
  }

  // The reported size is capped at the size of EFI_MAC_ADDRESS, which bounds both the copy and the
  // length given to the caller. Bytes of MacAddress beyond that length are not written; an
  // Ethernet address fills 6 bytes and leaves the rest as it was.
  const UINTN Size = MIN((UINTN)Mode->HwAddressSize, sizeof(EFI_MAC_ADDRESS));
  *AddressSize = Size;
  CopyMem(MacAddress, &Mode->CurrentAddress, Size);
  return EFI_SUCCESS;
}

static const CHAR16 NetHexDigits[] = u"0123456789ABCDEF";

// Writes exactly Digits characters, highest digit first and with leading zeros, and returns the
// position after them so that calls can be chained. It adds no terminator. For Value 0x0A and
// Digits 2 the shifts are 4 and 0, giving "0A".
static CHAR16 *NetPutHex(CHAR16 *Out, UINTN Value, UINTN Digits) {
  for (UINTN Index = Digits; Index > 0; --Index)
    *Out++ = NetHexDigits[(Value >> (4 * (Index - 1))) & 0xF];
  return Out;
}

// On success the caller owns the string and has to free it; on failure MacString holds null,
// provided it was not null itself.
EFI_STATUS NetGetMacString(EFI_HANDLE ServiceHandle, EFI_HANDLE ImageHandle, CHAR16 **MacString) {
  if (MacString == nullptr) return EFI_INVALID_PARAMETER;
  *MacString = nullptr;

  EFI_MAC_ADDRESS Mac;
  UINTN Size = 0;
  EFI_STATUS Status = NetGetMacAddress(ServiceHandle, &Mac, &Size);
  if (EFI_ERROR(Status)) return Status;

  // Two digits per byte, then "\" and four digits of a VLAN id, then the terminator.
  CHAR16 *Text = (CHAR16 *)AllocateZeroPool((2 * Size + 6) * sizeof(CHAR16));
  // For a 6-byte address the buffer has 18 characters: 12 digits, the separator, 4 digits and the
  // terminator. The VLAN part is reserved even when it goes unused.
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;

  CHAR16 *Out = Text;
  for (UINTN Index = 0; Index < Size; ++Index) Out = NetPutHex(Out, Mac.Addr[Index], 2);
  // An id of 0 stands for no VLAN and adds no suffix; id 10 adds a backslash and "000A".
  const UINT16 VlanId = NetGetVlanId(ServiceHandle);
  if (VlanId != 0) {
    *Out++ = u'\\';
    Out = NetPutHex(Out, VlanId, 4);
  }
  *Out = 0;
  *MacString = Text;
  return EFI_SUCCESS;
}

UINT16 NetGetVlanId(EFI_HANDLE ServiceHandle) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePathFromHandle(ServiceHandle);
  if (Node == nullptr) return 0;
  while (!IsDevicePathEnd(Node)) {
    const UINTN Length = DevicePathNodeLength(Node);
    // A node shorter than its own header would let the walk stand still or step to a wrong place,
    // so such a path counts as having no VLAN.
    if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    if (DevicePathType(Node) == MESSAGING_DEVICE_PATH && DevicePathSubType(Node) == MSG_VLAN_DP &&
        Length >= sizeof(VLAN_DEVICE_PATH))
      return ((const VLAN_DEVICE_PATH *)Node)->VlanId;
    Node = NextDevicePathNode(Node);
  }
  return 0;
}

// ---- IPv4 addresses ----------------------------------------------------------------------------

UINTN NetAddressClass(UINT32 Address) {
  const UINT32 FirstOctet = Address >> 24;
  if (FirstOctet < 128) return AddressClassA;
  if (FirstOctet < 192) return AddressClassB;
  if (FirstOctet < 224) return AddressClassC;
  if (FirstOctet < 240) return AddressClassD;
  return AddressClassE;
}

// The table index is the prefix length, so the position of the match is the answer. A mask that is
// not in the table yields IP4_MASK_NUM, which callers have to treat as invalid.
UINTN NetMaskPrefixLength(UINT32 Mask) {
  for (UINTN Index = 0; Index < IP4_MASK_NUM; ++Index) {
    if (Ip4MaskTable[Index] == Mask) return Index;
  }
  return IP4_MASK_NUM;
}

BOOLEAN NetIsUnicastHost(UINT32 Address, UINT32 Mask) {
  const UINTN Class = NetAddressClass(Address);
  if (Address == 0 || Class == AddressClassD || Class == AddressClassE) return FALSE;
  // A zero mask selects the class's default. This ties the numeric class constants to the table:
  // eight times the class must be the index of its natural mask.
  if (Mask == 0) Mask = Ip4MaskTable[8 * Class];

  const UINT32 Host = Address & ~Mask;
  if (Host == ~Mask || Host == 0) return FALSE;
  return TRUE;
}

// ---- Image helpers -----------------------------------------------------------------------------

UINT32 NetRandomSeed() {
  EFI_TIME Time;
  // The status of GetTime is ignored, so the zeroed structure keeps the seed defined when no clock
  // can be read.
  ZeroMem(&Time, sizeof(Time));
  gRT->GetTime(&Time, nullptr);

  // The hour is complemented after promotion to int, and the shift by 24 keeps just the low byte
  // of that result.
  UINT32 Seed = ((UINT32)~Time.Hour << 24) | ((UINT32)Time.Day << 16) |
                ((UINT32)Time.Minute << 8) | Time.Second;
  Seed ^= Time.Nanosecond ^ ((UINT32)Time.Year << 7);

  UINT64 Monotonic = 0;
  gBS->GetNextMonotonicCount(&Monotonic);
  // The counter advances with each call, so two seeds taken at the same clock reading still
  // differ.
  return Seed + (UINT32)Monotonic;
}

// The interface of Guid on Handle, or null.
static VOID *NetProtocolOf(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface))) return nullptr;
  return Interface;
}

EFI_STATUS NetDefaultUnload(EFI_HANDLE ImageHandle) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  // This is one snapshot of all handles. It serves both to find the image's driver bindings and as
  // the list of controllers to disconnect.
  EFI_STATUS Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;

  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiDriverBindingProtocolGuid,
                                      (VOID **)&Binding)) ||
        Binding->ImageHandle != ImageHandle)
      continue;

    // The component-name interfaces are looked up first: once the driver binding is gone the
    // handle may have been deleted with it.
    EFI_HANDLE BindingHandle = Binding->DriverBindingHandle;
    VOID *Name = NetProtocolOf(Handles[Index], &gEfiComponentNameProtocolGuid);
    VOID *Name2 = NetProtocolOf(Handles[Index], &gEfiComponentName2ProtocolGuid);
    // Nothing here records which controllers the driver manages, so each handle is tried and the
    // result ignored. This has to precede the uninstall below, because DisconnectController finds
    // the driver through the binding on BindingHandle.
    for (UINTN Controller = 0; Controller < Count; ++Controller)
      gBS->DisconnectController(Handles[Controller], BindingHandle, nullptr);
    gBS->UninstallProtocolInterface(BindingHandle, &gEfiDriverBindingProtocolGuid, Binding);
    if (Name != nullptr)
      gBS->UninstallProtocolInterface(BindingHandle, &gEfiComponentNameProtocolGuid, Name);
    if (Name2 != nullptr)
      gBS->UninstallProtocolInterface(BindingHandle, &gEfiComponentName2ProtocolGuid, Name2);
  }
  FreePool(Handles);
  return EFI_SUCCESS;
}
