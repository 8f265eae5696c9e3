// The read-only file system over a host directory (see Volume.h).
#include "Volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "Platform/Host/Core/HostPlatform.h"
#include "StorageInternal.h"

namespace Host {

namespace {

// Exposes a host directory to firmware as a read-only file system. Opening the volume or a file
// resolves the name to a list of components below the root, creates an OpenFile in the volume's
// State and hands out a pool record holding only a volume serial and a file id. Later calls go
// through Lookup, which finds the state again by way of LiveVolumes and so notices volumes that
// are gone. FileClose skips Lookup and can free a record even after its volume. The constructor
// registers the volume before its attachment may publish it, and the destructor unregisters it
// last.
constexpr uint64_t FileSignature = 0x454c494654534f48ull;  // "HOSTFILE"
constexpr uint32_t ReportedBlockSize = 512;

// The pool record behind every EFI_FILE_PROTOCOL handed out. It names its host state by
// volume serial and file id, so a record that outlives its volume is refused, never followed.
struct FileRecord {
  EFI_FILE_PROTOCOL Protocol;  // first: the protocol pointer is the record's
  uint64_t Signature;
  uint64_t VolumeSerial;
  uint64_t FileId;
};

// Host state of one open file or directory.
struct OpenFile {
  // Empty for the root itself. Paths are rebuilt from this list on demand, so no host path is
  // stored per file.
  std::vector<std::string> Components;  // path below the root
  bool Directory = false;
  int Fd = -1;                       // regular files
  uint64_t Position = 0;             // byte offset, or index into Entries
  std::vector<std::string> Entries;  // directories: names in reading order
  // Owns the descriptor: erasing the entry from Files, or destroying the volume, closes the host
  // file.
  ~OpenFile() {
    if (Fd >= 0) close(Fd);
  }
};

// OpenVolume casts the protocol pointer to this record, so Protocol must remain first.
struct SfsRecord {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;  // first
  Volume::State *Owner;
};

}  // namespace

// Its address is held by LiveVolumes, the hooks and the Sfs record, so it must not move while the
// volume lives.
struct Volume::State {
  Volume *Self = nullptr;
  uint64_t Serial = 0;
  std::string Root;
  VolumeOptions Options;
  EFI_STATUS Status = EFI_SUCCESS;
  SfsRecord Sfs{};
  // Keyed by the id in the pool record; an entry lasts until FileClose or the end of the volume.
  std::map<uint64_t, std::unique_ptr<OpenFile>> Files;
  // Only ever counts up, so the id of a closed file does not come back for another one.
  uint64_t NextFileId = 1;
  // Stays null when the host directory is rejected; the accessors below test it for that reason.
  std::unique_ptr<Attachment> Link;
};

namespace {

using VolumeState = Volume::State;

// Registry of the volumes alive now, by serial. Records are checked against it, so a stale one
// leads to a failed lookup and not to a dangling pointer.
std::map<uint64_t, VolumeState *> &LiveVolumes() {
  static std::map<uint64_t, VolumeState *> Volumes;
  return Volumes;
}

// Joins without checks; the components are expected to have passed Resolve or to come from a
// listing.
std::string HostPath(const VolumeState &S, const std::vector<std::string> &Components) {
  std::string Path = S.Root;
  for (const std::string &C : Components) Path += "/" + C;
  return Path;
}

// Follows symbolic links, as stat does, so a link to a directory counts as one.
bool IsDirectory(const std::string &Path) {
  struct stat St;
  return stat(Path.c_str(), &St) == 0 && S_ISDIR(St.st_mode);
}

EFI_TIME ToEfiTime(const struct timespec &T) {
  struct tm Tm;
  EFI_TIME E{};
  // A time that cannot be converted is reported as all zeros.
  if (gmtime_r(&T.tv_sec, &Tm) == nullptr) return E;
  // The C structure counts years from 1900 and months from 0: a tm_year of 124 becomes 2024.
  E.Year = uint16_t(Tm.tm_year + 1900);
  E.Month = uint8_t(Tm.tm_mon + 1);
  E.Day = uint8_t(Tm.tm_mday);
  E.Hour = uint8_t(Tm.tm_hour);
  E.Minute = uint8_t(Tm.tm_min);
  E.Second = uint8_t(Tm.tm_sec);
  E.Nanosecond = uint32_t(T.tv_nsec);
  E.TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  return E;
}

// EFI_FILE_INFO for St with Name. The volume is read-only, so every entry says so.
std::vector<uint8_t> FileInfoBytes(const struct stat &St, const std::u16string &Name) {
  // Zero-filled, with room for one character beyond the name, so the terminating NUL is already in
  // place. The name "ab" adds 6 bytes to the fixed part.
  std::vector<uint8_t> Out(SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_INFO Info{};
  bool Dir = S_ISDIR(St.st_mode);
  Info.Size = Out.size();
  Info.FileSize = Dir ? 0 : uint64_t(St.st_size);
  // Rounds up to whole blocks: 513 bytes give 1024, while 0 stays 0.
  Info.PhysicalSize =
      (Info.FileSize + ReportedBlockSize - 1) / ReportedBlockSize * ReportedBlockSize;
  Info.CreateTime = ToEfiTime(St.st_ctim);
  Info.LastAccessTime = ToEfiTime(St.st_atim);
  Info.ModificationTime = ToEfiTime(St.st_mtim);
  Info.Attribute = EFI_FILE_READ_ONLY | (Dir ? EFI_FILE_DIRECTORY : 0);
  // Copies the fixed part only; the name has to start right behind it, not behind any padding of
  // the structure.
  std::memcpy(Out.data(), &Info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Out.data() + SIZE_OF_EFI_FILE_INFO, Name.data(), Name.size() * sizeof(CHAR16));
  return Out;
}

std::vector<uint8_t> FileSystemInfoBytes(const VolumeState &S) {
  const std::u16string &Label = S.Options.Label;
  std::vector<uint8_t> Out(SIZE_OF_EFI_FILE_SYSTEM_INFO + (Label.size() + 1) * sizeof(CHAR16), 0);
  EFI_FILE_SYSTEM_INFO Info{};
  struct statvfs Vfs;
  Info.Size = Out.size();
  Info.ReadOnly = TRUE;
  // Block counts are in units of f_frsize. If the host query fails, the size stays 0 and the call
  // still succeeds.
  if (statvfs(S.Root.c_str(), &Vfs) == 0) Info.VolumeSize = uint64_t(Vfs.f_blocks) * Vfs.f_frsize;
  Info.FreeSpace = 0;
  Info.BlockSize = ReportedBlockSize;
  std::memcpy(Out.data(), &Info, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  std::memcpy(Out.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, Label.data(),
              Label.size() * sizeof(CHAR16));
  return Out;
}

// The label answer is bare text with its NUL, without a header or a size field.
std::vector<uint8_t> LabelBytes(const VolumeState &S) {
  const std::u16string &Label = S.Options.Label;
  std::vector<uint8_t> Out((Label.size() + 1) * sizeof(CHAR16), 0);
  std::memcpy(Out.data(), Label.data(), Label.size() * sizeof(CHAR16));
  return Out;
}

// Regular files and directories of a directory, by name; "." and ".." first below the root.
std::vector<std::string> ListDirectory(const VolumeState &S,
                                       const std::vector<std::string> &Components) {
  std::vector<std::string> Names;
  std::string Path = HostPath(S, Components);
  if (DIR *D = opendir(Path.c_str())) {
    while (struct dirent *E = readdir(D)) {
      std::string Name = E->d_name;
      struct stat St;
      // An entry whose stat fails, such as a dangling link, is left out of the listing.
      if (Name == "." || Name == ".." || stat((Path + "/" + Name).c_str(), &St) != 0) continue;
      // Sockets, pipes and devices are left out, in line with OpenObject, which refuses to open
      // them.
      if (S_ISREG(St.st_mode) || S_ISDIR(St.st_mode)) Names.push_back(Name);
    }
    closedir(D);
  }
  // The host returns entries in no fixed order; sorting makes directory reads repeatable. The dot
  // entries are added afterwards so that they lead even when a name sorts before them.
  std::sort(Names.begin(), Names.end());
  if (!Components.empty()) Names.insert(Names.begin(), {".", ".."});
  return Names;
}

// Applies FileName to Base's path (or the root's, for a leading '\').
EFI_STATUS Resolve(const VolumeState &S, const OpenFile &Base, std::u16string_view FileName,
                   std::vector<std::string> &Out) {
  bool FromRoot = !FileName.empty() && FileName.front() == u'\\';
  // Starts from the base's own path, so an empty name reopens the base.
  Out = FromRoot ? std::vector<std::string>() : Base.Components;
  size_t Start = 0;
  // Visits one part per turn. For "\EFI\.\BOOT" the parts are "", "EFI", "." and "BOOT"; the empty
  // one and the dot are skipped, leaving EFI and BOOT.
  while (Start <= FileName.size()) {
    size_t End = FileName.find(u'\\', Start);
    if (End == std::u16string_view::npos) End = FileName.size();
    std::u16string_view Part = FileName.substr(Start, End - Start);
    Start = End + 1;
    if (Part.empty() || Part == u".") continue;
    if (Part == u"..") {
      // Going above the root is refused instead of being clamped to it.
      if (Out.empty()) return EFI_NOT_FOUND;
      Out.pop_back();
      continue;
    }
    std::string Name = Utf16ToUtf8(Part);
    // A slash would make one firmware name span several host directories. The path so far must
    // also be a directory, so a file in the middle of a path gives EFI_NOT_FOUND; the last part is
    // left to OpenObject.
    if (Name.find('/') != std::string::npos || !IsDirectory(HostPath(S, Out))) return EFI_NOT_FOUND;
    Out.push_back(std::move(Name));
  }
  return EFI_SUCCESS;
}

// Out is set only on success; on the error paths the half-built object is dropped, along with any
// descriptor it holds.
EFI_STATUS OpenObject(const VolumeState &S, std::vector<std::string> Components,
                      std::unique_ptr<OpenFile> &Out) {
  std::string Path = HostPath(S, Components);
  struct stat St;
  // The type is learned before anything is opened, because opening a pipe for reading could block.
  if (stat(Path.c_str(), &St) != 0) return errno == EACCES ? EFI_ACCESS_DENIED : EFI_NOT_FOUND;
  auto File = std::make_unique<OpenFile>();
  File->Components = std::move(Components);
  if (S_ISDIR(St.st_mode)) {
    // Listing needs read permission and the stat of each entry needs search permission, so both
    // are demanded up front.
    if (access(Path.c_str(), R_OK | X_OK) != 0) return EFI_ACCESS_DENIED;
    File->Directory = true;
    // The names are a snapshot taken at open; setting the position to 0 takes a new one.
    File->Entries = ListDirectory(S, File->Components);
  } else if (S_ISREG(St.st_mode)) {
    File->Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (File->Fd < 0) return errno == EACCES ? EFI_ACCESS_DENIED : EFI_DEVICE_ERROR;
  } else {
    return EFI_NOT_FOUND;
  }
  Out = std::move(File);
  return EFI_SUCCESS;
}

// Declared ahead because NewFileRecord puts these functions in its table, while FileOpen in turn
// calls NewFileRecord.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer);
EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position);
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position);
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN *BufferSize, VOID *Buffer);
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN BufferSize, const VOID *Buffer);
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This);
EFI_STATUS EFIAPI FileOpenEx(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64,
                             UINT64, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}
