// Reading back the classic pcap files the host platform writes. Host C++.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace EndToEnd {

// The frames of a pcap file written in this machine's byte order, in order; empty when the
// file is missing or not such a file.
std::vector<std::vector<uint8_t>> ReadPcapFrames(const std::string &Path);

}  // namespace EndToEnd
