// The managed network driver through EFI_MANAGED_NETWORK_PROTOCOL, with a scripted peer on the
// virtual LAN.
#include <cstring>
#include <memory>
#include <optional>

#include "LinkDriversFixture.h"
#include "Runtime/BaseMemory.h"

namespace LinkTest {
namespace {

// A transmit request with its own fragment table and completion.
struct TxRequest {
  // The transmit data holds raw pointers to the fragments and addresses in this object, so the
  // object must stay alive and in place while the token is pending.
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  std::vector<uint64_t> Storage;  // the TRANSMIT_DATA with room for every fragment
  std::vector<std::vector<uint8_t>> Fragments;
  EFI_MAC_ADDRESS Destination{};
  EFI_MAC_ADDRESS Source{};
  Completion *Done = nullptr;
  // Views Storage as the transmit structure. Storage must have its final size first, as resizing
  // could move it and leave the token with a stale pointer. Its 64-bit elements give the structure
  // its alignment.
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Data() {
    return reinterpret_cast<EFI_MANAGED_NETWORK_TRANSMIT_DATA *>(Storage.data());
  }
};

// Data for Fragments sent to Destination (MNP builds the header) with TestEtherType.
std::unique_ptr<TxRequest> BuildTx(const Host::MacAddress &Destination,
                                   std::vector<std::vector<uint8_t>> Fragments) {
  auto Tx = std::make_unique<TxRequest>();
  // Moved in before any pointer is taken, so the fragment table below refers to buffers that the
  // request owns.
  Tx->Fragments = std::move(Fragments);
  size_t Bytes = sizeof(EFI_MANAGED_NETWORK_TRANSMIT_DATA) +
                 Tx->Fragments.size() * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  // Rounds up to whole 8-byte words: 100 bytes give 100 / 8 + 1 = 13 words, or 104 bytes. The zero
  // fill also matters, because it leaves the source address null and the header length 0, which
  // asks MNP to build the header.
  Tx->Storage.assign(Bytes / 8 + 1, 0);
  Tx->Destination = ToEfi(Destination);
  EFI_MANAGED_NETWORK_TRANSMIT_DATA *Data = Tx->Data();
  Data->DestinationAddress = &Tx->Destination;
  Data->ProtocolType = TestEtherType;
  UINT32 Total = 0;
  for (size_t I = 0; I < Tx->Fragments.size(); ++I) {
    Data->FragmentTable[I].FragmentLength = UINT32(Tx->Fragments[I].size());
    Data->FragmentTable[I].FragmentBuffer = Tx->Fragments[I].data();
    Total += UINT32(Tx->Fragments[I].size());
  }
  Data->FragmentCount = UINT16(Tx->Fragments.size());
  // Must equal the sum of the fragments, or Transmit refuses the request. Fragments of 3, 2 and 1
  // bytes give 6.
  Data->DataLength = Total;
  Tx->Token.Packet.TxData = Data;
  return Tx;
}

struct RxRequest {
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Token{};
  Completion *Done = nullptr;
};

// Copies the payload out, so it can still be examined after the frame has gone back to MNP.
// DataLength includes the padding of short frames, so callers compare just the leading bytes they
// sent.
std::vector<uint8_t> PayloadOf(const EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData) {
  const auto *Bytes = static_cast<const uint8_t *>(RxData->PacketData);
  return std::vector<uint8_t>(Bytes, Bytes + RxData->DataLength);
}

class MnpTest : public LinkDriversTest {
 protected:
  // A configured child with TestConfig() changed by Adjust.
  EFI_MANAGED_NETWORK_PROTOCOL *Configured(
      void (*Adjust)(EFI_MANAGED_NETWORK_CONFIG_DATA &) = nullptr, EFI_HANDLE *Handle = nullptr) {
    // Adjust is a plain function pointer, so the lambdas passed in cannot capture anything.
    // Failures are recorded with EXPECT, and callers check the result for null.
    EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild(Handle);
    EXPECT_NE(Mnp, nullptr);
    if (Mnp == nullptr) return nullptr;
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = TestConfig();
    if (Adjust != nullptr) Adjust(Config);
    EXPECT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
    return Mnp;
  }

  // A transmit request owned by the fixture, its token's event set.
  TxRequest &MakeTx(const Host::MacAddress &Destination,
                    std::vector<std::vector<uint8_t>> Fragments) {
    // The driver keeps the token's address until completion. Holding each request through its own
    // pointer keeps that address fixed when the list grows.
    Requests.push_back(BuildTx(Destination, std::move(Fragments)));
    TxRequest &Tx = *Requests.back();
    Tx.Done = &NewCompletion();
    Tx.Token.Event = Tx.Done->Event;
    return Tx;
  }

  // A receive token owned by the fixture, posted on Mnp.
  RxRequest &PostReceive(EFI_MANAGED_NETWORK_PROTOCOL *Mnp) {
    RxRequest &Rx = NewReceive();
    EXPECT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_SUCCESS);
    return Rx;
  }
  // Makes the token without posting it, for tests that expect Receive to refuse it or that need a
  // token MNP has not seen.
  RxRequest &NewReceive() {
    Receives.push_back(std::make_unique<RxRequest>());
    RxRequest &Rx = *Receives.back();
    Rx.Done = &NewCompletion();
    Rx.Token.Event = Rx.Done->Event;
    return Rx;
  }

