// IGMP through instance group operations and a scripted querier on the LAN: reports and their
// timers, queries, version-1 compatibility, report suppression, leaves and the MNP filter.
//
// The service tick runs once a second from its own start. Each test first lines its clock up
// half a tick after a tick (Align), so that Ticks(n) crosses exactly n ticks and whatever a tick
// sends is on the LAN well before the next check.
#include <algorithm>
#include <string>

#include "InstanceFixture.h"

namespace TrelisTest {
namespace {

const Host::Ipv4Address GroupA = Host::Ipv4Address::Parse("239.1.1.1");
const Host::Ipv4Address GroupSameMac = Host::Ipv4Address::Parse("239.129.1.1");
const Host::Ipv4Address AllSystems = Host::Ipv4Address::Parse("224.0.0.1");
const Host::Ipv4Address AllRouters = Host::Ipv4Address::Parse("224.0.0.2");

struct IgmpFrame {
  Host::Ipv4Packet Ip;
  Host::IgmpMessage Message;
};

class IgmpTest : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    if (HasFatalFailure()) return;
    Ip4 = ConfiguredInstance();
    ASSERT_NE(Ip4, nullptr);
  }

  EFI_STATUS Join(const Host::Ipv4Address &Group, EFI_IP4_PROTOCOL *By = nullptr) {
    EFI_IPv4_ADDRESS Address = Ip4AddressFromHost(Group.Value());
    By = By != nullptr ? By : Ip4;
    return By->Groups(By, TRUE, &Address);
  }
  EFI_STATUS Leave(const Host::Ipv4Address &Group) {
    EFI_IPv4_ADDRESS Address = Ip4AddressFromHost(Group.Value());
    return Ip4->Groups(Ip4, FALSE, &Address);
  }
  IgmpGroup *Find(const Host::Ipv4Address &Group) {
    return IgmpFindGroup(&Service()->IgmpState, Group.Value());
  }

  // Moves the clock to half a tick after the next service tick, watched through the report
  // timer of Group (which a tick decrements).
  void Align(const Host::Ipv4Address &Group) {
    IgmpGroup *Watched = Find(Group);
    ASSERT_NE(Watched, nullptr);
    ASSERT_GT(Watched->DelayTime, 1);
    INTN Before = Watched->DelayTime;
    for (int Step = 0; Step < 110 && Watched->DelayTime == Before; ++Step) Advance(10);
    ASSERT_EQ(Watched->DelayTime, Before - 1);
    Advance(500);
  }

  // A join whose two reports have gone (the second one ten ticks later), clock aligned.
  void JoinAndLetReportsPass(const Host::Ipv4Address &Group) {
    ASSERT_EQ(Join(Group), EFI_SUCCESS);
    Align(Group);
    Ticks(9);
    ASSERT_EQ(Find(Group)->DelayTime, 0);
    TakeIgmp();
  }

  void SendIgmp(const Host::IgmpMessage &Message, const Host::Ipv4Address &To) {
    Host::Ipv4Packet Ip = FromPeer(Host::IpProtocolIgmp, Host::SerializeIgmp(Message), To);
    Ip.TimeToLive = 1;
    Ip.Options = Host::RouterAlertOption();
    SendFromPeer(Ip, Host::MulticastMac(To));
    Advance(50);
  }

  std::vector<IgmpFrame> TakeIgmp() {
    std::vector<IgmpFrame> Frames;
    for (const Host::Ipv4Packet &Ip : TakeIpv4(Host::IsIpv4(Host::IpProtocolIgmp))) {
      if (auto Message = Host::ParseIgmp(Ip.Payload)) Frames.push_back({Ip, *Message});
    }
    return Frames;
  }

  // Reports the host sent, as (type, group) pairs.
  std::vector<std::pair<uint8_t, Host::Ipv4Address>> TakeReports() {
    std::vector<std::pair<uint8_t, Host::Ipv4Address>> Reports;
    for (const IgmpFrame &Frame : TakeIgmp()) {
      Reports.push_back({Frame.Message.Type, Frame.Message.Group});
    }
    return Reports;
  }

  EFI_IP4_PROTOCOL *Ip4 = nullptr;
};

using Reports = std::vector<std::pair<uint8_t, Host::Ipv4Address>>;

