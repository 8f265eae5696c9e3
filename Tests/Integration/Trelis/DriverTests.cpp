// Driver entry, binding and service lifecycle of the IPv4 driver, through its entry point and
// published protocols on the host platform with the MNP and ARP drivers.
#include <cstring>
#include <string>

#include "Ip4ComponentName.h"
#include "Protocol/Dhcp4.h"
#include "Protocol/LoadedImage.h"
#include "TrelisFixture.h"

namespace TrelisTest {
namespace {

using DriverTest = TrelisFixture;

// Drives the IPv4 driver from loading to unloading and checks what it publishes, allocates and
// gives back on the way. The tests reach it through its driver binding and service binding, then
// look into its Ip4Service for the resulting state. Leaks show up by comparison: protocol handles,
// open events and allocation serials are noted before a step and compared after it. Derived
// fixtures vary the start, with another MTU or VLAN, without the ARP driver, or with the driver
// loaded but not connected, and the last ones make memory run out at every step of Start.
size_t HandlesWith(const EFI_GUID &Guid) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  // The lookup fails when no handle carries the protocol, which counts as 0 and leaves nothing to
  // free. After a success the buffer belongs to the caller.
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) return 0;
  FreePool(Handles);
  return Count;
}

// Pins down the state that connecting the NIC leaves: a service without children, address or
// routes, whose default interface is nevertheless already receiving.
TEST_F(DriverTest, ConnectPublishesOneServicePerController) {
  EXPECT_TRUE(HasProtocol(Nic->Handle(), gEfiIp4ServiceBindingProtocolGuid));
  EXPECT_TRUE(HasProtocol(Nic->Handle(), gEfiIp4Config2ProtocolGuid));

  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  ASSERT_NE(Driver, nullptr);
  EXPECT_EQ(Driver->Version, 0x0Au);
  EXPECT_EQ(Driver->ImageHandle, TrelisImage);
  EXPECT_EQ(Driver->DriverBindingHandle, TrelisImage);
  // The component-name protocols are a build option that is off.
  EXPECT_FALSE(HasProtocol(TrelisImage, gEfiComponentNameProtocolGuid));
  EXPECT_FALSE(HasProtocol(TrelisImage, gEfiComponentName2ProtocolGuid));
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(TrelisImage, &gEfiLoadedImageProtocolGuid,
                                reinterpret_cast<VOID **>(&Loaded)),
            EFI_SUCCESS);
  EXPECT_EQ(Loaded->Unload, Ip4DriverUnload);

  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  EXPECT_EQ(Ip4->Signature, IP4_SERVICE_SIGNATURE);
  EXPECT_EQ(Ip4->State, Ip4ServiceState::Unstarted);
  EXPECT_EQ(Ip4->ChildCount, 0u);
  EXPECT_EQ(Ip4->Controller, Nic->Handle());
  EXPECT_EQ(Ip4->Image, TrelisImage);
  EXPECT_TRUE(Ip4->MediaPresent);
  EXPECT_FALSE(Ip4->Reconfig);
  EXPECT_EQ(Ip4->ReconfigEvent, nullptr);
  ASSERT_NE(Ip4->DefaultInterface, nullptr);
  EXPECT_EQ(GetFirstNode(&Ip4->Interfaces), &Ip4->DefaultInterface->Link);
  EXPECT_FALSE(Ip4->DefaultInterface->Configured);
  EXPECT_NE(Ip4->DefaultInterface->PendingReceive, nullptr);
  EXPECT_EQ(FromEfiMac(Ip4->DefaultInterface->Mac), NicMac);
  EXPECT_EQ(Ip4->DefaultInterface->HwAddressSize, 6u);
  ASSERT_NE(Ip4->DefaultRouteTable, nullptr);
  EXPECT_EQ(Ip4->DefaultRouteTable->RouteCount, 0u);
  ASSERT_NE(Ip4->MacString, nullptr);
  EXPECT_EQ(std::u16string(Ip4->MacString), u"020000000001");
  EXPECT_EQ(Ip4->SnpMode.MaxPacketSize, 1500u);
  // The 1500 bytes the link carries less the 20-byte IPv4 header.
  EXPECT_EQ(Ip4->MaxPacketSize, 1480u);
  EXPECT_EQ(Ip4->OldMaxPacketSize, 1480u);

  const EFI_MANAGED_NETWORK_CONFIG_DATA &Mnp = Ip4->MnpConfigData;
  EXPECT_EQ(Mnp.ReceivedQueueTimeoutValue, 0u);
  EXPECT_EQ(Mnp.TransmitQueueTimeoutValue, 0u);
  // The EtherType of IPv4, so MNP passes up no ARP or other frames.
  EXPECT_EQ(Mnp.ProtocolTypeFilter, 0x0800);
  EXPECT_TRUE(Mnp.EnableUnicastReceive);
  EXPECT_TRUE(Mnp.EnableMulticastReceive);
  EXPECT_TRUE(Mnp.EnableBroadcastReceive);
  EXPECT_FALSE(Mnp.EnablePromiscuousReceive);
  EXPECT_TRUE(Mnp.FlushQueuesOnReset);
  EXPECT_FALSE(Mnp.EnableReceiveTimestamps);
  EXPECT_FALSE(Mnp.DisableBackgroundPolling);

  // The MNP child is the driver's, opened by driver on behalf of the NIC.
  EXPECT_EQ(NetGetNicHandle(Ip4->MnpChildHandle, &gEfiManagedNetworkProtocolGuid),
            Nic->Handle());
  IgmpGroup *AllSystems = IgmpFindGroup(&Ip4->IgmpState, 0xE0000001);
  ASSERT_NE(AllSystems, nullptr);
  EXPECT_EQ(AllSystems->RefCnt, 1);
  EXPECT_EQ(AllSystems->DelayTime, 0);
  EXPECT_EQ(FromEfiMac(AllSystems->Mac), Host::MacAddress::Parse("01:00:5e:00:00:01"));
}

