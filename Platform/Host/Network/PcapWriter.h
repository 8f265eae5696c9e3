// Writer of classic pcap capture files (the libpcap format, link type 1: Ethernet), readable by
// Wireshark and tshark. Host C++.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "LanTypes.h"

namespace Host {

class PcapWriter {
 public:
  PcapWriter() = default;
  ~PcapWriter();
  PcapWriter(const PcapWriter &) = delete;
  PcapWriter &operator=(const PcapWriter &) = delete;

  // Creates (or truncates) Path and writes the file header. False when the file cannot be
  // written; an open capture is closed first.
  bool Open(const std::string &Path);
  // Appends one record. Time is in 100 ns units since the clock's origin. Every record is
  // flushed, so the file is complete whenever the writer is idle.
  void Write(uint64_t Time100ns, const Frame &Bytes);
  void Close();
  bool IsOpen() const { return File != nullptr; }
  const std::string &Path() const { return FilePath; }
  uint64_t RecordCount() const { return Records; }

 private:
  std::FILE *File = nullptr;
  std::string FilePath;
  uint64_t Records = 0;
};

}  // namespace Host
