// An IPv4 service for testing the drivers above IPv4 (UDP4, DHCP4) on their own. Host C++.
//
// It installs EFI_IP4_SERVICE_BINDING_PROTOCOL on a controller handle; its children carry an
// EFI_IP4_PROTOCOL that keeps to the UEFI contract the upper drivers rely on, and nothing more:
//   - Configure stores the configuration; the default address is the one SetDefaultAddress gave
//     (EFI_NO_MAPPING while there is none); NULL aborts every token;
//   - Transmit records the datagram (header fields and the gathered payload) and completes the
//     token at the next timer tick, or holds it while HoldTransmits is on;
//   - Receive posts a token; Deliver hands a datagram to every configured child whose address,
//     broadcast and promiscuous settings accept it (queued in the child while no token waits);
//     every delivered EFI_IP4_RECEIVE_DATA counts as outstanding until its RecycleSignal;
//   - Cancel, Poll, Groups, Routes and GetModeData as UEFI describes them.
// DestroyChild (and the destructor, which destroys every child left as a driver's Stop would)
// uninstalls the child's protocol, so drivers above are disconnected the firmware's way.
//
// AttachLan bridges it to a VirtualLan under a MAC address: transmitted datagrams become IPv4
// frames (broadcast for broadcast destinations, else to the MAC a neighbour entry gives), and
// IPv4 frames on the LAN for that MAC or broadcast are delivered.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "PeerFrames.h"
#include "Protocol/Ip4.h"
#include "Protocol/ServiceBinding.h"
#include "VirtualLan.h"

namespace Udp4Test {

struct SentDatagram {
  Host::Ipv4Address Source;  // the child's station or default address
  Host::Ipv4Address Destination;
  uint8_t Protocol = 0;
  uint8_t TimeToLive = 0;
  uint8_t TypeOfService = 0;
  bool HasOverride = false;
  EFI_IP4_OVERRIDE_DATA Override{};
  std::vector<uint8_t> Payload;  // the fragments, gathered
  uint32_t FragmentCount = 0;
};

class Ip4StandIn {
 public:
  // Installs the service binding on Controller. Snp (may be null) is reported by GetModeData.
  Ip4StandIn(EFI_HANDLE Controller, const EFI_SIMPLE_NETWORK_MODE *Snp = nullptr);
  // Destroys every child left (disconnecting the drivers above) and removes the binding.
  ~Ip4StandIn();
  Ip4StandIn(const Ip4StandIn &) = delete;
  Ip4StandIn &operator=(const Ip4StandIn &) = delete;

  EFI_STATUS Status() const { return InstallStatus; }
  EFI_HANDLE Controller() const { return Nic; }

  // The address children on the default address use (none: they stay unmapped).
  void SetDefaultAddress(std::optional<Host::Ipv4Address> Address,
                         Host::Ipv4Address Mask = Host::Ipv4Address::Parse("255.255.255.0"));
  // While held, transmits stay pending until CompleteHeld.
  void HoldTransmits(bool Hold) { Holding = Hold; }
  void CompleteHeld(EFI_STATUS Status);
  // The status Transmit returns at once instead of taking the token (EFI_SUCCESS: take it), and
  // the status later transmits complete with.
  EFI_STATUS RefuseTransmits = EFI_SUCCESS;
  EFI_STATUS TransmitResult = EFI_SUCCESS;

  std::vector<SentDatagram> TakeSent();
  size_t SentCount() const { return Sent.size(); }

  // Hands a datagram to every accepting child. Payload is split into fragments at SplitAt
  // (0: one fragment). Returns the number of children that got it.
  size_t Deliver(const Host::Ipv4Address &Source, const Host::Ipv4Address &Destination,
                 uint8_t Protocol, const std::vector<uint8_t> &Payload,
                 EFI_STATUS Status = EFI_SUCCESS, size_t SplitAt = 0);
  // Receive data handed out and not yet recycled.
  size_t Outstanding() const { return OutstandingRx; }
  size_t ChildCount() const { return Children.size(); }
  size_t ConfiguredChildren() const;

  void AttachLan(Host::VirtualLan &Lan, const Host::MacAddress &Mac);
  void AddNeighbour(const Host::Ipv4Address &Ip, const Host::MacAddress &Mac) {
    Neighbours[Ip] = Mac;
  }

