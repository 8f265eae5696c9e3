// The performance measurement store of the host platform (see HostBootSupport.h).
#include "HostBootSupport.h"
#include "Platform/Host/Core/HostPlatform.h"
#include "Protocol/PerformanceStore.h"

namespace Host {

// Serves a performance protocol from a heap-allocated State that holds two separate lists: seeded
// measurements, which can be enumerated, and recorded calls, which are only logged. A caller's
// protocol pointer is cast back to this record, whose Owner leads to the State, so Protocol must
// stay the first member. The constructor fills the record before installing it, and the destructor
// uninstalls it before the State is freed.
struct StoreInterface {
  PERFORMANCE_STORE_PROTOCOL Protocol;  // first: the protocol pointer is the record's
  PerformanceStore::State *Owner;
};

struct PerformanceStore::State {
  StoreInterface Interface = {};
  EFI_HANDLE Handle = nullptr;
  std::vector<Measurement> Measurements;
  bool Record = false;
  std::vector<Call> Calls;
};

namespace {

PerformanceStore::State *StateOf(PERFORMANCE_STORE_PROTOCOL *This) {
  return reinterpret_cast<StoreInterface *>(This)->Owner;
}

EFI_STATUS Note(PERFORMANCE_STORE_PROTOCOL *This, bool IsStart, const CHAR8 *Token,
                UINT64 Counter) {
  PerformanceStore::State *S = StateOf(This);
  // Recording is checked on every call, so it can be switched at any time; what was logged before
  // stays in Calls.
  if (!S->Record) return EFI_UNSUPPORTED;
  // The text is copied, so the caller's buffer need not outlive the call; a null token is logged
  // as an empty string.
  S->Calls.push_back({IsStart, Token != nullptr ? Token : "", Counter});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StartMeasurement(PERFORMANCE_STORE_PROTOCOL *This, const CHAR8 *Token,
                                   UINT64 Counter) {
  return Note(This, true, Token, Counter);
}

EFI_STATUS EFIAPI EndMeasurement(PERFORMANCE_STORE_PROTOCOL *This, const CHAR8 *Token,
                                 UINT64 Counter) {
  return Note(This, false, Token, Counter);
}

// Keys are 1-based positions in Measurements.
UINTN EFIAPI GetMeasurement(PERFORMANCE_STORE_PROTOCOL *This, UINTN Key, const CHAR8 **Token,
                            UINT64 *StartValue, UINT64 *EndValue) {
  PerformanceStore::State *S = StateOf(This);
  // Key indexes the vector directly and the result is the key for the next call, so enumeration
  // starts at 0. With two measurements, key 0 returns 1, key 1 returns 2, and key 2 returns 0,
  // which ends it without writing the outputs.
  if (Key >= S->Measurements.size()) return 0;
  // The token handed out points into the stored string, so it holds only until Seed replaces the
  // list or the store is destroyed.
  const PerformanceStore::Measurement &M = S->Measurements[Key];
  *Token = M.Token.c_str();
  *StartValue = M.Start;
  *EndValue = M.End;
  return Key + 1;
}

}  // namespace

PerformanceStore::PerformanceStore() : S(std::make_unique<State>()) {
  S->Interface.Protocol = {StartMeasurement, EndMeasurement, GetMeasurement};
  S->Interface.Owner = S.get();
  Platform::Current()->BootServices()->InstallProtocolInterface(
      &S->Handle, &gPerformanceStoreProtocolGuid, EFI_NATIVE_INTERFACE, &S->Interface.Protocol);
}

PerformanceStore::~PerformanceStore() {
  Platform *P = Platform::Current();
  // After boot services have ended, the protocol can no longer be uninstalled through them.
  if (P != nullptr && !P->BootServicesExited())
    P->BootServices()->UninstallProtocolInterface(S->Handle, &gPerformanceStoreProtocolGuid,
                                                  &S->Interface.Protocol);
}

void PerformanceStore::Seed(const std::vector<Measurement> &Measurements) {
  S->Measurements = Measurements;
}
void PerformanceStore::Recording(bool On) { S->Record = On; }
const std::vector<PerformanceStore::Call> &PerformanceStore::Calls() const { return S->Calls; }

}  // namespace Host
