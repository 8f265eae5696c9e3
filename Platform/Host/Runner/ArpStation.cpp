/*
 * Holds one ARP child for the station's lifetime: the constructor creates and configures it,
 * Resolve sends requests through it and the destructor gives it back. When construction fails,
 * Child and Arp are null, so Resolve fails at once and the destructor does nothing.
 */
#include "ArpStation.h"

#include <cstring>

#include "Protocol/ServiceBinding.h"

namespace Runner {
namespace {

constexpr uint16_t EtherTypeIpv4 = 0x0800;
constexpr uint64_t SliceMs = 10;

EFI_SERVICE_BINDING_PROTOCOL *ArpBinding(EFI_BOOT_SERVICES *Bs, EFI_HANDLE Nic) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (EFI_ERROR(Bs->HandleProtocol(Nic, &gEfiArpServiceBindingProtocolGuid,
                                   reinterpret_cast<VOID **>(&Sb)))) {
    return nullptr;
  }
  return Sb;
}

VOID EFIAPI MarkResolved(EFI_EVENT, VOID *Context) { *static_cast<bool *>(Context) = true; }

}  // namespace

ArpStation::ArpStation(FirmwareSession &Owner, EFI_HANDLE Nic, const Host::Ipv4Address &Address)
    : Session(Owner), Controller(Nic), Station(Address) {
  EFI_BOOT_SERVICES *Bs = Session.Bs();
  EFI_SERVICE_BINDING_PROTOCOL *Sb = ArpBinding(Bs, Controller);
  if (Sb == nullptr) {
    State = EFI_UNSUPPORTED;
    return;
  }
  State = Sb->CreateChild(Sb, &Child);
  if (EFI_ERROR(State)) {
    Child = nullptr;
    return;
  }
  Bs->HandleProtocol(Child, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp));
  EFI_IPv4_ADDRESS Ip;
  std::memcpy(Ip.Addr, Station.Bytes.data(), 4);
  // The timeouts and the retry count stay zero, which selects the ARP driver's defaults.
  EFI_ARP_CONFIG_DATA Config{};
  Config.SwAddressType = EtherTypeIpv4;
  Config.SwAddressLength = 4;
  Config.StationAddress = &Ip;
  State = Arp == nullptr ? EFI_DEVICE_ERROR : Arp->Configure(Arp, &Config);
  if (EFI_ERROR(State)) {
    Sb->DestroyChild(Sb, Child);
    Child = nullptr;
    Arp = nullptr;
  }
}

ArpStation::~ArpStation() {
  if (Child == nullptr || Host::Platform::Current() != &Session.Platform()) return;
  if (EFI_SERVICE_BINDING_PROTOCOL *Sb = ArpBinding(Session.Bs(), Controller)) {
    Sb->DestroyChild(Sb, Child);
  }
}

std::optional<Host::MacAddress> ArpStation::Resolve(const Host::Ipv4Address &Target,
                                                    uint64_t LimitMs, std::string *Why) {
  auto Fail = [&](const std::string &Text) -> std::optional<Host::MacAddress> {
    if (Why != nullptr) *Why = Text;
    return std::nullopt;
  };
  if (Arp == nullptr) return Fail("no configured ARP child");
  EFI_BOOT_SERVICES *Bs = Session.Bs();
  bool Signalled = false;
  EFI_EVENT Done = nullptr;
  if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, MarkResolved, &Signalled,
                                &Done))) {
    return Fail("no event for the request");
  }
  EFI_IPv4_ADDRESS Ip;
  std::memcpy(Ip.Addr, Target.Bytes.data(), 4);
  EFI_MAC_ADDRESS Mac{};
  // EFI_SUCCESS means Mac is already filled from the cache; EFI_NOT_READY means the driver fills
  // it later and signals Done.
  EFI_STATUS Status = Arp->Request(Arp, &Ip, Done, &Mac);
  // Waiting is counted in whole slices: a LimitMs of 25 idles three times, 30 ms in all, and 0
  // accepts only a cached answer.
  for (uint64_t Waited = 0; Status == EFI_NOT_READY && !Signalled && Waited < LimitMs;
       Waited += SliceMs) {
    if (FirmwareSession::StopRequested()) break;
    Session.Idle(SliceMs);
  }
  // The pending request refers to Mac and Done, both local here, so it must be withdrawn before
  // the event closes and the function returns.
  if (Status == EFI_NOT_READY && !Signalled) Arp->Cancel(Arp, &Ip, Done);
  Bs->CloseEvent(Done);
  if (Status != EFI_SUCCESS && Status != EFI_NOT_READY) {
    return Fail("Request: " + StatusText(Status));
  }
  if (Status == EFI_NOT_READY && !Signalled) return Fail("no answer in time");
  Host::MacAddress Found = Host::MacAddress::From(Mac.Addr);
  // Done is signalled on failure too. Mac began as zeros, so a zero address means nothing was
  // found.
  if (Found.IsZero()) return Fail("no answer (the driver gave up)");
  return Found;
}

}  // namespace Runner
