// The MTFTP4 driver through EFI_MTFTP4_PROTOCOL against the scripted TFTP server, over Trelis
// and over the IPv4 stand-in: size queries, reads of every size, servers with and without option
// acknowledgement, a size that lies, buffers that are too small, the packet check and its
// abort, time-outs and retries, error packets, block sizes, lost and repeated blocks, strangers,
// the 16-bit block roll-over, asynchronous tokens, resets in the middle of a transfer and the
// argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"
#include "TftpFixture.h"

namespace TftpTest {
namespace {

using Host::TftpOptionList;

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * 1024;

// Casts away const because the protocol's string fields take UINT8 *. The result points into S
// itself, so S must stay alive and unchanged for as long as a token or option list refers to it.
UINT8 *Text(const std::string &S) {
  return reinterpret_cast<UINT8 *>(const_cast<char *>(S.c_str()));
}

// Reads a 16-bit field in network byte order: the bytes 00 03 give 3, and FF FF gives 65535.
uint16_t Get16(const uint8_t *Bytes) { return uint16_t((Bytes[0] << 8) | Bytes[1]); }

// A ReadFile token with the strings it points at, and what its callbacks saw.
struct ReadJob {
  // One packet as CheckPacket saw it, reduced to the fields the tests compare.
  struct Seen {
    uint16_t Opcode;
    uint16_t Block;  // DATA; the error code for ERROR
    // Length of the whole TFTP packet, the 4-byte header included, so a full 512-byte block shows
    // as 516.
    uint32_t Length;
  };

  // The job owns the name and the option strings because the token holds bare pointers to them.
  // Changing either after Prepare would leave the token pointing at stale text.
  std::string Filename;
  TftpOptionList Options;
  // When false, the token gets a null Buffer while BufferSize and the packet check stay as they
  // are.
  bool WithBuffer = true;
  size_t BufferSize = 0;
  // Refilled with 0xEE by Prepare, so a test can tell bytes the driver stored from bytes it left
  // alone.
  std::vector<uint8_t> Buffer;
  // Called for every packet CheckPacket sees; its status is CheckPacket's.
  std::function<EFI_STATUS(const Seen &)> OnPacket;
  // Borrowed: whatever it points at must outlive the transfer.
  EFI_MTFTP4_OVERRIDE_DATA *Override = nullptr;

  // Grows over the life of the job. Prepare does not clear it, nor TimeoutCalls, so a job that is
  // read twice adds up both runs.
  std::vector<Seen> Packets;
  int TimeoutCalls = 0;
  // The driver works on this object in place and its Context points back at the job, so a job must
  // not be moved, copied over or destroyed while its transfer runs.
  EFI_MTFTP4_TOKEN Token{};

  ReadJob(std::string Name, size_t Size, TftpOptionList Opts = {})
      : Filename(std::move(Name)), Options(std::move(Opts)), BufferSize(Size) {}

  // Rebuilds the token from the fields above, so changes to WithBuffer, BufferSize, Options or
  // Override must come before this call, and direct changes to the token after it. With an event,
  // ReadFile returns at once and the event is signalled at the end; without one, ReadFile runs the
  // transfer to its end.
  EFI_MTFTP4_TOKEN *Prepare(EFI_EVENT Event = nullptr) {
    Buffer.assign(BufferSize, 0xEE);
    List.clear();
    // Binds by reference so that the pointers refer to the strings kept in Options and not to
    // copies that die with each turn of the loop.
    for (auto &[Name, Value] : Options) List.push_back({Text(Name), Text(Value)});
    Token = {};
    Token.Event = Event;
    Token.OverrideData = Override;
    Token.Filename = Text(Filename);
    Token.OptionCount = uint32_t(List.size());
    Token.OptionList = List.empty() ? nullptr : List.data();
    Token.BufferSize = BufferSize;
    Token.Buffer = WithBuffer ? Buffer.data() : nullptr;
    // This is how the static callbacks find their way back to the job.
    Token.Context = this;
    Token.CheckPacket = CheckPacket;
    Token.TimeoutCallback = TimeoutCallback;
    return &Token;
  }
  // Blocking read: no event is passed, so the status returned is the outcome of the transfer.
  EFI_STATUS Read(EFI_MTFTP4_PROTOCOL *Mtftp4) { return Mtftp4->ReadFile(Mtftp4, Prepare()); }

  // Counts DATA packets alone, leaving out an OACK or ERROR that also went through CheckPacket.
  size_t DataPackets() const {
    size_t Count = 0;
    for (const Seen &S : Packets) Count += S.Opcode == Host::TftpData;
    return Count;
  }
  // The bytes the driver says it delivered. After EFI_BUFFER_TOO_SMALL the token's BufferSize is
  // the size needed and can exceed the buffer (1 MiB + 512 for a 1 MiB buffer), so it is capped at
  // the real size.
  std::vector<uint8_t> Received() const {
    return {Buffer.begin(),
            Buffer.begin() + long(std::min<size_t>(Token.BufferSize, Buffer.size()))};
  }

 private:
  static EFI_STATUS EFIAPI CheckPacket(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                                       UINT16 PacketLen, EFI_MTFTP4_PACKET *Packet) {
    auto *Job = static_cast<ReadJob *>(Token->Context);
    const auto *Bytes = reinterpret_cast<const uint8_t *>(Packet);
    // Bytes 2 and 3 are the block number of DATA or the code of ERROR. In an OACK they are the
    // first two letters of an option name, so Block means nothing there and a hook has to look at
    // Opcode first if options were asked for.
    Seen S{Get16(Bytes), PacketLen >= 4 ? Get16(Bytes + 2) : uint16_t(0), PacketLen};
    // Recorded before the hook runs, so a packet whose check aborts the transfer, or destroys the
    // child, is still counted.
    Job->Packets.push_back(S);
    return Job->OnPacket ? Job->OnPacket(S) : EFI_SUCCESS;
  }
  // Counts the time-out and returns success, which lets the driver go on with the tries it has
  // left.
  static EFI_STATUS EFIAPI TimeoutCallback(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
    static_cast<ReadJob *>(Token->Context)->TimeoutCalls++;
    return EFI_SUCCESS;
  }

