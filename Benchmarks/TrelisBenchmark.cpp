// Measured paths of the IPv4 driver on the host platform, for callgrind: receive of one
// 1,500-byte datagram from the MNP receive completion to the consumer's token and back through
// RecycleSignal, transmit of one 1,500-byte datagram (and of a datagram that is fragmented) to
// the MNP child, and Reassemble over prepared fragments. The measured work runs inside
// BenchMeasured (named in callgrind's --toggle-collect); the set-up and the checks run outside.
// Each case prints RESULT lines: iterations, pool allocations and payload bytes copied.
// Environment: BENCH_ITERATIONS, and for reassembly BENCH_FRAGMENTS, BENCH_FRAGMENT_BYTES,
// BENCH_ORDER (inorder, reversed, shuffled).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "DatagramFixture.h"

// Runs the code callgrind is to count, while set-up and checks stay outside. Each benchmark warms
// its path once, samples the pool allocation counter around its measured calls, then verifies the
// outcome and prints averages. The fixture supplies the configured instance and iteration count,
// and the transmit cases share one global tally fed by a hook in the MNP child. The unmangled name
// and the ban on inlining keep a distinct symbol for callgrind to toggle on.
extern "C" __attribute__((noinline)) void BenchMeasured(const std::function<void()> &Work) {
  Work();
}

namespace TrelisTest {
namespace {

// A variable that is set always wins over the default, and atol turns text without leading digits
// into 0.
long EnvNumber(const char *Name, long Default) {
  const char *Text = std::getenv(Name);
  return Text != nullptr ? std::atol(Text) : Default;
}

std::string EnvText(const char *Name, const char *Default) {
  const char *Text = std::getenv(Name);
  return Text != nullptr ? Text : Default;
}

void Report(const char *Case, const char *Key, double Value) {
  std::printf("RESULT %s %s=%.2f\n", Case, Key, Value);
}

// The payload of a 1,500-byte datagram after a 20-byte IPv4 header without options.
constexpr size_t PayloadBytes = 1480;

// Payload bytes the MNP child was handed that do not lie in the caller's buffer.
struct TransmitWatch {
  // The child's own Transmit, which the hook forwards to; it must be stored before the hook is
  // installed.
  EFI_MANAGED_NETWORK_TRANSMIT Original = nullptr;
  const uint8_t *Payload = nullptr;
  size_t PayloadLength = 0;
  uint64_t InPayload = 0;
  uint64_t Frames = 0;
};
// Global because the hook is a plain function pointer and cannot capture state. Both transmit
// tests use it, so each resets it first.
TransmitWatch Watch;

// Tallies the fragment table, then forwards the call unchanged, so frames still reach the wire and
// completions still arrive.
EFI_STATUS EFIAPI WatchedTransmit(EFI_MANAGED_NETWORK_PROTOCOL *This,
                                  EFI_MANAGED_NETWORK_COMPLETION_TOKEN *Token) {
  const EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = Token->Packet.TxData;
  for (UINT16 Index = 0; Index < TxData->FragmentCount; ++Index) {
    auto *Bytes = static_cast<const uint8_t *>(TxData->FragmentTable[Index].FragmentBuffer);
    // Only the start address is tested, against a half-open range: for a payload at 0x1000 of
    // 1,480 bytes, 0x15C7 is inside and 0x15C8 is not. A fragment that starts inside is credited
    // with its full length; headers built elsewhere add nothing.
    if (Bytes >= Watch.Payload && Bytes < Watch.Payload + Watch.PayloadLength) {
      Watch.InPayload += TxData->FragmentTable[Index].FragmentLength;
    }
  }
  Watch.Frames++;
  return Watch.Original(This, Token);
}

class Bench : public DatagramTest {
 protected:
  // Valgrind keeps its own code near the default RAM base; the simulated RAM moves above it.
  Host::PlatformOptions Options() const override {
    Host::PlatformOptions Moved = DatagramTest::Options();
    Moved.RamBase = 0x100000000ull;
    return Moved;
  }
  void SetUp() override {
    DatagramTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be tested before its state is used.
    if (HasFatalFailure()) return;
    Ip4 = ConfiguredInstance(StationConfig());
    ASSERT_NE(Ip4, nullptr);
    Iterations = EnvNumber("BENCH_ITERATIONS", 100);
  }

