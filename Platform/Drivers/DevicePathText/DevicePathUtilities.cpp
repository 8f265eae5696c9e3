// EFI_DEVICE_PATH_UTILITIES_PROTOCOL members. The runtime library does the work; these entry
// points add the null and validity rules the protocol promises, so that a path from an
// untrusted caller is never walked past a zero-length node.
#include "DevicePathUtilities.h"

#include "Runtime/DevicePath.h"

namespace {

// Screens device-path arguments before handing the work to the runtime library function of the
// matching name. Whole paths go through one shared validity check, and a path that fails it is
// answered with 0, null or FALSE without calling the function that does the work. A single node
// has no end node and cannot be checked as a path, so only its length is compared with the header
// size. Nothing is kept between calls, so the entry points can be called in any order.
BOOLEAN IsValidPath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) { return IsDevicePathValid(DevicePath, 0); }

constexpr UINTN NodeHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

}  // namespace

UINTN EFIAPI UtilitiesGetDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return IsValidPath(DevicePath) ? GetDevicePathSize(DevicePath) : 0;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesDuplicateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return IsValidPath(DevicePath) ? DuplicateDevicePath(DevicePath) : nullptr;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesAppendDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Src1,
                                                           const EFI_DEVICE_PATH_PROTOCOL *Src2) {
  // Null and invalid are kept apart: a null side skips the check and is passed on as empty, while
  // a non-null bad side ends the call.
  if ((Src1 != nullptr && !IsValidPath(Src1)) || (Src2 != nullptr && !IsValidPath(Src2))) return nullptr;
  return AppendDevicePath(Src1, Src2);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesAppendDeviceNode(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                           const EFI_DEVICE_PATH_PROTOCOL *DeviceNode) {
  if (DevicePath != nullptr && !IsValidPath(DevicePath)) return nullptr;
  if (DeviceNode == nullptr) return AppendDevicePath(DevicePath, nullptr);
  // A length of 0 to 3 cannot cover the node's own header; 4, a bare header, is the smallest
  // accepted.
  if (DevicePathNodeLength(DeviceNode) < NodeHeaderSize) return nullptr;
  return AppendDevicePathNode(DevicePath, DeviceNode);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesAppendDevicePathInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *DevicePathInstance) {
  if (!IsValidPath(DevicePathInstance)) return nullptr;
  // The instance was checked first, so a null path does not let a bad instance through to the
  // copy.
  if (DevicePath == nullptr) return DuplicateDevicePath(DevicePathInstance);
  if (!IsValidPath(DevicePath)) return nullptr;
  return AppendDevicePathInstance(DevicePath, DevicePathInstance);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesGetNextDevicePathInstance(EFI_DEVICE_PATH_PROTOCOL **DevicePathInstance,
                                                                    UINTN *DevicePathInstanceSize) {
  // Cleared before the other checks, so a failing exit leaves 0 here whenever the size pointer is
  // usable.
  if (DevicePathInstanceSize != nullptr) *DevicePathInstanceSize = 0;
  if (DevicePathInstance == nullptr || DevicePathInstanceSize == nullptr || !IsValidPath(*DevicePathInstance))
    return nullptr;
  return GetNextDevicePathInstance(DevicePathInstance, DevicePathInstanceSize);
}

BOOLEAN EFIAPI UtilitiesIsDevicePathMultiInstance(const EFI_DEVICE_PATH_PROTOCOL *DevicePath) {
  return IsValidPath(DevicePath) && IsDevicePathMultiInstance(DevicePath);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilitiesCreateDeviceNode(UINT8 NodeType, UINT8 NodeSubType, UINT16 NodeLength) {
  if (NodeLength < NodeHeaderSize) return nullptr;
  return CreateDeviceNode(NodeType, NodeSubType, NodeLength);
}
