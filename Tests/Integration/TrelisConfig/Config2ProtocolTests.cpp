// EFI_IP4_CONFIG2_PROTOCOL of a service: the data items, their sizes and write rules, the
// events, and what a manual address and gateways do to the default interface and its routes.
#include <cstring>

#include "ConfigFixture.h"

namespace ConfigTest {
namespace {

// Drives the service's configuration protocol through the fixture's set and get helpers, then
// compares three views of the outcome: the data items, the saved variable, and the station address
// and routes of the default interface. The tests start from the DHCP policy, so those that write a
// manual address, gateways or DNS servers switch to static first. GoStatic covers that step for
// several of them, and PlantMarker reveals whether a call saved anything.
class ProtocolTest : public ConfigFixture {
 protected:
  // Under the static policy with 192.168.1.10/24.
  void GoStatic() {
    // The policy has to come first, because a manual address is write protected under DHCP. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    ASSERT_EQ(SetManual("192.168.1.10", "255.255.255.0"), EFI_SUCCESS);
  }
  // A marker written behind the driver's back: still there after a call means the call did
  // not rewrite the variable.
  std::vector<uint8_t> PlantMarker() {
    std::vector<uint8_t> Marker = BuildVariable({{1, {1, 0, 0, 0}}, {4, AddressBytes({"10.9.9.9"})}});
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(WriteVariable(Marker), EFI_SUCCESS);
    return Marker;
  }
};

TEST_F(ProtocolTest, FreshServiceHasTheDefaults) {
  Item Policy = Get(Ip4Config2DataTypePolicy);
  ASSERT_EQ(Policy.Status, EFI_SUCCESS);
  EXPECT_EQ(Policy.Data, (std::vector<uint8_t>{1, 0, 0, 0})) << "DHCP, 4 bytes";
  // Items that were never set answer EFI_NOT_FOUND, not success with an empty buffer.
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(Get(Type).Status, EFI_NOT_FOUND) << "data type " << Type;
  }

  Item Info = Get(Ip4Config2DataTypeInterfaceInfo);
  ASSERT_EQ(Info.Status, EFI_SUCCESS);
  ASSERT_EQ(Info.Data.size(), 128u) << "no routes yet";
  EFI_IP4_CONFIG2_INTERFACE_INFO Head;
  // The item arrives as plain bytes, so the fixed part is copied into a real structure before its
  // fields are read.
  std::memcpy(&Head, Info.Data.data(), sizeof(Head));
  EXPECT_EQ(std::u16string(Head.Name), u"eth0");
  EXPECT_EQ(Head.IfType, Nic->Mode().IfType);
  EXPECT_EQ(Head.HwAddressSize, 6u);
  EXPECT_EQ(Host::MacAddress::From(Head.HwAddress.Addr), NicMac);
  EXPECT_EQ(Text(Head.StationAddress), "0.0.0.0");
  EXPECT_EQ(Head.RouteTableSize, 0u);

  // Checksum, one record (offset 16, 4 bytes, type 1), the DHCP policy.
  std::vector<uint8_t> Expected = {0, 0, 1, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  // The sum is taken while the two checksum bytes are still zero. Storing its complement there,
  // low byte first, brings the sum over the whole variable to 0xFFFF, which the last check of this
  // test relies on. The record offset of 16 is the 4 byte head plus one 12 byte record.
  uint16_t Checksum = uint16_t(~VariableSum(Expected));
  Expected[0] = uint8_t(Checksum);
  Expected[1] = uint8_t(Checksum >> 8);
  EXPECT_EQ(Variable(), Expected);
  EXPECT_EQ(VariableSum(Variable()), 0xFFFF);
}

TEST_F(ProtocolTest, GetDataReportsTheSizeItNeeds) {
  // 7 is neither policy value, so a partial or full copy into it would show.
  UINT32 Policy = 7;
  UINTN Size = 0;
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypePolicy, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = 3;
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypePolicy, &Size, &Policy), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  EXPECT_EQ(Policy, 7u) << "nothing copied";
  Size = 4;
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypePolicy, nullptr, &Policy), EFI_INVALID_PARAMETER);
  // Size is still 4 here, which is enough for the policy. That makes the null buffer an error,
  // while with size 0 the same null buffer was a valid way to ask for the size.
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypePolicy, &Size, nullptr), EFI_INVALID_PARAMETER)
      << "a size without a buffer";

  GoStatic();
  // The gateway is set after the address, because installing an address rebuilds the route table
  // and would drop the default route. Each route takes 12 bytes (subnet, mask, gateway), so the
  // item grows from 128 to 152 bytes.
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.1.1"}), EFI_SUCCESS);
  Size = 0;
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypeInterfaceInfo, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 128u + 12u * 2) << "the on-link route and the default route";
  std::vector<uint8_t> Big(400, 0);
  Size = Big.size();
  EXPECT_EQ(Config2()->GetData(Config2(), Ip4Config2DataTypeInterfaceInfo, &Size, Big.data()), EFI_SUCCESS);
  EXPECT_EQ(Size, 400u) << "a large enough size is left as given";
}

