// Helpers that reach the firmware: service-binding children, the NIC behind a child, MAC
// address and VLAN of a controller, the random seed and the default unload. The handles, a
// simple-network instance and the service bindings are installed by the test through gBS.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Library/NetLib.h"
#include "PlatformTest.h"
#include "Protocol/ComponentName.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

constexpr UINT8 TestMac[6] = {0x00, 0x0C, 0x29, 0xAB, 0x12, 0xCD};

// A protocol of the test's own, standing for whatever a child or controller carries.
constexpr EFI_GUID TestProtocolGuid = {
    0x6d1b7a52, 0x3c0e, 0x4f6a, {0x9d, 0x21, 0x55, 0x0b, 0x8e, 0x4a, 0x17, 0xc3}};
constexpr EFI_GUID TestServiceBindingGuid = {
    0x2f4e9c11, 0x8a73, 0x4b05, {0xb6, 0x1d, 0x03, 0x7e, 0x92, 0xcc, 0x45, 0x10}};

// CurrentAddress and PermanentAddress differ on purpose, so a helper that reads the permanent one
// returns 0xEE bytes and fails. Size sets the reported address length only; six bytes are stored
// whatever it is.
EFI_SIMPLE_NETWORK_MODE ModeWithMac(UINT32 Size) {
  EFI_SIMPLE_NETWORK_MODE Mode = {};
  Mode.HwAddressSize = Size;
  Mode.State = EfiSimpleNetworkInitialized;
  std::memcpy(Mode.CurrentAddress.Addr, TestMac, sizeof(TestMac));
  std::memset(Mode.PermanentAddress.Addr, 0xEE, 6);
  return Mode;
}

// Device-path bytes: a MAC node, optionally a VLAN node, and the end node.
std::vector<UINT8> NicPath(UINT16 VlanId, bool WithVlan) {
  std::vector<UINT8> Path = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0};
  Path.insert(Path.end(), TestMac, TestMac + 6);
  // The MAC node is 4 header bytes, a 32-byte address field and the IfType byte, 37 in all. The
  // resize zero-fills the address field behind the six bytes in use.
  Path.resize(4 + 33, 0);
  Path[4 + 32] = 1;  // IfType
  if (WithVlan) {
    Path.insert(Path.end(), {MESSAGING_DEVICE_PATH, MSG_VLAN_DP, 6, 0, (UINT8)VlanId,
                             (UINT8)(VlanId >> 8)});
  }
  Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return Path;
}

// A service binding whose children carry a managed-network instance reporting Mode.
struct FakeMnpService {
  // Binding has to stay the first member: From casts the protocol pointer it is given back to the
  // whole record.
  struct BindingRecord {
    EFI_SERVICE_BINDING_PROTOCOL Binding;
    FakeMnpService *Self;
  };
  // Mnp comes first for the same reason, as GetModeData gets from the protocol pointer to the
  // owner by a cast.
  struct ChildRecord {
    EFI_MANAGED_NETWORK_PROTOCOL Mnp;
    FakeMnpService *Owner;
    EFI_HANDLE Handle;
  };
  // Record keeps a pointer to this object. A copy would carry a Self that still names the source,
  // which is why copying is deleted.
  BindingRecord Record{{CreateChild, DestroyChild}, this};
  EFI_SERVICE_BINDING_PROTOCOL &Binding = Record.Binding;
  EFI_SIMPLE_NETWORK_MODE Mode = ModeWithMac(6);
  // GetModeData returns this status even though it has filled in the mode. With the default, a
  // caller must accept EFI_NOT_STARTED as an answer with usable data, as for a child that was not
  // configured.
  EFI_STATUS ModeStatus = EFI_NOT_STARTED;
  // Each record is allocated separately because the handle database keeps the address of its Mnp.
  // Records stored directly in the vector would move when it grows.
  std::vector<std::unique_ptr<ChildRecord>> Children;
  int Created = 0;
  int Destroyed = 0;

  FakeMnpService() = default;
  FakeMnpService(const FakeMnpService &) = delete;

