/*
 * Turns Ethernet, ARP, IPv4, ICMP and IGMP packets into bytes and back, and supplies predicates
 * that pick frames by content. On the way out, a message is serialized first, may be wrapped by
 * SerializeIpv4, and gets its 14-byte header from BuildEthernet. On the way in, ParseEthernet
 * strips that header and ParseArp or ParseIpv4 reads the rest; the ICMP and IGMP parsers take a
 * byte span such as an IPv4 payload. The Put and Get helpers keep multi-byte fields big-endian on
 * any host. No state is kept between calls, and parsed results own copies of their bytes.
 */
#include "PeerFrames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Host {
namespace {

constexpr size_t EthernetHeaderSize = 14;
constexpr size_t ArpPacketSize = 28;
// An IPv4 header without options: five 4-byte words.
constexpr size_t Ipv4MinHeader = 20;

// Appends the high byte first, so 0x0806 becomes 08 06 on any host.
void Put16(std::vector<uint8_t> &Out, uint16_t Value) {
  Out.push_back(uint8_t(Value >> 8));
  Out.push_back(uint8_t(Value));
}

void Put32(std::vector<uint8_t> &Out, uint32_t Value) {
  Put16(Out, uint16_t(Value >> 16));
  Put16(Out, uint16_t(Value));
}

void PutBytes(std::vector<uint8_t> &Out, const uint8_t *Data, size_t Size) {
  Out.insert(Out.end(), Data, Data + Size);
}

// Reads two bytes without a bounds check, so callers must test the size first.
uint16_t Get16(const uint8_t *Bytes) { return uint16_t((Bytes[0] << 8) | Bytes[1]); }

uint32_t Get32(const uint8_t *Bytes) {
  return (uint32_t(Get16(Bytes)) << 16) | Get16(Bytes + 2);
}

// Options padded to whole words.
std::vector<uint8_t> PaddedOptions(const std::vector<uint8_t> &Options) {
  // Five option bytes grow to eight, since the header length is counted in 4-byte words. The input
  // is copied, so the packet's own options keep their size.
  std::vector<uint8_t> Padded = Options;
  while (Padded.size() % 4 != 0) Padded.push_back(0);
  return Padded;
}

// Options of Packet whose copied flag (RFC 791, bit 7 of the type) is set.
std::vector<uint8_t> CopiedOptions(const std::vector<uint8_t> &Options) {
  // Walks the type-length-value list and keeps whole options, in their original order.
  std::vector<uint8_t> Copied;
  size_t I = 0;
  while (I < Options.size()) {
    uint8_t Type = Options[I];
    // Type 0 ends the list; anything after it is padding.
    if (Type == 0) break;
    // Type 1 is a single filler byte with no length byte, so it must be stepped over before a
    // length is read.
    if (Type == 1) {
      ++I;
      continue;
    }
    // A type in the last position has no length byte to read.
    if (I + 1 >= Options.size()) break;
    // The length counts the type and length bytes themselves. Raising 0 or 1 to 2 keeps the walk
    // moving; a length of 0 would otherwise loop forever.
    size_t Length = std::max<size_t>(2, Options[I + 1]);
    // An option that claims more bytes than remain is cut at the end of the list.
    size_t End = std::min(Options.size(), I + Length);
    if (Type & 0x80) Copied.insert(Copied.end(), Options.begin() + I, Options.begin() + End);
    I = End;
  }
  return Copied;
}

}  // namespace

// ---- Checksum and Ethernet ---------------------------------------------------------------------

uint16_t InternetChecksum(std::span<const uint8_t> Bytes, uint32_t Initial) {
  // The 64-bit sum holds all carries until the fold below, so none is lost on long input.
  uint64_t Sum = Initial;
  size_t I = 0;
  for (; I + 1 < Bytes.size(); I += 2) Sum += Get16(&Bytes[I]);
  // An odd last byte counts as the high half of a word padded with zero. For 45 00 01 the sum is
  // 0x4500 + 0x0100 = 0x4600, and the result is 0xB9FF.
  if (I < Bytes.size()) Sum += uint32_t(Bytes[I]) << 8;
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  // Summing data that already contains its correct checksum gives 0xFFFF, whose complement is 0.
  // The parsers rely on this for ChecksumValid.
  return uint16_t(~Sum);
}