TEST_F(ProtocolTest, DataTypesAndArgumentsAreChecked) {
  EFI_IP4_CONFIG2_PROTOCOL *P = Config2();
  UINT32 Value = 0;
  UINTN Size = sizeof(Value);
  SignalCounter Event;
  // The maximum is one past the last data type. Setting and registering answer it with
  // EFI_UNSUPPORTED, reading and unregistering with EFI_NOT_FOUND.
  const auto Beyond = static_cast<EFI_IP4_CONFIG2_DATA_TYPE>(Ip4Config2DataTypeMaximum);
  EXPECT_EQ(P->SetData(P, Beyond, 4, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(P->GetData(P, Beyond, &Size, &Value), EFI_NOT_FOUND);
  EXPECT_EQ(P->RegisterDataNotify(P, Beyond, Event.Event()), EFI_UNSUPPORTED);
  EXPECT_EQ(P->UnregisterDataNotify(P, Beyond, Event.Event()), EFI_NOT_FOUND);
  EXPECT_EQ(P->SetData(nullptr, Ip4Config2DataTypePolicy, 4, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->SetData(P, Ip4Config2DataTypePolicy, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypePolicy, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->UnregisterDataNotify(nullptr, Ip4Config2DataTypePolicy, Event.Event()), EFI_INVALID_PARAMETER);

  // 128 bytes is the right size for an interface without routes, so the refusal comes from the
  // item being read-only and not from its length.
  std::vector<uint8_t> Info(128, 0);
  EXPECT_EQ(SetBytes(Ip4Config2DataTypeInterfaceInfo, Info), EFI_WRITE_PROTECTED);

  struct PolicyCase {
    const char *Name;
    std::vector<uint8_t> Bytes;
    EFI_STATUS Expected;
  };
  // Static is 0 and DHCP is 1, so 2 is the first invalid value. The wrongly sized entries are all
  // zero: if their length were ignored they would read as static, and the check after the loop
  // would no longer find DHCP.
  for (const PolicyCase &C : std::vector<PolicyCase>{{"value 2", {2, 0, 0, 0}, EFI_INVALID_PARAMETER},
                                                     {"8 bytes", {0, 0, 0, 0, 0, 0, 0, 0}, EFI_BAD_BUFFER_SIZE},
                                                     {"2 bytes", {0, 0}, EFI_BAD_BUFFER_SIZE}}) {
    EXPECT_EQ(SetBytes(Ip4Config2DataTypePolicy, C.Bytes), C.Expected) << C.Name;
  }
  EXPECT_EQ(Get(Ip4Config2DataTypePolicy).Data, (std::vector<uint8_t>{1, 0, 0, 0})) << "unchanged";
}

TEST_F(ProtocolTest, SamePolicySignalsButDoesNotRewriteTheVariable) {
  SignalCounter Event;
  ASSERT_EQ(Config2()->RegisterDataNotify(Config2(), Ip4Config2DataTypePolicy, Event.Event()), EFI_SUCCESS);
  // Planted while the driver holds the DHCP policy, so the next call asks for what is already in
  // force.
  std::vector<uint8_t> Marker = PlantMarker();
  EXPECT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Event.Count(), 1);
  EXPECT_EQ(Variable(), Marker);

  EXPECT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Event.Count(), 2);
  EXPECT_NE(Variable(), Marker) << "a real change is saved";
  EXPECT_EQ(Config2()->UnregisterDataNotify(Config2(), Ip4Config2DataTypePolicy, Event.Event()), EFI_SUCCESS);
}

TEST_F(ProtocolTest, StaticItemsAreWriteProtectedUnderDhcp) {
  struct Case {
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    std::vector<uint8_t> Bytes;
  };
  // The same values are accepted under the static policy in other tests, so only the policy can be
  // the reason for the refusal here.
  for (const Case &C :
       std::vector<Case>{{Ip4Config2DataTypeManualAddress, ManualBytes("192.168.1.10", "255.255.255.0")},
                         {Ip4Config2DataTypeGateway, AddressBytes({"192.168.1.1"})},
                         {Ip4Config2DataTypeDnsServer, AddressBytes({"192.168.1.53"})}}) {
    EXPECT_EQ(SetBytes(C.Type, C.Bytes), EFI_WRITE_PROTECTED) << "data type " << C.Type;
    EXPECT_EQ(Get(C.Type).Status, EFI_NOT_FOUND);
  }
}

TEST_F(ProtocolTest, BadSizesAndAddressesAreRefused) {
  // Valid values for all three static items are stored first, so the end of the test can show that
  // no refused call replaced any of them.
  GoStatic();
  std::vector<uint8_t> Gateways = AddressBytes({"192.168.1.1"});
  ASSERT_EQ(SetBytes(Ip4Config2DataTypeGateway, Gateways), EFI_SUCCESS);
  std::vector<uint8_t> Dns = AddressBytes({"192.168.1.53"});
  ASSERT_EQ(SetBytes(Ip4Config2DataTypeDnsServer, Dns), EFI_SUCCESS);

  struct Case {
    const char *Name;
    EFI_IP4_CONFIG2_DATA_TYPE Type;
    std::vector<uint8_t> Bytes;
    EFI_STATUS Expected;
  };
  // An address pair is 8 bytes and a single address 4, so 12 and 6 bytes both end halfway through
  // an entry. An empty list is a size error too, not a way to clear the item.
  std::vector<Case> Cases = {
      {"manual address of 12 bytes", Ip4Config2DataTypeManualAddress, std::vector<uint8_t>(12, 1), EFI_BAD_BUFFER_SIZE},
      {"mask with a hole", Ip4Config2DataTypeManualAddress, ManualBytes("192.168.1.20", "255.0.255.0"),
       EFI_INVALID_PARAMETER},
      {"gateways of 6 bytes", Ip4Config2DataTypeGateway, {192, 168, 1, 1, 192, 168}, EFI_BAD_BUFFER_SIZE},
      {"DNS list of 0 bytes", Ip4Config2DataTypeDnsServer, {}, EFI_BAD_BUFFER_SIZE},
  };
  for (auto Type : {Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    for (std::string_view Bad : {"0.0.0.0", "255.255.255.255", "224.0.0.1", "10.255.255.255"}) {
      // Each bad address follows a good one, so one bad entry must refuse the whole list.
      // Bad.data() may be kept as the name because it points to a string literal, which is
      // null-terminated and outlives the loop.
      Cases.push_back({Bad.data(), Type, AddressBytes({"192.168.1.2", Bad}), EFI_INVALID_PARAMETER});
    }
    Cases.push_back({"the same address twice", Type, AddressBytes({"192.168.1.2", "192.168.1.3", "192.168.1.2"}),
                     EFI_INVALID_PARAMETER});
  }
  for (const Case &C : Cases) {
    std::vector<uint8_t> Bytes = C.Bytes;
    // data() of an empty vector may be null, and a null buffer is refused with
    // EFI_INVALID_PARAMETER. This spare byte keeps the 0 byte case a pure size error.
    std::vector<uint8_t> Unused(1, 0);
    EFI_STATUS Status =
        Config2()->SetData(Config2(), C.Type, Bytes.size(), Bytes.empty() ? Unused.data() : Bytes.data());
    EXPECT_EQ(Status, C.Expected) << C.Name << " (data type " << C.Type << ")";
  }
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Data, ManualBytes("192.168.1.10", "255.255.255.0"));
  EXPECT_EQ(Get(Ip4Config2DataTypeGateway).Data, Gateways);
  EXPECT_EQ(Get(Ip4Config2DataTypeDnsServer).Data, Dns);
  // The interface must also keep its address, not just the stored item.
  EXPECT_EQ(Interface().Station, "192.168.1.10");
}

TEST_F(ProtocolTest, OnlyTheFirstManualPairIsInstalledButAllAreKept) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  // Address and mask alternate, which makes two pairs of 8 bytes.
  std::vector<uint8_t> Pairs = AddressBytes({"10.1.2.3", "255.255.0.0", "172.16.0.5", "255.255.255.0"});
  ASSERT_EQ(SetBytes(Ip4Config2DataTypeManualAddress, Pairs), EFI_SUCCESS);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Data, Pairs);
  InterfaceView View = Interface();
  EXPECT_EQ(View.Station, "10.1.2.3");
  EXPECT_EQ(View.Mask, "255.255.0.0");
  EXPECT_EQ(View.Routes, std::vector<std::string>{"10.1.0.0/255.255.0.0 via 0.0.0.0"});
  EXPECT_EQ(Service()->State, Ip4ServiceState::Configured);
}

