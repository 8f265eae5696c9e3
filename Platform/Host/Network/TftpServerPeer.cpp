/*
 * Serves in-memory files over TFTP from a port on a virtual LAN and keeps logs and counters of
 * what clients did. OnFrame sorts datagrams by destination port: the server port leads to
 * OnRequest, which may start a transfer, and any other port is looked up as the transfer ID of a
 * running one. A transfer has one packet outstanding, kept in CurrentPacket, and the client's ACK
 * moves it on through SendBlock. Resending also happens in answer to the client, by a repeated
 * request or a repeated ACK. Erasing a transfer ends it, and later packets to its port are logged
 * as strays.
 */
#include "TftpServerPeer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace Host {
namespace {

constexpr uint32_t MinBlockSize = 8;
constexpr uint32_t MaxBlockSizeLimit = 65464;
constexpr uint16_t ErrorFileNotFound = 1;
constexpr uint16_t ErrorAccessViolation = 2;
constexpr uint16_t ErrorIllegalOperation = 4;
constexpr uint16_t ErrorUnknownTransfer = 5;

void Put16(std::vector<uint8_t> &Out, uint16_t Value) {
  Out.push_back(uint8_t(Value >> 8));
  Out.push_back(uint8_t(Value));
}

// Reads big-endian, the network byte order; the caller must have checked that two bytes are there.
uint16_t Get16(const uint8_t *Data) { return uint16_t((Data[0] << 8) | Data[1]); }

void PutString(std::vector<uint8_t> &Out, const std::string &Text) {
  Out.insert(Out.end(), Text.begin(), Text.end());
  Out.push_back(0);
}

// Splits Bytes into NUL-terminated strings; false when the last one is not terminated.
bool SplitStrings(std::span<const uint8_t> Bytes, std::vector<std::string> &Strings) {
  // Start is the beginning of the string being read. It equals the size only if the last byte was
  // a NUL, or if there were no bytes at all, so callers must check the number of strings
  // themselves.
  size_t Start = 0;
  for (size_t Index = 0; Index < Bytes.size(); ++Index) {
    if (Bytes[Index] != 0) continue;
    Strings.emplace_back(Bytes.begin() + long(Start), Bytes.begin() + long(Index));
    Start = Index + 1;
  }
  return Start == Bytes.size();
}

bool SameName(const std::string &A, const char *B) {
  std::string Lower = A;
  std::transform(Lower.begin(), Lower.end(), Lower.begin(),
                 [](unsigned char C) { return char(std::tolower(C)); });
  return Lower == B;
}

std::optional<uint64_t> Decimal(const std::string &Text) {
  uint64_t Value = 0;
  auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value);
  // The whole text must be digits: "512" gives 512, while "512x", "-1", an empty text or a value
  // beyond 64 bits gives nullopt.
  if (Error != std::errc() || End != Text.data() + Text.size() || Text.empty()) return std::nullopt;
  return Value;
}

}  // namespace

// ---- TFTP messages ---------------------------------------------------------------------------

std::vector<uint8_t> SerializeTftpRequest(uint16_t Opcode, const std::string &Filename,
                                          const std::string &Mode, const TftpOptionList &Options) {
  std::vector<uint8_t> Out;
  Put16(Out, Opcode);
  PutString(Out, Filename);
  PutString(Out, Mode);
  for (const auto &[Name, Value] : Options) {
    PutString(Out, Name);
    PutString(Out, Value);
  }
  return Out;
}

