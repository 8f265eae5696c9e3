// Block and disk I/O over a disk image, with partition children (see DiskImage.h).
#include "DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "PartitionTable.h"
#include "Platform/Host/Core/HostPlatform.h"
#include "StorageInternal.h"

namespace Host {

namespace {

// Answers read-only block and disk I/O from one medium, held in memory or in an open host file. A
// constructor fills the medium, then Build checks the options and hands publish and withdraw hooks
// to an Attachment, which decides when they run. Publishing installs the disk and, if asked, scans
// its partition table and adds a child handle per partition; withdrawing removes the children
// before the disk. Protocol calls find their device through a back pointer stored behind the
// protocol structure, and a partition adds its starting block to the addresses it reads.
struct BlockDevice;

struct BlockIoRecord {
  EFI_BLOCK_IO_PROTOCOL Protocol;  // first: the protocol pointer is the record's
  BlockDevice *Owner;
};

struct DiskIoRecord {
  EFI_DISK_IO_PROTOCOL Protocol;  // first
  BlockDevice *Owner;
};

// The bytes behind the disk: a copy in memory or an open host file.
struct Medium {
  std::vector<uint8_t> Bytes;
  // A negative descriptor means that Bytes holds the data.
  int Fd = -1;
  uint64_t Size = 0;
  ~Medium() {
    if (Fd >= 0) close(Fd);
  }
  bool Read(uint64_t Offset, size_t Count, void *Out) const {
    // Subtracting avoids the overflow that Offset + Count could cause: with Size 1024 and Offset
    // 512, a Count of 1024 exceeds the remaining 512 and fails.
    if (Offset > Size || Count > Size - Offset) return false;
    if (Fd < 0) {
      if (Count != 0) std::memcpy(Out, Bytes.data() + Offset, Count);
      return true;
    }
    size_t Done = 0;
    // pread may deliver less than asked, so the loop goes on from Done. A signal only repeats the
    // call; an end of file before Count bytes, possible if the file shrank after it was measured,
    // is a failure.
    while (Done < Count) {
      ssize_t Got =
          pread(Fd, static_cast<uint8_t *>(Out) + Done, Count - Done, off_t(Offset + Done));
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) return false;
      Done += size_t(Got);
    }
    return true;
  }
};

// One block device: the whole disk or one partition of it.
struct BlockDevice {
  // Both records and the protocol's Media pointer refer back into this object, so it must not be
  // copied or moved once InitDevice has run.
  BlockIoRecord BlockIo{};
  DiskIoRecord DiskIo{};
  EFI_BLOCK_IO_MEDIA Media{};
  const Medium *Source = nullptr;
  uint64_t FirstLba = 0;  // on the disk
  uint64_t Blocks = 0;
  EFI_HANDLE Handle = nullptr;
  DevicePathBytes Path;  // children only: installed on Handle
  bool OpenedOnParent = false;
};

BlockDevice *DeviceOf(EFI_BLOCK_IO_PROTOCOL *This) {
  return This ? reinterpret_cast<BlockIoRecord *>(This)->Owner : nullptr;
}
BlockDevice *DeviceOf(EFI_DISK_IO_PROTOCOL *This) {
  return This ? reinterpret_cast<DiskIoRecord *>(This)->Owner : nullptr;
}

uint64_t BytesOf(const BlockDevice &D) { return D.Blocks * D.Media.BlockSize; }

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN ExtendedVerification) {
  return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba,
                             UINTN BufferSize, VOID *Buffer) {
  BlockDevice *D = DeviceOf(This);
  if (D == nullptr) return EFI_INVALID_PARAMETER;
  if (!D->Media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != D->Media.MediaId) return EFI_MEDIA_CHANGED;
  // Media checks come before the empty read, so a zero-size call still reports a changed medium;
  // past them it succeeds whatever Lba and Buffer are.
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t BlockSize = D->Media.BlockSize;
  if (BufferSize % BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  uint64_t Count = BufferSize / BlockSize;
  if (Lba >= D->Blocks || Count > D->Blocks - Lba) return EFI_INVALID_PARAMETER;
  if (D->Media.IoAlign > 1 && reinterpret_cast<uintptr_t>(Buffer) % D->Media.IoAlign != 0)
    return EFI_INVALID_PARAMETER;
  // Lba counts from the device's own start. A partition at block 2048 with 512-byte blocks reads
  // its Lba 1 from byte (2048 + 1) * 512 = 1049088.
  return D->Source->Read((D->FirstLba + Lba) * BlockSize, BufferSize, Buffer) ? EFI_SUCCESS
                                                                              : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI WriteBlocks(EFI_BLOCK_IO_PROTOCOL *This, UINT32, EFI_LBA, UINTN, const VOID *) {
  return This ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI FlushBlocks(EFI_BLOCK_IO_PROTOCOL *This) {
  return This ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI ReadDisk(EFI_DISK_IO_PROTOCOL *This, UINT32 MediaId, UINT64 Offset,
                           UINTN BufferSize, VOID *Buffer) {
  BlockDevice *D = DeviceOf(This);
  if (D == nullptr) return EFI_INVALID_PARAMETER;
  if (!D->Media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != D->Media.MediaId) return EFI_MEDIA_CHANGED;
  uint64_t Size = BytesOf(*D);
  // Unlike in ReadBlocks, the range is checked before the empty read, which therefore passes at
  // Offset == Size but fails beyond it. Offsets need no block alignment here.
  if (Offset > Size || BufferSize > Size - Offset) return EFI_INVALID_PARAMETER;
  if (BufferSize == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  return D->Source->Read(D->FirstLba * D->Media.BlockSize + Offset, BufferSize, Buffer)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI WriteDisk(EFI_DISK_IO_PROTOCOL *This, UINT32, UINT64, UINTN, const VOID *) {
  return This ? EFI_WRITE_PROTECTED : EFI_INVALID_PARAMETER;
}

void InitDevice(BlockDevice &D, const Medium &Source, const DiskOptions &O, uint64_t FirstLba,
                uint64_t Blocks, bool Logical) {
  // The pointers set here aim at D and Source, so D must already be at its final address and
  // Source must outlive it.
  D.Source = &Source;
  D.FirstLba = FirstLba;
  D.Blocks = Blocks;
  D.Media = {};
  D.Media.MediaId = O.MediaId;
  D.Media.RemovableMedia = O.RemovableMedia;
  // A device without blocks reports no media, and LastBlock below stays 0 instead of wrapping;
  // 2048 blocks give LastBlock 2047.
  D.Media.MediaPresent = Blocks != 0;
  D.Media.LogicalPartition = Logical;
  D.Media.ReadOnly = TRUE;
  D.Media.BlockSize = O.BlockSize;
  D.Media.IoAlign = O.IoAlign;
  D.Media.LastBlock = Blocks != 0 ? Blocks - 1 : 0;
  D.Media.LogicalBlocksPerPhysicalBlock = 1;
  D.BlockIo.Protocol = {
      EFI_BLOCK_IO_PROTOCOL_REVISION3, &D.Media, BlockReset, ReadBlocks, WriteBlocks, FlushBlocks};
  D.BlockIo.Owner = &D;
  D.DiskIo.Protocol = {EFI_DISK_IO_PROTOCOL_REVISION, ReadDisk, WriteDisk};
  D.DiskIo.Owner = &D;
}

}  // namespace

struct DiskImage::State {
  EFI_STATUS Status = EFI_SUCCESS;
  DiskOptions Options;
  Medium Source;
  BlockDevice Disk;
  // Held by pointer so that growth of the vector does not move a device whose addresses the
  // firmware holds.
  std::vector<std::unique_ptr<BlockDevice>> Children;
  std::vector<Partition> Partitions;
  PartitionScheme Scheme = PartitionScheme::None;
  std::unique_ptr<Attachment> Link;
};

namespace {

using DiskState = DiskImage::State;

EFI_STATUS InstallDevice(EFI_HANDLE *Handle, BlockDevice &D) {
  EFI_STATUS Status = Storage::Bs()->InstallProtocolInterface(
      Handle, &gEfiBlockIoProtocolGuid, EFI_NATIVE_INTERFACE, &D.BlockIo.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = Storage::Bs()->InstallProtocolInterface(Handle, &gEfiDiskIoProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &D.DiskIo.Protocol);
  // Undoing the first install keeps this all or nothing, so callers need not remove half a device.
  if (EFI_ERROR(Status))
    Storage::Bs()->UninstallProtocolInterface(*Handle, &gEfiBlockIoProtocolGuid,
                                              &D.BlockIo.Protocol);
  return Status;
}

void UninstallDevice(BlockDevice &D) {
  Storage::Bs()->UninstallProtocolInterface(D.Handle, &gEfiDiskIoProtocolGuid, &D.DiskIo.Protocol);
  Storage::Bs()->UninstallProtocolInterface(D.Handle, &gEfiBlockIoProtocolGuid,
                                            &D.BlockIo.Protocol);
}

HARDDRIVE_DEVICE_PATH HardDriveNode(const Storage::FoundPartition &P) {
  HARDDRIVE_DEVICE_PATH Node{};
  Node.Header = {MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, {uint8_t(sizeof Node), 0}};
  Node.PartitionNumber = P.Number;
  Node.PartitionStart = P.StartLba;
  Node.PartitionSize = P.Blocks;
  std::memcpy(Node.Signature, P.Signature, sizeof Node.Signature);
  Node.MBRType = P.MbrType;
  Node.SignatureType = P.SignatureType;
  return Node;
}

// A child handle for one partition: its path, block and disk I/O, and the open of the disk's
// disk I/O that makes it the disk's child.
EFI_STATUS AddChild(DiskState &S, Attachment &Link, const Storage::FoundPartition &Found) {
  auto Child = std::make_unique<BlockDevice>();
  InitDevice(*Child, S.Source, S.Options, Found.StartLba, Found.Blocks, true);
  HARDDRIVE_DEVICE_PATH Node = HardDriveNode(Found);
  Child->Path = Storage::Append(Link.DevicePathCopy(),
                                Storage::NodeOf(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Node));
  EFI_STATUS Status = Storage::Bs()->InstallProtocolInterface(
      &Child->Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Child->Path.data());
  if (EFI_ERROR(Status)) return Status;
  Status = InstallDevice(&Child->Handle, *Child);
  if (EFI_ERROR(Status)) {
    Storage::Bs()->UninstallProtocolInterface(Child->Handle, &gEfiDevicePathProtocolGuid,
                                              Child->Path.data());
    return Status;
  }
  void *Parent = nullptr;
  // The result is only recorded: a failed open leaves the child published, and RemoveChildren then
  // skips the close.
  Child->OpenedOnParent = !EFI_ERROR(Storage::Bs()->OpenProtocol(
      Link.Handle(), &gEfiDiskIoProtocolGuid, &Parent, Link.DriverImage(), Child->Handle,
      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER));
  S.Partitions.push_back(
      {Found.Number, Found.StartLba, Found.Blocks, Node, Child->Handle, Child->Path});
  // Only a fully installed child gets here, so RemoveChildren can uninstall its entries without
  // checks.
  S.Children.push_back(std::move(Child));
  return EFI_SUCCESS;
}

void RemoveChildren(DiskState &S, Attachment &Link) {
  for (auto &Child : S.Children) {
    if (Child->OpenedOnParent)
      Storage::Bs()->CloseProtocol(Link.Handle(), &gEfiDiskIoProtocolGuid, Link.DriverImage(),
                                   Child->Handle);
    UninstallDevice(*Child);
    Storage::Bs()->UninstallProtocolInterface(Child->Handle, &gEfiDevicePathProtocolGuid,
                                              Child->Path.data());
  }
  S.Children.clear();
  // Partition entries outlive their handles, so the layout can still be read after a withdraw.
  for (Partition &P : S.Partitions) P.Handle = nullptr;
}

EFI_STATUS PublishDisk(DiskState &S, Attachment &Link) {
  S.Disk.Handle = Link.Handle();
  EFI_STATUS Status = InstallDevice(&S.Disk.Handle, S.Disk);
  if (EFI_ERROR(Status) || !S.Options.ScanPartitions) return Status;
  std::vector<Storage::FoundPartition> Found;
  const Medium &Source = S.Source;
  S.Scheme = Storage::ScanPartitionTable(
      [&Source](uint64_t Offset, size_t Size, uint8_t *Out) {
        return Source.Read(Offset, Size, Out);
      },
      S.Options.BlockSize, S.Disk.Blocks, Found);
  // A stopped disk may be started again; without this, its old partitions would be listed twice.
  S.Partitions.clear();
  for (const Storage::FoundPartition &P : Found) {
    Status = AddChild(S, Link, P);
    if (EFI_ERROR(Status)) {
      // On failure the Attachment stays unpublished and will not call Withdraw, so the children
      // and the disk are rolled back here.
      RemoveChildren(S, Link);
      UninstallDevice(S.Disk);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

DiskImage::DiskImage(std::vector<uint8_t> Contents, const DiskOptions &Options)
    : S(std::make_unique<State>()) {
  S->Source.Size = Contents.size();
  S->Source.Bytes = std::move(Contents);
  Build(Options);
}

DiskImage::DiskImage(const HostFile &File, const DiskOptions &Options)
    : S(std::make_unique<State>()) {
  S->Source.Fd = open(File.Path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat St;
  if (S->Source.Fd < 0 || fstat(S->Source.Fd, &St) != 0) {
    // Link stays null on this path and on a bad block size, which is why Handle, DevicePath,
    // BlockIo and DiskIo test it.
    S->Status = EFI_NOT_FOUND;
    return;
  }
  S->Source.Size = uint64_t(St.st_size);
  Build(Options);
}

void DiskImage::Build(const DiskOptions &Options) {
  S->Options = Options;
  // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 768 & 767 is 512. The
  // lower bound also rejects 0, which would pass the bit test and then divide by zero.
  if (S->Options.BlockSize < 512 || (S->Options.BlockSize & (S->Options.BlockSize - 1)) != 0) {
    S->Status = EFI_INVALID_PARAMETER;
    return;
  }
  if (Storage::IsZeroGuid(S->Options.Guid)) S->Options.Guid = Storage::FreshGuid('D');
  // The division drops a partial last block: 1300 bytes at 512 give 2 blocks.
  InitDevice(S->Disk, S->Source, S->Options, 0, S->Source.Size / S->Options.BlockSize, false);
  State *Self = S.get();
  Attachment::Hooks Hooks;
  Hooks.Publish = [Self](Attachment &Link) { return PublishDisk(*Self, Link); };
  Hooks.Withdraw = [Self](Attachment &Link) {
    RemoveChildren(*Self, Link);
    UninstallDevice(Self->Disk);
  };
  S->Link = std::make_unique<Attachment>(
      u"HostDisk", Options.Attach, Storage::PathOf(Storage::VendorHardwareNode(S->Options.Guid)),
      std::move(Hooks));
  S->Status = S->Link->Begin();
}

// The hooks use State, so the attachment, which may call Withdraw, goes while the rest of State is
// still alive.
DiskImage::~DiskImage() { S->Link.reset(); }

EFI_STATUS DiskImage::Status() const { return S->Status; }
EFI_HANDLE DiskImage::Handle() const { return S->Link ? S->Link->Handle() : nullptr; }
const EFI_DEVICE_PATH_PROTOCOL *DiskImage::DevicePath() const {
  return S->Link ? S->Link->DevicePath() : nullptr;
}
const EFI_GUID &DiskImage::Guid() const { return S->Options.Guid; }
EFI_BLOCK_IO_PROTOCOL *DiskImage::BlockIo() {
  return S->Link && S->Link->Published() ? &S->Disk.BlockIo.Protocol : nullptr;
}
EFI_DISK_IO_PROTOCOL *DiskImage::DiskIo() {
  return S->Link && S->Link->Published() ? &S->Disk.DiskIo.Protocol : nullptr;
}
PartitionScheme DiskImage::Scheme() const { return S->Scheme; }
const std::vector<Partition> &DiskImage::Partitions() const { return S->Partitions; }

// Finds nothing once the children are withdrawn, since that empties the list; an old handle then
// gives null.
EFI_BLOCK_IO_PROTOCOL *DiskImage::PartitionBlockIo(EFI_HANDLE Child) {
  for (auto &C : S->Children)
    if (C->Handle == Child) return &C->BlockIo.Protocol;
  return nullptr;
}

EFI_DISK_IO_PROTOCOL *DiskImage::PartitionDiskIo(EFI_HANDLE Child) {
  for (auto &C : S->Children)
    if (C->Handle == Child) return &C->DiskIo.Protocol;
  return nullptr;
}

Attachment &DiskImage::Link() { return *S->Link; }

}  // namespace Host
