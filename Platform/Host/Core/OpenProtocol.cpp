// OpenProtocol, CloseProtocol and OpenProtocolInformation with the UEFI open rules:
//   BY_HANDLE_PROTOCOL, GET_PROTOCOL, TEST_PROTOCOL   never refused once the protocol exists;
//   BY_CHILD_CONTROLLER   needs valid agent and controller handles (controller != handle);
//   BY_DRIVER             EFI_ALREADY_STARTED if the same agent has it BY_DRIVER, else
//                         EFI_ACCESS_DENIED if anyone has it BY_DRIVER or EXCLUSIVE;
//   BY_DRIVER|EXCLUSIVE   EFI_ALREADY_STARTED as BY_DRIVER; EFI_ACCESS_DENIED if anyone has it
//                         EXCLUSIVE; other BY_DRIVER openers are asked to stop
//                         (DisconnectController) and EFI_ACCESS_DENIED if one does not;
//   EXCLUSIVE             as BY_DRIVER|EXCLUSIVE without the ALREADY_STARTED case.
#include <algorithm>
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

constexpr uint32_t ByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr uint32_t Exclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
// The mask lets DisconnectOpeners drop records that hold nobody back. A BY_CHILD_CONTROLLER,
// BY_DRIVER or EXCLUSIVE bit lies outside it, so such a record stays.
constexpr uint32_t NonDriverOpens = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                                    EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                                    EFI_OPEN_PROTOCOL_TEST_PROTOCOL;

// Argument rules per attribute value; false for an attribute value UEFI does not define.
bool CheckAgents(EFI_HANDLE Handle, EFI_HANDLE Agent, EFI_HANDLE Controller,
                 uint32_t Attributes) {
  // The switch compares the whole value, not single bits, so BY_DRIVER|EXCLUSIVE is the one
  // combination that passes. BY_DRIVER|GET_PROTOCOL, for example, lands in default and is refused.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      return FindHandle(Agent) && FindHandle(Controller) && Controller != Handle;
    case ByDriver:
    case ByDriver | Exclusive:
      return FindHandle(Agent) && FindHandle(Controller);
    // An application can open EXCLUSIVE without managing a controller, so only the agent has to be
    // a known handle.
    case Exclusive:
      return FindHandle(Agent) != nullptr;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// Lists each agent once, even if it holds several BY_DRIVER records for different controllers. The
// result is a copy because DisconnectController can change P->Opens while callers loop over the
// agents. It is also empty when the handle lacks the protocol.
std::vector<EFI_HANDLE> DriverOpeners(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  std::vector<EFI_HANDLE> Agents;
  if (ProtocolInterface *P = FindProtocol(Handle, Guid))
    for (const OpenEntry &E : P->Opens)
      if ((E.Attributes & ByDriver) && std::find(Agents.begin(), Agents.end(), E.Agent) == Agents.end())
        Agents.push_back(E.Agent);
  return Agents;
}

// Disconnects every BY_DRIVER opener for an EXCLUSIVE open. False if one stays.
bool EvictDrivers(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  for (EFI_HANDLE Agent : DriverOpeners(Handle, Guid))
    if (EFI_ERROR(DisconnectController(Handle, Agent, nullptr))) return false;
  // The records are read again because a successful disconnect status alone does not prove that no
  // BY_DRIVER record is left.
  return DriverOpeners(Handle, Guid).empty();
}

// The refusal rules; EFI_SUCCESS when the open may be recorded.
EFI_STATUS CheckConflicts(ProtocolInterface &P, EFI_HANDLE Agent, uint32_t Attributes) {
  bool AnyByDriver = false, AnyExclusive = false;
  for (const OpenEntry &E : P.Opens) {
    if (E.Attributes & ByDriver) {
      AnyByDriver = true;
      // This return comes before the access rules: an agent repeating its own BY_DRIVER open gets
      // ALREADY_STARTED, although its earlier record would otherwise count as a conflict below.
      if ((Attributes & ByDriver) && E.Agent == Agent) return EFI_ALREADY_STARTED;
    }
    if (E.Attributes & Exclusive) AnyExclusive = true;
  }
  switch (Attributes) {
    case ByDriver:
      return AnyByDriver || AnyExclusive ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    case ByDriver | Exclusive:
    case Exclusive:
      // BY_DRIVER records do not refuse the open here, because OpenProtocol evicts their agents
      // afterwards.
      return AnyExclusive ? EFI_ACCESS_DENIED : EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}

// Repeating an identical open raises OpenCount: two GET_PROTOCOL opens by the same agent and
// controller give one record with count 2. Another controller or attribute value gets its own
// record, and so does every open with the EXCLUSIVE bit.
void Record(ProtocolInterface &P, EFI_HANDLE Agent, EFI_HANDLE Controller, uint32_t Attributes) {
  for (OpenEntry &E : P.Opens) {
    if (E.Agent == Agent && E.Controller == Controller && E.Attributes == Attributes &&
        !(Attributes & Exclusive)) {
      ++E.OpenCount;
      return;
    }
  }
  P.Opens.push_back({Agent, Controller, Attributes, 1});
}

}  // namespace

EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface,
                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                        uint32_t Attributes) {
  if (!Protocol) return EFI_INVALID_PARAMETER;
  // TEST_PROTOCOL may come with a null Interface, so the pointer is neither checked nor written
  // for it. For other values the output is cleared first, so that a bad handle or missing protocol
  // leaves null there.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (!Interface) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  if (!FindHandle(Handle) || !CheckAgents(Handle, AgentHandle, ControllerHandle, Attributes))
    return EFI_INVALID_PARAMETER;
  ProtocolInterface *P = FindProtocol(Handle, *Protocol);
  if (!P) return EFI_UNSUPPORTED;
  // Returning before Record means that a test leaves no entry in Opens.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;
  *Interface = P->Interface;
  EFI_STATUS Status = CheckConflicts(*P, AgentHandle, Attributes);
  if (EFI_ERROR(Status)) return Status;
  // Drivers are stopped only after CheckConflicts has ruled out an EXCLUSIVE holder, so a request
  // that must fail anyway does not disturb them.
  if ((Attributes & Exclusive) && !DriverOpeners(Handle, *Protocol).empty()) {
    if (!EvictDrivers(Handle, *Protocol)) return EFI_ACCESS_DENIED;
    // A stopping driver may uninstall the protocol or cause its record to move, so the old P must
    // not be used after the eviction.
    P = FindProtocol(Handle, *Protocol);
    if (!P) {
      *Interface = nullptr;
      return EFI_UNSUPPORTED;
    }
    *Interface = P->Interface;
  }
  Record(*P, AgentHandle, ControllerHandle, Attributes);
  return EFI_SUCCESS;
}

EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                         EFI_HANDLE ControllerHandle) {
  if (!Protocol || !FindHandle(Handle) || !FindHandle(AgentHandle) ||
      (ControllerHandle && !FindHandle(ControllerHandle)))
    return EFI_INVALID_PARAMETER;
  ProtocolInterface *P = FindProtocol(Handle, *Protocol);
  if (!P) return EFI_NOT_FOUND;
  size_t Before = P->Opens.size();
  // One close removes the records of this agent and controller whatever their attributes and
  // OpenCount, so a record opened three times goes at once. An unchanged size means that nothing
  // matched.
  std::erase_if(P->Opens, [&](const OpenEntry &E) {
    return E.Agent == AgentHandle && E.Controller == ControllerHandle;
  });
  return P->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                   UINTN *EntryCount) {
  if (!Protocol || !EntryBuffer || !EntryCount || !FindHandle(Handle))
    return EFI_INVALID_PARAMETER;
  ProtocolInterface *P = FindProtocol(Handle, *Protocol);
  if (!P) return EFI_NOT_FOUND;
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Entries;
  for (const OpenEntry &E : P->Opens)
    Entries.push_back({E.Agent, E.Controller, E.Attributes, E.OpenCount});
  void *Pool = nullptr;
  // The caller owns this buffer and releases it with FreePool. Both outputs are written only after
  // the allocation succeeds.
  if (EFI_ERROR(AllocatePool(EfiBootServicesData,
                             Entries.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &Pool)))
    return EFI_OUT_OF_RESOURCES;
  // An empty vector may return a null data pointer, which must not reach memcpy.
  if (!Entries.empty())
    std::memcpy(Pool, Entries.data(), Entries.size() * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY));
  *EntryBuffer = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(Pool);
  *EntryCount = Entries.size();
  return EFI_SUCCESS;
}

// Tries to clear an interface of its users: BY_DRIVER agents are stopped, plain lookups are
// dropped, and success means that no record is left. A remaining BY_CHILD_CONTROLLER or EXCLUSIVE
// record gives EFI_ACCESS_DENIED.
EFI_STATUS DisconnectOpeners(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  bool Stopped = false;
  for (EFI_HANDLE Agent : DriverOpeners(Handle, Guid)) {
    // The status can be ignored because a driver that stays keeps its record, which the empty
    // check below finds.
    DisconnectController(Handle, Agent, nullptr);
    Stopped = true;
  }
  ProtocolInterface *P = FindProtocol(Handle, Guid);
  if (!P) return EFI_SUCCESS;
  std::erase_if(P->Opens, [](const OpenEntry &E) { return (E.Attributes & ~NonDriverOpens) == 0; });
  if (P->Opens.empty()) return EFI_SUCCESS;
  // The interface remains in use, so the drivers stopped above get a chance to bind again.
  if (Stopped) ConnectController(Handle, nullptr, nullptr, TRUE);
  return EFI_ACCESS_DENIED;
}

// Matches the agent only, so records where this handle is just the controller remain.
void CloseOpensByAgent(EFI_HANDLE Agent) {
  for (auto &[Id, Record] : Ctx().Handles)
    for (ProtocolInterface &P : Record.Protocols)
      std::erase_if(P.Opens, [&](const OpenEntry &E) { return E.Agent == Agent; });
}

}  // namespace Core
}  // namespace Host
