// The boot flow: the system-memory list, loading and placing kernel, initrd and device tree,
// the secondary-core release, and the hand-over to device-tree preparation and hand-off.
#include "Korvane.h"

#include <libfdt.h>

#include "BdsLib/BdsLib.h"
#include "Pi/MultiCoreInfo.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/Hob.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"

namespace {

// ---- System memory --------------------------------------------------------------------------

EFI_STATUS AppendRegion(LIST_ENTRY *List, EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  RamRegion *Region = (RamRegion *)AllocatePool(sizeof(RamRegion));
  if (Region == nullptr) return EFI_OUT_OF_RESOURCES;
  Region->PhysicalStart = Start;
  Region->ResourceLength = Length;
  InsertTailList(List, &Region->Link);
  return EFI_SUCCESS;
}

// Adds [Start, Start + Length): regions that touch it grow over it and are merged into one,
// which moves to the tail; a range that touches none becomes a region of its own.
EFI_STATUS InsertRamRegion(LIST_ENTRY *List, EFI_PHYSICAL_ADDRESS Start, UINT64 Length) {
  if (IsListEmpty(List)) return AppendRegion(List, Start, Length);
  const EFI_PHYSICAL_ADDRESS End = Start + Length;
  LIST_ENTRY Touched;
  InitializeListHead(&Touched);
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, List) {
    RamRegion *Region = BASE_CR(Link, RamRegion, Link);
    if (Region->PhysicalStart + Region->ResourceLength == Start) {
      Region->ResourceLength += Length;
    } else if (Region->PhysicalStart == End) {
      Region->PhysicalStart = Start;
      Region->ResourceLength += Length;
    } else {
      continue;
    }
    RemoveEntryList(Link);
    InsertTailList(&Touched, Link);
  }
  if (IsListEmpty(&Touched)) return AppendRegion(List, Start, Length);
  RamRegion *Merged = BASE_CR(GetFirstNode(&Touched), RamRegion, Link);
  RemoveEntryList(&Merged->Link);
  EFI_PHYSICAL_ADDRESS MergedStart = Merged->PhysicalStart;
  EFI_PHYSICAL_ADDRESS MergedEnd = Merged->PhysicalStart + Merged->ResourceLength;
  LIST_FOR_EACH_SAFE(Link, Next, &Touched) {
    RamRegion *Region = BASE_CR(Link, RamRegion, Link);
    MergedStart = MIN(MergedStart, Region->PhysicalStart);
    MergedEnd = MAX(MergedEnd, Region->PhysicalStart + Region->ResourceLength);
    RemoveEntryList(Link);
    FreePool(Region);
  }
  Merged->PhysicalStart = MergedStart;
  Merged->ResourceLength = MergedEnd - MergedStart;
  InsertTailList(List, &Merged->Link);
  return EFI_SUCCESS;
}

