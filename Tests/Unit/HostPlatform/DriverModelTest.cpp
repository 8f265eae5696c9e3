// ConnectController/DisconnectController with a small bus driver that opens the controller's
// protocol BY_DRIVER and creates two children, each opening it BY_CHILD_CONTROLLER; plus the
// uninstall, reinstall and EXCLUSIVE rules that depend on drivers letting go.
#include <algorithm>
#include <string>

#include "Protocol/DriverBinding.h"
#include "TestSupport.h"

namespace {

using HostTest::ProtocolA;  // the bus protocol on controllers
using HostTest::ProtocolB;  // the protocol on children
using HostTest::ProtocolC;  // unrelated

// Declared ahead because the two types refer to each other: BindingRecord points to a TestDriver,
// and TestDriver holds a BindingRecord by value.
struct TestDriver;

// The binding record is standard layout, so This leads back to its driver.
struct BindingRecord {
  // Must stay the first member: From casts the protocol pointer straight to the record, which
  // works only while both share one address.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  TestDriver *Driver;
};

// A configurable driver whose three binding callbacks act on the handle database and write what
// happened to a shared log. Supported probes with the same open that Start later keeps, and Stop
// undoes Start in two kinds of call: one for children, one for the controller itself. Once Install
// has run, the object must stay at its address, because the database holds a pointer into Record
// and Record points back here.
struct TestDriver {
  std::string Name;
  const EFI_GUID *Consumes = &ProtocolA;
  // Read when Start runs, so a test may still change it between Install and ConnectController.
  bool MakesChildren = true;
  bool Stubborn = false;  // Stop fails and keeps its opens
  // Must be set before the first callback, since Note writes through it without a check.
  std::vector<std::string> *Log = nullptr;
  BindingRecord Record{};
  EFI_HANDLE Image = nullptr;
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> Children;  // (controller, child)
  // Its address serves as the ProtocolB interface on each child. Stop has to pass the same
  // address, because an uninstall matches on the interface pointer.
  int ChildMarker = 0;

  // The agent under which every open of this driver is recorded. Open and close must name the same
  // agent, or the close finds no matching entry.
  EFI_HANDLE Agent() const { return Record.Binding.DriverBindingHandle; }
  EFI_BOOT_SERVICES *Bs() const { return Host::Platform::Current()->BootServices(); }
  void Note(const std::string &Text) { Log->push_back(Name + ":" + Text); }

