// The world of the IPv4 driver's fuzz targets: per input the MNP, ARP and IPv4 drivers are
// loaded, connected to a fresh NIC on the process's virtual LAN (with a peer that answers ARP),
// the service gets StationIp/24 as its default address, and children are made through its
// service binding. The destructor destroys the children, removes the NIC (stopping every
// driver) and unloads the drivers, so that the input's InputCheck sees what was left. Host C++.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "ArpDriver.h"
#include "FuzzSupport.h"
#include "Ip4Config2Impl.h"
#include "Ip4Driver.h"
#include "Ip4Impl.h"
#include "MnpDriver.h"
#include "Peer.h"
#include "Protocol/Ip4.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/UefiLib.h"
#include "VirtualNic.h"

namespace TrelisFuzz {

inline const Host::MacAddress NicMac = Host::MacAddress::Parse("02:00:00:00:00:01");
inline const Host::MacAddress PeerMac = Host::MacAddress::Parse("02:00:00:00:00:02");
inline const Host::Ipv4Address StationIp = Host::Ipv4Address::Parse("192.0.2.1");
inline const Host::Ipv4Address PeerIp = Host::Ipv4Address::Parse("192.0.2.2");
inline const Host::Ipv4Address GroupIp = Host::Ipv4Address::Parse("224.1.2.3");
inline constexpr UINT32 SubnetMask24 = 0xFFFFFF00;
inline constexpr uint8_t ExperimentalProtocol = 253;

inline EFI_IPv4_ADDRESS ToEfi(const Host::Ipv4Address &Address) {
  EFI_IPv4_ADDRESS Out;
  std::memcpy(Out.Addr, Address.Bytes.data(), 4);
  return Out;
}

// The LAN and the peer, for the whole process.
struct Lan {
  std::unique_ptr<Host::VirtualLan> Wire;
  std::unique_ptr<Host::Peer> Remote;
};

inline Lan &TheLan() {
  static Lan *L = [] {
    Host::Platform &P = Fuzz::Platform();
    auto *Out = new Lan;
    Out->Wire = std::make_unique<Host::VirtualLan>(P);
    Out->Remote = std::make_unique<Host::Peer>(*Out->Wire, Host::PeerOptions{.Mac = PeerMac, .QueueLimit = 256});
    Out->Remote->AnswerArp(PeerIp);
    return Out;
  }();
  return *L;
}

inline VOID EFIAPI MarkSignalled(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

// One child with a receive token that is posted again after each completion (the datagram it
// delivered, ICMP errors included, recycled at once).
struct Child {
  EFI_HANDLE Handle = nullptr;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  EFI_IP4_COMPLETION_TOKEN Rx{};
  bool RxDone = false;
  bool RxPosted = false;
  size_t Delivered = 0;
  bool Raw = false;
};

class Stack {
 public:
  Stack() {
    Host::Platform &P = Fuzz::Platform();
    Lan &L = TheLan();
    FUZZ_CHECK(P.LoadAndStart(MnpDriverEntry, u"MnpDriver", &MnpImage) == EFI_SUCCESS, "MNP");
    FUZZ_CHECK(P.LoadAndStart(ArpDriverEntry, u"ArpDriver", &ArpImage) == EFI_SUCCESS, "ARP");
    FUZZ_CHECK(P.LoadAndStart(TrelisEntry, u"Trelis", &TrelisImage) == EFI_SUCCESS, "Trelis");
    Fuzz::Rebind();
    Nic = std::make_unique<Host::VirtualNic>(*L.Wire, Host::NicOptions{.Mac = NicMac});
    FUZZ_CHECK(Nic->Status() == EFI_SUCCESS, "the NIC was not installed");
    FUZZ_CHECK(Nic->Connect() == EFI_SUCCESS, "the drivers did not bind to the NIC");
    FUZZ_CHECK(!EFI_ERROR(gBS->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                                              reinterpret_cast<VOID **>(&Sb))),
               "no IPv4 service binding");
    TplGuard Guard(TPL_CALLBACK);
    FUZZ_CHECK(Config2SetDefaultAddress(Ip4ServiceFromBinding(Sb), StationIp.Value(), SubnetMask24) == EFI_SUCCESS,
               "the default address was refused");
  }

  ~Stack() {
    for (auto &C : Children) Release(*C);
    Children.clear();
    Nic.reset();
    Host::Platform &P = Fuzz::Platform();
    FUZZ_CHECK(P.UnloadImage(TrelisImage) == EFI_SUCCESS, "Trelis did not unload");
    FUZZ_CHECK(P.UnloadImage(ArpImage) == EFI_SUCCESS, "ARP did not unload");
    FUZZ_CHECK(P.UnloadImage(MnpImage) == EFI_SUCCESS, "MNP did not unload");
    Fuzz::Rebind();
    P.AdvanceTime(Host::Platform::TimerTick);
    TheLan().Remote->Clear();
  }

  // A new child configured with Config; null when Configure refused it (the child is kept
  // and destroyed with the stack).
  Child *Configured(const EFI_IP4_CONFIG_DATA &Config, bool Receive) {
    auto C = std::make_unique<Child>();
    FUZZ_CHECK(Sb->CreateChild(Sb, &C->Handle) == EFI_SUCCESS, "no IPv4 child");
    gBS->HandleProtocol(C->Handle, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&C->Ip4));
    FUZZ_CHECK(C->Ip4 != nullptr, "the child has no EFI_IP4_PROTOCOL");
    Child *Out = C.get();
    Out->Raw = Config.RawData != FALSE;
    Children.push_back(std::move(C));
    if (Out->Ip4->Configure(Out->Ip4, &Config) != EFI_SUCCESS) return nullptr;
    if (Receive) {
      FUZZ_CHECK(!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkSignalled, &Out->RxDone,
                                             &Out->Rx.Event)),
                 "CreateEvent");
      FUZZ_CHECK(Out->Ip4->Receive(Out->Ip4, &Out->Rx) == EFI_SUCCESS, "the first receive was refused");
      Out->RxPosted = true;
    }
    return Out;
  }

  // Recycles what the receive tokens delivered and posts them again.
  void TakeReceived() {
    for (auto &C : Children) {
      for (int Round = 0; Round < 8 && C->RxDone; ++Round) {
        C->RxDone = false;
        C->RxPosted = false;
        // An ICMP error comes with EFI_ICMP_ERROR and a datagram to recycle as well.
        if ((C->Rx.Status == EFI_SUCCESS || C->Rx.Status == EFI_ICMP_ERROR) && C->Rx.Packet.RxData != nullptr) {
          CheckReceived(C->Rx.Packet.RxData, C->Raw);
          ++C->Delivered;
          gBS->SignalEvent(C->Rx.Packet.RxData->RecycleSignal);
        }
        C->Rx.Status = EFI_NOT_READY;
        C->Rx.Packet.RxData = nullptr;
        C->RxPosted = C->Ip4->Receive(C->Ip4, &C->Rx) == EFI_SUCCESS;
      }
    }
  }

  // Lets Ms milliseconds pass in timer ticks, taking what was received after each.
  void Pass(uint32_t Ms) {
    Host::Platform &P = Fuzz::Platform();
    for (uint32_t Tick = 0; Tick * 10 < Ms; ++Tick) {
      P.AdvanceTime(Host::Platform::TimerTick);
      TakeReceived();
    }
  }

  // Jumps Seconds ahead at once (timers fire at their deadlines on the way), then takes what
  // was received.
  void Jump(uint32_t Seconds) {
    if (Seconds == 0) return;
    Fuzz::Platform().AdvanceSeconds(Seconds);
    TakeReceived();
  }

  const std::vector<std::unique_ptr<Child>> &All() const { return Children; }

 private:
  // A raw child gets the whole packet in the fragments (no header, HeaderLength 0).
  static void CheckReceived(const EFI_IP4_RECEIVE_DATA *RxData, bool Raw) {
    if (Raw) {
      FUZZ_CHECK(RxData->Header == nullptr && RxData->HeaderLength == 0 && RxData->OptionsLength == 0,
                 "a raw delivery with a header");
    } else {
      FUZZ_CHECK(RxData->Header != nullptr && RxData->HeaderLength >= 20 && RxData->HeaderLength <= 60,
                 "header of a delivered datagram");
      FUZZ_CHECK(RxData->OptionsLength == RxData->HeaderLength - 20, "options length");
    }
    FUZZ_CHECK(RxData->DataLength <= 65535, "data length");
    // Every byte handed over is readable, and the fragments add up to DataLength.
    std::vector<uint8_t> Bytes;
    if (!Raw)
      Bytes.assign(reinterpret_cast<const uint8_t *>(RxData->Header),
                   reinterpret_cast<const uint8_t *>(RxData->Header) + RxData->HeaderLength);
    if (RxData->OptionsLength != 0) {
      const auto *Options = static_cast<const uint8_t *>(RxData->Options);
      Bytes.insert(Bytes.end(), Options, Options + RxData->OptionsLength);
    }
    UINT64 Total = 0;
    for (UINT32 Index = 0; Index < RxData->FragmentCount; ++Index) {
      const EFI_IP4_FRAGMENT_DATA &F = RxData->FragmentTable[Index];
      const auto *Start = static_cast<const uint8_t *>(F.FragmentBuffer);
      Bytes.insert(Bytes.end(), Start, Start + F.FragmentLength);
      Total += F.FragmentLength;
    }
    FUZZ_CHECK(Total == RxData->DataLength, "the fragments do not add up to DataLength");
  }

  void Release(Child &C) {
    if (C.RxDone && (C.Rx.Status == EFI_SUCCESS || C.Rx.Status == EFI_ICMP_ERROR) && C.Rx.Packet.RxData != nullptr)
      gBS->SignalEvent(C.Rx.Packet.RxData->RecycleSignal);
    FUZZ_CHECK(Sb->DestroyChild(Sb, C.Handle) == EFI_SUCCESS, "a child could not be destroyed");
    if (C.Rx.Event != nullptr) gBS->CloseEvent(C.Rx.Event);
  }

  EFI_HANDLE MnpImage = nullptr;
  EFI_HANDLE ArpImage = nullptr;
  EFI_HANDLE TrelisImage = nullptr;
  std::unique_ptr<Host::VirtualNic> Nic;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  std::vector<std::unique_ptr<Child>> Children;
};

// A configuration on the default address.
inline EFI_IP4_CONFIG_DATA DefaultAddressConfig(uint8_t Protocol) {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = Protocol;
  Config.UseDefaultAddress = TRUE;
  Config.TimeToLive = 64;
  return Config;
}

}  // namespace TrelisFuzz
