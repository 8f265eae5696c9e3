/*
 * Builds the packets, tokens and configurations of the IPv4 instance tests and keeps the
 * bookkeeping that lets each test end without leftovers. The free functions turn test values into
 * EFI records and turn received records or captured fragments back into plain bytes or packets.
 * The fixture records what it creates: NewInstance notes child handles, NewCounter notes events,
 * and the held datagrams wait in their own list. TearDown works through these lists in a fixed
 * order, so a test that ends a resource early must do so through DestroyInstance or Recycle, which
 * also take it off its list.
 */
#include "InstanceFixture.h"

#include <algorithm>
#include <cstring>

namespace TrelisTest {

namespace {

VOID EFIAPI CountSignal(EFI_EVENT Event, VOID *Context) {
  static_cast<SignalCounter *>(Context)->Count++;
}

EFI_IPv4_ADDRESS ToEfi(const Host::Ipv4Address &Address) {
  EFI_IPv4_ADDRESS Out;
  std::memcpy(Out.Addr, Address.Bytes.data(), 4);
  return Out;
}

}  // namespace

// Values wrap modulo 256: Pattern(40, 1) holds 1 to 40, while a payload longer than 256 bytes
// repeats itself, so a shift by exactly 256 bytes would not show.
std::vector<uint8_t> Pattern(size_t Length, uint8_t Seed) {
  std::vector<uint8_t> Bytes(Length);
  for (size_t Index = 0; Index < Length; ++Index) Bytes[Index] = uint8_t(Seed + Index);
  return Bytes;
}

EFI_IP4_OVERRIDE_DATA MakeOverride(UINT32 Source, UINT32 Gateway, uint8_t Protocol,
                                   bool DoNotFragment) {
  EFI_IP4_OVERRIDE_DATA Override{};
  Override.SourceAddress = Ip4AddressFromHost(Source);
  Override.GatewayAddress = Ip4AddressFromHost(Gateway);
  Override.Protocol = Protocol;
  Override.TypeOfService = 0;
  Override.TimeToLive = 64;
  Override.DoNotFragment = DoNotFragment ? TRUE : FALSE;
  return Override;
}

EFI_IP4_COMPLETION_TOKEN *Transmission::Build(EFI_EVENT Event) {
  size_t Count = Fragments.size();
  // The EFI record already contains one fragment table entry, so only Count - 1 more are added.
  // Three fragments add room for two, and zero or one fragment adds none.
  size_t Bytes = sizeof(EFI_IP4_TRANSMIT_DATA) +
                 (Count > 1 ? Count - 1 : 0) * sizeof(EFI_IP4_FRAGMENT_DATA);
  // The size is rounded up to whole 64-bit words, which gives the record its alignment. A second
  // Build may move the storage, so pointers from an earlier call must not be used after it.
  Storage.assign((Bytes + 7) / 8, 0);
  EFI_IP4_TRANSMIT_DATA *TxData = Data();
  std::memcpy(TxData->DestinationAddress.Addr, Destination.Bytes.data(), 4);
  // The record points into this object's own members instead of copying them. After Build, neither
  // copy the object for use nor resize Fragments or Options while the token is pending.
  TxData->OverrideData = Override ? &*Override : nullptr;
  TxData->OptionsLength = UINT32(Options.size());
  TxData->OptionsBuffer = Options.empty() ? nullptr : Options.data();
  UINT32 Total = 0;
  for (size_t Index = 0; Index < Count; ++Index) {
    TxData->FragmentTable[Index].FragmentLength = UINT32(Fragments[Index].size());
    TxData->FragmentTable[Index].FragmentBuffer =
        Fragments[Index].empty() ? nullptr : Fragments[Index].data();
    Total += UINT32(Fragments[Index].size());
  }
  TxData->FragmentCount = UINT32(Count);
  // TotalOverride changes only the declared total; the fragment lengths stay true, which lets a
  // test submit a record whose sums disagree.
  TxData->TotalDataLength = TotalOverride ? *TotalOverride : Total;
  Token = {};
  Token.Event = Event;
  Token.Packet.TxData = TxData;
  return &Token;
}

std::optional<Host::Ipv4Packet> ReassembleAtPeer(std::vector<Host::Ipv4Packet> Fragments) {
  if (Fragments.empty()) return std::nullopt;
  // Fragments may arrive in any order. The vector was passed by value, so sorting leaves the
  // caller's order alone.
  std::sort(Fragments.begin(), Fragments.end(),
            [](const auto &A, const auto &B) { return A.FragmentOffset < B.FragmentOffset; });
  Host::Ipv4Packet Whole = Fragments.front();
  Whole.Payload.clear();
  for (size_t Index = 0; Index < Fragments.size(); ++Index) {
    const Host::Ipv4Packet &Piece = Fragments[Index];
    bool Last = Index + 1 == Fragments.size();
    // Offsets count units of 8 bytes: after a first piece of 1480 bytes the next must have offset
    // 185. A gap, an overlap or a repeated non-empty piece breaks that equality. Comparing
    // MoreFragments with Last rejects both a final piece that announces more and an earlier one
    // that does not.
    if (Piece.Identification != Whole.Identification || !Piece.ChecksumValid ||
        size_t(Piece.FragmentOffset) * 8 != Whole.Payload.size() || Piece.MoreFragments == Last) {
      return std::nullopt;
    }
    Whole.Payload.insert(Whole.Payload.end(), Piece.Payload.begin(), Piece.Payload.end());
  }
  Whole.MoreFragments = false;
  Whole.FragmentOffset = 0;
  return Whole;
}

std::vector<uint8_t> ReceivedBytes(const EFI_IP4_RECEIVE_DATA *RxData) {
  std::vector<uint8_t> Bytes;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; ++Index) {
    const EFI_IP4_FRAGMENT_DATA &Fragment = RxData->FragmentTable[Index];
    auto *Start = static_cast<const uint8_t *>(Fragment.FragmentBuffer);
    Bytes.insert(Bytes.end(), Start, Start + Fragment.FragmentLength);
  }
  return Bytes;
}