  // Signalling the recycle event gives the frame back to MNP, so RxData must not be read
  // afterwards.
  static void Recycle(RxRequest &Rx) {
    ASSERT_NE(Rx.Token.Packet.RxData, nullptr);
    gBS->SignalEvent(Rx.Token.Packet.RxData->RecycleEvent);
  }

  // These lists live as long as the test object, which outlasts TearDown. Tokens that are still
  // pending when the driver goes down can therefore be completed into valid memory.
  std::vector<std::unique_ptr<TxRequest>> Requests;
  std::vector<std::unique_ptr<RxRequest>> Receives;
};

TEST_F(MnpTest, BindsToTheNicAndReportsTheInterfaceBeforeConfigure) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  ASSERT_NE(Mnp, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config;
  EFI_SIMPLE_NETWORK_MODE Mode{};
  // Filled with a pattern so that the defaults checked below must have been written by
  // GetModeData, and are not zeros that happened to be there.
  SetMem(&Config, sizeof(Config), 0xA5);
  // The error reports the missing configuration, yet both outputs are filled in. Callers need the
  // interface data before they can choose a configuration.
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Config, &Mode), EFI_NOT_STARTED);
  EXPECT_EQ(Mode.HwAddressSize, 6u);
  EXPECT_EQ(Mode.MediaHeaderSize, 14u);
  EXPECT_EQ(Mode.MaxPacketSize, 1500u);
  EXPECT_EQ(Mode.IfType, 1);
  EXPECT_EQ(Mode.State, EfiSimpleNetworkInitialized);
  EXPECT_TRUE(Mode.MediaPresent);
  EXPECT_EQ(FromEfi(Mode.CurrentAddress), NicMac);
  EXPECT_EQ(FromEfi(Mode.BroadcastAddress), Host::MacAddress::Broadcast());
  // The defaults of an unconfigured child.
  EXPECT_EQ(Config.ReceivedQueueTimeoutValue, 10000000u);
  // A filter of 0 accepts every EtherType, while the receive flags start out off, so an
  // unconfigured child asks for no frames.
  EXPECT_EQ(Config.ProtocolTypeFilter, 0);
  EXPECT_FALSE(Config.EnableUnicastReceive);

  VOID *Interface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiArpServiceBindingProtocolGuid, &Interface),
            EFI_SUCCESS)
      << "the ARP driver binds to the NIC once MNP is there";
  EFI_MANAGED_NETWORK_CONFIG_DATA Wanted = TestConfig();
  ASSERT_EQ(Mnp->Configure(Mnp, &Wanted), EFI_SUCCESS);
  // Once configured, the same call succeeds and returns the stored configuration instead of the
  // defaults. The mode output may be null.
  EXPECT_EQ(Mnp->GetModeData(Mnp, &Config, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Config.ProtocolTypeFilter, TestEtherType);
}

TEST_F(MnpTest, EveryMemberRefusesAnUnconfiguredChild) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  ASSERT_NE(Mnp, nullptr);
  // Every call below gets otherwise plausible arguments, so the missing configuration is what each
  // one has to report.
  TxRequest &Tx = MakeTx(PeerMac, {{1, 2, 3}});
  RxRequest &Rx = NewReceive();
  EFI_IP_ADDRESS Group{};
  Group.v4 = ToEfi(Host::Ipv4Address::Parse("224.0.0.1"));
  EFI_MAC_ADDRESS Mac = ToEfi(Host::MulticastMac(Host::Ipv4Address::Parse("224.0.0.1")));
  EXPECT_EQ(Mnp->Transmit(Mnp, &Tx.Token), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->Groups(Mnp, TRUE, &Mac), EFI_NOT_STARTED);
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Group, &Mac), EFI_NOT_STARTED);
  // Configure with null is the exception, since resetting a child that has no configuration
  // changes nothing.
  EXPECT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS) << "resetting an idle child is fine";
  // A refused token must not be completed as well, or its owner would handle the same failure
  // twice.
  EXPECT_EQ(Tx.Done->Signals + Rx.Done->Signals, 0);
}