// The system-memory resource descriptors of the HOB list. *AnyDescriptor: the list has at
// least one resource descriptor of any type.
EFI_STATUS CollectFromHobs(LIST_ENTRY *List, BOOLEAN *AnyDescriptor) {
  *AnyDescriptor = FALSE;
  VOID *HobList = GetHobList();
  if (HobList == nullptr) return EFI_SUCCESS;
  for (VOID *Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, HobList); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, GET_NEXT_HOB(Hob))) {
    *AnyDescriptor = TRUE;
    const EFI_HOB_RESOURCE_DESCRIPTOR *Resource = (const EFI_HOB_RESOURCE_DESCRIPTOR *)Hob;
    if (Resource->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY) continue;
    EFI_STATUS Status = InsertRamRegion(List, Resource->PhysicalStart, Resource->ResourceLength);
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

// A pool copy of the UEFI memory map in *Map (caller frees) with its size and stride.
EFI_STATUS ReadMemoryMapCopy(EFI_MEMORY_DESCRIPTOR **Map, UINTN *MapSize, UINTN *DescriptorSize) {
  *Map = nullptr;
  for (UINTN Attempt = 0; Attempt < 4; ++Attempt) {
    UINTN Size = 0;
    UINTN Key = 0;
    UINT32 Version = 0;
    EFI_STATUS Status = gBS->GetMemoryMap(&Size, nullptr, &Key, DescriptorSize, &Version);
    if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
    Size += 4 * *DescriptorSize;  // the pool allocation itself may add descriptors
    EFI_MEMORY_DESCRIPTOR *Buffer = (EFI_MEMORY_DESCRIPTOR *)AllocatePool(Size);
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = gBS->GetMemoryMap(&Size, Buffer, &Key, DescriptorSize, &Version);
    if (!EFI_ERROR(Status) && *DescriptorSize != 0) {
      *Map = Buffer;
      *MapSize = Size;
      return EFI_SUCCESS;
    }
    FreePool(Buffer);
    if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  return EFI_BUFFER_TOO_SMALL;
}

// Firmware that describes its memory only through the UEFI memory map: the conventional
// memory, merged where it touches, the lowest region first so that RamBase and the memory node
// agree.
EFI_STATUS CollectFromMemoryMap(LIST_ENTRY *List) {
  EFI_MEMORY_DESCRIPTOR *Map = nullptr;
  UINTN MapSize = 0;
  UINTN DescriptorSize = 0;
  EFI_STATUS Status = ReadMemoryMapCopy(&Map, &MapSize, &DescriptorSize);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize && !EFI_ERROR(Status);
       Offset += DescriptorSize) {
    const EFI_MEMORY_DESCRIPTOR *D = (const EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + Offset);
    if (D->Type == EfiConventionalMemory && D->NumberOfPages != 0)
      Status = InsertRamRegion(List, D->PhysicalStart, EFI_PAGES_TO_SIZE(D->NumberOfPages));
  }
  FreePool(Map);
  RamRegion *Lowest = nullptr;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, List) {
    RamRegion *Region = BASE_CR(Link, RamRegion, Link);
    if (Lowest == nullptr || Region->PhysicalStart < Lowest->PhysicalStart) Lowest = Region;
  }
  if (Lowest != nullptr) {
    RemoveEntryList(&Lowest->Link);
    InsertHeadList(List, &Lowest->Link);
  }
  return Status;
}

// ---- Pages held by the flow -----------------------------------------------------------------

struct PageRange {
  EFI_PHYSICAL_ADDRESS Address;
  UINTN Pages;
};

constexpr UINTN MaxKernelRanges = 4;

// Everything the flow allocated, released in reverse order on failure.
struct BootImages {
  PageRange Kernel[MaxKernelRanges];  // the load allocation, then the ranges added around it
  UINTN KernelRanges;
  EFI_PHYSICAL_ADDRESS KernelAddress;
  UINTN KernelSize;
  PageRange Initrd;
  EFI_PHYSICAL_ADDRESS InitrdStart;
  UINTN InitrdSize;
  PageRange Fdt;  // pages of a device tree loaded from a path (Pages 0: none)
  EFI_PHYSICAL_ADDRESS FdtAddress;
  UINTN FdtSize;
  PageRange SpinCode;
};

VOID ReleaseRange(PageRange *Range) {
  if (Range->Pages != 0) gBS->FreePages(Range->Address, Range->Pages);
  Range->Pages = 0;
}

VOID ReleaseBootImages(BootImages *Images) {
  ReleaseRange(&Images->SpinCode);
  ReleaseRange(&Images->Fdt);
  ReleaseRange(&Images->Initrd);
  while (Images->KernelRanges > 0) ReleaseRange(&Images->Kernel[--Images->KernelRanges]);
}

// Makes sure the kernel's allocations cover [Start, End): every page of it that the kernel
// does not hold yet is allocated at its address. On failure nothing new is held.
EFI_STATUS EnsureKernelPages(BootImages *Images, EFI_PHYSICAL_ADDRESS Start,
                             EFI_PHYSICAL_ADDRESS End) {
  EFI_PHYSICAL_ADDRESS Cursor = Start & ~(EFI_PHYSICAL_ADDRESS)EFI_PAGE_MASK;
  const EFI_PHYSICAL_ADDRESS Limit = ALIGN_VALUE(End, (EFI_PHYSICAL_ADDRESS)EFI_PAGE_SIZE);
  const UINTN HeldBefore = Images->KernelRanges;
  while (Cursor < Limit) {
    EFI_PHYSICAL_ADDRESS GapEnd = Limit;
    BOOLEAN Inside = FALSE;
    for (UINTN I = 0; I < Images->KernelRanges; ++I) {
      const PageRange &R = Images->Kernel[I];
      const EFI_PHYSICAL_ADDRESS REnd = R.Address + EFI_PAGES_TO_SIZE(R.Pages);
      if (Cursor >= R.Address && Cursor < REnd) {
        Cursor = REnd;
        Inside = TRUE;
        break;
      }
      if (R.Address > Cursor && R.Address < GapEnd) GapEnd = R.Address;
    }
    if (Inside) continue;
    if (Images->KernelRanges == MaxKernelRanges) return EFI_OUT_OF_RESOURCES;
    PageRange &New = Images->Kernel[Images->KernelRanges];
    New.Address = Cursor;
    New.Pages = (UINTN)EFI_SIZE_TO_PAGES(GapEnd - Cursor);
    EFI_STATUS Status =
        gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, New.Pages, &New.Address);
    if (EFI_ERROR(Status)) {
      while (Images->KernelRanges > HeldBefore)
        ReleaseRange(&Images->Kernel[--Images->KernelRanges]);
      return Status;
    }
    ++Images->KernelRanges;
    Cursor = GapEnd;
  }
  return EFI_SUCCESS;
}

