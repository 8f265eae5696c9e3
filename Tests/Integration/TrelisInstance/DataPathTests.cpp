// The data path of EFI_IP4_PROTOCOL: transmit token checks, sending, raw mode, time-outs,
// receive, cancel and poll.
#include <functional>
#include <string>

#include "InstanceFixture.h"

namespace TrelisTest {
namespace {

using DataPathTest = InstanceTest;

// Matches on protocol and destination, so ARP and other traffic on the simulated network is left
// out of the counts.
Host::FramePredicate ToPeer() { return Host::IsIpv4(ExperimentalProtocol, PeerIp); }

// Change edits an otherwise valid transmission; std::function is used because some rows capture
// the subnet.
struct TokenCase {
  const char *Name;
  std::function<void(Transmission &)> Change;
  EFI_STATUS Expected;
};

// Each row starts from a valid datagram of 100 bytes and alters one thing, so the expected status
// can be put down to that change. Totals of 99 and 101 thus miss the fragment sum by one in either
// direction.
TEST_F(DataPathTest, TransmitTokenChecks) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  EFI_EVENT Event = NewCounter()->Event;
  // The network part of the station address; with 0xFF or-ed in it becomes the subnet broadcast
  // used by two of the rows.
  const UINT32 Subnet = StationIp.Value() & SubnetMask24;
  const TokenCase Cases[] = {
      {"no fragments", [](Transmission &Tx) { Tx.Fragments.clear(); }, EFI_INVALID_PARAMETER},
      {"zero total", [](Transmission &Tx) { Tx.TotalOverride = 0; }, EFI_INVALID_PARAMETER},
      {"total one byte over the fragments", [](Transmission &Tx) { Tx.TotalOverride = 101; },
       EFI_INVALID_PARAMETER},
      {"total one byte under the fragments", [](Transmission &Tx) { Tx.TotalOverride = 99; },
       EFI_INVALID_PARAMETER},
      {"total 65536", [](Transmission &Tx) { Tx.TotalOverride = 65536; }, EFI_BAD_BUFFER_SIZE},
      {"empty fragment", [](Transmission &Tx) { Tx.Fragments.push_back({}); },
       EFI_INVALID_PARAMETER},
      {"41 option bytes", [](Transmission &Tx) { Tx.Options.assign(41, 1); },
       EFI_INVALID_PARAMETER},
      {"option running past the block",
       [](Transmission &Tx) { Tx.Options = {0x44, 12, 5, 0}; }, EFI_INVALID_PARAMETER},
      {"used-up source route for sending",
       [](Transmission &Tx) { Tx.Options = {0x83, 7, 8, 192, 0, 2, 9, 0}; },
       EFI_INVALID_PARAMETER},
      {"override source 255.255.255.255",
       [](Transmission &Tx) { Tx.Override = MakeOverride(0xFFFFFFFF, 0, 17); },
       EFI_INVALID_PARAMETER},
      {"override source is the subnet broadcast",
       [Subnet](Transmission &Tx) { Tx.Override = MakeOverride(Subnet | 0xFF, 0, 17); },
       EFI_INVALID_PARAMETER},
      {"override source multicast",
       [](Transmission &Tx) { Tx.Override = MakeOverride(0xE0000009, 0, 17); },
       EFI_INVALID_PARAMETER},
      {"override gateway off the subnet",
       [](Transmission &Tx) {
         UINT32 OffLink = Host::Ipv4Address::Parse("192.0.3.1").Value();
         Tx.Override = MakeOverride(StationIp.Value(), OffLink, 17);
       },
       EFI_INVALID_PARAMETER},
      {"override gateway is the subnet broadcast",
       [Subnet](Transmission &Tx) {
         Tx.Override = MakeOverride(StationIp.Value(), Subnet | 0xFF, 17);
       },
       EFI_INVALID_PARAMETER},
      {"65516 bytes: header and data above 65535",
       [](Transmission &Tx) { Tx.Fragments = {std::vector<uint8_t>(65516, 1)}; },
       EFI_BAD_BUFFER_SIZE},
      {"8 option bytes and 65508 data bytes",
       [](Transmission &Tx) {
         // Seven no-operation bytes and an end-of-list byte. The header grows to 28 bytes, and 28
         // + 65508 = 65536 is one more than the 16-bit total length can hold, just as 20 + 65516
         // is in the row before.
         Tx.Options = {1, 1, 1, 1, 1, 1, 1, 0};
         Tx.Fragments = {std::vector<uint8_t>(65508, 1)};
       },
       EFI_BAD_BUFFER_SIZE},
  };
  for (const TokenCase &Case : Cases) {
    // Built anew for every row, so that no change carries over to the next one.
    Transmission Tx;
    Tx.Destination = PeerIp;
    Tx.Fragments = {Pattern(60), Pattern(40)};
    Case.Change(Tx);
    EXPECT_EQ(Ip4->Transmit(Ip4, Tx.Build(Event)), Case.Expected) << Case.Name;
  }

