// The DXE services table of the host platform and its dispatcher of held-back drivers. Host C++.
//
// The constructor publishes a DXE_SERVICES table (Include/Pi/DxeServices.h) as the
// gEfiDxeServicesTableGuid configuration table of the current platform; the destructor
// removes it (restoring a table that was there before). Only Dispatch does work: it loads and
// starts the drivers registered with HoldBack whose dependencies are met, as the PI DXE
// dispatcher does with the drivers of newly found firmware volumes. Every other DXE service
// returns EFI_UNSUPPORTED. Dispatch takes no This, so there is one dispatcher at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Pi/DxeServices.h"
#include "Uefi/Uefi.h"

namespace Host {

class DxeDispatcher {
 public:
  // A driver's entry point; ImageHandle is the fresh image the dispatcher loaded for it.
  using Entry = std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)>;

  struct Dispatched {
    std::u16string Name;
    EFI_HANDLE Image;
    EFI_STATUS Status;  // the entry point's status
  };

  // Installs the table. Status() is EFI_ALREADY_STARTED when another dispatcher exists (this
  // one then installs nothing and Dispatch stays with the other).
  DxeDispatcher();
  ~DxeDispatcher();
  DxeDispatcher(const DxeDispatcher &) = delete;
  DxeDispatcher &operator=(const DxeDispatcher &) = delete;

  static DxeDispatcher *Current();
  EFI_STATUS Status() const;
  DXE_SERVICES *Table();

  // Registers a driver to be loaded (EfiBootServicesCode, named Name) and started by a later
  // Dispatch once every protocol in Depends is installed somewhere (an empty list: at the next
  // Dispatch). Returns an id for Cancel (never 0). The entry is kept until it is dispatched or
  // cancelled; it must stay callable that long.
  uint64_t HoldBack(std::u16string Name, Entry DriverEntry, std::vector<EFI_GUID> Depends = {});
  uint64_t HoldBack(std::u16string Name, EFI_IMAGE_ENTRY_POINT DriverEntry,
                    std::vector<EFI_GUID> Depends = {});
  // Forgets a driver not yet dispatched. False when Id is unknown or already dispatched.
  bool Cancel(uint64_t Id);

  // The Dispatch service: loads and starts every held-back driver whose dependencies are met,
  // in registration order, again and again while that makes more of them ready (drivers held
  // back by an entry point count too). EFI_SUCCESS when at least one driver was started (even
  // if its entry failed), EFI_NOT_FOUND when none was ready, EFI_ALREADY_STARTED when called
  // from inside a dispatch. A driver that cannot be loaded is dropped, with its load status
  // and a null image in History().
  EFI_STATUS Dispatch();

  size_t PendingCount() const;
  uint64_t DispatchCalls() const;                  // calls of the service, refused ones too
  const std::vector<Dispatched> &History() const;  // in dispatch order

  struct State;

 private:
  std::unique_ptr<State> S;
};

}  // namespace Host
