// The scripted MTFTP4 service (see TestMtftp4.h).
#include "TestMtftp4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Protocol/Dhcp4.h"
#include "Protocol/ServiceBinding.h"
#include "Runtime/UefiLib.h"

namespace BdsTest {

namespace {

// Answers MTFTP4 calls from a script and logs what was asked, with the constructor putting two
// service bindings on one handle. The callbacks receive only a protocol pointer; because the
// protocol structure is the first field of its record, they cast it back to the record and reach
// the shared State through Owner. CreateChild installs a child, whose Configure, GetInfo and
// ReadFile add to the logs and read the script afresh, so a change made through Script() affects
// later calls. DestroyChild or the destructor uninstalls a child before its memory goes.
struct Child {
  EFI_MTFTP4_PROTOCOL Protocol;  // first: the protocol pointer is the record's
  TestMtftp4::State *Owner;
  EFI_HANDLE Handle;
};

struct BindingRecord {
  EFI_SERVICE_BINDING_PROTOCOL Binding;
  TestMtftp4::State *Owner;
};

}  // namespace

struct TestMtftp4::State {
  // Passed by address to the install call, which makes a new handle if this is null; the
  // destructor uninstalls from the same handle.
  EFI_HANDLE Nic = nullptr;
  TftpScript Script;
  BindingRecord Mtftp{};
  BindingRecord Dhcp{};
  // Held by pointer because the installed interface is the address of Child::Protocol, which must
  // not move when the vector grows.
  std::vector<std::unique_ptr<Child>> Children;
  std::vector<EFI_MTFTP4_CONFIG_DATA> Configurations;
  std::vector<std::string> InfoRequests;
  std::vector<std::string> RequestedOptions;
  // The sizes as they were on entry; a successful ReadFile overwrites the token's BufferSize with
  // the file's length.
  std::vector<uint64_t> ReadBufferSizes;
  std::vector<std::string> ReadFiles;
  // Only goes up, while the size of Children drops again on destruction; comparing the two shows
  // whether children were left behind.
  unsigned Created = 0;
  unsigned DhcpRequests = 0;
};

namespace {

using State = TestMtftp4::State;

State *OwnerOf(EFI_MTFTP4_PROTOCOL *This) { return reinterpret_cast<Child *>(This)->Owner; }

EFI_STATUS EFIAPI GetModeData(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_MODE_DATA *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI Configure(EFI_MTFTP4_PROTOCOL *This, const EFI_MTFTP4_CONFIG_DATA *Data) {
  State *S = OwnerOf(This);
  // A null configuration resets the instance in MTFTP4. It is not logged, so Configurations holds
  // only real settings.
  if (Data == nullptr) return EFI_SUCCESS;
  // Logged before the scripted status is returned, so a refused configuration can be inspected
  // too.
  S->Configurations.push_back(*Data);
  return S->Script.ConfigureStatus;
}

// Builds the wire form: a two-byte big-endian opcode, then each name and value ended by a NUL. The
// single option tsize=5000 gives 2 + 6 + 5 = 13 bytes, and an empty list gives the bare opcode,
// which ParseOptions accepts as zero options.
std::vector<uint8_t> OackPacket(const std::vector<std::pair<std::string, std::string>> &Options) {
  std::vector<uint8_t> Packet = {0, EFI_MTFTP4_OPCODE_OACK};
  for (const auto &[Name, Value] : Options) {
    Packet.insert(Packet.end(), Name.begin(), Name.end());
    Packet.push_back(0);
    Packet.insert(Packet.end(), Value.begin(), Value.end());
    Packet.push_back(0);
  }
  return Packet;
}

EFI_STATUS EFIAPI GetInfo(EFI_MTFTP4_PROTOCOL *This, const EFI_MTFTP4_OVERRIDE_DATA *,
                          const UINT8 *Filename, const UINT8 *, UINT8 OptionCount,
                          const EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                          EFI_MTFTP4_PACKET **Packet) {
  State *S = OwnerOf(This);
  if (Filename == nullptr || PacketLength == nullptr || Packet == nullptr) return EFI_INVALID_PARAMETER;
  S->InfoRequests.emplace_back(reinterpret_cast<const char *>(Filename));
  for (UINT8 I = 0; I < OptionCount; ++I)
    S->RequestedOptions.push_back(std::string(reinterpret_cast<const char *>(OptionList[I].OptionStr)) +
                                  "=" + reinterpret_cast<const char *>(OptionList[I].ValueStr));
  *Packet = nullptr;
  // Without an acknowledgement the caller gets the scripted status and a null packet; PacketLength
  // is written only together with a packet.
  if (!S->Script.Acknowledged) return S->Script.GetInfoStatus;
  const std::vector<uint8_t> Oack = OackPacket(*S->Script.Acknowledged);
  // The packet comes from pool because the caller of GetInfo owns it and frees it.
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Oack.size(), &Buffer))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Buffer, Oack.data(), Oack.size());
  *Packet = static_cast<EFI_MTFTP4_PACKET *>(Buffer);
  *PacketLength = UINT32(Oack.size());
  return EFI_SUCCESS;
}

