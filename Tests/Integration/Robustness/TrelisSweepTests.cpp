// Allocation-failure sweeps over the IPv4 driver's operations that the driver's own tests do not
// sweep: a child's whole life through the service binding, a fragmented transmit through
// EFI_IP4_PROTOCOL, a fragmented receive through reassembly to a receive token, a fragmented
// echo request answered with a fragmented reply, and a group join and leave.
#include <cstring>

#include "InstanceFixture.h"
#include "Sweep.h"

namespace TrelisTest {
namespace {

const Host::Ipv4Address Group = Host::Ipv4Address::Parse("239.1.2.3");

VOID EFIAPI NoteSignal(EFI_EVENT Event, VOID *Context) { ++*static_cast<int *>(Context); }

// An event that counts its signals, closed when the object goes.
struct ScopedEvent {
  EFI_EVENT Event = nullptr;
  int Count = 0;
  ScopedEvent() {
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoteSignal, &Count, &Event),
              EFI_SUCCESS);
  }
  ~ScopedEvent() {
    if (Event != nullptr) gBS->CloseEvent(Event);
  }
  ScopedEvent(const ScopedEvent &) = delete;
  ScopedEvent &operator=(const ScopedEvent &) = delete;
};

class TrelisSweepTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure()) return;
    // A datagram that waits for a receive token (delivery short of memory keeps it queued)
    // is dropped after two ticks, well within the settling after each run.
    EFI_IP4_CONFIG_DATA Config = StationConfig();
    Config.ReceiveTimeout = 2000000;
    Receiver = ConfiguredInstance(Config);
    ASSERT_NE(Receiver, nullptr);
  }

  Robustness::SweepResult Sweep(const std::string &Name, std::function<EFI_STATUS()> Run,
                                std::function<void()> Settle = {},
                                std::function<EFI_STATUS()> Undo = {},
                                bool SuccessIsAFallback = false) {
    Robustness::SweepScenario Scenario;
    Scenario.Name = Name;
    Scenario.Run = std::move(Run);
    Scenario.Undo = std::move(Undo);
    Scenario.Settle = std::move(Settle);
    Scenario.SuccessIsAFallback = SuccessIsAFallback;
    return Robustness::RunSweep(Platform(), Scenario);
  }

  // Lets every reassembly entry a failed run left time out (120 service ticks), and drops
  // whatever the peer collected.
  void ExpireReassembly() {
    Ticks(121);
    Remote->Clear();
  }

  // A fragmented datagram from the peer (Payload split into pieces of PerFragment bytes),
  // sent last fragment first.
  void SendFragmentedFromPeer(Host::Ipv4Packet Ip, size_t PerFragment) {
    Ip.Identification = ++NextIdentification;
    std::vector<Host::Frame> Frames = Host::BuildIpv4Fragments(NicMac, PeerMac, Ip, PerFragment);
    for (auto Frame = Frames.rbegin(); Frame != Frames.rend(); ++Frame) Remote->Send(*Frame);
  }

  EFI_IP4_PROTOCOL *Receiver = nullptr;
  uint16_t NextIdentification = 0x3000;
};