  // Advances the clock a tick at a time until Counter moved (at most a second).
  bool AdvanceUntil(const SignalCounter *Counter, int Before) {
    // 100 ticks of 10 ms make up the one-second limit. If the event was already signalled during
    // the call, the loop does not advance the clock at all.
    for (int Tick = 0; Tick < 100 && Counter->Count == Before; ++Tick) Advance(10);
    return Counter->Count != Before;
  }

  // Payload bytes of a delivered datagram that lie in memory the IPv4 driver allocated.
  uint64_t BytesInTrelisMemory(const EFI_IP4_RECEIVE_DATA *RxData) {
    // One snapshot serves all fragments. It has to be taken before RecycleSignal, while the
    // delivered buffers are still held.
    auto Allocations = Platform().OutstandingAllocations();
    uint64_t Copied = 0;
    for (UINT32 Index = 0; Index < RxData->FragmentCount; ++Index) {
      auto Address = reinterpret_cast<uint64_t>(RxData->FragmentTable[Index].FragmentBuffer);
      for (const auto &Block : Allocations) {
        if (Address < Block.Address || Address >= Block.Address + Block.Size) continue;
        // Bytes count as copied when the block holding them belongs to the IPv4 driver; payload
        // still in another image's buffer adds nothing.
        if (Block.Owner == TrelisImage) Copied += RxData->FragmentTable[Index].FragmentLength;
        // Recorded whoever the owner is, so the INFO line can name the buffer's source even when
        // no bytes were copied. Later payloads leave it alone.
        if (PayloadOwner.empty()) PayloadOwner.assign(Block.OwnerName.begin(), Block.OwnerName.end());
      }
    }
    return Copied;
  }