  Transmission Tx;
  Tx.Destination = PeerIp;
  Tx.Fragments = {Pattern(10)};
  EFI_IP4_COMPLETION_TOKEN *Token = Tx.Build(Event);
  Token->Event = nullptr;
  EXPECT_EQ(Ip4->Transmit(Ip4, Token), EFI_INVALID_PARAMETER);
  // The event is restored before TxData is cleared, so each call has a single reason to be
  // refused.
  Token->Event = Event;
  Token->Packet.TxData = nullptr;
  EXPECT_EQ(Ip4->Transmit(Ip4, Token), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Transmit(Ip4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Transmit(nullptr, Token), EFI_INVALID_PARAMETER);
  // A refused token must not stay registered: its owner may reuse or free it as soon as Transmit
  // returns.
  EXPECT_TRUE(NetMapEmpty(&InstanceOf(Ip4)->TxTokens));
  Settle();
  // Counted after the network has settled, so a frame sent late in spite of the refusal would also
  // be noticed.
  EXPECT_EQ(Remote->Count(ToPeer()), 0u);
}

TEST_F(DataPathTest, TransmitSendsTheCallersFragmentsAndCompletesOnce) {
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.TypeOfService = 0x10;
  Config.TimeToLive = 17;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();
  Transmission Tx;
  Tx.Destination = PeerIp;
  // The start values continue each other: 3 bytes from 1, 100 bytes from 4 and 7 bytes from 104
  // read as one run of 110 bytes from 1. A lost, repeated or swapped fragment would break the run
  // in the payload check below.
  Tx.Fragments = {Pattern(3, 1), Pattern(100, 4), Pattern(7, 104)};
  EFI_IP4_COMPLETION_TOKEN *Token = Tx.Build(Signal->Event);
  ASSERT_EQ(Ip4->Transmit(Ip4, Token), EFI_SUCCESS);
  // A token that was accepted reads EFI_NOT_READY until it completes, and is held in TxTokens for
  // that time.
  EXPECT_EQ(Token->Status, EFI_NOT_READY);
  EXPECT_EQ(InstanceOf(Ip4)->TxTokens.Count, 1u);

  auto Frame = Remote->WaitFor(ToPeer(), 1000);
  ASSERT_TRUE(Frame.has_value());
  auto Packet = Host::ParseIpv4(*Frame);
  ASSERT_TRUE(Packet.has_value());
  EXPECT_EQ(Packet->Source, StationIp);
  // Time to live and type of service come from the instance's configuration, since this
  // transmission has no override data.
  EXPECT_EQ(Packet->TimeToLive, 17);
  EXPECT_EQ(Packet->TypeOfService, 0x10);
  EXPECT_FALSE(Packet->DontFragment);
  EXPECT_TRUE(Packet->ChecksumValid);
  EXPECT_EQ(Packet->Payload, Pattern(110, 1));
  Settle();
  // Checked after settling, so a second completion would show up as a count of two.
  EXPECT_EQ(Signal->Count, 1);
  EXPECT_EQ(Token->Status, EFI_SUCCESS);
  EXPECT_TRUE(NetMapEmpty(&InstanceOf(Ip4)->TxTokens));
}

TEST_F(DataPathTest, LargestDatagramLeavesInFragmentsThatReassemble) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();
  // 65515 data bytes and a 20-byte header: the largest IPv4 datagram.
  Transmission Tx;
  Tx.Destination = PeerIp;
  // The wire fragments do not follow the caller's buffers: 27 of them carry 39960 bytes, so the
  // 28th takes the last 40 bytes of the first buffer and 1440 of the second.
  Tx.Fragments = {Pattern(40000, 1), Pattern(25515, 2)};
  ASSERT_EQ(Ip4->Transmit(Ip4, Tx.Build(Signal->Event)), EFI_SUCCESS);
  Settle();
  std::vector<Host::Ipv4Packet> Sent = TakeIpv4(ToPeer());
  // Each fragment carries up to 1480 data bytes; 44 full ones make 65120, and the remaining 395
  // bytes need a 45th.
  EXPECT_EQ(Sent.size(), 45u);
  auto Whole = ReassembleAtPeer(Sent);
  ASSERT_TRUE(Whole.has_value());
  std::vector<uint8_t> Expected = Pattern(40000, 1);
  std::vector<uint8_t> Second = Pattern(25515, 2);
  Expected.insert(Expected.end(), Second.begin(), Second.end());
  EXPECT_EQ(Whole->Payload, Expected);
  // However many frames a datagram needs, its token completes once.
  EXPECT_EQ(Signal->Count, 1);
  EXPECT_EQ(Tx.Token.Status, EFI_SUCCESS);
}

TEST_F(DataPathTest, OverrideDataChoosesSourceProtocolAndGateway) {
  Host::Peer Router(*Lan, RouterMac);
  // The router has to answer ARP for its address, or the frame would wait for resolution and never
  // reach it.
  Router.AnswerArp(RouterIp);
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();
  Transmission Tx;
  Tx.Destination = FarIp;
  Tx.Fragments = {Pattern(20)};
  // No route is added in this test; the gateway in the override is what sends the frame to the
  // router. The override also replaces the protocol and sets don't-fragment, both of which are
  // checked on the received frame.
  Tx.Override = MakeOverride(StationIp.Value(), RouterIp.Value(), Host::IpProtocolUdp, true);
  ASSERT_EQ(Ip4->Transmit(Ip4, Tx.Build(Signal->Event)), EFI_SUCCESS);
  auto Frame = Router.WaitFor(Host::IsIpv4(Host::IpProtocolUdp, FarIp), 1000);
  ASSERT_TRUE(Frame.has_value());
  auto Packet = Host::ParseIpv4(*Frame);
  ASSERT_TRUE(Packet.has_value());
  EXPECT_TRUE(Packet->DontFragment);
  EXPECT_EQ(Packet->Source, StationIp);
  Settle();
  EXPECT_EQ(Signal->Count, 1);
}

TEST_F(DataPathTest, DuplicateTokensAreRefused) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();
  // Nobody answers for SilentIp, so the first transmit stays in flight.
  Transmission First, Second;
  First.Destination = Second.Destination = SilentIp;
  First.Fragments = Second.Fragments = {Pattern(10)};
  ASSERT_EQ(Ip4->Transmit(Ip4, First.Build(Signal->Event)), EFI_SUCCESS);
  // The very same token is refused while it is pending. The next call shows that another token
  // with the same event is refused too, since the event could not tell which of them completed.
  EXPECT_EQ(Ip4->Transmit(Ip4, &First.Token), EFI_ACCESS_DENIED);
  EXPECT_EQ(Ip4->Transmit(Ip4, Second.Build(Signal->Event)), EFI_ACCESS_DENIED);
  EXPECT_EQ(InstanceOf(Ip4)->TxTokens.Count, 1u);

