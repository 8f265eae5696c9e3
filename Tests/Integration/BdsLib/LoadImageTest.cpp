// LoadImageFromDevicePath over the host platform's storage and boot devices: directory volumes,
// firmware volumes, memory-mapped ranges, disks with partitions, USB sticks, PXE network devices
// and drivers that only the DXE dispatcher brings up. Paths are written in the UEFI text form and
// converted by the device-path text driver, as the kernel loader receives them.
#include <cstring>
#include <memory>

#include "BdsLibTestSupport.h"
#include "HostStorage.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"
#include "TestMtftp4.h"

namespace BdsTest {
namespace {

// The volume of the boot-manager examples of the kernel loader's usage text.
constexpr EFI_GUID ExampleVolume = {0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
constexpr const char16_t *ExampleText = u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)";
constexpr EFI_GUID DiskGuid = {0x6a4b1e30, 0x0d2c, 0x4f57, {0x8b, 0x11, 0x52, 0x3c, 0x6e, 0x90, 0xa7, 0x44}};
constexpr EFI_GUID NicGuid = {0x5ee1b8a9, 0x2f6c, 0x4c0e, {0x9a, 0x1d, 0x31, 0x7b, 0x44, 0x02, 0xde, 0x10}};
constexpr EFI_GUID FvGuid = {0x0b7f52d1, 0x64a8, 0x4e1c, {0x92, 0x33, 0x1f, 0xa0, 0x55, 0xc4, 0x7e, 0x02}};
constexpr EFI_GUID FileGuid = {0x9b2e4c70, 0x15d3, 0x4a8f, {0xb1, 0x6c, 0x0e, 0x42, 0x93, 0x57, 0xd8, 0x21}};

std::u16string GuidText(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Host::Utf8ToUtf16(Text);
}

std::u16string HexNumber(uint64_t V) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(V));
  return Host::Utf8ToUtf16(Text);
}

void Put32(Bytes &B, size_t At, uint32_t V) {
  for (int I = 0; I < 4; ++I) B[At + I] = uint8_t(V >> (8 * I));
}

// A disk of Blocks 512-byte blocks with an MBR (signature 0xA1B2C3D4) whose primary entries are
// (start, blocks) and the given partition contents written at each start.
Bytes MbrDisk(uint64_t Blocks, const std::vector<std::pair<uint32_t, uint32_t>> &Entries,
              const std::vector<Bytes> &Contents = {}) {
  Bytes Disk(Blocks * 512, 0);
  for (size_t I = 0; I < Entries.size(); ++I) {
    const size_t At = 446 + 16 * I;
    Disk[At + 4] = 0x83;
    Put32(Disk, At + 8, Entries[I].first);
    Put32(Disk, At + 12, Entries[I].second);
    if (I < Contents.size()) std::copy(Contents[I].begin(), Contents[I].end(), Disk.begin() + Entries[I].first * 512);
  }
  Put32(Disk, 440, 0xA1B2C3D4);
  Disk[510] = 0x55;
  Disk[511] = 0xAA;
  return Disk;
}

class LoadImageTest : public BdsLibTest {
 protected:
  void TearDown() override {
    Files.reset();
    BdsLibTest::TearDown();
  }
  std::unique_ptr<Host::Volume> ExampleVolumeWith(Host::Attach Mode, bool FailStart = false) {
    Host::VolumeOptions Options;
    Options.Guid = ExampleVolume;
    Options.Attach.Mode = Mode;
    Options.Attach.FailStart = FailStart;
    auto V = std::make_unique<Host::Volume>(Dir.Path(), Options);
    EXPECT_EQ(V->Status(), EFI_SUCCESS);
    return V;
  }

  ScratchDirectory Dir;
  std::unique_ptr<Host::Volume> Files;
};