TEST_F(DriverTest, ReceiveLoopTakesEveryFrameAndStaysPosted) {
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  // Unicast to the NIC, broadcast, and the all-systems group the service joined.
  const Host::MacAddress Destinations[] = {NicMac, Host::MacAddress::Broadcast(),
                                           Host::MacAddress::Parse("01:00:5e:00:00:01")};
  // The IP packet is the same each time and only the Ethernet destination changes, so the loop
  // exercises the three receive filters given to MNP.
  for (const Host::MacAddress &To : Destinations) {
    Host::Ipv4Packet Ip;
    Ip.Protocol = ExperimentalProtocol;
    Ip.Source = PeerIp;
    Ip.Destination = StationIp;
    Ip.Payload = {1, 2, 3, 4};
    Remote->Send(Host::BuildIpv4Frame(To, PeerMac, Ip));
  }
  Advance(100);
  // A receive token takes one frame, so a count of 3 shows that the receive was posted again after
  // each of them.
  EXPECT_EQ(Ip4->InputStatistics.FramesReceived, 3u);
  // No interface has an address yet, so none of them is for this host.
  EXPECT_EQ(Ip4->InputStatistics.DroppedNotForHost, 3u);
  EXPECT_NE(Ip4->DefaultInterface->PendingReceive, nullptr);
}

TEST_F(DriverTest, SecondStartChangesNothing) {
  Ip4Service *Before = Service();
  ASSERT_NE(Before, nullptr);
  // Allocations from this serial on belong to the second Start.
  uint64_t Serial = Platform().NextAllocationSerial();
  size_t Events = Platform().OpenEventCount();
  size_t MnpChildren = HandlesWith(gEfiManagedNetworkProtocolGuid);

  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  EXPECT_EQ(Driver->Start(Driver, Nic->Handle(), nullptr), EFI_ALREADY_STARTED);
  EXPECT_EQ(Service(), Before);
  EXPECT_TRUE(AllocationsSince(Serial).empty());
  EXPECT_EQ(Platform().OpenEventCount(), Events);
  EXPECT_EQ(HandlesWith(gEfiManagedNetworkProtocolGuid), MnpChildren);
}

TEST_F(DriverTest, StopDestroysOnlyTheNamedChildren) {
  EFI_HANDLE Children[3];
  for (EFI_HANDLE &Child : Children) {
    Child = CreateChild();
    ASSERT_NE(Child, nullptr);
    EXPECT_TRUE(HasProtocol(Child, gEfiIp4ProtocolGuid));
  }
  Ip4Service *Ip4 = Service();
  ASSERT_EQ(Ip4->ChildCount, 3u);

  // The platform names one child of the MNP child handle.
  EXPECT_EQ(gBS->DisconnectController(Ip4->MnpChildHandle, TrelisImage, Children[1]),
            EFI_SUCCESS);
  EXPECT_FALSE(HasProtocol(Children[1], gEfiIp4ProtocolGuid));
  EXPECT_TRUE(HasProtocol(Children[0], gEfiIp4ProtocolGuid));
  EXPECT_TRUE(HasProtocol(Children[2], gEfiIp4ProtocolGuid));
  EXPECT_EQ(Ip4->ChildCount, 2u);

  // Without names, while children remain, Stop leaves everything as it is.
  EXPECT_EQ(StopService(), EFI_SUCCESS);
  EXPECT_EQ(Service(), Ip4);
  EXPECT_EQ(Ip4->ChildCount, 2u);

  // Removing the last children does not remove the service. That takes one more Stop that names no
  // children and finds none left.
  EXPECT_EQ(StopService({Children[0], Children[2]}), EFI_SUCCESS);
  EXPECT_EQ(Ip4->ChildCount, 0u);
  EXPECT_TRUE(IsListEmpty(&Ip4->Children));
  EXPECT_EQ(Service(), Ip4);

  // Copied first, because the next Stop ends the service that holds this handle.
  EFI_HANDLE MnpChild = Ip4->MnpChildHandle;
  EXPECT_EQ(StopService(), EFI_SUCCESS);
  EXPECT_EQ(Service(), nullptr);
  EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiIp4Config2ProtocolGuid));
  EXPECT_FALSE(HasProtocol(MnpChild, gEfiManagedNetworkProtocolGuid));
}

// The image handle leads to no NIC, and Stop answers success without doing anything. A handle that
// does lead to a NIC without a service gives EFI_DEVICE_ERROR instead, as UnconnectedTest shows.
TEST_F(DriverTest, StopIgnoresHandlesThatAreNotOurs) {
  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  EXPECT_EQ(Driver->Stop(Driver, TrelisImage, 0, nullptr), EFI_SUCCESS);
  EXPECT_NE(Service(), nullptr);
}

