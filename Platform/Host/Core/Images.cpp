// Images linked into the binary: LoadImage, StartImage, Exit and UnloadImage.
//
// StartImage records a frame with a jmp_buf; Exit() longjmps back to it (and ResetSystem to
// the outermost one), so the image's own frames are abandoned as firmware abandons them.
// Frames of the platform between the two points hold no objects with destructors.
#include <algorithm>
#include <cstring>

#include "PlatformInternal.h"

namespace Host {
namespace Core {
namespace {

// The header BuiltinImageBuffer() writes and FromBuffer() checks. It is an array of 8 chars, not a
// string literal, so sizeof counts no terminator and the image name starts at byte 8.
constexpr char BufferMagic[8] = {'H', 'O', 'S', 'T', 'I', 'M', 'G', '1'};

// The default branch covers boot-service drivers and also any other code type.
EFI_MEMORY_TYPE DataTypeFor(EFI_MEMORY_TYPE CodeType) {
  switch (CodeType) {
    case EfiLoaderCode:
      return EfiLoaderData;
    case EfiRuntimeServicesCode:
      return EfiRuntimeServicesData;
    default:
      return EfiBootServicesData;
  }
}

// The node length counts the 4-byte header as well as the body and is stored low byte first. The
// name "A.efi" has a body of (5 + 1) * 2 = 12 bytes, so Length is 16 and the bytes are 0x10, 0x00.
// A null Body is fine with BodySize 0.
void AppendNode(std::vector<uint8_t> &Path, uint8_t Type, uint8_t SubType, const void *Body,
                size_t BodySize) {
  size_t Length = 4 + BodySize;
  Path.push_back(Type);
  Path.push_back(SubType);
  Path.push_back(uint8_t(Length & 0xFF));
  Path.push_back(uint8_t(Length >> 8));
  const uint8_t *Bytes = static_cast<const uint8_t *>(Body);
  Path.insert(Path.end(), Bytes, Bytes + BodySize);
}

std::vector<uint8_t> FilePathOf(std::u16string_view Name) {
  std::vector<uint8_t> Path;
  // A string_view need not be terminated; the copy supplies the zero that the + 1 below includes
  // in the node.
  std::u16string Text(Name);
  AppendNode(Path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Text.c_str(), (Text.size() + 1) * 2);
  AppendNode(Path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
  return Path;
}

std::vector<uint8_t> CopyPath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // The size includes the end node. A malformed path measures 0 and gives an empty vector.
  size_t Size = DevicePathBytes(Path);
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  return std::vector<uint8_t>(Bytes, Bytes + Size);
}

// Folds ASCII letters only (u'a' 97 becomes 65); other characters must match exactly.
char16_t Fold(char16_t C) { return C >= u'a' && C <= u'z' ? char16_t(C - 32) : C; }

bool SameName(std::u16string_view A, std::u16string_view B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char16_t X, char16_t Y) {
           return Fold(X) == Fold(Y);
         });
}

// Each entry is tried against the whole text and against its last component, so "\EFI\BOOT\X.efi"
// finds an image registered as "X.efi". The first match in registration order wins when names
// repeat.
const BuiltinImage *ByName(std::u16string_view Text) {
  size_t Cut = Text.find_last_of(u"\\/");
  std::u16string_view Base = Cut == std::u16string_view::npos ? Text : Text.substr(Cut + 1);
  for (const BuiltinImage &B : BuiltinImages())
    if (SameName(B.Name, Text) || SameName(B.Name, Base)) return &B;
  return nullptr;
}

// The builtin image named by a device path's file-path nodes (joined) or firmware-file node.
const BuiltinImage *FromDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  // A nonzero size also proves that each node up to the end node is at least 4 bytes long, so the
  // loop below advances on every pass.
  size_t Size = DevicePathBytes(Path);
  if (!Size) return nullptr;
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(Path);
  std::u16string Text;
  for (size_t Offset = 0; Offset + 4 <= Size;) {
    auto *Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes + Offset);
    size_t Length = NodeLength(Node);
    if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      // The characters start after the 4-byte header. They are put together from single bytes
      // because a node may sit at an odd address, and a leftover odd byte is ignored.
      for (size_t I = 4; I + 1 < Length; I += 2) {
        char16_t C = char16_t(Bytes[Offset + I] | (Bytes[Offset + I + 1] << 8));
        if (!C) break;
        Text += C;
      }
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_FILE_DP &&
               Length >= 20) {
      // The length test above guarantees 4 header bytes plus the 16 of the GUID; memcpy avoids an
      // unaligned read. A match here returns at once, ahead of any file-path text gathered so far.
      EFI_GUID Guid;
      std::memcpy(&Guid, Bytes + Offset + 4, sizeof Guid);
      for (const BuiltinImage &B : BuiltinImages())
        if (B.HasGuid && B.Guid == Guid) return &B;
    }
    Offset += Length;
  }
  // The name is looked up only after the whole walk, since it may be spread over several file-path
  // nodes.
  return Text.empty() ? nullptr : ByName(Text);
}

