// A scripted DHCP server (RFC 2131, options RFC 2132) on a VirtualLan, and the UDP (RFC 768)
// and DHCP message builders and parsers it uses, which tests share. Host C++.
//
// The server is a Peer with its own MAC and IPv4 address; it answers ARP for that address and
// DHCP messages sent to port 67 (broadcast or to it) with the lease its options describe:
//   DISCOVER -> OFFER of LeaseIp; REQUEST for LeaseIp (option 50 or ciaddr) -> ACK, for anything
//   else -> NAK; a REQUEST naming another server identifier is left alone; RELEASE and DECLINE
//   are only recorded.
// Replies go from ServerIp port 67 to port 68: broadcast when the client set the broadcast flag
// (or for a NAK), to ciaddr when the client has an address, else to yiaddr at the client's MAC.
// Every message the server saw is kept (Received()); its replies go out in the next delivery
// round like any frame. Options can be changed between exchanges.
//
//   Host::DhcpServerPeer Server(Lan, {.Mac = ServerMac, .ServerIp = ServerIp, .LeaseIp = Lease});
//   Server.Options().Router = Host::Ipv4Address::Parse("192.0.2.254");
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Peer.h"

namespace Host {

// ---- UDP -------------------------------------------------------------------------------------
inline constexpr uint16_t DhcpServerPort = 67;
inline constexpr uint16_t DhcpClientPort = 68;

struct UdpDatagram {
  Ipv4Address Source;
  uint16_t SourcePort = 0;
  Ipv4Address Destination;
  uint16_t DestinationPort = 0;
  std::vector<uint8_t> Payload;
  // Overrides for forged datagrams (serialize), and the values found (parse).
  std::optional<uint16_t> Checksum;  // 0 sends none
  std::optional<uint16_t> Length;
  bool ChecksumValid = true;  // parse only: true also when none was sent
};
// The UDP header and payload; Length and the checksum (with the pseudo header of Source and
// Destination) computed unless overridden.
std::vector<uint8_t> SerializeUdp(const UdpDatagram &Datagram);
// The datagram of an IPv4 packet of protocol 17 (payload cut to the UDP length).
std::optional<UdpDatagram> ParseUdp(const Ipv4Packet &Packet);
// The datagram of an EtherType 0x0800 frame.
std::optional<UdpDatagram> ParseUdpFrame(const Frame &Bytes);
// An Ethernet frame carrying Datagram in an IPv4 packet (TTL, identification as given).
Frame BuildUdpFrame(const MacAddress &Destination, const MacAddress &Source,
                    const UdpDatagram &Datagram, uint16_t Identification = 0,
                    uint8_t TimeToLive = 64);
// A UDP datagram to DestinationPort (any port when empty).
FramePredicate IsUdp(std::optional<uint16_t> DestinationPort = std::nullopt);

// ---- DHCP messages ---------------------------------------------------------------------------
inline constexpr uint8_t DhcpDiscover = 1;
inline constexpr uint8_t DhcpOffer = 2;
inline constexpr uint8_t DhcpRequest = 3;
inline constexpr uint8_t DhcpDecline = 4;
inline constexpr uint8_t DhcpAck = 5;
inline constexpr uint8_t DhcpNak = 6;
inline constexpr uint8_t DhcpRelease = 7;
inline constexpr uint16_t DhcpBroadcastFlag = 0x8000;

using DhcpOptionList = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;

struct DhcpMessage {
  uint8_t Op = 1;
  uint8_t HwType = 1;
  uint8_t HwLength = 6;
  uint8_t Hops = 0;
  uint32_t Xid = 0;
  uint16_t Seconds = 0;
  uint16_t Flags = 0;
  Ipv4Address ClientIp;
  Ipv4Address YourIp;
  Ipv4Address ServerIp;
  Ipv4Address GatewayIp;
  std::array<uint8_t, 16> ClientHw{};
  DhcpOptionList Options;  // in wire order, pad and end not listed

  // The data of the first option Code, or null.
  const std::vector<uint8_t> *Find(uint8_t Code) const;
  uint8_t Type() const;  // the message-type option, 0 when missing
  MacAddress ClientMac() const { return MacAddress::From(ClientHw.data()); }
};
// The message with the magic cookie, its options and End, padded to 300 bytes.
std::vector<uint8_t> SerializeDhcp(const DhcpMessage &Message);
// Null for a message shorter than the fixed part, a wrong cookie or an option past the end.
std::optional<DhcpMessage> ParseDhcp(std::span<const uint8_t> Bytes);
// Option data helpers.
std::vector<uint8_t> AddressBytes(const std::vector<Ipv4Address> &Addresses);
std::vector<uint8_t> Uint32Bytes(uint32_t Value);

// ---- The server ------------------------------------------------------------------------------
struct DhcpServerOptions {
  MacAddress Mac;
  Ipv4Address ServerIp;
  Ipv4Address LeaseIp;
  Ipv4Address SubnetMask = Ipv4Address::Parse("255.255.255.0");
  std::optional<Ipv4Address> Router;
  std::vector<Ipv4Address> DnsServers;  // option 6 when not empty
  // Forces the length byte of option 6 (its data is the addresses, cut or zero-filled to it).
  std::optional<uint8_t> DnsOptionLength;
  uint32_t LeaseSeconds = 3600;
  std::optional<uint32_t> RenewalSeconds;    // option 58
  std::optional<uint32_t> RebindingSeconds;  // option 59
  bool OmitSubnetMask = false;
  DhcpOptionList ExtraOptions;   // appended to OFFER and ACK
  bool Silent = false;           // DHCP messages are recorded, never answered
  bool NakRequests = false;      // every REQUEST gets a NAK
  uint32_t IgnoreDiscovers = 0;  // the first ones stay unanswered
  uint32_t IgnoreRequests = 0;
};

class DhcpServerPeer {
 public:
  DhcpServerPeer(VirtualLan &Lan, const DhcpServerOptions &Options);
  DhcpServerPeer(const DhcpServerPeer &) = delete;
  DhcpServerPeer &operator=(const DhcpServerPeer &) = delete;

  DhcpServerOptions &Options() { return Settings; }
  Peer &Station() { return Port; }

  struct Seen {
    DhcpMessage Message;
    UdpDatagram Datagram;
    MacAddress From;
  };
  // Every DHCP message that reached the server, oldest first.
  const std::vector<Seen> &Received() const { return Log; }
  size_t Count(uint8_t Type) const;
  uint64_t OffersSent() const { return Offers; }
  uint64_t AcksSent() const { return Acks; }
  uint64_t NaksSent() const { return Naks; }

 private:
  bool OnFrame(const Frame &Bytes);
  void Answer(const Seen &Request, uint8_t Type);
  DhcpOptionList LeaseOptions() const;

  DhcpServerOptions Settings;
  Peer Port;
  std::vector<Seen> Log;
  uint16_t NextIdentification = 1;
  uint64_t Offers = 0;
  uint64_t Acks = 0;
  uint64_t Naks = 0;
};

}  // namespace Host