TEST_F(IgmpTest, JoinReportsAtOnceAndAgainTenTicksLater) {
  ASSERT_EQ(Join(GroupA), EFI_SUCCESS);
  Advance(50);
  std::vector<IgmpFrame> First = TakeIgmp();
  ASSERT_EQ(First.size(), 1u);
  const IgmpFrame &Report = First[0];
  EXPECT_EQ(Report.Ip.Destination, GroupA);
  EXPECT_EQ(Report.Ip.Source, StationIp);
  EXPECT_EQ(Report.Ip.TimeToLive, 1);
  EXPECT_EQ(Report.Ip.Options, Host::RouterAlertOption());
  EXPECT_TRUE(Report.Ip.ChecksumValid);
  EXPECT_EQ(Report.Message.Type, Host::IgmpV2Report);
  EXPECT_EQ(Report.Message.MaxResponseTime, 0);
  EXPECT_EQ(Report.Message.Group, GroupA);
  EXPECT_TRUE(Report.Message.ChecksumValid);
  EXPECT_EQ(Find(GroupA)->RefCnt, 1);
  EXPECT_TRUE(Find(GroupA)->ReportByUs);

  // A second instance joining the group sends nothing.
  EFI_IP4_PROTOCOL *Other = ConfiguredInstance();
  ASSERT_NE(Other, nullptr);
  ASSERT_EQ(Join(GroupA, Other), EFI_SUCCESS);
  EXPECT_EQ(Find(GroupA)->RefCnt, 2);

  Align(GroupA);
  Ticks(8);
  EXPECT_TRUE(TakeReports().empty());
  Ticks(1);
  EXPECT_EQ(TakeReports(), (Reports{{Host::IgmpV2Report, GroupA}}));
  Ticks(20);
  EXPECT_TRUE(TakeReports().empty());
}

struct QueryCase {
  const char *Name;
  uint8_t MaxResponseTime;
  unsigned TicksToReport;
};

TEST_F(IgmpTest, GeneralQueriesScheduleReportsForEveryGroup) {
  JoinAndLetReportsPass(GroupA);
  const QueryCase Cases[] = {
      {"ten seconds", 100, 10},
      {"half a second", 5, 1},
      {"two and a half seconds", 25, 2},
  };
  for (const QueryCase &Case : Cases) {
    Host::IgmpMessage Query;
    Query.Type = Host::IgmpMembershipQuery;
    Query.MaxResponseTime = Case.MaxResponseTime;
    SendIgmp(Query, AllSystems);
    Ticks(Case.TicksToReport - 1);
    EXPECT_TRUE(TakeReports().empty()) << Case.Name;
    Ticks(1);
    Reports Sent = TakeReports();
    std::sort(Sent.begin(), Sent.end());
    EXPECT_EQ(Sent, (Reports{{Host::IgmpV2Report, AllSystems}, {Host::IgmpV2Report, GroupA}}))
        << Case.Name;
    EXPECT_TRUE(Find(GroupA)->ReportByUs) << Case.Name;
  }
}

TEST_F(IgmpTest, GroupQueryShortensOnlyThatGroupsTimer) {
  ASSERT_EQ(Join(GroupA), EFI_SUCCESS);
  ASSERT_EQ(Join(GroupSameMac), EFI_SUCCESS);
  Align(GroupA);
  // Both wait nine more ticks for their second report; a query for one of them with a
  // response time of two seconds brings that one forward and leaves the other.
  Host::IgmpMessage Query;
  Query.Type = Host::IgmpMembershipQuery;
  Query.MaxResponseTime = 20;
  Query.Group = GroupA;
  SendIgmp(Query, GroupA);
  EXPECT_EQ(Find(GroupA)->DelayTime, 2);
  EXPECT_EQ(Find(GroupSameMac)->DelayTime, 9);
  // A query for the all-systems group changes nothing.
  Query.Group = AllSystems;
  Query.MaxResponseTime = 5;
  SendIgmp(Query, AllSystems);
  EXPECT_EQ(Find(GroupA)->DelayTime, 2);
  EXPECT_EQ(Find(GroupSameMac)->DelayTime, 9);
  EXPECT_EQ(Find(AllSystems)->DelayTime, 0);
  TakeIgmp();
  Ticks(2);
  EXPECT_EQ(TakeReports(), (Reports{{Host::IgmpV2Report, GroupA}}));
}

TEST_F(IgmpTest, BadChecksumQueryIsDropped) {
  JoinAndLetReportsPass(GroupA);
  Host::IgmpMessage Query;
  Query.Type = Host::IgmpMembershipQuery;
  Query.MaxResponseTime = 10;
  Query.Checksum = 0x1234;
  SendIgmp(Query, AllSystems);
  EXPECT_EQ(Service()->ControlStatistics.IgmpMalformed, 1u);
  EXPECT_EQ(Find(GroupA)->DelayTime, 0);
  Ticks(3);
  EXPECT_TRUE(TakeReports().empty());
}

