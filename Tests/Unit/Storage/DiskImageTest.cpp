// Block and disk I/O over disk images whose GPT and MBR tables are written here byte by byte:
// partition children with their hard-drive nodes, damaged tables, block bounds, byte reads,
// host-file images and publication on connect.
#include <cstring>
#include <optional>

#include "HostStorage.h"
#include "Platform/Host/Core/PlatformTest.h"
#include "StorageTestSupport.h"

namespace {

using StorageTest::Concat;
using StorageTest::PathBytes;

// Writes the low byte first whatever the host's byte order: 0xA1B2C3D4 becomes D4 C3 B2 A1. The
// caller must make sure that At + 4 lies within the vector.
void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
}
void Put64(std::vector<uint8_t> &B, size_t At, uint64_t V) {
  Put32(B, At, uint32_t(V));
  Put32(B, At + 4, uint32_t(V >> 32));
}
// Copies the GUID as it lies in memory. On a little-endian host that is the on-disk GPT form, with
// the first three fields little-endian and the last eight bytes in order.
void PutGuid(std::vector<uint8_t> &B, size_t At, const EFI_GUID &G) { std::memcpy(&B[At], &G, 16); }

// Every block starts with its own LBA, so a read shows where it came from.
std::vector<uint8_t> MarkedDisk(uint32_t BlockSize, uint64_t Blocks) {
  std::vector<uint8_t> Disk(BlockSize * Blocks);
  for (uint64_t Lba = 0; Lba < Blocks; ++Lba) Put64(Disk, Lba * BlockSize, Lba);
  return Disk;
}

uint64_t MarkAt(const uint8_t *Block) {
  uint64_t V;
  std::memcpy(&V, Block, 8);
  return V;
}

// The four 16-byte slots start at byte 446, so slot 3 covers 494 to 509 and ends just before the
// signature at 510. Only type, start and size are written; other bytes of the slot keep their old
// content, which is why callers clear the sector first.
void WriteMbrEntry(std::vector<uint8_t> &Disk, int Slot, uint8_t Type, uint32_t Start,
                   uint32_t Size) {
  size_t At = 446 + 16 * size_t(Slot);
  Disk[At + 4] = Type;
  Put32(Disk, At + 8, Start);
  Put32(Disk, At + 12, Size);
  Disk[510] = 0x55;
  Disk[511] = 0xAA;
}

// First and Last are both inclusive, as on disk: 64 to 127 makes 64 blocks.
struct GptEntry {
  EFI_GUID Type;
  EFI_GUID Unique;
  uint64_t First;
  uint64_t Last;
};