// The returned option strings point into Packet itself, so the packet must outlive the list; only
// the array of pointers is a separate pool allocation for the caller to free.
EFI_STATUS EFIAPI ParseOptions(EFI_MTFTP4_PROTOCOL *, UINT32 PacketLen, EFI_MTFTP4_PACKET *Packet,
                               UINT32 *OptionCount, EFI_MTFTP4_OPTION **OptionList) {
  if (Packet == nullptr || OptionCount == nullptr || OptionList == nullptr || PacketLen < 2)
    return EFI_INVALID_PARAMETER;
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Packet);
  std::vector<UINT8 *> Strings;
  // Start marks the current string and each NUL closes it. For the 13-byte tsize=5000 packet the
  // NULs at 7 and 12 give strings at offsets 2 and 8. Bytes after the last NUL are dropped.
  for (UINT32 Start = 2, I = 2; I < PacketLen; ++I)
    if (Bytes[I] == 0) {
      Strings.push_back(Bytes + Start);
      Start = I + 1;
    }
  // An odd number of strings means a name without its value.
  if (Strings.size() % 2 != 0) return EFI_PROTOCOL_ERROR;
  *OptionCount = UINT32(Strings.size() / 2);
  *OptionList = nullptr;
  // No options is a success with a null list, so nothing is allocated.
  if (*OptionCount == 0) return EFI_SUCCESS;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, *OptionCount * sizeof(EFI_MTFTP4_OPTION), &Buffer)))
    return EFI_OUT_OF_RESOURCES;
  *OptionList = static_cast<EFI_MTFTP4_OPTION *>(Buffer);
  for (UINT32 I = 0; I < *OptionCount; ++I) (*OptionList)[I] = {Strings[2 * I], Strings[2 * I + 1]};
  return EFI_SUCCESS;
}