TEST_F(MnpTest, ConfigureChecksTheEtherTypeFilter) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  ASSERT_NE(Mnp, nullptr);
  struct Case {
    UINT16 Filter;
    EFI_STATUS Expected;
  };
  // Zero means no filter. Values from 1 to 1499 lie in the range of 802.3 length fields and are
  // refused, which is tested at both ends; 1500 is the first one accepted.
  const Case Cases[] = {{0, EFI_SUCCESS},    {1, EFI_INVALID_PARAMETER},
                        {1499, EFI_INVALID_PARAMETER}, {1500, EFI_SUCCESS},
                        {0x0800, EFI_SUCCESS}, {0xFFFF, EFI_SUCCESS}};
  // The same child is used throughout, so this also shows that a refused configuration does not
  // block the next one.
  for (const Case &C : Cases) {
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = TestConfig();
    Config.ProtocolTypeFilter = C.Filter;
    EXPECT_EQ(Mnp->Configure(Mnp, &Config), C.Expected) << "filter " << C.Filter;
  }
  EXPECT_EQ(Mnp->Configure(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, TransmitPutsTheFrameOnTheLanAndCompletesLater) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  // Three fragments of 3, 2 and 1 bytes have to arrive as one continuous payload, in table order.
  TxRequest &Tx = MakeTx(PeerMac, {{'a', 'b', 'c'}, {'d', 'e'}, {'f'}});
  ASSERT_EQ(Mnp->Transmit(Mnp, &Tx.Token), EFI_SUCCESS);
  // EFI_NOT_READY in the token marks it as pending. The owner may not reuse it until the status
  // changes and the event is signalled.
  EXPECT_EQ(Tx.Token.Status, EFI_NOT_READY);
  EXPECT_EQ(Tx.Done->Signals, 0) << "Transmit never completes its token itself";

  std::optional<Host::Frame> Wire = Remote->WaitFor(Host::IsEtherType(TestEtherType), 100);
  ASSERT_TRUE(Wire.has_value());
  std::optional<Host::EthernetFrame> Ether = Host::ParseEthernet(*Wire);
  ASSERT_TRUE(Ether.has_value());
  EXPECT_EQ(Ether->Destination, PeerMac);
  EXPECT_EQ(Ether->Source, NicMac);
  // The payload is longer than the 6 bytes sent: 60 bytes on the wire less the 14-byte header
  // leave 46, of which 40 are padding. So a minimum is checked here and just the start is
  // compared.
  ASSERT_GE(Ether->Payload.size(), 6u);
  EXPECT_EQ(std::string(Ether->Payload.begin(), Ether->Payload.begin() + 6), "abcdef");
  EXPECT_EQ(Wire->size(), 60u) << "short frames are padded on the wire";

  // Gives the driver time to get its buffer back from the SNP, which is when it can complete the
  // token.
  Advance(50);
  EXPECT_EQ(Tx.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Tx.Done->Signals, 1);
  // The level recorded in the notify function shows that the event ran at the priority it was
  // created with.
  EXPECT_EQ(Tx.Done->NotifyTpl, TPL_NOTIFY);
  EXPECT_EQ(Tx.Done->DpcRuns, 1) << "MNP dispatches the deferred procedures after completing";
  EXPECT_EQ(Stats(Mnp).TxFrames, 1u);
}

TEST_F(MnpTest, TransmitWithTheCallersOwnHeaderAndSource) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  // Source override: MNP writes the given source address.
  TxRequest &Spoofed = MakeTx(PeerMac, {{1, 2, 3, 4}});
  EFI_MAC_ADDRESS Source = ToEfi(OtherMac);
  // The request keeps a pointer to the local Source, which lives until the end of the test and so
  // outlasts the transmit.
  Spoofed.Data()->SourceAddress = &Source;
  ASSERT_EQ(Mnp->Transmit(Mnp, &Spoofed.Token), EFI_SUCCESS);
  // The caller's own media header in the first fragment.
  Host::Frame Header = TestFrame(PeerMac, OtherMac, {}, 0x1234);
  // The first fragment is the complete 14-byte header and the second holds the data.
  TxRequest &Raw = MakeTx(PeerMac, {Header, {9, 8, 7}});
  // A null destination tells MNP that the caller supplies the header; together with the header
  // length below it switches off the header building.
  Raw.Data()->DestinationAddress = nullptr;
  Raw.Data()->HeaderLength = 14;
  // Counts the data without the header. The fragments must add up to HeaderLength + DataLength,
  // here 14 + 3 = 17 bytes.
  Raw.Data()->DataLength = 3;
  ASSERT_EQ(Mnp->Transmit(Mnp, &Raw.Token), EFI_SUCCESS);

  std::optional<Host::Frame> First = Remote->WaitFor(Host::IsEtherType(TestEtherType), 100);
  // 0x1234 appears nowhere but in the caller's header, so finding it on the wire shows that MNP
  // did not write its own type.
  std::optional<Host::Frame> Second = Remote->WaitFor(Host::IsEtherType(0x1234), 100);
  ASSERT_TRUE(First && Second);
  EXPECT_EQ(Host::ParseEthernet(*First)->Source, OtherMac);
  std::optional<Host::EthernetFrame> Ether = Host::ParseEthernet(*Second);
  EXPECT_EQ(Ether->Source, OtherMac);
  EXPECT_EQ(std::vector<uint8_t>(Ether->Payload.begin(), Ether->Payload.begin() + 3),
            (std::vector<uint8_t>{9, 8, 7}));
  Advance(30);
  EXPECT_EQ(Spoofed.Token.Status, EFI_SUCCESS);
  EXPECT_EQ(Raw.Token.Status, EFI_SUCCESS);
}