// A driver that holds an IPv4 child open by driver and, when the platform stops it because
// the child is being removed, asks for the child's destruction a second time.
struct ConsumerDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: found from the binding pointer
  EFI_SERVICE_BINDING_PROTOCOL *Ip4Sb = nullptr;
  EFI_HANDLE Child = nullptr;
  // Starts with a status the test does not expect, so a Stop that never ran cannot pass for a
  // successful inner call.
  EFI_STATUS InnerDestroy = EFI_NOT_READY;
  int Stops = 0;
};

// Declines every controller, so the platform never starts this driver by itself. The test opens
// the child in the driver's name instead.
EFI_STATUS EFIAPI ConsumerSupported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                    EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConsumerStart(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}

// Runs in the middle of the outer DestroyChild: uninstalling the IPv4 protocol makes the platform
// stop the drivers that hold it open. The nested DestroyChild therefore meets a child whose
// destruction is already under way.
EFI_STATUS EFIAPI ConsumerStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                               EFI_HANDLE *) {
  auto *Consumer = reinterpret_cast<ConsumerDriver *>(This);
  Consumer->Stops++;
  Consumer->InnerDestroy = Consumer->Ip4Sb->DestroyChild(Consumer->Ip4Sb, Consumer->Child);
  // Gives up the open made by driver. While it stands, the platform refuses to uninstall the
  // protocol and the outer DestroyChild could not finish.
  return gBS->CloseProtocol(Controller, &gEfiIp4ProtocolGuid, This->DriverBindingHandle,
                            Controller);
}

TEST_F(DriverTest, DestroyChildStatuses) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4ServiceBinding();
  ASSERT_NE(Sb, nullptr);
  EFI_HANDLE Child = nullptr;
  EXPECT_EQ(Sb->CreateChild(nullptr, &Child), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sb->CreateChild(Sb, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sb->DestroyChild(nullptr, Nic->Handle()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Sb->DestroyChild(Sb, nullptr), EFI_INVALID_PARAMETER);
  // A valid handle, but one without the IPv4 protocol, so it is told apart from the null arguments
  // above.
  EXPECT_EQ(Sb->DestroyChild(Sb, Nic->Handle()), EFI_UNSUPPORTED);

  Child = CreateChild();
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  // The first call took the protocol off the handle, so the second gets the answer for a handle
  // that is no child. The count of 0 below shows that it was not lowered twice.
  EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_UNSUPPORTED);
  EXPECT_EQ(Service()->ChildCount, 0u);
}

TEST_F(DriverTest, DestroyChildOfAnotherServiceIsRefused) {
  Host::NicOptions Second;
  Second.Mac = Host::MacAddress::Parse("02:00:00:00:00:11");
  auto OtherNic = std::make_unique<Host::VirtualNic>(*Lan, Second);
  ASSERT_EQ(OtherNic->Connect(), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *OtherSb = Ip4ServiceBinding(OtherNic->Handle());
  ASSERT_NE(OtherSb, nullptr);
  // Each NIC has a service of its own, which is what makes the child below foreign to the first
  // one.
  EXPECT_NE(Service(OtherNic->Handle()), Service());

  EFI_HANDLE Child = nullptr;
  ASSERT_EQ(OtherSb->CreateChild(OtherSb, &Child), EFI_SUCCESS);
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4ServiceBinding();
  // The handle does carry an IPv4 child, only not one of this service. That gives
  // EFI_INVALID_PARAMETER, where a handle that is no child gives EFI_UNSUPPORTED, and the child
  // must stay intact for its owner to destroy.
  EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(HasProtocol(Child, gEfiIp4ProtocolGuid));
  EXPECT_EQ(OtherSb->DestroyChild(OtherSb, Child), EFI_SUCCESS);
  OtherNic.reset();
}

TEST_F(DriverTest, DestroyChildReenteredDuringItsUninstallSucceeds) {
  EFI_HANDLE Agent = nullptr;
  // An image of its own, so that the open below is recorded for an agent other than the IPv4
  // driver.
  ASSERT_EQ(Platform().LoadImage(nullptr, u"Consumer", &Agent), EFI_SUCCESS);
  // The inner braces fill the binding in order: Supported, Start, Stop, version 1, then the image
  // handle and the binding handle, both Agent.
  ConsumerDriver Consumer{{ConsumerSupported, ConsumerStart, ConsumerStop, 1, Agent, Agent}};
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Agent, &gEfiDriverBindingProtocolGuid,
                                                   static_cast<VOID *>(&Consumer.Binding),
                                                   static_cast<VOID *>(nullptr)),
            EFI_SUCCESS);
  Consumer.Ip4Sb = Ip4ServiceBinding();
  Consumer.Child = CreateChild();
  ASSERT_NE(Consumer.Child, nullptr);
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  // The open has to be by driver, since it is for such opens that the platform calls the agent's
  // Stop when the protocol is uninstalled.
  ASSERT_EQ(gBS->OpenProtocol(Consumer.Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4),
                              Agent, Consumer.Child, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);

  // The outer call and the one nested in ConsumerStop both report success, yet the child is taken
  // off the count only once.
  EXPECT_EQ(Consumer.Ip4Sb->DestroyChild(Consumer.Ip4Sb, Consumer.Child), EFI_SUCCESS);
  EXPECT_EQ(Consumer.Stops, 1);
  EXPECT_EQ(Consumer.InnerDestroy, EFI_SUCCESS);
  EXPECT_EQ(Service()->ChildCount, 0u);

  // Consumer lives on the stack, so its binding has to leave the handle database before the test
  // returns.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(Agent, &gEfiDriverBindingProtocolGuid,
                                                     static_cast<VOID *>(&Consumer.Binding),
                                                     static_cast<VOID *>(nullptr)),
            EFI_SUCCESS);
  EXPECT_EQ(Platform().UnloadImage(Agent), EFI_SUCCESS);
}

