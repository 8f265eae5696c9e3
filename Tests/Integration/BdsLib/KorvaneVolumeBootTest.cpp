// The kernel loader started by the boot manager with the load option of its usage example:
// kernel, device tree and initrd read from a directory volume through LoadImageFromDevicePath,
// up to the recorded hand-off; and a boot from an Android boot image on a partition, whose
// appended device tree the loader takes when no device tree is named.
#include <cstring>

#include "BdsLibTestSupport.h"
#include "HostStorage.h"
#include "KorvaneTestSupport.h"
#include "Pi/PiHob.h"
#include "Runtime/UefiLib.h"

namespace KorvaneTesting {
namespace {

constexpr EFI_GUID ExampleVolume = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
constexpr const char16_t *Volume = u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";
constexpr EFI_GUID DiskGuid = {0x2c5e9a41, 0x7b13, 0x4d08, {0x9f, 0x62, 0x1a, 0x3b, 0x5c, 0x7d, 0x8e, 0x90}};

void Put32(std::vector<uint8_t> &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
}

class KorvaneVolumeBootTest : public KorvaneTest {
 protected:
  void SetUp() override {
    KorvaneTest::SetUp();
    Platform().SetHobResourceDescriptors({{EFI_RESOURCE_SYSTEM_MEMORY, 7, RamBase(), Platform().RamSize(), {}}});
  }
  // Starts the loader as the boot manager does, with Options as the load option's data.
  bool Boot(const std::u16string &Options) {
    EFI_HANDLE Image = nullptr;
    Status = Platform().LoadAndStart(KorvaneUnderTest, u"Korvane", &Image, Options.c_str(),
                                     uint32_t((Options.size() + 1) * sizeof(char16_t)), EfiLoaderCode);
    if (!Platform().BootServicesExited()) Rebind();
    return ArmHost::Jump().Taken;
  }
  FdtView HandedTree() { return FdtView(reinterpret_cast<const void *>(ArmHost::Jump().X[0])); }

  EFI_STATUS Status = EFI_SUCCESS;
};

TEST_F(KorvaneVolumeBootTest, TheUsageExampleBootsFromADirectoryVolume) {
  const std::vector<uint8_t> Kernel = PlainImage(0x60000, 31), Ramdisk = PlainImage(0x5000, 32);
  BdsTest::ScratchDirectory Dir;
  Dir.Write("Image", Kernel);
  Dir.Write("fdt.dtb", BuildFdt({}));
  Dir.Write("ramdisk.img", Ramdisk);
  Host::VolumeOptions VolumeOptions;
  VolumeOptions.Guid = ExampleVolume;
  Host::Volume Files(Dir.Path(), VolumeOptions);
  ASSERT_EQ(Files.Status(), EFI_SUCCESS);

  const std::u16string V = Volume;
  // A run that loads kernel and initrd from the volume and then finds no device tree returns, and
  // leaves nothing behind: no pool, no pages, no open file.
  EXPECT_FALSE(Boot(V + u"/Image -f " + V + u"/ramdisk.img"));
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Console(), "ERROR: Did not get the Device Tree blob (Not Found).\nLinux boot loader error - Not Found.\r\n");
  EXPECT_TRUE(ExpectNoLeaks());
  EXPECT_EQ(Files.OpenFileCount(), 0u);
  Platform().ClearConsoleOutput();

  ASSERT_TRUE(Boot(V + u"/Image -d " + V + u"/fdt.dtb -f " + V + u"/ramdisk.img -c " +
                   u"\"console=ttyAMA0,115200 earlycon=pl011,0x7ff80000\""))
      << "status " << Status << ": " << Console();
  EXPECT_EQ(Console(), "");
  EXPECT_TRUE(Platform().BootServicesExited());
  const ArmHost::JumpRecord &Jump = ArmHost::Jump();
  EXPECT_EQ(Jump.EntryPoint, RamBase() + 0x80000);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Jump.EntryPoint), Kernel.data(), Kernel.size()), 0)
      << "the kernel file is at its placement";
  FdtView Tree = HandedTree();
  ASSERT_TRUE(Tree.Valid());
  EXPECT_EQ(Tree.String("/chosen", "bootargs"), "console=ttyAMA0,115200 earlycon=pl011,0x7ff80000");
  const uint64_t Start = Tree.U64("/chosen", "linux,initrd-start").value_or(0);
  ASSERT_EQ(Tree.U64("/chosen", "linux,initrd-end").value_or(0) - Start, Ramdisk.size());
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(Start), Ramdisk.data(), Ramdisk.size()), 0);
  EXPECT_EQ(Files.OpenFileCount(), 0u);
}