  // The option array the token points at. It is a member so that it outlives Prepare, which an
  // asynchronous read needs.
  std::vector<EFI_MTFTP4_OPTION> List;
};

// A GetInfo call's result, with the packet copied out of the pool buffer (which is freed).
struct InfoResult {
  EFI_STATUS Status = EFI_SUCCESS;
  // Kept apart from Status because a packet can come with an error status too: a server's ERROR
  // packet is handed back along with EFI_TFTP_ERROR.
  bool HadPacket = false;
  std::vector<uint8_t> Packet;
};

// Context is the int given to NewEvent, so that counter must exist for as long as the event can
// still be signalled.
VOID EFIAPI CountSignal(EFI_EVENT Event, VOID *Context) { ++*static_cast<int *>(Context); }

class Mtftp4Fixture : public TftpWorld {
 protected:
  void SetUp() override {
    TftpWorld::SetUp();
    // An ASSERT in the base SetUp leaves just that function, so the failure has to be looked for
    // here before its world is used.
    if (HasFatalFailure()) return;
    Mtftp4 = NewMtftp4(&Child);
    ASSERT_NE(Mtftp4, nullptr);
  }
  void TearDown() override {
    // The events go before the world does. Their counters are locals of the test body and are gone
    // by now, so a signal raised while the world is torn down would write to dead memory.
    for (EFI_EVENT Event : Events) gBS->CloseEvent(Event);
    TftpWorld::TearDown();
  }

  // Passes the address of a default or temporary configuration, which lives until the call
  // returns.
  EFI_STATUS Configure(const EFI_MTFTP4_CONFIG_DATA &Config = StationConfig()) {
    return Mtftp4->Configure(Mtftp4, &Config);
  }
  MTFTP4_STATISTICS Stats() {
    MTFTP4_STATISTICS S{};
    EXPECT_EQ(Mtftp4GetStatistics(Mtftp4, &S), EFI_SUCCESS);
    return S;
  }
  // Runs a blocking size query. Options is taken by value, so the strings its pointers refer to
  // last for the whole call. The null arguments mean no override and the default mode, which the
  // server sees as "octet".
  InfoResult GetInfo(const std::string &File, TftpOptionList Options = {{"tsize", "0"}}) {
    std::vector<EFI_MTFTP4_OPTION> List;
    for (auto &[Name, Value] : Options) List.push_back({Text(Name), Text(Value)});
    UINT32 Length = 0;
    EFI_MTFTP4_PACKET *Packet = nullptr;
    InfoResult Result;
    Result.Status = Mtftp4->GetInfo(Mtftp4, nullptr, Text(File), nullptr, UINT8(List.size()),
                                    List.empty() ? nullptr : List.data(), &Length, &Packet);
    // Tests the pointer and not the status, since an error answer brings a packet as well. The
    // packet belongs to the caller and is freed once its bytes are copied.
    if (Packet != nullptr) {
      Result.HadPacket = true;
      const auto *Bytes = reinterpret_cast<const uint8_t *>(Packet);
      Result.Packet.assign(Bytes, Bytes + Length);
      FreePool(Packet);
    }
    return Result;
  }
  EFI_EVENT NewEvent(int *Counter) {
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountSignal, Counter, &Event),
              EFI_SUCCESS);
    // Hands the event to TearDown for closing, so tests must not close it themselves.
    Events.push_back(Event);
    return Event;
  }
  // Runs the clock in 10 ms steps until *Counter is set, for at most Seconds.
  bool WaitForSignal(const int *Counter, uint64_t Seconds) {
    // 100 steps make a second, so a limit of 60 allows 6,000 steps. The loop stops at the first
    // step that finds the counter set, leaving the clock within 10 ms of the signal.
    for (uint64_t Step = 0; Step < Seconds * 100 && *Counter == 0; ++Step) AdvanceMilliseconds(10);
    return *Counter != 0;
  }

  EFI_MTFTP4_PROTOCOL *Mtftp4 = nullptr;
  // The handle behind Mtftp4, kept for tests that destroy the child themselves. Once that is done
  // Mtftp4 must not be used again.
  EFI_HANDLE Child = nullptr;
  std::vector<EFI_EVENT> Events;
};

// Most cases run over both IPv4 layers: the stand-in shows the MTFTP4 driver on its own, Trelis
// the whole stack. The longest one runs over Trelis only.
class Mtftp4Test : public Mtftp4Fixture, public testing::WithParamInterface<IpLayer> {
 protected:
  // Chooses the IPv4 layer from the test parameter, so each TEST_P body runs once per layer.
  IpLayer Layer() const override { return GetParam(); }
};
// Does not override Layer and so runs on the default that TftpWorld gives.
class Mtftp4OverTrelisTest : public Mtftp4Fixture {};
class Mtftp4OverStandInTest : public Mtftp4Fixture {
 protected:
  IpLayer Layer() const override { return IpLayer::StandIn; }
};

INSTANTIATE_TEST_SUITE_P(Layers, Mtftp4Test, testing::Values(IpLayer::Trelis, IpLayer::StandIn),
                         LayerName);

