// Device-tree preparation: a larger, aligned copy of the blob with what the kernel needs from the
// loader (command line, initrd, memory, reservations, cores), edited with libfdt.
#include "Korvane.h"

#include <libfdt.h>

#include "Arm/ArmLib.h"
#include "Pi/MultiCoreInfo.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// Room for the additions, beyond the blob's own size.
constexpr UINTN FdtAdditionsRoom = 0x300;
// Memory types the kernel must keep its hands off (bit n = type n): reserved, runtime code and
// data, unusable, ACPI reclaim and ACPI NVS.
constexpr UINT32 ReservedMemoryTypes = 0x761;
static_assert(ReservedMemoryTypes ==
              ((1u << EfiReservedMemoryType) | (1u << EfiRuntimeServicesCode) |
               (1u << EfiRuntimeServicesData) | (1u << EfiUnusableMemory) |
               (1u << EfiACPIReclaimMemory) | (1u << EfiACPIMemoryNVS)));

struct FdtCopy {
  EFI_PHYSICAL_ADDRESS Buffer;
  UINTN Pages;  // 0: no buffer
  VOID *Fdt;    // the aligned start inside Buffer
};

int SetString(VOID *Fdt, int Node, const char *Name, const CHAR8 *Value) {
  return fdt_setprop(Fdt, Node, Name, Value, (int)AsciiStrSize(Value));
}

int SetU64(VOID *Fdt, int Node, const char *Name, UINT64 Value) {
  const fdt64_t BigEndian = cpu_to_fdt64(Value);
  return fdt_setprop(Fdt, Node, Name, &BigEndian, sizeof(BigEndian));
}

int SetU32(VOID *Fdt, int Node, const char *Name, UINT32 Value) {
  const fdt32_t BigEndian = cpu_to_fdt32(Value);
  return fdt_setprop(Fdt, Node, Name, &BigEndian, sizeof(BigEndian));
}

// Pages for the copy: below RamBase + FdtPlacementWindow first, else anywhere.
BOOLEAN AllocateCopy(EFI_PHYSICAL_ADDRESS RamBase, UINTN TotalSize, FdtCopy *Copy) {
  Copy->Pages = (UINTN)EFI_SIZE_TO_PAGES(TotalSize + FdtAdditionsRoom + FdtCopyAlignment);
  if (FdtPlacementWindow != 0) {
    const EFI_PHYSICAL_ADDRESS Limit = RamBase + FdtPlacementWindow;
    Copy->Buffer = Limit;
    EFI_STATUS Status =
        gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Copy->Pages, &Copy->Buffer);
    if (!EFI_ERROR(Status)) return TRUE;
    DEBUG((DEBUG_WARN,
           "Warning: Failed to load FDT below address 0x%lX (%r). Will try again at a random "
           "address anywhere.\n",
           Limit, Status));
  }
  Copy->Buffer = 0;
  if (EFI_ERROR(
          gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Copy->Pages, &Copy->Buffer))) {
    Copy->Pages = 0;
    return FALSE;
  }
  DEBUG((DEBUG_WARN,
         "WARNING: Loaded FDT at random address 0x%lX.\nWARNING: There is a risk of accidental "
         "overwriting by other code/data.\n",
         Copy->Buffer));
  return TRUE;
}

BOOLEAN OpenCopy(const VOID *Given, FdtCopy *Copy) {
  EFI_PHYSICAL_ADDRESS Start = Copy->Buffer;
  if (FdtCopyAlignment != 0) Start = ALIGN_VALUE(Start, (EFI_PHYSICAL_ADDRESS)FdtCopyAlignment);
  Copy->Fdt = (VOID *)(UINTN)Start;
  const UINTN Room = (UINTN)(Copy->Buffer + EFI_PAGES_TO_SIZE(Copy->Pages) - Start);
  int Err = fdt_open_into(Given, Copy->Fdt, (int)Room);
  if (Err != 0) {
    DEBUG((DEBUG_ERROR, "fdt_open_into(): %a\n", fdt_strerror(Err)));
    return FALSE;
  }
  return TRUE;
}

