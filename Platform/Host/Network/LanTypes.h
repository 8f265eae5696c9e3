// Value types of the virtual LAN: frames, MAC addresses and IPv4 addresses. Host C++.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Host {

// One Ethernet frame as bytes: destination, source, EtherType, payload (no FCS).
using Frame = std::vector<uint8_t>;

struct MacAddress {
  std::array<uint8_t, 6> Bytes{};

  // "02:00:5e:10:00:01" (':' or '-' separated, hexadecimal); all zero when malformed.
  static MacAddress Parse(std::string_view Text);
  static constexpr MacAddress Broadcast() { return {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}; }
  // Reads 6 bytes at Data.
  static MacAddress From(const uint8_t *Data);
  std::string ToString() const;  // lower-case, ':' separated
  bool IsBroadcast() const { return *this == Broadcast(); }
  bool IsMulticast() const { return (Bytes[0] & 0x01) != 0; }
  bool IsZero() const { return *this == MacAddress{}; }
  auto operator<=>(const MacAddress &) const = default;
};

struct Ipv4Address {
  std::array<uint8_t, 4> Bytes{};  // network order

  // Dotted quad; 0.0.0.0 when malformed.
  static Ipv4Address Parse(std::string_view Text);
  static constexpr Ipv4Address FromValue(uint32_t HostOrder) {
    return {{uint8_t(HostOrder >> 24), uint8_t(HostOrder >> 16), uint8_t(HostOrder >> 8),
             uint8_t(HostOrder)}};
  }
  static Ipv4Address From(const uint8_t *Data);
  constexpr uint32_t Value() const {  // host order: first octet in the top byte
    return (uint32_t(Bytes[0]) << 24) | (uint32_t(Bytes[1]) << 16) | (uint32_t(Bytes[2]) << 8) |
           Bytes[3];
  }
  std::string ToString() const;
  bool IsMulticast() const { return (Bytes[0] & 0xF0) == 0xE0; }
  auto operator<=>(const Ipv4Address &) const = default;
};

}  // namespace Host
