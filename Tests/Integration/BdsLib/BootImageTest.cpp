// Android boot images on a disk partition: the Boot#### option that must name the path, the
// kernel copied to its header's load address, the appended device tree published as the
// device-tree configuration table, and headers (read from disk) whose offsets point outside the
// data read, which are refused without anything read or published there.
#include <cstring>
#include <memory>
#include <optional>

#include "BdsLibTestSupport.h"
#include "HostStorage.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace BdsTest {
namespace {

constexpr EFI_GUID DiskGuid = {0x2c5e9a41, 0x7b13, 0x4d08, {0x9f, 0x62, 0x1a, 0x3b, 0x5c, 0x7d, 0x8e, 0x90}};
constexpr uint32_t PartitionStart = 64, PartitionBlocks = 256;  // 128 KiB
constexpr uint32_t DiskSignature = 0x5EED1E55;

void Put32(Bytes &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
}
void Put32BigEndian(Bytes &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (24 - 8 * I));
}

// What goes into a boot image's header and kernel.
struct ImageSpec {
  const char *Magic = "ANDROID!";
  uint32_t PageSize = 2048;
  uint32_t KernelSize = 40000;
  uint32_t Word300 = 30000, Word304 = 2000;  // the tree at 32000
  uint32_t TreeSize = 4000;                  // the tree header's total size
  std::optional<uint32_t> KernelSizeField;   // a header kernel size other than KernelSize
  std::optional<uint32_t> PageSizeField;     // a header page size other than PageSize
  std::optional<Bytes> KernelBytes;          // a kernel other than the built one
};

Bytes Kernel(const ImageSpec &Shape) {
  if (Shape.KernelBytes) return *Shape.KernelBytes;
  Bytes K = Pattern(Shape.KernelSize, 21);
  if (K.size() >= 308) {
    Put32(K, 300, Shape.Word300);
    Put32(K, 304, Shape.Word304);
  }
  // Where a reader that adds the words in 32 bits would look, too.
  const uint32_t Tree = Shape.Word300 + Shape.Word304;
  if (uint64_t(Tree) + 8 <= K.size()) {
    Put32BigEndian(K, size_t(Tree), 0xD00DFEED);
    Put32BigEndian(K, size_t(Tree) + 4, Shape.TreeSize);
  }
  return K;
}

Bytes BootImage(const ImageSpec &Shape, uint64_t KernelAddress) {
  Bytes Image(Shape.PageSize, 0);
  std::memcpy(Image.data(), Shape.Magic, 8);
  Put32(Image, 8, Shape.KernelSizeField.value_or(Shape.KernelSize));
  Put32(Image, 12, uint32_t(KernelAddress));
  Put32(Image, 36, Shape.PageSizeField.value_or(Shape.PageSize));
  const Bytes K = Kernel(Shape);
  Image.insert(Image.end(), K.begin(), K.end());
  return Image;
}

Bytes Disk(const Bytes &PartitionContents) {
  Bytes D(uint64_t(PartitionStart + PartitionBlocks + 64) * 512, 0);
  Put32(D, 440, DiskSignature);
  D[446 + 4] = 0x83;
  Put32(D, 446 + 8, PartitionStart);
  Put32(D, 446 + 12, PartitionBlocks);
  D[510] = 0x55;
  D[511] = 0xAA;
  std::copy(PartitionContents.begin(),
            PartitionContents.begin() + long(std::min<size_t>(PartitionContents.size(), PartitionBlocks * 512)),
            D.begin() + PartitionStart * 512);
  return D;
}

Bytes OffsetNode() { return Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Bytes(20, 0)); }

// An EFI_LOAD_OPTION holding Path.
Bytes LoadOption(const Bytes &Path, std::u16string_view Description = u"Android") {
  Bytes Option = {1, 0, 0, 0, uint8_t(Path.size()), uint8_t(Path.size() >> 8)};
  for (char16_t C : Description) Option.insert(Option.end(), {uint8_t(C), uint8_t(C >> 8)});
  Option.insert(Option.end(), {0, 0});
  Option.insert(Option.end(), Path.begin(), Path.end());
  return Option;
}

