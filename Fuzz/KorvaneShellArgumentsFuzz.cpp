// Korvane's Shell front end (ShellFrontEnd) on arbitrary argument lists: the input after its
// first byte is UTF-16LE text whose NUL code units separate the arguments that follow the
// program name (up to 32 of them), installed as the image's EFI_SHELL_PARAMETERS_PROTOCOL.
// Bit 1 of the first byte makes an allocation fail (the next byte picks which).
//
// Checked beyond memory safety and leaks: one of the documented statuses; on success a kernel
// path is stored, on failure nothing.
#include <vector>

#include "KorvaneFuzzSupport.h"

namespace {

struct ShellWorld {
  Host::ShellStandIn Shell;
  EFI_HANDLE Image = nullptr;
};

ShellWorld &World() {
  static ShellWorld *W = [] {
    Fuzz::KorvaneServices();
    auto *Out = new ShellWorld;
    if (Fuzz::Platform().LoadImage(nullptr, u"Korvane", &Out->Image, nullptr, 0, EfiLoaderCode) != EFI_SUCCESS)
      Fuzz::Fail("LoadImage");
    return Out;
  }();
  return *W;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  ShellWorld &W = World();
  Host::Platform &P = Fuzz::Platform();
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  const uint8_t Mode = In.U8();
  const uint8_t Fail = (Mode & 0x02) != 0 ? In.U8() : 0;
  const std::vector<uint8_t> Rest = In.Rest();

  std::vector<std::u16string> Argv = {u"Korvane"};
  std::u16string Current;
  for (size_t I = 0; I + 1 < Rest.size() && Argv.size() <= 32; I += 2) {
    const char16_t C = char16_t(Rest[I] | (Rest[I + 1] << 8));
    if (C != 0) {
      Current.push_back(C);
      continue;
    }
    Argv.push_back(Current);
    Current.clear();
  }
  if (!Current.empty() && Argv.size() <= 32) Argv.push_back(Current);

  FUZZ_CHECK(W.Shell.InstallParameters(W.Image, Argv) == EFI_SUCCESS, "InstallParameters");
  KorvaneBindImage(W.Image);
  BootArguments Arguments;
  if (Fail != 0) P.FailAllocation(Fail % 8 + 1);
  const EFI_STATUS Status = ShellFrontEnd(&Arguments);
  P.ClearAllocationFaults();
  Fuzz::CheckFrontEndResult("ShellFrontEnd", Status, Arguments, false);
  KorvaneBindImage(nullptr);
  W.Shell.RemoveParameters();
  return 0;
}

// Seeds: the Shell command lines the loader documents, arguments separated by NULs.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  static const std::vector<std::u16string> Lines[] = {
      {u"fs0:Image", u"-d", u"fs0:fdt.dtb", u"-F", u"fs0:ramdisk.img", u"-c", u"\"console=ttyAMA0 rw\""},
      {u"fs0:\\EFI\\Image"},
      {u"-?"},
      {u"Image", u"-a", u"2272"},
      {u"Image", u"-A", u"12", u"-d", u"fdt.dtb"},
      {u"Image", u"-b", u"-c", u"quiet"},
      {u"Image", u"Extra"},
      {u"Image", u"-z"},
  };
  unsigned Index = 0;
  for (const auto &Line : Lines) {
    std::vector<uint8_t> Bytes = {0x00};
    for (size_t A = 0; A < Line.size(); ++A) {
      if (A != 0) Bytes.insert(Bytes.end(), {0, 0});
      for (char16_t C : Line[A]) Bytes.insert(Bytes.end(), {uint8_t(C), uint8_t(C >> 8)});
    }
    Seeds.Add("shell-" + std::to_string(Index++), Bytes);
  }
}