void InstanceTest::SetUp() {
  TrelisFixture::SetUp();
  // A failed ASSERT in the base SetUp only returns from that function, so this check keeps Remote
  // from being used after a failed start.
  if (HasFatalFailure()) return;
  Remote->AnswerArp(PeerIp);
}

void InstanceTest::TearDown() {
  // Datagrams go back first, then the children are destroyed, and the events are closed last,
  // because destroying a child aborts its pending tokens and that signals their events.
  for (EFI_IP4_RECEIVE_DATA *RxData : Held) gBS->SignalEvent(RxData->RecycleSignal);
  Held.clear();
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4ServiceBinding();
  for (EFI_HANDLE Child : Children) {
    if (Sb != nullptr) EXPECT_EQ(Sb->DestroyChild(Sb, Child), EFI_SUCCESS);
  }
  Children.clear();
  for (SignalCounter &Counter : Counters) gBS->CloseEvent(Counter.Event);
  Counters.clear();
  TrelisFixture::TearDown();
}

EFI_IP4_PROTOCOL *InstanceTest::NewInstance(EFI_HANDLE *Handle) {
  EFI_HANDLE Child = CreateChild();
  if (Child == nullptr) return nullptr;
  // Noted before the protocol lookup, so TearDown destroys the child even when the lookup fails
  // and the caller gets null.
  Children.push_back(Child);
  if (Handle != nullptr) *Handle = Child;
  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid,
                                    reinterpret_cast<VOID **>(&Ip4)))) {
    return nullptr;
  }
  return Ip4;
}