// The asynchronous read, write and flush calls share one signature, so this single stub fills all
// three slots.
EFI_STATUS EFIAPI FileTokenCall(EFI_FILE_PROTOCOL *, EFI_FILE_IO_TOKEN *) {
  return EFI_UNSUPPORTED;
}

// Hands File out as a new pool record. On failure File is dropped.
EFI_STATUS NewFileRecord(VolumeState &S, std::unique_ptr<OpenFile> File, EFI_FILE_PROTOCOL **Out) {
  void *Pool = nullptr;
  // Allocation comes before any change to the volume, so a failure leaves no entry in Files.
  if (EFI_ERROR(Storage::Bs()->AllocatePool(EfiBootServicesData, sizeof(FileRecord), &Pool)))
    return EFI_OUT_OF_RESOURCES;
  FileRecord *Record = static_cast<FileRecord *>(Pool);
  // The order must match the protocol's members, as the entries are assigned by position.
  Record->Protocol = {EFI_FILE_PROTOCOL_REVISION,
                      FileOpen,
                      FileClose,
                      FileDelete,
                      FileRead,
                      FileWrite,
                      FileGetPosition,
                      FileSetPosition,
                      FileGetInfo,
                      FileSetInfo,
                      FileFlush,
                      FileOpenEx,
                      FileTokenCall,
                      FileTokenCall,
                      FileTokenCall};
  Record->Signature = FileSignature;
  Record->VolumeSerial = S.Serial;
  // Taken from the volume's counter and used at once as the key in Files, which ties the record to
  // its host state.
  Record->FileId = S.NextFileId++;
  S.Files[Record->FileId] = std::move(File);
  *Out = &Record->Protocol;
  return EFI_SUCCESS;
}

