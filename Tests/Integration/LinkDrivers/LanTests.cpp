// The virtual LAN and its SNP on their own, the drivers' life on a controller, VLAN and MTU
// settings, and the pcap capture read back by tshark.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "LinkDriversFixture.h"
#include "Runtime/BaseMemory.h"

namespace LinkTest {
namespace {

// ---- The segment and the SNP without drivers --------------------------------------------------

class LanTest : public LinkDriversTest {
 protected:
  // These tests call the SNP themselves, so no driver may be bound: MNP initializes the interface
  // when it binds, and the state checks and queue counts below would then no longer be the test's
  // own.
  bool ConnectInSetUp() const override { return false; }
  Host::NicOptions NicSetup() const override {
    Host::NicOptions Options = LinkDriversTest::NicSetup();
    // With room for two frames and two lent buffers, a third of either is enough to reach the
    // full-queue paths.
    Options.ReceiveQueueLimit = 2;
    Options.TransmitQueueLimit = 2;
    return Options;
  }
  // Brings the interface to the state in which it can send and receive. Start has to come before
  // Initialize, and only unicast receive is enabled, so a broadcast frame is filtered until a test
  // widens the filter. The checks are EXPECT because an ASSERT cannot leave a function that
  // returns a value; the pointer comes back even after a failed step.
  EFI_SIMPLE_NETWORK_PROTOCOL *Started() {
    EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Nic->Snp();
    EXPECT_EQ(Snp->Start(Snp), EFI_SUCCESS);
    EXPECT_EQ(Snp->Initialize(Snp, 0, 0), EFI_SUCCESS);
    EXPECT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST, 0, FALSE, 0, nullptr),
              EFI_SUCCESS);
    return Snp;
  }
};

TEST_F(LanTest, FramesArriveAtTheNextRoundInOrderNeverDuringTheSend) {
  Host::Peer Other(*Lan, OtherMac);
  int Echoes = 0;
  // The responder sends from inside a delivery round, which is the case that could recurse or
  // deliver too early. It returns false, and the frames still show up in Received() below.
  Other.AddResponder([&Echoes](Host::Peer &Self, const Host::Frame &Bytes) {
    ++Echoes;
    Self.Send(TestFrame(PeerMac, OtherMac, {0xEE}));
    return false;
  });
  Remote->Send(TestFrame(OtherMac, PeerMac, {1}));
  Remote->Send(TestFrame(OtherMac, PeerMac, {2}));
  EXPECT_EQ(Other.Count(), 0u) << "nothing is delivered inside Send";
  // The round returns 2, the frames queued before it began. The two echoes sent while it ran are
  // not part of that number.
  EXPECT_EQ(Lan->Deliver(), 2u);
  ASSERT_EQ(Other.Count(), 2u);
  // Byte 14 is the first payload byte, after two 6-byte addresses and the 2-byte EtherType. The
  // values 1 and 2 therefore show the order of arrival.
  EXPECT_EQ(Other.Received()[0][14], 1);
  EXPECT_EQ(Other.Received()[1][14], 2);
  EXPECT_EQ(Echoes, 2);
  EXPECT_EQ(Remote->Count(), 0u) << "answers sent during a round wait for the next one";
  // No explicit Deliver() this time: moving the clock by 10 ms is enough to run the round that
  // carries the echoes.
  Advance(10);
  EXPECT_EQ(Remote->Count(), 2u) << "the platform clock runs the rounds";
  EXPECT_EQ(Remote->Count(Host::IsToMac(OtherMac)), 0u) << "a peer sees only its own frames";
}

