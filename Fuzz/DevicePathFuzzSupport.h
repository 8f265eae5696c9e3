// What the device-path targets share: the device-path text driver started on the fuzzer's
// platform, and the texts they seed from. Host C++.
#pragma once

#include <string>

#include "DevicePathTextDriver.h"
#include "FuzzSupport.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace Fuzz {

struct DevicePathProtocols {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *FromText = nullptr;
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities = nullptr;
};

// The driver's protocols; the driver is started on first use and stays for the process.
inline const DevicePathProtocols &DevicePathText() {
  static DevicePathProtocols P = [] {
    DevicePathProtocols Out;
    if (Platform().LoadAndStart(DevicePathTextDriverEntry, u"DevicePathText") != EFI_SUCCESS)
      Fail("the device-path text driver did not start");
    Rebind();
    gBS->LocateProtocol(&gEfiDevicePathFromTextProtocolGuid, nullptr,
                        reinterpret_cast<VOID **>(&Out.FromText));
    gBS->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                        reinterpret_cast<VOID **>(&Out.ToText));
    gBS->LocateProtocol(&gEfiDevicePathUtilitiesProtocolGuid, nullptr,
                        reinterpret_cast<VOID **>(&Out.Utilities));
    if (Out.FromText == nullptr || Out.ToText == nullptr || Out.Utilities == nullptr)
      Fail("the device-path text protocols are missing");
    return Out;
  }();
  return P;
}

// Takes a pool string: returns a copy (empty for null, *WasNull tells) and frees it.
inline std::u16string TakeText(CHAR16 *Text, bool *WasNull = nullptr) {
  if (WasNull != nullptr) *WasNull = Text == nullptr;
  if (Text == nullptr) return std::u16string();
  std::u16string Copy(Text);
  FreePool(Text);
  return Copy;
}

// Device-path texts the targets seed from: one per node kind the driver knows, and whole paths
// as firmware prints them.
inline constexpr const char16_t *DevicePathSeedTexts[] = {
    u"Pci(0x1f,0x2)",
    u"PciRoot(0x0)/Pci(0x1,0x0)",
    u"PcieRoot(0x1)",
    u"Acpi(PNP0a05,0x1)",
    u"AcpiAdr(0x80010100,0x2)",
    u"Floppy(0x0)",
    u"Keyboard(0x0)",
    u"Serial(0x2)",
    u"ParallelPort(0x0)",
    u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59,00ff10)",
    u"VenMsg(e7223039-5836-41e1-b542-d7ec736c5e59,01)",
    u"VenMedia(e7223039-5836-41e1-b542-d7ec736c5e59)",
    u"MemoryMapped(0xb,0x80000000,0x80000fff)",
    u"PcCard(0x2)",
    u"Ctrl(0x3)",
    u"BMC(0x1,0x1000)",
    u"Scsi(0x1,0x2)",
    u"Fibre(0x1,0x2)",
    u"USB(0x1,0x0)",
    u"I2O(0x5)",
    u"Unit(0x3)",
    u"Sata(0x1,0xffff,0x0)",
    u"UFS(0x1,0x2)",
    u"SD(0x1)",
    u"eMMC(0x0)",
    u"MAC(525400000001,0x1)",
    u"IPv4(192.0.2.1,TCP,Static,192.0.2.2,192.0.2.254,255.255.255.0)",
    u"IPv4(198.51.100.7)",
    u"Vlan(100)",
    u"Uri(http://192.0.2.1/boot/Image)",
    u"UsbClass(0x1234,0x5678,0x5,0x6,0x50)",
    u"UsbMassStorage(0x1234,0x5678,0x6,0x50)",
    u"UsbWwid(0x1234,0x5678,0x1,\"SN-42\")",
    u"HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)",
    u"HD(2,GPT,e7223039-5836-41e1-b542-d7ec736c5e59,0x800,0x100000)",
    u"CDROM(0x0,0x10,0x20)",
    u"\\EFI\\BOOT\\BOOTAA64.EFI",
    u"Media(e7223039-5836-41e1-b542-d7ec736c5e59)",
    u"Fv(e7223039-5836-41e1-b542-d7ec736c5e59)/FvFile(e7223039-5836-41e1-b542-d7ec736c5e59)",
    u"Offset(0x0,0x1ff)",
    u"Path(0x1,0x80,0102)",
    u"BbsPath(0x5,0102)",
    u"PciRoot(0x0)/Pci(0x2,0x0)/MAC(525400123456,0x1)/Vlan(7)/"
    u"IPv4(192.0.2.1,UDP,Static,192.0.2.9,192.0.2.1,255.255.255.0)/\\Image",
    u"VenHw(e7223039-5836-41e1-b542-d7ec736c5e59)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)/\\Image,"
    u"MemoryMapped(0xb,0x40000000,0x40000fff)",
};

}  // namespace Fuzz
