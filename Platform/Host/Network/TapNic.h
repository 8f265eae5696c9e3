// A network controller of the host platform backed by a Linux TAP device: the handle carries
// EFI_SIMPLE_NETWORK_PROTOCOL and a device path exactly as a VirtualNic's (SnpCore.h), but the
// frames go to and come from the Linux kernel. Host C++.
//
// The TAP must exist already (for example `ip tuntap add dev NAME mode tap`, which makes it
// without packet information) in the network namespace of the calling thread; TapNic attaches
// to it through /dev/net/tun with IFF_TAP | IFF_NO_PI and never creates an interface. The file
// descriptor is non-blocking. While it is open the kernel sees the link's carrier.
//
// Frames are read from the descriptor whenever the firmware waits (an idle hook: WaitForEvent,
// Stall), on every timer tick (a periodic TPL_NOTIFY timer, which the real clock fires on every
// Pump), and when Receive or GetStatus finds the receive queue empty. A poll reads at most
// PollFrameLimit frames. Transmit writes the frame at once, padded to the Ethernet minimum of
// 60 bytes. Frames longer than the MTU are counted and dropped by the core; frames shorter than
// a media header are counted here.
//
// Live mode of the host platform is PlatformOptions::RealClock plus a TapNic:
//   Host::Platform *P = Host::Platform::Create({.RealClock = true});
//   Host::TapNic Nic(*P, "fwtap0", {.Mac = Host::MacAddress::Parse("02:00:00:00:00:02")});
//   if (Nic.Status() != EFI_SUCCESS) { /* Nic.Error() says why */ }
//   Nic.Connect();
//
// Lifetime: create after the platform and destroy before it (the destructor disconnects the
// drivers from the handle, removes it, removes the idle hook and timer and closes the TAP).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HostPlatform.h"
#include "LanTypes.h"
#include "PcapWriter.h"
#include "SnpCore.h"

namespace Host {

class TapNic {
 public:
  static constexpr size_t PollFrameLimit = 256;

  // Attaches to the TAP Interface and installs the SNP and the device path. Status():
  // EFI_SUCCESS; EFI_INVALID_PARAMETER (empty or too long name, a multicast or zero MAC);
  // EFI_UNSUPPORTED (a VLAN id: TAP frames are untagged here); EFI_NOT_FOUND (no interface of
  // that name); EFI_ACCESS_DENIED (/dev/net/tun or the TAP refused us: not root and not its
  // owner); EFI_DEVICE_ERROR (not a TAP made without packet information, or another host
  // failure); or the core's installation error. On failure nothing is installed or left open
  // and Error() says why.
  TapNic(Platform &Owner, const std::string &Interface, const NicOptions &Options);
  ~TapNic();
  TapNic(const TapNic &) = delete;
  TapNic &operator=(const TapNic &) = delete;

  EFI_STATUS Status() const { return OpenStatus; }
  const std::string &Error() const { return ErrorText; }
  const std::string &Interface() const { return Name; }

  // Null handle and SNP while Status() is an error; the accessors after them need success.
  EFI_HANDLE Handle() const { return Core ? Core->Handle() : nullptr; }
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp() { return Core ? Core->Snp() : nullptr; }
  const EFI_SIMPLE_NETWORK_MODE &Mode() const { return Core->Mode(); }
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const { return Core->DevicePath(); }
  MacAddress Mac() const { return Core->Mac(); }

  void SetMediaPresent(bool Present) { Core->SetMediaPresent(Present); }
  bool MediaPresent() const { return Core->MediaPresent(); }

  // gBS->ConnectController / DisconnectController on the handle; EFI_NOT_READY when the TAP
  // could not be opened.
  EFI_STATUS Connect(bool Recursive = true);
  EFI_STATUS Disconnect();

  // Reads the frames waiting on the TAP now (at most PollFrameLimit). Returns how many.
  size_t Poll();

  // Writes every frame read from or written to the TAP into a pcap file at Path (stamped with
  // the platform clock), replacing any capture in progress. False when the file cannot be
  // created.
  bool StartCapture(const std::string &Path) { return Pcap.Open(Path); }
  void StopCapture() { Pcap.Close(); }
  const PcapWriter &Capture() const { return Pcap; }

  // What passed through the descriptor, beyond the SNP's own counters.
  struct TapCounters {
    uint64_t FramesRead = 0;
    uint64_t FramesWritten = 0;
    uint64_t Runts = 0;        // read, shorter than a media header: dropped
    uint64_t ReadErrors = 0;   // read failed with an error other than "nothing waiting"
    uint64_t WriteErrors = 0;  // write failed or was short (the interface is down, ...)
  };
  const TapCounters &Counters() const { return Count; }
  using DropCounters = NicDropCounters;
  const DropCounters &Drops() const { return Core->Drops(); }
  const EFI_NETWORK_STATISTICS &Statistics() const { return Core->Statistics(); }
  size_t ReceiveQueueLength() const { return Core->ReceiveQueueLength(); }

 private:
  EFI_STATUS Open(const NicOptions &Options);
  void Send(const Frame &Untagged);
  static void EFIAPI TimerNotify(EFI_EVENT Event, VOID *Context);

  Platform &P;
  std::string Name;
  EFI_STATUS OpenStatus = EFI_NOT_STARTED;
  std::string ErrorText;
  int Fd = -1;
  uint64_t IdleHook = 0;
  EFI_EVENT Timer = nullptr;
  TapCounters Count;
  std::vector<uint8_t> ReadBuffer;
  PcapWriter Pcap;
  std::unique_ptr<SnpCore> Core;
};

}  // namespace Host
