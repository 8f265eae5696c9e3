// Internal records of the host firmware and the functions its sources share.
//
// The firmware is one Platform::State reached through Core::Ctx(). Handles, events and notify
// registrations are handed out as synthetic pointer values (a tag in the high bits and a
// serial number that is never reused), so a stale or foreign value is refused with
// EFI_INVALID_PARAMETER instead of aliasing a newer object; they are never dereferenced.
// The Core::* service functions implement the boot and runtime services with their UEFI
// arguments, statuses and ownership rules (buffers returned by LocateHandleBuffer,
// ProtocolsPerHandle and OpenProtocolInformation are pool the caller frees with FreePool);
// BootServicesTable.cpp wraps them in the tables' entries. The other functions declared here
// are the modules' shared helpers; each says what it does where the name does not.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HostPlatform.h"
#include "Protocol/DevicePath.h"
#include "Protocol/Dpc.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/SimpleTextIn.h"
#include "Protocol/SimpleTextOut.h"

namespace Host {
namespace Core {

struct GuidLess {
  bool operator()(const EFI_GUID &A, const EFI_GUID &B) const;
};

// ---- Handle database ---------------------------------------------------------------------
struct OpenEntry {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  uint32_t Attributes;
  uint32_t OpenCount;
};

struct ProtocolInterface {
  const EFI_GUID *Guid;          // interned: stable for the platform's life
  void *Interface;
  std::vector<OpenEntry> Opens;  // in the order they were opened
};

struct HandleRecord {
  uint64_t Id;
  std::vector<ProtocolInterface> Protocols;  // in install order
};

// A RegisterProtocolNotify registration: the handles that received the protocol since, not
// yet returned by LocateHandle/LocateProtocol ByRegisterNotify.
struct NotifyRegistration {
  uint64_t Id;
  const EFI_GUID *Guid;
  EFI_EVENT Event;
  std::deque<EFI_HANDLE> Pending;
};

// ---- Events --------------------------------------------------------------------------------
struct EventRecord {
  uint64_t Id;
  uint32_t Type;
  EFI_TPL NotifyTpl;
  EFI_EVENT_NOTIFY Notify;
  void *Context;
  bool HasGroup;
  EFI_GUID Group;
  bool Signaled;
  bool Queued;                  // waiting in a notify queue
  bool TimerArmed;
  uint64_t Deadline;            // 100 ns, absolute
  uint64_t Period;              // 0: one shot
  uint64_t ArmSerial;           // tie break between equal deadlines
  EFI_HANDLE Owner;             // image that created it; notifies run on its behalf
};

// ---- Images --------------------------------------------------------------------------------
struct ImageRecord {
  EFI_HANDLE Handle;
  EFI_IMAGE_ENTRY_POINT Entry;
  std::u16string Name;
  EFI_LOADED_IMAGE_PROTOCOL Loaded;
  std::vector<uint8_t> FilePath;     // Loaded.FilePath points here
  std::vector<uint8_t> DevicePath;   // the loaded-image device path
  std::vector<uint8_t> Options;      // Loaded.LoadOptions points here
  bool Started;
};

// One StartImage in progress. Exit() and ResetSystem() longjmp to Jump.
struct ImageFrame {
  EFI_HANDLE Image;
  jmp_buf Jump;
  size_t OwnerDepth;
  EFI_TPL Tpl;
  EFI_STATUS ExitStatus;
  UINTN ExitDataSize;
  CHAR16 *ExitData;
  bool Reset;
};

struct BuiltinImage {
  std::u16string Name;
  bool HasGuid;
  EFI_GUID Guid;
  EFI_IMAGE_ENTRY_POINT Entry;
  EFI_MEMORY_TYPE CodeType;
};
std::vector<BuiltinImage> &BuiltinImages();

// ---- Memory --------------------------------------------------------------------------------
struct PoolBlock {
  uint64_t Size;
  EFI_MEMORY_TYPE Type;
  EFI_HANDLE Owner;
  uint64_t Serial;
  bool Accepted;
};

struct PageRange {
  uint64_t Pages;
  EFI_MEMORY_TYPE Type;
  EFI_HANDLE Owner;
  uint64_t Serial;
  bool Accepted;
};

// ---- Variables -----------------------------------------------------------------------------
struct VariableKey {
  EFI_GUID Guid;
  std::u16string Name;
  bool operator<(const VariableKey &Other) const;
};
struct VariableValue {
  uint32_t Attributes;
  std::vector<uint8_t> Data;
};

// ---- Console -------------------------------------------------------------------------------
struct TextOutDevice {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol;
  SIMPLE_TEXT_OUTPUT_MODE Mode;
  std::u16string Captured;
  bool IsStdErr;
  EFI_HANDLE Handle;
};

struct TextInDevice {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Protocol;
  std::deque<EFI_INPUT_KEY> Keys;
  EFI_HANDLE Handle;
};

struct DpcEntry {
  EFI_DPC_PROCEDURE Procedure;
  void *Context;
  EFI_HANDLE Owner;
};

}  // namespace Core

struct Platform::State {
  PlatformOptions Options;
  EFI_SYSTEM_TABLE SystemTable{};
  EFI_BOOT_SERVICES BootServices{};
  EFI_RUNTIME_SERVICES RuntimeServices{};
  std::u16string FirmwareVendor;
  EFI_HANDLE FirmwareImage = nullptr;   // agent for HandleProtocol and the platform's opens

