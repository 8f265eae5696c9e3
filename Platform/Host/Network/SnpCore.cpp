/*
 * Presents a simulated Ethernet card to UEFI drivers as an EFI_SIMPLE_NETWORK_PROTOCOL on its own
 * handle. Static entry points recover the SnpCore from the protocol pointer, check the state and
 * work on the shared SnpMode, Stats and queues. Received frames enter through Deliver, wait in
 * RxQueue and leave through SnpReceive; sent frames go straight to the backend's Send while their
 * buffers wait in Recycled for SnpGetStatus. A driver must call Start, then Initialize, then
 * enable receive filters before frames reach it. Teardown runs in the reverse order, Shutdown
 * before Stop.
 */
#include "SnpCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "Protocol/DevicePath.h"

namespace Host {
namespace {

constexpr uint32_t EthernetHeaderSize = 14;
constexpr uint32_t EthernetAddressSize = 6;
constexpr uint8_t IfTypeEthernet = 1;  // RFC 1700 hardware type
// Serves as the mode's ReceiveFilterMask; SnpReceiveFilters refuses bits outside it.
constexpr UINT32 AllFilters =
    EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
    EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
    EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;

// Shared by all cards in the process, so two with the same MAC still get different device paths.
uint32_t NextNicSerial = 1;

void AppendNode(std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType, const void *Body,
                size_t BodySize) {
  // The length includes the 4-byte node header and is stored low byte first. A 20-byte vendor body
  // gives 24, written as 18 00.
  size_t Length = 4 + BodySize;
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(uint8_t(Length));
  Path.push_back(uint8_t(Length >> 8));
  const auto *Bytes = static_cast<const uint8_t *>(Body);
  Path.insert(Path.end(), Bytes, Bytes + BodySize);
}

std::vector<uint8_t> BuildDevicePath(const NicOptions &Options, uint32_t Serial) {
  std::vector<uint8_t> Path;
  // The vendor node's body is the GUID followed by the serial number.
  uint8_t Vendor[sizeof(EFI_GUID) + sizeof(uint32_t)];
  std::memcpy(Vendor, &HostNicVendorGuid, sizeof(EFI_GUID));
  std::memcpy(Vendor + sizeof(EFI_GUID), &Serial, sizeof(Serial));
  AppendNode(Path, HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Vendor, sizeof(Vendor));
  // The address field is wider than the 6 bytes used, so the rest must be zero. The interface type
  // follows the full field, not the 6 bytes.
  uint8_t Mac[sizeof(EFI_MAC_ADDRESS) + 1] = {};
  std::memcpy(Mac, Options.Mac.Bytes.data(), EthernetAddressSize);
  Mac[sizeof(EFI_MAC_ADDRESS)] = IfTypeEthernet;
  AppendNode(Path, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac, sizeof(Mac));
  // VLAN 0 means untagged and adds no node. ID 0x123 is stored low byte first as 23 01.
  if (Options.VlanId != 0) {
    uint8_t Vlan[2] = {uint8_t(Options.VlanId), uint8_t(Options.VlanId >> 8)};
    AppendNode(Path, MESSAGING_DEVICE_PATH, MSG_VLAN_DP, Vlan, sizeof(Vlan));
  }
  // The end node is a bare 4-byte header, and walkers of the path stop at it.
  AppendNode(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  return Path;
}

bool SameMac(const uint8_t *A, const uint8_t *B) {
  // Compares only the 6 Ethernet bytes and ignores the unused tail of EFI_MAC_ADDRESS.
  return std::memcmp(A, B, EthernetAddressSize) == 0;
}

// RFC 1112 / RFC 2464 mappings of a multicast IP address.
EFI_STATUS MapMulticast(bool Ipv6, const EFI_IP_ADDRESS *Ip, EFI_MAC_ADDRESS *Mac) {
  // EFI_IP_ADDRESS is a union, so the IPv4 bytes are read through the same pointer as A[0] to
  // A[3].
  const uint8_t *A = Ip->v6.Addr;
  // Clears the whole output before the address is checked, so it is zeroed even when the call
  // fails.
  std::memset(Mac, 0, sizeof(*Mac));
  if (!Ipv6) {
    if ((A[0] & 0xF0) != 0xE0) return EFI_INVALID_PARAMETER;
    const uint8_t Bytes[6] = {0x01, 0x00, 0x5E, uint8_t(A[1] & 0x7F), A[2], A[3]};
    std::memcpy(Mac->Addr, Bytes, sizeof(Bytes));
    return EFI_SUCCESS;
  }
  if (A[0] != 0xFF) return EFI_INVALID_PARAMETER;
  // Only the last four address bytes are kept: ff02::1 maps to 33-33-00-00-00-01.
  const uint8_t Bytes[6] = {0x33, 0x33, A[12], A[13], A[14], A[15]};
  std::memcpy(Mac->Addr, Bytes, sizeof(Bytes));
  return EFI_SUCCESS;
}

}  // namespace

SnpCore::SnpCore(Platform &Owner, const NicOptions &Opts, Backend Backing)
    : P(&Owner), Options(Opts), Io(std::move(Backing)) {
  EFI_SIMPLE_NETWORK_PROTOCOL &Snp = Instance.Protocol;
  // From reads this back-pointer, so it must be set before the protocol is published.
  Instance.Core = this;
  Snp.Revision = EFI_SIMPLE_NETWORK_PROTOCOL_REVISION;
  Snp.Start = SnpStart;
  Snp.Stop = SnpStop;
  Snp.Initialize = SnpInitialize;
  Snp.Reset = SnpReset;
  Snp.Shutdown = SnpShutdown;
  Snp.ReceiveFilters = SnpReceiveFilters;
  Snp.StationAddress = SnpStationAddress;
  Snp.Statistics = SnpStatistics;
  Snp.MCastIpToMac = SnpMCastIpToMac;
  Snp.NvData = SnpNvData;
  Snp.GetStatus = SnpGetStatus;
  Snp.Transmit = SnpTransmit;
  Snp.Receive = SnpReceive;
  Snp.Mode = &SnpMode;

  SnpMode.State = EfiSimpleNetworkStopped;
  SnpMode.HwAddressSize = EthernetAddressSize;
  SnpMode.MediaHeaderSize = EthernetHeaderSize;
  // The limit excludes the 14-byte header, so an MTU of 1500 allows frames of 1514 bytes.
  SnpMode.MaxPacketSize = Options.Mtu;
  SnpMode.ReceiveFilterMask = AllFilters;
  SnpMode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  std::memcpy(SnpMode.CurrentAddress.Addr, Options.Mac.Bytes.data(), EthernetAddressSize);
  std::memcpy(SnpMode.PermanentAddress.Addr, Options.Mac.Bytes.data(), EthernetAddressSize);
  std::memset(SnpMode.BroadcastAddress.Addr, 0xFF, EthernetAddressSize);
  SnpMode.IfType = IfTypeEthernet;
  SnpMode.MacAddressChangeable = TRUE;
  SnpMode.MultipleTxSupported = TRUE;
  SnpMode.MediaPresentSupported = TRUE;
  SnpMode.MediaPresent = Options.MediaPresent ? TRUE : FALSE;

  EFI_BOOT_SERVICES *Bs = P->BootServices();
  // With EVT_NOTIFY_WAIT the callback runs when someone checks or waits on the event, which is how
  // waiting drives the backend's polling. The event is created before the protocol is installed,
  // so drivers find it in place.
  InstallStatus = Bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForPacketNotify, this,
                                  &Snp.WaitForPacket);
  if (EFI_ERROR(InstallStatus)) return;
  // The firmware keeps the pointer passed below, so Path must not be changed or reallocated while
  // the handle exists.
  Path = BuildDevicePath(Options, NextNicSerial++);
  InstallStatus = Bs->InstallMultipleProtocolInterfaces(
      &NicHandle, &gEfiSimpleNetworkProtocolGuid, static_cast<VOID *>(&Snp),
      &gEfiDevicePathProtocolGuid, static_cast<VOID *>(Path.data()), static_cast<VOID *>(nullptr));
  // A null handle tells the destructor there is nothing to uninstall.
  if (EFI_ERROR(InstallStatus)) NicHandle = nullptr;
}

SnpCore::~SnpCore() {
  // Boot services are called only while this card's platform is still the current one; otherwise
  // the handle and event are left alone.
  if (Platform::Current() != P) return;
  EFI_BOOT_SERVICES *Bs = P->BootServices();
  if (NicHandle != nullptr) {
    // Drivers must let go first, because uninstalling fails while a driver still holds the
    // protocol open.
    Bs->DisconnectController(NicHandle, nullptr, nullptr);
    EFI_STATUS Status = Bs->UninstallMultipleProtocolInterfaces(
        NicHandle, &gEfiSimpleNetworkProtocolGuid, static_cast<VOID *>(&Instance.Protocol),
        &gEfiDevicePathProtocolGuid, static_cast<VOID *>(Path.data()),
        static_cast<VOID *>(nullptr));
    if (EFI_ERROR(Status)) {
      // A destructor has no status to return, so the failure is reported on stderr.
      std::fprintf(stderr, "SnpCore: the NIC handle could not be removed (%#llx)\n",
                   static_cast<unsigned long long>(Status));
    }
  }
  // Closed last, since drivers could use the event until they were disconnected.
  if (Instance.Protocol.WaitForPacket != nullptr) Bs->CloseEvent(Instance.Protocol.WaitForPacket);
}

const EFI_DEVICE_PATH_PROTOCOL *SnpCore::DevicePath() const {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
}

// Changes only the flag that Deliver and SnpTransmit test. Frames already queued can still be
// received.
void SnpCore::SetMediaPresent(bool Present) { SnpMode.MediaPresent = Present ? TRUE : FALSE; }

EFI_STATUS SnpCore::Connect(bool Recursive) {
  // The null arguments leave the choice of driver to the firmware. Recursive also connects the
  // child handles that the drivers create.
  return P->BootServices()->ConnectController(NicHandle, nullptr, nullptr,
                                              Recursive ? TRUE : FALSE);
}

EFI_STATUS SnpCore::Disconnect() {
  return P->BootServices()->DisconnectController(NicHandle, nullptr, nullptr);
}

SnpCore *SnpCore::From(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  // The cast works only while Protocol sits at the very start of SnpInstance, so that both share
  // one address.
  return This == nullptr ? nullptr : reinterpret_cast<SnpInstance *>(This)->Core;
}

EFI_STATUS SnpCore::CheckInitialized() const {
  // Tells a card that was never started from one that was started but not initialized; drivers see
  // a different error for each.
  switch (SnpMode.State) {
    case EfiSimpleNetworkStopped: return EFI_NOT_STARTED;
    case EfiSimpleNetworkStarted: return EFI_DEVICE_ERROR;
    default: return EFI_SUCCESS;
  }
}

bool SnpCore::Accepts(const Frame &Bytes) const {
  const UINT32 Filter = SnpMode.ReceiveFilterSetting;
  // The destination address is the first 6 bytes of the frame. Deliver has already made sure they
  // exist.
  const uint8_t *Destination = Bytes.data();
  if (Filter & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS) return true;
  // Broadcast must be tested before multicast: FF also has the group bit set, and would otherwise
  // be judged by the multicast filters.
  if (SameMac(Destination, SnpMode.BroadcastAddress.Addr)) {
    return (Filter & EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST) != 0;
  }
  // The lowest bit of the first byte marks a group address.
  if (Destination[0] & 0x01) {
    if (Filter & EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST) return true;
    if (!(Filter & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST)) return false;
    for (UINT32 I = 0; I < SnpMode.MCastFilterCount; ++I) {
      if (SameMac(Destination, SnpMode.MCastFilter[I].Addr)) return true;
    }
    return false;
  }
  return (Filter & EFI_SIMPLE_NETWORK_RECEIVE_UNICAST) != 0 &&
         SameMac(Destination, SnpMode.CurrentAddress.Addr);
}

void SnpCore::PollIfIdle() {
  // The backend is polled only when nothing is waiting. Polling stops a nested poll if the
  // backend's work leads back into this card.
  if (!RxQueue.empty() || !Io.Poll || Polling) return;
  Polling = true;
  Io.Poll();
  Polling = false;
}

void SnpCore::Deliver(const Frame &Bytes) {
  // Too short to hold a header, so it is dropped without being counted. The address reads further
  // down depend on this check.
  if (Bytes.size() < EthernetHeaderSize) return;
  // The tests run in a fixed order and return at the first failure, so a dropped frame adds to
  // just one DropCount field.
  if (SnpMode.State != EfiSimpleNetworkInitialized) {
    ++DropCount.NotInitialized;
    return;
  }
  if (!SnpMode.MediaPresent) {
    ++DropCount.NoMedia;
    return;
  }
  // Counted before the size, filter and queue tests, so the total includes frames that those tests
  // drop, but not ones lost to state or missing media.
  ++Stats.RxTotalFrames;
  Stats.RxTotalBytes += Bytes.size();
  // Subtracting the header is sound because the size was checked above. With an MTU of 1500, 1514
  // bytes pass and 1515 do not.
  if (Bytes.size() - EthernetHeaderSize > SnpMode.MaxPacketSize) {
    ++Stats.RxOversizeFrames;
    ++DropCount.Oversize;
    return;
  }
  if (!Accepts(Bytes)) {
    ++DropCount.Filtered;
    return;
  }
  // When the queue is full the new frame is lost and the older ones stay.
  if (RxQueue.size() >= Options.ReceiveQueueLimit) {
    ++Stats.RxDroppedFrames;
    ++DropCount.QueueFull;
    return;
  }
  ++Stats.RxGoodFrames;
  if (SameMac(Bytes.data(), SnpMode.BroadcastAddress.Addr)) {
    ++Stats.RxBroadcastFrames;
  } else if (Bytes[0] & 0x01) {
    ++Stats.RxMulticastFrames;
  } else {
    ++Stats.RxUnicastFrames;
  }
  // Stores a copy, so the caller's frame may go away after the call.
  RxQueue.push_back(Bytes);
  P->BootServices()->SignalEvent(Instance.Protocol.WaitForPacket);
}

VOID EFIAPI SnpCore::WaitForPacketNotify(EFI_EVENT Event, VOID *Context) {
  auto *Nic = static_cast<SnpCore *>(Context);
  Nic->PollIfIdle();
  // Checking an event clears its signal, so it is signalled again for as long as frames remain
  // queued.
  if (!Nic->RxQueue.empty()) Nic->P->BootServices()->SignalEvent(Event);
}

EFI_STATUS EFIAPI SnpCore::SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (Nic->SnpMode.State != EfiSimpleNetworkStopped) return EFI_ALREADY_STARTED;
  Nic->SnpMode.State = EfiSimpleNetworkStarted;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (Nic->SnpMode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // An initialized card has to go through SnpShutdown first.
  if (Nic->SnpMode.State == EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  Nic->SnpMode.State = EfiSimpleNetworkStopped;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRx,
                                            UINTN ExtraTx) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (Nic->SnpMode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  // A repeated call succeeds without touching the filters or the queue.
  if (Nic->SnpMode.State == EfiSimpleNetworkInitialized) return EFI_SUCCESS;
  Nic->SnpMode.State = EfiSimpleNetworkInitialized;
  // With no filter bits set, Accepts refuses every frame until the driver calls SnpReceiveFilters.
  Nic->SnpMode.ReceiveFilterSetting = 0;
  Nic->SnpMode.MCastFilterCount = 0;
  Nic->RxQueue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Extended) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  // Drops waiting frames only. The filters, the station address and the buffers in Recycled are
  // kept, and Extended makes no difference.
  Nic->RxQueue.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  // Goes back to Started, not Stopped, so the driver may initialize again without another Start.
  Nic->SnpMode.State = EfiSimpleNetworkStarted;
  Nic->SnpMode.ReceiveFilterSetting = 0;
  Nic->SnpMode.MCastFilterCount = 0;
  Nic->RxQueue.clear();
  // Buffers still lent to the interface belong to the caller again.
  Nic->Recycled.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable,
                                                UINT32 Disable, BOOLEAN ResetMCastFilter,
                                                UINTN MCastFilterCnt,
                                                const EFI_MAC_ADDRESS *MCastFilter) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_NETWORK_MODE &Mode = Nic->SnpMode;
  // All arguments are checked before anything is changed, so a refused call leaves the old filters
  // in force.
  if ((Enable & ~Mode.ReceiveFilterMask) || (Disable & ~Mode.ReceiveFilterMask)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ResetMCastFilter) {
    if (MCastFilterCnt > Mode.MaxMCastFilterCount) return EFI_INVALID_PARAMETER;
    if (MCastFilterCnt != 0 && MCastFilter == nullptr) return EFI_INVALID_PARAMETER;
    for (UINTN I = 0; I < MCastFilterCnt; ++I) {
      // Entries must be group addresses, because Accepts consults the list only for those.
      if (!(MCastFilter[I].Addr[0] & 0x01)) return EFI_INVALID_PARAMETER;
    }
  }
  // Disable is applied last and wins when a bit is in both masks. Bits named in neither keep their
  // value.
  Mode.ReceiveFilterSetting = (Mode.ReceiveFilterSetting | Enable) & ~Disable;
  if (ResetMCastFilter) {
    Mode.MCastFilterCount = 0;
    std::memset(Mode.MCastFilter, 0, sizeof(Mode.MCastFilter));
  } else if (MCastFilterCnt != 0) {
    Mode.MCastFilterCount = UINT32(MCastFilterCnt);
    std::memset(Mode.MCastFilter, 0, sizeof(Mode.MCastFilter));
    std::memcpy(Mode.MCastFilter, MCastFilter, MCastFilterCnt * sizeof(EFI_MAC_ADDRESS));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                                const EFI_MAC_ADDRESS *New) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_NETWORK_MODE &Mode = Nic->SnpMode;
  // A reset ignores New and goes back to the address the card was created with.
  if (Reset) {
    Mode.CurrentAddress = Mode.PermanentAddress;
    return EFI_SUCCESS;
  }
  // A station address must be unicast, so one with the group bit set is refused.
  if (New == nullptr || (New->Addr[0] & 0x01)) return EFI_INVALID_PARAMETER;
  std::memset(&Mode.CurrentAddress, 0, sizeof(Mode.CurrentAddress));
  std::memcpy(Mode.CurrentAddress.Addr, New->Addr, EthernetAddressSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset,
                                            UINTN *StatisticsSize,
                                            EFI_NETWORK_STATISTICS *StatisticsTable) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  EFI_STATUS Status = EFI_SUCCESS;
  if (StatisticsSize != nullptr) {
    // A caller may pass size 0 to learn the size needed. It is written back below along with
    // EFI_BUFFER_TOO_SMALL, and the table is not touched.
    if (*StatisticsSize < sizeof(EFI_NETWORK_STATISTICS)) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else if (StatisticsTable == nullptr) {
      return EFI_INVALID_PARAMETER;
    } else {
      *StatisticsTable = Nic->Stats;
    }
    *StatisticsSize = sizeof(EFI_NETWORK_STATISTICS);
  } else if (!Reset) {
    // With no size pointer, the only meaningful request is a reset.
    return EFI_INVALID_PARAMETER;
  }
  // Runs after the copy, so the caller gets the counts from before the reset. If the buffer was
  // too small, nothing is cleared and no counts are lost.
  if (Reset && !EFI_ERROR(Status)) Nic->Stats = EFI_NETWORK_STATISTICS{};
  return Status;
}