// Each table entry damages a valid request of 8 + 2 bytes and must be refused before anything
// reaches the LAN, which the frame count at the end confirms.
TEST_F(MnpTest, TransmitRefusesMalformedRequests) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  struct Case {
    const char *Name;
    void (*Break)(TxRequest &);
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"no fragments", [](TxRequest &T) { T.Data()->FragmentCount = 0; }, EFI_INVALID_PARAMETER},
      {"length differs from fragments", [](TxRequest &T) { T.Data()->DataLength += 1; },
       EFI_INVALID_PARAMETER},
      {"empty fragment", [](TxRequest &T) { T.Data()->FragmentTable[1].FragmentLength = 0; },
       EFI_INVALID_PARAMETER},
      {"null fragment buffer",
       [](TxRequest &T) { T.Data()->FragmentTable[0].FragmentBuffer = nullptr; },
       EFI_INVALID_PARAMETER},
      {"header length with a destination", [](TxRequest &T) { T.Data()->HeaderLength = 14; },
       EFI_INVALID_PARAMETER},
      {"own header of the wrong size",
       [](TxRequest &T) {
         // Claims a 4-byte header. DataLength drops by the same 4, so the lengths still add up to
         // 10 and the header size is what has to be rejected.
         T.Data()->DestinationAddress = nullptr;
         T.Data()->HeaderLength = 4;
         T.Data()->DataLength -= 4;
       },
       EFI_INVALID_PARAMETER},
      {"no event", [](TxRequest &T) { T.Token.Event = nullptr; }, EFI_INVALID_PARAMETER},
      {"no transmit data", [](TxRequest &T) { T.Token.Packet.TxData = nullptr; },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    // A new request for every case, because Break changes it for good.
    TxRequest &Tx = MakeTx(PeerMac, {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}});
    C.Break(Tx);
    EXPECT_EQ(Mnp->Transmit(Mnp, &Tx.Token), C.Expected) << C.Name;
  }
  // One byte more than the 1500 that the interface reports as its largest packet.
  TxRequest &Big = MakeTx(PeerMac, {std::vector<uint8_t>(1501, 0x55)});
  EXPECT_EQ(Mnp->Transmit(Mnp, &Big.Token), EFI_INVALID_PARAMETER) << "above the MTU";
  TxRequest &Twice = MakeTx(PeerMac, {{1}});
  // The first call leaves the token pending as the clock has not moved. Accepting it again would
  // give two transmits one completion.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Twice.Token), EFI_SUCCESS);
  EXPECT_EQ(Mnp->Transmit(Mnp, &Twice.Token), EFI_ACCESS_DENIED) << "token still pending";
  Advance(30);
  EXPECT_EQ(Remote->Count(Host::IsEtherType(TestEtherType)), 1u) << "only the valid one left";
}

TEST_F(MnpTest, ReceiveDeliversOneFramePerTokenUntilRecycled) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  // The token is posted before the frame exists, so it is completed by the arrival and not from
  // the queue.
  RxRequest &Rx = PostReceive(Mnp);
  Remote->Send(TestFrame(NicMac, PeerMac, {0x10, 0x20, 0x30}));
  Remote->Send(TestFrame(NicMac, PeerMac, {0x99}, 0x0800));  // filtered by EtherType
  Advance(50);
  ASSERT_EQ(Rx.Done->Signals, 1);
  EXPECT_EQ(Rx.Done->DpcRuns, 1);
  ASSERT_EQ(Rx.Token.Status, EFI_SUCCESS);
  const EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Rx.Token.Packet.RxData;
  ASSERT_NE(RxData, nullptr);
  // The lengths describe the padded frame: 60 = 14 of header + 46 of data, although the peer sent
  // 3 payload bytes.
  EXPECT_EQ(RxData->PacketLength, 60u);
  EXPECT_EQ(RxData->HeaderLength, 14u);
  EXPECT_EQ(RxData->AddressLength, 6u);
  EXPECT_EQ(RxData->DataLength, 46u);
  EXPECT_EQ(RxData->ProtocolType, TestEtherType);
  EXPECT_FALSE(RxData->BroadcastFlag || RxData->MulticastFlag || RxData->PromiscuousFlag);
  EXPECT_EQ(Host::MacAddress::From(static_cast<const uint8_t *>(RxData->SourceAddress)), PeerMac);
  EXPECT_EQ(Host::MacAddress::From(static_cast<const uint8_t *>(RxData->DestinationAddress)),
            NicMac);
  // Header and data lie in one buffer, so the data pointer is the header pointer plus 14.
  EXPECT_EQ(static_cast<const uint8_t *>(RxData->PacketData),
            static_cast<const uint8_t *>(RxData->MediaHeader) + 14);
  std::vector<uint8_t> Payload = PayloadOf(RxData);
  EXPECT_EQ(std::vector<uint8_t>(Payload.begin(), Payload.begin() + 3),
            (std::vector<uint8_t>{0x10, 0x20, 0x30}));

  // A delivered frame counts as outstanding until its owner recycles it, since MNP cannot reuse
  // the buffer before that.
  MNP_STATISTICS Before = Stats(Mnp);
  EXPECT_EQ(Before.RxDelivered, 1u);
  EXPECT_EQ(Before.RxOutstanding, 1u);
  EXPECT_EQ(Before.RxQueued, 0u) << "the other EtherType was never queued";
  Recycle(Rx);
  // Read without moving the clock: signalling the recycle event returns the frame at once.
  MNP_STATISTICS After = Stats(Mnp);
  EXPECT_EQ(After.RxOutstanding, 0u);
  EXPECT_EQ(After.RxRecycled, 1u);
}

