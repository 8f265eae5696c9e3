/*
 * Writes Ethernet frames to a pcap file: Open puts down the file header, and Write appends one
 * record header and the frame's bytes. File being null means closed, and Write then does nothing.
 */
#include "PcapWriter.h"

namespace Host {
namespace {

constexpr uint32_t PcapMagic = 0xA1B2C3D4;  // microsecond timestamps
constexpr uint16_t PcapVersionMajor = 2;
constexpr uint16_t PcapVersionMinor = 4;
constexpr uint32_t PcapSnapLength = 65535;
constexpr uint32_t LinkTypeEthernet = 1;

// The format is written in the byte order of the writer; readers detect it from the magic.
template <typename T>
void Put(std::FILE *File, T Value) {
  std::fwrite(&Value, sizeof(Value), 1, File);
}

}  // namespace

PcapWriter::~PcapWriter() { Close(); }

bool PcapWriter::Open(const std::string &Path) {
  Close();
  File = std::fopen(Path.c_str(), "wb");
  if (File == nullptr) return false;
  // Path and count change only once the file is open; after a failed Open they still describe the
  // previous capture.
  FilePath = Path;
  Records = 0;
  Put<uint32_t>(File, PcapMagic);
  Put<uint16_t>(File, PcapVersionMajor);
  Put<uint16_t>(File, PcapVersionMinor);
  Put<int32_t>(File, 0);   // time zone offset
  Put<uint32_t>(File, 0);  // timestamp accuracy
  Put<uint32_t>(File, PcapSnapLength);
  Put<uint32_t>(File, LinkTypeEthernet);
  std::fflush(File);
  return true;
}

void PcapWriter::Write(uint64_t Time100ns, const Frame &Bytes) {
  if (File == nullptr) return;
  uint32_t Length = uint32_t(Bytes.size());
  uint32_t Captured = Length < PcapSnapLength ? Length : PcapSnapLength;
  // Splits 100 ns units into seconds and microseconds: 12345678 becomes 1 s and 234567 us.
  Put<uint32_t>(File, uint32_t(Time100ns / 10000000));
  Put<uint32_t>(File, uint32_t((Time100ns % 10000000) / 10));
  Put<uint32_t>(File, Captured);
  // The original length is kept even when data is cut: a 70000-byte frame stores 65535 bytes but
  // records 70000.
  Put<uint32_t>(File, Length);
  std::fwrite(Bytes.data(), 1, Captured, File);
  std::fflush(File);
  ++Records;
}

void PcapWriter::Close() {
  if (File != nullptr) std::fclose(File);
  File = nullptr;
}

}  // namespace Host
