// elf2pe: turns a linked AArch64 PIE ELF into a relocatable PE32+ UEFI image.
//   elf2pe --subsystem <10|11|12> [--entry SYMBOL] INPUT.elf OUTPUT.efi
// Exits 0 on success; on any refusal prints one line naming the input and the reason, writes no
// output file and exits 1 (2 for a usage error).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "Elf2Pe.h"

namespace {

int Usage() {
  std::cerr << "usage: elf2pe --subsystem <10|11|12> [--entry SYMBOL] INPUT.elf OUTPUT.efi\n";
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  Elf2Pe::ConvertOptions Options;
  bool HaveSubsystem = false;
  std::string Input, Output;
  for (int I = 1; I < argc; ++I) {
    std::string_view Arg = argv[I];
    if (Arg == "--subsystem" && I + 1 < argc) {
      std::string Value = argv[++I];
      if (Value != "10" && Value != "11" && Value != "12") return Usage();
      Options.Subsystem = static_cast<uint16_t>(std::stoi(Value));
      HaveSubsystem = true;
    } else if (Arg == "--entry" && I + 1 < argc) {
      Options.EntrySymbol = argv[++I];
    } else if (Input.empty()) {
      Input = Arg;
    } else if (Output.empty()) {
      Output = Arg;
    } else {
      return Usage();
    }
  }
  if (!HaveSubsystem || Input.empty() || Output.empty()) return Usage();

  std::ifstream In(Input, std::ios::binary);
  if (!In) {
    std::cerr << "elf2pe: " << Input << ": cannot open\n";
    return 1;
  }
  std::vector<uint8_t> Elf((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  std::string Error;
  std::optional<Elf2Pe::ConvertResult> Result = Elf2Pe::ConvertElfToPe(Elf, Options, Error);
  if (!Result) {
    std::cerr << "elf2pe: " << Input << ": " << Error << "\n";
    return 1;
  }
  std::ofstream Out(Output, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Result->Image.data()),
            static_cast<std::streamsize>(Result->Image.size()));
  Out.close();
  if (!Out) {
    std::cerr << "elf2pe: " << Output << ": write failed\n";
    std::remove(Output.c_str());
    return 1;
  }
  return 0;
}