TEST_P(Mtftp4Test, GetInfoReturnsTheOptionAcknowledgement) {
  REQUIRE_DATAGRAM_PATH();
  Server->AddFile("Image", FileBytes(MiB));
  ASSERT_EQ(Configure(), EFI_SUCCESS);

  InfoResult Info = GetInfo("Image");
  ASSERT_EQ(Info.Status, EFI_SUCCESS);
  ASSERT_TRUE(Info.HadPacket);
  std::optional<Host::TftpMessage> Oack = Host::ParseTftp(Info.Packet);
  ASSERT_TRUE(Oack);
  EXPECT_EQ(Oack->Opcode, Host::TftpOptionAck);

  UINT32 Count = 0;
  EFI_MTFTP4_OPTION *List = nullptr;
  auto *Packet = reinterpret_cast<EFI_MTFTP4_PACKET *>(Info.Packet.data());
  // Parses the copied packet, not the driver's own buffer, which GetInfo has already freed. The
  // option strings therefore point into Info.Packet, and the two range checks below confirm it.
  ASSERT_EQ(Mtftp4->ParseOptions(Mtftp4, UINT32(Info.Packet.size()), Packet, &Count, &List),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_STREQ(reinterpret_cast<char *>(List[0].OptionStr), "tsize");
  EXPECT_STREQ(reinterpret_cast<char *>(List[0].ValueStr), "1048576");
  EXPECT_GE(List[0].OptionStr, Info.Packet.data());
  EXPECT_LT(List[0].ValueStr, Info.Packet.data() + Info.Packet.size());
  // One call frees the whole list, because the strings are part of the packet and were not
  // allocated with it.
  FreePool(List);

  ASSERT_EQ(Server->Requests().size(), 1u);
  const auto &Request = Server->Requests()[0];
  EXPECT_EQ(Request.Filename, "Image");
  EXPECT_EQ(Request.Mode, "octet");
  EXPECT_EQ(Request.Options, (TftpOptionList{{"tsize", "0"}}));
  EXPECT_EQ(Request.Client, StationIp);
  // The question ends the server's transfer: nothing stays open there.
  AdvanceMilliseconds(100);
  // The client ends the exchange with an ERROR packet, since a size query wants no data; the
  // server counts it here and closes the transfer without having sent a block.
  ASSERT_EQ(Server->ClientErrors().size(), 1u);
  EXPECT_EQ(Server->ActiveTransfers(), 0u);
  EXPECT_EQ(Server->DataSent(), 0u);
}

TEST_P(Mtftp4Test, ReadsFilesOfEverySize) {
  REQUIRE_DATAGRAM_PATH();
  struct Case {
    const char *Name;
    size_t Size;
    bool AskSize;
  };
  const Case Cases[] = {{"empty", 0, true},
                        {"one short block", 511, true},
                        {"a full block and an empty one", 512, false},
                        {"two full blocks, size asked", 1024, true},
                        {"one mebibyte", MiB, true},
                        {"one mebibyte, size not asked", MiB, false}};
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  // Each file gets other contents, so data left over from the round before would not pass for this
  // one's.
  uint8_t Seed = 1;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Contents = FileBytes(C.Size, Seed++);
    Server->AddFile(C.Name, Contents);
    uint64_t CompletedBefore = Server->TransfersCompleted();
    // The buffer has 100 bytes to spare, so BufferSize must shrink to the true file size and
    // cannot pass by being left untouched.
    ReadJob Job(C.Name, C.Size + 100,
                C.AskSize ? TftpOptionList{{"tsize", "0"}} : TftpOptionList{});
    ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
    EXPECT_EQ(Job.Token.BufferSize, C.Size);
    EXPECT_EQ(Job.Received(), Contents);
    // Every block once, in order, the last one short; an OACK first when the size was asked.
    size_t Blocks = C.Size / 512 + 1;
    // A transfer ends with a block shorter than 512 bytes, so a file that is an exact multiple
    // needs an empty one more: 511 bytes take 1 block, 512 take 2, 1,024 take 3 and 1 MiB takes
    // 2,049.
    ASSERT_EQ(Job.DataPackets(), Blocks);
    // With the size asked, Packets[0] is the OACK and the data starts at index 1.
    size_t First = C.AskSize ? 1 : 0;
    ASSERT_EQ(Job.Packets.size(), Blocks + First);
    if (C.AskSize) EXPECT_EQ(Job.Packets[0].Opcode, Host::TftpOptionAck);
    for (size_t Block = 1; Block <= Blocks; ++Block) {
      EXPECT_EQ(Job.Packets[First + Block - 1].Block, uint16_t(Block));
    }
    // The last block carries the remainder: 515 bytes in all for the 511-byte file, and just the
    // 4-byte header for one of 512.
    EXPECT_EQ(Job.Packets.back().Length, 4 + C.Size % 512);
    // The read can return before its last ACK has crossed the link, so the clock runs on a little
    // before the server is asked whether the transfer completed.
    AdvanceMilliseconds(50);
    EXPECT_EQ(Server->TransfersCompleted(), CompletedBefore + 1) << "the last ACK reached it";
    // The count is for the latest transfer and not a running total: it matches this file's blocks
    // although the same child has read the earlier ones.
    EXPECT_EQ(Stats().BlocksReceived, Blocks);
  }
  EXPECT_EQ(Stats().Retransmissions, 0u);
}

TEST_P(Mtftp4Test, ServerWithoutOptionsSendsPlainBlocks) {
  REQUIRE_DATAGRAM_PATH();
  Server->Options().OptionAck = false;
  std::vector<uint8_t> Contents = FileBytes(300 * KiB + 17);
  Server->AddFile("Image", Contents);
  ASSERT_EQ(Configure(), EFI_SUCCESS);

  // The size query gets file data instead of an answer: no size, and the server is stopped.
  InfoResult Info = GetInfo("Image");
  EXPECT_EQ(Info.Status, EFI_PROTOCOL_ERROR);
  EXPECT_FALSE(Info.HadPacket);
  AdvanceMilliseconds(100);
  EXPECT_EQ(Server->ClientErrors().size(), 1u);
  EXPECT_EQ(Server->ActiveTransfers(), 0u);

  // Both options are asked for and ignored. The client must take the first DATA packet as a
  // refusal of them and fall back to 512-byte blocks, although it asked for 1,024.
  ReadJob Job("Image", MiB, {{"tsize", "0"}, {"blksize", "1024"}});
  ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Job.Received(), Contents);
  ASSERT_FALSE(Job.Packets.empty());
  EXPECT_EQ(Job.Packets[0].Opcode, Host::TftpData);
  // 300 KiB + 17 bytes is 600 full blocks and one of 17 bytes, 601 in all.
  EXPECT_EQ(Job.DataPackets(), Contents.size() / 512 + 1);
  EXPECT_EQ(Stats().BlockSize, 512u);
}

TEST_P(Mtftp4Test, SizeThatLiesOverflowsTheBufferItSized) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(2 * MiB);
  // The third argument is the size the server announces, half of what it then sends.
  Server->AddFile("Liar", Contents, MiB);
  ASSERT_EQ(Configure(), EFI_SUCCESS);

  // The buffer matches the announced size exactly, so the check against the OACK passes and the
  // overflow shows up in the data itself, at block 2,049.
  ReadJob Sized("Liar", MiB, {{"tsize", "0"}});
  EXPECT_EQ(Sized.Read(Mtftp4), EFI_BUFFER_TOO_SMALL);
  // The block that did not fit went to the packet check first; the buffer holds what fitted,
  // and the size reported is at least what the file needs beyond it.
  EXPECT_EQ(Sized.DataPackets(), MiB / 512 + 1);
  EXPECT_EQ(Sized.Buffer, std::vector<uint8_t>(Contents.begin(), Contents.begin() + long(MiB)));
  // The 1 MiB stored plus the 512 bytes of the block that did not fit. The driver cannot know how
  // much more would have followed, so this is a lower bound.
  EXPECT_EQ(Sized.Token.BufferSize, MiB + 512);
  AdvanceMilliseconds(100);
  ASSERT_EQ(Server->ClientErrors().size(), 1u);
  // TFTP error 3: disk full or allocation exceeded.
  EXPECT_EQ(Server->ClientErrors()[0].Code, 3);
  EXPECT_EQ(Server->ActiveTransfers(), 0u);

  // No size is asked for here and the buffer is far larger than the file, so the false
  // announcement plays no part.
  ReadJob Roomy("Liar", 16 * MiB);
  ASSERT_EQ(Roomy.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Roomy.Received(), Contents);
}

