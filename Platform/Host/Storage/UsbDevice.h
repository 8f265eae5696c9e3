// A USB device interface: EFI_USB_IO_PROTOCOL answering from configured descriptors, on a
// handle whose device path is VenHw(ControllerGuid)/USB(port,interface) followed by a USB class
// node and a USB WWID node (either may be left out), so USB short-form paths find it. Host C++.
//
// UsbGetDeviceDescriptor and UsbGetInterfaceDescriptor copy the configured records;
// UsbGetStringDescriptor returns a pool copy (EfiBootServicesData, the caller frees it) of the
// string configured for (language, index), EFI_NOT_FOUND for any other;
// UsbGetSupportedLanguages hands out the device's own table (valid while the device lives).
// Null out-pointers give EFI_INVALID_PARAMETER; every other member returns EFI_UNSUPPORTED.
// A disk or a file system on the stick is a DiskImage or Volume attached to Handle().
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Attachment.h"
#include "Protocol/UsbIo.h"

namespace Host {

struct UsbOptions {
  EFI_USB_DEVICE_DESCRIPTOR Device = {};        // Length and DescriptorType are filled in
  EFI_USB_INTERFACE_DESCRIPTOR Interface = {};  // likewise
  std::vector<uint16_t> Languages = {0x0409};
  std::map<std::pair<uint16_t, uint8_t>, std::u16string> Strings;  // (LangID, index) -> text
  uint8_t ParentPort = 1;
  bool ClassNode = true;         // UsbClass(vendor, product, interface class, subclass, protocol)
  bool WwidNode = true;          // UsbWwid(vendor, product, interface number, serial number string)
  EFI_GUID ControllerGuid = {};  // all zero: a fresh GUID for this device
  AttachOptions Attach;
};

class UsbDevice {
 public:
  explicit UsbDevice(const UsbOptions &Options);
  ~UsbDevice();
  UsbDevice(const UsbDevice &) = delete;
  UsbDevice &operator=(const UsbDevice &) = delete;

  EFI_STATUS Status() const;
  EFI_HANDLE Handle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;
  const DevicePathBytes &DevicePathCopy() const;
  // The serial number as written into the WWID node: the string at Device.StrSerialNumber in
  // the first language (empty when none is configured).
  std::u16string SerialNumber() const;
  EFI_USB_IO_PROTOCOL *UsbIo();  // null until published
  Attachment &Link();

  struct State;

 private:
  std::unique_ptr<State> S;
};

}  // namespace Host