TEST_F(DriverTest, CreateChildLeavesNothingBehindWhenMemoryRunsOut) {
  Ip4Service *Ip4 = Service();
  size_t Ip4Children = HandlesWith(gEfiIp4ProtocolGuid);
  int Failures = 0;
  EFI_HANDLE Child = nullptr;
  // Round N lets the Nth allocation fail. If CreateChild made three allocations that it cannot do
  // without, rounds 1 to 3 would fail and round 4 would succeed and end the loop with Failures at
  // 3. The limit of 50 only keeps a CreateChild that never succeeds from looping forever.
  for (uint64_t N = 1; N <= 50; ++N) {
    uint64_t Serial = Platform().NextAllocationSerial();
    uint64_t Injected = Platform().InjectedFailureCount();
    Platform().FailAllocation(N);
    EFI_STATUS Status = Ip4->ServiceBinding.CreateChild(&Ip4->ServiceBinding, &Child);
    // Cleared before the checks, because they allocate too: HandlesWith gets a handle buffer and
    // would run into a fault still pending.
    Platform().ClearAllocationFaults();
    if (!EFI_ERROR(Status)) break;
    ++Failures;
    // Ties the error to the injected fault; a CreateChild that failed for another reason would
    // leave the counter where it was.
    EXPECT_GT(Platform().InjectedFailureCount(), Injected) << "allocation " << N;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << N;
    EXPECT_EQ(Child, nullptr) << "allocation " << N;
    EXPECT_EQ(HandlesWith(gEfiIp4ProtocolGuid), Ip4Children) << "allocation " << N;
    EXPECT_EQ(Ip4->ChildCount, 0u) << "allocation " << N;
    EXPECT_TRUE(AllocationsSince(Serial).empty()) << "allocation " << N;
  }
  EXPECT_GE(Failures, 1);
  // Also catches a loop that used up its 50 rounds without one success.
  ASSERT_NE(Child, nullptr);
  EXPECT_EQ(Ip4->ChildCount, 1u);
}

TEST_F(DriverTest, UnloadStopsEveryServiceAndItsChildren) {
  EFI_HANDLE First = CreateChild();
  EFI_HANDLE Second = CreateChild();
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  // No service is stopped beforehand, so the unload itself has to destroy both children and then
  // the service.
  EXPECT_EQ(Platform().UnloadImage(TrelisImage), EFI_SUCCESS);
  // The handle ended with the image, so the fixture must not go on using it.
  TrelisImage = nullptr;
  EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiIp4ServiceBindingProtocolGuid));
  EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiIp4Config2ProtocolGuid));
  EXPECT_FALSE(HasProtocol(First, gEfiIp4ProtocolGuid));
  EXPECT_FALSE(HasProtocol(Second, gEfiIp4ProtocolGuid));
  EXPECT_EQ(HandlesWith(gEfiIp4ProtocolGuid), 0u);
}