  void Transmit(const char *Case, size_t Bytes);

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
  long Iterations = 0;
  std::string PayloadOwner;  // the image whose allocation holds the first delivered payload
};

// Each round has two measured halves, delivery and recycle, and their allocations are added
// together. The inspection of the delivered data sits between them, because the signal hands the
// buffers back to the driver.
TEST_F(Bench, Receive) {
  std::vector<uint8_t> Payload = Pattern(PayloadBytes, 3);
  Host::Frame Frame = Host::BuildIpv4Frame(NicMac, PeerMac, FromPeer(ExperimentalProtocol, Payload));
  SignalCounter *Counter = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = Counter->Event;
  uint64_t Copied = 0, Delivered = 0, Allocations = 0;
  auto Once = [&] {
    // The token is reused, so the pointer from the recycled datagram is cleared; otherwise a round
    // without delivery could pass for a good one.
    Token.Packet.RxData = nullptr;
    int Before = Counter->Count;
    // The token is queued before the frame is sent, so the datagram finds a waiting receiver.
    ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
    Remote->Send(Frame);
    ASSERT_TRUE(AdvanceUntil(Counter, Before));
    ASSERT_EQ(Token.Status, EFI_SUCCESS);
  };
  // An unmeasured first pass keeps one-time costs out of the averages; its datagram is recycled
  // like the others.
  Once();
  gBS->SignalEvent(Token.Packet.RxData->RecycleSignal);
  for (long Round = 0; Round < Iterations; ++Round) {
    uint64_t Start = Platform().PoolAllocationCount();
    BenchMeasured([&] { Once(); });
    Allocations += Platform().PoolAllocationCount() - Start;
    // A failed assertion inside Once leaves only the lambda, so the result is tested again here
    // before it is dereferenced.
    ASSERT_NE(Token.Packet.RxData, nullptr);
    ASSERT_EQ(Token.Packet.RxData->DataLength, PayloadBytes);
    Copied += BytesInTrelisMemory(Token.Packet.RxData);
    Delivered++;
    // Sampled afresh so that only the recycle is added, not anything done by the checks above.
    Start = Platform().PoolAllocationCount();
    BenchMeasured([&] { gBS->SignalEvent(Token.Packet.RxData->RecycleSignal); });
    Allocations += Platform().PoolAllocationCount() - Start;
  }
  Report("receive", "iterations", double(Delivered));
  Report("receive", "allocations_per_datagram", double(Allocations) / double(Iterations));
  Report("receive", "payload_bytes_copied_per_datagram", double(Copied) / double(Iterations));
  std::printf("INFO receive payload_buffer_owner=%s\n", PayloadOwner.c_str());
}

// Sends the same token repeatedly and derives the copied bytes from what the hook did not see in
// the caller's buffer. The hook goes in after the warm-up, so the first send is not part of the
// tally.
void Bench::Transmit(const char *Case, size_t Bytes) {
  Transmission Send;
  Send.Destination = PeerIp;
  // A single fragment keeps the payload contiguous, which the hook's one address range depends on.
  Send.Fragments = {Pattern(Bytes, 5)};
  SignalCounter *Counter = NewCounter();
  EFI_IP4_COMPLETION_TOKEN *Token = Send.Build(Counter->Event);
  Ip4Interface *Interface = Service()->DefaultInterface;
  ASSERT_NE(Interface, nullptr);
  auto Once = [&] {
    // Read before the call, so a completion signalled inside Transmit is noticed too.
    int Before = Counter->Count;
    ASSERT_EQ(Ip4->Transmit(Ip4, Token), EFI_SUCCESS);
    ASSERT_TRUE(AdvanceUntil(Counter, Before));
    ASSERT_EQ(Token->Status, EFI_SUCCESS);
  };
  Once();  // resolves the peer's address
  // Discards the warm-up frames.
  Remote->TakeAll(Host::IsIpv4());
  Watch = {};
  // Saved before the pointer is replaced below; in the other order the hook would call itself
  // without end.
  Watch.Original = Interface->Mnp->Transmit;
  Watch.Payload = Send.Fragments[0].data();
  Watch.PayloadLength = Bytes;
  Interface->Mnp->Transmit = WatchedTransmit;
  uint64_t Allocations = 0;
  for (long Round = 0; Round < Iterations; ++Round) {
    uint64_t Start = Platform().PoolAllocationCount();
    BenchMeasured([&] { Once(); });
    Allocations += Platform().PoolAllocationCount() - Start;
    // Drains the captured frames outside the measured section, so they do not pile up over the
    // rounds.
    Remote->TakeAll(Host::IsIpv4());
  }
  // Puts the child's own function back before the fixture is torn down.
  Interface->Mnp->Transmit = Watch.Original;
  Report(Case, "iterations", double(Iterations));
  Report(Case, "frames_per_datagram", double(Watch.Frames) / double(Iterations));
  Report(Case, "allocations_per_datagram", double(Allocations) / double(Iterations));
  // Bytes sent minus bytes found in place. With 100 rounds of 1,480 bytes, 148,000 found in place
  // gives 0, and none found gives 1,480 per datagram.
  Report(Case, "payload_bytes_copied_per_datagram",
         double(uint64_t(Iterations) * Bytes - Watch.InPayload) / double(Iterations));
}

TEST_F(Bench, Transmit) { Transmit("transmit", PayloadBytes); }

// At a 1,500-byte MTU, 4,000 bytes need three frames, carrying 1,480, 1,480 and 1,040 bytes.
TEST_F(Bench, TransmitFragmented) { Transmit("transmit_fragmented", 4000); }

// ---- Reassembly ---------------------------------------------------------------------------------

NetBuf *FragmentOf(const std::vector<uint8_t> &Datagram, uint32_t Start, uint32_t Length,
                   bool More) {
  // Room for the header, filled in through Head once the packet exists.
  std::vector<uint8_t> Bytes(20, 0);
  Bytes.insert(Bytes.end(), Datagram.begin() + Start, Datagram.begin() + Start + Length);
  NetBuf *Packet = MakePacket(Bytes);
  auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufByteAt(Packet, 0, nullptr));
  Head->Version = 4;
  // Counted in 32-bit words: 5 × 4 = 20 bytes.
  Head->HeaderLength = 5;
  Head->TotalLength = UINT16(20 + Length);
  // All fragments share this value, the addresses and the protocol, so they belong to one
  // datagram. Rounds can reuse it because each datagram is completed before the next begins.
  Head->Identification = 0x7777;
  // The offset is in units of 8 bytes, so Start must be a multiple of 8: 1,480 becomes 185. The
  // flag is clear only on the piece that ends the datagram.
  Head->Fragmentation = UINT16(Start / 8) | (More ? IP4_FRAGMENT_MORE_FRAGMENTS : 0);
  Head->Protocol = ExperimentalProtocol;
  Ip4HeaderSetSource(Head, PeerIp.Value());
  Ip4HeaderSetDestination(Head, StationIp.Value());
  Packet->Ip.Ip4 = Head;
  Ip4RxInfo *Info = Ip4GetRxInfo(Packet);
  *Info = {};
  Info->Cast = CastLocalHost;
  Info->Start = Start;
  Info->Length = Length;
  // Exclusive end: a piece of 1,480 bytes starting at 1,480 ends at 2,960.
  Info->End = Start + Length;
  // Takes the header out of the packet's size, so the reassembled total equals the payload alone.
  // Head was stored in the packet beforehand.
  NetBufShrink(Packet, 20, TRUE);
  return Packet;
}

TEST_F(Bench, Reassembly) {
  const long Count = EnvNumber("BENCH_FRAGMENTS", 45);
  const long Each = EnvNumber("BENCH_FRAGMENT_BYTES", 1480);
  const std::string Order = EnvText("BENCH_ORDER", "inorder");
  std::vector<uint8_t> Datagram = Pattern(size_t(Count * Each), 1);
  // Maps arrival position to piece number; four pieces reversed arrive as 3, 2, 1, 0. An
  // unrecognised order name leaves them in order.
  std::vector<size_t> Arrival(static_cast<size_t>(Count));
  for (size_t Index = 0; Index < Arrival.size(); ++Index) Arrival[Index] = Index;
  if (Order == "reversed") std::reverse(Arrival.begin(), Arrival.end());
  // The fixed seed repeats the same shuffle from run to run, so counts can be compared.
  if (Order == "shuffled") std::shuffle(Arrival.begin(), Arrival.end(), std::mt19937(20));

  Ip4ReassemblyTable Table;
  ReassemblyTableInit(&Table);
  uint64_t Allocations = 0, Completed = 0;
  std::vector<NetBuf *> Fragments(Arrival.size());
  for (long Round = 0; Round < Iterations; ++Round) {
    for (size_t Index = 0; Index < Arrival.size(); ++Index) {
      size_t Piece = Arrival[Index];
      // Fresh packets are built for every round, before the allocation count is sampled. The
      // last-piece test uses the piece number, not the arrival position, so in reversed order the
      // first arrival is the one without the flag.
      Fragments[Index] = FragmentOf(Datagram, uint32_t(Piece * Each), uint32_t(Each),
                                    Piece + 1 != Arrival.size());
    }
    NetBuf *Whole = nullptr;
    uint64_t Start = Platform().PoolAllocationCount();
    BenchMeasured([&] {
      for (NetBuf *Fragment : Fragments) {
        NetBuf *Result = Reassemble(&Table, Fragment);
        // Null means the datagram is still incomplete; the call that fills the last gap returns
        // the whole.
        if (Result != nullptr) Whole = Result;
      }
    });
    Allocations += Platform().PoolAllocationCount() - Start;
    ASSERT_NE(Whole, nullptr);
    ASSERT_EQ(Whole->TotalSize, Datagram.size());
    Completed++;
    // Released after the measured section, so freeing the result is not part of the cost.
    NetBufRelease(Whole);
  }
  ReassemblyTableClean(&Table);
  Report("reassembly", "iterations", double(Completed));
  Report("reassembly", "fragments", double(Count));
  Report("reassembly", "allocations_per_fragment",
         double(Allocations) / double(Iterations * Count));
}

}  // namespace
}  // namespace TrelisTest

