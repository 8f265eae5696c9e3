// A virtual Ethernet segment inside the host platform. Host C++.
//
// NICs (VirtualNic.h) and scripted test peers (Peer.h) attach ports to a VirtualLan. The
// segment behaves like a hub: every frame a port sends reaches every other port on the same
// VLAN, and each port filters for itself (a NIC by its receive filters, a peer by address).
//
// Delivery is driven by the platform clock, so runs are deterministic: a frame sent at time T
// is queued and handed to the other ports at the next delivery round, which runs on every
// timer tick (Platform::TimerTick, from a periodic TPL_NOTIFY timer the LAN arms) and whenever
// the firmware idles (an idle hook). A round delivers exactly the frames queued before it
// began, in the order they were sent; frames sent during a round wait for the next one. No
// sender is ever re-entered from inside its own transmit.
//
// On the wire a frame is as a real segment carries it: frames from a port with a VLAN id get
// an IEEE 802.1Q tag after the source address, and frames shorter than 60 bytes are padded
// with zeros. A port with VLAN id V sees only frames tagged V (the tag removed); a port
// without one sees only untagged frames.
//
// Capture: StartCapture(Path) writes every frame put on the wire, as carried (tagged, padded),
// into a pcap file stamped with the platform clock.
//
// Lifetime: a VirtualLan belongs to the platform that exists when it is made and must be
// destroyed before that platform (it closes its timer event). Ports must detach before the LAN
// goes; NICs and peers do that in their destructors.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "HostPlatform.h"
#include "LanTypes.h"
#include "PcapWriter.h"

namespace Host {

class VirtualLan {
 public:
  // Receives a frame delivered to a port: untagged, as the port's VLAN sees it.
  using Receiver = std::function<void(const Frame &)>;

  explicit VirtualLan(Platform &Owner);
  ~VirtualLan();
  VirtualLan(const VirtualLan &) = delete;
  VirtualLan &operator=(const VirtualLan &) = delete;

  // Attaches a port on VLAN VlanId (0: untagged, 1..4094: tagged). Returns its id.
  uint64_t Attach(uint16_t VlanId, Receiver Deliver);
  void Detach(uint64_t PortId);

  // Puts Untagged (destination, source, EtherType, payload; at least 14 bytes, else dropped)
  // on the wire from port PortId: tagged for the port's VLAN, padded to the Ethernet minimum
  // unless Pad is false, captured, and queued for the next delivery round.
  void Transmit(uint64_t PortId, const Frame &Untagged, bool Pad = true);

  // Runs one delivery round now (the clock does this by itself). Returns frames delivered.
  size_t Deliver();

  // Starts writing a pcap capture to Path (replacing any capture in progress). False when the
  // file cannot be created.
  bool StartCapture(const std::string &Path);
  void StopCapture();
  const PcapWriter &Capture() const { return Pcap; }

  size_t QueuedFrames() const { return Queue.size(); }
  uint64_t FramesCarried() const { return Carried; }
  Platform &Owner() const { return *P; }

 private:
  struct Port {
    uint16_t VlanId;
    Receiver Deliver;
  };
  struct WireFrame {
    uint64_t From;
    Frame Bytes;  // as carried: tagged, padded
  };
  static void EFIAPI TimerNotify(EFI_EVENT Event, VOID *Context);
  void DeliverOne(const WireFrame &Wire);

  Platform *P;
  EFI_EVENT Timer = nullptr;
  uint64_t IdleHook = 0;
  uint64_t NextPortId = 1;
  std::map<uint64_t, Port> Ports;
  std::deque<WireFrame> Queue;
  uint64_t Carried = 0;
  bool Delivering = false;
  PcapWriter Pcap;
};

}  // namespace Host
