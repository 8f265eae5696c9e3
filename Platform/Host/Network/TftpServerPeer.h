// A scripted TFTP server (RFC 1350, options RFC 2347-2349) on a VirtualLan, and the TFTP
// message builders and parsers it uses, which tests share. Host C++.
//
// The server is a Peer with its own MAC and IPv4 address; it answers ARP for that address and
// read requests sent to its port (69) from files held in memory:
//   - a missing file gets ERROR 1 "File not found", a write request ERROR 2;
//   - with OptionAck on, a request with options gets an OACK of those it knows: "blksize"
//     (granted up to MaxBlockSize), "tsize" (the file's announced size: its real size unless
//     the file was added with another one, so a server can lie) and "timeout" (echoed); the
//     transfer starts when the client acknowledges block 0. Without known options, or with
//     OptionAck off (a plain RFC 1350 server), DATA block 1 comes at once in 512-byte blocks;
//   - each transfer runs from a port of its own (its transfer identifier, counting up from
//     FirstTransferPort); DATA blocks are numbered modulo 65536 (block 65535 is followed by 0),
//     an ACK of the current block brings the next one, a repeated ACK of the block before it
//     brings the current one again (the server has no timers of its own), and the ACK of the
//     short last block ends the transfer. A client ERROR ends it too. Datagrams to a port no
//     transfer uses are logged and get ERROR 5 (an ERROR is never answered);
//   - replies go to the client's MAC as its request came; IPv4 packets longer than
//     MaxFragmentPayload are sent in fragments.
// Faults for tests: Silent (requests recorded, never answered), IgnoreRequests, blocks dropped
// the first time they are due, blocks sent twice.
//
//   Host::TftpServerPeer Server(Lan, {.Mac = ServerMac, .ServerIp = ServerIp});
//   Server.AddFile("Image", Bytes);
//   Server.AddFile("Liar", TwoMiB, 1 << 20);   // announces 1 MiB
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "DhcpServerPeer.h"
#include "Peer.h"

namespace Host {

// ---- TFTP messages ---------------------------------------------------------------------------
inline constexpr uint16_t TftpPort = 69;
inline constexpr uint16_t TftpReadRequest = 1;
inline constexpr uint16_t TftpWriteRequest = 2;
inline constexpr uint16_t TftpData = 3;
inline constexpr uint16_t TftpAck = 4;
inline constexpr uint16_t TftpError = 5;
inline constexpr uint16_t TftpOptionAck = 6;

using TftpOptionList = std::vector<std::pair<std::string, std::string>>;

struct TftpMessage {
  uint16_t Opcode = 0;
  uint16_t Block = 0;         // DATA, ACK
  uint16_t ErrorCode = 0;     // ERROR
  std::string Text;           // ERROR message; RRQ/WRQ file name
  std::string Mode;           // RRQ/WRQ
  TftpOptionList Options;     // RRQ/WRQ/OACK, in wire order
  std::vector<uint8_t> Data;  // DATA
};
std::vector<uint8_t> SerializeTftpRequest(uint16_t Opcode, const std::string &Filename,
                                          const std::string &Mode, const TftpOptionList &Options);
std::vector<uint8_t> SerializeTftpData(uint16_t Block, std::span<const uint8_t> Data);
std::vector<uint8_t> SerializeTftpAck(uint16_t Block);
std::vector<uint8_t> SerializeTftpError(uint16_t Code, const std::string &Message);
std::vector<uint8_t> SerializeTftpOack(const TftpOptionList &Options);
// Null for a packet too short for its opcode, an unknown opcode or a string not terminated.
std::optional<TftpMessage> ParseTftp(std::span<const uint8_t> Bytes);

// ---- The server ------------------------------------------------------------------------------
struct TftpServerOptions {
  MacAddress Mac;
  Ipv4Address ServerIp;
  uint16_t Port = TftpPort;
  bool OptionAck = true;          // false: options are ignored (no OACK, 512-byte blocks)
  uint32_t MaxBlockSize = 65464;  // the largest "blksize" granted
  bool Silent = false;            // requests are recorded, never answered
  uint32_t IgnoreRequests = 0;    // the first ones stay unanswered
  uint16_t FirstTransferPort = 50000;
  size_t MaxFragmentPayload = 1480;  // IPv4 payload bytes per frame
  TftpOptionList ExtraOackOptions;   // appended to every OACK (options nobody asked for)
};

class TftpServerPeer {
 public:
  TftpServerPeer(VirtualLan &Lan, const TftpServerOptions &Options);
  TftpServerPeer(const TftpServerPeer &) = delete;
  TftpServerPeer &operator=(const TftpServerPeer &) = delete;

