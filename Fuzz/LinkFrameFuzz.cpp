// Received Ethernet frames through the MNP and ARP drivers: a peer on the virtual LAN puts the
// input's frames on the wire, to a NIC that MNP and ARP are bound to. An ARP child configured
// for 192.0.2.1 makes the ARP service learn from and answer requests for that address; a
// second, promiscuous MNP child takes every frame through a receive token. Frames may arrive
// while allocations fail, and ARP resolutions may be started in between.
//
// Input: a flags byte (MNP child filters), then records of
//   control (bit 0: pad to the Ethernet minimum; bit 1: fail an allocation while the frame is
//            handled; bit 2: start an ARP request for the address in the next 4 bytes;
//            bits 3-7: milliseconds / 4 to let pass afterwards), [fail index], [address],
//   length (16 bits), frame bytes (destination, source, EtherType, payload).
//
// Each input gets a fresh NIC, connected (MNP and ARP services started) and removed again
// (services stopped), on the one platform of the process. Checked beyond memory safety: every
// frame a receive token hands over is consistent with the frame's bytes; after the input the
// ARP service still resolves the peer's address (the peer answers); and when the NIC is gone,
// nothing the input caused is left allocated.
#include <cstring>
#include <memory>
#include <vector>

#include "ArpDriver.h"
#include "FuzzSupport.h"
#include "MnpDriver.h"
#include "Peer.h"
#include "Protocol/Arp.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/UefiLib.h"
#include "VirtualNic.h"

namespace {

const Host::MacAddress NicMac = Host::MacAddress::Parse("02:00:00:00:00:01");
const Host::MacAddress PeerMac = Host::MacAddress::Parse("02:00:00:00:00:02");
const Host::Ipv4Address StationIp = Host::Ipv4Address::Parse("192.0.2.1");
const Host::Ipv4Address PeerIp = Host::Ipv4Address::Parse("192.0.2.2");
constexpr size_t MaxFrames = 64;
constexpr size_t MaxRequests = 8;

// What lives for the whole process: the drivers, the LAN and the peer.
struct World {
  std::unique_ptr<Host::VirtualLan> Lan;
  std::unique_ptr<Host::Peer> Remote;
};

World &TheWorld() {
  static World *W = [] {
    Host::Platform &P = Fuzz::Platform();
    if (P.LoadAndStart(MnpDriverEntry, u"MnpDriver") != EFI_SUCCESS ||
        P.LoadAndStart(ArpDriverEntry, u"ArpDriver") != EFI_SUCCESS)
      Fuzz::Fail("the link drivers did not start");
    Fuzz::Rebind();
    auto *Out = new World;
    Out->Lan = std::make_unique<Host::VirtualLan>(P);
    Out->Remote = std::make_unique<Host::Peer>(*Out->Lan, Host::PeerOptions{.Mac = PeerMac, .QueueLimit = 256});
    Out->Remote->AnswerArp(PeerIp);
    return Out;
  }();
  return *W;
}

EFI_SERVICE_BINDING_PROTOCOL *Binding(EFI_HANDLE Controller, const EFI_GUID &Guid) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &Guid, reinterpret_cast<VOID **>(&Sb)))) return nullptr;
  return Sb;
}

VOID EFIAPI MarkSignalled(EFI_EVENT Event, VOID *Context) { *static_cast<bool *>(Context) = true; }

// The children of one input's NIC, destroyed in reverse order.
class Link {
 public:
  Link(Host::VirtualLan &Lan, uint8_t Flags) {
    Nic = std::make_unique<Host::VirtualNic>(Lan, Host::NicOptions{.Mac = NicMac});
    FUZZ_CHECK(Nic->Status() == EFI_SUCCESS, "the NIC was not installed");
    FUZZ_CHECK(Nic->Connect() == EFI_SUCCESS, "the drivers did not bind to the NIC");
    MakeArp();
    MakeMnp(Flags);
  }

