// The IPv4 option code on arbitrary blocks: OptionsValid with the receive and the send rules,
// CopyOptions for the first and a later fragment, and Ip4RawHeaderValid on a header-sized
// fragment. Every block and output buffer is a heap allocation of exactly its size, so that
// the sanitizer reports any read or write outside it.
//
// Input: a flags byte (bit 0: the output buffer is sized from the next byte instead of the
// size CopyOptions asks for), [output size], then the option block (the rest, any length).
//
// Checked beyond memory safety: the size CopyOptions asks for is a multiple of 4 and at most
// 40, the same for both calls that ask, and no larger for a later fragment than for the first;
// a too-small buffer gets EFI_BUFFER_TOO_SMALL and the size; a copy is padded with END
// bytes; a block valid for both directions stays valid when copied for the first fragment.
#include <cstring>
#include <memory>

#include "FuzzSupport.h"
#include "Ip4Option.h"

namespace {

// Bytes on the heap of exactly Size (not null when Size is 0, so pointers stay distinct).
std::unique_ptr<uint8_t[]> Exact(const uint8_t *From, size_t Size) {
  std::unique_ptr<uint8_t[]> Out(new uint8_t[Size == 0 ? 1 : Size]);
  if (Size != 0) std::memcpy(Out.get(), From, Size);
  return Out;
}

// The size CopyOptions asks for (Buffer null).
UINT32 AskedSize(const uint8_t *Block, UINT32 Length, bool First) {
  UINT32 Needed = 0;
  EFI_STATUS Status = CopyOptions(Block, Length, First ? TRUE : FALSE, nullptr, &Needed);
  FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL, "status of a size query");
  FUZZ_CHECK(Needed % 4 == 0 && Needed <= 40, "asked for " + std::to_string(Needed) + " bytes");
  return Needed;
}

