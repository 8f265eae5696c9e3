// Device-path node utilities and the conversion of device paths to the UEFI text form.
// Node accessors take any byte alignment (nodes are packed). Paths passed in stay the caller's;
// every path or string returned as "new" is pool the caller releases with FreePool.
#pragma once

#include "Uefi/Uefi.h"
#include "Runtime/Base.h"

UINT8 DevicePathType(const VOID *Node);
UINT8 DevicePathSubType(const VOID *Node);
// The node's Length field (header included).
UINTN DevicePathNodeLength(const VOID *Node);
// Stores Length (must fit 16 bits and be >= 4) in the node's header. Returns the stored value.
UINT16 SetDevicePathNodeLength(VOID *Node, UINTN Length);
// The node that follows Node (by its Length).
EFI_DEVICE_PATH_PROTOCOL *NextDevicePathNode(const VOID *Node);
// TRUE for any end node (type 0x7F).
BOOLEAN IsDevicePathEndType(const VOID *Node);
// TRUE for the end-of-entire-path node (0x7F/0xFF).
BOOLEAN IsDevicePathEnd(const VOID *Node);
// TRUE for the end-of-instance node (0x7F/0x01).
BOOLEAN IsDevicePathEndInstance(const VOID *Node);
// Writes an end-of-entire-path node (4 bytes) at Node.
VOID SetDevicePathEndNode(VOID *Node);

// TRUE when every node is at least 4 bytes long, lies inside MaxSize bytes and the path ends
// with an end-of-entire-path node. MaxSize 0 means no size bound (trusted paths only). A null
// path is invalid.
BOOLEAN IsDevicePathValid(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINTN MaxSize);
// Bytes of the path including its end node; 0 for null or invalid.
UINTN GetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// A new copy of the path; null for null, invalid or out of pool.
EFI_DEVICE_PATH_PROTOCOL *DuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// A new path: First's nodes (without its end), then Second's. Either may be null; both null
// gives an end node only. Null for an invalid input or out of pool.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *FirstDevicePath,
                                           const EFI_DEVICE_PATH_PROTOCOL *SecondDevicePath);
// A new path: DevicePath's nodes (may be null) followed by the single node DevicePathNode (a
// null node just duplicates the path) and an end node.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                               const EFI_DEVICE_PATH_PROTOCOL *DevicePathNode);
// A new multi-instance path: DevicePath's instances, an end-of-instance node, then Instance.
EFI_DEVICE_PATH_PROTOCOL *AppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                   const EFI_DEVICE_PATH_PROTOCOL *Instance);
// Copies the instance at *DevicePath into a new path (ended by an end-of-entire node), stores
// its size (with the end node) in *Size and advances *DevicePath to the next instance, or null
// after the last. Instances end at any end node (0x7F); only 0x7F/0xFF ends the path. Null when
// *DevicePath is null or invalid, or out of pool.
EFI_DEVICE_PATH_PROTOCOL *GetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                    UINTN *Size);
// TRUE when the path has an end node (0x7F of a subtype other than 0xFF: end of instance or
// one UEFI does not define) before its end-of-entire-path node; FALSE for null or invalid.
BOOLEAN IsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// A new zeroed node of Length bytes (>= 4) with its header filled; null otherwise.
EFI_DEVICE_PATH_PROTOCOL *CreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
// The device path installed on Handle (the firmware owns it), or null.
EFI_DEVICE_PATH_PROTOCOL *DevicePathFromHandle(EFI_HANDLE Handle);
// A new path: Device's device path (none when Device is null or has no path) followed by a
// file-path node holding FileName. Null for a null FileName or out of pool.
EFI_DEVICE_PATH_PROTOCOL *FileDevicePath(EFI_HANDLE Device, const CHAR16 *FileName);

// The UEFI text form of a whole path: nodes separated by '/', instances by ','. DisplayOnly
// selects the shorter display forms (for example IPv4(remote) only); AllowShortcuts is
// accepted for the protocol's signature and changes nothing here (shortcut forms such as
// PciRoot are always used). Nodes without a dedicated form, and nodes too short for theirs,
// print as Path(type,subtype,hexdata) with decimal type and subtype and lower-case data bytes.
// Returns a new pool string, or null for a null or invalid path or out of pool.
CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
// The text form of one node. Returns a new pool string, or null for a null node, a node
// shorter than 4 bytes or out of pool.
CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
