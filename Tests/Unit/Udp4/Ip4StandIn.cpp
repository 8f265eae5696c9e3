/*
 * Plays the IPv4 layer beneath a driver under test, with no real network needed. CreateChild
 * publishes a protocol whose static functions turn the interface pointer back into its child
 * record and, through Owner, reach the shared lists. Outgoing data goes through Transmit into
 * Sent, while its token waits on Held or Finishing until CompleteHeld or the timer tick signals
 * it. Incoming data goes through Deliver, which builds one record for each accepting child, and
 * Pair, which joins records with posted receive tokens. A record handed out lives until its
 * recycle signal, and a child must be configured before it can send or receive.
 */
#include "Ip4StandIn.h"

#include <algorithm>
#include <cstring>

#include "HostPlatform.h"
#include "Runtime/UefiLib.h"

namespace Udp4Test {
namespace {

Host::Ipv4Address FromEfi(const EFI_IPv4_ADDRESS &Address) {
  return Host::Ipv4Address::From(Address.Addr);
}

// The four bytes are copied in the order they are stored, so no byte swapping takes place in
// either direction.
EFI_IPv4_ADDRESS ToEfi(const Host::Ipv4Address &Address) {
  EFI_IPv4_ADDRESS Out;
  std::memcpy(Out.Addr, Address.Bytes.data(), 4);
  return Out;
}

const Host::Ipv4Address LimitedBroadcast = Host::Ipv4Address::FromValue(0xFFFFFFFF);

}  // namespace

// The owner pointer and the timer are in place before the binding is published. Only the result of
// the install is kept, and Status() reports it.
Ip4StandIn::Ip4StandIn(EFI_HANDLE Controller, const EFI_SIMPLE_NETWORK_MODE *Snp)
    : Nic(Controller) {
  // A copy is taken, so GetModeData keeps reporting these values if the caller's structure changes
  // later. With a null Snp the mode stays zeroed.
  if (Snp != nullptr) SnpMode = *Snp;
  Service.Binding.CreateChild = CreateChild;
  Service.Binding.DestroyChild = DestroyChild;
  Service.Owner = this;
  gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TickNotify, this, &Tick);
  gBS->SetTimer(Tick, TimerPeriodic, Host::Platform::TimerTick);
  InstallStatus = gBS->InstallMultipleProtocolInterfaces(&Nic, &gEfiIp4ServiceBindingProtocolGuid,
                                                         static_cast<VOID *>(&Service.Binding),
                                                         static_cast<VOID *>(nullptr));
}

Ip4StandIn::~Ip4StandIn() {
  // The LAN callback holds a pointer to this object, so it is detached before anything it uses is
  // torn down.
  if (Lan != nullptr) Lan->Detach(LanPort);
  // DestroyChild leaves a child in the list when its protocol cannot be uninstalled. The limit of
  // 64 rounds ends the loop in that case instead of trying the same front child for ever.
  for (size_t Round = 0; !Children.empty() && Round < 64; ++Round) {
    DestroyChild(&Service.Binding, Children.front()->Handle);
  }
  if (InstallStatus == EFI_SUCCESS) {
    gBS->UninstallMultipleProtocolInterfaces(Nic, &gEfiIp4ServiceBindingProtocolGuid,
                                             static_cast<VOID *>(&Service.Binding),
                                             static_cast<VOID *>(nullptr));
  }
  gBS->CloseEvent(Tick);
  for (auto &[Key, Record] : Records) gBS->CloseEvent(Record->Data()->RecycleSignal);
}

// StationOf reads these values on each call, so a change reaches children that are already
// configured without a new Configure.
void Ip4StandIn::SetDefaultAddress(std::optional<Host::Ipv4Address> Address,
                                   Host::Ipv4Address Mask) {
  DefaultAddress = Address;
  DefaultMask = Mask;
}

// The list is emptied before the first signal, because a notify function may transmit again and
// add to Held. Such a new token waits for the next call. Holding itself is not changed here.
void Ip4StandIn::CompleteHeld(EFI_STATUS Status) {
  std::deque<PendingTx> Tokens;
  Tokens.swap(Held);
  for (const PendingTx &Pending : Tokens) Complete(Pending.Token, Status);
}

std::vector<SentDatagram> Ip4StandIn::TakeSent() {
  std::vector<SentDatagram> Out;
  Out.swap(Sent);
  return Out;
}

// Counts by the Configured flag, so a child whose Configure returned EFI_NO_MAPPING is included.
size_t Ip4StandIn::ConfiguredChildren() const {
  return size_t(std::count_if(Children.begin(), Children.end(),
                              [](const std::unique_ptr<Child> &C) { return C->Configured; }));
}