  // Children go before their NIC, and events only after the child that may signal them.
  ~Link() {
    if (Mnp != nullptr) {
      if (RxDone && Rx.Status == EFI_SUCCESS && Rx.Packet.RxData != nullptr)
        gBS->SignalEvent(Rx.Packet.RxData->RecycleEvent);
      Mnp->Configure(Mnp, nullptr);
    }
    if (MnpChild != nullptr) DestroyChild(gEfiManagedNetworkServiceBindingProtocolGuid, MnpChild);
    if (Rx.Event != nullptr) gBS->CloseEvent(Rx.Event);
    if (ArpChild != nullptr) DestroyChild(gEfiArpServiceBindingProtocolGuid, ArpChild);
    for (EFI_EVENT Event : ResolveEvents) gBS->CloseEvent(Event);
    Nic.reset();
  }

  // Hands over frames the receive token got (checking each against its bytes) until none is
  // waiting, then posts the token again.
  void TakeReceived() {
    for (int Round = 0; Round < 4 && RxDone; ++Round) {
      RxDone = false;
      if (Rx.Status == EFI_SUCCESS) {
        CheckReceived(Rx.Packet.RxData);
        gBS->SignalEvent(Rx.Packet.RxData->RecycleEvent);
      }
      Rx.Status = EFI_NOT_READY;
      Rx.Packet.RxData = nullptr;
      Mnp->Receive(Mnp, &Rx);
    }
  }

