// IPv4 options: validation of option blocks and the per-fragment selection of options.
//
// Every walk checks that the bytes it is about to read lie inside the block: a type byte at the
// very end has no length byte behind it, and a length byte of 0 or 1 would not advance the
// walk, so both end it.
#include "Ip4Option.h"

namespace {

BOOLEAN Ip4IsRouteOption(UINT8 Type) {
  return (Type == IP4_OPTION_RECORD_ROUTE || Type == IP4_OPTION_LOOSE_SOURCE_ROUTE ||
          Type == IP4_OPTION_STRICT_SOURCE_ROUTE)
             ? TRUE
             : FALSE;
}

// A route option of Len (<= the bytes left) bytes at Option.
BOOLEAN Ip4RouteOptionValid(const UINT8 *Option, UINT32 Len, BOOLEAN Received) {
  if (Len < 3 || (Len - 3) % 4 != 0) return FALSE;
  UINT32 Pointer = Option[2];
  if (Pointer > Len + 1 || Pointer % 4 != 0) return FALSE;
  if (Option[0] == IP4_OPTION_RECORD_ROUTE) return TRUE;
  // A received source route must be used up; one we send must not have been started.
  return (Received ? Pointer == Len + 1 : Pointer == 4) ? TRUE : FALSE;
}

}  // namespace

BOOLEAN OptionsValid(const UINT8 *Options, UINT32 Length, BOOLEAN Received) {
  UINT32 Cur = 0;
  while (Cur < Length) {
    UINT8 Type = Options[Cur];
    if (Type == IP4_OPTION_END) return TRUE;
    if (Type == IP4_OPTION_NOP) {
      Cur++;
      continue;
    }
    UINT32 Left = Length - Cur;
    if (Left < 2) return FALSE;
    UINT32 Len = Options[Cur + 1];
    if (Len > Left) return FALSE;
    if (Ip4IsRouteOption(Type)) {
      if (!Ip4RouteOptionValid(&Options[Cur], Len, Received)) return FALSE;
    } else if (Len < 2) {
      return FALSE;
    }
    Cur += Len;
  }
  return TRUE;
}

EFI_STATUS CopyOptions(const UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                       UINT32 *BufferLength) {
  UINT8 Scratch[IP4_OPTIONS_MAX_LENGTH];
  UINT32 Limit = MIN(Length, IP4_OPTIONS_MAX_LENGTH);
  UINT32 Collected = 0;
  UINT32 Cur = 0;
  while (Cur < Limit) {
    UINT8 Type = Options[Cur];
    if (Type == IP4_OPTION_NOP) {
      Scratch[Collected++] = IP4_OPTION_NOP;
      Cur++;
      continue;
    }
    if (Type == IP4_OPTION_END || Limit - Cur < 2) break;
    UINT32 Len = Options[Cur + 1];
    if (Len < 2 || Len > Limit - Cur) break;
    // Collected never passes Cur, so the option fits into the scratch area.
    if (FirstFragment || (Type & IP4_OPTION_COPY_FLAG) != 0) {
      CopyMem(&Scratch[Collected], &Options[Cur], Len);
      Collected += Len;
    }
    Cur += Len;
  }

  if (Collected == 0) {
    *BufferLength = 0;
    return EFI_SUCCESS;
  }
  // The padding is one END byte followed by zeros, so zero filling provides both.
  UINT32 Size = ALIGN_VALUE(Collected, 4);
  if (Buffer == nullptr || *BufferLength < Size) {
    *BufferLength = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  ZeroMem(Buffer, Size);
  CopyMem(Buffer, Scratch, Collected);
  *BufferLength = Size;
  return EFI_SUCCESS;
}

BOOLEAN Ip4RawHeaderValid(const EFI_IP4_FRAGMENT_DATA *Fragment) {
  if (Fragment == nullptr || Fragment->FragmentBuffer == nullptr ||
      Fragment->FragmentLength < IP4_HEADER_MIN_LENGTH) {
    return FALSE;
  }
  const auto *Bytes = static_cast<const UINT8 *>(Fragment->FragmentBuffer);
  const auto *Head = reinterpret_cast<const EFI_IP4_HEADER *>(Bytes);
  UINT32 HeadLen = (UINT32)Head->HeaderLength * 4;
  if (HeadLen < IP4_HEADER_MIN_LENGTH || HeadLen > Fragment->FragmentLength) return FALSE;
  return OptionsValid(Bytes + IP4_HEADER_MIN_LENGTH, HeadLen - IP4_HEADER_MIN_LENGTH, FALSE);
}