std::optional<Host::Ipv4Address> Ip4StandIn::StationOf(const Child &C) const {
  if (!C.Configured) return std::nullopt;
  if (C.Config.UseDefaultAddress) return DefaultAddress;
  return FromEfi(C.Config.StationAddress);
}

bool Ip4StandIn::Accepts(const Child &C, const Host::Ipv4Address &Destination,
                         uint8_t Protocol) const {
  if (!C.Configured) return false;
  if (!C.Config.AcceptAnyProtocol && Protocol != C.Config.DefaultProtocol) return false;
  if (C.Config.AcceptPromiscuous) return true;
  std::optional<Host::Ipv4Address> Station = StationOf(C);
  if (Destination == LimitedBroadcast) return C.Config.AcceptBroadcast != FALSE;
  if (!Station) return false;
  return *Station != Host::Ipv4Address{} && Destination == *Station;
}

// The status is written before the signal because the notify function may read it at once. Callers
// take the token off their lists first, so the consumer can post it again from that function.
void Ip4StandIn::Complete(EFI_IP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  gBS->SignalEvent(Token->Event);
}

// Each accepting child gets its own record with its own copy of the payload, so recycling one
// leaves the others intact.
size_t Ip4StandIn::Deliver(const Host::Ipv4Address &Source, const Host::Ipv4Address &Destination,
                           uint8_t Protocol, const std::vector<uint8_t> &Payload, EFI_STATUS Status,
                           size_t SplitAt) {
  size_t Taken = 0;
  for (auto &C : Children) {
    // For an ICMP error the protocol, broadcast and promiscuous settings are not consulted. The
    // child must ask for ICMP errors and the destination must be its station.
    bool Icmp = Status == EFI_ICMP_ERROR;
    if (Icmp ? !(C->Configured && C->Config.AcceptIcmpErrors && StationOf(*C) == Destination)
             : !Accepts(*C, Destination, Protocol)) {
      continue;
    }
    auto Record = std::make_unique<RxRecord>();
    Record->Owner = this;
    Record->Payload = Payload;
    Record->Header.Version = 4;
    // Counted in 32-bit words: 5 words are the 20 bytes set in Data->HeaderLength below.
    Record->Header.HeaderLength = 5;
    // The length is stored with its bytes swapped into network order: 13 payload bytes give 33,
    // 0x0021, stored as 0x2100.
    Record->Header.TotalLength =
        uint16_t(((20 + Payload.size()) >> 8) | ((20 + Payload.size()) << 8));
    Record->Header.TimeToLive = 64;
    Record->Header.Protocol = Protocol;
    Record->Header.SourceAddress = ToEfi(Source);
    Record->Header.DestinationAddress = ToEfi(Destination);
    // The receive structure has room for one fragment entry, so space for a second is added behind
    // it. Storage is not resized afterwards, which keeps the pointer from Data() valid.
    Record->Storage.assign(sizeof(EFI_IP4_RECEIVE_DATA) + sizeof(EFI_IP4_FRAGMENT_DATA), 0);
    EFI_IP4_RECEIVE_DATA *Data = Record->Data();
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleNotify, Record.get(),
                     &Data->RecycleSignal);
    Data->HeaderLength = 20;
    Data->Header = &Record->Header;
    Data->DataLength = uint32_t(Payload.size());
    // A split at 0, or at or past the end, gives one fragment. With 13 bytes and SplitAt 5 the
    // fragments are 5 and 8 bytes long.
    size_t First = SplitAt == 0 || SplitAt >= Payload.size() ? Payload.size() : SplitAt;
    Data->FragmentCount = First == Payload.size() ? 1 : 2;
    Data->FragmentTable[0].FragmentLength = uint32_t(First);
    Data->FragmentTable[0].FragmentBuffer = Record->Payload.data();
    if (Data->FragmentCount == 2) {
      Data->FragmentTable[1].FragmentLength = uint32_t(Payload.size() - First);
      Data->FragmentTable[1].FragmentBuffer = Record->Payload.data() + First;
    }
    Record->Status = Status;
    RxRecord *Raw = Record.get();
    // Records takes ownership before Pair runs, because the consumer may recycle the data during
    // completion and FreeRecord looks the record up here. Queued and the token hold plain
    // pointers.
    Records[Raw] = std::move(Record);
    C->Queued.push_back(Raw);
    Pair(*C);
    ++Taken;
  }
  return Taken;
}

