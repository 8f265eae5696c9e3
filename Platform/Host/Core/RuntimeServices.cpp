// Runtime services other than variables: GetTime, GetNextHighMonotonicCount, ResetSystem.
//
// GetTime: with the virtual clock the wall clock starts at 2024-01-01 00:00:00 UTC and moves
// with the virtual time (deterministic); with the real clock it is the host's UTC time.
// ResetSystem records the request (Platform::LastResetRequest) and unwinds to the outermost
// StartImage in progress, which returns EFI_ABORTED; called outside any image it records
// the request and returns to its caller. A test then Destroy()s and Create()s the platform.
#include <time.h>

#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

constexpr uint64_t VirtualEpoch = 1704067200;  // 2024-01-01 00:00:00 UTC

}  // namespace

EFI_TIME TimeFromUnixSeconds(uint64_t Seconds, uint32_t Nanoseconds) {
  int64_t Days = int64_t(Seconds / 86400);
  uint64_t Rest = Seconds % 86400;
  // Civil date from a day count (proleptic Gregorian calendar, eras of 400 years).
  Days += 719468;
  int64_t Era = Days / 146097;
  int64_t DayOfEra = Days - Era * 146097;
  int64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  int64_t MonthIndex = (5 * DayOfYear + 2) / 153;
  int64_t Day = DayOfYear - (153 * MonthIndex + 2) / 5 + 1;
  int64_t Month = MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9;
  int64_t Year = YearOfEra + Era * 400 + (Month <= 2 ? 1 : 0);
  EFI_TIME T{};
  T.Year = UINT16(Year);
  T.Month = UINT8(Month);
  T.Day = UINT8(Day);
  T.Hour = UINT8(Rest / 3600);
  T.Minute = UINT8((Rest / 60) % 60);
  T.Second = UINT8(Rest % 60);
  T.Nanosecond = Nanoseconds;
  T.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  T.Daylight = 0;
  return T;
}

EFI_STATUS GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (!Time) return EFI_INVALID_PARAMETER;
  if (Ctx().Options.RealClock) {
    timespec Ts{};
    clock_gettime(CLOCK_REALTIME, &Ts);
    *Time = TimeFromUnixSeconds(uint64_t(Ts.tv_sec), uint32_t(Ts.tv_nsec));
  } else {
    uint64_t Ticks = Now();
    *Time = TimeFromUnixSeconds(VirtualEpoch + Ticks / 10000000, uint32_t(Ticks % 10000000) * 100);
  }
  if (Capabilities) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS GetNextHighMonotonicCount(uint32_t *HighCount) {
  if (!HighCount) return EFI_INVALID_PARAMETER;
  *HighCount = ++Ctx().HighMonotonicCount;
  return EFI_SUCCESS;
}

void ResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                 void *ResetData) {
  ResetRequest &R = Ctx().Reset;
  R.Requested = true;
  R.Type = ResetType;
  R.Status = ResetStatus;
  R.Data.clear();
  if (ResetData && DataSize) {
    const uint8_t *Bytes = static_cast<const uint8_t *>(ResetData);
    R.Data.assign(Bytes, Bytes + DataSize);
  }
  UnwindForReset();
}

}  // namespace Core
}  // namespace Host