  // The callbacks are static and receive only the protocol pointer, so this is their one way to
  // the state of the driver they belong to.
  static TestDriver &From(EFI_DRIVER_BINDING_PROTOCOL *This) {
    return *reinterpret_cast<BindingRecord *>(This)->Driver;
  }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    TestDriver &D = From(This);
    void *Interface = nullptr;
    // Opening BY_DRIVER is the test itself: it fails when the protocol is absent or when another
    // driver already holds it.
    EFI_STATUS Status = D.Bs()->OpenProtocol(Controller, D.Consumes, &Interface, D.Agent(),
                                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    // Supported must leave nothing open. Were this open kept, the one in Start would meet an entry
    // that already exists.
    D.Bs()->CloseProtocol(Controller, D.Consumes, D.Agent(), Controller);
    // Noted after the open succeeded, so a refused controller leaves no line in the log. Tests
    // rely on this when they expect an empty log, or no entry from the losing driver.
    D.Note("Supported");
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    TestDriver &D = From(This);
    void *Interface = nullptr;
    // This open stays in place until Stop is called with a count of zero. It is what marks the
    // controller as managed.
    EFI_STATUS Status = D.Bs()->OpenProtocol(Controller, D.Consumes, &Interface, D.Agent(),
                                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    D.Note("Start");
    for (int I = 0; D.MakesChildren && I < 2; ++I) {
      // A null handle asks InstallProtocolInterface for a new one, so each round makes a separate
      // child.
      EFI_HANDLE Child = nullptr;
      D.Bs()->InstallProtocolInterface(&Child, &ProtocolB, EFI_NATIVE_INTERFACE, &D.ChildMarker);
      // The controller argument is the child here, not the parent. These entries tie each child to
      // its parent, which is how a disconnect finds the children to stop.
      D.Bs()->OpenProtocol(Controller, D.Consumes, &Interface, D.Agent(), Child,
                           EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      D.Children.push_back({Controller, Child});
    }
    return EFI_SUCCESS;
  }

  // Called with a list of children, it releases those; called with a count of zero, it releases
  // the controller. The children have to go first, as their opens sit on the controller's
  // protocol.
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                UINTN Count, EFI_HANDLE *Handles) {
    TestDriver &D = From(This);
    // Logged before the Stubborn check, so a test can see that the driver was asked even when it
    // refuses. A call for two children gives "bus:Stop2", the final one "bus:Stop0".
    D.Note("Stop" + std::to_string(Count));
    if (D.Stubborn) return EFI_DEVICE_ERROR;
    if (Count == 0) return D.Bs()->CloseProtocol(Controller, D.Consumes, D.Agent(), Controller);
    for (UINTN I = 0; I < Count; ++I) {
      // The child's open on the parent is closed before its protocol goes, while the child handle
      // is still valid. ProtocolB is the one protocol Start put on the child, so removing it
      // normally ends the handle too.
      D.Bs()->CloseProtocol(Controller, D.Consumes, D.Agent(), Handles[I]);
      D.Bs()->UninstallProtocolInterface(Handles[I], &ProtocolB, &D.ChildMarker);
      std::erase(D.Children, std::make_pair(Controller, Handles[I]));
    }
    return EFI_SUCCESS;
  }

  // Loads an image named after the driver and puts the binding protocol on that image handle. One
  // handle therefore acts as both image and agent, and tests can pass Image wherever a driver
  // handle is wanted.
  void Install(Host::Platform &P, uint32_t Version) {
    ASSERT_EQ(P.LoadImage(nullptr, Utf8(Name).c_str(), &Image), EFI_SUCCESS);
    Record.Driver = this;
    Record.Binding = {Supported, Start, Stop, Version, Image, Image};
    // A copy, because the install takes the handle by address. Being non-null, it makes the
    // protocol join the image handle instead of creating a new one.
    EFI_HANDLE Handle = Image;
    ASSERT_EQ(Bs()->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid,
                                             EFI_NATIVE_INTERFACE, &Record.Binding),
              EFI_SUCCESS);
  }

  // Takes UTF-8 and returns UTF-16. Install uses the returned string within a single expression,
  // which keeps the temporary alive for the whole LoadImage call.
  static std::u16string Utf8(const std::string &Text) { return Host::Utf8ToUtf16(Text); }
};

// Provides one controller carrying ProtocolA and a bus driver that is configured but not yet
// installed. Each test calls Bus.Install itself, so it can register other drivers first or change
// flags. The order of callbacks is read from Log, the remaining opens from OpensOf.
class DriverModelTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    Host::PlatformTest::SetUp();
    Bus.Name = "bus";
    Bus.Log = &Log;
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&Controller, &ProtocolA,
                                                       EFI_NATIVE_INTERFACE, &BusInterface),
              EFI_SUCCESS);
  }

  void TearDown() override {
    // Leave no child behind: disconnecting stops whatever the test left connected.
    BootServices()->DisconnectController(Controller, nullptr, nullptr);
    // Comes after the disconnect, which still needs the platform's boot services and a live Bus to
    // receive Stop.
    Host::PlatformTest::TearDown();
  }

  // Counts the entries whose attributes equal the given value exactly, so an open with combined
  // flags is not counted. A failed query gives 0.
  size_t OpensOf(EFI_HANDLE Handle, const EFI_GUID &Guid, uint32_t Attributes) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Buffer = nullptr;
    UINTN Count = 0;
    if (BootServices()->OpenProtocolInformation(Handle, &Guid, &Buffer, &Count) != EFI_SUCCESS)
      return 0;
    size_t N = std::count_if(Buffer, Buffer + Count, [&](const auto &E) {
      return E.Attributes == Attributes;
    });
    // OpenProtocolInformation allocates the array from pool and leaves it to the caller to free.
    BootServices()->FreePool(Buffer);
    return N;
  }

  // Looks for ProtocolB, so it answers for children only; it would be false for the controller.
  bool Exists(EFI_HANDLE Handle) {
    void *I = nullptr;
    return BootServices()->HandleProtocol(Handle, &ProtocolB, &I) == EFI_SUCCESS;
  }

  std::vector<std::string> Log;
  TestDriver Bus;
  // Only the address matters: the tests compare the pointer and do not read the value.
  int BusInterface = 0;
  EFI_HANDLE Controller = nullptr;
};