// Joins the oldest token with the oldest datagram. Both are popped and the outstanding count is
// raised before Complete, since the notify function may call Receive, and so Pair, again or
// recycle the data straight away.
void Ip4StandIn::Pair(Child &C) {
  while (!C.RxTokens.empty() && !C.Queued.empty()) {
    EFI_IP4_COMPLETION_TOKEN *Token = C.RxTokens.front();
    C.RxTokens.pop_front();
    RxRecord *Record = C.Queued.front();
    C.Queued.pop_front();
    Token->Packet.RxData = Record->Data();
    ++OutstandingRx;
    Complete(Token, Record->Status);
  }
}

// The event is closed first because erasing the map entry destroys the record that holds it.
// OutstandingRx is left alone, as queued records that were not handed out are freed here too.
void Ip4StandIn::FreeRecord(RxRecord *Record) {
  gBS->CloseEvent(Record->Data()->RecycleSignal);
  Records.erase(Record);
}

// The record and its event are gone when this returns, so a delivery may be recycled just once.
VOID EFIAPI Ip4StandIn::RecycleNotify(EFI_EVENT Event, VOID *Context) {
  auto *Record = static_cast<RxRecord *>(Context);
  Ip4StandIn *Owner = Record->Owner;
  --Owner->OutstandingRx;
  Owner->FreeRecord(Record);
}

// Aborts the child's receive tokens, then its transmits on both lists. Other children's transmits
// keep their order. Each list is settled before its tokens are signalled, so notify functions can
// post again. Queued datagrams and the configuration are left to the caller.
void Ip4StandIn::AbortAll(Child &C) {
  std::deque<EFI_IP4_COMPLETION_TOKEN *> Rx;
  Rx.swap(C.RxTokens);
  for (EFI_IP4_COMPLETION_TOKEN *Token : Rx) {
    Token->Packet.RxData = nullptr;
    Complete(Token, EFI_ABORTED);
  }
  for (auto *List : {&Held, &Finishing}) {
    std::deque<PendingTx> Keep;
    std::deque<PendingTx> Abort;
    for (const PendingTx &Pending : *List) (Pending.Owner == &C ? Abort : Keep).push_back(Pending);
    List->swap(Keep);
    for (const PendingTx &Pending : Abort) Complete(Pending.Token, EFI_ABORTED);
  }
}

// Transmits started by these completions land on the emptied list and wait for the next tick.
// TransmitResult is read now, not when the datagram was sent.
VOID EFIAPI Ip4StandIn::TickNotify(EFI_EVENT Event, VOID *Context) {
  auto *Self = static_cast<Ip4StandIn *>(Context);
  std::deque<PendingTx> Tokens;
  Tokens.swap(Self->Finishing);
  for (const PendingTx &Pending : Tokens) Self->Complete(Pending.Token, Self->TransmitResult);
}

// A failed install frees the new record and leaves the list unchanged. Children are held by
// pointer, so the published protocol address survives the move into the list.
EFI_STATUS EFIAPI Ip4StandIn::CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  Ip4StandIn *Self = reinterpret_cast<ServiceRecord *>(This)->Owner;
  auto C = std::make_unique<Child>();
  // The entries must follow the member order of EFI_IP4_PROTOCOL.
  C->Protocol = {GetModeData, Configure, Groups, Routes, Transmit, Receive, Cancel, Poll};
  C->Owner = Self;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(Handle, &gEfiIp4ProtocolGuid,
                                                             static_cast<VOID *>(&C->Protocol),
                                                             static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) return Status;
  C->Handle = *Handle;
  Self->Children.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4StandIn::DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE Handle) {
  if (This == nullptr || Handle == nullptr) return EFI_INVALID_PARAMETER;
  Ip4StandIn *Self = reinterpret_cast<ServiceRecord *>(This)->Owner;
  auto It = std::find_if(Self->Children.begin(), Self->Children.end(),
                         [Handle](const std::unique_ptr<Child> &C) { return C->Handle == Handle; });
  if (It == Self->Children.end()) return EFI_UNSUPPORTED;
  Child *C = It->get();
  if (C->Owner == nullptr) return EFI_SUCCESS;  // being destroyed further up the stack
  // Uninstalling disconnects the drivers above, which may ask to destroy this same child again.
  // The null owner makes that inner call return early. It is restored afterwards, so a refused
  // uninstall leaves the child as it was.
  C->Owner = nullptr;
  EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(Handle, &gEfiIp4ProtocolGuid,
                                                               static_cast<VOID *>(&C->Protocol),
                                                               static_cast<VOID *>(nullptr));
  C->Owner = Self;
  if (EFI_ERROR(Status)) return Status;
  Self->AbortAll(*C);
  // Queued records were not handed to a consumer, so no recycle signal will come for them. Records
  // already handed out stay until they are recycled.
  for (RxRecord *Record : C->Queued) Self->FreeRecord(Record);
  C->Queued.clear();
  Self->Children.remove_if([C](const std::unique_ptr<Child> &Entry) { return Entry.get() == C; });
  return EFI_SUCCESS;
}

