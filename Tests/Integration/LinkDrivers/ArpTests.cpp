// The ARP driver through EFI_ARP_PROTOCOL, with a scripted peer on the virtual LAN.
#include <cstring>

#include "LinkDriversFixture.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"

namespace LinkTest {
namespace {

// The tests call a child instance of the driver directly, while the peer Remote sends and collects
// frames on the LAN and Advance moves time forward. A request that misses the cache returns
// EFI_NOT_READY and finishes later through its event, so a test issues it, advances time and then
// checks signals, address and frames. Buffers are often pre-filled so that a failed resolution,
// which writes a zero address, can be told from one that wrote nothing. Children on the same
// interface share their pending requests and cache, which the reset and destroy test relies on.
constexpr UINT32 Ms = 10000;  // 100 ns units per millisecond

class ArpTest : public LinkDriversTest {
 protected:
  // A hardware-address buffer filled with a marker, so that zeroing is visible.
  static EFI_MAC_ADDRESS Marked() {
    EFI_MAC_ADDRESS Mac;
    SetMem(&Mac, sizeof(Mac), 0xAA);
    return Mac;
  }
  // Looks only at the six bytes of an Ethernet address; EFI_MAC_ADDRESS is a larger, 32-byte
  // buffer.
  static bool IsZeroMac(const EFI_MAC_ADDRESS &Mac) { return IsZeroBuffer(Mac.Addr, 6); }

