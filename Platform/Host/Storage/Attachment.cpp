// A storage device's handle, agent image and driver binding (see Attachment.h).
#include "Attachment.h"

#include "DxeDispatcher.h"
#include "Platform/Host/Core/HostPlatform.h"
#include "Protocol/DriverBinding.h"
#include "StorageInternal.h"

namespace Host {

namespace {

// Moves a storage device between withdrawn and published by calling the two hooks it was given,
// and records what must be undone. The constructor settles the handle and path, then Begin
// publishes at once, installs a driver binding, or leaves that to a dispatcher callback. Once the
// binding is installed, its Start and Stop drive the same hooks. All these paths share one
// heap-allocated State, whose flags tell the destructor which steps took effect.
struct BindingRecord {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first: the protocol pointer is the record's
  Attachment::State *Owner;
};

}  // namespace

// The firmware keeps pointers into this object, to Record.Binding and to the bytes of Path, so it
// must stay at one address and Path must not be resized while installed.
struct Attachment::State {
  Attachment *Self = nullptr;
  Platform *Firmware = nullptr;
  std::u16string Name;
  AttachOptions Options;
  Hooks DeviceHooks;
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_HANDLE Handle = nullptr;
  bool OwnHandle = false;
  DevicePathBytes Path;
  EFI_HANDLE Agent = nullptr;
  bool AgentLoadedHere = false;
  BindingRecord Record{};
  bool BindingInstalled = false;
  bool Published = false;
  uint32_t Starts = 0;
  uint64_t HoldBackId = 0;
};

namespace {

using State = Attachment::State;

// Valid only for the protocol inside a BindingRecord, since the cast relies on Binding being the
// first member.
State *StateOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return reinterpret_cast<BindingRecord *>(This)->Owner;
}

EFI_STATUS Publish(State &S) {
  EFI_STATUS Status = S.DeviceHooks.Publish(*S.Self);
  // A failed hook leaves Published false, so a later Start may try again and no Withdraw follows;
  // the hook has to clean up after its own failure.
  S.Published = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS EFIAPI BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  State *S = StateOf(This);
  if (Controller != S->Handle) return EFI_UNSUPPORTED;
  return S->Published ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  State *S = StateOf(This);
  // Counted before the checks, so calls for a foreign controller count too.
  ++S->Starts;
  if (Controller != S->Handle) return EFI_UNSUPPORTED;
  if (S->Options.FailStart) return EFI_DEVICE_ERROR;
  if (S->Published) return EFI_ALREADY_STARTED;
  return Publish(*S);
}

// Stopping the children alone changes nothing: they go with the device when the controller
// itself is stopped.
EFI_STATUS EFIAPI BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  State *S = StateOf(This);
  if (Controller != S->Handle) return EFI_UNSUPPORTED;
  if (NumberOfChildren == 0 && S->Published) {
    S->DeviceHooks.Withdraw(*S->Self);
    S->Published = false;
  }
  return EFI_SUCCESS;
}

EFI_STATUS InstallBinding(State &S, EFI_HANDLE Image) {
  // Under OnDispatch this is where the agent first becomes known; the binding then goes on the
  // image's own handle.
  S.Agent = Image;
  S.Record.Binding = {BindingSupported, BindingStart, BindingStop, 0x10, Image, Image};
  S.Record.Owner = &S;
  EFI_HANDLE Handle = Image;
  EFI_STATUS Status = Storage::Bs()->InstallProtocolInterface(
      &Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &S.Record.Binding);
  S.BindingInstalled = !EFI_ERROR(Status);
  return Status;
}

EFI_STATUS LoadAgent(State &S) {
  EFI_STATUS Status = S.Firmware->LoadImage(nullptr, S.Name.c_str(), &S.Agent);
  S.AgentLoadedHere = !EFI_ERROR(Status);
  return Status;
}

}  // namespace

