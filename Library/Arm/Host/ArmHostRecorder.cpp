// The recording processor of the host build (see ArmHostRecorder.h).
#include "Arm/Host/ArmHostRecorder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "Arm/ArmLib.h"

namespace ArmHost {
namespace {

constexpr uint64_t UartFlagRegister = 0x18;
constexpr uint32_t UartTransmitFull = 1u << 5;

// Holds everything the recorder knows in one object, so that Reset can clear it all with a single
// assignment.
struct Recorder {
  MachineState Machine;
  std::vector<Event> Events;
  std::string Serial;
  // Set by a data-register write and by a flag read that saw a full FIFO: the next write must
  // be preceded by a flag read that saw room.
  bool MustPollFlag = false;
  bool Overrun = false;
  JumpRecord Jump;
  // Where ArmJumpToKernel ends the run: the innermost RunToHandOff in progress.
  std::jmp_buf *HandOff = nullptr;
};

// The local static is constructed on first use. Reset assigns into this same object, so references
// returned by Machine() or Events() stay valid across a Reset, although their contents change.
Recorder &State() {
  static Recorder R;
  return R;
}

void Record(Step Kind, uint64_t Address = 0, uint32_t Value = 0) {
  State().Events.push_back(Event{Kind, Address, Value});
}

// A UartBase of 0 means no UART is configured: a write to address 0 then counts as an ordinary
// device write and adds nothing to the serial output.
bool IsUartData(uint64_t Address) {
  const MachineState &M = State().Machine;
  return M.UartBase != 0 && Address == M.UartBase;
}

bool IsUartFlag(uint64_t Address) {
  const MachineState &M = State().Machine;
  return M.UartBase != 0 && Address == M.UartBase + UartFlagRegister;
}

}  // namespace

const char *StepName(Step S) {
  switch (S) {
    case Step::MaskInterrupts: return "MaskInterrupts";
    case Step::CleanDataCache: return "CleanDataCache";
    case Step::InvalidateDataCache: return "InvalidateDataCache";
    case Step::DisableDataCache: return "DisableDataCache";
    case Step::DisableInstructionCache: return "DisableInstructionCache";
    case Step::InvalidateInstructionCache: return "InvalidateInstructionCache";
    case Step::DisableMmu: return "DisableMmu";
    case Step::MmioWrite: return "MmioWrite";
    case Step::Jump: return "Jump";
  }
  // Reached only for a value outside the enumeration; without a default label, compilers can warn
  // when a new Step has no case.
  return "?";
}

void Reset() {
  // The jump target must survive the clearing, or a Reset called inside a RunToHandOff body would
  // leave ArmJumpToKernel with nowhere to return to.
  std::jmp_buf *HandOff = State().HandOff;
  State() = Recorder{};
  State().HandOff = HandOff;
}
MachineState &Machine() { return State().Machine; }
const std::vector<Event> &Events() { return State().Events; }

std::vector<Step> Steps() {
  std::vector<Step> Out;
  for (const Event &E : State().Events)
    if (E.Kind != Step::MmioWrite) Out.push_back(E.Kind);
  return Out;
}

// Filters with the UartBase in force now, not the one at the time of each write, so changing
// UartBase after a run changes which writes are left out.
std::vector<Event> DeviceWrites() {
  std::vector<Event> Out;
  for (const Event &E : State().Events)
    if (E.Kind == Step::MmioWrite && !IsUartData(E.Address)) Out.push_back(E);
  return Out;
}

const std::string &SerialOutput() { return State().Serial; }
bool SerialOverrun() { return State().Overrun; }
const JumpRecord &Jump() { return State().Jump; }

bool RunToHandOff(const std::function<void()> &Body) {
  std::jmp_buf Jump;
  // Not modified after setjmp, so its value is still defined when longjmp returns here.
  std::jmp_buf *const Outer = State().HandOff;
  State().HandOff = &Jump;
  // Returns 0 when the target is set up and 1 when ArmJumpToKernel jumps back; both paths restore
  // the outer target, which is what makes nesting work.
  if (setjmp(Jump) != 0) {
    State().HandOff = Outer;
    return true;
  }
  Body();
  State().HandOff = Outer;
  return false;
}

}  // namespace ArmHost

