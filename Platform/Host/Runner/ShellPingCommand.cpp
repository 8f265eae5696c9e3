// Shell command `ping ADDR [-s SIZE] [-c N]`: ICMP echo requests (RFC 792) through an
// EFI_IP4_PROTOCOL child bound to protocol 1 on the default address; prints each reply.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Protocol/Ip4.h"
#include "ShellIp4Support.h"

namespace Runner {
namespace {

constexpr uint8_t IcmpProtocol = 1;
constexpr uint8_t EchoReply = 0;
constexpr uint8_t EchoRequest = 8;
constexpr size_t EchoHeaderSize = 8;
constexpr uint64_t ReplyLimitMs = 3000;
// The payload limit is 65499 bytes, so the whole ICMP message stays within 65507 and still fits an
// IPv4 packet behind a 20-byte header.
constexpr uint64_t MaxPayload = 65507 - EchoHeaderSize;
// Written into each request and compared in AwaitReply, so echo replies meant for another sender
// are passed over.
constexpr uint16_t EchoIdentifier = 0x4657;

struct PingOptions {
  EFI_IPv4_ADDRESS Target{};
  uint64_t Size = 56;
  uint64_t Count = 3;
};

// Options may stand before or after the address, and a repeated option takes its last value. An
// option without a value falls through to the address parser, fails there and ends in the usage
// line.
bool ParseOptions(FirmwareShell &Shell, const std::vector<std::string> &Words, PingOptions &Out) {
  bool HaveTarget = false;
  for (size_t I = 0; I < Words.size(); ++I) {
    if ((Words[I] == "-s" || Words[I] == "-c") && I + 1 < Words.size()) {
      std::optional<uint64_t> Value = Words[I] == "-s"
                                          ? ShellParseNumber(Words[I + 1], 0, MaxPayload)
                                          : ShellParseNumber(Words[I + 1], 1, 1000);
      if (!Value) {
        Shell.Print("ping: bad value '%s' for %s\n", Words[I + 1].c_str(), Words[I].c_str());
        return false;
      }
      (Words[I] == "-s" ? Out.Size : Out.Count) = *Value;
      // Steps over the value, which would otherwise be parsed as an address on the next pass.
      ++I;
    } else if (std::optional<EFI_IPv4_ADDRESS> Address = ShellParseAddress(Words[I]);
               Address && !HaveTarget) {
      Out.Target = *Address;
      HaveTarget = true;
    } else {
      // Clearing the flag makes an unknown word or a second address print the usage line even when
      // a target was already found.
      HaveTarget = false;
      break;
    }
  }
  if (!HaveTarget) Shell.Print("usage: ping ADDR [-s SIZE] [-c N]\n");
  return HaveTarget;
}

// The Internet checksum: big-endian 16-bit words are added, an odd last byte counts as the high
// half of a word, and carries are folded back before inverting. A header with sequence 1 and no
// payload sums 0x0800 + 0x4657 + 0x0001 = 0x4E58, giving 0xB1A7. Folding loops because one fold
// can carry again: 0x2FFFE becomes 0x10000, then 1.
uint16_t Checksum(const std::vector<uint8_t> &Data) {
  uint32_t Sum = 0;
  for (size_t I = 0; I + 1 < Data.size(); I += 2) Sum += uint32_t(Data[I] << 8 | Data[I + 1]);
  if (Data.size() % 2) Sum += uint32_t(Data.back() << 8);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return uint16_t(~Sum);
}

std::vector<uint8_t> EchoMessage(uint16_t Sequence, size_t Size) {
  std::vector<uint8_t> Message(EchoHeaderSize + Size);
  Message[0] = EchoRequest;
  Message[4] = uint8_t(EchoIdentifier >> 8);
  Message[5] = uint8_t(EchoIdentifier);
  Message[6] = uint8_t(Sequence >> 8);
  Message[7] = uint8_t(Sequence);
  for (size_t I = 0; I < Size; ++I) Message[EchoHeaderSize + I] = uint8_t(I);
  // The checksum covers the whole message while its own two bytes are still zero, so it has to be
  // computed after every other field and the payload are in place.
  const uint16_t Sum = Checksum(Message);
  Message[2] = uint8_t(Sum >> 8);
  Message[3] = uint8_t(Sum);
  return Message;
}

// One outstanding receive; Take() copies the message out, recycles it and receives again.
class EchoReceiver {
 public:
  EchoReceiver(FirmwareShell &Shell, EFI_IP4_PROTOCOL *Ip4) : Owner(Shell), Ip(Ip4) {}
  ~EchoReceiver() {
    if (Token.Event == nullptr) return;
    // The driver still holds a pointer to Token while a receive is pending, so it is cancelled
    // before the object goes away.
    if (Posted && !Done) Ip->Cancel(Ip, &Token);
    // A message that completed but was never taken still belongs to the driver's receive buffers
    // and has to be handed back.
    if (Done && !EFI_ERROR(Token.Status) && Token.Packet.RxData != nullptr) {
      Owner.Session().Bs()->SignalEvent(Token.Packet.RxData->RecycleSignal);
    }
    Owner.Session().Bs()->CloseEvent(Token.Event);
  }
  bool Start() {
    Token.Event = ShellFlagEvent(Owner, &Done);
    return Token.Event != nullptr && Post();
  }
  bool Ready() const { return Done; }
  // The completed message (empty when it failed); receives again.
  std::vector<uint8_t> Take(EFI_IPv4_ADDRESS &From) {
    std::vector<uint8_t> Message;
    Posted = false;
    if (!EFI_ERROR(Token.Status) && Token.Packet.RxData != nullptr) {
      EFI_IP4_RECEIVE_DATA *Rx = Token.Packet.RxData;
      for (UINT32 I = 0; I < Rx->FragmentCount; ++I) {
        const auto *Bytes = static_cast<const uint8_t *>(Rx->FragmentTable[I].FragmentBuffer);
        Message.insert(Message.end(), Bytes, Bytes + Rx->FragmentTable[I].FragmentLength);
      }
      From = Rx->Header->SourceAddress;
      // The fragments and the header belong to the driver again after this signal, so the bytes
      // and the source address are copied first.
      Owner.Session().Bs()->SignalEvent(Rx->RecycleSignal);
    }
    Post();
    return Message;
  }

