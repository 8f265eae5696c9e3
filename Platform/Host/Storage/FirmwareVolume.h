// A firmware volume of files named by GUID: EFI_FIRMWARE_VOLUME2_PROTOCOL on a handle whose
// device path is Fv(Guid) (MEDIA_PIWG_FW_VOL_DP). Host C++.
//
// A file is either RAW (its bytes are the file) or a list of leaf sections. ReadFile returns a
// sectioned file as the PI section stream (each section's 4-byte common header, or the 8-byte
// extended one from 16 MiB on, sections 4-byte aligned); ReadSection returns one section's
// contents without its header. Buffers the volume allocates (*Buffer null on entry) are
// boot-services pool (EfiBootServicesData) the caller releases with FreePool. Statuses:
//   ReadFile     EFI_SUCCESS; EFI_WARN_BUFFER_TOO_SMALL (caller buffer filled up to its size;
//                *BufferSize is always the file's size); EFI_NOT_FOUND (no such file);
//                EFI_INVALID_PARAMETER (a null NameGuid, BufferSize, FoundType, FileAttributes
//                or AuthenticationStatus); EFI_OUT_OF_RESOURCES.
//   ReadSection  the same with the section; EFI_NOT_FOUND also for a RAW file, a missing type or
//                instance; Buffer itself may not be null (EFI_INVALID_PARAMETER).
//   GetNextFile  in the order the files were given, filtered by type (EFI_FV_FILETYPE_ALL:
//                every file); EFI_NOT_FOUND after the last; KeySize is 8.
//   GetVolumeAttributes  read enabled; WriteFile EFI_WRITE_PROTECTED; the rest EFI_UNSUPPORTED.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Attachment.h"
#include "Protocol/FirmwareVolume2.h"

namespace Host {

struct FirmwareSection {
  EFI_SECTION_TYPE Type = EFI_SECTION_RAW;
  std::vector<uint8_t> Data;
};

struct FirmwareFile {
  EFI_GUID Name = {};
  EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_APPLICATION;
  EFI_FV_FILE_ATTRIBUTES Attributes = 0;
  std::vector<FirmwareSection> Sections;  // unless Type is EFI_FV_FILETYPE_RAW
  std::vector<uint8_t> Raw;               // the contents of a RAW file
};

// A file holding Image as its one PE32 section.
FirmwareFile Pe32File(const EFI_GUID &Name, std::vector<uint8_t> Image,
                      EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_APPLICATION);
// A RAW file.
FirmwareFile RawFile(const EFI_GUID &Name, std::vector<uint8_t> Contents);
// The files of a host directory whose names are GUIDs in the registry format
// ("8be4df61-93ca-11d2-aa0d-00e098032b8c"), optionally followed by an extension: ".efi" makes
// a PE32 file, anything else a RAW file. Other entries are skipped. False when the directory
// cannot be read.
bool FirmwareFilesFromDirectory(const std::string &HostDirectory, std::vector<FirmwareFile> &Files);

struct FirmwareVolumeOptions {
  EFI_GUID Guid = {};  // FvName of the Fv node; all zero: a fresh GUID for this volume
  AttachOptions Attach;
};

class FirmwareVolume {
 public:
  explicit FirmwareVolume(std::vector<FirmwareFile> Files,
                          const FirmwareVolumeOptions &Options = {});
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  // Adds a file, or replaces the one with the same name.
  void AddFile(FirmwareFile File);
  EFI_STATUS Status() const;
  EFI_HANDLE Handle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;
  const EFI_GUID &Guid() const;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Protocol();  // null until published
  Attachment &Link();

  struct State;

 private:
  std::unique_ptr<State> S;
};

}  // namespace Host
