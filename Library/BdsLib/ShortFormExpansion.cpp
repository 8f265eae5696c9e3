// Expansion of short-form device paths: a path that starts with a USB class, USB WWID or
// hard-drive node names a device wherever it sits; the device is found by comparing that node
// with the nodes in the paths of the USB interfaces or disks (and partitions) present.
#include "BdsInternal.h"

#include "Protocol/DiskIo.h"
#include "Protocol/UsbIo.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Nodes of a handle's path walked at most: a firmware path is far shorter.
constexpr UINTN MaxHandlePathNodes = 256;

// ---- USB -----------------------------------------------------------------------------------
BOOLEAN IsUsbShortForm(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP) ||
         IsNodeKind(Node, MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP);
}

const UINT8 *Bytes(const EFI_DEVICE_PATH_PROTOCOL *Node) { return (const UINT8 *)Node; }

// Vendor, product, class, subclass and protocol equal; a short form that holds all ones in any
// of them matches nothing.
BOOLEAN UsbClassMatches(const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                        const EFI_DEVICE_PATH_PROTOCOL *ShortForm) {
  const UINT16 Vendor = ReadUnaligned16(Bytes(ShortForm) + 4);
  const UINT16 Product = ReadUnaligned16(Bytes(ShortForm) + 6);
  const UINT8 *Codes = Bytes(ShortForm) + 8;  // class, subclass, protocol
  if (Vendor == 0xFFFF || Product == 0xFFFF || Codes[0] == 0xFF || Codes[1] == 0xFF ||
      Codes[2] == 0xFF)
    return FALSE;
  return ReadUnaligned16(Bytes(Candidate) + 4) == Vendor &&
         ReadUnaligned16(Bytes(Candidate) + 6) == Product &&
         CompareMem(Bytes(Candidate) + 8, Codes, 3) == 0;
}

// Vendor and product equal and the same serial number (the bytes from offset 10 to the node's
// end, so both nodes must be equally long). The interface number is not compared.
BOOLEAN UsbWwidMatches(const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                       const EFI_DEVICE_PATH_PROTOCOL *ShortForm) {
  const UINTN Length = DevicePathNodeLength(ShortForm);
  return DevicePathNodeLength(Candidate) == Length &&
         ReadUnaligned16(Bytes(Candidate) + 6) == ReadUnaligned16(Bytes(ShortForm) + 6) &&
         ReadUnaligned16(Bytes(Candidate) + 8) == ReadUnaligned16(Bytes(ShortForm) + 8) &&
         CompareMem(Bytes(Candidate) + 10, Bytes(ShortForm) + 10, Length - 10) == 0;
}

BOOLEAN UsbNodeMatches(const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                       const EFI_DEVICE_PATH_PROTOCOL *ShortForm) {
  const UINT8 SubType = DevicePathSubType(ShortForm);
  if (!IsNodeKind(Candidate, MESSAGING_DEVICE_PATH, SubType)) return FALSE;
  return SubType == MSG_USB_CLASS_DP ? UsbClassMatches(Candidate, ShortForm)
                                     : UsbWwidMatches(Candidate, ShortForm);
}

// ---- Hard drive ----------------------------------------------------------------------------
BOOLEAN IsHardDriveShortForm(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP);
}

// Signature type, signature and partition number equal.
BOOLEAN HardDriveMatches(const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                         const EFI_DEVICE_PATH_PROTOCOL *ShortForm) {
  return IsHardDriveShortForm(Candidate) &&
         Bytes(Candidate)[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)] ==
             Bytes(ShortForm)[offsetof(HARDDRIVE_DEVICE_PATH, SignatureType)] &&
         CompareMem(Bytes(Candidate) + offsetof(HARDDRIVE_DEVICE_PATH, Signature),
                    Bytes(ShortForm) + offsetof(HARDDRIVE_DEVICE_PATH, Signature), 16) == 0 &&
         ReadUnaligned32(Bytes(Candidate) + offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber)) ==
             ReadUnaligned32(Bytes(ShortForm) + offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber));
}

// ---- Search --------------------------------------------------------------------------------
struct ShortFormKind {
  BOOLEAN (*Test)(const EFI_DEVICE_PATH_PROTOCOL *Node);
  const EFI_GUID *Protocol;  // carried by the handles that may be the device
  BOOLEAN (*Matches)(const EFI_DEVICE_PATH_PROTOCOL *Candidate,
                     const EFI_DEVICE_PATH_PROTOCOL *ShortForm);
};

constexpr ShortFormKind ShortFormKinds[] = {
    {IsUsbShortForm, &gEfiUsbIoProtocolGuid, UsbNodeMatches},
    {IsHardDriveShortForm, &gEfiDiskIoProtocolGuid, HardDriveMatches},
};

BOOLEAN PathHasMatchingNode(const EFI_DEVICE_PATH_PROTOCOL *Path, const ShortFormKind &Kind,
                            const EFI_DEVICE_PATH_PROTOCOL *ShortForm) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (UINTN Count = 0; Count < MaxHandlePathNodes; ++Count, Node = NextDevicePathNode(Node)) {
    if (DevicePathNodeLength(Node) < sizeof(EFI_DEVICE_PATH_PROTOCOL) || IsDevicePathEnd(Node))
      return FALSE;
    if (Kind.Matches(Node, ShortForm)) return TRUE;
  }
  return FALSE;
}

EFI_STATUS ExpandWith(const ShortFormKind &Kind, const EFI_DEVICE_PATH_PROTOCOL *ShortForm,
                      EFI_DEVICE_PATH_PROTOCOL **Expanded) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, Kind.Protocol, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; ++Index) {
    const EFI_DEVICE_PATH_PROTOCOL *HandlePath = DevicePathFromHandle(Handles[Index]);
    if (HandlePath == nullptr || !PathHasMatchingNode(HandlePath, Kind, ShortForm)) continue;
    *Expanded = AppendDevicePath(HandlePath, NextDevicePathNode(ShortForm));
    Status = *Expanded != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
    break;
  }
  FreePool(Handles);
  return Status;
}

}  // namespace

BOOLEAN IsShortFormNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (const ShortFormKind &Kind : ShortFormKinds)
    if (Kind.Test(Node)) return TRUE;
  return FALSE;
}

EFI_STATUS ExpandShortForm(const EFI_DEVICE_PATH_PROTOCOL *ShortForm,
                           EFI_DEVICE_PATH_PROTOCOL **Expanded) {
  if (ShortForm == nullptr || Expanded == nullptr) return EFI_NOT_FOUND;
  for (const ShortFormKind &Kind : ShortFormKinds)
    if (Kind.Test(ShortForm)) return ExpandWith(Kind, ShortForm, Expanded);
  return EFI_NOT_FOUND;
}
