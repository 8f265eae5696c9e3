// The link interface over the real MNP and ARP drivers and a scripted peer on the virtual LAN.
// The interfaces here use an MNP child of the test's own, configured as the IPv4 service
// configures its child, so each case sees exactly the frames it causes.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "TrelisFixture.h"

namespace TrelisTest {
namespace {

// Any failure to locate handles, including finding none, counts as 0, so the cases compare the
// count before and after a step.
size_t HandlesWith(const EFI_GUID &Guid) {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &Guid, nullptr, &Count, &Handles))) return 0;
  FreePool(Handles);
  return Count;
}

// Each case runs on one MNP child and ends in a fixed order: interfaces, then received packets,
// then the child, then the base fixture. Cases drive the interface directly, step time with
// Advance, and read the outcome from Sent, Received and the interface's own lists.
class LinkTest : public TrelisFixture {
 protected:
  bool LoadTrelisInSetUp() const override { return false; }

  void SetUp() override {
    TrelisFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before Nic is used.
    if (HasFatalFailure()) return;
    ASSERT_EQ(NetCreateServiceChild(Nic->Handle(), ImageHandle(),
                                    &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpChild),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->HandleProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid,
                                  reinterpret_cast<VOID **>(&Mnp)),
              EFI_SUCCESS);
    // Value initialisation leaves the remaining fields zero or FALSE: no queue timeouts, no
    // promiscuous receive, and background polling stays enabled.
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    // 0x0800 is the IPv4 EtherType, so ARP frames are not delivered to this child.
    Config.ProtocolTypeFilter = 0x0800;
    Config.EnableUnicastReceive = TRUE;
    Config.EnableMulticastReceive = TRUE;
    Config.EnableBroadcastReceive = TRUE;
    Config.FlushQueuesOnReset = TRUE;
    ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  }

  void TearDown() override {
    // Interfaces go first because they transmit and receive through the MNP child destroyed below.
    // Frames still waiting are finished into Sent, which is a member and so still exists here.
    for (Ip4Interface *Interface : Owned) {
      while (Interface->RefCnt > 1) Ip4InterfaceFree(Interface, nullptr);
      // The last reference is dropped outside the loop because the loop condition reads RefCnt,
      // which must not be touched once the interface is gone.
      Ip4InterfaceFree(Interface, nullptr);
    }
    Owned.clear();
    // A received packet is a window onto an MNP buffer, so it is given back while the child still
    // exists. A case that releases its own packets must clear the records, or they would be
    // released again here.
    for (const FrameRecord &Record : Received.Records) NetBufRelease(Record.Packet);
    // The handle is still null when SetUp stopped before creating the child.
    if (MnpChild != nullptr) {
      EXPECT_EQ(NetDestroyServiceChild(Nic->Handle(), ImageHandle(),
                                       &gEfiManagedNetworkServiceBindingProtocolGuid, MnpChild),
                EFI_SUCCESS);
    }
    TrelisFixture::TearDown();
  }

  // A new interface on the test's MNP child, with Address/Mask set unless Address is null.
  Ip4Interface *NewInterface(std::optional<UINT32> Address = StationIp.Value(),
                             UINT32 Mask = SubnetMask24) {
    Ip4Interface *Interface = Ip4InterfaceCreate(Mnp, Nic->Handle(), ImageHandle());
    if (Interface == nullptr) return nullptr;
    // Recorded before the address is set, so that an interface whose address fails is still freed
    // by TearDown.
    Owned.push_back(Interface);
    // The optional separates "leave unconfigured" (nullopt) from address 0, which is a real value
    // to set.
    if (Address && EFI_ERROR(Ip4InterfaceSetAddress(Interface, *Address, Mask))) return nullptr;
    return Interface;
  }

  // Frees the last reference of Interface.
  void Release(Ip4Interface *Interface) {
    // Taken off the list first so TearDown does not free it a second time. RefCnt must be 1, since
    // only one reference is dropped.
    Owned.erase(std::remove(Owned.begin(), Owned.end(), Interface), Owned.end());
    Ip4InterfaceFree(Interface, nullptr);
  }

  // Sends a datagram marked Marker to NextHop; the packet comes back through Sent (which
  // releases it), or is released here when the send fails. *Packet receives the NetBuf.
  EFI_STATUS Send(Ip4Interface *Interface, UINT32 NextHop, uint8_t Marker,
                  Ip4Instance *Sender = nullptr, NetBuf **Packet = nullptr) {
    NetBuf *Buffer = MakePacket(Datagram(Host::Ipv4Address::FromValue(NextHop), Marker));
    if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
    // After the frame has finished the packet is released, so callers may compare this pointer but
    // not read through it.
    if (Packet != nullptr) *Packet = Buffer;
    // Success means the callback will deliver the packet exactly once, perhaps much later. An
    // error means no callback comes, which is why the release below cannot double up with the one
    // made through Sent.
    EFI_STATUS Status =
        Ip4InterfaceSend(Interface, Sender, Buffer, NextHop, FrameLog::RecordSent, &Sent);
    if (EFI_ERROR(Status)) NetBufRelease(Buffer);
    return Status;
  }

  // Walks the circular list until it is back at the head; an empty list points at itself and gives
  // 0.
  static size_t Length(const LIST_ENTRY *List) {
    size_t Count = 0;
    for (const LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
      ++Count;
    }
    return Count;
  }

  // Interface must have an ARP child; one set to address 0 has a null Arp and cannot be passed
  // here.
  ARP_STATISTICS ArpStats(Ip4Interface *Interface) {
    ARP_STATISTICS Stats{};
    EXPECT_EQ(ArpGetStatistics(Interface->Arp, &Stats), EFI_SUCCESS);
    return Stats;
  }

  EFI_HANDLE MnpChild = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  // Interfaces that TearDown still has to free; Release takes its argument out.
  std::vector<Ip4Interface *> Owned;
  // Completions in the order they were reported. It is the callback context of every send, so it
  // has to outlive the interfaces.
  FrameLog Sent;
  // Holds each received packet until the case or TearDown releases it.
  FrameLog Received;
};

