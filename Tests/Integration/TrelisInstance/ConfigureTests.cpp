// Instance configuration through EFI_IP4_PROTOCOL: station addresses, the default address,
// shared interfaces, mode data, groups and routes.
#include "InstanceFixture.h"
#include "Protocol/Dhcp4.h"

namespace TrelisTest {
namespace {

using ConfigureTest = InstanceTest;

// Parses dotted text and turns the host-order value into the protocol's address type, so the tests
// can keep addresses readable and still hand the driver what it takes.
EFI_IPv4_ADDRESS Efi(const char *Text) {
  return Ip4AddressFromHost(Host::Ipv4Address::Parse(Text).Value());
}

struct StationCase {
  const char *Name;
  const char *Address;
  const char *Mask;
  bool Valid;
};

TEST(StationAddressValid, FollowsClassAndMaskRules) {
  const StationCase Cases[] = {
      {"host of a /24", "10.0.0.1", "255.255.255.0", true},
      {"unspecified with no mask", "0.0.0.0", "0.0.0.0", true},
      {"subnet broadcast", "10.0.0.255", "255.255.255.0", false},
      {"subnet number", "10.0.0.0", "255.255.255.0", false},
      {"non-contiguous mask", "10.0.0.1", "255.0.255.0", false},
      {"address without mask", "10.0.0.1", "0.0.0.0", false},
      {"class D", "224.0.0.5", "255.255.255.0", false},
      {"class E", "240.0.0.1", "255.0.0.0", false},
      {"host route", "192.0.2.1", "255.255.255.255", false},
      {"supernetted class C", "192.0.3.1", "255.255.254.0", true},
      {"class B /16 broadcast", "172.16.255.255", "255.255.0.0", false},
  };
  for (const StationCase &Case : Cases) {
    // The function's result is compared with TRUE or FALSE, so the bool in the table is converted
    // first; the row's name is printed when the row fails.
    EXPECT_EQ(StationAddressValid(Host::Ipv4Address::Parse(Case.Address).Value(),
                                  Host::Ipv4Address::Parse(Case.Mask).Value()),
              Case.Valid ? TRUE : FALSE)
        << Case.Name;
  }
}

// Takes one instance through a refused configuration, an accepted one and a reset, so that the
// checks after the reset can be held against what the configuration had set up.
TEST_F(ConfigureTest, ExplicitAddressMakesAnInterfaceWithItsOnLinkRoute) {
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = NewInstance(&Handle);
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.StationAddress = Efi("10.0.0.255");
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_INVALID_PARAMETER);
  EXPECT_EQ(InstanceOf(Ip4)->State, InstanceUnconfigured);
  EXPECT_EQ(InstanceOf(Ip4)->InstanceRouteTable, nullptr);

  Config = StationConfig();
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  Ip4Instance *Instance = InstanceOf(Ip4);
  EXPECT_EQ(Instance->State, InstanceConfigured);
  ASSERT_NE(Instance->Interface, nullptr);
  // An explicit address gets an interface of its own; the service's default interface is left for
  // instances that ask for the default address.
  EXPECT_NE(Instance->Interface, Service()->DefaultInterface);
  EXPECT_EQ(Instance->Interface->Address, StationIp.Value());
  // One reference, because this instance is the sole user. It is what lets the reset below remove
  // the interface.
  EXPECT_EQ(Instance->Interface->RefCnt, 1);
  // With an explicit address the instance's table is not chained to the service's default table,
  // so it sees just its own routes.
  EXPECT_EQ(Instance->InstanceRouteTable->NextTable, nullptr);

