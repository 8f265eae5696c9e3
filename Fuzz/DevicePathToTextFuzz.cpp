// Device paths as arbitrary bytes (as they come from a load option or a boot variable):
// IsDevicePathValid bounded by the input's size, then, for a valid path, the text conversion
// of the whole path and of each node, and the utilities protocol over it. A single node whose
// Length lies inside the input is converted on its own even when the path is invalid.
//
// Checked beyond memory safety and leaks: a valid path prints in both forms; its size is what
// the walk over its nodes gives; its copy is byte-identical and appends to it; each of its
// instances copies out as a valid path, and there is more than one exactly when the utilities
// say it is multi-instance.
#include <cstring>
#include <vector>

#include "DevicePathFuzzSupport.h"
#include "Runtime/DevicePath.h"

namespace {

// Bytes from the start of Path to the end of its end-of-entire-path node, by walking the nodes;
// *EndLength receives the Length of that end node.
size_t WalkSize(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t *EndLength) {
  const uint8_t *Start = reinterpret_cast<const uint8_t *>(Path);
  const uint8_t *Node = Start;
  while (!IsDevicePathEnd(Node)) Node += DevicePathNodeLength(Node);
  *EndLength = DevicePathNodeLength(Node);
  return size_t(Node - Start) + *EndLength;
}

void CheckInstances(const Fuzz::DevicePathProtocols &P, EFI_DEVICE_PATH_PROTOCOL *Path, size_t PathSize) {
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Path;
  unsigned Instances = 0;
  while (Cursor != nullptr && Instances < 4096) {
    UINTN InstanceSize = 0;
    EFI_DEVICE_PATH_PROTOCOL *Instance = P.Utilities->GetNextDevicePathInstance(&Cursor, &InstanceSize);
    FUZZ_CHECK(Instance != nullptr, "an instance of a valid path could not be copied");
    FUZZ_CHECK(IsDevicePathValid(Instance, InstanceSize), "a copied instance is not valid");
    FUZZ_CHECK(InstanceSize <= PathSize, "an instance is larger than its path");
    FreePool(Instance);
    ++Instances;
  }
  FUZZ_CHECK(Cursor == nullptr, "more than 4096 instances");
  FUZZ_CHECK((P.Utilities->IsDevicePathMultiInstance(Path) != FALSE) == (Instances > 1),
             "multi-instance answer disagrees with the instances found");
}

void CheckValidPath(const Fuzz::DevicePathProtocols &P, EFI_DEVICE_PATH_PROTOCOL *Path, size_t Size) {
  size_t EndLength = 0;
  const size_t PathSize = WalkSize(Path, &EndLength);
  FUZZ_CHECK(PathSize <= Size, "a valid path reaches beyond the bytes it was checked in");
  FUZZ_CHECK(P.Utilities->GetDevicePathSize(Path) == PathSize, "size disagrees with the walk");
  FUZZ_CHECK(GetDevicePathSize(Path) == PathSize, "library size disagrees with the walk");

  bool Null = false;
  std::u16string Text = Fuzz::TakeText(P.ToText->ConvertDevicePathToText(Path, FALSE, FALSE), &Null);
  FUZZ_CHECK(!Null, "a valid path does not print");
  Fuzz::TakeText(P.ToText->ConvertDevicePathToText(Path, TRUE, FALSE), &Null);
  FUZZ_CHECK(!Null, "a valid path has no display form");

  for (const uint8_t *Node = reinterpret_cast<const uint8_t *>(Path); !IsDevicePathEnd(Node);
       Node += DevicePathNodeLength(Node)) {
    Fuzz::TakeText(P.ToText->ConvertDeviceNodeToText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node),
                                                     FALSE, FALSE),
                   &Null);
    FUZZ_CHECK(!Null, "a node of a valid path does not print");
  }

  EFI_DEVICE_PATH_PROTOCOL *Copy = P.Utilities->DuplicateDevicePath(Path);
  FUZZ_CHECK(Copy != nullptr && std::memcmp(Copy, Path, PathSize) == 0, "the copy differs");
  EFI_DEVICE_PATH_PROTOCOL *Twice = P.Utilities->AppendDevicePath(Path, Copy);
  FUZZ_CHECK(Twice != nullptr, "a valid path cannot be appended to itself");
  FUZZ_CHECK(P.Utilities->GetDevicePathSize(Twice) == PathSize - EndLength + PathSize, "appended size");
  FreePool(Twice);
  FreePool(Copy);

  CheckInstances(P, Path, PathSize);

  // The printed text goes back through the parser; file-path text may not survive that, so
  // only memory safety and leaks are checked here.
  EFI_DEVICE_PATH_PROTOCOL *Parsed = P.FromText->ConvertTextToDevicePath(Text.c_str());
  if (Parsed != nullptr) FreePool(Parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const Fuzz::DevicePathProtocols &P = Fuzz::DevicePathText();
  Fuzz::InputCheck Check;
  // An exact-size copy, so that any read past the input is caught.
  std::vector<uint8_t> Bytes(Data, Data + Size);
  auto *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  if (Size == 0) Path = nullptr;

  if (IsDevicePathValid(Path, Size)) {
    CheckValidPath(P, Path, Size);
  } else if (Size >= sizeof(EFI_DEVICE_PATH_PROTOCOL) && DevicePathNodeLength(Path) >= 4 &&
             DevicePathNodeLength(Path) <= Size) {
    Fuzz::TakeText(P.ToText->ConvertDeviceNodeToText(Path, FALSE, FALSE));
    Fuzz::TakeText(P.ToText->ConvertDeviceNodeToText(Path, TRUE, TRUE));
  }
  return 0;
}

// Seeds: the bytes of the seed texts as the driver converts them.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  const Fuzz::DevicePathProtocols &P = Fuzz::DevicePathText();
  unsigned Index = 0;
  for (const char16_t *Text : Fuzz::DevicePathSeedTexts) {
    EFI_DEVICE_PATH_PROTOCOL *Path = P.FromText->ConvertTextToDevicePath(Text);
    if (Path == nullptr) Fuzz::Fail("a seed text does not parse: " + Host::Utf16ToUtf8(Text));
    Seeds.Add("path-" + std::to_string(Index++),
              std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(Path), GetDevicePathSize(Path)));
    FreePool(Path);
  }
}