// A frame that does not parse gives 0xFFFF, which no marker can equal because markers are 8 bits
// wide.
uint16_t IdentificationOf(const Host::Frame &Frame) {
  auto Ip = Host::ParseIpv4(Frame);
  return Ip ? Ip->Identification : 0xFFFF;
}

// ---- Direct mappings --------------------------------------------------------------------------------

struct MappedCase {
  const char *NextHop;
  const char *ExpectedMac;
};

// GoogleTest finds PrintTo by argument lookup and prints the next hop instead of the raw bytes of
// the struct.
void PrintTo(const MappedCase &Case, std::ostream *Out) { *Out << Case.NextHop; }

class MappedSendTest : public LinkTest, public ::testing::WithParamInterface<MappedCase> {};

TEST_P(MappedSendTest, BroadcastAndMulticastNeedNoArp) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  UINT32 NextHop = Host::Ipv4Address::Parse(GetParam().NextHop).Value();
  ASSERT_EQ(Send(Interface, NextHop, 7), EFI_SUCCESS);
  // No queue was made and the frame is already on SentFrames, so it went to MNP within the call.
  // Time has not moved yet, so the token is still outstanding.
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_EQ(Length(&Interface->SentFrames), 1u);
  EXPECT_TRUE(Sent.Records.empty());  // completion is asynchronous

  auto Frame = Remote->WaitFor(Host::IsEtherType(Host::EtherTypeIpv4), 100);
  ASSERT_TRUE(Frame.has_value()) << GetParam().NextHop;
  auto Ethernet = Host::ParseEthernet(*Frame);
  EXPECT_EQ(Ethernet->Destination, Host::MacAddress::Parse(GetParam().ExpectedMac));
  EXPECT_EQ(Ethernet->Source, NicMac);
  std::vector<uint8_t> Expected = Datagram(Host::Ipv4Address::FromValue(NextHop), 7);
  // Compares only as many bytes as the datagram has, so Ethernet padding after a short datagram
  // does not matter.
  EXPECT_TRUE(std::equal(Expected.begin(), Expected.end(), Ethernet->Payload.begin()));
  EXPECT_EQ(Remote->Count(Host::IsEtherType(Host::EtherTypeArp)), 0u);

  Advance(50);
  ASSERT_EQ(Sent.Records.size(), 1u);
  EXPECT_EQ(Sent.Records[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Sent.Records[0].LinkFlag, 0u);
  EXPECT_EQ(Sent.Records[0].Tpl, TPL_CALLBACK);
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
}

