// DHCP messages as EFI_DHCP4_PACKET records: building and walking options.
#include "Dhcp4Option.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"

namespace {

constexpr UINT32 DHCP4_OPTION_MAX_PIECE = 255;
constexpr UINT32 DHCP4_SNAME_OFFSET = offsetof(EFI_DHCP4_HEADER, ServerName);
constexpr UINT32 DHCP4_FILE_OFFSET = offsetof(EFI_DHCP4_HEADER, BootFileName);
// The file field is the last member of the header, so the size of the header is also where the
// walk of that field must stop.
constexpr UINT32 DHCP4_FILE_END = sizeof(EFI_DHCP4_HEADER);

UINT8 *MessageBytes(EFI_DHCP4_PACKET *Packet) {
  return reinterpret_cast<UINT8 *>(&Packet->Dhcp4.Header);
}
const UINT8 *MessageBytes(const EFI_DHCP4_PACKET *Packet) {
  return reinterpret_cast<const UINT8 *>(&Packet->Dhcp4.Header);
}

// A Size no larger than the prefix gives 0 instead of letting the unsigned subtraction wrap to a
// huge room.
UINT32 MessageRoom(const EFI_DHCP4_PACKET *Packet) {
  return Packet->Size > DHCP4_PACKET_PREFIX ? Packet->Size - DHCP4_PACKET_PREFIX : 0;
}

// Walks the options in Bytes[Start, End): pad bytes are skipped, End stops the field. Reports the
// value of an overload option through *Overload when it is not null (only the options field may
// carry one).
EFI_STATUS WalkField(const UINT8 *Bytes, UINT32 Start, UINT32 End, UINT8 *Overload,
                     Dhcp4OptionVisitor Visit, VOID *Context) {
  UINT32 Index = Start;
  while (Index < End) {
    UINT8 Code = Bytes[Index];
    if (Code == DHCP_OPTION_PAD) {
      ++Index;
      continue;
    }
    if (Code == DHCP_OPTION_END) return EFI_SUCCESS;
    // Both the code and the length byte must lie inside the field before the length is read.
    if (Index + 2 > End) return EFI_INVALID_PARAMETER;
    UINT32 Length = Bytes[Index + 1];
    // With Index 250 and Length 10 the option fills bytes 250 to 261, so End must be at least 262.
    if (Index + 2 + Length > End) return EFI_INVALID_PARAMETER;
    // A later overload option replaces an earlier one; an empty one has no value byte and is
    // ignored.
    if (Code == DHCP_OPTION_OVERLOAD && Overload != nullptr && Length >= 1) {
      *Overload = Bytes[Index + 2];
    }
    if (Visit != nullptr) {
      EFI_STATUS Status =
          Visit(reinterpret_cast<const EFI_DHCP4_PACKET_OPTION *>(Bytes + Index), Context);
      if (Status != EFI_SUCCESS) return Status;
    }
    Index += 2 + Length;
  }
  // Running out of bytes without meeting End is accepted, as long as the last option fits exactly.
  return EFI_SUCCESS;
}

EFI_STATUS WalkAll(const EFI_DHCP4_PACKET *Packet, Dhcp4OptionVisitor Visit, VOID *Context) {
  // The order matters: the cookie is read only once Length is known to cover it and to fit the
  // record.
  if (Packet == nullptr || Packet->Length < DHCP4_OPTIONS_OFFSET ||
      Packet->Length > MessageRoom(Packet) ||
      SwapBytes32(Packet->Dhcp4.Magik) != DHCP_MAGIC_COOKIE) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8 *Bytes = MessageBytes(Packet);
  // Stays 0 without an overload option, so only the options field is walked.
  UINT8 Overload = 0;
  EFI_STATUS Status =
      WalkField(Bytes, DHCP4_OPTIONS_OFFSET, Packet->Length, &Overload, Visit, Context);
  if (Status != EFI_SUCCESS) return Status;
  if ((Overload & DHCP_OVERLOAD_FILE) != 0) {
    // Passing null for Overload keeps an overload option inside this field from changing which
    // fields are walked.
    Status = WalkField(Bytes, DHCP4_FILE_OFFSET, DHCP4_FILE_END, nullptr, Visit, Context);
    if (Status != EFI_SUCCESS) return Status;
  }
  if ((Overload & DHCP_OVERLOAD_SNAME) != 0) {
    Status = WalkField(Bytes, DHCP4_SNAME_OFFSET, DHCP4_FILE_OFFSET, nullptr, Visit, Context);
  }
  return Status;
}

struct FindContext {
  UINT8 Code;
  const EFI_DHCP4_PACKET_OPTION *Found;
};

EFI_STATUS FindVisitor(const EFI_DHCP4_PACKET_OPTION *Option, VOID *Context) {
  auto *Find = static_cast<FindContext *>(Context);
  if (Option->OpCode != Find->Code) return EFI_SUCCESS;
  Find->Found = Option;
  // Any status but success ends the walk, which keeps the first match from being replaced by a
  // later one.
  return EFI_ABORTED;
}

}  // namespace

