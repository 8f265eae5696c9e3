// The secondary-core spin-code template, read back by the LLVM disassembler.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Korvane.h"

namespace {

// Turns the spin-code template back into assembly text and compares it with the expected
// instructions. Disassemble writes the bytes to a temporary directory, has llvm-objcopy wrap them
// in an ELF object, and reduces the llvm-objdump listing to one string per instruction. RunCommand
// returns a command's output and ignores its exit status, so a failed tool shows up as an empty or
// different listing.
std::string RunCommand(const std::string &Command) {
  std::string Out;
  FILE *Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Out;
  char Buffer[512];
  while (std::fgets(Buffer, sizeof Buffer, Pipe) != nullptr) Out += Buffer;
  pclose(Pipe);
  return Out;
}

#if defined(KORVANE_TEST_OBJCOPY) && defined(KORVANE_TEST_OBJDUMP)
constexpr bool HaveDisassembler = true;
#else
constexpr bool HaveDisassembler = false;
#define KORVANE_TEST_OBJCOPY "llvm-objcopy"
#define KORVANE_TEST_OBJDUMP "llvm-objdump"
#endif

// "mov x0, #0" for each instruction of the disassembly, in order.
std::vector<std::string> Disassemble(const uint8_t *Code, size_t Size) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char Directory[] = "/tmp/korvane-spin-XXXXXX";
  if (mkdtemp(Directory) == nullptr) return {};
  const std::string Base = std::string(Directory) + "/spin";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // llvm-objcopy reads it.
  std::ofstream(Base + ".bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(Code), std::streamsize(Size));
  // Raw bytes would land in .data, which objdump -d passes over; renaming it to .text with the
  // code flag gets it disassembled.
  RunCommand("timeout 60 " KORVANE_TEST_OBJCOPY
             " -I binary -O elf64-littleaarch64 --rename-section=.data=.text,code " +
             Base + ".bin " + Base + ".o 2>&1");
  std::istringstream Listing(RunCommand("timeout 60 " KORVANE_TEST_OBJDUMP
                                        " -d --no-show-raw-insn --no-leading-addr " +
                                        Base + ".o 2>&1"));
  RunCommand("rm -rf " + std::string(Directory));
  std::vector<std::string> Out;
  bool InCode = false;
  for (std::string Line; std::getline(Listing, Line);) {
    // Headings come before the first symbol label, whose line contains ">:"; instructions are
    // taken from there on.
    if (Line.find(">:") != std::string::npos) {
      InCode = true;
      continue;
    }
    if (!InCode || Line.empty()) continue;
    const size_t First = Line.find_first_not_of(" \t");
    if (First == std::string::npos) continue;
    std::string Text = Line.substr(First);
    for (size_t Tab; (Tab = Text.find('\t')) != std::string::npos;) Text.replace(Tab, 1, " ");
    // Branch targets carry a symbol note, as in "cbz x4, 0x34 <name+0x34>"; cutting at " <" leaves
    // "cbz x4, 0x34".
    const size_t Symbol = Text.find(" <");
    if (Symbol != std::string::npos) Text.erase(Symbol);
    Out.push_back(Text);
  }
  return Out;
}

TEST(SecondaryCoreSpinCode, IsTheParkingLoopInA64MachineCode) {
  if (!HaveDisassembler) GTEST_SKIP() << "llvm-objcopy / llvm-objdump not found at configure time";
  const uint8_t *Code = SecondaryCoreSpinCode();
  // Stops before the literal, whose data bytes would be decoded as instructions: 18 instructions
  // of 4 bytes fill the 72 bytes in front of it.
  const std::vector<std::string> Listing = Disassemble(Code, SecondaryCoreSpinCodeMailboxOffset);
  const std::vector<std::string> Expected = {
      "mov x0, #0",
      "mov x1, #0",
      "mov x2, #0",
      "mov x3, #0",
      "mrs x4, MPIDR_EL1",
      "ubfx x5, x4, #0, #8",
      "ubfx x6, x4, #8, #8",
      "add x5, x5, x6, lsl #2",  // slot = Aff1 * 4 + Aff0
      "ldr x6, 0x48",            // the mailbox-table literal at byte 72
      "add x6, x6, x5, lsl #3",
      "ldr x4, [x6]",  // 0x28: read the slot
      "cbz x4, 0x34",
      "br x4",  // x0..x3 still zero
      "wfe",    // 0x34
      "b 0x28",
      "nop",
      "nop",
      "nop",
  };
  ASSERT_FALSE(Listing.empty()) << "disassembler output missing";
  EXPECT_EQ(Listing, Expected);
  for (size_t I = SecondaryCoreSpinCodeMailboxOffset; I < SecondaryCoreSpinCodeSize; ++I)
    EXPECT_EQ(Code[I], 0) << "the template's literal is blank, byte " << I;
  EXPECT_EQ(SecondaryCoreSpinCodeSize, 80u);
  EXPECT_EQ(SecondaryCoreSpinCodeMailboxOffset % 8, 0u)
      << "the literal is 8-byte aligned in a page-aligned copy";
}

}  // namespace