  EFI_IP4_MODE_DATA Mode{};
  EFI_MANAGED_NETWORK_CONFIG_DATA Mnp{};
  EFI_SIMPLE_NETWORK_MODE Snp{};
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, &Mnp, &Snp), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  EXPECT_TRUE(Mode.IsConfigured);
  // 1500 bytes of link payload, the SNP value checked below, less the 20-byte IPv4 header gives
  // 1480.
  EXPECT_EQ(Mode.MaxPacketSize, 1480u);
  EXPECT_EQ(Ip4AddressToHost(Mode.ConfigData.StationAddress), StationIp.Value());
  EXPECT_EQ(Mode.IcmpTypeCount, 23u);
  ASSERT_EQ(Mode.RouteCount, 1u);
  EXPECT_EQ(Ip4AddressToHost(Mode.RouteTable[0].SubnetMask), SubnetMask24);
  // A zero gateway marks the route as on-link: destinations in the /24 are reached directly.
  EXPECT_EQ(Ip4AddressToHost(Mode.RouteTable[0].GatewayAddress), 0u);
  // 0x0800 is the EtherType of IPv4.
  EXPECT_EQ(Mnp.ProtocolTypeFilter, 0x0800);
  EXPECT_EQ(Snp.MaxPacketSize, 1500u);

  // The instance is a consumer of its interface's ARP child.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Opens = nullptr;
  UINTN OpenCount = 0;
  // The firmware allocates the array of open records from pool and the caller owns it, hence the
  // FreePool after the loop.
  ASSERT_EQ(gBS->OpenProtocolInformation(Instance->Interface->ArpHandle, &gEfiArpProtocolGuid,
                                         &Opens, &OpenCount),
            EFI_SUCCESS);
  bool ByInstance = false;
  for (UINTN Index = 0; Index < OpenCount; ++Index) {
    // For an open made on behalf of a child, ControllerHandle holds the child's handle, here the
    // instance's. Attributes is a bit mask, so the flag is tested with & and not for equality.
    if (Opens[Index].ControllerHandle == Handle &&
        (Opens[Index].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) {
      ByInstance = true;
    }
  }
  FreePool(Opens);
  EXPECT_TRUE(ByInstance);

  // Reset: everything the configuration took goes back.
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  // Configure with null resets the instance without destroying it, so the Instance pointer taken
  // earlier can still be read here.
  EXPECT_EQ(Instance->State, InstanceUnconfigured);
  EXPECT_EQ(Instance->Interface, nullptr);
  EXPECT_EQ(Instance->InstanceRouteTable, nullptr);
  // The first node links straight back to the list head, so at most one interface is left and the
  // one made for this instance has been unlinked.
  EXPECT_EQ(GetFirstNode(&Service()->Interfaces)->ForwardLink, &Service()->Interfaces);
  // The MNP and SNP outputs are optional; mode data can be read on an unconfigured instance too,
  // and then shows no routes.
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Mode.IsStarted);
  EXPECT_EQ(Mode.RouteCount, 0u);
  EXPECT_EQ(Ip4->Poll(Ip4), EFI_NOT_STARTED);
}

TEST_F(ConfigureTest, UnspecifiedAddressWithoutMaskIsAccepted) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(StationConfig(Host::Ipv4Address{}, 0));
  ASSERT_NE(Ip4, nullptr);
  EXPECT_EQ(InstanceOf(Ip4)->Interface->Address, 0u);
  // The address is zero and yet the interface counts as configured, so code must test the
  // Configured flag and not look for a non-zero address.
  EXPECT_TRUE(InstanceOf(Ip4)->Interface->Configured);
}

// Address, mask and the choice of the default address are fixed until a reset; the other settings
// may be replaced by a second Configure.
TEST_F(ConfigureTest, ReconfiguringKeepsTheAddressChoice) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  Ip4Interface *Interface = InstanceOf(Ip4)->Interface;

  EFI_IP4_CONFIG_DATA Other = StationConfig(Host::Ipv4Address::Parse("192.0.2.7"));
  EXPECT_EQ(Ip4->Configure(Ip4, &Other), EFI_ALREADY_STARTED);
  // Same address, but a /16 mask in place of the /24: a change of mask alone is enough for the
  // refusal.
  Other = StationConfig(StationIp, 0xFFFF0000);
  EXPECT_EQ(Ip4->Configure(Ip4, &Other), EFI_ALREADY_STARTED);
  Other = DefaultAddressConfig();
  EXPECT_EQ(Ip4->Configure(Ip4, &Other), EFI_ALREADY_STARTED);
  // The three refused calls must not have written anything: the interface is the same object and
  // the stored configuration still has its first protocol.
  EXPECT_EQ(InstanceOf(Ip4)->Interface, Interface);
  EXPECT_EQ(InstanceOf(Ip4)->ConfigData.DefaultProtocol, ExperimentalProtocol);

  // Same address: only the configuration changes, and pending receives are aborted.
  SignalCounter *Signal = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = Signal->Event;
  // Posts a receive so that the accepted reconfiguration below has a pending token to abort.
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  // Address and mask are repeated exactly; the third argument changes DefaultProtocol to 17, which
  // the stored configuration must show afterwards.
  EFI_IP4_CONFIG_DATA Same = StationConfig(StationIp, SubnetMask24, 17);
  ASSERT_EQ(Ip4->Configure(Ip4, &Same), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(Ip4)->Interface, Interface);
  EXPECT_EQ(InstanceOf(Ip4)->ConfigData.DefaultProtocol, 17);
  // The abort signals the event once and leaves RxData null, so the owner of the token has no
  // datagram to recycle.
  EXPECT_EQ(Signal->Count, 1);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Token.Packet.RxData, nullptr);
}