Frame BuildEthernet(const MacAddress &Destination, const MacAddress &Source, uint16_t Type,
                    std::span<const uint8_t> Payload) {
  Frame Out;
  // No padding to the Ethernet minimum is added; an empty payload gives a 14-byte frame.
  Out.reserve(EthernetHeaderSize + Payload.size());
  PutBytes(Out, Destination.Bytes.data(), 6);
  PutBytes(Out, Source.Bytes.data(), 6);
  Put16(Out, Type);
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}

std::optional<EthernetFrame> ParseEthernet(const Frame &Bytes) {
  // This check covers the fixed-offset reads below: destination at 0, source at 6, type at 12.
  if (Bytes.size() < EthernetHeaderSize) return std::nullopt;
  EthernetFrame Ether;
  Ether.Destination = MacAddress::From(Bytes.data());
  Ether.Source = MacAddress::From(Bytes.data() + 6);
  Ether.Type = Get16(Bytes.data() + 12);
  Ether.Payload.assign(Bytes.begin() + EthernetHeaderSize, Bytes.end());
  return Ether;
}

// ---- ARP ---------------------------------------------------------------------------------------

std::vector<uint8_t> SerializeArp(const ArpPacket &Packet) {
  std::vector<uint8_t> Out;
  Put16(Out, Packet.HardwareType);
  Put16(Out, Packet.ProtocolType);
  Out.push_back(Packet.HardwareLength);
  Out.push_back(Packet.ProtocolLength);
  Put16(Out, Packet.Operation);
  PutBytes(Out, Packet.SenderMac.Bytes.data(), 6);
  PutBytes(Out, Packet.SenderIp.Bytes.data(), 4);
  PutBytes(Out, Packet.TargetMac.Bytes.data(), 6);
  PutBytes(Out, Packet.TargetIp.Bytes.data(), 4);
  return Out;
}

std::optional<ArpPacket> ParseArp(const Frame &Bytes) {
  std::optional<EthernetFrame> Ether = ParseEthernet(Bytes);
  // A longer payload is accepted, because short ARP frames usually carry Ethernet padding after
  // the 28 bytes.
  if (!Ether || Ether->Type != EtherTypeArp || Ether->Payload.size() < ArpPacketSize) {
    return std::nullopt;
  }
  const uint8_t *P = Ether->Payload.data();
  ArpPacket Packet;
  Packet.HardwareType = Get16(P);
  Packet.ProtocolType = Get16(P + 2);
  Packet.HardwareLength = P[4];
  Packet.ProtocolLength = P[5];
  // The offsets below hold only for 6-byte hardware and 4-byte protocol addresses, so other sizes
  // must stop here.
  if (Packet.HardwareLength != 6 || Packet.ProtocolLength != 4) return std::nullopt;
  Packet.Operation = Get16(P + 6);
  Packet.SenderMac = MacAddress::From(P + 8);
  Packet.SenderIp = Ipv4Address::From(P + 14);
  Packet.TargetMac = MacAddress::From(P + 18);
  Packet.TargetIp = Ipv4Address::From(P + 24);
  return Packet;
}

Frame BuildArpRequest(const MacAddress &SenderMac, const Ipv4Address &SenderIp,
                      const Ipv4Address &TargetIp) {
  ArpPacket Packet;
  Packet.Operation = ArpRequest;
  Packet.SenderMac = SenderMac;
  Packet.SenderIp = SenderIp;
  Packet.TargetIp = TargetIp;
  // The request goes to the broadcast address because the target's MAC is what is being asked for.
  return BuildEthernet(MacAddress::Broadcast(), SenderMac, EtherTypeArp, SerializeArp(Packet));
}

Frame BuildArpReply(const MacAddress &SenderMac, const Ipv4Address &SenderIp,
                    const MacAddress &TargetMac, const Ipv4Address &TargetIp) {
  ArpPacket Packet;
  Packet.Operation = ArpReply;
  Packet.SenderMac = SenderMac;
  Packet.SenderIp = SenderIp;
  Packet.TargetMac = TargetMac;
  Packet.TargetIp = TargetIp;
  return BuildEthernet(TargetMac, SenderMac, EtherTypeArp, SerializeArp(Packet));
}