// The three boot-manager paths of the usage examples, on a volume without a driver of its own
// (so every connect on it fails), one that publishes when connected, and one whose driver fails.
TEST_F(LoadImageTest, TheUsageExamplePathsLoadFromTheirVolume) {
  const Bytes Kernel = Pattern(300000, 1), Tree = Pattern(5000, 2), Ramdisk = Pattern(70000, 3);
  Dir.Write("Image", Kernel);
  Dir.Write("fdt.dtb", Tree);
  Dir.Write("ramdisk.img", Ramdisk);
  const struct {
    const char *Name;
    Host::Attach Mode;
    bool FailStart;
    EFI_STATUS Status;
  } Cases[] = {
      {"connect fails: no driver", Host::Attach::Immediate, false, EFI_SUCCESS},
      {"published on connect", Host::Attach::OnConnect, false, EFI_SUCCESS},
      {"its driver fails to start", Host::Attach::OnConnect, true, EFI_UNSUPPORTED},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Files = ExampleVolumeWith(C.Mode, C.FailStart);
    const std::u16string Volume = ExampleText;
    for (const auto &[Name, Contents] :
         {std::pair{u"/Image", &Kernel}, std::pair{u"/fdt.dtb", &Tree}, std::pair{u"/ramdisk.img", &Ramdisk}}) {
      Loaded L = Load(Volume + Name);
      ASSERT_EQ(L.Status, C.Status) << Narrow(Name);
      if (EFI_ERROR(C.Status)) continue;
      EXPECT_EQ(L.Size, Contents->size());
      EXPECT_TRUE(L.Contents == *Contents);
      EXPECT_EQ(L.PageType, EfiBootServicesCode);
    }
    EXPECT_EQ(Files->OpenFileCount(), 0u);
    Files.reset();
  }
  Files = ExampleVolumeWith(Host::Attach::Immediate);
  EXPECT_TRUE(Load(u"/" + std::u16string(ExampleText) + u"/Image").Contents == Kernel)
      << "the form with a leading '/' that some firmware prints";
  EXPECT_EQ(Load(std::u16string(ExampleText) + u"/Missing").Status, EFI_NOT_FOUND);
}

TEST_F(LoadImageTest, TheFileLandsWhereTheCallerAsks) {
  const Bytes Kernel = Pattern(20000, 4);
  Dir.Write("Image", Kernel);
  Files = ExampleVolumeWith(Host::Attach::Immediate);
  const std::u16string Path = std::u16string(ExampleText) + u"/Image";
  const EFI_PHYSICAL_ADDRESS Wanted = FreeAddress(5);
  Loaded At = Load(Path, AllocateAddress, Wanted);
  ASSERT_EQ(At.Status, EFI_SUCCESS);
  EXPECT_EQ(At.Address, Wanted);
  const EFI_PHYSICAL_ADDRESS Limit = Platform().RamBase() + 0x1000000 - 1;
  Loaded Below = Load(Path, AllocateMaxAddress, Limit);
  ASSERT_EQ(Below.Status, EFI_SUCCESS);
  EXPECT_LE(Below.Address + Kernel.size(), Limit + 1);
  // Nothing below RAM: the allocation runs out of resources and is retried anywhere.
  Loaded Anywhere = Load(Path, AllocateMaxAddress, 0x100000);
  ASSERT_EQ(Anywhere.Status, EFI_SUCCESS);
  EXPECT_GE(Anywhere.Address, Platform().RamBase());
  // Taken pages at an exact address are not a lack of resources: no retry.
  Occupy(Wanted, 5);
  EXPECT_EQ(Load(Path, AllocateAddress, Wanted).Status, EFI_NOT_FOUND);
}

// A file path split over a directory node and a file node opens only the first node's name.
TEST_F(LoadImageTest, ASplitFilePathOpensOnlyItsFirstNode) {
  Dir.MakeDirectory("boot");
  Dir.Write("boot/Image", Pattern(4000, 5));
  Dir.Write("kernel", Pattern(6000, 6));
  Files = ExampleVolumeWith(Host::Attach::Immediate);
  const std::u16string Volume = ExampleText;
  Loaded FirstIsAFile = Load(Volume + u"/\\kernel/Image");
  ASSERT_EQ(FirstIsAFile.Status, EFI_SUCCESS);
  EXPECT_TRUE(FirstIsAFile.Contents == Pattern(6000, 6));
  Loaded FirstIsADirectory = Load(Volume + u"/\\boot/Image");
  EXPECT_TRUE(EFI_ERROR(FirstIsADirectory.Status)) << "the directory itself was opened, not boot\\Image";
  EXPECT_TRUE(Load(Volume + u"/\\boot\\Image").Contents == Pattern(4000, 5));
  EXPECT_EQ(Files->OpenFileCount(), 0u);
}

