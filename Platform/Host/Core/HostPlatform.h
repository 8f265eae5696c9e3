// A UEFI firmware that runs as one Linux process. Host C++ (standard library allowed).
//
// One Host::Platform exists at a time. It fills EFI_SYSTEM_TABLE, EFI_BOOT_SERVICES and
// EFI_RUNTIME_SERVICES with the behaviour the UEFI specification gives, so images linked into
// the test binary meet the same rules they meet on a board:
//   - handle database, protocol opens with every attribute, protocol notify, the driver model;
//   - images loaded from entry points linked into the binary (LoadImage/StartImage/Exit);
//   - events, timers and task priority levels over a virtual clock (or the real clock);
//   - pool (host malloc, so AddressSanitizer sees overflows; addresses are outside the
//     simulated RAM) and pages over a simulated physical RAM region mapped at its physical
//     address (pointer == physical address), with a memory map and ExitBootServices;
//   - variables kept in a file across a simulated reset, GetTime, ResetSystem;
//   - configuration tables, a PI HOB list, captured console output and scripted key input;
//   - the deferred procedure call protocol (Protocol/Dpc.h).
// Everything runs on the thread that created the platform; nothing here is thread safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/Uefi.h"

namespace Host {

struct PlatformOptions {
  uint64_t RamBase = 0x40000000;      // simulated physical RAM, mapped at this very address
  uint64_t RamSize = 512ull << 20;    // bytes, a multiple of 4 KiB
  std::string VariableStorePath;      // empty: in-memory store only
  bool RealClock = false;             // false: virtual clock advanced by the test
  bool EchoConsole = false;           // also copy console output to stdout (runner)
  // WaitForEvent gives up with EFI_NOT_READY after waiting this long (virtual or real time)
  // without one of its events being signalled; 0 waits without limit (live runs only).
  uint64_t WaitForEventLimitSeconds = 3600;
};

// A resource descriptor HOB of the PI HOB list (EFI_HOB_RESOURCE_DESCRIPTOR).
struct HobResource {
  uint32_t ResourceType = 0;          // EFI_RESOURCE_SYSTEM_MEMORY
  uint32_t ResourceAttribute = 0x7;   // PRESENT | INITIALIZED | TESTED
  uint64_t PhysicalStart = 0;
  uint64_t ResourceLength = 0;
  EFI_GUID Owner = {};
};

// The last ResetSystem request.
struct ResetRequest {
  bool Requested = false;
  EFI_RESET_TYPE Type = EfiResetCold;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<uint8_t> Data;          // copy of ResetData
};

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD) and back.
std::string Utf16ToUtf8(std::u16string_view Text);
std::u16string Utf8ToUtf16(std::string_view Text);

class Platform {
 public:
  // Brings the firmware up: maps RAM, builds the tables, the console handles, the DPC
  // protocol, the HOB list (one system-memory descriptor covering RAM) and loads the variable
  // store from VariableStorePath when the file exists. Returns null (with a message on
  // stderr) when a platform already exists, the RAM range cannot be mapped at RamBase
  // (MAP_FIXED_NOREPLACE: something else lives there) or the store file is corrupt.
  // The platform is owned by this module; release it with Destroy().
  static Platform *Create(const PlatformOptions &Options);
  static Platform *Current();
  // Tears the firmware down: frees every record, the pool still held and the RAM mapping.
  // No image callback runs. Tables and protocols handed out before are invalid afterwards.
  static void Destroy();

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();
  const PlatformOptions &Options() const;

