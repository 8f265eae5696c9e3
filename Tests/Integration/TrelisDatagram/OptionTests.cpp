// IP options: OptionsValid, CopyOptions and the raw-transmit header check, on option blocks
// held in buffers of exactly their length, so that AddressSanitizer reports any read past
// their end.
#include <memory>
#include <vector>

#include "Ip4Impl.h"
#include "PlatformTest.h"

namespace TrelisTest {
namespace {

using OptionTest = Host::PlatformTest;

// A heap copy of Bytes with nothing behind it (null for an empty block).
std::unique_ptr<UINT8[]> Exact(const std::vector<uint8_t> &Bytes) {
  // An empty block becomes a null pointer paired with length 0, so a function that read even one
  // byte of it would fault instead of picking up a stray value.
  if (Bytes.empty()) return nullptr;
  auto Copy = std::make_unique<UINT8[]>(Bytes.size());
  std::copy(Bytes.begin(), Bytes.end(), Copy.get());
  return Copy;
}

struct ValidityCase {
  const char *Name;
  std::vector<uint8_t> Options;
  // Passed to OptionsValid as its third argument. It matters for the source-route rows, where the
  // same bytes are valid in one direction and invalid in the other.
  bool Received;
  bool Valid;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as the struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const ValidityCase &Case, std::ostream *Out) { *Out << Case.Name; }

class OptionsValidTest : public OptionTest, public ::testing::WithParamInterface<ValidityCase> {};

// Builds a route option whose address slots are all zero. Length counts the type, length and
// pointer bytes too, so 11 gives two four-byte slots. It must be at least 3, because three bytes
// are written without a check.
std::vector<uint8_t> RouteOption(uint8_t Type, uint8_t Length, uint8_t Pointer) {
  std::vector<uint8_t> Option(Length, 0);
  Option[0] = Type;
  Option[1] = Length;
  Option[2] = Pointer;
  return Option;
}

TEST_P(OptionsValidTest, JudgesTheBlock) {
  const ValidityCase &Case = GetParam();
  auto Block = Exact(Case.Options);
  EXPECT_EQ(OptionsValid(Block.get(), UINT32(Case.Options.size()), Case.Received ? TRUE : FALSE),
            Case.Valid ? TRUE : FALSE)
      << Case.Name;
}

// Route lengths must be 3 plus a multiple of 4: 39 holds nine addresses, while 38 cuts the last
// one short. The pointer counts bytes from 1, so 4 is the first slot and 6 falls inside it. With
// length 11 a pointer of 12 means the route is used up, and 16 lies beyond that. A source route
// must still be unused when sending and must be used up when received. The valid 39-byte row also
// shows that the block need not be a multiple of four long.
INSTANTIATE_TEST_SUITE_P(
    Trelis, OptionsValidTest,
    ::testing::Values(
        ValidityCase{"empty", {}, false, true},
        ValidityCase{"end first, garbage behind", {0x00, 0x44, 0xFF, 0x01}, false, true},
        ValidityCase{"no-operations only", {0x01, 0x01, 0x01, 0x01}, true, true},
        ValidityCase{"record route 39 pointer 4", RouteOption(0x07, 39, 4), false, true},
        ValidityCase{"record route 38", RouteOption(0x07, 38, 4), false, false},
        ValidityCase{"record route pointer 6", RouteOption(0x07, 11, 6), false, false},
        ValidityCase{"record route pointer past length + 1", RouteOption(0x07, 11, 16), false,
                     false},
        ValidityCase{"loose route untouched, sending", RouteOption(0x83, 11, 4), false, true},
        ValidityCase{"loose route untouched, received", RouteOption(0x83, 11, 4), true, false},
        ValidityCase{"loose route used up, received", RouteOption(0x83, 11, 12), true, true},
        ValidityCase{"loose route used up, sending", RouteOption(0x83, 11, 12), false, false},
        ValidityCase{"strict route used up, received", RouteOption(0x89, 7, 8), true, true},
        ValidityCase{"other option past the end", {0x94, 0x06, 0x00, 0x00}, false, false},
        ValidityCase{"other option of length 1", {0x94, 0x01, 0x00, 0x00}, false, false},
        ValidityCase{"router alert", {0x94, 0x04, 0x00, 0x00}, false, true},
        // A type byte at the very end has no length byte to read.
        ValidityCase{"type as the last byte", {0x01, 0x01, 0x01, 0x94}, false, false},
        ValidityCase{"route type as the last byte", {0x01, 0x01, 0x01, 0x07}, true, false},
        // A length byte of 0 would not advance the walk.
        ValidityCase{"length 0", {0x94, 0x00, 0x00, 0x00}, false, false},
        ValidityCase{"route length past the end", {0x07, 0x27, 0x04, 0x00}, false, false}));

struct CopyCase {
  const char *Name;
  std::vector<uint8_t> Options;
  bool FirstFragment;
  // The kept options including their zero padding. An empty vector means that nothing is kept, in
  // which case no padding is expected either.
  std::vector<uint8_t> Expected;
};

void PrintTo(const CopyCase &Case, std::ostream *Out) { *Out << Case.Name; }

class CopyOptionsTest : public OptionTest, public ::testing::WithParamInterface<CopyCase> {};

// Runs CopyOptions twice on the same block, first to measure with no buffer and then to copy. Both
// calls must report the same size, since a caller allocates from the first answer and fills from
// the second.
TEST_P(CopyOptionsTest, KeepsWhatTheFragmentCarries) {
  const CopyCase &Case = GetParam();
  auto Block = Exact(Case.Options);
  UINT32 Length = UINT32(Case.Options.size());

  UINT32 Size = 0;
  EFI_STATUS Measured = CopyOptions(Block.get(), Length, Case.FirstFragment, nullptr, &Size);
  EXPECT_EQ(Size, Case.Expected.size()) << Case.Name;
  // A result of zero bytes fits into a zero-sized buffer, so that case is a success rather than a
  // request for more room.
  EXPECT_EQ(Measured, Case.Expected.empty() ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL) << Case.Name;

  // The four spare bytes keep Buffer[Size] inside the vector even when the options have their
  // maximum length, and the 0xEE fill makes a stray padding zero visible there.
  std::vector<UINT8> Buffer(IP4_OPTIONS_MAX_LENGTH + 4, 0xEE);
  // Size goes in as the capacity and comes back as the number of bytes written.
  Size = UINT32(Buffer.size());
  ASSERT_EQ(CopyOptions(Block.get(), Length, Case.FirstFragment, Buffer.data(), &Size), EFI_SUCCESS)
      << Case.Name;
  // Has to be fatal, because Size is used below as an iterator bound and as an index.
  ASSERT_EQ(Size, Case.Expected.size()) << Case.Name;
  EXPECT_EQ(std::vector<uint8_t>(Buffer.begin(), Buffer.begin() + Size), Case.Expected)
      << Case.Name;
  EXPECT_EQ(Buffer[Size], 0xEE) << Case.Name << ": wrote past the size it reported";
}

// The top bit of the type byte decides what a later fragment keeps: 0x94 has it and stays, 0x44
// and 0x07 lack it and are dropped. A no-operation stays although its bit is clear. For {0x44,
// 0x03, 0x07, 0x01} a later fragment therefore keeps one byte, 0x01, padded with zeros to four.
// The first fragment keeps everything, and a block of 64 no-operations is cut to 40.
INSTANTIATE_TEST_SUITE_P(
    Trelis, CopyOptionsTest,
    ::testing::Values(
        CopyCase{"non-copied option and a no-operation, later fragment",
                 {0x44, 0x03, 0x07, 0x01},
                 false,
                 {0x01, 0x00, 0x00, 0x00}},
        CopyCase{"non-copied option and a no-operation, first fragment",
                 {0x44, 0x03, 0x07, 0x01},
                 true,
                 {0x44, 0x03, 0x07, 0x01}},
        CopyCase{"only non-copied options, later fragment",
                 {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x00},
                 false,
                 {}},
        CopyCase{"copied option, later fragment",
                 {0x94, 0x04, 0x00, 0x00},
                 false,
                 {0x94, 0x04, 0x00, 0x00}},
        CopyCase{"padded to a multiple of four",
                 {0x94, 0x04, 0x00, 0x00, 0x01},
                 true,
                 {0x94, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        CopyCase{"end stops the walk",
                 {0x01, 0x00, 0x94, 0x04, 0x00, 0x00},
                 true,
                 {0x01, 0x00, 0x00, 0x00}},
        // Malformed blocks end the walk at the bad option instead of looping or overrunning.
        CopyCase{"length 0", {0x01, 0x94, 0x00, 0x01}, true, {0x01, 0x00, 0x00, 0x00}},
        CopyCase{"length past the block", {0x01, 0x94, 0x28, 0x00}, true, {0x01, 0x00, 0x00, 0x00}},
        CopyCase{"type as the last byte", {0x01, 0x01, 0x01, 0x94}, true, {0x01, 0x01, 0x01, 0x00}},
        CopyCase{"block longer than 40 bytes", std::vector<uint8_t>(64, 0x01), true,
                 std::vector<uint8_t>(40, 0x01)}));

TEST_F(OptionTest, CopyOptionsReportsTheSizeAShortBufferNeeds) {
  const UINT8 Options[] = {0x94, 0x04, 0x00, 0x00, 0x01};
  UINT8 Buffer[4];
  UINT32 Size = sizeof(Buffer);
  EXPECT_EQ(CopyOptions(Options, sizeof(Options), TRUE, Buffer, &Size), EFI_BUFFER_TOO_SMALL);
  // The reported size includes the padding: 4 bytes of router alert and 1 no-operation make 5,
  // rounded up to 8.
  EXPECT_EQ(Size, 8u);
}

struct RawHeaderCase {
  const char *Name;
  std::vector<uint8_t> Bytes;  // the caller's first fragment
  bool Valid;
};

void PrintTo(const RawHeaderCase &Case, std::ostream *Out) { *Out << Case.Name; }

// A 20-byte header with HeaderLength Words followed by Extra bytes.
std::vector<uint8_t> RawHeader(uint8_t Words, std::vector<uint8_t> Extra = {}) {
  std::vector<uint8_t> Bytes(20, 0);
  // Version 4 goes in the high half of the byte and Words in the low half. Words is not matched
  // against Extra, so RawHeader(6) claims 24 bytes while holding 20.
  Bytes[0] = uint8_t(0x40 | Words);
  Bytes.insert(Bytes.end(), Extra.begin(), Extra.end());
  return Bytes;
}

class RawHeaderTest : public OptionTest, public ::testing::WithParamInterface<RawHeaderCase> {};

TEST_P(RawHeaderTest, ChecksBeforeReading) {
  const RawHeaderCase &Case = GetParam();
  auto Bytes = Exact(Case.Bytes);
  // The stated length equals the heap block's size, so a check that trusts the header length
  // before comparing it with the fragment reads out of bounds and is reported.
  EFI_IP4_FRAGMENT_DATA Fragment = {UINT32(Case.Bytes.size()), Bytes.get()};
  EXPECT_EQ(Ip4RawHeaderValid(&Fragment), Case.Valid ? TRUE : FALSE) << Case.Name;
}

// In the 19-byte row the first byte, 0x45, looks like a proper header start, so the size alone
// must cause the refusal. Header length 4 means 16 bytes, below the fixed 20. The router alert row
// has 24 header bytes and one data byte, which is not judged as an option. The last row carries a
// route that would be valid if received, which shows that the check applies the rules for sending.
INSTANTIATE_TEST_SUITE_P(
    Trelis, RawHeaderTest,
    ::testing::Values(RawHeaderCase{"empty fragment", {}, false},
                      RawHeaderCase{"19 bytes", std::vector<uint8_t>(19, 0x45), false},
                      RawHeaderCase{"header length 4", RawHeader(4, {1, 2, 3, 4}), false},
                      RawHeaderCase{"header length 6 in 20 bytes", RawHeader(6), false},
                      RawHeaderCase{"header length 6 in 23 bytes", RawHeader(6, {1, 1, 1}), false},
                      RawHeaderCase{"plain header", RawHeader(5), true},
                      RawHeaderCase{"header with router alert and data",
                                    RawHeader(6, {0x94, 4, 0, 0, 9}), true},
                      RawHeaderCase{"option length 0", RawHeader(6, {0x94, 0, 0, 0}), false},
                      RawHeaderCase{"option length 200", RawHeader(6, {0x94, 200, 0, 0}), false},
                      RawHeaderCase{"used-up source route to send",
                                    RawHeader(7, {0x83, 7, 8, 0, 0, 0, 0, 0}), false}));

TEST_F(OptionTest, RawHeaderCheckRefusesAMissingFragment) {
  EXPECT_FALSE(Ip4RawHeaderValid(nullptr));
  // A length of 20 would satisfy the size check, so the null buffer has to be caught on its own.
  EFI_IP4_FRAGMENT_DATA NoBuffer = {20, nullptr};
  EXPECT_FALSE(Ip4RawHeaderValid(&NoBuffer));
}

}  // namespace
}  // namespace TrelisTest
