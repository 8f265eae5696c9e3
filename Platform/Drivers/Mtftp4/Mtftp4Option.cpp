// Read requests, option acknowledgements and option lists of the MTFTP4 driver.
#include "Mtftp4Option.h"

#include "Mtftp4Driver.h"
#include "Runtime/Base.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Wire/Tftp.h"

namespace {

// Other stands for every name the driver does not negotiate. Mtftp4CheckOptions answers it with
// EFI_UNSUPPORTED, and GrantOne rejects it in an acknowledgement.
enum class OptionKind { BlockSize, Timeout, TransferSize, Other };

const CHAR8 *AsText(const UINT8 *Bytes) { return reinterpret_cast<const CHAR8 *>(Bytes); }

// Both directions, the consumer's options and the server's reply, are classified here, so
// "BLKSIZE" and "blksize" count as the same option when duplicates are looked for.
OptionKind KindOf(const UINT8 *Name) {
  if (AsciiStriCmp(AsText(Name), TFTP_OPTION_BLKSIZE) == 0) return OptionKind::BlockSize;
  if (AsciiStriCmp(AsText(Name), TFTP_OPTION_TIMEOUT) == 0) return OptionKind::Timeout;
  if (AsciiStriCmp(AsText(Name), TFTP_OPTION_TSIZE) == 0) return OptionKind::TransferSize;
  return OptionKind::Other;
}

// Appends the NUL-terminated Text to Out at *Used when it fits in Capacity; FALSE when not.
BOOLEAN AppendString(UINT8 *Out, UINT32 Capacity, UINT32 *Used, const UINT8 *Text) {
  UINTN Size = AsciiStrSize(AsText(Text));
  // *Used never exceeds Capacity, so the subtraction cannot wrap. Size includes the terminating
  // NUL, and a string that does not fit leaves Out and *Used unchanged.
  if (Size > Capacity - *Used) return FALSE;
  CopyMem(Out + *Used, Text, Size);
  *Used += (UINT32)Size;
  return TRUE;
}

// Walks the NUL-terminated strings of an OACK body. Next returns the next string, or null at the
// end; Broken is set when a string is not terminated inside the packet.
struct OptionCursor {
  UINT8 *Position;
  UINT8 *End;
  BOOLEAN Broken;

  UINT8 *Next() {
    // Running out of bytes exactly between two strings is the normal end and leaves Broken clear,
    // which is how callers tell it from a cut-off string.
    if (Position >= End) return nullptr;
    UINT8 *Start = Position;
    while (Position < End && *Position != 0) ++Position;
    // The scan reached the end of the packet without a NUL. Returning the string would let later
    // string functions read beyond the packet.
    if (Position == End) {
      Broken = TRUE;
      return nullptr;
    }
    // Steps over the NUL. An empty string therefore comes back as a non-null pointer to a NUL, and
    // callers have to test for it themselves.
    ++Position;
    return Start;
  }
};

OptionCursor CursorOf(EFI_MTFTP4_PACKET *Packet, UINT32 Length) {
  auto *Bytes = reinterpret_cast<UINT8 *>(Packet);
  // The strings start after the two-byte opcode. Callers run IsOack first, which guarantees at
  // least those two bytes and so keeps Position from starting beyond End.
  return OptionCursor{Bytes + sizeof(UINT16), Bytes + Length, FALSE};
}

BOOLEAN IsOack(const EFI_MTFTP4_PACKET *Packet, UINT32 Length) {
  if (Packet == nullptr || Length < sizeof(UINT16)) return FALSE;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Packet);
  // The opcode is big-endian on the wire and is put together bytewise, so neither the alignment of
  // the packet nor the CPU's byte order matters.
  return ((Bytes[0] << 8) | Bytes[1]) == EFI_MTFTP4_OPCODE_OACK ? TRUE : FALSE;
}

