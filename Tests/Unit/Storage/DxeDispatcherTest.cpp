// The DXE services table and Dispatch: held-back drivers, dependencies, nesting, failing
// entries, and a device whose driver waits for the dispatcher.
#include <cstring>

#include "HostStorage.h"
#include "Platform/Host/Core/PlatformTest.h"
#include "StorageTestSupport.h"

namespace {

// Drives Host::DxeDispatcher both directly and through the DXE services table it publishes, and
// checks the outcome through boot services. A test queues entries with HoldBack, calls Dispatch,
// then compares PendingCount and History with what the entries left behind. Entries built by
// Installs put a protocol on their image handle, which shows that they ran and can also satisfy
// another driver's dependency. In the last two tests a Host::Volume queues its own driver, which
// works only while a dispatcher already exists.
const EFI_GUID ProtocolX = {0xA0A0A0A0, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID ProtocolY = {0xB0B0B0B0, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};
const EFI_GUID Marker = {0xC0C0C0C0, 3, 3, {3, 3, 3, 3, 3, 3, 3, 3}};

// Lives outside the fixture because PlainEntry is a plain function and cannot capture a test's
// locals. It is not reset between tests, so a test that counts runs sets it to 0 first.
int PlainEntryRuns = 0;
EFI_STATUS EFIAPI PlainEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  ++PlainEntryRuns;
  return SystemTable != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

class DxeDispatcherTest : public Host::PlatformTest {
 protected:
  // Looks the table up by GUID in the system table's configuration table, as a driver would. Null
  // means that no entry matches, which is what a test expects once the dispatcher is gone.
  DXE_SERVICES *PublishedTable() {
    EFI_SYSTEM_TABLE *St = SystemTable();
    for (UINTN I = 0; I < St->NumberOfTableEntries; ++I)
      if (St->ConfigurationTable[I].VendorGuid == gEfiDxeServicesTableGuid)
        return static_cast<DXE_SERVICES *>(St->ConfigurationTable[I].VendorTable);
    return nullptr;
  }

  // An entry that installs Guid on its image handle (Interface stays the test's).
  Host::DxeDispatcher::Entry Installs(const EFI_GUID &Guid,
                                      std::vector<EFI_HANDLE> *Images = nullptr) {
    // Guid is captured by reference and Images by pointer, so both must outlive the last dispatch
    // that can run the entry. The namespace-level GUID constants meet this for Guid.
    return [this, &Guid, Images](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
      if (Images) Images->push_back(Image);
      // InstallProtocolInterface takes the handle as an in-out pointer, so it gets a local copy.
      // Because the handle is not null, the protocol lands on the image's handle and no new handle
      // is made.
      EFI_HANDLE Handle = Image;
      return BootServices()->InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE,
                                                      &Interface);
    };
  }

  bool Installed(const EFI_GUID &Guid) {
    void *Found = nullptr;
    return BootServices()->LocateProtocol(&Guid, nullptr, &Found) == EFI_SUCCESS;
  }

  // Only its address matters: it is the interface pointer given at installation, and uninstalling
  // must name the same pointer again.
  int Interface = 0;
};

TEST_F(DxeDispatcherTest, TheTableIsPublishedWithAValidHeaderAndRemovedAfterwards) {
  {
    // The inner scope ends the dispatcher's life before the last two checks, which need it
    // destroyed.
    Host::DxeDispatcher Dxe;
    ASSERT_EQ(Dxe.Status(), EFI_SUCCESS);
    DXE_SERVICES *T = PublishedTable();
    ASSERT_EQ(T, Dxe.Table());
    EXPECT_EQ(T->Hdr.Signature, DXE_SERVICES_SIGNATURE);
    EXPECT_EQ(T->Hdr.HeaderSize, sizeof(DXE_SERVICES));
    DXE_SERVICES Copy = *T;
    // The header CRC is calculated with its own field set to zero. Doing that on a copy leaves the
    // published table intact.
    Copy.Hdr.CRC32 = 0;
    EXPECT_EQ(T->Hdr.CRC32, StorageTest::Crc32(&Copy, sizeof Copy));
    EXPECT_EQ(T->Dispatch(), EFI_NOT_FOUND) << "nothing held back";
    UINTN Count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Map = nullptr;
    EXPECT_EQ(T->GetMemorySpaceMap(&Count, &Map), EFI_UNSUPPORTED);

    // A second dispatcher reports the conflict in its Status and leaves the first one current.
    Host::DxeDispatcher Second;
    EXPECT_EQ(Second.Status(), EFI_ALREADY_STARTED);
    EXPECT_EQ(Host::DxeDispatcher::Current(), &Dxe);
  }
  EXPECT_EQ(PublishedTable(), nullptr);
  EXPECT_EQ(Host::DxeDispatcher::Current(), nullptr);
}

TEST_F(DxeDispatcherTest, DispatchLoadsAndStartsAHeldBackDriverOnce) {
  Host::DxeDispatcher Dxe;
  std::vector<EFI_HANDLE> Images;
  Dxe.HoldBack(u"LateDriver", Installs(Marker, &Images));
  EXPECT_FALSE(Installed(Marker));
  EXPECT_EQ(Dxe.PendingCount(), 1u);
  ASSERT_EQ(Dxe.Table()->Dispatch(), EFI_SUCCESS);
  EXPECT_TRUE(Installed(Marker));
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Platform().ImageName(Images[0]), u"LateDriver");
  ASSERT_EQ(Dxe.History().size(), 1u);
  EXPECT_EQ(Dxe.History()[0].Image, Images[0]);
  EXPECT_EQ(Dxe.History()[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Dxe.Table()->Dispatch(), EFI_NOT_FOUND) << "nothing left to dispatch";
  // A call that finds nothing to run counts too: one success plus one EFI_NOT_FOUND makes 2.
  EXPECT_EQ(Dxe.DispatchCalls(), 2u);
  // The installed interface points into the fixture, so it is removed while the fixture still
  // exists.
  BootServices()->UninstallProtocolInterface(Images[0], &Marker, &Interface);

  Dxe.HoldBack(u"Plain", PlainEntry);
  PlainEntryRuns = 0;
  EXPECT_EQ(Dxe.Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(PlainEntryRuns, 1);
}

TEST_F(DxeDispatcherTest, DependenciesDecideTheOrderAndUnmetOnesWait) {
  Host::DxeDispatcher Dxe;
  std::vector<EFI_HANDLE> Images;
  // The drivers that wait are queued before the one that helps them. A single Dispatch must still
  // run MakesX first, see ProtocolX appear and then run NeedsX. Nothing installs ProtocolY, so
  // NeedsY stays pending.
  Dxe.HoldBack(u"NeedsX", Installs(Marker, &Images), {ProtocolX});
  Dxe.HoldBack(u"NeedsY", Installs(Marker, &Images), {ProtocolY});
  Dxe.HoldBack(u"MakesX", Installs(ProtocolX, &Images));
  ASSERT_EQ(Dxe.Dispatch(), EFI_SUCCESS);
  ASSERT_EQ(Dxe.History().size(), 2u);
  EXPECT_EQ(Dxe.History()[0].Name, u"MakesX");
  EXPECT_EQ(Dxe.History()[1].Name, u"NeedsX");
  EXPECT_EQ(Dxe.PendingCount(), 1u);
  EXPECT_EQ(Dxe.Dispatch(), EFI_NOT_FOUND);
  // Images follows the order of running, not of queueing: Images[0] is MakesX with ProtocolX, and
  // Images[1] is NeedsX with Marker.
  BootServices()->UninstallProtocolInterface(Images[0], &ProtocolX, &Interface);
  BootServices()->UninstallProtocolInterface(Images[1], &Marker, &Interface);
}

TEST_F(DxeDispatcherTest, DispatchInsideADriverIsRefusedAndFailingEntriesAreRecorded) {
  Host::DxeDispatcher Dxe;
  // Starts with a value that the check below rejects, so an entry that never ran cannot pass.
  EFI_STATUS Nested = EFI_SUCCESS;
  Dxe.HoldBack(u"Nesting", [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Nested = Dxe.Table()->Dispatch();
    return EFI_DEVICE_ERROR;
  });
  EXPECT_EQ(Dxe.Dispatch(), EFI_SUCCESS) << "a driver ran, even though it failed";
  EXPECT_EQ(Nested, EFI_ALREADY_STARTED);
  ASSERT_EQ(Dxe.History().size(), 1u);
  EXPECT_EQ(Dxe.History()[0].Status, EFI_DEVICE_ERROR);
}

TEST_F(DxeDispatcherTest, ADeviceDriverHeldBackPublishesOnlyAfterDispatchAndConnect) {
  StorageTest::ScratchDirectory Dir;
  Host::DxeDispatcher Dxe;
  Host::VolumeOptions Options;
  // The volume leaves its driver with the current dispatcher, so Dxe is declared first.
  // Destruction runs in reverse order, so the volume also goes while the dispatcher still exists.
  Options.Attach.Mode = Host::Attach::OnDispatch;
  Host::Volume V(Dir.Path(), Options);
  ASSERT_EQ(V.Status(), EFI_SUCCESS);
  EXPECT_EQ(V.Link().DriverImage(), nullptr);
  EXPECT_EQ(BootServices()->ConnectController(V.Handle(), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  ASSERT_EQ(Dxe.Table()->Dispatch(), EFI_SUCCESS);
  ASSERT_EQ(Dxe.History().size(), 1u);
  EXPECT_EQ(V.Link().DriverImage(), Dxe.History()[0].Image);
  // Dispatch only starts the driver. The file system appears once ConnectController has bound that
  // driver to the volume's handle.
  EXPECT_EQ(V.FileSystem(), nullptr);
  EXPECT_EQ(BootServices()->ConnectController(V.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  void *Sfs = nullptr;
  EXPECT_EQ(BootServices()->HandleProtocol(V.Handle(), &gEfiSimpleFileSystemProtocolGuid, &Sfs),
            EFI_SUCCESS);
  EXPECT_EQ(Dxe.Table()->Dispatch(), EFI_NOT_FOUND);
}

TEST_F(DxeDispatcherTest, CancelledAndDestroyedDriversAreForgotten) {
  StorageTest::ScratchDirectory Dir;
  Host::VolumeOptions Options;
  Options.Attach.Mode = Host::Attach::OnDispatch;
  {
    Host::Volume Early(Dir.Path(), Options);
    EXPECT_EQ(Early.Status(), EFI_NOT_STARTED) << "no dispatcher to hold the driver back";
  }
  Host::DxeDispatcher Dxe;
  uint64_t Id = Dxe.HoldBack(u"Cancelled", Installs(Marker));
  EXPECT_TRUE(Dxe.Cancel(Id));
  EXPECT_FALSE(Dxe.Cancel(Id));
  {
    Host::Volume Gone(Dir.Path(), Options);
    // The cancelled entry no longer counts, so the one pending driver is the volume's. Destroying
    // the volume withdraws it, which brings the count to 0.
    EXPECT_EQ(Dxe.PendingCount(), 1u);
  }
  EXPECT_EQ(Dxe.PendingCount(), 0u);
  EXPECT_EQ(Dxe.Dispatch(), EFI_NOT_FOUND);
  EXPECT_FALSE(Installed(Marker));
}

}  // namespace