// Tells a file record from other memory by its signature, so it must be given null or a readable
// pointer.
FileRecord *RecordOf(EFI_FILE_PROTOCOL *This) {
  FileRecord *Record = reinterpret_cast<FileRecord *>(This);
  return Record != nullptr && Record->Signature == FileSignature ? Record : nullptr;
}

// The volume and host state of This: EFI_INVALID_PARAMETER for a pointer that is no file
// record, EFI_DEVICE_ERROR when its volume is gone.
EFI_STATUS Lookup(EFI_FILE_PROTOCOL *This, VolumeState *&S, OpenFile *&File) {
  FileRecord *Record = RecordOf(This);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  auto V = LiveVolumes().find(Record->VolumeSerial);
  if (V == LiveVolumes().end()) return EFI_DEVICE_ERROR;
  auto F = V->second->Files.find(Record->FileId);
  // A live volume that does not know the id is answered like a volume that is gone.
  if (F == V->second->Files.end()) return EFI_DEVICE_ERROR;
  S = V->second;
  File = F->second.get();
  return EFI_SUCCESS;
}

// Opens FileName relative to This. Arguments and mode are checked before the path, so a request
// for writing is refused even if the file does not exist. *NewHandle is null after every failure
// past the first check.
EFI_STATUS EFIAPI FileOpen(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                           const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes) {
  if (NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  *NewHandle = nullptr;
  VolumeState *S;
  OpenFile *Base;
  EFI_STATUS Status = Lookup(This, S, Base);
  if (EFI_ERROR(Status)) return Status;
  constexpr UINT64 Read = EFI_FILE_MODE_READ, ReadWrite = Read | EFI_FILE_MODE_WRITE;
  // UEFI allows just these three combinations; creating, for instance, requires both reading and
  // writing.
  if (OpenMode != Read && OpenMode != ReadWrite && OpenMode != (ReadWrite | EFI_FILE_MODE_CREATE))
    return EFI_INVALID_PARAMETER;
  if (OpenMode & EFI_FILE_MODE_WRITE) return EFI_WRITE_PROTECTED;
  std::vector<std::string> Target;
  Status = Resolve(*S, *Base, FileName, Target);
  std::unique_ptr<OpenFile> File;
  // Runs only if the name resolved; otherwise Resolve's status goes through to the return below.
  if (!EFI_ERROR(Status)) Status = OpenObject(*S, std::move(Target), File);
  if (EFI_ERROR(Status)) return Status;
  return NewFileRecord(*S, std::move(File), NewHandle);
}

// Avoids Lookup on purpose: when the volume is gone its host state went with it, but the pool
// record still has to be freed.
EFI_STATUS EFIAPI FileClose(EFI_FILE_PROTOCOL *This) {
  FileRecord *Record = RecordOf(This);
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  auto V = LiveVolumes().find(Record->VolumeSerial);
  // Destroys the OpenFile, which closes the host descriptor.
  if (V != LiveVolumes().end()) V->second->Files.erase(Record->FileId);
  // Has to come before FreePool, after which the record may no longer be written.
  Record->Signature = 0;
  Storage::Bs()->FreePool(Record);
  return EFI_SUCCESS;
}

// UEFI closes the handle on a delete whether or not the file goes away. The result is a warning,
// not an error, and This must not be used again.
EFI_STATUS EFIAPI FileDelete(EFI_FILE_PROTOCOL *This) {
  EFI_STATUS Status = FileClose(This);
  return EFI_ERROR(Status) ? Status : EFI_WARN_DELETE_FAILURE;
}

// Looks the entry up now, not at listing time, so sizes and dates are current.
bool EntryStat(const VolumeState &S, const OpenFile &Dir, const std::string &Name,
               struct stat &St) {
  std::vector<std::string> Path = Dir.Components;
  // Safe to pop because ListDirectory adds ".." only for directories below the root, whose
  // component list is not empty.
  if (Name == "..")
    Path.pop_back();
  else if (Name != ".")
    Path.push_back(Name);
  return stat(HostPath(S, Path).c_str(), &St) == 0;
}

// Returns one entry per call. Position moves past an entry only when it was delivered or has
// vanished, so after EFI_BUFFER_TOO_SMALL a retry gets the same entry. The end is marked by
// success with a size of 0.
EFI_STATUS ReadDirectory(const VolumeState &S, OpenFile &Dir, UINTN *BufferSize, VOID *Buffer) {
  for (; Dir.Position < Dir.Entries.size(); ++Dir.Position) {
    const std::string &Name = Dir.Entries[Dir.Position];
    struct stat St;
    if (!EntryStat(S, Dir, Name, St)) continue;  // gone since the listing was taken
    std::vector<uint8_t> Info = FileInfoBytes(St, Utf8ToUtf16(Name));
    // Tested before the null check, so a caller may pass a null Buffer with size 0 to learn the
    // size needed.
    if (*BufferSize < Info.size()) {
      *BufferSize = Info.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(Buffer, Info.data(), Info.size());
    *BufferSize = Info.size();
    ++Dir.Position;
    return EFI_SUCCESS;
  }
  *BufferSize = 0;
  return EFI_SUCCESS;
}

EFI_STATUS ReadFile(OpenFile &File, UINTN *BufferSize, VOID *Buffer) {
  struct stat St;
  // The size is asked for on each read, so growth or truncation on the host is noticed.
  if (fstat(File.Fd, &St) != 0) return EFI_DEVICE_ERROR;
  uint64_t Size = uint64_t(St.st_size);
  // Beyond the end is an error, but exactly at the end is a successful read of 0 bytes.
  if (File.Position > Size) return EFI_DEVICE_ERROR;
  // In a 1000-byte file at position 900, a request for 512 is cut to 100.
  uint64_t Count = std::min<uint64_t>(*BufferSize, Size - File.Position);
  if (Count != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t Done = 0;
  while (Done < Count) {
    // Reads at an explicit offset, leaving Position as the only record of where the file stands. A
    // short read is continued by the loop.
    ssize_t Got = pread(File.Fd, static_cast<uint8_t *>(Buffer) + Done, Count - Done,
                        off_t(File.Position + Done));
    if (Got < 0 && errno == EINTR) continue;
    // Position and *BufferSize are still untouched here, so a failed read does not move the file.
    if (Got < 0) return EFI_DEVICE_ERROR;
    if (Got == 0) break;  // shrunk meanwhile
    Done += uint64_t(Got);
  }
  File.Position += Done;
  *BufferSize = Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileRead(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  VolumeState *S;
  OpenFile *File;
  EFI_STATUS Status = Lookup(This, S, File);
  if (EFI_ERROR(Status)) return Status;
  return File->Directory ? ReadDirectory(*S, *File, BufferSize, Buffer)
                         : ReadFile(*File, BufferSize, Buffer);
}

// The handle is checked first, so a stale or foreign one is reported as such and not as write
// protection.
EFI_STATUS EFIAPI FileWrite(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, const VOID *Buffer) {
  VolumeState *S;
  OpenFile *File;
  EFI_STATUS Status = Lookup(This, S, File);
  return EFI_ERROR(Status) ? Status : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FileGetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  VolumeState *S;
  OpenFile *File;
  EFI_STATUS Status = Lookup(This, S, File);
  if (EFI_ERROR(Status)) return Status;
  // For a directory, Position is an index into Entries and would mean nothing as a byte offset.
  if (File->Directory) return EFI_UNSUPPORTED;
  *Position = File->Position;
  return EFI_SUCCESS;
}

// A file accepts a position beyond its end; it is the next read that fails. A directory can only
// be rewound.
EFI_STATUS EFIAPI FileSetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  VolumeState *S;
  OpenFile *File;
  EFI_STATUS Status = Lookup(This, S, File);
  if (EFI_ERROR(Status)) return Status;
  if (File->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    // Rewinding takes a fresh listing, so entries added since the last one appear.
    File->Entries = ListDirectory(*S, File->Components);
    File->Position = 0;
    return EFI_SUCCESS;
  }
  // UEFI reserves the all-ones value for a seek to the end of the file.
  if (Position == UINT64_MAX) {
    struct stat St;
    if (fstat(File->Fd, &St) != 0) return EFI_DEVICE_ERROR;
    Position = uint64_t(St.st_size);
  }
  File->Position = Position;
  return EFI_SUCCESS;
}

// A file is queried through its descriptor and answers even after a rename or removal on the host.
// A directory has no descriptor and is looked up by path.
EFI_STATUS InfoOf(const VolumeState &S, const OpenFile &File, std::vector<uint8_t> &Out) {
  struct stat St;
  int Result =
      File.Directory ? stat(HostPath(S, File.Components).c_str(), &St) : fstat(File.Fd, &St);
  if (Result != 0) return EFI_DEVICE_ERROR;
  // The root has no components and reports an empty name.
  Out = FileInfoBytes(St, File.Components.empty() ? u"" : Utf8ToUtf16(File.Components.back()));
  return EFI_SUCCESS;
}

// Builds the complete answer first and then applies one size rule to all three kinds: a short
// buffer gets the size needed, and only after that is a null Buffer an error.
EFI_STATUS EFIAPI FileGetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN *BufferSize, VOID *Buffer) {
  if (InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  VolumeState *S;
  OpenFile *File;
  EFI_STATUS Status = Lookup(This, S, File);
  if (EFI_ERROR(Status)) return Status;
  std::vector<uint8_t> Info;
  if (*InformationType == gEfiFileInfoGuid)
    Status = InfoOf(*S, *File, Info);
  else if (*InformationType == gEfiFileSystemInfoGuid)
    Info = FileSystemInfoBytes(*S);
  else if (*InformationType == gEfiFileSystemVolumeLabelInfoIdGuid)
    Info = LabelBytes(*S);
  else
    return EFI_UNSUPPORTED;
  if (EFI_ERROR(Status)) return Status;
  if (*BufferSize < Info.size()) {
    *BufferSize = Info.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, Info.data(), Info.size());
  *BufferSize = Info.size();
  return EFI_SUCCESS;
}

// Refuses every kind of information alike, without looking at the type or the data.
EFI_STATUS EFIAPI FileSetInfo(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                              UINTN BufferSize, const VOID *Buffer) {
  VolumeState *S;
  OpenFile *File;
  EFI_STATUS Status = Lookup(This, S, File);
  return EFI_ERROR(Status) ? Status : EFI_WRITE_PROTECTED;
}

// FileOpen grants no writable handle, and flushing one opened for reading is reported as access
// denied.
EFI_STATUS EFIAPI FileFlush(EFI_FILE_PROTOCOL *This) {
  VolumeState *S;
  OpenFile *File;
  EFI_STATUS Status = Lookup(This, S, File);
  return EFI_ERROR(Status) ? Status : EFI_ACCESS_DENIED;
}

// Each call creates a separate root handle with its own reading position, which the caller must
// close.
EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  *Root = nullptr;
  VolumeState *S = reinterpret_cast<SfsRecord *>(This)->Owner;
  std::unique_ptr<OpenFile> File;
  EFI_STATUS Status = OpenObject(*S, {}, File);
  if (EFI_ERROR(Status)) return Status;
  return NewFileRecord(*S, std::move(File), Root);
}

}  // namespace

Volume::Volume(const std::string &HostDirectory, const VolumeOptions &Options)
    : S(std::make_unique<State>()) {
  // Serials are not reused within the process, so a record left over from a destroyed volume
  // cannot match a later one.
  static uint64_t NextSerial = 1;
  S->Self = this;
  S->Serial = NextSerial++;
  S->Options = Options;
  if (Storage::IsZeroGuid(S->Options.Guid)) S->Options.Guid = Storage::FreshGuid('V');
  char Resolved[PATH_MAX];
  // Resolving to an absolute path keeps the root fixed if the process later changes its working
  // directory. On failure the object still exists, but without a link or a registry entry.
  if (realpath(HostDirectory.c_str(), Resolved) == nullptr || !IsDirectory(Resolved)) {
    S->Status = EFI_NOT_FOUND;
    return;
  }
  S->Root = Resolved;
  S->Sfs.Protocol = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, OpenVolume};
  S->Sfs.Owner = S.get();
  // Registered before Begin, because files opened through the published protocol are found through
  // this map.
  LiveVolumes()[S->Serial] = S.get();
  State *Self = S.get();
  Attachment::Hooks Hooks;
  Hooks.Publish = [Self](Attachment &Link) {
    EFI_HANDLE Handle = Link.Handle();
    return Storage::Bs()->InstallProtocolInterface(&Handle, &gEfiSimpleFileSystemProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Self->Sfs.Protocol);
  };
  Hooks.Withdraw = [Self](Attachment &Link) {
    Storage::Bs()->UninstallProtocolInterface(Link.Handle(), &gEfiSimpleFileSystemProtocolGuid,
                                              &Self->Sfs.Protocol);
  };
  S->Link = std::make_unique<Attachment>(
      u"HostVolume", Options.Attach, Storage::PathOf(Storage::VendorHardwareNode(S->Options.Guid)),
      std::move(Hooks));
  S->Status = S->Link->Begin();
}

