// The Secure Boot verifier of the host platform (see HostBootSupport.h) and the SecureBoot
// variable.
#include <algorithm>
#include <cstring>

#include "HostBootSupport.h"
#include "Platform/Host/Core/HostPlatform.h"
#include "Protocol/Security.h"

namespace Host {

// Answers a boot loader's image authentication calls and logs each one, so that a host program can
// see what was asked. Both protocols are installed on one handle and find the shared State through
// the Owner behind their protocol pointer, which is why Protocol comes first. A call with a buffer
// is hashed and looked up among the allowed digests; a call with only a path gets the preset
// verdict. Digests and verdict can be changed between calls, since they are read anew on each one.
struct Security2Interface {
  EFI_SECURITY2_ARCH_PROTOCOL Protocol;  // first: the protocol pointer is the record's
  SecurityStandIn::State *Owner;
};

// Protocol must be first here too, as FileAuthenticationState casts its This pointer back to this
// record.
struct SecurityInterface {
  EFI_SECURITY_ARCH_PROTOCOL Protocol;
  SecurityStandIn::State *Owner;
};

struct SecurityStandIn::State {
  Security2Interface Security2 = {};
  SecurityInterface Security = {};
  // Null until the first successful install creates the handle; a second install then adds its
  // protocol to the same one.
  EFI_HANDLE Handle = nullptr;
  // These flags record what was really installed, not what was asked for, so the destructor
  // removes only that.
  bool HasSecurity2 = false;
  bool HasSecurity = false;
  std::vector<Digest> Allowed;
  EFI_STATUS StateVerdict = EFI_SUCCESS;
  std::vector<Request> Requests;
};

namespace {

// A device path carries no total size, so its nodes are walked up to the end node, which is copied
// as well. A null path gives an empty vector.
std::vector<uint8_t> PathCopy(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<uint8_t> Out;
  if (Path == nullptr) return Out;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  for (size_t Offset = 0;;) {
    // The node length is little-endian in bytes 2 and 3 and includes the 4-byte node header: bytes
    // 0x0C, 0x00 mean 12.
    size_t Length = size_t(Bytes[Offset + 2]) | (size_t(Bytes[Offset + 3]) << 8);
    // A length below the header size would stall or derail the walk, so the whole copy is dropped
    // and the path is logged as empty.
    if (Length < 4) return {};
    Out.insert(Out.end(), Bytes + Offset, Bytes + Offset + Length);
    // Both type and subtype must match: a node that ends only one instance of a multi-instance
    // path does not stop the copy.
    if (Bytes[Offset] == END_DEVICE_PATH_TYPE &&
        Bytes[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Out;
    Offset += Length;
  }
}

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL *This,
                                     const EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *FileBuffer,
                                     UINTN FileSize, BOOLEAN BootPolicy) {
  SecurityStandIn::State *S = reinterpret_cast<const Security2Interface *>(This)->Owner;
  SecurityStandIn::Request R;
  R.WithBuffer = true;
  R.DevicePath = PathCopy(DevicePath);
  R.ImageSize = FileSize;
  R.BootPolicy = BootPolicy != FALSE;
  if (FileBuffer != nullptr) R.ImageDigest = SecurityStandIn::Sha256(FileBuffer, FileSize);
  // Logged before the verdict, so refused images and calls without a buffer show up in Requests
  // too.
  S->Requests.push_back(R);
  // Without a buffer there is nothing to hash, so the call is refused without consulting the list.
  if (FileBuffer == nullptr) return EFI_SECURITY_VIOLATION;
  bool Known = std::find(S->Allowed.begin(), S->Allowed.end(), R.ImageDigest) != S->Allowed.end();
  return Known ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// AuthenticationStatus has no influence on the answer and is not logged; ImageSize and BootPolicy
// keep their defaults in the request.
EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL *This,
                                          UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL *File) {
  SecurityStandIn::State *S = reinterpret_cast<const SecurityInterface *>(This)->Owner;
  SecurityStandIn::Request R;
  R.WithBuffer = false;
  R.DevicePath = PathCopy(File);
  S->Requests.push_back(R);
  return S->StateVerdict;
}

// ---- SHA-256 (FIPS 180-4) ----------------------------------------------------------------------
constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// N must be from 1 to 31, because a shift by 32 is undefined for a 32-bit value. The callers pass
// constants in that range.
uint32_t Rotr(uint32_t X, int N) { return (X >> N) | (X << (32 - N)); }

// Folds one 64-byte block into the running state H. P needs no alignment, as the big-endian words
// are put together byte by byte.
void Block(uint32_t H[8], const uint8_t *P) {
  uint32_t W[64];
  for (int I = 0; I < 16; ++I)
    W[I] = uint32_t(P[4 * I]) << 24 | uint32_t(P[4 * I + 1]) << 16 | uint32_t(P[4 * I + 2]) << 8 |
           uint32_t(P[4 * I + 3]);
  for (int I = 16; I < 64; ++I) {
    uint32_t S0 = Rotr(W[I - 15], 7) ^ Rotr(W[I - 15], 18) ^ (W[I - 15] >> 3);
    uint32_t S1 = Rotr(W[I - 2], 17) ^ Rotr(W[I - 2], 19) ^ (W[I - 2] >> 10);
    W[I] = W[I - 16] + S0 + W[I - 7] + S1;
  }
  uint32_t A = H[0], B = H[1], C = H[2], D = H[3], E = H[4], F = H[5], G = H[6], Hh = H[7];
  for (int I = 0; I < 64; ++I) {
    uint32_t T1 =
        Hh + (Rotr(E, 6) ^ Rotr(E, 11) ^ Rotr(E, 25)) + ((E & F) ^ (~E & G)) + K[I] + W[I];
    uint32_t T2 = (Rotr(A, 2) ^ Rotr(A, 13) ^ Rotr(A, 22)) + ((A & B) ^ (A & C) ^ (B & C));
    // The shift must run from Hh down to A, so that each variable is read before it is
    // overwritten.
    Hh = G;
    G = F;
    F = E;
    E = D + T1;
    D = C;
    C = B;
    B = A;
    A = T1 + T2;
  }
  // Adding to the old state instead of replacing it chains the blocks, so they must be processed
  // in order.
  H[0] += A;
  H[1] += B;
  H[2] += C;
  H[3] += D;
  H[4] += E;
  H[5] += F;
  H[6] += G;
  H[7] += Hh;
}

}  // namespace

SecurityStandIn::Digest SecurityStandIn::Sha256(const void *Data, size_t Size) {
  uint32_t H[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
  size_t Full = Size / 64 * 64;
  for (size_t Offset = 0; Offset < Full; Offset += 64) Block(H, Bytes + Offset);
  // Two blocks of zeros, enough for the remainder, the 0x80 marker and the length in the worst
  // case; the bytes left untouched serve as padding.
  uint8_t Tail[128] = {};
  size_t Rest = Size - Full;
  // The check keeps memcpy from being given a null Data when Size is 0.
  if (Rest != 0) std::memcpy(Tail, Bytes + Full, Rest);
  Tail[Rest] = 0x80;
  // The remainder, the marker and 8 length bytes must fit: a Rest of 55 needs exactly 64, while 56
  // needs 65 and so takes a second block.
  size_t TailSize = Rest + 1 + 8 <= 64 ? 64 : 128;
  uint64_t Bits = uint64_t(Size) * 8;
  // Writes the bit count big-endian, from the last byte backwards. For 3 input bytes it is 24, so
  // the last byte is 0x18 and the seven before it are 0.
  for (int I = 0; I < 8; ++I) Tail[TailSize - 1 - I] = uint8_t(Bits >> (8 * I));
  for (size_t Offset = 0; Offset < TailSize; Offset += 64) Block(H, Tail + Offset);
  Digest Out{};
  // Takes each state word from its high byte down: byte 5 of the digest is H[1] shifted right by
  // 16.
  for (int I = 0; I < 32; ++I) Out[I] = uint8_t(H[I / 4] >> (24 - 8 * (I % 4)));
  return Out;
}

SecurityStandIn::SecurityStandIn(bool InstallSecurity2, bool InstallSecurity)
    : S(std::make_unique<State>()) {
  // The Owner pointers must be in place before the installs below, after which the protocols can
  // be called.
  S->Security2 = {{FileAuthentication}, S.get()};
  S->Security = {{FileAuthenticationState}, S.get()};
  EFI_BOOT_SERVICES *Bs = Platform::Current()->BootServices();
  if (InstallSecurity2 &&
      !EFI_ERROR(Bs->InstallProtocolInterface(&S->Handle, &gEfiSecurity2ArchProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &S->Security2.Protocol)))
    S->HasSecurity2 = true;
  if (InstallSecurity &&
      !EFI_ERROR(Bs->InstallProtocolInterface(&S->Handle, &gEfiSecurityArchProtocolGuid,
                                              EFI_NATIVE_INTERFACE, &S->Security.Protocol)))
    S->HasSecurity = true;
}

SecurityStandIn::~SecurityStandIn() {
  Platform *P = Platform::Current();
  // Without a platform, or after its boot services have ended, nothing is uninstalled and only the
  // State is freed.
  if (P == nullptr || P->BootServicesExited()) return;
  if (S->HasSecurity2)
    P->BootServices()->UninstallProtocolInterface(S->Handle, &gEfiSecurity2ArchProtocolGuid,
                                                  &S->Security2.Protocol);
  if (S->HasSecurity)
    P->BootServices()->UninstallProtocolInterface(S->Handle, &gEfiSecurityArchProtocolGuid,
                                                  &S->Security.Protocol);
}

void SecurityStandIn::Allow(const Digest &ImageDigest) { S->Allowed.push_back(ImageDigest); }
void SecurityStandIn::SetStateVerdict(EFI_STATUS Status) { S->StateVerdict = Status; }
const std::vector<SecurityStandIn::Request> &SecurityStandIn::Requests() const {
  return S->Requests;
}

// The attributes leave out the non-volatile one, so the variable does not persist across a reset;
// it can be read both before and after boot services end.
EFI_STATUS SetSecureBootVariable(uint8_t Value) {
  return Platform::Current()->RuntimeServices()->SetVariable(
      u"SecureBoot", &gEfiGlobalVariableGuid,
      EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Value), &Value);
}

}  // namespace Host