TEST_F(MnpTest, FramesWaitInABoundedQueueUntilTokensArePosted) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  // Sent in rounds small enough for the NIC's own queue; MNP's queue is the bound under test.
  const uint32_t Extra = 5;
  // Sends the limit plus five frames in batches of up to 50. The inner loop advances Sent, so the
  // outer one ends exactly at the total.
  for (uint32_t Sent = 0; Sent < MNP_RX_QUEUE_LIMIT + Extra;) {
    for (int I = 0; I < 50 && Sent < MNP_RX_QUEUE_LIMIT + Extra; ++I, ++Sent) {
      // Carries the frame's number as two bytes, high byte first, so that the order can be checked
      // later. Frame 258 is sent as 1, 2.
      Remote->Send(TestFrame(NicMac, PeerMac, {uint8_t(Sent >> 8), uint8_t(Sent)}));
    }
    // Lets MNP empty the NIC's queue between batches. Otherwise frames could be lost there and
    // MNP's drop counter would not account for all of them.
    Advance(20);
  }
  MNP_STATISTICS Queued = Stats(Mnp);
  EXPECT_EQ(Queued.RxQueued, MNP_RX_QUEUE_LIMIT);
  EXPECT_EQ(Queued.RxDroppedQueueFull, Extra);

  // The oldest frames come first, one per token, immediately.
  for (uint32_t Expected = 0; Expected < 3; ++Expected) {
    // Frames 0, 1 and 2 are still at the front, so the overflow has cost the late arrivals and not
    // the oldest frames.
    RxRequest &Rx = PostReceive(Mnp);
    ASSERT_EQ(Rx.Done->Signals, 1) << "a queued frame completes the token inside Receive";
    std::vector<uint8_t> Payload = PayloadOf(Rx.Token.Packet.RxData);
    EXPECT_EQ((Payload[0] << 8) | Payload[1], int(Expected));
    Recycle(Rx);
  }
  // Each completed token frees one place in the queue, whatever happens to the frame afterwards.
  EXPECT_EQ(Stats(Mnp).RxQueued, MNP_RX_QUEUE_LIMIT - 3);
}

TEST_F(MnpTest, QueuedFramesAgeOutAfterTheReceiveQueueTimeout) {
  // The timeout counts in units of 100 ns, so 50000 is 5 ms, against one second for the default of
  // 10000000. The first check finds the frame queued; by the second, 200 ms later, it must be gone
  // and counted as a timeout, not as a full queue.
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp =
      Configured([](EFI_MANAGED_NETWORK_CONFIG_DATA &C) { C.ReceivedQueueTimeoutValue = 50000; });
  ASSERT_NE(Mnp, nullptr);
  Remote->Send(TestFrame(NicMac, PeerMac, {1}));
  Advance(20);
  EXPECT_EQ(Stats(Mnp).RxQueued, 1u);
  Advance(200);
  MNP_STATISTICS After = Stats(Mnp);
  EXPECT_EQ(After.RxQueued, 0u);
  EXPECT_EQ(After.RxDroppedTimeout, 1u);
}

struct FilterCase {
  const char *Name;
  BOOLEAN Unicast, Broadcast, Multicast, Promiscuous;
  // Joins GroupMac when set. The destination of the test frame is chosen separately, so a case can
  // join one group and send to another.
  bool JoinGroup;
  Host::MacAddress Destination;
  bool Delivered;
  // Compared just for delivered frames, so cases that expect no delivery leave them out.
  BOOLEAN BroadcastFlag = FALSE, MulticastFlag = FALSE, PromiscuousFlag = FALSE;
};

// Makes the test framework print the name of a case instead of its raw bytes.
void PrintTo(const FilterCase &C, std::ostream *Out) { *Out << C.Name; }

class MnpFilterTest : public MnpTest, public ::testing::WithParamInterface<FilterCase> {};

// Maps to 01:00:5e:01:02:03 and the other group to 01:00:5e:09:09:09, so the two differ in the
// address filter as well.
const Host::MacAddress GroupMac = Host::MulticastMac(Host::Ipv4Address::Parse("239.1.2.3"));
const Host::MacAddress OtherGroupMac = Host::MulticastMac(Host::Ipv4Address::Parse("239.9.9.9"));

// Configures a child for one case, sends it a single frame and checks both whether the frame
// arrives and how it is flagged.
TEST_P(MnpFilterTest, DeliversWhatTheConfigurationAccepts) {
  const FilterCase &C = GetParam();
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = NewMnpChild();
  ASSERT_NE(Mnp, nullptr);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = TestConfig();
  Config.EnableUnicastReceive = C.Unicast;
  Config.EnableBroadcastReceive = C.Broadcast;
  Config.EnableMulticastReceive = C.Multicast;
  Config.EnablePromiscuousReceive = C.Promiscuous;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  // Joining works even where multicast receive is off. The case that does so expects no delivery,
  // since membership alone is not enough.
  if (C.JoinGroup) {
    EFI_MAC_ADDRESS Group = ToEfi(GroupMac);
    ASSERT_EQ(Mnp->Groups(Mnp, TRUE, &Group), EFI_SUCCESS);
  }
  RxRequest &Rx = PostReceive(Mnp);
  Remote->Send(TestFrame(C.Destination, PeerMac, {7}));
  Advance(50);
  // A frame that is not accepted must leave the token pending, without completing it with an
  // error.
  ASSERT_EQ(Rx.Done->Signals, C.Delivered ? 1 : 0) << C.Name;
  if (!C.Delivered) return;
  const EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Rx.Token.Packet.RxData;
  EXPECT_EQ(RxData->BroadcastFlag, C.BroadcastFlag) << C.Name;
  EXPECT_EQ(RxData->MulticastFlag, C.MulticastFlag) << C.Name;
  EXPECT_EQ(RxData->PromiscuousFlag, C.PromiscuousFlag) << C.Name;
  Recycle(Rx);
}

