// What every fuzz target shares: the host platform of the process, the checks run after each
// input, a reader over the input bytes and the writer of generated seeds. Host C++.
//
// A target defines LLVMFuzzerTestOneInput and FuzzMakeSeeds. The platform is created once per
// process (Fuzz::Platform()) and reused: each input runs inside a Fuzz::InputCheck, which
// fails the run (abort, so libFuzzer saves the input) when the input left an allocation held,
// a firmware diagnostic, or the TPL raised.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
//     Fuzz::InputCheck Check;
//     ... drive the code ...
//     return 0;
//   }
//   void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) { Seeds.Add("name", Bytes); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HostPlatform.h"

namespace Fuzz {

// The platform of this process, created on first use (64 MiB of RAM, virtual clock) with an
// image u"Fuzzer" that owns what the target allocates and the runtime library bound to it.
// Never destroyed: the process ends with it.
Host::Platform &Platform();
EFI_HANDLE FuzzerImage();
// Binds the runtime library to the fuzzer's image again (loading a driver rebinds it).
void Rebind();

// Reports a finding (the message, prefixed "FUZZ FINDING: ") and aborts.
[[noreturn]] void Fail(const std::string &Message);
#define FUZZ_CHECK(Condition, Message)                                                   \
  do {                                                                                   \
    if (!(Condition)) ::Fuzz::Fail(std::string(#Condition) + ": " + std::string(Message)); \
  } while (0)

// One input's checks. Construction marks the allocation serial and clears the console;
// Finish() (or the destructor) fails the run for any allocation made since then that is still
// held (Keep() excepted), any firmware diagnostic, or a TPL above TPL_APPLICATION.
class InputCheck {
 public:
  InputCheck();
  ~InputCheck();
  InputCheck(const InputCheck &) = delete;
  InputCheck &operator=(const InputCheck &) = delete;
  void Finish();
  // Allocations made since construction that are still held.
  std::vector<Host::Platform::Allocation> Held() const;

 private:
  uint64_t Baseline = 0;
  bool Done = false;
};

// Reads the input from the front: fixed-size values, byte runs and what is left. Reading past
// the end yields zeros / shorter runs, never fails.
class InputReader {
 public:
  InputReader(const uint8_t *Data, size_t Size) : Cursor(Data), Left(Size) {}
  bool Empty() const { return Left == 0; }
  size_t Remaining() const { return Left; }
  uint8_t U8();
  uint16_t U16();  // little-endian
  uint32_t U32();
  bool Bool() { return (U8() & 1) != 0; }
  // Up to Count bytes.
  std::vector<uint8_t> Bytes(size_t Count);
  // A run whose length is the next byte (0..255), or the next 16-bit value when Wide.
  std::vector<uint8_t> Sized(bool Wide = false);
  std::vector<uint8_t> Rest();

 private:
  const uint8_t *Cursor;
  size_t Left;
};

// Writes generated seeds into the directory given to --make-corpus.
class SeedWriter {
 public:
  explicit SeedWriter(std::string Directory) : Dir(std::move(Directory)) {}
  void Add(std::string_view Name, std::span<const uint8_t> Bytes);
  void Add(std::string_view Name, std::u16string_view Text);  // UTF-16LE code units, no NUL
  size_t Count() const { return Written; }

 private:
  std::string Dir;
  size_t Written = 0;
};

// Builds inputs for InputReader-driven targets: the inverse of the reads above.
class InputBuilder {
 public:
  InputBuilder &U8(uint8_t Value);
  InputBuilder &U16(uint16_t Value);
  InputBuilder &U32(uint32_t Value);
  InputBuilder &Bytes(std::span<const uint8_t> Value);
  InputBuilder &Sized(std::span<const uint8_t> Value, bool Wide = false);
  const std::vector<uint8_t> &Data() const { return Out; }

 private:
  std::vector<uint8_t> Out;
};

// UTF-16 text from input bytes (little-endian code units, an odd last byte dropped), cut at
// the first NUL.
std::u16string TextFromBytes(const uint8_t *Data, size_t Size);

}  // namespace Fuzz

// Defined by each target: writes its generated seeds (may write none).
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds);