TEST_F(DriverTest, PromiscuousReceiveFollowsTheInstances) {
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  Ip4Interface *Interface = Ip4->DefaultInterface;
  // An instance on the default interface that accepts promiscuous traffic, linked as instance
  // configuration links it.
  Ip4Instance Instance{};
  Instance.ConfigData.AcceptPromiscuous = TRUE;
  InsertTailList(&Interface->IpInstances, &Instance.AddrLink);
  // Reads the setting in force from MNP itself, as MnpConfigData is only the service's own record
  // of it.
  auto MnpPromiscuous = [&] {
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    EXPECT_EQ(Ip4->Mnp->GetModeData(Ip4->Mnp, &Config, nullptr), EFI_SUCCESS);
    return Config.EnablePromiscuousReceive != FALSE;
  };

  EXPECT_EQ(Ip4ServiceApplyMnpConfig(Ip4, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Interface->PromiscuousWanted);
  EXPECT_TRUE(Ip4->MnpConfigData.EnablePromiscuousReceive);
  EXPECT_TRUE(MnpPromiscuous());

  // A configuration MNP refuses leaves the previous choice in place.
  RemoveEntryList(&Instance.AddrLink);
  // Below 0x0600 a value is a frame length and not an EtherType, so MNP turns the configuration
  // down with EFI_INVALID_PARAMETER.
  Ip4->MnpConfigData.ProtocolTypeFilter = 0x0001;
  EXPECT_EQ(Ip4ServiceApplyMnpConfig(Ip4, FALSE), EFI_INVALID_PARAMETER);
  // The interface's wish is worked out from its instances before MNP is asked, so it is already
  // FALSE here while the service's record still says TRUE. The next accepted configuration brings
  // the two together again.
  EXPECT_FALSE(Interface->PromiscuousWanted);
  EXPECT_TRUE(Ip4->MnpConfigData.EnablePromiscuousReceive);
  Ip4->MnpConfigData.ProtocolTypeFilter = 0x0800;

  EXPECT_EQ(Ip4ServiceApplyMnpConfig(Ip4, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(Ip4->MnpConfigData.EnablePromiscuousReceive);
  EXPECT_FALSE(MnpPromiscuous());
}

TEST_F(DriverTest, ReloadStartsAfreshAndHearsOfIpsecOnce) {
  ASSERT_EQ(Platform().UnloadImage(TrelisImage), EFI_SUCCESS);
  TrelisImage = nullptr;
  EXPECT_EQ(Service(), nullptr);

  // Cleared by hand, so that TRUE below can only come from the load that follows.
  IpSec2Present = FALSE;
  size_t Events = Platform().OpenEventCount();
  ASSERT_EQ(LoadTrelis(), EFI_SUCCESS);
  // The IPsec2 notification ran once right after registering and closed its event.
  EXPECT_TRUE(IpSec2Present);
  EXPECT_EQ(Platform().OpenEventCount(), Events);
  EXPECT_EQ(Binding()->DriverBindingHandle, TrelisImage);

  // Loading runs only the driver's entry point; the service appears when the NIC is connected.
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  ASSERT_NE(Service(), nullptr);
  EXPECT_EQ(Service()->Image, TrelisImage);
}

TEST_F(DriverTest, StartSeedsTheIdentification) {
  // The fixture has already started a service, and a Start on top of it would be refused before it
  // set anything.
  ASSERT_EQ(StopService(), EFI_SUCCESS);
  // Reset so that the value compared below comes from the Start that follows.
  IpIdentification = 0;
  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  ASSERT_EQ(Driver->Start(Driver, Nic->Handle(), nullptr), EFI_SUCCESS);
  // No time has passed and the monotonic count moved by one since Start took its seed.
  UINT32 Seed = NetRandomSeed() - 1;
  EXPECT_EQ(IpIdentification, Ip4IdentificationFromSeed(Seed));
}

// ---- Media watching -----------------------------------------------------------------------------

struct MediaCase {
  const char *Name;
  bool WithReconfigEvent;
  // One entry per tick of 1000 ms; the media state is set on the NIC before the time passes.
  std::vector<bool> MediaPerTick;
  Ip4ServiceState ExpectedState;
  // Also stands for the wait for a DHCP4 service, which a restarted acquisition leaves behind.
  bool ExpectedReconfig;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of its raw
// bytes.
void PrintTo(const MediaCase &Case, std::ostream *Out) { *Out << Case.Name; }

class MediaTest : public TrelisFixture, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaTest, ReturningMediaRestartsConfigurationWithinTheTick) {
  const MediaCase &Case = GetParam();
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  // As instance configuration does when an instance takes the default address.
  Ip4->State = Ip4ServiceState::Configured;
  if (Case.WithReconfigEvent) {
    // The driver's own notification function is used, so a signalled event runs the real
    // reconfiguration. Cases without the event show that returning media then changes neither the
    // state nor the flag.
    ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4ServiceReconfigNotify, Ip4,
                               &Ip4->ReconfigEvent),
              EFI_SUCCESS);
  }
  // What counts is the change from absent to present. With {true, false, true} it comes in the
  // third tick, which sets Reconfig and takes the service back to Unstarted. With {false, false}
  // it never comes, and the service stays Configured although the media is gone.
  for (bool Present : Case.MediaPerTick) {
    Nic->SetMediaPresent(Present);
    Advance(1000);
    EXPECT_EQ(Ip4->MediaPresent, Present ? TRUE : FALSE) << Case.Name;
  }
  EXPECT_EQ(Ip4->State, Case.ExpectedState) << Case.Name;
  EXPECT_EQ(Ip4->Reconfig, Case.ExpectedReconfig ? TRUE : FALSE) << Case.Name;
  // The deferred reconfiguration ran inside the tick: with no DHCP4 service on this
  // controller, the restarted acquisition left its wait for one behind.
  EXPECT_EQ(Ip4->Config2.Dhcp4SbNotifyEvent != nullptr, Case.ExpectedReconfig) << Case.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Trelis, MediaTest,
    ::testing::Values(
        MediaCase{"present at every tick", true, {true, true, true},
                  Ip4ServiceState::Configured, false},
        MediaCase{"absent, then back", true, {true, false, true}, Ip4ServiceState::Unstarted,
                  true},
        MediaCase{"absent and still absent", true, {false, false}, Ip4ServiceState::Configured,
                  false},
        MediaCase{"back without a reconfiguration event", false, {false, true},
                  Ip4ServiceState::Configured, false}),
    [](const ::testing::TestParamInfo<MediaCase> &Info) { return std::to_string(Info.index); });

// ---- Link size and MAC text ---------------------------------------------------------------------

struct LinkCase {
  uint32_t Mtu;
  uint16_t VlanId;
  // The MTU less 20 bytes for the IPv4 header, and less 4 more for the tag when the VLAN ID is not
  // 0.
  uint32_t ExpectedMaxPacketSize;
  // The MAC address in hex digits, followed for a VLAN by a backslash and the ID as four hex
  // digits.
  std::u16string ExpectedMacString;
};

void PrintTo(const LinkCase &Case, std::ostream *Out) {
  *Out << "MTU " << Case.Mtu << ", VLAN " << Case.VlanId;
}

class LinkSizeTest : public TrelisFixture, public ::testing::WithParamInterface<LinkCase> {
 protected:
  // Starts from the base options, so that the NIC keeps the MAC address that the expected texts
  // are written for.
  Host::NicOptions NicSetup() const override {
    Host::NicOptions Options = TrelisFixture::NicSetup();
    Options.Mtu = GetParam().Mtu;
    Options.VlanId = GetParam().VlanId;
    return Options;
  }
};

TEST_P(LinkSizeTest, MaxPacketSizeLeavesRoomForHeaderAndVlanTag) {
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  EXPECT_EQ(Ip4->MaxPacketSize, GetParam().ExpectedMaxPacketSize);
  EXPECT_EQ(Ip4->OldMaxPacketSize, GetParam().ExpectedMaxPacketSize);
  EXPECT_EQ(std::u16string(Ip4->MacString), GetParam().ExpectedMacString);
}

// Worked through: 1500 - 20 = 1480 untagged, 1500 - 20 - 4 = 1476 and 9000 - 20 - 4 = 8976 tagged.
// VLAN 100 is written 0064 and 4094 is written 0FFE.
INSTANTIATE_TEST_SUITE_P(Trelis, LinkSizeTest,
                         ::testing::Values(LinkCase{1500, 0, 1480, u"020000000001"},
                                           LinkCase{1500, 100, 1476, u"020000000001\\0064"},
                                           LinkCase{9000, 4094, 8976, u"020000000001\\0FFE"},
                                           LinkCase{576, 0, 556, u"020000000001"}));

// ---- Stop for the ARP and DHCP4 children -----------------------------------------------------------

TEST_F(DriverTest, ArpDriverLeavingRebuildsTheDefaultInterface) {
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  // Giving the interface an address also gives it an ARP child, and that child is what ties it to
  // the ARP driver.
  ASSERT_EQ(Ip4InterfaceSetAddress(Ip4->DefaultInterface, StationIp.Value(), SubnetMask24),
            EFI_SUCCESS);
  ASSERT_NE(Ip4->DefaultInterface->ArpHandle, nullptr);
  // The route and the state set here must both be gone afterwards; otherwise the checks for an
  // empty table and an unstarted service would prove nothing.
  ASSERT_EQ(RouteAdd(Ip4->DefaultRouteTable, StationIp.Value(), SubnetMask24, 0), EFI_SUCCESS);
  Ip4->State = Ip4ServiceState::Configured;

  // Unloading the ARP driver stops it on the NIC, which destroys its children.
  EXPECT_EQ(Platform().UnloadImage(ArpImage), EFI_SUCCESS);
  ArpImage = nullptr;
  EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiArpServiceBindingProtocolGuid));

  // The service object itself survives. Its default interface and route table are replaced, so
  // they are read from it again below and no pointer from before the unload is used.
  ASSERT_EQ(Service(), Ip4);
  Ip4Interface *Rebuilt = Ip4->DefaultInterface;
  ASSERT_NE(Rebuilt, nullptr);
  EXPECT_EQ(Rebuilt->Address, 0u);
  EXPECT_FALSE(Rebuilt->Configured);
  EXPECT_EQ(Rebuilt->ArpHandle, nullptr);
  EXPECT_NE(Rebuilt->PendingReceive, nullptr);
  EXPECT_EQ(GetFirstNode(&Ip4->Interfaces), &Rebuilt->Link);
  // The node after the first is the list head, so the rebuilt interface is the only one and the
  // old one is no longer linked.
  EXPECT_EQ(GetNextNode(&Ip4->Interfaces, &Rebuilt->Link), &Ip4->Interfaces);
  ASSERT_NE(Ip4->DefaultRouteTable, nullptr);
  EXPECT_EQ(Ip4->DefaultRouteTable->RouteCount, 0u);
  EXPECT_EQ(Ip4->State, Ip4ServiceState::Unstarted);

  // The new default interface receives.
  Host::Ipv4Packet Ip;
  Ip.Protocol = ExperimentalProtocol;
  Ip.Source = PeerIp;
  Ip.Destination = StationIp;
  Remote->Send(Host::BuildIpv4Frame(NicMac, PeerMac, Ip));
  Advance(100);
  EXPECT_EQ(Ip4->InputStatistics.FramesReceived, 1u);
}