// Create a child, configure it, join a group and add a route; then destroy it with all of that
// still in place (the undo, which must succeed whatever memory it lacks).
TEST_F(TrelisSweepTest, ChildLifeThroughTheServiceBinding) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4ServiceBinding();
  ASSERT_NE(Sb, nullptr);
  EFI_HANDLE Child = nullptr;
  auto Build = [&]() -> EFI_STATUS {
    Child = nullptr;
    EFI_STATUS Status = Sb->CreateChild(Sb, &Child);
    if (EFI_ERROR(Status)) return Status;
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    Status = gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Ip4));
    if (EFI_ERROR(Status)) return Status;
    EFI_IP4_CONFIG_DATA Config = StationConfig(StationIp);
    Status = Ip4->Configure(Ip4, &Config);
    if (EFI_ERROR(Status)) return Status;
    EFI_IPv4_ADDRESS Address = Ip4AddressFromHost(Group.Value());
    Status = Ip4->Groups(Ip4, TRUE, &Address);
    if (EFI_ERROR(Status)) return Status;
    EFI_IPv4_ADDRESS Subnet = Ip4AddressFromHost(FarIp.Value() & SubnetMask24);
    EFI_IPv4_ADDRESS Mask = Ip4AddressFromHost(SubnetMask24);
    EFI_IPv4_ADDRESS Gateway = Ip4AddressFromHost(RouterIp.Value());
    return Ip4->Routes(Ip4, FALSE, &Subnet, &Mask, &Gateway);
  };
  auto Destroy = [&]() -> EFI_STATUS {
    Advance(50);
    EFI_STATUS Status = Child == nullptr ? EFI_SUCCESS : Sb->DestroyChild(Sb, Child);
    Advance(50);
    Remote->Clear();
    return Status;
  };
  Sweep("ip4-child-life", Build, {}, Destroy);
}

// A 4,000-byte transmit through EFI_IP4_PROTOCOL in three fragments; success means the token
// completed with EFI_SUCCESS and the peer could reassemble exactly the payload.
TEST_F(TrelisSweepTest, FragmentedTransmitThroughTheProtocol) {
  std::vector<uint8_t> Payload = Pattern(4000, 0x11);
  auto Send = [&]() -> EFI_STATUS {
    ScopedEvent Signal;
    Transmission Tx;
    Tx.Destination = PeerIp;
    Tx.Fragments = {std::vector<uint8_t>(Payload.begin(), Payload.begin() + 1500),
                    std::vector<uint8_t>(Payload.begin() + 1500, Payload.end())};
    EFI_IP4_COMPLETION_TOKEN *Token = Tx.Build(Signal.Event);
    EFI_STATUS Status = Receiver->Transmit(Receiver, Token);
    Settle();
    std::vector<Host::Ipv4Packet> Pieces = TakeIpv4(Host::IsIpv4(ExperimentalProtocol, PeerIp));
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Signal.Count, 0) << "a refused token is never signalled";
      return Status;
    }
    EXPECT_EQ(Signal.Count, 1) << "an accepted token completes once";
    if (Signal.Count != 1) return EFI_DEVICE_ERROR;
    if (EFI_ERROR(Token->Status)) {
      return Token->Status;
    }
    auto Whole = ReassembleAtPeer(Pieces);
    EXPECT_TRUE(Whole.has_value()) << Pieces.size() << " fragments reached the peer";
    if (!Whole) return EFI_DEVICE_ERROR;
    EXPECT_EQ(Whole->Payload, Payload);
    return Whole->Payload == Payload ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  };
  Sweep("ip4-transmit-fragmented", Send);
}

