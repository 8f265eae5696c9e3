// Finding handles and interfaces: LocateHandle(Buffer), LocateProtocol, LocateDevicePath,
// ProtocolsPerHandle and protocol-notify registrations.
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// Keys given to callers are tagged numbers, not addresses. The upper 24 bits hold the tag, the low
// 4 bits are zero and the id lies between: id 5 becomes 0x6c0000000050.
constexpr uint64_t RegistrationTag = 0x00006c0000000000ull;
constexpr uint64_t TagMask = 0xffffff0000000000ull;

void *RegistrationKey(uint64_t Id) {
  return reinterpret_cast<void *>(static_cast<uintptr_t>(RegistrationTag | (Id << 4)));
}

// The key is never dereferenced, so a stray pointer or the key of a removed registration just
// yields null. The result points into the Registrations map and is valid until that entry is
// erased.
NotifyRegistration *FindRegistration(void *Key) {
  uint64_t Value = reinterpret_cast<uintptr_t>(Key);
  if ((Value & TagMask) != RegistrationTag || (Value & 0xF)) return nullptr;
  auto It = Ctx().Registrations.find((Value & ~TagMask) >> 4);
  return It == Ctx().Registrations.end() ? nullptr : &It->second;
}

// The next handle installed since the registration's last query that still carries the
// protocol; it is taken off the registration's list.
EFI_HANDLE TakeNextNotified(NotifyRegistration &Registration) {
  // Handles that have lost the protocol since they were queued are discarded on the way.
  while (!Registration.Pending.empty()) {
    EFI_HANDLE Handle = Registration.Pending.front();
    Registration.Pending.pop_front();
    if (FindProtocol(Handle, *Registration.Guid)) return Handle;
  }
  return nullptr;
}

// Like TakeNextNotified(), but a valid handle stays at the front; only stale ones are removed. A
// caller whose buffer was too small can therefore ask again and get the same handle.
EFI_HANDLE PeekNextNotified(NotifyRegistration &Registration) {
  while (!Registration.Pending.empty()) {
    EFI_HANDLE Handle = Registration.Pending.front();
    if (FindProtocol(Handle, *Registration.Guid)) return Handle;
    Registration.Pending.pop_front();
  }
  return nullptr;
}

// The handles a search selects. ByRegisterNotify yields at most one (not yet taken).
EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol, void *SearchKey,
                  std::vector<EFI_HANDLE> &Out, NotifyRegistration **Registration) {
  *Registration = nullptr;
  // Finding nothing is still EFI_SUCCESS here; both callers turn an empty list into EFI_NOT_FOUND.
  switch (SearchType) {
    case AllHandles:
      for (auto &[Id, Record] : Ctx().Handles) Out.push_back(HandleFromId(Id));
      return EFI_SUCCESS;
    case ByProtocol:
      if (!Protocol) return EFI_INVALID_PARAMETER;
      for (auto &[Id, Record] : Ctx().Handles)
        if (FindProtocol(HandleFromId(Id), *Protocol)) Out.push_back(HandleFromId(Id));
      return EFI_SUCCESS;
    case ByRegisterNotify: {
      NotifyRegistration *R = FindRegistration(SearchKey);
      if (!R) return EFI_INVALID_PARAMETER;
      *Registration = R;
      // Only peeked at, because the caller may still fail. It takes the handle through
      // *Registration once it can deliver the result.
      if (EFI_HANDLE Next = PeekNextNotified(*R)) Out.push_back(Next);
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Node-by-node prefix test: the nodes of Prefix (without its end node) begin Path.
// Returns the matched length in bytes, or SIZE_MAX when Prefix is not a prefix of Path.
size_t PrefixLength(const EFI_DEVICE_PATH_PROTOCOL *Prefix, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *A = reinterpret_cast<const uint8_t *>(Prefix);
  const uint8_t *B = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  // The limit ends the walk on paths that never reach an end node.
  for (size_t Nodes = 0; Nodes < 4096; ++Nodes) {
    auto *NodeA = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(A + Offset);
    auto *NodeB = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(B + Offset);
    // A prefix made of an end node alone returns 0, so it matches every path. Nodes of 12 and 6
    // bytes that both match return 18.
    if (IsEndNode(NodeA)) return Offset;
    size_t Length = NodeLength(NodeA);
    // The order matters: an end node in Path means Prefix is the longer one, and the lengths must
    // agree before memcmp may read Length bytes from both nodes.
    if (Length < 4 || IsEndNode(NodeB) || NodeLength(NodeB) != Length ||
        std::memcmp(NodeA, NodeB, Length) != 0)
      return SIZE_MAX;
    Offset += Length;
  }
  return SIZE_MAX;
}

}  // namespace

// The length field is two bytes, low byte first, and includes the 4-byte header: 0x10, 0x00 means
// 16.
size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return size_t(Node->Length[0]) | (size_t(Node->Length[1]) << 8);
}

// Accepts any end subtype, so PrefixLength() stops at the end of the first instance, whereas
// DevicePathBytes() goes on to the end of the entire path.
bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type == END_DEVICE_PATH_TYPE; }

