// PERFORMANCE_STORE_PROTOCOL: the platform's store of named time measurements. A boot loader
// starts and ends measurements with counter values it read itself and enumerates what the
// store holds (also those of earlier boot phases) for a timing summary. A platform that keeps
// no measurements publishes no store, or one that records and enumerates nothing.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gPerformanceStoreProtocolGuid = {
    0x47fe0e42, 0x24d2, 0x481d, {0x87, 0x09, 0xda, 0xb6, 0x49, 0xbc, 0x19, 0x15}};

struct PERFORMANCE_STORE_PROTOCOL;

// Starts (or ends) the measurement named Token (ASCII, copied by the store) at counter value
// Counter. EFI_SUCCESS; EFI_NOT_FOUND (EndMeasurement without a started one);
// EFI_OUT_OF_RESOURCES; EFI_UNSUPPORTED (the store records nothing).
typedef EFI_STATUS(EFIAPI *PERFORMANCE_STORE_MEASURE)(PERFORMANCE_STORE_PROTOCOL *This,
                                                      const CHAR8 *Token, UINT64 Counter);
// Enumeration: Key 0 asks for the first measurement. Returns the key of the measurement
// described in *Token (the store's string), *StartValue and *EndValue, or 0 when there is no
// further one (the outputs are then untouched). Pass the returned key to get the next one.
typedef UINTN(EFIAPI *PERFORMANCE_STORE_GET)(PERFORMANCE_STORE_PROTOCOL *This, UINTN Key,
                                             const CHAR8 **Token, UINT64 *StartValue,
                                             UINT64 *EndValue);

struct PERFORMANCE_STORE_PROTOCOL {
  PERFORMANCE_STORE_MEASURE StartMeasurement;
  PERFORMANCE_STORE_MEASURE EndMeasurement;
  PERFORMANCE_STORE_GET GetMeasurement;
};
static_assert(sizeof(PERFORMANCE_STORE_PROTOCOL) == 24 &&
              offsetof(PERFORMANCE_STORE_PROTOCOL, GetMeasurement) == 16);