const EFI_GUID LinuxData = {
    0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
// The two unique GUIDs differ so that the signature in a partition's device path tells which table
// entry it came from.
const EFI_GUID UniqueA = {
    0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID UniqueC = {
    0xCCCCCCCC, 0xDDDD, 0xEEEE, {0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};

// Tells a test where GptDisk put each structure. All positions are LBAs and have to be multiplied
// by BlockSize to index the image.
struct GptLayout {
  uint32_t BlockSize;
  uint64_t Blocks;
  uint64_t EntryBlocks;
  uint64_t PrimaryEntries;  // LBA
  uint64_t BackupEntries;
  uint64_t BackupHeader;
};

// A disk with a protective MBR, primary and backup GPT of 128 entries; Entries[i] empty when
// not set.
std::vector<uint8_t> GptDisk(uint32_t BlockSize, uint64_t Blocks,
                             const std::vector<std::optional<GptEntry>> &Entries,
                             GptLayout *Layout = nullptr) {
  // The marks go in first and the tables are written over them, so blocks inside the partitions
  // keep their LBA for ReadMark.
  std::vector<uint8_t> Disk = MarkedDisk(BlockSize, Blocks);
  std::fill(Disk.begin(), Disk.begin() + BlockSize, 0);
  // The protective entry covers everything after block 0. Its size field has 32 bits, so larger
  // disks are capped; 2048 blocks give 2047.
  WriteMbrEntry(Disk, 0, 0xEE, 1, uint32_t(std::min<uint64_t>(Blocks - 1, 0xFFFFFFFF)));
  const uint32_t Count = 128, Size = 128;
  std::vector<uint8_t> Array(Count * Size, 0);
  for (size_t I = 0; I < Entries.size(); ++I) {
    // A skipped slot stays all zero, which GPT reads as unused. It still takes up its number, so
    // an entry at index 2 is partition 3.
    if (!Entries[I]) continue;
    PutGuid(Array, I * Size, Entries[I]->Type);
    PutGuid(Array, I * Size + 16, Entries[I]->Unique);
    Put64(Array, I * Size + 32, Entries[I]->First);
    Put64(Array, I * Size + 40, Entries[I]->Last);
  }
  // Rounds up to whole blocks: the 16384-byte array takes 32 blocks of 512 bytes or 4 blocks of
  // 4096.
  uint64_t EntryBlocks = (Array.size() + BlockSize - 1) / BlockSize;
  // The backup mirrors the primary at the far end. With 2048 blocks of 512 bytes the primary array
  // fills LBA 2 to 33, the backup array 2015 to 2046, and the backup header sits in 2047.
  GptLayout L = {BlockSize, Blocks, EntryBlocks, 2, Blocks - 1 - EntryBlocks, Blocks - 1};
  // Writes one header together with its own copy of the entry array. Both copies have the same
  // entries and usable range and differ only in the LBAs passed in and in the resulting header
  // CRC.
  auto Header = [&](uint64_t My, uint64_t Alternate, uint64_t EntryLba) {
    std::vector<uint8_t> H(BlockSize, 0);
    std::memcpy(H.data(), "EFI PART", 8);
    Put32(H, 8, 0x00010000);
    Put32(H, 12, 92);
    Put64(H, 24, My);
    Put64(H, 32, Alternate);
    // The usable range lies between the two arrays: LBA 34 to 2014 for 2048 blocks of 512 bytes.
    Put64(H, 40, 2 + EntryBlocks);
    Put64(H, 48, Blocks - 2 - EntryBlocks);
    PutGuid(H, 56, EFI_GUID{0xD15C, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}});
    Put64(H, 72, EntryLba);
    Put32(H, 80, Count);
    Put32(H, 84, Size);
    // The array CRC has to be stored before the header CRC is taken, since the 92 covered bytes
    // include it.
    Put32(H, 88, StorageTest::Crc32(Array.data(), Array.size()));
    // The header CRC is computed while its own field at byte 16 is still zero, as GPT requires.
    // Any header field written after this line would invalidate it.
    Put32(H, 16, StorageTest::Crc32(H.data(), 92));
    std::memcpy(&Disk[My * BlockSize], H.data(), BlockSize);
    std::fill(Disk.begin() + long(EntryLba * BlockSize),
              Disk.begin() + long((EntryLba + EntryBlocks) * BlockSize), 0);
    std::memcpy(&Disk[EntryLba * BlockSize], Array.data(), Array.size());
  };
  Header(1, Blocks - 1, L.PrimaryEntries);
  Header(Blocks - 1, 1, L.BackupEntries);
  if (Layout) *Layout = L;
  return Disk;
}

// The empty middle slot separates table position from list position: the second partition found
// has number 3. The sizes are 64 and 800 blocks, and both ranges fit the usable area of a
// 2048-block disk at either block size.
std::vector<std::optional<GptEntry>> TwoPartitions() {
  return {GptEntry{LinuxData, UniqueA, 64, 127}, std::nullopt,
          GptEntry{LinuxData, UniqueC, 200, 999}};
}

// Builds the 38 bytes that follow the 4-byte node header, field by field, so the expected value
// does not depend on the structure the code under test fills in.
std::vector<uint8_t> HardDriveBody(uint32_t Number, uint64_t Start, uint64_t Size,
                                   const uint8_t Signature[16], uint8_t MbrType,
                                   uint8_t SignatureType) {
  std::vector<uint8_t> Body(38, 0);
  Put32(Body, 0, Number);
  Put64(Body, 4, Start);
  Put64(Body, 12, Size);
  std::memcpy(&Body[20], Signature, 16);
  Body[36] = MbrType;
  Body[37] = SignatureType;
  return Body;
}

class DiskImageTest : public Host::PlatformTest {
 protected:
  // Returns the absolute LBA stored in the block read. Through a partition's Block I/O, Lba counts
  // from the partition start, so the result shows whether the offset was added. After a failed
  // read the zero-filled block gives 0.
  uint64_t ReadMark(EFI_BLOCK_IO_PROTOCOL *BlockIo, EFI_LBA Lba) {
    std::vector<uint8_t> Block(BlockIo->Media->BlockSize);
    EXPECT_EQ(
        BlockIo->ReadBlocks(BlockIo, BlockIo->Media->MediaId, Lba, Block.size(), Block.data()),
        EFI_SUCCESS);
    return MarkAt(Block.data());
  }

  // Finding no handle at all is reported as an error, which counts as 0 here. The handle buffer is
  // freed only on success, when there is one.
  UINTN HandleCount(const EFI_GUID &Protocol) {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    if (BootServices()->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles) !=
        EFI_SUCCESS)
      return 0;
    BootServices()->FreePool(Handles);
    return Count;
  }
};

TEST_F(DiskImageTest, GptPartitionsBecomeChildrenWithHardDriveNodes) {
  // The tables are placed by LBA, so a fixed 512-byte assumption in the scan would miss them on
  // the 4096-byte disk.
  for (uint32_t BlockSize : {512u, 4096u}) {
    SCOPED_TRACE(BlockSize);
    Host::DiskOptions Options;
    Options.BlockSize = BlockSize;
    Host::DiskImage Disk(GptDisk(BlockSize, 2048, TwoPartitions()), Options);
    ASSERT_EQ(Disk.Status(), EFI_SUCCESS);
    EXPECT_EQ(Disk.Scheme(), Host::PartitionScheme::Gpt);
    ASSERT_EQ(Disk.Partitions().size(), 2u);
    struct Expected {
      uint32_t Number;
      uint64_t Start, Blocks;
      const EFI_GUID &Unique;
    } Want[] = {{1, 64, 64, UniqueA}, {3, 200, 800, UniqueC}};
    std::vector<uint8_t> DiskPath = PathBytes(Disk.DevicePath());
    // Drops the 4-byte end node so that the partition's node can follow the disk's path directly.
    DiskPath.resize(DiskPath.size() - 4);
    for (size_t I = 0; I < 2; ++I) {
      const Host::Partition &P = Disk.Partitions()[I];
      // The two closing 2s say that the partition comes from a GPT and that its signature is a
      // GUID.
      std::vector<uint8_t> Node = StorageTest::NodeBytes(
          MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
          HardDriveBody(Want[I].Number, Want[I].Start, Want[I].Blocks,
                        reinterpret_cast<const uint8_t *>(&Want[I].Unique), 2, 2));
      void *Path = nullptr;
      ASSERT_EQ(BootServices()->HandleProtocol(P.Handle, &gEfiDevicePathProtocolGuid, &Path),
                EFI_SUCCESS);
      EXPECT_EQ(PathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path)),
                Concat({DiskPath, Node, StorageTest::EndBytes()}));
      EXPECT_EQ(P.Number, Want[I].Number);
      EFI_BLOCK_IO_PROTOCOL *Child = nullptr;
      ASSERT_EQ(BootServices()->HandleProtocol(P.Handle, &gEfiBlockIoProtocolGuid, (void **)&Child),
                EFI_SUCCESS);
      EXPECT_TRUE(Child->Media->LogicalPartition);
      EXPECT_EQ(Child->Media->LastBlock, Want[I].Blocks - 1);
      EXPECT_EQ(Child->Media->BlockSize, BlockSize);
      EXPECT_EQ(ReadMark(Child, 0), Want[I].Start);
      EXPECT_EQ(ReadMark(Child, Want[I].Blocks - 1), Want[I].Start + Want[I].Blocks - 1);
      std::vector<uint8_t> Block(BlockSize);
      // LBA 64 of the first partition is one past its end, yet the disk has a block 128 there, so
      // only the child's own bound can refuse the read.
      EXPECT_EQ(Child->ReadBlocks(Child, 1, Want[I].Blocks, BlockSize, Block.data()),
                EFI_INVALID_PARAMETER)
          << "a partition ends where it ends, not where the disk does";
      EFI_DISK_IO_PROTOCOL *ChildDisk = nullptr;
      ASSERT_EQ(
          BootServices()->HandleProtocol(P.Handle, &gEfiDiskIoProtocolGuid, (void **)&ChildDisk),
          EFI_SUCCESS);
      uint8_t Mark[8];
      // Byte offset BlockSize is the partition's second block, so the mark must be 65 or 201.
      ASSERT_EQ(ChildDisk->ReadDisk(ChildDisk, 1, BlockSize, sizeof Mark, Mark), EFI_SUCCESS);
      EXPECT_EQ(MarkAt(Mark), Want[I].Start + 1);
    }
  }
}

