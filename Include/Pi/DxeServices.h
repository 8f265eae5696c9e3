// The DXE services table of the PI specification (Volume 2), published as the configuration
// table gEfiDxeServicesTableGuid (declared in Uefi/UefiSpec.h).
#pragma once

#include "Uefi/UefiSpec.h"

// Declares the binary interface through which DXE code manages the processor's memory and I/O
// address maps and drives the driver dispatcher. The enums and the two descriptor records are the
// data exchanged, the function-pointer types fix each call's signature, and DXE_SERVICES lines the
// pointers up behind a standard table header. A caller finds the table by its GUID, compares the
// header signature with this constant and calls through the members. Firmware fills these
// structures, so field order and sizes are a contract, which the assertions pin. Stored
// little-endian, the constant's bytes run 44 58 45 5F and so on, spelling DXE_SERV in memory.
#define DXE_SERVICES_SIGNATURE 0x565245535F455844ULL  // "DXE_SERV"

// The UINT32 base fixes the width at four bytes, which the descriptor layout below depends on. The
// Maximum entry is an exclusive bound, not a type a region can have.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
  EfiGcdMemoryTypeUnaccepted = 6,
  EfiGcdMemoryTypeMaximum = 7
};

enum EFI_GCD_IO_TYPE : UINT32 {
  EfiGcdIoTypeNonExistent = 0,
  EfiGcdIoTypeReserved = 1,
  EfiGcdIoTypeIo = 2,
  EfiGcdIoTypeMaximum = 3
};

// The mode decides how *BaseAddress is read on input: ignored for the AnySearch modes, an upper
// limit for the MaxAddress modes, and the exact base wanted for EfiGcdAllocateAddress. On success
// it receives the base that was allocated.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
  EfiGcdAllocateAnySearchBottomUp = 0,
  EfiGcdAllocateMaxAddressSearchBottomUp = 1,
  EfiGcdAllocateAddress = 2,
  EfiGcdAllocateAnySearchTopDown = 3,
  EfiGcdAllocateMaxAddressSearchTopDown = 4,
  EfiGcdMaxAllocateType = 5
};

// One contiguous region with uniform properties. The 4-byte type at offset 32 is followed by 4
// bytes of padding, so that the handles start at 40 and the record takes 56 bytes; an array of
// them is walked with that stride.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  // Capabilities is the set of attribute bits the region can support, while Attributes holds the
  // bits in force now. An attribute has to be among the capabilities before it can be set.
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  // Names the image that allocated the region; null while the region is unallocated.
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56 &&
              offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32 &&
              offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle) == 40);

// The I/O counterpart has no capability or attribute words, so its type sits at offset 16 and the
// handles start at 24 after 4 bytes of padding.
struct EFI_GCD_IO_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GCD_IO_TYPE GcdIoType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};
static_assert(sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR) == 40 &&
              offsetof(EFI_GCD_IO_SPACE_DESCRIPTOR, ImageHandle) == 24);

// Puts a region into the map without allocating it; AllocateMemorySpace claims it afterwards.
// Capabilities given here limit which attributes can be set later.
typedef EFI_STATUS(EFIAPI *EFI_ADD_MEMORY_SPACE)(EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                 EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                 UINT64 Capabilities);
// Alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary, 0 accepts
// any address. BaseAddress is both input and output, so it must be initialized for the modes that
// read it.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_MEMORY_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                      EFI_GCD_MEMORY_TYPE GcdMemoryType,
                                                      UINTN Alignment, UINT64 Length,
                                                      EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                      EFI_HANDLE ImageHandle,
                                                      EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_MEMORY_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                    UINT64 Length);
// Fills the caller's own record with the region that contains BaseAddress, so unlike the map call
// it leaves no buffer to free.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_DESCRIPTOR)(
    EFI_PHYSICAL_ADDRESS BaseAddress, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Descriptor);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_ATTRIBUTES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            UINT64 Length, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_SPACE_CAPABILITIES)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                              UINT64 Length, UINT64 Capabilities);
// The map is a pool buffer the caller releases with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_SPACE_MAP)(
    UINTN *NumberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **MemorySpaceMap);
