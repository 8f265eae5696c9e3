// Builders and parsers of the frames scripted peers exchange with the firmware: Ethernet, ARP
// (RFC 826), IPv4 with options and fragments (RFC 791), ICMP (RFC 792) and IGMP (RFC 2236),
// plus frame predicates for Peer::Take/WaitFor. Host C++; every value is in host order except
// raw byte fields (addresses, payloads), which are as on the wire.
//
// Builders always produce well-formed packets (lengths and checksums computed) unless a field
// marked "override" is set, which lets a test forge a bad length or checksum on purpose.
// Parsers return std::nullopt for anything too short or of another type, and report checksum
// validity instead of rejecting, so tests can assert on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "LanTypes.h"

namespace Host {

inline constexpr uint16_t EtherTypeIpv4 = 0x0800;
inline constexpr uint16_t EtherTypeArp = 0x0806;
inline constexpr uint16_t EtherTypeVlan = 0x8100;

inline constexpr uint8_t IpProtocolIcmp = 1;
inline constexpr uint8_t IpProtocolIgmp = 2;
inline constexpr uint8_t IpProtocolUdp = 17;

// RFC 1071 one's-complement checksum of Bytes (added to the partial sum Initial).
uint16_t InternetChecksum(std::span<const uint8_t> Bytes, uint32_t Initial = 0);

// ---- Ethernet --------------------------------------------------------------------------------
struct EthernetFrame {
  MacAddress Destination;
  MacAddress Source;
  uint16_t Type = 0;
  std::vector<uint8_t> Payload;  // everything after the 14-byte header (padding included)
};
Frame BuildEthernet(const MacAddress &Destination, const MacAddress &Source, uint16_t Type,
                    std::span<const uint8_t> Payload);
std::optional<EthernetFrame> ParseEthernet(const Frame &Bytes);

// ---- ARP -------------------------------------------------------------------------------------
inline constexpr uint16_t ArpRequest = 1;
inline constexpr uint16_t ArpReply = 2;

struct ArpPacket {
  uint16_t HardwareType = 1;
  uint16_t ProtocolType = EtherTypeIpv4;
  uint8_t HardwareLength = 6;
  uint8_t ProtocolLength = 4;
  uint16_t Operation = ArpRequest;
  MacAddress SenderMac;
  Ipv4Address SenderIp;
  MacAddress TargetMac;
  Ipv4Address TargetIp;
};
std::vector<uint8_t> SerializeArp(const ArpPacket &Packet);
// Parses the ARP packet of an EtherType 0x0806 frame (Ethernet/IPv4 sizes only).
std::optional<ArpPacket> ParseArp(const Frame &Bytes);
// A broadcast "who has TargetIp, tell SenderIp".
Frame BuildArpRequest(const MacAddress &SenderMac, const Ipv4Address &SenderIp,
                      const Ipv4Address &TargetIp);
// A reply "SenderIp is at SenderMac", unicast to TargetMac.
Frame BuildArpReply(const MacAddress &SenderMac, const Ipv4Address &SenderIp,
                    const MacAddress &TargetMac, const Ipv4Address &TargetIp);

// ---- IPv4 ------------------------------------------------------------------------------------
struct Ipv4Packet {
  uint8_t Version = 4;
  uint8_t TypeOfService = 0;
  uint16_t Identification = 0;
  bool DontFragment = false;
  bool MoreFragments = false;
  uint16_t FragmentOffset = 0;  // in 8-byte units
  uint8_t TimeToLive = 64;
  uint8_t Protocol = 0;
  Ipv4Address Source;
  Ipv4Address Destination;
  std::vector<uint8_t> Options;  // padded with zeros to a multiple of 4 when serialized
  std::vector<uint8_t> Payload;
  // Overrides for forged packets (serialize), and the values found (parse).
  std::optional<uint8_t> HeaderLengthWords;  // IHL
  std::optional<uint16_t> TotalLength;
  std::optional<uint16_t> Checksum;
  bool ChecksumValid = true;  // parse only
};
// Header (with options) and payload; TotalLength and Checksum computed unless overridden.
std::vector<uint8_t> SerializeIpv4(const Ipv4Packet &Packet);
Frame BuildIpv4Frame(const MacAddress &Destination, const MacAddress &Source,
                     const Ipv4Packet &Packet);
// Splits Packet's payload into fragments of at most MaxFragmentPayload bytes (rounded down to
// a multiple of 8; at least 8), each a frame. Options whose copied flag is set go into every
// fragment, the others into the first only. Packet's own fragment fields are the whole
// datagram's (normally offset 0, MF clear).
std::vector<Frame> BuildIpv4Fragments(const MacAddress &Destination, const MacAddress &Source,
                                      const Ipv4Packet &Packet, size_t MaxFragmentPayload);
// Parses an IPv4 packet (header, options, payload cut to TotalLength when it is shorter).
std::optional<Ipv4Packet> ParseIpv4Packet(std::span<const uint8_t> Bytes);
// Parses the IPv4 packet of an EtherType 0x0800 frame (Ethernet padding is cut off).
std::optional<Ipv4Packet> ParseIpv4(const Frame &Bytes);
// The router alert option (RFC 2113): 94 04 00 00.
std::vector<uint8_t> RouterAlertOption();
// The multicast MAC of an IPv4 group (RFC 1112): 01-00-5E and the low 23 bits.
MacAddress MulticastMac(const Ipv4Address &Group);

// ---- ICMP ------------------------------------------------------------------------------------
inline constexpr uint8_t IcmpEchoReply = 0;
inline constexpr uint8_t IcmpDestinationUnreachable = 3;
inline constexpr uint8_t IcmpRedirect = 5;
inline constexpr uint8_t IcmpEchoRequest = 8;
inline constexpr uint8_t IcmpTimeExceeded = 11;
inline constexpr uint8_t IcmpParameterProblem = 12;

struct IcmpMessage {
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint32_t Rest = 0;  // bytes 4..7 as a big-endian word (echo: id << 16 | sequence)
  std::vector<uint8_t> Data;
  std::optional<uint16_t> Checksum;  // override (serialize) / found (parse)
  bool ChecksumValid = true;         // parse only
  uint16_t Identifier() const { return uint16_t(Rest >> 16); }
  uint16_t Sequence() const { return uint16_t(Rest); }
};
std::vector<uint8_t> SerializeIcmp(const IcmpMessage &Message);
std::optional<IcmpMessage> ParseIcmp(std::span<const uint8_t> Bytes);
IcmpMessage MakeIcmpEcho(bool Request, uint16_t Identifier, uint16_t Sequence,
                         std::vector<uint8_t> Data = {});

// ---- IGMP ------------------------------------------------------------------------------------
inline constexpr uint8_t IgmpMembershipQuery = 0x11;
inline constexpr uint8_t IgmpV1Report = 0x12;
inline constexpr uint8_t IgmpV2Report = 0x16;
inline constexpr uint8_t IgmpLeaveGroup = 0x17;

struct IgmpMessage {
  uint8_t Type = IgmpMembershipQuery;
  uint8_t MaxResponseTime = 0;  // tenths of a second
  Ipv4Address Group;
  std::optional<uint16_t> Checksum;  // override (serialize) / found (parse)
  bool ChecksumValid = true;         // parse only
};
std::vector<uint8_t> SerializeIgmp(const IgmpMessage &Message);
std::optional<IgmpMessage> ParseIgmp(std::span<const uint8_t> Bytes);

// ---- Predicates ------------------------------------------------------------------------------
using FramePredicate = std::function<bool(const Frame &)>;

FramePredicate IsEtherType(uint16_t Type);
FramePredicate IsToMac(const MacAddress &Destination);
FramePredicate IsFromMac(const MacAddress &Source);
// An ARP request asking for TargetIp.
FramePredicate IsArpRequestFor(const Ipv4Address &TargetIp);
// An ARP reply telling where SenderIp is.
FramePredicate IsArpReplyFrom(const Ipv4Address &SenderIp);
// An IPv4 packet of Protocol (any when empty) to Destination (any when empty).
FramePredicate IsIpv4(std::optional<uint8_t> Protocol = std::nullopt,
                      std::optional<Ipv4Address> Destination = std::nullopt);
FramePredicate AllOf(std::vector<FramePredicate> Predicates);

}  // namespace Host
