// Reassembly: Reassemble on fragments as PreprocessDatagram leaves them (header stripped,
// receive record filled), and whole datagrams arriving in pieces from the peer.
#include <algorithm>

#include "DatagramFixture.h"

namespace TrelisTest {
namespace {

// ---- Reassemble ---------------------------------------------------------------------------------

struct Piece {
  // Has to be a multiple of 8, because Fragment stores it divided by 8, and Start + Length must
  // not exceed DatagramBytes, because the bytes are copied out of Datagram.
  uint32_t Start;
  uint32_t Length;
  bool More;
};

struct ReassemblyCase {
  const char *Name;
  std::vector<Piece> Arrivals;
  int CompletesAt;  // index of the arrival that completes the datagram, -1: none does
  // Expected count of fragments dropped because others already supply all their bytes. A partial
  // overlap that is merely trimmed does not count.
  uint64_t Covered;
  // Nonzero also tells the test that the whole entry must be gone, not just the offending
  // fragment.
  uint64_t BadLength;
};

void PrintTo(const ReassemblyCase &Case, std::ostream *Out) { *Out << Case.Name; }

constexpr uint32_t DatagramBytes = 48;
constexpr uint16_t Identification = 0x4242;

class ReassembleTest : public Host::PlatformTest,
                       public ::testing::WithParamInterface<ReassemblyCase> {
 protected:
  void SetUp() override {
    Host::PlatformTest::SetUp();
    ReassemblyTableInit(&Table);
  }
  void TearDown() override {
    // Rows that do not complete leave fragments in the table. They have to be released while the
    // platform beneath is still up, so this comes before the base TearDown.
    ReassemblyTableClean(&Table);
    Host::PlatformTest::TearDown();
  }

  // A fragment of Datagram as the input path hands it to Reassemble.
  NetBuf *Fragment(const Piece &P) {
    // Leaves 20 bytes in front for the header, which is filled in place below.
    std::vector<uint8_t> Bytes(20, 0);
    Bytes.insert(Bytes.end(), Datagram.begin() + P.Start, Datagram.begin() + P.Start + P.Length);
    NetBuf *Packet = MakePacket(Bytes);
    auto *Head = reinterpret_cast<EFI_IP4_HEADER *>(NetBufByteAt(Packet, 0, nullptr));
    Head->Version = 4;
    Head->HeaderLength = 5;
    // Assigned without a byte swap, as are the identification and the fragmentation field:
    // Reassemble works on headers already in host order.
    Head->TotalLength = UINT16(20 + P.Length);
    Head->Identification = Identification;
    // The offset is stored in 8-byte units next to the flag: Start 16 with more to follow gives 2
    // plus the more-fragments bit.
    Head->Fragmentation = UINT16(P.Start / 8) | (P.More ? IP4_FRAGMENT_MORE_FRAGMENTS : 0);
    Head->Protocol = ExperimentalProtocol;
    Ip4HeaderSetSource(Head, PeerIp.Value());
    Ip4HeaderSetDestination(Head, StationIp.Value());
    Packet->Ip.Ip4 = Head;
    Ip4RxInfo *Info = Ip4GetRxInfo(Packet);
    *Info = {};
    Info->Cast = CastLocalHost;
    Info->Start = P.Start;
    Info->Length = P.Length;
    // End is exclusive, so neighbouring fragments meet when one's End equals the next one's Start.
    Info->End = P.Start + P.Length;
    // Takes the header off the front of the data. Its bytes stay in the buffer's memory, so Ip.Ip4
    // set above can still be used.
    NetBufShrink(Packet, 20, TRUE);
    return Packet;
  }

  // Counts datagrams being assembled, not fragments. Each bucket is the head of a circular list,
  // so the walk ends on returning to it, and an empty bucket adds nothing.
  size_t Entries() {
    size_t Count = 0;
    for (LIST_ENTRY &Bucket : Table.Bucket) {
      for (LIST_ENTRY *Link = Bucket.ForwardLink; Link != &Bucket; Link = Link->ForwardLink)
        ++Count;
    }
    return Count;
  }

  Ip4ReassemblyTable Table;
  std::vector<uint8_t> Datagram = Pattern(DatagramBytes, 11);
};

TEST_P(ReassembleTest, BuildsTheDatagramFromWhatArrived) {
  const ReassemblyCase &Case = GetParam();
  NetBuf *Whole = nullptr;
  for (size_t Index = 0; Index < Case.Arrivals.size(); ++Index) {
    // The fragment passes to Reassemble, which returns null while the datagram is incomplete; the
    // test must not release it afterwards.
    NetBuf *Result = Reassemble(&Table, Fragment(Case.Arrivals[Index]));
    if (int(Index) == Case.CompletesAt) {
      ASSERT_NE(Result, nullptr) << Case.Name << ": arrival " << Index;
      Whole = Result;
    } else {
      EXPECT_EQ(Result, nullptr) << Case.Name << ": arrival " << Index;
      // An unexpected result is the test's to free, so that a failed expectation does not cause a
      // leak as well.
      if (Result != nullptr) NetBufRelease(Result);
    }
  }
  EXPECT_EQ(Table.Statistics.DroppedCovered, Case.Covered) << Case.Name;
  EXPECT_EQ(Table.Statistics.DroppedBadLength, Case.BadLength) << Case.Name;
  if (Whole == nullptr) {
    // An incomplete datagram keeps its entry and waits for more, while an inconsistent one is
    // discarded together with everything it had collected.
    EXPECT_EQ(Entries(), Case.BadLength != 0 ? 0u : 1u) << Case.Name;
    return;
  }
  EXPECT_EQ(Entries(), 0u) << Case.Name;
  EXPECT_EQ(Table.Statistics.Reassembled, 1u);
  EXPECT_EQ(PacketBytes(Whole), Datagram) << Case.Name;
  ASSERT_NE(Whole->Ip.Ip4, nullptr);
  // The result must carry a header with offset 0 whichever fragment came last; in the in-order row
  // the last arrival had offset 32.
  EXPECT_EQ(Whole->Ip.Ip4->Fragmentation & IP4_FRAGMENT_OFFSET_MASK, 0) << Case.Name;
  EXPECT_EQ(Whole->Ip.Ip4->Identification, Identification);
  EXPECT_EQ(Ip4GetRxInfo(Whole)->Start, 0) << Case.Name;
  NetBufRelease(Whole);
}

// Ranges are start, length and more. In the trimming row, 8-24 loses its head to 0-16, and the
// remaining 16-24 lies within 16-32, so it counts as covered. In the row covering later fragments,
// 0-40 swallows 8-16 and 24-32, which makes two, while 40-48 stays. In the last row the final
// fragment sets the end at 32 although 32-48 is already held, so the datagram is thrown away.
INSTANTIATE_TEST_SUITE_P(
    Trelis, ReassembleTest,
    ::testing::Values(
        ReassemblyCase{"in order", {{0, 16, true}, {16, 16, true}, {32, 16, false}}, 2, 0, 0},
        ReassemblyCase{"reverse order", {{32, 16, false}, {16, 16, true}, {0, 16, true}}, 2, 0, 0},
        ReassemblyCase{
            "duplicate", {{16, 16, true}, {16, 16, true}, {32, 16, false}, {0, 16, true}}, 3, 1, 0},
        ReassemblyCase{"shorter duplicate",
                       {{0, 16, true}, {0, 8, true}, {16, 16, true}, {32, 16, false}},
                       3,
                       1,
                       0},
        ReassemblyCase{"covered by the previous fragment",
                       {{0, 32, true}, {8, 16, true}, {32, 16, false}},
                       2,
                       1,
                       0},
        ReassemblyCase{"overlapping the previous fragment's tail",
                       {{0, 24, true}, {16, 16, true}, {32, 16, false}},
                       2,
                       0,
                       0},
        ReassemblyCase{
            "overlapping the next fragment's head", {{16, 32, false}, {0, 24, true}}, 1, 0, 0},
        ReassemblyCase{"same start as the next fragment after trimming",
                       {{0, 16, true}, {16, 16, true}, {8, 16, true}, {32, 16, false}},
                       3,
                       1,
                       0},
        ReassemblyCase{"covering later fragments",
                       {{8, 8, true}, {24, 8, true}, {40, 8, false}, {0, 40, true}},
                       3,
                       2,
                       0},
        ReassemblyCase{"gap filled behind two later fragments",
                       {{0, 8, true}, {24, 8, true}, {40, 8, false}, {8, 16, true}, {32, 8, true}},
                       4,
                       0,
                       0},
        ReassemblyCase{"overlap found behind two later fragments",
                       {{0, 16, true}, {32, 8, true}, {40, 8, false}, {8, 16, true}, {24, 8, true}},
                       4,
                       0,
                       0},
        ReassemblyCase{"incomplete", {{0, 16, true}, {32, 16, false}}, -1, 0, 0},
        // A final fragment that ends before data already held: the datagram is inconsistent.
        ReassemblyCase{"data behind the final fragment",
                       {{32, 16, true}, {0, 16, true}, {16, 16, false}},
                       -1,
                       0,
                       1}));

// ---- From the wire ------------------------------------------------------------------------------

class WireReassemblyTest : public DatagramTest {
 protected:
  void SetUp() override {
    DatagramTest::SetUp();
    if (HasFatalFailure()) return;
    Receiver = ConfiguredInstance(StationConfig());
    ASSERT_NE(Receiver, nullptr);
  }

