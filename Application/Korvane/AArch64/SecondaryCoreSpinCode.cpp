// The secondary-core spin code: 80 bytes of AArch64 machine code that the boot flow copies into
// a reserved page. A secondary core released into the copy clears x0..x3, finds its slot of the
// mailbox table from MPIDR_EL1 (slot = Aff1 * 4 + Aff0), waits with WFE while the slot reads
// zero and then branches to the address in the slot with x0..x3 still zero. The table's
// address is the 64-bit literal in bytes 72..79, which the loader overwrites in the copy.
//
// The instructions are encoded here at compile time (A64 encodings), so the template is the
// same bytes on every build; the host tests disassemble it.
#include "Korvane.h"

namespace {

// ---- A64 encodings ------------------------------------------------------------------------------
constexpr UINT32 X(UINT32 Register) { return Register & 0x1F; }

// MOVZ Xd, #Imm16
constexpr UINT32 Movz(UINT32 Rd, UINT32 Imm16) {
  return 0xD2800000u | ((Imm16 & 0xFFFF) << 5) | X(Rd);
}
// MRS Xt, MPIDR_EL1 (op0 3, op1 0, CRn 0, CRm 0, op2 5)
constexpr UINT32 MrsMpidr(UINT32 Rt) { return 0xD53800A0u | X(Rt); }
// UBFX Xd, Xn, #Lsb, #Width = UBFM Xd, Xn, #Lsb, #(Lsb + Width - 1)
constexpr UINT32 Ubfx(UINT32 Rd, UINT32 Rn, UINT32 Lsb, UINT32 Width) {
  return 0xD3400000u | (Lsb << 16) | ((Lsb + Width - 1) << 10) | (X(Rn) << 5) | X(Rd);
}
// ADD Xd, Xn, Xm, LSL #Shift
constexpr UINT32 AddLsl(UINT32 Rd, UINT32 Rn, UINT32 Rm, UINT32 Shift) {
  return 0x8B000000u | (X(Rm) << 16) | ((Shift & 0x3F) << 10) | (X(Rn) << 5) | X(Rd);
}
// LDR Xt, <literal at PC + Offset>
constexpr UINT32 LdrLiteral(UINT32 Rt, INT32 Offset) {
  return 0x58000000u | (((UINT32)(Offset / 4) & 0x7FFFF) << 5) | X(Rt);
}
// LDR Xt, [Xn]
constexpr UINT32 LdrRegister(UINT32 Rt, UINT32 Rn) { return 0xF9400000u | (X(Rn) << 5) | X(Rt); }
// CBZ Xt, <PC + Offset>
constexpr UINT32 Cbz(UINT32 Rt, INT32 Offset) {
  return 0xB4000000u | (((UINT32)(Offset / 4) & 0x7FFFF) << 5) | X(Rt);
}
// B <PC + Offset>
constexpr UINT32 Branch(INT32 Offset) { return 0x14000000u | ((UINT32)(Offset / 4) & 0x3FFFFFF); }
// BR Xn
constexpr UINT32 Br(UINT32 Rn) { return 0xD61F0000u | (X(Rn) << 5); }
constexpr UINT32 Wfe = 0xD503205Fu;
constexpr UINT32 Nop = 0xD503201Fu;

// ---- The program -------------------------------------------------------------------------------
// Offsets in bytes; the literal pool is the last 8 bytes.
constexpr UINTN LoopOffset = 40;
constexpr UINTN WaitOffset = 52;

constexpr UINT32 Program[] = {
    /*  0 */ Movz(0, 0),
    /*  4 */ Movz(1, 0),
    /*  8 */ Movz(2, 0),
    /* 12 */ Movz(3, 0),
    /* 16 */ MrsMpidr(4),
    /* 20 */ Ubfx(5, 4, 0, 8),                                               // x5 = Aff0
    /* 24 */ Ubfx(6, 4, 8, 8),                                               // x6 = Aff1
    /* 28 */ AddLsl(5, 5, 6, 2),                                             // x5 = Aff1 * 4 + Aff0
    /* 32 */ LdrLiteral(6, (INT32)SecondaryCoreSpinCodeMailboxOffset - 32),  // x6 = MailboxTable
    /* 36 */ AddLsl(6, 6, 5, 3),  // x6 = &MailboxTable[slot]
    /* 40 */ LdrRegister(4, 6),   // loop: x4 = slot
    /* 44 */ Cbz(4, (INT32)WaitOffset - 44),
    /* 48 */ Br(4),
    /* 52 */ Wfe,  // wait:
    /* 56 */ Branch((INT32)LoopOffset - 56),
    /* 60 */ Nop,
    /* 64 */ Nop,
    /* 68 */ Nop,
};
static_assert(sizeof(Program) == SecondaryCoreSpinCodeMailboxOffset);

struct SpinCodeBytes {
  alignas(8) UINT8 Bytes[SecondaryCoreSpinCodeSize];
};

constexpr SpinCodeBytes BuildSpinCode() {
  SpinCodeBytes Code{};
  UINTN Offset = 0;
  for (UINT32 Instruction : Program)
    for (UINTN Byte = 0; Byte < 4; ++Byte)
      Code.Bytes[Offset++] = (UINT8)(Instruction >> (8 * Byte));
  // Bytes 72..79: the mailbox-table literal, zero in the template.
  return Code;
}

constexpr SpinCodeBytes SpinCode = BuildSpinCode();
static_assert(SpinCode.Bytes[16] == 0xA4 && SpinCode.Bytes[19] == 0xD5, "mrs x4, mpidr_el1");

}  // namespace

const UINT8 *SecondaryCoreSpinCode() { return SpinCode.Bytes; }