std::vector<uint8_t> SerializeTftpData(uint16_t Block, std::span<const uint8_t> Data) {
  std::vector<uint8_t> Out;
  Out.reserve(4 + Data.size());
  Put16(Out, TftpData);
  Put16(Out, Block);
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

std::vector<uint8_t> SerializeTftpAck(uint16_t Block) {
  std::vector<uint8_t> Out;
  Put16(Out, TftpAck);
  Put16(Out, Block);
  return Out;
}

std::vector<uint8_t> SerializeTftpError(uint16_t Code, const std::string &Message) {
  std::vector<uint8_t> Out;
  Put16(Out, TftpError);
  Put16(Out, Code);
  PutString(Out, Message);
  return Out;
}

std::vector<uint8_t> SerializeTftpOack(const TftpOptionList &Options) {
  std::vector<uint8_t> Out;
  Put16(Out, TftpOptionAck);
  for (const auto &[Name, Value] : Options) {
    PutString(Out, Name);
    PutString(Out, Value);
  }
  return Out;
}

std::optional<TftpMessage> ParseTftp(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < 2) return std::nullopt;
  TftpMessage Message;
  Message.Opcode = Get16(Bytes.data());
  std::span<const uint8_t> Rest = Bytes.subspan(2);
  std::vector<std::string> Strings;
  switch (Message.Opcode) {
    case TftpReadRequest:
    case TftpWriteRequest:
      // File name and mode, then name/value pairs: the count must be even and at least two.
      if (!SplitStrings(Rest, Strings) || Strings.size() < 2 || Strings.size() % 2 != 0) {
        return std::nullopt;
      }
      Message.Text = Strings[0];
      Message.Mode = Strings[1];
      for (size_t Index = 2; Index + 1 < Strings.size(); Index += 2) {
        Message.Options.emplace_back(Strings[Index], Strings[Index + 1]);
      }
      return Message;
    case TftpData:
    case TftpAck:
      if (Rest.size() < 2) return std::nullopt;
      Message.Block = Get16(Rest.data());
      // Data may be empty, as in the last block of a file whose size is a multiple of the block
      // size. An ACK must end after its block number, which the next line checks.
      Message.Data.assign(Rest.begin() + 2, Rest.end());
      if (Message.Opcode == TftpAck && !Message.Data.empty()) return std::nullopt;
      return Message;
    case TftpError:
      // After the two-byte code exactly one terminated string must follow; it may be empty.
      if (Rest.size() < 2 || !SplitStrings(Rest.subspan(2), Strings) || Strings.size() != 1) {
        return std::nullopt;
      }
      Message.ErrorCode = Get16(Rest.data());
      Message.Text = Strings[0];
      return Message;
    case TftpOptionAck:
      // An option acknowledgement without any options passes, since zero strings is an even count.
      if (!SplitStrings(Rest, Strings) || Strings.size() % 2 != 0) return std::nullopt;
      for (size_t Index = 0; Index + 1 < Strings.size(); Index += 2) {
        Message.Options.emplace_back(Strings[Index], Strings[Index + 1]);
      }
      return Message;
    default:
      return std::nullopt;
  }
}

// ---- The server ------------------------------------------------------------------------------

TftpServerPeer::TftpServerPeer(VirtualLan &Lan, const TftpServerOptions &Options)
    : Settings(Options), Port(Lan, Options.Mac), NextPort(Options.FirstTransferPort) {
  Port.AnswerArp(Settings.ServerIp);
  Port.AddResponder([this](Peer &, const Frame &Bytes) { return OnFrame(Bytes); });
}

void TftpServerPeer::AddFile(const std::string &Name, std::vector<uint8_t> Contents,
                             std::optional<uint64_t> AnnouncedSize) {
  File F;
  // The size has to be read before Contents is moved from on the next line. AnnouncedSize only
  // feeds the tsize answer; the blocks sent follow the real contents.
  F.AnnouncedSize = AnnouncedSize.value_or(Contents.size());
  // Shared and const, so a running transfer keeps its bytes when AddFile replaces the file under
  // the same name.
  F.Contents = std::make_shared<const std::vector<uint8_t>>(std::move(Contents));
  Files[Name] = std::move(F);
}

void TftpServerPeer::SendDatagram(const MacAddress &ClientMac, const Ipv4Address &Client,
                                  uint16_t ClientPort, uint16_t SourcePort,
                                  const std::vector<uint8_t> &Payload) {
  UdpDatagram Datagram;
  Datagram.Source = Settings.ServerIp;
  Datagram.SourcePort = SourcePort;
  Datagram.Destination = Client;
  Datagram.DestinationPort = ClientPort;
  Datagram.Payload = Payload;
  Ipv4Packet Packet;
  Packet.Identification = NextIdentification++;
  Packet.Protocol = IpProtocolUdp;
  Packet.Source = Settings.ServerIp;
  Packet.Destination = Client;
  Packet.Payload = SerializeUdp(Datagram);
  // The limit covers the UDP header too. With a limit of 1480, a block of 1468 bytes plus 4 of
  // TFTP and 8 of UDP header still goes out whole; one byte more is fragmented.
  if (Packet.Payload.size() <= Settings.MaxFragmentPayload) {
    Port.Send(BuildIpv4Frame(ClientMac, Settings.Mac, Packet));
    return;
  }
  for (const Frame &Piece :
       BuildIpv4Fragments(ClientMac, Settings.Mac, Packet, Settings.MaxFragmentPayload)) {
    Port.Send(Piece);
  }
}

