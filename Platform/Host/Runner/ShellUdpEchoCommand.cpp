// Shell command `udp-echo PORT [COUNT] [SECONDS]`: a UDP4 child on PORT of the default address
// that sends every datagram it receives back to where it came from, until COUNT (1) were
// echoed or SECONDS (60) passed.
#include <string>
#include <vector>

#include "Protocol/Udp4.h"
#include "ShellIp4Support.h"

namespace Runner {
namespace {

constexpr uint64_t SendLimitMs = 5000;

// Copies the received datagram out and recycles it. Empty data when the token failed.
std::vector<uint8_t> TakeDatagram(FirmwareShell &Shell, EFI_UDP4_COMPLETION_TOKEN &Token,
                                  EFI_UDP4_SESSION_DATA &Session) {
  std::vector<uint8_t> Data;
  EFI_UDP4_RECEIVE_DATA *Rx = Token.Packet.RxData;
  // A failed token carries no datagram to recycle, so Session is left as the caller set it.
  if (EFI_ERROR(Token.Status) || Rx == nullptr) return Data;
  for (UINT32 I = 0; I < Rx->FragmentCount; ++I) {
    const auto *Bytes = static_cast<const uint8_t *>(Rx->FragmentTable[I].FragmentBuffer);
    Data.insert(Data.end(), Bytes, Bytes + Rx->FragmentTable[I].FragmentLength);
  }
  // The session data lives in the driver's buffer, so it is copied before the recycle signal gives
  // that buffer back.
  Session = Rx->UdpSession;
  Shell.Session().Bs()->SignalEvent(Rx->RecycleSignal);
  // Drops the pointer to the recycled buffer, so a later call on the same token finds nothing to
  // recycle twice.
  Token.Packet.RxData = nullptr;
  return Data;
}

EFI_STATUS SendBack(FirmwareShell &Shell, EFI_UDP4_PROTOCOL *Udp, std::vector<uint8_t> &Data,
                    const EFI_UDP4_SESSION_DATA &From) {
  EFI_UDP4_SESSION_DATA To{};
  To.DestinationAddress = From.SourceAddress;
  To.DestinationPort = From.SourcePort;
  EFI_UDP4_TRANSMIT_DATA Tx{};
  Tx.UdpSessionData = &To;
  Tx.DataLength = UINT32(Data.size());
  Tx.FragmentCount = 1;
  Tx.FragmentTable[0] = {UINT32(Data.size()), Data.data()};
  volatile bool Sent = false;
  EFI_UDP4_COMPLETION_TOKEN Token{};
  Token.Event = ShellFlagEvent(Shell, &Sent);
  if (Token.Event == nullptr) return EFI_OUT_OF_RESOURCES;
  Token.Packet.TxData = &Tx;
  EFI_STATUS Status = Udp->Transmit(Udp, &Token);
  if (!EFI_ERROR(Status)) {
    if (ShellWaitUntil(Shell, [&] { return Sent; }, SendLimitMs)) {
      Status = Token.Status;
    } else {
      // Cancelled before returning, since the token and its flag are on this stack frame.
      Udp->Cancel(Udp, &Token);
      Status = EFI_TIMEOUT;
    }
  }
  Shell.Session().Bs()->CloseEvent(Token.Event);
  return Status;
}

bool UdpEcho(FirmwareShell &Shell, const std::vector<std::string> &Words) {
  std::optional<uint64_t> Port =
      Words.empty() ? std::nullopt : ShellParseNumber(Words[0], 1, 65535);
  // A missing word takes the default, while a present but invalid one becomes nullopt and leads to
  // the usage line.
  std::optional<uint64_t> Count = Words.size() > 1 ? ShellParseNumber(Words[1], 1, 1000000) : 1;
  std::optional<uint64_t> Seconds = Words.size() > 2 ? ShellParseNumber(Words[2], 1, 86400) : 60;
  if (!Port || !Count || !Seconds || Words.size() > 3) {
    Shell.Print("usage: udp-echo PORT [COUNT] [SECONDS]\n");
    return false;
  }
  ShellChild Child(Shell, gEfiUdp4ServiceBindingProtocolGuid, gEfiUdp4ProtocolGuid);
  auto *Udp = static_cast<EFI_UDP4_PROTOCOL *>(Child.Create("udp-echo"));
  if (Udp == nullptr) return false;
  EFI_UDP4_CONFIG_DATA Config{};
  Config.UseDefaultAddress = TRUE;
  // The range check above keeps the port within 1 to 65535, so the cast loses nothing.
  Config.StationPort = UINT16(*Port);
  Config.TimeToLive = 64;
  EFI_STATUS Status = Udp->Configure(Udp, &Config);
  if (EFI_ERROR(Status)) {
    Shell.Print("udp-echo: configuring the UDP4 child: %s\n", StatusText(Status).c_str());
    return false;
  }
  // Received and Token serve every receive of this command in turn; one event is reused, and only
  // one receive is outstanding at a time.
  volatile bool Received = false;
  EFI_UDP4_COMPLETION_TOKEN Token{};
  Token.Event = ShellFlagEvent(Shell, &Received);
  if (Token.Event == nullptr || EFI_ERROR(Status = Udp->Receive(Udp, &Token))) {
    Shell.Print("udp-echo: cannot receive: %s\n", StatusText(Status).c_str());
    if (Token.Event != nullptr) Shell.Session().Bs()->CloseEvent(Token.Event);
    return false;
  }
  Shell.Print("udp-echo: listening on port %llu\n", static_cast<unsigned long long>(*Port));
  uint64_t Echoed = 0;
  bool Posted = true;
  while (Posted && Echoed < *Count &&
         ShellWaitUntil(Shell, [&] { return Received; }, *Seconds * 1000)) {
    EFI_UDP4_SESSION_DATA From{};
    // Token.Status belongs to the finished receive and is read before the token is posted again.
    const EFI_STATUS Outcome = Token.Status;
    std::vector<uint8_t> Data = TakeDatagram(Shell, Token, From);
    // Has to be cleared before the next Receive; left set, the following wait would return at once
    // with no new datagram.
    Received = false;
    if (!EFI_ERROR(Outcome)) {
      Status = SendBack(Shell, Udp, Data, From);
      Shell.Print("udp-echo: %zu bytes from %s:%u %s\n", Data.size(),
                  ShellAddressText(From.SourceAddress).c_str(), From.SourcePort,
                  EFI_ERROR(Status) ? StatusText(Status).c_str() : "echoed");
      // A failed send is printed but not counted, and the loop goes on to the next datagram.
      if (!EFI_ERROR(Status)) ++Echoed;
    }
    // The receive is posted again even after the last echo, so the code after the loop has one to
    // cancel.
    Posted = !EFI_ERROR(Udp->Receive(Udp, &Token));
  }
  if (Posted) Udp->Cancel(Udp, &Token);
  // Received may have been set by the cancellation or by a datagram that completed in the
  // meantime. TakeDatagram tells them apart by the token's status and recycles only a real
  // datagram.
  if (Received) {
    EFI_UDP4_SESSION_DATA Ignored{};
    TakeDatagram(Shell, Token, Ignored);
  }
  // Closed last, after the driver no longer has a receive pending on this event.
  Shell.Session().Bs()->CloseEvent(Token.Event);
  Shell.Print("udp-echo: echoed %llu\n", static_cast<unsigned long long>(Echoed));
  return Echoed == *Count;
}

const bool Registered = RegisterShellCommand(
    {.Name = "udp-echo", .Arguments = "PORT [COUNT] [SECONDS]",
     .Summary = "echoes UDP datagrams received on PORT (a UDP4 child)", .Run = UdpEcho});

}  // namespace
}  // namespace Runner
