// Helpers shared by the sources of HostStorage (see StorageInternal.h).
#include <cstring>
#include <fstream>
#include <sstream>

#include "Platform/Host/Core/HostPlatform.h"
#include "StorageInternal.h"

namespace Host {
namespace Storage {

// Gives the storage devices their common tools: firmware access, checksums, fresh GUIDs, device
// paths and copies of strings and files. Device paths are handled as byte vectors: Node encodes
// one node, callers concatenate nodes, and PathOf closes the result with an end node. PathSize
// goes the other way and measures a path found in memory.
EFI_BOOT_SERVICES *Bs() { return Platform::Current()->BootServices(); }

bool FirmwareUsable() {
  Platform *P = Platform::Current();
  return P != nullptr && !P->BootServicesExited();
}

uint32_t Crc32(const void *Data, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    // The subtraction yields all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied only when a 1 is shifted out.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

bool IsZeroGuid(const EFI_GUID &Guid) { return Guid == EFI_GUID{}; }

// The serial is split over two 16-bit fields: 0x00010002 gives 1 and 2.
EFI_GUID FreshGuid(char Kind) {
  static uint32_t Serial = 0;
  ++Serial;
  return EFI_GUID{0x486f5300u | uint8_t(Kind),
                  uint16_t(Serial >> 16),
                  uint16_t(Serial),
                  {0x9a, 0x51, 0x0c, 0x2e, 0x6b, 0x70, 0x44, 0x01}};
}

DevicePathBytes Node(uint8_t Type, uint8_t SubType, const void *Body, size_t BodySize) {
  size_t Length = 4 + BodySize;
  DevicePathBytes Out = {Type, SubType, uint8_t(Length & 0xFF), uint8_t(Length >> 8)};
  const uint8_t *Bytes = static_cast<const uint8_t *>(Body);
  if (BodySize != 0) Out.insert(Out.end(), Bytes, Bytes + BodySize);
  return Out;
}

DevicePathBytes EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

DevicePathBytes Append(const DevicePathBytes &Path, const DevicePathBytes &Nodes) {
  // Drops the old 4-byte end node; anything shorter has none and contributes nothing.
  DevicePathBytes Out(Path.begin(), Path.size() >= 4 ? Path.end() - 4 : Path.begin());
  Out.insert(Out.end(), Nodes.begin(), Nodes.end());
  DevicePathBytes End = EndNode();
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

DevicePathBytes PathOf(const DevicePathBytes &Nodes) { return Append(EndNode(), Nodes); }

DevicePathBytes VendorHardwareNode(const EFI_GUID &Guid) {
  return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &Guid, sizeof Guid);
}

size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  while (Path != nullptr && Offset + 4 <= Limit) {
    size_t Length = size_t(Bytes[Offset + 2]) | size_t(Bytes[Offset + 3]) << 8;
    // A length below 4 could not even cover the header, and zero would keep the walk in place
    // forever.
    if (Length < 4 || Offset + Length > Limit) return 0;
    bool End = Bytes[Offset] == END_DEVICE_PATH_TYPE &&
               Bytes[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Offset += Length;
    if (End) return Offset;
  }
  return 0;
}

CHAR16 *PoolString(std::u16string_view Text) {
  void *Buffer = nullptr;
  size_t Bytes = (Text.size() + 1) * sizeof(CHAR16);
  if (EFI_ERROR(Bs()->AllocatePool(EfiBootServicesData, Bytes, &Buffer))) return nullptr;
  std::memcpy(Buffer, Text.data(), Text.size() * sizeof(CHAR16));
  static_cast<CHAR16 *>(Buffer)[Text.size()] = 0;
  return static_cast<CHAR16 *>(Buffer);
}

bool ReadHostFile(const std::string &Path, std::string &Contents) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return false;
  std::ostringstream Out;
  Out << In.rdbuf();
  // Only a read error counts as failure; an empty file yields empty Contents and true.
  if (In.bad()) return false;
  Contents = Out.str();
  return true;
}

}  // namespace Storage
}  // namespace Host
