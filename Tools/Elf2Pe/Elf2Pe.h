// Conversion of a linked AArch64 PIE ELF (laid out by cmake/EfiImage.ld) into a PE32+ UEFI image
// that the firmware can place at any address: every loadable segment becomes a PE section at the
// same RVA, and every R_AARCH64_RELATIVE relocation becomes an IMAGE_REL_BASED_DIR64 entry of the
// .reloc section (data directory 5).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Elf2Pe {

inline constexpr uint16_t SubsystemEfiApplication = 10;
inline constexpr uint16_t SubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t SubsystemEfiRuntimeDriver = 12;
inline constexpr uint32_t SectionAlignment = 0x1000;
inline constexpr uint32_t FileAlignment = 0x200;

struct ConvertOptions {
  uint16_t Subsystem = SubsystemEfiApplication;  // 10, 11 or 12
  std::string EntrySymbol;  // when set, the ELF entry must be this symbol's address
};

struct ConvertResult {
  std::vector<uint8_t> Image;   // the PE32+ file
  size_t BaseRelocations = 0;   // DIR64 entries written
};

// Converts Elf (borrowed for the call only). Returns the PE file, or nullopt with a one-line
// reason in Error when the ELF cannot be read, needs a dynamic relocation other than
// R_AARCH64_RELATIVE, leaves a symbol undefined, needs a shared library, or does not fit the
// layout (segments 4 KiB aligned, above the header page, entry inside an executable segment,
// relocated words inside a segment's file data).
std::optional<ConvertResult> ConvertElfToPe(std::span<const uint8_t> Elf,
                                            const ConvertOptions &Options, std::string &Error);

}  // namespace Elf2Pe
