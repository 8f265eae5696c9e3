// Configuration tables, the PI HOB list and the table header checksums.
#include <cstring>

#include "Pi/PiHob.h"
#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// The CRC field lies inside the bytes being summed, so it is zeroed first. Hdr.HeaderSize sets how
// many bytes count and must be filled in before this runs.
template <typename T>
void Checksum(T &Table) {
  Table.Hdr.CRC32 = 0;
  Table.Hdr.CRC32 = Crc32(&Table, Table.Hdr.HeaderSize);
}

}  // namespace

// Bitwise CRC-32, low bit first, starting from all ones and inverted at the end. The ASCII bytes
// "123456789" give 0xCBF43926, and Size 0 gives 0.
uint32_t Crc32(const void *Data, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  uint32_t Crc = 0xFFFFFFFFu;
  for (size_t I = 0; I < Size; ++I) {
    Crc ^= Bytes[I];
    // 0u - (Crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int Bit = 0; Bit < 8; ++Bit) Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1u)));
  }
  return ~Crc;
}

void UpdateTableCrcs() {
  Platform::State &S = Ctx();
  Checksum(S.BootServices);
  Checksum(S.RuntimeServices);
  Checksum(S.SystemTable);
}

EFI_STATUS InstallConfigurationTable(const EFI_GUID *Guid, void *Table) {
  if (!Guid) return EFI_INVALID_PARAMETER;
  Platform::State &S = Ctx();
  auto &Tables = S.ConfigTables;
  auto It = Tables.begin();
  while (It != Tables.end() && !(It->VendorGuid == *Guid)) ++It;
  // A non-null Table replaces the entry in place or adds one at the end; a null Table removes the
  // entry.
  if (Table) {
    if (It != Tables.end())
      It->VendorTable = Table;
    else
      Tables.push_back({*Guid, Table});
  } else {
    if (It == Tables.end()) return EFI_NOT_FOUND;
    Tables.erase(It);
  }
  // Adding an entry can move the array, so pointer and count are published again after every
  // change. The system table's CRC covers both, so it is recomputed next, and the group is
  // signalled last so that listeners find the finished table.
  S.SystemTable.ConfigurationTable = Tables.empty() ? nullptr : Tables.data();
  S.SystemTable.NumberOfTableEntries = Tables.size();
  UpdateTableCrcs();
  SignalGroup(*Guid);
  return EFI_SUCCESS;
}

void BuildHobList(const std::vector<HobResource> &Descriptors) {
  Platform::State &S = Ctx();
  size_t Bytes = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) +
                 Descriptors.size() * sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) +
                 sizeof(EFI_HOB_GENERIC_HEADER);
  static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) % 8 == 0 &&
                sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) % 8 == 0);
  // Using uint64_t elements keeps the list 8-byte aligned. Every part is a multiple of 8 bytes, so
  // the division loses nothing.
  std::vector<uint64_t> Storage(Bytes / 8, 0);
  uint8_t *Out = reinterpret_cast<uint8_t *>(Storage.data());
  uint64_t RamBase = S.Options.RamBase, RamEnd = S.Options.RamBase + S.Options.RamSize;

  EFI_HOB_HANDOFF_INFO_TABLE Phit{};
  Phit.Header = {EFI_HOB_TYPE_HANDOFF, UINT16(sizeof Phit), 0};
  Phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Phit.BootMode = 0;
  Phit.EfiMemoryTop = RamEnd;
  Phit.EfiMemoryBottom = RamBase;
  Phit.EfiFreeMemoryTop = RamEnd;
  Phit.EfiFreeMemoryBottom = RamBase;
  // This address points at the end marker inside Storage. It stays right after the move below,
  // because moving a vector hands over its buffer instead of copying it.
  Phit.EfiEndOfHobList = reinterpret_cast<uintptr_t>(Out + Bytes - sizeof(EFI_HOB_GENERIC_HEADER));
  std::memcpy(Out, &Phit, sizeof Phit);
  size_t Offset = sizeof Phit;

  for (const HobResource &D : Descriptors) {
    EFI_HOB_RESOURCE_DESCRIPTOR R{};
    R.Header = {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, UINT16(sizeof R), 0};
    R.Owner = D.Owner;
    R.ResourceType = D.ResourceType;
    R.ResourceAttribute = D.ResourceAttribute;
    R.PhysicalStart = D.PhysicalStart;
    R.ResourceLength = D.ResourceLength;
    std::memcpy(Out + Offset, &R, sizeof R);
    Offset += sizeof R;
  }
  EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, UINT16(sizeof End), 0};
  std::memcpy(Out + Offset, &End, sizeof End);

  S.HobStorage = std::move(Storage);
  InstallConfigurationTable(&gEfiHobListGuid, S.HobStorage.data());
}

}  // namespace Core
}  // namespace Host