// Checks one acknowledged option against the request and records what it grants. FALSE for an
// option that was not asked for, given twice or out of range.
BOOLEAN GrantOne(const UINT8 *Name, const UINT8 *Value, const MTFTP4_REQUESTED *Requested,
                 MTFTP4_NEGOTIATED *Granted) {
  UINT64 Number = 0;
  switch (KindOf(Name)) {
    case OptionKind::BlockSize:
      // The size asked for is the parse limit, so a server may lower it but not raise it: after a
      // request for 1024, "512" is granted and "1468" refused. A granted size is never zero, which
      // lets a nonzero field stand for "already given".
      if (!Requested->BlockSize || Granted->BlockSize != 0 ||
          !Mtftp4ParseDecimal(Value, Requested->BlockSizeValue, &Number) ||
          Number < TFTP_BLKSIZE_MIN) {
        return FALSE;
      }
      Granted->BlockSize = (UINT32)Number;
      return TRUE;
    case OptionKind::Timeout:
      if (!Requested->Timeout || Granted->Timeout != 0 ||
          !Mtftp4ParseDecimal(Value, TFTP_TIMEOUT_MAX, &Number) || Number < TFTP_TIMEOUT_MIN) {
        return FALSE;
      }
      Granted->Timeout = (UINT32)Number;
      return TRUE;
    case OptionKind::TransferSize:
      // Zero is a valid file size, so a repeated option is detected with SizeKnown rather than
      // with the value.
      if (!Requested->TransferSize || Granted->SizeKnown ||
          !Mtftp4ParseDecimal(Value, MAX_UINT64, &Number)) {
        return FALSE;
      }
      Granted->SizeKnown = TRUE;
      Granted->TransferSize = Number;
      return TRUE;
    case OptionKind::Other:
      break;
  }
  return FALSE;
}

}  // namespace

BOOLEAN Mtftp4ParseDecimal(const UINT8 *Text, UINT64 Limit, UINT64 *Value) {
  if (Text == nullptr || *Text == 0) return FALSE;
  UINT64 Result = 0;
  for (; *Text != 0; ++Text) {
    if (*Text < '0' || *Text > '9') return FALSE;
    UINT64 Digit = (UINT64)(*Text - '0');
    // Tests before multiplying, so Result neither passes Limit nor overflows, even for MAX_UINT64.
    // With Limit 255 and text "256", Result is 25 at the last digit and (255 - 6) / 10 is 24, so
    // it fails; for "255" the bound is 25 and it passes. The first comparison keeps Limit - Digit
    // from wrapping when Limit is below 9.
    if (Digit > Limit || Result > (Limit - Digit) / 10) return FALSE;
    Result = Result * 10 + Digit;
  }
  *Value = Result;
  return TRUE;
}

