/*
 * Connects a scripted host to a VirtualLan port. Frames arriving through OnWire are filtered by
 * address, offered to the responders and, unless one consumes them, queued for Take, TakeAll and
 * WaitFor. The peer holds a reference to the LAN, which must outlive it because the destructor
 * detaches the port.
 */
#include "Peer.h"

#include <algorithm>

namespace Host {

Peer::Peer(VirtualLan &Lan, const PeerOptions &Opts) : Segment(Lan), Options(Opts) {
  // The callback captures this, so the peer must stay at one address until it is detached.
  PortId = Segment.Attach(Options.VlanId, [this](const Frame &Bytes) { OnWire(Bytes); });
}

Peer::Peer(VirtualLan &Lan, const MacAddress &Mac) : Peer(Lan, PeerOptions{.Mac = Mac}) {}

Peer::~Peer() { Segment.Detach(PortId); }

void Peer::Send(const Frame &Bytes, bool Pad) { Segment.Transmit(PortId, Bytes, Pad); }

void Peer::SendEthernet(const MacAddress &Destination, uint16_t Type,
                        std::span<const uint8_t> Payload) {
  Send(BuildEthernet(Destination, Options.Mac, Type, Payload));
}

size_t Peer::Count(const FramePredicate &Match) const {
  if (!Match) return Queue.size();
  return size_t(std::count_if(Queue.begin(), Queue.end(), Match));
}

std::optional<Frame> Peer::Take(const FramePredicate &Match) {
  // An empty predicate matches everything, so it is tested here and not called.
  auto It = Match ? std::find_if(Queue.begin(), Queue.end(), Match) : Queue.begin();
  if (It == Queue.end()) return std::nullopt;
  Frame Bytes = std::move(*It);
  Queue.erase(It);
  return Bytes;
}

std::vector<Frame> Peer::TakeAll(const FramePredicate &Match) {
  std::vector<Frame> Taken;
  for (auto It = Queue.begin(); It != Queue.end();) {
    if (!Match || Match(*It)) {
      Taken.push_back(std::move(*It));
      It = Queue.erase(It);
    } else {
      ++It;
    }
  }
  return Taken;
}

std::optional<Frame> Peer::WaitFor(const FramePredicate &Match, uint64_t Milliseconds) {
  Platform &Owner = Segment.Owner();
  const uint64_t TickMs = Platform::TimerTick / 10000;
  // The queue is checked before the time limit, so a limit of 0 still takes a frame already
  // queued, without moving the clock.
  for (uint64_t Waited = 0;; Waited += TickMs) {
    if (std::optional<Frame> Found = Take(Match)) return Found;
    if (Waited >= Milliseconds) return std::nullopt;
    Owner.AdvanceTime(Platform::TimerTick);
  }
}

void Peer::AddResponder(Responder Respond) { Responders.push_back(std::move(Respond)); }

void Peer::AnswerArp(const Ipv4Address &Ip) {
  // Ip is captured by value, so each call adds an independent address to answer for. Returning
  // false lets later responders and the queue see the request.
  AddResponder([Ip](Peer &Self, const Frame &Bytes) {
    std::optional<ArpPacket> Arp = ParseArp(Bytes);
    if (Arp && Arp->Operation == ArpRequest && Arp->TargetIp == Ip) {
      Self.Send(BuildArpReply(Self.Mac(), Ip, Arp->SenderMac, Arp->SenderIp));
    }
    return false;
  });
}

void Peer::OnWire(const Frame &Bytes) {
  MacAddress Destination = MacAddress::From(Bytes.data());
  // Broadcast passes as multicast, since its first byte 0xFF has the group bit set.
  if (!Options.Promiscuous && Destination != Options.Mac && !Destination.IsMulticast()) return;
  ++Seen;
  // A responder may add responders; run the ones present when the frame came.
  std::vector<Responder> Current = Responders;
  for (Responder &Respond : Current) {
    // The first responder to return true ends the handling: later ones do not run, though the
    // frame is already counted in Seen.
    if (Respond(*this, Bytes)) return;
  }
  if (Queue.size() >= Options.QueueLimit) {
    Queue.pop_front();
    ++Dropped;
  }
  Queue.push_back(Bytes);
}

}  // namespace Host