  // When an event is given and the result is EFI_NOT_READY, the driver writes Out later, just as
  // it signals the event. Out must therefore outlive the request, not just this call.
  EFI_STATUS Request(EFI_ARP_PROTOCOL *Arp, const Host::Ipv4Address &Target, EFI_EVENT Event,
                     EFI_MAC_ADDRESS *Out) {
    EFI_IPv4_ADDRESS Address = ToEfi(Target);
    return Arp->Request(Arp, &Address, Event, Out);
  }
  // Timeout is in 100 ns units, and 0 makes the entry static, so it neither expires nor follows
  // traffic. Without Overwrite, adding an address that is already cached is refused with
  // EFI_ACCESS_DENIED.
  EFI_STATUS Add(EFI_ARP_PROTOCOL *Arp, const Host::Ipv4Address &Ip, const Host::MacAddress &Mac,
                 UINT32 Timeout, BOOLEAN Overwrite = FALSE) {
    EFI_IPv4_ADDRESS Address = ToEfi(Ip);
    EFI_MAC_ADDRESS Hw = ToEfi(Mac);
    return Arp->Add(Arp, FALSE, &Address, &Hw, Timeout, Overwrite);
  }
  // Number of entries Find reports for Ip (0 when none).
  UINT32 Entries(EFI_ARP_PROTOCOL *Arp, const Host::Ipv4Address &Ip,
                 Host::MacAddress *Mac = nullptr) {
    EFI_IPv4_ADDRESS Address = ToEfi(Ip);
    UINT32 Length = 0;
    UINT32 Count = 0;
    EFI_ARP_FIND_DATA *Found = nullptr;
    // The last argument, FALSE, asks for no refresh, so looking an entry up does not prolong its
    // life and the expiry test can use this helper.
    EFI_STATUS Status = Arp->Find(Arp, TRUE, &Address, &Length, &Count, &Found, FALSE);
    if (Status == EFI_NOT_FOUND) return 0;
    EXPECT_EQ(Status, EFI_SUCCESS);
    // The addresses follow the 12-byte header, first 4 bytes of IPv4 and then 6 of MAC, so the MAC
    // starts at byte 16. Just the first entry is read.
    if (Found != nullptr && Mac != nullptr) {
      *Mac = Host::MacAddress::From(reinterpret_cast<const uint8_t *>(Found + 1) + 4);
    }
    FreePool(Found);
    return Count;
  }
  // Takes the frames out of the peer's queue, so a second call counts only requests sent since the
  // first. The retry checks depend on this.
  size_t RequestsFor(const Host::Ipv4Address &Target) {
    return Remote->TakeAll(Host::IsArpRequestFor(Target)).size();
  }
  ARP_STATISTICS Stats(EFI_ARP_PROTOCOL *Arp) {
    ARP_STATISTICS Out{};
    EXPECT_EQ(ArpGetStatistics(Arp, &Out), EFI_SUCCESS);
    return Out;
  }
};

TEST_F(ArpTest, CacheHitAnswersAtOnceWithoutTraffic) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  ASSERT_EQ(Add(Arp, PeerIp, PeerMac, 0), EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac = Marked();
  EXPECT_EQ(Request(Arp, PeerIp, nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(FromEfi(Mac), PeerMac);
  // Lets time pass before counting, so that a frame sent late would be seen too.
  Advance(100);
  EXPECT_EQ(Remote->Count(Host::IsEtherType(Host::EtherTypeArp)), 0u);
}

TEST_F(ArpTest, MissBroadcastsARequestAndSignalsWhenThePeerAnswers) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  Remote->AnswerArp(PeerIp);
  Completion &Resolved = NewCompletion();
  EFI_MAC_ADDRESS Mac = {};
  ASSERT_EQ(Request(Arp, PeerIp, Resolved.Event, &Mac), EFI_NOT_READY);
  EXPECT_EQ(Resolved.Signals, 0);

  // The frame is removed here, which is why the later count of zero speaks only of retries.
  std::optional<Host::Frame> Asked = Remote->WaitFor(Host::IsArpRequestFor(PeerIp), 100);
  ASSERT_TRUE(Asked.has_value());
  EXPECT_EQ(Host::ParseEthernet(*Asked)->Destination, Host::MacAddress::Broadcast());
  std::optional<Host::ArpPacket> Packet = Host::ParseArp(*Asked);
  EXPECT_EQ(Packet->SenderMac, NicMac);
  EXPECT_EQ(Packet->SenderIp, StationIp);
  // The asker does not know the target's hardware address yet, so the field is zero.
  EXPECT_TRUE(Packet->TargetMac.IsZero());

  Advance(100);
  ASSERT_EQ(Resolved.Signals, 1);
  EXPECT_EQ(Resolved.NotifyTpl, TPL_NOTIFY);
  EXPECT_EQ(Resolved.DpcRuns, 1) << "ARP dispatches the deferred procedures it caused";
  EXPECT_EQ(FromEfi(Mac), PeerMac);
  EFI_MAC_ADDRESS Again = Marked();
  EXPECT_EQ(Request(Arp, PeerIp, nullptr, &Again), EFI_SUCCESS) << "now a cache hit";
  EXPECT_EQ(FromEfi(Again), PeerMac);
  // Longer than the default retry interval: the cancel test sees a retry within 1500 ms.
  Advance(2000);
  EXPECT_EQ(RequestsFor(PeerIp), 0u) << "no retries once resolved";
  EXPECT_EQ(Stats(Arp).Resolved, 1u);
}

// Three callers wait for the same address, one of them without an event. That one is told
// EFI_NOT_READY and has to ask again, since there is no way to tell it that its buffer has been
// filled.
TEST_F(ArpTest, RequestsForOneTargetShareOneArpRequest) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  EFI_MAC_ADDRESS Polled = {};
  EFI_MAC_ADDRESS First = {};
  EFI_MAC_ADDRESS Second = {};
  Completion &A = NewCompletion();
  Completion &B = NewCompletion();
  EXPECT_EQ(Request(Arp, PeerIp, nullptr, &Polled), EFI_NOT_READY);
  EXPECT_EQ(Request(Arp, PeerIp, A.Event, &First), EFI_NOT_READY);
  EXPECT_EQ(Request(Arp, PeerIp, B.Event, &Second), EFI_NOT_READY);
  Advance(200);
  EXPECT_EQ(RequestsFor(PeerIp), 1u);
  // Sent by hand instead of through AnswerArp, so the reply cannot arrive before all three callers
  // are waiting.
  Remote->Send(Host::BuildArpReply(PeerMac, PeerIp, NicMac, StationIp));
  Advance(100);
  EXPECT_EQ(A.Signals, 1);
  EXPECT_EQ(B.Signals, 1);
  EXPECT_EQ(FromEfi(First), PeerMac);
  EXPECT_EQ(FromEfi(Second), PeerMac);
  EXPECT_TRUE(IsZeroMac(Polled)) << "a caller without an event is not written to later";
}

// RetryCount counts repeats after the first request, so 2 gives 3 requests on the wire. GiveUpMs
// has to cover the wait after each of them: 3 * 200 ms = 600 ms fits in 1000, and 2 * 1500 ms =
// 3000 ms fits in 4000.
struct RetryCase {
  const char *Name;
  // Zero here and in RetryTimeOut selects the driver's defaults, which must come to four requests.
  UINT32 RetryCount;
  UINT32 RetryTimeOut;  // 100 ns
  size_t Requests;      // on the wire before giving up
  uint64_t GiveUpMs;    // comfortably after the last retry ran out
};

// googletest finds this by argument-dependent lookup and prints the name instead of raw bytes, so
// it has to stay in the namespace of RetryCase.
void PrintTo(const RetryCase &C, std::ostream *Out) { *Out << C.Name; }

// Adds the parameter to the ArpTest helpers in a class of its own, so the plain TEST_F tests are
// not tied to a parameter.
class ArpRetryTest : public ArpTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ArpRetryTest, UnansweredRequestRetriesThenSignalsWithZeroMac) {
  const RetryCase &C = GetParam();
  EFI_ARP_PROTOCOL *Arp = NewArpChild(StationIp, true, nullptr, C.RetryCount, C.RetryTimeOut);
  ASSERT_NE(Arp, nullptr);
  Completion &Resolved = NewCompletion();
  EFI_MAC_ADDRESS Mac = Marked();
  ASSERT_EQ(Request(Arp, SilentIp, Resolved.Event, &Mac), EFI_NOT_READY);
  // Shorter than the shortest retry time-out, 200 ms, so only the first request can be out.
  Advance(50);
  EXPECT_EQ(RequestsFor(SilentIp), 1u);
  EXPECT_EQ(Resolved.Signals, 0);
  Advance(C.GiveUpMs);
  // The first request was already taken above; for TwoFast, 3 - 1 = 2 remain.
  EXPECT_EQ(RequestsFor(SilentIp), C.Requests - 1) << "retries";
  ASSERT_EQ(Resolved.Signals, 1);
  EXPECT_TRUE(IsZeroMac(Mac)) << "a failed resolution leaves the address zero";
  EXPECT_EQ(Resolved.DpcRuns, 1);
  ARP_STATISTICS After = Stats(Arp);
  EXPECT_EQ(After.Failed, 1u);
  EXPECT_EQ(After.PendingRequests, 0u);
  // A second full period shows that the driver has really stopped and does not signal the event
  // twice.
  Advance(C.GiveUpMs);
  EXPECT_EQ(RequestsFor(SilentIp), 0u);
  EXPECT_EQ(Resolved.Signals, 1);
}

// Time-outs are multiplied by Ms to reach 100 ns units: 200 * 10000 = 2000000. The names become
// part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ArpRetryTest,
                         ::testing::Values(RetryCase{"Defaults", 0, 0, 4, 5000},
                                           RetryCase{"TwoFast", 2, 200 * Ms, 3, 1000},
                                           RetryCase{"OneSlow", 1, 1500 * Ms, 2, 4000}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ArpTest, CancelFinishesMatchingWaitersAndStopsAnAbandonedRequest) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  Completion &A = NewCompletion();
  Completion &B = NewCompletion();
  EFI_MAC_ADDRESS MacA = Marked();
  EFI_MAC_ADDRESS MacB = Marked();
  EFI_IPv4_ADDRESS Silent = ToEfi(SilentIp);
  ASSERT_EQ(Request(Arp, SilentIp, A.Event, &MacA), EFI_NOT_READY);
  ASSERT_EQ(Request(Arp, SilentIp, B.Event, &MacB), EFI_NOT_READY);