  // Handles.
  uint64_t NextHandleId = 1;
  std::map<uint64_t, Core::HandleRecord> Handles;
  std::map<EFI_GUID, std::unique_ptr<EFI_GUID>, Core::GuidLess> Guids;
  uint64_t NextRegistrationId = 1;
  std::map<uint64_t, Core::NotifyRegistration> Registrations;

  // Events, TPL and clock.
  uint64_t NextEventId = 1;
  std::map<uint64_t, Core::EventRecord> Events;
  std::deque<uint64_t> NotifyQueues[TPL_HIGH_LEVEL + 1];
  EFI_TPL Tpl = TPL_APPLICATION;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> TimerQueue;  // deadline, serial, event
  uint64_t NextArmSerial = 1;
  uint64_t Clock = 0;                  // 100 ns
  uint64_t RealOffset = 0;             // AdvanceTime in real-clock mode
  uint64_t RealStartNs = 0;            // CLOCK_MONOTONIC at Create
  uint64_t MonotonicCount = 0;
  uint32_t HighMonotonicCount = 0;
  uint64_t NextIdleHookId = 1;
  std::map<uint64_t, std::function<void()>> IdleHooks;
  uint64_t WatchdogTimeout = 0;

  // Images and ownership.
  std::map<EFI_HANDLE, std::unique_ptr<Core::ImageRecord>> Images;
  std::map<EFI_HANDLE, std::u16string> ImageNames;   // every image ever loaded
  std::vector<Core::ImageFrame *> Frames;
  std::vector<EFI_HANDLE> Owners;
  EFI_HANDLE DefaultOwner = nullptr;
  std::u16string LastExitData;

  // Memory.
  void *Ram = nullptr;
  std::unordered_map<void *, Core::PoolBlock> Pool;
  uint64_t PoolBytes = 0;
  std::map<uint64_t, Core::PageRange> Pages;   // start -> range
  uint64_t AllocationAttempts = 0;
  uint64_t NextSerial = 1;
  uint64_t FailAt = 0;                 // attempt number that fails, 0: none
  uint64_t FailFrom = 0;               // first attempt of the failing run, 0: none
  uint64_t InjectedFailures = 0;
  UINTN MapKey = 1;

  // Exit boot services and diagnostics.
  bool Exited = false;
  bool BeforeExitSignalled = false;
  bool FailNextExit = false;
  uint64_t CallsAfterExit = 0;
  std::vector<std::string> Diagnostics;

  // Variables and reset.
  std::map<Core::VariableKey, Core::VariableValue> Variables;
  EFI_STATUS VariableWriteFault = EFI_SUCCESS;
  uint32_t VariableWriteFaultCount = 0;
  ResetRequest Reset;

  // Tables.
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  std::vector<uint64_t> HobStorage;    // 8-byte aligned HOB list