TEST_P(Mtftp4Test, BufferTooSmallTellsTheSizeNeeded) {
  REQUIRE_DATAGRAM_PATH();
  struct Case {
    const char *Name;
    bool AskSize;
    bool WithBuffer;
    size_t BufferSize;
    uint64_t Needed;     // BufferSize reported
    size_t DataPackets;  // seen by the packet check
  };
  // With the size announced as 5,000, the first two cases fail on the OACK before any data. In the
  // third nothing is announced: block 1 fills 512 of the 1,000 bytes, block 2 would need 1,024,
  // and that is the size reported after two packets.
  const Case Cases[] = {
      {"announced size beyond the buffer", true, true, 1000, 5000, 0},
      {"size query without a buffer", true, false, 0, 5000, 0},
      {"unannounced file beyond the buffer", false, true, 1000, 1024, 2},
  };
  Server->AddFile("File", FileBytes(5000));
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The server's error list keeps growing across the cases, so each one compares against its own
    // starting point.
    size_t ErrorsBefore = Server->ClientErrors().size();
    ReadJob Job("File", C.BufferSize,
                C.AskSize ? TftpOptionList{{"tsize", "0"}} : TftpOptionList{});
    Job.WithBuffer = C.WithBuffer;
    EXPECT_EQ(Job.Read(Mtftp4), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(Job.Token.BufferSize, C.Needed);
    EXPECT_EQ(Job.DataPackets(), C.DataPackets);
    // Contents are checked just for the case in which a block was stored before the failure.
    if (C.WithBuffer && C.DataPackets != 0) {
      std::vector<uint8_t> First = FileBytes(5000);
      EXPECT_TRUE(std::equal(Job.Buffer.begin(), Job.Buffer.begin() + 512, First.begin()));
      EXPECT_EQ(Job.Buffer[512], 0xEE) << "the block that did not fit is not stored";
    }
    AdvanceMilliseconds(100);
    EXPECT_EQ(Server->ClientErrors().size(), ErrorsBefore + 1) << "the server is told";
    EXPECT_EQ(Server->ActiveTransfers(), 0u);
  }
}

TEST_P(Mtftp4Test, PacketCheckErrorAbortsWithItsStatus) {
  REQUIRE_DATAGRAM_PATH();
  Server->AddFile("Image", FileBytes(64 * KiB));
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ReadJob Job("Image", 64 * KiB + 1);
  Job.OnPacket = [](const ReadJob::Seen &S) {
    // No options are asked for, so the packets are blocks 1, 2 and 3, and the third one ends the
    // read. The status chosen here must come back from ReadFile unchanged.
    return S.Opcode == Host::TftpData && S.Block == 3 ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  };
  EXPECT_EQ(Job.Read(Mtftp4), EFI_ACCESS_DENIED);
  EXPECT_EQ(Job.Packets.size(), 3u);
  // Long enough for a retry timer left running to show itself as further packets.
  AdvanceSeconds(10);
  EXPECT_EQ(Job.Packets.size(), 3u) << "nothing is checked after the abort";
  ASSERT_EQ(Server->ClientErrors().size(), 1u);
  // TFTP error 0, the code for an error with no number of its own.
  EXPECT_EQ(Server->ClientErrors()[0].Code, 0);
  EXPECT_EQ(Server->ActiveTransfers(), 0u);
  // The child is ready for the next transfer.
  ReadJob Again("Image", 64 * KiB + 1);
  EXPECT_EQ(Again.Read(Mtftp4), EFI_SUCCESS);
}

TEST_P(Mtftp4Test, SilentServerEndsInTimeoutAfterTheTriesConfigured) {
  REQUIRE_DATAGRAM_PATH();
  Server->Options().Silent = true;
  struct Case {
    const char *Name;
    // Tries include the first request: 3 means three requests in all, not one and three repeats.
    // Zero selects the driver's default.
    UINT16 ConfiguredTries;
    UINT16 OverrideTries;  // 0: none
    size_t Requests;
  };
  const Case Cases[] = {{"configured tries", 3, 0, 3},
                        {"tries of the override", 3, 2, 2},
                        {"default tries", 0, 0, MTFTP4_DEFAULT_TRY_COUNT}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Configuring again without a reset in between is accepted here because no transfer is
    // running; during one it is refused.
    ASSERT_EQ(Configure(StationConfig(C.ConfiguredTries, 1)), EFI_SUCCESS);
    size_t Before = Server->Requests().size();
    // Lives in the loop body, beyond the end of the blocking read that uses it. The fields not set
    // below stay zero.
    EFI_MTFTP4_OVERRIDE_DATA Override{};
    Override.TryCount = C.OverrideTries;
    ReadJob Job("Image", 1000);
    if (C.OverrideTries != 0) Job.Override = &Override;
    EXPECT_EQ(Job.Read(Mtftp4), EFI_TIMEOUT);
    EXPECT_EQ(Server->Requests().size() - Before, C.Requests);
    // The last time-out is reported as well, although no request follows it, so calls and requests
    // are equal in number.
    EXPECT_EQ(Job.TimeoutCalls, int(C.Requests)) << "TimeoutCallback at every time-out";
    EXPECT_TRUE(Job.Packets.empty());
  }
  // The child still has the configuration of the last case, so the size query makes the default
  // number of tries.
  size_t Before = Server->Requests().size();
  InfoResult Info = GetInfo("Image");
  EXPECT_EQ(Info.Status, EFI_TIMEOUT);
  EXPECT_FALSE(Info.HadPacket);
  EXPECT_EQ(Server->Requests().size() - Before, MTFTP4_DEFAULT_TRY_COUNT);
}

TEST_P(Mtftp4Test, RequestIsRepeatedEveryTimeoutValue) {
  REQUIRE_DATAGRAM_PATH();
  Server->Options().Silent = true;
  // Four tries, 3 seconds apart: requests go out at about 0, 3, 6 and 9 seconds and the read gives
  // up at about 12. The checks fall midway between requests, at 1.5, 4.5 and 7.5 seconds, so a
  // tick more or less does not change the counts.
  ASSERT_EQ(Configure(StationConfig(4, 3)), EFI_SUCCESS);
  int Done = 0;
  ReadJob Job("Image", 1000);
  // The read has to be asynchronous, as a blocking one would return too late to look at the
  // requests in between.
  ASSERT_EQ(Mtftp4->ReadFile(Mtftp4, Job.Prepare(NewEvent(&Done))), EFI_SUCCESS);
  AdvanceMilliseconds(1500);
  EXPECT_EQ(Server->Requests().size(), 1u);
  AdvanceMilliseconds(3000);  // 4.5 s
  EXPECT_EQ(Server->Requests().size(), 2u);
  AdvanceMilliseconds(3000);  // 7.5 s
  EXPECT_EQ(Server->Requests().size(), 3u);
  EXPECT_EQ(Done, 0);
  ASSERT_TRUE(WaitForSignal(&Done, 10));
  EXPECT_EQ(Job.Token.Status, EFI_TIMEOUT);
  EXPECT_EQ(Server->Requests().size(), 4u);
}