namespace TrelisTest {
namespace {

// ---- Route lookups ------------------------------------------------------------------------------

// BENCH_ROUTES routes (a default route and /24 networks that do not match the destination);
// BENCH_ROUTE_MODE "hit" asks the cache for one pair again and again, "miss" walks the table
// as a lookup without a cached decision does.
TEST_F(Bench, Route) {
  // The count includes the default route, so 1 means a table with nothing else in it.
  const long Routes = EnvNumber("BENCH_ROUTES", 1);
  const std::string Mode = EnvText("BENCH_ROUTE_MODE", "hit");
  RouteTable *Table = RouteTableCreate();
  ASSERT_NE(Table, nullptr);
  const UINT32 Gateway = Host::Ipv4Address::Parse("192.0.2.254").Value();
  // A zero mask matches any destination, so every lookup below can succeed through this route.
  ASSERT_EQ(RouteAdd(Table, 0, 0, Gateway), EFI_SUCCESS);
  for (long Index = 1; Index < Routes; ++Index) {
    UINT32 Network = 0x0A000000u | (UINT32(Index) << 8);
    ASSERT_EQ(RouteAdd(Table, Network, 0xFFFFFF00u, Gateway), EFI_SUCCESS);
  }
  const UINT32 Destination = Host::Ipv4Address::Parse("203.0.113.9").Value();
  const UINT32 Source = StationIp.Value();
  // Resolves the pair once, so the measured hits find a decision already made. The reference is
  // dropped at once.
  RouteCacheEntry *Warm = RouteForPair(Table, Destination, Source);
  ASSERT_NE(Warm, nullptr);
  RouteCacheEntryRelease(Warm);
  uint64_t Found = 0, Allocations = 0;
  uint64_t Start = Platform().PoolAllocationCount();
  // The whole loop is one measured call, so callgrind's total covers all iterations together,
  // including the mode comparison and the releases.
  BenchMeasured([&] {
    for (long Round = 0; Round < Iterations; ++Round) {
      if (Mode == "hit") {
        RouteCacheEntry *Entry = RouteForPair(Table, Destination, Source);
        Found += Entry != nullptr;
        RouteCacheEntryRelease(Entry);
      } else {
        RouteEntry *Entry = RouteLookup(Table, Destination);
        Found += Entry != nullptr;
        RouteEntryRelease(Entry);
      }
    }
  });
  Allocations = Platform().PoolAllocationCount() - Start;
  // Released before the assertion, so a wrong count does not leave the table allocated.
  RouteTableRelease(Table);
  ASSERT_EQ(Found, uint64_t(Iterations));
  Report("route", "iterations", double(Iterations));
  Report("route", "allocations_per_lookup", double(Allocations) / double(Iterations));
}

}  // namespace
}  // namespace TrelisTest