// ---- IPv4 --------------------------------------------------------------------------------------

std::vector<uint8_t> SerializeIpv4(const Ipv4Packet &Packet) {
  // Padding comes first because the header length and total length both depend on the padded size.
  std::vector<uint8_t> Options = PaddedOptions(Packet.Options);
  size_t HeaderSize = Ipv4MinHeader + Options.size();
  // With 4 option bytes the header is 24 bytes and this is 6. An override changes only the number
  // written, not the bytes that follow.
  uint8_t Ihl = Packet.HeaderLengthWords.value_or(uint8_t(HeaderSize / 4));
  uint16_t Total = Packet.TotalLength.value_or(uint16_t(HeaderSize + Packet.Payload.size()));
  // The top bits of this word hold the flags and the low 13 bits the offset. Offset 185 with more
  // fragments to come gives 0x2000 | 0x00B9 = 0x20B9.
  uint16_t Flags = uint16_t((Packet.DontFragment ? 0x4000 : 0) | (Packet.MoreFragments ? 0x2000 : 0) |
                            (Packet.FragmentOffset & 0x1FFF));
  std::vector<uint8_t> Out;
  Out.push_back(uint8_t((Packet.Version << 4) | (Ihl & 0x0F)));
  Out.push_back(Packet.TypeOfService);
  Put16(Out, Total);
  Put16(Out, Packet.Identification);
  Put16(Out, Flags);
  Out.push_back(Packet.TimeToLive);
  Out.push_back(Packet.Protocol);
  // The checksum field must be zero while the sum is taken; bytes 10 and 11 are filled in
  // afterwards.
  Put16(Out, 0);
  PutBytes(Out, Packet.Source.Bytes.data(), 4);
  PutBytes(Out, Packet.Destination.Bytes.data(), 4);
  Out.insert(Out.end(), Options.begin(), Options.end());
  // Out holds only the header and options here. The payload has to be appended later, since the
  // IPv4 checksum does not cover it.
  uint16_t Checksum = Packet.Checksum.value_or(InternetChecksum(Out));
  Out[10] = uint8_t(Checksum >> 8);
  Out[11] = uint8_t(Checksum);
  Out.insert(Out.end(), Packet.Payload.begin(), Packet.Payload.end());
  return Out;
}

Frame BuildIpv4Frame(const MacAddress &Destination, const MacAddress &Source,
                     const Ipv4Packet &Packet) {
  return BuildEthernet(Destination, Source, EtherTypeIpv4, SerializeIpv4(Packet));
}

std::vector<Frame> BuildIpv4Fragments(const MacAddress &Destination, const MacAddress &Source,
                                      const Ipv4Packet &Packet, size_t MaxFragmentPayload) {
  // Offsets are sent in 8-byte units, so pieces must be multiples of 8. A limit of 100 gives 96,
  // and a 200-byte payload becomes 96, 96 and 8 bytes at offsets 0, 12 and 24.
  size_t Step = std::max<size_t>(8, MaxFragmentPayload / 8 * 8);
  std::vector<uint8_t> Copied = CopiedOptions(Packet.Options);
  std::vector<Frame> Frames;
  size_t Offset = 0;
  // The body runs once even for an empty payload, which yields one frame.
  do {
    size_t Size = std::min(Step, Packet.Payload.size() - Offset);
    Ipv4Packet Fragment = Packet;
    // Overrides describe the whole datagram, so they are cleared and computed afresh for the
    // fragment.
    Fragment.TotalLength.reset();
    Fragment.Checksum.reset();
    Fragment.HeaderLengthWords.reset();
    Fragment.Options = Offset == 0 ? Packet.Options : Copied;
    Fragment.FragmentOffset = uint16_t(Packet.FragmentOffset + Offset / 8);
    // The last piece keeps the packet's own flag, so a packet that is itself a middle fragment can
    // be split further.
    Fragment.MoreFragments = Packet.MoreFragments || Offset + Size < Packet.Payload.size();
    Fragment.Payload.assign(Packet.Payload.begin() + Offset, Packet.Payload.begin() + Offset + Size);
    Frames.push_back(BuildIpv4Frame(Destination, Source, Fragment));
    Offset += Size;
  } while (Offset < Packet.Payload.size());
  return Frames;
}

