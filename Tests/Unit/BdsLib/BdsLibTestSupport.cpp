// The image-loading tests' shared support (see BdsLibTestSupport.h).
#include "BdsLibTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "DevicePathTextDriver.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace BdsTest {

// A linear congruential generator started from Seed. Each byte comes from bits 16 to 23 of the
// state, because the lowest bits of such a generator repeat after very few steps and would hide
// data that landed at the wrong offset.
Bytes Pattern(size_t Size, uint32_t Seed) {
  Bytes Out(Size);
  uint32_t X = Seed * 2654435761u + 0x5bd1e995u;
  for (size_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    Out[I] = uint8_t(X >> 16);
  }
  return Out;
}

Bytes Node(uint8_t Type, uint8_t SubType, const Bytes &Body) {
  // The length field counts the 4 header bytes and is stored low byte first. FileNode(u"Image")
  // has a body of 12 bytes, so its node says 16, 0. A body may have at most 65531 bytes for the
  // length to fit the field.
  const size_t Length = Body.size() + 4;
  Bytes Out = {Type, SubType, uint8_t(Length & 0xFF), uint8_t(Length >> 8)};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

Bytes EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

Bytes FileNode(std::u16string_view Name) {
  Bytes Body;
  for (char16_t C : Name) Body.insert(Body.end(), {uint8_t(C & 0xFF), uint8_t(C >> 8)});
  Body.insert(Body.end(), {0, 0});
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Body);
}

Bytes VendorNode(const EFI_GUID &Guid) {
  const uint8_t *G = reinterpret_cast<const uint8_t *>(&Guid);
  return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Bytes(G, G + sizeof Guid));
}

Bytes MemoryMappedNode(uint64_t Start, uint64_t End) {
  // The body is a 4-byte memory type, then the 8-byte start and end addresses, 20 bytes in all.
  // Setting the first byte is enough for the type, since the rest is zero and the value fits in
  // one byte.
  Bytes Body(20, 0);
  Body[0] = EfiBootServicesData;
  std::memcpy(&Body[4], &Start, 8);
  std::memcpy(&Body[12], &End, 8);
  return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Body);
}

Bytes PathOf(std::initializer_list<Bytes> Nodes) {
  Bytes Out;
  for (const Bytes &N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  const Bytes End = EndNode();
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *B = reinterpret_cast<const uint8_t *>(Path);
  // A null path skips the loop and gives an empty result. The bound stops the walk on data that
  // has no end node.
  for (size_t Offset = 0; Path != nullptr && Offset < 0x10000;) {
    const size_t Length = B[Offset + 2] | size_t(B[Offset + 3]) << 8;
    // A length below the header size is malformed; a length of zero would keep the walk on the
    // same node forever.
    if (Length < 4) return {};
    const bool End = B[Offset] == END_DEVICE_PATH_TYPE && B[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // Advanced before the return, so the copy includes the end node itself.
    Offset += Length;
    if (End) return Bytes(B, B + Offset);
  }
  return {};
}

std::string Hex(const Bytes &Data) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (uint8_t B : Data) {
    Out += Digits[B >> 4];
    Out += Digits[B & 15];
  }
  return Out;
}

std::string Narrow(std::u16string_view Text) { return Host::Utf16ToUtf8(Text); }

ScratchDirectory::ScratchDirectory() {
  std::string Pattern = (std::filesystem::temp_directory_path() / "BdsLibXXXXXX").string();
  // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with a
  // terminating NUL.
  std::vector<char> Buffer(Pattern.begin(), Pattern.end());
  Buffer.push_back(0);
  if (mkdtemp(Buffer.data()) != nullptr) Root = Buffer.data();
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code Ignored;
  // Root stays empty when the directory could not be made, and then nothing is removed. The error
  // code overload keeps a failed removal from throwing out of the destructor.
  if (!Root.empty()) std::filesystem::remove_all(Root, Ignored);
}

void ScratchDirectory::Write(const std::string &Relative, const Bytes &Contents) const {
  // An existing file is replaced. The stream creates no parent directories, so call MakeDirectory
  // first for a nested path.
  std::ofstream Out(Root + "/" + Relative, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(Contents.data()), std::streamsize(Contents.size()));
}

void ScratchDirectory::MakeDirectory(const std::string &Relative) const {
  std::filesystem::create_directories(Root + "/" + Relative);
}

// ---- Fixture -------------------------------------------------------------------------------

void BdsLibTest::SetUp() {
  Host::PlatformTest::SetUp();
  ASSERT_EQ(Platform().LoadAndStart(DevicePathTextDriverEntry, u"DevicePathText"), EFI_SUCCESS);
  Rebind();
  ASSERT_EQ(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, (VOID **)&FromText),
            EFI_SUCCESS);
}