TEST_F(ConfigureTest, InstancesShareAnInterfaceOnlyForTheSameAddressAndMask) {
  EFI_IP4_PROTOCOL *First = ConfiguredInstance();
  EFI_IP4_PROTOCOL *Second = ConfiguredInstance();
  // 0xFFFFFF80 is a /25. The address equals that of the other two instances, but the pair of
  // address and mask is the key for sharing, so this one gets its own interface.
  EFI_IP4_PROTOCOL *OtherMask = ConfiguredInstance(StationConfig(StationIp, 0xFFFFFF80));
  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  ASSERT_NE(OtherMask, nullptr);
  Ip4Interface *Shared = InstanceOf(First)->Interface;
  EXPECT_EQ(InstanceOf(Second)->Interface, Shared);
  EXPECT_EQ(Shared->RefCnt, 2);
  EXPECT_NE(InstanceOf(OtherMask)->Interface, Shared);
  // Sharing an interface does not mean sharing routes: each of the two has its own table, so a
  // route added to one stays out of the other.
  EXPECT_NE(InstanceOf(First)->InstanceRouteTable, InstanceOf(Second)->InstanceRouteTable);

  // The reset drops one of two references. The interface must outlive it because the second
  // instance still points to it.
  ASSERT_EQ(First->Configure(First, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Shared->RefCnt, 1);
  EXPECT_EQ(InstanceOf(Second)->Interface, Shared);
}

// A DHCP4 service binding whose children accept everything and never finish, so that address
// acquisition stays under way.
struct PendingDhcp4 {
  EFI_SERVICE_BINDING_PROTOCOL Binding;  // first: found from the binding pointer
  EFI_DHCP4_PROTOCOL Protocol;
  EFI_HANDLE Child = nullptr;

  // The cast holds only while Binding is the first member, at offset zero. Moving another field in
  // front would make every callback work on a wrong address.
  static PendingDhcp4 *From(EFI_SERVICE_BINDING_PROTOCOL *This) {
    return reinterpret_cast<PendingDhcp4 *>(This);
  }
  // Reports Dhcp4Init with the rest of the mode data zeroed, so whoever asks finds no lease.
  static EFI_STATUS EFIAPI GetModeData(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_MODE_DATA *Mode) {
    *Mode = {};
    Mode->State = Dhcp4Init;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Configure(EFI_DHCP4_PROTOCOL *, const EFI_DHCP4_CONFIG_DATA *) {
    return EFI_SUCCESS;
  }
  // The completion event is neither kept nor signalled, so a caller that waits for it goes on
  // waiting. This is what holds the default address back until a test installs one itself.
  static EFI_STATUS EFIAPI Start(EFI_DHCP4_PROTOCOL *, EFI_EVENT) { return EFI_SUCCESS; }
  static EFI_STATUS EFIAPI Stop(EFI_DHCP4_PROTOCOL *) { return EFI_SUCCESS; }
  // Installs the one Protocol member on the handle, which the boot service creates when it comes
  // in null. There is room for a single Child: a second create would overwrite the first handle,
  // and TearDown would then disconnect just the later one.
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        Handle, &gEfiDhcp4ProtocolGuid, static_cast<VOID *>(&From(This)->Protocol),
        static_cast<VOID *>(nullptr));
    if (!EFI_ERROR(Status)) From(This)->Child = *Handle;
    return Status;
  }
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
    // Cleared before the uninstall and whatever its status, so a null Child tells TearDown that
    // DestroyChild was called, not that the uninstall succeeded.
    From(This)->Child = nullptr;
    return gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiDhcp4ProtocolGuid,
                                                    static_cast<VOID *>(&From(This)->Protocol),
                                                    static_cast<VOID *>(nullptr));
  }

  // Protocol{} leaves the function pointers not assigned below as null. Code that starts to use
  // another DHCP4 function needs a stub here before these tests can run it.
  PendingDhcp4() : Binding{CreateChild, DestroyChild}, Protocol{} {
    Protocol.GetModeData = GetModeData;
    Protocol.Configure = Configure;
    Protocol.Start = Start;
    Protocol.Stop = Stop;
  }
};

