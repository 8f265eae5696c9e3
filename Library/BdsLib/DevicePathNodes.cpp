// Device-path node tests of the image loader, and the check of a caller's path before anything
// walks it: a node shorter than its header would make a walk stand still or run backwards, a
// node shorter than its record would be read past, and a file name without its NUL inside the
// node would be read past as well.
#include "BdsInternal.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"

namespace {

struct NodeRecord {
  UINT8 Type;
  UINT8 SubType;
  UINT16 Length;  // the least a node of the kind must hold for the fields read from it
};

// The kinds whose fields this library reads, with the size of their records.
constexpr NodeRecord NodeRecords[] = {
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof(MEMMAP_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof(IPv4_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof(USB_CLASS_DEVICE_PATH)},
    {MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof(USB_WWID_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(HARDDRIVE_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH + sizeof(CHAR16)},
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP,
     sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH)},
};

UINTN RecordLength(UINT8 Type, UINT8 SubType) {
  for (const NodeRecord &Record : NodeRecords)
    if (Record.Type == Type && Record.SubType == SubType) return Record.Length;
  return sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// Characters of a file-path node's name before its NUL; MAX_UINTN when no NUL lies inside.
UINTN FileNameLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT8 *Name = (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH;
  const UINTN Units = (DevicePathNodeLength(Node) - SIZE_OF_FILEPATH_DEVICE_PATH) / sizeof(CHAR16);
  for (UINTN Index = 0; Index < Units; ++Index)
    if (ReadUnaligned16(Name + Index * sizeof(CHAR16)) == 0) return Index;
  return MAX_UINTN;
}

BOOLEAN NodeIsWellFormed(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINTN Length = DevicePathNodeLength(Node);
  if (Length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return FALSE;
  if (Length < RecordLength(DevicePathType(Node), DevicePathSubType(Node))) return FALSE;
  if (DevicePathType(Node) == MEDIA_DEVICE_PATH && DevicePathSubType(Node) == MEDIA_FILEPATH_DP)
    return FileNameLength(Node) != MAX_UINTN;
  return TRUE;
}

}  // namespace

BOOLEAN IsNodeKind(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return Node != nullptr && DevicePathType(Node) == Type && DevicePathSubType(Node) == SubType &&
         DevicePathNodeLength(Node) >= RecordLength(Type, SubType);
}

BOOLEAN IsFilePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeKind(Node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP);
}

BOOLEAN IsMemoryMappedNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return IsNodeKind(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP);
}

EFI_STATUS CheckDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;; Node = NextDevicePathNode(Node)) {
    if (!NodeIsWellFormed(Node)) return EFI_INVALID_PARAMETER;
    if (IsDevicePathEnd(Node)) return EFI_SUCCESS;
  }
}

CHAR16 *FilePathNodeName(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  if (!IsFilePathNode(Node)) return nullptr;
  const UINTN Length = FileNameLength(Node);
  if (Length == MAX_UINTN) return nullptr;
  CHAR16 *Name = (CHAR16 *)AllocatePool((Length + 1) * sizeof(CHAR16));
  if (Name == nullptr) return nullptr;
  CopyMem(Name, (const UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH, Length * sizeof(CHAR16));
  Name[Length] = 0;
  return Name;
}