const BuiltinImage *FromBuffer(const void *Buffer, size_t Size) {
  // The smallest buffer accepted is 10 bytes: the magic and one UTF-16 unit. The size is tested
  // first so that memcmp stays inside the buffer.
  if (Size < sizeof BufferMagic + 2 || std::memcmp(Buffer, BufferMagic, sizeof BufferMagic) != 0)
    return nullptr;
  const uint8_t *Bytes = static_cast<const uint8_t *>(Buffer);
  std::u16string Name;
  for (size_t I = sizeof BufferMagic; I + 1 < Size; I += 2) {
    char16_t C = char16_t(Bytes[I] | (Bytes[I + 1] << 8));
    if (!C) break;
    Name += C;
  }
  return ByName(Name);
}

// The record is erased last because both protocol interfaces point into it. The entry in
// ImageNames stays, so the name can still be reported for a handle that is gone.
void UnloadAndClose(EFI_HANDLE Image) {
  CloseOpensByAgent(Image);
  RemoveProtocolRaw(Image, gEfiLoadedImageDevicePathProtocolGuid);
  RemoveProtocolRaw(Image, gEfiLoadedImageProtocolGuid);
  Ctx().Images.erase(Image);
}

// Looks at the whole frame stack, not just its top: an image that started another one is still
// running while the inner one executes.
bool IsRunning(EFI_HANDLE Image) {
  for (ImageFrame *F : Ctx().Frames)
    if (F->Image == Image) return true;
  return false;
}

// setjmp returns 0 on the direct call and nonzero when Exit() or UnwindForReset() jumps back.
// Staying out of line keeps the setjmp in a function of its own, so the locals of StartImage do
// not fall under the rule that makes changed locals indeterminate after a longjmp.
__attribute__((noinline)) EFI_STATUS RunEntry(ImageFrame &Frame, EFI_IMAGE_ENTRY_POINT Entry) {
  if (setjmp(Frame.Jump) != 0) return Frame.Reset ? EFI_ABORTED : Frame.ExitStatus;
  return Entry(Frame.Image, &Ctx().SystemTable);
}

// The caller gets the exit data only when it passed both pointers and then owns the buffer;
// otherwise it is freed here. After a normal return the frame holds no data, so the caller sees
// size 0 and null.
void HandOverExitData(ImageFrame &Frame, UINTN *ExitDataSize, CHAR16 **ExitData) {
  if (ExitDataSize && ExitData) {
    *ExitDataSize = Frame.ExitData ? Frame.ExitDataSize : 0;
    *ExitData = Frame.ExitData;
  } else if (Frame.ExitData) {
    FreePool(Frame.ExitData);
  }
}

}  // namespace

std::vector<BuiltinImage> &BuiltinImages() {
  // A local static is built on first use, so static initialisers in other source files can
  // register images whatever order they run in.
  static std::vector<BuiltinImage> Registry;
  return Registry;
}

ImageRecord *FindImage(EFI_HANDLE Handle) {
  auto It = Ctx().Images.find(Handle);
  return It == Ctx().Images.end() ? nullptr : It->second.get();
}