 private:
  struct Child;
  struct RxRecord;
  struct ServiceRecord {
    EFI_SERVICE_BINDING_PROTOCOL Binding;  // first: the binding pointer is the record pointer
    Ip4StandIn *Owner;
  };
  struct Child {
    EFI_IP4_PROTOCOL Protocol;  // first: the protocol pointer is the record pointer
    Ip4StandIn *Owner;
    EFI_HANDLE Handle = nullptr;
    bool Configured = false;
    EFI_IP4_CONFIG_DATA Config{};
    std::deque<EFI_IP4_COMPLETION_TOKEN *> RxTokens;
    std::deque<RxRecord *> Queued;
  };
  struct RxRecord {
    Ip4StandIn *Owner;
    EFI_STATUS Status = EFI_SUCCESS;  // what the token completes with
    EFI_IP4_HEADER Header{};
    std::vector<uint8_t> Payload;
    std::vector<uint8_t> Storage;  // EFI_IP4_RECEIVE_DATA with two fragment entries
    EFI_IP4_RECEIVE_DATA *Data() {
      return reinterpret_cast<EFI_IP4_RECEIVE_DATA *>(Storage.data());
    }
  };

  static Child *From(EFI_IP4_PROTOCOL *This) { return reinterpret_cast<Child *>(This); }
  static EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle);
  static EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle);
  static EFI_STATUS EFIAPI GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Mode,
                                       EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                       EFI_SIMPLE_NETWORK_MODE *Snp);
  static EFI_STATUS EFIAPI Configure(EFI_IP4_PROTOCOL *This, const EFI_IP4_CONFIG_DATA *Config);
  static EFI_STATUS EFIAPI Groups(EFI_IP4_PROTOCOL *This, BOOLEAN Join,
                                  const EFI_IPv4_ADDRESS *Group);
  static EFI_STATUS EFIAPI Routes(EFI_IP4_PROTOCOL *This, BOOLEAN Delete,
                                  const EFI_IPv4_ADDRESS *Subnet, const EFI_IPv4_ADDRESS *Mask,
                                  const EFI_IPv4_ADDRESS *Gateway);
  static EFI_STATUS EFIAPI Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
  static EFI_STATUS EFIAPI Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
  static EFI_STATUS EFIAPI Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token);
  static EFI_STATUS EFIAPI Poll(EFI_IP4_PROTOCOL *This);
  static VOID EFIAPI TickNotify(EFI_EVENT Event, VOID *Context);
  static VOID EFIAPI RecycleNotify(EFI_EVENT Event, VOID *Context);

  std::optional<Host::Ipv4Address> StationOf(const Child &C) const;
  bool Accepts(const Child &C, const Host::Ipv4Address &Destination, uint8_t Protocol) const;
  void Complete(EFI_IP4_COMPLETION_TOKEN *Token, EFI_STATUS Status);
  void Pair(Child &C);
  void AbortAll(Child &C);
  void FreeRecord(RxRecord *Record);
  void OnLanFrame(const Host::Frame &Bytes);
  void ToLan(const SentDatagram &Datagram);

  EFI_HANDLE Nic;
  EFI_STATUS InstallStatus = EFI_NOT_STARTED;
  ServiceRecord Service{};
  EFI_SIMPLE_NETWORK_MODE SnpMode{};
  EFI_EVENT Tick = nullptr;
  std::list<std::unique_ptr<Child>> Children;
  std::optional<Host::Ipv4Address> DefaultAddress;
  Host::Ipv4Address DefaultMask;
  bool Holding = false;
  struct PendingTx {
    Child *Owner;
    EFI_IP4_COMPLETION_TOKEN *Token;
  };
  std::deque<PendingTx> Held;       // kept while HoldTransmits is on
  std::deque<PendingTx> Finishing;  // completed at the next tick
  std::vector<SentDatagram> Sent;
  std::map<RxRecord *, std::unique_ptr<RxRecord>> Records;
  size_t OutstandingRx = 0;
  Host::VirtualLan *Lan = nullptr;
  uint64_t LanPort = 0;
  Host::MacAddress LanMac;
  std::map<Host::Ipv4Address, Host::MacAddress> Neighbours;
  uint16_t NextIdentification = 1;
};

}  // namespace Udp4Test