TEST_F(LoadImageTest, MemoryMappedRangesAreCopiedWithoutTheirEndingByte) {
  const EFI_PHYSICAL_ADDRESS Start = FreeAddress(2);
  Occupy(Start, 2);
  const Bytes Contents = Pattern(8192, 7);
  std::memcpy(reinterpret_cast<void *>(Start), Contents.data(), Contents.size());
  const std::u16string Range = u"MemoryMapped(0xB," + HexNumber(Start) + u"," + HexNumber(Start + 0x1000) + u")";
  Loaded L = Load(Range);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_EQ(L.Size, 0x1000u);
  EXPECT_TRUE(L.Contents == Bytes(Contents.begin(), Contents.begin() + 0x1000));
  EXPECT_EQ(L.PageType, EfiBootServicesCode);
  // After a device's path the range is the remaining path's first node.
  Files = ExampleVolumeWith(Host::Attach::Immediate);
  EXPECT_TRUE(Load(std::u16string(ExampleText) + u"/" + Range).Contents == L.Contents);
  EXPECT_EQ(Load(u"MemoryMapped(0xB," + HexNumber(Start) + u"," + HexNumber(Start) + u")").Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Load(u"MemoryMapped(0xB," + HexNumber(Start + 8) + u"," + HexNumber(Start) + u")").Status, EFI_INVALID_PARAMETER);
}

TEST_F(LoadImageTest, FirmwareVolumeFilesLoadTheirPe32SectionOrTheWholeFile) {
  const EFI_GUID RawGuid = {0x1f0e2d3c, 0x4b5a, 0x6978, {0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0}};
  const Bytes Image = Pattern(9000, 8), Raw = Pattern(3000, 9);
  const std::u16string File = u"FvFile(" + GuidText(FileGuid) + u")";
  EXPECT_EQ(Load(File).Status, EFI_NOT_FOUND) << "no firmware volume at all";
  Host::FirmwareVolumeOptions Options;
  Options.Guid = FvGuid;
  Host::FirmwareVolume Fv({Host::Pe32File(FileGuid, Image), Host::RawFile(RawGuid, Raw)}, Options);
  ASSERT_EQ(Fv.Status(), EFI_SUCCESS);
  EXPECT_TRUE(Load(u"Fv(" + GuidText(FvGuid) + u")/" + File).Contents == Image);
  EXPECT_TRUE(Load(File).Contents == Image) << "the file node alone names the file in any volume";
  EXPECT_TRUE(Load(u"FvFile(" + GuidText(RawGuid) + u")").Contents == Raw);
  EXPECT_EQ(Load(u"FvFile(" + GuidText(DiskGuid) + u")").Status, EFI_NOT_FOUND);
}

// A volume whose driver the DXE dispatcher holds back, on a disk handle whose own driver starts
// when connected: the second pass finds the same handle, dispatches, and connects the volume.
TEST_F(LoadImageTest, TheDispatcherBringsUpAHeldBackFileSystem) {
  const Bytes Kernel = Pattern(10000, 10);
  Dir.Write("Image", Kernel);
  Host::DxeDispatcher Dxe;
  ASSERT_EQ(Dxe.Status(), EFI_SUCCESS);
  Host::DiskOptions DiskOptions;
  DiskOptions.Guid = DiskGuid;
  DiskOptions.ScanPartitions = false;
  DiskOptions.Attach.Mode = Host::Attach::OnConnect;
  Host::DiskImage Disk(Bytes(512 * 16, 0), DiskOptions);
  ASSERT_EQ(Disk.Status(), EFI_SUCCESS);
  Host::VolumeOptions VolumeOptions;
  VolumeOptions.Attach.Mode = Host::Attach::OnDispatch;
  VolumeOptions.Attach.Handle = Disk.Handle();
  Host::Volume Late(Dir.Path(), VolumeOptions);
  ASSERT_EQ(Late.Status(), EFI_SUCCESS);
  // A driver that binds the runtime library to its own image when it starts.
  EFI_HANDLE BoundTo = nullptr;
  Dxe.HoldBack(u"Rebinder", [&](EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) {
    BoundTo = Image;
    return RuntimeLibInit(Image, SystemTable);
  });

  Loaded L = Load(u"VenHw(" + GuidText(DiskGuid) + u")/Image");
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_TRUE(L.Contents == Kernel);
  EXPECT_EQ(Dxe.PendingCount(), 0u);
  EXPECT_GE(Dxe.DispatchCalls(), 2u) << "once to start the drivers, once to find nothing more";
  ASSERT_NE(BoundTo, nullptr);
  EXPECT_EQ(gImageHandle, ImageHandle()) << "the loader's binding survives the drivers it started";
  EXPECT_EQ(Late.OpenFileCount(), 0u);
}

