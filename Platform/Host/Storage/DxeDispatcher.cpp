// The DXE services table and the dispatcher of held-back drivers (see DxeDispatcher.h).
#include "DxeDispatcher.h"

#include <algorithm>

#include "Platform/Host/Core/HostPlatform.h"
#include "StorageInternal.h"

namespace Host {

namespace {

// PI specification revision 1.80 in the table header's encoding.
constexpr uint32_t DxeServicesRevision = (1u << 16) | 80u;
// Bounds one Dispatch call even if drivers keep holding back new ones.
constexpr size_t MaxDriversPerDispatch = 4096;

// One driver waiting in Pending. HoldBack appends it, Cancel erases it by Id, and Dispatch moves
// it out before loading it, so each held driver gets a single attempt whatever the outcome.
struct HeldDriver {
  uint64_t Id;
  std::u16string Name;
  DxeDispatcher::Entry Entry;
  std::vector<EFI_GUID> Depends;
};

// The dispatcher whose table is installed. The Dispatch service gets no context argument, so this
// pointer is its only way to an object; it is set only after the table was installed and cleared
// first thing on destruction.
DxeDispatcher *TheDispatcher = nullptr;
// The entry the trampoline runs: set around each StartImage of a dispatched driver.
const DxeDispatcher::Entry *RunningEntry = nullptr;

// LoadImage is given this plain function because a std::function with captured state cannot serve
// as an image entry point. Dispatch leaves the real entry in RunningEntry just before StartImage.
// The pointer is taken and cleared before the call, so an image started through this function at
// any other time gets EFI_LOAD_ERROR instead of running some driver's entry twice.
EFI_STATUS EFIAPI Trampoline(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  const DxeDispatcher::Entry *Entry = RunningEntry;
  RunningEntry = nullptr;
  return Entry != nullptr ? (*Entry)(ImageHandle, SystemTable) : EFI_LOAD_ERROR;
}

EFI_STATUS EFIAPI ServiceDispatch() {
  return TheDispatcher != nullptr ? TheDispatcher->Dispatch() : EFI_NOT_FOUND;
}

// The GCD services are not modelled.
EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_MEMORY_TYPE, UINTN, UINT64,
                                      EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
// Fills four slots of the table (free and remove, for memory and for I/O space), since they share
// one signature.
EFI_STATUS EFIAPI RangeService(EFI_PHYSICAL_ADDRESS, UINT64) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS,
                                           EFI_GCD_MEMORY_SPACE_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetMemorySpaceBits(EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE, EFI_PHYSICAL_ADDRESS, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE, EFI_GCD_IO_TYPE, UINTN, UINT64,
                                  EFI_PHYSICAL_ADDRESS *, EFI_HANDLE, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_IO_SPACE_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN *, EFI_GCD_IO_SPACE_DESCRIPTOR **) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FileService(EFI_HANDLE, const EFI_GUID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI ProcessFirmwareVolume(const VOID *, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

// Asks the firmware afresh on each call, so protocols installed by a driver started a moment ago
// count at once. The interface pointer is not used, only whether a lookup succeeds; an empty list
// is met at once.
bool DependenciesMet(const HeldDriver &Driver) {
  for (const EFI_GUID &Guid : Driver.Depends) {
    void *Interface = nullptr;
    if (EFI_ERROR(Storage::Bs()->LocateProtocol(&Guid, nullptr, &Interface))) return false;
  }
  return true;
}

}  // namespace

// Firmware is the platform that was current at construction; the destructor compares against it.
// The installed configuration table points at Table in here, so this state must stay at one
// address while the table is published.
struct DxeDispatcher::State {
  Platform *Firmware = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  DXE_SERVICES Table{};
  void *Previous = nullptr;  // a table that was installed before this one
  std::vector<HeldDriver> Pending;
  uint64_t NextId = 1;
  bool Dispatching = false;
  uint64_t Calls = 0;
  std::vector<Dispatched> History;
};

DxeDispatcher::DxeDispatcher() : S(std::make_unique<State>()) {
  S->Firmware = Platform::Current();
  // A second dispatcher leaves before touching the table or TheDispatcher, which is also how its
  // destructor later knows that it has nothing to undo.
  if (TheDispatcher != nullptr) {
    S->Status = EFI_ALREADY_STARTED;
    return;
  }
  DXE_SERVICES &T = S->Table;
  T.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  T.Hdr.Revision = DxeServicesRevision;
  T.Hdr.HeaderSize = sizeof(DXE_SERVICES);
  T.AddMemorySpace = AddMemorySpace;
  T.AllocateMemorySpace = AllocateMemorySpace;
  T.FreeMemorySpace = RangeService;
  T.RemoveMemorySpace = RangeService;
  T.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  T.SetMemorySpaceAttributes = SetMemorySpaceBits;
  T.GetMemorySpaceMap = GetMemorySpaceMap;
  T.AddIoSpace = AddIoSpace;
  T.AllocateIoSpace = AllocateIoSpace;
  T.FreeIoSpace = RangeService;
  T.RemoveIoSpace = RangeService;
  T.GetIoSpaceDescriptor = GetIoSpaceDescriptor;
  T.GetIoSpaceMap = GetIoSpaceMap;
  T.Dispatch = ServiceDispatch;
  T.Schedule = FileService;
  T.Trust = FileService;
  T.ProcessFirmwareVolume = ProcessFirmwareVolume;
  T.SetMemorySpaceCapabilities = SetMemorySpaceBits;
  // Computed last, over the filled table. The CRC32 field itself is still zero from the value
  // initialization at this point, as the UEFI table checksum requires; changing a member later
  // would make the sum stale.
  T.Hdr.CRC32 = Storage::Crc32(&T, sizeof T);
  EFI_SYSTEM_TABLE *St = S->Firmware->SystemTable();
  // Must run before the install below, which replaces the entry with this GUID and would lose the
  // earlier pointer.
  for (UINTN I = 0; I < St->NumberOfTableEntries; ++I)
    if (St->ConfigurationTable[I].VendorGuid == gEfiDxeServicesTableGuid)
      S->Previous = St->ConfigurationTable[I].VendorTable;
  S->Status = S->Firmware->InstallConfigurationTable(gEfiDxeServicesTableGuid, &S->Table);
  if (!EFI_ERROR(S->Status)) TheDispatcher = this;
}

DxeDispatcher::~DxeDispatcher() {
  if (TheDispatcher != this) return;
  TheDispatcher = nullptr;
  // With no earlier table Previous is null, which removes the entry instead of replacing it. The
  // platform check keeps a dispatcher that outlived its platform from changing the tables of a
  // newer one.
  if (Storage::FirmwareUsable() && Platform::Current() == S->Firmware)
    S->Firmware->InstallConfigurationTable(gEfiDxeServicesTableGuid, S->Previous);
}

DxeDispatcher *DxeDispatcher::Current() { return TheDispatcher; }
EFI_STATUS DxeDispatcher::Status() const { return S->Status; }
DXE_SERVICES *DxeDispatcher::Table() { return &S->Table; }

// Only queues the driver; nothing runs until a later Dispatch. It may be called from a running
// entry point, because Dispatch holds no iterator or reference into Pending while a driver runs.
uint64_t DxeDispatcher::HoldBack(std::u16string Name, Entry DriverEntry,
                                 std::vector<EFI_GUID> Depends) {
  uint64_t Id = S->NextId++;
  S->Pending.push_back({Id, std::move(Name), std::move(DriverEntry), std::move(Depends)});
  return Id;
}

uint64_t DxeDispatcher::HoldBack(std::u16string Name, EFI_IMAGE_ENTRY_POINT DriverEntry,
                                 std::vector<EFI_GUID> Depends) {
  // The explicit conversion to Entry selects the std::function overload; passing the bare pointer
  // on would call this overload again.
  return HoldBack(std::move(Name), Entry(DriverEntry), std::move(Depends));
}

bool DxeDispatcher::Cancel(uint64_t Id) {
  return std::erase_if(S->Pending, [Id](const HeldDriver &D) { return D.Id == Id; }) != 0;
}

// Each round searches the queue from the front, so an older driver that has just become ready goes
// before newer ones. If A, registered first, needs a protocol that B installs, round 0 starts B,
// round 1 starts A and round 2 finds nothing and ends.
EFI_STATUS DxeDispatcher::Dispatch() {
  ++S->Calls;
  // An entry point may call the Dispatch service itself. It is refused here, but what it held back
  // is still picked up by the outer loop's next round.
  if (S->Dispatching) return EFI_ALREADY_STARTED;
  S->Dispatching = true;
  bool Started = false;
  for (size_t Round = 0; Round < MaxDriversPerDispatch; ++Round) {
    auto Ready = std::find_if(S->Pending.begin(), S->Pending.end(), DependenciesMet);
    if (Ready == S->Pending.end()) break;
    // Moved to a local and erased before the entry runs, since that entry may call HoldBack or
    // Cancel and so reallocate or shift Pending.
    HeldDriver Driver = std::move(*Ready);
    S->Pending.erase(Ready);
    EFI_HANDLE Image = nullptr;
    EFI_STATUS Status = S->Firmware->LoadImage(Trampoline, Driver.Name.c_str(), &Image);
    if (EFI_ERROR(Status)) {
      S->History.push_back({Driver.Name, nullptr, Status});
      continue;
    }
    RunningEntry = &Driver.Entry;
    Status = S->Firmware->StartImage(Image);
    // Cleared again for the case that StartImage returned without reaching the trampoline;
    // otherwise the pointer would outlive the local Driver.
    RunningEntry = nullptr;
    S->History.push_back({Driver.Name, Image, Status});
    Started = true;
  }
  S->Dispatching = false;
  return Started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

size_t DxeDispatcher::PendingCount() const { return S->Pending.size(); }
uint64_t DxeDispatcher::DispatchCalls() const { return S->Calls; }
const std::vector<DxeDispatcher::Dispatched> &DxeDispatcher::History() const { return S->History; }

}  // namespace Host