// Puts the pending DHCP4 service on the network card's handle for the length of a test, so that
// asking for the default address can start acquisition and then stay in it.
class DefaultAddressTest : public ConfigureTest {
 protected:
  void SetUp() override {
    ConfigureTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the code below would go on with a fixture that is half set up.
    if (HasFatalFailure()) return;
    // The install call takes a pointer to the handle. A copy is passed, already filled in, so the
    // protocol is added to the existing handle and no new one is made.
    NicHandle = Nic->Handle();
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(
                  &NicHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                  static_cast<VOID *>(&Dhcp.Binding), static_cast<VOID *>(nullptr)),
              EFI_SUCCESS);
  }
  // The order matters: first the child goes, then the service that made it, then the base fixture.
  // Dhcp is a member of this object, so its binding must be off the handle before the object is
  // destroyed.
  void TearDown() override {
    // The address configuration gives its DHCP4 child up when the child's driver stops it.
    if (Dhcp.Child != nullptr) {
      EXPECT_EQ(gBS->DisconnectController(Dhcp.Child, TrelisImage, nullptr), EFI_SUCCESS);
    }
    EXPECT_EQ(Dhcp.Child, nullptr);
    EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(
                  NicHandle, &gEfiDhcp4ServiceBindingProtocolGuid,
                  static_cast<VOID *>(&Dhcp.Binding), static_cast<VOID *>(nullptr)),
              EFI_SUCCESS);
    ConfigureTest::TearDown();
  }
  PendingDhcp4 Dhcp;
  EFI_HANDLE NicHandle = nullptr;
};

TEST_F(ConfigureTest, DefaultAddressNeedsAddressAcquisitionToStart) {
  // Without a DHCP4 service the automatic configuration cannot start: the instance stays
  // unconfigured and keeps nothing.
  EFI_IP4_PROTOCOL *Ip4 = NewInstance();
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_CONFIG_DATA Config = DefaultAddressConfig();
  // This test uses the plain fixture, which has no DHCP4 stub, so Configure reports failure
  // instead of the EFI_NO_MAPPING that means waiting.
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_UNSUPPORTED);
  EXPECT_EQ(InstanceOf(Ip4)->State, InstanceUnconfigured);
  EXPECT_EQ(InstanceOf(Ip4)->InstanceRouteTable, nullptr);
  // One reference each is the count without any instance, so the failed Configure has returned
  // what it took on the way.
  EXPECT_EQ(Service()->DefaultInterface->RefCnt, 1);
  EXPECT_EQ(Service()->DefaultRouteTable->RefCnt, 1);
  EXPECT_EQ(Service()->ReconfigEvent, nullptr);
}

