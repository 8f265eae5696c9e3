// The world of the datagram-path tests: the instance fixture (the IPv4 driver on a NIC of the
// virtual LAN, a peer that answers ARP for PeerIp, children and counted events), plus receive
// tokens whose datagrams are recycled in TearDown, sends of the service's own datagrams through
// SendDatagram, and the peer's view of what went out.
#pragma once

#include <deque>
#include <vector>

#include "InstanceFixture.h"

namespace TrelisTest {

// A posted receive token and the counter of its event.
struct ReceiveToken {
  EFI_IP4_COMPLETION_TOKEN Token{};
  SignalCounter *Signal = nullptr;
  bool Done() const { return Signal->Count > 0; }
  EFI_IP4_RECEIVE_DATA *Data() const { return Token.Packet.RxData; }
};

// The wire header of a delivered datagram as the consumer sees it (network order).
struct DeliveredHeader {
  Host::Ipv4Address Source;
  Host::Ipv4Address Destination;
  uint16_t TotalLength;
  uint16_t Fragmentation;
  uint8_t HeaderLengthWords;
};
DeliveredHeader ReadHeader(const EFI_IP4_HEADER *Header);

class DatagramTest : public InstanceTest {
 protected:
  void TearDown() override;

  // Posts a receive token on Ip4 (EFI_SUCCESS expected). Its datagram, once delivered, is
  // recycled in TearDown unless RecycleToken ran.
  ReceiveToken *PostReceive(EFI_IP4_PROTOCOL *Ip4);
  void RecycleToken(ReceiveToken *Token);

  // SendDatagram of the service's own datagram to Destination with Payload and Options; the
  // packet is released here when the send fails. The first fragment's completion goes to Sent.
  EFI_STATUS ServiceSend(const Host::Ipv4Address &Destination, const std::vector<uint8_t> &Payload,
                         const std::vector<uint8_t> &Options = {},
                         uint8_t Protocol = ExperimentalProtocol);
  // SendDatagram of Instance's datagram with the header record Head (a raw instance keeps the
  // caller's fields); released here on failure; completions go to Sent.
  EFI_STATUS InstanceSend(EFI_IP4_PROTOCOL *Ip4, EFI_IP4_HEADER Head,
                          const std::vector<uint8_t> &Payload);
  // A host-order header record to Destination.
  static EFI_IP4_HEADER HostHeader(const Host::Ipv4Address &Destination, uint8_t Protocol,
                                   const Host::Ipv4Address &Source = Host::Ipv4Address{});

  // Frames the peer received, in wire order, after the clock ran long enough for them to go.
  std::vector<Host::Frame> PeerFrames(const Host::FramePredicate &Match = Host::IsIpv4());

  FrameLog Sent;

 private:
  std::deque<ReceiveToken> Tokens;
};

}  // namespace TrelisTest