// The cases pair each receive flag with its absence. PromiscuousFlag is expected where no other
// setting would have let the frame in, and the last case expects it together with MulticastFlag,
// as the frame went to a group nobody joined.
INSTANTIATE_TEST_SUITE_P(
    Cases, MnpFilterTest,
    ::testing::Values(
        FilterCase{"unicast", TRUE, FALSE, FALSE, FALSE, false, NicMac, true, FALSE, FALSE, FALSE},
        FilterCase{"unicast off", FALSE, TRUE, FALSE, FALSE, false, NicMac, false},
        FilterCase{"broadcast", FALSE, TRUE, FALSE, FALSE, false, Host::MacAddress::Broadcast(),
                   true, TRUE, FALSE, FALSE},
        FilterCase{"broadcast off", TRUE, FALSE, FALSE, FALSE, false,
                   Host::MacAddress::Broadcast(), false},
        FilterCase{"joined group", FALSE, FALSE, TRUE, FALSE, true, GroupMac, true, FALSE, TRUE,
                   FALSE},
        FilterCase{"group not joined", FALSE, FALSE, TRUE, FALSE, true, OtherGroupMac, false},
        FilterCase{"multicast off", TRUE, TRUE, FALSE, FALSE, true, GroupMac, false},
        FilterCase{"someone else's unicast", TRUE, TRUE, TRUE, FALSE, false, OtherMac, false},
        FilterCase{"promiscuous, someone else's", FALSE, FALSE, FALSE, TRUE, false, OtherMac,
                   true, FALSE, FALSE, TRUE},
        FilterCase{"promiscuous, group not joined", FALSE, FALSE, FALSE, TRUE, false,
                   OtherGroupMac, true, FALSE, TRUE, TRUE}),
    [](const ::testing::TestParamInfo<FilterCase> &Info) {
      std::string Name = Info.param.Name;
      // Test names may hold letters, digits and underscores, so every other character is replaced:
      // "unicast off" becomes "unicast_off".
      for (char &Ch : Name) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(Ch))) Ch = '_';
      }
      return Name;
    });

TEST_F(MnpTest, McastIpToMacMapsTheLow23Bits) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  struct Case {
    const char *Ip;
    const char *Mac;
  };
  // The top bit of the second octet is lost: 129 (0x81) maps to 01 and 255 to 7f. The first octet
  // does not appear in the result at all.
  const Case Cases[] = {{"224.0.0.1", "01:00:5e:00:00:01"},
                        {"239.129.2.3", "01:00:5e:01:02:03"},
                        {"224.255.255.255", "01:00:5e:7f:ff:ff"}};
  for (const Case &C : Cases) {
    EFI_IP_ADDRESS Ip{};
    Ip.v4 = ToEfi(Host::Ipv4Address::Parse(C.Ip));
    EFI_MAC_ADDRESS Mac;
    // Filled with a pattern to show that the call also clears the bytes behind the 6-byte address,
    // and does not leave the caller's old contents there.
    SetMem(&Mac, sizeof(Mac), 0xEE);
    ASSERT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Ip, &Mac), EFI_SUCCESS) << C.Ip;
    EXPECT_EQ(FromEfi(Mac).ToString(), C.Mac) << C.Ip;
    EXPECT_TRUE(IsZeroBuffer(&Mac.Addr[6], sizeof(Mac) - 6)) << C.Ip;
  }
  EFI_IP_ADDRESS Unicast{};
  Unicast.v4 = ToEfi(StationIp);
  EFI_MAC_ADDRESS Mac{};
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, &Unicast, &Mac), EFI_INVALID_PARAMETER);
  EFI_IP_ADDRESS AllNodes{};
  // Spells ff02::1. For IPv6 the result is 33:33 followed by the last four bytes of the address,
  // here 00:00:00:01.
  AllNodes.v6.Addr[0] = 0xFF;
  AllNodes.v6.Addr[1] = 0x02;
  AllNodes.v6.Addr[15] = 0x01;
  ASSERT_EQ(Mnp->McastIpToMac(Mnp, TRUE, &AllNodes, &Mac), EFI_SUCCESS);
  EXPECT_EQ(FromEfi(Mac).ToString(), "33:33:00:00:00:01");
  EXPECT_EQ(Mnp->McastIpToMac(Mnp, FALSE, nullptr, &Mac), EFI_INVALID_PARAMETER);
}

