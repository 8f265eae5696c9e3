// The UDP header and checksum over fragment tables.
#include "Udp4Packet.h"

#include "Runtime/BaseMemory.h"
#include "Wire/Ip4.h"

// Builds and checks UDP headers over payloads scattered across fragments, without joining them
// first. Both checksum functions start from the pseudo header sum and add the fragments through
// this one, which tracks the position across borders: after a 3-byte fragment the next starts at
// position 3, so its sum is byte-swapped before it is added. Limit cuts off bytes beyond the
// datagram, and empty fragments change nothing.
UINT16 Udp4SumFragments(const NetFragment *Fragments, UINT32 Count, UINT32 Limit) {
  UINT16 Sum = 0;
  UINT32 Position = 0;
  for (UINT32 Index = 0; Index < Count && Position < Limit; ++Index) {
    UINT32 Length = MIN(Fragments[Index].Len, Limit - Position);
    if (Length == 0) continue;
    UINT16 Part = NetBlockSum16(Fragments[Index].Bulk, Length);
    // A fragment starting at an odd position has its bytes in the other halves of the words.
    if ((Position & 1) != 0) Part = SwapBytes16(Part);
    Sum = NetSumAdd16(Sum, Part);
    Position += Length;
  }
  return Sum;
}

UINT32 Udp4CopyFragments(const NetFragment *Fragments, UINT32 Count, UINT32 Offset, UINT32 Length,
                         UINT8 *Dest) {
  UINT32 Copied = 0;
  for (UINT32 Index = 0; Index < Count && Copied < Length; ++Index) {
    UINT32 FragmentLength = Fragments[Index].Len;
    // Whole fragments before Offset are skipped and the rest of Offset carries over. With
    // fragments of 5 and 10 bytes, Offset 7 and Length 4, the first is skipped, Offset becomes 2,
    // and bytes 2 to 5 of the second are copied.
    if (Offset >= FragmentLength) {
      Offset -= FragmentLength;
      continue;
    }
    UINT32 Take = MIN(FragmentLength - Offset, Length - Copied);
    CopyMem(Dest + Copied, Fragments[Index].Bulk + Offset, Take);
    Copied += Take;
    Offset = 0;
  }
  return Copied;
}

VOID Udp4BuildHead(UdpHead *Head, UINT16 SrcPort, UINT16 DstPort, UINT32 DataLength) {
  Head->SrcPort = SwapBytes16(SrcPort);
  Head->DstPort = SwapBytes16(DstPort);
  Head->Length = SwapBytes16((UINT16)(UDP4_HEADER_SIZE + DataLength));
  Head->Checksum = 0;
}

UINT16 Udp4Checksum(UINT32 Src, UINT32 Dst, const UdpHead *Head, const NetFragment *Fragments,
                    UINT32 Count) {
  UINT16 Length = SwapBytes16(Head->Length);
  UINT16 Sum = NetPseudoHeadSum16(Src, Dst, IP4_PROTOCOL_UDP, Length);
  Sum = NetSumAdd16(Sum, NetBlockSum16(reinterpret_cast<const UINT8 *>(Head), UDP4_HEADER_SIZE));
  // The header has an even length, so the payload starts on a word border.
  Sum = NetSumAdd16(Sum, Udp4SumFragments(Fragments, Count, Length - UDP4_HEADER_SIZE));
  UINT16 Checksum = (UINT16)~Sum;
  return Checksum == 0 ? 0xFFFF : Checksum;
}

BOOLEAN Udp4ChecksumValid(UINT32 Src, UINT32 Dst, const NetFragment *Fragments, UINT32 Count,
                          UINT16 DatagramLength) {
  UdpHead Head;
  // The header may itself be split across fragments, so it is copied out before its field is read.
  if (DatagramLength < UDP4_HEADER_SIZE ||
      Udp4CopyFragments(Fragments, Count, 0, UDP4_HEADER_SIZE, reinterpret_cast<UINT8 *>(&Head)) !=
          UDP4_HEADER_SIZE) {
    return FALSE;
  }
  if (Head.Checksum == 0) return TRUE;
  UINT16 Sum = NetPseudoHeadSum16(Src, Dst, IP4_PROTOCOL_UDP, DatagramLength);
  Sum = NetSumAdd16(Sum, Udp4SumFragments(Fragments, Count, DatagramLength));
  // The sum covers the checksum field too, and a value added to its own complement gives 0xFFFF in
  // one's-complement arithmetic.
  return Sum == 0xFFFF ? TRUE : FALSE;
}