TEST_F(ProtocolTest, UnchangedDnsListIsNotSavedAgain) {
  GoStatic();
  SignalCounter Event;
  ASSERT_EQ(Config2()->RegisterDataNotify(Config2(), Ip4Config2DataTypeDnsServer, Event.Event()), EFI_SUCCESS);
  ASSERT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"192.168.1.53", "192.168.1.54"}), EFI_SUCCESS);
  EXPECT_EQ(Event.Count(), 1);
  // The marker goes in after the first list was saved; planted earlier, that save would have
  // overwritten it.
  std::vector<uint8_t> Marker = PlantMarker();

  EXPECT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"192.168.1.53", "192.168.1.54"}), EFI_SUCCESS);
  EXPECT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"192.168.1.54", "192.168.1.53"}), EFI_SUCCESS)
      << "another order is the same set";
  EXPECT_EQ(Event.Count(), 3) << "unchanged lists still signal";
  EXPECT_EQ(Variable(), Marker) << "and are not saved";
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeDnsServer).Data),
            (std::vector<std::string>{"192.168.1.53", "192.168.1.54"}));

  EXPECT_EQ(SetList(Ip4Config2DataTypeDnsServer, {"192.168.1.53"}), EFI_SUCCESS);
  EXPECT_NE(Variable(), Marker) << "a shorter list is a change";
  EXPECT_EQ(Event.Count(), 4);
  EXPECT_EQ(Config2()->UnregisterDataNotify(Config2(), Ip4Config2DataTypeDnsServer, Event.Event()), EFI_SUCCESS);
}

