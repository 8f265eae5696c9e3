// The network boot device: LoadFile's size query and read, its refusals, the PXE base code's
// Start and Stop, and the stop-and-retry sequence a boot loader runs on EFI_ALREADY_STARTED.
#include "HostStorage.h"
#include "Platform/Host/Core/PlatformTest.h"
#include "StorageTestSupport.h"

namespace {

// Loads a boot file from a Host::PxeNic through LoadFile and drives its PXE base code with Start
// and Stop. Both work on the same Started state: a successful load leaves the base code running,
// and later loads carry on from there. If something else started it, LoadFile returns
// EFI_ALREADY_STARTED until Stop is called. A caller asks for the size with a null buffer,
// allocates, and loads with the same path, which here is the lone end node that EndNode supplies.
std::vector<uint8_t> EndNode() { return StorageTest::EndBytes(); }

class PxeNicTest : public Host::PlatformTest {
 protected:
  Host::PxeOptions NicOptions() {
    Host::PxeOptions O;
    // 70000 is more than 16 bits can hold (65535), so a size cut to 16 bits would show.
    O.BootFile = StorageTest::Pattern(70000, 5);
    O.Mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    return O;
  }
  // The path points into EndPath, so it is valid only while the fixture lives and that vector is
  // not resized.
  EFI_DEVICE_PATH_PROTOCOL *End() {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(EndPath.data());
  }
  std::vector<uint8_t> EndPath = EndNode();
};

TEST_F(PxeNicTest, LoadFileReportsTheSizeFirstThenCopiesTheBootFile) {
  Host::PxeNic Nic(NicOptions());
  EFI_LOAD_FILE_PROTOCOL *Lf = nullptr;
  // Going through the handle, not the object's accessor, also proves that the protocol is
  // installed there.
  ASSERT_EQ(BootServices()->HandleProtocol(Nic.Handle(), &gEfiLoadFileProtocolGuid, (void **)&Lf),
            EFI_SUCCESS);
  UINTN Size = 0;
  ASSERT_EQ(Lf->LoadFile(Lf, End(), TRUE, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 70000u);
  std::vector<uint8_t> Buffer(70000);
  // One byte too few is still refused. The call puts 70000 back into Size, so the next call can
  // pass it on unchanged.
  Size = 69999;
  EXPECT_EQ(Lf->LoadFile(Lf, End(), TRUE, &Size, Buffer.data()), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 70000u);
  ASSERT_EQ(Lf->LoadFile(Lf, End(), TRUE, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Buffer, StorageTest::Pattern(70000, 5));
  // The log keeps failed calls as well: the size query, the short buffer and the load make 3.
  ASSERT_EQ(Nic.LoadFileCalls().size(), 3u);
  EXPECT_FALSE(Nic.LoadFileCalls()[0].WithBuffer);
  EXPECT_EQ(Nic.LoadFileCalls()[1].SizeIn, 69999u);
  EXPECT_EQ(Nic.LoadFileCalls()[2].Status, EFI_SUCCESS);
  EXPECT_TRUE(Nic.PxeBaseCode()->Mode->Started) << "the load left the base code running";
}

TEST_F(PxeNicTest, LoadFileRefusals) {
  Host::PxeOptions O = NicOptions();
  Host::PxeNic Nic(O);
  // BootFile still holds its 70000 bytes, so this flag alone makes the file count as absent.
  O.HasBootFile = false;
  Host::PxeNic Empty(O);
  // A well-formed path that still has a file node before its end. LoadFile accepts only a path
  // with nothing left but the end node.
  std::vector<uint8_t> FileNode = StorageTest::Concat(
      {StorageTest::NodeBytes(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'x', 0, 0, 0}),
       StorageTest::EndBytes()});
  auto *NotEnd = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FileNode.data());
  UINTN Size = 0;
  struct Case {
    const char *Name;
    Host::PxeNic &Target;
    EFI_DEVICE_PATH_PROTOCOL *Path;
    BOOLEAN BootPolicy;
    UINTN *SizePointer;
    EFI_STATUS Status;
  } Cases[] = {
      {"boot policy FALSE", Nic, End(), FALSE, &Size, EFI_UNSUPPORTED},
      {"a file path", Nic, NotEnd, TRUE, &Size, EFI_NOT_FOUND},
      {"no boot file", Empty, End(), TRUE, &Size, EFI_NOT_FOUND},
      {"null size", Nic, End(), TRUE, nullptr, EFI_INVALID_PARAMETER},
      {"null path", Nic, nullptr, TRUE, &Size, EFI_INVALID_PARAMETER},
  };
  // Each case departs from a valid size query in one point, so its status belongs to that point.
  // The valid query would return EFI_BUFFER_TOO_SMALL.
  for (const Case &C : Cases) {
    EFI_LOAD_FILE_PROTOCOL *Lf = C.Target.LoadFile();
    EXPECT_EQ(Lf->LoadFile(Lf, C.Path, C.BootPolicy, C.SizePointer, nullptr), C.Status) << C.Name;
  }
  EXPECT_FALSE(Nic.PxeBaseCode()->Mode->Started);
}

TEST_F(PxeNicTest, StartTwiceIsAlreadyStartedAndStopWorks) {
  Host::PxeOptions O = NicOptions();
  O.Ipv6Supported = false;
  Host::PxeNic Nic(O);
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = nullptr;
  ASSERT_EQ(
      BootServices()->HandleProtocol(Nic.Handle(), &gEfiPxeBaseCodeProtocolGuid, (void **)&Pxe),
      EFI_SUCCESS);
  // The argument selects IPv6. The refused call leaves the base code stopped, so the IPv4 start
  // after it succeeds.
  EXPECT_EQ(Pxe->Start(Pxe, TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ(Pxe->Start(Pxe, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Pxe->Mode->Started);
  EXPECT_EQ(Pxe->Start(Pxe, FALSE), EFI_ALREADY_STARTED);
  EXPECT_EQ(Pxe->Stop(Pxe), EFI_SUCCESS);
  EXPECT_FALSE(Pxe->Mode->Started);
  EXPECT_EQ(Pxe->Stop(Pxe), EFI_NOT_STARTED);
  // Refused calls are counted too: the starts are unsupported, successful and already started (3),
  // the stops successful and not started (2).
  EXPECT_EQ(Nic.StartCalls(), 3u);
  EXPECT_EQ(Nic.StopCalls(), 2u);
  EXPECT_EQ(Pxe->Dhcp(Pxe, FALSE), EFI_UNSUPPORTED);
}

TEST_F(PxeNicTest, ABaseCodeStartedByAnotherAgentIsStoppedAndTheLoadRetried) {
  Host::PxeNic Nic(NicOptions());
  EFI_PXE_BASE_CODE_PROTOCOL *Pxe = Nic.PxeBaseCode();
  EFI_LOAD_FILE_PROTOCOL *Lf = Nic.LoadFile();
  ASSERT_EQ(Pxe->Start(Pxe, TRUE), EFI_SUCCESS);  // someone booted over IPv6 before
  UINTN Size = 0;
  // Even a query for the size fails while a start made from outside is in force.
  ASSERT_EQ(Lf->LoadFile(Lf, End(), TRUE, &Size, nullptr), EFI_ALREADY_STARTED);
  ASSERT_EQ(Pxe->Stop(Pxe), EFI_SUCCESS);
  // After the stop, LoadFile starts the base code itself, over IPv4 as the last check shows. Its
  // own start does not block the load that follows.
  ASSERT_EQ(Lf->LoadFile(Lf, End(), TRUE, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  std::vector<uint8_t> Buffer(Size);
  ASSERT_EQ(Lf->LoadFile(Lf, End(), TRUE, &Size, Buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(Buffer, StorageTest::Pattern(70000, 5));
  EXPECT_TRUE(Pxe->Mode->Started);
  EXPECT_FALSE(Pxe->Mode->UsingIpv6);
}

TEST_F(PxeNicTest, TheNicPathEndsAtItsMacNode) {
  Host::PxeOptions O = NicOptions();
  O.Guid = {0x4E1C4E1C, 7, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  Host::PxeNic Nic(O);
  // The body of a MAC node is a 32-byte address field, with zeros after the 6 address bytes, and
  // one byte for the interface type: 32 + 1 = 33.
  std::vector<uint8_t> Mac(33, 0);
  std::copy(O.Mac.begin(), O.Mac.end(), Mac.begin());
  Mac[32] = 1;
  std::vector<uint8_t> Path = StorageTest::Concat(
      {StorageTest::NodeBytes(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, StorageTest::GuidBytes(O.Guid)),
       StorageTest::NodeBytes(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac),
       StorageTest::EndBytes()});
  EXPECT_EQ(StorageTest::PathBytes(Nic.DevicePath()), Path);
  EFI_DEVICE_PATH_PROTOCOL *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(BootServices()->LocateDevicePath(&gEfiPxeBaseCodeProtocolGuid, &Remaining, &Found),
            EFI_SUCCESS);
  EXPECT_EQ(Found, Nic.Handle());
  // The end node takes the last 4 bytes, so both nodes before it were matched.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Remaining), Path.data() + Path.size() - 4);
  // A boot loader connects the NIC with that end node; no driver to start is no failure then.
  EXPECT_EQ(BootServices()->ConnectController(Found, nullptr, Remaining, FALSE), EFI_SUCCESS);
  EXPECT_EQ(BootServices()->ConnectController(Found, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

}  // namespace
