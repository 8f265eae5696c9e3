// The UEFI driver model: ConnectController and DisconnectController over the driver binding
// protocols in the handle database and the open records that drivers leave behind.
#include <algorithm>

#include "PlatformInternal.h"
#include "Protocol/DriverBinding.h"

namespace Host {
namespace Core {
namespace {

// Bounds the recursion of ConnectController through child handles.
constexpr int MaxConnectDepth = 32;

struct Candidate {
  EFI_HANDLE BindingHandle;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
};

EFI_DRIVER_BINDING_PROTOCOL *BindingOn(EFI_HANDLE Handle) {
  ProtocolInterface *P = FindProtocol(Handle, gEfiDriverBindingProtocolGuid);
  return P ? static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(P->Interface) : nullptr;
}

// A handle in the caller's list names a driver by its image handle or its binding handle.
bool Names(const Candidate &C, EFI_HANDLE Handle) {
  return Handle == C.BindingHandle || Handle == C.Binding->ImageHandle ||
         Handle == C.Binding->DriverBindingHandle;
}

// Drivers to try, in priority order: the caller's list in its order, else every driver
// binding by Version, highest first (ties: install order).
std::vector<Candidate> Candidates(EFI_HANDLE *DriverImageHandle) {
  std::vector<Candidate> All;
  for (auto &[Id, Record] : Ctx().Handles)
    if (EFI_DRIVER_BINDING_PROTOCOL *B = BindingOn(HandleFromId(Id)))
      All.push_back({HandleFromId(Id), B});
  if (DriverImageHandle && *DriverImageHandle) {
    std::vector<Candidate> Chosen;
    for (size_t I = 0; DriverImageHandle[I] && I < 1024; ++I)
      for (const Candidate &C : All)
        if (Names(C, DriverImageHandle[I]) &&
            std::none_of(Chosen.begin(), Chosen.end(),
                         [&](const Candidate &D) { return D.Binding == C.Binding; }))
          Chosen.push_back(C);
    return Chosen;
  }
  std::stable_sort(All.begin(), All.end(), [](const Candidate &A, const Candidate &B) {
    return A.Binding->Version > B.Binding->Version;
  });
  return All;
}

bool StillInstalled(const Candidate &C) { return BindingOn(C.BindingHandle) == C.Binding; }

EFI_STATUS CallSupported(const Candidate &C, EFI_HANDLE Controller,
                         EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  RunAs(C.Binding->ImageHandle, [&] { Status = C.Binding->Supported(C.Binding, Controller, Remaining); });
  return Status;
}

EFI_STATUS CallStart(const Candidate &C, EFI_HANDLE Controller,
                     EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  RunAs(C.Binding->ImageHandle, [&] { Status = C.Binding->Start(C.Binding, Controller, Remaining); });
  return Status;
}

EFI_STATUS CallStop(EFI_DRIVER_BINDING_PROTOCOL *Binding, EFI_HANDLE Controller, UINTN Count,
                    EFI_HANDLE *Children) {
  EFI_STATUS Status = EFI_UNSUPPORTED;
  RunAs(Binding->ImageHandle, [&] { Status = Binding->Stop(Binding, Controller, Count, Children); });
  return Status;
}

// Tries the drivers in order; after each Start the search begins again, skipping drivers
// that already said Supported (as UEFI does, so that a started driver can enable others).
EFI_STATUS ConnectSingle(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                         EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  std::vector<Candidate> List = Candidates(DriverImageHandle);
  std::vector<bool> Tried(List.size(), false);
  bool AnyStarted = false;
  for (size_t Pass = 0; Pass <= List.size(); ++Pass) {
    bool Progress = false;
    for (size_t I = 0; I < List.size() && !Progress; ++I) {
      if (Tried[I] || !StillInstalled(List[I]) || !FindHandle(Controller)) continue;
      if (CallSupported(List[I], Controller, Remaining) != EFI_SUCCESS) continue;
      Tried[I] = Progress = true;
      if (CallStart(List[I], Controller, Remaining) == EFI_SUCCESS) AnyStarted = true;
    }
    if (!Progress) break;
  }
  return AnyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Handles opened BY_CHILD_CONTROLLER on Controller's protocols (by Agent, or by anyone when
// Agent is null), in the order the opens were made.
std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE Agent) {
  std::vector<EFI_HANDLE> Children;
  HandleRecord *Record = FindHandle(Controller);
  if (!Record) return Children;
  for (const ProtocolInterface &P : Record->Protocols)
    for (const OpenEntry &E : P.Opens)
      if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (!Agent || E.Agent == Agent) &&
          std::find(Children.begin(), Children.end(), E.Controller) == Children.end())
        Children.push_back(E.Controller);
  return Children;
}

// Agents holding a BY_DRIVER open on any of Controller's protocols.
std::vector<EFI_HANDLE> ManagingDrivers(EFI_HANDLE Controller) {
  std::vector<EFI_HANDLE> Agents;
  HandleRecord *Record = FindHandle(Controller);
  if (!Record) return Agents;
  for (const ProtocolInterface &P : Record->Protocols)
    for (const OpenEntry &E : P.Opens)
      if ((E.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) &&
          std::find(Agents.begin(), Agents.end(), E.Agent) == Agents.end())
        Agents.push_back(E.Agent);
  return Agents;
}

EFI_STATUS ConnectRecursive(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandle,
                            EFI_DEVICE_PATH_PROTOCOL *Remaining, bool Recursive, int Depth) {
  EFI_STATUS Status = ConnectSingle(Controller, DriverImageHandle, Remaining);
  if (!Recursive || Depth >= MaxConnectDepth) return Status;
  for (EFI_HANDLE Child : ChildrenOf(Controller, nullptr))
    if (FindHandle(Child)) ConnectRecursive(Child, nullptr, nullptr, true, Depth + 1);
  return Status;
}

// Stops one driver on Controller: the named child only, or all its children and then the
// driver itself. False when a Stop failed.
bool StopDriver(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE ChildHandle) {
  EFI_DRIVER_BINDING_PROTOCOL *Binding = BindingOn(Agent);
  if (!Binding) return true;
  std::vector<EFI_HANDLE> Children = ChildrenOf(Controller, Agent);
  std::vector<EFI_HANDLE> ToStop = Children;
  if (ChildHandle) {
    if (std::find(Children.begin(), Children.end(), ChildHandle) == Children.end()) return true;
    ToStop = {ChildHandle};
  }
  if (!ToStop.empty() &&
      EFI_ERROR(CallStop(Binding, Controller, ToStop.size(), ToStop.data())))
    return false;
  if (ChildHandle && Children.size() != 1) return true;
  if (BindingOn(Agent) != Binding) return true;
  return !EFI_ERROR(CallStop(Binding, Controller, 0, nullptr));
}

}  // namespace

EFI_STATUS ConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, BOOLEAN Recursive) {
  if (!FindHandle(ControllerHandle)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = ConnectRecursive(ControllerHandle, DriverImageHandle, RemainingDevicePath,
                                       Recursive != FALSE, 0);
  // UEFI: with an end node as the remaining path, connecting no driver is still a success.
  if (Status == EFI_NOT_FOUND && RemainingDevicePath != nullptr &&
      RemainingDevicePath->Type == END_DEVICE_PATH_TYPE &&
      RemainingDevicePath->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
    return EFI_SUCCESS;
  return Status;
}

EFI_STATUS DisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                EFI_HANDLE ChildHandle) {
  if (!FindHandle(ControllerHandle) || (DriverImageHandle && !FindHandle(DriverImageHandle)) ||
      (ChildHandle && !FindHandle(ChildHandle)))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_SUCCESS;
  for (EFI_HANDLE Agent : ManagingDrivers(ControllerHandle)) {
    if (DriverImageHandle && Agent != DriverImageHandle) {
      EFI_DRIVER_BINDING_PROTOCOL *B = BindingOn(Agent);
      if (!B || B->ImageHandle != DriverImageHandle) continue;
    }
    if (!FindHandle(ControllerHandle)) break;
    if (!StopDriver(ControllerHandle, Agent, ChildHandle)) Status = EFI_DEVICE_ERROR;
  }
  return Status;
}

}  // namespace Core
}  // namespace Host