INSTANTIATE_TEST_SUITE_P(Trelis, MappedSendTest,
                         ::testing::Values(MappedCase{"255.255.255.255", "ff:ff:ff:ff:ff:ff"},
                                           MappedCase{"224.0.0.1", "01:00:5e:00:00:01"},
                                           MappedCase{"239.129.2.3", "01:00:5e:01:02:03"}));

// ---- ARP resolution ---------------------------------------------------------------------------

// Runs tshark over a capture; returns its standard output.
std::string RunTshark(const std::string &Arguments) {
  // The command goes through the shell, so a filter with spaces or bars needs its own quotes. The
  // timeout keeps a hung tshark from blocking the run, and its error output is dropped.
  std::string Command = "timeout 60 tshark " + Arguments + " 2>/dev/null";
  std::string Output;
  // If the pipe cannot be opened the result is an empty string, the same as for a run without
  // output.
  if (FILE *Pipe = popen(Command.c_str(), "r")) {
    char Buffer[512];
    while (fgets(Buffer, sizeof(Buffer), Pipe) != nullptr) Output += Buffer;
    pclose(Pipe);
  }
  return Output;
}

TEST_F(LinkTest, FramesToOneUnresolvedNextHopShareOneRequestAndKeepTheirOrder) {
  std::string Capture = ::testing::TempDir() + "trelis-arp-queue.pcap";
  ASSERT_TRUE(Lan->StartCapture(Capture));
  Remote->AnswerArp(PeerIp);
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);

  // Time does not move between the two sends, so the second one finds the queue of the first still
  // waiting for its reply.
  ASSERT_EQ(Send(Interface, PeerIp.Value(), 1), EFI_SUCCESS);
  ASSERT_EQ(Send(Interface, PeerIp.Value(), 2), EFI_SUCCESS);
  ASSERT_EQ(Length(&Interface->ArpQues), 1u);
  ArpQue *Que = BASE_CR(GetFirstNode(&Interface->ArpQues), ArpQue, Link);
  // The queue keeps the next hop in network byte order, while the send call takes it in host
  // order.
  EXPECT_EQ(Que->Address, HTONL(PeerIp.Value()));
  ASSERT_EQ(Length(&Que->Frames), 2u);
  LinkTxToken *First = BASE_CR(GetFirstNode(&Que->Frames), LinkTxToken, Link);
  EXPECT_EQ(PacketBytes(First->Packet).at(5), 1u);  // low byte of the Identification
  // A frame waiting for ARP is only on its queue; it moves to SentFrames when it is handed to MNP.
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));

  Advance(300);
  EXPECT_EQ(Remote->Count(Host::IsArpRequestFor(PeerIp)), 1u);
  std::vector<Host::Frame> Datagrams = Remote->TakeAll(Host::IsEtherType(Host::EtherTypeIpv4));
  ASSERT_EQ(Datagrams.size(), 2u);
  EXPECT_EQ(IdentificationOf(Datagrams[0]), 1u);
  EXPECT_EQ(IdentificationOf(Datagrams[1]), 2u);
  for (const Host::Frame &Frame : Datagrams) {
    EXPECT_EQ(Host::ParseEthernet(Frame)->Destination, PeerMac);
  }
  ASSERT_EQ(Sent.Records.size(), 2u);
  for (const FrameRecord &Record : Sent.Records) {
    EXPECT_EQ(Record.Status, EFI_SUCCESS);
    EXPECT_EQ(Record.Tpl, TPL_CALLBACK);
  }
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));

  // Now the cache answers: the next frame goes to MNP at once.
  ASSERT_EQ(Send(Interface, PeerIp.Value(), 3), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_EQ(Length(&Interface->SentFrames), 1u);
  Advance(50);
  EXPECT_EQ(Sent.Records.size(), 3u);
  // The capture is closed before tshark reads it back.
  Lan->StopCapture();

  // tshark is optional: without it the case ends here with the checks above already made.
  if (access("/usr/bin/tshark", X_OK) != 0) return;
  std::string Arp = RunTshark("-r " + Capture +
                              " -Y arp -T fields -e arp.opcode -e arp.src.proto_ipv4"
                              " -e arp.dst.proto_ipv4");
  // Opcode 1 is the station's request and opcode 2 the peer's reply. Exactly these two lines also
  // show that the third send caused no ARP traffic.
  EXPECT_EQ(Arp, "1\t192.0.2.1\t192.0.2.2\n2\t192.0.2.2\t192.0.2.1\n");
  EXPECT_EQ(RunTshark("-r " + Capture + " -Y \"_ws.malformed || _ws.expert.severity == error\""),
            "");
  std::filesystem::remove(Capture);
}