// The arm64 Image header (64 bytes): text_offset at byte 8, image_size at 16, magic "ARM\x64"
// at 56. With a non-zero image_size the kernel says where it wants to start above a 2 MiB
// boundary and how much memory it needs from its start (its bss lies beyond the file).
constexpr UINT32 Arm64ImageMagic = 0x644D5241;

VOID KernelPlacement(const BootImages *Images, UINT64 *TextOffset, UINT64 *Footprint) {
  *TextOffset = KernelTextOffset;
  *Footprint = Images->KernelSize;
  if (Images->KernelSize < 64) return;
  const UINT8 *Image = (const UINT8 *)(UINTN)Images->KernelAddress;
  const UINT64 ImageTextOffset = ReadUnaligned64(Image + 8);
  const UINT64 ImageSize = ReadUnaligned64(Image + 16);
  if (ReadUnaligned32(Image + 56) != Arm64ImageMagic || ImageSize == 0 ||
      ImageTextOffset >= KernelAlignment)
    return;
  *TextOffset = ImageTextOffset;
  *Footprint = MAX(ImageSize, (UINT64)Images->KernelSize);
}

EFI_STATUS LoadKernel(EFI_PHYSICAL_ADDRESS RamBase, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                      BootImages *Images) {
  EFI_PHYSICAL_ADDRESS Address = RamBase + KernelTextOffset;
  UINTN Size = 0;
  EFI_STATUS Status = LoadImageFromDevicePath(DevicePath, AllocateAddress, &Address, &Size);
  if (EFI_ERROR(Status)) {
    Address = RamBase + KernelLoadWindow;
    Status = LoadImageFromDevicePath(DevicePath, AllocateMaxAddress, &Address, &Size);
  }
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: Did not find Linux kernel (%r).\n", Status);
    return Status;
  }
  Images->Kernel[0] = {Address, (UINTN)EFI_SIZE_TO_PAGES(Size)};
  Images->KernelRanges = 1;
  Images->KernelAddress = Address;
  Images->KernelSize = Size;
  return EFI_SUCCESS;
}