// A datagram to the peer while its address is not in the ARP cache (so the frame waits in a
// queue for the resolution), then one from the peer delivered to a receive token. A failure
// anywhere on the way, the queue's own allocation included, must leave the link sending and
// receiving for the clean run after it, with no receive buffer held.
TEST_F(TrelisSweepTest, TransmitToAnUnresolvedNextHopThenReceive) {
  std::vector<uint8_t> Out = Pattern(200, 0x44);
  std::vector<uint8_t> In = Pattern(300, 0x55);
  auto ForgetNeighbours = [&] {
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, &Service()->Interfaces) {
      Ip4Interface *Interface = BASE_CR(Link, Ip4Interface, Link);
      if (Interface->Arp != nullptr) Interface->Arp->Delete(Interface->Arp, TRUE, nullptr);
    }
  };
  auto SendThenReceive = [&]() -> EFI_STATUS {
    ForgetNeighbours();
    ScopedEvent Sent;
    Transmission Tx;
    Tx.Destination = PeerIp;
    Tx.Fragments = {Out};
    EFI_IP4_COMPLETION_TOKEN *TxToken = Tx.Build(Sent.Event);
    EFI_STATUS Status = Receiver->Transmit(Receiver, TxToken);
    bool Queued = false;
    LIST_ENTRY *Link;
    LIST_FOR_EACH(Link, &Service()->Interfaces) {
      if (!IsListEmpty(&BASE_CR(Link, Ip4Interface, Link)->ArpQues)) Queued = true;
    }
    EXPECT_EQ(Queued, !EFI_ERROR(Status)) << "an accepted frame waits for the resolution";
    // Long enough for an ARP request that could not be sent at first to go out on a retry.
    Advance(1500);
    std::vector<Host::Ipv4Packet> Wire = TakeIpv4(Host::IsIpv4(ExperimentalProtocol, PeerIp));
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(Sent.Count, 0) << "a refused token is never signalled";
      return Status;
    }
    EXPECT_EQ(Sent.Count, 1) << "an accepted token completes once";
    if (Sent.Count != 1) return EFI_DEVICE_ERROR;
    if (EFI_ERROR(TxToken->Status)) return TxToken->Status;
    EXPECT_EQ(Wire.size(), 1u);
    if (Wire.size() != 1 || Wire[0].Payload != Out) return EFI_DEVICE_ERROR;

    ScopedEvent Received;
    EFI_IP4_COMPLETION_TOKEN RxToken{};
    RxToken.Event = Received.Event;
    Status = Receiver->Receive(Receiver, &RxToken);
    if (EFI_ERROR(Status)) return Status;
    SendFromPeer(FromPeer(ExperimentalProtocol, In));
    Settle();
    if (Received.Count == 0) {
      EXPECT_EQ(Receiver->Cancel(Receiver, &RxToken), EFI_SUCCESS);
      return EFI_NOT_READY;
    }
    if (EFI_ERROR(RxToken.Status)) return RxToken.Status;
    EFI_IP4_RECEIVE_DATA *RxData = RxToken.Packet.RxData;
    bool Same = ReceivedBytes(RxData) == In;
    EXPECT_TRUE(Same);
    gBS->SignalEvent(RxData->RecycleSignal);
    return Same ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  };
  // A link receive that could not be posted again after a frame is posted on the next tick.
  Sweep("ip4-transmit-unresolved-then-receive", SendThenReceive, [&] { Ticks(2); }, {}, true);
}

// A 3,000-byte datagram from the peer in three fragments arriving last first, reassembled and
// delivered to a posted receive token. A failed allocation drops the datagram or keeps it
// queued without a token (the token stays pending and is cancelled), or completes the token with
// an error; what is held for reassembly or delivery is released by the timeouts. A failure after
// the delivery (posting the next link receive) is the documented fallback: the service posts it
// again on its next tick, so the run still succeeds.
TEST_F(TrelisSweepTest, FragmentedReceiveThroughReassemblyToAToken) {
  std::vector<uint8_t> Payload = Pattern(3000, 0x33);
  auto Receive = [&]() -> EFI_STATUS {
    ScopedEvent Signal;
    EFI_IP4_COMPLETION_TOKEN Token{};
    Token.Event = Signal.Event;
    EFI_STATUS Status = Receiver->Receive(Receiver, &Token);
    if (EFI_ERROR(Status)) return Status;
    SendFragmentedFromPeer(FromPeer(ExperimentalProtocol, Payload), 1200);
    Settle();
    if (Signal.Count == 0) {
      EXPECT_EQ(Receiver->Cancel(Receiver, &Token), EFI_SUCCESS);
      EXPECT_EQ(Token.Status, EFI_ABORTED);
      return EFI_NOT_READY;
    }
    EXPECT_EQ(Signal.Count, 1);
    if (EFI_ERROR(Token.Status)) return Token.Status;
    EFI_IP4_RECEIVE_DATA *RxData = Token.Packet.RxData;
    bool Same = ReceivedBytes(RxData) == Payload;
    EXPECT_TRUE(Same);
    gBS->SignalEvent(RxData->RecycleSignal);
    return Same ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  };
  Sweep("ip4-receive-reassembly-delivery", Receive, [&] { ExpireReassembly(); }, {}, true);
}