TEST_F(ProtocolTest, EventsAreSignalledForTheirItemOnly) {
  EFI_IP4_CONFIG2_PROTOCOL *P = Config2();
  SignalCounter Policy, Manual, Gateway, Dns;
  ASSERT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypePolicy, Policy.Event()), EFI_SUCCESS);
  ASSERT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypeManualAddress, Manual.Event()), EFI_SUCCESS);
  ASSERT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypeGateway, Gateway.Event()), EFI_SUCCESS);
  ASSERT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypeDnsServer, Dns.Event()), EFI_SUCCESS);
  // An event can be registered only once for a data type, and it can be removed only from the type
  // it was registered for.
  EXPECT_EQ(P->RegisterDataNotify(P, Ip4Config2DataTypePolicy, Policy.Event()), EFI_ACCESS_DENIED);
  EXPECT_EQ(P->UnregisterDataNotify(P, Ip4Config2DataTypeGateway, Policy.Event()), EFI_NOT_FOUND);

  GoStatic();
  // One signal each, from the two calls in GoStatic. Leaving DHCP does not signal the manual
  // address, otherwise its count would be 2.
  EXPECT_EQ(Policy.Count(), 1);
  EXPECT_EQ(Manual.Count(), 1);
  EXPECT_EQ(SetList(Ip4Config2DataTypeGateway, {"0.0.0.0"}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gateway.Count(), 0) << "a refused change signals nothing";
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.1.1"}), EFI_SUCCESS);
  EXPECT_EQ(Gateway.Count(), 1);
  EXPECT_EQ(Dns.Count(), 0);

  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Policy.Count(), 2);
  // Each static item gains one signal from the switch: manual and gateway go from 1 to 2, and DNS
  // from 0 to 1 although no DNS list was ever set.
  EXPECT_EQ((std::vector<int>{Manual.Count(), Gateway.Count(), Dns.Count()}), (std::vector<int>{2, 2, 1}))
      << "the static items are cleared and signalled";
  for (auto Type : {Ip4Config2DataTypeManualAddress, Ip4Config2DataTypeGateway, Ip4Config2DataTypeDnsServer}) {
    EXPECT_EQ(Get(Type).Status, EFI_NOT_FOUND) << "data type " << Type;
  }

  ASSERT_EQ(P->UnregisterDataNotify(P, Ip4Config2DataTypePolicy, Policy.Event()), EFI_SUCCESS);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(Policy.Count(), 2) << "no longer registered";
  // The counter's address selects the data type it was registered with, because unregistering
  // under another type would return EFI_NOT_FOUND.
  for (SignalCounter *C : {&Manual, &Gateway, &Dns}) {
    EXPECT_EQ(P->UnregisterDataNotify(P,
                                      C == &Manual    ? Ip4Config2DataTypeManualAddress
                                      : C == &Gateway ? Ip4Config2DataTypeGateway
                                                      : Ip4Config2DataTypeDnsServer,
                                      C->Event()),
              EFI_SUCCESS);
  }
}