// A DHCP4 service binding with children that only count what is asked of them.
struct FakeDhcp4Child {
  EFI_DHCP4_PROTOCOL Protocol;  // first: found from the protocol pointer
  int Stops = 0;
  int Resets = 0;
};

// The one Child is part of the service, so only one child can exist at a time. Its counters can
// still be read after the child is destroyed, because the test owns the whole object.
struct FakeDhcp4Service {
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first: found from the binding pointer
  FakeDhcp4Child Child;
  int Destroyed = 0;
};

EFI_STATUS EFIAPI FakeDhcp4Stop(EFI_DHCP4_PROTOCOL *This) {
  reinterpret_cast<FakeDhcp4Child *>(This)->Stops++;
  return EFI_SUCCESS;
}

// Null data is how a DHCP4 instance is reset, and only those calls are counted.
EFI_STATUS EFIAPI FakeDhcp4Configure(EFI_DHCP4_PROTOCOL *This, const EFI_DHCP4_CONFIG_DATA *Data) {
  if (Data == nullptr) reinterpret_cast<FakeDhcp4Child *>(This)->Resets++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeDhcp4CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Child) {
  auto *Fake = reinterpret_cast<FakeDhcp4Service *>(This);
  return gBS->InstallMultipleProtocolInterfaces(Child, &gEfiDhcp4ProtocolGuid,
                                                static_cast<VOID *>(&Fake->Child.Protocol),
                                                static_cast<VOID *>(nullptr));
}

