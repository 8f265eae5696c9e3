// Shared helpers of the storage tests: a scratch host directory, device-path bytes, CRC-32 and
// deterministic contents.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Protocol/DevicePath.h"

namespace StorageTest {

// A fresh directory under the system temporary directory, removed with everything in it.
class ScratchDirectory {
 public:
  // If the directory cannot be created, Root stays empty and the destructor removes nothing.
  ScratchDirectory() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "HostStorageXXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable copy with a
    // terminating zero.
    std::vector<char> Buffer(Pattern.begin(), Pattern.end());
    Buffer.push_back(0);
    if (mkdtemp(Buffer.data()) != nullptr) Root = Buffer.data();
  }
  ~ScratchDirectory() {
    // Errors are collected here because an exception leaving a destructor would end the program.
    std::error_code Ignored;
    if (!Root.empty()) std::filesystem::remove_all(Root, Ignored);
  }
  // Two copies would both remove the same directory, the first while the other still uses it.
  ScratchDirectory(const ScratchDirectory &) = delete;
  ScratchDirectory &operator=(const ScratchDirectory &) = delete;

  const std::string &Path() const { return Root; }
  std::string Join(const std::string &Relative) const { return Root + "/" + Relative; }
  void MakeDirectory(const std::string &Relative) const {
    std::filesystem::create_directories(Join(Relative));
  }
  // Replaces an existing file but creates no directories, so a nested name needs MakeDirectory
  // first.
  void Write(const std::string &Relative, const std::vector<uint8_t> &Bytes) const {
    std::ofstream Out(Join(Relative), std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  }
  void Write(const std::string &Relative, const std::string &Text) const {
    Write(Relative, std::vector<uint8_t>(Text.begin(), Text.end()));
  }

 private:
  std::string Root;
};

// Bytes of Size whose values depend on position and Seed, so misplaced reads show.
inline std::vector<uint8_t> Pattern(size_t Size, uint32_t Seed = 1) {
  std::vector<uint8_t> Out(Size);
  // The state depends on Seed alone, so a second call with the same arguments gives the expected
  // contents again, and a shorter pattern is the beginning of a longer one.
  uint32_t X = Seed * 2654435761u + 12345u;
  for (size_t I = 0; I < Size; ++I) {
    X = X * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after short periods.
    Out[I] = uint8_t(X >> 16);
  }
  return Out;
}

// The bytes of a whole device path, end node included (empty when malformed within 64 KiB).
inline std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *B = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  while (Path != nullptr && Offset < 65536) {
    size_t Length = B[Offset + 2] | size_t(B[Offset + 3]) << 8;
    // A node cannot be shorter than its 4-byte header, and a length of 0 would keep the loop in
    // place.
    if (Length < 4) return {};
    // Only subtype 0xFF ends the whole path. An end-of-instance node has another subtype and is
    // stepped over like the rest.
    bool End = B[Offset] == 0x7F && B[Offset + 1] == 0xFF;
    Offset += Length;
    if (End) return std::vector<uint8_t>(B, B + Offset);
  }
  return {};
}

// The length includes the 4-byte header and is stored low byte first: a 16-byte GUID gives 20, or
// 14 00 in hex. It has 16 bits, so Body may have at most 65531 bytes.
inline std::vector<uint8_t> NodeBytes(uint8_t Type, uint8_t SubType,
                                      const std::vector<uint8_t> &Body) {
  std::vector<uint8_t> Out = {Type, SubType, uint8_t((Body.size() + 4) & 0xFF),
                              uint8_t((Body.size() + 4) >> 8)};
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

inline std::vector<uint8_t> EndBytes() { return {0x7F, 0xFF, 4, 0}; }

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> Out;
  for (const auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// Copies the GUID as it lies in memory, which on a little-endian host puts its first three fields
// low byte first, as device paths store them.
inline std::vector<uint8_t> GuidBytes(const EFI_GUID &Guid) {
  const uint8_t *B = reinterpret_cast<const uint8_t *>(&Guid);
  return std::vector<uint8_t>(B, B + sizeof Guid);
}

// Table-driven CRC-32 (IEEE 802.3, reflected), as GPT uses it.
inline uint32_t Crc32(const void *Data, size_t Size) {
  static uint32_t Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (uint32_t I = 0; I < 256; ++I) {
      uint32_t C = I;
      for (int K = 0; K < 8; ++K) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      Table[I] = C;
    }
    Ready = true;
  }
  uint32_t Crc = 0xFFFFFFFFu;
  const uint8_t *B = static_cast<const uint8_t *>(Data);
  for (size_t I = 0; I < Size; ++I) Crc = Table[(Crc ^ B[I]) & 0xFF] ^ (Crc >> 8);
  // The final inversion belongs to the standard, as does the start with all bits set. Empty input
  // therefore gives 0.
  return Crc ^ 0xFFFFFFFFu;
}

}  // namespace StorageTest