TEST_F(DefaultAddressTest, DefaultAddressInstanceWaitsForTheAddress) {
  EFI_IP4_PROTOCOL *Ip4 = NewInstance();
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_CONFIG_DATA Config = DefaultAddressConfig();
  // EFI_NO_MAPPING is not a failure here: the instance is configured and holds the default
  // interface, but the address is still to come. Compare the EFI_UNSUPPORTED case, which keeps
  // nothing.
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_NO_MAPPING);
  EXPECT_NE(Dhcp.Child, nullptr);
  Ip4Instance *Instance = InstanceOf(Ip4);
  Ip4Service *Ip4Svc = Service();
  EXPECT_EQ(Instance->State, InstanceConfigured);
  EXPECT_EQ(Instance->Interface, Ip4Svc->DefaultInterface);
  // The service's table is chained behind the instance's own, so routes added to the service later
  // show up without touching the instance.
  EXPECT_EQ(Instance->InstanceRouteTable->NextTable, Ip4Svc->DefaultRouteTable);
  EXPECT_EQ(Ip4Svc->State, Ip4ServiceState::Started);
  EXPECT_NE(Ip4Svc->ReconfigEvent, nullptr);

  EFI_IPv4_ADDRESS Group = Efi("239.1.1.1");
  EFI_IPv4_ADDRESS Zero = Efi("0.0.0.0");
  // While the address is missing, calls that need it answer EFI_NO_MAPPING, and so do a cancel
  // with nothing pending and a second Configure with the same data.
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4->Routes(Ip4, FALSE, &Zero, &Zero, &Zero), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_NO_MAPPING);
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_NO_MAPPING);
  Transmission Tx;
  Tx.Destination = PeerIp;
  Tx.Fragments = {Pattern(8)};
  EXPECT_EQ(Ip4->Transmit(Ip4, Tx.Build(NewCounter()->Event)), EFI_NO_MAPPING);
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsStarted);
  // IsStarted and IsConfigured differ only in this waiting state: configuration was accepted, but
  // there is no address to use.
  EXPECT_FALSE(Mode.IsConfigured);

  // Once the service has its address the instance uses it, with the service's routes.
  InstallDefaultAddress();
  {
    // The service's route table is changed directly, so the TPL is raised around it. The block
    // ends the guard before the protocol is called again.
    TplGuard Guard(TPL_CALLBACK);
    ASSERT_EQ(RouteAdd(Ip4Svc->DefaultRouteTable, 0, 0, RouterIp.Value()), EFI_SUCCESS);
  }
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Mode.IsConfigured);
  EXPECT_EQ(Ip4AddressToHost(Mode.ConfigData.StationAddress), StationIp.Value());
  EXPECT_EQ(Ip4AddressToHost(Mode.ConfigData.SubnetMask), SubnetMask24);
  // One on-link route for the station's /24 and the default route just added through the chained
  // table.
  ASSERT_EQ(Mode.RouteCount, 2u);
  bool DefaultRoute = false;
  // The loop searches by gateway, so the test does not depend on the order in which the routes are
  // listed.
  for (UINT32 Index = 0; Index < Mode.RouteCount; ++Index) {
    if (Ip4AddressToHost(Mode.RouteTable[Index].GatewayAddress) == RouterIp.Value()) {
      DefaultRoute = Ip4AddressToHost(Mode.RouteTable[Index].SubnetMask) == 0;
    }
  }
  EXPECT_TRUE(DefaultRoute);
  EXPECT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_SUCCESS);

  // An instance configured once the address is known is ready at once, on the same interface.
  EFI_IP4_PROTOCOL *Later = NewInstance();
  ASSERT_NE(Later, nullptr);
  ASSERT_EQ(Later->Configure(Later, &Config), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(Later)->Interface, Ip4Svc->DefaultInterface);
  // One reference was there without instances; the first instance and the later one make three.
  EXPECT_EQ(Ip4Svc->DefaultInterface->RefCnt, 3);
}

