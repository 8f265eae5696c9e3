// EFI_DEVICE_PATH_UTILITIES_PROTOCOL of the device-path text driver and the driver's entry.
// Expected results are written as text and compared as bytes, so these tests do not depend on
// how the to-text side formats numbers.
#include "DevicePathTextFixture.h"

namespace DevicePathTextTesting {
namespace {

// Several tests rely on the shape of these paths: each has one instance, PathA is 12 + 6 bytes
// before its end node, and PathB starts with a MAC node that the node-append test expects to be
// taken alone.
const char16_t *const PathA = u"PciRoot(0x0)/Pci(0x1,0x0)";
const char16_t *const PathB = u"MAC(525400000001,0x1)/IPv4(192.0.2.1)";
const char16_t *const PathC = u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)/\\Image";

// A two-byte "node": walking it naively would never advance.
const uint8_t InvalidPath[] = {0x01, 0x01, 0x02, 0x00, 0x7f, 0xff, 0x04, 0x00};

// The array has static storage, so the pointer stays valid for all tests. Its first node declares
// a length of 2, less than the 4-byte header.
const EFI_DEVICE_PATH_PROTOCOL *Invalid() { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(InvalidPath); }

TEST_F(DevicePathTextTest, EntryInstallsAllThreeProtocolsOnOneNewHandle) {
  EFI_HANDLE Handle = DevicePathTextProtocolHandle();
  ASSERT_NE(Handle, nullptr);
  // Driver is the handle set by LoadAndStart in the fixture. The protocols must sit on a different
  // one, and comparing each interface below with the located pointer shows that both lookups reach
  // the same instance.
  EXPECT_NE(Handle, Driver);
  VOID *Interface = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(Handle, &gEfiDevicePathFromTextProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, FromText);
  ASSERT_EQ(BootServices()->HandleProtocol(Handle, &gEfiDevicePathToTextProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, ToText);
  ASSERT_EQ(BootServices()->HandleProtocol(Handle, &gEfiDevicePathUtilitiesProtocolGuid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(Interface, Utilities);
}

TEST_F(DevicePathTextTest, SizeAndDuplicate) {
  PathPtr A = Parse(PathA);
  ASSERT_NE(A, nullptr);
  // The size covers the ACPI node, the PCI node and the end node: 22 bytes. Null and invalid paths
  // give 0, not an error code.
  EXPECT_EQ(Utilities->GetDevicePathSize(A.get()), 12u + 6u + 4u);
  EXPECT_EQ(Utilities->GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(Utilities->GetDevicePathSize(Invalid()), 0u);

  PathPtr Copy(Utilities->DuplicateDevicePath(A.get()));
  ASSERT_NE(Copy, nullptr);
  // The copy needs its own buffer, because A and Copy each free what they hold.
  EXPECT_NE(Copy.get(), A.get());
  EXPECT_EQ(PathBytes(Copy.get()), PathBytes(A.get()));
  EXPECT_EQ(Utilities->DuplicateDevicePath(nullptr), nullptr);
  EXPECT_EQ(Utilities->DuplicateDevicePath(Invalid()), nullptr);
}

TEST_F(DevicePathTextTest, AppendDevicePathJoinsPathsAndTreatsNullAsEmpty) {
  PathPtr A = Parse(PathA), B = Parse(PathB);
  ASSERT_TRUE(A && B);
  const std::vector<uint8_t> EndOnly = {0x7f, 0xff, 0x04, 0x00};
  struct Case {
    const char *Name;
    const EFI_DEVICE_PATH_PROTOCOL *First;
    const EFI_DEVICE_PATH_PROTOCOL *Second;
    std::vector<uint8_t> Expected;
  };
  // Joining drops the end node of the first path, so the first row expects the bytes of both texts
  // parsed with a slash between them. With both inputs null the result is still a path, made of an
  // end node alone.
  const Case Cases[] = {
      {"Both", A.get(), B.get(), ParsedBytes(std::u16string(PathA) + u"/" + PathB)},
      {"FirstOnly", A.get(), nullptr, PathBytes(A.get())},
      {"SecondOnly", nullptr, B.get(), PathBytes(B.get())},
      {"Neither", nullptr, nullptr, EndOnly},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The inputs are reused by later rows and still owned by A and B, so each call has to return a
    // new buffer and leave them untouched.
    PathPtr Joined(Utilities->AppendDevicePath(C.First, C.Second));
    ASSERT_NE(Joined, nullptr);
    EXPECT_EQ(Hex(PathBytes(Joined.get())), Hex(C.Expected));
  }
  EXPECT_EQ(Utilities->AppendDevicePath(A.get(), Invalid()), nullptr);
  EXPECT_EQ(Utilities->AppendDevicePath(Invalid(), B.get()), nullptr);
}

TEST_F(DevicePathTextTest, AppendDeviceNodeAddsOneNodeBeforeTheEnd) {
  PathPtr A = Parse(PathA);
  // This conversion gives a node without an end node, so the append call has to take its extent
  // from the length field.
  PathPtr Node(FromText->ConvertTextToDeviceNode(u"Ctrl(0x2)"));
  ASSERT_TRUE(A && Node);
  struct Case {
    const char *Name;
    const EFI_DEVICE_PATH_PROTOCOL *Path;
    const EFI_DEVICE_PATH_PROTOCOL *Node;
    std::vector<uint8_t> Expected;
  };
  const Case Cases[] = {
      {"PathAndNode", A.get(), Node.get(), ParsedBytes(std::u16string(PathA) + u"/Ctrl(0x2)")},
      {"NodeOnly", nullptr, Node.get(), ParsedBytes(u"Ctrl(0x2)")},
      {"PathOnly", A.get(), nullptr, PathBytes(A.get())},
      {"Neither", nullptr, nullptr, {0x7f, 0xff, 0x04, 0x00}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    PathPtr Joined(Utilities->AppendDeviceNode(C.Path, C.Node));
    ASSERT_NE(Joined, nullptr);
    EXPECT_EQ(Hex(PathBytes(Joined.get())), Hex(C.Expected));
  }
  // Only the first node of a longer "node" argument is taken.
  PathPtr B = Parse(PathB);
  PathPtr WithFirst(Utilities->AppendDeviceNode(A.get(), B.get()));
  ASSERT_NE(WithFirst, nullptr);
  EXPECT_EQ(PathBytes(WithFirst.get()), ParsedBytes(std::u16string(PathA) + u"/MAC(525400000001,0x1)"));

  // The length 3 is below the 4-byte header, so the node is refused even though its path is valid.
  const uint8_t ShortNode[] = {0x01, 0x05, 0x03, 0x00};
  EXPECT_EQ(Utilities->AppendDeviceNode(A.get(), reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(ShortNode)),
            nullptr);
  EXPECT_EQ(Utilities->AppendDeviceNode(Invalid(), Node.get()), nullptr);
}

TEST_F(DevicePathTextTest, InstancesAreAppendedWalkedAndDetected) {
  PathPtr A = Parse(PathA), B = Parse(PathB), C = Parse(PathC);
  ASSERT_TRUE(A && B && C);
  EXPECT_FALSE(Utilities->IsDevicePathMultiInstance(A.get()));
  EXPECT_FALSE(Utilities->IsDevicePathMultiInstance(nullptr));
  EXPECT_FALSE(Utilities->IsDevicePathMultiInstance(Invalid()));

  PathPtr Two(Utilities->AppendDevicePathInstance(A.get(), B.get()));
  ASSERT_NE(Two, nullptr);
  EXPECT_TRUE(Utilities->IsDevicePathMultiInstance(Two.get()));
  PathPtr Three(Utilities->AppendDevicePathInstance(Two.get(), C.get()));
  ASSERT_NE(Three, nullptr);
  const std::u16string AllText = std::u16string(PathA) + u"," + PathB + u"," + PathC;
  // Appending instances one at a time must give the same bytes as parsing the three texts joined
  // with commas, including the end-of-instance nodes in between.
  EXPECT_EQ(Hex(PathBytes(Three.get())), Hex(ParsedBytes(AllText)));

  PathPtr OnlyInstance(Utilities->AppendDevicePathInstance(nullptr, C.get()));
  ASSERT_NE(OnlyInstance, nullptr);
  EXPECT_EQ(PathBytes(OnlyInstance.get()), PathBytes(C.get()));
  // A null instance is an error here, unlike a null second path in AppendDevicePath, which gives a
  // copy of the first.
  EXPECT_EQ(Utilities->AppendDevicePathInstance(A.get(), nullptr), nullptr);
  EXPECT_EQ(Utilities->AppendDevicePathInstance(Invalid(), C.get()), nullptr);

  // Walking hands out a copy of each instance with its size and finally a null cursor.
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Three.get();
  // The cursor moves through the buffer that Three owns, so it is not freed; only the returned
  // copies are.
  for (const EFI_DEVICE_PATH_PROTOCOL *Expected : {A.get(), B.get(), C.get()}) {
    ASSERT_NE(Cursor, nullptr);
    UINTN Size = 0;
    PathPtr Instance(Utilities->GetNextDevicePathInstance(&Cursor, &Size));
    ASSERT_NE(Instance, nullptr);
    // Inside Three the first two instances end with subtype 0x01. The copies must end with 0xff,
    // or they would not equal the original single paths.
    EXPECT_EQ(PathBytes(Instance.get()), PathBytes(Expected));
    EXPECT_EQ(Size, PathBytes(Expected).size());
  }
  EXPECT_EQ(Cursor, nullptr);
  // The odd start value makes it visible that a finished walk sets the size to 0.
  UINTN Size = 99;
  EXPECT_EQ(Utilities->GetNextDevicePathInstance(&Cursor, &Size), nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Utilities->GetNextDevicePathInstance(nullptr, &Size), nullptr);
  Cursor = Three.get();
  EXPECT_EQ(Utilities->GetNextDevicePathInstance(&Cursor, nullptr), nullptr);
}

TEST_F(DevicePathTextTest, CreateDeviceNodeGivesAZeroedNode) {
  // The length 10 includes the header, which leaves 6 zero bytes after 04 04 0a 00. A length of 3
  // could not hold the header and gives null.
  PathPtr Node(Utilities->CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 10));
  ASSERT_NE(Node, nullptr);
  EXPECT_EQ(Hex(NodeBytes(Node.get())), "04040a00000000000000");
  EXPECT_EQ(Utilities->CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 3), nullptr);
}

TEST_F(DevicePathTextTest, UtilitiesReturnNullWhenPoolRunsOut) {
  PathPtr A = Parse(PathA), B = Parse(PathB);
  ASSERT_TRUE(A && B);
  // A and B are already allocated at this point, so only buffers left behind by the failing calls
  // can change the count.
  const size_t Held = LeaksSinceSetUp().size();
  Platform().FailAllocation(1);
  EXPECT_EQ(Utilities->AppendDevicePath(A.get(), B.get()), nullptr);
  Platform().FailAllocation(1);
  EXPECT_EQ(Utilities->AppendDevicePathInstance(A.get(), B.get()), nullptr);
  Platform().FailAllocation(1);
  EXPECT_EQ(Utilities->CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6), nullptr);
  // Pending faults are cleared before the final count, so that none of them can reach a later
  // allocation.
  Platform().ClearAllocationFaults();
  EXPECT_EQ(LeaksSinceSetUp().size(), Held);
}

}  // namespace
}  // namespace DevicePathTextTesting
