// Device-path node utilities and the UEFI text form, from node byte sequences built here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Host/Core/PlatformTest.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

using Bytes = std::vector<UINT8>;

// Builds device paths as plain byte vectors, hands them to the device-path library and compares
// the text or bytes that come back. Le, GuidBytes, Utf16 and Ip encode fields, Node puts a header
// in front of a payload, and PathOf joins nodes and closes them with End. What the library returns
// is pool memory, which Pool releases when it leaves scope. Most tests walk a table of cases and
// name the failing row in the message; some also have the host platform refuse allocations to
// reach the failure paths.
struct PoolDeleter {
  void operator()(void *P) const { FreePool(P); }
};
// unique_ptr does not call its deleter for null, so a refused conversion can be held here like any
// other result.
template <typename T>
using Pool = std::unique_ptr<T, PoolDeleter>;

// Lowest byte first, keeping only the low Size bytes: Le(0x0A0341D0, 4) gives D0 41 03 0A. Size
// can be at most 8, the width of Value.
Bytes Le(UINT64 Value, int Size) {
  Bytes B;
  for (int I = 0; I < Size; ++I) B.push_back((UINT8)(Value >> (8 * I)));
  return B;
}
// A is taken by value and extended, so the named node constants can be used in a sum without being
// changed.
Bytes operator+(Bytes A, const Bytes &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
// Copies the GUID as it lies in memory. On a little-endian host its first field, 0xe61d73b9,
// becomes B9 73 1D E6, while the text form prints it as the number.
Bytes GuidBytes(const EFI_GUID &G) {
  Bytes B(sizeof(G));
  CopyMem(B.data(), &G, sizeof(G));
  return B;
}
// The two-byte terminator is part of the payload: u"SN01" becomes 10 bytes, not 8.
Bytes Utf16(std::u16string_view Text) {
  Bytes B;
  for (char16_t C : Text) B = B + Le(C, 2);
  return B + Le(0, 2);
}
Bytes Ip(UINT8 A, UINT8 B, UINT8 C, UINT8 D) { return {A, B, C, D}; }
// The length field counts the four header bytes too: Node(1, 1, {0, 1}) gives 01 01 06 00 00 01.
// It is 16 bits wide, so a payload above 65531 bytes would wrap it.
Bytes Node(UINT8 Type, UINT8 SubType, const Bytes &Payload) {
  return Bytes{Type, SubType} + Le(4 + Payload.size(), 2) + Payload;
}
// Subtype 0xFF closes the whole path, while 0x01 below closes one instance and lets another
// follow. Both are bare headers, hence length 4.
const Bytes End = {0x7F, 0xFF, 4, 0};
const Bytes EndInstance = {0x7F, 0x01, 4, 0};
Bytes PathOf(std::initializer_list<Bytes> Nodes) {
  Bytes P;
  for (const Bytes &N : Nodes) P = P + N;
  return P + End;
}
// The pointer looks into B's own storage. A temporary passed here lives until the end of the full
// expression, so the result may be used in the same call but not kept.
const EFI_DEVICE_PATH_PROTOCOL *Dp(const Bytes &B) {
  return (const EFI_DEVICE_PATH_PROTOCOL *)B.data();
}

const EFI_GUID GuidA = {0xe61d73b9, 0xa384, 0x4acc, {0xae, 0xab, 0x82, 0xe8, 0x28, 0xf3, 0x62, 0x8b}};
const EFI_GUID GuidB = {0x63293792, 0xadf5, 0x9325, {0xb9, 0x9f, 0x4e, 0x0e, 0x45, 0x5c, 0x1b, 0x1e}};

// An ACPI node holds a 32-bit hardware id and a 32-bit unique id. The id has the product number in
// its upper half and the packed letters PNP, 0x41D0, in the lower one: 0x0A0341D0 is PNP0A03,
// which has the text name PciRoot.
const Bytes PciRoot0 = Node(2, 1, Le(0x0A0341D0, 4) + Le(0, 4));
// The function is stored before the device, but the text gives the device first: these bytes print
// as Pci(0x1,0x0).
const Bytes Pci1_0 = Node(1, 1, {0x0, 0x1});
// The address field is 32 bytes whatever the interface, so six address bytes are followed by 26 of
// padding, then the interface type. For type 1 just the six bytes are printed.
const Bytes Mac = Node(3, 11, Bytes{0x52, 0x54, 0x00, 0x00, 0x00, 0x01} + Bytes(26, 0) + Bytes{1});
const Bytes FileImage = Node(4, 4, Utf16(u"\\EFI\\BOOT\\BOOTAA64.EFI"));

// The payload holds the local address, remote address, local port, remote port, protocol and
// static flag, 15 bytes in all; the text puts the remote address first. The short form stops
// there, a 19-byte node. The long form adds gateway and subnet mask for 27 bytes, and only then
// does the text show them.
Bytes IPv4Node(bool Static, UINT16 Protocol, bool Short) {
  Bytes Payload = Ip(192, 0, 2, 10) + Ip(192, 0, 2, 1) + Le(68, 2) + Le(67, 2) + Le(Protocol, 2) +
                  Bytes{(UINT8)Static};
  if (!Short) Payload = Payload + Ip(192, 0, 2, 254) + Ip(255, 255, 255, 0);
  return Node(3, 12, Payload);
}

// The signature field is always 16 bytes. A 4-byte MBR signature is padded with zeros, which keeps
// the format and signature-type bytes at their fixed place at the end of the 42-byte node.
Bytes HardDrive(UINT32 Number, UINT64 Start, UINT64 Size, const Bytes &Signature, UINT8 Format,
                UINT8 SignatureType) {
  Bytes Sig = Signature;
  Sig.resize(16, 0);
  return Node(4, 1, Le(Number, 4) + Le(Start, 8) + Le(Size, 8) + Sig + Bytes{Format, SignatureType});
}

struct TextCase {
  const char *Name;
  Bytes NodeBytes;
  BOOLEAN DisplayOnly;
  std::u16string Expected;
};

class DevicePathText : public Host::PlatformTest {};

TEST_F(DevicePathText, NodeForms) {
  // A node whose type or subtype is not known, or whose payload is too short for its type, is
  // expected as Path(type,subtype,data), with the numbers in decimal and the data in hex: subtype
  // 0x99 prints as 153. A MAC node with an interface type of 6 shows all 32 address bytes, so its
  // text has 2 + 60 + 2 = 64 hex digits. DisplayOnly shortens some forms, as IPv4 drops everything
  // after the remote address.
  const TextCase Cases[] = {
      {"PciRoot", PciRoot0, FALSE, u"PciRoot(0x0)"},
      {"PcieRoot", Node(2, 1, Le(0x0A0841D0, 4) + Le(1, 4)), FALSE, u"PcieRoot(0x1)"},
      {"other EISA id", Node(2, 1, Le(0x0C0F41D0, 4) + Le(2, 4)), FALSE, u"Acpi(PNP0c0f,0x2)"},
      {"AcpiAdr", Node(2, 3, Le(0x80010100, 4)), FALSE, u"AcpiAdr(0x80010100)"},
      {"Pci", Node(1, 1, {0x2, 0x1F}), FALSE, u"Pci(0x1f,0x2)"},
      {"Ctrl", Node(1, 5, Le(3, 4)), FALSE, u"Ctrl(0x3)"},
      {"VenHw", Node(1, 4, GuidBytes(GuidA)), FALSE, u"VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)"},
      {"VenHw with data", Node(1, 4, GuidBytes(GuidB) + Bytes{0x00}), FALSE,
       u"VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e,00)"},
      {"VenMedia with data", Node(4, 3, GuidBytes(GuidA) + Bytes{0xde, 0xad}), FALSE,
       u"VenMedia(e61d73b9-a384-4acc-aeab-82e828f3628b,dead)"},
      {"MemoryMapped", Node(1, 3, Le(11, 4) + Le(0x10000000, 8) + Le(0x1000FFFF, 8)), FALSE,
       u"MemoryMapped(0xb,0x10000000,0x1000ffff)"},
      {"MAC ethernet", Mac, FALSE, u"MAC(525400000001,0x1)"},
      {"MAC other iftype",
       Node(3, 11, Bytes{0xAA} + Bytes(30, 0) + Bytes{0xBB} + Bytes{0x6}), FALSE,
       u"MAC(aa" + std::u16string(60, u'0') + u"bb,0x6)"},
      {"IPv4 static UDP", IPv4Node(true, 17, false), FALSE,
       u"IPv4(192.0.2.1,UDP,Static,192.0.2.10,192.0.2.254,255.255.255.0)"},
      {"IPv4 DHCP TCP", IPv4Node(false, 6, false), FALSE,
       u"IPv4(192.0.2.1,TCP,DHCP,192.0.2.10,192.0.2.254,255.255.255.0)"},
      {"IPv4 other protocol", IPv4Node(false, 1, false), FALSE,
       u"IPv4(192.0.2.1,0x1,DHCP,192.0.2.10,192.0.2.254,255.255.255.0)"},
      {"IPv4 display only", IPv4Node(true, 17, false), TRUE, u"IPv4(192.0.2.1)"},
      {"IPv4 19-byte node", IPv4Node(false, 17, true), FALSE, u"IPv4(192.0.2.1,UDP,DHCP,192.0.2.10)"},
      {"IPv6 display only",
       Node(3, 13, Bytes(16, 0) + Bytes{0x20, 0x01, 0x0d, 0xb8} + Bytes(11, 0) + Bytes{1} +
                       Bytes(4, 0) + Le(17, 2) + Bytes{0, 64} + Bytes(16, 0)),
       TRUE, u"IPv6(2001:db8::1)"},
      {"Vlan", Node(3, 20, Le(100, 2)), FALSE, u"Vlan(100)"},
      {"UsbClass unknown class", Node(3, 15, Le(0x1234, 2) + Le(0x5678, 2) + Bytes{0xFF, 1, 2}),
       FALSE, u"UsbClass(0x1234,0x5678,0xff,0x1,0x2)"},
      {"UsbClass HID", Node(3, 15, Le(0x046D, 2) + Le(0xC52B, 2) + Bytes{3, 1, 2}), FALSE,
       u"UsbHID(0x46d,0xc52b,0x1,0x2)"},
      {"UsbClass firmware update", Node(3, 15, Le(1, 2) + Le(2, 2) + Bytes{0xFE, 1, 0}), FALSE,
       u"UsbDeviceFirmwareUpdate(0x1,0x2,0x0)"},
      {"UsbWwid", Node(3, 16, Le(1, 2) + Le(0x1234, 2) + Le(0x5678, 2) + Utf16(u"SN01")), FALSE,
       u"UsbWwid(0x1234,0x5678,0x1,\"SN01\")"},
      {"USB", Node(3, 5, {1, 0}), FALSE, u"USB(0x1,0x0)"},
      {"Sata", Node(3, 18, Le(0, 2) + Le(0xFFFF, 2) + Le(0, 2)), FALSE, u"Sata(0x0,0xffff,0x0)"},
      {"Uart", Node(3, 14, Le(0, 4) + Le(115200, 8) + Bytes{8, 1, 1}), FALSE,
       u"Uart(115200,8,N,1)"},
      {"Uri", Node(3, 24, {'h', 't', 't', 'p', ':', '/', '/', 'x', '/', 'I'}), FALSE,
       u"Uri(http://x/I)"},
      {"HD MBR", HardDrive(1, 0x3F, 0xFBFC1, Le(0xBE1AFDFA, 4), 1, 1), FALSE,
       u"HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"},
      {"HD GPT", HardDrive(2, 0x800, 0x100000, GuidBytes(GuidA), 2, 2), FALSE,
       u"HD(2,GPT,e61d73b9-a384-4acc-aeab-82e828f3628b,0x800,0x100000)"},
      {"file path", FileImage, FALSE, u"\\EFI\\BOOT\\BOOTAA64.EFI"},
      {"FvFile", Node(4, 6, GuidBytes(GuidB)), FALSE, u"FvFile(63293792-adf5-9325-b99f-4e0e455c1b1e)"},
      {"Fv", Node(4, 7, GuidBytes(GuidA)), FALSE, u"Fv(e61d73b9-a384-4acc-aeab-82e828f3628b)"},
      {"Offset", Node(4, 8, Le(0, 4) + Le(0x200, 8) + Le(0x3FF, 8)), FALSE, u"Offset(0x200,0x3ff)"},
      {"CDROM display only", Node(4, 2, Le(1, 4) + Le(16, 8) + Le(32, 8)), TRUE, u"CDROM(0x1)"},
      {"unknown hardware subtype", Node(1, 0x99, {0x01, 0x02}), FALSE, u"Path(1,153,0102)"},
      {"unknown type, no data", Node(0x33, 1, {}), FALSE, u"Path(51,1)"},
      {"VenHw too short", Node(1, 4, {0xAA, 0xBB, 0xCC, 0xDD}), FALSE, u"Path(1,4,aabbccdd)"},
      {"IPv4 too short", Node(3, 12, Bytes(8, 0)), FALSE, u"Path(3,12,0000000000000000)"},
      // An empty name has no text of its own: as "" it would vanish from the printed path.
      {"file path without a name", Node(4, 4, {}), FALSE, u"Path(4,4)"},
      {"file path of only its terminator", Node(4, 4, {0, 0}), FALSE, u"Path(4,4,0000)"},
  };
  for (const TextCase &C : Cases) {
    Pool<CHAR16> Text(ConvertDeviceNodeToText(Dp(C.NodeBytes), C.DisplayOnly, FALSE));
    ASSERT_NE(Text, nullptr) << C.Name;
    EXPECT_EQ(std::u16string(Text.get()), C.Expected) << C.Name;
    // The same node as a one-node path.
    Bytes Path = C.NodeBytes + End;
    // The last argument is the opposite of the one in the node call, so the expected text must
    // hold for both values of that flag.
    Pool<CHAR16> PathText(ConvertDevicePathToText(Dp(Path), C.DisplayOnly, TRUE));
    ASSERT_NE(PathText, nullptr) << C.Name;
    EXPECT_EQ(std::u16string(PathText.get()), C.Expected) << C.Name;
  }
}

// Nodes are joined by a slash and instances by a comma. A path of just the end node is valid and
// gives an empty string, which is a different answer from null.
TEST_F(DevicePathText, PathsJoinNodesAndInstances) {
  struct PathCase {
    const char *Name;
    Bytes Path;
    std::u16string Expected;
  } Cases[] = {
      {"network boot", PathOf({PciRoot0, Pci1_0, Mac, IPv4Node(false, 17, false)}),
       u"PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400000001,0x1)/"
       u"IPv4(192.0.2.1,UDP,DHCP,192.0.2.10,192.0.2.254,255.255.255.0)"},
      {"file on partition",
       PathOf({Node(1, 4, GuidBytes(GuidA)), HardDrive(1, 0x3F, 0xFBFC1, Le(0xBE1AFDFA, 4), 1, 1),
               FileImage}),
       u"VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/"
       u"\\EFI\\BOOT\\BOOTAA64.EFI"},
      {"two instances", PciRoot0 + Pci1_0 + EndInstance + Node(1, 4, GuidBytes(GuidB)) + End,
       u"PciRoot(0x0)/Pci(0x1,0x0),VenHw(63293792-adf5-9325-b99f-4e0e455c1b1e)"},
      {"end only", End, u""},
  };
  for (const PathCase &C : Cases) {
    Pool<CHAR16> Text(ConvertDevicePathToText(Dp(C.Path), FALSE, FALSE));
    ASSERT_NE(Text, nullptr) << C.Name;
    EXPECT_EQ(std::u16string(Text.get()), C.Expected) << C.Name;
  }
  // The second header claims a length of 2, less than the header itself. The conversion has to
  // stop there and return null, not the text of the good node before it; the bytes have no end
  // node to stop a walk that carried on.
  Bytes Broken = PciRoot0 + Bytes{1, 1, 2, 0};
  EXPECT_EQ(ConvertDevicePathToText(Dp(Broken), FALSE, FALSE), nullptr);
  EXPECT_EQ(ConvertDevicePathToText(nullptr, FALSE, FALSE), nullptr);
  EXPECT_EQ(ConvertDeviceNodeToText(Dp(Bytes{1, 1, 3, 0}), FALSE, FALSE), nullptr);

  // Each allocation of a long conversion refused in turn: null, nothing left behind; then
  // the first N that is not reached gives the text.
  Bytes Long = PathOf({PciRoot0, Pci1_0, Mac, IPv4Node(false, 17, false), FileImage});
  uint64_t N = 1;
  for (; N <= 10; ++N) {
    // A raised count means that allocation N was asked for and refused, so the result must be
    // null. An unchanged count means the conversion needed fewer than N allocations, and the text
    // must be there.
    uint64_t Injected = Platform().InjectedFailureCount();
    Platform().FailAllocation(N);
    Pool<CHAR16> Text(ConvertDevicePathToText(Dp(Long), FALSE, FALSE));
    // Cleared on every turn, so that a fault that was not reached cannot hit a later allocation.
    Platform().ClearAllocationFaults();
    if (Platform().InjectedFailureCount() == Injected) {
      ASSERT_NE(Text, nullptr);
      break;
    }
    EXPECT_EQ(Text, nullptr) << "failing allocation " << N;
  }
  // At the break N is one more than the number of allocations made, so a value above 2 shows that
  // there were at least two.
  EXPECT_GT(N, 2u) << "the long text needs the buffer to grow";
}

TEST_F(DevicePathText, Validation) {
  const Bytes Good = PathOf({PciRoot0, Pci1_0});
  // A MaxSize of 0 means no bound. Good is 12 + 6 + 4 = 22 bytes, so a bound of 22 accepts it and
  // 21 cuts into its end node. In the last row the bound of 10 falls just behind the instance end:
  // that node does not finish the path, and the walk may not look for more beyond it.
  struct Case {
    const char *Name;
    Bytes Path;
    UINTN MaxSize;
    bool Valid;
  } Cases[] = {
      {"good, unbounded", Good, 0, true},
      {"good, exact bound", Good, Good.size(), true},
      {"bound cuts the end node", Good, Good.size() - 1, false},
      {"node shorter than a header", Bytes{1, 1, 3, 0} + End, 0, false},
      {"node runs past the bound", Node(1, 4, Bytes(20, 0)) + End, 12, false},
      {"end node with a payload", Bytes{0x7F, 0xFF, 5, 0, 0}, 0, false},
      {"ends with an instance end only", Pci1_0 + EndInstance, Pci1_0.size() + 4, false},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(IsDevicePathValid(Dp(C.Path), C.MaxSize) != 0, C.Valid) << C.Name;
  }
  EXPECT_FALSE(IsDevicePathValid(nullptr, 0));
  // The size includes the end node, 22 bytes here. A malformed or null path has size 0, which
  // callers can tell from any real path because even an empty one takes 4 bytes.
  EXPECT_EQ(GetDevicePathSize(Dp(Good)), Good.size());
  EXPECT_EQ(GetDevicePathSize(Dp(Bytes{1, 1, 3, 0})), 0u);
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
}

TEST_F(DevicePathText, AppendDuplicateAndInstances) {
  const Bytes First = PathOf({PciRoot0});
  const Bytes Second = PathOf({Pci1_0, Mac});
  // Copies everything up to and including the end node. The size of null is 0, so a null result
  // becomes an empty vector and fails the comparison without being read.
  auto AsBytes = [](const EFI_DEVICE_PATH_PROTOCOL *P) {
    return Bytes((const UINT8 *)P, (const UINT8 *)P + GetDevicePathSize(P));
  };

  Pool<EFI_DEVICE_PATH_PROTOCOL> Joined(AppendDevicePath(Dp(First), Dp(Second)));
  ASSERT_NE(Joined, nullptr);
  EXPECT_EQ(AsBytes(Joined.get()), PathOf({PciRoot0, Pci1_0, Mac}));
  // A null operand counts as an empty path: the other one is copied, and two nulls give a lone end
  // node.
  Pool<EFI_DEVICE_PATH_PROTOCOL> OnlySecond(AppendDevicePath(nullptr, Dp(Second)));
  EXPECT_EQ(AsBytes(OnlySecond.get()), Second);
  Pool<EFI_DEVICE_PATH_PROTOCOL> Neither(AppendDevicePath(nullptr, nullptr));
  EXPECT_EQ(AsBytes(Neither.get()), End);
  // A malformed operand makes the whole call fail; the good first path is not returned alone.
  EXPECT_EQ(AppendDevicePath(Dp(First), Dp(Bytes{1, 1, 0, 0})), nullptr);

  // The node goes in front of the end node, so the result is again a complete path. With no path
  // to append to, the node alone is closed with an end node.
  Pool<EFI_DEVICE_PATH_PROTOCOL> WithNode(AppendDevicePathNode(Dp(First), Dp(Mac)));
  EXPECT_EQ(AsBytes(WithNode.get()), PathOf({PciRoot0, Mac}));
  Pool<EFI_DEVICE_PATH_PROTOCOL> NodeOnly(AppendDevicePathNode(nullptr, Dp(Mac)));
  EXPECT_EQ(AsBytes(NodeOnly.get()), PathOf({Mac}));
  Pool<EFI_DEVICE_PATH_PROTOCOL> Copy(DuplicateDevicePath(Dp(Second)));
  EXPECT_EQ(AsBytes(Copy.get()), Second);

  // Unlike AppendDevicePath, this keeps the two paths apart: the end of First becomes an end of
  // instance, and the end of Second closes the whole.
  Pool<EFI_DEVICE_PATH_PROTOCOL> Multi(AppendDevicePathInstance(Dp(First), Dp(Second)));
  ASSERT_NE(Multi, nullptr);
  EXPECT_TRUE(IsDevicePathMultiInstance(Multi.get()));
  EXPECT_FALSE(IsDevicePathMultiInstance(Dp(Second)));
  // Cursor moves through the memory that Multi owns, so Multi has to outlive the walk. One and Two
  // are separate allocations, each closed with a full end node of its own, which is why they
  // compare equal to First and Second.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Multi.get();
  UINTN Size = 0;
  Pool<EFI_DEVICE_PATH_PROTOCOL> One(GetNextDevicePathInstance(&Cursor, &Size));
  EXPECT_EQ(AsBytes(One.get()), First);
  EXPECT_EQ(Size, First.size());
  ASSERT_NE(Cursor, nullptr);
  Pool<EFI_DEVICE_PATH_PROTOCOL> Two(GetNextDevicePathInstance(&Cursor, &Size));
  EXPECT_EQ(AsBytes(Two.get()), Second);
  // The walk signals its end by setting the cursor to null together with the last instance. A
  // further call returns null and sets the size to 0.
  EXPECT_EQ(Cursor, nullptr);
  EXPECT_EQ(GetNextDevicePathInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Size, 0u);

  // The length is that of the whole node: 6 leaves two payload bytes, which must come back as
  // zero. A length of 3 cannot hold the header and is refused.
  Pool<EFI_DEVICE_PATH_PROTOCOL> Created(CreateDeviceNode(3, 20, 6));
  ASSERT_NE(Created, nullptr);
  EXPECT_FALSE(IsDevicePathValid(Created.get(), 6)) << "a lone node is not a path";
  EXPECT_EQ(CompareMem(Created.get(), Bytes({3, 20, 6, 0, 0, 0}).data(), 6), 0);
  EXPECT_EQ(CreateDeviceNode(3, 20, 3), nullptr);

  Platform().FailAllocation(1);
  EXPECT_EQ(AppendDevicePath(Dp(First), Dp(Second)), nullptr);
}

// End nodes of UEFI: subtype 0xFF ends the path, 0x01 an instance. An end node of any other
// subtype does not end the path (its size, validity and text go on past it), so it parts
// instances like 0x01 does, in the instance walk and the multi-instance answer alike.
TEST_F(DevicePathText, EveryEndNodeBeforeTheLastPartsInstances) {
  // An end type with a subtype that is neither 0xFF nor 0x01.
  const Bytes OddEnd = {0x7F, 0xFB, 4, 0};
  auto AsBytes = [](const EFI_DEVICE_PATH_PROTOCOL *P) {
    return Bytes((const UINT8 *)P, (const UINT8 *)P + GetDevicePathSize(P));
  };
  // In the row with a payload the dividing node is 6 bytes long. A walk that assumed 4 would take
  // AA BB for the next header. A path that begins with a dividing node has an empty first
  // instance, which comes back as a lone end node.
  struct Case {
    const char *Name;
    Bytes Path;
    std::vector<Bytes> Instances;
  } Cases[] = {
      {"one instance", PathOf({PciRoot0, Pci1_0}), {PathOf({PciRoot0, Pci1_0})}},
      {"end of instance", PciRoot0 + EndInstance + Pci1_0 + End,
       {PathOf({PciRoot0}), PathOf({Pci1_0})}},
      {"end node of an unknown subtype", PciRoot0 + OddEnd + Pci1_0 + End,
       {PathOf({PciRoot0}), PathOf({Pci1_0})}},
      {"unknown end subtype with a payload",
       PciRoot0 + Bytes{0x7F, 0x02, 6, 0, 0xAA, 0xBB} + Mac + EndInstance + Pci1_0 + End,
       {PathOf({PciRoot0}), PathOf({Mac}), PathOf({Pci1_0})}},
      {"path that starts with an unknown end", OddEnd + Pci1_0 + End, {End, PathOf({Pci1_0})}},
  };
  for (const Case &C : Cases) {
    ASSERT_TRUE(IsDevicePathValid(Dp(C.Path), C.Path.size())) << C.Name;
    EXPECT_EQ(IsDevicePathMultiInstance(Dp(C.Path)) != FALSE, C.Instances.size() > 1) << C.Name;
    // The walk takes a pointer to non-const, so it is given a copy of the table row.
    Bytes Path = C.Path;
    EFI_DEVICE_PATH_PROTOCOL *Cursor = (EFI_DEVICE_PATH_PROTOCOL *)Path.data();
    std::vector<Bytes> Got;
    // The limit lets one instance more than expected be collected and then stops. With two
    // expected the loop ends after a third at the latest, so a walk that does not finish shows up
    // as a mismatch below and not as a hang.
    while (Cursor != nullptr && Got.size() <= C.Instances.size()) {
      UINTN Size = 0;
      Pool<EFI_DEVICE_PATH_PROTOCOL> Instance(GetNextDevicePathInstance(&Cursor, &Size));
      ASSERT_NE(Instance, nullptr) << C.Name;
      Got.push_back(AsBytes(Instance.get()));
      // The reported size counts the end node that closes the returned copy.
      EXPECT_EQ(Size, Got.back().size()) << C.Name;
    }
    EXPECT_EQ(Got, C.Instances) << C.Name;
  }
}

TEST_F(DevicePathText, FileDevicePathAppendsToTheDevicePath) {
  // Installing a protocol records the pointer and not the bytes, so they must stay in place for as
  // long as the handle carries it.
  static const Bytes DevicePath = PathOf({Node(1, 4, GuidBytes(GuidA))});
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Device, &gEfiDevicePathProtocolGuid,
                                          EFI_NATIVE_INTERFACE, (VOID *)DevicePath.data()),
            EFI_SUCCESS);
  // Compares addresses: the installed path itself is returned, not a duplicate, so it is not held
  // in a Pool.
  EXPECT_EQ(DevicePathFromHandle(Device), Dp(DevicePath));

  Pool<EFI_DEVICE_PATH_PROTOCOL> Path(FileDevicePath(Device, u"\\Image"));
  ASSERT_NE(Path, nullptr);
  Pool<CHAR16> Text(ConvertDevicePathToText(Path.get(), FALSE, FALSE));
  EXPECT_EQ(std::u16string(Text.get()), u"VenHw(e61d73b9-a384-4acc-aeab-82e828f3628b)/\\Image");

  Pool<EFI_DEVICE_PATH_PROTOCOL> Bare(FileDevicePath(nullptr, u"fdt.dtb"));
  ASSERT_NE(Bare, nullptr);
  // With no device the path is just the file node: a 4-byte header, seven characters and a
  // terminator at 2 bytes each, and a 4-byte end node, 24 in all.
  EXPECT_EQ(GetDevicePathSize(Bare.get()), 4 + 16 + 4u);
  EXPECT_EQ(FileDevicePath(nullptr, nullptr), nullptr);

  // Needs the same interface pointer that was installed, since the protocol is looked up by
  // handle, GUID and interface.
  EXPECT_EQ(gBS->UninstallProtocolInterface(Device, &gEfiDevicePathProtocolGuid,
                                            (VOID *)DevicePath.data()),
            EFI_SUCCESS);
}

}  // namespace
