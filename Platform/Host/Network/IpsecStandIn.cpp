/*
 * Acts as an IPsec protocol towards an IP driver: ProcessExt logs what the caller passed, then
 * leaves the caller's table alone, returns an error, or hands over to RebuildTable. Live owns each
 * rebuilt table, and the table's address is the context of its recycle event, so a signal lets
 * OnRecycle find the owner and free that table. Retire frees the remaining tables without a
 * signal.
 */
#include "IpsecStandIn.h"

#include <algorithm>
#include <cstring>

namespace Host {

IpsecStandIn::IpsecStandIn(Platform &Owner) : P(&Owner) {
  Record.Protocol.ProcessExt = ProcessExt;
  Record.Protocol.DisabledEvent = nullptr;
  Record.Protocol.DisabledFlag = FALSE;
  // The static ProcessExt gets only the interface pointer, so this is its way back to the object.
  Record.Owner = this;
}

IpsecStandIn::~IpsecStandIn() { Retire(); }

// May run twice: once the first run has uninstalled the protocol, Handle is null and Live is
// empty, so the destructor's call reaches no boot service.
void IpsecStandIn::Retire() {
  Uninstall();
  SetDisabled(true);
  // Events are closed before their tables are freed, as a later signal would run OnRecycle on a
  // dead context.
  for (const auto &Table : Live) P->BootServices()->CloseEvent(Table->Recycle);
  Live.clear();
}

EFI_STATUS IpsecStandIn::Install() {
  if (Handle != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE NewHandle = nullptr;
  EFI_STATUS Status = P->BootServices()->InstallProtocolInterface(
      &NewHandle, &gEfiIpSec2ProtocolGuid, EFI_NATIVE_INTERFACE, &Record.Protocol);
  if (!EFI_ERROR(Status)) Handle = NewHandle;
  return Status;
}

EFI_STATUS IpsecStandIn::Uninstall() {
  if (Handle == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS Status = P->BootServices()->UninstallProtocolInterface(Handle, &gEfiIpSec2ProtocolGuid,
                                                                    &Record.Protocol);
  // A failed uninstall keeps the handle, so Installed() stays true and the call can be repeated.
  if (!EFI_ERROR(Status)) Handle = nullptr;
  return Status;
}

void IpsecStandIn::Rebuild(Transform NewChange, size_t NewPieceSize, bool ZeroInboundHeader) {
  Mode = Action::Rebuild;
  Change = std::move(NewChange);
  // RebuildTable advances by PieceSize, so a size of 0 would never reach the end of the payload.
  PieceSize = std::max<size_t>(NewPieceSize, 1);
  ZeroHeader = ZeroInboundHeader;
}

size_t IpsecStandIn::CallCount(EFI_IPSEC_TRAFFIC_DIR Direction) const {
  return size_t(std::count_if(Log.begin(), Log.end(),
                              [Direction](const Call &C) { return C.Direction == Direction; }));
}

EFI_STATUS EFIAPI IpsecStandIn::ProcessExt(
    EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle, UINT8 IpVer, VOID *IpHead, UINT8 *LastHead,
    VOID **OptionsBuffer, UINT32 *OptionsLength, EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
    UINT32 *FragmentCount, EFI_IPSEC_TRAFFIC_DIR TrafficDirection, EFI_EVENT *RecycleSignal) {
  IpsecStandIn *Self = reinterpret_cast<ProtocolRecord *>(This)->Owner;
  if (IpHead == nullptr || LastHead == nullptr || OptionsBuffer == nullptr ||
      OptionsLength == nullptr || FragmentTable == nullptr || FragmentCount == nullptr ||
      RecycleSignal == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  Call Seen{TrafficDirection, NicHandle, IpVer, {}, {}, {}};
  const auto *Head = static_cast<const uint8_t *>(IpHead);
  Seen.Header.assign(Head, Head + 20);
  if (*OptionsLength != 0 && *OptionsBuffer != nullptr) {
    const auto *Options = static_cast<const uint8_t *>(*OptionsBuffer);
    Seen.Options.assign(Options, Options + *OptionsLength);
  }
  for (UINT32 Index = 0; Index < *FragmentCount; ++Index) {
    const auto *Bytes = static_cast<const uint8_t *>((*FragmentTable)[Index].FragmentBuffer);
    Seen.Payload.insert(Seen.Payload.end(), Bytes, Bytes + (*FragmentTable)[Index].FragmentLength);
  }
  // Logged before the mode is looked at, so failed datagrams are recorded too; calls rejected
  // above for a null argument are not.
  Self->Log.push_back(Seen);

  *RecycleSignal = nullptr;
  switch (Self->Mode) {
    case Action::PassThrough:
      return EFI_SUCCESS;
    case Action::Fail:
      return Self->FailStatus;
    case Action::Rebuild:
      break;
  }
  return Self->RebuildTable(TrafficDirection, IpHead, Self->Log.back().Payload, FragmentTable,
                            FragmentCount, RecycleSignal);
}

EFI_STATUS IpsecStandIn::RebuildTable(EFI_IPSEC_TRAFFIC_DIR Direction, VOID *IpHead,
                                      const std::vector<uint8_t> &Payload,
                                      EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                      UINT32 *FragmentCount, EFI_EVENT *RecycleSignal) {
  auto Table = std::make_unique<RebuiltTable>();
  Table->Owner = this;
  Table->Bytes = Change ? Change(Direction, Payload) : Payload;
  // Bytes must not change size from here on, because the fragments point into it. With 1200 bytes
  // and a PieceSize of 512 the pieces are 512, 512 and 176 bytes; an empty payload gives no
  // fragments.
  for (size_t Offset = 0; Offset < Table->Bytes.size(); Offset += PieceSize) {
    size_t Length = std::min(PieceSize, Table->Bytes.size() - Offset);
    Table->Table.push_back({UINT32(Length), Table->Bytes.data() + Offset});
  }
  // The raw pointer stays valid as context when the unique_ptr moves into Live below, since only
  // ownership moves.
  EFI_STATUS Status = P->BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnRecycle,
                                                     Table.get(), &Table->Recycle);
  // The caller's header, table and count are written only after this point, so a failure leaves
  // them as passed.
  if (EFI_ERROR(Status)) return Status;

  if (Direction == EfiIPsecInBound && ZeroHeader) std::memset(IpHead, 0, 20);
  *FragmentTable = Table->Table.data();
  *FragmentCount = UINT32(Table->Table.size());
  *RecycleSignal = Table->Recycle;
  Live.push_back(std::move(Table));
  return EFI_SUCCESS;
}

VOID EFIAPI IpsecStandIn::OnRecycle(EFI_EVENT Event, VOID *Context) {
  auto *Table = static_cast<RebuiltTable *>(Context);
  // Read before remove_if frees the table; Context must not be used after that.
  IpsecStandIn *Self = Table->Owner;
  Self->P->BootServices()->CloseEvent(Event);
  Self->RecycledCount++;
  Self->Live.remove_if(
      [Table](const std::unique_ptr<RebuiltTable> &Held) { return Held.get() == Table; });
}

}  // namespace Host