TEST_F(DiskImageTest, PartitionChildrenAreOpenedOnTheDiskAndLocatedByTheirPaths) {
  Host::DiskImage Disk(GptDisk(512, 2048, TwoPartitions()));
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(BootServices()->OpenProtocolInformation(Disk.Handle(), &gEfiDiskIoProtocolGuid,
                                                    &Entries, &Count),
            EFI_SUCCESS);
  std::vector<EFI_HANDLE> Children;
  // The disk's Disk I/O may have other kinds of openers, so only those by child controllers are
  // collected. Their order must match Partitions().
  for (UINTN I = 0; I < Count; ++I)
    if (Entries[I].Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)
      Children.push_back(Entries[I].ControllerHandle);
  BootServices()->FreePool(Entries);
  ASSERT_EQ(Children.size(), 2u);
  EXPECT_EQ(Children[0], Disk.Partitions()[0].Handle);
  EXPECT_EQ(Children[1], Disk.Partitions()[1].Handle);

  // Index 1 is the second partition found, which carries number 3.
  const Host::Partition &Third = Disk.Partitions()[1];
  std::vector<uint8_t> File =
      StorageTest::NodeBytes(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'k', 0, 0, 0});
  std::vector<uint8_t> Full = Third.DevicePath;
  Full.resize(Full.size() - 4);
  // Marks where the file node begins. The disk's path is also a prefix of Full, but
  // LocateDevicePath picks the longest match, the partition, and moves Remaining to this offset.
  size_t Prefix = Full.size();
  Full = Concat({Full, File, StorageTest::EndBytes()});
  // Remaining points into Full's storage, so Full must not be resized from here on.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full.data());
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(BootServices()->LocateDevicePath(&gEfiDiskIoProtocolGuid, &Remaining, &Found),
            EFI_SUCCESS);
  EXPECT_EQ(Found, Third.Handle);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Remaining), Full.data() + Prefix);
}