// The result includes the end node: a 16-byte file node and a 4-byte end node give 20. It is 0
// when no end node starts within Limit.
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path, size_t Limit) {
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  while (Offset + 4 <= Limit) {
    auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    size_t Length = NodeLength(Node);
    // A length below 4 cannot hold the header, and a length of 0 would keep the loop on the same
    // node for good.
    if (Length < 4) return 0;
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Offset + Length;
    Offset += Length;
  }
  return 0;
}

EFI_STATUS RegisterProtocolNotify(const EFI_GUID *Protocol, EFI_EVENT Event,
                                  void **Registration) {
  if (!Protocol || !Registration) return EFI_INVALID_PARAMETER;
  Platform::State &S = Ctx();
  // A null Event turns the call into a removal: *Registration is then an input, the key of the
  // registration to drop.
  if (!Event) {
    NotifyRegistration *R = FindRegistration(*Registration);
    if (!R) return EFI_INVALID_PARAMETER;
    S.Registrations.erase(R->Id);
    return EFI_SUCCESS;
  }
  if (!FindEvent(Event)) return EFI_INVALID_PARAMETER;
  uint64_t Id = S.NextRegistrationId++;
  // The record stores a GUID pointer, so it keeps the one from InternGuid() rather than the
  // caller's address. Pending starts empty: handles that already carry the protocol are not
  // reported through this registration.
  S.Registrations.emplace(Id, NotifyRegistration{Id, InternGuid(*Protocol), Event, {}});
  *Registration = RegistrationKey(Id);
  return EFI_SUCCESS;
}

void NotifyInstalled(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  // Events are collected first because a notify function may add or remove registrations, which
  // could invalidate the loop over the map. It also means each matching registration has the
  // handle queued before the first notify function runs.
  std::vector<EFI_EVENT> ToSignal;
  for (auto &[Id, R] : Ctx().Registrations) {
    if (std::memcmp(R.Guid, &Guid, sizeof Guid) != 0) continue;
    R.Pending.push_back(Handle);
    ToSignal.push_back(R.Event);
  }
  for (EFI_EVENT Event : ToSignal) SignalEvent(Event);
}

void DropRegistrationsOfEvent(EFI_EVENT Event) {
  auto &Registrations = Ctx().Registrations;
  // erase returns the following iterator, so the loop must not advance a second time after
  // removing an entry.
  for (auto It = Registrations.begin(); It != Registrations.end();)
    It = It->second.Event == Event ? Registrations.erase(It) : std::next(It);
}

// Removes every occurrence, since a handle can be queued more than once if the protocol was
// installed on it again.
void ForgetHandleInRegistrations(EFI_HANDLE Handle) {
  for (auto &[Id, R] : Ctx().Registrations)
    std::erase(R.Pending, Handle);
}

EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                        void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (!BufferSize) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  NotifyRegistration *Registration = nullptr;
  EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, Found, &Registration);
  if (EFI_ERROR(Status)) return Status;
  if (Found.empty()) {
    *BufferSize = 0;
    return EFI_NOT_FOUND;
  }
  UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  // The size is checked before Buffer, so a caller can pass size 0 with a null Buffer to learn the
  // size needed: three 8-byte handles report 24.
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Buffer) return EFI_INVALID_PARAMETER;
  // Taken off the list only now that nothing can fail. The return value is not needed because
  // Found already holds this handle.
  if (Registration) TakeNextNotified(*Registration);
  std::memcpy(Buffer, Found.data(), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                              void *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (!NoHandles || !Buffer) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  NotifyRegistration *Registration = nullptr;
  EFI_STATUS Status = Search(SearchType, Protocol, SearchKey, Found, &Registration);
  if (EFI_ERROR(Status)) return Status;
  if (Found.empty()) return EFI_NOT_FOUND;
  void *Pool = nullptr;
  // The array comes from the pool and belongs to the caller, who releases it with FreePool. If
  // this fails, the registration has not lost its pending handle.
  Status = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Pool);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  if (Registration) TakeNextNotified(*Registration);
  std::memcpy(Pool, Found.data(), Found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE *>(Pool);
  *NoHandles = Found.size();
  return EFI_SUCCESS;
}

EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, void *Registration, void **Interface) {
  // Protocol is required even with a Registration, although the search then uses the GUID stored
  // in the registration.
  if (!Interface || !Protocol) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration) {
    NotifyRegistration *R = FindRegistration(Registration);
    if (!R) return EFI_NOT_FOUND;
    // There is no size query here, so the handle is consumed at once and each call moves on to the
    // next one. TakeNextNotified() has just found the protocol on it, so the lookup below cannot
    // return null.
    EFI_HANDLE Next = TakeNextNotified(*R);
    if (!Next) return EFI_NOT_FOUND;
    *Interface = FindProtocol(Next, *R->Guid)->Interface;
    return EFI_SUCCESS;
  }
  // Without a registration the first handle in table order wins, and repeated calls give the same
  // interface while the table is unchanged.
  for (auto &[Id, Record] : Ctx().Handles) {
    if (ProtocolInterface *P = FindProtocol(HandleFromId(Id), *Protocol)) {
      *Interface = P->Interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                            EFI_HANDLE *Device) {
  if (!Protocol || !DevicePath || !*DevicePath || !Device) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Best = nullptr;
  size_t BestLength = 0;
  for (auto &[Id, Record] : Ctx().Handles) {
    EFI_HANDLE Handle = HandleFromId(Id);
    ProtocolInterface *Path = FindProtocol(Handle, gEfiDevicePathProtocolGuid);
    // A candidate needs both a device path and the requested protocol; a closer device without the
    // protocol is passed over.
    if (!Path || !Path->Interface || !FindProtocol(Handle, *Protocol)) continue;
    size_t Length =
        PrefixLength(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path->Interface), *DevicePath);
    // The longest prefix wins: with matches of 12 and 18 bytes, 18 is kept. Ties keep the earlier
    // handle, and testing Best lets a match of length 0 count when it is the first.
    if (Length == SIZE_MAX || (Best && Length <= BestLength)) continue;
    Best = Handle;
    BestLength = Length;
  }
  // The outputs change only on success. *DevicePath then points into the caller's own path,
  // BestLength bytes further on, at the first node that did not belong to the device.
  if (!Best) return EFI_NOT_FOUND;
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(
      reinterpret_cast<uint8_t *>(*DevicePath) + BestLength);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                              UINTN *ProtocolBufferCount) {
  HandleRecord *Record = FindHandle(Handle);
  if (!Record || !ProtocolBuffer || !ProtocolBufferCount) return EFI_INVALID_PARAMETER;
  size_t Count = Record->Protocols.size();
  void *Pool = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, Count * sizeof(EFI_GUID *), &Pool)))
    return EFI_OUT_OF_RESOURCES;
  EFI_GUID **Out = static_cast<EFI_GUID **>(Pool);
  // The entries point at the GUIDs the handle database uses, so the caller frees the array but not
  // what it points to. The cast is there because the UEFI signature has no const.
  for (size_t I = 0; I < Count; ++I) Out[I] = const_cast<EFI_GUID *>(Record->Protocols[I].Guid);
  *ProtocolBuffer = Out;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

}  // namespace Core
}  // namespace Host
