/*
 * Converts MAC and IPv4 addresses between text, raw bytes and the value types. Both parsers report
 * bad text as an all-zero address, so a caller cannot tell it from a written-out zero address.
 */
#include "LanTypes.h"

#include <cstdio>
#include <cstring>

namespace Host {

MacAddress MacAddress::Parse(std::string_view Text) {
  MacAddress Mac;
  unsigned Value[6];
  // sscanf needs a terminated string, which a string_view does not promise; the copy also lets '-'
  // be rewritten as ':' for one format.
  std::string Copy(Text);
  for (char &C : Copy) {
    if (C == '-') C = ':';
  }
  if (std::sscanf(Copy.c_str(), "%x:%x:%x:%x:%x:%x", &Value[0], &Value[1], &Value[2], &Value[3],
                  &Value[4], &Value[5]) != 6) {
    return MacAddress{};
  }
  for (int I = 0; I < 6; ++I) Mac.Bytes[I] = uint8_t(Value[I]);
  return Mac;
}

MacAddress MacAddress::From(const uint8_t *Data) {
  MacAddress Mac;
  std::memcpy(Mac.Bytes.data(), Data, 6);
  return Mac;
}

std::string MacAddress::ToString() const {
  // Six two-digit pairs and five colons make 17 characters, plus the terminator.
  char Text[18];
  std::snprintf(Text, sizeof(Text), "%02x:%02x:%02x:%02x:%02x:%02x", Bytes[0], Bytes[1],
                Bytes[2], Bytes[3], Bytes[4], Bytes[5]);
  return Text;
}

Ipv4Address Ipv4Address::Parse(std::string_view Text) {
  unsigned Value[4];
  std::string Copy(Text);
  if (std::sscanf(Copy.c_str(), "%u.%u.%u.%u", &Value[0], &Value[1], &Value[2], &Value[3]) != 4 ||
      Value[0] > 255 || Value[1] > 255 || Value[2] > 255 || Value[3] > 255) {
    return Ipv4Address{};
  }
  return {{uint8_t(Value[0]), uint8_t(Value[1]), uint8_t(Value[2]), uint8_t(Value[3])}};
}

Ipv4Address Ipv4Address::From(const uint8_t *Data) {
  return {{Data[0], Data[1], Data[2], Data[3]}};
}

std::string Ipv4Address::ToString() const {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "%u.%u.%u.%u", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
  return Text;
}

}  // namespace Host