// A child waiting for a default address reports IsStarted but not IsConfigured. Once there is one,
// the reported copy shows it with its mask, while the stored configuration stays as given.
EFI_STATUS EFIAPI Ip4StandIn::GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Mode,
                                          EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp,
                                          EFI_SIMPLE_NETWORK_MODE *Snp) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = From(This);
  Ip4StandIn *Self = C->Owner;
  if (Mode != nullptr) {
    *Mode = {};
    Mode->IsStarted = C->Configured;
    Mode->MaxPacketSize = 1480;
    Mode->ConfigData = C->Config;
    std::optional<Host::Ipv4Address> Station = Self->StationOf(*C);
    Mode->IsConfigured = C->Configured && Station.has_value();
    if (C->Configured && C->Config.UseDefaultAddress && Station) {
      Mode->ConfigData.StationAddress = ToEfi(*Station);
      Mode->ConfigData.SubnetMask = ToEfi(Self->DefaultMask);
    }
  }
  if (Mnp != nullptr) *Mnp = {};
  if (Snp != nullptr) *Snp = Self->SnpMode;
  return EFI_SUCCESS;
}

// A null Config aborts the tokens, drops queued datagrams and clears the configuration.
// EFI_NO_MAPPING is not a refusal: the settings are stored, and the child works once a default
// address is set.
EFI_STATUS EFIAPI Ip4StandIn::Configure(EFI_IP4_PROTOCOL *This, const EFI_IP4_CONFIG_DATA *Config) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = From(This);
  Ip4StandIn *Self = C->Owner;
  if (Config == nullptr) {
    Self->AbortAll(*C);
    for (RxRecord *Record : C->Queued) Self->FreeRecord(Record);
    C->Queued.clear();
    C->Configured = false;
    C->Config = {};
    return EFI_SUCCESS;
  }
  if (C->Configured) {
    // The 8 bytes compared are the station address and the subnet mask that follows it. A
    // configured child may change other settings, but its address only after a reset.
    if (Config->UseDefaultAddress != C->Config.UseDefaultAddress ||
        (!Config->UseDefaultAddress &&
         std::memcmp(&Config->StationAddress, &C->Config.StationAddress, 8) != 0)) {
      return EFI_ALREADY_STARTED;
    }
    Self->AbortAll(*C);
  }
  C->Config = *Config;
  C->Configured = true;
  return Config->UseDefaultAddress && !Self->DefaultAddress ? EFI_NO_MAPPING : EFI_SUCCESS;
}