TEST_F(LinkTest, FailedResolutionFinishesEveryWaitingFrame) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  ASSERT_EQ(Send(Interface, SilentIp.Value(), 1), EFI_SUCCESS);
  ASSERT_EQ(Send(Interface, SilentIp.Value(), 2), EFI_SUCCESS);
  // Long enough for ARP to use up its retries against an address that does not answer.
  Advance(10000);
  ASSERT_EQ(Sent.Records.size(), 2u);
  for (const FrameRecord &Record : Sent.Records) {
    // Both sends had already returned success, so the failure can reach the sender only through
    // the callback.
    EXPECT_EQ(Record.Status, EFI_NO_MAPPING);
    EXPECT_EQ(Record.Tpl, TPL_CALLBACK);
  }
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  // Only a lower bound, because the number of retries is not what this case is about.
  EXPECT_GE(Remote->Count(Host::IsArpRequestFor(SilentIp)), 1u);
  EXPECT_EQ(Remote->Count(Host::IsEtherType(Host::EtherTypeIpv4)), 0u);
}

TEST_F(LinkTest, CancellingSomeFramesOfAQueueKeepsItsRequest) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  NetBuf *First = nullptr;
  NetBuf *Second = nullptr;
  ASSERT_EQ(Send(Interface, SilentIp.Value(), 1, nullptr, &First), EFI_SUCCESS);
  ASSERT_EQ(Send(Interface, SilentIp.Value(), 2, nullptr, &Second), EFI_SUCCESS);
  ASSERT_EQ(ArpStats(Interface).PendingRequests, 1u);

  // The matcher gets the packet as its context, so just the one frame carrying it is cancelled.
  // The callback runs before the call returns, as no time passes before the check.
  Ip4InterfaceCancelFrames(Interface, EFI_ABORTED, Ip4FrameMatchesPacket, First);
  ASSERT_EQ(Sent.Records.size(), 1u);
  EXPECT_EQ(Sent.Records[0].Packet, First);
  EXPECT_EQ(Sent.Records[0].Status, EFI_ABORTED);
  ASSERT_EQ(Length(&Interface->ArpQues), 1u);
  EXPECT_EQ(Length(&BASE_CR(GetFirstNode(&Interface->ArpQues), ArpQue, Link)->Frames), 1u);
  EXPECT_EQ(ArpStats(Interface).PendingRequests, 1u);

  Ip4InterfaceCancelFrames(Interface, EFI_ABORTED, Ip4FrameMatchesPacket, Second);
  ASSERT_EQ(Sent.Records.size(), 2u);
  EXPECT_EQ(Sent.Records[1].Packet, Second);
  EXPECT_EQ(Sent.Records[1].Status, EFI_ABORTED);
  // Removing the last frame takes the queue with it and withdraws the ARP request, which would
  // otherwise complete for a queue that no longer exists.
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_EQ(ArpStats(Interface).PendingRequests, 0u);

  // Nothing is finished twice once the retries would have run out.
  Advance(10000);
  EXPECT_EQ(Sent.Records.size(), 2u);
}