  static FakeMnpService *From(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return reinterpret_cast<BindingRecord *>(This)->Self;
  }
  static EFI_STATUS EFIAPI GetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                       EFI_MANAGED_NETWORK_CONFIG_DATA *,
                                       EFI_SIMPLE_NETWORK_MODE *Mode) {
    FakeMnpService *Owner = reinterpret_cast<ChildRecord *>(This)->Owner;
    if (Mode) *Mode = Owner->Mode;
    return Owner->ModeStatus;
  }
  // Follows the service-binding contract: a null *Handle makes a new handle, and any other value
  // gets the protocol added to that handle. If the install fails, the record is freed on return
  // and nothing is counted.
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
    if (Handle == nullptr) return EFI_INVALID_PARAMETER;
    FakeMnpService *Self = From(This);
    auto Child = std::make_unique<ChildRecord>();
    Child->Mnp = {};
    Child->Mnp.GetModeData = GetModeData;
    Child->Owner = Self;
    EFI_STATUS Status = gBS->InstallProtocolInterface(Handle, &gEfiManagedNetworkProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, &Child->Mnp);
    if (EFI_ERROR(Status)) return Status;
    // The handle is read after the install, because a new one exists only from then on.
    // DestroyChild searches by this value.
    Child->Handle = *Handle;
    Self->Children.push_back(std::move(Child));
    Self->Created++;
    return EFI_SUCCESS;
  }
  // The protocol is uninstalled before its record is erased, so the handle database does not keep
  // a pointer to freed memory. If the uninstall fails, the record stays and Destroyed does not
  // move. The loop returns right after the erase, which invalidates the iterator.
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    FakeMnpService *Self = From(This);
    for (auto It = Self->Children.begin(); It != Self->Children.end(); ++It) {
      if ((*It)->Handle != Handle) continue;
      EFI_STATUS Status = gBS->UninstallProtocolInterface(
          Handle, &gEfiManagedNetworkProtocolGuid, &(*It)->Mnp);
      if (EFI_ERROR(Status)) return Status;
      Self->Children.erase(It);
      Self->Destroyed++;
      return EFI_SUCCESS;
    }
    return EFI_INVALID_PARAMETER;
  }
};

class NetDeviceTest : public Host::PlatformTest {
 protected:
  // The interfaces are members of the fixture or locals of the tests, and are taken off while the
  // boot services are still up, before the base class shuts the platform down.
  void TearDown() override {
    RemoveInstalled();
    Host::PlatformTest::TearDown();
  }
  // Takes back everything Install put on handles, last first.
  void RemoveInstalled() {
    // Each interface must still be installed at this point. A test that removes one itself must
    // not have added it through Install, or the uninstall here fails.
    for (auto It = Installed.rbegin(); It != Installed.rend(); ++It)
      EXPECT_EQ(BootServices()->UninstallProtocolInterface(It->Handle, It->Guid, It->Interface),
                EFI_SUCCESS);
    Installed.clear();
  }
  // Handle is a by-value copy that the firmware call may fill in. Passing null therefore creates a
  // handle, and the return value is the way to learn it; an existing handle comes back unchanged.
  EFI_HANDLE Install(EFI_HANDLE Handle, const EFI_GUID *Guid, VOID *Interface) {
    EXPECT_EQ(BootServices()->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE,
                                                       Interface),
              EFI_SUCCESS);
    Installed.push_back({Handle, Guid, Interface});
    return Handle;
  }
  bool Carries(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    VOID *Interface = nullptr;
    return BootServices()->HandleProtocol(Handle, &Guid, &Interface) == EFI_SUCCESS;
  }
  // Text starts as a non-null value, so the result "(null)" shows that NetGetMacString cleared the
  // pointer on failure. On success the string belongs to the caller and is freed here after
  // copying.
  std::u16string MacString(EFI_HANDLE Handle, EFI_STATUS Expected = EFI_SUCCESS) {
    CHAR16 *Text = reinterpret_cast<CHAR16 *>(1);
    EXPECT_EQ(NetGetMacString(Handle, ImageHandle(), &Text), Expected);
    if (Text == nullptr) return u"(null)";
    std::u16string Result(Text);
    FreePool(Text);
    return Result;
  }

  struct Installation {
    EFI_HANDLE Handle;
    const EFI_GUID *Guid;
    VOID *Interface;
  };
  std::vector<Installation> Installed;
  EFI_SIMPLE_NETWORK_MODE SnpMode = ModeWithMac(6);
  EFI_SIMPLE_NETWORK_PROTOCOL Snp = {};
  std::vector<UINT8> PlainPath = NicPath(0, false);
  std::vector<UINT8> VlanPath = NicPath(100, true);
  // Its address serves as the interface for TestProtocolGuid; the value is not read.
  int Marker = 0;

  // Snp.Mode points at the member SnpMode, so a test can change the mode after SetUp and the
  // helpers see the change.
  void SetUp() override {
    Host::PlatformTest::SetUp();
    Snp.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
    Snp.Mode = &SnpMode;
  }
};

