// Korvane's PrepareDeviceTree on arbitrary blobs and command lines.
//
// Input: flags, command line (a length byte and ASCII bytes), initrd size (16 bits, in pages),
// then the blob. Flags:
//   bit 0  the blob lies in boot-services pages (as a loaded file does; reads past it are not
//          caught there), else in an exact-size host buffer (reads past it are);
//   bit 1  ReleaseGivenBlob (pages only);
//   bit 2  the firmware has a multi-core information table, bits 3-4 its cores - 1;
//   bit 5  fewer bytes were loaded than the blob's header says;
//   bit 6  no command line at all;
//   bit 7  an allocation fails (the next byte picks which).
//
// Checked beyond memory safety and leaks: EFI_SUCCESS or EFI_INVALID_PARAMETER; a refused blob
// leaves everything as it was; a blob handed on unchanged is the given one with its own size
// and pages; a prepared copy is a valid blob in boot-services data pages with a /chosen node,
// which, when the given tree was well-formed (fdt_check_full), holds the command line (when
// short enough to fit the room set aside) and the initrd range. A malformed structure may make
// the edits fail, which is logged and ignored.
#include <libfdt.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HostBootSupport.h"
#include "KorvaneFuzzSupport.h"

namespace {

// Command lines up to this long always fit the room the copy keeps for the additions.
constexpr size_t CheckedCommandLine = 256;

std::optional<Host::Platform::Allocation> AllocationAt(uint64_t Address) {
  for (const Host::Platform::Allocation &A : Fuzz::Platform().OutstandingAllocations())
    if (Address >= A.Address && Address < A.Address + A.Size) return A;
  return std::nullopt;
}

// The blob as a loaded file: in pages or in an exact-size host buffer.
struct GivenBlob {
  std::vector<uint8_t> Heap;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  UINTN PageCount = 0;
  EFI_PHYSICAL_ADDRESS Address() const { return Pages != 0 ? Pages : (EFI_PHYSICAL_ADDRESS)(UINTN)Heap.data(); }
};

void CheckCopy(const void *Fdt, UINTN Size, bool WellFormed, const std::string &CommandLine,
               bool HaveCommandLine, uint64_t InitrdStart, UINTN InitrdSize) {
  FUZZ_CHECK(fdt_check_header(Fdt) == 0, "the prepared copy has a bad header");
  FUZZ_CHECK(fdt_totalsize(Fdt) == Size, "the size handed on is not the copy's");
  std::optional<Host::Platform::Allocation> Pages = AllocationAt((uint64_t)(UINTN)Fdt);
  FUZZ_CHECK(Pages && Pages->Pages && Pages->Type == EfiBootServicesData &&
                 (uint64_t)(UINTN)Fdt + Size <= Pages->Address + Pages->Size,
             "the copy is not inside boot-services data pages");
  const int Chosen = fdt_subnode_offset(Fdt, 0, "chosen");
  FUZZ_CHECK(Chosen >= 0, "the copy has no /chosen");
  if (!WellFormed) return;
  if (HaveCommandLine && !CommandLine.empty() && CommandLine.size() < CheckedCommandLine) {
    int Length = 0;
    const char *Args = static_cast<const char *>(fdt_getprop(Fdt, Chosen, "bootargs", &Length));
    FUZZ_CHECK(Args != nullptr && Length == int(CommandLine.size() + 1) &&
                   std::memcmp(Args, CommandLine.c_str(), CommandLine.size() + 1) == 0,
               "bootargs is not the command line");
  }
  if (InitrdSize != 0) {
    int Length = 0;
    const void *Start = fdt_getprop(Fdt, Chosen, "linux,initrd-start", &Length);
    FUZZ_CHECK(Start != nullptr && Length == 8 && fdt64_ld(static_cast<const fdt64_t *>(Start)) == InitrdStart,
               "linux,initrd-start");
    const void *End = fdt_getprop(Fdt, Chosen, "linux,initrd-end", &Length);
    FUZZ_CHECK(End != nullptr && Length == 8 &&
                   fdt64_ld(static_cast<const fdt64_t *>(End)) == InitrdStart + InitrdSize,
               "linux,initrd-end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::KorvaneServices();
  Host::Platform &P = Fuzz::Platform();
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  const uint8_t Flags = In.U8();
  const std::vector<uint8_t> Line = In.Sized();
  const UINTN InitrdSize = UINTN(In.U16()) * EFI_PAGE_SIZE;
  const uint8_t FailIndex = (Flags & 0x80) != 0 ? In.U8() : 0;
  const std::vector<uint8_t> Blob = In.Rest();
  const bool InPages = (Flags & 0x01) != 0;
  const bool Release = InPages && (Flags & 0x02) != 0;
  const bool HaveCommandLine = (Flags & 0x40) == 0;
  std::string CommandLine(Line.begin(), Line.end());
  CommandLine = CommandLine.substr(0, CommandLine.find('\0'));
  const uint64_t InitrdStart = P.RamBase() + 0x2000000;

  std::unique_ptr<Host::MultiCoreInfo> Cores;
  if ((Flags & 0x04) != 0) {
    std::vector<Host::MultiCoreInfo::Core> List;
    for (uint32_t I = 0; I <= ((Flags >> 3) & 3u); ++I) List.push_back({I / 2, I % 2});
    Cores = std::make_unique<Host::MultiCoreInfo>(List);
  }

  GivenBlob Given;
  if (InPages) {
    Given.PageCount = EFI_SIZE_TO_PAGES(Blob.size() + 1);
    FUZZ_CHECK(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesCode, Given.PageCount, &Given.Pages) == EFI_SUCCESS,
               "pages for the blob");
    if (!Blob.empty()) std::memcpy((void *)(UINTN)Given.Pages, Blob.data(), Blob.size());
  } else {
    // libfdt reads the whole header before any size is known: a file shorter than the header
    // is padded to it, as a loaded file is by the rest of its page.
    Given.Heap = Blob;
    if (Given.Heap.size() < sizeof(fdt_header)) Given.Heap.resize(sizeof(fdt_header), 0);
  }
  const EFI_PHYSICAL_ADDRESS GivenAddress = Given.Address();
  const UINTN Loaded = (Flags & 0x20) != 0 ? Blob.size() / 2 : Blob.size();
  EFI_PHYSICAL_ADDRESS Base = GivenAddress;
  UINTN BlobSize = Loaded;
  const size_t HeldBefore = Check.Held().size();
  // fdt_check_full of libfdt 1.6.1 dereferences null on trees older than version 16, so only
  // current trees are checked with it.
  const bool WellFormed = Blob.size() >= sizeof(fdt_header) && Loaded == Blob.size() &&
                          fdt_check_header(Blob.data()) == 0 && fdt_version(Blob.data()) >= 17 &&
                          fdt_check_full(Blob.data(), Blob.size()) == 0;

  if (FailIndex != 0) P.FailAllocation(FailIndex % 8 + 1);
  const EFI_STATUS Status = PrepareDeviceTree(P.RamBase(), HaveCommandLine ? CommandLine.c_str() : nullptr,
                                              InitrdStart, InitrdSize, Release ? TRUE : FALSE, &Base, &BlobSize);
  P.ClearAllocationFaults();

  FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_INVALID_PARAMETER,
             "PrepareDeviceTree returned status " + std::to_string(Status));
  bool GivenReleased = false;
  if (Status == EFI_INVALID_PARAMETER) {
    FUZZ_CHECK(Base == GivenAddress && BlobSize == Loaded, "a refused blob changed the outputs");
    FUZZ_CHECK(Check.Held().size() == HeldBefore, "a refused blob allocated or released memory");
  } else if (Base == GivenAddress) {
    FUZZ_CHECK(BlobSize == fdt_totalsize((const void *)(UINTN)GivenAddress), "unchanged blob with another size");
    FUZZ_CHECK(Check.Held().size() == HeldBefore, "the fallback kept or released memory");
  } else {
    CheckCopy((const void *)(UINTN)Base, BlobSize, WellFormed, CommandLine, HaveCommandLine, InitrdStart,
              InitrdSize);
    GivenReleased = Release;
    if (InPages) FUZZ_CHECK(AllocationAt(GivenAddress).has_value() != Release, "ReleaseGivenBlob not followed");
    const Host::Platform::Allocation Copy = *AllocationAt(Base);
    gBS->FreePages(Copy.Address, Copy.Size / EFI_PAGE_SIZE);
  }
  if (InPages && !GivenReleased) gBS->FreePages(Given.Pages, Given.PageCount);
  return 0;
}

// Seeds: trees as boards ship them, built with libfdt, with typical loader arguments.
namespace {

struct TreeSpec {
  bool Chosen = true;
  const char *Bootargs = nullptr;
  bool Memory = false;
  bool Cpus = false;
  bool SpinTable = false;
  bool Reservation = false;
};

std::vector<uint8_t> BuildTree(const TreeSpec &Shape) {
  std::vector<uint8_t> Buffer(4096);
  void *Fdt = Buffer.data();
  auto U32 = [&](const char *Name, uint32_t Value) { fdt_property_u32(Fdt, Name, Value); };
  fdt_create(Fdt, int(Buffer.size()));
  if (Shape.Reservation) fdt_add_reservemap_entry(Fdt, 0x48000000, 0x10000);
  fdt_finish_reservemap(Fdt);
  fdt_begin_node(Fdt, "");
  fdt_property_string(Fdt, "compatible", "linux,dummy-virt");
  U32("#address-cells", 2);
  U32("#size-cells", 2);
  if (Shape.Chosen) {
    fdt_begin_node(Fdt, "chosen");
    if (Shape.Bootargs != nullptr) fdt_property_string(Fdt, "bootargs", Shape.Bootargs);
    fdt_end_node(Fdt);
  }
  if (Shape.Memory) {
    fdt_begin_node(Fdt, "memory@40000000");
    fdt_property_string(Fdt, "device_type", "memory");
    const fdt64_t Reg[2] = {cpu_to_fdt64(0x40000000), cpu_to_fdt64(0x8000000)};
    fdt_property(Fdt, "reg", Reg, sizeof(Reg));
    fdt_end_node(Fdt);
  }
  if (Shape.Cpus) {
    fdt_begin_node(Fdt, "cpus");
    U32("#address-cells", 2);
    U32("#size-cells", 0);
    for (const char *Name : {"cpu@0", "cpu@1"}) {
      fdt_begin_node(Fdt, Name);
      fdt_property_string(Fdt, "device_type", "cpu");
      if (Shape.SpinTable) fdt_property_string(Fdt, "enable-method", "spin-table");
      fdt_end_node(Fdt);
    }
    fdt_end_node(Fdt);
  }
  fdt_end_node(Fdt);
  fdt_finish(Fdt);
  Buffer.resize(fdt_totalsize(Fdt));
  return Buffer;
}

}  // namespace

void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  struct Seed {
    const char *Name;
    uint8_t Flags;
    const char *CommandLine;
    uint16_t InitrdPages;
    TreeSpec Tree;
  };
  const Seed List[] = {
      {"bare", 0x00, "console=ttyAMA0", 0, {.Chosen = false}},
      {"chosen-initrd", 0x01, "root=/dev/vda2 rw", 16, {.Bootargs = "quiet"}},
      {"memory-and-reservation", 0x03, "", 0, {.Memory = true, .Reservation = true}},
      {"cpus-from-table", 0x0C, "earlycon", 1, {.Memory = true}},
      {"spin-table-cpus", 0x1D, "console=ttyAMA0 earlycon", 0, {.Cpus = true, .SpinTable = true}},
      {"incomplete", 0x20, "x", 0, {}},
      {"no-command-line", 0x40, "", 4, {.Cpus = true}},
  };
  for (const Seed &S : List) {
    Fuzz::InputBuilder B;
    std::string Line = S.CommandLine;
    B.U8(S.Flags).Sized(std::span(reinterpret_cast<const uint8_t *>(Line.data()), Line.size()))
        .U16(S.InitrdPages).Bytes(BuildTree(S.Tree));
    Seeds.Add(S.Name, B.Data());
  }
}