std::optional<Ipv4Packet> ParseIpv4Packet(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < Ipv4MinHeader) return std::nullopt;
  Ipv4Packet Packet;
  Packet.Version = Bytes[0] >> 4;
  uint8_t Ihl = Bytes[0] & 0x0F;
  size_t HeaderSize = size_t(Ihl) * 4;
  // A header length below 5 words or beyond the data is rejected, which keeps the option and
  // payload ranges below in bounds.
  if (HeaderSize < Ipv4MinHeader || HeaderSize > Bytes.size()) return std::nullopt;
  Packet.HeaderLengthWords = Ihl;
  Packet.TypeOfService = Bytes[1];
  Packet.TotalLength = Get16(&Bytes[2]);
  Packet.Identification = Get16(&Bytes[4]);
  uint16_t Flags = Get16(&Bytes[6]);
  Packet.DontFragment = (Flags & 0x4000) != 0;
  Packet.MoreFragments = (Flags & 0x2000) != 0;
  Packet.FragmentOffset = Flags & 0x1FFF;
  Packet.TimeToLive = Bytes[8];
  Packet.Protocol = Bytes[9];
  Packet.Checksum = Get16(&Bytes[10]);
  // Covers the header with its stored checksum, so a correct header gives 0.
  Packet.ChecksumValid = InternetChecksum(Bytes.subspan(0, HeaderSize)) == 0;
  Packet.Source = Ipv4Address::From(&Bytes[12]);
  Packet.Destination = Ipv4Address::From(&Bytes[16]);
  Packet.Options.assign(Bytes.begin() + Ipv4MinHeader, Bytes.begin() + HeaderSize);
  // A total length of 28 in a 46-byte Ethernet payload keeps 8 payload bytes after a 20-byte
  // header and drops 18 bytes of padding. A total below the header size gives an empty payload,
  // and one beyond the data is cut to what is there.
  size_t End = std::min<size_t>(Bytes.size(), std::max<size_t>(*Packet.TotalLength, HeaderSize));
  Packet.Payload.assign(Bytes.begin() + HeaderSize, Bytes.begin() + End);
  return Packet;
}

std::optional<Ipv4Packet> ParseIpv4(const Frame &Bytes) {
  std::optional<EthernetFrame> Ether = ParseEthernet(Bytes);
  if (!Ether || Ether->Type != EtherTypeIpv4) return std::nullopt;
  return ParseIpv4Packet(Ether->Payload);
}

// The type 0x94 has its top bit set, so CopiedOptions carries this option into later fragments
// too.
std::vector<uint8_t> RouterAlertOption() { return {0x94, 0x04, 0x00, 0x00}; }

MacAddress MulticastMac(const Ipv4Address &Group) {
  return {{0x01, 0x00, 0x5E, uint8_t(Group.Bytes[1] & 0x7F), Group.Bytes[2], Group.Bytes[3]}};
}

// ---- ICMP and IGMP -----------------------------------------------------------------------------

std::vector<uint8_t> SerializeIcmp(const IcmpMessage &Message) {
  std::vector<uint8_t> Out;
  Out.push_back(Message.Type);
  Out.push_back(Message.Code);
  Put16(Out, 0);
  Put32(Out, Message.Rest);
  Out.insert(Out.end(), Message.Data.begin(), Message.Data.end());
  // Unlike the IPv4 header checksum, this one covers the data as well, so it is taken after the
  // data is appended.
  uint16_t Checksum = Message.Checksum.value_or(InternetChecksum(Out));
  Out[2] = uint8_t(Checksum >> 8);
  Out[3] = uint8_t(Checksum);
  return Out;
}

std::optional<IcmpMessage> ParseIcmp(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < 8) return std::nullopt;
  IcmpMessage Message;
  Message.Type = Bytes[0];
  Message.Code = Bytes[1];
  Message.Checksum = Get16(&Bytes[2]);
  Message.Rest = Get32(&Bytes[4]);
  Message.Data.assign(Bytes.begin() + 8, Bytes.end());
  // The span must end where the message ends; extra nonzero bytes would change the sum.
  Message.ChecksumValid = InternetChecksum(Bytes) == 0;
  return Message;
}

