// AArch64 implementation of Library/Arm/ArmLib.h: system registers, set/way cache maintenance,
// SCTLR and TLB operations at the current exception level, device-register access and the
// branch into the operating system. Every routine follows AAPCS64 and uses only x0-x17.

  .text

// Defines a global function symbol in its own section (the image link drops unused ones).
.macro FUNCTION name
  .section .text.\name, "ax", %progbits
  .global \name
  .type \name, %function
  .balign 4
\name:
.endm

// Branches to \el1, \el2 or \el3 by the exception level in CurrentEL (clobbers x9).
.macro DISPATCH_EL el1, el2, el3
  mrs x9, CurrentEL
  cmp x9, #0x4
  b.eq \el1
  cmp x9, #0x8
  b.eq \el2
  b \el3
.endm

// Clears the SCTLR bits in \mask at the current exception level, then DSB, ISB.
.macro SCTLR_CLEAR mask
  DISPATCH_EL 1f, 2f, 3f
1:
  mrs x0, sctlr_el1
  bic x0, x0, #\mask
  msr sctlr_el1, x0
  b 4f
2:
  mrs x0, sctlr_el2
  bic x0, x0, #\mask
  msr sctlr_el2, x0
  b 4f
3:
  mrs x0, sctlr_el3
  bic x0, x0, #\mask
  msr sctlr_el3, x0
4:
  dsb sy
  isb
.endm

FUNCTION ArmReadCurrentEL
  mrs x0, CurrentEL
  ubfx x0, x0, #2, #2
  ret

FUNCTION ArmReadMpidr
  mrs x0, mpidr_el1
  ret

FUNCTION ArmReadCntFrq
  mrs x0, cntfrq_el0
  ret

FUNCTION ArmReadCntPct
  isb
  mrs x0, cntpct_el0
  ret

// DAIFSet bit 1 masks IRQ, bit 0 masks FIQ.
FUNCTION ArmDisableInterrupts
  msr daifset, #3
  ret

FUNCTION ArmCleanDataCacheEntireBySetWay
  mov x8, #0
  b SetWayWalk

FUNCTION ArmInvalidateDataCacheEntireBySetWay
  mov x8, #1
  b SetWayWalk

// Walks every data or unified cache level below the level of coherence (CLIDR_EL1.LoC), every
// set and way, with DC CSW (x8 = 0) or DC ISW (x8 = 1). CCSIDR_EL1 has two layouts: with
// FEAT_CCIDX (ID_AA64MMFR2_EL1.CCIDX != 0) associativity is bits 23:3 and the set count bits
// 55:32, otherwise bits 12:3 and 27:13.
  .section .text.SetWayWalk, "ax", %progbits
  .balign 4
SetWayWalk:
  dsb sy
  mrs x0, clidr_el1
  ubfx x3, x0, #24, #3            // x3 = LoC
  cbz x3, 9f
  mrs x12, id_aa64mmfr2_el1
  ubfx x12, x12, #20, #4          // x12 = CCIDX
  mov x10, #0                     // x10 = level << 1 (the CSSELR / set-way level field)
1:
  add x2, x10, x10, lsr #1        // x2 = 3 * level
  lsr x1, x0, x2
  and x1, x1, #7                  // cache type of this level
  cmp x1, #2
  b.lt 7f                         // no cache, or instruction cache only
  msr csselr_el1, x10
  isb
  mrs x1, ccsidr_el1
  and x2, x1, #7
  add x2, x2, #4                  // x2 = log2(line size in bytes)
  cbnz x12, 2f
  ubfx x4, x1, #3, #10            // x4 = ways - 1
  ubfx x7, x1, #13, #15           // x7 = sets - 1
  b 3f
2:
  ubfx x4, x1, #3, #21
  ubfx x7, x1, #32, #24
3:
  clz w5, w4                      // x5 = way field position (32 - log2(ways))
4:
  mov x9, x4
5:
  lsl x6, x9, x5
  orr x11, x10, x6
  lsl x6, x7, x2
  orr x11, x11, x6
  cbz x8, 6f
  dc isw, x11
  b 61f
6:
  dc csw, x11
61:
  subs x9, x9, #1
  b.ge 5b
  subs x7, x7, #1
  b.ge 4b
7:
  add x10, x10, #2
  cmp x3, x10, lsr #1
  b.gt 1b
9:
  msr csselr_el1, xzr
  dsb sy
  isb
  ret

FUNCTION ArmDisableDataCache
  SCTLR_CLEAR (1 << 2)
  ret

FUNCTION ArmDisableInstructionCache
  SCTLR_CLEAR (1 << 12)
  ret

FUNCTION ArmInvalidateInstructionCache
  ic iallu
  dsb sy
  isb
  ret

// SCTLR.M = 0, then the TLBs of the same level: VMALLE1 at EL1, ALLE2 at EL2, ALLE3 at EL3.
FUNCTION ArmDisableMmu
  DISPATCH_EL 1f, 2f, 3f
1:
  mrs x0, sctlr_el1
  bic x0, x0, #1
  msr sctlr_el1, x0
  isb
  tlbi vmalle1
  b 4f
2:
  mrs x0, sctlr_el2
  bic x0, x0, #1
  msr sctlr_el2, x0
  isb
  tlbi alle2
  b 4f
3:
  mrs x0, sctlr_el3
  bic x0, x0, #1
  msr sctlr_el3, x0
  isb
  tlbi alle3
4:
  dsb sy
  isb
  ret

FUNCTION MmioRead32
  ldr w0, [x0]
  dsb ld
  ret

// The barrier first, so that memory written before (release mailboxes, the device tree) is
// observable before the device acts on the write.
FUNCTION MmioWrite32
  dsb sy
  str w1, [x0]
  ret

// x0 = entry point, x1..x4 = the four arguments.
FUNCTION ArmJumpToKernel
  mov x16, x0
  mov x0, x1
  mov x1, x2
  mov x2, x3
  mov x3, x4
  blr x16
1:
  wfe
  b 1b
