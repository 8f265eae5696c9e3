// Transmit tokens through EFI_IP4_PROTOCOL.Transmit of a configured child: the input chooses
// the child's mode (normal or raw), and per token the destination, the fragment table (count
// and lengths), header options, override data and a TotalDataLength that may disagree with
// the fragments. The clock moves after each token so that frames leave (ARP resolution of the
// peer included); tokens still pending at the end are cancelled, then the child, the NIC and
// the drivers go.
//
// Input: a flags byte (bit 0: raw child; bit 1: the child does not fragment; bit 2: a second,
// normal child shares the service), then records of
//   control (bits 0-2: fragment count; bit 3: override data follows; bit 4: TotalDataLength
//            from the input; bits 5-7: destination kind), [4 address bytes for kind 7],
//   [override: 4 source bytes, 4 gateway bytes, protocol, type of service, TTL, DF],
//   [total (16 bits)], options (length byte + bytes), per fragment a length (16 bits, cut
//   to 2000) and that many bytes (zero when the input runs out).
//
// Checked beyond memory safety: a refused token is never signalled; every accepted token is
// signalled exactly once by the end (sent, failed or cancelled); nothing is left allocated.
#include <algorithm>
#include <array>
#include <optional>

#include "TrelisFuzzSupport.h"

namespace {

using namespace TrelisFuzz;

constexpr size_t MaxTokens = 16;
constexpr size_t MaxFragments = 7;
constexpr size_t MaxFragmentBytes = 2000;

VOID EFIAPI CountSignal(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

// One token, its transmit data and the buffers it points at.
struct Transmission {
  std::vector<std::vector<uint8_t>> Fragments;
  std::vector<uint8_t> Options;
  std::optional<EFI_IP4_OVERRIDE_DATA> Override;
  std::optional<UINT32> Total;
  EFI_IPv4_ADDRESS Destination{};
  std::vector<uint64_t> Storage;
  EFI_IP4_COMPLETION_TOKEN Token{};
  int Signals = 0;
  bool Accepted = false;

  ~Transmission() {
    if (Token.Event != nullptr) gBS->CloseEvent(Token.Event);
  }

  EFI_IP4_COMPLETION_TOKEN *Build() {
    size_t Count = Fragments.size();
    size_t Bytes = sizeof(EFI_IP4_TRANSMIT_DATA) + (Count > 1 ? Count - 1 : 0) * sizeof(EFI_IP4_FRAGMENT_DATA);
    Storage.assign((Bytes + 7) / 8, 0);
    auto *TxData = reinterpret_cast<EFI_IP4_TRANSMIT_DATA *>(Storage.data());
    TxData->DestinationAddress = Destination;
    TxData->OverrideData = Override ? &*Override : nullptr;
    TxData->OptionsLength = UINT32(Options.size());
    TxData->OptionsBuffer = Options.empty() ? nullptr : Options.data();
    UINT32 Sum = 0;
    for (size_t Index = 0; Index < Count; ++Index) {
      TxData->FragmentTable[Index].FragmentLength = UINT32(Fragments[Index].size());
      TxData->FragmentTable[Index].FragmentBuffer = Fragments[Index].empty() ? nullptr : Fragments[Index].data();
      Sum += UINT32(Fragments[Index].size());
    }
    TxData->FragmentCount = UINT32(Count);
    TxData->TotalDataLength = Total ? *Total : Sum;
    FUZZ_CHECK(!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, &Signals, &Token.Event)),
               "CreateEvent");
    Token.Packet.TxData = TxData;
    return &Token;
  }
};

EFI_IPv4_ADDRESS Destination(uint8_t Kind, Fuzz::InputReader &In) {
  static const std::array<const char *, 7> Known = {"192.0.2.2",   "192.0.2.99",  "255.255.255.255",
                                                    "192.0.2.255", "224.1.2.3",   "198.51.100.7",
                                                    "0.0.0.0"};
  if (Kind < Known.size()) return ToEfi(Host::Ipv4Address::Parse(Known[Kind]));
  EFI_IPv4_ADDRESS Out{};
  std::vector<uint8_t> Bytes = In.Bytes(4);
  std::copy(Bytes.begin(), Bytes.end(), Out.Addr);
  return Out;
}