TEST_F(LinkTest, FreeingOneOfTwoReferencesCancelsOnlyThatInstancesFrames) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  // Serves only as an identity: its address marks which frames belong to the sharer.
  Ip4Instance Sharer{};
  // The second reference is set by hand, so the first free below must leave the interface alive.
  Interface->RefCnt = 2;  // the service and one instance share the interface
  ASSERT_EQ(Send(Interface, SilentIp.Value(), 1, &Sharer), EFI_SUCCESS);
  // A broadcast goes straight to SentFrames while frame 1 waits on the ARP queue, so cancelling
  // the sharer's frames has to cover both lists.
  ASSERT_EQ(Send(Interface, IP4_ADDRESS_LIMITED_BROADCAST, 2, &Sharer), EFI_SUCCESS);
  // Shares the queue of frame 1 but has no instance, so that queue and its request must survive
  // the sharer's free.
  ASSERT_EQ(Send(Interface, SilentIp.Value(), 3, nullptr), EFI_SUCCESS);
  size_t ArpChildren = HandlesWith(gEfiArpProtocolGuid);

  EXPECT_EQ(Ip4InterfaceFree(Interface, &Sharer), EFI_SUCCESS);
  ASSERT_EQ(Sent.Records.size(), 2u);
  for (const FrameRecord &Record : Sent.Records) {
    EXPECT_EQ(Record.IpInstance, &Sharer);
    EXPECT_EQ(Record.Status, EFI_ABORTED);
  }
  EXPECT_EQ(Interface->RefCnt, 1);
  ASSERT_EQ(Length(&Interface->ArpQues), 1u);
  EXPECT_NE(Interface->Arp, nullptr);
  EXPECT_EQ(ArpStats(Interface).PendingRequests, 1u);

  // The last reference cancels what is left, here frame 3, and destroys the ARP child. Interface
  // is invalid from here on.
  Release(Interface);
  ASSERT_EQ(Sent.Records.size(), 3u);
  EXPECT_EQ(Sent.Records[2].IpInstance, nullptr);
  EXPECT_EQ(Sent.Records[2].Status, EFI_ABORTED);
  EXPECT_EQ(HandlesWith(gEfiArpProtocolGuid), ArpChildren - 1);
  // Lets the cancelled retries and the transmit run past their time, to show that nothing reports
  // to the freed interface's frames again.
  Advance(10000);
  EXPECT_EQ(Sent.Records.size(), 3u);
}

// ---- Addresses --------------------------------------------------------------------------------

TEST_F(LinkTest, AddressZeroGivesAConfiguredInterfaceWithoutArp) {
  Ip4Interface *Interface = NewInterface(std::nullopt);
  ASSERT_NE(Interface, nullptr);
  EXPECT_FALSE(Interface->Configured);
  size_t ArpChildren = HandlesWith(gEfiArpProtocolGuid);
  ASSERT_EQ(Ip4InterfaceSetAddress(Interface, 0, 0), EFI_SUCCESS);
  EXPECT_TRUE(Interface->Configured);
  EXPECT_EQ(Interface->Arp, nullptr);
  EXPECT_EQ(Interface->ArpHandle, nullptr);
  EXPECT_EQ(HandlesWith(gEfiArpProtocolGuid), ArpChildren);

  // With no ARP child a unicast next hop cannot be resolved. The error is returned directly, so
  // only the broadcast below shows up in Sent.
  EXPECT_EQ(Send(Interface, PeerIp.Value(), 1), EFI_NO_MAPPING);
  EXPECT_EQ(Send(Interface, IP4_ADDRESS_LIMITED_BROADCAST, 2), EFI_SUCCESS);
  Advance(100);
  ASSERT_EQ(Sent.Records.size(), 1u);
  EXPECT_EQ(Sent.Records[0].Status, EFI_SUCCESS);
  EXPECT_EQ(Remote->Count(Host::IsEtherType(Host::EtherTypeArp)), 0u);
}

struct AddressCase {
  const char *Address;
  const char *Mask;
  const char *SubnetBroadcast;
  const char *NetBroadcast;
};

void PrintTo(const AddressCase &Case, std::ostream *Out) {
  *Out << Case.Address << "/" << Case.Mask;
}

class AddressTest : public LinkTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressTest, BroadcastAddressesFollowMaskAndClass) {
  const AddressCase &Case = GetParam();
  Ip4Interface *Interface = NewInterface(Host::Ipv4Address::Parse(Case.Address).Value(),
                                         Host::Ipv4Address::Parse(Case.Mask).Value());
  ASSERT_NE(Interface, nullptr);
  EXPECT_EQ(Interface->SubnetBroadcast, Host::Ipv4Address::Parse(Case.SubnetBroadcast).Value());
  EXPECT_EQ(Interface->NetBroadcast, Host::Ipv4Address::Parse(Case.NetBroadcast).Value());
  EXPECT_NE(Interface->Arp, nullptr);
}

// In the first row both broadcasts agree because /24 is also the class C mask; the other rows keep
// the two apart.
INSTANTIATE_TEST_SUITE_P(
    Trelis, AddressTest,
    ::testing::Values(AddressCase{"192.0.2.1", "255.255.255.0", "192.0.2.255", "192.0.2.255"},
                      AddressCase{"10.1.2.3", "255.255.0.0", "10.1.255.255", "10.255.255.255"},
                      AddressCase{"172.16.5.4", "255.255.255.0", "172.16.5.255",
                                  "172.16.255.255"},
                      AddressCase{"198.51.100.9", "255.255.255.252", "198.51.100.11",
                                  "198.51.100.255"}));