  // Console and DPC.
  Core::TextOutDevice ConOut{};
  Core::TextOutDevice StdErr{};
  Core::TextInDevice ConIn{};
  EFI_DPC_PROTOCOL Dpc{};
  EFI_HANDLE DpcHandle = nullptr;
  std::deque<Core::DpcEntry> DpcQueues[TPL_HIGH_LEVEL + 1];
};

namespace Core {

// The live platform's state (there is exactly one while any service runs).
Platform::State &Ctx();
void SetCtx(Platform::State *State);

// ---- Shared helpers (Platform.cpp) ---------------------------------------------------------
void Diagnose(const std::string &Text);
std::string HandleText(EFI_HANDLE Handle);
std::string GuidText(const EFI_GUID &Guid);
const EFI_GUID *InternGuid(const EFI_GUID &Guid);
// Runs Body with Owner as the running image (allocation attribution).
void RunAs(EFI_HANDLE Owner, const std::function<void()> &Body);
EFI_HANDLE RunningImage();

// ---- Handles.cpp ----------------------------------------------------------------------------
// The live record of Handle, or null for anything that is not a live handle. Records belong
// to the database; the pointer is valid until the next install or uninstall.
HandleRecord *FindHandle(EFI_HANDLE Handle);
ProtocolInterface *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid);
EFI_HANDLE HandleFromId(uint64_t Id);
// A new handle without protocols (it stays until a protocol is installed and removed again).
EFI_HANDLE NewHandle();
// Removes a protocol without any driver interaction; deletes the handle when it empties.
void RemoveProtocolRaw(EFI_HANDLE Handle, const EFI_GUID &Guid);
EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                    EFI_INTERFACE_TYPE InterfaceType, void *Interface);
EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                      void *Interface);
EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                      void *OldInterface, void *NewInterface);
using ProtocolPairs = std::vector<std::pair<const EFI_GUID *, void *>>;
EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, const ProtocolPairs &Pairs);
EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, const ProtocolPairs &Pairs);
EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);

// ---- Locate.cpp -----------------------------------------------------------------------------
EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                  void **Registration);
// Queues Handle on every registration for Guid and signals their events.
void NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID &Guid);
// Ends the registrations whose event is Event (CloseEvent).
void DropRegistrationsOfEvent(EFI_EVENT Event);
// Takes a deleted handle off every registration's pending list.
void ForgetHandleInRegistrations(EFI_HANDLE Handle);
EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                        void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                              void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface);
EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                            EFI_HANDLE *Device);
EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                              UINTN *ProtocolBufferCount);
// Device-path helpers (host side; nodes may sit at any alignment). DevicePathBytes is the
// size including the end node, 0 for a malformed path or one longer than Limit.
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit = 1u << 20);
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node);

// ---- OpenProtocol.cpp -------------------------------------------------------------------------
EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                        uint32_t Attributes);
EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                         EFI_HANDLE ControllerHandle);
EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                   UINTN *EntryCount);
// Asks every BY_DRIVER opener of (Handle, Guid) to stop, then drops the GET/BY_HANDLE/TEST
// opens. Returns EFI_SUCCESS when no open is left, else EFI_ACCESS_DENIED (the controller is
// reconnected if something was stopped).
EFI_STATUS DisconnectOpeners(EFI_HANDLE Handle, const EFI_GUID &Guid);
// Closes every open whose agent is Agent, on every handle.
void CloseOpensByAgent(EFI_HANDLE Agent);

// ---- DriverModel.cpp --------------------------------------------------------------------------
EFI_STATUS ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive);
EFI_STATUS DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                EFI_HANDLE ChildHandle);

// ---- Images.cpp -------------------------------------------------------------------------------
// The image loaded on Handle, or null. The record belongs to the platform.
ImageRecord *FindImage(EFI_HANDLE Handle);
// Creates the image handle. FullPath (the loaded-image device path) and FilePath (the part
// after DeviceHandle's path) may be null: both become a file-path node holding Name.
EFI_STATUS LoadBuiltinImage(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name,
                            EFI_HANDLE Parent, const EFI_DEVICE_PATH_PROTOCOL *FullPath,
                            const EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_HANDLE DeviceHandle,
                            EFI_MEMORY_TYPE CodeType, EFI_HANDLE *Image);
EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                     EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer,
                     UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
EFI_STATUS Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                CHAR16 *ExitData);
EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);
// Unwinds to the outermost StartImage in progress (ResetSystem); returns if there is none.
void UnwindForReset();

// ---- Events.cpp -------------------------------------------------------------------------------
// The live event, or null for anything that is not an open event.
EventRecord *FindEvent(EFI_EVENT Event);
EFI_EVENT EventFromId(uint64_t Id);
EFI_TPL RaiseTpl(EFI_TPL NewTpl);
void RestoreTpl(EFI_TPL OldTpl);
EFI_STATUS CreateEventEx(uint32_t Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                         const void *NotifyContext, const EFI_GUID *EventGroup,
                         EFI_EVENT *Event);