EFI_STATUS Mtftp4CheckOptions(UINT32 Count, const EFI_MTFTP4_OPTION *List,
                              MTFTP4_REQUESTED *Requested) {
  // Cleared before any check, so a request without options leaves nothing marked as asked for, and
  // Mtftp4HandleOack then drops an OACK as unexpected.
  ZeroMem(Requested, sizeof(*Requested));
  if (Count != 0 && List == nullptr) return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const EFI_MTFTP4_OPTION &Option = List[Index];
    if (Option.OptionStr == nullptr || Option.ValueStr == nullptr) return EFI_INVALID_PARAMETER;
    UINT64 Number = 0;
    switch (KindOf(Option.OptionStr)) {
      case OptionKind::BlockSize:
        if (Requested->BlockSize ||
            !Mtftp4ParseDecimal(Option.ValueStr, TFTP_BLKSIZE_MAX, &Number) ||
            Number < TFTP_BLKSIZE_MIN) {
          return EFI_INVALID_PARAMETER;
        }
        Requested->BlockSize = TRUE;
        Requested->BlockSizeValue = (UINT32)Number;
        break;
      case OptionKind::Timeout:
        if (Requested->Timeout || !Mtftp4ParseDecimal(Option.ValueStr, TFTP_TIMEOUT_MAX, &Number) ||
            Number < TFTP_TIMEOUT_MIN) {
          return EFI_INVALID_PARAMETER;
        }
        Requested->Timeout = TRUE;
        Requested->TimeoutValue = (UINT32)Number;
        break;
      case OptionKind::TransferSize:
        // The number only has to be valid decimal and is not kept: the request carries the
        // consumer's own string, and the real size comes from the server's acknowledgement.
        if (Requested->TransferSize || !Mtftp4ParseDecimal(Option.ValueStr, MAX_UINT64, &Number)) {
          return EFI_INVALID_PARAMETER;
        }
        Requested->TransferSize = TRUE;
        break;
      case OptionKind::Other:
        return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4CheckMode(const UINT8 *Mode) {
  if (Mode == nullptr || AsciiStriCmp(AsText(Mode), TFTP_MODE_OCTET) == 0) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}

EFI_STATUS Mtftp4BuildRequest(const UINT8 *Filename, const UINT8 *Mode, UINT32 Count,
                              const EFI_MTFTP4_OPTION *List, UINT8 **Packet, UINT32 *Length) {
  if (Filename == nullptr || *Filename == 0) return EFI_INVALID_PARAMETER;
  // One buffer of the maximum size is taken up front, so the request needs no measuring pass;
  // *Length tells how much of it is used.
  auto *Out = static_cast<UINT8 *>(AllocatePool(MTFTP4_MAX_REQUEST_LENGTH));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  Out[0] = 0;
  // The opcode is a big-endian 16-bit value, hence the zero byte before it.
  Out[1] = EFI_MTFTP4_OPCODE_RRQ;
  UINT32 Used = sizeof(UINT16);
  const UINT8 *ModeText = Mode != nullptr ? Mode : reinterpret_cast<const UINT8 *>(TFTP_MODE_OCTET);
  // Each string keeps its NUL as separator. File "a" in mode "octet" takes 2 + 2 + 6 = 10 bytes,
  // and the option "blksize" with "1024" adds 8 + 5, making 23. The first string that does not fit
  // stops the chain and the loop.
  BOOLEAN Fits = AppendString(Out, MTFTP4_MAX_REQUEST_LENGTH, &Used, Filename) &&
                 AppendString(Out, MTFTP4_MAX_REQUEST_LENGTH, &Used, ModeText);
  for (UINT32 Index = 0; Fits && Index < Count; ++Index) {
    Fits = AppendString(Out, MTFTP4_MAX_REQUEST_LENGTH, &Used, List[Index].OptionStr) &&
           AppendString(Out, MTFTP4_MAX_REQUEST_LENGTH, &Used, List[Index].ValueStr);
  }
  if (!Fits) {
    FreePool(Out);
    return EFI_INVALID_PARAMETER;
  }
  *Packet = Out;
  *Length = Used;
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4ParseOptionPacket(UINT32 PacketLength, EFI_MTFTP4_PACKET *Packet, UINT32 *Count,
                                   EFI_MTFTP4_OPTION **List) {
  if (Count == nullptr || !IsOack(Packet, PacketLength)) return EFI_INVALID_PARAMETER;
  *Count = 0;
  if (List != nullptr) *List = nullptr;

  // The first pass only counts and validates, so the array can be allocated at its exact size and
  // a malformed packet costs no allocation.
  OptionCursor Walk = CursorOf(Packet, PacketLength);
  UINT32 Pairs = 0;
  for (;;) {
    UINT8 *Name = Walk.Next();
    if (Name == nullptr) break;
    UINT8 *Value = Walk.Next();
    // A missing value covers both a packet that ends after a name and a value without its NUL. An
    // empty value is accepted here; only the name must have text.
    if (Value == nullptr || *Name == 0) return EFI_PROTOCOL_ERROR;
    ++Pairs;
  }
  // Next also returns null for an unterminated name, which leaves the loop like a normal end; only
  // Broken tells the two apart.
  if (Walk.Broken) return EFI_PROTOCOL_ERROR;
  if (Pairs == 0) return EFI_NOT_FOUND;
  *Count = Pairs;
  if (List == nullptr) return EFI_SUCCESS;

  auto *Options = static_cast<EFI_MTFTP4_OPTION *>(AllocatePool(Pairs * sizeof(EFI_MTFTP4_OPTION)));
  if (Options == nullptr) {
    *Count = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  // The second pass repeats the walk over the same bytes, so each of the Pairs * 2 calls yields a
  // string and needs no check. The strings are not copied, so the packet has to outlive the list.
  Walk = CursorOf(Packet, PacketLength);
  for (UINT32 Index = 0; Index < Pairs; ++Index) {
    Options[Index].OptionStr = Walk.Next();
    Options[Index].ValueStr = Walk.Next();
  }
  *List = Options;
  return EFI_SUCCESS;
}

EFI_STATUS Mtftp4ReadOack(EFI_MTFTP4_PACKET *Packet, UINT32 Length,
                          const MTFTP4_REQUESTED *Requested, MTFTP4_NEGOTIATED *Granted) {
  // GrantOne detects repeated options by fields that are already set, so the structure must start
  // out zeroed.
  ZeroMem(Granted, sizeof(*Granted));
  if (!IsOack(Packet, Length)) return EFI_PROTOCOL_ERROR;
  OptionCursor Walk = CursorOf(Packet, Length);
  for (;;) {
    UINT8 *Name = Walk.Next();
    if (Name == nullptr) break;
    UINT8 *Value = Walk.Next();
    // An empty name is classed as Other and an empty value fails the decimal parse, so GrantOne
    // rejects both. Options accepted before the failure stay in *Granted, which is meaningful only
    // on success.
    if (Value == nullptr || !GrantOne(Name, Value, Requested, Granted)) return EFI_PROTOCOL_ERROR;
  }
  // An acknowledgement with no options at all succeeds and grants nothing, so the transfer keeps
  // its defaults.
  return Walk.Broken ? EFI_PROTOCOL_ERROR : EFI_SUCCESS;
}