TEST_F(DriverModelTest, ConnectStartsTheDriverWhichCreatesTwoChildren) {
  Bus.Install(Platform(), 0x10);
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"bus:Supported", "bus:Start"}));
  ASSERT_EQ(Bus.Children.size(), 2u);
  // One entry, not two, because Supported closed its probe before Start opened again.
  EXPECT_EQ(OpensOf(Controller, ProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  EXPECT_EQ(OpensOf(Controller, ProtocolA, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), 2u);
  Log.clear();
  EXPECT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND)
      << "the only driver already manages the controller";
  EXPECT_TRUE(Log.empty());
}

TEST_F(DriverModelTest, ConnectWithoutAMatchingDriverIsNotFound) {
  Bus.Install(Platform(), 0x10);
  EFI_HANDLE Other = nullptr;
  // The handle carries ProtocolC while the bus consumes ProtocolA, so the open in Supported fails.
  // A null interface is accepted for a protocol that has no data.
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&Other, &ProtocolC, EFI_NATIVE_INTERFACE,
                                                     nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(BootServices()->ConnectController(Other, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(BootServices()->ConnectController(nullptr, nullptr, nullptr, TRUE),
            EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, HigherVersionWinsAndAListNarrowsTheDrivers) {
  TestDriver Low;
  Low.Name = "low";
  Low.Log = &Log;
  // The weaker driver is installed first, so the result cannot come from installation order: 0x20
  // beats 0x10.
  Low.Install(Platform(), 0x10);
  Bus.Install(Platform(), 0x20);
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"bus:Supported", "bus:Start"}))
      << "the lower version finds the controller taken";
  ASSERT_EQ(BootServices()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);

  Log.clear();
  // The list holds image handles and ends with a null entry. Without it the bus, with the higher
  // version, would take the controller again.
  EFI_HANDLE Only[] = {Low.Image, nullptr};
  ASSERT_EQ(BootServices()->ConnectController(Controller, Only, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"low:Supported", "low:Start"}));
  // Low is a local and is destroyed before TearDown runs. It must let go here, or the later
  // disconnect would call Stop through a dead record.
  ASSERT_EQ(BootServices()->DisconnectController(Controller, Low.Image, nullptr), EFI_SUCCESS);
}

TEST_F(DriverModelTest, RecursiveConnectReachesTheChildren) {
  TestDriver Leaf;
  Leaf.Name = "leaf";
  Leaf.Log = &Log;
  // The leaf driver consumes what the bus puts on its children, so it has nothing to bind to until
  // the bus has started.
  Leaf.Consumes = &ProtocolB;
  Leaf.MakesChildren = false;
  Leaf.Install(Platform(), 0x5);
  Bus.Install(Platform(), 0x10);
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Without the recursive flag the connect ends at the controller. Both children exist, but no
  // driver has been offered them.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "leaf:Start"), 0);
  ASSERT_EQ(BootServices()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);

  Log.clear();
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // One start for each of the two children.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "leaf:Start"), 2);
  // Stopping the bus must stop the leaf driver on each child first (its BY_DRIVER open on
  // the child's protocol is removed by the uninstall in the bus's Stop).
  ASSERT_EQ(BootServices()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  // The leaf makes no children, so it gets one call with a count of zero on each child handle.
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "leaf:Stop0"), 2);
  EXPECT_TRUE(Bus.Children.empty());
}

TEST_F(DriverModelTest, DisconnectStopsTheChildrenThenTheController) {
  Bus.Install(Platform(), 0x10);
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Copied because Stop erases entries from Bus.Children; afterwards the original is empty and the
  // loop below would check nothing.
  auto Children = Bus.Children;
  Log.clear();
  ASSERT_EQ(BootServices()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"bus:Stop2", "bus:Stop0"}));
  for (auto &[Ctrl, Child] : Children) EXPECT_FALSE(Exists(Child));
  EXPECT_EQ(OpensOf(Controller, ProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 0u);
  EXPECT_EQ(BootServices()->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS)
      << "nothing left to stop";
}

