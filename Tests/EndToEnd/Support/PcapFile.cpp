/*
 * Reads the capture in one forward pass: a 24-byte file header, then 16-byte record headers, each
 * giving the length of the frame behind it.
 */
#include "PcapFile.h"

#include <fstream>

namespace EndToEnd {

std::vector<std::vector<uint8_t>> ReadPcapFrames(const std::string &Path) {
  constexpr uint32_t Magic = 0xA1B2C3D4;
  std::ifstream In(Path, std::ios::binary);
  std::vector<std::vector<uint8_t>> Frames;
  uint32_t Header[6];
  // A file that did not open ends here too, since its read fails.
  if (!In.read(reinterpret_cast<char *>(Header), sizeof Header) || Header[0] != Magic) {
    return Frames;
  }
  uint32_t Record[4];  // seconds, microseconds, captured length, original length
  while (In.read(reinterpret_cast<char *>(Record), sizeof Record)) {
    std::vector<uint8_t> Bytes(Record[2]);
    // A frame cut short is dropped; the whole ones before it are still returned.
    if (!In.read(reinterpret_cast<char *>(Bytes.data()), std::streamsize(Bytes.size()))) break;
    Frames.push_back(std::move(Bytes));
  }
  return Frames;
}

}  // namespace EndToEnd
