// What the image-loading tests share: a host platform with the device-path text driver, device
// paths from their UEFI text form or built node by node, a scratch host directory, contents
// that show misplaced bytes, and a load through LoadImageFromDevicePath that copies the file out
// and gives the pages back, so that the fixture's leak check sees only what the loader kept.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "BdsLib/BdsLib.h"
#include "PlatformTest.h"
#include "Protocol/DevicePathFromText.h"

namespace BdsTest {

using Bytes = std::vector<uint8_t>;

// ---- Contents and paths --------------------------------------------------------------------
// Size bytes whose values depend on position and Seed.
Bytes Pattern(size_t Size, uint32_t Seed);

Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Body);
Bytes EndNode();
Bytes Concat(std::initializer_list<Bytes> Parts);
// A file-path node holding Name and its NUL.
Bytes FileNode(std::u16string_view Name);
Bytes VendorNode(const EFI_GUID &Guid);
Bytes MemoryMappedNode(uint64_t Start, uint64_t End);
// A whole path: the nodes, then the end node.
Bytes PathOf(std::initializer_list<Bytes> Nodes);
// The bytes of a path up to and including its end node (empty when malformed).
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);
inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const Bytes &Path) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
}
std::string Hex(const Bytes &Data);
std::string Narrow(std::u16string_view Text);

// A fresh directory under the system temporary directory, removed with everything in it.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;
  const std::string &Path() const { return Root; }
  void Write(const std::string &Relative, const Bytes &Contents) const;
  void MakeDirectory(const std::string &Relative) const;

 private:
  std::string Root;
};

// ---- Loading -------------------------------------------------------------------------------
struct Loaded {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS Address = 0;  // as LoadImageFromDevicePath left it
  UINTN Size = 0;
  Bytes Contents;                    // the file's bytes, on success
  EFI_MEMORY_TYPE PageType = EfiMaxMemoryType;  // of the pages at Address, on success
};

class BdsLibTest : public Host::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The text converted by the device-path text driver (fails the test when it is refused).
  Bytes TextPath(std::u16string_view Text);
  // LoadImageFromDevicePath(Path, Type, Address); on success the file is copied out and its
  // pages released (their memory type noted first).
  Loaded Load(const Bytes &Path, EFI_ALLOCATE_TYPE Type = AllocateAnyPages,
              EFI_PHYSICAL_ADDRESS Address = 0);
  Loaded Load(std::u16string_view Text, EFI_ALLOCATE_TYPE Type = AllocateAnyPages,
              EFI_PHYSICAL_ADDRESS Address = 0) {
    return Load(TextPath(Text), Type, Address);
  }
  // Binds the runtime library back to the test's image (loading a driver rebinds it).
  void Rebind();
  std::string Console() { return Host::Utf16ToUtf8(Platform().ConsoleOutput()); }
  // Allocations since SetUp still held, pages of Type only.
  std::vector<Host::Platform::Allocation> HeldPages(EFI_MEMORY_TYPE Type);
  // Takes Pages pages at Address (EfiBootServicesData), released in TearDown.
  void Occupy(EFI_PHYSICAL_ADDRESS Address, UINTN Pages);
  // Free pages of the simulated RAM, found by allocating and releasing them.
  EFI_PHYSICAL_ADDRESS FreeAddress(UINTN Pages);

  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;

 private:
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> Occupied;
};

}  // namespace BdsTest