  // Starts a resolution of Target (its event only marks completion).
  void Request(const Host::Ipv4Address &Target) {
    if (ResolveEvents.size() >= MaxRequests) return;
    EFI_EVENT Event = nullptr;
    auto Done = std::make_unique<bool>(false);
    if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkSignalled, Done.get(), &Event))) return;
    ResolveEvents.push_back(Event);
    Resolved.push_back(std::move(Done));
    Answers.push_back(std::make_unique<EFI_MAC_ADDRESS>());
    EFI_IPv4_ADDRESS Address;
    std::memcpy(Address.Addr, Target.Bytes.data(), 4);
    Arp->Request(Arp, &Address, Event, Answers.back().get());
  }

  // The service still resolves the peer: at once from the cache, or after asking the peer.
  void CheckResolvesPeer(Host::Platform &P) {
    EFI_EVENT Event = nullptr;
    bool Done = false;
    FUZZ_CHECK(!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkSignalled, &Done, &Event)),
               "CreateEvent");
    EFI_IPv4_ADDRESS Address;
    std::memcpy(Address.Addr, PeerIp.Bytes.data(), 4);
    EFI_MAC_ADDRESS Mac = {};
    EFI_STATUS Status = Arp->Request(Arp, &Address, Event, &Mac);
    for (int Tick = 0; Status == EFI_NOT_READY && !Done && Tick < 300; ++Tick) {
      P.AdvanceTime(Host::Platform::TimerTick);
      TakeReceived();
    }
    gBS->CloseEvent(Event);
    FUZZ_CHECK(Status == EFI_SUCCESS || (Status == EFI_NOT_READY && Done),
               "the peer's address is no longer resolved (Request status " + std::to_string(Status) + ")");
    FUZZ_CHECK(Mac.Addr[0] | Mac.Addr[1] | Mac.Addr[2] | Mac.Addr[3] | Mac.Addr[4] | Mac.Addr[5],
               "the peer resolved to a zero address");
  }

 private:
  void MakeArp() {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(Nic->Handle(), gEfiArpServiceBindingProtocolGuid);
    FUZZ_CHECK(Sb != nullptr && Sb->CreateChild(Sb, &ArpChild) == EFI_SUCCESS, "no ARP child");
    gBS->HandleProtocol(ArpChild, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp));
    EFI_IPv4_ADDRESS Station;
    std::memcpy(Station.Addr, StationIp.Bytes.data(), 4);
    EFI_ARP_CONFIG_DATA Config{};
    Config.SwAddressType = 0x0800;
    Config.SwAddressLength = 4;
    Config.StationAddress = &Station;
    Config.RetryCount = 2;
    Config.RetryTimeOut = 1000000;  // 100 ms
    FUZZ_CHECK(Arp != nullptr && Arp->Configure(Arp, &Config) == EFI_SUCCESS, "ARP configuration");
  }

  void MakeMnp(uint8_t Flags) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(Nic->Handle(), gEfiManagedNetworkServiceBindingProtocolGuid);
    FUZZ_CHECK(Sb != nullptr && Sb->CreateChild(Sb, &MnpChild) == EFI_SUCCESS, "no MNP child");
    gBS->HandleProtocol(MnpChild, &gEfiManagedNetworkProtocolGuid, reinterpret_cast<VOID **>(&Mnp));
    EFI_MANAGED_NETWORK_CONFIG_DATA Config{};
    Config.ProtocolTypeFilter = (Flags & 0x10) != 0 ? 0x0806 : 0;
    Config.EnableUnicastReceive = (Flags & 0x01) != 0;
    Config.EnableMulticastReceive = (Flags & 0x02) != 0;
    Config.EnableBroadcastReceive = (Flags & 0x04) != 0;
    Config.EnablePromiscuousReceive = (Flags & 0x08) != 0 || (Flags & 0x07) == 0;
    Config.ReceivedQueueTimeoutValue = (Flags & 0x20) != 0 ? 20000 : 0;  // 20 ms, or keep
    FUZZ_CHECK(Mnp != nullptr && Mnp->Configure(Mnp, &Config) == EFI_SUCCESS, "MNP configuration");
    FUZZ_CHECK(!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkSignalled, &RxDone, &Rx.Event)),
               "CreateEvent");
    FUZZ_CHECK(Mnp->Receive(Mnp, &Rx) == EFI_SUCCESS, "the first receive was refused");
  }

  void DestroyChild(const EFI_GUID &Guid, EFI_HANDLE Child) {
    EFI_SERVICE_BINDING_PROTOCOL *Sb = Binding(Nic->Handle(), Guid);
    FUZZ_CHECK(Sb != nullptr && Sb->DestroyChild(Sb, Child) == EFI_SUCCESS, "a child could not be destroyed");
  }

  static void CheckReceived(const EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData) {
    FUZZ_CHECK(RxData != nullptr, "a completed receive without data");
    FUZZ_CHECK(RxData->HeaderLength == 14 && RxData->AddressLength == 6, "media header lengths");
    FUZZ_CHECK(RxData->PacketLength == RxData->HeaderLength + RxData->DataLength, "packet length");
    FUZZ_CHECK(RxData->PacketLength >= 14 && RxData->PacketLength <= 1514, "frame size " + std::to_string(RxData->PacketLength));
    const auto *Header = static_cast<const uint8_t *>(RxData->MediaHeader);
    FUZZ_CHECK(Header != nullptr && RxData->PacketData == Header + 14, "payload position");
    FUZZ_CHECK(RxData->DestinationAddress == Header && RxData->SourceAddress == Header + 6, "address positions");
    FUZZ_CHECK(RxData->ProtocolType == ((Header[12] << 8) | Header[13]), "EtherType");
    FUZZ_CHECK(!RxData->BroadcastFlag || std::memcmp(Header, Host::MacAddress::Broadcast().Bytes.data(), 6) == 0,
               "broadcast flag on a frame not sent to broadcast");
    // Every byte of the frame is readable.
    std::vector<uint8_t> Copy(Header, Header + RxData->PacketLength);
    (void)Copy;
  }

  std::unique_ptr<Host::VirtualNic> Nic;
  EFI_HANDLE ArpChild = nullptr;
  EFI_ARP_PROTOCOL *Arp = nullptr;
  EFI_HANDLE MnpChild = nullptr;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Rx{};
  bool RxDone = false;
  std::vector<EFI_EVENT> ResolveEvents;
  std::vector<std::unique_ptr<bool>> Resolved;
  std::vector<std::unique_ptr<EFI_MAC_ADDRESS>> Answers;
};