TEST_F(ProtocolTest, InstallingAnAddressRebuildsTheRouteTable) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  // The gateways are deliberately set before any address exists, so there are routes to lose when
  // the address is installed.
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.1.1", "192.168.1.2"}), EFI_SUCCESS);
  // The later gateway is listed first. As the next check shows, this list also carries the on-link
  // route, not only routes to 0.0.0.0.
  EXPECT_EQ(DefaultRoutes(),
            (std::vector<std::string>{"0.0.0.0/0.0.0.0 via 192.168.1.2", "0.0.0.0/0.0.0.0 via 192.168.1.1"}));
  ASSERT_EQ(SetManual("192.168.1.10", "255.255.255.0"), EFI_SUCCESS);
  EXPECT_EQ(DefaultRoutes(), std::vector<std::string>{"192.168.1.0/255.255.255.0 via 0.0.0.0"})
      << "the gateway routes went with the old table";
  // Only the routes are lost; the gateway item still holds both addresses, so the item and the
  // table now disagree.
  EXPECT_EQ(AddressTexts(Get(Ip4Config2DataTypeGateway).Data),
            (std::vector<std::string>{"192.168.1.1", "192.168.1.2"}));

  // Setting the gateways again puts them into the new table, longest prefix first in the view.
  ASSERT_EQ(SetList(Ip4Config2DataTypeGateway, {"192.168.1.1"}), EFI_SUCCESS);
  InterfaceView View = Interface();
  EXPECT_EQ(View.Station, "192.168.1.10");
  EXPECT_EQ(View.Mask, "255.255.255.0");
  EXPECT_EQ(View.Routes,
            (std::vector<std::string>{"192.168.1.0/255.255.255.0 via 0.0.0.0", "0.0.0.0/0.0.0.0 via 192.168.1.1"}));
}