Attachment::Attachment(std::u16string DriverName, const AttachOptions &Options,
                       const DevicePathBytes &OwnPath, Hooks DeviceHooks)
    : S(std::make_unique<State>()) {
  S->Self = this;
  S->Firmware = Platform::Current();
  S->Name = std::move(DriverName);
  S->Options = Options;
  S->DeviceHooks = std::move(DeviceHooks);
  if (Options.Handle != nullptr) {
    void *Path = nullptr;
    S->Handle = Options.Handle;
    // PathSize runs only after the lookup succeeded, as Path is null before that.
    if (EFI_ERROR(
            Storage::Bs()->HandleProtocol(Options.Handle, &gEfiDevicePathProtocolGuid, &Path)) ||
        Storage::PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path)) == 0) {
      S->Status = EFI_INVALID_PARAMETER;
      return;
    }
    const uint8_t *Bytes = static_cast<const uint8_t *>(Path);
    S->Path.assign(Bytes, Bytes + Storage::PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path)));
    // OwnHandle stays false, so the destructor leaves the caller's path protocol in place.
    return;
  }
  S->Path = OwnPath;
  // The handle is still null here, which makes the firmware create one.
  S->Status = Storage::Bs()->InstallProtocolInterface(&S->Handle, &gEfiDevicePathProtocolGuid,
                                                      EFI_NATIVE_INTERFACE, S->Path.data());
  S->OwnHandle = !EFI_ERROR(S->Status);
}

EFI_STATUS Attachment::Begin() {
  if (EFI_ERROR(S->Status)) return S->Status;
  switch (S->Options.Mode) {
    case Attach::Immediate:
      S->Status = LoadAgent(*S);
      if (!EFI_ERROR(S->Status)) S->Status = Publish(*S);
      break;
    case Attach::OnConnect:
      S->Status = LoadAgent(*S);
      if (!EFI_ERROR(S->Status)) S->Status = InstallBinding(*S, S->Agent);
      break;
    case Attach::OnDispatch: {
      DxeDispatcher *Dispatcher = DxeDispatcher::Current();
      if (Dispatcher == nullptr) {
        S->Status = EFI_NOT_STARTED;
        break;
      }
      State *Self = S.get();
      // The callback holds a raw State pointer, so the destructor cancels it while HoldBackId is
      // nonzero. Clearing the id first marks the entry as used; the binding's install status goes
      // to the dispatcher, not into Status.
      S->HoldBackId = Dispatcher->HoldBack(S->Name, [Self](EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
        Self->HoldBackId = 0;
        return InstallBinding(*Self, Image);
      });
      break;
    }
  }
  return S->Status;
}

Attachment::~Attachment() {
  // Once the platform is gone or replaced, the stored handles mean nothing, so no call is made.
  if (!Storage::FirmwareUsable() || Platform::Current() != S->Firmware) return;
  // Order matters: the hooks still need the handle and the agent, and the binding sits on the
  // agent's handle, so it goes before the image is unloaded. The path goes last.
  if (S->Published) S->DeviceHooks.Withdraw(*this);
  if (S->BindingInstalled)
    Storage::Bs()->UninstallProtocolInterface(S->Agent, &gEfiDriverBindingProtocolGuid,
                                              &S->Record.Binding);
  if (S->HoldBackId != 0 && DxeDispatcher::Current() != nullptr)
    DxeDispatcher::Current()->Cancel(S->HoldBackId);
  if (S->AgentLoadedHere) S->Firmware->UnloadImage(S->Agent);
  if (S->OwnHandle)
    Storage::Bs()->UninstallProtocolInterface(S->Handle, &gEfiDevicePathProtocolGuid,
                                              S->Path.data());
}

EFI_STATUS Attachment::Status() const { return S->Status; }
EFI_HANDLE Attachment::Handle() const { return S->Handle; }
const EFI_DEVICE_PATH_PROTOCOL *Attachment::DevicePath() const {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(S->Path.data());
}
const DevicePathBytes &Attachment::DevicePathCopy() const { return S->Path; }
bool Attachment::Published() const { return S->Published; }
EFI_HANDLE Attachment::DriverImage() const { return S->Agent; }
uint32_t Attachment::StartCalls() const { return S->Starts; }
void Attachment::SetFailStart(bool Fail) { S->Options.FailStart = Fail; }

}  // namespace Host