// Each case damages a fresh image and states what the scan must still find. In the last one both
// GPT copies are intact, but without the boot signature in block 0 no partitions are reported.
TEST_F(DiskImageTest, DamagedGptTablesFallBackToTheBackupOrGiveNoPartitions) {
  struct Case {
    const char *Name;
    std::function<void(std::vector<uint8_t> &, const GptLayout &)> Damage;
    Host::PartitionScheme Scheme;
    size_t Partitions;
  } Cases[] = {
      {"intact", [](std::vector<uint8_t> &, const GptLayout &) {}, Host::PartitionScheme::Gpt, 2},
      {"primary header CRC",
       [](std::vector<uint8_t> &D, const GptLayout &L) { D[L.BlockSize + 40] ^= 1; },
       Host::PartitionScheme::Gpt, 2},
      {"primary entry array",
       [](std::vector<uint8_t> &D, const GptLayout &L) {
         // Byte 33 belongs to the first entry's start LBA. The primary header remains valid, so
         // only the CRC over the array can reveal the change.
         D[L.PrimaryEntries * L.BlockSize + 33] ^= 1;
       },
       Host::PartitionScheme::Gpt, 2},
      {"both headers",
       [](std::vector<uint8_t> &D, const GptLayout &L) {
         // Spoils the first letter of the signature in both headers, which leaves no copy to fall
         // back to.
         D[L.BlockSize] = 'X';
         D[L.BackupHeader * L.BlockSize] = 'X';
       },
       Host::PartitionScheme::None, 0},
      {"header claims entries past the disk",
       [](std::vector<uint8_t> &D, const GptLayout &L) {
         // Both headers are changed, or the backup would rescue the disk. The array is said to
         // start at LBA 2047, from where its 32 blocks run past the end. The CRC is made valid
         // again, so the range check alone has to reject the header.
         for (uint64_t Lba : {uint64_t(1), L.BackupHeader}) {
           size_t At = Lba * L.BlockSize;
           Put64(D, At + 72, L.Blocks - 1);
           // The old CRC must be zeroed first, because the field lies within the 92 bytes being
           // summed.
           Put32(D, At + 16, 0);
           Put32(D, At + 16, StorageTest::Crc32(&D[At], 92));
         }
       },
       Host::PartitionScheme::None, 0},
      {"no boot signature", [](std::vector<uint8_t> &D, const GptLayout &) { D[510] = 0; },
       Host::PartitionScheme::None, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    GptLayout Layout;
    std::vector<uint8_t> Bytes = GptDisk(512, 2048, TwoPartitions(), &Layout);
    C.Damage(Bytes, Layout);
    Host::DiskImage Disk(Bytes);
    ASSERT_EQ(Disk.Status(), EFI_SUCCESS);
    EXPECT_EQ(Disk.Scheme(), C.Scheme);
    EXPECT_EQ(Disk.Partitions().size(), C.Partitions);
    // One handle for the disk itself plus one per partition. The count also relies on the previous
    // pass having removed its handles when its Disk was destroyed.
    EXPECT_EQ(HandleCount(gEfiBlockIoProtocolGuid), 1 + C.Partitions);
  }
}

TEST_F(DiskImageTest, MbrPrimaryPartitionsCarryTheDiskSignature) {
  std::vector<uint8_t> Bytes = MarkedDisk(512, 2048);
  // Clears the LBA mark and gives the table sector defined content before the entries go in.
  std::fill(Bytes.begin(), Bytes.begin() + 512, 0);
  WriteMbrEntry(Bytes, 0, 0x83, 63, 100);
  WriteMbrEntry(Bytes, 1, 0x83, 2000, 100);   // runs past the disk
  WriteMbrEntry(Bytes, 2, 0x05, 300, 100);    // extended: not descended into
  WriteMbrEntry(Bytes, 3, 0x0C, 1000, 1048);  // ends on the last block
  // The disk signature sits at byte 440 of the MBR, just ahead of the partition table.
  Put32(Bytes, 440, 0xA1B2C3D4);
  Host::DiskImage Disk(Bytes);
  EXPECT_EQ(Disk.Scheme(), Host::PartitionScheme::Mbr);
  ASSERT_EQ(Disk.Partitions().size(), 2u);
  // The four signature bytes appear in on-disk order, and the other twelve bytes of the node's
  // field stay zero.
  const uint8_t Signature[16] = {0xD4, 0xC3, 0xB2, 0xA1};
  struct Expected {
    uint32_t Number;
    // Numbers follow the table slots, not the accepted partitions, so skipping slots 1 and 2 still
    // leaves 4 for the last one. It is accepted because 1000 + 1048 is exactly 2048.
    uint64_t Start, Blocks;
  } Want[] = {{1, 63, 100}, {4, 1000, 1048}};
  for (size_t I = 0; I < 2; ++I) {
    const Host::Partition &P = Disk.Partitions()[I];
    std::vector<uint8_t> Node(reinterpret_cast<const uint8_t *>(&P.Node),
                              reinterpret_cast<const uint8_t *>(&P.Node) + sizeof P.Node);
    EXPECT_EQ(Node,
              StorageTest::NodeBytes(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
                                     HardDriveBody(Want[I].Number, Want[I].Start, Want[I].Blocks,
                                                   Signature, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR)));
    EXPECT_EQ(ReadMark(Disk.PartitionBlockIo(P.Handle), 0), Want[I].Start);
  }
}

TEST_F(DiskImageTest, ReadBlocksChecksItsArguments) {
  Host::DiskOptions Options;
  // A media ID other than the 1 used with default options shows that the option reaches the
  // protocol and is compared on each read.
  Options.MediaId = 7;
  Options.ScanPartitions = false;
  Host::DiskImage Disk(MarkedDisk(512, 100), Options);
  EFI_BLOCK_IO_PROTOCOL *B = Disk.BlockIo();
  ASSERT_NE(B, nullptr);
  EXPECT_EQ(B->Media->MediaId, 7u);
  EXPECT_EQ(B->Media->LastBlock, 99u);
  EXPECT_TRUE(B->Media->MediaPresent);
  EXPECT_TRUE(B->Media->ReadOnly);
  EXPECT_FALSE(B->Media->LogicalPartition);
  // The huge LBA is chosen because adding one block to it wraps to 0, so a bound check by plain
  // addition would accept it. LBA 99 with 1024 bytes starts inside the disk and ends outside.
  struct Case {
    const char *Name;
    UINT32 MediaId;
    EFI_LBA Lba;
    UINTN Size;
    bool NullBuffer;
    EFI_STATUS Status;
  } Cases[] = {
      {"last block", 7, 99, 512, false, EFI_SUCCESS},
      {"several blocks", 7, 10, 2048, false, EFI_SUCCESS},
      {"zero size", 7, 0, 0, false, EFI_SUCCESS},
      {"partial block", 7, 0, 513, false, EFI_BAD_BUFFER_SIZE},
      {"LBA past the end", 7, 100, 512, false, EFI_INVALID_PARAMETER},
      {"range past the end", 7, 99, 1024, false, EFI_INVALID_PARAMETER},
      {"huge LBA", 7, ~0ull, 512, false, EFI_INVALID_PARAMETER},
      {"other media", 8, 0, 512, false, EFI_MEDIA_CHANGED},
      {"null buffer", 7, 0, 512, true, EFI_INVALID_PARAMETER},
  };
  std::vector<uint8_t> Buffer(4096);
  for (const Case &C : Cases)
    EXPECT_EQ(B->ReadBlocks(B, C.MediaId, C.Lba, C.Size, C.NullBuffer ? nullptr : Buffer.data()),
              C.Status)
        << C.Name;
  EXPECT_EQ(B->WriteBlocks(B, 7, 0, 512, Buffer.data()), EFI_WRITE_PROTECTED);

  // An image without bytes still publishes Block I/O but reports that no media is present, and
  // reads then fail for that reason.
  Host::DiskImage Empty(std::vector<uint8_t>(), Options);
  EXPECT_FALSE(Empty.BlockIo()->Media->MediaPresent);
  EXPECT_EQ(Empty.BlockIo()->ReadBlocks(Empty.BlockIo(), 7, 0, 512, Buffer.data()), EFI_NO_MEDIA);
}

TEST_F(DiskImageTest, ReadDiskReadsAnyByteRange) {
  std::vector<uint8_t> Bytes = StorageTest::Pattern(512 * 16, 3);
  Host::DiskOptions Options;
  Options.ScanPartitions = false;
  Host::DiskImage Disk(Bytes, Options);
  EFI_DISK_IO_PROTOCOL *D = Disk.DiskIo();
  ASSERT_NE(D, nullptr);
  uint8_t Out[5];
  // Bytes 510 to 514 straddle a block boundary: two come from block 0 and three from block 1.
  ASSERT_EQ(D->ReadDisk(D, 1, 510, sizeof Out, Out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(Out, Out + 5),
            std::vector<uint8_t>(Bytes.begin() + 510, Bytes.begin() + 515));
  // Offset 8191 is the last valid byte; 8192, tried next, is already outside.
  EXPECT_EQ(D->ReadDisk(D, 1, Bytes.size() - 1, 1, Out), EFI_SUCCESS);
  EXPECT_EQ(Out[0], Bytes.back());
  EXPECT_EQ(D->ReadDisk(D, 1, Bytes.size(), 1, Out), EFI_INVALID_PARAMETER);
  // The end of this range wraps around to 1, so the check must not rely on offset plus size.
  EXPECT_EQ(D->ReadDisk(D, 1, ~0ull, 2, Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(D->ReadDisk(D, 2, 0, 1, Out), EFI_MEDIA_CHANGED);
  EXPECT_EQ(D->WriteDisk(D, 1, 0, 1, Out), EFI_WRITE_PROTECTED);
}

TEST_F(DiskImageTest, AnImageFileOnTheHostIsReadInPlace) {
  // Declared before Disk and therefore destroyed after it, so the directory outlasts the image
  // that reads from its file.
  StorageTest::ScratchDirectory Dir;
  Dir.Write("disk.img", GptDisk(512, 2048, TwoPartitions()));
  Host::DiskImage Disk(Host::HostFile{Dir.Join("disk.img")});
  ASSERT_EQ(Disk.Status(), EFI_SUCCESS);
  ASSERT_EQ(Disk.Partitions().size(), 2u);
  // Block 5 of the partition that starts at 200 carries mark 205.
  EXPECT_EQ(ReadMark(Disk.PartitionBlockIo(Disk.Partitions()[1].Handle), 5), 205u);
  EXPECT_EQ(Disk.BlockIo()->Media->LastBlock, 2047u);

  Host::DiskImage Missing(Host::HostFile{Dir.Join("none.img")});
  EXPECT_EQ(Missing.Status(), EFI_NOT_FOUND);
  EXPECT_EQ(Missing.Handle(), nullptr);
}

TEST_F(DiskImageTest, OnConnectPublishesTheDiskAndItsChildrenAndDestructionRemovesThem) {
  // Other handles may already carry device paths, so the final check compares with this count and
  // not with zero.
  const UINTN PathsBefore = HandleCount(gEfiDevicePathProtocolGuid);
  {
    Host::DiskOptions Options;
    Options.Attach.Mode = Host::Attach::OnConnect;
    Host::DiskImage Disk(GptDisk(512, 2048, TwoPartitions()), Options);
    // Before the connect the disk has a handle, but neither Block I/O nor partitions exist on it
    // yet.
    EXPECT_EQ(HandleCount(gEfiBlockIoProtocolGuid), 0u);
    EXPECT_TRUE(Disk.Partitions().empty());
    ASSERT_EQ(BootServices()->ConnectController(Disk.Handle(), nullptr, nullptr, TRUE),
              EFI_SUCCESS);
    // The disk and its two partitions each carry both protocols.
    EXPECT_EQ(HandleCount(gEfiBlockIoProtocolGuid), 3u);
    EXPECT_EQ(HandleCount(gEfiDiskIoProtocolGuid), 3u);
    EXPECT_EQ(Disk.Partitions().size(), 2u);
  }
  // Leaving the block destroyed Disk, which must take its own handle and those of the children
  // with it.
  EXPECT_EQ(HandleCount(gEfiBlockIoProtocolGuid), 0u);
  EXPECT_EQ(HandleCount(gEfiDevicePathProtocolGuid), PathsBefore);
}

TEST_F(DiskImageTest, BlockSizesThatAreNoPowerOfTwoAreRefused) {
  Host::DiskOptions Options;
  // 520 is 512 + 8, two bits set. The image is refused as a whole and gets no handle.
  Options.BlockSize = 520;
  Host::DiskImage Disk(MarkedDisk(512, 8), Options);
  EXPECT_EQ(Disk.Status(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Disk.Handle(), nullptr);
}

}  // namespace
