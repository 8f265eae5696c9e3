// The network boot device stand-in (see PxeNic.h).
#include "PxeNic.h"

#include <cstring>

#include "Platform/Host/Core/HostPlatform.h"
#include "StorageInternal.h"

namespace Host {

namespace {

// Simulates a bootable network card by installing a load-file protocol and a PXE base-code
// protocol on one handle. Both protocol records carry a pointer back to the same State, so
// firmware callbacks reach the options, the mode and the call records from the bare protocol
// pointer. Loading a file and starting or stopping the base code act on one shared Mode, which is
// how an IPv6 start blocks later loads until a stop. The constructor must fill both records before
// it begins the attachment, because the attachment's hooks install them.
struct LoadFileRecord {
  EFI_LOAD_FILE_PROTOCOL Protocol;  // first
  PxeNic::State *Owner;
};

// Protocol has to stay the first member: StateOf casts the protocol pointer straight to this
// record to reach Owner.
struct PxeRecord {
  EFI_PXE_BASE_CODE_PROTOCOL Protocol;  // first
  PxeNic::State *Owner;
};

}  // namespace

// Lives on the heap under PxeNic's ownership, so the raw pointers held by the two records and the
// attachment hooks keep their target until the destructor runs.
struct PxeNic::State {
  EFI_STATUS Status = EFI_SUCCESS;
  PxeOptions Options;
  LoadFileRecord LoadFile{};
  PxeRecord Pxe{};
  // The published base-code protocol points at this object itself, so callers see a change made by
  // a load, Start or Stop at once.
  EFI_PXE_BASE_CODE_MODE Mode{};
  std::vector<LoadFileCall> Calls;
  // Counts calls to PxeStart only; a load that starts the base code by itself leaves it unchanged.
  uint32_t Starts = 0;
  uint32_t Stops = 0;
  std::unique_ptr<Attachment> Link;
};

namespace {

using PxeState = PxeNic::State;

PxeState *StateOf(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  return This ? reinterpret_cast<PxeRecord *>(This)->Owner : nullptr;
}

bool IsEndNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

// The checks run in a fixed order, and the base code is started before the buffer is looked at. A
// call that only asks for the size therefore already leaves Mode started for IPv4.
EFI_STATUS Load(PxeState &S, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                UINTN *BufferSize, VOID *Buffer) {
  if (!BootPolicy) return EFI_UNSUPPORTED;
  if (!IsEndNode(FilePath) || !S.Options.HasBootFile) return EFI_NOT_FOUND;
  // Only an IPv6 session blocks the load; one already running for IPv4 is simply reused.
  if (S.Mode.Started && S.Mode.UsingIpv6) return EFI_ALREADY_STARTED;
  S.Mode.Started = TRUE;
  S.Mode.UsingIpv6 = FALSE;
  const std::vector<uint8_t> &File = S.Options.BootFile;
  // With a 1000-byte file and *BufferSize 512, the caller gets 1000 back and can retry with that
  // much. A null Buffer ends here even when the file is empty.
  if (Buffer == nullptr || *BufferSize < File.size()) {
    *BufferSize = File.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given.
  if (!File.empty()) std::memcpy(Buffer, File.data(), File.size());
  *BufferSize = File.size();
  return EFI_SUCCESS;
}

// Wraps Load so that each call with valid pointers is logged with its result; calls refused for a
// null argument leave no record.
EFI_STATUS EFIAPI LoadFileEntry(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  PxeState &S = *reinterpret_cast<LoadFileRecord *>(This)->Owner;
  // Saved first because Load overwrites *BufferSize with the file's size.
  UINTN SizeIn = *BufferSize;
  EFI_STATUS Status = Load(S, FilePath, BootPolicy, BufferSize, Buffer);
  S.Calls.push_back({SizeIn, Buffer != nullptr, Status});
  return Status;
}

EFI_STATUS EFIAPI PxeStart(EFI_PXE_BASE_CODE_PROTOCOL *This, BOOLEAN UseIpv6) {
  PxeState *S = StateOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  // Counted before the checks, so refused starts show up too; only a null This goes uncounted.
  ++S->Starts;
  // Tested ahead of IPv6 support: a second Start reports EFI_ALREADY_STARTED even when it asks for
  // an unsupported IPv6.
  if (S->Mode.Started) return EFI_ALREADY_STARTED;
  if (UseIpv6 && !S->Mode.Ipv6Supported) return EFI_UNSUPPORTED;
  S->Mode.Started = TRUE;
  // Reduces any nonzero argument to TRUE, so the mode holds only the two standard values.
  S->Mode.UsingIpv6 = UseIpv6 ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// Clearing both flags is what lets a load that was refused because of IPv6 succeed on the next
// try.
EFI_STATUS EFIAPI PxeStop(EFI_PXE_BASE_CODE_PROTOCOL *This) {
  PxeState *S = StateOf(This);
  if (S == nullptr) return EFI_INVALID_PARAMETER;
  ++S->Stops;
  if (!S->Mode.Started) return EFI_NOT_STARTED;
  S->Mode.Started = FALSE;
  S->Mode.UsingIpv6 = FALSE;
  return EFI_SUCCESS;
}

// This and the following stubs fill the remaining slots of the protocol table, so a caller gets a
// status instead of jumping through a null pointer.
EFI_STATUS EFIAPI PxeDhcp(EFI_PXE_BASE_CODE_PROTOCOL *, BOOLEAN) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PxeDiscover(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, UINT16 *, BOOLEAN,
                              EFI_PXE_BASE_CODE_DISCOVER_INFO *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeMtftp(EFI_PXE_BASE_CODE_PROTOCOL *, EFI_PXE_BASE_CODE_TFTP_OPCODE, VOID *,
                           BOOLEAN, UINT64 *, UINTN *, EFI_IP_ADDRESS *, const UINT8 *,
                           EFI_PXE_BASE_CODE_MTFTP_INFO *, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeUdpWrite(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, EFI_IP_ADDRESS *,
                              EFI_PXE_BASE_CODE_UDP_PORT *, EFI_IP_ADDRESS *, EFI_IP_ADDRESS *,
                              EFI_PXE_BASE_CODE_UDP_PORT *, UINTN *, VOID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeUdpRead(EFI_PXE_BASE_CODE_PROTOCOL *, UINT16, EFI_IP_ADDRESS *,
                             EFI_PXE_BASE_CODE_UDP_PORT *, EFI_IP_ADDRESS *,
                             EFI_PXE_BASE_CODE_UDP_PORT *, UINTN *, VOID *, UINTN *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetIpFilter(EFI_PXE_BASE_CODE_PROTOCOL *,
                                 const EFI_PXE_BASE_CODE_IP_FILTER *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeArp(EFI_PXE_BASE_CODE_PROTOCOL *, const EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetParameters(EFI_PXE_BASE_CODE_PROTOCOL *, const BOOLEAN *, const BOOLEAN *,
                                   const UINT8 *, const UINT8 *, const BOOLEAN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetStationIp(EFI_PXE_BASE_CODE_PROTOCOL *, const EFI_IP_ADDRESS *,
                                  const EFI_IP_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PxeSetPackets(EFI_PXE_BASE_CODE_PROTOCOL *, const BOOLEAN *, const BOOLEAN *,
                                const BOOLEAN *, const BOOLEAN *, const BOOLEAN *, const BOOLEAN *,
                                const EFI_PXE_BASE_CODE_PACKET *, const EFI_PXE_BASE_CODE_PACKET *,
                                const EFI_PXE_BASE_CODE_PACKET *, const EFI_PXE_BASE_CODE_PACKET *,
                                const EFI_PXE_BASE_CODE_PACKET *,
                                const EFI_PXE_BASE_CODE_PACKET *) {
  return EFI_UNSUPPORTED;
}

DevicePathBytes NicPath(const PxeOptions &O) {
  // Zeroed first because the address field is wider than the six bytes copied into it; the rest
  // must stay zero for paths to compare equal.
  MAC_ADDR_DEVICE_PATH Mac{};
  std::memcpy(Mac.MacAddress.Addr, O.Mac.data(), O.Mac.size());
  Mac.IfType = O.IfType;
  DevicePathBytes Nodes = Storage::VendorHardwareNode(O.Guid);
  DevicePathBytes Node = Storage::NodeOf(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, Mac);
  Nodes.insert(Nodes.end(), Node.begin(), Node.end());
  return Storage::PathOf(Nodes);
}

// Installs both protocols or neither: if the second install fails, the first is taken back before
// the error is returned.
EFI_STATUS Publish(PxeState &S, Attachment &Link) {
  // The install call takes the handle by address, and a non-null value makes it add to that handle
  // instead of creating one.
  EFI_HANDLE Handle = Link.Handle();
  EFI_STATUS Status = Storage::Bs()->InstallProtocolInterface(
      &Handle, &gEfiLoadFileProtocolGuid, EFI_NATIVE_INTERFACE, &S.LoadFile.Protocol);
  if (EFI_ERROR(Status)) return Status;
  Status = Storage::Bs()->InstallProtocolInterface(&Handle, &gEfiPxeBaseCodeProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &S.Pxe.Protocol);
  if (EFI_ERROR(Status))
    Storage::Bs()->UninstallProtocolInterface(Handle, &gEfiLoadFileProtocolGuid,
                                              &S.LoadFile.Protocol);
  return Status;
}

// Removes the protocols in the reverse of Publish's order, with the same interface pointers, since
// those identify what to uninstall.
void Withdraw(PxeState &S, Attachment &Link) {
  Storage::Bs()->UninstallProtocolInterface(Link.Handle(), &gEfiPxeBaseCodeProtocolGuid,
                                            &S.Pxe.Protocol);
  Storage::Bs()->UninstallProtocolInterface(Link.Handle(), &gEfiLoadFileProtocolGuid,
                                            &S.LoadFile.Protocol);
}

}  // namespace

PxeNic::PxeNic(const PxeOptions &Options) : S(std::make_unique<State>()) {
  S->Options = Options;
  // Must precede NicPath below, which writes this GUID into the device path.
  if (Storage::IsZeroGuid(S->Options.Guid)) S->Options.Guid = Storage::FreshGuid('N');
  S->Mode.Ipv6Supported = Options.Ipv6Supported;
  S->Mode.Ipv6Available = Options.Ipv6Supported;
  S->Mode.TTL = 64;
  S->LoadFile.Protocol = {LoadFileEntry};
  S->LoadFile.Owner = S.get();
  // The initializers are positional and must follow the member order of the protocol structure.
  S->Pxe.Protocol = {EFI_PXE_BASE_CODE_PROTOCOL_REVISION,
                     PxeStart,
                     PxeStop,
                     PxeDhcp,
                     PxeDiscover,
                     PxeMtftp,
                     PxeUdpWrite,
                     PxeUdpRead,
                     PxeSetIpFilter,
                     PxeArp,
                     PxeSetParameters,
                     PxeSetStationIp,
                     PxeSetPackets,
                     &S->Mode};
  S->Pxe.Owner = S.get();
  State *Self = S.get();
  Attachment::Hooks Hooks;
  Hooks.Publish = [Self](Attachment &Link) { return Publish(*Self, Link); };
  Hooks.Withdraw = [Self](Attachment &Link) { Withdraw(*Self, Link); };
  // The path is built from the stored options, not the argument, because only the stored copy has
  // the generated GUID.
  S->Link = std::make_unique<Attachment>(u"HostPxe", Options.Attach, NicPath(S->Options),
                                         std::move(Hooks));
  // Comes last, as the hooks hand out the records filled above.
  S->Status = S->Link->Begin();
}

// The hooks hold a raw pointer to State, so the attachment that owns them is destroyed while State
// is still intact.
PxeNic::~PxeNic() { S->Link.reset(); }

EFI_STATUS PxeNic::Status() const { return S->Status; }
EFI_HANDLE PxeNic::Handle() const { return S->Link->Handle(); }
const EFI_DEVICE_PATH_PROTOCOL *PxeNic::DevicePath() const { return S->Link->DevicePath(); }
EFI_LOAD_FILE_PROTOCOL *PxeNic::LoadFile() {
  return S->Link->Published() ? &S->LoadFile.Protocol : nullptr;
}
EFI_PXE_BASE_CODE_PROTOCOL *PxeNic::PxeBaseCode() {
  return S->Link->Published() ? &S->Pxe.Protocol : nullptr;
}
// Takes effect at the next load. Even empty contents count as a configured file, so a load no
// longer answers EFI_NOT_FOUND for want of one.
void PxeNic::SetBootFile(std::vector<uint8_t> Contents) {
  S->Options.BootFile = std::move(Contents);
  S->Options.HasBootFile = true;
}
// A reference to the live log, which later loads extend; iterators into it may not survive another
// load.
const std::vector<PxeNic::LoadFileCall> &PxeNic::LoadFileCalls() const { return S->Calls; }
uint32_t PxeNic::StartCalls() const { return S->Starts; }
uint32_t PxeNic::StopCalls() const { return S->Stops; }
Attachment &PxeNic::Link() { return *S->Link; }

}  // namespace Host
