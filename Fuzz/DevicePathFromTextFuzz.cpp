// EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL of the device-path text driver on arbitrary UTF-16 text
// (the input's bytes as little-endian code units).
//
// Checked beyond memory safety and leaks: a path the driver returns is a valid device path
// that prints in both forms; its printed text parses again and prints the same (the printed
// form is canonical); a node the node conversion returns is at least a header long and prints.
#include "DevicePathFuzzSupport.h"
#include "Runtime/DevicePath.h"

namespace {

std::string Show(std::u16string_view Text) { return Host::Utf16ToUtf8(Text); }

void CheckPath(const Fuzz::DevicePathProtocols &P, const std::u16string &Text) {
  EFI_DEVICE_PATH_PROTOCOL *Path = P.FromText->ConvertTextToDevicePath(Text.c_str());
  if (Path == nullptr) return;
  FUZZ_CHECK(IsDevicePathValid(Path, 1u << 20), "from text: " + Show(Text));

  bool Null = false;
  std::u16string Printed = Fuzz::TakeText(P.ToText->ConvertDevicePathToText(Path, FALSE, FALSE), &Null);
  FUZZ_CHECK(!Null, "a parsed path does not print: " + Show(Text));
  Fuzz::TakeText(P.ToText->ConvertDevicePathToText(Path, TRUE, TRUE), &Null);
  FUZZ_CHECK(!Null, "a parsed path has no display form: " + Show(Text));
  FreePool(Path);

  EFI_DEVICE_PATH_PROTOCOL *Again = P.FromText->ConvertTextToDevicePath(Printed.c_str());
  FUZZ_CHECK(Again != nullptr, "printed text does not parse: " + Show(Text) + " printed as " + Show(Printed));
  std::u16string Reprinted = Fuzz::TakeText(P.ToText->ConvertDevicePathToText(Again, FALSE, FALSE));
  FreePool(Again);
  FUZZ_CHECK(Reprinted == Printed, "printed form is not canonical: " + Show(Text) + " printed as " +
                                       Show(Printed) + " then as " + Show(Reprinted));
}

void CheckNode(const Fuzz::DevicePathProtocols &P, const std::u16string &Text) {
  EFI_DEVICE_PATH_PROTOCOL *Node = P.FromText->ConvertTextToDeviceNode(Text.c_str());
  if (Node == nullptr) return;
  FUZZ_CHECK(DevicePathNodeLength(Node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL), Show(Text));
  bool Null = false;
  Fuzz::TakeText(P.ToText->ConvertDeviceNodeToText(Node, FALSE, FALSE), &Null);
  FUZZ_CHECK(!Null, "a parsed node does not print: " + Show(Text));
  FreePool(Node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const Fuzz::DevicePathProtocols &P = Fuzz::DevicePathText();
  Fuzz::InputCheck Check;
  const std::u16string Text = Fuzz::TextFromBytes(Data, Size);
  CheckPath(P, Text);
  CheckNode(P, Text);
  return 0;
}

void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  unsigned Index = 0;
  for (const char16_t *Text : Fuzz::DevicePathSeedTexts) Seeds.Add("text-" + std::to_string(Index++), Text);
}