TEST_F(LinkTest, NewAddressReplacesTheArpChild) {
  const Host::Ipv4Address Moved = Host::Ipv4Address::Parse("192.0.2.7");
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  EFI_HANDLE OldChild = Interface->ArpHandle;
  ASSERT_NE(OldChild, nullptr);
  size_t ArpChildren = HandlesWith(gEfiArpProtocolGuid);

  ASSERT_EQ(Ip4InterfaceSetAddress(Interface, Moved.Value(), SubnetMask24), EFI_SUCCESS);
  EXPECT_NE(Interface->ArpHandle, nullptr);
  EXPECT_NE(Interface->ArpHandle, OldChild);
  EXPECT_FALSE(HasProtocol(OldChild, gEfiArpProtocolGuid));
  // One child went and one came, so an equal count shows that the old one was not left behind.
  EXPECT_EQ(HandlesWith(gEfiArpProtocolGuid), ArpChildren);

  // The new child answers for the new address only.
  Remote->Send(Host::BuildArpRequest(PeerMac, PeerIp, StationIp));
  Remote->Send(Host::BuildArpRequest(PeerMac, PeerIp, Moved));
  Advance(100);
  EXPECT_EQ(Remote->Count(Host::IsArpReplyFrom(StationIp)), 0u);
  EXPECT_EQ(Remote->Count(Host::IsArpReplyFrom(Moved)), 1u);
}

// ---- Receive ----------------------------------------------------------------------------------------

struct ReceiveCase {
  // An Ethernet address, not an IPv4 one.
  const char *Destination;
  UINT32 ExpectedFlag;
};

void PrintTo(const ReceiveCase &Case, std::ostream *Out) { *Out << "to " << Case.Destination; }

class ReceiveTest : public LinkTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveTest, FramesArriveUncopiedWithTheirLinkFlags) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  EFI_MAC_ADDRESS Group = ToEfiMac(Host::MacAddress::Parse("01:00:5e:00:00:01"));
  // Enabling multicast receive is not enough: MNP delivers a group's frames only after the group
  // is joined. The other cases join too, which does not affect them.
  ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
  ASSERT_EQ(Ip4InterfaceReceive(Interface, nullptr, FrameLog::RecordReceived, &Received),
            EFI_SUCCESS);
  // An interface holds one receive at a time; a second is refused while the first is pending.
  EXPECT_EQ(Ip4InterfaceReceive(Interface, nullptr, FrameLog::RecordReceived, &Received),
            EFI_ALREADY_STARTED);

  // 100 bytes of IPv4: no Ethernet padding to cut.
  Host::Ipv4Packet Ip;
  Ip.Protocol = ExperimentalProtocol;
  Ip.Source = PeerIp;
  Ip.Destination = StationIp;
  // With the 20-byte header this makes 100 bytes, above Ethernet's 46-byte minimum payload.
  Ip.Payload.assign(80, 0x5A);
  std::vector<uint8_t> Bytes = Host::SerializeIpv4(Ip);
  // The IPv4 destination is the station in every case, so the expected flag can come only from the
  // Ethernet destination.
  Remote->Send(Host::BuildIpv4Frame(Host::MacAddress::Parse(GetParam().Destination), PeerMac, Ip));
  Advance(100);

  ASSERT_EQ(Received.Records.size(), 1u);
  const FrameRecord &Record = Received.Records[0];
  EXPECT_EQ(Record.Status, EFI_SUCCESS);
  EXPECT_EQ(Record.LinkFlag, GetParam().ExpectedFlag);
  EXPECT_EQ(Record.Tpl, TPL_CALLBACK);
  ASSERT_NE(Record.Packet, nullptr);
  EXPECT_EQ(PacketBytes(Record.Packet), Bytes);
  // One window straight onto MNP's buffer, handed back through the vector's free routine.
  EXPECT_EQ(Record.Packet->BlockOpNum, 1u);
  EXPECT_NE(Record.Packet->Vector->Free, nullptr);
  // The flag is clear because the first block is MNP's memory, which the net buffer library must
  // not free itself.
  EXPECT_EQ(Record.Packet->Vector->Flag & NET_VECTOR_OWN_FIRST, 0u);
  EXPECT_EQ(Interface->PendingReceive, nullptr);  // the consumer posts the next one

  MNP_STATISTICS Before{};
  ASSERT_EQ(MnpGetStatistics(Mnp, &Before), EFI_SUCCESS);
  // The packet still holds MNP's buffer, so MNP counts it as outstanding until the release below
  // recycles it.
  EXPECT_EQ(Before.RxOutstanding, 1u);
  NetBufRelease(Record.Packet);
  // Keeps TearDown from releasing the packet again. Record refers into this vector and is dangling
  // afterwards.
  Received.Records.clear();
  MNP_STATISTICS After{};
  ASSERT_EQ(MnpGetStatistics(Mnp, &After), EFI_SUCCESS);
  EXPECT_EQ(After.RxOutstanding, 0u);
  EXPECT_EQ(After.RxRecycled, Before.RxRecycled + 1);
}

