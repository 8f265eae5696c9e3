// Platform assembly: Create/Destroy, the public API and the helpers every module shares.
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "PlatformInternal.h"

#ifndef MAP_FIXED_NOREPLACE
// Supplies the Linux value when the C library headers lack the flag. A kernel that does not know
// it treats the address as a hint, which MapRam detects.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace Host {
namespace {

// Owns the single platform of the process. It is filled only when Create has fully succeeded, so
// Current returns null during assembly.
std::unique_ptr<Platform> gInstance;
// The state that Core code reaches through Ctx. Create sets it well before gInstance, because the
// setup steps already need it.
Platform::State *gState = nullptr;

void Fail(const std::string &Text) { std::fprintf(stderr, "host platform: %s\n", Text.c_str()); }

// The monotonic clock does not jump when the wall clock is set.
uint64_t MonotonicNs() {
  timespec Ts{};
  clock_gettime(CLOCK_MONOTONIC, &Ts);
  return uint64_t(Ts.tv_sec) * 1000000000ull + uint64_t(Ts.tv_nsec);
}

// Maps RAM at exactly RamBase, since physical addresses are used as pointers. S.Ram is set only on
// success, so the destructor never unmaps a range this platform did not get.
bool MapRam(Platform::State &S) {
  const PlatformOptions &O = S.Options;
  // Both values must be page aligned: a RamBase of 0x100800 leaves 0x800 under the mask and is
  // refused. Base 0 is refused because the page allocator uses address 0 for "no fit". The last
  // test rejects an end that wraps around.
  if (O.RamSize == 0 || (O.RamSize & EFI_PAGE_MASK) || (O.RamBase & EFI_PAGE_MASK) ||
      O.RamBase == 0 || O.RamBase + O.RamSize < O.RamBase) {
    Fail("RamBase and RamSize must be non-zero multiples of 4 KiB");
    return false;
  }
  void *Want = reinterpret_cast<void *>(static_cast<uintptr_t>(O.RamBase));
  // MAP_FIXED_NOREPLACE makes the call fail if something already occupies the range, where plain
  // MAP_FIXED would silently replace it. MAP_NORESERVE avoids reserving swap for a large RAM that
  // may be barely touched.
  void *Got = mmap(Want, O.RamSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (Got == MAP_FAILED) {
    char Text[160];
    std::snprintf(Text, sizeof Text, "cannot map RAM at 0x%llx (+0x%llx): %s",
                  static_cast<unsigned long long>(O.RamBase),
                  static_cast<unsigned long long>(O.RamSize), std::strerror(errno));
    Fail(Text);
    return false;
  }
  // Without support for the flag the kernel may choose another address. That mapping is useless
  // here and is released before failing.
  if (Got != Want) {
    munmap(Got, O.RamSize);
    Fail("the kernel placed the RAM mapping elsewhere (MAP_FIXED_NOREPLACE unsupported)");
    return false;
  }
  S.Ram = Got;
  return true;
}

void FillSystemTable(Platform::State &S) {
  // The table keeps a raw pointer into this string, so the string must not be changed while the
  // table is in use. The service table pointers likewise lead into State, which therefore has to
  // stay at one address.
  S.FirmwareVendor = u"Host Platform";
  EFI_SYSTEM_TABLE &St = S.SystemTable;
  St.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  St.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  St.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  St.FirmwareVendor = S.FirmwareVendor.data();
  St.FirmwareRevision = 0x00010000;
  St.BootServices = &S.BootServices;
  St.RuntimeServices = &S.RuntimeServices;
  Core::FillBootServices(S.BootServices);
  Core::FillRuntimeServices(S.RuntimeServices);
}

}  // namespace

namespace Core {

// Dereferences without a check, so it may be called only while a state is set: from SetCtx in
// Create until the end of the destructor.
Platform::State &Ctx() { return *gState; }
void SetCtx(Platform::State *State) { gState = State; }

bool GuidLess::operator()(const EFI_GUID &A, const EFI_GUID &B) const {
  // Compares the raw 16 bytes, which is a consistent order for map keys but not a numeric one. On
  // a little-endian machine Data1 0x100 sorts before Data1 0x1, because its first byte is 0.
  return std::memcmp(&A, &B, sizeof(EFI_GUID)) < 0;
}

void Diagnose(const std::string &Text) {
  Platform::State &S = Ctx();
  // A repeated message is stored once but still printed each time.
  if (std::find(S.Diagnostics.begin(), S.Diagnostics.end(), Text) == S.Diagnostics.end())
    S.Diagnostics.push_back(Text);
  Fail(Text);
}

std::string GuidText(const EFI_GUID &G) {
  // The text takes 36 characters and a terminator, so it fits.
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                G.Data1, G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3],
                G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string HandleText(EFI_HANDLE Handle) {
  auto It = Ctx().ImageNames.find(Handle);
  if (It != Ctx().ImageNames.end()) return "image '" + Utf16ToUtf8(It->second) + "'";
  char Text[40];
  std::snprintf(Text, sizeof Text, "handle %p", Handle);
  return Text;
}

// Returns one lasting copy per distinct GUID. Each copy has its own heap block, so its address
// stays valid when the container grows and after the caller's GUID is gone. Equal GUIDs give the
// same pointer.
const EFI_GUID *InternGuid(const EFI_GUID &Guid) {
  auto &Guids = Ctx().Guids;
  auto It = Guids.find(Guid);
  if (It == Guids.end()) It = Guids.emplace(Guid, std::make_unique<EFI_GUID>(Guid)).first;
  return It->second.get();
}

// Runs Body with Owner on top of the Owners stack, so allocations made meanwhile are charged to it
// through RunningImage. Calls may nest.
void RunAs(EFI_HANDLE Owner, const std::function<void()> &Body) {
  Platform::State &S = Ctx();
  size_t Depth = S.Owners.size();
  S.Owners.push_back(Owner);
  Body();
  // Body may have destroyed the platform, so gState is compared before S is touched. Cutting back
  // to Depth also drops entries that Body left behind, and a stack that is already shorter is not
  // grown again.
  if (gState == &S && S.Owners.size() > Depth) S.Owners.resize(Depth);
}

EFI_HANDLE RunningImage() {
  Platform::State &S = Ctx();
  // Null owners are skipped: with A below a null entry the answer is A. DefaultOwner applies when
  // no entry names an image.
  for (auto It = S.Owners.rbegin(); It != S.Owners.rend(); ++It)
    if (*It) return *It;
  return S.DefaultOwner;
}

}  // namespace Core

// ---- UTF conversion ------------------------------------------------------------------------
std::string Utf16ToUtf8(std::u16string_view Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    uint32_t C = Text[I];
    // Joins a high and a low surrogate: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
    // extra increment skips the low half, which has been consumed.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 &&
        Text[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      ++I;
    } else if (C >= 0xD800 && C <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form and becomes the replacement
      // character U+FFFD.
      C = 0xFFFD;
    }
    if (C < 0x80) {
      Out += char(C);
    } else if (C < 0x800) {
      Out += char(0xC0 | (C >> 6));
      Out += char(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      // Three-byte form, six payload bits per trailing byte: U+20AC becomes E2 82 AC.
      Out += char(0xE0 | (C >> 12));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    } else {
      Out += char(0xF0 | (C >> 18));
      Out += char(0x80 | ((C >> 12) & 0x3F));
      Out += char(0x80 | ((C >> 6) & 0x3F));
      Out += char(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

std::u16string Utf8ToUtf16(std::string_view Text) {
  std::u16string Out;
  size_t I = 0;
  while (I < Text.size()) {
    uint8_t B = uint8_t(Text[I++]);
    // Extra is the number of continuation bytes announced by the lead byte. The value 4 marks a
    // byte that cannot start a sequence, such as a stray continuation byte; it yields one U+FFFD
    // and consumes nothing more.
    size_t Extra = B < 0x80 ? 0 : (B >> 5) == 6 ? 1 : (B >> 4) == 14 ? 2 : (B >> 3) == 30 ? 3 : 4;
    // The shifted mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes.
    uint32_t C = Extra == 0 ? B : Extra == 4 ? 0xFFFD : (B & (0x3F >> Extra));
    for (size_t K = 0; Extra < 4 && K < Extra; ++K) {
      // A broken sequence does not consume the offending byte, so decoding resumes there: E2 41
      // gives U+FFFD followed by 'A'.
      if (I >= Text.size() || (uint8_t(Text[I]) & 0xC0) != 0x80) {
        C = 0xFFFD;
        break;
      }
      C = (C << 6) | (uint8_t(Text[I++]) & 0x3F);
    }
    // Code points above the 16-bit range need two units: 0x1F600 - 0x10000 = 0xF600, which splits
    // into D83D and DE00.
    if (C >= 0x10000 && C <= 0x10FFFF) {
      C -= 0x10000;
      Out += char16_t(0xD800 + (C >> 10));
      Out += char16_t(0xDC00 + (C & 0x3FF));
    } else {
      Out += char16_t(C > 0x10FFFF ? 0xFFFD : C);
    }
  }
  return Out;
}

// ---- Lifecycle -----------------------------------------------------------------------------
Platform::Platform() : S(std::make_unique<State>()) {}

// Also runs for a half-built platform when Create fails. The context is set again first so that
// Core code called here works on this state, and is cleared last because the state is about to go.
Platform::~Platform() {
  Core::SetCtx(S.get());
  Core::ReleaseAllPool();
  if (S->Ram) munmap(S->Ram, S->Options.RamSize);
  S->Ram = nullptr;
  Core::SetCtx(nullptr);
}

// Assembles the platform in dependency order. P owns it until the end, so each early return
// destroys what was built and clears the context.
Platform *Platform::Create(const PlatformOptions &Options) {
  // Tested before a second Platform exists, because destroying that one would clear the context of
  // the running instance.
  if (gInstance) {
    Fail("a platform already exists in this process");
    return nullptr;
  }
  std::unique_ptr<Platform> P(new Platform());
  State &S = *P->S;
  S.Options = Options;
  if (!MapRam(S)) return nullptr;
  Core::SetCtx(&S);
  S.RealStartNs = MonotonicNs();
  FillSystemTable(S);
  // The firmware image has no parent and no entry point. It becomes the default owner, so work
  // done outside any image is still charged to a handle.
  Core::LoadBuiltinImage(nullptr, u"HostFirmware", nullptr, nullptr, nullptr, nullptr,
                         EfiBootServicesCode, &S.FirmwareImage);
  S.DefaultOwner = S.FirmwareImage;
  Core::InitConsole();
  Core::InitDpc();
  HobResource Ram;
  Ram.PhysicalStart = Options.RamBase;
  Ram.ResourceLength = Options.RamSize;
  Core::BuildHobList({Ram});
  if (!Options.VariableStorePath.empty()) {
    std::string Error;
    if (!Core::LoadVariableStore(Options.VariableStorePath, Error)) {
      Fail("variable store " + Options.VariableStorePath + ": " + Error);
      return nullptr;
    }
  }
  Core::UpdateTableCrcs();
  // Messages recorded during assembly are dropped, so callers see only what happens afterwards.
  S.Diagnostics.clear();
  gInstance = std::move(P);
  return gInstance.get();
}

Platform *Platform::Current() { return gInstance.get(); }

// Does nothing without an instance. Pointers obtained from the platform, including those into its
// RAM, are invalid afterwards.
void Platform::Destroy() { gInstance.reset(); }

Platform::State &Platform::Internals() { return *S; }
const Platform::State &Platform::Internals() const { return *S; }
EFI_SYSTEM_TABLE *Platform::SystemTable() { return &S->SystemTable; }
EFI_BOOT_SERVICES *Platform::BootServices() { return &S->BootServices; }
EFI_RUNTIME_SERVICES *Platform::RuntimeServices() { return &S->RuntimeServices; }
const PlatformOptions &Platform::Options() const { return S->Options; }

// ---- Images --------------------------------------------------------------------------------
EFI_STATUS Platform::LoadImage(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name,
                               EFI_HANDLE *Image, const void *LoadOptions,
                               uint32_t LoadOptionsSize, EFI_MEMORY_TYPE CodeType) {
  if (S->Exited) return EFI_UNSUPPORTED;
  if (!Image || !Name) return EFI_INVALID_PARAMETER;
  if (CodeType != EfiLoaderCode && CodeType != EfiBootServicesCode &&
      CodeType != EfiRuntimeServicesCode)
    return EFI_INVALID_PARAMETER;
  // The image running at the time of the call becomes the parent.
  EFI_STATUS Status =
      Core::LoadBuiltinImage(Entry, Name, Core::RunningImage(), nullptr, nullptr, nullptr,
                             CodeType, Image);
  if (EFI_ERROR(Status)) return Status;
  Core::ImageRecord *Record = Core::FindImage(*Image);
  if (LoadOptions && LoadOptionsSize) {
    const uint8_t *Bytes = static_cast<const uint8_t *>(LoadOptions);
    // The options are copied into the image record and the loaded-image data points at that copy,
    // so the caller's buffer may go away. Resizing Record->Options later would leave LoadOptions
    // dangling.
    Record->Options.assign(Bytes, Bytes + LoadOptionsSize);
    Record->Loaded.LoadOptions = Record->Options.data();
    Record->Loaded.LoadOptionsSize = LoadOptionsSize;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::StartImage(EFI_HANDLE Image) {
  if (S->Exited) return EFI_UNSUPPORTED;
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  // Cleared before the start, so an image that returns no exit data does not appear to have
  // returned the previous text.
  S->LastExitData.clear();
  EFI_STATUS Status = Core::StartImage(Image, &Size, &Data);
  if (Data) {
    // Size counts bytes and the text need not be terminated. Copying stops at a null character or
    // when no full character is left, so a Size of 5 gives at most 2 characters.
    size_t Chars = 0;
    while (Chars * 2 + 2 <= Size && Data[Chars]) ++Chars;
    S->LastExitData.assign(Data, Chars);
    Core::FreePool(Data);
  }
  return Status;
}

// Image is optional here, unlike in LoadImage. The handle is stored before the start, so the
// caller's variable is already set while the entry point runs.
EFI_STATUS Platform::LoadAndStart(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name,
                                  EFI_HANDLE *Image, const void *LoadOptions,
                                  uint32_t LoadOptionsSize, EFI_MEMORY_TYPE CodeType) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = LoadImage(Entry, Name, &Handle, LoadOptions, LoadOptionsSize, CodeType);
  if (Image) *Image = Handle;
  if (EFI_ERROR(Status)) return Status;
  return StartImage(Handle);
}

EFI_STATUS Platform::UnloadImage(EFI_HANDLE Image) {
  if (S->Exited) return EFI_UNSUPPORTED;
  return Core::UnloadImage(Image);
}

std::u16string Platform::LastExitData() const { return S->LastExitData; }
EFI_HANDLE Platform::RunningImage() const { return Core::RunningImage(); }
void Platform::SetDefaultOwner(EFI_HANDLE Image) { S->DefaultOwner = Image; }

// Returns "?" for a handle without a recorded name.
std::u16string Platform::ImageName(EFI_HANDLE Image) const {
  auto It = S->ImageNames.find(Image);
  return It == S->ImageNames.end() ? u"?" : It->second;
}

void Platform::RegisterBuiltinImage(std::u16string_view Name, EFI_IMAGE_ENTRY_POINT Entry,
                                    EFI_MEMORY_TYPE CodeType) {
  Core::BuiltinImages().push_back({std::u16string(Name), false, {}, Entry, CodeType});
}

void Platform::RegisterBuiltinImage(const EFI_GUID &FileGuid, std::u16string_view Name,
                                    EFI_IMAGE_ENTRY_POINT Entry, EFI_MEMORY_TYPE CodeType) {
  Core::BuiltinImages().push_back({std::u16string(Name), true, FileGuid, Entry, CodeType});
}

// ---- Time ----------------------------------------------------------------------------------
uint64_t Platform::Now() const { return Core::Now(); }

// Ticks are 100 ns units. With the real clock the step is added as an offset and the clock is
// pumped at once; otherwise the simulated clock is driven to its current value plus the step.
void Platform::AdvanceTime(uint64_t Ticks100ns) {
  if (S->Options.RealClock) {
    S->RealOffset += Ticks100ns;
    Core::PumpRealClock();
    return;
  }
  Core::AdvanceTo(S->Clock + Ticks100ns);
}

// One millisecond is 10000 ticks, so 5 ms advances by 50000.
void Platform::AdvanceMilliseconds(uint64_t Ms) { AdvanceTime(Ms * 10000); }
void Platform::AdvanceSeconds(uint64_t Seconds) { AdvanceTime(Seconds * 10000000); }
void Platform::Pump() { Core::PumpRealClock(); }

// Ids count upward and are not reused, so removing an old id cannot hit a newer hook.
uint64_t Platform::AddIdleHook(std::function<void()> Hook) {
  uint64_t Id = S->NextIdleHookId++;
  S->IdleHooks.emplace(Id, std::move(Hook));
  return Id;
}

void Platform::RemoveIdleHook(uint64_t Id) { S->IdleHooks.erase(Id); }
EFI_TPL Platform::CurrentTpl() const { return S->Tpl; }
size_t Platform::OpenEventCount() const { return S->Events.size(); }

// ---- Memory --------------------------------------------------------------------------------
std::vector<Platform::Allocation> Platform::OutstandingAllocations() const {
  // Gathers pool blocks and page ranges not marked by AcceptAllocation, both with sizes in bytes,
  // and sorts them into one sequence by serial. The pieces left by a partial FreePages share a
  // serial, so their order among themselves is not fixed.
  std::vector<Allocation> Out;
  for (const auto &[Pointer, Block] : S->Pool)
    if (!Block.Accepted)
      Out.push_back({reinterpret_cast<uintptr_t>(Pointer), Block.Size, false, Block.Type,
                     Block.Owner, ImageName(Block.Owner), Block.Serial});
  for (const auto &[Start, Range] : S->Pages)
    if (!Range.Accepted)
      Out.push_back({Start, Range.Pages * EFI_PAGE_SIZE, true, Range.Type, Range.Owner,
                     ImageName(Range.Owner), Range.Serial});
  std::sort(Out.begin(), Out.end(),
            [](const Allocation &A, const Allocation &B) { return A.Serial < B.Serial; });
  return Out;
}

uint64_t Platform::PoolAllocationCount() const { return S->AllocationAttempts; }

// Stores an absolute attempt number: after 7 attempts, N = 3 sets 10. Passing 0 disarms the fault,
// as ClearAllocationFaults does.
void Platform::FailAllocation(uint64_t N) {
  S->FailAt = N ? S->AllocationAttempts + N : 0;
}

// Counts from the present attempt number like FailAllocation, but fills the separate FailFrom
// field, so both can be armed together.
void Platform::FailAllocationsFrom(uint64_t N) {
  S->FailFrom = N ? S->AllocationAttempts + N : 0;
}

void Platform::ClearAllocationFaults() {
  S->FailAt = 0;
  S->FailFrom = 0;
}

uint64_t Platform::InjectedFailureCount() const { return S->InjectedFailures; }
uint64_t Platform::NextAllocationSerial() const { return S->NextSerial; }

// Address must be the exact start of a pool block or page range; one inside it returns false. An
// accepted allocation stays allocated and merely leaves the OutstandingAllocations report.
bool Platform::AcceptAllocation(uint64_t Address) {
  auto Pool = S->Pool.find(reinterpret_cast<void *>(static_cast<uintptr_t>(Address)));
  if (Pool != S->Pool.end()) {
    Pool->second.Accepted = true;
    return true;
  }
  auto Pages = S->Pages.find(Address);
  if (Pages != S->Pages.end()) {
    Pages->second.Accepted = true;
    return true;
  }
  return false;
}

uint64_t Platform::RamBase() const { return S->Options.RamBase; }
uint64_t Platform::RamSize() const { return S->Options.RamSize; }
// The key that ExitBootServices compares with the caller's.
UINTN Platform::CurrentMapKey() const { return S->MapKey; }

// ---- Exit boot services and diagnostics ----------------------------------------------------
bool Platform::BootServicesExited() const { return S->Exited; }
// Stays armed until an ExitBootServices call with a valid image handle uses it up.
void Platform::FailNextExitBootServices() { S->FailNextExit = true; }
uint64_t Platform::BootServiceCallsAfterExit() const { return S->CallsAfterExit; }
std::vector<std::string> Platform::Diagnostics() const { return S->Diagnostics; }
void Platform::ClearDiagnostics() { S->Diagnostics.clear(); }

// ---- Console -------------------------------------------------------------------------------
std::u16string Platform::ConsoleOutput() const { return S->ConOut.Captured; }
std::string Platform::ConsoleOutputUtf8() const { return Utf16ToUtf8(S->ConOut.Captured); }
void Platform::ClearConsoleOutput() { S->ConOut.Captured.clear(); }
std::u16string Platform::ErrorOutput() const { return S->StdErr.Captured; }
std::string Platform::ErrorOutputUtf8() const { return Utf16ToUtf8(S->StdErr.Captured); }
void Platform::ClearErrorOutput() { S->StdErr.Captured.clear(); }
void Platform::QueueKeys(const std::vector<EFI_INPUT_KEY> &Keys) { Core::QueueKeys(Keys); }

// Each UTF-16 unit becomes one key press, so a character outside the 16-bit range arrives as two
// keys. Line ends are passed on unchanged.
void Platform::QueueText(std::u16string_view Text) {
  std::vector<EFI_INPUT_KEY> Keys;
  for (char16_t C : Text) Keys.push_back({SCAN_NULL, C});
  Core::QueueKeys(Keys);
}

size_t Platform::PendingKeys() const { return S->ConIn.Keys.size(); }

// ---- Tables, variables, reset --------------------------------------------------------------
EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID &Guid, void *Table) {
  return Core::InstallConfigurationTable(&Guid, Table);
}

// Passes on just the given list. The RAM descriptor that Create supplied is not added, so include
// it if it is still wanted.
void Platform::SetHobResourceDescriptors(const std::vector<HobResource> &Descriptors) {
  Core::BuildHobList(Descriptors);
}

// Points into HobStorage, so fetch it again after that storage changes.
const void *Platform::HobList() const { return S->HobStorage.data(); }

void Platform::FailVariableWrites(EFI_STATUS Status, uint32_t Count) {
  S->VariableWriteFault = Status;
  // A success or warning status sets the count to 0, which leaves no faults to deliver.
  S->VariableWriteFaultCount = EFI_ERROR(Status) ? Count : 0;
}

ResetRequest Platform::LastResetRequest() const { return S->Reset; }

}  // namespace Host