// Lets Configure fail at its first allocation, then at its second and so on, until a pass needs
// fewer allocations than the number chosen to fail and succeeds. Each failed pass must leave the
// instance as it was, since the next pass configures the same one again.
TEST_F(ConfigureTest, FailedConfigurationLeavesNothingBehind) {
  EFI_IP4_PROTOCOL *Ip4 = NewInstance();
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  // Starts as an error so that the loop is entered. If all sixty passes fail, the check on Status
  // after the loop reports it.
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  UINT64 Failed = 0;
  for (UINT64 Nth = 1; Nth <= 60 && EFI_ERROR(Status); ++Nth) {
    auto Before = Platform().OutstandingAllocations().size();
    Platform().FailAllocation(Nth);
    Status = Ip4->Configure(Ip4, &Config);
    // Cleared before the checks, so that allocations made by the test itself are not the ones to
    // fail.
    Platform().ClearAllocationFaults();
    if (!EFI_ERROR(Status)) break;
    ++Failed;
    EXPECT_EQ(InstanceOf(Ip4)->State, InstanceUnconfigured) << "allocation " << Nth;
    EXPECT_EQ(InstanceOf(Ip4)->InstanceRouteTable, nullptr) << "allocation " << Nth;
    EXPECT_EQ(InstanceOf(Ip4)->Interface, nullptr) << "allocation " << Nth;
    EXPECT_EQ(Platform().OutstandingAllocations().size(), Before) << "allocation " << Nth;
  }
  EXPECT_EQ(Status, EFI_SUCCESS);
  // Proves that at least one failure was really injected; a first pass that succeeded would have
  // tested nothing.
  EXPECT_GT(Failed, 0u);
  EXPECT_EQ(InstanceOf(Ip4)->State, InstanceConfigured);
}

struct GroupCase {
  const char *Name;
  BOOLEAN Join;
  const char *Group;  // null: no address
  EFI_STATUS Expected;
};

// The rows share one instance and run in order, each on the memberships left by those before it:
// "join again" fails because "join" worked, and "leave it again" because the group has just been
// left.
TEST_F(ConfigureTest, GroupStatuses) {
  EFI_IP4_PROTOCOL *Unconfigured = NewInstance();
  ASSERT_NE(Unconfigured, nullptr);
  EFI_IPv4_ADDRESS Group = Efi("239.1.1.1");
  EXPECT_EQ(Unconfigured->Groups(Unconfigured, TRUE, &Group), EFI_NOT_STARTED);
  EXPECT_EQ(Unconfigured->Groups(nullptr, TRUE, &Group), EFI_INVALID_PARAMETER);

  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  const GroupCase Cases[] = {
      {"leave all with none joined", FALSE, nullptr, EFI_SUCCESS},
      {"join without address", TRUE, nullptr, EFI_INVALID_PARAMETER},
      {"join unicast", TRUE, "192.0.2.9", EFI_INVALID_PARAMETER},
      {"join class E", TRUE, "240.0.0.1", EFI_INVALID_PARAMETER},
      {"join", TRUE, "239.1.1.1", EFI_SUCCESS},
      {"join again", TRUE, "239.1.1.1", EFI_ALREADY_STARTED},
      {"join a second", TRUE, "239.2.2.2", EFI_SUCCESS},
      {"leave one not joined", FALSE, "239.3.3.3", EFI_NOT_FOUND},
      {"leave unicast", FALSE, "192.0.2.9", EFI_INVALID_PARAMETER},
      {"leave the first", FALSE, "239.1.1.1", EFI_SUCCESS},
      {"leave it again", FALSE, "239.1.1.1", EFI_NOT_FOUND},
  };
  for (const GroupCase &Case : Cases) {
    EFI_IPv4_ADDRESS Address{};
    if (Case.Group != nullptr) Address = Efi(Case.Group);
    // A row without a group passes a null pointer, which means "all groups" when leaving and is
    // refused when joining.
    EXPECT_EQ(Ip4->Groups(Ip4, Case.Join, Case.Group != nullptr ? &Address : nullptr),
              Case.Expected)
        << Case.Name;
  }

  // The mode data shows the instance's own table, network order.
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Mode.GroupCount, 1u);
  EXPECT_EQ(Ip4AddressToHost(Mode.GroupTable[0]), Host::Ipv4Address::Parse("239.2.2.2").Value());
  EXPECT_NE(IgmpFindGroup(&Service()->IgmpState, 0xEF020202), nullptr);

  ASSERT_EQ(Ip4->Groups(Ip4, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(InstanceOf(Ip4)->GroupCount, 0u);
  // Leaving the last group also gives up the table itself, so a null table goes with a count of
  // zero.
  EXPECT_EQ(InstanceOf(Ip4)->GroupTable, nullptr);
  EXPECT_EQ(IgmpFindGroup(&Service()->IgmpState, 0xEF020202), nullptr);
}

TEST_F(ConfigureTest, ResetLeavesTheInstanceGroups) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  EFI_IP4_PROTOCOL *Other = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  ASSERT_NE(Other, nullptr);
  EFI_IPv4_ADDRESS Group = Efi("239.1.1.1");
  ASSERT_EQ(Ip4->Groups(Ip4, TRUE, &Group), EFI_SUCCESS);
  ASSERT_EQ(Other->Groups(Other, TRUE, &Group), EFI_SUCCESS);
  IgmpGroup *Joined = IgmpFindGroup(&Service()->IgmpState, 0xEF010101);
  ASSERT_NE(Joined, nullptr);
  // The service keeps one record per group and counts the instances in it, so two joins give one
  // record with two references.
  EXPECT_EQ(Joined->RefCnt, 2);
  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  // Joined may still be read because the other instance's membership keeps the record. After that
  // instance is destroyed the record is looked up afresh instead.
  EXPECT_EQ(Joined->RefCnt, 1);
  ASSERT_EQ(DestroyInstance(Other), EFI_SUCCESS);
  EXPECT_EQ(IgmpFindGroup(&Service()->IgmpState, 0xEF010101), nullptr);
}