  EFI_IP4_COMPLETION_TOKEN Rx{}, SameEvent{};
  Rx.Event = SameEvent.Event = NewCounter()->Event;
  ASSERT_EQ(Ip4->Receive(Ip4, &Rx), EFI_SUCCESS);
  EXPECT_EQ(Ip4->Receive(Ip4, &Rx), EFI_ACCESS_DENIED);
  // Receive keeps its own token map but applies the same two rules.
  EXPECT_EQ(Ip4->Receive(Ip4, &SameEvent), EFI_ACCESS_DENIED);
  EXPECT_EQ(InstanceOf(Ip4)->RxTokens.Count, 1u);
  // The tokens are local variables, so they must be completed before the test returns and their
  // memory goes away. The cancel does that for both directions.
  ASSERT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);
  EXPECT_EQ(First.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Rx.Status, EFI_ABORTED);
}

TEST_F(DataPathTest, DoNotFragmentRefusesWhatWouldNeedFragments) {
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.DoNotFragment = TRUE;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();
  Transmission Big;
  Big.Destination = PeerIp;
  // 1481 data bytes and a 20-byte header make 1501, one over the link's 1500. The 1480 bytes of
  // the next transmission fit exactly.
  Big.Fragments = {Pattern(1481)};
  EXPECT_EQ(Ip4->Transmit(Ip4, Big.Build(Signal->Event)), EFI_BAD_BUFFER_SIZE);
  Transmission Fits;
  Fits.Destination = PeerIp;
  Fits.Fragments = {Pattern(1480)};
  ASSERT_EQ(Ip4->Transmit(Ip4, Fits.Build(Signal->Event)), EFI_SUCCESS);
  Settle();
  auto Sent = TakeIpv4(ToPeer());
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_TRUE(Sent[0].DontFragment);
  EXPECT_EQ(Sent[0].Payload.size(), 1480u);

  // The same payload without don't-fragment leaves in two fragments, completing once.
  Config.DoNotFragment = FALSE;
  // The address is unchanged, so the running instance accepts the new setting without a reset.
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  // Big was refused before and not registered, so the same object can be built and sent again.
  ASSERT_EQ(Ip4->Transmit(Ip4, Big.Build(Signal->Event)), EFI_SUCCESS);
  Settle();
  Sent = TakeIpv4(ToPeer());
  ASSERT_EQ(Sent.size(), 2u);
  // Both fragments carry the same identification, without which the receiver could not put them
  // together.
  EXPECT_EQ(Sent[0].Identification, Sent[1].Identification);
  // One completion from Fits and one from Big after the change; the refused attempt signalled
  // nothing.
  EXPECT_EQ(Signal->Count, 2);
  EXPECT_EQ(Big.Token.Status, EFI_SUCCESS);
}