EFI_STATUS EFIAPI SnpCore::SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6,
                                              const EFI_IP_ADDRESS *IP, EFI_MAC_ADDRESS *MAC) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr || IP == nullptr || MAC == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  return MapMulticast(IPv6 != FALSE, IP, MAC);
}

EFI_STATUS EFIAPI SnpCore::SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN ReadWrite,
                                        UINTN Offset, UINTN BufferSize, VOID *Buffer) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  // The card has no non-volatile storage, so reads and writes are both refused once the state
  // check passes.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SnpCore::SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This,
                                           UINT32 *InterruptStatus, VOID **TxBuf) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr || (InterruptStatus == nullptr && TxBuf == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  // Lets the backend bring in frames first, so the status below already reflects them.
  Nic->PollIfIdle();
  // The bits are worked out from the two queues, not latched, so reading does not clear them. The
  // transmit bit is taken before a buffer is removed below.
  if (InterruptStatus != nullptr) {
    *InterruptStatus = (Nic->RxQueue.empty() ? 0 : EFI_SIMPLE_NETWORK_RECEIVE_INTERRUPT) |
                       (Nic->Recycled.empty() ? 0 : EFI_SIMPLE_NETWORK_TRANSMIT_INTERRUPT);
  }
  if (TxBuf != nullptr) {
    *TxBuf = nullptr;
    // Hands back one buffer per call, oldest first. A null result means none is waiting, so
    // drivers call until they see it.
    if (!Nic->Recycled.empty()) {
      *TxBuf = Nic->Recycled.front();
      Nic->Recycled.pop_front();
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize,
                                          UINTN BufferSize, VOID *Buffer,
                                          const EFI_MAC_ADDRESS *SrcAddr,
                                          const EFI_MAC_ADDRESS *DestAddr,
                                          const UINT16 *Protocol) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_NETWORK_MODE &Mode = Nic->SnpMode;
  // BufferSize includes the 14 header bytes, even when the card is to fill them in.
  if (BufferSize < Mode.MediaHeaderSize) return EFI_BUFFER_TOO_SMALL;
  if (BufferSize - Mode.MediaHeaderSize > Mode.MaxPacketSize) return EFI_INVALID_PARAMETER;
  auto *Bytes = static_cast<uint8_t *>(Buffer);
  // A HeaderSize of 0 means the caller has already written the Ethernet header. Otherwise it must
  // be exactly 14, and the header is built in the caller's buffer.
  if (HeaderSize != 0) {
    if (HeaderSize != Mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Without a source address, the current station address is used.
    const EFI_MAC_ADDRESS *Source = SrcAddr != nullptr ? SrcAddr : &Mode.CurrentAddress;
    std::memcpy(Bytes, DestAddr->Addr, EthernetAddressSize);
    std::memcpy(Bytes + EthernetAddressSize, Source->Addr, EthernetAddressSize);
    // Protocol is in host order and goes out high byte first: 0x0800 becomes 08 00.
    Bytes[12] = uint8_t(*Protocol >> 8);
    Bytes[13] = uint8_t(*Protocol);
  }
  // Sent buffers count against the limit until SnpGetStatus returns them, so a driver that never
  // collects them ends up unable to send.
  if (Nic->Recycled.size() >= Nic->Options.TransmitQueueLimit) return EFI_NOT_READY;
  ++Nic->Stats.TxTotalFrames;
  Nic->Stats.TxTotalBytes += BufferSize;
  if (Mode.MediaPresent) {
    ++Nic->Stats.TxGoodFrames;
    if (SameMac(Bytes, Mode.BroadcastAddress.Addr)) {
      ++Nic->Stats.TxBroadcastFrames;
    } else if (Bytes[0] & 0x01) {
      ++Nic->Stats.TxMulticastFrames;
    } else {
      ++Nic->Stats.TxUnicastFrames;
    }
    // The backend gets its own copy, so the caller's buffer is free for reuse once it has been
    // returned through SnpGetStatus.
    if (Nic->Io.Send) Nic->Io.Send(Frame(Bytes, Bytes + BufferSize));
  } else {
    // Without media the frame is lost but the call still succeeds, and the buffer is returned in
    // the usual way.
    ++Nic->Stats.TxDroppedFrames;
    ++Nic->DropCount.TxNoMedia;
  }
  Nic->Recycled.push_back(Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpCore::SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *HeaderSize,
                                         UINTN *BufferSize, VOID *Buffer,
                                         EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr,
                                         UINT16 *Protocol) {
  SnpCore *Nic = From(This);
  if (Nic == nullptr || BufferSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (EFI_STATUS Status = Nic->CheckInitialized(); EFI_ERROR(Status)) return Status;
  Nic->PollIfIdle();
  // Still empty after polling means there is nothing to receive now, which is a normal answer and
  // not a failure.
  if (Nic->RxQueue.empty()) return EFI_NOT_READY;
  const Frame &Bytes = Nic->RxQueue.front();
  // The frame stays queued and the needed size is reported, so the caller can retry with a larger
  // buffer.
  if (*BufferSize < Bytes.size()) {
    *BufferSize = Bytes.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // The copy includes the Ethernet header. HeaderSize tells the caller where the payload begins.
  std::memcpy(Buffer, Bytes.data(), Bytes.size());
  *BufferSize = Bytes.size();
  if (HeaderSize != nullptr) *HeaderSize = Nic->SnpMode.MediaHeaderSize;
  if (DestAddr != nullptr) {
    // Clears the unused tail of the address field, as only 6 bytes are filled in.
    std::memset(DestAddr, 0, sizeof(*DestAddr));
    std::memcpy(DestAddr->Addr, Bytes.data(), EthernetAddressSize);
  }
  if (SrcAddr != nullptr) {
    std::memset(SrcAddr, 0, sizeof(*SrcAddr));
    std::memcpy(SrcAddr->Addr, Bytes.data() + EthernetAddressSize, EthernetAddressSize);
  }
  // Converts back to host order, the reverse of what SnpTransmit does.
  if (Protocol != nullptr) *Protocol = uint16_t((Bytes[12] << 8) | Bytes[13]);
  // Must come last, because Bytes refers to the front element and is invalid once that element is
  // removed.
  Nic->RxQueue.pop_front();
  return EFI_SUCCESS;
}

}  // namespace Host
