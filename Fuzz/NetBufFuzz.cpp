// The packet buffer (Library/NetBuffer.h) driven by a small interpreter: the input is a list
// of operations on up to eight buffers (create, from fragments, grow, shrink, slice, share,
// deep copy, join, release, free list) and of reads (checksum, copy out, byte at, to
// fragments), optionally with the next allocation failing.
//
// Next to every buffer the interpreter keeps the bytes it must hold. After each operation
// every live buffer is checked: its windows are well-formed and add up to TotalSize, and its
// data equals the model. The Free callback of caller memory must run exactly once, after the
// last view of it is gone (the memory is freed there, so a later read is a use after free),
// and never for a buffer that was not made. At the end of the input every buffer is released
// and no pool may be left.
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "FuzzSupport.h"
#include "Library/NetBuffer.h"
#include "Runtime/Base.h"

namespace {

constexpr size_t Slots = 8;
constexpr size_t MaxOperations = 96;

enum Operation : uint8_t {
  OpCreate,
  OpFromFragments,
  OpGrow,
  OpShrink,
  OpSlice,
  OpShare,
  OpDeepCopy,
  OpRelease,
  OpChecksum,
  OpCopyOut,
  OpByteAt,
  OpToFragments,
  OpJoin,
  OpFreeList,
  OpFailNextAllocation,
  OpCount
};

// Caller memory behind one NetBufFromFragments call, given back through ExtFree.
struct External {
  std::vector<std::unique_ptr<uint8_t[]>> Blocks;
  int Calls = 0;
  bool Made = false;  // the buffer was made, so the callback is due exactly once
};

// The buffers a joined buffer looks into: they stay alive until its ExtFree.
struct Pinned {
  std::vector<NetBuf *> Buffers;
  int Calls = 0;
  bool Made = false;
};

VOID ReturnExternal(VOID *Arg) {
  auto *Ext = static_cast<External *>(Arg);
  Ext->Calls++;
  Ext->Blocks.clear();
}

VOID ReleasePinned(VOID *Arg) {
  auto *Pin = static_cast<Pinned *>(Arg);
  Pin->Calls++;
  for (NetBuf *Nbuf : Pin->Buffers) NetBufRelease(Nbuf);
  Pin->Buffers.clear();
}

// RFC 1071 sum of Bytes in memory byte order (the word of bytes i, i+1 is b[i] | b[i+1] << 8).
UINT16 ReferenceSum(const std::vector<uint8_t> &Bytes) {
  uint64_t Sum = 0;
  for (size_t I = 0; I < Bytes.size(); I += 2)
    Sum += Bytes[I] | (I + 1 < Bytes.size() ? uint32_t(Bytes[I + 1]) << 8 : 0);
  while (Sum >> 16) Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return UINT16(Sum);
}

class Interpreter {
 public:
  explicit Interpreter(Fuzz::InputReader &In) : In(In) {}

  void Run() {
    for (size_t Step = 0; Step < MaxOperations && !In.Empty(); ++Step) {
      Armed = ArmNext;
      ArmNext = false;
      Execute(Operation(In.U8() % OpCount));
      if (Armed) Fuzz::Platform().ClearAllocationFaults();
      CheckAll();
    }
    Fuzz::Platform().ClearAllocationFaults();
    for (auto &Slot : Buffers)
      if (Slot.Nbuf != nullptr) Drop(Slot);
    for (const auto &Ext : Externals)
      FUZZ_CHECK(Ext->Calls == (Ext->Made ? 1 : 0), "Free of caller memory ran " + std::to_string(Ext->Calls) + " times");
    for (const auto &Pin : Pins)
      FUZZ_CHECK(Pin->Calls == (Pin->Made ? 1 : 0), "Free of a joined buffer ran " + std::to_string(Pin->Calls) + " times");
  }

 private:
  struct Slot {
    NetBuf *Nbuf = nullptr;
    std::vector<uint8_t> Model;
  };

  void Execute(Operation Op) {
    switch (Op) {
      case OpCreate: return Create();
      case OpFromFragments: return FromFragments();
      case OpGrow: return Grow();
      case OpShrink: return Shrink();
      case OpSlice: return Slice();
      case OpShare: return Share();
      case OpDeepCopy: return DeepCopy();
      case OpRelease: return Release();
      case OpChecksum: return Checksum();
      case OpCopyOut: return CopyOut();
      case OpByteAt: return ByteAt();
      case OpToFragments: return ToFragments();
      case OpJoin: return Join();
      case OpFreeList: return FreeList();
      case OpFailNextAllocation:
        Fuzz::Platform().FailAllocation(In.U8() % 4 + 1);
        ArmNext = true;
        return;
      case OpCount: return;
    }
  }