BOOLEAN UpdateChosen(VOID *Fdt, const CHAR8 *CommandLine, EFI_PHYSICAL_ADDRESS InitrdStart,
                     UINTN InitrdSize) {
  int Chosen = fdt_subnode_offset(Fdt, 0, "chosen");
  if (Chosen < 0) Chosen = fdt_add_subnode(Fdt, 0, "chosen");
  if (Chosen < 0) {
    DEBUG((DEBUG_ERROR, "Error on finding 'chosen' node\n"));
    return FALSE;
  }
  if (FW_DEBUG_OUTPUT) {
    const CHAR8 *Existing = (const CHAR8 *)fdt_getprop(Fdt, Chosen, "bootargs", nullptr);
    if (Existing != nullptr) DEBUG((DEBUG_ERROR, "BootArg: %a\n", Existing));
  }
  int Err = 0;
  if (CommandLine != nullptr && CommandLine[0] != 0 &&
      (Err = SetString(Fdt, Chosen, "bootargs", CommandLine)) != 0)
    DEBUG((DEBUG_ERROR, "Fail to set new 'bootarg' (err:%d)\n", Err));
  if (InitrdSize != 0) {
    if ((Err = SetU64(Fdt, Chosen, "linux,initrd-start", InitrdStart)) != 0)
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-start' (err:%d)\n", Err));
    if ((Err = SetU64(Fdt, Chosen, "linux,initrd-end", InitrdStart + InitrdSize)) != 0)
      DEBUG((DEBUG_ERROR, "Fail to set new 'linux,initrd-end' (err:%d)\n", Err));
  }
  return TRUE;
}

// A memory node from the first system-memory region, when the tree has none.
VOID AddMemoryNode(VOID *Fdt) {
  if (fdt_subnode_offset(Fdt, 0, "memory") >= 0) return;
  LIST_ENTRY Regions;
  InitializeListHead(&Regions);
  CollectRamRegions(&Regions);
  if (!IsListEmpty(&Regions)) {
    const RamRegion *First = BASE_CR(GetFirstNode(&Regions), RamRegion, Link);
    int Memory = fdt_add_subnode(Fdt, 0, "memory");
    if (Memory >= 0) {
      SetString(Fdt, Memory, "name", "memory");
      SetString(Fdt, Memory, "device_type", "memory");
      const fdt64_t Reg[2] = {cpu_to_fdt64(First->PhysicalStart),
                              cpu_to_fdt64(First->ResourceLength)};
      int Err = fdt_setprop(Fdt, Memory, "reg", Reg, sizeof(Reg));
      if (Err != 0) DEBUG((DEBUG_ERROR, "Fail to set new 'memory region' (err:%d)\n", Err));
    }
  }
  FreeRamRegions(&Regions);
}

// One reservation per memory-map range of a reserved type. FALSE when the map buffer could not
// be had (fall back); a map that cannot be read only skips the reservations.
BOOLEAN AddReservations(VOID *Fdt) {
  UINTN MapSize = 0;
  UINTN MapKey = 0;
  UINTN DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  gBS->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  // One page more than asked for: the descriptors this allocation adds still fit.
  const UINTN Pages = (UINTN)EFI_SIZE_TO_PAGES(MapSize) + 1;
  EFI_PHYSICAL_ADDRESS Buffer = 0;
  if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Buffer)))
    return FALSE;
  MapSize = EFI_PAGES_TO_SIZE(Pages);
  EFI_MEMORY_DESCRIPTOR *Map = (EFI_MEMORY_DESCRIPTOR *)(UINTN)Buffer;
  if (!EFI_ERROR(gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &DescriptorVersion)) &&
      DescriptorSize != 0) {
    const UINTN Count = MapSize / DescriptorSize;
    for (UINTN I = 0; I < Count; ++I) {
      const EFI_MEMORY_DESCRIPTOR *D =
          (const EFI_MEMORY_DESCRIPTOR *)((UINT8 *)Map + I * DescriptorSize);
      if (D->Type > EfiACPIMemoryNVS || ((ReservedMemoryTypes >> D->Type) & 1) == 0) continue;
      const UINT64 Length = EFI_PAGES_TO_SIZE(D->NumberOfPages);
      DEBUG((DEBUG_VERBOSE, "Reserved region of type %d [0x%lX, 0x%lX]\n", D->Type,
             D->PhysicalStart, D->PhysicalStart + Length - 1));
      int Err = fdt_add_mem_rsv(Fdt, D->PhysicalStart, Length);
      if (Err != 0) Print(u"Warning: Fail to add 'memreserve' (err:%d)\n", Err);
    }
  }
  gBS->FreePages(Buffer, Pages);
  return TRUE;
}