class BootImageTest : public BdsLibTest {
 protected:
  void SetUp() override {
    BdsLibTest::SetUp();
    KernelAddress = Platform().RamBase() + 0x200000;
  }
  void TearDown() override {
    Partitioned.reset();
    for (const std::u16string &Name : Options) SetBootOption(Name, {});
    BdsLibTest::TearDown();
  }
  // A disk whose first partition holds Contents; returns the partition's path with the
  // relative-offset-range node after it.
  Bytes MakeDisk(const Bytes &Contents, Host::Attach Mode = Host::Attach::Immediate) {
    Partitioned.reset();
    Host::DiskOptions O;
    O.Guid = DiskGuid;
    O.Attach.Mode = Mode;
    Partitioned = std::make_unique<Host::DiskImage>(Disk(Contents), O);
    EXPECT_EQ(Partitioned->Status(), EFI_SUCCESS);
    const Bytes Partition = PartitionPath();
    if (Mode == Host::Attach::Immediate && !Partitioned->Partitions().empty())
      EXPECT_EQ(Hex(Partitioned->Partitions()[0].DevicePath), Hex(Partition));
    return Concat({Bytes(Partition.begin(), Partition.end() - 4), OffsetNode(), EndNode()});
  }
  // The first partition's path as it will be (the disk's path and its hard-drive node).
  Bytes PartitionPath() {
    Bytes Body(38, 0);
    Body[0] = 1;
    std::memcpy(&Body[4], &PartitionStart, 4);
    const uint64_t Blocks = PartitionBlocks;
    std::memcpy(&Body[12], &Blocks, 8);
    std::memcpy(&Body[20], &DiskSignature, 4);
    Body[36] = MBR_TYPE_PCAT;
    Body[37] = SIGNATURE_TYPE_MBR;
    return PathOf({VendorNode(DiskGuid), Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Body)});
  }
  // Writes (or with an empty Value deletes) Boot####.
  void SetBootOption(const std::u16string &Name, const Bytes &Value) {
    EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(Name.c_str()), &gEfiGlobalVariableGuid,
                                         EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                             EFI_VARIABLE_RUNTIME_ACCESS,
                                         Value.size(), const_cast<uint8_t *>(Value.data()));
    if (!Value.empty()) {
      EXPECT_EQ(Status, EFI_SUCCESS);
      Options.push_back(Name);
    }
  }
  // The published device tree, and the table removed again (it points into pages the test
  // releases).
  std::optional<uint64_t> TakePublishedTree() {
    VOID *Table = nullptr;
    if (EFI_ERROR(EfiGetSystemConfigurationTable(&gFdtTableGuid, &Table))) return std::nullopt;
    EXPECT_EQ(gBS->InstallConfigurationTable(&gFdtTableGuid, nullptr), EFI_SUCCESS);
    return reinterpret_cast<uint64_t>(Table);
  }

  uint64_t KernelAddress = 0;
  std::unique_ptr<Host::DiskImage> Partitioned;
  std::vector<std::u16string> Options;
};

TEST_F(BootImageTest, TheKernelGoesToItsLoadAddressAndItsTreeIsPublished) {
  const ImageSpec Shape;
  const Bytes Path = MakeDisk(BootImage(Shape, KernelAddress));
  SetBootOption(u"Boot0000", LoadOption(PathOf({VendorNode(DiskGuid), Node(0x04, 0x04, {'x', 0, 0, 0})})));
  SetBootOption(u"Boot0001", LoadOption(Path));
  // The caller's allocation type does not apply: the header names the address.
  Loaded L = Load(Path, AllocateMaxAddress, Platform().RamBase() + 0x10000);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Address, KernelAddress);
  EXPECT_EQ(L.Size, Shape.KernelSize);
  EXPECT_TRUE(L.Contents == Kernel(Shape));
  EXPECT_EQ(L.PageType, EfiBootServicesCode);
  EXPECT_EQ(TakePublishedTree(), KernelAddress + 32000);
  EXPECT_TRUE(HeldPages(EfiBootServicesData).empty()) << "the partition data is released";
}

TEST_F(BootImageTest, APathThatNoBootOptionHoldsIsNotLoaded) {
  const Bytes Path = MakeDisk(BootImage(ImageSpec(), KernelAddress));
  const Bytes Whole = LoadOption(Path);
  Bytes Other = Path;
  Other[Other.size() - 8] ^= 1;  // the same size, another offset range
  const struct {
    const char *Name;
    std::vector<Bytes> Options;  // Boot0000, Boot0001, ...
    EFI_STATUS Status;
  } Cases[] = {
      {"no options", {}, EFI_NOT_FOUND},
      {"only other paths", {LoadOption(Other), LoadOption(PathOf({OffsetNode()}))}, EFI_NOT_FOUND},
      {"a gap before the option", {LoadOption(Other), {}, LoadOption(Path)}, EFI_NOT_FOUND},
      {"a value shorter than a load option", {Bytes{1, 0, 0, 0, 4}, LoadOption(Path)}, EFI_BAD_BUFFER_SIZE},
      {"a path list running past the value", {Bytes(Whole.begin(), Whole.end() - 4)},
       EFI_BAD_BUFFER_SIZE},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    for (size_t I = 0; I < C.Options.size(); ++I) {
      char Name[16];
      std::snprintf(Name, sizeof Name, "Boot%04zX", I);
      SetBootOption(Host::Utf8ToUtf16(Name), C.Options[I]);
    }
    EXPECT_EQ(Load(Path).Status, C.Status);
    EXPECT_EQ(TakePublishedTree(), std::nullopt);
    EXPECT_TRUE(LeaksSinceSetUp().empty());
    for (size_t I = 0; I < C.Options.size(); ++I) {
      char Name[16];
      std::snprintf(Name, sizeof Name, "Boot%04zX", I);
      SetBootOption(Host::Utf8ToUtf16(Name), {});
    }
  }
}