  Slot *Live() {
    Slot &S = Buffers[In.U8() % Slots];
    return S.Nbuf != nullptr ? &S : nullptr;
  }
  Slot *Free() {
    for (auto &S : Buffers)
      if (S.Nbuf == nullptr) return &S;
    return nullptr;
  }
  void Drop(Slot &S) {
    NetBufRelease(S.Nbuf);
    S.Nbuf = nullptr;
    S.Model.clear();
  }
  // Stores a new buffer, or checks that a null one was allowed: Expected says whether the call
  // had to succeed; a null result is acceptable anyway while an allocation may fail.
  void Store(Slot *S, NetBuf *Nbuf, std::vector<uint8_t> Model, bool Expected, const char *What);
  // Fills Len bytes at Where with input bytes (zeros when the input is used up).
  void Fill(uint8_t *Where, uint32_t Len, std::vector<uint8_t> &Into, bool Front) {
    std::vector<uint8_t> Data = In.Bytes(Len);
    Data.resize(Len, 0);
    std::memcpy(Where, Data.data(), Len);
    Into.insert(Front ? Into.begin() : Into.end(), Data.begin(), Data.end());
  }

  void Create();
  void FromFragments();
  void Grow();
  void Shrink();
  void Slice();
  void Share();
  void DeepCopy();
  void Release();
  void Checksum();
  void CopyOut();
  void ByteAt();
  void ToFragments();
  void Join();
  void FreeList();
  void CheckAll();
  void Check(const Slot &S);