TEST_P(Mtftp4Test, ErrorPacketEndsInTftpError) {
  REQUIRE_DATAGRAM_PATH();
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ReadJob Job("Missing", 1000);
  EXPECT_EQ(Job.Read(Mtftp4), EFI_TFTP_ERROR);
  ASSERT_EQ(Job.Packets.size(), 1u);
  EXPECT_EQ(Job.Packets[0].Opcode, Host::TftpError);
  // For an ERROR packet this field holds the error code.
  EXPECT_EQ(Job.Packets[0].Block, 1) << "error code: file not found";

  InfoResult Info = GetInfo("Missing");
  EXPECT_EQ(Info.Status, EFI_TFTP_ERROR);
  ASSERT_TRUE(Info.HadPacket);
  std::optional<Host::TftpMessage> Error = Host::ParseTftp(Info.Packet);
  ASSERT_TRUE(Error);
  EXPECT_EQ(Error->Opcode, Host::TftpError);
  EXPECT_EQ(Error->ErrorCode, 1);
  EXPECT_EQ(Error->Text, "File not found");
  EXPECT_TRUE(Server->StrayDatagrams().empty()) << "an error is not answered";
}

TEST_P(Mtftp4Test, BlockSizeIsNegotiated) {
  REQUIRE_DATAGRAM_PATH();
  struct Case {
    const char *Name;
    const char *Asked;
    uint32_t ServerMax;
    uint32_t Granted;
    bool NeedsReassembly;
  };
  // 1,468 bytes of data plus 4 of TFTP, 8 of UDP and 20 of IPv4 header make 1,500, the Ethernet
  // MTU; anything larger is sent in fragments. In the third case the server answers a request for
  // 8,192 with 1,024, and the client has to use the smaller value.
  const Case Cases[] = {
      {"small blocks", "8", 65464, 8, false},
      {"largest unfragmented", "1468", 65464, 1468, false},
      {"server grants less", "8192", 1024, 1024, false},
      {"fragmented blocks", "8192", 65464, 8192, true},
  };
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.NeedsReassembly && Layer() == IpLayer::StandIn) continue;
    Server->Options().MaxBlockSize = C.ServerMax;
    // Twenty full blocks and one of 3 bytes at whatever size was granted: 163 bytes for blocks of
    // 8. The buffer is exactly that large, so an exact fit must be accepted.
    size_t Size = C.Granted * 20 + 3;
    std::vector<uint8_t> Contents = FileBytes(Size);
    Server->AddFile(C.Name, Contents);
    ReadJob Job(C.Name, Size, {{"blksize", C.Asked}, {"tsize", "0"}});
    ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
    EXPECT_EQ(Job.Received(), Contents);
    EXPECT_EQ(Stats().BlockSize, C.Granted);
    ASSERT_EQ(Job.DataPackets(), 21u);
    // Index 1 because the OACK comes first.
    EXPECT_EQ(Job.Packets[1].Length, 4 + C.Granted);
    EXPECT_EQ(Job.Packets.back().Length, 4 + 3u);
  }
}

TEST_P(Mtftp4Test, OptionTheClientDidNotAskForIsRefused) {
  REQUIRE_DATAGRAM_PATH();
  Server->Options().ExtraOackOptions = {{"windowsize", "4"}};
  Server->AddFile("Image", FileBytes(4000));
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ReadJob Job("Image", 4000, {{"tsize", "0"}});
  EXPECT_EQ(Job.Read(Mtftp4), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(Job.DataPackets(), 0u);
  AdvanceMilliseconds(100);
  ASSERT_EQ(Server->ClientErrors().size(), 1u);
  // TFTP error 8: the option negotiation is refused.
  EXPECT_EQ(Server->ClientErrors()[0].Code, 8);
}

TEST_P(Mtftp4Test, LostBlockComesAgainAfterATimeout) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(10 * KiB);
  Server->AddFile("Image", Contents);
  Server->DropBlocksOnce({3});
  // A time-out of one second keeps the wait for the lost block short.
  ASSERT_EQ(Configure(StationConfig(3, 1)), EFI_SUCCESS);
  ReadJob Job("Image", 10 * KiB);
  ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Job.Received(), Contents);
  // 10 KiB is 20 full blocks and an empty one. The lost block was not seen the first time, so it
  // counts once.
  EXPECT_EQ(Job.DataPackets(), 21u);
  MTFTP4_STATISTICS S = Stats();
  // One loss costs one time-out, one repeat from the client and one from the server. Higher
  // numbers would mean that the loss set off further repeats.
  EXPECT_EQ(S.Timeouts, 1u);
  EXPECT_EQ(S.Retransmissions, 1u);
  EXPECT_EQ(Job.TimeoutCalls, 1);
  EXPECT_EQ(Server->DataResent(), 1u);
}

TEST_P(Mtftp4Test, RepeatedBlockIsAcknowledgedAgainAndCheckedOnce) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(4 * KiB);
  Server->AddFile("Image", Contents);
  Server->DuplicateBlocksOnce({2});
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ReadJob Job("Image", 4 * KiB);
  ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Job.Received(), Contents);
  // 4 KiB is 8 full blocks and an empty one. The numbers below run from 1 to 9 without a gap or a
  // repeat, so the duplicate was dropped before the packet check.
  ASSERT_EQ(Job.DataPackets(), 9u);
  for (size_t Index = 0; Index < Job.Packets.size(); ++Index) {
    EXPECT_EQ(Job.Packets[Index].Block, Index + 1);
  }
  MTFTP4_STATISTICS S = Stats();
  EXPECT_GE(S.DroppedDuplicate, 1u);
  // The repeat was acknowledged again: more ACKs than blocks reached the server.
  EXPECT_GE(S.Retransmissions, S.DroppedDuplicate);
  EXPECT_GT(Server->AcksReceived(), 9u);
}

TEST_P(Mtftp4Test, StrangerGetsUnknownTransferIdAndTheTransferGoesOn) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(4 * KiB);
  Server->AddFile("Image", Contents);
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  constexpr uint16_t StrangerPort = 4444;
  ReadJob Job("Image", 4 * KiB);
  Job.OnPacket = [this](const ReadJob::Seen &S) {
    // Opcode need not be tested: without options no OACK arrives whose letters could be taken for
    // a block number.
    if (S.Block == 2) {
      // A block from another port of the server, for the block the client waits for next.
      std::vector<uint8_t> Junk(512, 0x5A);
      // The datagram has the right client port, the expected block number and a full length, so
      // its source port is what tells it from the real block 3. If it were accepted, the contents
      // compared below would differ.
      Server->SendDatagram(NicMac, StationIp, Server->Requests().back().ClientPort, StrangerPort,
                           Host::SerializeTftpData(3, Junk));
    }
    return EFI_SUCCESS;
  };
  ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Job.Received(), Contents);
  EXPECT_EQ(Stats().DroppedUnknownTid, 1u);
  ASSERT_EQ(Server->StrayDatagrams().size(), 1u);
  const auto &Stray = Server->StrayDatagrams()[0];
  EXPECT_EQ(Stray.ToPort, StrangerPort);
  ASSERT_TRUE(Stray.Message);
  EXPECT_EQ(Stray.Message->Opcode, Host::TftpError);
  // TFTP error 5, unknown transfer ID, sent to the stranger's port while the real transfer carries
  // on.
  EXPECT_EQ(Stray.Message->ErrorCode, 5);
}