struct RouteCase {
  const char *Name;
  BOOLEAN Delete;
  const char *Subnet;
  const char *Mask;
  const char *Gateway;
  EFI_STATUS Expected;
};

TEST_F(ConfigureTest, RouteStatuses) {
  EFI_IP4_PROTOCOL *Unconfigured = NewInstance();
  ASSERT_NE(Unconfigured, nullptr);
  EFI_IPv4_ADDRESS Zero = Efi("0.0.0.0");
  EXPECT_EQ(Unconfigured->Routes(Unconfigured, FALSE, &Zero, &Zero, &Zero), EFI_NOT_STARTED);
  // The instance is unconfigured here as well, yet the null subnet is what gets reported:
  // parameters are checked before the state.
  EXPECT_EQ(Unconfigured->Routes(Unconfigured, FALSE, nullptr, &Zero, &Zero),
            EFI_INVALID_PARAMETER);

  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  const RouteCase Cases[] = {
      {"gateway off the subnet", FALSE, "198.51.100.0", "255.255.255.0", "192.0.3.1",
       EFI_INVALID_PARAMETER},
      {"gateway is the subnet broadcast", FALSE, "198.51.100.0", "255.255.255.0", "192.0.2.255",
       EFI_INVALID_PARAMETER},
      {"non-contiguous mask", FALSE, "198.51.100.0", "255.0.255.0", "192.0.2.254",
       EFI_INVALID_PARAMETER},
      {"route through a gateway", FALSE, "198.51.100.0", "255.255.255.0", "192.0.2.254",
       EFI_SUCCESS},
      {"the same again", FALSE, "198.51.100.0", "255.255.255.0", "192.0.2.254",
       EFI_ACCESS_DENIED},
      {"on-link route", FALSE, "203.0.113.0", "255.255.255.0", "0.0.0.0", EFI_SUCCESS},
      {"delete a route never added", TRUE, "203.0.113.0", "255.255.255.128", "0.0.0.0",
       EFI_NOT_FOUND},
      {"delete the gateway route", TRUE, "198.51.100.0", "255.255.255.0", "192.0.2.254",
       EFI_SUCCESS},
  };
  for (const RouteCase &Case : Cases) {
    EFI_IPv4_ADDRESS Subnet = Efi(Case.Subnet), Mask = Efi(Case.Mask), Gateway = Efi(Case.Gateway);
    EXPECT_EQ(Ip4->Routes(Ip4, Case.Delete, &Subnet, &Mask, &Gateway), Case.Expected) << Case.Name;
  }
  // The station's own route and the on-link route remain.
  EFI_IP4_MODE_DATA Mode{};
  ASSERT_EQ(Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr), EFI_SUCCESS);
  // One route from the configuration, two added and one deleted leaves two, both with a zero
  // gateway.
  ASSERT_EQ(Mode.RouteCount, 2u);
  for (UINT32 Index = 0; Index < Mode.RouteCount; ++Index) {
    EXPECT_EQ(Ip4AddressToHost(Mode.RouteTable[Index].GatewayAddress), 0u) << Index;
  }
}

}  // namespace
}  // namespace TrelisTest
