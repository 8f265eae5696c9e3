// Hand-off to the kernel on AArch64: wake the other cores, leave the boot services, turn caches
// and MMU off at the current exception level, write the timing summary and enter the kernel as
// the AArch64 Linux boot protocol asks (x0 = device tree, x1 = x2 = x3 = 0).
#include "Korvane.h"

#include "Arm/ArmLib.h"
#include "Runtime/Print.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

// GIC distributor: software-generated interrupt register, and the value that sends WakeSgiId to
// every core except the writer (target-list filter 1; the target list itself is ignored).
constexpr UINT64 GicdSgir = 0xF00;
constexpr UINT32 SgiToOthers = (1u << 24) | (0x0Eu << 16) | WakeSgiId;

// PL011: data register, flag register and its "transmit FIFO full" bit.
constexpr UINT64 UartData = 0x00;
constexpr UINT64 UartFlag = 0x18;
constexpr UINT32 UartTransmitFull = 1u << 5;

// The boot phases the summary reports, in this order.
constexpr const CHAR8 *SummaryTokens[] = {"PEI", "DXE", "BDS", nullptr};
// Upper bound of measurements the summary reads from the store.
constexpr UINTN MaxMeasurements = 4096;
constexpr UINTN SummaryLineSize = 100;

VOID UartWrite(const CHAR8 *Text) {
  for (; *Text != 0; ++Text) {
    while ((MmioRead32((UINTN)(TimingUartBase + UartFlag)) & UartTransmitFull) != 0) {
    }
    MmioWrite32((UINTN)(TimingUartBase + UartData), (UINT8)*Text);
  }
}

BOOLEAN IsSummaryToken(const CHAR8 *Token) {
  if (Token == nullptr) return FALSE;
  for (const CHAR8 *const *Listed = SummaryTokens; *Listed != nullptr; ++Listed)
    if (AsciiStrCmp(*Listed, Token) == 0) return TRUE;
  return FALSE;
}

UINT64 ToMilliseconds(UINT64 Ticks, UINT64 Frequency) {
  return Frequency == 0 ? 0 : Ticks * 1000 / Frequency;
}

}  // namespace

VOID CleanDataCacheToMemory() {
  ArmDisableInterrupts();
  ArmCleanDataCacheEntireBySetWay();
}

VOID ExitBootServicesLoop() {
  EFI_PHYSICAL_ADDRESS Map = 0;
  UINTN MapPages = 0;
  UINTN MapSize = 0;
  for (;;) {
    UINTN MapKey = 0;
    UINTN DescriptorSize = 0;
    UINT32 DescriptorVersion = 0;
    EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)(UINTN)Map, &MapKey,
                                          &DescriptorSize, &DescriptorVersion);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      if (MapPages != 0) gBS->FreePages(Map, MapPages);
      MapPages = (UINTN)EFI_SIZE_TO_PAGES(MapSize) + 1;
      if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, MapPages, &Map))) {
        Map = 0;
        MapPages = 0;
        MapSize = 0;
        continue;
      }
      MapSize = EFI_PAGES_TO_SIZE(MapPages);
      Status = gBS->GetMemoryMap(&MapSize, (EFI_MEMORY_DESCRIPTOR *)(UINTN)Map, &MapKey,
                                 &DescriptorSize, &DescriptorVersion);
    }
    if (EFI_ERROR(Status)) continue;
    if (!EFI_ERROR(gBS->ExitBootServices(KorvaneImageHandle(), MapKey))) return;
    if (MapPages != 0) gBS->FreePages(Map, MapPages);
    Map = 0;
    MapPages = 0;
    MapSize = 0;
  }
}

VOID TimingSummary() {
  UINT64 CounterStart = 0;
  UINT64 CounterEnd = 0;
  const UINT64 Frequency = GetPerformanceCounterProperties(&CounterStart, &CounterEnd);
  CHAR8 Line[SummaryLineSize];
  UINT64 Total = 0;
  UINTN Key = 0;
  for (UINTN Count = 0; Count < MaxMeasurements; ++Count) {
    const CHAR8 *Token = nullptr;
    UINT64 Start = 0;
    UINT64 End = 0;
    Key = PerfGetMeasurement(Key, &Token, &Start, &End);
    if (Key == 0) break;
    if (!IsSummaryToken(Token)) continue;
    const UINT64 Duration = CounterStart < CounterEnd ? End - Start : Start - End;
    Total += Duration;
    AsciiSPrint(Line, sizeof(Line), "%6a %6ld ms\n", Token, ToMilliseconds(Duration, Frequency));
    UartWrite(Line);
  }
  AsciiSPrint(Line, sizeof(Line), "Total Time = %ld ms\n\n", ToMilliseconds(Total, Frequency));
  UartWrite(Line);
}

[[noreturn]] VOID HandOffToKernel(EFI_PHYSICAL_ADDRESS KernelImage, EFI_PHYSICAL_ADDRESS FdtBlob) {
  MmioWrite32((UINTN)(InterruptDistributorBase + GicdSgir), SgiToOthers);
  if (PerformanceMeasurement) PerfBindStore();
  ExitBootServicesLoop();
  const UINTN EntryPoint =
      (UINTN)KernelImage +
      (HasLegacyImageMagic((const VOID *)(UINTN)KernelImage) ? LegacyImageHeaderSize : 0);
  CleanDataCacheToMemory();
  ArmDisableDataCache();
  ArmInvalidateDataCacheEntireBySetWay();
  ArmDisableInstructionCache();
  ArmInvalidateInstructionCache();
  ArmDisableMmu();
  if (PerformanceMeasurement) {
    PerfEndMeasurement("BDS");
    TimingSummary();
  }
  ArmJumpToKernel(EntryPoint, (UINTN)FdtBlob, 0, 0, 0);
}