// The answer depends only on the configured state. Groups are not recorded, and Accepts does not
// consult them.
EFI_STATUS EFIAPI Ip4StandIn::Groups(EFI_IP4_PROTOCOL *This, BOOLEAN Join,
                                     const EFI_IPv4_ADDRESS *Group) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return From(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI Ip4StandIn::Routes(EFI_IP4_PROTOCOL *This, BOOLEAN Delete,
                                     const EFI_IPv4_ADDRESS *Subnet, const EFI_IPv4_ADDRESS *Mask,
                                     const EFI_IPv4_ADDRESS *Gateway) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return From(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

// The checks come before anything is recorded, so a refused datagram is missing from Sent and its
// token is not signalled.
EFI_STATUS EFIAPI Ip4StandIn::Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr ||
      Token->Packet.TxData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Child *C = From(This);
  Ip4StandIn *Self = C->Owner;
  if (!C->Configured) return EFI_NOT_STARTED;
  std::optional<Host::Ipv4Address> Station = Self->StationOf(*C);
  if (!Station) return EFI_NO_MAPPING;
  if (Self->RefuseTransmits != EFI_SUCCESS) return Self->RefuseTransmits;
  const EFI_IP4_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  SentDatagram Datagram;
  Datagram.Source = *Station;
  Datagram.Destination = FromEfi(TxData->DestinationAddress);
  Datagram.Protocol = C->Config.DefaultProtocol;
  Datagram.TimeToLive = C->Config.TimeToLive;
  Datagram.TypeOfService = C->Config.TypeOfService;
  // Of the override data only the protocol replaces a recorded field. The rest is kept in Override
  // for the test to inspect.
  if (TxData->OverrideData != nullptr) {
    Datagram.HasOverride = true;
    Datagram.Override = *TxData->OverrideData;
    Datagram.Protocol = TxData->OverrideData->Protocol;
  }
  Datagram.FragmentCount = TxData->FragmentCount;
  for (UINT32 Index = 0; Index < TxData->FragmentCount; ++Index) {
    const auto *Bytes = static_cast<const uint8_t *>(TxData->FragmentTable[Index].FragmentBuffer);
    Datagram.Payload.insert(Datagram.Payload.end(), Bytes,
                            Bytes + TxData->FragmentTable[Index].FragmentLength);
  }
  if (Datagram.Payload.size() != TxData->TotalDataLength) return EFI_BAD_BUFFER_SIZE;
  Self->Sent.push_back(Datagram);
  // The frame leaves at once, even when the token is then held.
  if (Self->Lan != nullptr) Self->ToLan(Datagram);
  (Self->Holding ? Self->Held : Self->Finishing).push_back({C, Token});
  return EFI_SUCCESS;
}

// A token may be posted once at a time. If a datagram is already queued, the token is signalled
// before this returns.
EFI_STATUS EFIAPI Ip4StandIn::Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = From(This);
  if (!C->Configured) return EFI_NOT_STARTED;
  if (!C->Owner->StationOf(*C)) return EFI_NO_MAPPING;
  if (std::find(C->RxTokens.begin(), C->RxTokens.end(), Token) != C->RxTokens.end()) {
    return EFI_ACCESS_DENIED;
  }
  C->RxTokens.push_back(Token);
  C->Owner->Pair(*C);
  return EFI_SUCCESS;
}

// A null token aborts everything and succeeds even if nothing was pending. A named token that has
// already completed is on no list and gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI Ip4StandIn::Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Child *C = From(This);
  Ip4StandIn *Self = C->Owner;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (Token == nullptr) {
    Self->AbortAll(*C);
    return EFI_SUCCESS;
  }
  auto Rx = std::find(C->RxTokens.begin(), C->RxTokens.end(), Token);
  if (Rx != C->RxTokens.end()) {
    C->RxTokens.erase(Rx);
    Token->Packet.RxData = nullptr;
    Self->Complete(Token, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  for (auto *List : {&Self->Held, &Self->Finishing}) {
    auto Tx = std::find_if(List->begin(), List->end(),
                           [Token](const PendingTx &Pending) { return Pending.Token == Token; });
    if (Tx != List->end()) {
      List->erase(Tx);
      Self->Complete(Token, EFI_ABORTED);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Ip4StandIn::Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  return From(This)->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

void Ip4StandIn::AttachLan(Host::VirtualLan &Segment, const Host::MacAddress &Mac) {
  Lan = &Segment;
  // The MAC is set before the callback is registered, because OnLanFrame filters by it.
  LanMac = Mac;
  LanPort = Segment.Attach(0, [this](const Host::Frame &Bytes) { OnLanFrame(Bytes); });
}

void Ip4StandIn::OnLanFrame(const Host::Frame &Bytes) {
  // The length is checked before the destination MAC is read from the front of the frame.
  if (Bytes.size() < 14) return;
  Host::MacAddress To = Host::MacAddress::From(Bytes.data());
  if (To != LanMac && !To.IsBroadcast()) return;
  std::optional<Host::Ipv4Packet> Packet = Host::ParseIpv4(Bytes);
  if (!Packet) return;
  Deliver(Packet->Source, Packet->Destination, Packet->Protocol, Packet->Payload);
}

// With no neighbour entry no frame is sent, yet the datagram stays in Sent and its token completes
// as usual.
void Ip4StandIn::ToLan(const SentDatagram &Datagram) {
  Host::MacAddress To = Host::MacAddress::Broadcast();
  if (Datagram.Destination != LimitedBroadcast) {
    auto It = Neighbours.find(Datagram.Destination);
    if (It == Neighbours.end()) return;
    To = It->second;
  }
  Host::Ipv4Packet Packet;
  Packet.Identification = NextIdentification++;
  // A time to live of 0 in the configuration is sent as 64.
  Packet.TimeToLive = Datagram.TimeToLive != 0 ? Datagram.TimeToLive : 64;
  Packet.Protocol = Datagram.Protocol;
  Packet.Source = Datagram.Source;
  Packet.Destination = Datagram.Destination;
  Packet.Payload = Datagram.Payload;
  Lan->Transmit(LanPort, Host::BuildIpv4Frame(To, LanMac, Packet));
}

}  // namespace Udp4Test
