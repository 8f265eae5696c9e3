// The short-form expansions on their own: which USB interface or disk a USB class, USB WWID or
// hard-drive node names, and the full path built for it. The devices are bare handles with a
// device path and the protocol the search looks for.
#include <cstring>
#include <list>

#include "BdsInternal.h"
#include "BdsLibTestSupport.h"
#include "Runtime/UefiLib.h"
#include "Protocol/DiskIo.h"
#include "Protocol/UsbIo.h"
#include "Runtime/MemoryAllocation.h"

namespace BdsTest {
namespace {

// Checks ExpandShortForm and IsShortFormNode against a handle database that the tests fill
// themselves. The node builders produce the exact bytes of device path nodes, Device installs such
// a path together with a USB or disk protocol on a new handle, and Expand appends a file node to a
// short form and returns the bytes of the full path. Devices must therefore be installed before
// Expand is called. The fixture's Devices list owns the path bytes that the installed protocols
// point to, so TearDown uninstalls them before it clears the list.
constexpr EFI_GUID Controller = {0x7a0c3f10, 0x1111, 0x4a2b, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
constexpr EFI_GUID DiskGuid = {0x7a0c3f10, 0x2222, 0x4a2b, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08}};
constexpr EFI_GUID PartitionGuid = {0x1c9b55e2, 0x3333, 0x4d71, {0x9e, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16}};

// Device path fields are little-endian and may be unaligned, so they are written byte by byte:
// U16(0x1234) gives 34 12 whatever the host's byte order.
Bytes U16(uint16_t V) { return {uint8_t(V), uint8_t(V >> 8)}; }
Bytes U32(uint32_t V) { return {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)}; }
// The low half goes first, which keeps all eight bytes little-endian.
Bytes U64(uint64_t V) { return Concat({U32(uint32_t(V)), U32(uint32_t(V >> 32))}); }

// The body is 2 + 2 + 3 = 7 bytes, so the node is 11 bytes long with its 4-byte header.
Bytes UsbClassNode(uint16_t Vendor, uint16_t Product, uint8_t Class, uint8_t SubClass, uint8_t Protocol) {
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP,
              Concat({U16(Vendor), U16(Product), {Class, SubClass, Protocol}}));
}

// The serial number is stored as UTF-16 units without a NUL, so only the node's length tells where
// it ends. KV0001 gives a body of 6 + 12 = 18 bytes.
Bytes UsbWwidNode(uint16_t Interface, uint16_t Vendor, uint16_t Product, std::u16string_view Serial) {
  Bytes Body = Concat({U16(Interface), U16(Vendor), U16(Product)});
  for (char16_t C : Serial) Body = Concat({Body, U16(C)});
  return Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Body);
}

// A hard-drive node; Signature holds 16 bytes (an MBR signature in the first 4).
Bytes HardDriveNode(uint32_t Number, uint64_t Start, uint64_t Size, const Bytes &Signature, uint8_t MbrType,
                    uint8_t SignatureType) {
  Bytes Padded = Signature;
  // A 4-byte MBR signature gets 12 zero bytes after it and an empty one becomes 16 zeros; without
  // the padding the two type bytes would land at the wrong offset.
  Padded.resize(16, 0);
  return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP,
              Concat({U32(Number), U64(Start), U64(Size), Padded, {MbrType, SignatureType}}));
}

// Copies the GUID as it lies in memory, the form in which a GPT signature fills the node's 16
// signature bytes.
Bytes GuidBytes(const EFI_GUID &G) {
  const uint8_t *B = reinterpret_cast<const uint8_t *>(&G);
  return Bytes(B, B + sizeof G);
}

class ShortFormTest : public BdsLibTest {
 protected:
  void TearDown() override {
    // Uninstalling needs the same interface pointers as the install, so this runs while each
    // record still holds its Path buffer. Clearing the list first would leave handles with
    // dangling paths.
    for (auto &D : Devices)
      gBS->UninstallMultipleProtocolInterfaces(D.Handle, &gEfiDevicePathProtocolGuid, D.Path.data(), D.Protocol,
                                               &Dummy, nullptr);
    Devices.clear();
    BdsLibTest::TearDown();
  }
  // A handle with Path and Protocol (an interface nobody calls).
  EFI_HANDLE Device(const Bytes &Path, const EFI_GUID *Protocol) {
    // The record enters the list before the install because the protocol's interface is
    // D.Path.data() itself. The null handle asks for a new one, which the call writes into the
    // record.
    Devices.push_back({nullptr, Path, Protocol});
    Record &D = Devices.back();
    EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&D.Handle, &gEfiDevicePathProtocolGuid, D.Path.data(),
                                                     Protocol, &Dummy, nullptr),
              EFI_SUCCESS);
    return D.Handle;
  }
  // The expansion of ShortForm followed by a file node, or empty with the status.
  std::pair<EFI_STATUS, Bytes> Expand(const Bytes &ShortForm) {
    const Bytes Path = PathOf({ShortForm, FileNode(u"Image")});
    EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
    EFI_STATUS Status = ExpandShortForm(AsPath(Path), &Expanded);
    // On failure there is nothing to free. On success the path is a pool allocation owned by this
    // caller, so its bytes are copied out before FreePool.
    if (EFI_ERROR(Status)) return {Status, {}};
    Bytes Out = PathBytes(Expanded);
    FreePool(Expanded);
    return {Status, Out};
  }

  struct Record {
    EFI_HANDLE Handle;
    Bytes Path;
    const EFI_GUID *Protocol;
  };
  // A list leaves its records in place as it grows, so the path buffers stay where the installed
  // protocols expect them.
  std::list<Record> Devices;
  int Dummy = 0;
};

