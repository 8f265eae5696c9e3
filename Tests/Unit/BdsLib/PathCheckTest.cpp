// The check of a caller's device path before anything walks it: nodes shorter than their
// header or than the record the loader reads from them, and file names without their NUL inside
// the node, are refused with EFI_INVALID_PARAMETER before any device is asked.
#include <memory>

#include "BdsInternal.h"
#include "BdsLibTestSupport.h"
#include "Runtime/UefiLib.h"
#include "HostStorage.h"
#include "Runtime/MemoryAllocation.h"

namespace BdsTest {
namespace {

constexpr EFI_GUID VolumeGuid = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};

// A node whose Length field says Length while Body bytes follow.
Bytes RawNode(uint8_t Type, uint8_t SubType, uint16_t Length, const Bytes &Body) {
  Bytes Out = {Type, SubType, uint8_t(Length & 0xFF), uint8_t(Length >> 8)};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

// A file-path node whose name fills it without a NUL.
Bytes UnterminatedFileNode(std::u16string_view Name, size_t ExtraByte = 0) {
  Bytes Body;
  for (char16_t C : Name) Body.insert(Body.end(), {uint8_t(C), uint8_t(C >> 8)});
  Body.resize(Body.size() + ExtraByte, 0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Body);
}

class PathCheckTest : public BdsLibTest {
 protected:
  void SetUp() override {
    BdsLibTest::SetUp();
    Dir.Write("Image", Pattern(3000, 1));
    Host::VolumeOptions Options;
    Options.Guid = VolumeGuid;
    Volume = std::make_unique<Host::Volume>(Dir.Path(), Options);
    ASSERT_EQ(Volume->Status(), EFI_SUCCESS);
  }
  void TearDown() override {
    Volume.reset();
    BdsLibTest::TearDown();
  }

  // Loads Path from a copy in a heap buffer of exactly its size.
  EFI_STATUS LoadExact(const Bytes &Path) {
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[Path.size()]);
    std::copy(Path.begin(), Path.end(), Copy.get());
    EFI_PHYSICAL_ADDRESS Address = 0;
    UINTN Size = 0;
    return LoadImageFromDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Copy.get()),
                                   AllocateAnyPages, &Address, &Size);
  }

  ScratchDirectory Dir;
  std::unique_ptr<Host::Volume> Volume;
};

TEST_F(PathCheckTest, MalformedNodesAreRefusedBeforeAnyDeviceIsAsked) {
  const Bytes Vendor = VendorNode(VolumeGuid);
  const struct {
    const char *Name;
    Bytes Path;
  } Cases[] = {
      {"first node of length 0", Concat({RawNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 0, {}), EndNode()})},
      {"node of length 3", Concat({Vendor, RawNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3, {0}), EndNode()})},
      {"end node of length 2", Concat({Vendor, RawNode(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 2, {0, 0})})},
      {"file name without NUL", PathOf({Vendor, UnterminatedFileNode(u"Image")})},
      {"file name with half a NUL", PathOf({Vendor, UnterminatedFileNode(u"Image", 1)})},
      {"empty file-path node", PathOf({Vendor, Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {})})},
      {"file name unterminated in a later node", PathOf({Vendor, FileNode(u"boot"), UnterminatedFileNode(u"Image")})},
      {"short memory-mapped node", PathOf({Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, Bytes(16, 0))})},
      {"short IPv4 node", PathOf({Vendor, Node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, Bytes(15, 0)), FileNode(u"x")})},
      {"short hard-drive node", PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, Bytes(20, 0)), FileNode(u"x")})},
      {"short USB class node", PathOf({Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Bytes(4, 0))})},
      {"short USB WWID node", PathOf({Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Bytes(4, 0))})},
      {"short firmware-file node", PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, Bytes(8, 0))})},
      {"short offset-range node", PathOf({Vendor, Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, Bytes(12, 0))})},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(CheckDevicePath(AsPath(C.Path)), EFI_INVALID_PARAMETER);
    const uint64_t Before = Platform().PoolAllocationCount();
    EXPECT_EQ(LoadExact(C.Path), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Platform().PoolAllocationCount(), Before) << "refused before anything was done";
    EXPECT_EQ(Volume->OpenFileCount(), 0u);
  }
  EXPECT_EQ(LoadImageFromDevicePath(nullptr, AllocateAnyPages, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PathCheckTest, WellFormedNodesPassAndLoad) {
  const Bytes Vendor = VendorNode(VolumeGuid);
  // A name with its NUL before the node's end (padding after it) is terminated inside the node.
  Bytes Padded = FileNode(u"Image");
  Padded.insert(Padded.end(), {0xAA, 0xBB});
  Padded[2] = uint8_t(Padded.size());
  const Bytes Paths[] = {
      PathOf({Vendor, FileNode(u"Image")}),
      PathOf({Vendor, Padded}),
      PathOf({Vendor, FileNode(u"Image"), Node(0x30, 0x01, {})}),  // an unknown 4-byte node
  };
  for (const Bytes &Path : Paths) {
    SCOPED_TRACE(Hex(Path));
    EXPECT_EQ(CheckDevicePath(AsPath(Path)), EFI_SUCCESS);
    Loaded L = Load(Path);
    EXPECT_EQ(L.Status, EFI_SUCCESS);
    EXPECT_TRUE(L.Contents == Pattern(3000, 1));
  }
}

TEST_F(PathCheckTest, FileNamesAreCopiedToAlignedStringsUpToTheirNul) {
  const Bytes Node = Concat({{0}, FileNode(u"\\EFI\\x"), {0x41, 0}});  // at an odd address
  CHAR16 *Name = FilePathNodeName(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node.data() + 1));
  ASSERT_NE(Name, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(Name) % alignof(CHAR16), 0u);
  EXPECT_EQ(std::u16string(Name), u"\\EFI\\x");
  FreePool(Name);
  const Bytes Unterminated = UnterminatedFileNode(u"ab");
  EXPECT_EQ(FilePathNodeName(AsPath(Unterminated)), nullptr);
}

}  // namespace
}  // namespace BdsTest