 private:
  bool Post() {
    // Cleared before Receive, because a completion that arrives during the call would otherwise be
    // wiped out and never seen.
    Done = false;
    Token.Packet.RxData = nullptr;
    Posted = !EFI_ERROR(Ip->Receive(Ip, &Token));
    return Posted;
  }
  FirmwareShell &Owner;
  EFI_IP4_PROTOCOL *Ip;
  EFI_IP4_COMPLETION_TOKEN Token{};
  volatile bool Done = false;
  bool Posted = false;
};

// Sends one message and waits for its completion. Tx, Token, Sent and the message bytes are used
// by the driver until then, so the function returns only after the transmit has completed, failed
// or been cancelled.
bool SendEcho(FirmwareShell &Shell, EFI_IP4_PROTOCOL *Ip4, const PingOptions &Options,
              std::vector<uint8_t> &Message) {
  EFI_IP4_TRANSMIT_DATA Tx{};
  Tx.DestinationAddress = Options.Target;
  Tx.TotalDataLength = UINT32(Message.size());
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {UINT32(Message.size()), Message.data()};
  volatile bool Sent = false;
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = ShellFlagEvent(Shell, &Sent);
  Token.Packet.TxData = &Tx;
  EFI_STATUS Status = Token.Event == nullptr ? EFI_OUT_OF_RESOURCES : Ip4->Transmit(Ip4, &Token);
  if (!EFI_ERROR(Status)) {
    // A stop request also ends this wait early, and is then reported as a timeout like the time
    // limit.
    if (!ShellWaitUntil(Shell, [&] { return Sent; }, ReplyLimitMs)) {
      Ip4->Cancel(Ip4, &Token);
      Status = EFI_TIMEOUT;
    } else {
      Status = Token.Status;
    }
  }
  if (Token.Event != nullptr) Shell.Session().Bs()->CloseEvent(Token.Event);
  if (EFI_ERROR(Status)) Shell.Print("ping: transmit failed: %s\n", StatusText(Status).c_str());
  return !EFI_ERROR(Status);
}

// Waits for the reply to Sequence; prints it. True when it came back intact.
bool AwaitReply(FirmwareShell &Shell, EchoReceiver &Receiver, const std::vector<uint8_t> &Sent,
                uint16_t Sequence) {
  bool Matched = false;
  ShellWaitUntil(Shell, [&] {
    if (!Receiver.Ready()) return false;
    EFI_IPv4_ADDRESS From{};
    std::vector<uint8_t> Reply = Receiver.Take(From);
    // Anything but the awaited reply, such as a late answer to an earlier sequence or a failed
    // receive (empty message), is dropped and the wait goes on. The size test comes first so that
    // the header bytes can be read.
    if (Reply.size() < EchoHeaderSize || Reply[0] != EchoReply ||
        (Reply[4] << 8 | Reply[5]) != EchoIdentifier || (Reply[6] << 8 | Reply[7]) != Sequence) {
      return false;
    }
    // The size comparison guards std::equal, which reads as many bytes from Sent as Reply has. A
    // differing reply is printed and ends the wait but does not count as received.
    const bool Intact = Reply.size() == Sent.size() &&
                        std::equal(Reply.begin() + EchoHeaderSize, Reply.end(),
                                   Sent.begin() + EchoHeaderSize);
    Shell.Print("%zu bytes from %s: icmp_seq=%u%s\n", Reply.size() - EchoHeaderSize,
                ShellAddressText(From).c_str(), Sequence, Intact ? "" : " (payload differs)");
    Matched = Intact;
    return true;
  }, ReplyLimitMs);
  return Matched;
}

bool Ping(FirmwareShell &Shell, const std::vector<std::string> &Words) {
  PingOptions Options;
  if (!ParseOptions(Shell, Words, Options)) return false;
  ShellChild Child(Shell, gEfiIp4ServiceBindingProtocolGuid, gEfiIp4ProtocolGuid);
  auto *Ip4 = static_cast<EFI_IP4_PROTOCOL *>(Child.Create("ping"));
  if (Ip4 == nullptr) return false;
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = IcmpProtocol;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  EFI_STATUS Status = Ip4->Configure(Ip4, &Config);
  if (EFI_ERROR(Status)) {
    Shell.Print("ping: configuring the IPv4 child: %s%s\n", StatusText(Status).c_str(),
                Status == EFI_NO_MAPPING ? " (no address yet)" : "");
    return false;
  }
  // Declared after Child so that it is destroyed first: its destructor still calls Cancel on the
  // child's interface.
  EchoReceiver Receiver(Shell, Ip4);
  // The receive is posted before the first request goes out, so a fast reply finds it waiting.
  if (!Receiver.Start()) {
    Shell.Print("ping: cannot receive\n");
    return false;
  }
  uint64_t Received = 0;
  // Sequence numbers run from 1; the limit of 1000 on the count keeps them within 16 bits.
  for (uint64_t I = 0; I < Options.Count && !FirmwareSession::StopRequested(); ++I) {
    std::vector<uint8_t> Message = EchoMessage(uint16_t(I + 1), size_t(Options.Size));
    if (!SendEcho(Shell, Ip4, Options, Message)) break;
    if (AwaitReply(Shell, Receiver, Message, uint16_t(I + 1))) ++Received;
  }
  Shell.Print("ping: %llu sent, %llu received\n", static_cast<unsigned long long>(Options.Count),
              static_cast<unsigned long long>(Received));
  return Received == Options.Count;
}

const bool Registered = RegisterShellCommand(
    {.Name = "ping", .Arguments = "ADDR [-s SIZE] [-c N]",
     .Summary = "sends ICMP echo requests through an EFI_IP4_PROTOCOL child", .Run = Ping});

}  // namespace
}  // namespace Runner
