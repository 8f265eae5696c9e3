// EFI_BLOCK_IO_PROTOCOL: block access to a device or partition.
#pragma once

#include "Uefi/UefiSpec.h"

// Describes how a disk or partition is read and written in whole blocks. A caller gets the
// protocol by its GUID, takes the block size, buffer alignment and last block from Media, and
// passes the current MediaId with each transfer so that a swapped medium is noticed. Where
// WriteCaching is set, FlushBlocks must follow the writes before the data can be counted on to be
// on the device.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {
    0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// The major number is in the upper 16 bits and the minor in the lower, so the values rise
// numerically and a >= test on Revision tells whether the later media fields exist.
#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000ULL
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001ULL
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 0x0002001FULL

// The last three fields are valid only from the revisions that added them (2 and 3).
struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  // Bytes per block. The five flags end at offset 8, so 3 bytes of padding precede it.
  UINT32 BlockSize;
  // Required alignment of transfer buffers in memory: 0 or 1 means none, otherwise a power of two
  // that must divide the buffer address.
  UINT32 IoAlign;
  // The last valid address, not a count. Capacity is (LastBlock + 1) * BlockSize: 2047 with
  // 512-byte blocks is 1 MiB.
  EFI_LBA LastBlock;
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, ReadOnly) == 7);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, WriteCaching) == 8);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, IoAlign) == 16);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LowestAlignedLba) == 32);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, LogicalBlocksPerPhysicalBlock) == 40);
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);

struct EFI_BLOCK_IO_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL *This,
                                            BOOLEAN ExtendedVerification);
// BufferSize is a multiple of Media->BlockSize; MediaId must match Media->MediaId
// (EFI_MEDIA_CHANGED otherwise). Buffer is the caller's.
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId,
                                           EFI_LBA Lba, UINTN BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId,
                                            EFI_LBA Lba, UINTN BufferSize, const VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL *This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA *Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, ReadBlocks) == 24);
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, FlushBlocks) == 40);