// A raw header (network order) for the peer with DF set unless Flags says otherwise.
std::vector<uint8_t> RawHeader(uint16_t Total, uint16_t Flags = 0x4000, uint8_t Words = 5,
                               std::vector<uint8_t> Options = {}) {
  Host::Ipv4Packet Ip;
  Ip.Protocol = ExperimentalProtocol;
  Ip.Identification = 0x4242;
  // Just the don't-fragment bit, 0x4000, is taken from Flags; other bits passed in have no effect.
  Ip.DontFragment = (Flags & 0x4000) != 0;
  Ip.Source = StationIp;
  Ip.Destination = PeerIp;
  Ip.Options = std::move(Options);
  // Words and Total are set by the caller of this helper and not derived from Options, so a test
  // can describe a header that disagrees with its contents. Consistent values are 5 words and 28
  // for 8 data bytes, or 6 words and 32 with four option bytes.
  Ip.HeaderLengthWords = Words;
  Ip.TotalLength = Total;
  std::vector<uint8_t> Bytes = Host::SerializeIpv4(Ip);
  return Bytes;
}

struct RawCase {
  const char *Name;
  std::vector<std::vector<uint8_t>> Fragments;
  EFI_STATUS Expected;
};

// In raw mode the first fragment begins with the caller's own IPv4 header, so the driver must
// check lengths and options in it before using them. The test also checks that the caller's
// fragment table reads the same after the call, whether it was accepted or refused.
TEST_F(DataPathTest, RawTransmitChecksTheCallersHeaderAndLeavesTheTableAsItWas) {
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  Config.RawData = TRUE;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();

  std::vector<uint8_t> NoDf = RawHeader(28, 0);
  std::vector<uint8_t> Short = RawHeader(28);
  // One byte short of the smallest IPv4 header, so even the fixed fields are incomplete.
  Short.resize(19);
  std::vector<uint8_t> LongerThanFragment = RawHeader(28, 0x4000, 6, {1, 1, 1, 1});
  // The header length field says 6 words, 24 bytes, but the fragment ends after 20, so the options
  // would have to be read from beyond the buffer.
  LongerThanFragment.resize(20);
  // An option of length 0 would keep a parser that steps by the length on the same spot for ever;
  // the length 200 on the next line would take it far past the 24-byte header.
  std::vector<uint8_t> ZeroOptionLength = RawHeader(28, 0x4000, 6, {0x44, 0, 0, 0});
  std::vector<uint8_t> HugeOptionLength = RawHeader(28, 0x4000, 6, {0x44, 200, 0, 0});
  std::vector<uint8_t> Good = RawHeader(28);
  std::vector<uint8_t> GoodWithOptions = RawHeader(32, 0x4000, 6, {1, 1, 1, 1});
  // For the size row, the 20-byte header and 1461 data bytes make 1481, one over the MaxPacketSize
  // of 1480, which in raw mode has to hold the header as well.
  const RawCase Cases[] = {
      {"no don't-fragment", {NoDf, Pattern(8)}, EFI_INVALID_PARAMETER},
      {"first fragment shorter than 20 bytes", {Short, Pattern(8)}, EFI_INVALID_PARAMETER},
      {"header longer than its fragment", {LongerThanFragment, Pattern(8)}, EFI_INVALID_PARAMETER},
      {"option length 0", {ZeroOptionLength, Pattern(8)}, EFI_INVALID_PARAMETER},
      {"option length past the header", {HugeOptionLength, Pattern(8)}, EFI_INVALID_PARAMETER},
      {"one byte over MaxPacketSize", {Good, Pattern(1461)}, EFI_BAD_BUFFER_SIZE},
      {"header alone in the first fragment", {Good, Pattern(8)}, EFI_SUCCESS},
      {"header with options and data together",
       {[&] {
          // Puts the 24-byte header and the 8 data bytes into one buffer of 32, so the driver has
          // to find the end of the header inside a fragment; the row before has the header end
          // with its fragment.
          std::vector<uint8_t> Joined = GoodWithOptions;
          std::vector<uint8_t> Data = Pattern(8);
          Joined.insert(Joined.end(), Data.begin(), Data.end());
          return Joined;
        }()},
       EFI_SUCCESS},
  };
  for (const RawCase &Case : Cases) {
    Transmission Tx;
    Tx.Destination = PeerIp;
    Tx.Fragments = Case.Fragments;
    EFI_IP4_COMPLETION_TOKEN *Token = Tx.Build(Signal->Event);
    // A copy and not a reference, so that a change made to the entry by Transmit can be seen.
    EFI_IP4_FRAGMENT_DATA Before = Tx.Data()->FragmentTable[0];
    EXPECT_EQ(Ip4->Transmit(Ip4, Token), Case.Expected) << Case.Name;
    EXPECT_EQ(Tx.Data()->FragmentTable[0].FragmentBuffer, Before.FragmentBuffer) << Case.Name;
    EXPECT_EQ(Tx.Data()->FragmentTable[0].FragmentLength, Before.FragmentLength) << Case.Name;
    Settle();
    auto Sent = TakeIpv4(ToPeer());
    if (Case.Expected != EFI_SUCCESS) {
      EXPECT_TRUE(Sent.empty()) << Case.Name;
      // The remaining checks look at a sent packet and do not apply to a refused row.
      continue;
    }
    ASSERT_EQ(Sent.size(), 1u) << Case.Name;
    // The caller's header goes out as written: its identification, no new one.
    EXPECT_EQ(Sent[0].Identification, 0x4242) << Case.Name;
    EXPECT_TRUE(Sent[0].DontFragment) << Case.Name;
    // The payload is the 8 data bytes alone in both accepted rows, so the options were sent as
    // header and not as data.
    EXPECT_EQ(Sent[0].Payload, Pattern(8)) << Case.Name;
    EXPECT_EQ(Token->Status, EFI_SUCCESS) << Case.Name;
  }
}