  // ---- Images -------------------------------------------------------------------------
  // An image linked into this binary is "loaded" with a fresh handle carrying
  // EFI_LOADED_IMAGE_PROTOCOL (ParentHandle = the running image or the default owner,
  // FilePath = a media file-path node holding Name, LoadOptions = a platform-owned copy) and
  // EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL. CodeType EfiLoaderCode makes an application (unloaded
  // when its entry returns), EfiBootServicesCode / EfiRuntimeServicesCode a driver (stays
  // loaded when the entry succeeds). Entry may be null: the handle then only identifies an
  // agent (StartImage refuses it with EFI_UNSUPPORTED).
  // EFI_SUCCESS; EFI_INVALID_PARAMETER for a null Image or Name or a bad CodeType;
  // EFI_UNSUPPORTED after ExitBootServices.
  EFI_STATUS LoadImage(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name, EFI_HANDLE *Image,
                       const void *LoadOptions = nullptr, uint32_t LoadOptionsSize = 0,
                       EFI_MEMORY_TYPE CodeType = EfiBootServicesCode);
  // gBS->StartImage without exit data: returns the entry's status or Exit()'s status
  // (LastExitData() keeps Exit()'s text; the platform frees the pool buffer). A ResetSystem
  // inside the image unwinds to the outermost StartImage, which returns EFI_ABORTED.
  EFI_STATUS StartImage(EFI_HANDLE Image);
  // LoadImage then StartImage; returns LoadImage's error or the image's status. *Image (may be
  // null) receives the handle, which is already gone again when the image was unloaded
  // (an application, or a driver whose entry failed).
  EFI_STATUS LoadAndStart(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name,
                          EFI_HANDLE *Image = nullptr, const void *LoadOptions = nullptr,
                          uint32_t LoadOptionsSize = 0,
                          EFI_MEMORY_TYPE CodeType = EfiBootServicesCode);
  // gBS->UnloadImage: an image never started is removed at once; a started one only when its
  // Unload (from its loaded-image protocol) succeeds: EFI_SUCCESS, EFI_UNSUPPORTED (Unload is
  // null), Unload's error, EFI_INVALID_PARAMETER (not an image, or running).
  EFI_STATUS UnloadImage(EFI_HANDLE Image);
  // The exit data string of the last Exit() seen by the host StartImage (empty if none).
  std::u16string LastExitData() const;
  // The image whose code is running: the top of the stack pushed by StartImage, by calls into
  // driver bindings, notify functions and DPCs (the image that created the event or queued the
  // procedure), else the default owner. Allocations are attributed to it.
  EFI_HANDLE RunningImage() const;
  void SetDefaultOwner(EFI_HANDLE Image);
  // Name given at LoadImage for any image ever loaded on this platform (u"?" if unknown).
  std::u16string ImageName(EFI_HANDLE Image) const;
  // Process-wide registry of images linked into the binary, used by gBS->LoadImage: a device
  // path whose last file-path node names the image (whole text or its last '\' component,
  // case-insensitive), a firmware-file node with its GUID, or a SourceBuffer made by
  // BuiltinImageBuffer(). Survives Destroy()/Create().
  static void RegisterBuiltinImage(std::u16string_view Name, EFI_IMAGE_ENTRY_POINT Entry,
                                   EFI_MEMORY_TYPE CodeType = EfiBootServicesCode);
  static void RegisterBuiltinImage(const EFI_GUID &FileGuid, std::u16string_view Name,
                                   EFI_IMAGE_ENTRY_POINT Entry,
                                   EFI_MEMORY_TYPE CodeType = EfiBootServicesCode);
  // File contents that gBS->LoadImage(SourceBuffer) recognises as the named builtin image.
  static std::vector<uint8_t> BuiltinImageBuffer(std::u16string_view Name);

  // ---- Time (units of 100 ns, as SetTimer) ---------------------------------------------
  // Virtual clock: starts at 0; advancing fires due timers in deadline order (ties: the order
  // they were armed), each signal running its notifications at their TPL before the clock
  // moves on. Real clock: Now() is the monotonic time since Create plus every AdvanceTime;
  // Pump() fires the timers that are due (WaitForEvent, CheckEvent and Stall pump as well).
  uint64_t Now() const;
  void AdvanceTime(uint64_t Ticks100ns);
  void AdvanceMilliseconds(uint64_t Ms);
  void AdvanceSeconds(uint64_t S);
  void Pump();
  // WaitForEvent (TPL_APPLICATION only, else EFI_UNSUPPORTED) checks its events, runs the idle
  // hooks, checks again and then jumps the virtual clock to the next timer deadline. It never
  // waits forever: with no timer armed and no idle hook, after 1000 idle rounds without a
  // timer, or after WaitForEventLimitSeconds, it returns EFI_NOT_READY (a diagnostic).
  // Hooks run while the firmware waits (WaitForEvent idles, Stall); NIC backends poll here.
  // Returns an id for RemoveIdleHook.
  uint64_t AddIdleHook(std::function<void()> Hook);
  void RemoveIdleHook(uint64_t Id);
  // The timer tick: SetTimer with a relative time of 0 fires one tick later, a periodic
  // timer fires at most once per tick (period 0 = every tick).
  static constexpr uint64_t TimerTick = 100000;  // 10 ms
  EFI_TPL CurrentTpl() const;
  size_t OpenEventCount() const;

