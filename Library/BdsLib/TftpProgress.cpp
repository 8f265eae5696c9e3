// The TFTP download's size rules and its progress display. With a size announced by the
// server the display is a 40-column bar followed by the kilobytes received, redrawn whenever
// the bar grows by a column; without one it is a kilobyte counter, redrawn every 50 KiB. Each
// redraw first steps back over what the previous one printed.
#include "BdsInternal.h"

#include "Wire/Tftp.h"
#include "Runtime/Print.h"
#include "Runtime/String.h"

namespace {

// The bar with its brackets, and the bar line: the bar and " %7d Kb".
constexpr UINTN BarLength = TftpProgressColumns + 2;
constexpr UINTN BarLineLength = BarLength + 11;
// "%7d Kb".
constexpr UINTN CounterLength = 10;
// The counter is redrawn each time the data received passes a multiple of this.
constexpr UINT64 CounterStep = 50 * 1024;
constexpr UINT64 BufferGrowth = 0x1000000;

VOID PrintBackspaces(UINTN Count) {
  CHAR16 Text[BarLineLength + 1];
  for (UINTN Index = 0; Index < Count; ++Index) Text[Index] = u'\b';
  Text[Count] = 0;
  Print(u"%s", Text);
}

// "[", Columns - 1 times "=", ">" (none of both for 0), spaces up to 40 columns, "]".
VOID FillBar(CHAR16 (&Bar)[BarLength + 1], UINT64 Columns) {
  Bar[0] = u'[';
  for (UINTN Column = 1; Column <= TftpProgressColumns; ++Column)
    Bar[Column] = Column < Columns ? u'=' : (Column == Columns ? u'>' : u' ');
  Bar[BarLength - 1] = u']';
  Bar[BarLength] = 0;
}

// The bar's column for Bytes of AnnouncedSize; never more than the bar has.
UINT64 BarColumns(UINT64 Bytes, UINT64 AnnouncedSize) {
  const UINT64 Columns = Bytes * TftpProgressColumns / AnnouncedSize;
  return Columns < TftpProgressColumns ? Columns : TftpProgressColumns;
}

UINT32 Kilobytes(UINT64 Bytes) { return (UINT32)(Bytes / 1024); }

VOID ShowStart(const DownloadProgress *Progress) {
  if (Progress->AnnouncedSize != 0) {
    CHAR16 Bar[BarLength + 1];
    FillBar(Bar, 0);
    Print(u"%s       0 Kb", Bar);
  } else {
    Print(u"    0 Kb");
  }
}

VOID RedrawBar(DownloadProgress *Progress) {
  const UINT64 Columns = BarColumns(Progress->Downloaded, Progress->AnnouncedSize);
  if (Columns <= BarColumns(Progress->LastShown, Progress->AnnouncedSize)) return;
  PrintBackspaces(BarLineLength);
  CHAR16 Bar[BarLength + 1];
  FillBar(Bar, Columns);
  Print(u"%s %7d Kb", Bar, Kilobytes(Progress->Downloaded));
  Progress->LastShown = Progress->Downloaded;
}

VOID RedrawCounter(DownloadProgress *Progress) {
  if (Progress->Downloaded / CounterStep <= Progress->LastShown / CounterStep) return;
  PrintBackspaces(CounterLength);
  Print(u"%7d Kb", Kilobytes(Progress->Downloaded));
  Progress->LastShown = Progress->Downloaded;
}

}  // namespace

UINT64 TftpAnnouncedSize(const UINT8 *Value) {
  if (Value == nullptr) return 0;
  UINTN Size = 0;
  if (AsciiStrDecimalToUintnS((const CHAR8 *)Value, nullptr, &Size) == EFI_UNSUPPORTED)
    return MAX_UINT64;
  return Size;
}

UINT64 TftpGrownBufferSize(UINT64 BufferSize) {
  return (BufferSize + BufferGrowth) & ~(BufferGrowth - 1);
}

EFI_STATUS EFIAPI TftpShowProgress(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token,
                                   UINT16 PacketLength, EFI_MTFTP4_PACKET *Packet) {
  if (Token == nullptr || Token->Context == nullptr || Packet == nullptr ||
      PacketLength < sizeof(UINT16))
    return EFI_SUCCESS;
  const UINT8 *Bytes = (const UINT8 *)Packet;
  if ((UINT16)(Bytes[0] << 8 | Bytes[1]) != EFI_MTFTP4_OPCODE_DATA) return EFI_SUCCESS;
  DownloadProgress *Progress = (DownloadProgress *)Token->Context;
  if (Progress->Downloaded == 0) ShowStart(Progress);
  if (PacketLength > TFTP_DATA_HEAD_LENGTH)
    Progress->Downloaded += PacketLength - TFTP_DATA_HEAD_LENGTH;
  if (Progress->AnnouncedSize != 0)
    RedrawBar(Progress);
  else
    RedrawCounter(Progress);
  return EFI_SUCCESS;
}
