// The per-process platform, per-input checks and seed writer of the fuzz targets.
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Runtime/UefiLib.h"

namespace Fuzz {
namespace {

// Holds one simulated platform for the whole process, created on first use, and judges each fuzz
// input by the state it leaves behind. InputCheck notes the next allocation serial at the start
// and at the end reports younger allocations, firmware diagnostics and a changed TPL through Fail,
// which aborts. InputReader and InputBuilder are little-endian counterparts for structured inputs,
// and SeedWriter stores generated seeds as files. The libFuzzer hook at the end writes that corpus
// instead of fuzzing when asked.
Host::Platform *gPlatform = nullptr;
EFI_HANDLE gFuzzerImage = nullptr;

// Text beyond 255 characters is cut off by snprintf, so a long owner name cannot overrun the
// buffer.
std::string Describe(const Host::Platform::Allocation &A) {
  char Line[256];
  std::snprintf(Line, sizeof Line, "%s of %llu bytes at 0x%llx (type %d) by '%s', allocation #%llu",
                A.Pages ? "pages" : "pool", (unsigned long long)A.Size,
                (unsigned long long)A.Address, (int)A.Type, Host::Utf16ToUtf8(A.OwnerName).c_str(),
                (unsigned long long)A.Serial);
  return Line;
}

}  // namespace

// The order matters: the image needs the platform, and both the default owner and Rebind need the
// image.
Host::Platform &Platform() {
  if (gPlatform != nullptr) return *gPlatform;
  Host::PlatformOptions Options;
  // 64 × 2^20 bytes, that is 64 MiB.
  Options.RamSize = 64ull << 20;
  gPlatform = Host::Platform::Create(Options);
  if (gPlatform == nullptr) Fail("the host platform could not be created");
  if (gPlatform->LoadImage(nullptr, u"Fuzzer", &gFuzzerImage) != EFI_SUCCESS)
    Fail("the fuzzer's image could not be made");
  gPlatform->SetDefaultOwner(gFuzzerImage);
  Rebind();
  return *gPlatform;
}

// Calls Platform first, because the handle is null until the platform has been created.
EFI_HANDLE FuzzerImage() {
  Platform();
  return gFuzzerImage;
}

// Uses gPlatform directly, so Platform must have run. DevicePathText calls this again after
// starting its driver, to bind the runtime library to the fuzzer's image.
void Rebind() {
  if (RuntimeLibInit(gFuzzerImage, gPlatform->SystemTable()) != EFI_SUCCESS)
    Fail("RuntimeLibInit failed");
}

// Aborting makes libFuzzer treat the finding as a crash and keep the input; the flush comes first
// because abort need not write out buffers.
void Fail(const std::string &Message) {
  std::fprintf(stderr, "FUZZ FINDING: %s\n", Message.c_str());
  std::fflush(stderr);
  std::abort();
}

// ---- InputCheck --------------------------------------------------------------------------------

InputCheck::InputCheck() {
  Host::Platform &P = Platform();
  P.ClearConsoleOutput();
  P.ClearErrorOutput();
  // Long-lived allocations must exist before this point, which is why targets start their driver
  // before constructing the check. With a baseline of 500, block 499 is ignored and block 500
  // counts as held.
  Baseline = P.NextAllocationSerial();
}

InputCheck::~InputCheck() { Finish(); }

std::vector<Host::Platform::Allocation> InputCheck::Held() const {
  std::vector<Host::Platform::Allocation> Out;
  for (const Host::Platform::Allocation &A : Platform().OutstandingAllocations())
    if (A.Serial >= Baseline) Out.push_back(A);
  return Out;
}

void InputCheck::Finish() {
  // Lets a target call Finish early; the destructor's second call then does nothing.
  if (Done) return;
  Done = true;
  Host::Platform &P = Platform();
  std::string Report;
  for (const Host::Platform::Allocation &A : Held()) Report += "\n  leak: " + Describe(A);
  for (const std::string &D : P.Diagnostics()) Report += "\n  firmware diagnostic: " + D;
  if (P.CurrentTpl() != TPL_APPLICATION)
    Report += "\n  the input ended at TPL " + std::to_string(P.CurrentTpl());
  // Every problem is gathered first, so one abort reports them all.
  if (!Report.empty()) Fail("the input left the firmware in a bad state:" + Report);
}

// ---- InputReader -------------------------------------------------------------------------------

uint8_t InputReader::U8() {
  if (Left == 0) return 0;
  --Left;
  return *Cursor++;
}

uint16_t InputReader::U16() {
  // Read in its own statement because the operands of | have no fixed evaluation order. Bytes 34
  // 12 give 0x1234, and a lone 34 gives 0x0034.
  uint16_t Low = U8();
  return uint16_t(Low | (uint16_t(U8()) << 8));
}

uint32_t InputReader::U32() {
  uint32_t Low = U16();
  return Low | (uint32_t(U16()) << 16);
}

std::vector<uint8_t> InputReader::Bytes(size_t Count) {
  // Clamped to what is left, so a length taken from the input cannot run past its end.
  Count = std::min(Count, Left);
  std::vector<uint8_t> Out(Cursor, Cursor + Count);
  Cursor += Count;
  Left -= Count;
  return Out;
}

// A length prefix of one or two bytes, then the data; a prefix of 10 with 3 bytes left returns
// those 3.
std::vector<uint8_t> InputReader::Sized(bool Wide) { return Bytes(Wide ? U16() : U8()); }

std::vector<uint8_t> InputReader::Rest() { return Bytes(Left); }

// ---- InputBuilder ------------------------------------------------------------------------------

InputBuilder &InputBuilder::U8(uint8_t Value) {
  Out.push_back(Value);
  return *this;
}

InputBuilder &InputBuilder::U16(uint16_t Value) { return U8(uint8_t(Value)).U8(uint8_t(Value >> 8)); }

InputBuilder &InputBuilder::U32(uint32_t Value) {
  return U16(uint16_t(Value)).U16(uint16_t(Value >> 16));
}

InputBuilder &InputBuilder::Bytes(std::span<const uint8_t> Value) {
  Out.insert(Out.end(), Value.begin(), Value.end());
  return *this;
}

InputBuilder &InputBuilder::Sized(std::span<const uint8_t> Value, bool Wide) {
  size_t Limit = Wide ? 0xFFFF : 0xFF;
  // Cut to what the prefix can express, so prefix and data agree: 300 bytes with a narrow prefix
  // become 255 bytes after 0xFF.
  Value = Value.first(std::min(Value.size(), Limit));
  if (Wide) {
    U16(uint16_t(Value.size()));
  } else {
    U8(uint8_t(Value.size()));
  }
  return Bytes(Value);
}

// ---- Seeds -------------------------------------------------------------------------------------

void SeedWriter::Add(std::string_view Name, std::span<const uint8_t> Bytes) {
  std::string Path = Dir + "/" + std::string(Name);
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  // Also catches a failed open, since the stream is then already in a failed state.
  if (!File) Fail("cannot write seed " + Path);
  ++Written;
}

void SeedWriter::Add(std::string_view Name, std::u16string_view Text) {
  // Low byte first and no terminator, the form TextFromBytes reads back.
  std::vector<uint8_t> Bytes;
  for (char16_t C : Text) {
    Bytes.push_back(uint8_t(C));
    Bytes.push_back(uint8_t(C >> 8));
  }
  Add(Name, Bytes);
}

std::u16string TextFromBytes(const uint8_t *Data, size_t Size) {
  std::u16string Text;
  // An odd last byte is dropped, and the text ends at the first zero unit, where a C string would:
  // 41 00 00 00 42 00 gives "A".
  for (size_t I = 0; I + 1 < Size; I += 2) {
    char16_t C = char16_t(Data[I] | (Data[I + 1] << 8));
    if (C == 0) break;
    Text.push_back(C);
  }
  return Text;
}

}  // namespace Fuzz

// --make-corpus DIR: write the target's generated seeds into DIR and exit; otherwise libFuzzer
// goes on with the arguments as they are.
extern "C" int LLVMFuzzerInitialize(int *Argc, char ***Argv) {
  // The bound guarantees a following argument, so the option in last place without a directory is
  // ignored.
  for (int I = 1; I + 1 < *Argc; ++I) {
    if (std::strcmp((*Argv)[I], "--make-corpus") != 0) continue;
    std::string Dir = (*Argv)[I + 1];
    std::filesystem::create_directories(Dir);
    Fuzz::SeedWriter Seeds(Dir);
    FuzzMakeSeeds(Seeds);
    std::printf("%zu seeds written to %s\n", Seeds.Count(), Dir.c_str());
    std::fflush(stdout);
    // Ends the process before fuzzing starts and skips exit handlers and stream flushing, hence
    // the explicit flush above.
    std::_Exit(0);
  }
  return 0;
}
