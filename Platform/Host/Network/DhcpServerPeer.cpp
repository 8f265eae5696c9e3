/*
 * Plays a DHCP server on a virtual LAN and supplies the UDP and DHCP encoders and parsers it is
 * built on. A frame from the port goes to OnFrame, which parses it down to a DHCP message, logs it
 * and, unless the settings hold the reply back, hands it to Answer. Answer builds the reply, picks
 * its destination, sends it and updates the counters. Settings is working state as well as
 * configuration, since its ignore counts run down as messages arrive. Parsers return an empty
 * optional for malformed input.
 */
#include "DhcpServerPeer.h"

#include <algorithm>

namespace Host {
namespace {

constexpr size_t UdpHeaderSize = 8;
// The bytes before the magic value: 28 of fixed fields, 16 of hardware address, 64 of sname and
// 128 of file.
constexpr size_t DhcpFixedSize = 236;
constexpr size_t DhcpMinimumMessage = 300;
constexpr uint8_t DhcpMagic[4] = {0x63, 0x82, 0x53, 0x63};

constexpr uint8_t OptionPad = 0;
constexpr uint8_t OptionSubnetMask = 1;
constexpr uint8_t OptionRouter = 3;
constexpr uint8_t OptionDns = 6;
constexpr uint8_t OptionRequestedIp = 50;
constexpr uint8_t OptionLeaseTime = 51;
constexpr uint8_t OptionMessageType = 53;
constexpr uint8_t OptionServerId = 54;
constexpr uint8_t OptionRenewal = 58;
constexpr uint8_t OptionRebinding = 59;
constexpr uint8_t OptionEnd = 255;

// Network byte order, high byte first: 0x0143 is written as 01 43. The DHCP and UDP readers below
// expect the same.
void Put16(std::vector<uint8_t> &Out, uint16_t Value) {
  Out.push_back(uint8_t(Value >> 8));
  Out.push_back(uint8_t(Value));
}

void Put32(std::vector<uint8_t> &Out, uint32_t Value) {
  Put16(Out, uint16_t(Value >> 16));
  Put16(Out, uint16_t(Value));
}

uint16_t Get16(const uint8_t *Data) { return uint16_t((Data[0] << 8) | Data[1]); }

uint32_t Get32(const uint8_t *Data) { return (uint32_t(Get16(Data)) << 16) | Get16(Data + 2); }

void PutAddress(std::vector<uint8_t> &Out, const Ipv4Address &Address) {
  Out.insert(Out.end(), Address.Bytes.begin(), Address.Bytes.end());
}

// The one's-complement sum of the pseudo header, not complemented.
uint32_t PseudoSum(const Ipv4Address &Source, const Ipv4Address &Destination, size_t Length) {
  // The pseudo header is always 12 bytes, so reading it in pairs stays in bounds and six 16-bit
  // values cannot overflow the 32-bit sum.
  std::vector<uint8_t> Pseudo;
  PutAddress(Pseudo, Source);
  PutAddress(Pseudo, Destination);
  Pseudo.push_back(0);
  Pseudo.push_back(IpProtocolUdp);
  Put16(Pseudo, uint16_t(Length));
  uint32_t Sum = 0;
  for (size_t Index = 0; Index < Pseudo.size(); Index += 2) Sum += Get16(&Pseudo[Index]);
  return Sum;
}

// A pad is a single byte without a length, and the end code stops the scan whatever follows. A
// field without an end code is accepted, but an option running past the field is not. For 35 01 01
// FF, the option at index 0 has length 1, the index moves to 3, and the end code finishes.
// Repeated codes stay separate entries.
bool ParseOptionField(std::span<const uint8_t> Field, DhcpOptionList &Options) {
  size_t Index = 0;
  while (Index < Field.size()) {
    uint8_t Code = Field[Index];
    if (Code == OptionPad) {
      ++Index;
      continue;
    }
    if (Code == OptionEnd) return true;
    if (Index + 2 > Field.size()) return false;
    size_t Length = Field[Index + 1];
    if (Index + 2 + Length > Field.size()) return false;
    Options.emplace_back(Code, std::vector<uint8_t>(Field.begin() + long(Index + 2),
                                                    Field.begin() + long(Index + 2 + Length)));
    Index += 2 + Length;
  }
  return true;
}

}  // namespace

// ---- UDP -------------------------------------------------------------------------------------

std::vector<uint8_t> SerializeUdp(const UdpDatagram &Datagram) {
  std::vector<uint8_t> Out;
  size_t Length = UdpHeaderSize + Datagram.Payload.size();
  Put16(Out, Datagram.SourcePort);
  Put16(Out, Datagram.DestinationPort);
  // An override changes only this header field; the payload and the length in the pseudo header
  // keep the real size.
  Put16(Out, Datagram.Length.value_or(uint16_t(Length)));
  // The checksum field is itself part of the summed bytes, so it must be zero until the result is
  // written into bytes 6 and 7.
  Put16(Out, 0);
  Out.insert(Out.end(), Datagram.Payload.begin(), Datagram.Payload.end());
  uint16_t Checksum = 0;
  if (Datagram.Checksum) {
    Checksum = *Datagram.Checksum;
  } else {
    Checksum = InternetChecksum(Out, PseudoSum(Datagram.Source, Datagram.Destination, Length));
    // In UDP over IPv4 a zero field means that no checksum was made, so a computed zero is sent as
    // 0xFFFF. An explicit override is sent as given, zero included.
    if (Checksum == 0) Checksum = 0xFFFF;
  }
  Out[6] = uint8_t(Checksum >> 8);
  Out[7] = uint8_t(Checksum);
  return Out;
}

std::optional<UdpDatagram> ParseUdp(const Ipv4Packet &Packet) {
  if (Packet.Protocol != IpProtocolUdp || Packet.Payload.size() < UdpHeaderSize) {
    return std::nullopt;
  }
  const uint8_t *Head = Packet.Payload.data();
  UdpDatagram Datagram;
  Datagram.Source = Packet.Source;
  Datagram.Destination = Packet.Destination;
  Datagram.SourcePort = Get16(Head);
  Datagram.DestinationPort = Get16(Head + 2);
  Datagram.Length = Get16(Head + 4);
  Datagram.Checksum = Get16(Head + 6);
  // The smaller size wins, which drops padding after the datagram and keeps reads inside the
  // packet. A length field of 20 in a 26-byte payload gives 12 data bytes, while one of 4 is
  // rejected.
  size_t Length = std::min<size_t>(*Datagram.Length, Packet.Payload.size());
  if (Length < UdpHeaderSize) return std::nullopt;
  Datagram.Payload.assign(Packet.Payload.begin() + UdpHeaderSize,
                          Packet.Payload.begin() + long(Length));
  // A zero field means the sender made no checksum, so nothing is verified. Otherwise, summing a
  // correct datagram together with its checksum gives 0. A mismatch is only recorded in
  // ChecksumValid; the datagram is still returned.
  if (*Datagram.Checksum != 0) {
    std::span<const uint8_t> Whole(Packet.Payload.data(), Length);
    Datagram.ChecksumValid =
        InternetChecksum(Whole, PseudoSum(Packet.Source, Packet.Destination, Length)) == 0;
  }
  return Datagram;
}

std::optional<UdpDatagram> ParseUdpFrame(const Frame &Bytes) {
  std::optional<Ipv4Packet> Packet = ParseIpv4(Bytes);
  if (!Packet) return std::nullopt;
  return ParseUdp(*Packet);
}

Frame BuildUdpFrame(const MacAddress &Destination, const MacAddress &Source,
                    const UdpDatagram &Datagram, uint16_t Identification, uint8_t TimeToLive) {
  Ipv4Packet Packet;
  Packet.Identification = Identification;
  Packet.TimeToLive = TimeToLive;
  Packet.Protocol = IpProtocolUdp;
  Packet.Source = Datagram.Source;
  Packet.Destination = Datagram.Destination;
  Packet.Payload = SerializeUdp(Datagram);
  return BuildIpv4Frame(Destination, Source, Packet);
}

FramePredicate IsUdp(std::optional<uint16_t> DestinationPort) {
  // The port is captured by value, so the predicate can outlive this call. Without a port it
  // accepts any frame that parses as UDP.
  return [DestinationPort](const Frame &Bytes) {
    std::optional<UdpDatagram> Datagram = ParseUdpFrame(Bytes);
    return Datagram && (!DestinationPort || Datagram->DestinationPort == *DestinationPort);
  };
}

// ---- DHCP messages ---------------------------------------------------------------------------

const std::vector<uint8_t> *DhcpMessage::Find(uint8_t Code) const {
  // The first match wins when a code is repeated. The pointer leads into this message's Options
  // and is valid only while they are unchanged.
  for (const auto &[Key, Data] : Options)
    if (Key == Code) return &Data;
  return nullptr;
}

// A missing option, or one that is not exactly one byte long, gives 0, which OnFrame logs but does
// not answer.
uint8_t DhcpMessage::Type() const {
  const std::vector<uint8_t> *Data = Find(OptionMessageType);
  return Data && Data->size() == 1 ? (*Data)[0] : 0;
}

std::vector<uint8_t> SerializeDhcp(const DhcpMessage &Message) {
  std::vector<uint8_t> Out;
  Out.push_back(Message.Op);
  Out.push_back(Message.HwType);
  Out.push_back(Message.HwLength);
  Out.push_back(Message.Hops);
  Put32(Out, Message.Xid);
  Put16(Out, Message.Seconds);
  Put16(Out, Message.Flags);
  PutAddress(Out, Message.ClientIp);
  PutAddress(Out, Message.YourIp);
  PutAddress(Out, Message.ServerIp);
  PutAddress(Out, Message.GatewayIp);
  Out.insert(Out.end(), Message.ClientHw.begin(), Message.ClientHw.end());
  // The fields so far take 44 bytes, so this adds 192 zeros and puts the magic value at offset
  // 236.
  Out.resize(DhcpFixedSize, 0);  // sname and file
  Out.insert(Out.end(), std::begin(DhcpMagic), std::end(DhcpMagic));
  for (const auto &[Code, Data] : Message.Options) {
    Out.push_back(Code);
    // The length is a single byte, so an option's data must not exceed 255 bytes.
    Out.push_back(uint8_t(Data.size()));
    Out.insert(Out.end(), Data.begin(), Data.end());
  }
  Out.push_back(OptionEnd);
  // The zeros come after the end code, where ParseOptionField no longer looks.
  if (Out.size() < DhcpMinimumMessage) Out.resize(DhcpMinimumMessage, 0);
  return Out;
}

std::optional<DhcpMessage> ParseDhcp(std::span<const uint8_t> Bytes) {
  // The size test has to come first, because the comparison and the fixed offsets below read up to
  // byte 239 unchecked.
  if (Bytes.size() < DhcpFixedSize + 4 ||
      !std::equal(std::begin(DhcpMagic), std::end(DhcpMagic), Bytes.begin() + DhcpFixedSize)) {
    return std::nullopt;
  }
  DhcpMessage Message;
  Message.Op = Bytes[0];
  Message.HwType = Bytes[1];
  Message.HwLength = Bytes[2];
  Message.Hops = Bytes[3];
  Message.Xid = Get32(&Bytes[4]);
  Message.Seconds = Get16(&Bytes[8]);
  Message.Flags = Get16(&Bytes[10]);
  Message.ClientIp = Ipv4Address::From(&Bytes[12]);
  Message.YourIp = Ipv4Address::From(&Bytes[16]);
  Message.ServerIp = Ipv4Address::From(&Bytes[20]);
  Message.GatewayIp = Ipv4Address::From(&Bytes[24]);
  std::copy(Bytes.begin() + 28, Bytes.begin() + 44, Message.ClientHw.begin());
  if (!ParseOptionField(Bytes.subspan(DhcpFixedSize + 4), Message.Options)) return std::nullopt;
  return Message;
}

std::vector<uint8_t> AddressBytes(const std::vector<Ipv4Address> &Addresses) {
  std::vector<uint8_t> Out;
  for (const Ipv4Address &Address : Addresses) PutAddress(Out, Address);
  return Out;
}

std::vector<uint8_t> Uint32Bytes(uint32_t Value) {
  std::vector<uint8_t> Out;
  Put32(Out, Value);
  return Out;
}

// ---- The server ------------------------------------------------------------------------------

DhcpServerPeer::DhcpServerPeer(VirtualLan &Lan, const DhcpServerOptions &Options)
    : Settings(Options), Port(Lan, Options.Mac) {
  // Clients sending unicast to the server need its MAC address, so the port answers ARP for the
  // server's IP.
  Port.AnswerArp(Settings.ServerIp);
  // The responder keeps this, so the object must stay at the same address as long as the port can
  // deliver frames.
  Port.AddResponder([this](Peer &, const Frame &Bytes) { return OnFrame(Bytes); });
}

// Counts messages received, including those that were ignored or left unanswered.
size_t DhcpServerPeer::Count(uint8_t Type) const {
  return size_t(std::count_if(Log.begin(), Log.end(),
                              [Type](const Seen &S) { return S.Message.Type() == Type; }));
}

bool DhcpServerPeer::OnFrame(const Frame &Bytes) {
  std::optional<UdpDatagram> Datagram = ParseUdpFrame(Bytes);
  if (!Datagram || Datagram->DestinationPort != DhcpServerPort) return false;
  std::optional<DhcpMessage> Message = ParseDhcp(Datagram->Payload);
  // Op 1 marks a message from a client; replies carry 2, so another server's replies are neither
  // logged nor answered.
  if (!Message || Message->Op != 1) return false;
  // Bytes 6 to 11 of an Ethernet frame hold the sender's MAC, which Answer uses to reach a client
  // that already has an address.
  Seen Request{*Message, *Datagram, MacAddress::From(Bytes.data() + 6)};
  Log.push_back(Request);
  // Checked after logging, so a silent server still records what it was sent.
  if (Settings.Silent) return false;

  switch (Message->Type()) {
    case DhcpDiscover:
      // With IgnoreDiscovers at 2, the first two discovers get no offer and the third does.
      if (Settings.IgnoreDiscovers > 0) {
        --Settings.IgnoreDiscovers;
        break;
      }
      Answer(Request, DhcpOffer);
      break;
    case DhcpRequest: {
      const std::vector<uint8_t> *Server = Message->Find(OptionServerId);
      // A request naming another server means the client chose that one, so it is dropped without
      // using up an ignored request. A missing or wrongly sized server option is taken as meant
      // for this server.
      if (Server && Server->size() == 4 && Ipv4Address::From(Server->data()) != Settings.ServerIp) {
        break;
      }
      if (Settings.IgnoreRequests > 0) {
        --Settings.IgnoreRequests;
        break;
      }
      const std::vector<uint8_t> *Requested = Message->Find(OptionRequestedIp);
      // A client taking up an offer names the address in an option; one renewing its lease puts it
      // in ClientIp instead.
      Ipv4Address Wanted = Requested && Requested->size() == 4
                               ? Ipv4Address::From(Requested->data())
                               : Message->ClientIp;
      // The || binds tighter than the ?:, so either forced refusal or an address other than the
      // single lease gives a NAK.
      Answer(Request, Settings.NakRequests || Wanted != Settings.LeaseIp ? DhcpNak : DhcpAck);
      break;
    }
    default:
      break;
  }
  return false;
}

DhcpOptionList DhcpServerPeer::LeaseOptions() const {
  DhcpOptionList Options;
  Options.emplace_back(OptionLeaseTime, Uint32Bytes(Settings.LeaseSeconds));
  if (Settings.RenewalSeconds) {
    Options.emplace_back(OptionRenewal, Uint32Bytes(*Settings.RenewalSeconds));
  }
  if (Settings.RebindingSeconds) {
    Options.emplace_back(OptionRebinding, Uint32Bytes(*Settings.RebindingSeconds));
  }
  if (!Settings.OmitSubnetMask) {
    Options.emplace_back(OptionSubnetMask, AddressBytes({Settings.SubnetMask}));
  }
  if (Settings.Router) Options.emplace_back(OptionRouter, AddressBytes({*Settings.Router}));
  if (!Settings.DnsServers.empty() || Settings.DnsOptionLength) {
    std::vector<uint8_t> Dns = AddressBytes(Settings.DnsServers);
    // Cuts or zero-pads the encoded list to the given size. Two servers take 8 bytes, so a length
    // of 6 cuts the second in half, and 0 gives an empty option.
    if (Settings.DnsOptionLength) Dns.resize(*Settings.DnsOptionLength, 0);
    Options.emplace_back(OptionDns, Dns);
  }
  // The extra options go last, so for a repeated code DhcpMessage::Find returns the built-in one.
  Options.insert(Options.end(), Settings.ExtraOptions.begin(), Settings.ExtraOptions.end());
  return Options;
}

void DhcpServerPeer::Answer(const Seen &Request, uint8_t Type) {
  const DhcpMessage &In = Request.Message;
  DhcpMessage Out;
  Out.Op = 2;
  Out.HwType = In.HwType;
  Out.HwLength = In.HwLength;
  Out.Xid = In.Xid;
  Out.Flags = In.Flags;
  Out.GatewayIp = In.GatewayIp;
  Out.ClientHw = In.ClientHw;
  Out.Options.emplace_back(OptionMessageType, std::vector<uint8_t>{Type});
  Out.Options.emplace_back(OptionServerId, AddressBytes({Settings.ServerIp}));
  // A NAK grants nothing, so it carries only the message type and server ID, without addresses or
  // lease options.
  if (Type != DhcpNak) {
    Out.ClientIp = Type == DhcpAck ? In.ClientIp : Ipv4Address{};
    Out.YourIp = Settings.LeaseIp;
    Out.ServerIp = Settings.ServerIp;
    DhcpOptionList Lease = LeaseOptions();
    Out.Options.insert(Out.Options.end(), Lease.begin(), Lease.end());
  }

  UdpDatagram Datagram;
  Datagram.Source = Settings.ServerIp;
  Datagram.SourcePort = DhcpServerPort;
  Datagram.DestinationPort = DhcpClientPort;
  Datagram.Payload = SerializeDhcp(Out);
  // The hardware address from the message is the default target. It serves a client that has no IP
  // yet and so could not answer ARP for the address being leased.
  MacAddress To = In.ClientMac();
  const Ipv4Address Zero{};
  // The order matters: a NAK or a set broadcast flag goes to everyone even if the client gave an
  // address. Next comes a client with an address, reached at the MAC its frame came from, and
  // otherwise the reply goes to the leased address.
  if (Type == DhcpNak || (In.Flags & DhcpBroadcastFlag) != 0) {
    Datagram.Destination = Ipv4Address::FromValue(0xFFFFFFFF);
    To = MacAddress::Broadcast();
  } else if (In.ClientIp != Zero) {
    Datagram.Destination = In.ClientIp;
    To = Request.From;
  } else {
    Datagram.Destination = Settings.LeaseIp;
  }
  Port.Send(BuildUdpFrame(To, Settings.Mac, Datagram, NextIdentification++));
  if (Type == DhcpOffer) ++Offers;
  if (Type == DhcpAck) ++Acks;
  if (Type == DhcpNak) ++Naks;
}

}  // namespace Host
