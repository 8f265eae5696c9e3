// The entries of EFI_BOOT_SERVICES and EFI_RUNTIME_SERVICES.
//
// Every boot-service entry first checks ExitBootServices: afterwards it returns
// EFI_UNSUPPORTED (RaiseTPL/RestoreTPL/CopyMem/SetMem do nothing), counts the call and records
// a diagnostic. Entries called above the TPL that UEFI allows for them still run, but leave a
// diagnostic. Runtime services stay available.
#include <cstdarg>
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// Gate used by the boot-service entries: true means the caller must return at once without
// touching its arguments. Nothing is recorded while Exited is still false, so ordinary calls pass
// with no side effect. An entry that skips this gate would keep working after the exit and leave
// no trace of it.
bool AfterExit(const char *Name) {
  Platform::State &S = Ctx();
  if (!S.Exited) return false;
  // Counts calls, not distinct services: three late FreePool calls add 3 and leave three
  // diagnostics.
  ++S.CallsAfterExit;
  Diagnose(std::string("boot service ") + Name + " called after ExitBootServices");
  return true;
}

// Reports only. It returns nothing, so the entry goes on to its worker even when the level is too
// high. The limit is inclusive: AllocatePool at TPL_NOTIFY (16) is silent, while at TPL_HIGH_LEVEL
// (31) the text reads "AllocatePool called at TPL 31 (allowed up to 16)".
void TplAtMost(const char *Name, EFI_TPL Max) {
  if (Ctx().Tpl > Max)
    Diagnose(std::string(Name) + " called at TPL " + std::to_string(Ctx().Tpl) +
             " (allowed up to " + std::to_string(Max) + ")");
}

