// Fixture for the device-path text driver: a fresh host platform with the driver loaded and
// started, its three protocols located, and helpers that turn pool results into owned values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DevicePathTextDriver.h"
#include "PlatformTest.h"
#include "Runtime/MemoryAllocation.h"

namespace DevicePathTextTesting {

struct PoolDeleter {
  void operator()(void *Buffer) const { FreePool(Buffer); }
};
using PathPtr = std::unique_ptr<EFI_DEVICE_PATH_PROTOCOL, PoolDeleter>;

inline uint16_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return (uint16_t)(Node->Length[0] | (Node->Length[1] << 8));
}

// The bytes of a whole path up to and including its end-of-entire-path node. Fails the test
// (and stops) on a node shorter than 4 bytes or a path longer than 64 KiB.
inline std::vector<uint8_t> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<uint8_t> Bytes;
  const auto *Cursor = reinterpret_cast<const uint8_t *>(Path);
  while (Path != nullptr && Bytes.size() < 0x10000) {
    const auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Cursor);
    uint16_t Length = NodeLength(Node);
    if (Length < 4) {
      ADD_FAILURE() << "node shorter than its header at offset " << Bytes.size();
      break;
    }
    Bytes.insert(Bytes.end(), Cursor, Cursor + Length);
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    Cursor += Length;
  }
  return Bytes;
}

// The bytes of a single node (by its Length field).
inline std::vector<uint8_t> NodeBytes(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const auto *Start = reinterpret_cast<const uint8_t *>(Node);
  return std::vector<uint8_t>(Start, Start + NodeLength(Node));
}

inline std::string Hex(const std::vector<uint8_t> &Bytes) {
  static const char Digits[] = "0123456789abcdef";
  std::string Text;
  for (uint8_t B : Bytes) {
    Text += Digits[B >> 4];
    Text += Digits[B & 15];
  }
  return Text;
}

inline std::string Narrow(std::u16string_view Text) {
  std::string Out;
  for (char16_t C : Text) Out += (C < 0x80) ? (char)C : '?';
  return Out;
}

// Copies a pool string and releases it; an empty optional-like marker for null.
inline std::u16string TakeText(CHAR16 *Text, bool *WasNull = nullptr) {
  if (WasNull != nullptr) *WasNull = Text == nullptr;
  if (Text == nullptr) return std::u16string();
  std::u16string Copy(Text);
  FreePool(Text);
  return Copy;
}

class DevicePathTextTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    Host::PlatformTest::SetUp();
    ASSERT_EQ(Platform().LoadAndStart(DevicePathTextDriverEntry, u"DevicePathText", &Driver), EFI_SUCCESS);
    ASSERT_EQ(BootServices()->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr,
                                             reinterpret_cast<VOID **>(&FromText)),
              EFI_SUCCESS);
    ASSERT_EQ(BootServices()->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                             reinterpret_cast<VOID **>(&ToText)),
              EFI_SUCCESS);
    ASSERT_EQ(BootServices()->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr,
                                             reinterpret_cast<VOID **>(&Utilities)),
              EFI_SUCCESS);
  }

  PathPtr Parse(std::u16string_view Text) {
    std::u16string Copy(Text);
    return PathPtr(FromText->ConvertTextToDevicePath(Copy.c_str()));
  }

  // Bytes of the path the text converts to (empty when the conversion fails).
  std::vector<uint8_t> ParsedBytes(std::u16string_view Text) {
    PathPtr Path = Parse(Text);
    return Path ? PathBytes(Path.get()) : std::vector<uint8_t>();
  }

  std::u16string Print(const EFI_DEVICE_PATH_PROTOCOL *Path) {
    return TakeText(ToText->ConvertDevicePathToText(Path, FALSE, FALSE));
  }

  EFI_HANDLE Driver = nullptr;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities = nullptr;
};

}  // namespace DevicePathTextTesting