EFI_STATUS SignalEvent(EFI_EVENT Event);
EFI_STATUS CloseEvent(EFI_EVENT Event);
EFI_STATUS CheckEvent(EFI_EVENT Event);
// Signals every event of the group and dispatches what the TPL allows.
void SignalGroup(const EFI_GUID &Group);
// Runs every queued notification whose TPL is above Target, highest first, then sets the
// TPL to Target.
void DispatchNotifies(EFI_TPL Target);
// Signals Event as a timer does (no dispatch).
void SignalFromTimer(EventRecord &Event);

// ---- Timers.cpp -------------------------------------------------------------------------------
// The clock in 100 ns units (virtual, or real time since Create).
uint64_t Now();
// Moves the clock to Target, firing due timers in order.
void AdvanceTo(uint64_t Target);
// Real-clock mode: fires the timers that are due now. Does nothing on the virtual clock.
void PumpRealClock();
// Runs every idle hook once (hooks may add or remove hooks).
void RunIdleHooks();
void DisarmTimer(EventRecord &Event);
EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, uint64_t TriggerTime);
EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
EFI_STATUS Stall(UINTN Microseconds);
EFI_STATUS GetNextMonotonicCount(uint64_t *Count);

// ---- Pool.cpp ---------------------------------------------------------------------------------
// False for the types no allocation may have (free memory, persistent, unaccepted, reserved
// values between EfiMaxMemoryType and the OEM range).
bool ValidAllocationType(EFI_MEMORY_TYPE Type);
// Counts an allocation attempt; true when fault injection makes it fail.
bool InjectFailure();
// The serial for a new allocation record.
uint64_t NextSerial();
// Moves the memory map key on (any pool or page change).
void MapChanged();
EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
EFI_STATUS FreePool(void *Buffer);
// Frees every pool block still held (platform teardown).
void ReleaseAllPool();

// ---- Pages.cpp --------------------------------------------------------------------------------
EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                         EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS GetMemoryMap(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                        UINTN *DescriptorSize, uint32_t *DescriptorVersion);
EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
constexpr UINTN MemoryDescriptorStride = 48;

// ---- Variables.cpp ----------------------------------------------------------------------------
EFI_STATUS GetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                       uint32_t *Attributes, UINTN *DataSize, void *Data);
EFI_STATUS GetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName,
                               EFI_GUID *VendorGuid);
EFI_STATUS SetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                       uint32_t Attributes, UINTN DataSize, const void *Data);
EFI_STATUS QueryVariableInfo(uint32_t Attributes, uint64_t *MaximumVariableStorageSize,
                             uint64_t *RemainingVariableStorageSize,
                             uint64_t *MaximumVariableSize);
// Reads the store file into Ctx().Variables. False (message in Error) for a corrupt file; a
// missing file is an empty store.
bool LoadVariableStore(const std::string &Path, std::string &Error);

// ---- RuntimeServices.cpp ----------------------------------------------------------------------
EFI_STATUS GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
EFI_STATUS GetNextHighMonotonicCount(uint32_t *HighCount);
void ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                 void *ResetData);
// Calendar date of a count of seconds since 1970-01-01 (UTC).
EFI_TIME TimeFromUnixSeconds(uint64_t Seconds, uint32_t Nanoseconds);

// ---- Tables.cpp -------------------------------------------------------------------------------
EFI_STATUS InstallConfigurationTable(const EFI_GUID *Guid, void *Table);
// Rebuilds the PI HOB list (PHIT, the descriptors, end) in platform memory and installs it as
// the gEfiHobListGuid configuration table.
void BuildHobList(const std::vector<HobResource> &Descriptors);
// Crc32 is the IEEE 802.3 CRC the table headers use.
uint32_t Crc32(const void *Data, size_t Size);
// Recomputes the CRC32 of the system, boot and runtime table headers.
void UpdateTableCrcs();

// ---- Console.cpp ------------------------------------------------------------------------------
// Installs ConOut, StdErr and ConIn on their handles and fills the system table's fields.
void InitConsole();
// Appends scripted keys behind those already queued.
void QueueKeys(const std::vector<EFI_INPUT_KEY> &Keys);

// ---- Dpc.cpp ----------------------------------------------------------------------------------
// Installs EFI_DPC_PROTOCOL on a new handle.
void InitDpc();

// ---- BootServicesTable.cpp --------------------------------------------------------------------
void FillBootServices(EFI_BOOT_SERVICES &Table);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &Table);

}  // namespace Core
}  // namespace Host