TEST_F(DataPathTest, TransmitTimeoutAbortsAStuckDatagram) {
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  // The value is in microseconds, so this is three seconds. Two ticks leave the token pending and
  // the third aborts it.
  Config.TransmitTimeout = 3000000;
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance(Config);
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();
  Transmission Tx;
  // Nobody answers ARP for this address, so the datagram cannot leave and only the time-out can
  // complete it.
  Tx.Destination = SilentIp;
  Tx.Fragments = {Pattern(10)};
  ASSERT_EQ(Ip4->Transmit(Ip4, Tx.Build(Signal->Event)), EFI_SUCCESS);
  Ticks(2);
  EXPECT_EQ(Signal->Count, 0);
  EXPECT_EQ(Tx.Token.Status, EFI_NOT_READY);
  Ticks(1);
  EXPECT_EQ(Signal->Count, 1);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);
  EXPECT_TRUE(NetMapEmpty(&InstanceOf(Ip4)->TxTokens));
}

TEST_F(DataPathTest, CancelStatuses) {
  EFI_IP4_PROTOCOL *Unconfigured = NewInstance();
  ASSERT_NE(Unconfigured, nullptr);
  EXPECT_EQ(Unconfigured->Cancel(Unconfigured, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Unconfigured->Cancel(nullptr, nullptr), EFI_INVALID_PARAMETER);

  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_COMPLETION_TOKEN Never{};
  Never.Event = NewCounter()->Event;
  // Cancelling one token that was never posted is an error, while the cancel of all on the next
  // line succeeds with nothing pending.
  EXPECT_EQ(Ip4->Cancel(Ip4, &Never), EFI_NOT_FOUND);
  EXPECT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);

  // Three receives: one cancelled by itself, the others by a cancel of all.
  SignalCounter *Signals[3];
  EFI_IP4_COMPLETION_TOKEN Rx[3]{};
  for (int Index = 0; Index < 3; ++Index) {
    Signals[Index] = NewCounter();
    Rx[Index].Event = Signals[Index]->Event;
    ASSERT_EQ(Ip4->Receive(Ip4, &Rx[Index]), EFI_SUCCESS) << Index;
  }
  // The middle one of three is cancelled, which shows that the token is found by identity and not
  // by its place in the queue; the first one must stay pending.
  ASSERT_EQ(Ip4->Cancel(Ip4, &Rx[1]), EFI_SUCCESS);
  EXPECT_EQ(Signals[1]->Count, 1);
  EXPECT_EQ(Rx[1].Status, EFI_ABORTED);
  EXPECT_EQ(Signals[0]->Count, 0);
  // A cancelled token has left the map, so a second cancel does not find it and cannot signal it
  // twice.
  EXPECT_EQ(Ip4->Cancel(Ip4, &Rx[1]), EFI_NOT_FOUND);

  // A transmit waiting for address resolution is cancelled through its frames.
  SignalCounter *TxSignal = NewCounter();
  Transmission Tx;
  Tx.Destination = SilentIp;
  Tx.Fragments = {Pattern(10)};
  ASSERT_EQ(Ip4->Transmit(Ip4, Tx.Build(TxSignal->Event)), EFI_SUCCESS);
  ASSERT_EQ(Ip4->Cancel(Ip4, nullptr), EFI_SUCCESS);
  // Index 1 is left out because it was cancelled on its own earlier.
  for (int Index : {0, 2}) {
    EXPECT_EQ(Signals[Index]->Count, 1) << Index;
    EXPECT_EQ(Rx[Index].Status, EFI_ABORTED) << Index;
    EXPECT_EQ(Rx[Index].Packet.RxData, nullptr) << Index;
  }
  EXPECT_EQ(TxSignal->Count, 1);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);
  EXPECT_TRUE(NetMapEmpty(&InstanceOf(Ip4)->RxTokens));
  EXPECT_TRUE(NetMapEmpty(&InstanceOf(Ip4)->TxTokens));
}