UINT32 Dhcp4OptionSpace(UINT32 Length) {
  // Rounds up to whole pieces: 255 bytes make 1 piece and take 257, 256 make 2 and take 260.
  UINT32 Pieces = Length == 0 ? 1 : (Length + DHCP4_OPTION_MAX_PIECE - 1) / DHCP4_OPTION_MAX_PIECE;
  return Length + 2 * Pieces;
}

EFI_DHCP4_PACKET *Dhcp4PacketNew(UINT32 OptionSpace) {
  // With options at offset 240, a request for 20 bytes is raised to 60, giving 300 in all; a
  // request for 100 gives 340.
  UINT32 Room = DHCP4_OPTIONS_OFFSET + MAX(OptionSpace, DHCP4_MIN_MESSAGE - DHCP4_OPTIONS_OFFSET);
  auto *Packet = static_cast<EFI_DHCP4_PACKET *>(AllocateZeroPool(DHCP4_PACKET_PREFIX + Room));
  if (Packet == nullptr) return nullptr;
  Packet->Size = DHCP4_PACKET_PREFIX + Room;
  Packet->Length = DHCP4_OPTIONS_OFFSET;
  Packet->Dhcp4.Magik = SwapBytes32(DHCP_MAGIC_COOKIE);
  return Packet;
}

BOOLEAN Dhcp4PacketAppend(EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Length, const VOID *Data) {
  // Pad and End are single bytes without a length, so writing them as code, length and data would
  // mislead the walk.
  if (Code == DHCP_OPTION_PAD || Code == DHCP_OPTION_END) return FALSE;
  // The space for all pieces is checked before the first write, so a refusal leaves no partial
  // option. No byte is held back for End; the caller must have counted it in the packet's room.
  if (Packet->Length + Dhcp4OptionSpace(Length) > MessageRoom(Packet)) return FALSE;
  UINT8 *Bytes = MessageBytes(Packet);
  const auto *Source = static_cast<const UINT8 *>(Data);
  UINT32 Left = Length;
  // The body runs once even for Length 0, writing a code and a zero length. 600 bytes become
  // pieces of 255, 255 and 90, each repeating the code.
  do {
    UINT32 Piece = MIN(Left, DHCP4_OPTION_MAX_PIECE);
    Bytes[Packet->Length] = Code;
    Bytes[Packet->Length + 1] = (UINT8)Piece;
    if (Piece != 0) CopyMem(Bytes + Packet->Length + 2, Source, Piece);
    Packet->Length += 2 + Piece;
    Source += Piece;
    Left -= Piece;
  } while (Left != 0);
  return TRUE;
}

BOOLEAN Dhcp4PacketFinish(EFI_DHCP4_PACKET *Packet) {
  UINT32 Room = MessageRoom(Packet);
  if (Packet->Length + 1 > Room) return FALSE;
  UINT8 *Bytes = MessageBytes(Packet);
  Bytes[Packet->Length++] = DHCP_OPTION_END;
  // Room caps the padding: a Length of 250 grows to 300, or to 280 if that is all the room. Length
  // already fits Room here, so the subtraction below cannot wrap.
  UINT32 Padded = MIN(MAX(Packet->Length, DHCP4_MIN_MESSAGE), Room);
  ZeroMem(Bytes + Packet->Length, Padded - Packet->Length);
  Packet->Length = Padded;
  return TRUE;
}