TEST_F(Mtftp4OverTrelisTest, BlockNumbersRollOverPast65535) {
  REQUIRE_DATAGRAM_PATH();
  // 65538 blocks of 8 bytes: block 65535 is followed by 0, 1 and the short one, 2.
  constexpr size_t Blocks = 65538;
  // 65,537 full blocks of 8 bytes and one of 5, 524,301 bytes in all. The final block number is
  // 65,538 modulo 65,536, which is 2.
  std::vector<uint8_t> Contents = FileBytes((Blocks - 1) * 8 + 5);
  Server->AddFile("Long", Contents);
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ReadJob Job("Long", Contents.size(), {{"blksize", "8"}});
  ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Job.Received(), Contents);
  ASSERT_EQ(Job.DataPackets(), Blocks);
  // Packets[0] is the OACK, so DATA block n is Packets[n].
  EXPECT_EQ(Job.Packets[0].Opcode, Host::TftpOptionAck);
  EXPECT_EQ(Job.Packets[65535].Block, 65535);
  EXPECT_EQ(Job.Packets[65536].Block, 0);
  EXPECT_EQ(Job.Packets.back().Block, 2);
  // The statistics count blocks beyond 16 bits: 65,538 and not 2.
  EXPECT_EQ(Stats().BlocksReceived, Blocks);
  EXPECT_EQ(Stats().Retransmissions, 0u);
}

TEST_P(Mtftp4Test, AsyncReadSignalsItsEventAndHoldsTheChild) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(64 * KiB + 9);
  Server->AddFile("Image", Contents);
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  int Done = 0;
  ReadJob Job("Image", Contents.size());
  EFI_MTFTP4_TOKEN *Token = Job.Prepare(NewEvent(&Done));
  ASSERT_EQ(Mtftp4->ReadFile(Mtftp4, Token), EFI_SUCCESS);
  // The token reads EFI_NOT_READY from the moment ReadFile accepts it, so a caller can watch
  // Status as well as the event.
  EXPECT_EQ(Token->Status, EFI_NOT_READY);
  // The token already in progress and a different one are refused with different statuses. Neither
  // refusal, nor those of GetInfo and Configure below, may disturb the running read, which still
  // has to deliver the whole file.
  EXPECT_EQ(Mtftp4->ReadFile(Mtftp4, Token), EFI_ALREADY_STARTED);
  ReadJob Other("Image", Contents.size());
  // This job has no event, but the refusal comes back at once instead of waiting for the running
  // transfer.
  EXPECT_EQ(Mtftp4->ReadFile(Mtftp4, Other.Prepare()), EFI_ACCESS_DENIED);
  EXPECT_EQ(GetInfo("Image").Status, EFI_ACCESS_DENIED);
  EFI_MTFTP4_CONFIG_DATA Config = StationConfig();
  EXPECT_EQ(Mtftp4->Configure(Mtftp4, &Config), EFI_ACCESS_DENIED);
  EXPECT_NE(Mtftp4->Poll(Mtftp4), EFI_NOT_STARTED);
  ASSERT_TRUE(WaitForSignal(&Done, 60));
  EXPECT_EQ(Done, 1);
  EXPECT_EQ(Token->Status, EFI_SUCCESS);
  EXPECT_EQ(Job.Received(), Contents);
}

TEST_P(Mtftp4Test, ResetOrDestroyInTheMiddleAbortsTheTransfer) {
  REQUIRE_DATAGRAM_PATH();
  Server->AddFile("Image", FileBytes(MiB));
  // The reset has to come first: it leaves a child that can be configured again for the second
  // round, while destroying it leaves nothing to use.
  for (bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy ? "DestroyChild" : "Configure(NULL)");
    ASSERT_EQ(Configure(), EFI_SUCCESS);
    int Done = 0;
    ReadJob Job("Image", MiB);
    ASSERT_EQ(Mtftp4->ReadFile(Mtftp4, Job.Prepare(NewEvent(&Done))), EFI_SUCCESS);
    // Time enough for some packets but not for the whole mebibyte. The two assertions after it
    // make sure the transfer really is under way, without which the abort would prove nothing.
    AdvanceMilliseconds(200);
    ASSERT_FALSE(Job.Packets.empty());
    ASSERT_EQ(Done, 0);
    if (Destroy) {
      ASSERT_EQ(DestroyChild(gEfiMtftp4ServiceBindingProtocolGuid, Child), EFI_SUCCESS);
      // The protocol went with the child, so the pointer is cleared.
      Mtftp4 = nullptr;
    } else {
      ASSERT_EQ(Mtftp4->Configure(Mtftp4, nullptr), EFI_SUCCESS);
      ReadJob Later("Image", MiB);
      EXPECT_EQ(Later.Read(Mtftp4), EFI_NOT_STARTED);
    }
    AdvanceMilliseconds(10);
    EXPECT_EQ(Done, 1);
    EXPECT_EQ(Job.Token.Status, EFI_ABORTED);
    // After the abort the token is the caller's again: ten more seconds may bring neither another
    // packet check nor a second signal.
    size_t Seen = Job.Packets.size();
    AdvanceSeconds(10);
    EXPECT_EQ(Job.Packets.size(), Seen);
    EXPECT_EQ(Done, 1);
  }
  EXPECT_EQ(HandleCount(gEfiMtftp4ProtocolGuid), 0u);
}

TEST_P(Mtftp4Test, PacketCheckMayDestroyTheChildItRunsIn) {
  REQUIRE_DATAGRAM_PATH();
  Server->AddFile("Image", FileBytes(64 * KiB));
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  ReadJob Job("Image", 64 * KiB + 1);
  // Destroys the child while the driver is inside its own callback. The blocking ReadFile further
  // up the stack still has to return, with EFI_ABORTED although the check itself reports success.
  // Mtftp4 is stale from here on, so the test asks for no statistics.
  Job.OnPacket = [this](const ReadJob::Seen &S) {
    if (S.Block == 4)
      EXPECT_EQ(DestroyChild(gEfiMtftp4ServiceBindingProtocolGuid, Child), EFI_SUCCESS);
    return EFI_SUCCESS;
  };
  EXPECT_EQ(Job.Read(Mtftp4), EFI_ABORTED);
  EXPECT_EQ(Job.DataPackets(), 4u);
  EXPECT_EQ(HandleCount(gEfiMtftp4ProtocolGuid), 0u);
  AdvanceSeconds(5);
  EXPECT_EQ(Job.DataPackets(), 4u);
}

