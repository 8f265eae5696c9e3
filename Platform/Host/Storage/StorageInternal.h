// Helpers shared by the sources of HostStorage: boot-services access, device-path bytes,
// CRC-32, GUIDs, pool copies. Not part of the library's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Attachment.h"
#include "Uefi/Uefi.h"

namespace Host {
namespace Storage {

// The current platform's boot services (the platform must exist).
EFI_BOOT_SERVICES *Bs();
// True while the current platform exists and boot services have not been exited: the only time
// a destructor may still uninstall what it installed.
bool FirmwareUsable();

// CRC-32 as UEFI uses it for GPT headers and table headers (IEEE 802.3, reflected).
uint32_t Crc32(const void *Data, size_t Size);

bool IsZeroGuid(const EFI_GUID &Guid);
// A GUID distinct from every other one this process made, for devices without a chosen GUID.
// Kind tells the device classes apart in dumps ('V' volume, 'D' disk, ...).
EFI_GUID FreshGuid(char Kind);

// Bytes of a device-path node: Type, SubType, Length (little-endian) and Body.
DevicePathBytes Node(uint8_t Type, uint8_t SubType, const void *Body, size_t BodySize);
template <typename T>
DevicePathBytes NodeOf(uint8_t Type, uint8_t SubType, const T &Record) {
  // Record is the whole packed node; its header is rewritten.
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Record);
  return Node(Type, SubType, Bytes + sizeof(EFI_DEVICE_PATH_PROTOCOL),
              sizeof(T) - sizeof(EFI_DEVICE_PATH_PROTOCOL));
}
DevicePathBytes EndNode();
// Path (a whole path, end included) with Nodes inserted before its end node.
DevicePathBytes Append(const DevicePathBytes &Path, const DevicePathBytes &Nodes);
// A path of the given nodes followed by the end node.
DevicePathBytes PathOf(const DevicePathBytes &Nodes);
DevicePathBytes VendorHardwareNode(const EFI_GUID &Guid);
// Bytes of a path up to and including its end-of-entire-path node; 0 when a node is shorter
// than 4 bytes or the walk passes Limit bytes.
size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 1u << 20);

// Boot-services pool copy of Text with its NUL (EfiBootServicesData); null when out of pool.
CHAR16 *PoolString(std::u16string_view Text);

// Whole contents of a host file; false when it cannot be read.
bool ReadHostFile(const std::string &Path, std::string &Contents);

}  // namespace Storage
}  // namespace Host