// Lets Ms milliseconds pass in ticks, handing over received frames after each.
void Pass(Host::Platform &P, Link &L, uint32_t Ms) {
  for (uint32_t Tick = 0; Tick * 10 < Ms; ++Tick) {
    P.AdvanceTime(Host::Platform::TimerTick);
    L.TakeReceived();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  World &W = TheWorld();
  Host::Platform &P = Fuzz::Platform();
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  {
    Link L(*W.Lan, In.U8());
    for (size_t Count = 0; Count < MaxFrames && !In.Empty(); ++Count) {
      const uint8_t Control = In.U8();
      const uint8_t FailIndex = (Control & 0x02) != 0 ? In.U8() : 0;
      const std::vector<uint8_t> Target = (Control & 0x04) != 0 ? In.Bytes(4) : std::vector<uint8_t>();
      Host::Frame Frame = In.Sized(true);
      if (Frame.size() > 1600) Frame.resize(1600);
      if (Target.size() == 4) L.Request(Host::Ipv4Address::From(Target.data()));
      if (Frame.size() >= 14) W.Remote->Send(Frame, (Control & 0x01) != 0);
      if (FailIndex != 0) P.FailAllocation(FailIndex % 8 + 1);
      Pass(P, L, 10 + 4u * (Control >> 3));
      P.ClearAllocationFaults();
    }
    Pass(P, L, 50);
    L.CheckResolvesPeer(P);
  }
  // Frames the drivers sent (replies, requests) stay with the peer only for this input.
  P.AdvanceTime(Host::Platform::TimerTick);
  W.Remote->Clear();
  return 0;
}

// Seeds: the ARP exchanges the service takes part in, and IPv4 and other frames to the NIC.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  const Host::MacAddress Other = Host::MacAddress::Parse("02:00:00:00:00:07");
  const Host::Ipv4Address OtherIp = Host::Ipv4Address::Parse("192.0.2.7");
  auto Input = [](uint8_t Flags, const std::vector<std::pair<uint8_t, Host::Frame>> &Frames) {
    Fuzz::InputBuilder B;
    B.U8(Flags);
    for (const auto &[Control, Frame] : Frames) B.U8(Control).Sized(Frame, true);
    return B.Data();
  };
  Host::Ipv4Packet Ping;
  Ping.Protocol = Host::IpProtocolIcmp;
  Ping.Source = OtherIp;
  Ping.Destination = StationIp;
  Ping.Payload = Host::SerializeIcmp(Host::MakeIcmpEcho(true, 1, 1, {1, 2, 3, 4}));
  Host::Ipv4Packet Big = Ping;
  Big.Payload.assign(3000, 0x5A);

  Seeds.Add("request-for-station", Input(0x0F, {{0x01, Host::BuildArpRequest(Other, OtherIp, StationIp)}}));
  Seeds.Add("request-for-other", Input(0x04, {{0x01, Host::BuildArpRequest(Other, OtherIp, PeerIp)}}));
  Seeds.Add("reply-to-station",
            Input(0x01, {{0x01, Host::BuildArpReply(Other, OtherIp, NicMac, StationIp)}}));
  Seeds.Add("gratuitous", Input(0x14, {{0x09, Host::BuildArpRequest(Other, OtherIp, OtherIp)}}));
  Seeds.Add("ipv4-unicast", Input(0x01, {{0x00, Host::BuildIpv4Frame(NicMac, Other, Ping)}}));
  {
    std::vector<std::pair<uint8_t, Host::Frame>> Fragments;
    for (Host::Frame &F : Host::BuildIpv4Fragments(NicMac, Other, Big, 1480)) Fragments.push_back({0x00, F});
    Seeds.Add("ipv4-fragments", Input(0x21, Fragments));
  }
  Seeds.Add("short-and-multicast",
            Input(0x0E, {{0x00, Host::BuildEthernet(NicMac, Other, 0x88B5, std::vector<uint8_t>{1})},
                         {0x01, Host::BuildEthernet(Host::MulticastMac(Host::Ipv4Address::Parse("224.0.0.1")),
                                                    Other, 0x0800, std::vector<uint8_t>(40, 0))}}));
  // A request answered while allocations fail, then a resolution of another host.
  Fuzz::InputBuilder Faults;
  Faults.U8(0x07).U8(0x03).U8(0x01).Sized(Host::BuildArpRequest(Other, OtherIp, StationIp), true);
  Faults.U8(0x05).Bytes(OtherIp.Bytes).Sized(Host::BuildArpReply(Other, OtherIp, NicMac, StationIp), true);
  Seeds.Add("faults-and-resolution", Faults.Data());
}