  // Address and event together select one waiter; the other one for the same address must not be
  // touched.
  ASSERT_EQ(Arp->Cancel(Arp, &Silent, A.Event), EFI_SUCCESS);
  EXPECT_EQ(A.Signals, 1);
  EXPECT_EQ(A.DpcRuns, 1) << "deferred procedures ran before Cancel returned";
  EXPECT_TRUE(IsZeroMac(MacA));
  EXPECT_EQ(B.Signals, 0) << "the other waiter keeps waiting";
  // Long enough for one retry, so the count of two is the first request plus that retry.
  Advance(1500);
  EXPECT_EQ(RequestsFor(SilentIp), 2u) << "the request goes on for the remaining waiter";

  // With both arguments null, whatever this child still waits for is cancelled.
  ASSERT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(B.Signals, 1);
  EXPECT_TRUE(IsZeroMac(MacB));
  // The time the Defaults case needs to use up its retries, so a request that was still running
  // would show.
  Advance(5000);
  EXPECT_EQ(RequestsFor(SilentIp), 0u) << "nobody waits, so the request stopped";
  // Nothing is pending any more, so even a valid address matches no waiter.
  EXPECT_EQ(Arp->Cancel(Arp, &Silent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Cancel(nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ArpTest, AnswersRequestsForItsStationAddressAndLearnsTheAsker) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  Remote->Send(Host::BuildArpRequest(PeerMac, PeerIp, StationIp));
  std::optional<Host::Frame> Reply = Remote->WaitFor(Host::IsArpReplyFrom(StationIp), 200);
  ASSERT_TRUE(Reply.has_value());
  EXPECT_EQ(Host::ParseEthernet(*Reply)->Destination, PeerMac) << "replies are unicast";
  std::optional<Host::ArpPacket> Packet = Host::ParseArp(*Reply);
  EXPECT_EQ(Packet->SenderMac, NicMac);
  EXPECT_EQ(Packet->TargetMac, PeerMac);
  EXPECT_EQ(Packet->TargetIp, PeerIp);

  // The asker's address pair came with its request, so the driver can answer a later lookup
  // without sending anything.
  Host::MacAddress Learned;
  EXPECT_EQ(Entries(Arp, PeerIp, &Learned), 1u);
  EXPECT_EQ(Learned, PeerMac);
  EFI_MAC_ADDRESS Mac = {};
  EXPECT_EQ(Request(Arp, PeerIp, nullptr, &Mac), EFI_SUCCESS);

  // Someone asking for another host is neither answered nor learned.
  Host::Peer Stranger(*Lan, OtherMac);
  Stranger.Send(Host::BuildArpRequest(OtherMac, Host::Ipv4Address::Parse("192.0.2.3"), SilentIp));
  Advance(200);
  EXPECT_EQ(Stranger.Count(Host::IsArpReplyFrom(SilentIp)), 0u);
  EXPECT_EQ(Entries(Arp, Host::Ipv4Address::Parse("192.0.2.3")), 0u);
  // The stranger's request is counted as received although it is ignored: two received, but one
  // reply and one learned entry.
  ARP_STATISTICS After = Stats(Arp);
  EXPECT_EQ(After.RepliesSent, 1u);
  EXPECT_EQ(After.Learned, 1u);
  EXPECT_EQ(After.RequestsReceived, 2u);
}

TEST_F(ArpTest, TrafficRefreshesKnownEntriesButNeverStaticOnes) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  const Host::Ipv4Address Fixed = Host::Ipv4Address::Parse("192.0.2.50");
  const Host::Ipv4Address Unknown = Host::Ipv4Address::Parse("192.0.2.60");
  // 100000000 units are 10 seconds, so this entry is dynamic but cannot expire during the 200 ms
  // below. Both entries start with OtherMac while the announcements carry PeerMac, which makes a
  // change visible.
  ASSERT_EQ(Add(Arp, PeerIp, OtherMac, 100000000), EFI_SUCCESS);
  ASSERT_EQ(Add(Arp, Fixed, OtherMac, 0), EFI_SUCCESS);
  // Gratuitous announcements (not addressed to this station).
  Remote->Send(Host::BuildArpReply(PeerMac, PeerIp, Host::MacAddress::Broadcast(), PeerIp));
  // Sender and target address are the same in an announcement, so the station is not the one
  // addressed and only an existing entry can be affected.
  Remote->Send(Host::BuildArpReply(PeerMac, Fixed, Host::MacAddress::Broadcast(), Fixed));
  Remote->Send(Host::BuildArpReply(PeerMac, Unknown, Host::MacAddress::Broadcast(), Unknown));
  Advance(200);
  Host::MacAddress Mac;
  EXPECT_EQ(Entries(Arp, PeerIp, &Mac), 1u);
  EXPECT_EQ(Mac, PeerMac) << "a known sender's entry follows its packets";
  EXPECT_EQ(Entries(Arp, Fixed, &Mac), 1u);
  EXPECT_EQ(Mac, OtherMac) << "static entries are not changed by traffic";
  EXPECT_EQ(Entries(Arp, Unknown), 0u) << "unknown senders not talking to us are not learned";
}

TEST_F(ArpTest, AddFindDeleteAndFlushManageTheCache) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  const Host::Ipv4Address Dynamic = Host::Ipv4Address::Parse("192.0.2.40");
  EFI_IPv4_ADDRESS Ip = ToEfi(PeerIp);
  EFI_MAC_ADDRESS Hw = ToEfi(PeerMac);
  // A normal entry needs both addresses, so leaving out either is refused. The deny entries in a
  // later test get by with one.
  EXPECT_EQ(Arp->Add(Arp, FALSE, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp->Add(Arp, FALSE, &Ip, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Add(Arp, PeerIp, OtherMac, 0), EFI_SUCCESS);
  EXPECT_EQ(Add(Arp, PeerIp, PeerMac, 0), EFI_ACCESS_DENIED);
  // The overwrite replaces the MAC of the existing entry, which the searches by hardware address
  // below rely on.
  EXPECT_EQ(Add(Arp, PeerIp, PeerMac, 0, TRUE), EFI_SUCCESS);
  ASSERT_EQ(Add(Arp, Dynamic, OtherMac, 600000000), EFI_SUCCESS);

  UINT32 Length = 0;
  UINT32 Count = 0;
  EFI_ARP_FIND_DATA *Found = nullptr;
  // Calls Find directly instead of through Entries, because the layout and flags of the returned
  // record are what is being checked.
  ASSERT_EQ(Arp->Find(Arp, TRUE, &Ip, &Length, &Count, &Found, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Length, 24u) << "12-byte header, 4-byte and 6-byte addresses, 4-byte aligned";
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Found->Size, 24u);
  EXPECT_FALSE(Found->DenyFlag);
  EXPECT_TRUE(Found->StaticFlag);
  EXPECT_EQ(Found->HwAddressType, 1);
  EXPECT_EQ(Found->SwAddressType, 0x0800);
  EXPECT_EQ(Found->HwAddressLength, 6);
  EXPECT_EQ(Found->SwAddressLength, 4);
  const auto *Addresses = reinterpret_cast<const uint8_t *>(Found + 1);
  EXPECT_EQ(Host::Ipv4Address::From(Addresses), PeerIp);
  EXPECT_EQ(Host::MacAddress::From(Addresses + 4), PeerMac);
  FreePool(Found);

  EFI_MAC_ADDRESS ByHw = ToEfi(OtherMac);
  // Without a result pointer Find only counts, so there is nothing to free.
  ASSERT_EQ(Arp->Find(Arp, FALSE, &ByHw, &Length, &Count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u) << "only the dynamic entry still has the other MAC";
  ASSERT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Count, 2u);
  // With no output to fill in at all the call is refused.
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, nullptr, nullptr, nullptr, FALSE),
            EFI_INVALID_PARAMETER);

