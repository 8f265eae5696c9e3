// Korvane's boot-manager front end (LoadOptionFrontEnd) on arbitrary load options: the input
// after its first byte is the image's load-option data exactly as given (UTF-16LE code units,
// with or without a NUL, possibly of odd length): the platform keeps it in an exact-size buffer,
// so a read beyond LoadOptionsSize is caught. Bit 1 of the first byte makes an allocation fail
// (the next byte picks which).
//
// Checked beyond memory safety and leaks: one of the documented statuses; on success a kernel
// path is stored, on failure nothing.
#include <vector>

#include "KorvaneFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::KorvaneServices();
  Host::Platform &P = Fuzz::Platform();
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  const uint8_t Mode = In.U8();
  const uint8_t Fail = (Mode & 0x02) != 0 ? In.U8() : 0;
  const std::vector<uint8_t> Options = In.Rest();

  EFI_HANDLE Image = nullptr;
  FUZZ_CHECK(P.LoadImage(nullptr, u"Korvane", &Image, Options.data(), uint32_t(Options.size()), EfiLoaderCode) ==
                 EFI_SUCCESS,
             "LoadImage");
  KorvaneBindImage(Image);
  BootArguments Arguments;
  if (Fail != 0) P.FailAllocation(Fail % 8 + 1);
  const EFI_STATUS Status = LoadOptionFrontEnd(&Arguments);
  P.ClearAllocationFaults();
  Fuzz::CheckFrontEndResult("LoadOptionFrontEnd", Status, Arguments, true);
  KorvaneBindImage(nullptr);
  FUZZ_CHECK(P.UnloadImage(Image) == EFI_SUCCESS, "UnloadImage");
  return 0;
}

// Seeds: the boot-manager command lines the loader documents.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  static const char16_t *const Lines[] = {
      u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)/\\Image",
      u"MemoryMapped(0xb,0x40000000,0x40ffffff) -f initrd.img -d fdt.dtb -c \"console=ttyAMA0 rw\"",
      u"  Image   -c console=ttyAMA0^ earlycon -f initrd.img",
      u"Image -a 2272",
      u"Image -a 12 -d fdt.dtb",
      u"-f initrd Image",
      u"Image -x value",
      u"Image -c",
      u"\"\\EFI\\with space\\Image\" -c \"a ^\"quoted^\" word\"",
  };
  unsigned Index = 0;
  for (const char16_t *Line : Lines) {
    std::u16string Text(Line);
    std::vector<uint8_t> Bytes = {0x00};
    for (char16_t C : Text) Bytes.insert(Bytes.end(), {uint8_t(C), uint8_t(C >> 8)});
    Bytes.insert(Bytes.end(), {0, 0});  // as the boot manager stores them
    Seeds.Add("option-" + std::to_string(Index++), Bytes);
  }
}
