/*
 * Carries frames in two halves: Transmit turns a frame into its wire form, records it and queues
 * it, and Deliver later drains the queue, removes the tag and calls the receivers. The timer and
 * the idle hook both end in Deliver, and Delivering keeps those rounds from nesting.
 */
#include "VirtualLan.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace Host {
namespace {

constexpr size_t EthernetHeaderSize = 14;
constexpr size_t EthernetMinimumFrame = 60;
constexpr size_t VlanTagSize = 4;
constexpr uint16_t VlanTpid = 0x8100;

uint16_t Read16(const uint8_t *Bytes) { return uint16_t((Bytes[0] << 8) | Bytes[1]); }

}  // namespace

VirtualLan::VirtualLan(Platform &Owner) : P(&Owner) {
  EFI_BOOT_SERVICES *Bs = P->BootServices();
  if (EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TimerNotify, this,
                                &Timer)) ||
      EFI_ERROR(Bs->SetTimer(Timer, TimerPeriodic, Platform::TimerTick))) {
    std::fprintf(stderr, "VirtualLan: cannot arm the delivery timer\n");
  }
  // Registered even when the timer could not be armed, so idling still delivers frames.
  IdleHook = P->AddIdleHook([this] { Deliver(); });
}

VirtualLan::~VirtualLan() {
  if (!Ports.empty()) std::fprintf(stderr, "VirtualLan: destroyed with ports attached\n");
  // The platform may already be gone when a test tears down in the wrong order.
  if (Platform::Current() == P) {
    P->RemoveIdleHook(IdleHook);
    if (Timer != nullptr) {
      P->BootServices()->SetTimer(Timer, TimerCancel, 0);
      P->BootServices()->CloseEvent(Timer);
    }
  }
}

void EFIAPI VirtualLan::TimerNotify(EFI_EVENT Event, VOID *Context) {
  static_cast<VirtualLan *>(Context)->Deliver();
}

uint64_t VirtualLan::Attach(uint16_t VlanId, Receiver Deliver) {
  uint64_t Id = NextPortId++;
  Ports.emplace(Id, Port{uint16_t(VlanId & 0x0FFF), std::move(Deliver)});
  return Id;
}

void VirtualLan::Detach(uint64_t PortId) {
  Ports.erase(PortId);
  // Frames already sent still go out. Their sender becomes 0, which is no port's id because
  // NextPortId counts up from 1.
  for (WireFrame &Wire : Queue) {
    if (Wire.From == PortId) Wire.From = 0;
  }
}

void VirtualLan::Transmit(uint64_t PortId, const Frame &Untagged, bool Pad) {
  auto It = Ports.find(PortId);
  if (It == Ports.end() || Untagged.size() < EthernetHeaderSize) return;
  Frame Wire;
  uint16_t Vlan = It->second.VlanId;
  if (Vlan != 0) {
    // The tag follows the two 6-byte addresses: VLAN 5 puts 81 00 00 05 at offset 12 and moves the
    // EtherType to 16. Attach cut the id to 12 bits, so the priority bits stay zero.
    Wire.reserve(Untagged.size() + VlanTagSize);
    Wire.insert(Wire.end(), Untagged.begin(), Untagged.begin() + 12);
    Wire.push_back(uint8_t(VlanTpid >> 8));
    Wire.push_back(uint8_t(VlanTpid));
    Wire.push_back(uint8_t(Vlan >> 8));
    Wire.push_back(uint8_t(Vlan));
    Wire.insert(Wire.end(), Untagged.begin() + 12, Untagged.end());
  } else {
    Wire = Untagged;
  }
  if (Pad && Wire.size() < EthernetMinimumFrame) Wire.resize(EthernetMinimumFrame, 0);
  Pcap.Write(P->Now(), Wire);
  Queue.push_back({PortId, std::move(Wire)});
}

void VirtualLan::DeliverOne(const WireFrame &Wire) {
  const Frame &Bytes = Wire.Bytes;
  uint16_t Vlan = 0;
  Frame Untagged;
  // Transmit refuses frames under 14 bytes, so offset 12 is readable. Padding is kept: a tagged
  // frame padded to 60 bytes arrives as 56.
  if (Read16(&Bytes[12]) == VlanTpid && Bytes.size() >= EthernetHeaderSize + VlanTagSize) {
    Vlan = Read16(&Bytes[14]) & 0x0FFF;
    Untagged.assign(Bytes.begin(), Bytes.begin() + 12);
    Untagged.insert(Untagged.end(), Bytes.begin() + 16, Bytes.end());
  } else {
    Untagged = Bytes;
  }
  // A receiver may attach or detach ports; walk a snapshot of the ids.
  std::vector<uint64_t> Ids;
  for (const auto &[Id, Port] : Ports) {
    if (Id != Wire.From && Port.VlanId == Vlan) Ids.push_back(Id);
  }
  for (uint64_t Id : Ids) {
    auto It = Ports.find(Id);
    if (It == Ports.end()) continue;
    // Calls a copy, since the receiver may detach its own port and so destroy the stored function
    // while it runs.
    Receiver Deliver = It->second.Deliver;
    Deliver(Untagged);
  }
}

size_t VirtualLan::Deliver() {
  // A receiver that lets the firmware idle can lead back here. The nested call returns 0, and
  // frames queued meanwhile stay in Queue.
  if (Delivering) return 0;
  Delivering = true;
  std::deque<WireFrame> Round;
  Round.swap(Queue);
  for (const WireFrame &Wire : Round) DeliverOne(Wire);
  Carried += Round.size();
  Delivering = false;
  return Round.size();
}

bool VirtualLan::StartCapture(const std::string &Path) { return Pcap.Open(Path); }

void VirtualLan::StopCapture() { Pcap.Close(); }

}  // namespace Host