TEST_F(ShortFormTest, UsbNodesMatchOnTheirIdentityAndAllOnesNeverMatches) {
  // One device carries both a class node and a WWID node, so either kind of short form can find
  // this handle and expand to the same path.
  const Bytes UsbPath = PathOf({VendorNode(Controller), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0}),
                                UsbClassNode(0x1234, 0x5678, 0x08, 0x06, 0x50),
                                UsbWwidNode(0, 0x1234, 0x5678, u"KV0001")});
  Device(UsbPath, &gEfiUsbIoProtocolGuid);
  // Devices that report all ones: a short form with those values still matches nothing.
  Device(PathOf({VendorNode(Controller), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {2, 0}),
                 UsbClassNode(0xFFFF, 0x5678, 0x08, 0x06, 0x50)}),
         &gEfiUsbIoProtocolGuid);
  // Equal in each field to the short form with protocol 0xFF below, so that case cannot fail
  // merely because no such device exists. The device on port 2 does the same for vendor 0xFFFF.
  Device(PathOf({VendorNode(Controller), Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {3, 0}),
                 UsbClassNode(0x1234, 0x5678, 0x08, 0x06, 0xFF)}),
         &gEfiUsbIoProtocolGuid);
  // The same nodes on a disk handle are not looked at for USB short forms.
  Device(PathOf({VendorNode(DiskGuid), UsbClassNode(0x1111, 0x2222, 0x08, 0x06, 0x50)}), &gEfiDiskIoProtocolGuid);
  // The expansion is the device's own path without its 4-byte end node, followed by what came
  // after the short form. A WWID short form with interface number 3 still yields the device's node
  // with 0, since that number is not compared.
  const Bytes Expected = Concat({Bytes(UsbPath.begin(), UsbPath.end() - 4), FileNode(u"Image"), EndNode()});
  const struct {
    const char *Name;
    Bytes ShortForm;
    bool Matches;
  } Cases[] = {
      {"class", UsbClassNode(0x1234, 0x5678, 0x08, 0x06, 0x50), true},
      {"class, other vendor", UsbClassNode(0x1235, 0x5678, 0x08, 0x06, 0x50), false},
      {"class, other product", UsbClassNode(0x1234, 0x5679, 0x08, 0x06, 0x50), false},
      {"class, other class", UsbClassNode(0x1234, 0x5678, 0x03, 0x06, 0x50), false},
      {"class, other subclass", UsbClassNode(0x1234, 0x5678, 0x08, 0x05, 0x50), false},
      {"class, other protocol", UsbClassNode(0x1234, 0x5678, 0x08, 0x06, 0x62), false},
      {"class, vendor all ones", UsbClassNode(0xFFFF, 0x5678, 0x08, 0x06, 0x50), false},
      {"class, protocol all ones", UsbClassNode(0x1234, 0x5678, 0x08, 0x06, 0xFF), false},
      {"class of the disk handle", UsbClassNode(0x1111, 0x2222, 0x08, 0x06, 0x50), false},
      {"wwid", UsbWwidNode(0, 0x1234, 0x5678, u"KV0001"), true},
      {"wwid, other interface number", UsbWwidNode(3, 0x1234, 0x5678, u"KV0001"), true},
      {"wwid, other serial", UsbWwidNode(0, 0x1234, 0x5678, u"KV0002"), false},
      {"wwid, shorter serial", UsbWwidNode(0, 0x1234, 0x5678, u"KV000"), false},
      {"wwid, longer serial", UsbWwidNode(0, 0x1234, 0x5678, u"KV00011"), false},
      {"wwid, other vendor", UsbWwidNode(0, 0x4321, 0x5678, u"KV0001"), false},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto [Status, Path] = Expand(C.ShortForm);
    EXPECT_EQ(Status, C.Matches ? EFI_SUCCESS : EFI_NOT_FOUND);
    // Comparing hex text makes a mismatch readable in the failure message.
    if (C.Matches) EXPECT_EQ(Hex(Path), Hex(Expected));
  }
}

