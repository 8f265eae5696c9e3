// The multi-core information table: a configuration table in which the platform firmware
// describes the processor cores and the mailbox each secondary core waits on while it is parked
// in the firmware. Found in the system table's configuration-table array by its GUID.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gMultiCoreInfoTableGuid = {
    0xa4ee0728, 0xe5d7, 0x4ac5, {0xb2, 0x1e, 0x65, 0x8e, 0xd8, 0x57, 0xe8, 0x34}};

// One core. A parked core waits until a 32-bit address is written to ReleaseMailbox and then
// branches there.
struct CORE_INFO_RECORD {
  UINT32 ClusterAffinity;  // MPIDR Aff1
  UINT32 CoreAffinity;     // MPIDR Aff0
  UINT64 ReleaseMailbox;   // physical address of the core's mailbox
  UINT64 PlatformData[3];  // the firmware's own; not read by operating-system loaders
};
static_assert(sizeof(CORE_INFO_RECORD) == 40 && offsetof(CORE_INFO_RECORD, CoreAffinity) == 4 &&
              offsetof(CORE_INFO_RECORD, ReleaseMailbox) == 8);

struct MULTI_CORE_INFO_TABLE {
  UINT8 PlatformData[80];      // the firmware's own; not read by operating-system loaders
  UINT64 CoreCount;            // records in CoreInfo
  CORE_INFO_RECORD *CoreInfo;  // the records, in the firmware's order
};
static_assert(sizeof(MULTI_CORE_INFO_TABLE) == 96 &&
              offsetof(MULTI_CORE_INFO_TABLE, CoreCount) == 80 &&
              offsetof(MULTI_CORE_INFO_TABLE, CoreInfo) == 88);
