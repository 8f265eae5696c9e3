// The loader's shared test support (see KorvaneTestSupport.h).
#include "KorvaneTestSupport.h"

#include <libfdt.h>

#include <cstring>

#include "DevicePathTextDriver.h"
#include "HiiDriver.h"
#include "HostShell.h"
#include "Protocol/HiiDatabase.h"
#include "Runtime/UefiLib.h"

namespace KorvaneTesting {

// Stands in for the loader's entry point. When the jump is taken, KorvaneEntry never returns and
// Status keeps its initial value, so success is returned explicitly. A caller that must tell a
// hand-off from a normal successful return has to look at the jump record.
EFI_STATUS EFIAPI KorvaneUnderTest(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (ArmHost::RunToHandOff([&] { Status = KorvaneEntry(ImageHandle, SystemTable); }))
    return EFI_SUCCESS;
  return Status;
}

namespace {

// Appends one device path node: type, subtype, a 16-bit little-endian length and the body. The
// length counts the 4 header bytes, so a 20-byte body gives 24, stored as 0x18 0x00. Size may be
// at most 65531, or the length no longer fits its two bytes.
void AppendNode(std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType, const void *Body,
                size_t Size) {
  const size_t Length = 4 + Size;
  Path.insert(Path.end(), {Type, SubType, uint8_t(Length & 0xFF), uint8_t(Length >> 8)});
  const uint8_t *Bytes = static_cast<const uint8_t *>(Body);
  Path.insert(Path.end(), Bytes, Bytes + Size);
}

void AppendEnd(std::vector<uint8_t> &Path) {
  AppendNode(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

// Overwrites eight bytes in place, lowest byte first, without growing the vector, so Offset + 8
// must lie within Out. The value 0x80000 becomes 00 00 08 00 followed by four zeros.
void Put64(std::vector<uint8_t> &Out, size_t Offset, uint64_t Value) {
  for (int I = 0; I < 8; ++I) Out[Offset + I] = uint8_t(Value >> (8 * I));
}

}  // namespace

std::vector<uint8_t> MemoryMappedPath(uint64_t Start, uint64_t End) {
  // The body holds a 32-bit memory type, then the 64-bit start at offset 4 and the 64-bit end at
  // offset 12. The type fits in the first byte and the zeroed array supplies the other three.
  uint8_t Body[20] = {};
  Body[0] = EfiBootServicesData;
  std::memcpy(Body + 4, &Start, 8);
  std::memcpy(Body + 12, &End, 8);
  std::vector<uint8_t> Path;
  AppendNode(Path, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Body, sizeof Body);
  AppendEnd(Path);
  return Path;
}

std::vector<uint8_t> VendorFilePath(const EFI_GUID &Vendor, std::u16string_view File) {
  std::vector<uint8_t> Path;
  AppendNode(Path, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &Vendor, sizeof Vendor);
  // A string_view need not be terminated, so the name is copied into a string whose c_str() is.
  // The + 1 puts that terminator into the node, as a file path node requires.
  std::u16string Name(File);
  AppendNode(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Name.c_str(), (Name.size() + 1) * 2);
  AppendEnd(Path);
  return Path;
}

// Copies a path up to and including its end node, since each node is appended before it is tested.
// A null path gives an empty result.
std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<uint8_t> Out;
  const uint8_t *Cursor = reinterpret_cast<const uint8_t *>(Path);
  // The size limit ends the walk when no end node turns up. It is tested before each node, so the
  // last one may go past it.
  while (Path != nullptr && Out.size() < 0x10000) {
    const size_t Length = size_t(Cursor[2]) | size_t(Cursor[3]) << 8;
    // A length below 4 cannot even cover the node header, and a length of 0 would keep the cursor
    // in place.
    if (Length < 4) break;
    Out.insert(Out.end(), Cursor, Cursor + Length);
    if (Cursor[0] == END_DEVICE_PATH_TYPE && Cursor[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    Cursor += Length;
  }
  return Out;
}

std::u16string Hex16(uint64_t Value) {
  char Text[24];
  // Upper-case digits without leading zeros; the longest result needs 19 characters with its
  // terminator, so the buffer suffices.
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Host::Utf8ToUtf16(Text);
}

// ---- RamFile -----------------------------------------------------------------------------------

RamFile::RamFile(const std::vector<uint8_t> &Bytes) : Length(Bytes.size()) {
  // An empty file still gets one page and therefore a real address, while Length stays 0.
  // Otherwise the size is rounded up, so 0x1001 bytes take two pages.
  Pages = EFI_SIZE_TO_PAGES(Bytes.size() == 0 ? 1 : Bytes.size());
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address),
            EFI_SUCCESS);
  Start = Address;
  if (!Bytes.empty()) std::memcpy(reinterpret_cast<void *>(Start), Bytes.data(), Bytes.size());
}

RamFile::~RamFile() {
  Host::Platform *P = Host::Platform::Current();
  // FreePages is a boot service, so after a successful hand-off the pages stay allocated. Start is
  // 0 when the allocation failed and there is nothing to give back.
  if (P != nullptr && !P->BootServicesExited() && Start != 0) gBS->FreePages(Start, Pages);
}

// The text form of the path MemoryMappedPath builds for the same range. A file of 0x1000 bytes at
// 0x80000000 gives MemoryMapped(0x4,0x80000000,0x80001000), using the file length and not the page
// count.
std::u16string RamFile::Text() const {
  return u"MemoryMapped(0x4," + Hex16(Start) + u"," + Hex16(Start + Length) + u")";
}

// ---- Images ------------------------------------------------------------------------------------

std::vector<uint8_t> PlainImage(size_t Size, uint8_t Seed) {
  std::vector<uint8_t> Out(Size);
  // The contents depend only on Size and Seed, so a test can rebuild the same bytes for
  // comparison, and different seeds start different sequences.
  uint32_t State = 0x9E3779B9u * (Seed + 1u);
  for (uint8_t &B : Out) {
    State = State * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after a short period.
    B = uint8_t(State >> 24);
  }
  // Neither header's magic at the start.
  if (Size >= 4) Out[0] = 0x11;
  return Out;
}

// Puts a 64-byte header before Body. The body size goes in at offset 12, so 0x1000 is stored as 00
// 00 10 00, and header fields not set here stay zero.
std::vector<uint8_t> WithLegacyHeader(const std::vector<uint8_t> &Body) {
  std::vector<uint8_t> Out(64, 0);
  const uint8_t Magic[4] = {0x27, 0x05, 0x19, 0x56};
  std::memcpy(Out.data(), Magic, 4);
  const uint8_t Crc[4] = {0xDE, 0xAD, 0xBE, 0xEF};  // header CRC, as real headers carry one
  std::memcpy(Out.data() + 4, Crc, 4);
  const uint32_t Size = uint32_t(Body.size());
  for (int I = 0; I < 4; ++I) Out[12 + I] = uint8_t(Size >> (24 - 8 * I));  // big-endian
  std::memcpy(Out.data() + 32, "test image", 10);
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// FileSize must be at least 64, because the header area is cleared and filled without a check.
// ImageSize is only written into the header and may differ from FileSize, which lets a test
// describe an image that needs more memory than its file holds.
std::vector<uint8_t> Arm64Image(uint64_t TextOffset, uint64_t ImageSize, size_t FileSize) {
  std::vector<uint8_t> Out = PlainImage(FileSize, 7);
  std::memset(Out.data(), 0, 64);
  Out[0] = 0x4D;  // "MZ": an image with a boot stub
  Out[1] = 0x5A;
  Put64(Out, 8, TextOffset);
  Put64(Out, 16, ImageSize);
  std::memcpy(Out.data() + 56, "ARM\x64", 4);
  return Out;
}

// ---- Device trees ------------------------------------------------------------------------------

std::vector<uint8_t> BuildFdt(const FdtSpec &Shape) {
  // The tree is built in a roomy buffer and packed at the end. Node offsets stay valid throughout
  // because each edit inserts data behind the node whose offset is still in use.
  std::vector<uint8_t> Blob(0x4000 + Shape.PaddingBytes);
  void *Fdt = Blob.data();
  EXPECT_EQ(fdt_create_empty_tree(Fdt, int(Blob.size())), 0);
  EXPECT_EQ(fdt_setprop_u32(Fdt, 0, "#address-cells", 2), 0);
  EXPECT_EQ(fdt_setprop_u32(Fdt, 0, "#size-cells", 2), 0);
  EXPECT_EQ(fdt_setprop_string(Fdt, 0, "compatible", "test,board"), 0);
  if (Shape.Chosen) {
    int Chosen = fdt_add_subnode(Fdt, 0, "chosen");
    EXPECT_GE(Chosen, 0);
    // Empty Bootargs leave the property out altogether instead of storing an empty string.
    if (!Shape.Bootargs.empty())
      EXPECT_EQ(fdt_setprop_string(Fdt, Chosen, "bootargs", Shape.Bootargs.c_str()), 0);
    if (Shape.InitrdRange) {
      EXPECT_EQ(fdt_setprop_u64(Fdt, Chosen, "linux,initrd-start", Shape.InitrdRange->first), 0);
      EXPECT_EQ(fdt_setprop_u64(Fdt, Chosen, "linux,initrd-end", Shape.InitrdRange->second), 0);
    }
  }
  if (!Shape.MemoryNodeName.empty()) {
    int Memory = fdt_add_subnode(Fdt, 0, Shape.MemoryNodeName.c_str());
    EXPECT_GE(Memory, 0);
    EXPECT_EQ(fdt_setprop_string(Fdt, Memory, "device_type", "memory"), 0);
    // With two address cells and two size cells on the root, reg is one 64-bit base and one 64-bit
    // size: 256 MiB from 0x80000000 up to 0x90000000.
    const fdt64_t Reg[2] = {cpu_to_fdt64(0x80000000ull), cpu_to_fdt64(0x10000000ull)};
    EXPECT_EQ(fdt_setprop(Fdt, Memory, "reg", Reg, sizeof Reg), 0);
  }
  if (Shape.Cpus) {
    int Cpus = fdt_add_subnode(Fdt, 0, "cpus");
    EXPECT_GE(Cpus, 0);
    EXPECT_EQ(fdt_setprop_u32(Fdt, Cpus, "#address-cells", 2), 0);
    EXPECT_EQ(fdt_setprop_u32(Fdt, Cpus, "#size-cells", 0), 0);
    // libfdt inserts a new subnode ahead of its existing siblings, so the CPUs end up in the blob
    // in the reverse order of CpuNodes.
    for (const CpuNode &C : Shape.CpuNodes) {
      int Cpu = fdt_add_subnode(Fdt, Cpus, C.Name.c_str());
      EXPECT_GE(Cpu, 0);
      EXPECT_EQ(fdt_setprop_string(Fdt, Cpu, "device_type", "cpu"), 0);
      if (!C.EnableMethod.empty())
        EXPECT_EQ(fdt_setprop_string(Fdt, Cpu, "enable-method", C.EnableMethod.c_str()), 0);
    }
  }
  EXPECT_EQ(fdt_pack(Fdt), 0);
  Blob.resize(fdt_totalsize(Fdt));
  // Packing leaves no free space, so an edit that grows the tree in place would fail. Reopening
  // the blob in the larger buffer raises its total size: a packed 0x200 bytes with 0x1000 of
  // padding gives 0x1200.
  if (Shape.PaddingBytes != 0) {
    Blob.resize(Blob.size() + Shape.PaddingBytes, 0);
    EXPECT_EQ(fdt_open_into(Blob.data(), Blob.data(), int(Blob.size())), 0);
  }
  return Blob;
}

// The view only keeps the pointer, so the blob must outlive it. The header is checked once here,
// and with Ok false the queries give an empty result instead of reading the tree.
FdtView::FdtView(const void *Blob)
    : Fdt(Blob), Ok(Blob != nullptr && fdt_check_header(Blob) == 0) {}

bool FdtView::HasNode(const std::string &Path) const {
  return Ok && fdt_path_offset(Fdt, Path.c_str()) >= 0;
}

// No value means that the tree, the node or the property is not there. A property that exists with
// no data gives an empty vector instead.
std::optional<std::vector<uint8_t>> FdtView::Bytes(const std::string &Path,
                                                   const std::string &Property) const {
  if (!Ok) return std::nullopt;
  int Node = fdt_path_offset(Fdt, Path.c_str());
  if (Node < 0) return std::nullopt;
  int Length = 0;
  const uint8_t *Value =
      static_cast<const uint8_t *>(fdt_getprop(Fdt, Node, Property.c_str(), &Length));
  if (Value == nullptr) return std::nullopt;
  return std::vector<uint8_t>(Value, Value + Length);
}

std::optional<std::string> FdtView::String(const std::string &Path,
                                           const std::string &Property) const {
  auto Value = Bytes(Path, Property);
  // The data must end in a zero byte, which is then dropped: the 11 bytes of "test,board" give 10
  // characters. Zeros further inside are kept, so a string list comes back as one string.
  if (!Value || Value->empty() || Value->back() != 0) return std::nullopt;
  return std::string(reinterpret_cast<const char *>(Value->data()), Value->size() - 1);
}

std::optional<uint64_t> FdtView::U64(const std::string &Path, const std::string &Property) const {
  auto Value = Bytes(Path, Property);
  // Only a property of exactly two cells is accepted; a 32-bit one gives no value instead of being
  // widened. The bytes are big-endian, so 00 00 00 00 80 00 00 00 reads as 0x80000000.
  if (!Value || Value->size() != 8) return std::nullopt;
  uint64_t Out = 0;
  for (uint8_t B : *Value) Out = Out << 8 | B;
  return Out;
}

std::optional<uint32_t> FdtView::U32(const std::string &Path, const std::string &Property) const {
  auto Value = Bytes(Path, Property);
  if (!Value || Value->size() != 4) return std::nullopt;
  uint32_t Out = 0;
  for (uint8_t B : *Value) Out = Out << 8 | B;
  return Out;
}

// Lists direct children only, in blob order and with their unit addresses. An unknown path and a
// node without children both give an empty list.
std::vector<std::string> FdtView::Children(const std::string &Path) const {
  std::vector<std::string> Out;
  if (!Ok) return Out;
  int Parent = fdt_path_offset(Fdt, Path.c_str());
  if (Parent < 0) return Out;
  int Child;
  fdt_for_each_subnode(Child, Fdt, Parent) Out.push_back(fdt_get_name(Fdt, Child, nullptr));
  return Out;
}

std::vector<std::string> FdtView::RootChildren() const { return Children("/"); }

std::vector<std::pair<uint64_t, uint64_t>> FdtView::Reservations() const {
  std::vector<std::pair<uint64_t, uint64_t>> Out;
  if (!Ok) return Out;
  // The count leaves out the zero entry that ends the reservation block.
  for (int I = 0; I < fdt_num_mem_rsv(Fdt); ++I) {
    uint64_t Address = 0, Size = 0;
    fdt_get_mem_rsv(Fdt, I, &Address, &Size);
    Out.emplace_back(Address, Size);
  }
  return Out;
}

uint32_t FdtView::TotalSize() const { return Ok ? fdt_totalsize(Fdt) : 0; }

std::vector<EFI_MEMORY_DESCRIPTOR> MemoryMap() {
  std::vector<EFI_MEMORY_DESCRIPTOR> Out;
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // This call with size 0 is expected to fail; it serves to learn the map size and the descriptor
  // size.
  gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  // The spare descriptors leave room in case the map has grown by the second call, which sets Size
  // to the bytes really used.
  std::vector<uint8_t> Buffer(Size + 16 * sizeof(EFI_MEMORY_DESCRIPTOR));
  Size = Buffer.size();
  EXPECT_EQ(gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Buffer.data()), &Key,
                              &DescriptorSize, &Version),
            EFI_SUCCESS);
  // Steps by the firmware's descriptor size, which UEFI allows to be larger than the structure.
  // The test for 0 keeps the loop from standing still.
  for (size_t Offset = 0; DescriptorSize != 0 && Offset + DescriptorSize <= Size;
       Offset += DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR D;
    std::memcpy(&D, Buffer.data() + Offset, sizeof D);
    Out.push_back(D);
  }
  return Out;
}

// ---- Fixture -----------------------------------------------------------------------------------

void KorvaneTest::SetUp() {
  Host::PlatformTest::SetUp();
  InstallServices();
}

void KorvaneTest::Restart() {
  // The messages have to go before the reset, while the boot that registered them is still
  // running.
  if (MessagesRegistered && !Platform().BootServicesExited()) RemoveLoaderMessages();
  MessagesRegistered = false;
  // These pages belong to the boot that is ending, so they are forgotten here; otherwise TearDown
  // would free them in the new one.
  Occupied.clear();
  SimulateReset();
  InstallServices();
}

void KorvaneTest::InstallServices() {
  ArmHost::Reset();
  // Set after ArmHost::Reset so that the reset cannot undo it.
  ArmHost::Machine().UartBase = TimingUartBase;
  KorvaneBindImage(nullptr);
  if (WithDevicePathText())
    ASSERT_EQ(Platform().LoadAndStart(DevicePathTextDriverEntry, u"DevicePathText"), EFI_SUCCESS);
  ASSERT_EQ(Platform().LoadAndStart(HiiDriverEntry, u"Hii"), EFI_SUCCESS);
  ASSERT_NE(Host::InstallUnicodeCollation(), nullptr);
  Rebind();
}

void KorvaneTest::TearDown() {
  if (MessagesRegistered && !Platform().BootServicesExited()) RemoveLoaderMessages();
  // Once the boot services have ended, neither messages nor pages can be given back, so both steps
  // are skipped. The base class goes last because the steps before it need its platform.
  if (!Platform().BootServicesExited())
    for (const auto &[Address, Pages] : Occupied) gBS->FreePages(Address, Pages);
  Occupied.clear();
  KorvaneBindImage(nullptr);
  Host::PlatformTest::TearDown();
}

void KorvaneTest::Rebind() { ASSERT_EQ(RuntimeLibInit(ImageHandle(), SystemTable()), EFI_SUCCESS); }

void KorvaneTest::RegisterMessages() {
  ASSERT_EQ(RegisterLoaderMessages(ImageHandle()), EFI_SUCCESS);
  // Reached only when the registration succeeded, since the assertion returns early, so TearDown
  // never removes messages that were not registered.
  MessagesRegistered = true;
}

bool KorvaneTest::RunToHandOff(const std::function<void()> &Body) {
  return ArmHost::RunToHandOff(Body);
}

// Null options pass no data at all, while an empty string still passes its 2-byte terminator;
// u"-v" gives 6 bytes.
KorvaneTest::Outcome KorvaneTest::RunLoaderWithOptions(const std::u16string *LoadOptions) {
  Outcome Result;
  EFI_HANDLE Image = nullptr;
  EXPECT_EQ(
      Platform().LoadImage(KorvaneUnderTest, u"Korvane", &Image,
                           LoadOptions != nullptr ? LoadOptions->c_str() : nullptr,
                           LoadOptions != nullptr ? uint32_t((LoadOptions->size() + 1) * 2) : 0,
                           EfiLoaderCode),
      EFI_SUCCESS);
  Result.Status = Platform().StartImage(Image);
  // The status is success for a hand-off too, so the jump record decides.
  Result.HandedOff = ArmHost::Jump().Taken;
  // Points the UEFI library back at the test's own image handle for the calls that follow.
  if (!Platform().BootServicesExited()) Rebind();
  return Result;
}

std::vector<Host::Platform::Allocation> KorvaneTest::HeldPages(EFI_MEMORY_TYPE Type) {
  std::vector<Host::Platform::Allocation> Out;
  for (const Host::Platform::Allocation &A : LeaksSinceSetUp())
    if (A.Pages && A.Type == Type) Out.push_back(A);
  return Out;
}

// Looks at pool only, because pages such as the test files and the final memory map are still held
// after a hand-off.
void KorvaneTest::ExpectNoPoolHeld() {
  for (const Host::Platform::Allocation &A : LeaksSinceSetUp())
    if (!A.Pages)
      ADD_FAILURE() << "pool of " << A.Size << " bytes still held after the hand-off (allocation #"
                    << A.Serial << " by " << Host::Utf16ToUtf8(A.OwnerName) << ")";
}

bool KorvaneTest::ExpectNoLeaksSinceMark() {
  bool None = true;
  for (const Host::Platform::Allocation &A : Platform().OutstandingAllocations())
    if (A.Serial >= MarkSerial) {
      ADD_FAILURE() << (A.Pages ? "pages" : "pool") << " of " << A.Size
                    << " bytes still held (allocation #" << A.Serial << ")";
      None = false;
    }
  return None;
}

void KorvaneTest::Occupy(uint64_t Start, uint64_t End) {
  // End is exclusive and both bounds should be page-aligned, as the division drops a partial page:
  // 0x2800 bytes would occupy only two pages.
  const uint64_t Pages = (End - Start) / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS Address = Start;
  ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, Pages, &Address), EFI_SUCCESS)
      << "pages at " << std::hex << Start << " are not free";
  // Recorded only after a successful allocation, so TearDown frees just what was taken here.
  Occupied.emplace_back(Start, Pages);
}

