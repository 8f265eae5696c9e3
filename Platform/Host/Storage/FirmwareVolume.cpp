// The firmware volume of GUID-named files (see FirmwareVolume.h).
#include "FirmwareVolume.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>

#include "Platform/Host/Core/HostPlatform.h"
#include "StorageInternal.h"

namespace Host {

namespace {

// PI EFI_FV_ATTRIBUTES bits.
constexpr EFI_FV_ATTRIBUTES FvReadEnabledCap = 0x00000002;
constexpr EFI_FV_ATTRIBUTES FvReadStatus = 0x00000004;
// A section this size or larger needs the extended header (the 24-bit size reads 0xFFFFFF).
constexpr size_t LargeSection = 0xFFFFFF;

// The protocol functions receive only a pointer to Protocol. As the first member it shares its
// address with the record, which lets StateOf cast back and reach Owner; moving it would break
// every call.
struct FvRecord {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first
  FirmwareVolume::State *Owner;
};

// Writes the low 24 bits, least significant byte first: 0x012345 becomes 45 23 01.
void PutSize24(std::vector<uint8_t> &Out, size_t Size) {
  Out.push_back(uint8_t(Size));
  Out.push_back(uint8_t(Size >> 8));
  Out.push_back(uint8_t(Size >> 16));
}

// Builds the bytes ReadFile returns for a sectioned file. The result is made anew on each call, so
// a file replaced through AddFile needs no cache to be refreshed.
std::vector<uint8_t> SectionStream(const FirmwareFile &File) {
  std::vector<uint8_t> Out;
  for (const FirmwareSection &Section : File.Sections) {
    // Pads the previous section with zeros up to the next 4-byte boundary. With 5 data bytes the
    // first section ends at 9, so the second starts at 12. The padding is in no section's size,
    // and none follows the last section.
    Out.resize((Out.size() + 3) & ~size_t(3), 0);
    // The size counts the 4-byte common header. The extended form adds 4 more bytes for its 32-bit
    // size: data of 0xFFFFFB bytes gives 0xFFFFFF here, which selects that form, and the size
    // stored is 0x1000003.
    size_t Size = 4 + Section.Data.size();
    if (Size >= LargeSection) {
      PutSize24(Out, LargeSection);
      Out.push_back(Section.Type);
      uint32_t Extended = uint32_t(Size + 4);
      for (int I = 0; I < 4; ++I) Out.push_back(uint8_t(Extended >> (8 * I)));
    } else {
      PutSize24(Out, Size);
      Out.push_back(Section.Type);
    }
    Out.insert(Out.end(), Section.Data.begin(), Section.Data.end());
  }
  return Out;
}

std::vector<uint8_t> FileContents(const FirmwareFile &File) {
  return File.Type == EFI_FV_FILETYPE_RAW ? File.Raw : SectionStream(File);
}

// Returns -1 for anything that is not a hex digit, which ParseGuid tests before it combines two
// digits.
int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// Registry format 8-4-4-4-12 at the start of Text.
bool ParseGuid(const std::string &Text, EFI_GUID &Guid) {
  static const int Groups[] = {8, 4, 4, 4, 12};
  // 32 digits and 4 dashes make 36 characters, so this one check covers every index read below.
  // Characters after them are ignored here; the caller judges them.
  if (Text.size() < 36) return false;
  uint8_t Bytes[16];
  size_t Pos = 0, Out = 0;
  for (int G = 0; G < 5; ++G) {
    if (G != 0 && Text[Pos++] != '-') return false;
    for (int I = 0; I < Groups[G]; I += 2) {
      int High = HexDigit(Text[Pos]), Low = HexDigit(Text[Pos + 1]);
      if (High < 0 || Low < 0) return false;
      Bytes[Out++] = uint8_t(High << 4 | Low);
      Pos += 2;
    }
  }
  // The text gives the first three fields most significant digit first, so they are assembled as
  // numbers: "8be4df61" becomes 0x8BE4DF61. The last 8 bytes are a plain byte array and keep their
  // text order.
  Guid.Data1 =
      uint32_t(Bytes[0]) << 24 | uint32_t(Bytes[1]) << 16 | uint32_t(Bytes[2]) << 8 | Bytes[3];
  Guid.Data2 = uint16_t(Bytes[4] << 8 | Bytes[5]);
  Guid.Data3 = uint16_t(Bytes[6] << 8 | Bytes[7]);
  std::memcpy(Guid.Data4, Bytes + 8, 8);
  return true;
}

}  // namespace

// Record.Owner and the attachment's hooks hold raw pointers to this object, so it must not move
// while the volume exists. Link is declared last and so is destroyed before the files and the
// record.
struct FirmwareVolume::State {
  EFI_STATUS Status = EFI_SUCCESS;
  FirmwareVolumeOptions Options;
  std::vector<FirmwareFile> Files;
  FvRecord Record{};
  std::unique_ptr<Attachment> Link;
};

namespace {

using FvState = FirmwareVolume::State;

FvState *StateOf(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return reinterpret_cast<const FvRecord *>(This)->Owner;
}

// The pointer refers into Files and lasts only until AddFile changes the vector. Names are unique
// there because AddFile replaces duplicates.
const FirmwareFile *FindFile(const FvState &S, const EFI_GUID &Name) {
  for (const FirmwareFile &F : S.Files)
    if (F.Name == Name) return &F;
  return nullptr;
}

// Hands Data to the caller as the PI read calls do: *Buffer null gets a pool copy, a caller
// buffer gets as much as fits (EFI_WARN_BUFFER_TOO_SMALL when that is not all).
EFI_STATUS CopyOut(const std::vector<uint8_t> &Data, VOID **Buffer, UINTN *BufferSize) {
  if (*Buffer == nullptr) {
    // At least one byte is requested, so empty data still asks for a real allocation while the
    // reported size stays 0. On failure *BufferSize is left as it was.
    if (EFI_ERROR(Storage::Bs()->AllocatePool(EfiBootServicesData, std::max<size_t>(Data.size(), 1),
                                              Buffer)))
      return EFI_OUT_OF_RESOURCES;
    if (!Data.empty()) std::memcpy(*Buffer, Data.data(), Data.size());
    *BufferSize = Data.size();
    return EFI_SUCCESS;
  }
  // The capacity must be read before *BufferSize is overwritten with the full size. For 100 bytes
  // of data and a 40-byte buffer, 40 are copied, 100 is reported and the warning is returned.
  size_t Count = std::min<size_t>(*BufferSize, Data.size());
  if (Count != 0) std::memcpy(*Buffer, Data.data(), Count);
  bool Truncated = Count < Data.size();
  *BufferSize = Data.size();
  return Truncated ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                      EFI_FV_ATTRIBUTES *FvAttributes) {
  if (FvAttributes == nullptr) return EFI_INVALID_PARAMETER;
  *FvAttributes = FvReadEnabledCap | FvReadStatus;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                           VOID **Buffer, UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                           EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FirmwareFile *File = FindFile(*StateOf(This), *NameGuid);
  if (File == nullptr) return EFI_NOT_FOUND;
  std::vector<uint8_t> Contents = FileContents(*File);
  *FoundType = File->Type;
  *FileAttributes = File->Attributes;
  *AuthenticationStatus = 0;
  // A null Buffer asks for type, attributes and size only. It differs from a null *Buffer, which
  // makes CopyOut allocate.
  if (Buffer == nullptr) {
    *BufferSize = Contents.size();
    return EFI_SUCCESS;
  }
  return CopyOut(Contents, Buffer, BufferSize);
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid,
                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID **Buffer,
                              UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  if (This == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr)
    return EFI_INVALID_PARAMETER;
  const FirmwareFile *File = FindFile(*StateOf(This), *NameGuid);
  // A RAW file has no sections to search, so it is answered like a missing file.
  if (File == nullptr || File->Type == EFI_FV_FILETYPE_RAW) return EFI_NOT_FOUND;
  UINTN Seen = 0;
  for (const FirmwareSection &Section : File->Sections) {
    // Seen advances only on sections of the wanted type, because the left test short-circuits. For
    // instance 1 the first match compares 0 and is skipped, and the second compares 1 and is
    // returned.
    if (Section.Type != SectionType || Seen++ != SectionInstance) continue;
    *AuthenticationStatus = 0;
    return CopyOut(Section.Data, Buffer, BufferSize);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY,
                            EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

// Walks Files with a cursor kept in the caller's Key, so the volume holds no state per search and
// several searches can run side by side. Key must start as 8 zero bytes. FileType is both filter
// and result: a caller listing all types has to set it back to EFI_FV_FILETYPE_ALL before each
// call.
EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                              EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                              EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  if (This == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr ||
      Attributes == nullptr || Size == nullptr)
    return EFI_INVALID_PARAMETER;
  const FvState &S = *StateOf(This);
  uint64_t Index;
  // Key is an untyped caller buffer that may not be aligned for a 64-bit access, hence the byte
  // copies in and out.
  std::memcpy(&Index, Key, sizeof Index);
  for (; Index < S.Files.size(); ++Index) {
    const FirmwareFile &F = S.Files[Index];
    if (*FileType != EFI_FV_FILETYPE_ALL && F.Type != *FileType) continue;
    *FileType = F.Type;
    *NameGuid = F.Name;
    *Attributes = F.Attributes;
    *Size = FileContents(F).size();
    // The key stores the index after the returned file, where the next call resumes.
    ++Index;
    std::memcpy(Key, &Index, sizeof Index);
    return EFI_SUCCESS;
  }
  // Saves the end position too, so repeated calls keep returning EFI_NOT_FOUND instead of scanning
  // the skipped files again.
  std::memcpy(Key, &Index, sizeof Index);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *,
                          VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN,
                          const VOID *) {
  return EFI_UNSUPPORTED;
}

}  // namespace

FirmwareFile Pe32File(const EFI_GUID &Name, std::vector<uint8_t> Image, EFI_FV_FILETYPE Type) {
  FirmwareFile File;
  File.Name = Name;
  File.Type = Type;
  File.Sections.push_back({EFI_SECTION_PE32, std::move(Image)});
  return File;
}

FirmwareFile RawFile(const EFI_GUID &Name, std::vector<uint8_t> Contents) {
  FirmwareFile File;
  File.Name = Name;
  File.Type = EFI_FV_FILETYPE_RAW;
  File.Raw = std::move(Contents);
  return File;
}

// Appends to Files without clearing it. Two host files with the same GUID and different extensions
// both end up in the list; when it is given to a FirmwareVolume, the later one wins through
// AddFile.
bool FirmwareFilesFromDirectory(const std::string &HostDirectory,
                                std::vector<FirmwareFile> &Files) {
  DIR *D = opendir(HostDirectory.c_str());
  if (D == nullptr) return false;
  std::vector<std::string> Names;
  while (struct dirent *E = readdir(D)) Names.push_back(E->d_name);
  closedir(D);
  // readdir gives no fixed order. Sorting makes the file order, which GetNextFile exposes, the
  // same on every run.
  std::sort(Names.begin(), Names.end());
  for (const std::string &Name : Names) {
    EFI_GUID Guid;
    std::string Extension = Name.size() > 36 ? Name.substr(36) : "";
    std::string Contents;
    // The order of tests matters: the name must parse and its remainder be empty or start with a
    // dot before the host file is read. Entries such as "." and ".." are too short to parse.
    if (!ParseGuid(Name, Guid) || (!Extension.empty() && Extension[0] != '.') ||
        !Storage::ReadHostFile(HostDirectory + "/" + Name, Contents))
      continue;
    std::vector<uint8_t> Bytes(Contents.begin(), Contents.end());
    // The comparison is case-sensitive, so a name ending in ".EFI" gives a RAW file.
    Files.push_back(Extension == ".efi" ? Pe32File(Guid, std::move(Bytes))
                                        : RawFile(Guid, std::move(Bytes)));
  }
  return true;
}

// Options, files and record are all in place before Begin, since the attachment may publish at
// once and callers can then reach the protocol functions immediately.
FirmwareVolume::FirmwareVolume(std::vector<FirmwareFile> Files,
                               const FirmwareVolumeOptions &Options)
    : S(std::make_unique<State>()) {
  S->Options = Options;
  if (Storage::IsZeroGuid(S->Options.Guid)) S->Options.Guid = Storage::FreshGuid('F');
  // Goes through AddFile so that duplicate names in the argument collapse: the last contents win,
  // at the position of the first.
  for (FirmwareFile &F : Files) AddFile(std::move(F));
  // Positional initialization in the protocol's member order. sizeof(uint64_t) is the key size and
  // must match the index that GetNextFile copies; the null after it is the parent handle.
  S->Record.Protocol = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, WriteFile,
                        GetNextFile,         sizeof(uint64_t),    nullptr,  GetInfo,     SetInfo};
  S->Record.Owner = S.get();
  State *Self = S.get();
  Attachment::Hooks Hooks;
  // The hooks capture the state rather than this. The handle is copied to a local because the
  // install call takes it by address.
  Hooks.Publish = [Self](Attachment &Link) {
    EFI_HANDLE Handle = Link.Handle();
    return Storage::Bs()->InstallProtocolInterface(&Handle, &gEfiFirmwareVolume2ProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Self->Record.Protocol);
  };
  Hooks.Withdraw = [Self](Attachment &Link) {
    Storage::Bs()->UninstallProtocolInterface(Link.Handle(), &gEfiFirmwareVolume2ProtocolGuid,
                                              &Self->Record.Protocol);
  };
  MEDIA_FW_VOL_DEVICE_PATH Fv{};
  Fv.FvName = S->Options.Guid;
  S->Link = std::make_unique<Attachment>(
      u"HostFirmwareVolume", Options.Attach,
      Storage::PathOf(Storage::NodeOf(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, Fv)),
      std::move(Hooks));
  S->Status = S->Link->Begin();
}

// The Withdraw hook uses the record inside the state, so the attachment goes while that state is
// still whole.
FirmwareVolume::~FirmwareVolume() { S->Link.reset(); }

// Replacing in place keeps every other file's index, so GetNextFile keys already handed out stay
// meaningful; a new file goes to the end.
void FirmwareVolume::AddFile(FirmwareFile File) {
  for (FirmwareFile &F : S->Files) {
    if (F.Name == File.Name) {
      F = std::move(File);
      return;
    }
  }
  S->Files.push_back(std::move(File));
}

EFI_STATUS FirmwareVolume::Status() const { return S->Status; }
EFI_HANDLE FirmwareVolume::Handle() const { return S->Link->Handle(); }
const EFI_DEVICE_PATH_PROTOCOL *FirmwareVolume::DevicePath() const { return S->Link->DevicePath(); }
const EFI_GUID &FirmwareVolume::Guid() const { return S->Options.Guid; }
EFI_FIRMWARE_VOLUME2_PROTOCOL *FirmwareVolume::Protocol() {
  return S->Link->Published() ? &S->Record.Protocol : nullptr;
}
Attachment &FirmwareVolume::Link() { return *S->Link; }

}  // namespace Host