INSTANTIATE_TEST_SUITE_P(Trelis, ReceiveTest,
                         ::testing::Values(ReceiveCase{"02:00:00:00:00:01", 0},
                                           ReceiveCase{"ff:ff:ff:ff:ff:ff", LinkFlagBroadcast},
                                           ReceiveCase{"01:00:5e:00:00:01", LinkFlagMulticast}));

TEST_F(LinkTest, CancelledReceiveReportsTheCancellationWithoutAPacket) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  ASSERT_EQ(Ip4InterfaceReceive(Interface, nullptr, FrameLog::RecordReceived, &Received),
            EFI_SUCCESS);
  // The callback is expected before this call returns; no time is advanced before the record is
  // checked.
  Ip4InterfaceCancelReceive(Interface);
  EXPECT_EQ(Interface->PendingReceive, nullptr);
  ASSERT_EQ(Received.Records.size(), 1u);
  EXPECT_EQ(Received.Records[0].Status, EFI_ABORTED);
  EXPECT_EQ(Received.Records[0].Packet, nullptr);
  Received.Records.clear();
  // A new receive can be posted afterwards.
  EXPECT_EQ(Ip4InterfaceReceive(Interface, nullptr, FrameLog::RecordReceived, &Received),
            EFI_SUCCESS);
}

// ---- Failures -----------------------------------------------------------------------------------------

TEST_F(LinkTest, FailedSendsLeaveNothingBehind) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  int Failures = 0;
  // Each round makes the Nth allocation of the send fail, one step later each time, until N passes
  // the last allocation and the send succeeds. The limit of 20 only bounds the loop.
  for (uint64_t N = 1; N <= 20; ++N) {
    // Built before the fault is armed, so its own allocations do not use up the count.
    NetBuf *Packet = MakePacket(Datagram(PeerIp, 1));
    ASSERT_NE(Packet, nullptr);
    uint64_t Serial = Platform().NextAllocationSerial();
    size_t Events = Platform().OpenEventCount();
    Platform().FailAllocation(N);
    EFI_STATUS Status = Ip4InterfaceSend(Interface, nullptr, Packet,
                                         IP4_ADDRESS_LIMITED_BROADCAST, FrameLog::RecordSent,
                                         &Sent);
    // Disarmed before the checks, whose own allocations must not fail.
    Platform().ClearAllocationFaults();
    if (!EFI_ERROR(Status)) {
      Advance(50);
      break;
    }
    ++Failures;
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES) << "allocation " << N;
    EXPECT_TRUE(IsListEmpty(&Interface->SentFrames)) << "allocation " << N;
    EXPECT_EQ(Platform().OpenEventCount(), Events) << "allocation " << N;
    EXPECT_TRUE(AllocationsSince(Serial).empty()) << "allocation " << N;
    // A failed send leaves the packet with the caller.
    NetBufRelease(Packet);
  }
  EXPECT_GE(Failures, 1);
  // One record means that the loop did reach a successful send and that none of the failed ones
  // called back.
  ASSERT_EQ(Sent.Records.size(), 1u);

  // A queue that cannot be made, or an ARP request that fails, leaves no queue and no callback.
  for (uint64_t N = 1; N <= 6; ++N) {
    // Send builds its packet after the fault is armed, so the lowest values of N can already fail
    // there. The exact status is therefore left unchecked.
    Platform().FailAllocation(N);
    EFI_STATUS Status = Send(Interface, SilentIp.Value(), 9);
    Platform().ClearAllocationFaults();
    if (!EFI_ERROR(Status)) break;
    EXPECT_TRUE(IsListEmpty(&Interface->ArpQues)) << "allocation " << N;
  }
  // A null matcher selects every frame, here the one queued by the send that got through.
  Ip4InterfaceCancelFrames(Interface, EFI_ABORTED, nullptr, nullptr);
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  // One completion from the first loop plus this cancelled frame; failed sends add none.
  EXPECT_EQ(Sent.Records.size(), 2u);
}