TEST_F(ShortFormTest, HardDriveNodesMatchOnSignatureAndPartitionNumber) {
  const Bytes Disk = PathOf({VendorNode(DiskGuid)});
  const Bytes Mbr = {0xEF, 0xBE, 0xAD, 0xDE};
  // Both partitions share the disk signature, so only the partition number can tell them apart.
  const Bytes Partition1 = HardDriveNode(1, 2048, 4096, Mbr, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
  const Bytes Partition2 = HardDriveNode(2, 6144, 4096, Mbr, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR);
  // This partition has number 1 just as Partition1 does; the signature and its type keep the two
  // apart.
  const Bytes Gpt = HardDriveNode(1, 34, 1000, GuidBytes(PartitionGuid), MBR_TYPE_EFI_PARTITION_TABLE_HEADER,
                                  SIGNATURE_TYPE_GUID);
  Device(Disk, &gEfiDiskIoProtocolGuid);
  for (const Bytes *Child : {&Partition1, &Partition2})
    Device(PathOf({VendorNode(DiskGuid), *Child}), &gEfiDiskIoProtocolGuid);
  Device(PathOf({VendorNode(Controller), Gpt}), &gEfiDiskIoProtocolGuid);
  // A USB handle with the same node is not a disk.
  Device(PathOf({VendorNode(Controller), HardDriveNode(7, 0, 1, Mbr, 1, 1)}), &gEfiUsbIoProtocolGuid);
  const auto Under = [](const Bytes &Parent, const Bytes &Child) {
    return PathOf({Parent, Child, FileNode(u"Image")});
  };
  // The short form with start 1 and size 1 expands to Partition2 with start 6144 and size 4096:
  // the node in the result is the device's, not the caller's. Changing only the signature type
  // over the same 16 bytes must fail, so the type is part of the identity.
  const struct {
    const char *Name;
    Bytes ShortForm;
    Bytes Expanded;  // empty: no match
  } Cases[] = {
      {"mbr partition 2", Partition2, Under(VendorNode(DiskGuid), Partition2)},
      {"start and size are not compared", HardDriveNode(2, 1, 1, Mbr, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR),
       Under(VendorNode(DiskGuid), Partition2)},
      {"other partition number", HardDriveNode(3, 2048, 4096, Mbr, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR), {}},
      {"other signature", HardDriveNode(1, 2048, 4096, {1, 2, 3, 4}, MBR_TYPE_PCAT, SIGNATURE_TYPE_MBR), {}},
      {"same bytes, other signature type", HardDriveNode(1, 2048, 4096, Mbr, MBR_TYPE_PCAT, SIGNATURE_TYPE_GUID), {}},
      {"gpt partition", Gpt, Under(VendorNode(Controller), Gpt)},
      {"only on disk handles", HardDriveNode(7, 0, 1, Mbr, 1, 1), {}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto [Status, Path] = Expand(C.ShortForm);
    EXPECT_EQ(Status, C.Expanded.empty() ? EFI_NOT_FOUND : EFI_SUCCESS);
    // Covers both outcomes, since a failed expansion gives empty bytes and a case without a match
    // expects them.
    EXPECT_EQ(Hex(Path), Hex(C.Expanded));
  }
}

TEST_F(ShortFormTest, OnlyUsbAndHardDriveNodesAreShortForms) {
  EXPECT_TRUE(IsShortFormNode(AsPath(UsbClassNode(1, 2, 3, 4, 5))));
  EXPECT_TRUE(IsShortFormNode(AsPath(UsbWwidNode(0, 1, 2, u"s"))));
  EXPECT_TRUE(IsShortFormNode(AsPath(HardDriveNode(1, 0, 1, {}, 1, 1))));
  EXPECT_FALSE(IsShortFormNode(AsPath(VendorNode(Controller))));
  EXPECT_FALSE(IsShortFormNode(AsPath(FileNode(u"x"))));
  // The USB port node has the same messaging type as the class and WWID nodes, so the subtype has
  // to decide.
  EXPECT_FALSE(IsShortFormNode(AsPath(Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0}))));
  const Bytes File = PathOf({FileNode(u"x")});
  EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
  // A path that starts with an ordinary node leaves the output null, so the caller has nothing to
  // free.
  EXPECT_EQ(ExpandShortForm(AsPath(File), &Expanded), EFI_NOT_FOUND);
  EXPECT_EQ(Expanded, nullptr);
}

}  // namespace
}  // namespace BdsTest
