// The EFI_SIMPLE_NETWORK_PROTOCOL of a host NIC, apart from what carries its frames. Host C++.
//
// VirtualNic (a port on a VirtualLan) and TapNic (a Linux TAP device) share this core: it owns
// the handle with the SNP and the device path, the SNP state machine, receive filters,
// statistics, the receive queue and the transmitted buffers waiting for GetStatus. The NIC
// gives it a backend: Send puts one frame on the medium, Poll (optional) moves frames that are
// waiting on the medium into the core through Deliver.
//
// The device path is VenHw(HostNicVendorGuid, <serial>)/MAC(<mac>,0x1)[/Vlan(<id>)] with a
// serial unique in the process, so every NIC has its own path.
// The SNP behaves as the UEFI specification gives it: the Stopped/Started/Initialized states, receive filters with a list of up to
// 16 multicast addresses, StationAddress, Statistics, MCastIpToMac, GetStatus returning
// transmitted buffers, Transmit with header fill-in when HeaderSize is not 0, Receive with
// EFI_NOT_READY when nothing is queued and EFI_BUFFER_TOO_SMALL (with the frame's size) for a
// short buffer, and a WaitForPacket event. The mode reports HwAddressSize 6, MediaHeaderSize
// 14, MaxPacketSize = the MTU, IfType 1, MediaPresentSupported TRUE and the media state the
// owner sets. While media is absent transmitted frames are dropped (the buffer still comes
// back through GetStatus) and nothing is received.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "HostPlatform.h"
#include "LanTypes.h"
#include "Protocol/SimpleNetwork.h"

namespace Host {

// Vendor GUID of the VenHw root node of every host NIC.
inline constexpr EFI_GUID HostNicVendorGuid = {
    0x6f1e2c52, 0x93b4, 0x4d0a, {0x8b, 0x61, 0x2e, 0x57, 0xc9, 0x0d, 0x43, 0xa8}};

struct NicOptions {
  MacAddress Mac;
  uint32_t Mtu = 1500;           // MaxPacketSize: payload bytes after the media header
  uint16_t VlanId = 0;           // non-zero: a VLAN node in the device path, tagged frames
  bool MediaPresent = true;
  size_t ReceiveQueueLimit = 128;   // frames waiting for Receive; more are dropped
  size_t TransmitQueueLimit = 64;   // buffers not yet returned by GetStatus; Transmit then
                                    // answers EFI_NOT_READY
};

// Counters beyond EFI_NETWORK_STATISTICS: why received frames were not queued.
struct NicDropCounters {
  uint64_t NotInitialized = 0;  // the interface was not initialized
  uint64_t NoMedia = 0;         // media absent
  uint64_t Filtered = 0;        // refused by the receive filters
  uint64_t Oversize = 0;        // payload above the MTU
  uint64_t QueueFull = 0;       // ReceiveQueueLimit frames waiting
  uint64_t TxNoMedia = 0;       // transmitted while media was absent
};

class SnpCore {
 public:
  struct Backend {
    // Puts Untagged (destination, source, EtherType, payload; at least 14 bytes) on the
    // medium. Called from Transmit while media is present; must not re-enter the core.
    std::function<void(const Frame &Untagged)> Send;
    // Moves frames waiting on the medium into the core (Deliver). Called by Receive and
    // GetStatus when the receive queue is empty; may be empty.
    std::function<void()> Poll;
  };

  // Installs the SNP and the device path on a new handle of Owner. Check Status(): EFI_SUCCESS,
  // or the error of CreateEvent / InstallMultipleProtocolInterfaces (nothing is installed).
  SnpCore(Platform &Owner, const NicOptions &Options, Backend Io);
  // Disconnects every driver from the handle and uninstalls the protocols (when Owner is still
  // the current platform).
  ~SnpCore();
  SnpCore(const SnpCore &) = delete;
  SnpCore &operator=(const SnpCore &) = delete;

  EFI_STATUS Status() const { return InstallStatus; }
  EFI_HANDLE Handle() const { return NicHandle; }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp() { return &Instance.Protocol; }
  const EFI_SIMPLE_NETWORK_MODE &Mode() const { return SnpMode; }
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;
  MacAddress Mac() const { return MacAddress::From(SnpMode.CurrentAddress.Addr); }
  Platform &Owner() const { return *P; }

  void SetMediaPresent(bool Present);
  bool MediaPresent() const { return SnpMode.MediaPresent != FALSE; }

  // gBS->ConnectController / DisconnectController on the handle.
  EFI_STATUS Connect(bool Recursive = true);
  EFI_STATUS Disconnect();

  // A frame arrived from the medium (untagged; at least 14 bytes): counted, filtered and queued
  // for Receive, which signals WaitForPacket. The core copies the bytes.
  void Deliver(const Frame &Bytes);

  const NicDropCounters &Drops() const { return DropCount; }
  const EFI_NETWORK_STATISTICS &Statistics() const { return Stats; }
  size_t ReceiveQueueLength() const { return RxQueue.size(); }

 private:
  struct SnpInstance {
    EFI_SIMPLE_NETWORK_PROTOCOL Protocol;  // first: the SNP pointer is the instance pointer
    SnpCore *Core;
  };
  static SnpCore *From(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  EFI_STATUS CheckInitialized() const;
  bool Accepts(const Frame &Bytes) const;
  void PollIfIdle();

  static EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRx,
                                         UINTN ExtraTx);
  static EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This);
  static EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                             UINT32 Disable, BOOLEAN ResetMCastFilter,
                                             UINTN MCastFilterCnt,
                                             const EFI_MAC_ADDRESS *MCastFilter);
  static EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                             const EFI_MAC_ADDRESS *New);
  static EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                         UINTN *StatisticsSize,
                                         EFI_NETWORK_STATISTICS *StatisticsTable);
  static EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                           const EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC);
  static EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                     UINTN Offset, UINTN BufferSize, VOID *Buffer);
  static EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                        UINT32 *InterruptStatus, VOID **TxBuf);
  static EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                       UINTN BufferSize, VOID *Buffer,
                                       const EFI_MAC_ADDRESS *SrcAddr,
                                       const EFI_MAC_ADDRESS *DestAddr, const UINT16 *Protocol);
  static EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                      UINTN *BufferSize, VOID *Buffer, EFI_MAC_ADDRESS *SrcAddr,
                                      EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol);
  static VOID EFIAPI WaitForPacketNotify(EFI_EVENT Event, VOID *Context);

  Platform *P;
  NicOptions Options;
  Backend Io;
  EFI_STATUS InstallStatus = EFI_NOT_STARTED;
  EFI_HANDLE NicHandle = nullptr;
  SnpInstance Instance{};
  EFI_SIMPLE_NETWORK_MODE SnpMode{};
  EFI_NETWORK_STATISTICS Stats{};
  NicDropCounters DropCount;
  std::vector<uint8_t> Path;
  std::deque<Frame> RxQueue;
  std::deque<VOID *> Recycled;  // transmitted buffers not yet returned by GetStatus
  bool Polling = false;
};

}  // namespace Host