// The attachment goes while State and registry entry are still there for its hooks. Handles still
// open become stale: their host files close with State, and their pool records remain until
// FileClose.
Volume::~Volume() {
  S->Link.reset();
  LiveVolumes().erase(S->Serial);
}

EFI_STATUS Volume::Status() const { return S->Status; }
const std::string &Volume::Root() const { return S->Root; }
EFI_HANDLE Volume::Handle() const { return S->Link ? S->Link->Handle() : nullptr; }
const EFI_DEVICE_PATH_PROTOCOL *Volume::DevicePath() const {
  return S->Link ? S->Link->DevicePath() : nullptr;
}
// Returns a reference, so a volume without a link needs a lasting empty object to refer to.
const DevicePathBytes &Volume::DevicePathCopy() const {
  static const DevicePathBytes None;
  return S->Link ? S->Link->DevicePathCopy() : None;
}
const EFI_GUID &Volume::Guid() const { return S->Options.Guid; }
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume::FileSystem() {
  return S->Link && S->Link->Published() ? &S->Sfs.Protocol : nullptr;
}
// Counts handles not yet closed, root handles included.
size_t Volume::OpenFileCount() const { return S->Files.size(); }
Attachment &Volume::Link() { return *S->Link; }

std::vector<FileSystemMapping> FileSystemMappings() {
  std::vector<FileSystemMapping> Out;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Firmware reports an error when no handle carries the protocol, so that case also ends in an
  // empty list.
  if (EFI_ERROR(Storage::Bs()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid,
                                                  nullptr, &Count, &Handles)))
    return Out;
  for (UINTN I = 0; I < Count; ++I) {
    void *Path = nullptr;
    if (EFI_ERROR(Storage::Bs()->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path)))
      continue;
    size_t Size = Storage::PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    // A handle without a measurable device path cannot be mapped and is skipped.
    if (Size == 0) continue;
    const Volume *Source = nullptr;
    // Matches the handle against this process's published volumes; a file system from any other
    // source keeps a null Source.
    for (auto &[Serial, V] : LiveVolumes())
      if (V->Link && V->Link->Published() && V->Link->Handle() == Handles[I]) Source = V->Self;
    const uint8_t *Bytes = static_cast<const uint8_t *>(Path);
    // Numbered by the entries accepted so far, so skipped handles leave no gap: if the first of
    // three is skipped, the others become fs0 and fs1. The path bytes are copied and do not depend
    // on the handle afterwards.
    Out.push_back({u"fs" + Utf8ToUtf16(std::to_string(Out.size())), Handles[I],
                   DevicePathBytes(Bytes, Bytes + Size), Source});
  }
  // The handle array was allocated from the pool for the caller, who has to free it.
  Storage::Bs()->FreePool(Handles);
  return Out;
}

}  // namespace Host
