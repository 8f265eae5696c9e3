// GPT and MBR partition-table parsing (see PartitionTable.h and DiskImage.h).
#include "PartitionTable.h"

#include <cstring>

#include "StorageInternal.h"

namespace Host {
namespace Storage {

namespace {

// Four 16-byte entries start here and end at 446 + 64 = 510, where the two signature bytes follow.
constexpr size_t MbrTableOffset = 446;
constexpr size_t MbrDiskSignatureOffset = 440;
constexpr uint8_t MbrProtectiveType = 0xEE;
constexpr size_t GptHeaderMinSize = 92;
constexpr size_t GptEntryMinSize = 128;
// Bounds the entry array read from an untrusted header.
constexpr uint64_t GptEntryArrayLimit = 1u << 20;

// Assembles the value byte by byte, so it works at any alignment and on any host byte order.
uint32_t Le32(const uint8_t *P) {
  return uint32_t(P[0]) | uint32_t(P[1]) << 8 | uint32_t(P[2]) << 16 | uint32_t(P[3]) << 24;
}
uint64_t Le64(const uint8_t *P) { return uint64_t(Le32(P)) | uint64_t(Le32(P + 4)) << 32; }

bool IsExtendedType(uint8_t Type) { return Type == 0x05 || Type == 0x0F || Type == 0x85; }

// The header fields that ReadGptHeader extracts for ScanGptAt. They may be used only after it
// returned true, because it fills them before its last checks.
struct GptHeader {
  uint64_t FirstUsable;
  uint64_t LastUsable;
  uint64_t EntryLba;
  uint32_t EntryCount;
  uint32_t EntrySize;
  uint32_t EntryArrayCrc;
};

// The header at Lba when it is valid for a disk of BlockCount blocks.
bool ReadGptHeader(const DiskReader &Read, uint32_t BlockSize, uint64_t BlockCount, uint64_t Lba,
                   GptHeader &H) {
  std::vector<uint8_t> Block(BlockSize);
  if (!Read(Lba * BlockSize, BlockSize, Block.data())) return false;
  const uint8_t *B = Block.data();
  // Read from the disk and not yet trustworthy: it is bounded by the block below before it serves
  // as the length of the checksum.
  uint32_t HeaderSize = Le32(B + 12);
  if (std::memcmp(B, "EFI PART", 8) != 0 || HeaderSize < GptHeaderMinSize || HeaderSize > BlockSize)
    return false;
  uint32_t Crc = Le32(B + 16);
  // The checksum is defined with its own field as zero, so the stored value is saved first and
  // then blanked in this copy of the block.
  std::memset(Block.data() + 16, 0, 4);
  // Comparing the recorded LBA with the one read rejects a header copied to another place.
  if (Crc32(B, HeaderSize) != Crc || Le64(B + 24) != Lba) return false;
  H = {Le64(B + 40), Le64(B + 48), Le64(B + 72), Le32(B + 80), Le32(B + 84), Le32(B + 88)};
  // 128 entries of 128 bytes give 16384 bytes, or 32 blocks of 512. The product is formed in 64
  // bits, so two large 32-bit fields cannot wrap past the limit check.
  uint64_t ArrayBytes = uint64_t(H.EntryCount) * H.EntrySize;
  uint64_t ArrayBlocks = (ArrayBytes + BlockSize - 1) / BlockSize;
  // EntryLba is compared with BlockCount before the subtraction, which would otherwise wrap.
  // LastUsable below BlockCount also keeps every accepted partition on the disk, as ScanGptAt
  // tests entries only against the usable range.
  return H.FirstUsable <= H.LastUsable && H.LastUsable < BlockCount &&
         H.EntrySize >= GptEntryMinSize && H.EntrySize % 8 == 0 &&
         ArrayBytes <= GptEntryArrayLimit && H.EntryLba < BlockCount &&
         ArrayBlocks <= BlockCount - H.EntryLba;
}

// The partitions of the table whose header is at Lba, when header and entry array are valid.
bool ScanGptAt(const DiskReader &Read, uint32_t BlockSize, uint64_t BlockCount, uint64_t Lba,
               std::vector<FoundPartition> &Out) {
  GptHeader H;
  if (!ReadGptHeader(Read, BlockSize, BlockCount, Lba, H)) return false;
  std::vector<uint8_t> Array(size_t(H.EntryCount) * H.EntrySize);
  if (!Read(H.EntryLba * BlockSize, Array.size(), Array.data()) ||
      Crc32(Array.data(), Array.size()) != H.EntryArrayCrc)
    return false;
  for (uint32_t I = 0; I < H.EntryCount; ++I) {
    const uint8_t *E = Array.data() + size_t(I) * H.EntrySize;
    uint8_t Zero[16] = {};
    uint64_t Start = Le64(E + 32), End = Le64(E + 40);
    if (std::memcmp(E, Zero, 16) == 0 || Start > End || Start < H.FirstUsable || End > H.LastUsable)
      continue;
    // End is inclusive, so 2048 to 4095 is 2048 blocks. The number comes from the slot, so skipped
    // entries leave gaps and do not renumber later partitions.
    FoundPartition P{I + 1,
                     Start,
                     End - Start + 1,
                     {},
                     MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                     SIGNATURE_TYPE_GUID};
    std::memcpy(P.Signature, E + 16, 16);
    Out.push_back(P);
  }
  return true;
}

// The primary table at LBA 1, else the backup at the last block.
bool ScanGpt(const DiskReader &Read, uint32_t BlockSize, uint64_t BlockCount,
             std::vector<FoundPartition> &Out) {
  if (ScanGptAt(Read, BlockSize, BlockCount, 1, Out)) return true;
  Out.clear();
  return ScanGptAt(Read, BlockSize, BlockCount, BlockCount - 1, Out);
}

// Expects a sector whose signature was already checked. An unusable slot is skipped without
// affecting the others.
void ScanMbr(const uint8_t *Mbr, uint64_t BlockCount, std::vector<FoundPartition> &Out) {
  for (uint32_t Slot = 0; Slot < 4; ++Slot) {
    const uint8_t *E = Mbr + MbrTableOffset + 16 * Slot;
    uint8_t Type = E[4];
    uint64_t Start = Le32(E + 8), Size = Le32(E + 12);
    // Written as a subtraction after Start is known to be below BlockCount. On a 1000-block disk,
    // start 900 leaves 100 blocks, so a size of 101 is rejected.
    if (Type == 0 || IsExtendedType(Type) || Size == 0 || Start >= BlockCount ||
        Size > BlockCount - Start)
      continue;
    FoundPartition P{Slot + 1, Start, Size, {}, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR};
    // Only 4 of the signature bytes are used; the rest stay zero from the initializer. All
    // partitions of one disk share this value and differ by number.
    std::memcpy(P.Signature, Mbr + MbrDiskSignatureOffset, 4);
    Out.push_back(P);
  }
}

}  // namespace

// Reads the first sector once and lets it choose the parser. A disk with the sector signature but
// no usable entries still returns Mbr, with Out empty.
PartitionScheme ScanPartitionTable(const DiskReader &Read, uint32_t BlockSize, uint64_t BlockCount,
                                   std::vector<FoundPartition> &Out) {
  Out.clear();
  uint8_t Mbr[512];
  if (BlockSize < sizeof Mbr || BlockCount < 1 || !Read(0, sizeof Mbr, Mbr) || Mbr[510] != 0x55 ||
      Mbr[511] != 0xAA)
    return PartitionScheme::None;
  bool Protective = false;
  for (size_t Slot = 0; Slot < 4; ++Slot)
    if (Mbr[MbrTableOffset + 16 * Slot + 4] == MbrProtectiveType) Protective = true;
  if (Protective) {
    // Three blocks are the least that hold the MBR, the primary header and a separate backup
    // header. When neither GPT copy is valid the result is None; the protective MBR's own entries
    // are not used as partitions.
    if (BlockCount >= 3 && ScanGpt(Read, BlockSize, BlockCount, Out)) return PartitionScheme::Gpt;
    Out.clear();
    return PartitionScheme::None;
  }
  ScanMbr(Mbr, BlockCount, Out);
  return PartitionScheme::Mbr;
}

}  // namespace Storage
}  // namespace Host
