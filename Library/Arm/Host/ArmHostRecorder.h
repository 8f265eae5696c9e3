// Host implementation of Library/Arm/ArmLib.h: a recording processor.
//
// Every processor operation that the code under test performs is appended to an event list in
// order; device-register writes are kept with address and value; the UART's data-register
// writes form the serial output; and the branch into the operating system records the entry
// point, x0..x3 and the processor state at that moment, then ends the run: it jumps back
// (longjmp) to the innermost RunToHandOff, abandoning the frames of the code under test as a
// kernel that never returns would. Run it around code whose frames hold nothing that needs
// destruction (the loader's own entry, not the platform's StartImage). Register reads return
// the values configured in Machine().
//
// One recorder per process, as there is one host platform per process. Tests call Reset()
// (SetUp) before they use it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ArmHost {

enum class Step {
  MaskInterrupts,
  CleanDataCache,
  InvalidateDataCache,
  DisableDataCache,
  DisableInstructionCache,
  InvalidateInstructionCache,
  DisableMmu,
  MmioWrite,
  Jump,
};

// Name of a step for test messages ("CleanDataCache", ...).
const char *StepName(Step S);

struct Event {
  Step Kind;
  uint64_t Address = 0;  // MmioWrite only
  uint32_t Value = 0;    // MmioWrite only
};

// The simulated processor's configuration and state.
struct MachineState {
  unsigned CurrentEL = 2;
  uint64_t Mpidr = 0x80000000;  // bit 31 reads as one on every core
  uint64_t CntFrq = 24000000;
  uint64_t CntPct = 0;
  // PL011 at this base: reads of the flag register (offset 0x18) report "transmit FIFO full"
  // (bit 5) UartBusyReads times before they report it empty; writes to the data register
  // (offset 0) are the serial output.
  uint64_t UartBase = 0;
  unsigned UartBusyReads = 0;
  // Processor state, changed by the operations.
  bool InterruptsMasked = false;
  bool DataCacheOn = true;
  bool InstructionCacheOn = true;
  bool MmuOn = true;
};

// Register values and processor state at the branch into the operating system.
struct JumpRecord {
  bool Taken = false;
  uint64_t EntryPoint = 0;
  uint64_t X[4] = {0, 0, 0, 0};
  bool InterruptsMasked = false;
  bool DataCacheOn = true;
  bool InstructionCacheOn = true;
  bool MmuOn = true;
};

// Clears events, serial output and jump record and restores the default machine.
void Reset();
MachineState &Machine();
const std::vector<Event> &Events();
// The operations only (MmioWrite events left out), in order.
std::vector<Step> Steps();
// Every register write that is not a UART data-register write, in order.
std::vector<Event> DeviceWrites();
// Bytes written to the UART data register.
const std::string &SerialOutput();
// TRUE when a data-register write was not preceded by a flag read that reported room.
bool SerialOverrun();
const JumpRecord &Jump();

// Runs Body; returns true when the code under test reached ArmJumpToKernel (the run ended
// there; Body's frames were abandoned), false when Body returned normally. Nests.
bool RunToHandOff(const std::function<void()> &Body);

}  // namespace ArmHost