TEST_F(DataPathTest, ReceiveCompletesWithTheOldestDatagram) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  EFI_IP4_COMPLETION_TOKEN Unposted{};
  // The token has no event, so there would be no way to report its completion.
  EXPECT_EQ(Ip4->Receive(Ip4, &Unposted), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Receive(Ip4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Ip4->Receive(nullptr, &Unposted), EFI_INVALID_PARAMETER);

  // A token posted first completes when a datagram arrives.
  SignalCounter *First = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = First->Event;
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(30, 1)));
  Settle();
  // These checks end the test on failure, because the lines below read through RxData.
  ASSERT_EQ(First->Count, 1);
  ASSERT_EQ(Token.Status, EFI_SUCCESS);
  ASSERT_NE(Token.Packet.RxData, nullptr);
  Hold(Token.Packet.RxData);
  EXPECT_EQ(ReceivedBytes(Token.Packet.RxData), Pattern(30, 1));
  // 20 bytes means a header without options. The header is handed over in network order, so the
  // source address is converted before it is compared.
  EXPECT_EQ(Token.Packet.RxData->HeaderLength, 20u);
  EXPECT_EQ(Ip4AddressToHost(Token.Packet.RxData->Header->SourceAddress), PeerIp.Value());
  Recycle(Token.Packet.RxData);

  // Datagrams that arrive first are queued; a token posted later takes the oldest at once.
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(5, 2)));
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(6, 3)));
  Settle();
  SignalCounter *Later = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Second{};
  Second.Event = Later->Event;
  ASSERT_EQ(Ip4->Receive(Ip4, &Second), EFI_SUCCESS);
  // Nothing runs the network between Receive and this check: with a datagram queued, the token
  // completes inside the call.
  ASSERT_EQ(Later->Count, 1);
  ASSERT_NE(Second.Packet.RxData, nullptr);
  Hold(Second.Packet.RxData);
  EXPECT_EQ(ReceivedBytes(Second.Packet.RxData), Pattern(5, 2));
}

TEST_F(DataPathTest, PollNeedsAConfiguredInstance) {
  EFI_IP4_PROTOCOL *Ip4 = NewInstance();
  ASSERT_NE(Ip4, nullptr);
  EXPECT_EQ(Ip4->Poll(nullptr), EFI_INVALID_PARAMETER);
  // The instance pointer is valid here, so the refusal comes from the missing configuration.
  EXPECT_EQ(Ip4->Poll(Ip4), EFI_NOT_STARTED);
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  EFI_STATUS Status = Ip4->Poll(Ip4);
  // Either status is accepted, because whether a poll finds work depends on what the network has
  // pending at that moment.
  EXPECT_TRUE(Status == EFI_SUCCESS || Status == EFI_NOT_READY) << Status;
}

}  // namespace
}  // namespace TrelisTest