EFI_STATUS LoadBuiltinImage(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name,
                            EFI_HANDLE Parent, const EFI_DEVICE_PATH_PROTOCOL *FullPath,
                            const EFI_DEVICE_PATH_PROTOCOL *FilePath, EFI_HANDLE DeviceHandle,
                            EFI_MEMORY_TYPE CodeType, EFI_HANDLE *Image) {
  Platform::State &S = Ctx();
  auto Record = std::make_unique<ImageRecord>();
  Record->Entry = Entry;
  Record->Name = Name;
  // Paths given by the caller are copied into the record, so the caller's memory may go away
  // afterwards. Without them a single file-path node is made from Name.
  Record->DevicePath = FullPath ? CopyPath(FullPath) : FilePathOf(Name);
  Record->FilePath = FilePath ? CopyPath(FilePath) : FilePathOf(Name);
  EFI_LOADED_IMAGE_PROTOCOL &L = Record->Loaded;
  L = {};
  L.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  L.ParentHandle = Parent;
  L.SystemTable = &S.SystemTable;
  L.DeviceHandle = DeviceHandle;
  L.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Record->FilePath.data());
  L.ImageBase = reinterpret_cast<void *>(Entry);
  L.ImageCodeType = CodeType;
  L.ImageDataType = DataTypeFor(CodeType);
  EFI_HANDLE Handle = NewHandle();
  // Taken before the move empties Record. The ImageRecord itself stays at the same heap address,
  // which keeps the interface pointers below and L.FilePath valid.
  ImageRecord *Raw = Record.get();
  // Entered before the protocols are installed, so FindImage() already knows the handle by the
  // time they can be located on it.
  S.Images.emplace(Handle, std::move(Record));
  S.ImageNames[Handle] = Name;
  ProtocolPairs Pairs = {{&gEfiLoadedImageProtocolGuid, &Raw->Loaded},
                         {&gEfiLoadedImageDevicePathProtocolGuid, Raw->DevicePath.data()}};
  InstallMultipleProtocolInterfaces(&Handle, Pairs);  // a fresh handle: cannot fail
  *Image = Handle;
  return EFI_SUCCESS;
}

EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                     EFI_DEVICE_PATH_PROTOCOL *DevicePath, void *SourceBuffer,
                     UINTN SourceSize, EFI_HANDLE *ImageHandle) {
  if (!ImageHandle || !FindImage(ParentImageHandle)) return EFI_INVALID_PARAMETER;
  const BuiltinImage *Builtin = nullptr;
  // A SourceBuffer decides which image is loaded even when a DevicePath is given too; the path
  // then only describes where the image came from.
  if (SourceBuffer) {
    Builtin = FromBuffer(SourceBuffer, SourceSize);
    // "MZ" opens a real PE executable, a known format that cannot be run here, hence
    // EFI_UNSUPPORTED. Other unknown contents are EFI_LOAD_ERROR.
    if (!Builtin)
      return SourceSize >= 2 && std::memcmp(SourceBuffer, "MZ", 2) == 0 ? EFI_UNSUPPORTED
                                                                         : EFI_LOAD_ERROR;
  } else if (DevicePath) {
    Builtin = FromDevicePath(DevicePath);
    if (!Builtin) return EFI_NOT_FOUND;
  } else {
    return EFI_NOT_FOUND;
  }
  EFI_HANDLE Device = nullptr;
  // LocateDevicePath() moves FilePath past the nodes that belong to the device it finds, leaving
  // the part relative to that device. When no device matches, the full path is used with a null
  // device handle.
  EFI_DEVICE_PATH_PROTOCOL *FilePath = DevicePath;
  if (DevicePath &&
      EFI_ERROR(LocateDevicePath(&gEfiDevicePathProtocolGuid, &FilePath, &Device))) {
    FilePath = DevicePath;
    Device = nullptr;
  }
  return LoadBuiltinImage(Builtin->Entry, Builtin->Name.c_str(), ParentImageHandle, DevicePath,
                          FilePath, Device, Builtin->CodeType, ImageHandle);
}

EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData) {
  ImageRecord *Record = FindImage(ImageHandle);
  if (!Record || Record->Started) return EFI_INVALID_PARAMETER;
  if (!Record->Entry) return EFI_UNSUPPORTED;
  // Set before the entry runs and never cleared: an image cannot be started twice, and Exit() and
  // UnloadImage() use it to tell a started image from one merely loaded.
  Record->Started = true;
  // Read before the entry runs, because the image can reach and change this structure through its
  // protocol.
  bool Application = Record->Loaded.ImageCodeType == EfiLoaderCode;
  Platform::State &S = Ctx();
  // The frame lives on this stack and Frames keeps a bare pointer to it, so it has to be taken off
  // the list before this function returns.
  ImageFrame Frame{};
  Frame.Image = ImageHandle;
  // Depth and TPL are saved before the push, so they describe the caller's state to go back to.
  Frame.OwnerDepth = S.Owners.size();
  Frame.Tpl = S.Tpl;
  S.Frames.push_back(&Frame);
  S.Owners.push_back(ImageHandle);
  EFI_STATUS Status = RunEntry(Frame, Record->Entry);
  // Erases from this frame to the end, not just the last entry. If A started B and B started C, a
  // reset in C jumps straight to A's frame; the cleanup of B and C never runs and their pointers
  // would dangle.
  S.Frames.erase(std::find(S.Frames.begin(), S.Frames.end(), &Frame), S.Frames.end());
  // Drops owners pushed inside the image and skipped by a longjmp; min keeps resize from ever
  // growing the list.
  S.Owners.resize(std::min(S.Owners.size(), Frame.OwnerDepth));
  if (S.Tpl != Frame.Tpl) {
    Diagnose(HandleText(ImageHandle) + " returned at a raised TPL");
    if (S.Tpl > Frame.Tpl) RestoreTpl(Frame.Tpl);
  }
  HandOverExitData(Frame, ExitDataSize, ExitData);
  // After a reset the image stays loaded, whatever its type.
  if (Frame.Reset) return Status;
  // A driver that succeeded stays loaded. The lookup is repeated because the entry may have
  // changed the image table, so Record is not used again.
  if ((Application || EFI_ERROR(Status)) && FindImage(ImageHandle)) UnloadAndClose(ImageHandle);
  return Status;
}

EFI_STATUS Exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                CHAR16 *ExitData) {
  ImageRecord *Record = FindImage(ImageHandle);
  if (!Record) return EFI_INVALID_PARAMETER;
  if (!Record->Started) {
    UnloadAndClose(ImageHandle);
    return EFI_SUCCESS;
  }
  Platform::State &S = Ctx();
  // Only the innermost running image may exit. If A started B, Exit(A) called from B is refused,
  // as is Exit() for a driver whose entry has already returned.
  if (S.Frames.empty() || S.Frames.back()->Image != ImageHandle) return EFI_INVALID_PARAMETER;
  ImageFrame *Frame = S.Frames.back();
  // longjmp carries only an int, so the results travel in the frame. Control resumes in RunEntry()
  // and does not come back to the caller of Exit().
  Frame->ExitStatus = ExitStatus;
  Frame->ExitData = ExitData;
  Frame->ExitDataSize = ExitData ? ExitDataSize : 0;
  longjmp(Frame->Jump, 1);
}

EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle) {
  ImageRecord *Record = FindImage(ImageHandle);
  if (!Record || IsRunning(ImageHandle) || ImageHandle == Ctx().FirmwareImage)
    return EFI_INVALID_PARAMETER;
  if (!Record->Started) {
    UnloadAndClose(ImageHandle);
    return EFI_SUCCESS;
  }
  EFI_IMAGE_UNLOAD Unload = Record->Loaded.Unload;
  if (!Unload) return EFI_UNSUPPORTED;
  EFI_STATUS Status = EFI_SUCCESS;
  // Runs with the image as the current owner, as its entry did. On an error the image stays loaded
  // and UnloadImage() can be tried again.
  RunAs(ImageHandle, [&] { Status = Unload(ImageHandle); });
  if (EFI_ERROR(Status)) return Status;
  // The callback may already have removed the image, so it is looked up again.
  if (FindImage(ImageHandle)) UnloadAndClose(ImageHandle);
  return EFI_SUCCESS;
}

void UnwindForReset() {
  Platform::State &S = Ctx();
  // With no image running there is nowhere to jump, and the function returns normally to its
  // caller.
  if (S.Frames.empty()) return;
  ImageFrame *Outer = S.Frames.front();
  Outer->Reset = true;
  longjmp(Outer->Jump, 1);
}

}  // namespace Core

std::vector<uint8_t> Platform::BuiltinImageBuffer(std::u16string_view Name) {
  // The name is not checked against the registry here; an unknown one fails later in LoadImage()
  // with EFI_LOAD_ERROR. The name "A" gives 8 + 2 + 2 = 12 bytes, the last two being the
  // terminator.
  std::vector<uint8_t> Out(Core::BufferMagic, Core::BufferMagic + sizeof Core::BufferMagic);
  for (char16_t C : Name) {
    Out.push_back(uint8_t(C & 0xFF));
    Out.push_back(uint8_t(C >> 8));
  }
  Out.push_back(0);
  Out.push_back(0);
  return Out;
}

}  // namespace Host
