// Handle database: installing, reinstalling and uninstalling protocol interfaces.
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// A handle value is this tag plus the id shifted left by four, so id 1 becomes 0x6a0000000010. It
// is never dereferenced, only looked up, which lets stale values be detected.
constexpr uint64_t HandleTag = 0x00006a0000000000ull;
constexpr uint64_t TagMask = 0xffffff0000000000ull;

// The serial inside a handle value, or 0 when the value is not one of ours.
uint64_t IdOf(EFI_HANDLE Handle) {
  uint64_t Value = reinterpret_cast<uintptr_t>(Handle);
  // The low four bits must be zero because HandleFromId shifts the id past them.
  if ((Value & TagMask) != HandleTag || (Value & 0xF)) return 0;
  return (Value & ~TagMask) >> 4;
}

bool SameGuid(const EFI_GUID *A, const EFI_GUID &B) {
  return std::memcmp(A, &B, sizeof(EFI_GUID)) == 0;
}

void DeleteHandle(EFI_HANDLE Handle) {
  HandleRecord *Record = FindHandle(Handle);
  if (!Record) return;
  // Registrations are cleaned after the erase so that none keeps naming a handle that is gone.
  Ctx().Handles.erase(Record->Id);
  ForgetHandleInRegistrations(Handle);
}

// Appends the protocol (the caller checked that it is not there yet).
void AddProtocol(HandleRecord &Record, const EFI_GUID &Guid, void *Interface) {
  // The GUID is interned, so the record does not depend on the caller's GUID staying in memory.
  // The open list starts empty.
  Record.Protocols.push_back({InternGuid(Guid), Interface, {}});
}

// The pairs' device path would duplicate one that another handle carries already.
bool DuplicatesDevicePath(EFI_HANDLE Handle, const ProtocolPairs &Pairs) {
  for (const auto &[Guid, Interface] : Pairs) {
    if (!SameGuid(Guid, gEfiDevicePathProtocolGuid) || !Interface) continue;
    // LocateDevicePath moves the pointer it is given past the part it matched, so it gets a local
    // copy. Only an end node left over means that the whole path matched, not just a parent's.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
    EFI_HANDLE Device = nullptr;
    if (LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device) == EFI_SUCCESS &&
        IsEndNode(Remaining) && Device != Handle)
      return true;
  }
  return false;
}

}  // namespace

EFI_HANDLE HandleFromId(uint64_t Id) {
  return reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(HandleTag | (Id << 4)));
}

HandleRecord *FindHandle(EFI_HANDLE Handle) {
  uint64_t Id = IdOf(Handle);
  // Ids start above 0 for lookup purposes: 0 is what IdOf returns for a value without the handle
  // tag.
  if (!Id) return nullptr;
  auto It = Ctx().Handles.find(Id);
  return It == Ctx().Handles.end() ? nullptr : &It->second;
}

ProtocolInterface *FindProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  HandleRecord *Record = FindHandle(Handle);
  if (!Record) return nullptr;
  // Returns the record, not the interface, so a protocol installed with a null interface still
  // counts as present.
  for (ProtocolInterface &P : Record->Protocols)
    if (SameGuid(P.Guid, Guid)) return &P;
  return nullptr;
}

EFI_HANDLE NewHandle() {
  Platform::State &S = Ctx();
  // Ids only count up, so a deleted handle's value is not given to a new handle. The record starts
  // without protocols and the caller must add one.
  uint64_t Id = S.NextHandleId++;
  S.Handles.emplace(Id, HandleRecord{Id, {}});
  return HandleFromId(Id);
}

// Removes without disconnecting the drivers that have the protocol open;
// UninstallProtocolInterface does that first.
void RemoveProtocolRaw(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  HandleRecord *Record = FindHandle(Handle);
  if (!Record) return;
  for (auto It = Record->Protocols.begin(); It != Record->Protocols.end(); ++It) {
    if (SameGuid(It->Guid, Guid)) {
      Record->Protocols.erase(It);
      break;
    }
  }
  // A handle lives only as long as it has a protocol. After the last one goes, Handle and pointers
  // to its record are invalid.
  if (Record->Protocols.empty()) DeleteHandle(Handle);
}

EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                    EFI_INTERFACE_TYPE InterfaceType, void *Interface) {
  if (!Handle || !Protocol || InterfaceType != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;
  if (*Handle) {
    if (!FindHandle(*Handle)) return EFI_INVALID_PARAMETER;
    // A handle holds at most one interface per GUID, which is why FindProtocol can stop at the
    // first match.
    if (FindProtocol(*Handle, *Protocol)) return EFI_INVALID_PARAMETER;
  } else {
    *Handle = NewHandle();
  }
  AddProtocol(*FindHandle(*Handle), *Protocol, Interface);
  // Notified only after the protocol is in the database, so a notification can already find it.
  NotifyInstalled(*Handle, *Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                      void *Interface) {
  if (!Protocol || !FindHandle(Handle)) return EFI_INVALID_PARAMETER;
  ProtocolInterface *P = FindProtocol(Handle, *Protocol);
  // The interface must match as well as the GUID, so a caller cannot remove an instance it does
  // not hold.
  if (!P || P->Interface != Interface) return EFI_NOT_FOUND;
  // Drivers using the protocol are disconnected first. If that fails, the protocol stays installed
  // and the error is passed on.
  EFI_STATUS Status = DisconnectOpeners(Handle, *Protocol);
  if (EFI_ERROR(Status)) return Status;
  // A driver's Stop may have taken the protocol away itself.
  P = FindProtocol(Handle, *Protocol);
  if (P && P->Interface == Interface) RemoveProtocolRaw(Handle, *Protocol);
  return EFI_SUCCESS;
}

EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                      void *OldInterface, void *NewInterface) {
  if (!Protocol || !FindHandle(Handle)) return EFI_INVALID_PARAMETER;
  ProtocolInterface *P = FindProtocol(Handle, *Protocol);
  if (!P || P->Interface != OldInterface) return EFI_NOT_FOUND;
  EFI_STATUS Status = DisconnectOpeners(Handle, *Protocol);
  if (EFI_ERROR(Status)) return Status;
  // Disconnecting runs driver code that may change the handle, so the earlier pointer cannot be
  // used any more.
  P = FindProtocol(Handle, *Protocol);
  if (!P) return EFI_NOT_FOUND;
  P->Interface = NewInterface;
  NotifyInstalled(Handle, *Protocol);
  // Gives drivers, including those just disconnected, a chance to start on the new interface. The
  // result is ignored because finding no driver is not a failed reinstall.
  ConnectController(Handle, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

// All or nothing: every pair is checked before the first install, after which an install
// cannot fail. The TPL is raised so that notifications see the handle complete.
EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, const ProtocolPairs &Pairs) {
  if (!Handle) return EFI_INVALID_PARAMETER;
  if (*Handle && !FindHandle(*Handle)) return EFI_INVALID_PARAMETER;
  for (size_t I = 0; I < Pairs.size(); ++I) {
    // On an existing handle a GUID must be new to it; the inner loop also rejects a GUID given
    // twice in the list, which the database could not show yet.
    if (*Handle && FindProtocol(*Handle, *Pairs[I].first)) return EFI_INVALID_PARAMETER;
    for (size_t K = 0; K < I; ++K)
      if (SameGuid(Pairs[K].first, *Pairs[I].first)) return EFI_INVALID_PARAMETER;
  }
  if (DuplicatesDevicePath(*Handle, Pairs)) return EFI_ALREADY_STARTED;
  // An empty list succeeds without creating a handle, so a null *Handle stays null.
  if (Pairs.empty()) return EFI_SUCCESS;
  // With a null *Handle, the first install in the loop creates the handle and the rest join it.
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  for (const auto &[Guid, Interface] : Pairs)
    InstallProtocolInterface(Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, const ProtocolPairs &Pairs) {
  if (!FindHandle(Handle)) return EFI_INVALID_PARAMETER;
  size_t Done = 0;
  // Done counts the pairs removed so far and, on failure, is also the index of the pair that
  // failed.
  for (; Done < Pairs.size(); ++Done) {
    if (EFI_ERROR(UninstallProtocolInterface(Handle, Pairs[Done].first, Pairs[Done].second)))
      break;
  }
  if (Done == Pairs.size()) return EFI_SUCCESS;
  // All or nothing: put back what was taken off.
  while (Done-- > 0) {
    // With three pairs and a failure on the third, Done is 2, so pairs 1 and 0 are put back, in
    // that order.
    EFI_HANDLE Target = Handle;
    if (!FindHandle(Target)) {
      // The handle emptied and was deleted; the protocols come back on it under its old id.
      uint64_t Id = IdOf(Handle);
      // Reusing the id keeps the caller's handle value valid; a fresh handle would have a
      // different one.
      Ctx().Handles.emplace(Id, HandleRecord{Id, {}});
    }
    InstallProtocolInterface(&Target, Pairs[Done].first, EFI_NATIVE_INTERFACE,
                             Pairs[Done].second);
  }
  // The uninstalls disconnected drivers, so they are offered the restored handle again.
  ConnectController(Handle, nullptr, nullptr, TRUE);
  // The specific error of the failing pair is not passed on; callers learn only that nothing was
  // removed for good.
  return EFI_INVALID_PARAMETER;
}

// An open without a controller, made in the firmware image's name, so the caller has nothing to
// close.
EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface) {
  return OpenProtocol(Handle, Protocol, Interface, Ctx().FirmwareImage, nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

}  // namespace Core
}  // namespace Host