TEST_P(Mtftp4Test, DefaultSettingNeedsTheIpv4Address) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(3000);
  Server->AddFile("Image", Contents);
  EFI_MTFTP4_CONFIG_DATA Config = StationConfig();
  Config.UseDefaultSetting = TRUE;
  ASSERT_EQ(Configure(Config), EFI_SUCCESS);
  ReadJob Job("Image", 3000);
  // Configure accepts the default setting before an address exists; the read is what fails, and it
  // does so without sending a request.
  EXPECT_EQ(Job.Read(Mtftp4), EFI_NO_MAPPING);
  EXPECT_TRUE(Server->Requests().empty());
  if (Layer() != IpLayer::StandIn) return;
  StandIn->SetDefaultAddress(StationIp);
  // Neither the child nor the job is set up anew: once the address exists, the same configuration
  // works.
  ASSERT_EQ(Job.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Job.Received(), Contents);
  ASSERT_EQ(Server->Requests().size(), 1u);
  EXPECT_EQ(Server->Requests()[0].Client, StationIp);
}

TEST_F(Mtftp4OverStandInTest, AllocationFailuresEndTransfersCleanly) {
  std::vector<uint8_t> Contents = FileBytes(1500);
  Server->AddFile("Image", Contents);
  // Two tries of one second each limit the time a run loses when a failed allocation costs it a
  // packet.
  ASSERT_EQ(Configure(StationConfig(2, 1)), EFI_SUCCESS);
  // A full read comes before the baseline is taken, so anything a first transfer leaves allocated
  // for good is not mistaken for a leak later.
  ReadJob WarmUp("Image", 1500);
  ASSERT_EQ(WarmUp.Read(Mtftp4), EFI_SUCCESS);
  AdvanceSeconds(1);
  const size_t Baseline = Platform().OutstandingAllocations().size();
  // The Nth allocation from the start of a size query and a read fails, for every N until one
  // is no longer reached; every run ends with a status and leaves nothing behind.
  bool Reached = true;
  // The limit of 400 stops the loop if the runs keep reaching the failing allocation; the check
  // after the loop then fails.
  for (uint64_t N = 1; N < 400 && Reached; ++N) {
    SCOPED_TRACE("failing allocation " + std::to_string(N));
    uint64_t Injected = Platform().InjectedFailureCount();
    // The count runs on through both operations. If the size query makes k allocations, N = k + 1
    // fails the first one of the read.
    Platform().FailAllocation(N);
    InfoResult Info = GetInfo("Image");
    ReadJob Job("Image", 1500, {{"tsize", "0"}});
    EFI_STATUS Status = Job.Read(Mtftp4);
    // Cleared before the clock runs on, so that a fault not reached yet cannot strike during the
    // settling or in the next run.
    Platform().ClearAllocationFaults();
    // An unchanged count means the run finished in fewer than N allocations, so every earlier one
    // has had its turn and the sweep is complete.
    Reached = Platform().InjectedFailureCount() != Injected;
    if (Info.Status == EFI_SUCCESS) EXPECT_TRUE(Info.HadPacket);
    if (Status == EFI_SUCCESS) EXPECT_EQ(Job.Received(), Contents);
    // Outlasts the two one-second tries, so what a failed run left waiting is gone before the
    // allocations are counted.
    AdvanceSeconds(3);
    ASSERT_EQ(Platform().OutstandingAllocations().size(), Baseline);
  }
  EXPECT_FALSE(Reached) << "the sweep ended before the transfer stopped allocating";
  ReadJob Clean("Image", 1500);
  EXPECT_EQ(Clean.Read(Mtftp4), EFI_SUCCESS);
  EXPECT_EQ(Clean.Received(), Contents);
}

TEST_P(Mtftp4Test, ConfigurationIsCheckedAndReported) {
  struct Case {
    const char *Name;
    std::function<void(EFI_MTFTP4_CONFIG_DATA &)> Change;
  };
  // Each entry spoils one field of a valid configuration, so a refusal can be put down to that
  // field. The value ~0u is 255.255.255.255.
  const Case Bad[] = {
      {"no server", [](auto &C) { C.ServerIp = Efi(Host::Ipv4Address()); }},
      {"broadcast server", [](auto &C) { C.ServerIp = Efi(Host::Ipv4Address::FromValue(~0u)); }},
      {"multicast server",
       [](auto &C) { C.ServerIp = Efi(Host::Ipv4Address::Parse("224.0.0.9")); }},
      {"non-contiguous mask",
       [](auto &C) { C.SubnetMask = Efi(Host::Ipv4Address::Parse("255.0.255.0")); }},
      {"station is the subnet",
       [](auto &C) { C.StationIp = Efi(Host::Ipv4Address::Parse("192.0.2.0")); }},
      {"gateway off the subnet",
       [](auto &C) { C.GatewayIp = Efi(Host::Ipv4Address::Parse("198.51.100.1")); }},
  };
  for (const Case &C : Bad) {
    SCOPED_TRACE(C.Name);
    EFI_MTFTP4_CONFIG_DATA Config = StationConfig();
    C.Change(Config);
    EXPECT_EQ(Mtftp4->Configure(Mtftp4, &Config), EFI_INVALID_PARAMETER);
  }
  ReadJob Job("Image", 100);
  // None of the refused configurations may have taken effect, so the child still counts as not
  // started.
  EXPECT_EQ(Job.Read(Mtftp4), EFI_NOT_STARTED);
  EXPECT_EQ(GetInfo("Image").Status, EFI_NOT_STARTED);
  EXPECT_EQ(Mtftp4->Poll(Mtftp4), EFI_NOT_STARTED);

  // Zero tries and a zero time-out ask for the defaults, and GetModeData must report the values in
  // use rather than the zeros passed in.
  EFI_MTFTP4_CONFIG_DATA Config = StationConfig(0, 0);
  Config.GatewayIp = Efi(RouterIp);
  ASSERT_EQ(Configure(Config), EFI_SUCCESS);
  EFI_MTFTP4_MODE_DATA Mode{};
  ASSERT_EQ(Mtftp4->GetModeData(Mtftp4, &Mode), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&Mode.ConfigData.StationIp, &Config.StationIp, 4), 0);
  EXPECT_EQ(std::memcmp(&Mode.ConfigData.GatewayIp, &Config.GatewayIp, 4), 0);
  EXPECT_EQ(Mode.ConfigData.TryCount, MTFTP4_DEFAULT_TRY_COUNT);
  EXPECT_EQ(Mode.ConfigData.TimeoutValue, MTFTP4_DEFAULT_TIMEOUT);
  std::vector<std::string> Supported;
  for (UINT8 Index = 0; Index < Mode.SupportedOptionCount; ++Index) {
    Supported.emplace_back(reinterpret_cast<char *>(Mode.SupportedOptions[Index]));
  }
  EXPECT_EQ(Supported, (std::vector<std::string>{"blksize", "timeout", "tsize"}));
  ASSERT_EQ(Mode.UnsupportedOptionCount, 1);
  EXPECT_STREQ(reinterpret_cast<char *>(Mode.UnsupportedOptions[0]), "multicast");
}