bool TftpServerPeer::OnFrame(const Frame &Bytes) {
  std::optional<UdpDatagram> Datagram = ParseUdpFrame(Bytes);
  if (!Datagram || Datagram->Destination != Settings.ServerIp) return false;
  // The source address follows the six destination bytes in the Ethernet header; replies go
  // straight there without an ARP lookup.
  MacAddress From = MacAddress::From(Bytes.data() + 6);
  if (Datagram->DestinationPort == Settings.Port) {
    OnRequest(*Datagram, From);
    return true;
  }
  auto It = Transfers.find(Datagram->DestinationPort);
  // No such transfer, or one that has ended: a repeated final ACK lands here, because the first
  // one erased the transfer.
  if (It == Transfers.end()) {
    std::optional<TftpMessage> Message = ParseTftp(Datagram->Payload);
    StrayLog.push_back({Datagram->DestinationPort, Message});
    // An error is not answered with another error, or two endpoints could keep sending them to
    // each other.
    if (!Settings.Silent && !(Message && Message->Opcode == TftpError)) {
      SendError(From, Datagram->Source, Datagram->SourcePort, Datagram->DestinationPort,
                ErrorUnknownTransfer, "Unknown transfer ID");
    }
    return true;
  }
  OnTransferPacket(It->second, *Datagram);
  return true;
}

void TftpServerPeer::OnRequest(const UdpDatagram &Datagram, const MacAddress &From) {
  std::optional<TftpMessage> Message = ParseTftp(Datagram.Payload);
  if (!Message) return;
  Request R{Datagram.Source, Datagram.SourcePort, Message->Opcode,
            Message->Text,   Message->Mode,       Message->Options};
  // Logged before the Silent and IgnoreRequests checks, so requests left unanswered are recorded
  // as well. Only unparsable ones are missing.
  RequestLog.push_back(R);
  if (Settings.Silent) return;
  if (Settings.IgnoreRequests > 0) {
    --Settings.IgnoreRequests;
    return;
  }
  // A repeated request of a running transfer gets its current packet again.
  for (auto &[Tid, T] : Transfers) {
    // Matched by client address and port only, not by file name, and before the opcode is looked
    // at.
    if (T.Client == R.Client && T.ClientPort == R.ClientPort) {
      SendCurrent(T, true);
      return;
    }
  }
  if (R.Opcode == TftpWriteRequest) {
    // A refusal also takes a fresh source port from NextPort, but no transfer is created and the
    // port is not added to PortsUsed.
    SendError(From, R.Client, R.ClientPort, NextPort++, ErrorAccessViolation, "Read only");
    return;
  }
  if (R.Opcode != TftpReadRequest) {
    SendError(From, R.Client, R.ClientPort, NextPort++, ErrorIllegalOperation, "Not a request");
    return;
  }
  auto It = Files.find(R.Filename);
  if (It == Files.end()) {
    SendError(From, R.Client, R.ClientPort, NextPort++, ErrorFileNotFound, "File not found");
    return;
  }
  StartTransfer(R, It->second, From);
}

void TftpServerPeer::StartTransfer(const Request &R, const File &F, const MacAddress &From) {
  Transfer T;
  T.Tid = NextPort++;
  T.Client = R.Client;
  T.ClientPort = R.ClientPort;
  T.ClientMac = From;
  T.Contents = F.Contents;
  PortsUsed.push_back(T.Tid);

  TftpOptionList Granted;
  if (Settings.OptionAck) {
    for (const auto &[Name, Value] : R.Options) {
      std::optional<uint64_t> Number = Decimal(Value);
      // Out-of-range sizes are ignored, not clamped: 4 or 70000 leaves the option out of the
      // answer and BlockSize at its default. A valid size is cut to the server's maximum, so 8192
      // with a maximum of 1428 is granted as 1428. The name is echoed as the client spelled it.
      if (SameName(Name, "blksize") && Number && *Number >= MinBlockSize &&
          *Number <= MaxBlockSizeLimit) {
        T.BlockSize = uint32_t(std::min<uint64_t>(*Number, Settings.MaxBlockSize));
        Granted.emplace_back(Name, std::to_string(T.BlockSize));
      } else if (SameName(Name, "tsize") && Number) {
        Granted.emplace_back(Name, std::to_string(F.AnnouncedSize));
      } else if (SameName(Name, "timeout") && Number && *Number >= 1 && *Number <= 255) {
        Granted.emplace_back(Name, Value);
      }
    }
    // Extra options ride along with a granted one; on their own they do not cause an option
    // acknowledgement, and the transfer starts with block 1.
    if (!Granted.empty()) {
      Granted.insert(Granted.end(), Settings.ExtraOackOptions.begin(),
                     Settings.ExtraOackOptions.end());
    }
  }
  // T is moved from here, so the code below must work on Running, the stored transfer.
  auto [It, Inserted] = Transfers.emplace(T.Tid, std::move(T));
  Transfer &Running = It->second;
  if (Granted.empty()) {
    SendBlock(Running, 1);
    return;
  }
  // Block 0 stands for the option acknowledgement. The client confirms it with ACK 0, which
  // matches Current in OnTransferPacket and brings out block 1.
  Running.Current = 0;
  Running.CurrentPacket = SerializeTftpOack(Granted);
  ++Oacks;
  SendCurrent(Running, false);
}