  TftpServerOptions &Options() { return Settings; }
  Peer &Station() { return Port; }

  // Serves Contents as Name (replacing a file of that name); "tsize" announces AnnouncedSize
  // when given, else the real size.
  void AddFile(const std::string &Name, std::vector<uint8_t> Contents,
               std::optional<uint64_t> AnnouncedSize = std::nullopt);
  void RemoveFile(const std::string &Name) { Files.erase(Name); }
  // Faults, by the 64-bit block count of a transfer (1 = the first DATA block): each listed
  // block is not sent the first time it is due (it goes out when the client repeats its ACK),
  // or is sent twice the first time.
  void DropBlocksOnce(std::set<uint64_t> Blocks) { Drops = std::move(Blocks); }
  void DuplicateBlocksOnce(std::set<uint64_t> Blocks) { Duplicates = std::move(Blocks); }

  struct Request {
    Ipv4Address Client;
    uint16_t ClientPort = 0;
    uint16_t Opcode = 0;
    std::string Filename;
    std::string Mode;
    TftpOptionList Options;
  };
  // Every request that reached the server's port, oldest first.
  const std::vector<Request> &Requests() const { return RequestLog; }
  struct ClientError {
    uint16_t Code = 0;
    std::string Message;
    uint16_t FromPort = 0;  // the client's
    uint16_t ToPort = 0;    // the transfer's
  };
  // ERROR packets clients sent to a transfer, oldest first.
  const std::vector<ClientError> &ClientErrors() const { return ErrorLog; }
  struct Stray {
    uint16_t ToPort = 0;
    std::optional<TftpMessage> Message;  // null when it was no TFTP packet
  };
  // Datagrams for ports no transfer used (the server's own port aside), oldest first.
  const std::vector<Stray> &StrayDatagrams() const { return StrayLog; }

  uint64_t DataSent() const { return DataPackets; }  // first sends and resends
  uint64_t DataResent() const { return Resends; }
  uint64_t AcksReceived() const { return Acks; }
  uint64_t OacksSent() const { return Oacks; }
  uint64_t ErrorsSent() const { return Errors; }
  uint64_t TransfersCompleted() const { return Completed; }
  size_t ActiveTransfers() const { return Transfers.size(); }
  // Ports transfers have used, in order.
  const std::vector<uint16_t> &TransferPorts() const { return PortsUsed; }

  // Sends Payload as a UDP datagram from the server's address and SourcePort to Client's
  // address, port and MAC (fragmented as configured); for tests that forge packets.
  void SendDatagram(const MacAddress &ClientMac, const Ipv4Address &Client, uint16_t ClientPort,
                    uint16_t SourcePort, const std::vector<uint8_t> &Payload);

 private:
  struct File {
    std::shared_ptr<const std::vector<uint8_t>> Contents;
    uint64_t AnnouncedSize = 0;
  };
  struct Transfer {
    uint16_t Tid = 0;
    Ipv4Address Client;
    uint16_t ClientPort = 0;
    MacAddress ClientMac;
    std::shared_ptr<const std::vector<uint8_t>> Contents;
    uint32_t BlockSize = 512;
    uint64_t Current = 0;  // the block last sent (0: the OACK)
    std::vector<uint8_t> CurrentPacket;
  };

  bool OnFrame(const Frame &Bytes);
  void OnRequest(const UdpDatagram &Datagram, const MacAddress &From);
  void OnTransferPacket(Transfer &T, const UdpDatagram &Datagram);
  void StartTransfer(const Request &R, const File &F, const MacAddress &From);
  void SendBlock(Transfer &T, uint64_t Block);
  void SendCurrent(Transfer &T, bool Resend);
  void SendError(const MacAddress &Mac, const Ipv4Address &Client, uint16_t ClientPort,
                 uint16_t SourcePort, uint16_t Code, const std::string &Message);
  bool IsLastBlock(const Transfer &T, uint64_t Block) const;

  TftpServerOptions Settings;
  Peer Port;
  std::map<std::string, File> Files;
  std::map<uint16_t, Transfer> Transfers;  // by transfer port
  std::set<uint64_t> Drops;
  std::set<uint64_t> Duplicates;
  std::vector<Request> RequestLog;
  std::vector<ClientError> ErrorLog;
  std::vector<Stray> StrayLog;
  std::vector<uint16_t> PortsUsed;
  uint16_t NextPort;
  uint16_t NextIdentification = 1;
  uint64_t DataPackets = 0;
  uint64_t Resends = 0;
  uint64_t Acks = 0;
  uint64_t Oacks = 0;
  uint64_t Errors = 0;
  uint64_t Completed = 0;
};

}  // namespace Host
