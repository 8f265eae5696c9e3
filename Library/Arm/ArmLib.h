// Processor operations of AArch64: system registers, cache and MMU maintenance at the current
// exception level, interrupt masking, device-register access and the final branch into an
// operating system.
//
// This header is the seam between the loader and the processor. The AArch64 build implements
// it with the real instructions (Library/Arm/AArch64); the host build implements it with a
// recorder (Library/Arm/Host) that keeps every operation, register write and the register
// values of the final branch so that tests can check the exact hand-off state.
//
// Operations that depend on the exception level read CurrentEL and act on EL1, EL2 or EL3.
#pragma once

#include "Uefi/UefiBaseType.h"

// C linkage: the AArch64 implementation is assembly.
extern "C" {

// Current exception level (1, 2 or 3), from CurrentEL bits 3:2.
UINTN ArmReadCurrentEL();
// MPIDR_EL1 of the running core: Aff0 is bits 7:0, Aff1 bits 15:8, Aff2 bits 23:16.
UINT64 ArmReadMpidr();
// CNTFRQ_EL0: frequency of the architected generic timer in Hz.
UINT64 ArmReadCntFrq();
// CNTPCT_EL0: the generic timer's count (counts up from 0 and wraps at all-ones).
UINT64 ArmReadCntPct();

// Masks IRQ and FIQ (DAIF.I and DAIF.F). They stay masked until the next owner unmasks them.
VOID ArmDisableInterrupts();

// Cleans the data and unified caches by set/way, every level up to the level of coherence,
// every set and way; then DSB and ISB.
VOID ArmCleanDataCacheEntireBySetWay();
// Invalidates the data and unified caches by set/way (same walk); then DSB and ISB.
VOID ArmInvalidateDataCacheEntireBySetWay();
// SCTLR.C = 0 at the current exception level; DSB, ISB.
VOID ArmDisableDataCache();
// SCTLR.I = 0 at the current exception level; DSB, ISB.
VOID ArmDisableInstructionCache();
// IC IALLU; DSB, ISB.
VOID ArmInvalidateInstructionCache();
// SCTLR.M = 0 at the current exception level, then invalidates that level's TLBs; DSB, ISB.
VOID ArmDisableMmu();

// 32-bit device-register access at a physical address (identity-mapped while the MMU is on;
// plain physical once it is off).
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite32(UINTN Address, UINT32 Value);

// Branches with link to EntryPoint with x0..x3 = Argument0..Argument3. If the code entered there
// ever returns, the core waits forever. Interrupts, caches and MMU are left as the caller set
// them.
[[noreturn]] VOID ArmJumpToKernel(UINTN EntryPoint, UINTN Argument0, UINTN Argument1,
                                  UINTN Argument2, UINTN Argument3);

}  // extern "C"