EFI_STATUS InstanceTest::DestroyInstance(EFI_IP4_PROTOCOL *Ip4) {
  // The handle is read out before DestroyChild, which frees the instance it is stored in.
  EFI_HANDLE Child = InstanceOf(Ip4)->Handle;
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4ServiceBinding();
  EFI_STATUS Status = Sb->DestroyChild(Sb, Child);
  // A child that could not be destroyed stays listed, and TearDown tries again.
  if (!EFI_ERROR(Status)) {
    Children.erase(std::remove(Children.begin(), Children.end(), Child), Children.end());
  }
  return Status;
}

EFI_IP4_CONFIG_DATA InstanceTest::StationConfig(Host::Ipv4Address Address, UINT32 Mask,
                                                uint8_t Protocol) {
  EFI_IP4_CONFIG_DATA Config{};
  Config.DefaultProtocol = Protocol;
  Config.UseDefaultAddress = FALSE;
  Config.StationAddress = ToEfi(Address);
  Config.SubnetMask = Ip4AddressFromHost(Mask);
  Config.TimeToLive = 64;
  Config.ReceiveTimeout = 0;
  Config.TransmitTimeout = 0;
  return Config;
}

EFI_IP4_CONFIG_DATA InstanceTest::DefaultAddressConfig(uint8_t Protocol) {
  EFI_IP4_CONFIG_DATA Config = StationConfig(Host::Ipv4Address{}, 0, Protocol);
  Config.UseDefaultAddress = TRUE;
  return Config;
}

EFI_IP4_PROTOCOL *InstanceTest::ConfiguredInstance(const EFI_IP4_CONFIG_DATA &Config) {
  EFI_IP4_PROTOCOL *Ip4 = NewInstance();
  if (Ip4 == nullptr) return nullptr;
  EFI_STATUS Status = Ip4->Configure(Ip4, &Config);
  EXPECT_EQ(Status, EFI_SUCCESS);
  return EFI_ERROR(Status) ? nullptr : Ip4;
}

void InstanceTest::InstallDefaultAddress(Host::Ipv4Address Address, UINT32 Mask) {
  Ip4Service *Ip4 = Service();
  ASSERT_NE(Ip4, nullptr);
  TplGuard Guard(TPL_CALLBACK);
  ASSERT_EQ(Config2SetDefaultAddress(Ip4, Address.Value(), Mask), EFI_SUCCESS);
}

SignalCounter *InstanceTest::NewCounter() {
  // The event keeps the counter's address as its context. A deque does not move its elements when
  // it grows at the end, so earlier counters stay valid; a vector would break them.
  SignalCounter &Counter = Counters.emplace_back();
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Counter,
                             &Counter.Event),
            EFI_SUCCESS);
  return &Counter;
}

void InstanceTest::Ticks(unsigned Count) {
  for (unsigned Tick = 0; Tick < Count; ++Tick) Advance(1000);
}

void InstanceTest::Recycle(EFI_IP4_RECEIVE_DATA *RxData) {
  // Taken off the list before the signal, so TearDown cannot recycle it a second time. A datagram
  // that was never held is accepted too.
  Held.erase(std::remove(Held.begin(), Held.end(), RxData), Held.end());
  gBS->SignalEvent(RxData->RecycleSignal);
}

Host::Ipv4Packet InstanceTest::FromPeer(uint8_t Protocol, std::vector<uint8_t> Payload,
                                        Host::Ipv4Address Destination) {
  Host::Ipv4Packet Packet;
  Packet.Protocol = Protocol;
  Packet.Source = PeerIp;
  Packet.Destination = Destination;
  Packet.Payload = std::move(Payload);
  return Packet;
}

std::vector<Host::Ipv4Packet> InstanceTest::TakeIpv4(const Host::FramePredicate &Match) {
  std::vector<Host::Ipv4Packet> Packets;
  for (const Host::Frame &Frame : Remote->TakeAll(Match)) {
    // Frames that match but do not parse as IPv4 are left out of the result, though they have
    // already been taken off the peer's queue.
    if (auto Packet = Host::ParseIpv4(Frame)) Packets.push_back(*Packet);
  }
  return Packets;
}

}  // namespace TrelisTest
