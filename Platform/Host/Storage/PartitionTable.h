// GPT and MBR partition-table parsing for DiskImage (rules in DiskImage.h). Internal to
// HostStorage.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "DiskImage.h"

namespace Host {
namespace Storage {

struct FoundPartition {
  uint32_t Number;
  uint64_t StartLba;
  uint64_t Blocks;
  uint8_t Signature[16];
  uint8_t MbrType;        // MBR_TYPE_PCAT or MBR_TYPE_EFI_PARTITION_TABLE_HEADER
  uint8_t SignatureType;  // SIGNATURE_TYPE_MBR or SIGNATURE_TYPE_GUID
};

// Reads Size bytes at byte Offset of the disk into Out; false on failure or past the end.
using DiskReader = std::function<bool(uint64_t Offset, size_t Size, uint8_t *Out)>;

// The scheme found and its partitions in Out (cleared first); None with no partitions when
// there is no valid table. BlockSize must be at least 512.
PartitionScheme ScanPartitionTable(const DiskReader &Read, uint32_t BlockSize, uint64_t BlockCount,
                                   std::vector<FoundPartition> &Out);

}  // namespace Storage
}  // namespace Host
