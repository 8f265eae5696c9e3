// EFI_DEVICE_PATH_UTILITIES_PROTOCOL: size, copy, append, instances and node creation.
#pragma once

#include "Protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiDevicePathUtilitiesProtocolGuid = {
    0x0379be4e, 0xd706, 0x437d, {0xb0, 0x37, 0xed, 0xb8, 0x2f, 0xb7, 0x72, 0xa4}};

// No member takes a This pointer. Every returned path is a new pool allocation the caller
// releases with FreePool; null means bad input or no memory.
//
// GetDevicePathSize: bytes of the whole path including the final end node; 0 for null.
typedef UINTN(EFIAPI *EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// DuplicateDevicePath: a copy of the path; null for a null path.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// AppendDevicePath: Src1 followed by Src2 (Src1's end node dropped); a null side counts as an
// empty path, both null give a lone end node.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_PATH)(
    const EFI_DEVICE_PATH_PROTOCOL *Src1, const EFI_DEVICE_PATH_PROTOCOL *Src2);
// AppendDeviceNode: the path with one node added before its end; a null node copies the path,
// a null path gives the node followed by an end node.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_NODE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DeviceNode);
// AppendDevicePathInstance: the path, an end-of-instance node, then the instance; a null path
// copies the instance, a null instance gives null.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE)(
    const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance);
// GetNextDevicePathInstance: a copy of the first instance of *DevicePathInstance (ended by an
// end-of-path node) and its size in *DevicePathInstanceSize (end node included); advances
// *DevicePathInstance to the next instance, or sets it to null after the last.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE)(
    EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance, UINTN *DevicePathInstanceSize);
// IsDevicePathMultiInstance: TRUE when the path holds an end-of-instance node.
typedef BOOLEAN(EFIAPI *EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE)(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// CreateDeviceNode: a zeroed node of the given type, subtype and length (at least 4).
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_UTILS_CREATE_NODE)(UINT8 NodeType, UINT8 NodeSubType,
                                                                            UINT16 NodeLength);

struct EFI_DEVICE_PATH_UTILITIES_PROTOCOL {
  EFI_DEVICE_PATH_UTILS_GET_DEVICE_PATH_SIZE GetDevicePathSize;
  EFI_DEVICE_PATH_UTILS_DUP_DEVICE_PATH DuplicateDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_PATH AppendDevicePath;
  EFI_DEVICE_PATH_UTILS_APPEND_NODE AppendDeviceNode;
  EFI_DEVICE_PATH_UTILS_APPEND_INSTANCE AppendDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_GET_NEXT_INSTANCE GetNextDevicePathInstance;
  EFI_DEVICE_PATH_UTILS_IS_MULTI_INSTANCE IsDevicePathMultiInstance;
  EFI_DEVICE_PATH_UTILS_CREATE_NODE CreateDeviceNode;
};
static_assert(sizeof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL) == 64);
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, GetNextDevicePathInstance) == 40);
static_assert(offsetof(EFI_DEVICE_PATH_UTILITIES_PROTOCOL, CreateDeviceNode) == 56);