// A hard-drive short form names a partition by signature and number wherever its disk is.
TEST_F(LoadImageTest, HardDriveShortFormsResolveToTheirPartition) {
  const Bytes Kernel = Pattern(12000, 11);
  Dir.Write("Image", Kernel);
  Host::DiskOptions Options;
  Options.Guid = DiskGuid;
  Host::DiskImage Disk(MbrDisk(4096, {{64, 1000}, {2048, 1000}}), Options);
  ASSERT_EQ(Disk.Status(), EFI_SUCCESS);
  ASSERT_EQ(Disk.Partitions().size(), 2u);
  Host::VolumeOptions VolumeOptions;
  VolumeOptions.Attach.Handle = Disk.Partitions()[1].Handle;
  Host::Volume OnPartition(Dir.Path(), VolumeOptions);
  ASSERT_EQ(OnPartition.Status(), EFI_SUCCESS);
  // Start and size are not what identifies the partition.
  Loaded L = Load(u"HD(2,MBR,0xA1B2C3D4,0x1,0x1)/\\Image");
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_TRUE(L.Contents == Kernel);
  EXPECT_EQ(Load(u"HD(1,MBR,0xA1B2C3D4,0x40,0x3E8)/\\Image").Status, EFI_UNSUPPORTED)
      << "partition 1 has no file system";
  EXPECT_EQ(Load(u"HD(3,MBR,0xA1B2C3D4,0x40,0x3E8)/\\Image").Status, EFI_NOT_FOUND);
  EXPECT_EQ(Load(u"HD(2,MBR,0x01020304,0x800,0x3E8)/\\Image").Status, EFI_NOT_FOUND);

  // The expanded path is what the resolution returns.
  Bytes Short = TextPath(u"HD(2,MBR,0xA1B2C3D4,0x1,0x1)/\\Image");
  EFI_DEVICE_PATH_PROTOCOL *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Short.data());
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  ASSERT_EQ(ResolveDevicePath(&Path, &Handle, &Remaining), EFI_SUCCESS);
  EXPECT_EQ(Handle, Disk.Partitions()[1].Handle);
  ASSERT_NE(Path, AsPath(Short));
  const Bytes &Child = Disk.Partitions()[1].DevicePath;
  EXPECT_EQ(Hex(PathBytes(Path)), Hex(Concat({Bytes(Child.begin(), Child.end() - 4), FileNode(u"\\Image"), EndNode()})));
  EXPECT_EQ(PathBytes(Remaining), PathOf({FileNode(u"\\Image")}));
  FreePool(Path);
}