std::vector<std::vector<uint8_t>> HiiPackageLists() {
  std::vector<std::vector<uint8_t>> Out;
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, (VOID **)&Database)))
    return Out;
  UINTN Size = 0;
  // The size query must answer that the buffer is too small. Any other status, like an absent
  // database, gives an empty result.
  if (Database->ExportPackageLists(Database, nullptr, &Size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return Out;
  std::vector<uint8_t> All(Size);
  EXPECT_EQ(
      Database->ExportPackageLists(Database, nullptr, &Size,
                                   reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(All.data())),
      EFI_SUCCESS);
  // Each list starts with a 16-byte GUID and a 32-bit little-endian length that includes this
  // 20-byte header. A length below 20 or past the end stops the split, so the loop moves forward
  // each time and stays inside the data.
  for (size_t Offset = 0; Offset + 20 <= Size;) {
    const size_t Length = size_t(All[Offset + 16]) | size_t(All[Offset + 17]) << 8 |
                          size_t(All[Offset + 18]) << 16 | size_t(All[Offset + 19]) << 24;
    if (Length < 20 || Offset + Length > Size) break;
    Out.emplace_back(All.begin() + long(Offset), All.begin() + long(Offset + Length));
    Offset += Length;
  }
  return Out;
}

// Ids are not stored in the package; they follow from position, starting at 1. The walk covers
// only blocks that begin with 0x14, and another block type ends it. An id that is not found gives
// the same empty string as an empty entry.
std::u16string PackageString(EFI_STRING_ID Id) {
  const uint8_t *P = LoaderStringPackage();
  const size_t Size = LoaderStringPackageSize();
  size_t Offset = size_t(P[8]) | size_t(P[9]) << 8 | size_t(P[10]) << 16 | size_t(P[11]) << 24;
  for (EFI_STRING_ID Current = 1; Offset < Size && P[Offset] == 0x14; ++Current) {
    ++Offset;
    std::u16string Text;
    // Characters are put together from single bytes because the one-byte block type can leave the
    // text at an odd offset. "Hi" takes 7 bytes in all: 1 for the type, 4 for the text and 2 for
    // the terminator.
    for (; Offset + 1 < Size && (P[Offset] | P[Offset + 1]) != 0; Offset += 2)
      Text += char16_t(P[Offset] | P[Offset + 1] << 8);
    Offset += 2;
    if (Current == Id) return Text;
  }
  return u"";
}

}  // namespace KorvaneTesting