// Counts the call before it uninstalls, so a refused uninstall is counted too. The platform
// refuses it while the protocol is still open by driver, so the caller has to have closed its open
// first.
EFI_STATUS EFIAPI FakeDhcp4DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Child) {
  auto *Fake = reinterpret_cast<FakeDhcp4Service *>(This);
  Fake->Destroyed++;
  return gBS->UninstallMultipleProtocolInterfaces(Child, &gEfiDhcp4ProtocolGuid,
                                                  static_cast<VOID *>(&Fake->Child.Protocol),
                                                  static_cast<VOID *>(nullptr));
}

// An event of type EVT_NOTIFY_SIGNAL cannot be created without a notification function. This one
// has nothing to do, as the test only looks at whether the event gets closed.
VOID EFIAPI IgnoreEvent(EFI_EVENT, VOID *) {}

TEST_F(DriverTest, DhcpChildLeavingIsDestroyedByTheConfiguration) {
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  FakeDhcp4Service Fake{};
  Fake.Binding = {FakeDhcp4CreateChild, FakeDhcp4DestroyChild};
  // The other functions of the protocol stay null, so this fake serves only as long as the driver
  // calls nothing but Stop and Configure on it.
  Fake.Child.Protocol.Stop = FakeDhcp4Stop;
  Fake.Child.Protocol.Configure = FakeDhcp4Configure;
  // A copy, because installing takes the address of a handle variable.
  EFI_HANDLE NicHandle = Nic->Handle();
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&NicHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                   static_cast<VOID *>(&Fake.Binding),
                                                   static_cast<VOID *>(nullptr)),
            EFI_SUCCESS);
  // Counted before the completion event is made, so the same number at the end means that the
  // event was closed.
  size_t Events = Platform().OpenEventCount();

  // The DHCP4 child as address acquisition holds it: made through the service binding, opened
  // by driver for the NIC, with a completion event.
  Config2Instance &Config = Ip4->Config2;
  ASSERT_EQ(NetCreateServiceChild(NicHandle, TrelisImage, &gEfiDhcp4ServiceBindingProtocolGuid,
                                  &Config.Dhcp4Handle),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->OpenProtocol(Config.Dhcp4Handle, &gEfiDhcp4ProtocolGuid,
                              reinterpret_cast<VOID **>(&Config.Dhcp4), TrelisImage, NicHandle,
                              EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreEvent, nullptr,
                             &Config.Dhcp4Event),
            EFI_SUCCESS);
  // Kept aside, since the clean-up sets Config.Dhcp4Handle to null and the handle is still needed
  // to see that its protocol is gone.
  EFI_HANDLE Dhcp4Child = Config.Dhcp4Handle;

  // The DHCP4 child is the controller here, so the driver has to see from the handle that only its
  // address acquisition is affected. It stops, resets and destroys the child once each, and the
  // service on the NIC stays.
  EXPECT_EQ(gBS->DisconnectController(Dhcp4Child, TrelisImage, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Fake.Child.Stops, 1);
  EXPECT_EQ(Fake.Child.Resets, 1);
  EXPECT_EQ(Fake.Destroyed, 1);
  EXPECT_FALSE(HasProtocol(Dhcp4Child, gEfiDhcp4ProtocolGuid));
  EXPECT_EQ(Config.Dhcp4Handle, nullptr);
  EXPECT_EQ(Config.Dhcp4, nullptr);
  EXPECT_EQ(Config.Dhcp4Event, nullptr);
  EXPECT_EQ(Platform().OpenEventCount(), Events);
  EXPECT_EQ(Service(), Ip4);

  // Fake is a local variable, so the NIC must not keep a pointer to its binding after the test.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(NicHandle,
                                                     &gEfiDhcp4ServiceBindingProtocolGuid,
                                                     static_cast<VOID *>(&Fake.Binding),
                                                     static_cast<VOID *>(nullptr)),
            EFI_SUCCESS);
}

// ---- Without the ARP driver, and before the driver is connected ---------------------------------------

class NoArpTest : public TrelisFixture {
 protected:
  bool LoadArpInSetUp() const override { return false; }
};

TEST_F(NoArpTest, SupportedNeedsBothServiceBindings) {
  EXPECT_TRUE(HasProtocol(Nic->Handle(), gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiIp4ServiceBindingProtocolGuid));

  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  // An open of this kind only asks whether the protocol is there and leaves nothing to close. Its
  // status is the one Supported is expected to pass on.
  EFI_STATUS ArpTest = gBS->OpenProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid,
                                         nullptr, TrelisImage, Nic->Handle(),
                                         EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  EXPECT_EQ(ArpTest, EFI_UNSUPPORTED);
  EXPECT_EQ(Driver->Supported(Driver, Nic->Handle(), nullptr), ArpTest);
  EXPECT_EQ(Driver->Supported(Driver, TrelisImage, nullptr), EFI_UNSUPPORTED);

  ASSERT_EQ(Platform().LoadAndStart(ArpDriverEntry, u"ArpDriver", &ArpImage), EFI_SUCCESS);
  // Connecting again lets the ARP driver bind first, and with its service binding in place the
  // IPv4 driver can follow.
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  // A running service does not change this answer. A second service is turned down by Start, as
  // SecondStartChangesNothing shows.
  EXPECT_EQ(Driver->Supported(Driver, Nic->Handle(), nullptr), EFI_SUCCESS);
  EXPECT_NE(Service(), nullptr);
}