BOOLEAN Dhcp4PacketValid(const EFI_DHCP4_PACKET *Packet) {
  // Without a visitor the walk only checks bounds and the cookie.
  return WalkAll(Packet, nullptr, nullptr) == EFI_SUCCESS ? TRUE : FALSE;
}

EFI_STATUS Dhcp4WalkOptions(const EFI_DHCP4_PACKET *Packet, Dhcp4OptionVisitor Visit,
                            VOID *Context) {
  // A full pass comes first because WalkAll calls the visitor as it goes and would otherwise
  // report options ahead of a malformed one.
  if (!Dhcp4PacketValid(Packet)) return EFI_INVALID_PARAMETER;
  return WalkAll(Packet, Visit, Context);
}

const EFI_DHCP4_PACKET_OPTION *Dhcp4FindOption(const EFI_DHCP4_PACKET *Packet, UINT8 Code) {
  FindContext Find = {Code, nullptr};
  if (!Dhcp4PacketValid(Packet)) return nullptr;
  // The status is dropped: an abort only means a match, and Found already tells the two cases
  // apart.
  WalkAll(Packet, FindVisitor, &Find);
  return Find.Found;
}

UINT32 Dhcp4OptionAddress(const EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Default) {
  const EFI_DHCP4_PACKET_OPTION *Option = Dhcp4FindOption(Packet, Code);
  // Longer data is accepted because an option may list several addresses; only the first four
  // bytes are used.
  if (Option == nullptr || Option->Length < 4) return Default;
  // Data bytes 192, 168, 1, 10 give 0xC0A8010A whatever the host's byte order.
  return ((UINT32)Option->Data[0] << 24) | ((UINT32)Option->Data[1] << 16) |
         ((UINT32)Option->Data[2] << 8) | Option->Data[3];
}

UINT32 Dhcp4OptionUint32(const EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Default) {
  const EFI_DHCP4_PACKET_OPTION *Option = Dhcp4FindOption(Packet, Code);
  if (Option == nullptr || Option->Length != 4) return Default;
  return ((UINT32)Option->Data[0] << 24) | ((UINT32)Option->Data[1] << 16) |
         ((UINT32)Option->Data[2] << 8) | Option->Data[3];
}

UINT8 Dhcp4MessageType(const EFI_DHCP4_PACKET *Packet) {
  const EFI_DHCP4_PACKET_OPTION *Option = Dhcp4FindOption(Packet, DHCP_OPTION_MESSAGE_TYPE);
  // A message type of any length but 1 also reads as 0.
  return Option != nullptr && Option->Length == 1 ? Option->Data[0] : 0;
}

EFI_DHCP4_PACKET *Dhcp4PacketCopy(const EFI_DHCP4_PACKET *Packet) {
  // Only Length bytes are carried over, so spare room in the source is lost and a copy of a
  // full-length message has none for further options.
  return Dhcp4PacketFromBytes(MessageBytes(Packet), Packet->Length);
}

EFI_DHCP4_PACKET *Dhcp4PacketFromBytes(const UINT8 *Bytes, UINT32 Length) {
  if (Length == 0) return nullptr;
  // The record always has room for the whole fixed part, so its fields can be read even when
  // the message is shorter (validation then refuses it).
  UINT32 Room = MAX(Length, (UINT32)sizeof(DhcpHead));
  auto *Packet = static_cast<EFI_DHCP4_PACKET *>(AllocateZeroPool(DHCP4_PACKET_PREFIX + Room));
  if (Packet == nullptr) return nullptr;
  Packet->Size = DHCP4_PACKET_PREFIX + Room;
  Packet->Length = Length;
  CopyMem(MessageBytes(Packet), Bytes, Length);
  return Packet;
}

UINT32 Dhcp4ReadAddress(const EFI_IPv4_ADDRESS &Address) {
  return ((UINT32)Address.Addr[0] << 24) | ((UINT32)Address.Addr[1] << 16) |
         ((UINT32)Address.Addr[2] << 8) | Address.Addr[3];
}

EFI_IPv4_ADDRESS Dhcp4WriteAddress(UINT32 Value) {
  return {{(UINT8)(Value >> 24), (UINT8)(Value >> 16), (UINT8)(Value >> 8), (UINT8)Value}};
}