  size_t Entries() {
    size_t Count = 0;
    for (LIST_ENTRY &Bucket : Service()->ReassemblyTable.Bucket) {
      for (LIST_ENTRY *Link = Bucket.ForwardLink; Link != &Bucket; Link = Link->ForwardLink)
        ++Count;
    }
    return Count;
  }

  // The identification is fixed, so fragments from separate calls belong to the same datagram as
  // far as the table can tell. PerFragment should be a multiple of 8, as offsets are counted in
  // such units.
  std::vector<Host::Frame> Fragments(const std::vector<uint8_t> &Payload, size_t PerFragment) {
    Host::Ipv4Packet Ip = FromPeer(ExperimentalProtocol, Payload);
    Ip.Identification = 0x5151;
    return Host::BuildIpv4Fragments(NicMac, PeerMac, Ip, PerFragment);
  }

  EFI_IP4_PROTOCOL *Receiver = nullptr;
};

TEST_F(WireReassemblyTest, ReversedFragmentsWithADuplicateMakeOneDatagram) {
  ReceiveToken *Token = PostReceive(Receiver);
  std::vector<uint8_t> Payload = Pattern(1000, 5);
  std::vector<Host::Frame> Frames = Fragments(Payload, 400);
  ASSERT_EQ(Frames.size(), 3u);
  // 1000 bytes give fragments of 400, 400 and 200. They go out last first, and the 200-byte one is
  // sent twice, so its second copy is the single covered fragment expected below.
  for (auto It = Frames.rbegin(); It != Frames.rend(); ++It) {
    Remote->Send(*It);
    if (It == Frames.rbegin()) Remote->Send(*It);
  }
  Settle();
  ASSERT_TRUE(Token->Done());
  EXPECT_EQ(ReceivedBytes(Token->Data()), Payload);
  EXPECT_EQ(ReadHeader(Token->Data()->Header).Source, PeerIp);
  EXPECT_EQ(Service()->ReassemblyTable.Statistics.Reassembled, 1u);
  EXPECT_EQ(Service()->ReassemblyTable.Statistics.DroppedCovered, 1u);
  EXPECT_EQ(Entries(), 0u);
}

// The largest datagram, 65,535 bytes with its header, in 45 fragments of up to 1,480 bytes,
// arriving in order, reversed and interleaved (odd fragments first, then the even ones).
TEST_F(WireReassemblyTest, LargestDatagramCompletesInEveryArrivalOrder) {
  // 65535 - 20 = 65515 payload bytes: 44 fragments of 1480 make 65120, and the 45th carries the
  // remaining 395.
  std::vector<uint8_t> Payload = Pattern(65535 - 20, 9);
  std::vector<Host::Frame> Frames = Fragments(Payload, 1480);
  ASSERT_EQ(Frames.size(), 45u);
  std::vector<size_t> InOrder(Frames.size());
  for (size_t Index = 0; Index < InOrder.size(); ++Index) InOrder[Index] = Index;
  std::vector<size_t> Reversed(InOrder.rbegin(), InOrder.rend());
  std::vector<size_t> Interleaved;
  for (size_t Index = 1; Index < Frames.size(); Index += 2) Interleaved.push_back(Index);
  for (size_t Index = 0; Index < Frames.size(); Index += 2) Interleaved.push_back(Index);

  uint64_t Completed = 0;
  for (const std::vector<size_t> *Order : {&InOrder, &Reversed, &Interleaved}) {
    ReceiveToken *Token = PostReceive(Receiver);
    for (size_t Index : *Order) {
      // Checked before each send, the last one included, so the token may complete only once the
      // final missing fragment has arrived.
      EXPECT_FALSE(Token->Done()) << "complete before fragment " << Index;
      Remote->Send(Frames[Index]);
      // Lets the driver process this fragment before the next check; otherwise an early completion
      // could go unnoticed.
      Settle();
    }
    ASSERT_TRUE(Token->Done());
    EXPECT_EQ(Token->Data()->DataLength, Payload.size());
    EXPECT_EQ(ReceivedBytes(Token->Data()), Payload);
    // The statistic runs on over all three orders, so the expected value grows by one per round.
    // All rounds use the same identification, which works because each one empties the table
    // first.
    EXPECT_EQ(Service()->ReassemblyTable.Statistics.Reassembled, ++Completed);
    EXPECT_EQ(Entries(), 0u);
    RecycleToken(Token);
  }
  // The fragments do not overlap, so no order of arrival may cause one to be counted as covered.
  EXPECT_EQ(Service()->ReassemblyTable.Statistics.DroppedCovered, 0u);
}

TEST_F(WireReassemblyTest, IncompleteDatagramDisappearsAfter120Ticks) {
  ReceiveToken *Token = PostReceive(Receiver);
  std::vector<Host::Frame> Frames = Fragments(Pattern(1000), 400);
  Remote->Send(Frames[0]);
  Remote->Send(Frames[1]);
  Settle();
  EXPECT_EQ(Entries(), 1u);
  // Stops one tick short of the limit, so the pair of checks pins the expiry to the 120th tick
  // exactly.
  Ticks(119);
  EXPECT_EQ(Entries(), 1u);
  Ticks(1);
  EXPECT_EQ(Entries(), 0u);
  EXPECT_EQ(Service()->ReassemblyTable.Statistics.Expired, 1u);

  // The last fragment alone, later, starts a new datagram that never completes.
  Remote->Send(Frames[2]);
  Settle();
  // This fragment tells where the datagram ends, but bytes 0 to 799 went away with the expired
  // entry, so nothing can be delivered.
  EXPECT_FALSE(Token->Done());
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
}  // namespace TrelisTest
