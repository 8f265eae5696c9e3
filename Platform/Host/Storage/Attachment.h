// How a storage device of the host platform comes to publish its protocols: at once, when its
// own driver binding is connected, or when the DXE dispatcher brings that binding up. Host C++.
//
// Every device (Volume, FirmwareVolume, DiskImage, UsbDevice, PxeNic) owns one Attachment. The
// attachment owns the device's handle (a new one carrying the device path, or an existing handle
// the test names), the agent image that stands for the device's driver, and that driver's
// EFI_DRIVER_BINDING_PROTOCOL. Create devices after the platform and destroy them before it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Protocol/DevicePath.h"
#include "Uefi/Uefi.h"

namespace Host {

// A whole device path, end node included, as bytes.
using DevicePathBytes = std::vector<uint8_t>;

enum class Attach : uint8_t {
  Immediate,   // published at construction; ConnectController finds no driver (EFI_NOT_FOUND)
  OnConnect,   // published by Start of the device's driver binding (installed at construction)
  OnDispatch,  // as OnConnect, but the binding is a driver held back until DXE Dispatch runs
};

struct AttachOptions {
  Attach Mode = Attach::Immediate;
  // Start of the device's binding fails with EFI_DEVICE_ERROR and publishes nothing, so
  // ConnectController on the handle fails (EFI_NOT_FOUND: no driver started).
  bool FailStart = false;
  // Publish on this existing handle (which must carry a device path) instead of a new handle
  // with the device's own path. The handle stays the caller's.
  EFI_HANDLE Handle = nullptr;
};

class Attachment {
 public:
  // Publish installs the device's protocols on Handle() (EFI_SUCCESS or the install status);
  // Withdraw removes everything Publish installed. Both run on the platform's thread, from the
  // constructor's Begin(), from the binding's Start, or from the destructor.
  struct Hooks {
    std::function<EFI_STATUS(Attachment &)> Publish;
    std::function<void(Attachment &)> Withdraw;
  };

  // Makes the handle: with OwnPath installed as its EFI_DEVICE_PATH_PROTOCOL, or
  // Options.Handle (its device path is copied; Status() is EFI_INVALID_PARAMETER when it has
  // none). Nothing is published until Begin().
  Attachment(std::u16string DriverName, const AttachOptions &Options,
             const DevicePathBytes &OwnPath, Hooks DeviceHooks);
  // Withdraws what was published, removes the binding, cancels a held-back driver, unloads the
  // agent image it loaded itself and uninstalls the device path from its own handle.
  ~Attachment();
  Attachment(const Attachment &) = delete;
  Attachment &operator=(const Attachment &) = delete;

  // Arranges publication per the mode: Immediate publishes now; OnConnect installs the binding;
  // OnDispatch holds the binding back with DxeDispatcher::Current() (EFI_NOT_STARTED when there
  // is none). Returns and keeps in Status() the first failure.
  EFI_STATUS Begin();

  EFI_STATUS Status() const;
  EFI_HANDLE Handle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;  // the handle's path (owned here)
  const DevicePathBytes &DevicePathCopy() const;
  bool Published() const;
  // The image that stands for the device's driver: agent of the binding and of the opens the
  // device makes (null while an OnDispatch driver has not been dispatched).
  EFI_HANDLE DriverImage() const;
  uint32_t StartCalls() const;  // calls of the binding's Start, failed ones included
  void SetFailStart(bool Fail);

  struct State;

 private:
  std::unique_ptr<State> S;
};

}  // namespace Host