  Fuzz::InputReader &In;
  std::array<Slot, Slots> Buffers;
  std::vector<std::unique_ptr<External>> Externals;
  std::vector<std::unique_ptr<Pinned>> Pins;
  bool ArmNext = false;  // the next operation runs with an allocation failure armed
  bool Armed = false;    // this one does
};

void Interpreter::Store(Slot *S, NetBuf *Nbuf, std::vector<uint8_t> Model, bool Expected, const char *What) {
  if (Nbuf == nullptr) {
    FUZZ_CHECK(!Expected || Armed, std::string(What) + " returned null for valid arguments");
    return;
  }
  FUZZ_CHECK(S != nullptr, "no free slot");
  FUZZ_CHECK(Expected, std::string(What) + " made a buffer it should have refused");
  S->Nbuf = Nbuf;
  S->Model = std::move(Model);
}

void Interpreter::Create() {
  Slot *S = Free();
  uint32_t Len = In.U16() % 4097;
  if (S == nullptr) return;
  NetBuf *Nbuf = NetBufCreate(Len);
  Store(S, Nbuf, {}, Len != 0, "NetBufCreate");
  if (Nbuf == nullptr) return;
  FUZZ_CHECK(Nbuf->TotalSize == 0 && Nbuf->BlockOpNum == 1, "a new buffer is not empty");
  uint32_t Reserve = In.U16() % (Len + 2);
  NetBufReserveHead(Nbuf, Reserve);
  const NetBlockOp &Op = Nbuf->BlockOp[0];
  const uint32_t Expected = Reserve <= Len ? Reserve : 0;
  FUZZ_CHECK(uint32_t(Op.Head - Op.BlockHead) == Expected && Op.Head == Op.Tail,
             "NetBufReserveHead reserved " + std::to_string(Op.Head - Op.BlockHead));
}

void Interpreter::FromFragments() {
  Slot *S = Free();
  const uint32_t Count = In.U8() % 7;  // 0 is a bad argument
  const uint32_t HeadSpace = In.U8() % 64;
  const uint32_t HeadLen = In.U8() % 64;
  auto Ext = std::make_unique<External>();
  std::vector<NetFragment> Table(Count + 1);
  std::vector<uint8_t> Model;
  for (uint32_t I = 0; I < Count; ++I) {
    std::vector<uint8_t> Data = In.Sized();
    Ext->Blocks.push_back(std::make_unique<uint8_t[]>(Data.size() + 1));
    if (!Data.empty()) std::memcpy(Ext->Blocks.back().get(), Data.data(), Data.size());
    Table[I] = {uint32_t(Data.size()), Ext->Blocks.back().get()};
    Model.insert(Model.end(), Data.begin(), Data.end());
  }
  if (S == nullptr) return;
  const std::vector<NetFragment> Before = Table;
  NetBuf *Nbuf = NetBufFromFragments(Table.data(), Count, HeadSpace, HeadLen, ReturnExternal, Ext.get());
  for (uint32_t I = 0; I < Count; ++I)
    FUZZ_CHECK(Table[I].Len == Before[I].Len && Table[I].Bulk == Before[I].Bulk,
               "the fragment table was changed");
  FUZZ_CHECK(Ext->Calls == 0, "Free ran while the buffer was made");
  Ext->Made = Nbuf != nullptr;
  External *Kept = Ext.get();
  Externals.push_back(std::move(Ext));
  Store(S, Nbuf, Model, Count > 0, "NetBufFromFragments");
  if (Nbuf == nullptr) Kept->Blocks.clear();
}

void Interpreter::Grow() {
  Slot *S = Live();
  const uint32_t Len = In.U16() % 600;
  const bool Head = In.Bool();
  if (S == nullptr) return;
  // Room next to the data may be seen by other views of the same memory: a share copies the
  // windows with their room, and a slice or a joined buffer that was shrunk grows back into
  // memory its parent shows. Only a buffer that alone sees its memory grows.
  const NetVector *Vector = S->Nbuf->Vector;
  if (Vector->RefCnt != 1 || (Vector->Free != nullptr && Vector->Free != ReturnExternal)) return;
  const uint32_t Size = S->Nbuf->TotalSize;
  UINT8 *Where = NetBufGrow(S->Nbuf, Len, Head);
  if (Where == nullptr) {
    FUZZ_CHECK(S->Nbuf->TotalSize == Size, "a failed grow changed the size");
    return;
  }
  FUZZ_CHECK(Len != 0, "NetBufGrow of 0 bytes returned a pointer");
  FUZZ_CHECK(S->Nbuf->TotalSize == Size + Len, "grow size");
  Fill(Where, Len, S->Model, Head);
  FUZZ_CHECK(NetBufByteAt(S->Nbuf, Head ? 0 : Size, nullptr) == Where, "grow returned another place");
}

void Interpreter::Shrink() {
  Slot *S = Live();
  const uint32_t Len = In.U16();
  const bool Head = In.Bool();
  if (S == nullptr) return;
  const uint32_t Want = std::min<uint32_t>(Len, uint32_t(S->Model.size()));
  FUZZ_CHECK(NetBufShrink(S->Nbuf, Len, Head) == Want, "shrink count");
  if (Head) {
    S->Model.erase(S->Model.begin(), S->Model.begin() + Want);
  } else {
    S->Model.resize(S->Model.size() - Want);
  }
}

void Interpreter::Slice() {
  Slot *From = Live();
  const uint32_t Offset = In.U16();
  const uint32_t Len = In.U16();
  const uint32_t HeadSpace = In.U8() % 64;
  Slot *S = Free();
  if (From == nullptr || S == nullptr) return;
  const size_t Size = From->Model.size();
  // Offsets and lengths mostly inside the buffer, sometimes just past it.
  const uint32_t O = Offset % (Size + 2);
  const uint32_t L = Len % (Size + 2);
  const bool Valid = L != 0 && uint64_t(O) + L <= Size;
  NetBuf *Nbuf = NetBufSlice(From->Nbuf, O, L, HeadSpace);
  std::vector<uint8_t> Model;
  if (Valid) Model.assign(From->Model.begin() + O, From->Model.begin() + O + L);
  Store(S, Nbuf, Model, Valid, "NetBufSlice");
  if (Nbuf != nullptr) {
    FUZZ_CHECK(Nbuf->Ip.Ip4 == nullptr && Nbuf->TransportHead == nullptr, "slice header pointers");
    FUZZ_CHECK(std::memcmp(Nbuf->ProtoData, From->Nbuf->ProtoData, NET_PROTO_DATA) == 0, "slice ProtoData");
  }
}

void Interpreter::Share() {
  Slot *From = Live();
  Slot *S = Free();
  if (From == nullptr || S == nullptr) return;
  From->Nbuf->ProtoData[0] = In.U8();
  NetBuf *Nbuf = NetBufShare(From->Nbuf);
  Store(S, Nbuf, From->Model, true, "NetBufShare");
  if (Nbuf != nullptr) {
    FUZZ_CHECK(Nbuf->Vector == From->Nbuf->Vector, "a share has its own vector");
    FUZZ_CHECK(Nbuf->ProtoData[0] == From->Nbuf->ProtoData[0] && Nbuf->AuxHead == nullptr, "share fields");
  }
}

void Interpreter::DeepCopy() {
  Slot *From = Live();
  const uint32_t HeadSpace = In.U8() % 128;
  const bool WithDuplicate = In.Bool();
  const int32_t Extra = int32_t(In.U8() % 8) - 2;  // the duplicate 2 bytes short .. 5 spare
  Slot *S = Free();
  if (From == nullptr || S == nullptr) return;
  const uint32_t Size = uint32_t(From->Model.size());
  NetBuf *Duplicate = nullptr;
  bool Valid = Size + HeadSpace > 0;
  if (WithDuplicate) {
    const int64_t Room = int64_t(Size) + HeadSpace + Extra;
    if (Room <= 0) return;
    Duplicate = NetBufCreate(uint32_t(Room));
    if (Duplicate == nullptr) {
      FUZZ_CHECK(Armed, "NetBufCreate failed");
      return;
    }
    Valid = Extra >= 0;
  }
  NetBuf *Copy = NetBufDeepCopy(From->Nbuf, Duplicate, HeadSpace);
  if (Duplicate != nullptr && Copy == nullptr) NetBufRelease(Duplicate);
  FUZZ_CHECK(Duplicate == nullptr || Copy == nullptr || Copy == Duplicate, "the duplicate was not used");
  Store(S, Copy, From->Model, Valid, "NetBufDeepCopy");
  if (Copy != nullptr) {
    const NetBlockOp &Op = Copy->BlockOp[0];
    FUZZ_CHECK(Copy->BlockOpNum == 1 && uint32_t(Op.Head - Op.BlockHead) == HeadSpace, "deep copy head room");
  }
}

void Interpreter::Release() {
  Slot *S = Live();
  if (S != nullptr) Drop(*S);
}

void Interpreter::Checksum() {
  Slot *S = Live();
  if (S == nullptr) return;
  const UINT16 Got = NetBufSum16(S->Nbuf);
  const UINT16 Want = ReferenceSum(S->Model);
  FUZZ_CHECK(Got == Want, "NetBufSum16 " + std::to_string(Got) + " instead of " + std::to_string(Want));
  if (!S->Model.empty())
    FUZZ_CHECK(NetBlockSum16(S->Model.data(), uint32_t(S->Model.size())) == Want, "NetBlockSum16");
}

void Interpreter::CopyOut() {
  Slot *S = Live();
  const uint32_t Offset = In.U16();
  const uint32_t Len = In.U16();
  if (S == nullptr) return;
  const size_t Size = S->Model.size();
  const uint32_t O = Offset % (Size + 2);
  const uint32_t Want = O >= Size ? 0 : std::min<uint32_t>(Len, uint32_t(Size - O));
  std::vector<uint8_t> Out(Len + 1, 0xA5);
  FUZZ_CHECK(NetBufCopyOut(S->Nbuf, O, Len, Out.data()) == Want, "copy-out count");
  FUZZ_CHECK(Want == 0 || std::memcmp(Out.data(), S->Model.data() + O, Want) == 0, "copy-out bytes");
  FUZZ_CHECK(Out[Want] == 0xA5, "copy-out wrote past its count");
}

void Interpreter::ByteAt() {
  Slot *S = Live();
  const uint32_t Offset = In.U16();
  if (S == nullptr) return;
  const uint32_t O = Offset % (S->Model.size() + 2);
  UINT32 Index = MAX_UINT32;
  UINT8 *Byte = NetBufByteAt(S->Nbuf, O, &Index);
  if (O >= S->Model.size()) {
    FUZZ_CHECK(Byte == nullptr, "a byte past the data");
    return;
  }
  FUZZ_CHECK(Byte != nullptr && *Byte == S->Model[O], "byte at");
  FUZZ_CHECK(Index < S->Nbuf->BlockOpNum, "byte-at window index");
  const NetBlockOp &Op = S->Nbuf->BlockOp[Index];
  FUZZ_CHECK(Byte >= Op.Head && Byte < Op.Tail, "byte-at window");
}

void Interpreter::ToFragments() {
  Slot *S = Live();
  const uint32_t Room = In.U8() % 10;
  if (S == nullptr) return;
  uint32_t NonEmpty = 0;
  for (UINT32 I = 0; I < S->Nbuf->BlockOpNum; ++I) NonEmpty += S->Nbuf->BlockOp[I].Size != 0;
  std::vector<NetFragment> Table(Room + 1);
  UINT32 Count = Room;
  const EFI_STATUS Status = NetBufToFragments(S->Nbuf, Table.data(), &Count);
  if (NonEmpty > Room) {
    FUZZ_CHECK(Status == EFI_BUFFER_TOO_SMALL && Count == Room, "to-fragments without room");
    return;
  }
  FUZZ_CHECK(Status == EFI_SUCCESS && Count == NonEmpty, "to-fragments count");
  std::vector<uint8_t> Joined;
  for (UINT32 I = 0; I < Count; ++I) {
    FUZZ_CHECK(Table[I].Len != 0, "an empty fragment");
    Joined.insert(Joined.end(), Table[I].Bulk, Table[I].Bulk + Table[I].Len);
  }
  FUZZ_CHECK(Joined == S->Model, "fragments do not hold the data");
}

void Interpreter::Join() {
  const uint8_t Mask = In.U8();
  const uint32_t HeadSpace = In.U8() % 64;
  const uint32_t HeadLen = In.U8() % 64;
  Slot *Target = Free();
  LIST_ENTRY List;
  InitializeListHead(&List);
  std::vector<Slot *> Chosen;
  std::vector<uint8_t> Model;
  for (size_t I = 0; I < Slots; ++I) {
    if ((Mask >> I & 1) == 0 || Buffers[I].Nbuf == nullptr) continue;
    Chosen.push_back(&Buffers[I]);
    InsertTailList(&List, &Buffers[I].Nbuf->List);
    Model.insert(Model.end(), Buffers[I].Model.begin(), Buffers[I].Model.end());
  }
  if (Target == nullptr && Chosen.empty()) return;
  auto Pin = std::make_unique<Pinned>();
  NetBuf *Joined = Target == nullptr ? nullptr : NetBufJoinList(&List, HeadSpace, HeadLen, ReleasePinned, Pin.get());
  // Unlink the list again: the List fields belong to whoever holds the buffers.
  while (!IsListEmpty(&List)) RemoveEntryList(List.ForwardLink);
  if (Target == nullptr) return;
  FUZZ_CHECK(Pin->Calls == 0, "Free of a joined buffer ran while it was made");
  Store(Target, Joined, Model, !Model.empty(), "NetBufJoinList");
  if (Joined != nullptr) {
    Pin->Made = true;
    for (Slot *S : Chosen) {
      Pin->Buffers.push_back(S->Nbuf);
      S->Nbuf = nullptr;
      S->Model.clear();
    }
  }
  Pins.push_back(std::move(Pin));
}

void Interpreter::FreeList() {
  const uint8_t Mask = In.U8();
  LIST_ENTRY List;
  InitializeListHead(&List);
  for (size_t I = 0; I < Slots; ++I) {
    if ((Mask >> I & 1) == 0 || Buffers[I].Nbuf == nullptr) continue;
    InsertTailList(&List, &Buffers[I].Nbuf->List);
    Buffers[I].Nbuf = nullptr;
    Buffers[I].Model.clear();
  }
  NetBufFreeList(&List);
  FUZZ_CHECK(IsListEmpty(&List), "the list is not empty after NetBufFreeList");
}

void Interpreter::Check(const Slot &S) {
  const NetBuf *Nbuf = S.Nbuf;
  FUZZ_CHECK(Nbuf->Signature == NET_BUF_SIGNATURE && Nbuf->RefCnt == 1, "header");
  FUZZ_CHECK(Nbuf->Vector != nullptr && Nbuf->Vector->Signature == NET_VECTOR_SIGNATURE &&
                 Nbuf->Vector->RefCnt >= 1,
             "vector");
  FUZZ_CHECK(Nbuf->BlockOpNum >= 1, "no window");
  uint64_t Sum = 0;
  for (UINT32 I = 0; I < Nbuf->BlockOpNum; ++I) {
    const NetBlockOp &Op = Nbuf->BlockOp[I];
    FUZZ_CHECK(Op.BlockHead <= Op.Head && Op.Head <= Op.Tail && Op.Tail <= Op.BlockTail,
               "window " + std::to_string(I) + " out of order");
    FUZZ_CHECK(Op.Size == uint64_t(Op.Tail - Op.Head), "window " + std::to_string(I) + " size");
    Sum += Op.Size;
  }
  FUZZ_CHECK(Sum == Nbuf->TotalSize, "windows add up to " + std::to_string(Sum) + ", TotalSize " +
                                         std::to_string(Nbuf->TotalSize));
  FUZZ_CHECK(Nbuf->TotalSize == S.Model.size(), "TotalSize " + std::to_string(Nbuf->TotalSize) +
                                                    ", expected " + std::to_string(S.Model.size()));
  std::vector<uint8_t> Data(S.Model.size());
  if (!Data.empty()) NetBufCopyOut(S.Nbuf, 0, uint32_t(Data.size()), Data.data());
  FUZZ_CHECK(Data == S.Model, "the data differs from what was put in");
}

void Interpreter::CheckAll() {
  for (const Slot &S : Buffers)
    if (S.Nbuf != nullptr) Check(S);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::Platform();
  Fuzz::InputCheck Check;
  Fuzz::InputReader In(Data, Size);
  Interpreter(In).Run();
  return 0;
}

// Seeds: how the network layers use the buffer.
void FuzzMakeSeeds(Fuzz::SeedWriter &Seeds) {
  const std::vector<uint8_t> Payload = {0x45, 0x00, 0x00, 0x1c, 0x12, 0x34, 0x40, 0x00, 0x40, 0x01,
                                        0x00, 0x00, 0xc0, 0x00, 0x02, 0x01, 0xc0, 0x00, 0x02, 0x02};
  // A frame built for sending: room for the headers reserved, payload appended, header
  // prepended, checksummed, sliced into two fragments, each copied out.
  Fuzz::InputBuilder Send;
  Send.U8(OpCreate).U16(1514).U16(34)
      .U8(OpGrow).U8(0).U16(uint16_t(Payload.size())).U8(0).Bytes(Payload)
      .U8(OpGrow).U8(0).U16(14).U8(1).Bytes(std::vector<uint8_t>(14, 0xEE))
      .U8(OpChecksum).U8(0)
      .U8(OpSlice).U8(0).U16(0).U16(16).U8(14)
      .U8(OpSlice).U8(0).U16(16).U16(18).U8(0)
      .U8(OpCopyOut).U8(1).U16(0).U16(16)
      .U8(OpToFragments).U8(2).U8(4)
      .U8(OpRelease).U8(0);
  Seeds.Add("send", Send.Data());
  // A datagram from a consumer's fragment table, its header gathered, then shared, trimmed,
  // joined with another and deep-copied.
  Fuzz::InputBuilder Receive;
  Receive.U8(OpFromFragments).U8(3).U8(0).U8(20)
      .Sized(std::span(Payload).first(8)).Sized(std::span(Payload).subspan(8)).Sized(Payload)
      .U8(OpShare).U8(0).U8(7)
      .U8(OpShrink).U8(1).U16(20).U8(1)
      .U8(OpFromFragments).U8(1).U8(16).U8(0).Sized(Payload)
      .U8(OpJoin).U8(0x06).U8(8).U8(20)
      .U8(OpDeepCopy).U8(0).U8(20).U8(1).U8(3)
      .U8(OpByteAt).U8(0).U16(5)
      .U8(OpChecksum).U8(3)
      .U8(OpFreeList).U8(0xFF);
  Seeds.Add("receive", Receive.Data());
  // The same with allocations failing on the way.
  Fuzz::InputBuilder Faults;
  Faults.U8(OpFailNextAllocation).U8(1).U8(OpCreate).U16(64).U16(0)
      .U8(OpCreate).U16(64).U16(8)
      .U8(OpFailNextAllocation).U8(2).U8(OpSlice).U8(0).U16(0).U16(1).U8(4)
      .U8(OpGrow).U8(0).U16(8).U8(1).Bytes(std::vector<uint8_t>(8, 1))
      .U8(OpFailNextAllocation).U8(1).U8(OpDeepCopy).U8(0).U8(0).U8(0).U8(0)
      .U8(OpFailNextAllocation).U8(2).U8(OpFromFragments).U8(2).U8(4).U8(6).Sized(Payload).Sized(Payload);
  Seeds.Add("faults", Faults.Data());
}