// The interface has one filter list for all children, so MNP has to merge their groups and drop an
// address when its last member leaves.
TEST_F(MnpTest, GroupsProgramTheInterfaceFilter) {
  auto Multicast = [](EFI_MANAGED_NETWORK_CONFIG_DATA &C) { C.EnableMulticastReceive = TRUE; };
  EFI_MANAGED_NETWORK_PROTOCOL *First = Configured(Multicast);
  EFI_MANAGED_NETWORK_PROTOCOL *Second = Configured(Multicast);
  ASSERT_TRUE(First && Second);
  EFI_MAC_ADDRESS Group = ToEfi(GroupMac);
  EFI_MAC_ADDRESS Other = ToEfi(OtherGroupMac);
  EFI_MAC_ADDRESS Unicast = ToEfi(PeerMac);
  // Held by reference, so each later check sees the interface as it is at that moment.
  const EFI_SIMPLE_NETWORK_MODE &Mode = Nic->Mode();

  EXPECT_EQ(First->Groups(First, TRUE, &Unicast), EFI_INVALID_PARAMETER);
  EXPECT_EQ(First->Groups(First, TRUE, nullptr), EFI_INVALID_PARAMETER);
  // Leaving a group that was not joined and joining one twice are both reported, so a child's
  // membership stays a set without duplicates.
  EXPECT_EQ(First->Groups(First, FALSE, &Group), EFI_NOT_FOUND);
  ASSERT_EQ(First->Groups(First, TRUE, &Group), EFI_SUCCESS);
  EXPECT_EQ(First->Groups(First, TRUE, &Group), EFI_ALREADY_STARTED);
  ASSERT_EQ(Second->Groups(Second, TRUE, &Group), EFI_SUCCESS);
  ASSERT_EQ(Second->Groups(Second, TRUE, &Other), EFI_SUCCESS);
  EXPECT_TRUE(Mode.ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST);
  // Three memberships are held by now, Group twice and Other once, which makes two distinct
  // addresses.
  EXPECT_EQ(Mode.MCastFilterCount, 2u) << "one entry per address, however many children";

  ASSERT_EQ(First->Groups(First, FALSE, &Group), EFI_SUCCESS);
  EXPECT_EQ(Mode.MCastFilterCount, 2u) << "the second child still wants the group";
  // Leaving with a null address drops all groups of the child, here both of them. With no member
  // left, the multicast filter itself is switched off.
  ASSERT_EQ(Second->Groups(Second, FALSE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Mode.MCastFilterCount, 0u);
  EXPECT_FALSE(Mode.ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST);
}

TEST_F(MnpTest, CancelCompletesTokensBeforeItReturns) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  RxRequest &One = PostReceive(Mnp);
  RxRequest &Two = PostReceive(Mnp);
  TxRequest &Tx = MakeTx(PeerMac, {{1, 2}});
  // The clock does not move before the cancels, so this transmit is still pending when they run.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Tx.Token), EFI_SUCCESS);

  RxRequest &Unknown = NewReceive();
  // A token that was not posted cannot be cancelled, and the pending ones are left untouched.
  EXPECT_EQ(Mnp->Cancel(Mnp, &Unknown.Token), EFI_NOT_FOUND);
  ASSERT_EQ(Mnp->Cancel(Mnp, &One.Token), EFI_SUCCESS);
  EXPECT_EQ(One.Token.Status, EFI_ABORTED);
  EXPECT_EQ(One.Done->Signals, 1);
  EXPECT_EQ(One.Done->DpcRuns, 1) << "deferred procedures ran before Cancel returned";
  EXPECT_EQ(Two.Done->Signals, 0);

  // Null cancels everything that is left: the second receive and the transmit.
  ASSERT_EQ(Mnp->Cancel(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Two.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Tx.Done->Signals, 1);
  // The interface may still return the buffer of the cancelled transmit. That must not touch the
  // token again, as its owner may have released it.
  Advance(50);
  EXPECT_EQ(Tx.Done->Signals, 1) << "a cancelled transmit is not completed again";
  EXPECT_EQ(One.Done->Signals + Two.Done->Signals, 2);
}

TEST_F(MnpTest, ResetAbortsTokensWhileReconfigureKeepsThem) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  RxRequest &Kept = PostReceive(Mnp);
  EFI_MANAGED_NETWORK_CONFIG_DATA Config = TestConfig();
  Config.EnablePromiscuousReceive = TRUE;
  // Set together with the new filter to show that even this flag does not abort receives when one
  // configuration replaces another.
  Config.FlushQueuesOnReset = TRUE;
  ASSERT_EQ(Mnp->Configure(Mnp, &Config), EFI_SUCCESS);
  EXPECT_EQ(Kept.Done->Signals, 0) << "a reconfiguration leaves posted receives alone";
  EXPECT_TRUE(Nic->Mode().ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS);

  // Null resets the child. Its tokens are aborted, and its wishes no longer count towards the
  // interface filter.
  ASSERT_EQ(Mnp->Configure(Mnp, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Kept.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Kept.Done->DpcRuns, 1);
  EXPECT_FALSE(Nic->Mode().ReceiveFilterSetting & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS)
      << "no configured child wants promiscuous receive any more";
  // A frame that arrives after the reset must not complete the aborted token a second time.
  Remote->Send(TestFrame(NicMac, PeerMac, {1}));
  Advance(50);
  EXPECT_EQ(Kept.Done->Signals, 1);
}

// Only MNP on the NIC, so the test's child is the only one that could ask for polling.
class MnpAloneTest : public MnpTest {
 protected:
  bool LoadArp() const override { return false; }
};

TEST_F(MnpAloneTest, PollDeliversWhenBackgroundPollingIsOff) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp =
      Configured([](EFI_MANAGED_NETWORK_CONFIG_DATA &C) { C.DisableBackgroundPolling = TRUE; });
  ASSERT_NE(Mnp, nullptr);
  RxRequest &Rx = PostReceive(Mnp);
  Remote->Send(TestFrame(NicMac, PeerMac, {5}));
  // The frame stays with the NIC however long the clock runs, because no timer fetches it.
  Advance(100);
  EXPECT_EQ(Rx.Done->Signals, 0) << "nothing polls the interface in the background";
  // One call fetches the frame, completes the token and runs the deferred procedure before it
  // returns; the clock does not move in between.
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_SUCCESS);
  EXPECT_EQ(Rx.Done->Signals, 1);
  EXPECT_EQ(Rx.Done->DpcRuns, 1);
  Recycle(Rx);
  // EFI_NOT_READY tells the caller that the poll found nothing to do.
  EXPECT_EQ(Mnp->Poll(Mnp), EFI_NOT_READY);
  EXPECT_EQ(Mnp->Poll(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MnpTest, MediaAbsentCompletesTransmitsWithNoMedia) {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  Nic->SetMediaPresent(false);
  EFI_SIMPLE_NETWORK_MODE Mode{};
  // The media state is current although the NIC changed it after the child was configured.
  EXPECT_EQ(Mnp->GetModeData(Mnp, nullptr, &Mode), EFI_SUCCESS);
  EXPECT_FALSE(Mode.MediaPresent);
  TxRequest &Tx = MakeTx(PeerMac, {{1, 2, 3}});
  // The request is accepted all the same. The missing media is reported through the token, so the
  // caller has one place to handle it.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Tx.Token), EFI_SUCCESS);
  EXPECT_EQ(Tx.Done->Signals, 0);
  RxRequest &Rx = PostReceive(Mnp);
  // Sent while the link is down, so it is lost and not kept for later. The posted receive stays
  // pending through the outage and takes the frame sent after it.
  Remote->Send(TestFrame(NicMac, PeerMac, {1}));
  Advance(50);
  EXPECT_EQ(Tx.Token.Status, EFI_NO_MEDIA);
  EXPECT_EQ(Rx.Done->Signals, 0);
  EXPECT_EQ(Remote->Count(Host::IsEtherType(TestEtherType)), 0u);

  Nic->SetMediaPresent(true);
  Remote->Send(TestFrame(NicMac, PeerMac, {1}));
  Advance(50);
  EXPECT_EQ(Rx.Done->Signals, 1) << "the link works again once media returns";
  Recycle(Rx);
}

TEST_F(MnpTest, DestroyingAChildReleasesFramesItStillHolds) {
  EFI_HANDLE Handle = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured(nullptr, &Handle);
  ASSERT_NE(Mnp, nullptr);
  RxRequest &Held = PostReceive(Mnp);
  RxRequest &Pending = PostReceive(Mnp);
  // Three frames for two tokens: the first two are delivered and not recycled, and the third waits
  // in the queue. Destroying the child has to release both kinds.
  Remote->Send(TestFrame(NicMac, PeerMac, {1}));
  Remote->Send(TestFrame(NicMac, PeerMac, {2}));
  Remote->Send(TestFrame(NicMac, PeerMac, {3}));
  Advance(50);
  ASSERT_EQ(Held.Done->Signals, 1);
  ASSERT_EQ(Pending.Done->Signals, 1);
  EXPECT_EQ(Stats(Mnp).RxQueued, 1u);
  // Nothing is recycled by hand here, so a frame that the driver forgot would show up in the leak
  // check of TearDown.
  EXPECT_EQ(DestroyMnpChild(Handle), EFI_SUCCESS);
  EXPECT_EQ(DestroyMnpChild(Handle), EFI_UNSUPPORTED) << "the handle no longer has a child";
}

TEST_F(MnpTest, CreateChildFailsCleanlyWithoutMemory) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Nic->Handle(), &gEfiManagedNetworkServiceBindingProtocolGuid,
                                reinterpret_cast<VOID **>(&Sb)),
            EFI_SUCCESS);
  EFI_HANDLE Child = nullptr;
  // Fails a single allocation, the next one. Later calls work again without clearing the fault.
  Platform().FailAllocation(1);
  EXPECT_EQ(Sb->CreateChild(Sb, &Child), EFI_OUT_OF_RESOURCES);
  // A failed call must not leave a handle behind, as the caller would take it for a child.
  EXPECT_EQ(Child, nullptr);
  EXPECT_EQ(Sb->CreateChild(nullptr, &Child), EFI_INVALID_PARAMETER);

  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Configured();
  ASSERT_NE(Mnp, nullptr);
  // The request is prepared before the fault is armed. Otherwise creating its event could use up
  // the failure meant for Transmit.
  TxRequest &Tx = MakeTx(PeerMac, {{1}});
  Platform().FailAllocation(1);
  EXPECT_EQ(Mnp->Transmit(Mnp, &Tx.Token), EFI_OUT_OF_RESOURCES);
  RxRequest &Rx = NewReceive();
  Platform().FailAllocation(1);
  EXPECT_EQ(Mnp->Receive(Mnp, &Rx.Token), EFI_OUT_OF_RESOURCES);
  Platform().ClearAllocationFaults();
  // The same token is accepted now. Had the failed call left it registered, this one would return
  // EFI_ACCESS_DENIED.
  ASSERT_EQ(Mnp->Transmit(Mnp, &Tx.Token), EFI_SUCCESS) << "the child still works";
  EXPECT_TRUE(Remote->WaitFor(Host::IsEtherType(TestEtherType), 100).has_value());
}

}  // namespace
}  // namespace LinkTest
