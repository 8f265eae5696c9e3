// What an instance holds when it is reset or destroyed: queued datagrams, datagrams still with
// their consumer, and pending tokens.
#include "InstanceFixture.h"

namespace TrelisTest {
namespace {

using LifecycleTest = InstanceTest;

// A child destroyed while one datagram is still queued for it and another one is still with its
// consumer: the queued one is released with the child, and the consumer may recycle the other
// one afterwards (the recycle must not touch the freed instance).
TEST_F(LifecycleTest, DestroyedChildLeavesDeliveredDatagramsRecyclable) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *Signal = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = Signal->Event;
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(40, 1)));
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(50, 2)));
  Settle();
  ASSERT_EQ(Signal->Count, 1);
  EFI_IP4_RECEIVE_DATA *Delivered = Token.Packet.RxData;
  ASSERT_NE(Delivered, nullptr);
  ASSERT_FALSE(IsListEmpty(&InstanceOf(Ip4)->Received));

  ASSERT_EQ(DestroyInstance(Ip4), EFI_SUCCESS);
  // The consumer still reads and then recycles its datagram.
  EXPECT_EQ(ReceivedBytes(Delivered), Pattern(40, 1));
  EXPECT_EQ(Ip4AddressToHost(Delivered->Header->SourceAddress), PeerIp.Value());
  ASSERT_EQ(gBS->SignalEvent(Delivered->RecycleSignal), EFI_SUCCESS);

  // The service goes on: a new child receives the next datagram.
  EFI_IP4_PROTOCOL *Next = ConfiguredInstance();
  ASSERT_NE(Next, nullptr);
  EFI_IP4_COMPLETION_TOKEN Again{};
  Again.Event = Signal->Event;
  ASSERT_EQ(Next->Receive(Next, &Again), EFI_SUCCESS);
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(10, 3)));
  Settle();
  ASSERT_EQ(Signal->Count, 2);
  Hold(Again.Packet.RxData);
  EXPECT_EQ(ReceivedBytes(Again.Packet.RxData), Pattern(10, 3));
}

TEST_F(LifecycleTest, ResetReleasesQueuedDatagramsAndAbortsTokens) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(40, 1)));
  Settle();
  ASSERT_FALSE(IsListEmpty(&InstanceOf(Ip4)->Received));

  SignalCounter *TxSignal = NewCounter();
  Transmission Tx;
  Tx.Destination = SilentIp;
  Tx.Fragments = {Pattern(10)};
  ASSERT_EQ(Ip4->Transmit(Ip4, Tx.Build(TxSignal->Event)), EFI_SUCCESS);

  ASSERT_EQ(Ip4->Configure(Ip4, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(IsListEmpty(&InstanceOf(Ip4)->Received));
  EXPECT_EQ(TxSignal->Count, 1);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);

  // A datagram accepted under the old configuration is not delivered under the new one.
  EFI_IP4_CONFIG_DATA Config = StationConfig();
  ASSERT_EQ(Ip4->Configure(Ip4, &Config), EFI_SUCCESS);
  SignalCounter *RxSignal = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = RxSignal->Event;
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  EXPECT_EQ(RxSignal->Count, 0);
}

TEST_F(LifecycleTest, DestroyingAChildAbortsItsPendingTokens) {
  EFI_IP4_PROTOCOL *Ip4 = ConfiguredInstance();
  ASSERT_NE(Ip4, nullptr);
  SignalCounter *RxSignal = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = RxSignal->Event;
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  SignalCounter *TxSignal = NewCounter();
  Transmission Tx;
  Tx.Destination = SilentIp;
  Tx.Fragments = {Pattern(10)};
  ASSERT_EQ(Ip4->Transmit(Ip4, Tx.Build(TxSignal->Event)), EFI_SUCCESS);

  ASSERT_EQ(DestroyInstance(Ip4), EFI_SUCCESS);
  EXPECT_EQ(RxSignal->Count, 1);
  EXPECT_EQ(Token.Status, EFI_ABORTED);
  EXPECT_EQ(TxSignal->Count, 1);
  EXPECT_EQ(Tx.Token.Status, EFI_ABORTED);
  EXPECT_EQ(Service()->ChildCount, 0u);
}

}  // namespace
}  // namespace TrelisTest