typedef EFI_STATUS(EFIAPI *EFI_ADD_IO_SPACE)(EFI_GCD_IO_TYPE GcdIoType,
                                             EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
// Alignment is an exponent here too: 3 asks for a multiple of 8 ports.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_IO_SPACE)(EFI_GCD_ALLOCATE_TYPE GcdAllocateType,
                                                  EFI_GCD_IO_TYPE GcdIoType, UINTN Alignment,
                                                  UINT64 Length,
                                                  EFI_PHYSICAL_ADDRESS *BaseAddress,
                                                  EFI_HANDLE ImageHandle,
                                                  EFI_HANDLE DeviceHandle);
typedef EFI_STATUS(EFIAPI *EFI_FREE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_REMOVE_IO_SPACE)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length);
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_DESCRIPTOR)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                        EFI_GCD_IO_SPACE_DESCRIPTOR *Descriptor);
// The array is likewise a pool buffer for the caller to free.
typedef EFI_STATUS(EFIAPI *EFI_GET_IO_SPACE_MAP)(UINTN *NumberOfDescriptors,
                                                 EFI_GCD_IO_SPACE_DESCRIPTOR **IoSpaceMap);
// Runs the DXE dispatcher over firmware volumes found since the last run: EFI_SUCCESS when
// drivers were dispatched, EFI_NOT_FOUND when there was nothing to dispatch, EFI_ALREADY_STARTED
// when called from inside the dispatcher.
typedef EFI_STATUS(EFIAPI *EFI_DISPATCH)(VOID);
// Releases a driver that is held back until requested, named by its firmware volume and file GUID.
// The driver is started by a later Dispatch call, not by this one.
typedef EFI_STATUS(EFIAPI *EFI_SCHEDULE)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
typedef EFI_STATUS(EFIAPI *EFI_TRUST)(EFI_HANDLE FirmwareVolumeHandle, const EFI_GUID *FileName);
// Makes a handle for a firmware volume image already in memory, with Size in bytes. Its drivers
// still need a Dispatch call to run.
typedef EFI_STATUS(EFIAPI *EFI_PROCESS_FIRMWARE_VOLUME)(const VOID *FirmwareVolumeHeader,
                                                        UINTN Size,
                                                        EFI_HANDLE *FirmwareVolumeHandle);

// The header takes 24 bytes and 18 pointers of 8 bytes follow, giving 168. Reordering or inserting
// a member would make callers jump through the wrong pointer.
struct DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_ADD_MEMORY_SPACE AddMemorySpace;
  EFI_ALLOCATE_MEMORY_SPACE AllocateMemorySpace;
  EFI_FREE_MEMORY_SPACE FreeMemorySpace;
  EFI_REMOVE_MEMORY_SPACE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_GET_MEMORY_SPACE_MAP GetMemorySpaceMap;
  EFI_ADD_IO_SPACE AddIoSpace;
  EFI_ALLOCATE_IO_SPACE AllocateIoSpace;
  EFI_FREE_IO_SPACE FreeIoSpace;
  EFI_REMOVE_IO_SPACE RemoveIoSpace;
  EFI_GET_IO_SPACE_DESCRIPTOR GetIoSpaceDescriptor;
  EFI_GET_IO_SPACE_MAP GetIoSpaceMap;
  EFI_DISPATCH Dispatch;
  EFI_SCHEDULE Schedule;
  EFI_TRUST Trust;
  EFI_PROCESS_FIRMWARE_VOLUME ProcessFirmwareVolume;
  // Stays last although it belongs with the memory services: placed beside
  // SetMemorySpaceAttributes it would shift every pointer after it.
  EFI_SET_MEMORY_SPACE_CAPABILITIES SetMemorySpaceCapabilities;
};
typedef DXE_SERVICES EFI_DXE_SERVICES;
// These figures assume 8-byte pointers, so a 32-bit build stops here.
static_assert(sizeof(DXE_SERVICES) == 168);
static_assert(offsetof(DXE_SERVICES, AddMemorySpace) == 24);
static_assert(offsetof(DXE_SERVICES, GetMemorySpaceMap) == 72);
static_assert(offsetof(DXE_SERVICES, Dispatch) == 128);
static_assert(offsetof(DXE_SERVICES, SetMemorySpaceCapabilities) == 160);