BOOLEAN IsSpinTableCore(const VOID *Fdt, int Node) {
  int Length = 0;
  const CHAR8 *Method = (const CHAR8 *)fdt_getprop(Fdt, Node, "enable-method", &Length);
  return Method != nullptr && Length > 0 && Method[Length - 1] == 0 &&
         AsciiStrCmp(Method, "spin-table") == 0;
}

// The cpus node from MultiCoreInfoTable: created with one cpu@N per core when the tree has
// none (libfdt puts a new node before its older siblings, so the nodes are made last core first
// and end up in table order, the order in which the kernel numbers its cores); for the
// spin-table cores of an existing node the release address, and "disabled" for the cores other
// than the running one, when secondary cores are released. FALSE: a cpu node could not be made.
BOOLEAN CreateCpuNodes(VOID *Fdt, const MULTI_CORE_INFO_TABLE *Table) {
  int Cpus = fdt_add_subnode(Fdt, 0, "cpus");
  SetString(Fdt, Cpus, "name", "cpus");
  SetU32(Fdt, Cpus, "#address-cells", 2);
  SetU32(Fdt, Cpus, "#size-cells", 0);
  for (UINT64 I = Table->CoreCount; I-- > 0;) {
    const CORE_INFO_RECORD &Core = Table->CoreInfo[I];
    const UINT64 CpuId = ((UINT64)Core.ClusterAffinity << 8) | Core.CoreAffinity;
    CHAR8 Name[10];
    AsciiSPrint(Name, sizeof(Name), "cpu@%x", (UINT32)CpuId);
    int Cpu = fdt_add_subnode(Fdt, Cpus, Name);
    if (Cpu < 0) {
      DEBUG((DEBUG_ERROR, "Error on creating '%a' node\n", Name));
      return FALSE;
    }
    SetString(Fdt, Cpu, "device_type", "cpu");
    SetU64(Fdt, Cpu, "reg", CpuId);
  }
  return TRUE;
}

VOID UpdateSpinTableCpus(VOID *Fdt, int Cpus, const MULTI_CORE_INFO_TABLE *Table) {
  if (!SecondaryCoreRelease) return;
  const UINT64 Mpidr = ArmReadMpidr();
  const UINT32 RunningCluster = (UINT32)((Mpidr >> 8) & 0xFF);
  const UINT32 RunningCore = (UINT32)(Mpidr & 0xFF);
  for (UINT64 I = 0; I < Table->CoreCount; ++I) {
    const CORE_INFO_RECORD &Core = Table->CoreInfo[I];
    CHAR8 Name[10];
    AsciiSPrint(Name, sizeof(Name), "cpu@%x",
                (UINT32)(((UINT64)Core.ClusterAffinity << 8) | Core.CoreAffinity));
    int Cpu = fdt_subnode_offset(Fdt, Cpus, Name);
    if (Cpu < 0 || !IsSpinTableCore(Fdt, Cpu)) continue;
    SetU64(Fdt, Cpu, "cpu-release-addr", Core.ReleaseMailbox);
    if (Core.ClusterAffinity != RunningCluster || Core.CoreAffinity != RunningCore)
      SetString(Fdt, Cpu, "status", "disabled");
  }
}