// Leaves the NIC with MNP and ARP running and the IPv4 driver loaded but not started, so that the
// tests can call Start and Stop themselves.
class UnconnectedTest : public TrelisFixture {
 protected:
  bool LoadTrelisInSetUp() const override { return false; }
  void SetUp() override {
    TrelisFixture::SetUp();
    if (HasFatalFailure()) return;
    // Loaded only after the base set-up has connected the NIC, which is why no service exists yet.
    ASSERT_EQ(LoadTrelis(), EFI_SUCCESS);
    ASSERT_EQ(Service(), nullptr);
  }
};

TEST_F(UnconnectedTest, StopWithoutServiceOnTheNicIsADeviceError) {
  // ARP's MNP child leads to the NIC, which carries no IPv4 service.
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gEfiManagedNetworkProtocolGuid, nullptr, &Count,
                                    &Handles),
            EFI_SUCCESS);
  // With no IPv4 service the ARP driver's MNP child is the only one, so the first handle must be
  // it.
  ASSERT_EQ(Count, 1u);
  EFI_HANDLE ArpMnpChild = Handles[0];
  FreePool(Handles);
  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  EXPECT_EQ(Driver->Stop(Driver, ArpMnpChild, 0, nullptr), EFI_DEVICE_ERROR);
}

struct FaultMode {
  const char *Name;
  // When false, only the Nth allocation fails and the clean-up may allocate again. When true, all
  // later ones fail as well, so the rollback has to manage without new memory.
  bool EveryLaterAllocation;
};

void PrintTo(const FaultMode &Mode, std::ostream *Out) { *Out << Mode.Name; }

class StartFaultTest : public UnconnectedTest, public ::testing::WithParamInterface<FaultMode> {};

TEST_P(StartFaultTest, EveryFailingStepOfStartIsRolledBack) {
  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  size_t Events = Platform().OpenEventCount();
  size_t MnpChildren = HandlesWith(gEfiManagedNetworkProtocolGuid);
  size_t ArpChildren = HandlesWith(gEfiArpProtocolGuid);
  int Failures = 0;
  bool Started = false;
  // Moves the fault one allocation further each round, until Start succeeds without reaching it.
  // By then each allocation of Start has been the failing one once. The limit of 300 bounds a
  // Start that never gets there.
  for (uint64_t N = 1; N <= 300 && !Started; ++N) {
    uint64_t Serial = Platform().NextAllocationSerial();
    uint64_t Injected = Platform().InjectedFailureCount();
    if (GetParam().EveryLaterAllocation) {
      Platform().FailAllocationsFrom(N);
    } else {
      Platform().FailAllocation(N);
    }
    EFI_STATUS Status = Driver->Start(Driver, Nic->Handle(), nullptr);
    // Cleared at once, because StopService and the counting below need working allocations.
    Platform().ClearAllocationFaults();
    bool Hit = Platform().InjectedFailureCount() > Injected;
    if (!EFI_ERROR(Status)) {
      // Success without a hit means N lies beyond the last allocation, and this service is kept
      // for the checks after the loop. Success in spite of a hit means Start can do without that
      // allocation; the service is then stopped, so that the next round does not end in
      // EFI_ALREADY_STARTED.
      if (!Hit) {
        Started = true;
      } else {
        ASSERT_EQ(StopService(), EFI_SUCCESS) << "allocation " << N;
      }
      continue;
    }
    ++Failures;
    // An error without a hit would have a cause other than the injected fault.
    EXPECT_TRUE(Hit) << "allocation " << N << ": " << Status;
    EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiIp4ServiceBindingProtocolGuid)) << N;
    EXPECT_FALSE(HasProtocol(Nic->Handle(), gEfiIp4Config2ProtocolGuid)) << N;
    EXPECT_EQ(HandlesWith(gEfiManagedNetworkProtocolGuid), MnpChildren) << "allocation " << N;
    EXPECT_EQ(HandlesWith(gEfiArpProtocolGuid), ArpChildren) << "allocation " << N;
    EXPECT_EQ(Platform().OpenEventCount(), Events) << "allocation " << N;
    // Whatever is still allocated since the round began was left by the failed Start, and each
    // piece is reported with its size and serial.
    for (const auto &Leak : AllocationsSince(Serial)) {
      ADD_FAILURE() << "allocation " << N << " left " << Leak.Size << " bytes at serial "
                    << Leak.Serial;
    }
  }
  // A lower bound, so that faults which no longer reach Start do not let the loop pass with
  // nothing tested.
  EXPECT_GE(Failures, 8);
  ASSERT_TRUE(Started);
  EXPECT_NE(Service(), nullptr);
  EXPECT_NE(Service()->DefaultInterface->PendingReceive, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Trelis, StartFaultTest,
                         ::testing::Values(FaultMode{"one allocation", false},
                                           FaultMode{"every later allocation", true}),
                         [](const ::testing::TestParamInfo<FaultMode> &Info) {
                           // Test names allow no spaces, so the names of the modes cannot serve
                           // here.
                           return std::string(Info.param.EveryLaterAllocation ? "FromNth"
                                                                              : "Nth");
                         });

}  // namespace
}  // namespace TrelisTest