// The kernel must start TextOffset above a 2 MiB boundary: otherwise it is copied to that
// offset of the next 2 MiB block, into pages allocated there first. Then the kernel's whole
// footprint is held.
EFI_STATUS PlaceKernel(BootImages *Images) {
  UINT64 TextOffset = 0;
  UINT64 Footprint = 0;
  KernelPlacement(Images, &TextOffset, &Footprint);
  EFI_PHYSICAL_ADDRESS Address = Images->KernelAddress;
  if (Address % KernelAlignment != TextOffset) {
    const EFI_PHYSICAL_ADDRESS Target = ALIGN_VALUE(Address, KernelAlignment) + TextOffset;
    EFI_STATUS Status = EnsureKernelPages(Images, Target, Target + Images->KernelSize);
    if (EFI_ERROR(Status)) {
      Print(u"ERROR: Can not move the Linux kernel to 0x%lX (%r).\n", Target, Status);
      return Status;
    }
    CopyMem((VOID *)(UINTN)Target, (const VOID *)(UINTN)Address, Images->KernelSize);
    Images->KernelAddress = Target;
  }
  if (Footprint > Images->KernelSize) {
    EFI_STATUS Status =
        EnsureKernelPages(Images, Images->KernelAddress, Images->KernelAddress + Footprint);
    if (EFI_ERROR(Status)) {
      Print(u"ERROR: Can not reserve 0x%lX bytes for the Linux kernel at 0x%lX (%r).\n", Footprint,
            Images->KernelAddress, Status);
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadInitrd(EFI_PHYSICAL_ADDRESS RamBase, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                      BootImages *Images) {
  if (DevicePath == nullptr) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS Address = RamBase + KernelLoadWindow;
  UINTN Size = 0;
  EFI_STATUS Status = LoadImageFromDevicePath(DevicePath, AllocateMaxAddress, &Address, &Size);
  if (Status == EFI_OUT_OF_RESOURCES) {
    Address = 0;
    Status = LoadImageFromDevicePath(DevicePath, AllocateAnyPages, &Address, &Size);
  }
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: Did not find initrd image (%r).\n", Status);
    return Status;
  }
  Images->Initrd = {Address, (UINTN)EFI_SIZE_TO_PAGES(Size)};
  Images->InitrdStart = Address;
  Images->InitrdSize = Size;
  if (Size >= LegacyImageHeaderSize && HasLegacyImageMagic((const VOID *)(UINTN)Address)) {
    Images->InitrdStart += LegacyImageHeaderSize;
    Images->InitrdSize -= LegacyImageHeaderSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS LoadDeviceTree(EFI_PHYSICAL_ADDRESS RamBase, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                          BootImages *Images) {
  if (DevicePath == nullptr) {
    VOID *Table = nullptr;
    EFI_STATUS Status = EfiGetSystemConfigurationTable(&gFdtTableGuid, &Table);
    if (EFI_ERROR(Status)) {
      Print(u"ERROR: Did not get the Device Tree blob (%r).\n", Status);
      return Status;
    }
    Images->FdtAddress = (EFI_PHYSICAL_ADDRESS)(UINTN)Table;
    Images->FdtSize = SwapBytes32(ReadUnaligned32((const UINT8 *)Table + 4));
    return EFI_SUCCESS;
  }
  EFI_PHYSICAL_ADDRESS Address = RamBase + KernelLoadWindow;
  UINTN Size = 0;
  EFI_STATUS Status = LoadImageFromDevicePath(DevicePath, AllocateMaxAddress, &Address, &Size);
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: Did not find Device Tree blob (%r).\n", Status);
    return Status;
  }
  Images->Fdt = {Address, (UINTN)EFI_SIZE_TO_PAGES(Size)};
  Images->FdtAddress = Address;
  Images->FdtSize = Size;
  return EFI_SUCCESS;
}

// A blob that device-tree preparation will accept (valid header, wholly loaded).
BOOLEAN DeviceTreeUsable(const BootImages *Images) {
  const VOID *Blob = (const VOID *)(UINTN)Images->FdtAddress;
  return fdt_check_header(Blob) == 0 && fdt_totalsize(Blob) <= Images->FdtSize;
}

// Parks the secondary cores in a copy of the spin code, each waiting on its own slot of the
// mailbox table behind it; the kernel releases them later through "cpu-release-addr".
VOID ReleaseSecondaryCores(BootImages *Images) {
  EFI_PHYSICAL_ADDRESS Page = Images->KernelAddress - KernelTextOffset;
  const UINTN Pages = EFI_SIZE_TO_PAGES(SecondaryCoreSpinCodeSize);
  EFI_STATUS Status = gBS->AllocatePages(AllocateAddress, EfiRuntimeServicesCode, Pages, &Page);
  if (EFI_ERROR(Status)) {
    Print(
        u"Warning: Failed to reserve the memory required for the secondary cores at 0x%lX, "
        u"Status = %r\n",
        Images->KernelAddress - KernelTextOffset, Status);
    return;
  }
  Images->SpinCode = {Page, Pages};
  UINT8 *Code = (UINT8 *)(UINTN)Page;
  CopyMem(Code, SecondaryCoreSpinCode(), SecondaryCoreSpinCodeSize);
  const EFI_PHYSICAL_ADDRESS MailboxTable = ALIGN_VALUE(Page + SecondaryCoreSpinCodeSize, 8);
  WriteUnaligned64(Code + SecondaryCoreSpinCodeMailboxOffset, MailboxTable);
  const UINTN Slots = (UINTN)(Page + EFI_PAGES_TO_SIZE(Pages) - MailboxTable) / 8;
  UINTN Slot = 0;
  for (UINTN T = 0; T < gST->NumberOfTableEntries; ++T) {
    const EFI_CONFIGURATION_TABLE &Entry = gST->ConfigurationTable[T];
    if (!CompareGuid(&Entry.VendorGuid, &gMultiCoreInfoTableGuid)) continue;
    MULTI_CORE_INFO_TABLE *Table = (MULTI_CORE_INFO_TABLE *)Entry.VendorTable;
    for (UINT64 I = 0; I < Table->CoreCount && Slot < Slots; ++I, ++Slot) {
      CORE_INFO_RECORD *Core = &Table->CoreInfo[I];
      UINT64 *SlotAddress = (UINT64 *)(UINTN)(MailboxTable + 8 * Slot);
      *SlotAddress = 0;  // the core reads its slot as soon as it is released
      *(volatile UINT32 *)(UINTN)Core->ReleaseMailbox = (UINT32)Page;
      Core->ReleaseMailbox = (UINT64)(UINTN)SlotAddress;
    }
  }
  CleanDataCacheToMemory();
}

}  // namespace

EFI_STATUS CollectRamRegions(LIST_ENTRY *RegionList) {
  BOOLEAN AnyDescriptor = FALSE;
  EFI_STATUS Status = CollectFromHobs(RegionList, &AnyDescriptor);
  if (EFI_ERROR(Status) || !IsListEmpty(RegionList)) return Status;
  Status = CollectFromMemoryMap(RegionList);
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  if (!IsListEmpty(RegionList)) return EFI_SUCCESS;
  return AnyDescriptor ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID FreeRamRegions(LIST_ENTRY *RegionList) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, RegionList) {
    RemoveEntryList(Link);
    FreePool(BASE_CR(Link, RamRegion, Link));
  }
}

EFI_PHYSICAL_ADDRESS LowestRamRegion(const LIST_ENTRY *RegionList) {
  EFI_PHYSICAL_ADDRESS Lowest = MAX_UINT64;
  const LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, RegionList) {
    Lowest = MIN(Lowest, BASE_CR(Link, RamRegion, Link)->PhysicalStart);
  }
  return Lowest;
}

