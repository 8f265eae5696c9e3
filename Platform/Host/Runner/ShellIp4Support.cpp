/*
 * Gives the network commands their access to the NIC and converts their arguments. A command
 * constructs a ShellChild, calls Create once for the protocol interface, and lets the destructor
 * destroy the child unless Keep was called first. Completion travels through a flag:
 * ShellFlagEvent makes an event whose notification sets it, and ShellWaitUntil idles the session
 * until a predicate reading that flag holds. The flag therefore has to outlive the event.
 */
#include "ShellIp4Support.h"

#include <cstdlib>
#include <cstring>

#include "Protocol/ServiceBinding.h"

namespace Runner {
namespace {

VOID EFIAPI SetFlag(EFI_EVENT, VOID *Context) { *static_cast<volatile bool *>(Context) = true; }

}  // namespace

EFI_IP4_CONFIG2_PROTOCOL *ShellConfig2(FirmwareShell &Shell, const char *Who) {
  if (Shell.Network().Nic == nullptr) {
    Shell.Print("%s: no network (start fwhost with a NIC)\n", Who);
    return nullptr;
  }
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  EFI_STATUS Status = Shell.Session().Bs()->HandleProtocol(
      Shell.Network().Nic, &gEfiIp4Config2ProtocolGuid, reinterpret_cast<VOID **>(&Config2));
  if (EFI_ERROR(Status)) {
    Shell.Print("%s: the NIC has no IPv4 configuration protocol (%s)\n", Who,
                StatusText(Status).c_str());
    return nullptr;
  }
  return Config2;
}

ShellChild::ShellChild(FirmwareShell &Shell, const EFI_GUID &SbGuid, const EFI_GUID &Guid)
    : Owner(Shell), Binding(SbGuid), Protocol(Guid) {}

ShellChild::~ShellChild() {
  // Handle is null when CreateChild failed or Keep was called, so neither case destroys anything.
  if (Sb != nullptr && Handle != nullptr) Sb->DestroyChild(Sb, Handle);
}

VOID *ShellChild::Create(const char *Who) {
  EFI_BOOT_SERVICES *Bs = Owner.Session().Bs();
  if (Owner.Network().Nic == nullptr) {
    Owner.Print("%s: no network (start fwhost with a NIC)\n", Who);
    return nullptr;
  }
  EFI_STATUS Status = Bs->HandleProtocol(Owner.Network().Nic, &Binding,
                                         reinterpret_cast<VOID **>(&Sb));
  if (EFI_ERROR(Status)) {
    Sb = nullptr;
    Owner.Print("%s: the NIC has no such service (%s)\n", Who, StatusText(Status).c_str());
    return nullptr;
  }
  Status = Sb->CreateChild(Sb, &Handle);
  if (EFI_ERROR(Status)) {
    Handle = nullptr;
    Owner.Print("%s: CreateChild failed: %s\n", Who, StatusText(Status).c_str());
    return nullptr;
  }
  VOID *Interface = nullptr;
  Status = Bs->HandleProtocol(Handle, &Protocol, &Interface);
  if (EFI_ERROR(Status)) {
    // Handle stays set here, so the destructor still destroys the child that was created.
    Owner.Print("%s: the child has no protocol: %s\n", Who, StatusText(Status).c_str());
    return nullptr;
  }
  return Interface;
}

bool ShellWaitUntil(FirmwareShell &Shell, const std::function<bool()> &Done, uint64_t LimitMs) {
  constexpr uint64_t SliceMs = 10;
  // Waited adds up the requested slices, not measured time: a limit of 3000 gives at most 300
  // idles. The final Done call catches a condition that came true during the last slice.
  for (uint64_t Waited = 0; Waited < LimitMs && !FirmwareSession::StopRequested();
       Waited += SliceMs) {
    if (Done()) return true;
    Shell.Session().Idle(SliceMs);
  }
  return Done();
}

EFI_EVENT ShellFlagEvent(FirmwareShell &Shell, volatile bool *Flag) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(Shell.Session().Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetFlag,
                                                   const_cast<bool *>(Flag), &Event))) {
    return nullptr;
  }
  return Event;
}

std::optional<EFI_IPv4_ADDRESS> ShellParseAddress(const std::string &Text) {
  EFI_IPv4_ADDRESS Address{};
  size_t Start = 0;
  for (int Part = 0; Part < 4; ++Part) {
    const size_t End = Part == 3 ? Text.size() : Text.find('.', Start);
    if (End == std::string::npos || End == Start || End - Start > 3) return std::nullopt;
    std::optional<uint64_t> Value = ShellParseNumber(Text.substr(Start, End - Start), 0, 255);
    if (!Value) return std::nullopt;
    Address.Addr[Part] = uint8_t(*Value);
    Start = End + 1;
  }
  return Address;
}

std::string ShellAddressText(const EFI_IPv4_ADDRESS &Address) {
  return std::to_string(Address.Addr[0]) + "." + std::to_string(Address.Addr[1]) + "." +
         std::to_string(Address.Addr[2]) + "." + std::to_string(Address.Addr[3]);
}

std::optional<uint64_t> ShellParseNumber(const std::string &Text, uint64_t Min, uint64_t Max) {
  // Ten digits are at most 9999999999, so strtoull cannot overflow 64 bits. The digit test keeps
  // out the signs and leading spaces that strtoull would accept.
  if (Text.empty() || Text.size() > 10 ||
      Text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const uint64_t Value = std::strtoull(Text.c_str(), nullptr, 10);
  if (Value < Min || Value > Max) return std::nullopt;
  return Value;
}

}  // namespace Runner