// Kernel and device tree from one Android boot image: the image's load address is where the
// kernel belongs, and the device tree appended to the kernel is the one handed over.
TEST_F(KorvaneVolumeBootTest, AnAndroidBootImageBootsWithItsAppendedDeviceTree) {
  const std::vector<uint8_t> Tree = BuildFdt({});
  const uint32_t PageSize = 2048, TreeOffset = 0x30000;
  std::vector<uint8_t> Kernel = PlainImage(TreeOffset, 33);
  Put32(Kernel, 300, TreeOffset - 0x100);
  Put32(Kernel, 304, 0x100);
  Kernel.insert(Kernel.end(), Tree.begin(), Tree.end());
  std::vector<uint8_t> Image(PageSize, 0);
  std::memcpy(Image.data(), "ANDROID!", 8);
  Put32(Image, 8, uint32_t(Kernel.size()));
  Put32(Image, 12, uint32_t(RamBase() + 0x80000));
  Put32(Image, 36, PageSize);
  Image.insert(Image.end(), Kernel.begin(), Kernel.end());

  const uint32_t Start = 64, Blocks = uint32_t((Image.size() + 511) / 512);
  std::vector<uint8_t> Disk((Start + Blocks + 64) * 512, 0);
  Put32(Disk, 440, 0x5EED1E55);
  Disk[446 + 4] = 0x83;
  Put32(Disk, 446 + 8, Start);
  Put32(Disk, 446 + 12, Blocks);
  Disk[510] = 0x55;
  Disk[511] = 0xAA;
  std::copy(Image.begin(), Image.end(), Disk.begin() + Start * 512);
  Host::DiskOptions DiskOptions;
  DiskOptions.Guid = DiskGuid;
  Host::DiskImage Partitioned(Disk, DiskOptions);
  ASSERT_EQ(Partitioned.Partitions().size(), 1u);

  const std::u16string Path = u"VenHw(2C5E9A41-7B13-4D08-9F62-1A3B5C7D8E90)/HD(1,MBR,0x5EED1E55," + Hex16(Start) +
                              u"," + Hex16(Blocks) + u")/Offset(0x0,0x0)";
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr, (VOID **)&FromText), EFI_SUCCESS);
  EFI_DEVICE_PATH_PROTOCOL *Converted = FromText->ConvertTextToDevicePath(Path.c_str());
  ASSERT_NE(Converted, nullptr);
  const std::vector<uint8_t> PathBytes = BdsTest::PathBytes(Converted);
  gBS->FreePool(Converted);
  std::vector<uint8_t> Option = {1, 0, 0, 0, uint8_t(PathBytes.size()), uint8_t(PathBytes.size() >> 8), 'A', 0, 0, 0};
  Option.insert(Option.end(), PathBytes.begin(), PathBytes.end());
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"Boot0000"), &gEfiGlobalVariableGuid,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                             Option.size(), Option.data()),
            EFI_SUCCESS);

  ASSERT_TRUE(Boot(Path + u" -c \"root=/dev/mmcblk0p2\"")) << "status " << Status << ": " << Console();
  EXPECT_EQ(ArmHost::Jump().EntryPoint, RamBase() + 0x80000);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(RamBase() + 0x80000), Kernel.data(), TreeOffset), 0);
  FdtView Handed = HandedTree();
  ASSERT_TRUE(Handed.Valid());
  EXPECT_EQ(Handed.String("/chosen", "bootargs"), "root=/dev/mmcblk0p2");
  EXPECT_EQ(Handed.String("/", "compatible"), "test,board") << "the appended tree";
  // What stays allocated after the hand-off is the entry's own (its arguments and strings), which
  // the kernel takes over with the rest of memory; no partition data is among it.
  const uint64_t PartitionBytes = EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(uint64_t(Blocks) * 512));
  for (const Host::Platform::Allocation &A : LeaksSinceSetUp())
    EXPECT_FALSE(A.Pages && A.Type == EfiBootServicesData && A.Size == PartitionBytes)
        << "partition data kept at 0x" << std::hex << A.Address;
}

}  // namespace
}  // namespace KorvaneTesting
