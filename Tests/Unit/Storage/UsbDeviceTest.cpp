// The USB device interface: configured descriptors and strings, the class and WWID nodes of its
// device path, and a disk or a file system on the stick.
#include <cstring>

#include "HostStorage.h"
#include "Platform/Host/Core/PlatformTest.h"
#include "StorageTestSupport.h"

namespace {

// Creates Host::UsbDevice objects from options and compares what they report with those options:
// descriptors, languages, strings and the device path. MassStorageStick supplies the common
// options, which a test may change before it builds a device. Strings are keyed by language and
// index, and the device descriptor refers to them by index, so StrSerialNumber 3 leads to SN42.
// The last two tests place a disk and a file system on the stick's handle, so the stick is created
// first and destroyed last.
Host::UsbOptions MassStorageStick() {
  Host::UsbOptions O;
  O.Device.BcdUSB = 0x0200;
  O.Device.MaxPacketSize0 = 64;
  O.Device.IdVendor = 0x0781;
  O.Device.IdProduct = 0x5567;
  O.Device.StrManufacturer = 1;
  O.Device.StrSerialNumber = 3;
  O.Device.NumConfigurations = 1;
  O.Interface.InterfaceNumber = 0;
  O.Interface.NumEndpoints = 2;
  O.Interface.InterfaceClass = 0x08;
  O.Interface.InterfaceSubClass = 0x06;
  O.Interface.InterfaceProtocol = 0x50;
  O.Languages = {0x0409, 0x0407};
  // Index 3 exists only for language 0x0409, and index 2 for neither language. The string test
  // relies on both gaps for its failing lookups.
  O.Strings = {{{0x0409, 1}, u"Maker"}, {{0x0407, 1}, u"Hersteller"}, {{0x0409, 3}, u"SN42"}};
  // Appears as the first byte of the USB node in the device path; the second is the interface
  // number.
  O.ParentPort = 2;
  return O;
}

class UsbDeviceTest : public Host::PlatformTest {};

TEST_F(UsbDeviceTest, DescriptorsAndStringsAreTheConfiguredOnes) {
  Host::UsbDevice Stick(MassStorageStick());
  ASSERT_EQ(Stick.Status(), EFI_SUCCESS);
  EFI_USB_IO_PROTOCOL *Usb = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(Stick.Handle(), &gEfiUsbIoProtocolGuid, (void **)&Usb),
            EFI_SUCCESS);
  EXPECT_EQ(Usb, Stick.UsbIo());

