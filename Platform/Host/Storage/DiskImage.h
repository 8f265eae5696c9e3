// A disk over an image (a host file or bytes in memory): EFI_BLOCK_IO_PROTOCOL and
// EFI_DISK_IO_PROTOCOL on the disk's handle, and one child handle per partition found in its
// GPT or MBR partition table, each with a hard-drive device-path node after the disk's path and
// its own block and disk I/O limited to the partition. Read-only. Host C++.
//
// Partition tables: GPT needs a protective MBR (an entry of type 0xEE), then the primary
// table (header at LBA 1: signature, header CRC, MyLBA, usable range, entry-array CRC), else
// the backup table (header at the last block); entries with a zero type GUID or outside the usable
// range are skipped; partition number = entry index + 1; the node's signature is the entry's unique
// GUID. MBR (signature 0x55AA, no 0xEE entry): the four primary entries with a non-zero type
// and size that fit on the disk, number = slot + 1, signature = the 32-bit disk signature at
// byte 440; extended partitions (types 0x05, 0x0F, 0x85) are not descended into.
//
// ReadBlocks: EFI_INVALID_PARAMETER (null This/Buffer, LBA past the end or a range that passes
// it, Buffer not aligned to IoAlign), EFI_MEDIA_CHANGED (MediaId differs), EFI_BAD_BUFFER_SIZE
// (not a multiple of BlockSize), EFI_SUCCESS for a zero size, EFI_DEVICE_ERROR (host read
// failed). ReadDisk: any byte offset, EFI_INVALID_PARAMETER past the end, EFI_MEDIA_CHANGED as
// above. WriteBlocks/WriteDisk: EFI_WRITE_PROTECTED. Reset/FlushBlocks: EFI_SUCCESS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Attachment.h"
#include "Protocol/BlockIo.h"
#include "Protocol/DiskIo.h"

namespace Host {

struct DiskOptions {
  uint32_t BlockSize = 512;
  uint32_t MediaId = 1;
  uint32_t IoAlign = 0;  // 0 or 1: any buffer
  bool RemovableMedia = false;
  bool ScanPartitions = true;  // false: no partition children
  EFI_GUID Guid = {};          // of the VenHw node; all zero: a fresh GUID for this disk
  AttachOptions Attach;
};

// A disk image file on the host, read when the disk is read.
struct HostFile {
  std::string Path;
};

enum class PartitionScheme : uint8_t { None, Mbr, Gpt };

struct Partition {
  uint32_t Number;
  EFI_LBA StartLba;
  uint64_t Blocks;
  HARDDRIVE_DEVICE_PATH Node;  // the hard-drive node of the child's path
  EFI_HANDLE Handle;           // the child (null while the disk is not published)
  DevicePathBytes DevicePath;  // disk path + Node + end
};

class DiskImage {
 public:
  // Contents is copied. A size that is no multiple of BlockSize loses the partial last block.
  explicit DiskImage(std::vector<uint8_t> Contents, const DiskOptions &Options = {});
  // Status() EFI_NOT_FOUND when the file cannot be opened.
  explicit DiskImage(const HostFile &File, const DiskOptions &Options = {});
  ~DiskImage();
  DiskImage(const DiskImage &) = delete;
  DiskImage &operator=(const DiskImage &) = delete;

  EFI_STATUS Status() const;
  EFI_HANDLE Handle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;
  const EFI_GUID &Guid() const;
  EFI_BLOCK_IO_PROTOCOL *BlockIo();  // null until published
  EFI_DISK_IO_PROTOCOL *DiskIo();
  PartitionScheme Scheme() const;  // found when the disk was published
  const std::vector<Partition> &Partitions() const;
  // The child's protocols (null for an unknown handle).
  EFI_BLOCK_IO_PROTOCOL *PartitionBlockIo(EFI_HANDLE Child);
  EFI_DISK_IO_PROTOCOL *PartitionDiskIo(EFI_HANDLE Child);
  Attachment &Link();

  struct State;

 private:
  void Build(const DiskOptions &Options);
  std::unique_ptr<State> S;
};

}  // namespace Host