// A fragmented echo request (8 + 3,992 bytes) to the service's address; success means a valid
// echo reply carrying the same data reached the peer. As for any receive, a failure posting the
// next link receive after the request was handled is retried on the next tick (the fallback).
TEST_F(TrelisSweepTest, FragmentedEchoRequestAndItsReply) {
  InstallDefaultAddress();
  std::vector<uint8_t> Data = Pattern(3992, 0x21);
  uint16_t Sequence = 0;
  auto Echo = [&]() -> EFI_STATUS {
    ++Sequence;
    Host::IcmpMessage Request = Host::MakeIcmpEcho(true, 0x0777, Sequence, Data);
    SendFragmentedFromPeer(FromPeer(Host::IpProtocolIcmp, Host::SerializeIcmp(Request)), 1480);
    Settle();
    auto Whole = ReassembleAtPeer(TakeIpv4(Host::IsIpv4(Host::IpProtocolIcmp, PeerIp)));
    if (!Whole) return EFI_NOT_READY;
    auto Reply = Host::ParseIcmp(Whole->Payload);
    bool Good = Reply && Reply->Type == Host::IcmpEchoReply && Reply->ChecksumValid &&
                Reply->Sequence() == Sequence && Reply->Data == Data;
    EXPECT_TRUE(Good) << "a reply went out, but not the right one";
    return Good ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  };
  Sweep("ip4-icmp-echo", Echo, [&] { ExpireReassembly(); }, {}, true);
}

// Join a group (the first report goes out at once), then leave it (a leave message follows,
// since this host sent the last report). Success means both calls succeeded and both messages
// reached the LAN; a failed join must leave the group unknown.
TEST_F(TrelisSweepTest, GroupJoinAndLeave) {
  auto JoinLeave = [&]() -> EFI_STATUS {
    EFI_IPv4_ADDRESS Address = Ip4AddressFromHost(Group.Value());
    EFI_STATUS Status = Receiver->Groups(Receiver, TRUE, &Address);
    Advance(50);
    if (EFI_ERROR(Status)) {
      EXPECT_EQ(IgmpFindGroup(&Service()->IgmpState, Group.Value()), nullptr);
      EXPECT_EQ(Receiver->Groups(Receiver, FALSE, &Address), EFI_NOT_FOUND);
      Remote->Clear();
      return Status;
    }
    size_t Reports = 0;
    for (const Host::Ipv4Packet &Ip : TakeIpv4(Host::IsIpv4(Host::IpProtocolIgmp))) {
      auto Message = Host::ParseIgmp(Ip.Payload);
      if (Message && Message->Type == Host::IgmpV2Report && Message->Group == Group) ++Reports;
    }
    Status = Receiver->Groups(Receiver, FALSE, &Address);
    Advance(50);
    EXPECT_EQ(IgmpFindGroup(&Service()->IgmpState, Group.Value()), nullptr);
    size_t Leaves = 0;
    for (const Host::Ipv4Packet &Ip : TakeIpv4(Host::IsIpv4(Host::IpProtocolIgmp))) {
      auto Message = Host::ParseIgmp(Ip.Payload);
      if (Message && Message->Type == Host::IgmpLeaveGroup && Message->Group == Group) ++Leaves;
    }
    if (EFI_ERROR(Status)) return Status;
    return Reports == 1 && Leaves == 1 ? EFI_SUCCESS : EFI_NOT_READY;
  };
  Sweep("ip4-igmp-join-leave", JoinLeave);
}

}  // namespace
}  // namespace TrelisTest
