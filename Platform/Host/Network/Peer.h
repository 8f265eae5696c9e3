// A scripted test peer on a VirtualLan: another host whose frames the test writes and reads.
// Host C++.
//
// A peer has a MAC address (and optionally a VLAN). It queues every frame delivered to it that
// is addressed to its MAC, to broadcast or to a multicast address (or every frame, when
// promiscuous), oldest first, up to QueueLimit frames. Tests take frames with predicates
// (PeerFrames.h) or wait for one while the platform clock runs. Responders react to frames as
// they arrive (for example answering ARP requests); what they send goes out in the next
// delivery round, like any other frame.
//
//   Host::Peer Router(Lan, Host::MacAddress::Parse("02:00:00:00:00:fe"));
//   Router.AnswerArp(Host::Ipv4Address::Parse("192.0.2.1"));
//   auto Frame = Router.WaitFor(Host::IsIpv4(Host::IpProtocolIcmp), 1000);
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "PeerFrames.h"
#include "VirtualLan.h"

namespace Host {

struct PeerOptions {
  MacAddress Mac;
  uint16_t VlanId = 0;
  bool Promiscuous = false;
  size_t QueueLimit = 4096;  // older frames are dropped first beyond this
};

class Peer {
 public:
  Peer(VirtualLan &Lan, const PeerOptions &Options);
  Peer(VirtualLan &Lan, const MacAddress &Mac);
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  const MacAddress &Mac() const { return Options.Mac; }
  VirtualLan &Lan() const { return Segment; }

  // Puts a raw frame (destination, source, EtherType, payload) on the LAN, padded to the
  // Ethernet minimum unless Pad is false.
  void Send(const Frame &Bytes, bool Pad = true);
  // Sends Payload with an Ethernet header from this peer.
  void SendEthernet(const MacAddress &Destination, uint16_t Type, std::span<const uint8_t> Payload);

  // Queued frames, oldest first.
  const std::deque<Frame> &Received() const { return Queue; }
  // Frames queued that match (all when Match is empty).
  size_t Count(const FramePredicate &Match = {}) const;
  // Removes and returns the oldest matching frame.
  std::optional<Frame> Take(const FramePredicate &Match = {});
  std::vector<Frame> TakeAll(const FramePredicate &Match = {});
  void Clear() { Queue.clear(); }
  // Advances the platform clock one timer tick at a time, at most Milliseconds in all, until a
  // matching frame is queued; removes and returns it, or nullopt when none came.
  std::optional<Frame> WaitFor(const FramePredicate &Match, uint64_t Milliseconds = 1000);

  // A responder sees every frame the peer accepts, before it is queued; returning true
  // consumes the frame (it is not queued).
  using Responder = std::function<bool(Peer &, const Frame &)>;
  void AddResponder(Responder Respond);
  void ClearResponders() { Responders.clear(); }
  // Answers every ARP request for Ip with a reply from this peer's MAC (requests are still
  // queued for the test to see).
  void AnswerArp(const Ipv4Address &Ip);

  uint64_t FramesSeen() const { return Seen; }
  uint64_t FramesDropped() const { return Dropped; }

 private:
  void OnWire(const Frame &Bytes);

  VirtualLan &Segment;
  PeerOptions Options;
  uint64_t PortId = 0;
  std::deque<Frame> Queue;
  std::vector<Responder> Responders;
  uint64_t Seen = 0;
  uint64_t Dropped = 0;
};

}  // namespace Host