// Every offset of the header and the kernel is checked against the partition data read.
TEST_F(BootImageTest, HeadersThatPointOutsideTheDataAreRefused) {
  const auto With = [](auto Change) {
    ImageSpec S;
    Change(S);
    return S;
  };
  const struct {
    const char *Name;
    ImageSpec Shape;
    EFI_STATUS Status;
  } Cases[] = {
      {"no magic", With([](ImageSpec &S) { S.Magic = "ANDROID?"; }), EFI_INVALID_PARAMETER},
      {"no kernel", With([](ImageSpec &S) { S.KernelSizeField = 0; }), EFI_NOT_FOUND},
      {"kernel past the partition", With([](ImageSpec &S) { S.KernelSizeField = PartitionBlocks * 512; }),
       EFI_LOAD_ERROR},
      {"page size past the partition", With([](ImageSpec &S) { S.PageSizeField = 0xFFFFF000; }), EFI_LOAD_ERROR},
      {"page size and kernel size wrap", With([](ImageSpec &S) {
         S.PageSizeField = 0x80000000;
         S.KernelSizeField = 0x80000000;
       }),
       EFI_LOAD_ERROR},
      // A 306-byte kernel that starts with a small tree: only the words' position gives it away.
      {"size words past the kernel", With([](ImageSpec &S) {
         Bytes K(306, 0);
         Put32BigEndian(K, 0, 0xD00DFEED);
         Put32BigEndian(K, 4, 64);
         S.KernelBytes = K;
         S.KernelSize = 306;
       }),
       EFI_LOAD_ERROR},
      {"tree past the kernel", With([](ImageSpec &S) { S.Word304 = 10001; }), EFI_LOAD_ERROR},
      {"tree offset wraps in 32 bits", With([](ImageSpec &S) {
         S.Word300 = 0xFFFFFFF0;
         S.Word304 = 0x7D10;  // 32000 when cut to 32 bits
       }),
       EFI_LOAD_ERROR},
      {"tree header cut by the kernel's end", With([](ImageSpec &S) {
         S.Word304 = 40000 - 30000 - 20;
         S.TreeSize = 16;
       }),
       EFI_LOAD_ERROR},
      {"tree size past the kernel", With([](ImageSpec &S) { S.TreeSize = 8001; }), EFI_LOAD_ERROR},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Bytes Path = MakeDisk(BootImage(C.Shape, KernelAddress));
    SetBootOption(u"Boot0000", LoadOption(Path));
    EXPECT_EQ(Load(Path).Status, C.Status);
    EXPECT_EQ(TakePublishedTree(), std::nullopt);
    EXPECT_TRUE(LeaksSinceSetUp().empty()) << "no pages kept";
  }
  // The tree that just fits is accepted.
  const ImageSpec Fits = With([](ImageSpec &S) { S.TreeSize = 8000; });
  const Bytes Path = MakeDisk(BootImage(Fits, KernelAddress));
  Loaded L = Load(Path);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(TakePublishedTree(), KernelAddress + 32000);
}

TEST_F(BootImageTest, AFailedPlacementReleasesThePartitionData) {
  const Bytes Path = MakeDisk(BootImage(ImageSpec(), KernelAddress));
  SetBootOption(u"Boot0000", LoadOption(Path));
  Occupy(KernelAddress + 0x4000, 1);
  EXPECT_EQ(Load(Path).Status, EFI_NOT_FOUND) << "the load address is taken";
  EXPECT_EQ(HeldPages(EfiBootServicesCode).size(), 0u);
  EXPECT_EQ(HeldPages(EfiBootServicesData).size(), 1u) << "only the page the test took";
  EXPECT_EQ(TakePublishedTree(), std::nullopt);
}

// The hard-drive short form of the partition, on a disk that shows its partitions only when
// connected; the Boot#### option holds the path the short form expands to.
TEST_F(BootImageTest, AShortFormPathLoadsOnceItsDiskIsConnected) {
  const Bytes Full = MakeDisk(BootImage(ImageSpec(), KernelAddress), Host::Attach::OnConnect);
  SetBootOption(u"Boot0000", LoadOption(Full));
  const Bytes Partition = PartitionPath();
  const Bytes HardDrive(Partition.end() - 46, Partition.end() - 4);
  Loaded L = Load(PathOf({HardDrive, OffsetNode()}));
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_TRUE(L.Contents == Kernel(ImageSpec()));
  EXPECT_EQ(TakePublishedTree(), KernelAddress + 32000);
  // A range node after something that is not a partition.
  EXPECT_EQ(Load(PathOf({VendorNode(DiskGuid), OffsetNode()})).Status, EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace BdsTest