BOOLEAN HasLegacyImageMagic(const VOID *Image) {
  const UINT8 *Bytes = (const UINT8 *)Image;
  return Bytes[0] == 0x27 && Bytes[1] == 0x05 && Bytes[2] == 0x19 && Bytes[3] == 0x56;
}

MULTI_CORE_INFO_TABLE *FindMultiCoreInfoTable() {
  VOID *Table = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gMultiCoreInfoTableGuid, &Table))) return nullptr;
  return (MULTI_CORE_INFO_TABLE *)Table;
}

EFI_STATUS FdtBootFlow(EFI_PHYSICAL_ADDRESS RamBase,
                       const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                       const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath,
                       const EFI_DEVICE_PATH_PROTOCOL *FdtDevicePath, const CHAR8 *CommandLine) {
  if (PerformanceMeasurement) PerfStartMeasurement("BDS");
  BootImages Images = {};
  EFI_STATUS Status = LoadKernel(RamBase, KernelDevicePath, &Images);
  if (EFI_ERROR(Status)) return Status;
  Status = PlaceKernel(&Images);
  if (!EFI_ERROR(Status)) Status = LoadInitrd(RamBase, InitrdDevicePath, &Images);
  if (!EFI_ERROR(Status)) Status = LoadDeviceTree(RamBase, FdtDevicePath, &Images);
  if (!EFI_ERROR(Status))
    Status = VerifyKernelImage(KernelDevicePath, (const VOID *)(UINTN)Images.KernelAddress,
                               Images.KernelSize);
  if (EFI_ERROR(Status)) {
    ReleaseBootImages(&Images);
    return Status;
  }
  // Cores sent into the spin code cannot be called back, so they are released only for a
  // device tree that the preparation below will accept.
  if (SecondaryCoreRelease && DeviceTreeUsable(&Images)) ReleaseSecondaryCores(&Images);
  EFI_PHYSICAL_ADDRESS Fdt = Images.FdtAddress;
  UINTN FdtSize = Images.FdtSize;
  Status = PrepareDeviceTree(RamBase, CommandLine, Images.InitrdStart, Images.InitrdSize,
                             Images.Fdt.Pages != 0, &Fdt, &FdtSize);
  if (EFI_ERROR(Status)) {
    Print(u"ERROR: Can not load Linux kernel with Device Tree. Status=0x%X\n", (UINT32)Status);
    ReleaseBootImages(&Images);
    return Status;
  }
  HandOffToKernel(Images.KernelAddress, Fdt);
}

EFI_STATUS AtagBootFlow(EFI_PHYSICAL_ADDRESS RamBase,
                        const EFI_DEVICE_PATH_PROTOCOL *KernelDevicePath,
                        const EFI_DEVICE_PATH_PROTOCOL *InitrdDevicePath, const CHAR8 *CommandLine,
                        UINTN MachineType) {
  return EFI_UNSUPPORTED;
}