TEST_F(LinkTest, TransmitRefusedByMnpIsReturnedWithoutCallback) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  // Configuring with null resets the child, after which MNP refuses to transmit with
  // EFI_NOT_STARTED.
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Send(Interface, IP4_ADDRESS_LIMITED_BROADCAST, 1), EFI_NOT_STARTED);
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  Advance(100);
  EXPECT_TRUE(Sent.Records.empty());
}

TEST_F(LinkTest, TransmitRefusedAfterResolutionFinishesThatFrame) {
  Remote->AnswerArp(PeerIp);
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  ASSERT_EQ(Send(Interface, PeerIp.Value(), 1), EFI_SUCCESS);
  ASSERT_EQ(Length(&Interface->ArpQues), 1u);
  // The child is reset only once the frame is queued. ARP can still resolve the address, so the
  // refusal comes when the queue is flushed.
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  Advance(300);
  ASSERT_EQ(Sent.Records.size(), 1u);
  // The send had already returned success, so unlike a direct refusal this one has to go through
  // the callback.
  EXPECT_EQ(Sent.Records[0].Status, EFI_NOT_STARTED);
  EXPECT_TRUE(IsListEmpty(&Interface->ArpQues));
  EXPECT_TRUE(IsListEmpty(&Interface->SentFrames));
  EXPECT_EQ(Remote->Count(Host::IsEtherType(Host::EtherTypeIpv4)), 0u);
}

TEST_F(LinkTest, FrameThatCannotBeWrappedIsRecycledAtOnce) {
  Ip4Interface *Interface = NewInterface();
  ASSERT_NE(Interface, nullptr);
  Host::Ipv4Packet Ip;
  Ip.Protocol = ExperimentalProtocol;
  Ip.Source = PeerIp;
  Ip.Destination = StationIp;
  Ip.Payload.assign(80, 0x11);
  bool SawWrapFailure = false;
  // Which allocation does the wrapping is not known in advance, so N rises until a record reports
  // EFI_OUT_OF_RESOURCES.
  for (uint64_t N = 1; N <= 8 && !SawWrapFailure; ++N) {
    ASSERT_EQ(Ip4InterfaceReceive(Interface, nullptr, FrameLog::RecordReceived, &Received),
              EFI_SUCCESS);
    // Sent before the fault is armed, so building the frame does not count towards N.
    Remote->Send(Host::BuildIpv4Frame(NicMac, PeerMac, Ip));
    Platform().FailAllocation(N);
    Advance(50);
    Platform().ClearAllocationFaults();
    for (const FrameRecord &Record : Received.Records) {
      if (Record.Status == EFI_OUT_OF_RESOURCES) {
        EXPECT_EQ(Record.Packet, nullptr);
        SawWrapFailure = true;
      }
      NetBufRelease(Record.Packet);
    }
    Received.Records.clear();
    // A fault that hits before delivery can lose the frame and leave the receive posted. It is
    // cancelled so that the next round's receive is not refused as already started.
    if (Interface->PendingReceive != nullptr) Ip4InterfaceCancelReceive(Interface);
    // The cancellation adds a record without a packet, which must not carry over into the next
    // round.
    Received.Records.clear();
    MNP_STATISTICS Stats{};
    ASSERT_EQ(MnpGetStatistics(Mnp, &Stats), EFI_SUCCESS);
    // Holds for every N: whether the frame was lost, delivered or failed to wrap, its buffer is
    // back with MNP.
    EXPECT_EQ(Stats.RxOutstanding, 0u) << "allocation " << N;
  }
  // Without this the case could pass without ever reaching the wrap failure.
  EXPECT_TRUE(SawWrapFailure);
}

}  // namespace
}  // namespace TrelisTest