  EFI_USB_DEVICE_DESCRIPTOR Device{};
  ASSERT_EQ(Usb->UsbGetDeviceDescriptor(Usb, &Device), EFI_SUCCESS);
  // MassStorageStick does not set the length or the type, so 18 and 1 come from the device, as do
  // 9 and 4 for the interface.
  EXPECT_EQ(Device.Length, 18);
  EXPECT_EQ(Device.DescriptorType, 1);
  EXPECT_EQ(Device.IdVendor, 0x0781);
  EXPECT_EQ(Device.IdProduct, 0x5567);
  EXPECT_EQ(Device.StrSerialNumber, 3);
  EFI_USB_INTERFACE_DESCRIPTOR Interface{};
  ASSERT_EQ(Usb->UsbGetInterfaceDescriptor(Usb, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface.Length, 9);
  EXPECT_EQ(Interface.DescriptorType, 4);
  EXPECT_EQ(Interface.InterfaceClass, 0x08);
  EXPECT_EQ(Interface.NumEndpoints, 2);

  UINT16 *Languages = nullptr;
  UINT16 TableSize = 0;
  ASSERT_EQ(Usb->UsbGetSupportedLanguages(Usb, &Languages, &TableSize), EFI_SUCCESS);
  // The size is in bytes, not entries: two languages of 2 bytes each make 4. The assertion also
  // guards the two reads that follow.
  ASSERT_EQ(TableSize, 4);
  EXPECT_EQ(Languages[0], 0x0409);
  EXPECT_EQ(Languages[1], 0x0407);

  struct Case {
    UINT16 Lang;
    UINT8 Index;
    EFI_STATUS Status;
    const char16_t *Text;
  } Strings[] = {{0x0409, 1, EFI_SUCCESS, u"Maker"},
                 {0x0407, 1, EFI_SUCCESS, u"Hersteller"},
                 {0x0409, 3, EFI_SUCCESS, u"SN42"},
                 {0x0407, 3, EFI_NOT_FOUND, nullptr},
                 {0x0409, 2, EFI_NOT_FOUND, nullptr}};
  for (const Case &C : Strings) {
    // A non-null marker that is never dereferenced. A failed lookup must replace it with null,
    // which an initial null could not show.
    CHAR16 *Text = reinterpret_cast<CHAR16 *>(1);
    ASSERT_EQ(Usb->UsbGetStringDescriptor(Usb, C.Lang, C.Index, &Text), C.Status)
        << C.Lang << "/" << int(C.Index);
    if (C.Text == nullptr) {
      EXPECT_EQ(Text, nullptr);
      continue;
    }
    EXPECT_EQ(std::u16string(Text), C.Text);
    BootServices()->FreePool(Text);  // the caller's pool copy
  }

  EFI_USB_DEVICE_REQUEST Request{};
  UINT32 UsbStatus = 0;
  UINTN Length = 0;
  EXPECT_EQ(Usb->UsbControlTransfer(Usb, &Request, EfiUsbNoData, 100, nullptr, 0, &UsbStatus),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Usb->UsbBulkTransfer(Usb, 0x81, nullptr, &Length, 100, &UsbStatus), EFI_UNSUPPORTED);
  EXPECT_EQ(Usb->UsbPortReset(Usb), EFI_UNSUPPORTED);
  EXPECT_EQ(Usb->UsbGetDeviceDescriptor(Usb, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(UsbDeviceTest, DevicePathEndsInClassAndWwidNodes) {
  Host::UsbOptions O = MassStorageStick();
  O.ControllerGuid = {0x0C0C0C0C, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  Host::UsbDevice Stick(O);
  // Numbers are stored low byte first, so vendor 0x0781 becomes 81 07 and product 0x5567 becomes
  // 67 55. The WWID body begins with the 2-byte interface number and ends with the serial number
  // in 16-bit characters, without a terminating zero.
  std::vector<uint8_t> Want = StorageTest::Concat({
      StorageTest::NodeBytes(HARDWARE_DEVICE_PATH, HW_VENDOR_DP,
                             StorageTest::GuidBytes(O.ControllerGuid)),
      StorageTest::NodeBytes(MESSAGING_DEVICE_PATH, MSG_USB_DP, {2, 0}),
      StorageTest::NodeBytes(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
                             {0x81, 0x07, 0x67, 0x55, 0x08, 0x06, 0x50}),
      StorageTest::NodeBytes(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
                             {0, 0, 0x81, 0x07, 0x67, 0x55, 'S', 0, 'N', 0, '4', 0, '2', 0}),
      StorageTest::EndBytes(),
  });
  EXPECT_EQ(StorageTest::PathBytes(Stick.DevicePath()), Want);
  EXPECT_EQ(Stick.SerialNumber(), u"SN42");

  O.ClassNode = false;
  // Without strings the serial number index leads nowhere, so the serial number is empty. The WWID
  // node must still be there, just without characters after the product.
  O.Strings.clear();
  Host::UsbDevice NoSerial(O);
  std::vector<uint8_t> Path = StorageTest::PathBytes(NoSerial.DevicePath());
  // The WWID node takes 4 + 6 = 10 bytes and the end node 4. The assertion keeps the subtraction
  // from the end iterator inside the vector.
  ASSERT_GE(Path.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(Path.end() - 14, Path.end()),
            StorageTest::Concat({StorageTest::NodeBytes(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP,
                                                        {0, 0, 0x81, 0x07, 0x67, 0x55}),
                                 StorageTest::EndBytes()}))
      << "no class node, an empty serial number";
}

TEST_F(UsbDeviceTest, ADiskOnTheStickSharesItsHandleAndPartitionsHangBelowIt) {
  Host::UsbDevice Stick(MassStorageStick());
  std::vector<uint8_t> Image(512 * 64, 0);
  // The first partition entry of an MBR starts at byte 446, with the type at +4, the first sector
  // at +8 and the sector count at +12. Both numbers are 32-bit little-endian, so setting the low
  // byte is enough. The partition covers sectors 8 to 39 of the 64 in the image.
  Image[446 + 4] = 0x0C;
  Image[446 + 8] = 8;
  Image[446 + 12] = 32;
  // The two signature bytes mark the sector as an MBR, without which the entry above would not
  // count as a partition table.
  Image[510] = 0x55;
  Image[511] = 0xAA;
  Host::DiskOptions Options;
  // With a handle given, the disk installs its protocols there and makes no handle of its own.
  Options.Attach.Handle = Stick.Handle();
  Host::DiskImage Disk(Image, Options);
  ASSERT_EQ(Disk.Status(), EFI_SUCCESS);
  EXPECT_EQ(Disk.Handle(), Stick.Handle());
  void *Interface = nullptr;
  EXPECT_EQ(BootServices()->HandleProtocol(Stick.Handle(), &gEfiBlockIoProtocolGuid, &Interface),
            EFI_SUCCESS);
  ASSERT_EQ(Disk.Partitions().size(), 1u);
  std::vector<uint8_t> Child = Disk.Partitions()[0].DevicePath;
  std::vector<uint8_t> Usb = StorageTest::PathBytes(Stick.DevicePath());
  // The child path drops the stick's 4-byte end node, then adds a 42-byte hard drive node and an
  // end node of its own: -4 + 42 + 4 = 42.
  ASSERT_EQ(Child.size(), Usb.size() + 42);
  // The stick's end node is left out of the comparison, because the partition's node begins at
  // that offset in the child path.
  EXPECT_TRUE(std::equal(Usb.begin(), Usb.end() - 4, Child.begin()));
  EXPECT_EQ(Child[Usb.size() - 4], MEDIA_DEVICE_PATH);
  EXPECT_EQ(Child[Usb.size() - 3], MEDIA_HARDDRIVE_DP);
}

TEST_F(UsbDeviceTest, AFileSystemOnTheStickSitsOnItsHandle) {
  StorageTest::ScratchDirectory Dir;
  Host::UsbDevice Stick(MassStorageStick());
  Host::VolumeOptions Options;
  Options.Attach.Handle = Stick.Handle();
  Host::Volume V(Dir.Path(), Options);
  ASSERT_EQ(V.Status(), EFI_SUCCESS);
  void *Sfs = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(Stick.Handle(), &gEfiSimpleFileSystemProtocolGuid, &Sfs),
            EFI_SUCCESS);
  EXPECT_EQ(Sfs, V.FileSystem());
  // Unlike a partition, a volume placed on an existing handle adds no node, so both paths are the
  // same to the last byte.
  EXPECT_EQ(StorageTest::PathBytes(V.DevicePath()), StorageTest::PathBytes(Stick.DevicePath()));

  Host::VolumeOptions Nowhere;
  Nowhere.Attach.Handle = ImageHandle();  // an image handle has no device path
  Host::Volume Refused(Dir.Path(), Nowhere);
  // The refusal shows up in Status, so a caller has to check it after construction.
  EXPECT_EQ(Refused.Status(), EFI_INVALID_PARAMETER);
}

}  // namespace