using ArmHost::Step;

extern "C" {

UINTN ArmReadCurrentEL() { return ArmHost::Machine().CurrentEL; }
UINT64 ArmReadMpidr() { return ArmHost::Machine().Mpidr; }
UINT64 ArmReadCntFrq() { return ArmHost::Machine().CntFrq; }
// The count does not advance by itself; code that waits for it to change would loop forever.
UINT64 ArmReadCntPct() { return ArmHost::Machine().CntPct; }

VOID ArmDisableInterrupts() {
  ArmHost::Record(Step::MaskInterrupts);
  ArmHost::Machine().InterruptsMasked = true;
}

// The maintenance operations leave only an event; no field of MachineState changes.
VOID ArmCleanDataCacheEntireBySetWay() { ArmHost::Record(Step::CleanDataCache); }
VOID ArmInvalidateDataCacheEntireBySetWay() { ArmHost::Record(Step::InvalidateDataCache); }

VOID ArmDisableDataCache() {
  ArmHost::Record(Step::DisableDataCache);
  ArmHost::Machine().DataCacheOn = false;
}

VOID ArmDisableInstructionCache() {
  ArmHost::Record(Step::DisableInstructionCache);
  ArmHost::Machine().InstructionCacheOn = false;
}

VOID ArmInvalidateInstructionCache() { ArmHost::Record(Step::InvalidateInstructionCache); }

VOID ArmDisableMmu() {
  ArmHost::Record(Step::DisableMmu);
  ArmHost::Machine().MmuOn = false;
}

// Reads add no event. With UartBusyReads = 2, two flag reads return 0x20 and the third returns 0,
// which permits one data write. Any other address reads as 0.
UINT32 MmioRead32(UINTN Address) {
  ArmHost::Recorder &R = ArmHost::State();
  if (ArmHost::IsUartFlag(Address)) {
    R.MustPollFlag = R.Machine.UartBusyReads > 0;
    if (R.MustPollFlag) {
      --R.Machine.UartBusyReads;
      return ArmHost::UartTransmitFull;
    }
  }
  return 0;
}

VOID MmioWrite32(UINTN Address, UINT32 Value) {
  ArmHost::Recorder &R = ArmHost::State();
  ArmHost::Record(Step::MmioWrite, Address, Value);
  if (ArmHost::IsUartData(Address)) {
    // Stays set until Reset, and the byte is still added to the serial output.
    if (R.MustPollFlag) R.Overrun = true;
    // One poll covers one byte, so the next write needs a flag read of its own.
    R.MustPollFlag = true;
    R.Serial.push_back(static_cast<char>(Value & 0xFF));
  }
}

[[noreturn]] VOID ArmJumpToKernel(UINTN EntryPoint, UINTN Argument0, UINTN Argument1,
                                  UINTN Argument2, UINTN Argument3) {
  ArmHost::Recorder &R = ArmHost::State();
  ArmHost::Record(Step::Jump);
  R.Jump.Taken = true;
  R.Jump.EntryPoint = EntryPoint;
  R.Jump.X[0] = Argument0;
  R.Jump.X[1] = Argument1;
  R.Jump.X[2] = Argument2;
  R.Jump.X[3] = Argument3;
  // Copied at the branch, so later changes to Machine() do not alter the jump record.
  R.Jump.InterruptsMasked = R.Machine.InterruptsMasked;
  R.Jump.DataCacheOn = R.Machine.DataCacheOn;
  R.Jump.InstructionCacheOn = R.Machine.InstructionCacheOn;
  R.Jump.MmuOn = R.Machine.MmuOn;
  // This function must not return, so without a target the only way to end is to abort.
  if (R.HandOff == nullptr) {
    std::fprintf(stderr, "ArmJumpToKernel outside ArmHost::RunToHandOff: the run cannot end\n");
    std::abort();
  }
  std::longjmp(*R.HandOff, 1);
}

}  // extern "C"