TEST_P(Mtftp4Test, TokensAreCheckedBeforeAnythingIsSent) {
  // Static, so the lambdas can use the strings without capturing them and the pointers they store
  // stay valid. The long name gives 2 bytes of opcode, 510 + 1 of name and 5 + 1 of "octet", 519
  // in all and over the limit of 512.
  static const std::string LongName(510, 'a');
  static const std::string Empty;
  static const std::string Netascii = "netascii";
  ASSERT_EQ(Configure(), EFI_SUCCESS);
  struct Case {
    const char *Name;
    TftpOptionList Options;
    std::function<void(EFI_MTFTP4_TOKEN &)> Change;
    EFI_STATUS Expected;
  };
  const Case Cases[] = {
      {"no file name", {}, [](auto &T) { T.Filename = nullptr; }, EFI_INVALID_PARAMETER},
      {"empty file name", {}, [](auto &T) { T.Filename = Text(Empty); }, EFI_INVALID_PARAMETER},
      {"neither buffer nor check",
       {},
       [](auto &T) {
         // Both are cleared because either one alone gives the data somewhere to go.
         T.Buffer = nullptr;
         T.CheckPacket = nullptr;
       },
       EFI_INVALID_PARAMETER},
      {"options counted but missing",
       {},
       [](auto &T) { T.OptionCount = 1; },
       EFI_INVALID_PARAMETER},
      {"block size too small", {{"blksize", "7"}}, {}, EFI_INVALID_PARAMETER},
      {"block size too large", {{"blksize", "65465"}}, {}, EFI_INVALID_PARAMETER},
      {"time-out zero", {{"timeout", "0"}}, {}, EFI_INVALID_PARAMETER},
      {"size not a number", {{"tsize", "12a"}}, {}, EFI_INVALID_PARAMETER},
      {"option twice", {{"tsize", "0"}, {"TSIZE", "0"}}, {}, EFI_INVALID_PARAMETER},
      {"multicast", {{"multicast", ""}}, {}, EFI_UNSUPPORTED},
      {"unknown option", {{"windowsize", "4"}}, {}, EFI_UNSUPPORTED},
      {"netascii mode", {}, [](auto &T) { T.ModeStr = Text(Netascii); }, EFI_UNSUPPORTED},
      {"request beyond 512 bytes",
       {},
       [](auto &T) { T.Filename = Text(LongName); },
       EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ReadJob Job("Image", 100, C.Options);
    EFI_MTFTP4_TOKEN *Token = Job.Prepare();
    // Applied after Prepare, which would otherwise overwrite the change. Cases that vary just the
    // options have an empty function here.
    if (C.Change) C.Change(*Token);
    EXPECT_EQ(Mtftp4->ReadFile(Mtftp4, Token), C.Expected);
  }
  EXPECT_EQ(Mtftp4->ReadFile(Mtftp4, nullptr), EFI_INVALID_PARAMETER);
  // The temporary job lives until the end of the full expression, so its token is valid throughout
  // the call.
  EXPECT_EQ(Mtftp4->WriteFile(Mtftp4, ReadJob("Image", 1).Prepare()), EFI_UNSUPPORTED);
  AdvanceMilliseconds(100);
  EXPECT_TRUE(Server->Requests().empty());
  // Refused tokens do not count as transfers.
  EXPECT_EQ(Stats().Transfers, 0u);
}

TEST_P(Mtftp4Test, ParseOptionsSplitsAnAcknowledgement) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Packet;
    EFI_STATUS Expected;
    UINT32 Count;
  };
  // Puts the OACK opcode, 6, in front of the body. The copy goes by iterators, so the NUL bytes
  // that separate names and values are kept.
  auto Oack = [](const std::string &Body) {
    std::vector<uint8_t> Bytes = {0, 6};
    Bytes.insert(Bytes.end(), Body.begin(), Body.end());
    return Bytes;
  };
  using namespace std::string_literals;
  // The s suffix keeps the NULs inside the literals. Bodies are split after \0 where digits
  // follow, because "\042" in one literal would be read as a single octal escape.
  const Case Cases[] = {
      {"two options",
       Oack("tsize\0"s
            "42\0"s
            "blksize\0"s
            "1024\0"s),
       EFI_SUCCESS, 2},
      {"empty value", Oack("tsize\0\0"s), EFI_SUCCESS, 1},
      {"no options", Oack(""), EFI_NOT_FOUND, 0},
      {"name without value", Oack("tsize\0"s), EFI_PROTOCOL_ERROR, 0},
      {"value not terminated",
       Oack("tsize\0"s
            "42"),
       EFI_PROTOCOL_ERROR, 0},
      {"empty name",
       Oack("\0"s
            "42\0"s),
       EFI_PROTOCOL_ERROR, 0},
      {"not an OACK", Host::SerializeTftpData(1, std::vector<uint8_t>(4)), EFI_INVALID_PARAMETER,
       0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::vector<uint8_t> Bytes = C.Packet;
    auto *Packet = reinterpret_cast<EFI_MTFTP4_PACKET *>(Bytes.data());
    // Starts at a value no case expects, so a successful call that failed to write the count would
    // be noticed.
    UINT32 Count = 99;
    EFI_MTFTP4_OPTION *List = nullptr;
    EXPECT_EQ(Mtftp4->ParseOptions(Mtftp4, UINT32(Bytes.size()), Packet, &Count, &List),
              C.Expected);
    if (C.Expected == EFI_SUCCESS) {
      ASSERT_EQ(Count, C.Count);
      ASSERT_NE(List, nullptr);
      EXPECT_STREQ(reinterpret_cast<char *>(List[0].OptionStr), "tsize");
      if (C.Count == 2) EXPECT_STREQ(reinterpret_cast<char *>(List[1].ValueStr), "1024");
      FreePool(List);
      UINT32 Counted = 0;
      // A null list pointer asks for the count alone, and nothing is allocated for the caller to
      // free.
      EXPECT_EQ(Mtftp4->ParseOptions(Mtftp4, UINT32(Bytes.size()), Packet, &Counted, nullptr),
                EFI_SUCCESS);
      EXPECT_EQ(Counted, C.Count);
    } else {
      // On failure the list pointer must stay null, so a caller has nothing to free.
      EXPECT_EQ(List, nullptr);
    }
  }
  UINT32 Count = 0;
  EXPECT_EQ(Mtftp4->ParseOptions(Mtftp4, 0, nullptr, &Count, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace TftpTest