// A USB stick named by its class or its serial number; the expanded path is released again.
TEST_F(LoadImageTest, UsbShortFormsResolveToTheStick) {
  const Bytes Kernel = Pattern(15000, 12);
  Dir.Write("Image", Kernel);
  Host::UsbOptions Stick;
  Stick.Device.IdVendor = 0x0781;
  Stick.Device.IdProduct = 0x5567;
  Stick.Device.StrSerialNumber = 3;
  Stick.Interface.InterfaceClass = 0x08;
  Stick.Interface.InterfaceSubClass = 0x06;
  Stick.Interface.InterfaceProtocol = 0x50;
  Stick.Strings = {{{0x0409, 3}, u"KV0001"}};
  Host::UsbDevice Usb(Stick);
  ASSERT_EQ(Usb.Status(), EFI_SUCCESS);
  Host::VolumeOptions VolumeOptions;
  VolumeOptions.Attach.Handle = Usb.Handle();
  Host::Volume OnStick(Dir.Path(), VolumeOptions);
  ASSERT_EQ(OnStick.Status(), EFI_SUCCESS);
  const struct {
    const char16_t *Path;
    EFI_STATUS Status;
  } Cases[] = {
      {u"UsbClass(0x0781,0x5567,0x08,0x06,0x50)/\\Image", EFI_SUCCESS},
      {u"UsbMassStorage(0x0781,0x5567,0x06,0x50)/\\Image", EFI_SUCCESS},
      {u"UsbWwid(0x0781,0x5567,0x0,\"KV0001\")/\\Image", EFI_SUCCESS},
      {u"UsbWwid(0x0781,0x5567,0x0,\"KV0002\")/\\Image", EFI_NOT_FOUND},
      {u"UsbClass(0xFFFF,0x5567,0x08,0x06,0x50)/\\Image", EFI_NOT_FOUND},
      {u"UsbClass(0x0781,0x5567,0x03,0x06,0x50)/\\Image", EFI_NOT_FOUND},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(Narrow(C.Path));
    Loaded L = Load(C.Path);
    EXPECT_EQ(L.Status, C.Status);
    if (!EFI_ERROR(C.Status)) EXPECT_TRUE(L.Contents == Kernel);
  }
}

// A disk that publishes its partitions only when connected: the short form matches nothing until
// every controller has been connected.
TEST_F(LoadImageTest, ShortFormsConnectEverythingBeforeTheyGiveUp) {
  Host::DiskOptions Options;
  Options.Guid = DiskGuid;
  Options.Attach.Mode = Host::Attach::OnConnect;
  Host::DiskImage Disk(MbrDisk(4096, {{64, 1000}}), Options);
  ASSERT_EQ(Disk.Status(), EFI_SUCCESS);
  EXPECT_TRUE(Disk.Partitions().empty());
  Bytes Short = TextPath(u"HD(1,MBR,0xA1B2C3D4,0x40,0x3E8)/\\Image");
  EFI_DEVICE_PATH_PROTOCOL *Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Short.data());
  EFI_HANDLE Handle = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr;
  ASSERT_EQ(ResolveDevicePath(&Path, &Handle, &Remaining), EFI_SUCCESS);
  ASSERT_EQ(Disk.Partitions().size(), 1u);
  EXPECT_EQ(Handle, Disk.Partitions()[0].Handle);
  FreePool(Path);
}

// The network device's boot file through its load-file protocol, with a boot agent that someone
// else started for IPv6 stopped and the load run again; an IPv4 node and a file name on the same
// device go to TFTP instead.
TEST_F(LoadImageTest, APathEndingAtTheNicLoadsItsBootFile) {
  const Bytes BootFile = Pattern(40000, 13);
  Host::PxeOptions Options;
  Options.Guid = NicGuid;
  Options.BootFile = BootFile;
  Host::PxeNic Nic(Options);
  ASSERT_EQ(Nic.Status(), EFI_SUCCESS);
  const std::u16string NicText = u"VenHw(" + GuidText(NicGuid) + u")/MAC(020000000001,0x1)";
  Loaded L = Load(NicText);
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_TRUE(L.Contents == BootFile);
  EXPECT_EQ(L.PageType, EfiBootServicesCode);
  EXPECT_EQ(Nic.StopCalls(), 0u);

  ASSERT_EQ(Nic.PxeBaseCode()->Stop(Nic.PxeBaseCode()), EFI_SUCCESS);
  ASSERT_EQ(Nic.PxeBaseCode()->Start(Nic.PxeBaseCode(), TRUE), EFI_SUCCESS);
  const uint32_t StopsBefore = Nic.StopCalls();
  Loaded Restarted = Load(NicText);
  ASSERT_EQ(Restarted.Status, EFI_SUCCESS);
  EXPECT_TRUE(Restarted.Contents == BootFile);
  EXPECT_EQ(Nic.StopCalls(), StopsBefore + 1);
  ASSERT_GE(Nic.LoadFileCalls().size(), 3u);
  EXPECT_EQ(Nic.LoadFileCalls()[Nic.LoadFileCalls().size() - 3].Status, EFI_ALREADY_STARTED);

  {
    TftpScript Script;
    Script.Acknowledged = std::vector<std::pair<std::string, std::string>>{{"tsize", "3000"}};
    Script.File = Pattern(3000, 14);
    TestMtftp4 Tftp(Nic.Handle(), Script);
    Loaded Downloaded = Load(NicText + u"/IPv4(192.0.2.1,UDP,Static,192.0.2.10)/\\pxe\\Image");
    ASSERT_EQ(Downloaded.Status, EFI_SUCCESS);
    EXPECT_TRUE(Downloaded.Contents == Script.File);
    EXPECT_EQ(Tftp.ReadFiles(), std::vector<std::string>{"\\pxe\\Image"});
  }
  Host::PxeOptions Without;
  Without.HasBootFile = false;
  Without.Mac = {0x02, 0, 0, 0, 0, 0x02};
  Host::PxeNic Bare(Without);
  ASSERT_EQ(Bare.Status(), EFI_SUCCESS);
  EXPECT_EQ(Load(PathBytes(Bare.DevicePath())).Status, EFI_NOT_FOUND) << "no boot file";
}