TEST_F(ProtocolTest, FailedInstallationBlocksTheManualAddressUntilDhcp) {
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  SignalCounter Event;
  ASSERT_EQ(Config2()->RegisterDataNotify(Config2(), Ip4Config2DataTypeManualAddress, Event.Event()), EFI_SUCCESS);
  // The copy of the data succeeds; the rebuilt interface cannot be made.
  Platform().FailAllocationsFrom(2);
  EXPECT_EQ(SetManual("192.168.1.10", "255.255.255.0"), EFI_SUCCESS) << "the failure is not reported";
  // Allocation must work again before the next calls, so that their results come from the
  // remembered failure and not from a new one.
  Platform().ClearAllocationFaults();
  EXPECT_EQ(Event.Count(), 1);
  // A failed installation is visible only afterwards: the event still fires, but reading gives
  // EFI_NOT_READY and even a different address is refused.
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Status, EFI_NOT_READY);
  EXPECT_EQ(SetManual("192.168.1.11", "255.255.255.0"), EFI_ACCESS_DENIED);
  EXPECT_NE(Service()->State, Ip4ServiceState::Configured);

  // Switching to DHCP clears the manual address together with its failed state, which is why the
  // item reads as not found and can be set again under static.
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyDhcp), EFI_SUCCESS);
  EXPECT_EQ(Get(Ip4Config2DataTypeManualAddress).Status, EFI_NOT_FOUND);
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  EXPECT_EQ(SetManual("192.168.1.11", "255.255.255.0"), EFI_SUCCESS);
  EXPECT_EQ(Interface().Station, "192.168.1.11");
  EXPECT_EQ(Config2()->UnregisterDataNotify(Config2(), Ip4Config2DataTypeManualAddress, Event.Event()), EFI_SUCCESS);
}

// Three NICs: the interfaces are named by the smallest free number.
TEST_F(ProtocolTest, InterfaceNamesReuseTheFirstFreeNumber) {
  auto NameOf = [&](EFI_HANDLE Controller) {
    EFI_IP4_CONFIG2_PROTOCOL *P = Config2(Controller);
    // 1024 bytes hold the 128 byte head and up to 74 routes, so no size query is needed first.
    std::vector<uint8_t> Info(1024);
    UINTN Size = Info.size();
    EXPECT_EQ(P->GetData(P, Ip4Config2DataTypeInterfaceInfo, &Size, Info.data()), EFI_SUCCESS);
    // The name is copied into the returned string, because Info is gone once the lambda ends.
    return std::u16string(reinterpret_cast<const EFI_IP4_CONFIG2_INTERFACE_INFO *>(Info.data())->Name);
  };
  // The caller owns the returned NIC, and its lifetime matters: an interface number stays taken
  // while its NIC exists.
  auto MakeNic = [&](const char *Mac) {
    Host::NicOptions O;
    O.Mac = Host::MacAddress::Parse(Mac);
    auto Made = std::make_unique<Host::VirtualNic>(*Lan, O);
    EXPECT_EQ(Made->Connect(), EFI_SUCCESS);
    return Made;
  };
  EXPECT_EQ(NameOf(Nic->Handle()), u"eth0");
  auto Second = MakeNic("02:00:00:00:00:11");
  EXPECT_EQ(NameOf(Second->Handle()), u"eth1");
  // Destroying the fixture's NIC frees number 0 while eth1 stays in use. Nic is null from here on,
  // so the rest of the test works only with the NICs it made itself.
  Nic.reset();
  auto Third = MakeNic("02:00:00:00:00:12");
  EXPECT_EQ(NameOf(Third->Handle()), u"eth0") << "eth0 is free again";
  // Numbers 0 and 1 are both taken again, by the third and the second NIC, so the smallest free
  // one is 2.
  auto Fourth = MakeNic("02:00:00:00:00:13");
  EXPECT_EQ(NameOf(Fourth->Handle()), u"eth2");
}

}  // namespace
}  // namespace ConfigTest