  ASSERT_EQ(Arp->Flush(Arp), EFI_SUCCESS);
  EXPECT_EQ(Entries(Arp, Dynamic), 0u) << "Flush removes dynamic entries";
  EXPECT_EQ(Entries(Arp, PeerIp), 1u) << "and keeps static ones";
  // Only the static entry is left and Flush does not touch it, so there was nothing to remove.
  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_FOUND);
  // Delete also works on static entries and can search by hardware address; this matches because
  // the overwrite above stored PeerMac.
  ASSERT_EQ(Arp->Delete(Arp, FALSE, &Hw), EFI_SUCCESS);
  EXPECT_EQ(Entries(Arp, PeerIp), 0u);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, &Ip), EFI_NOT_FOUND);
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, &Length, &Count, nullptr, FALSE), EFI_NOT_FOUND);
  // Count still held 2 from the earlier search, so this shows that a search without matches resets
  // it.
  EXPECT_EQ(Count, 0u);
}

// Nobody answers for SilentIp, so the added entry is the only thing that can finish the request.
// Time is not advanced either: the waiter must be signalled before Add returns.
TEST_F(ArpTest, AddResolvesAPendingRequest) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  Completion &Resolved = NewCompletion();
  EFI_MAC_ADDRESS Mac = {};
  ASSERT_EQ(Request(Arp, SilentIp, Resolved.Event, &Mac), EFI_NOT_READY);
  ASSERT_EQ(Add(Arp, SilentIp, OtherMac, 0), EFI_SUCCESS);
  EXPECT_EQ(Resolved.Signals, 1);
  EXPECT_EQ(FromEfi(Mac), OtherMac);
  EXPECT_EQ(Entries(Arp, SilentIp), 1u);
  EXPECT_EQ(Stats(Arp).PendingRequests, 0u);
}