std::unique_ptr<Transmission> ReadTransmission(Fuzz::InputReader &In) {
  auto T = std::make_unique<Transmission>();
  const uint8_t Control = In.U8();
  T->Destination = Destination(Control >> 5, In);
  if ((Control & 0x08) != 0) {
    EFI_IP4_OVERRIDE_DATA O{};
    std::vector<uint8_t> Source = In.Bytes(4), Gateway = In.Bytes(4);
    std::copy(Source.begin(), Source.end(), O.SourceAddress.Addr);
    std::copy(Gateway.begin(), Gateway.end(), O.GatewayAddress.Addr);
    O.Protocol = In.U8();
    O.TypeOfService = In.U8();
    O.TimeToLive = In.U8();
    O.DoNotFragment = In.U8() & 1;
    T->Override = O;
  }
  if ((Control & 0x10) != 0) T->Total = In.U16();
  T->Options = In.Sized();
  const size_t Count = Control & 0x07;
  for (size_t Index = 0; Index < Count && Index < MaxFragments; ++Index) {
    size_t Length = In.U16() % (MaxFragmentBytes + 1);
    std::vector<uint8_t> Bytes = In.Bytes(Length);
    Bytes.resize(Length, 0);
    T->Fragments.push_back(std::move(Bytes));
  }
  return T;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Lan &L = TheLan();
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  std::vector<std::unique_ptr<Transmission>> Tokens;
  {
    Stack S;
    const uint8_t Flags = In.U8();
    EFI_IP4_CONFIG_DATA Config = DefaultAddressConfig(ExperimentalProtocol);
    Config.RawData = (Flags & 0x01) != 0;
    Config.DoNotFragment = (Flags & 0x02) != 0;
    Config.AcceptAnyProtocol = Config.RawData;
    Child *Sender = S.Configured(Config, false);
    FUZZ_CHECK(Sender != nullptr, "the child was not configured");
    if ((Flags & 0x04) != 0) FUZZ_CHECK(S.Configured(DefaultAddressConfig(1), true) != nullptr, "second child");
    EFI_IPv4_ADDRESS Group = ToEfi(GroupIp);
    Sender->Ip4->Groups(Sender->Ip4, TRUE, &Group);

    while (Tokens.size() < MaxTokens && !In.Empty()) {
      Tokens.push_back(ReadTransmission(In));
      Transmission &T = *Tokens.back();
      EFI_STATUS Status = Sender->Ip4->Transmit(Sender->Ip4, T.Build());
      T.Accepted = !EFI_ERROR(Status);
      FUZZ_CHECK(T.Accepted || T.Signals == 0, "a refused token was signalled");
      S.Pass(30);
      L.Remote->Clear();
    }
    for (auto &T : Tokens)
      if (T->Accepted && T->Signals == 0) Sender->Ip4->Cancel(Sender->Ip4, &T->Token);
    S.Pass(20);
    for (auto &T : Tokens) {
      FUZZ_CHECK(!T->Accepted || T->Signals == 1,
                 "an accepted token was signalled " + std::to_string(T->Signals) + " times");
      FUZZ_CHECK(T->Accepted || T->Signals == 0, "a refused token was signalled");
    }
  }
  Tokens.clear();
  return 0;
}

// Seeds: datagrams the child sends whole and fragmented, with options and override data, to
// the peer, broadcast, a group and an address nobody answers; a raw header; broken tokens.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  auto Token = [](Fuzz::InputBuilder &B, uint8_t Kind, const std::vector<std::vector<uint8_t>> &Fragments,
                  const std::vector<uint8_t> &Options = {}, bool Override = false) {
    B.U8(uint8_t(Fragments.size() | (Override ? 0x08 : 0) | (Kind << 5)));
    if (Override) B.Bytes(StationIp.Bytes).Bytes(std::array<uint8_t, 4>{}).U8(17).U8(0).U8(32).U8(0);
    B.Sized(Options);
    for (const auto &F : Fragments) B.U16(uint16_t(F.size())).Bytes(F);
  };
  {
    Fuzz::InputBuilder B;
    B.U8(0x00);
    Token(B, 0, {std::vector<uint8_t>(100, 1)});
    Token(B, 0, {std::vector<uint8_t>(1400, 2), std::vector<uint8_t>(1400, 3), std::vector<uint8_t>(500, 4)});
    Token(B, 0, {std::vector<uint8_t>(40, 5)}, {0x94, 0x04, 0x00, 0x00}, true);
    Seeds.Add("to-peer", B.Data());
  }
  {
    Fuzz::InputBuilder B;
    B.U8(0x04);
    Token(B, 2, {std::vector<uint8_t>(10, 1)});
    Token(B, 3, {std::vector<uint8_t>(10, 2)});
    Token(B, 4, {std::vector<uint8_t>(1800, 3)}, {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x00});
    Token(B, 1, {std::vector<uint8_t>(10, 4)});
    Token(B, 5, {std::vector<uint8_t>(10, 5)});
    Seeds.Add("other-destinations", B.Data());
  }
  {
    Host::Ipv4Packet Packet;
    Packet.Protocol = ExperimentalProtocol;
    Packet.DontFragment = true;
    Packet.Source = StationIp;
    Packet.Destination = PeerIp;
    Packet.Options = Host::RouterAlertOption();
    Packet.Payload.assign(64, 7);
    std::vector<uint8_t> Raw = Host::SerializeIpv4(Packet);
    std::vector<uint8_t> Head(Raw.begin(), Raw.begin() + 24), Tail(Raw.begin() + 24, Raw.end());
    Fuzz::InputBuilder B;
    B.U8(0x01);
    Token(B, 0, {Raw});
    Token(B, 0, {Head, Tail});
    Token(B, 0, {std::vector<uint8_t>(12, 0x45)});
    Seeds.Add("raw", B.Data());
  }
  {
    Fuzz::InputBuilder B;
    B.U8(0x02);
    Token(B, 0, {std::vector<uint8_t>(1500, 1), std::vector<uint8_t>(1500, 2)});
    Token(B, 0, {});
    Token(B, 0, {{}, std::vector<uint8_t>(8, 1)}, {0x07, 0x01});
    B.U8(0x11).Sized(std::vector<uint8_t>{}).U16(500).U16(20).Bytes(std::vector<uint8_t>(20, 9));
    Seeds.Add("refused", B.Data());
  }
}
