// Shared pieces of the host platform's unit tests: protocol GUIDs that exist only here and
// device paths built from vendor nodes.
#pragma once

#include <cstdint>
#include <vector>

#include "PlatformTest.h"
#include "Protocol/DevicePath.h"

namespace HostTest {

inline constexpr EFI_GUID ProtocolA = {0x1a2b3c4d, 0x0001, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
inline constexpr EFI_GUID ProtocolB = {0x1a2b3c4d, 0x0002, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};
inline constexpr EFI_GUID ProtocolC = {0x1a2b3c4d, 0x0003, 0x4000, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// A device path of hardware vendor nodes, one per tag (the tag is the node's GUID Data1).
inline std::vector<uint8_t> VendorPath(const std::vector<uint32_t> &Tags) {
  std::vector<uint8_t> Path;
  for (uint32_t Tag : Tags) {
    VENDOR_DEVICE_PATH Node{};
    Node.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(Node), 0}};
    Node.Guid.Data1 = Tag;
    const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Node);
    Path.insert(Path.end(), Bytes, Bytes + sizeof Node);
  }
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

inline EFI_DEVICE_PATH_PROTOCOL *AsPath(std::vector<uint8_t> &Bytes) {
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

// The platform's TPL (what a notify function sees).
inline EFI_TPL CurrentTpl() { return Host::Platform::Current()->CurrentTpl(); }

}  // namespace HostTest