// Runs the whole transfer before it returns. Each block goes through the limit on blocks, then the
// packet check, then the size test, then the copy, so the packet check also sees the block that
// turns out not to fit.
EFI_STATUS EFIAPI ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  State *S = OwnerOf(This);
  if (Token == nullptr || Token->Filename == nullptr) return EFI_INVALID_PARAMETER;
  S->ReadBufferSizes.push_back(Token->BufferSize);
  S->ReadFiles.emplace_back(reinterpret_cast<const char *>(Token->Filename));
  const TftpScript &Script = S->Script;
  if (Script.OackBeforeData && Script.Acknowledged && Token->CheckPacket != nullptr) {
    std::vector<uint8_t> Oack = OackPacket(*Script.Acknowledged);
    // The result is ignored here, unlike that of the DATA packets below.
    Token->CheckPacket(This, Token, UINT16(Oack.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(Oack.data()));
  }
  uint64_t Offset = 0;
  for (size_t Block = 1;; ++Block) {
    // With FailAfterBlocks at 20, blocks 1 to 20 are delivered and the failure comes in place of
    // block 21.
    if (Block > Script.FailAfterBlocks) return Script.ReadFailure;
    // A block shorter than BlockSize ends the transfer, so a file that is an exact multiple ends
    // with an empty one: 2048 bytes at 512 make four full blocks and a fifth of length 0.
    const size_t Length = size_t(std::min<uint64_t>(Script.BlockSize, Script.File.size() - Offset));
    // The block number is big-endian and keeps only its low 16 bits, while Block itself counts on.
    std::vector<uint8_t> Packet = {0, EFI_MTFTP4_OPCODE_DATA, uint8_t(Block >> 8), uint8_t(Block)};
    Packet.insert(Packet.end(), Script.File.begin() + long(Offset), Script.File.begin() + long(Offset + Length));
    if (Token->CheckPacket != nullptr &&
        Token->CheckPacket(This, Token, UINT16(Packet.size()), reinterpret_cast<EFI_MTFTP4_PACKET *>(Packet.data())) !=
            EFI_SUCCESS)
      return EFI_ABORTED;
    // An empty last block still passes when the buffer is exactly full. On failure the token's
    // BufferSize stays unchanged.
    if (Offset + Length > Token->BufferSize) return EFI_BUFFER_TOO_SMALL;
    std::memcpy(static_cast<uint8_t *>(Token->Buffer) + Offset, Script.File.data() + Offset, Length);
    Offset += Length;
    if (Length < Script.BlockSize) break;
  }
  Token->BufferSize = Offset;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Unsupported(EFI_MTFTP4_PROTOCOL *, EFI_MTFTP4_TOKEN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Poll(EFI_MTFTP4_PROTOCOL *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI CreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *ChildHandle) {
  State *S = reinterpret_cast<BindingRecord *>(This)->Owner;
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  // Leaves before anything is made, so a scripted refusal does not count in Created.
  if (EFI_ERROR(S->Script.CreateChildStatus)) return S->Script.CreateChildStatus;
  auto C = std::make_unique<Child>();
  C->Protocol = {GetModeData, Configure, GetInfo, ParseOptions, ReadFile, Unsupported, Unsupported, Poll};
  C->Owner = S;
  // A null handle makes the install create a new one for this child.
  C->Handle = nullptr;
  EFI_STATUS Status = gBS->InstallProtocolInterface(&C->Handle, &gEfiMtftp4ProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, &C->Protocol);
  // If the install fails, C frees the record on return and neither the list nor the counter has
  // changed.
  if (EFI_ERROR(Status)) return Status;
  *ChildHandle = C->Handle;
  S->Children.push_back(std::move(C));
  ++S->Created;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DestroyChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE ChildHandle) {
  State *S = reinterpret_cast<BindingRecord *>(This)->Owner;
  for (auto It = S->Children.begin(); It != S->Children.end(); ++It) {
    if ((*It)->Handle != ChildHandle) continue;
    // Uninstalled before the erase below, which frees the memory the interface lies in. If it
    // fails, the child stays in the list and still counts as live.
    EFI_STATUS Status =
        gBS->UninstallProtocolInterface(ChildHandle, &gEfiMtftp4ProtocolGuid, &(*It)->Protocol);
    if (EFI_ERROR(Status)) return Status;  // still opened by someone
    S->Children.erase(It);
    return EFI_SUCCESS;
  }
  // Reached for a handle that was not made here or was already destroyed.
  return EFI_INVALID_PARAMETER;
}

// Counts the request and then refuses it, so an unexpected use of DHCP shows in the counter and
// gets no child.
EFI_STATUS EFIAPI DhcpCreateChild(EFI_SERVICE_BINDING_PROTOCOL *This, EFI_HANDLE *) {
  ++reinterpret_cast<BindingRecord *>(This)->Owner->DhcpRequests;
  return EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI DhcpDestroyChild(EFI_SERVICE_BINDING_PROTOCOL *, EFI_HANDLE) {
  return EFI_INVALID_PARAMETER;
}

}  // namespace

TestMtftp4::TestMtftp4(EFI_HANDLE Nic, TftpScript Script) : S(std::make_unique<State>()) {
  S->Nic = Nic;
  S->Script = std::move(Script);
  // The bindings carry the address of the heap-allocated State, which stays fixed for this
  // object's lifetime.
  S->Mtftp = {{CreateChild, DestroyChild}, S.get()};
  S->Dhcp = {{DhcpCreateChild, DhcpDestroyChild}, S.get()};
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&S->Nic, &gEfiMtftp4ServiceBindingProtocolGuid,
                                                   &S->Mtftp.Binding, &gEfiDhcp4ServiceBindingProtocolGuid,
                                                   &S->Dhcp.Binding, nullptr),
            EFI_SUCCESS);
}

TestMtftp4::~TestMtftp4() {
  // Children that the code under test left behind are uninstalled first, since their interfaces
  // lie in memory that goes with S.
  for (auto &C : S->Children)
    gBS->UninstallProtocolInterface(C->Handle, &gEfiMtftp4ProtocolGuid, &C->Protocol);
  gBS->UninstallMultipleProtocolInterfaces(S->Nic, &gEfiMtftp4ServiceBindingProtocolGuid,
                                           &S->Mtftp.Binding, &gEfiDhcp4ServiceBindingProtocolGuid,
                                           &S->Dhcp.Binding, nullptr);
}

TftpScript &TestMtftp4::Script() { return S->Script; }
const std::vector<EFI_MTFTP4_CONFIG_DATA> &TestMtftp4::Configurations() const { return S->Configurations; }
const std::vector<std::string> &TestMtftp4::InfoRequests() const { return S->InfoRequests; }
const std::vector<std::string> &TestMtftp4::RequestedOptions() const { return S->RequestedOptions; }
const std::vector<uint64_t> &TestMtftp4::ReadBufferSizes() const { return S->ReadBufferSizes; }
const std::vector<std::string> &TestMtftp4::ReadFiles() const { return S->ReadFiles; }
unsigned TestMtftp4::ChildrenCreated() const { return S->Created; }
unsigned TestMtftp4::LiveChildren() const { return unsigned(S->Children.size()); }
unsigned TestMtftp4::DhcpChildRequests() const { return S->DhcpRequests; }

}  // namespace BdsTest