// Each load fails one more allocation than the last: it either still succeeds or fails with the
// status of what failed, and holds nothing either way.
TEST_F(LoadImageTest, EveryAllocationFailureEndsTheLoadCleanly) {
  const Bytes Kernel = Pattern(9000, 15);
  Dir.Write("Image", Kernel);
  Host::DiskOptions Options;
  Options.Guid = DiskGuid;
  Host::DiskImage Disk(MbrDisk(4096, {{64, 1000}}), Options);
  Host::VolumeOptions VolumeOptions;
  VolumeOptions.Attach.Handle = Disk.Partitions().at(0).Handle;
  Host::Volume OnPartition(Dir.Path(), VolumeOptions);
  Host::FirmwareVolume Fv({Host::RawFile(FileGuid, Kernel)});
  Host::PxeOptions NicOptions;
  NicOptions.Guid = NicGuid;
  NicOptions.BootFile = Kernel;
  Host::PxeNic Nic(NicOptions);
  const Bytes Paths[] = {
      TextPath(u"HD(1,MBR,0xA1B2C3D4,0x40,0x3E8)/\\Image"),
      TextPath(u"FvFile(" + GuidText(FileGuid) + u")"),
      PathBytes(Nic.DevicePath()),
  };
  for (const Bytes &Path : Paths) {
    SCOPED_TRACE(Hex(Path));
    bool Injected = true;
    unsigned N = 1;
    for (; Injected && N < 200; ++N) {
      const uint64_t Before = Platform().InjectedFailureCount();
      Platform().FailAllocation(N);
      Loaded L = Load(Path);
      Platform().ClearAllocationFaults();
      Injected = Platform().InjectedFailureCount() > Before;
      if (Injected)
        EXPECT_TRUE(L.Status == EFI_OUT_OF_RESOURCES || L.Status == EFI_SUCCESS || L.Status == EFI_NOT_FOUND)
            << "allocation " << N << ": status " << L.Status;
      else
        EXPECT_TRUE(L.Contents == Kernel) << "the run without failures loads the file";
      EXPECT_TRUE(LeaksSinceSetUp().empty()) << "allocation " << N;
    }
    EXPECT_FALSE(Injected);
    EXPECT_GT(N, 2u);
  }
  EXPECT_EQ(OnPartition.OpenFileCount(), 0u);
}

TEST_F(LoadImageTest, PathsThatNoLoaderTakesAreUnsupported) {
  Files = ExampleVolumeWith(Host::Attach::Immediate);
  const char16_t *Cases[] = {
      u"VenHw(11111111-2222-3333-4444-555555555555)/Image",  // no such device
      u"VenHw(E7223039-5836-41E1-B542-D7EC736C5E59)",        // the volume itself
  };
  for (const char16_t *Text : Cases) EXPECT_EQ(Load(Text).Status, EFI_UNSUPPORTED) << Narrow(Text);
}

}  // namespace
}  // namespace BdsTest