// Copies into a buffer of exactly Size bytes and checks what was written.
void CopyInto(const uint8_t *Block, UINT32 Length, bool First, UINT32 Needed, UINT32 Size) {
  std::unique_ptr<uint8_t[]> Out(new uint8_t[Size == 0 ? 1 : Size]);
  UINT32 Given = Size;
  EFI_STATUS Status = CopyOptions(Block, Length, First ? TRUE : FALSE, Out.get(), &Given);
  if (Size < Needed) {
    FUZZ_CHECK(Status == EFI_BUFFER_TOO_SMALL && Given == Needed, "a short buffer was accepted");
    return;
  }
  FUZZ_CHECK(Status == EFI_SUCCESS && Given == Needed, "a large enough buffer was refused");
  if (Needed == 0) return;
  // The copy is options then END padding: an END byte ends the list, and every byte behind it
  // is zero.
  for (UINT32 Index = 0; Index < Needed;) {
    uint8_t Type = Out[Index];
    if (Type == 0) {
      for (UINT32 Rest = Index; Rest < Needed; ++Rest) FUZZ_CHECK(Out[Rest] == 0, "padding is not END");
      break;
    }
    if (Type == 1) {
      ++Index;
      continue;
    }
    FUZZ_CHECK(Index + 1 < Needed && Out[Index + 1] >= 2 && Index + Out[Index + 1] <= Needed,
               "a copied option runs out of the copy");
    Index += Out[Index + 1];
  }
  if (!First) {
    // A later fragment carries only options with the copy flag.
    for (UINT32 Index = 0; Index < Needed && Out[Index] != 0;) {
      if (Out[Index] == 1) {
        ++Index;
        continue;
      }
      FUZZ_CHECK((Out[Index] & 0x80) != 0, "an option without the copy flag went into a later fragment");
      Index += Out[Index + 1];
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  const uint8_t Flags = In.U8();
  const uint8_t Chosen = (Flags & 0x01) != 0 ? In.U8() : 0;
  const std::vector<uint8_t> Bytes = In.Rest();
  const UINT32 Length = UINT32(Bytes.size());
  std::unique_ptr<uint8_t[]> Block = Exact(Bytes.data(), Bytes.size());
  const uint8_t *Options = Length == 0 ? nullptr : Block.get();

  const bool ValidReceived = OptionsValid(Options, Length, TRUE) != FALSE;
  const bool ValidSent = OptionsValid(Options, Length, FALSE) != FALSE;
  (void)ValidReceived;

  const UINT32 First = AskedSize(Options, Length, true);
  const UINT32 Later = AskedSize(Options, Length, false);
  FUZZ_CHECK(Later <= First, "a later fragment needs more option bytes than the first");
  FUZZ_CHECK(AskedSize(Options, Length, true) == First, "the size changed between two queries");
  const bool Sized = (Flags & 0x01) != 0;
  CopyInto(Options, Length, true, First, Sized ? Chosen % 48 : First);
  CopyInto(Options, Length, false, Later, Sized ? Chosen % 48 : Later);

  if (ValidSent && Length <= 40 && First != 0) {
    std::unique_ptr<uint8_t[]> Copy(new uint8_t[First]);
    UINT32 Given = First;
    FUZZ_CHECK(CopyOptions(Options, Length, TRUE, Copy.get(), &Given) == EFI_SUCCESS, "copy");
    FUZZ_CHECK(OptionsValid(Copy.get(), Given, FALSE), "a valid block is no longer valid once copied");
  }

  // The same bytes as a raw header's options: a header of 20 + Length bytes (when that fits
  // the header length field) in a fragment of exactly its size.
  if (Length <= 40 && Length % 4 == 0) {
    std::vector<uint8_t> Header(20 + Length, 0);
    Header[0] = uint8_t(0x40 | ((20 + Length) / 4));
    if (Length != 0) std::memcpy(Header.data() + 20, Bytes.data(), Length);
    std::unique_ptr<uint8_t[]> Raw = Exact(Header.data(), Header.size());
    EFI_IP4_FRAGMENT_DATA Fragment{UINT32(Header.size()), Raw.get()};
    FUZZ_CHECK((Ip4RawHeaderValid(&Fragment) != FALSE) == ValidSent, "the raw header check disagrees with OptionsValid");
    Fragment.FragmentLength = 20 + Length - (Length == 0 ? 0 : 1);
    if (Length != 0) FUZZ_CHECK(!Ip4RawHeaderValid(&Fragment), "a header longer than its fragment was accepted");
  }
  return 0;
}

// Seeds: each kind of option, valid and broken, and blocks longer than a header holds.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  const std::vector<std::vector<uint8_t>> Blocks = {
      {},
      {0x00},
      {0x01, 0x01, 0x01, 0x00},
      {0x94, 0x04, 0x00, 0x00},                                // router alert (copied)
      {0x07, 0x07, 0x04, 0, 0, 0, 0, 0x00},                    // record route, unused
      {0x83, 0x07, 0x04, 192, 0, 2, 9, 0x00},                  // loose source route, untouched
      {0x89, 0x07, 0x08, 192, 0, 2, 9, 0x00},                  // strict source route, used up
      {0x44, 0x0C, 0x05, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},        // timestamp
      {0x01, 0x94, 0x04, 0x00, 0x00, 0x07, 0x03, 0x04},        // NOP, router alert, short route
      {0x82, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},           // security
      {0x07, 0x01},                                             // length below 2
      {0x07, 0x28, 0x04},                                       // runs past the block
      {0x94},                                                   // length byte missing
  };
  size_t Index = 0;
  for (const std::vector<uint8_t> &Block : Blocks) {
    Fuzz::InputBuilder B;
    B.U8(0).Bytes(Block);
    Seeds.Add("block-" + std::to_string(Index++), B.Data());
  }
  std::vector<uint8_t> Long(44, 0x01);
  Long[40] = 0x94;
  Long[41] = 0x04;
  Fuzz::InputBuilder Over;
  Over.U8(1).U8(3).Bytes(Long);
  Seeds.Add("longer-than-a-header", Over.Data());
}
