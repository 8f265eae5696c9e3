// The eight members of EFI_DEVICE_PATH_UTILITIES_PROTOCOL, with their UEFI semantics, over the
// runtime library's device-path functions. Input paths stay the caller's; every returned path
// is a new pool allocation the caller releases with FreePool. A path argument that is not a
// valid device path (a node shorter than 4 bytes, no end node) is treated as bad input.
#pragma once

#include "Protocol/DevicePathUtilities.h"

// Size in bytes including the end node; 0 for a null or invalid path.
UINTN EFIAPI UtilitiesGetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// A copy of the path; null for a null or invalid path or when pool runs out.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesDuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// Src1's nodes without its end node, then Src2. A null side counts as empty; both null give a
// path holding only an end node. Null for an invalid side or when pool runs out.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesAppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Src1,
                                                           const EFI_DEVICE_PATH_PROTOCOL *Src2);

// The path with the single node DeviceNode added before its end. A null node gives a copy of
// the path, a null path the node followed by an end node, both null an end node alone. Null
// for an invalid path, a node shorter than 4 bytes or when pool runs out.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesAppendDeviceNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                           const EFI_DEVICE_PATH_PROTOCOL *DeviceNode);

// The path's instances, an end-of-instance node, then Instance. A null path gives a copy of
// Instance; a null or invalid Instance (or an invalid path) gives null.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesAppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);

// A copy of the instance *DevicePathInstance points at, ended by an end-of-path node; its
// size (end node included) goes to *DevicePathInstanceSize. *DevicePathInstance moves to the
// next instance, or becomes null after the last one (it keeps pointing into the caller's
// path). Null, with the size 0, when either argument or *DevicePathInstance is null or the
// path is invalid.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesGetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance,
                                                                    UINTN *DevicePathInstanceSize);

// TRUE when the path holds an end-of-instance node; FALSE for null or invalid paths.
BOOLEAN EFIAPI UtilitiesIsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);

// A zeroed node of NodeLength bytes with its header filled in; null when NodeLength is below 4
// or pool runs out.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesCreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength);