void BdsLibTest::TearDown() {
  // Pages can no longer be freed once boot services have ended, so the list is then only cleared.
  // Otherwise they go back before the base class tears the platform down.
  if (!Platform().BootServicesExited())
    for (const auto &[Address, Pages] : Occupied) gBS->FreePages(Address, Pages);
  Occupied.clear();
  Host::PlatformTest::TearDown();
}

void BdsLibTest::Rebind() { ASSERT_EQ(RuntimeLibInit(ImageHandle(), SystemTable()), EFI_SUCCESS); }

Bytes BdsLibTest::TextPath(std::u16string_view Text) {
  // A string view need not end in a NUL, which the converter's C string argument requires.
  const std::u16string Copy(Text);
  EFI_DEVICE_PATH_PROTOCOL *Path = FromText->ConvertTextToDevicePath(Copy.c_str());
  EXPECT_NE(Path, nullptr) << Narrow(Text);
  Bytes Out = PathBytes(Path);
  FreePool(Path);
  return Out;
}

Loaded BdsLibTest::Load(const Bytes &Path, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS Address) {
  Loaded Result;
  // Address goes in as the request and comes back as the loader's result; its meaning on entry
  // depends on Type.
  Result.Address = Address;
  Result.Status = LoadImageFromDevicePath(AsPath(Path), Type, &Result.Address, &Result.Size);
  if (EFI_ERROR(Result.Status)) return Result;
  const uint8_t *File = reinterpret_cast<const uint8_t *>(Result.Address);
  Result.Contents.assign(File, File + Result.Size);
  // The memory type has to be looked up now, while the pages are still among the outstanding
  // allocations.
  for (const Host::Platform::Allocation &A : Platform().OutstandingAllocations())
    if (A.Pages && A.Address == Result.Address) Result.PageType = A.Type;
  // The page count is derived from the file size: 5000 bytes make two 4 KiB pages. A loader that
  // allocated more than that would leave the rest behind for the leak check.
  EXPECT_EQ(gBS->FreePages(Result.Address, EFI_SIZE_TO_PAGES(Result.Size)), EFI_SUCCESS)
      << "the pages of the file are the caller's";
  return Result;
}

std::vector<Host::Platform::Allocation> BdsLibTest::HeldPages(EFI_MEMORY_TYPE Type) {
  std::vector<Host::Platform::Allocation> Out;
  for (const Host::Platform::Allocation &A : LeaksSinceSetUp())
    if (A.Pages && A.Type == Type) Out.push_back(A);
  return Out;
}

void BdsLibTest::Occupy(EFI_PHYSICAL_ADDRESS Address, UINTN Pages) {
  ASSERT_EQ(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, Pages, &Address), EFI_SUCCESS);
  // Reached only when the allocation succeeded, since ASSERT_EQ returns early, so TearDown frees
  // only pages this fixture took.
  Occupied.emplace_back(Address, Pages);
}

EFI_PHYSICAL_ADDRESS BdsLibTest::FreeAddress(UINTN Pages) {
  // The address is free only until something else allocates, so use it before making further
  // allocations.
  EFI_PHYSICAL_ADDRESS Address = 0;
  EXPECT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Address), EFI_SUCCESS);
  gBS->FreePages(Address, Pages);
  return Address;
}

}  // namespace BdsTest