  // ---- Memory ---------------------------------------------------------------------------
  struct Allocation {
    uint64_t Address;
    uint64_t Size;               // bytes (pages * 4096 for pages)
    bool Pages;
    EFI_MEMORY_TYPE Type;
    EFI_HANDLE Owner;            // image that was running
    std::u16string OwnerName;
    uint64_t Serial;             // the allocation's number (1 = first since Create)
  };
  std::vector<Allocation> OutstandingAllocations() const;  // leak report, in serial order
  // Allocation attempts so far (pool + pages, including failed and injected ones); the
  // platform's own pool returns (LocateHandleBuffer, ProtocolsPerHandle, ...) count too.
  uint64_t PoolAllocationCount() const;
  void FailAllocation(uint64_t N);       // the Nth allocation from now fails (1 = next)
  void FailAllocationsFrom(uint64_t N);  // the Nth and every later one fails
  void ClearAllocationFaults();
  uint64_t InjectedFailureCount() const; // allocations failed by injection so far
  // The serial the next successful allocation will get (leak checks count from here).
  uint64_t NextAllocationSerial() const;
  // Excludes a live allocation from the leak report (memory handed over on purpose, e.g. a
  // kernel image). Returns false if no live allocation starts at Address.
  bool AcceptAllocation(uint64_t Address);
  uint64_t RamBase() const;
  uint64_t RamSize() const;
  // The MapKey GetMemoryMap would return now.
  UINTN CurrentMapKey() const;

  // ---- Exit boot services ---------------------------------------------------------------
  bool BootServicesExited() const;
  // The next ExitBootServices call fails once with EFI_INVALID_PARAMETER (as if the map had
  // changed: the MapKey moves on).
  void FailNextExitBootServices();
  // Boot-service calls made after ExitBootServices succeeded (each returned EFI_UNSUPPORTED).
  uint64_t BootServiceCallsAfterExit() const;

  // ---- Diagnostics ----------------------------------------------------------------------
  // Misuse the firmware detected (a FreePool of a pointer it never handed out, FreePages of
  // a range not allocated, RaiseTPL below / RestoreTPL above the current level, a service
  // called above the TPL UEFI allows for it, a boot service after ExitBootServices, an image
  // returning at a raised TPL, a WaitForEvent that had to give up). Each distinct text is
  // kept once and also printed to stderr. The test fixture fails a test that leaves any;
  // tests that provoke one on purpose clear them.
  std::vector<std::string> Diagnostics() const;
  void ClearDiagnostics();

  // ---- Console --------------------------------------------------------------------------
  // Everything written to ConOut (StdErr separately) since Create / the last clear.
  std::u16string ConsoleOutput() const;
  std::string ConsoleOutputUtf8() const;
  void ClearConsoleOutput();
  std::u16string ErrorOutput() const;
  std::string ErrorOutputUtf8() const;
  void ClearErrorOutput();
  // Scripted keys, read by ConIn->ReadKeyStroke in order (WaitForKey is signalled while any
  // is queued). ConIn->Reset does not drop them.
  void QueueKeys(const std::vector<EFI_INPUT_KEY> &Keys);
  void QueueText(std::u16string_view Text);  // one key per character, ScanCode 0
  size_t PendingKeys() const;

  // ---- Tables ---------------------------------------------------------------------------
  // gBS->InstallConfigurationTable: adds, replaces, or deletes (Table null) the entry and
  // signals the event group named by Guid. EFI_SUCCESS, EFI_NOT_FOUND (deleting a missing
  // entry).
  EFI_STATUS InstallConfigurationTable(const EFI_GUID &Guid, void *Table);
  // Rebuilds the HOB list (a PHIT HOB, the descriptors, the end HOB) and reinstalls it as the
  // gEfiHobListGuid configuration table. The list lives in platform memory (not in RAM) and
  // stays valid until the next call or Destroy().
  void SetHobResourceDescriptors(const std::vector<HobResource> &Descriptors);
  const void *HobList() const;

  // ---- Variables and reset --------------------------------------------------------------
  // Variables with EFI_VARIABLE_NON_VOLATILE are written to VariableStorePath on every change
  // and read back by the next Create (a simulated reset).
  // The next SetVariable calls (Count of them) fail with Status and change nothing.
  void FailVariableWrites(EFI_STATUS Status, uint32_t Count = 1);
  ResetRequest LastResetRequest() const;

  // Internal state, for the platform's own sources only.
  struct State;
  State &Internals();
  const State &Internals() const;

  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;
  ~Platform();

 private:
  Platform();
  std::unique_ptr<State> S;
};

}  // namespace Host