IcmpMessage MakeIcmpEcho(bool Request, uint16_t Identifier, uint16_t Sequence,
                         std::vector<uint8_t> Data) {
  IcmpMessage Message;
  Message.Type = Request ? IcmpEchoRequest : IcmpEchoReply;
  // Identifier 0x1234 and sequence 7 give 0x12340007. The cast comes before the shift so that the
  // high half is not shifted in a signed int.
  Message.Rest = (uint32_t(Identifier) << 16) | Sequence;
  Message.Data = std::move(Data);
  return Message;
}

std::vector<uint8_t> SerializeIgmp(const IgmpMessage &Message) {
  std::vector<uint8_t> Out;
  Out.push_back(Message.Type);
  Out.push_back(Message.MaxResponseTime);
  Put16(Out, 0);
  PutBytes(Out, Message.Group.Bytes.data(), 4);
  uint16_t Checksum = Message.Checksum.value_or(InternetChecksum(Out));
  Out[2] = uint8_t(Checksum >> 8);
  Out[3] = uint8_t(Checksum);
  return Out;
}

std::optional<IgmpMessage> ParseIgmp(std::span<const uint8_t> Bytes) {
  // Bytes past the first eight are not stored but still count in the checksum below.
  if (Bytes.size() < 8) return std::nullopt;
  IgmpMessage Message;
  Message.Type = Bytes[0];
  Message.MaxResponseTime = Bytes[1];
  Message.Checksum = Get16(&Bytes[2]);
  Message.Group = Ipv4Address::From(&Bytes[4]);
  Message.ChecksumValid = InternetChecksum(Bytes) == 0;
  return Message;
}

// ---- Predicates --------------------------------------------------------------------------------

FramePredicate IsEtherType(uint16_t Type) {
  // The size test must come first, as it guards the read of bytes 12 and 13. Type is captured by
  // value, so the predicate can outlive this call.
  return [Type](const Frame &Bytes) { return Bytes.size() >= 14 && Get16(&Bytes[12]) == Type; };
}

FramePredicate IsToMac(const MacAddress &Destination) {
  return [Destination](const Frame &Bytes) {
    return Bytes.size() >= 14 && MacAddress::From(Bytes.data()) == Destination;
  };
}

FramePredicate IsFromMac(const MacAddress &Source) {
  return [Source](const Frame &Bytes) {
    return Bytes.size() >= 14 && MacAddress::From(Bytes.data() + 6) == Source;
  };
}

FramePredicate IsArpRequestFor(const Ipv4Address &TargetIp) {
  return [TargetIp](const Frame &Bytes) {
    std::optional<ArpPacket> Arp = ParseArp(Bytes);
    // The sender is not checked, so a request from any host for this address matches.
    return Arp && Arp->Operation == ArpRequest && Arp->TargetIp == TargetIp;
  };
}

FramePredicate IsArpReplyFrom(const Ipv4Address &SenderIp) {
  return [SenderIp](const Frame &Bytes) {
    std::optional<ArpPacket> Arp = ParseArp(Bytes);
    return Arp && Arp->Operation == ArpReply && Arp->SenderIp == SenderIp;
  };
}

FramePredicate IsIpv4(std::optional<uint8_t> Protocol, std::optional<Ipv4Address> Destination) {
  return [Protocol, Destination](const Frame &Bytes) {
    std::optional<Ipv4Packet> Ip = ParseIpv4(Bytes);
    // An empty option skips its test. ChecksumValid is not consulted, so a packet with a bad
    // header checksum can still match.
    return Ip && (!Protocol || Ip->Protocol == *Protocol) &&
           (!Destination || Ip->Destination == *Destination);
  };
}

FramePredicate AllOf(std::vector<FramePredicate> Predicates) {
  return [Predicates = std::move(Predicates)](const Frame &Bytes) {
    // Stops at the first predicate that fails; an empty list accepts every frame.
    return std::all_of(Predicates.begin(), Predicates.end(),
                       [&](const FramePredicate &P) { return P(Bytes); });
  };
}

}  // namespace Host