// Expands to two statements, the first with a return in it, so it belongs at the top of a function
// that returns EFI_STATUS and must not be the unbraced body of an if. The use supplies the last
// semicolon. Entries with another return type call AfterExit themselves. #Name turns the service
// name into the diagnostic text, so it must be the plain UEFI name without the Bs prefix.
#define BOOT_SERVICE(Name, MaxTpl)              \
  if (AfterExit(#Name)) return EFI_UNSUPPORTED; \
  TplAtMost(#Name, MaxTpl)

// The (GUID, interface) pairs of a variadic multiple-protocol call, up to the null GUID.
ProtocolPairs CollectPairs(va_list Args) {
  // The list is read strictly as GUID, interface, GUID, interface, so (G1, I1, G2, I2, NULL) gives
  // two pairs in call order. An empty list, just NULL, gives no pairs.
  ProtocolPairs Pairs;
  // A variadic call carries no count. The bound stops the walk after 256 pairs if no null GUID
  // turns up.
  for (size_t I = 0; I < 256; ++I) {
    const EFI_GUID *Guid = va_arg(Args, const EFI_GUID *);
    // Must come before the second va_arg: the terminator has no interface after it, and reading
    // one would go past the caller's arguments.
    if (!Guid) break;
    void *Interface = va_arg(Args, void *);
    Pairs.push_back({Guid, Interface});
  }
  // Args has been advanced through a by-value va_list, so the caller may do nothing more with its
  // own copy than va_end.
  return Pairs;
}

EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  // The return type is a TPL, so no error status can be given. The unchanged current level is
  // handed back, which is a sensible value for a caller that later passes it to RestoreTPL. No
  // TplAtMost here: changing the level is the purpose of the call.
  if (AfterExit("RaiseTPL")) return Ctx().Tpl;
  return RaiseTpl(NewTpl);
}

VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  // A void service cannot tell its caller that it was refused; the counter and the diagnostic are
  // the only signs.
  if (AfterExit("RestoreTPL")) return;
  RestoreTpl(OldTpl);
}

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                  UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  // The Bs prefix keeps the table entry apart from the worker with the plain service name. Inside
  // the entry the unprefixed call reaches that worker; giving both the same name and signature
  // would make the entry call itself.
  BOOT_SERVICE(AllocatePages, TPL_NOTIFY);
  return AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  BOOT_SERVICE(FreePages, TPL_NOTIFY);
  return FreePages(Memory, Pages);
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                 UINTN *MapKey, UINTN *DescriptorSize,
                                 UINT32 *DescriptorVersion) {
  // The key obtained here is what ExitBootServices expects as MapKey, so the map has to be fetched
  // before the exit; later calls are refused.
  BOOT_SERVICE(GetMemoryMap, TPL_NOTIFY);
  return GetMemoryMap(MemoryMapSize, MemoryMap, MapKey, DescriptorSize, DescriptorVersion);
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  BOOT_SERVICE(AllocatePool, TPL_NOTIFY);
  return AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  BOOT_SERVICE(FreePool, TPL_NOTIFY);
  return FreePool(Buffer);
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                VOID *NotifyContext, EFI_EVENT *Event) {
  BOOT_SERVICE(CreateEvent, TPL_NOTIFY);
  // The null argument is the event group. Both creation services end in the same worker, and only
  // the diagnostic name tells them apart.
  return CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  BOOT_SERVICE(SetTimer, TPL_NOTIFY);
  return SetTimer(Event, Type, TriggerTime);
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index) {
  // Uses AfterExit alone, so a wait from a raised TPL leaves no diagnostic at this layer and goes
  // to the worker as it is. UEFI gives that case its own status, EFI_UNSUPPORTED when the level is
  // not TPL_APPLICATION.
  if (AfterExit("WaitForEvent")) return EFI_UNSUPPORTED;
  return WaitForEvent(NumberOfEvents, Event, Index);
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  // TPL_HIGH_LEVEL is the highest level UEFI defines, so this limit stays silent at every defined
  // level. Notification functions may signal other events from whatever level they run at.
  BOOT_SERVICE(SignalEvent, TPL_HIGH_LEVEL);
  return SignalEvent(Event);
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  BOOT_SERVICE(CloseEvent, TPL_NOTIFY);
  return CloseEvent(Event);
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  BOOT_SERVICE(CheckEvent, TPL_NOTIFY);
  return CheckEvent(Event);
}

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                             EFI_INTERFACE_TYPE InterfaceType,
                                             VOID *Interface) {
  BOOT_SERVICE(InstallProtocolInterface, TPL_NOTIFY);
  return InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               VOID *OldInterface, VOID *NewInterface) {
  BOOT_SERVICE(ReinstallProtocolInterface, TPL_NOTIFY);
  return ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               VOID *Interface) {
  BOOT_SERVICE(UninstallProtocolInterface, TPL_NOTIFY);
  return UninstallProtocolInterface(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                   VOID **Interface) {
  BOOT_SERVICE(HandleProtocol, TPL_NOTIFY);
  return HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                           VOID **Registration) {
  BOOT_SERVICE(RegisterProtocolNotify, TPL_NOTIFY);
  return RegisterProtocolNotify(Protocol, Event, Registration);
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                 VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  // The caller supplies Buffer and gives its size in bytes, unlike LocateHandleBuffer, which hands
  // back an allocated array and a count of handles.
  BOOT_SERVICE(LocateHandle, TPL_NOTIFY);
  return LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}

EFI_STATUS EFIAPI BsLocateDevicePath(const EFI_GUID *Protocol,
                                     EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  BOOT_SERVICE(LocateDevicePath, TPL_NOTIFY);
  return LocateDevicePath(Protocol, DevicePath, Device);
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID *Guid, VOID *Table) {
  BOOT_SERVICE(InstallConfigurationTable, TPL_NOTIFY);
  return InstallConfigurationTable(Guid, Table);
}

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                              EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                              UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  // The image services have a lower limit than the protocol services: at TPL_NOTIFY (16) this
  // leaves a diagnostic because TPL_CALLBACK is 8, while a LocateProtocol call at the same level
  // does not.
  BOOT_SERVICE(LoadImage, TPL_CALLBACK);
  return LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize,
                   ImageHandle);
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  BOOT_SERVICE(StartImage, TPL_CALLBACK);
  return StartImage(ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                         CHAR16 *ExitData) {
  BOOT_SERVICE(Exit, TPL_CALLBACK);
  return Exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  BOOT_SERVICE(UnloadImage, TPL_CALLBACK);
  return UnloadImage(ImageHandle);
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  // The check comes before the worker, so the call that performs the exit still finds Exited false
  // and passes. Once the flag is set, a repeated call gets EFI_UNSUPPORTED and counts as a late
  // call. While it is not set, the caller can try again with a new MapKey.
  BOOT_SERVICE(ExitBootServices, TPL_CALLBACK);
  return ExitBootServices(ImageHandle, MapKey);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *Count) {
  BOOT_SERVICE(GetNextMonotonicCount, TPL_HIGH_LEVEL);
  return GetNextMonotonicCount(Count);
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  BOOT_SERVICE(Stall, TPL_HIGH_LEVEL);
  return Stall(Microseconds);
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                     CHAR16 *WatchdogData) {
  BOOT_SERVICE(SetWatchdogTimer, TPL_CALLBACK);
  // Checked before the store, so a refused call keeps the previous timeout. A size of 0 with a
  // null pointer is accepted, as the data is optional; a size of 8 with a null pointer is not.
  if (DataSize && !WatchdogData) return EFI_INVALID_PARAMETER;
  // Handled here without a worker. Only the timeout is kept, with 0, the UEFI value for disabling
  // the watchdog, stored like any other number; the code and the data are not recorded.
  Ctx().WatchdogTimeout = Timeout;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                      BOOLEAN Recursive) {
  BOOT_SERVICE(ConnectController, TPL_CALLBACK);
  return ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive);
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE ControllerHandle,
                                         EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle) {
  BOOT_SERVICE(DisconnectController, TPL_CALLBACK);
  return DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                 EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                 UINT32 Attributes) {
  BOOT_SERVICE(OpenProtocol, TPL_NOTIFY);
  return OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                  EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle) {
  BOOT_SERVICE(CloseProtocol, TPL_NOTIFY);
  return CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                            UINTN *EntryCount) {
  BOOT_SERVICE(OpenProtocolInformation, TPL_NOTIFY);
  return OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                       UINTN *ProtocolBufferCount) {
  // By UEFI rules the returned array belongs to the caller, who releases it with FreePool. That
  // entry refuses calls after ExitBootServices, so the release has to happen before then.
  BOOT_SERVICE(ProtocolsPerHandle, TPL_NOTIFY);
  return ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType,
                                       const EFI_GUID *Protocol, VOID *SearchKey,
                                       UINTN *NoHandles, EFI_HANDLE **Buffer) {
  BOOT_SERVICE(LocateHandleBuffer, TPL_NOTIFY);
  return LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}

EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID *Protocol, VOID *Registration,
                                   VOID **Interface) {
  BOOT_SERVICE(LocateProtocol, TPL_NOTIFY);
  return LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  // Stands ahead of va_start so that its early return cannot leave a va_list open without the
  // matching va_end.
  BOOT_SERVICE(InstallMultipleProtocolInterfaces, TPL_NOTIFY);
  va_list Args;
  va_start(Args, Handle);
  ProtocolPairs Pairs = CollectPairs(Args);
  // The pairs are already collected, so the argument list can be closed before the worker runs.
  va_end(Args);
  return InstallMultipleProtocolInterfaces(Handle, Pairs);
}

// Takes the same pair list as the install call, so a driver can undo an install with the same
// arguments. Only the first differs: the handle itself here, the address of the handle there.
EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  BOOT_SERVICE(UninstallMultipleProtocolInterfaces, TPL_NOTIFY);
  va_list Args;
  va_start(Args, Handle);
  ProtocolPairs Pairs = CollectPairs(Args);
  va_end(Args);
  return UninstallMultipleProtocolInterfaces(Handle, Pairs);
}

EFI_STATUS EFIAPI BsCalculateCrc32(const VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  BOOT_SERVICE(CalculateCrc32, TPL_HIGH_LEVEL);
  // All three conditions are tested before the output is written, so a refused call leaves
  // *Crc32Out as it was. An empty range is an error, not a checksum of 0.
  if (!Data || !DataSize || !Crc32Out) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI BsCopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  // AfterExit is evaluated first, so a late call is counted even with length 0. A zero length then
  // stops before memmove, whose pointers must be valid even when nothing is copied.
  if (AfterExit("CopyMem") || !Length) return;
  // memmove and not memcpy, because UEFI lets the two CopyMem ranges overlap.
  std::memmove(Destination, Source, Length);
}

VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (AfterExit("SetMem") || !Size) return;
  // UEFI passes the size before the value and memset the value before the size, so the swap is
  // needed: SetMem(Buf, 16, 0) becomes memset(Buf, 0, 16).
  std::memset(Buffer, Value, Size);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                  EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                                  const EFI_GUID *EventGroup, EFI_EVENT *Event) {
  BOOT_SERVICE(CreateEventEx, TPL_NOTIFY);
  return CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

// ---- Runtime services ----------------------------------------------------------------------
EFI_STATUS EFIAPI RtGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  // Neither this nor the other runtime entries call AfterExit or TplAtMost, so late calls are not
  // counted and no level is reported. Adding BOOT_SERVICE to one of them would cut it off after
  // the exit.
  return GetTime(Time, Capabilities);
}

// Refused with a fixed status, but still a real function: a caller going through the table gets an
// answer instead of jumping to a null pointer.
EFI_STATUS EFIAPI RtSetTime(EFI_TIME *) { return EFI_UNSUPPORTED; }

// The output parameters are not written, so a caller must look at the status before using them.
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}

// The pointer is left as it was, in step with SetVirtualAddressMap, which never moves the runtime
// to other addresses.
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI RtGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  return GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                                        EFI_GUID *VendorGuid) {
  return GetNextVariableName(VariableNameSize, VariableName, VendorGuid);
}

EFI_STATUS EFIAPI RtSetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  return SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *HighCount) {
  // Runtime counterpart of GetNextMonotonicCount: it has no exit check, so it still reaches its
  // worker when the boot service is refused.
  return GetNextHighMonotonicCount(HighCount);
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                          VOID *ResetData) {
  ResetSystem(ResetType, ResetStatus, DataSize, ResetData);
}

EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *,
                                             EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                      UINT64 *RemainingVariableStorageSize,
                                      UINT64 *MaximumVariableSize) {
  return QueryVariableInfo(Attributes, MaximumVariableStorageSize, RemainingVariableStorageSize,
                           MaximumVariableSize);
}

}  // namespace

// Rewrites the caller's table in place, so pointers to the table stay valid, but any entry
// replaced earlier is lost. Hooks have to be put in after this call.
void FillBootServices(EFI_BOOT_SERVICES &T) {
  // Clears every field first, so a slot not assigned below is null, not garbage. Hdr.CRC32 stays
  // 0: this function computes no checksum, and one taken over HeaderSize bytes covers the slots
  // too, so it has to follow the last assignment.
  T = {};
  T.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  T.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  // The size of the whole table with its function pointers, not of the EFI_TABLE_HEADER alone.
  T.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  T.RaiseTPL = BsRaiseTpl;
  T.RestoreTPL = BsRestoreTpl;
  T.AllocatePages = BsAllocatePages;
  T.FreePages = BsFreePages;
  T.GetMemoryMap = BsGetMemoryMap;
  T.AllocatePool = BsAllocatePool;
  T.FreePool = BsFreePool;
  T.CreateEvent = BsCreateEvent;
  T.SetTimer = BsSetTimer;
  T.WaitForEvent = BsWaitForEvent;
  // SignalEvent, CloseEvent and CheckEvent share one signature, so the compiler would accept them
  // swapped; elsewhere a differing parameter list catches such a mix-up.
  T.SignalEvent = BsSignalEvent;
  T.CloseEvent = BsCloseEvent;
  T.CheckEvent = BsCheckEvent;
  T.InstallProtocolInterface = BsInstallProtocolInterface;
  T.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  T.UninstallProtocolInterface = BsUninstallProtocolInterface;
  T.HandleProtocol = BsHandleProtocol;
  // A slot UEFI sets aside between HandleProtocol and RegisterProtocolNotify. It has no function,
  // but it holds the offsets of the later entries in place.
  T.Reserved = nullptr;
  T.RegisterProtocolNotify = BsRegisterProtocolNotify;
  T.LocateHandle = BsLocateHandle;
  T.LocateDevicePath = BsLocateDevicePath;
  T.InstallConfigurationTable = BsInstallConfigurationTable;
  T.LoadImage = BsLoadImage;
  T.StartImage = BsStartImage;
  T.Exit = BsExit;
  T.UnloadImage = BsUnloadImage;
  T.ExitBootServices = BsExitBootServices;
  T.GetNextMonotonicCount = BsGetNextMonotonicCount;
  T.Stall = BsStall;
  T.SetWatchdogTimer = BsSetWatchdogTimer;
  T.ConnectController = BsConnectController;
  T.DisconnectController = BsDisconnectController;
  T.OpenProtocol = BsOpenProtocol;
  T.CloseProtocol = BsCloseProtocol;
  T.OpenProtocolInformation = BsOpenProtocolInformation;
  T.ProtocolsPerHandle = BsProtocolsPerHandle;
  T.LocateHandleBuffer = BsLocateHandleBuffer;
  T.LocateProtocol = BsLocateProtocol;
  // The two variadic entries need EFIAPI as much as the others: it fixes how the caller lays out
  // the arguments that CollectPairs reads.
  T.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  T.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  T.CalculateCrc32 = BsCalculateCrc32;
  T.CopyMem = BsCopyMem;
  T.SetMem = BsSetMem;
  T.CreateEventEx = BsCreateEventEx;
}

// Works like FillBootServices on the second table: clear, header, then slots, with the checksum
// field left at 0.
void FillRuntimeServices(EFI_RUNTIME_SERVICES &T) {
  T = {};
  T.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  T.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  T.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  T.GetTime = RtGetTime;
  // The unsupported services get their stubs here, so each function slot of the table can be
  // called.
  T.SetTime = RtSetTime;
  T.GetWakeupTime = RtGetWakeupTime;
  T.SetWakeupTime = RtSetWakeupTime;
  T.SetVirtualAddressMap = RtSetVirtualAddressMap;
  T.ConvertPointer = RtConvertPointer;
  T.GetVariable = RtGetVariable;
  T.GetNextVariableName = RtGetNextVariableName;
  T.SetVariable = RtSetVariable;
  T.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  T.ResetSystem = RtResetSystem;
  T.UpdateCapsule = RtUpdateCapsule;
  T.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  T.QueryVariableInfo = RtQueryVariableInfo;
}

}  // namespace Core
}  // namespace Host