TEST_F(IgmpTest, VersionOneQuerierSwitchesReportsAndSilencesLeaves) {
  JoinAndLetReportsPass(GroupA);
  Host::IgmpMessage Query;
  Query.Type = Host::IgmpMembershipQuery;
  Query.MaxResponseTime = 0;
  SendIgmp(Query, AllSystems);
  EXPECT_EQ(Service()->IgmpState.V1RouterTimer, 400);
  Ticks(9);
  EXPECT_TRUE(TakeReports().empty());
  Ticks(1);
  Reports Sent = TakeReports();
  std::sort(Sent.begin(), Sent.end());
  EXPECT_EQ(Sent, (Reports{{Host::IgmpV1Report, AllSystems}, {Host::IgmpV1Report, GroupA}}));

  ASSERT_EQ(Leave(GroupA), EFI_SUCCESS);
  Advance(50);
  EXPECT_TRUE(TakeIgmp().empty());

  // Once the querier is gone for 400 ticks, a new group is reported with version 2 again.
  Ticks(389);
  EXPECT_EQ(Service()->IgmpState.V1RouterTimer, 1);
  ASSERT_EQ(Join(GroupSameMac), EFI_SUCCESS);
  Advance(50);
  EXPECT_EQ(TakeReports(), (Reports{{Host::IgmpV1Report, GroupSameMac}}));
  Ticks(1);
  EXPECT_EQ(Service()->IgmpState.V1RouterTimer, 0);
  ASSERT_EQ(Leave(GroupSameMac), EFI_SUCCESS);
  ASSERT_EQ(Join(GroupA), EFI_SUCCESS);
  Advance(50);
  Reports After = TakeReports();
  ASSERT_FALSE(After.empty());
  EXPECT_EQ(After.back(), (std::pair<uint8_t, Host::Ipv4Address>{Host::IgmpV2Report, GroupA}));
}

TEST_F(IgmpTest, AnotherMembersReportCancelsOursAndTheLeave) {
  ASSERT_EQ(Join(GroupA), EFI_SUCCESS);
  Align(GroupA);
  TakeIgmp();
  Host::IgmpMessage Report;
  Report.Type = Host::IgmpV2Report;
  Report.Group = GroupA;
  SendIgmp(Report, GroupA);
  EXPECT_EQ(Find(GroupA)->DelayTime, 0);
  EXPECT_FALSE(Find(GroupA)->ReportByUs);
  Ticks(12);
  EXPECT_TRUE(TakeReports().empty());
  ASSERT_EQ(Leave(GroupA), EFI_SUCCESS);
  Advance(50);
  EXPECT_TRUE(TakeIgmp().empty());
  EXPECT_EQ(Find(GroupA), nullptr);
}

TEST_F(IgmpTest, LastLeaveOfAReportedGroupSendsALeave) {
  EFI_IP4_PROTOCOL *Other = ConfiguredInstance();
  ASSERT_NE(Other, nullptr);
  JoinAndLetReportsPass(GroupA);
  ASSERT_EQ(Join(GroupA, Other), EFI_SUCCESS);
  ASSERT_EQ(Leave(GroupA), EFI_SUCCESS);
  Advance(50);
  EXPECT_TRUE(TakeIgmp().empty());

  EFI_IPv4_ADDRESS Address = Ip4AddressFromHost(GroupA.Value());
  ASSERT_EQ(Other->Groups(Other, FALSE, &Address), EFI_SUCCESS);
  Advance(50);
  std::vector<IgmpFrame> Sent = TakeIgmp();
  ASSERT_EQ(Sent.size(), 1u);
  EXPECT_EQ(Sent[0].Ip.Destination, AllRouters);
  EXPECT_EQ(Sent[0].Ip.TimeToLive, 1);
  EXPECT_EQ(Sent[0].Ip.Options, Host::RouterAlertOption());
  EXPECT_EQ(Sent[0].Message.Type, Host::IgmpLeaveGroup);
  EXPECT_EQ(Sent[0].Message.Group, GroupA);
  EXPECT_TRUE(Sent[0].Message.ChecksumValid);
  EXPECT_EQ(Find(GroupA), nullptr);
}

TEST_F(IgmpTest, LeavingOneOfTwoGroupsOnOneMacKeepsTheFilter) {
  ASSERT_EQ(Join(GroupA), EFI_SUCCESS);
  ASSERT_EQ(Join(GroupSameMac), EFI_SUCCESS);
  ASSERT_EQ(Host::MulticastMac(GroupA), Host::MulticastMac(GroupSameMac));
  ASSERT_EQ(Leave(GroupSameMac), EFI_SUCCESS);

  SignalCounter *Signal = NewCounter();
  EFI_IP4_COMPLETION_TOKEN Token{};
  Token.Event = Signal->Event;
  ASSERT_EQ(Ip4->Receive(Ip4, &Token), EFI_SUCCESS);
  SendFromPeer(FromPeer(ExperimentalProtocol, Pattern(12), GroupA), Host::MulticastMac(GroupA));
  Settle();
  ASSERT_EQ(Signal->Count, 1);
  Hold(Token.Packet.RxData);
  EXPECT_EQ(ReceivedBytes(Token.Packet.RxData), Pattern(12));
}

}  // namespace
}  // namespace TrelisTest