// One entry denies an IP address and the other a MAC, each without its counterpart. The first
// request comes from the denied IP with a permitted MAC and the second the other way round, so
// each entry must cause exactly one of the two drops.
TEST_F(ArpTest, DeniedAddressesAreRefusedAndIgnored) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  EFI_IPv4_ADDRESS Ip = ToEfi(PeerIp);
  EFI_MAC_ADDRESS Hw = ToEfi(OtherMac);
  ASSERT_EQ(Arp->Add(Arp, TRUE, &Ip, nullptr, 0, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Arp->Add(Arp, TRUE, nullptr, &Hw, 0, FALSE), EFI_SUCCESS);
  EFI_MAC_ADDRESS Mac = {};
  // The refusal comes at once, with no request sent and no waiter left behind.
  EXPECT_EQ(Request(Arp, PeerIp, nullptr, &Mac), EFI_ACCESS_DENIED);
  Remote->Send(Host::BuildArpRequest(PeerMac, PeerIp, StationIp));
  Host::Peer Other(*Lan, OtherMac);
  Other.Send(Host::BuildArpRequest(OtherMac, Host::Ipv4Address::Parse("192.0.2.3"), StationIp));
  Advance(200);
  EXPECT_EQ(Remote->Count(Host::IsArpReplyFrom(StationIp)), 0u);
  EXPECT_EQ(Other.Count(Host::IsArpReplyFrom(StationIp)), 0u);
  EXPECT_EQ(Stats(Arp).DroppedDenied, 2u);

  UINT32 Length = 0;
  UINT32 Count = 0;
  EFI_ARP_FIND_DATA *Found = nullptr;
  ASSERT_EQ(Arp->Find(Arp, FALSE, &Hw, &Length, &Count, &Found, FALSE), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_TRUE(Found->DenyFlag);
  FreePool(Found);
}

TEST_F(ArpTest, EntriesExpireAfterTheirTimeout) {
  // The last argument is the entry time-out for learned addresses, 500 ms; the zeros before it
  // keep the default retries.
  EFI_ARP_PROTOCOL *Arp = NewArpChild(StationIp, true, nullptr, 0, 0, 500 * Ms);
  ASSERT_NE(Arp, nullptr);
  Remote->Send(Host::BuildArpRequest(PeerMac, PeerIp, StationIp));
  Advance(100);
  // Proves the entry was learned in the first place; otherwise its absence later would mean
  // nothing.
  ASSERT_EQ(Entries(Arp, PeerIp), 1u);
  ASSERT_EQ(Add(Arp, SilentIp, OtherMac, 300 * Ms), EFI_SUCCESS);
  // The learned entry runs out about 500 ms after the start and the added one at about 400 (100 +
  // 300). The check comes at about 1100 ms, past both.
  Advance(1000);
  EXPECT_EQ(Entries(Arp, PeerIp), 0u) << "learned with the configured entry time-out";
  EXPECT_EQ(Entries(Arp, SilentIp), 0u) << "added with its own time-out";
}

TEST_F(ArpTest, ConfigureChecksItsArgumentsAndGuardsTheStationAddress) {
  // The false leaves the child unconfigured, so the calls below must answer EFI_NOT_STARTED.
  EFI_ARP_PROTOCOL *Arp = NewArpChild(StationIp, false);
  ASSERT_NE(Arp, nullptr);
  EFI_IPv4_ADDRESS Station = ToEfi(StationIp);
  EFI_MAC_ADDRESS Mac = {};
  EXPECT_EQ(Request(Arp, PeerIp, nullptr, &Mac), EFI_NOT_STARTED);
  EXPECT_EQ(Arp->Cancel(Arp, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Arp->Flush(Arp), EFI_NOT_STARTED);
  EXPECT_EQ(Arp->Delete(Arp, TRUE, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(Add(Arp, PeerIp, PeerMac, 0), EFI_NOT_STARTED);
  // Find gets one valid output here, because with none it would have a second reason to fail and
  // EFI_NOT_STARTED would prove less.
  UINT32 Count = 0;
  EXPECT_EQ(Arp->Find(Arp, TRUE, nullptr, nullptr, &Count, nullptr, FALSE), EFI_NOT_STARTED);

  struct Case {
    const char *Name;
    UINT16 Type;
    UINT8 Length;
    bool Station;
    EFI_STATUS Expected;
  };
  // The valid case has to stay last: it configures the child, and the checks after the loop build
  // on that. Values below 0x0600 in the Ethernet type field are lengths, which is why 0x0010 is
  // invalid rather than unsupported.
  const Case Cases[] = {{"IPv6 type", 0x86DD, 16, true, EFI_UNSUPPORTED},
                        {"a length, not a type", 0x0010, 4, true, EFI_INVALID_PARAMETER},
                        {"zero length", 0x0800, 0, true, EFI_INVALID_PARAMETER},
                        {"IPv4 with 16 bytes", 0x0800, 16, true, EFI_INVALID_PARAMETER},
                        {"no station address", 0x0800, 4, false, EFI_INVALID_PARAMETER},
                        {"IPv4", 0x0800, 4, true, EFI_SUCCESS}};
  for (const Case &C : Cases) {
    // Zeroed first, so the timing fields ask for the defaults and only the address fields decide
    // the result.
    EFI_ARP_CONFIG_DATA Config{};
    Config.SwAddressType = C.Type;
    Config.SwAddressLength = C.Length;
    Config.StationAddress = C.Station ? &Station : nullptr;
    EXPECT_EQ(Arp->Configure(Arp, &Config), C.Expected) << C.Name;
  }
  EFI_ARP_CONFIG_DATA Same{0x0800, 4, &Station, 0, 5, 0};
  EXPECT_EQ(Arp->Configure(Arp, &Same), EFI_SUCCESS) << "same station, new timing";
  EFI_IPv4_ADDRESS Elsewhere = ToEfi(PeerIp);
  // A configured child may change its timing but not its station address; for that it first has to
  // be reset with a null configuration.
  EFI_ARP_CONFIG_DATA Moved{0x0800, 4, &Elsewhere, 0, 0, 0};
  EXPECT_EQ(Arp->Configure(Arp, &Moved), EFI_ACCESS_DENIED);
  EXPECT_EQ(Arp->Configure(nullptr, &Same), EFI_INVALID_PARAMETER);
}

// Both children use the same station address and wait for the same silent target, so they share
// one request. Finishing one child's waiter must leave the other's alone.
TEST_F(ArpTest, ResetAndDestroyFinishTheChildsWaiters) {
  EFI_HANDLE Handle = nullptr;
  EFI_ARP_PROTOCOL *Reset = NewArpChild();
  EFI_ARP_PROTOCOL *Destroyed = NewArpChild(StationIp, true, &Handle);
  ASSERT_TRUE(Reset && Destroyed);
  Completion &OnReset = NewCompletion();
  Completion &OnDestroy = NewCompletion();
  EFI_MAC_ADDRESS ResetMac = Marked();
  EFI_MAC_ADDRESS DestroyMac = Marked();
  ASSERT_EQ(Add(Reset, PeerIp, PeerMac, 0), EFI_SUCCESS);
  ASSERT_EQ(Request(Reset, SilentIp, OnReset.Event, &ResetMac), EFI_NOT_READY);
  ASSERT_EQ(Request(Destroyed, SilentIp, OnDestroy.Event, &DestroyMac), EFI_NOT_READY);

  // A null configuration resets the child, which must finish its waiters before the call returns.
  ASSERT_EQ(Reset->Configure(Reset, nullptr), EFI_SUCCESS);
  EXPECT_EQ(OnReset.Signals, 1);
  EXPECT_TRUE(IsZeroMac(ResetMac));
  EXPECT_EQ(OnDestroy.Signals, 0) << "the request passes to the other child";
  // Read through the surviving child, and before it is destroyed, since its protocol pointer must
  // not be used after that.
  EXPECT_EQ(Stats(Destroyed).CacheEntries, 0u) << "the reset child's entries went with it";

  ASSERT_EQ(DestroyArpChild(Handle), EFI_SUCCESS);
  EXPECT_EQ(OnDestroy.Signals, 1);
  EXPECT_TRUE(IsZeroMac(DestroyMac));
}

TEST_F(ArpTest, BroadcastAndMulticastTargetsNeedNoTraffic) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  EFI_MAC_ADDRESS Mac = Marked();
  // A null target address means broadcast.
  ASSERT_EQ(Arp->Request(Arp, nullptr, nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(FromEfi(Mac), Host::MacAddress::Broadcast());
  Mac = Marked();
  ASSERT_EQ(Request(Arp, Host::Ipv4Address::Parse("255.255.255.255"), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(FromEfi(Mac), Host::MacAddress::Broadcast());
  ASSERT_EQ(Request(Arp, Host::Ipv4Address::Parse("224.0.0.251"), nullptr, &Mac), EFI_SUCCESS);
  EXPECT_EQ(FromEfi(Mac).ToString(), "01:00:5e:00:00:fb");
  EXPECT_EQ(Arp->Request(Arp, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // Counts frames of every kind after a pause, so neither an immediate nor a delayed one can slip
  // through.
  Advance(100);
  EXPECT_EQ(Remote->Count(), 0u);
}

TEST_F(ArpTest, MediaAbsentResolutionFails) {
  EFI_ARP_PROTOCOL *Arp = NewArpChild();
  ASSERT_NE(Arp, nullptr);
  // The peer would answer if it were asked, so the failure can only come from the missing link.
  Remote->AnswerArp(PeerIp);
  Nic->SetMediaPresent(false);
  Completion &Resolved = NewCompletion();
  EFI_MAC_ADDRESS Mac = Marked();
  ASSERT_EQ(Request(Arp, PeerIp, Resolved.Event, &Mac), EFI_NOT_READY);
  // Enough time for the default retries to run out, as in the Defaults case, so the waiter is
  // finished by giving up.
  Advance(5000);
  ASSERT_EQ(Resolved.Signals, 1);
  EXPECT_TRUE(IsZeroMac(Mac));
  EXPECT_EQ(Remote->Count(), 0u) << "nothing left the NIC";
  EXPECT_EQ(Nic->Drops().TxNoMedia, 0u) << "MNP kept the frames from the interface";

  // The failure must not be remembered: once the link is back, a new request for the same address
  // goes out and the same peer answers it.
  Nic->SetMediaPresent(true);
  Completion &Again = NewCompletion();
  ASSERT_EQ(Request(Arp, PeerIp, Again.Event, &Mac), EFI_NOT_READY);
  Advance(200);
  EXPECT_EQ(Again.Signals, 1);
  EXPECT_EQ(FromEfi(Mac), PeerMac);
}

}  // namespace
}  // namespace LinkTest
