/*
 * Backs the datagram tests with receive tokens, direct sends and a view of the peer's traffic.
 * PostReceive hands the driver a token stored in Tokens, the counter of its event tells a test
 * when it completed, and TearDown gives back the datagrams still held. ServiceSend and
 * InstanceSend wrap a payload in a NetBuf, call SendDatagram and let FrameLog::RecordSent log
 * completions in Sent. A test then calls PeerFrames, which lets the network settle before it takes
 * the frames.
 */
#include "DatagramFixture.h"

#include <cstring>

namespace TrelisTest {

DeliveredHeader ReadHeader(const EFI_IP4_HEADER *Header) {
  DeliveredHeader Out{};
  Out.Source = Host::Ipv4Address::From(Header->SourceAddress.Addr);
  Out.Destination = Host::Ipv4Address::From(Header->DestinationAddress.Addr);
  Out.TotalLength = NTOHS(Header->TotalLength);
  Out.Fragmentation = NTOHS(Header->Fragmentation);
  Out.HeaderLengthWords = Header->HeaderLength;
  return Out;
}

void DatagramTest::TearDown() {
  for (ReceiveToken &Token : Tokens) {
    // Data is null for a token that RecycleToken has already cleared, so such a datagram is not
    // handed over twice.
    if (Token.Done() && Token.Data() != nullptr) Hold(Token.Data());
  }
  Tokens.clear();
  InstanceTest::TearDown();
}

ReceiveToken *DatagramTest::PostReceive(EFI_IP4_PROTOCOL *Ip4) {
  // A deque keeps its elements in place when it grows at the end, so the driver and the test can
  // keep pointers to earlier tokens.
  ReceiveToken &Token = Tokens.emplace_back();
  Token.Signal = NewCounter();
  Token.Token.Event = Token.Signal->Event;
  EXPECT_EQ(Ip4->Receive(Ip4, &Token.Token), EFI_SUCCESS);
  return &Token;
}

void DatagramTest::RecycleToken(ReceiveToken *Token) {
  ASSERT_NE(Token->Data(), nullptr);
  gBS->SignalEvent(Token->Data()->RecycleSignal);
  // Clearing the pointer tells TearDown that this datagram has already gone back.
  Token->Token.Packet.RxData = nullptr;
}

EFI_IP4_HEADER DatagramTest::HostHeader(const Host::Ipv4Address &Destination, uint8_t Protocol,
                                        const Host::Ipv4Address &Source) {
  EFI_IP4_HEADER Head{};
  Head.TimeToLive = 64;
  Head.Protocol = Protocol;
  Ip4HeaderSetSource(&Head, Source.Value());
  Ip4HeaderSetDestination(&Head, Destination.Value());
  return Head;
}

EFI_STATUS DatagramTest::ServiceSend(const Host::Ipv4Address &Destination,
                                     const std::vector<uint8_t> &Payload,
                                     const std::vector<uint8_t> &Options, uint8_t Protocol) {
  NetBuf *Packet = MakePacket(Payload);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_IP4_HEADER Head = HostHeader(Destination, Protocol);
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status =
      SendDatagram(Service(), nullptr, Packet, &Head, Options.empty() ? nullptr : Options.data(),
                   UINT32(Options.size()), 0, FrameLog::RecordSent, &Sent);
  // Only a failed send leaves the buffer with this function; after a success it must not be
  // released here.
  if (EFI_ERROR(Status)) NetBufRelease(Packet);
  return Status;
}

EFI_STATUS DatagramTest::InstanceSend(EFI_IP4_PROTOCOL *Ip4, EFI_IP4_HEADER Head,
                                      const std::vector<uint8_t> &Payload) {
  NetBuf *Packet = MakePacket(Payload);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  TplGuard Guard(TPL_CALLBACK);
  EFI_STATUS Status = SendDatagram(Service(), InstanceOf(Ip4), Packet, &Head, nullptr, 0, 0,
                                   FrameLog::RecordSent, &Sent);
  if (EFI_ERROR(Status)) NetBufRelease(Packet);
  return Status;
}

std::vector<Host::Frame> DatagramTest::PeerFrames(const Host::FramePredicate &Match) {
  // Frames still under way would be missed if the peer's queue were taken before the network
  // settled.
  Settle();
  return Remote->TakeAll(Match);
}

}  // namespace TrelisTest