BOOLEAN UpdateCpus(VOID *Fdt) {
  const MULTI_CORE_INFO_TABLE *Table = FindMultiCoreInfoTable();
  if (Table == nullptr) return TRUE;
  int Cpus = fdt_subnode_offset(Fdt, 0, "cpus");
  if (Cpus < 0) return CreateCpuNodes(Fdt, Table);
  UpdateSpinTableCpus(Fdt, Cpus, Table);
  return TRUE;
}

// 0 when the memory reservation map ends with its terminating entry inside totalsize (which
// the caller has checked against the loaded size), else the libfdt error. fdt_check_header does
// not look at the map, and fdt_open_into sizes its moves by the entry count unchecked.
int CheckReservationMap(const VOID *Fdt) {
  const int Count = fdt_num_mem_rsv(Fdt);
  return Count < 0 ? Count : 0;
}

// Steps on the copy; FALSE means fall back to the given blob.
BOOLEAN EditCopy(VOID *Fdt, const CHAR8 *CommandLine, EFI_PHYSICAL_ADDRESS InitrdStart,
                 UINTN InitrdSize) {
  if (!UpdateChosen(Fdt, CommandLine, InitrdStart, InitrdSize)) return FALSE;
  AddMemoryNode(Fdt);
  return AddReservations(Fdt) && UpdateCpus(Fdt);
}

}  // namespace

EFI_STATUS PrepareDeviceTree(EFI_PHYSICAL_ADDRESS SystemMemoryBase, const CHAR8 *CommandLine,
                             EFI_PHYSICAL_ADDRESS InitrdStart, UINTN InitrdSize,
                             BOOLEAN ReleaseGivenBlob, EFI_PHYSICAL_ADDRESS *FdtBlobBase,
                             UINTN *FdtBlobSize) {
  const VOID *Given = (const VOID *)(UINTN)*FdtBlobBase;
  int Err = *FdtBlobSize < sizeof(fdt_header) ? -FDT_ERR_TRUNCATED : fdt_check_header(Given);
  if (Err != 0) {
    Print(u"ERROR: Device Tree header not valid (err:%d)\n", Err);
    return EFI_INVALID_PARAMETER;
  }
  const UINTN TotalSize = fdt_totalsize(Given);
  if (TotalSize > *FdtBlobSize) {
    Print(u"ERROR: Incomplete FDT. Only %d/%d bytes have been loaded.\n", (INT32)*FdtBlobSize,
          (INT32)TotalSize);
    return EFI_INVALID_PARAMETER;
  }
  Err = CheckReservationMap(Given);
  if (Err != 0) {
    Print(u"ERROR: Device Tree header not valid (err:%d)\n", Err);
    return EFI_INVALID_PARAMETER;
  }
  FdtCopy Copy = {};
  BOOLEAN Done = AllocateCopy(SystemMemoryBase, TotalSize, &Copy);
  Done = Done && OpenCopy(Given, &Copy) && EditCopy(Copy.Fdt, CommandLine, InitrdStart, InitrdSize);
  if (!Done) {
    if (Copy.Pages != 0) gBS->FreePages(Copy.Buffer, Copy.Pages);
    *FdtBlobSize = TotalSize;
    return EFI_SUCCESS;
  }
  if (ReleaseGivenBlob) gBS->FreePages(*FdtBlobBase, (UINTN)EFI_SIZE_TO_PAGES(*FdtBlobSize));
  fdt_pack(Copy.Fdt);
  *FdtBlobBase = (EFI_PHYSICAL_ADDRESS)(UINTN)Copy.Fdt;
  *FdtBlobSize = fdt_totalsize(Copy.Fdt);
  return EFI_SUCCESS;
}