TEST_F(NetDeviceTest, MacStringWithAndWithoutVlan) {
  FakeMnpService Mnp;
  // Built from the same MAC node as PlainPath, followed by a VLAN node. The path of the NIC is
  // thus a leading part of this one, which is what LocateDevicePath matches.
  std::vector<UINT8> ChildPath = NicPath(0x0123, true);
  std::vector<UINT8> MnpOnlyPath = NicPath(0, false);
  MnpOnlyPath[5] = 0x77;  // another NIC's path, so LocateDevicePath cannot find the SNP one
  struct Case {
    const char *Name;
    std::function<EFI_HANDLE()> Make;
    std::u16string Text;
  };
  // The address is written as two hex digits per byte. A VLAN id other than 0 adds a backslash and
  // four hex digits, so 100 appears as 0064 and 0x0123 as 0123.
  const Case Cases[] = {
      {"SNP on the handle, no device path",
       [&] { return Install(nullptr, &gEfiSimpleNetworkProtocolGuid, &Snp); }, u"000C29AB12CD"},
      {"SNP on the handle, VLAN 100 in its path",
       [&] {
         EFI_HANDLE H = Install(nullptr, &gEfiSimpleNetworkProtocolGuid, &Snp);
         return Install(H, &gEfiDevicePathProtocolGuid, VlanPath.data());
       },
       u"000C29AB12CD\\0064"},
      {"VLAN child found through the NIC's path",
       [&] {
         EFI_HANDLE Nic = Install(nullptr, &gEfiSimpleNetworkProtocolGuid, &Snp);
         Install(Nic, &gEfiDevicePathProtocolGuid, PlainPath.data());
         return Install(nullptr, &gEfiDevicePathProtocolGuid, ChildPath.data());
       },
       u"000C29AB12CD\\0123"},
      {"only an MNP service binding",
       [&] {
         // With no SNP on the handle or along its path, the address has to come from a temporary
         // child of the service binding, whose mode holds the same test address.
         EFI_HANDLE H =
             Install(nullptr, &gEfiManagedNetworkServiceBindingProtocolGuid, &Mnp.Binding);
         return Install(H, &gEfiDevicePathProtocolGuid, MnpOnlyPath.data());
       },
       u"000C29AB12CD"},
  };
  // Everything is taken off between the cases. An SNP left over from one case could be found
  // through the device path in the next and hide the path under test.
  for (const Case &C : Cases) {
    EFI_HANDLE Handle = C.Make();
    EXPECT_EQ(MacString(Handle), C.Text) << C.Name;
    RemoveInstalled();
  }
  // Only the last case has to make a child; the first three find an SNP and must not touch the
  // service.
  EXPECT_EQ(Mnp.Created, 1);
  EXPECT_EQ(Mnp.Destroyed, 1) << "the temporary MNP child must be destroyed";
}

TEST_F(NetDeviceTest, MacAddressSizeFollowsTheMode) {
  SnpMode.HwAddressSize = 4;
  EFI_HANDLE Handle = Install(nullptr, &gEfiSimpleNetworkProtocolGuid, &Snp);
  EFI_MAC_ADDRESS Mac;
  // The filler shows how much is written: with an address size of 4, byte 4 must keep 0x11. The
  // string likewise shrinks to eight digits.
  std::memset(&Mac, 0x11, sizeof(Mac));
  UINTN Size = 0;
  ASSERT_EQ(NetGetMacAddress(Handle, &Mac, &Size), EFI_SUCCESS);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(std::memcmp(Mac.Addr, TestMac, 4), 0);
  EXPECT_EQ(Mac.Addr[4], 0x11);
  EXPECT_EQ(MacString(Handle), u"000C29AB");
  EXPECT_EQ(NetGetMacAddress(Handle, nullptr, &Size), EFI_INVALID_PARAMETER);
}

