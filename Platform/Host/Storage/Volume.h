// A read-only file system over a host directory: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and
// EFI_FILE_PROTOCOL on a handle whose device path is VenHw(Guid) (or on a handle the test
// names), plus the Shell-style "fsN" mapping table of the file systems present. Host C++.
//
// Names are the host's, case included; '\' separates components; a name that starts with '\'
// is taken from the root, any other from the directory opened (a file opened counts as its
// directory's member: components after it fail with EFI_NOT_FOUND); "." and ".." work, and ".."
// above the root is EFI_NOT_FOUND. Symbolic links are followed. Only regular files and
// directories are visible. Each Open/OpenVolume hands out an EFI_FILE_PROTOCOL record
// allocated from boot-services pool (EfiBootServicesData, owned by the running image): the
// caller releases it with Close (or Delete), so an unclosed file shows up as a leak.
//
// EFI_FILE_PROTOCOL behaviour (revision 1; the revision-2 members return EFI_UNSUPPORTED):
//   Open       modes READ, READ|WRITE, READ|WRITE|CREATE; any other EFI_INVALID_PARAMETER; a
//              mode with WRITE EFI_WRITE_PROTECTED; EFI_NOT_FOUND, EFI_ACCESS_DENIED (host
//              refuses), EFI_OUT_OF_RESOURCES (pool).
//   Read       file: from the position, EFI_DEVICE_ERROR when the position is past the end;
//              directory: one EFI_FILE_INFO per call ("." and ".." first below the root, then
//              the entries by name), *BufferSize 0 at the end, EFI_BUFFER_TOO_SMALL with the
//              size needed (the entry is not consumed).
//   Get/SetPosition  files any position (0xFFFFFFFFFFFFFFFF: the end); directories only
//              SetPosition(0) (rewinds and re-reads the host directory), else EFI_UNSUPPORTED.
//   GetInfo    EFI_FILE_INFO (root's name is empty), EFI_FILE_SYSTEM_INFO, the volume label;
//              EFI_BUFFER_TOO_SMALL with the size needed; other types EFI_UNSUPPORTED.
//   Write, SetInfo  EFI_WRITE_PROTECTED; Flush EFI_ACCESS_DENIED (opened read-only);
//   Delete     closes, EFI_WARN_DELETE_FAILURE.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Attachment.h"
#include "Protocol/SimpleFileSystem.h"

namespace Host {

struct VolumeOptions {
  EFI_GUID Guid = {};          // of the VenHw node; all zero: a fresh GUID for this volume
  std::u16string Label = u"";  // EFI_FILE_SYSTEM_INFO.VolumeLabel
  AttachOptions Attach;
};

class Volume {
 public:
  // HostDirectory must name a directory (Status() EFI_NOT_FOUND otherwise; nothing installed).
  explicit Volume(const std::string &HostDirectory, const VolumeOptions &Options = {});
  ~Volume();
  Volume(const Volume &) = delete;
  Volume &operator=(const Volume &) = delete;

  EFI_STATUS Status() const;
  const std::string &Root() const;  // the directory, made absolute
  EFI_HANDLE Handle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;
  const DevicePathBytes &DevicePathCopy() const;
  const EFI_GUID &Guid() const;
  // The protocol once published (null before; see Attach).
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem();
  size_t OpenFileCount() const;  // file records handed out and not yet closed
  Attachment &Link();

  struct State;

 private:
  std::unique_ptr<State> S;
};

struct FileSystemMapping {
  std::u16string Name;  // "fs0", "fs1", ...
  EFI_HANDLE Handle;
  DevicePathBytes DevicePath;
  const Volume *Source;  // the host volume behind it, or null for another producer
};

// Every handle that has EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and a device path, in the order of the
// handle database, named fs0, fs1, ... as the Shell maps them.
std::vector<FileSystemMapping> FileSystemMappings();

}  // namespace Host
