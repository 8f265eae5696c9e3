// Performance measurement: the platform's measurement store (PERFORMANCE_STORE_PROTOCOL, when
// the firmware has one) and the architected generic timer as the counter.
#include "Korvane.h"

#include "Arm/ArmLib.h"
#include "Protocol/PerformanceStore.h"
#include "Runtime/UefiLib.h"

namespace {

// The store found by the last PerfBindStore; it is used again after the boot services are
// gone, when it can no longer be looked up.
PERFORMANCE_STORE_PROTOCOL *mStore;

}  // namespace

VOID PerfBindStore() {
  if (EFI_ERROR(gBS->LocateProtocol(&gPerformanceStoreProtocolGuid, nullptr, (VOID **)&mStore)))
    mStore = nullptr;
}

VOID PerfStartMeasurement(const CHAR8 *Token) {
  PerfBindStore();
  if (mStore != nullptr) mStore->StartMeasurement(mStore, Token, ArmReadCntPct());
}

VOID PerfEndMeasurement(const CHAR8 *Token) {
  if (mStore != nullptr) mStore->EndMeasurement(mStore, Token, ArmReadCntPct());
}

UINTN PerfGetMeasurement(UINTN Key, const CHAR8 **Token, UINT64 *StartValue, UINT64 *EndValue) {
  if (mStore == nullptr) return 0;
  return mStore->GetMeasurement(mStore, Key, Token, StartValue, EndValue);
}

UINT64 GetPerformanceCounterProperties(UINT64 *StartValue, UINT64 *EndValue) {
  *StartValue = 0;
  *EndValue = MAX_UINT64;
  return ArmReadCntFrq();
}