TEST_F(NetDeviceTest, MacStringFailures) {
  // No SNP and no MNP service binding: the lookup's status comes back and nothing is left.
  EFI_HANDLE Bare = Install(nullptr, &TestProtocolGuid, &Marker);
  EXPECT_EQ(MacString(Bare, EFI_UNSUPPORTED), u"(null)");

  // The MNP path: a failing GetModeData is reported and the child is still destroyed.
  FakeMnpService Mnp;
  // Unlike EFI_NOT_STARTED, this status means the mode data cannot be used. It must reach the
  // caller, but only after the child has been destroyed.
  Mnp.ModeStatus = EFI_DEVICE_ERROR;
  EFI_HANDLE Service =
      Install(nullptr, &gEfiManagedNetworkServiceBindingProtocolGuid, &Mnp.Binding);
  EXPECT_EQ(MacString(Service, EFI_DEVICE_ERROR), u"(null)");
  EXPECT_EQ(Mnp.Created, 1);
  EXPECT_EQ(Mnp.Destroyed, 1);

  // Out of pool for the string.
  EFI_HANDLE Nic = Install(nullptr, &gEfiSimpleNetworkProtocolGuid, &Snp);
  // Makes the next pool allocation fail. The handle with its SNP is set up before this, so that
  // the failure falls inside NetGetMacString.
  Platform().FailAllocation(1);
  EXPECT_EQ(MacString(Nic, EFI_OUT_OF_RESOURCES), u"(null)");
  Platform().ClearAllocationFaults();
  EXPECT_EQ(NetGetMacString(Nic, ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(NetDeviceTest, VlanIdAndSnpHandle) {
  EFI_HANDLE Nic = Install(nullptr, &gEfiSimpleNetworkProtocolGuid, &Snp);
  Install(Nic, &gEfiDevicePathProtocolGuid, PlainPath.data());
  EFI_HANDLE Vlan = Install(nullptr, &gEfiDevicePathProtocolGuid, VlanPath.data());
  EFI_HANDLE Bare = Install(nullptr, &TestProtocolGuid, &Marker);

  // 0 stands for no VLAN, both for a path without a VLAN node and for a handle without any device
  // path.
  EXPECT_EQ(NetGetVlanId(Nic), 0);
  EXPECT_EQ(NetGetVlanId(Vlan), 100);
  EXPECT_EQ(NetGetVlanId(Bare), 0);

  EFI_SIMPLE_NETWORK_PROTOCOL *Found = nullptr;
  EXPECT_EQ(NetGetSnpHandle(Nic, &Found), Nic);
  EXPECT_EQ(Found, &Snp);
  Found = nullptr;
  // The VLAN handle carries no SNP itself, so the lookup goes through its device path and returns
  // the handle of the NIC, not the one passed in.
  EXPECT_EQ(NetGetSnpHandle(Vlan, &Found), Nic);
  EXPECT_EQ(Found, &Snp);
  // The second argument is optional, and a failed lookup gives a null handle.
  EXPECT_EQ(NetGetSnpHandle(Bare, nullptr), nullptr);
}

TEST_F(NetDeviceTest, ServiceChildrenAreCreatedAndDestroyedThroughTheBinding) {
  FakeMnpService Service;
  EFI_HANDLE Controller = Install(nullptr, &TestServiceBindingGuid, &Service.Binding);

  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(NetCreateServiceChild(Controller, ImageHandle(), &TestServiceBindingGuid, &Child),
            EFI_SUCCESS);
  ASSERT_NE(Child, nullptr);
  EXPECT_TRUE(Carries(Child, gEfiManagedNetworkProtocolGuid));

  // An existing handle receives the child's protocol instead of a new handle being made.
  EFI_HANDLE Existing = Install(nullptr, &TestProtocolGuid, &Marker);
  // The handle argument is read and written, so a copy goes in. Comparing it with Existing
  // afterwards shows that no new handle took its place.
  EFI_HANDLE Same = Existing;
  ASSERT_EQ(NetCreateServiceChild(Controller, ImageHandle(), &TestServiceBindingGuid, &Same),
            EFI_SUCCESS);
  EXPECT_EQ(Same, Existing);
  EXPECT_TRUE(Carries(Existing, gEfiManagedNetworkProtocolGuid));

  // The child made on a fresh handle has no other protocol, so the handle itself goes away with
  // it. Existing still carries TestProtocolGuid and stays valid for TearDown.
  EXPECT_EQ(NetDestroyServiceChild(Controller, ImageHandle(), &TestServiceBindingGuid, Child),
            EFI_SUCCESS);
  EXPECT_FALSE(Carries(Child, gEfiManagedNetworkProtocolGuid));
  EXPECT_EQ(NetDestroyServiceChild(Controller, ImageHandle(), &TestServiceBindingGuid, Existing),
            EFI_SUCCESS);
  EXPECT_EQ(Service.Created, 2);
  EXPECT_EQ(Service.Destroyed, 2);

  // No such service on the controller, and bad arguments.
  EFI_HANDLE Other = nullptr;
  // Existing carries no service binding, so the lookup fails before any child is made, and Other
  // must stay null.
  EXPECT_EQ(NetCreateServiceChild(Existing, ImageHandle(), &TestServiceBindingGuid, &Other),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Other, nullptr);
  EXPECT_EQ(NetDestroyServiceChild(Existing, ImageHandle(), &TestServiceBindingGuid, Child),
            EFI_UNSUPPORTED);
  EXPECT_EQ(NetCreateServiceChild(Controller, ImageHandle(), &TestServiceBindingGuid, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(NetCreateServiceChild(Controller, ImageHandle(), nullptr, &Other),
            EFI_INVALID_PARAMETER);
}

TEST_F(NetDeviceTest, NicHandleIsTheControllerOfTheByDriverOpen) {
  EFI_HANDLE Nic = Install(nullptr, &TestProtocolGuid, &Marker);
  int ChildInterface = 0;
  EFI_HANDLE Child = Install(nullptr, &gEfiManagedNetworkProtocolGuid, &ChildInterface);
  EFI_HANDLE Agent = nullptr;
  // An open is recorded with an agent handle. Loading a separate image gives one that belongs to
  // neither the child nor the NIC.
  ASSERT_EQ(Platform().LoadImage(nullptr, u"NicAgent", &Agent), EFI_SUCCESS);

  VOID *Interface = nullptr;
  ASSERT_EQ(BootServices()->OpenProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface,
                                         Agent, Nic, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(NetGetNicHandle(Child, &gEfiManagedNetworkProtocolGuid), nullptr)
      << "a GET_PROTOCOL open names no managing driver";

  // The same open, now with BY_DRIVER. The controller recorded with it, Nic, is what
  // NetGetNicHandle returns.
  ASSERT_EQ(BootServices()->OpenProtocol(Child, &gEfiManagedNetworkProtocolGuid, &Interface,
                                         Agent, Nic, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(NetGetNicHandle(Child, &gEfiManagedNetworkProtocolGuid), Nic);
  EXPECT_EQ(NetGetNicHandle(Child, &TestProtocolGuid), nullptr);
  // Closed before TearDown, because uninstalling an interface that is still open BY_DRIVER makes
  // the firmware try to disconnect the driver, and there is no driver binding behind this agent.
  EXPECT_EQ(BootServices()->CloseProtocol(Child, &gEfiManagedNetworkProtocolGuid, Agent, Nic),
            EFI_SUCCESS);
}

// A driver that manages every controller carrying TestProtocolGuid by opening it BY_DRIVER.
struct FakeDriver {
  // Must stay the first member, since From turns the protocol pointer back into the driver by a
  // cast; the static_assert below the struct guards this.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_COMPONENT_NAME_PROTOCOL Name = {};
  int Stops = 0;

  static FakeDriver *From(EFI_DRIVER_BINDING_PROTOCOL *This) {
    return reinterpret_cast<FakeDriver *>(This);
  }
  // TEST_PROTOCOL asks whether the protocol is there without taking it, so nothing has to be
  // closed afterwards.
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    VOID *Interface = nullptr;
    return gBS->OpenProtocol(Controller, &TestProtocolGuid, &Interface, This->DriverBindingHandle,
                             Controller, EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  }
  // The BY_DRIVER open stays on record after the return and marks the controller as managed by
  // this driver. Stop has to close it with the same agent and controller.
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    VOID *Interface = nullptr;
    return gBS->OpenProtocol(Controller, &TestProtocolGuid, &Interface, This->DriverBindingHandle,
                             Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                                EFI_HANDLE *) {
    // Counted before the close, so Stops shows that the firmware called Stop, whatever the close
    // returns.
    From(This)->Stops++;
    return gBS->CloseProtocol(Controller, &TestProtocolGuid, This->DriverBindingHandle,
                              Controller);
  }
  // DriverBindingHandle starts out null, because the handle does not exist until the protocol is
  // installed. The test must fill it in before connecting, since the driver uses it as the agent
  // of its opens.
  explicit FakeDriver(EFI_HANDLE Image)
      : Binding{Supported, Start, Stop, 0x10, Image, nullptr} {}
};
static_assert(offsetof(FakeDriver, Binding) == 0);

TEST_F(NetDeviceTest, DefaultUnloadStopsAndRemovesOnlyTheImagesBindings) {
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE OtherImage = nullptr;
  ASSERT_EQ(Platform().LoadImage(nullptr, u"UnloadedDriver", &Image), EFI_SUCCESS);
  ASSERT_EQ(Platform().LoadImage(nullptr, u"OtherDriver", &OtherImage), EFI_SUCCESS);

  // The two drivers differ in the image recorded in their bindings, and that is how the unload
  // must tell them apart.
  FakeDriver Mine(Image);
  FakeDriver Theirs(OtherImage);
  EFI_HANDLE MineHandle = nullptr;
  // Installed directly and not through Install, because the unload is expected to remove all three
  // protocols. RemoveInstalled would otherwise fail on them at TearDown.
  ASSERT_EQ(BootServices()->InstallMultipleProtocolInterfaces(
                &MineHandle, &gEfiDriverBindingProtocolGuid, &Mine.Binding,
                &gEfiComponentNameProtocolGuid, &Mine.Name, &gEfiComponentName2ProtocolGuid,
                &Mine.Name, nullptr),
            EFI_SUCCESS);
  Mine.Binding.DriverBindingHandle = MineHandle;
  EFI_HANDLE TheirHandle = Install(nullptr, &gEfiDriverBindingProtocolGuid, &Theirs.Binding);
  Theirs.Binding.DriverBindingHandle = TheirHandle;

  EFI_HANDLE Controller = Install(nullptr, &TestProtocolGuid, &Marker);
  // The null-terminated list names the driver to try first, so that Mine is the one that opens the
  // controller BY_DRIVER.
  EFI_HANDLE Drivers[] = {MineHandle, nullptr};
  ASSERT_EQ(BootServices()->ConnectController(Controller, Drivers, nullptr, FALSE), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;

  ASSERT_EQ(NetDefaultUnload(Image), EFI_SUCCESS);
  EXPECT_EQ(Mine.Stops, 1) << "the controller was not disconnected";
  EXPECT_EQ(Theirs.Stops, 0);
  ASSERT_EQ(BootServices()->OpenProtocolInformation(Controller, &TestProtocolGuid, &Info, &Count),
            EFI_SUCCESS);
  // No open entries are left, so the driver let go of the controller as well as being told to
  // stop.
  EXPECT_EQ(Count, 0u);
  // OpenProtocolInformation allocates the entry buffer from pool, and the caller has to free it.
  FreePool(Info);
  EXPECT_FALSE(Carries(MineHandle, gEfiDriverBindingProtocolGuid));
  EXPECT_FALSE(Carries(MineHandle, gEfiComponentNameProtocolGuid));
  EXPECT_FALSE(Carries(MineHandle, gEfiComponentName2ProtocolGuid));
  EXPECT_TRUE(Carries(TheirHandle, gEfiDriverBindingProtocolGuid));
}

TEST_F(NetDeviceTest, RandomSeedMovesOn) {
  const UINT32 First = NetRandomSeed();
  const UINT32 Second = NetRandomSeed();
  EXPECT_NE(First, Second);
  AdvanceSeconds(3600);
  // A seed that merely counted up would return Second + 1 here. After the clock has moved on by an
  // hour, the value must differ from that.
  EXPECT_NE(NetRandomSeed(), Second + 1) << "the time of day does not enter the seed";
}

}  // namespace
