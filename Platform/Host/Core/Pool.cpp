// Pool allocation with tracking and fault injection.
//
// Pool comes from the host's malloc, so AddressSanitizer sees overflows and use after free of
// pool buffers; pool addresses are therefore not inside the simulated RAM and pool does not
// appear in the memory map. New pool is filled with 0xAF so that code relying on zeroed
// memory shows it. Each block remembers its size, memory type, owning image and serial.
// Every pool or page allocation attempt that passes the argument checks counts for fault
// injection and changes the map key (as a real pool's page refills would).
#include <cstdlib>
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {

bool ValidAllocationType(EFI_MEMORY_TYPE Type) {
  if (Type == EfiConventionalMemory || Type == EfiPersistentMemory ||
      Type == EfiUnacceptedMemoryType)
    return false;
  return Type < EfiMaxMemoryType || uint32_t(Type) >= 0x70000000u;
}

bool InjectFailure() {
  Platform::State &S = Ctx();
  uint64_t Attempt = ++S.AllocationAttempts;
  bool Fail = (S.FailAt && Attempt == S.FailAt) || (S.FailFrom && Attempt >= S.FailFrom);
  if (Fail) ++S.InjectedFailures;
  return Fail;
}

uint64_t NextSerial() { return Ctx().NextSerial++; }

void MapChanged() { ++Ctx().MapKey; }

EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer) {
  if (!Buffer || !ValidAllocationType(PoolType)) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  Platform::State &S = Ctx();
  if (InjectFailure()) return EFI_OUT_OF_RESOURCES;
  if (Size > S.Options.RamSize || S.PoolBytes + Size > S.Options.RamSize)
    return EFI_OUT_OF_RESOURCES;
  void *Block = std::malloc(Size ? Size : 1);
  if (!Block) return EFI_OUT_OF_RESOURCES;
  std::memset(Block, 0xAF, Size);
  S.Pool.emplace(Block, PoolBlock{Size, PoolType, RunningImage(), NextSerial(), false});
  S.PoolBytes += Size;
  MapChanged();
  *Buffer = Block;
  return EFI_SUCCESS;
}

EFI_STATUS FreePool(void *Buffer) {
  Platform::State &S = Ctx();
  auto It = S.Pool.find(Buffer);
  if (It == S.Pool.end()) {
    char Text[96];
    std::snprintf(Text, sizeof Text, "FreePool(%p): not a pool buffer the firmware handed out",
                  Buffer);
    Diagnose(Text);
    return EFI_INVALID_PARAMETER;
  }
  S.PoolBytes -= It->second.Size;
  S.Pool.erase(It);
  std::free(Buffer);
  MapChanged();
  return EFI_SUCCESS;
}

void ReleaseAllPool() {
  Platform::State &S = Ctx();
  for (auto &[Block, Info] : S.Pool) std::free(Block);
  S.Pool.clear();
  S.PoolBytes = 0;
}

}  // namespace Core
}  // namespace Host
