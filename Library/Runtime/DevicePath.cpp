// Device-path node utilities. Node headers are read byte-wise because nodes are packed and a
// node may start at any address.
#include "Runtime/DevicePath.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// An end node is a bare header of type, subtype and 16-bit length, so this is both the size of an
// end node and the smallest length a node can have.
constexpr UINTN EndNodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL);

const UINT8 *Bytes(const VOID *Node) { return (const UINT8 *)Node; }

// Size of the valid path without its final end node.
UINTN PayloadSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // A null or malformed path has size 0, which must not have the end node subtracted from it or it
  // would wrap.
  UINTN Size = GetDevicePathSize(Path);
  return Size == 0 ? 0 : Size - EndNodeLength;
}

// The empty path, made of one end node in pool memory that the caller frees; null when the
// allocation fails.
EFI_DEVICE_PATH_PROTOCOL *EndOnlyPath() {
  EFI_DEVICE_PATH_PROTOCOL *End = (EFI_DEVICE_PATH_PROTOCOL *)AllocatePool(EndNodeLength);
  if (End != nullptr) SetDevicePathEndNode(End);
  return End;
}

}  // namespace

UINT8 DevicePathType(const VOID *Node) { return Bytes(Node)[0]; }

UINT8 DevicePathSubType(const VOID *Node) { return Bytes(Node)[1]; }

// The length sits at offset 2, low byte first, and counts the header: the bytes 04 00 mean a node
// with no payload.
UINTN DevicePathNodeLength(const VOID *Node) { return ReadUnaligned16(Bytes(Node) + 2); }

UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length) {
  // Checked before the cast below, which would drop the upper bits of a longer length.
  ASSERT(Length >= EndNodeLength && Length <= MAX_UINT16);
  return WriteUnaligned16((UINT8 *)Node + 2, (UINT16)Length);
}

EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node) {
  // Nothing is checked here. A length of 0 would return the same node and a walk would never end,
  // so walks over a whole path validate it first.
  return (EFI_DEVICE_PATH_PROTOCOL *)(Bytes(Node) + DevicePathNodeLength(Node));
}

BOOLEAN IsDevicePathEndType(const VOID *Node) {
  return DevicePathType(Node) == END_DEVICE_PATH_TYPE ? TRUE : FALSE;
}

BOOLEAN IsDevicePathEnd(const VOID *Node) {
  return (IsDevicePathEndType(Node) && DevicePathSubType(Node) == END_ENTIRE_DEVICE_PATH_SUBTYPE)
             ? TRUE
             : FALSE;
}

BOOLEAN IsDevicePathEndInstance(const VOID *Node) {
  return (IsDevicePathEndType(Node) &&
          DevicePathSubType(Node) == END_INSTANCE_DEVICE_PATH_SUBTYPE)
             ? TRUE
             : FALSE;
}

VOID SetDevicePathEndNode(VOID *Node) {
  UINT8 *P = (UINT8 *)Node;
  P[0] = END_DEVICE_PATH_TYPE;
  P[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(P, EndNodeLength);
}

// Walks node by node, with Size as the bytes accepted so far. For a 6-byte node and an end node
// with MaxSize 10, 4 bytes remain after the first node, just enough for the end node, and the path
// is valid; with MaxSize 9 it is not.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize) {
  if (DevicePath == nullptr) return FALSE;
  // Zero means no limit, so the caller must know that the path is terminated.
  if (MaxSize == 0) MaxSize = MAX_UINTN;
  UINTN Size = 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  for (;;) {
    // The header must fit before its length field is read. Size never passes MaxSize, so the
    // subtraction cannot wrap.
    if (MaxSize - Size < EndNodeLength) return FALSE;
    UINTN Length = DevicePathNodeLength(Node);
    // The lower bound guarantees progress and the upper bound keeps the next node within the
    // limit.
    if (Length < EndNodeLength || Length > MaxSize - Size) return FALSE;
    Size += Length;
    if (IsDevicePathEnd(Node)) return Length == EndNodeLength ? TRUE : FALSE;
    Node = NextDevicePathNode(Node);
  }
}

// Counts the final end node and any end-of-instance nodes; 0 stands for a null or malformed path.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) return 0;
  const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath;
  while (!IsDevicePathEnd(Node)) Node = NextDevicePathNode(Node);
  return (UINTN)(Bytes(Node) - Bytes(DevicePath)) + EndNodeLength;
}

EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  UINTN Size = GetDevicePathSize(DevicePath);
  if (Size == 0) return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)AllocateCopyPool(Size, DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath) {
  // A null argument counts as an empty path, whereas a malformed one makes the whole call fail.
  if (FirstDevicePath == nullptr && SecondDevicePath == nullptr) return EndOnlyPath();
  if (FirstDevicePath == nullptr) return DuplicateDevicePath(SecondDevicePath);
  if (SecondDevicePath == nullptr) return DuplicateDevicePath(FirstDevicePath);
  UINTN Size1 = GetDevicePathSize(FirstDevicePath);
  UINTN Size2 = GetDevicePathSize(SecondDevicePath);
  if (Size1 == 0 || Size2 == 0) return nullptr;
  // The first path loses its end node and the second keeps its own: 24 and 10 bytes join into 20 +
  // 10 = 30.
  Size1 -= EndNodeLength;
  UINT8 *New = (UINT8 *)AllocatePool(Size1 + Size2);
  if (New == nullptr) return nullptr;
  CopyMem(New, FirstDevicePath, Size1);
  CopyMem(New + Size1, SecondDevicePath, Size2);
  return (EFI_DEVICE_PATH_PROTOCOL *)New;
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode) {
  if (DevicePathNode == nullptr) {
    return DevicePath == nullptr ? EndOnlyPath() : DuplicateDevicePath(DevicePath);
  }
  UINTN NodeLength = DevicePathNodeLength(DevicePathNode);
  // The node's own length field decides how much is copied, so it must at least cover the header.
  if (NodeLength < EndNodeLength) return nullptr;
  UINTN Size1 = 0;
  if (DevicePath != nullptr) {
    // Tested apart from PayloadSize, which returns 0 both for a malformed path and for one holding
    // only an end node.
    if (GetDevicePathSize(DevicePath) == 0) return nullptr;
    Size1 = PayloadSize(DevicePath);
  }
  UINT8 *New = (UINT8 *)AllocatePool(Size1 + NodeLength + EndNodeLength);
  if (New == nullptr) return nullptr;
  CopyMem(New, DevicePath, Size1);
  CopyMem(New + Size1, DevicePathNode, NodeLength);
  // The new node replaces the old end node, so the path has to be terminated again.
  SetDevicePathEndNode(New + Size1 + NodeLength);
  return (EFI_DEVICE_PATH_PROTOCOL *)New;
}

EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Instance) {
  if (Instance == nullptr) return nullptr;
  if (DevicePath == nullptr) return DuplicateDevicePath(Instance);
  UINTN Size1 = GetDevicePathSize(DevicePath);
  UINTN Size2 = GetDevicePathSize(Instance);
  if (Size1 == 0 || Size2 == 0) return nullptr;
  UINT8 *New = (UINT8 *)AllocatePool(Size1 + Size2);
  if (New == nullptr) return nullptr;
  CopyMem(New, DevicePath, Size1);
  // Unlike AppendDevicePath, the first end node stays and only its subtype changes, so that it
  // separates the instances. For a 24-byte path the end node starts at 20 and its subtype is byte
  // 21.
  New[Size1 - EndNodeLength + 1] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
  CopyMem(New + Size1, Instance, Size2);
  return (EFI_DEVICE_PATH_PROTOCOL *)New;
}

// Returns a pool copy of the first instance, which the caller frees, and moves *DevicePath to the
// next one, or to null after the last. When the copy cannot be allocated, *DevicePath is left
// unmoved and *Size is 0.
EFI_DEVICE_PATH_PROTOCOL *GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    UINTN *Size) {
  if (Size != nullptr) *Size = 0;
  if (DevicePath == nullptr || *DevicePath == nullptr) return nullptr;
  if (!IsDevicePathValid(*DevicePath, 0)) return nullptr;
  const EFI_DEVICE_PATH_PROTOCOL *Node = *DevicePath;
  while (!IsDevicePathEndType(Node)) Node = NextDevicePathNode(Node);
  UINTN InstanceSize = (UINTN)(Bytes(Node) - Bytes(*DevicePath)) + EndNodeLength;
  UINT8 *Copy = (UINT8 *)AllocateCopyPool(InstanceSize, *DevicePath);
  if (Copy == nullptr) return nullptr;
  // The copied end node may be an end-of-instance one; rewriting it makes the copy a complete path
  // of its own.
  SetDevicePathEndNode(Copy + InstanceSize - EndNodeLength);
  *DevicePath = IsDevicePathEnd(Node) ? nullptr : NextDevicePathNode(Node);
  if (Size != nullptr) *Size = InstanceSize;
  return (EFI_DEVICE_PATH_PROTOCOL *)Copy;
}

// Only the end-of-entire-path node ends the path, so an end node of any other subtype before
// it parts two instances, as the end-of-instance node does (and as GetNextDevicePathInstance
// splits them).
BOOLEAN IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  if (!IsDevicePathValid(DevicePath, 0)) return FALSE;
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = DevicePath; !IsDevicePathEnd(Node);
       Node = NextDevicePathNode(Node)) {
    if (IsDevicePathEndType(Node)) return TRUE;
  }
  return FALSE;
}

EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType,
                                           UINT16 NodeLength) {
  if (NodeLength < EndNodeLength) return nullptr;
  // The payload starts as zeros for the caller to fill in; NodeLength includes the header.
  UINT8 *Node = (UINT8 *)AllocateZeroPool(NodeLength);
  if (Node == nullptr) return nullptr;
  Node[0] = NodeType;
  Node[1] = NodeSubType;
  SetDevicePathNodeLength(Node, NodeLength);
  return (EFI_DEVICE_PATH_PROTOCOL *)Node;
}

// The result is the interface installed on the handle, not a copy, so the caller must not free it.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle) {
  if (gBS == nullptr || Handle == nullptr) return nullptr;
  VOID *Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path))) return nullptr;
  return (EFI_DEVICE_PATH_PROTOCOL *)Path;
}

EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName) {
  if (FileName == nullptr) return nullptr;
  UINTN NameSize = StrSize(FileName);
  // StrSize counts bytes with the terminator, and the sum must fit the 16-bit length field before
  // it is cast below.
  if (SIZE_OF_FILEPATH_DEVICE_PATH + NameSize > MAX_UINT16) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(
      MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, (UINT16)(SIZE_OF_FILEPATH_DEVICE_PATH + NameSize));
  if (Node == nullptr) return nullptr;
  CopyMem((UINT8 *)Node + SIZE_OF_FILEPATH_DEVICE_PATH, FileName, NameSize);
  // A null Device, or a handle without a device path, yields a path of just the file node and an
  // end node.
  EFI_DEVICE_PATH_PROTOCOL *Path =
      AppendDevicePathNode(Device == nullptr ? nullptr : DevicePathFromHandle(Device), Node);
  // The append made its own copy, so the temporary node is freed whether or not it succeeded.
  FreePool(Node);
  return Path;
}