namespace TrelisTest {
namespace {

// ---- ICMP echo ----------------------------------------------------------------------------------

// An echo request of 56 data bytes from the peer, answered by the service on its default
// address.
TEST_F(Bench, IcmpEcho) {
  InstallDefaultAddress();
  if (HasFatalFailure()) return;
  Host::Ipv4Packet Request = FromPeer(
      Host::IpProtocolIcmp, Host::SerializeIcmp(Host::MakeIcmpEcho(true, 0x4242, 1, Pattern(56))));
  Host::Frame Frame = Host::BuildIpv4Frame(NicMac, PeerMac, Request);
  // Takes every captured frame, even when the first one matches, so a reply from one round cannot
  // be credited to the next.
  auto Answered = [&] {
    for (const Host::Frame &Reply : Remote->TakeAll(Host::IsIpv4())) {
      auto Packet = Host::ParseIpv4(Reply);
      if (Packet && Packet->Protocol == Host::IpProtocolIcmp) return true;
    }
    return false;
  };
  // An unmeasured exchange first shows that the service answers at all and absorbs first-use work.
  Remote->Send(Frame);
  Settle();
  ASSERT_TRUE(Answered());
  uint64_t Allocations = 0, Replies = 0;
  for (long Round = 0; Round < Iterations; ++Round) {
    uint64_t Start = Platform().PoolAllocationCount();
    BenchMeasured([&] {
      Remote->Send(Frame);
      Settle();
    });
    Allocations += Platform().PoolAllocationCount() - Start;
    // Adds at most one per round, so the total equals Iterations only if every round was answered.
    Replies += Answered();
  }
  ASSERT_EQ(Replies, uint64_t(Iterations));
  Report("icmp_echo", "iterations", double(Iterations));
  Report("icmp_echo", "allocations_per_datagram", double(Allocations) / double(Iterations));
}

}  // namespace
}  // namespace TrelisTest
