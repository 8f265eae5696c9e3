// The UEFI Shell stand-in of the host platform (see HostShell.h).
#include "HostShell.h"

#include <cstring>
#include <map>

#include "Platform/Host/Core/HostPlatform.h"
#include "Protocol/Shell.h"
#include "Protocol/ShellParameters.h"

namespace Host {

// Holds everything the installed protocols point to. The firmware keeps the addresses of Protocol
// and Parameters, so this object must not move or go away while they are installed.
struct ShellStandIn::State {
  EFI_SHELL_PROTOCOL Protocol = {};
  EFI_HANDLE ShellHandle = nullptr;
  std::map<std::u16string, std::vector<uint8_t>> Mappings;  // upper-case name -> volume path
  bool PageBreak = false;
  std::vector<std::u16string> Requests;
  // Parameters installed on an application image.
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters = {};
  EFI_HANDLE ParametersImage = nullptr;
  // Owns the argument characters; Argv holds pointers into these strings, and Parameters.Argv
  // points to Argv. Changing either vector while the parameters are installed would leave the
  // application with dangling pointers.
  std::vector<std::u16string> ArgvText;
  std::vector<CHAR16 *> Argv;
};

namespace {

ShellStandIn::State *gShell;

EFI_BOOT_SERVICES *Bs() { return Platform::Current()->BootServices(); }

// Folds ASCII letters only; other characters are compared as they are.
std::u16string Upper(std::u16string_view Text) {
  std::u16string Out(Text);
  for (char16_t &C : Out)
    if (C >= u'a' && C <= u'z') C = char16_t(C - 32);
  return Out;
}

// Size in bytes of a device path including its end node. Each node starts with type, subtype and a
// little-endian 16-bit length, so a 12-byte node followed by the 4-byte end node gives 16. A
// length below 4 cannot cover its own header, and a zero length would loop forever, so both return
// 0.
size_t PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  size_t Offset = 0;
  for (;;) {
    size_t Length = size_t(Bytes[Offset + 2]) | (size_t(Bytes[Offset + 3]) << 8);
    if (Length < 4) return 0;
    if (Bytes[Offset] == END_DEVICE_PATH_TYPE &&
        Bytes[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return Offset + 4;
    Offset += Length;
  }
}

// "fs0:Image" -> volume path of "fs0", then a file-path node "\Image", in pool.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetDevicePathFromFilePath(const CHAR16 *Path) {
  if (gShell == nullptr || Path == nullptr) return nullptr;
  std::u16string Text(Path);
  // Recorded before any check, so FilePathRequests also shows requests that failed.
  gShell->Requests.push_back(Text);
  size_t Colon = Text.find(u':');
  if (Colon == std::u16string::npos || Colon == 0) return nullptr;
  auto It = gShell->Mappings.find(Upper(Text.substr(0, Colon)));
  if (It == gShell->Mappings.end()) return nullptr;
  std::u16string File = Text.substr(Colon + 1);
  // A path that already starts with a backslash is kept, so "fs0:Image" and "fs0:\Image" give the
  // same node.
  if (File.empty() || File[0] != u'\\') File.insert(File.begin(), u'\\');
  const std::vector<uint8_t> &Volume = It->second;
  const size_t VolumeNodes = Volume.size() - 4;  // without its end node
  // Header plus the UTF-16 name with its terminator: "\Image" has 6 characters, so 4 + 7 * 2 = 18,
  // stored as 0x12, 0x00.
  const size_t FileNode = 4 + (File.size() + 1) * 2;
  std::vector<uint8_t> Out(Volume.begin(), Volume.begin() + long(VolumeNodes));
  Out.push_back(MEDIA_DEVICE_PATH);
  Out.push_back(MEDIA_FILEPATH_DP);
  Out.push_back(uint8_t(FileNode & 0xFF));
  Out.push_back(uint8_t(FileNode >> 8));
  for (char16_t C : File) {
    Out.push_back(uint8_t(C & 0xFF));
    Out.push_back(uint8_t(C >> 8));
  }
  // The first two zeros terminate the file name and are already counted in FileNode; the other
  // four bytes are the end node of the whole path.
  Out.insert(Out.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  void *Buffer = nullptr;
  // The result is a pool copy that this code does not keep, so releasing it falls to the caller.
  if (EFI_ERROR(Bs()->AllocatePool(EfiBootServicesData, Out.size(), &Buffer))) return nullptr;
  std::memcpy(Buffer, Out.data(), Out.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Buffer);
}

VOID EFIAPI EnablePageBreak() {
  if (gShell != nullptr) gShell->PageBreak = true;
}
VOID EFIAPI DisablePageBreak() {
  if (gShell != nullptr) gShell->PageBreak = false;
}
BOOLEAN EFIAPI GetPageBreak() { return gShell != nullptr && gShell->PageBreak; }
BOOLEAN EFIAPI BatchIsActive() { return FALSE; }
BOOLEAN EFIAPI IsRootShell() { return TRUE; }
const CHAR16 *EFIAPI GetEnv(const CHAR16 *) { return nullptr; }

}  // namespace

ShellStandIn::ShellStandIn() : S(std::make_unique<State>()) {
  S->Protocol.GetDevicePathFromFilePath = GetDevicePathFromFilePath;
  S->Protocol.EnablePageBreak = EnablePageBreak;
  S->Protocol.DisablePageBreak = DisablePageBreak;
  S->Protocol.GetPageBreak = GetPageBreak;
  S->Protocol.BatchIsActive = BatchIsActive;
  S->Protocol.IsRootShell = IsRootShell;
  S->Protocol.GetEnv = GetEnv;
  S->Protocol.MajorVersion = EFI_SHELL_MAJOR_VERSION;
  S->Protocol.MinorVersion = EFI_SHELL_MINOR_VERSION;
  Bs()->InstallProtocolInterface(&S->ShellHandle, &gEfiShellProtocolGuid, EFI_NATIVE_INTERFACE,
                                 &S->Protocol);
  gShell = S.get();
}

ShellStandIn::~ShellStandIn() {
  RemoveParameters();
  // Boot services may no longer be called once they have been exited, so uninstalling is skipped
  // then.
  if (Platform::Current() != nullptr && !Platform::Current()->BootServicesExited() &&
      S->ShellHandle != nullptr)
    Bs()->UninstallProtocolInterface(S->ShellHandle, &gEfiShellProtocolGuid, &S->Protocol);
  // From here on the protocol functions answer null or false instead of touching the state that is
  // about to be destroyed.
  gShell = nullptr;
}

// Name is given without its colon, since lookups use the text before it. The path is copied, so
// the caller's may go away, and adding "FS0" after "fs0" replaces the earlier mapping.
void ShellStandIn::AddMapping(std::u16string_view Name,
                              const EFI_DEVICE_PATH_PROTOCOL *VolumePath) {
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(VolumePath);
  S->Mappings[Upper(Name)] = std::vector<uint8_t>(Bytes, Bytes + PathBytes(VolumePath));
}

EFI_STATUS ShellStandIn::InstallParameters(EFI_HANDLE Image,
                                           const std::vector<std::u16string> &Argv) {
  // One Parameters block serves all images, so it is taken off the previous image before its
  // contents change.
  RemoveParameters();
  S->ArgvText = Argv;
  S->Argv.clear();
  for (std::u16string &A : S->ArgvText) S->Argv.push_back(A.data());
  // The closing null is not counted: two arguments give Argc 2 and three entries in Argv.
  S->Argv.push_back(nullptr);
  S->Parameters = {};
  S->Parameters.Argv = S->Argv.data();
  S->Parameters.Argc = S->ArgvText.size();
  EFI_STATUS Status = Bs()->InstallProtocolInterface(&Image, &gEfiShellParametersProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, &S->Parameters);
  // Remembered only on success, so RemoveParameters never uninstalls something that was not
  // installed.
  if (!EFI_ERROR(Status)) S->ParametersImage = Image;
  return Status;
}

// Can be called repeatedly; without an installed block it does nothing. After boot services have
// exited it only forgets the image.
void ShellStandIn::RemoveParameters() {
  if (S->ParametersImage == nullptr) return;
  Platform *P = Platform::Current();
  if (P != nullptr && !P->BootServicesExited())
    Bs()->UninstallProtocolInterface(S->ParametersImage, &gEfiShellParametersProtocolGuid,
                                     &S->Parameters);
  S->ParametersImage = nullptr;
}

// Loads the image, gives it its arguments both as a command line and as shell parameters, and runs
// it. Arguments {"app", "-v"} become "app -v", passed as (6 + 1) * 2 = 14 bytes including the
// terminator.
EFI_STATUS ShellStandIn::Run(EFI_IMAGE_ENTRY_POINT Entry, std::u16string_view Name,
                             const std::vector<std::u16string> &Argv, EFI_HANDLE *Image) {
  std::u16string CommandLine;
  for (const std::u16string &A : Argv) CommandLine += (CommandLine.empty() ? u"" : u" ") + A;
  EFI_HANDLE Handle = nullptr;
  std::u16string ImageName(Name);
  EFI_STATUS Status = Platform::Current()->LoadImage(
      Entry, ImageName.c_str(), &Handle, CommandLine.c_str(),
      uint32_t((CommandLine.size() + 1) * sizeof(char16_t)), EfiLoaderCode);
  if (EFI_ERROR(Status)) return Status;
  // Handed out before the start, so the caller has the handle even when a later step fails.
  if (Image != nullptr) *Image = Handle;
  Status = InstallParameters(Handle, Argv);
  if (EFI_ERROR(Status)) return Status;
  Status = Platform::Current()->StartImage(Handle);
  // Status keeps the result of StartImage; the parameters are removed whether or not the
  // application succeeded.
  RemoveParameters();
  return Status;
}

bool ShellStandIn::PageBreakEnabled() const { return S->PageBreak; }
// Refers to the live list, which grows with later requests and ends with this object.
const std::vector<std::u16string> &ShellStandIn::FilePathRequests() const { return S->Requests; }

}  // namespace Host