TEST_F(DriverModelTest, DisconnectingOneChildThenTheLast) {
  Bus.Install(Platform(), 0x10);
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // Both handles are taken out now, since the first disconnect removes an element and shifts the
  // other.
  EFI_HANDLE First = Bus.Children[0].second, Second = Bus.Children[1].second;
  Log.clear();
  ASSERT_EQ(BootServices()->DisconnectController(Controller, Bus.Image, First), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"bus:Stop1"}));
  EXPECT_FALSE(Exists(First));
  EXPECT_TRUE(Exists(Second));
  // With one child left, the driver still holds the controller: only Stop1 has been called, not
  // Stop0.
  EXPECT_EQ(OpensOf(Controller, ProtocolA, EFI_OPEN_PROTOCOL_BY_DRIVER), 1u);
  ASSERT_EQ(BootServices()->DisconnectController(Controller, Bus.Image, Second), EFI_SUCCESS);
  // Removing the last child leads to a second call with a count of zero, so the driver releases
  // the controller as well.
  EXPECT_EQ(Log, (std::vector<std::string>{"bus:Stop1", "bus:Stop1", "bus:Stop0"}));
  // A made-up value that is no handle in the database, so the child argument is refused.
  EXPECT_EQ(BootServices()->DisconnectController(Controller, Bus.Image,
                                                 reinterpret_cast<EFI_HANDLE>(uintptr_t(8))),
            EFI_INVALID_PARAMETER);
}

TEST_F(DriverModelTest, UninstallIsRefusedWhileTheDriverDoesNotRelease) {
  Bus.Install(Platform(), 0x10);
  Bus.MakesChildren = false;
  Bus.Stubborn = true;
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The uninstall first asks the driver to stop. Stop fails and keeps its BY_DRIVER open, so the
  // protocol has to stay.
  EXPECT_EQ(BootServices()->UninstallProtocolInterface(Controller, &ProtocolA, &BusInterface),
            EFI_ACCESS_DENIED);
  void *I = nullptr;
  EXPECT_EQ(BootServices()->HandleProtocol(Controller, &ProtocolA, &I), EFI_SUCCESS);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "bus:Stop0"), 1) << "the driver was asked";

  Bus.Stubborn = false;
  // Now Stop closes the open and the removal goes through. The HandleProtocol call made above does
  // not stand in its way.
  EXPECT_EQ(BootServices()->UninstallProtocolInterface(Controller, &ProtocolA, &BusInterface),
            EFI_SUCCESS);
  EXPECT_EQ(BootServices()->HandleProtocol(Controller, &ProtocolA, &I), EFI_INVALID_PARAMETER)
      << "the handle went with its last protocol";
  Controller = Bus.Image;  // TearDown disconnects something that exists
}

TEST_F(DriverModelTest, ReinstallStopsAndRestartsTheDriver) {
  Bus.Install(Platform(), 0x10);
  Bus.MakesChildren = false;
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  Log.clear();
  int NewInterface = 0;
  // The driver has to let go of the old interface and is then connected to the new one. With no
  // children there is a single Stop0 before Supported and Start.
  ASSERT_EQ(BootServices()->ReinstallProtocolInterface(Controller, &ProtocolA, &BusInterface,
                                                       &NewInterface),
            EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"bus:Stop0", "bus:Supported", "bus:Start"}));
  void *I = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(Controller, &ProtocolA, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &NewInterface);
  // BusInterface is no longer what the handle carries, so naming it as the old interface matches
  // nothing.
  EXPECT_EQ(BootServices()->ReinstallProtocolInterface(Controller, &ProtocolA, &BusInterface,
                                                       &NewInterface),
            EFI_NOT_FOUND);
}

TEST_F(DriverModelTest, ExclusiveOpenDisconnectsTheDriver) {
  Bus.Install(Platform(), 0x10);
  ASSERT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  void *I = nullptr;
  // An exclusive open cannot coexist with a BY_DRIVER one, so the bus is disconnected first,
  // children included.
  ASSERT_EQ(BootServices()->OpenProtocol(Controller, &ProtocolA, &I, ImageHandle(), nullptr,
                                         EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(I, &BusInterface);
  EXPECT_EQ(std::count(Log.begin(), Log.end(), "bus:Stop0"), 1);
  EXPECT_TRUE(Bus.Children.empty());
  Log.clear();
  EXPECT_EQ(BootServices()->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND)
      << "the exclusive open keeps drivers away";
  // The close names the same agent and null controller as the open, which is how the entry is
  // found.
  ASSERT_EQ(BootServices()->CloseProtocol(Controller, &ProtocolA, ImageHandle(), nullptr),
            EFI_SUCCESS);
}

}  // namespace