bool TftpServerPeer::IsLastBlock(const Transfer &T, uint64_t Block) const {
  // The last block is the first one shorter than BlockSize, possibly empty. With 512-byte blocks,
  // 1000 bytes end at block 2 (488 bytes), 1024 bytes at block 3 (empty), and an empty file at
  // block 1.
  return Block == T.Contents->size() / T.BlockSize + 1;
}

void TftpServerPeer::SendBlock(Transfer &T, uint64_t Block) {
  // Blocks count from 1 and must not pass the last one, or the subtraction below would wrap.
  // OnTransferPacket ensures this by testing IsLastBlock before it asks for the next block.
  uint64_t Offset = (Block - 1) * T.BlockSize;
  uint64_t Length = std::min<uint64_t>(T.BlockSize, T.Contents->size() - Offset);
  std::span<const uint8_t> Data(T.Contents->data() + Offset, size_t(Length));
  T.Current = Block;
  // Current keeps the full 64-bit number while the wire carries its low 16 bits: block 65537 is
  // sent as 1.
  T.CurrentPacket = SerializeTftpData(uint16_t(Block), Data);
  // The block is already current, so a dropped one can still be fetched by repeating the previous
  // ACK or, from the same port, the request. Erasing the entry makes the drop happen once.
  if (Drops.erase(Block) != 0) return;
  SendCurrent(T, false);
  if (Duplicates.erase(Block) != 0) SendCurrent(T, true);
}

void TftpServerPeer::SendCurrent(Transfer &T, bool Resend) {
  // DataPackets includes resends; an option acknowledgement, with Current 0, counts in neither
  // counter.
  if (T.Current != 0) ++DataPackets;
  if (Resend && T.Current != 0) ++Resends;
  SendDatagram(T.ClientMac, T.Client, T.ClientPort, T.Tid, T.CurrentPacket);
}

void TftpServerPeer::OnTransferPacket(Transfer &T, const UdpDatagram &Datagram) {
  // A packet from another address or port is refused without disturbing the transfer that owns
  // this ID.
  if (Datagram.Source != T.Client || Datagram.SourcePort != T.ClientPort) {
    SendError(T.ClientMac, Datagram.Source, Datagram.SourcePort, T.Tid, ErrorUnknownTransfer,
              "Unknown transfer ID");
    return;
  }
  std::optional<TftpMessage> Message = ParseTftp(Datagram.Payload);
  if (!Message) return;
  if (Message->Opcode == TftpError) {
    // Logged before the erase, which destroys T; nothing may use T afterwards.
    ErrorLog.push_back({Message->ErrorCode, Message->Text, Datagram.SourcePort, T.Tid});
    Transfers.erase(T.Tid);
    return;
  }
  if (Message->Opcode != TftpAck) {
    SendError(T.ClientMac, T.Client, T.ClientPort, T.Tid, ErrorIllegalOperation, "Expected ACK");
    Transfers.erase(T.Tid);
    return;
  }
  ++Acks;
  // Compared in 16 bits because the wire number wraps. The test for Current 0 uses the full
  // number, so block 65536, sent as 0, is not mistaken for the option acknowledgement.
  if (Message->Block == uint16_t(T.Current)) {
    if (T.Current != 0 && IsLastBlock(T, T.Current)) {
      ++Completed;
      Transfers.erase(T.Tid);
      return;
    }
    SendBlock(T, T.Current + 1);
  } else if (T.Current != 0 && Message->Block == uint16_t(T.Current - 1)) {
    SendCurrent(T, true);
  }
}

void TftpServerPeer::SendError(const MacAddress &Mac, const Ipv4Address &Client,
                               uint16_t ClientPort, uint16_t SourcePort, uint16_t Code,
                               const std::string &Message) {
  ++Errors;
  SendDatagram(Mac, Client, ClientPort, SourcePort, SerializeTftpError(Code, Message));
}

}  // namespace Host
