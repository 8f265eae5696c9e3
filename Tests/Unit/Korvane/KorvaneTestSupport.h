// What the loader's tests share: a fixture with the firmware services the loader expects (device
// path text, HII, Unicode collation, the recording processor), files placed in simulated RAM
// and named by memory-mapped device paths, device-tree blobs built and read back with libfdt,
// kernel images, and a run of the whole application up to the hand-off.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Arm/Host/ArmHostRecorder.h"
#include "Korvane.h"
#include "PlatformTest.h"
#include "Protocol/UnicodeCollation.h"
#include "Runtime/UefiLib.h"

extern "C" EFI_STATUS EFIAPI KorvaneEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace KorvaneTesting {

// The loader's entry as a test image: runs KorvaneEntry and, when it reaches the kernel, ends
// there and returns EFI_SUCCESS to the platform (ArmHost::Jump() tells what happened).
EFI_STATUS EFIAPI KorvaneUnderTest(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---- Device paths ------------------------------------------------------------------------------
std::vector<uint8_t> MemoryMappedPath(uint64_t Start, uint64_t End);
// VenHw(Guid) followed by a file-path node holding File (e.g. u"\\Image").
std::vector<uint8_t> VendorFilePath(const EFI_GUID &Vendor, std::u16string_view File);
// The bytes of a device path up to and including its end node.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path);
inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<uint8_t> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}
std::u16string Hex16(uint64_t Value);  // u"0x..." in upper case

// A file's bytes in simulated RAM (EfiBootServicesData pages of the test, high in RAM), named by
// a memory-mapped device path. The pages are released by the destructor while boot services
// are available.
class RamFile {
 public:
  explicit RamFile(const std::vector<uint8_t> &Bytes);
  ~RamFile();
  RamFile(const RamFile &) = delete;
  RamFile &operator=(const RamFile &) = delete;
  uint64_t Address() const { return Start; }
  size_t Size() const { return Length; }
  std::vector<uint8_t> Path() const { return MemoryMappedPath(Start, Start + Length); }
  std::u16string Text() const;  // MemoryMapped(0xB,start,end)

 private:
  uint64_t Start = 0;
  size_t Length = 0;
  uint64_t Pages = 0;
};

// ---- Images -------------------------------------------------------------------------------------
// Size bytes of a recognisable pattern (no header of any kind).
std::vector<uint8_t> PlainImage(size_t Size, uint8_t Seed);
// Body behind a 64-byte legacy image header (magic 27 05 19 56; header CRC non-zero).
std::vector<uint8_t> WithLegacyHeader(const std::vector<uint8_t> &Body);
// An arm64 Image header (text_offset, image_size, magic "ARM\x64" at 56) then a pattern.
std::vector<uint8_t> Arm64Image(uint64_t TextOffset, uint64_t ImageSize, size_t FileSize);

// ---- Device trees ------------------------------------------------------------------------------
struct CpuNode {
  std::string Name;          // "cpu@0"
  std::string EnableMethod;  // empty: no property
};

struct FdtSpec {
  bool Chosen = true;
  std::string Bootargs;                                      // empty: none
  std::optional<std::pair<uint64_t, uint64_t>> InitrdRange;  // existing initrd properties
  std::string MemoryNodeName;                                // empty: none ("memory@80000000")
  bool Cpus = false;
  std::vector<CpuNode> CpuNodes;
  size_t PaddingBytes = 0;  // free space at the end of the blob
};

std::vector<uint8_t> BuildFdt(const FdtSpec &Shape);

// Reads a blob (validated with fdt_check_header first).
class FdtView {
 public:
  explicit FdtView(const void *Blob);
  bool Valid() const { return Ok; }
  bool HasNode(const std::string &Path) const;
  std::optional<std::string> String(const std::string &Path, const std::string &Property) const;
  std::optional<std::vector<uint8_t>> Bytes(const std::string &Path,
                                            const std::string &Property) const;
  std::optional<uint64_t> U64(const std::string &Path, const std::string &Property) const;
  std::optional<uint32_t> U32(const std::string &Path, const std::string &Property) const;
  // Names of the root's direct children.
  std::vector<std::string> RootChildren() const;
  std::vector<std::string> Children(const std::string &Path) const;
  std::vector<std::pair<uint64_t, uint64_t>> Reservations() const;
  uint32_t TotalSize() const;

 private:
  const void *Fdt;
  bool Ok = false;
};

// ---- The UEFI memory map ------------------------------------------------------------------------
std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap();

// ---- Fixture -----------------------------------------------------------------------------------
class KorvaneTest : public Host::PlatformTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Whether to load the device-path text driver in SetUp (tests of a firmware without it say
  // no).
  virtual bool WithDevicePathText() const { return true; }

  // Runs Body; true when the code under test reached the branch into the kernel.
  bool RunToHandOff(const std::function<void()> &Body);
  // Starts the loader (KorvaneUnderTest) as the boot manager does (LoadOptions as the option's
  // data) and runs it to its return or the hand-off.
  struct Outcome {
    bool HandedOff = false;
    EFI_STATUS Status = EFI_SUCCESS;  // the entry's status when it returned
  };
  Outcome RunLoaderWithOptions(const std::u16string *LoadOptions);
  Outcome RunLoaderWithOptions(const std::u16string &LoadOptions) {
    return RunLoaderWithOptions(&LoadOptions);
  }
  // A fresh platform (SimulateReset) with the loader's firmware services, for one more boot in
  // the same test.
  void Restart();
  // Registers the loader's messages for functions called directly (released in TearDown).
  void RegisterMessages();
  // Binds the runtime library back to the test's image (loading a driver rebinds it).
  void Rebind();

  std::string Console() { return Host::Utf16ToUtf8(Platform().ConsoleOutput()); }
  // Adds a failure for every allocation made since Mark() (or SetUp) that is still held;
  // true when there is none. For checks between cases while long-lived state (registered
  // messages) stays.
  void Mark() { MarkSerial = Platform().NextAllocationSerial(); }
  bool ExpectNoLeaksSinceMark();
  // After a hand-off the kernel owns the pages; pool still held would have been lost by the
  // loader. Adds a failure for each pool allocation made since SetUp that is still held.
  void ExpectNoPoolHeld();
  // Allocations still held that this test made, by type (page allocations only).
  std::vector<Host::Platform::Allocation> HeldPages(EFI_MEMORY_TYPE Type);
  // Marks pages [Start, End) as taken (EfiBootServicesData of the test), released in TearDown
  // while boot services are available.
  void Occupy(uint64_t Start, uint64_t End);

  uint64_t RamBase() { return Platform().RamBase(); }

 private:
  void InstallServices();
  uint64_t MarkSerial = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Occupied;  // address, pages
  bool MessagesRegistered = false;
};

// The package lists in the firmware's HII database (ExportPackageLists), each list's bytes.
std::vector<std::vector<uint8_t>> HiiPackageLists();

// String Id of the loader's package, decoded from the package bytes.
std::u16string PackageString(EFI_STRING_ID Id);

}  // namespace KorvaneTesting