// Walks the interface through stopped, started, initialized and back. A call made in the wrong
// state must fail with a status that tells which step is missing.
TEST_F(LanTest, SnpFollowsItsStateMachine) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Nic->Snp();
  UINT32 Interrupts = 0;
  EXPECT_EQ(Snp->GetStatus(Snp, &Interrupts, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Snp->Stop(Snp), EFI_NOT_STARTED);
  ASSERT_EQ(Snp->Start(Snp), EFI_SUCCESS);
  EXPECT_EQ(Snp->Start(Snp), EFI_ALREADY_STARTED);
  // Started but not initialized is a different error from not started: the same call gave
  // EFI_NOT_STARTED four checks earlier.
  EXPECT_EQ(Snp->GetStatus(Snp, &Interrupts, nullptr), EFI_DEVICE_ERROR) << "not initialized";
  ASSERT_EQ(Snp->Initialize(Snp, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Nic->Mode().State, EfiSimpleNetworkInitialized);
  EXPECT_EQ(Snp->Stop(Snp), EFI_DEVICE_ERROR) << "shut down first";
  // The way down mirrors the way up. Shutdown undoes Initialize and leaves the interface started,
  // and Stop is accepted from there.
  ASSERT_EQ(Snp->Shutdown(Snp), EFI_SUCCESS);
  ASSERT_EQ(Snp->Stop(Snp), EFI_SUCCESS);
  EXPECT_EQ(Nic->Mode().State, EfiSimpleNetworkStopped);
  // The state is reported even though the size is zero and the buffer null, so the interface must
  // be started before the other arguments matter.
  EXPECT_EQ(Snp->NvData(Snp, TRUE, 0, 0, nullptr), EFI_NOT_STARTED);
}

// Checks an empty queue, a full queue and a caller's buffer that is too short, on one interface
// with a receive limit of two.
TEST_F(LanTest, SnpReceiveReportsEmptyQueuesAndShortBuffers) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Started();
  UINT8 Buffer[1514];
  UINTN Size = sizeof(Buffer);
  UINTN Header = 0;
  EXPECT_EQ(Snp->Receive(Snp, &Header, &Size, Buffer, nullptr, nullptr, nullptr), EFI_NOT_READY);
  // Four frames compete for two places. The 100-byte one and {2} are queued, the broadcast is
  // filtered and takes no place, and {3} finds the queue full.
  Remote->Send(TestFrame(NicMac, PeerMac, std::vector<uint8_t>(100, 0x42)));
  Remote->Send(TestFrame(Host::MacAddress::Broadcast(), PeerMac, {1}));  // filtered
  Remote->Send(TestFrame(NicMac, PeerMac, {2}));
  Remote->Send(TestFrame(NicMac, PeerMac, {3}));  // beyond the queue limit of 2
  Lan->Deliver();
  EXPECT_EQ(Nic->Drops().Filtered, 1u);
  EXPECT_EQ(Nic->Drops().QueueFull, 1u);
  // The packet event must be signalled while frames wait, as a caller would use it to learn that
  // Receive is worth calling.
  EXPECT_EQ(gBS->CheckEvent(Snp->WaitForPacket), EFI_SUCCESS);

  // A 10-byte buffer cannot take the 114-byte frame (14 header + 100 payload). The call writes the
  // needed length into Size and must leave the frame queued, so that the caller can retry with a
  // larger buffer.
  Size = 10;
  EXPECT_EQ(Snp->Receive(Snp, &Header, &Size, Buffer, nullptr, nullptr, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 114u);
  // Size is both input and output, so it is set back to the real capacity before the retry.
  Size = sizeof(Buffer);
  EFI_MAC_ADDRESS Source{};
  EFI_MAC_ADDRESS Destination{};
  UINT16 Protocol = 0;
  ASSERT_EQ(Snp->Receive(Snp, &Header, &Size, Buffer, &Source, &Destination, &Protocol),
            EFI_SUCCESS);
  EXPECT_EQ(Size, 114u) << "the frame stayed queued after the short read";
  EXPECT_EQ(Header, 14u);
  EXPECT_EQ(FromEfi(Source), PeerMac);
  EXPECT_EQ(FromEfi(Destination), NicMac);
  EXPECT_EQ(Protocol, TestEtherType);
  // Both queued frames count although just one has been read: the statistic follows acceptance by
  // the interface, not Receive. The filtered and the overflowing frame are left out.
  EXPECT_EQ(Nic->Statistics().RxGoodFrames, 2u);
}

// Follows transmit buffers from the caller to the interface and back. Each buffer is 20 bytes, 14
// kept free for the header and 6 of payload.
TEST_F(LanTest, SnpTransmitFillsTheHeaderAndReturnsBuffersThroughGetStatus) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Started();
  UINT8 First[20] = {};
  UINT8 Second[20] = {};
  UINT8 Third[20] = {};
  // Marks the payload of the first buffer, so that the frame taken from the LAN at the end can be
  // told from the all-zero second one.
  std::memset(First + 14, 0x11, 6);
  EFI_MAC_ADDRESS Destination = ToEfi(PeerMac);
  UINT16 Type = TestEtherType;
  EXPECT_EQ(Snp->Transmit(Snp, 14, sizeof(First), First, nullptr, nullptr, &Type),
            EFI_INVALID_PARAMETER) << "header fill-in needs a destination";
  EXPECT_EQ(Snp->Transmit(Snp, 8, sizeof(First), First, nullptr, &Destination, &Type),
            EFI_INVALID_PARAMETER) << "HeaderSize must be the media header size";
  // The source pointer is null, in which case the interface fills in its own station address, as
  // the check at offset 6 shows.
  ASSERT_EQ(Snp->Transmit(Snp, 14, sizeof(First), First, nullptr, &Destination, &Type),
            EFI_SUCCESS);
  EXPECT_EQ(Host::MacAddress::From(First), PeerMac) << "the header went into the buffer";
  EXPECT_EQ(Host::MacAddress::From(First + 6), NicMac);
  // Takes the second and last transmit place, so the third call has to be refused until GetStatus
  // hands a buffer back.
  ASSERT_EQ(Snp->Transmit(Snp, 14, sizeof(Second), Second, nullptr, &Destination, &Type),
            EFI_SUCCESS);
  EXPECT_EQ(Snp->Transmit(Snp, 14, sizeof(Third), Third, nullptr, &Destination, &Type),
            EFI_NOT_READY) << "two buffers are still lent to the interface";

  UINT32 Interrupts = 0;
  VOID *Back = nullptr;
  // Each call returns one finished buffer, oldest first, and null once none is left. This happens
  // before the clock moves, so a buffer comes back to its owner before the peer has received the
  // frame.
  ASSERT_EQ(Snp->GetStatus(Snp, &Interrupts, &Back), EFI_SUCCESS);
  EXPECT_TRUE(Interrupts & EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT);
  EXPECT_EQ(Back, First);
  ASSERT_EQ(Snp->GetStatus(Snp, nullptr, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, Second);
  ASSERT_EQ(Snp->GetStatus(Snp, nullptr, &Back), EFI_SUCCESS);
  EXPECT_EQ(Back, nullptr);
  // With both outputs null there is nothing to report, which counts as a caller error.
  EXPECT_EQ(Snp->GetStatus(Snp, nullptr, nullptr), EFI_INVALID_PARAMETER);

  Advance(10);
  std::optional<Host::Frame> Wire = Remote->Take(Host::IsEtherType(TestEtherType));
  ASSERT_TRUE(Wire.has_value());
  EXPECT_EQ((*Wire)[14], 0x11);
}

TEST_F(LanTest, SnpFiltersStationAddressAndStatistics) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = Started();
  // The second entry is a unicast address on purpose. Passing a count of 2 offers it to the filter
  // and is refused; a count of 1 passes just the real group.
  EFI_MAC_ADDRESS Groups[2] = {ToEfi(Host::MacAddress::Parse("01:00:5e:00:00:01")),
                               ToEfi(PeerMac)};
  EXPECT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 2, Groups),
            EFI_INVALID_PARAMETER) << "a unicast address in the multicast list";
  // 0x80 lies outside the defined receive filter bits, which run from 0x01 to 0x10.
  EXPECT_EQ(Snp->ReceiveFilters(Snp, 0x80, 0, FALSE, 0, nullptr), EFI_INVALID_PARAMETER);
  // Enabling multicast adds to the unicast filter that Started() set; the unicast frame to the new
  // address below still gets through.
  ASSERT_EQ(Snp->ReceiveFilters(Snp, EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST, 0, FALSE, 1, Groups),
            EFI_SUCCESS);
  EXPECT_EQ(Nic->Mode().MCastFilterCount, 1u);

  EFI_MAC_ADDRESS NewMac = ToEfi(OtherMac);
  // The filter has to follow the station address. Of the three frames sent next, the one to the
  // old NicMac is now foreign and is dropped, leaving two.
  ASSERT_EQ(Snp->StationAddress(Snp, FALSE, &NewMac), EFI_SUCCESS);
  EXPECT_EQ(Nic->Mac(), OtherMac);
  Remote->Send(TestFrame(OtherMac, PeerMac, {1}));
  Remote->Send(TestFrame(NicMac, PeerMac, {2}));
  Remote->Send(TestFrame(Host::MacAddress::Parse("01:00:5e:00:00:01"), PeerMac, {3}));
  Lan->Deliver();
  EXPECT_EQ(Nic->ReceiveQueueLength(), 2u) << "the new address and the group";
  // With reset TRUE the permanent address comes back and no new address is needed.
  ASSERT_EQ(Snp->StationAddress(Snp, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Nic->Mac(), NicMac);

  EFI_NETWORK_STATISTICS Table{};
  // Too small for the table, so the call fails and stores the full size in Size. The next two
  // calls rely on that value.
  UINTN Size = 8;
  EXPECT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Table), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_NETWORK_STATISTICS));
  // Reset TRUE reads the counters first and clears them afterwards: this call still sees 2 good
  // frames, the next one 0.
  ASSERT_EQ(Snp->Statistics(Snp, TRUE, &Size, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table.RxGoodFrames, 2u);
  EXPECT_EQ(Table.RxMulticastFrames, 1u);
  ASSERT_EQ(Snp->Statistics(Snp, FALSE, &Size, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table.RxGoodFrames, 0u) << "reset with the previous read";

  EFI_IP_ADDRESS Group{};
  Group.v4 = ToEfi(Host::Ipv4Address::Parse("239.255.0.7"));
  EFI_MAC_ADDRESS Mapped{};
  ASSERT_EQ(Snp->MCastIpToMac(Snp, FALSE, &Group, &Mapped), EFI_SUCCESS);
  // Only the low 23 bits of the group address are mapped, so the second octet loses its top bit:
  // 255 (0xff) becomes 0x7f.
  EXPECT_EQ(FromEfi(Mapped).ToString(), "01:00:5e:7f:00:07");
}

TEST_F(LanTest, NicDevicePathEndsInAMacNode) {
  // Walks the path as raw bytes. Every node starts with type, subtype and a 16-bit little-endian
  // length, and its data begins at offset 4.
  const auto *Node = reinterpret_cast<const uint8_t *>(Nic->DevicePath());
  ASSERT_EQ(Node[0], HARDWARE_DEVICE_PATH);
  ASSERT_EQ(Node[1], HW_VENDOR_DP);
  EFI_GUID Vendor;
  std::memcpy(&Vendor, Node + 4, sizeof(Vendor));
  EXPECT_TRUE(Vendor == Host::HostNicVendorGuid);
  // The length covers the whole node including its 4-byte header, so adding it lands on the next
  // node.
  Node += Node[2] | (Node[3] << 8);
  ASSERT_EQ(Node[0], MESSAGING_DEVICE_PATH);
  ASSERT_EQ(Node[1], MSG_MAC_ADDR_DP);
  EXPECT_EQ(Node[2], sizeof(MAC_ADDR_DEVICE_PATH));
  EXPECT_EQ(Host::MacAddress::From(Node + 4), NicMac);
  // The address field is 32 bytes wide although an Ethernet address uses 6, which puts the
  // interface type at offset 4 + 32.
  EXPECT_EQ(Node[4 + 32], 1) << "IfType Ethernet";
  Node += Node[2];
  EXPECT_EQ(Node[0], END_DEVICE_PATH_TYPE);

  // The twin has the same options, and so the same MAC address. Its path must still differ from
  // the first one, or installing it would be refused.
  Host::NicOptions Same = NicSetup();
  Host::VirtualNic Twin(*Lan, Same);
  EXPECT_EQ(Twin.Status(), EFI_SUCCESS) << "every NIC has its own device path";
}

// ---- VLAN and MTU --------------------------------------------------------------------------------

class VlanTest : public LinkDriversTest {
 protected:
  // The reduced MTU and the VLAN are set on the NIC, before the drivers bind, so they have to find
  // both there.
  Host::NicOptions NicSetup() const override {
    Host::NicOptions Options = LinkDriversTest::NicSetup();
    Options.VlanId = 100;
    Options.Mtu = 1400;
    return Options;
  }
};

TEST_F(VlanTest, VlanNicTagsItsFramesAndCarriesTheVlanNode) {
  const auto *Node = reinterpret_cast<const uint8_t *>(Nic->DevicePath());
  // Steps over the vendor node and then the MAC node; the VLAN node comes third and holds its id
  // as a little-endian 16-bit value.
  Node += Node[2] | (Node[3] << 8);
  Node += Node[2] | (Node[3] << 8);
  ASSERT_EQ(Node[0], MESSAGING_DEVICE_PATH);
  ASSERT_EQ(Node[1], MSG_VLAN_DP);
  EXPECT_EQ(Node[4] | (Node[5] << 8), 100);

  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  EFI_SIMPLE_NETWORK_MODE Mode{};
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  ASSERT_NE(Mnp, nullptr);
  // The status is not checked because an unconfigured child answers EFI_NOT_STARTED; the mode data
  // is filled in all the same.
  Mnp->GetModeData(Mnp, nullptr, &Mode);
  EXPECT_EQ(Mode.MaxPacketSize, 1400u) << "the configured MTU";

  // This peer answers for PeerIp with OtherMac, while Remote has no ARP responder. Resolving to
  // OtherMac proves that both request and reply crossed the tagged side.
  Host::Peer Tagged(*Lan, Host::PeerOptions{.Mac = OtherMac, .VlanId = 100});
  Tagged.AnswerArp(PeerIp);
  Completion &Resolved = NewCompletion();
  EFI_IPv4_ADDRESS Target = ToEfi(PeerIp);
  EFI_MAC_ADDRESS Mac{};
  // EFI_NOT_READY means the request was accepted and is pending. The result is written to Mac
  // later, when the event is signalled.
  ASSERT_EQ(Arp->Request(Arp, &Target, Resolved.Event, &Mac), EFI_NOT_READY);
  Advance(200);
  EXPECT_EQ(Tagged.Count(Host::IsArpRequestFor(PeerIp)), 1u);
  EXPECT_EQ(Remote->Count(), 0u) << "an untagged port never sees VLAN 100";
  ASSERT_EQ(Resolved.Signals, 1);
  EXPECT_EQ(FromEfi(Mac), OtherMac);
}

// ---- Life of the drivers on a controller -----------------------------------------------------------

using LifecycleTest = LinkDriversTest;

// Tells whether a handle carries a protocol, by asking for its interface and dropping the pointer.
bool Has(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return gBS->HandleProtocol(Handle, &Guid, &Interface) == EFI_SUCCESS;
}

TEST_F(LifecycleTest, DisconnectWithChildrenAbortsTheirWorkAndFreesEverything) {
  EFI_HANDLE MnpHandle = nullptr;
  EFI_HANDLE ArpHandle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild(&MnpHandle);
  EFI_ARP_PROTOCOL *Arp = NewArpChild(StationIp, true, &ArpHandle);
  ASSERT_TRUE(Mnp && Arp);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = TestConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  Completion &Received = NewCompletion();
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Token.Event = Received.Event;
  // No frame is sent to this receive and nobody answers for SilentIp, so both requests are still
  // open when the NIC is disconnected.
  ASSERT_EQ(Mnp->Receive(Mnp, &Token), EFI_SUCCESS);
  Completion &Resolved = NewCompletion();
  EFI_IPv4_ADDRESS Target = ToEfi(SilentIp);
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(Arp->Request(Arp, &Target, Resolved.Event, &Mac), EFI_NOT_READY);

  ASSERT_EQ(Nic->Disconnect(), EFI_SUCCESS);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(Resolved.Signals, 1);
  EXPECT_FALSE(Has(Nic->Handle(), gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_FALSE(Has(Nic->Handle(), gEfiArpServiceBindingProtocolGuid));
  EXPECT_FALSE(Has(MnpHandle, gEfiManagedNetworkProtocolGuid));
  EXPECT_FALSE(Has(ArpHandle, gEfiArpProtocolGuid));
  EXPECT_EQ(Nic->Mode().State, EfiSimpleNetworkStopped) << "MNP undid what it set up";
  EXPECT_TRUE(ExpectNoLeaks());

  // Connecting again shows that the disconnect left nothing that blocks a new start.
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  EXPECT_TRUE(Has(Nic->Handle(), gEfiArpServiceBindingProtocolGuid));
  EXPECT_NE(NewArpChild(), nullptr);
}

TEST_F(LifecycleTest, UnloadingMnpTakesArpWithIt) {
  EXPECT_NE(NewArpChild(), nullptr);
  EXPECT_NE(NewMnpChild(), nullptr);
  ASSERT_EQ(Platform().UnloadImage(MnpImage), EFI_SUCCESS);
  // Cleared so that TearDown does not unload the same image twice. ArpImage stays set, since the
  // ARP image itself is still loaded.
  MnpImage = nullptr;
  EXPECT_FALSE(Has(Nic->Handle(), gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_FALSE(Has(Nic->Handle(), gEfiArpServiceBindingProtocolGuid));
  // The SNP belongs to the NIC and not to MNP, so it has to survive the unload.
  EXPECT_TRUE(Has(Nic->Handle(), gEfiSimpleNetworkProtocolGuid));
  EXPECT_TRUE(ExpectNoLeaks());
}

TEST_F(LifecycleTest, SecondConnectAndStartFailureLeaveOneWorkingService) {
  EXPECT_EQ(Nic->Connect(), EFI_NOT_FOUND) << "both drivers already run on the NIC";
  ASSERT_EQ(Nic->Disconnect(), EFI_SUCCESS);
  // Every allocation fails: Start of both drivers fails and leaves nothing behind.
  Platform().FailAllocationsFrom(1);
  EXPECT_NE(Nic->Connect(), EFI_SUCCESS);
  // The faults must end here, or the second connect would fail for the same reason as the first.
  Platform().ClearAllocationFaults();
  EXPECT_FALSE(Has(Nic->Handle(), gEfiManagedNetworkServiceBindingProtocolGuid));
  EXPECT_TRUE(ExpectNoLeaks());
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
  EXPECT_NE(NewArpChild(), nullptr);
}

// ---- Capture ------------------------------------------------------------------------------------

using CaptureTest = LinkDriversTest;

TEST_F(CaptureTest, TsharkReadsTheArpExchangeAsWellFormedFrames) {
  // The process id keeps test runs that share the temporary directory from overwriting each
  // other's capture.
  std::filesystem::path Path = std::filesystem::temp_directory_path() /
                               ("link-drivers-arp-" + std::to_string(getpid()) + ".pcap");
  ASSERT_TRUE(Lan->StartCapture(Path.string()));
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  Remote->AnswerArp(PeerIp);
  Completion &Resolved = NewCompletion();
  EFI_IPv4_ADDRESS Target = ToEfi(PeerIp);
  EFI_MAC_ADDRESS Mac{};
  ASSERT_EQ(Arp->Request(Arp, &Target, Resolved.Event, &Mac), EFI_NOT_READY);
  Advance(200);
  ASSERT_EQ(Resolved.Signals, 1);
  // Ends the capture before tshark opens the file. The two records are the broadcast request and
  // the unicast reply.
  Lan->StopCapture();
  EXPECT_EQ(Lan->Capture().RecordCount(), 2u);

  if (!HaveTshark()) {
    std::printf("tshark is not installed; the capture is at %s\n", Path.c_str());
    std::filesystem::remove(Path);
    GTEST_SKIP() << "tshark not installed";
  }
  // The time limit bounds a hanging tshark, as RunCommand waits until the command ends. The last
  // field holds expert warnings, so a well-formed frame prints nothing there and its line ends in
  // a comma.
  std::string Output = RunCommand(
      "timeout 60 tshark -r '" + Path.string() +
      "' -T fields -E separator=, -e eth.src -e eth.dst -e arp.opcode -e arp.src.proto_ipv4 "
      "-e arp.dst.proto_ipv4 -e _ws.expert 2>/dev/null");
  std::filesystem::remove(Path);
  EXPECT_EQ(Output,
            "02:00:00:00:00:01,ff:ff:ff:ff:ff:ff,1,192.0.2.1,192.0.2.2,\n"
            "02:00:00:00:00:02,02:00:00:00:00:01,2,192.0.2.2,192.0.2.1,\n")
      << "one request, one reply, no malformed-packet warnings";
}

}  // namespace
}  // namespace LinkTest
