// A network boot device: EFI_LOAD_FILE_PROTOCOL returning a configured boot file and an
// EFI_PXE_BASE_CODE_PROTOCOL stand-in, on a NIC-like handle whose device path is
// VenHw(Guid)/MAC(address, IfType) (or on a handle the test names, such as a virtual NIC's).
// Host C++.
//
// LoadFile(FilePath, BootPolicy, BufferSize, Buffer), as a PXE boot agent answers it:
//   EFI_INVALID_PARAMETER  null This, FilePath or BufferSize;
//   EFI_UNSUPPORTED        BootPolicy FALSE (a network device offers only its boot file);
//   EFI_NOT_FOUND          FilePath is not the end node, or no boot file is configured;
//   EFI_ALREADY_STARTED    the base code was started by someone else for IPv6 (Start with
//                          UseIpv6 TRUE): the caller is expected to Stop it and try again;
//   EFI_BUFFER_TOO_SMALL   Buffer null or *BufferSize short: *BufferSize = the file's size;
//   EFI_SUCCESS            file copied, *BufferSize = its size.
// A load starts the base code for IPv4 when it is not running and leaves it running.
// PXE base code: Start EFI_ALREADY_STARTED when started, EFI_UNSUPPORTED for IPv6 when the
// mode says it is not supported; Stop EFI_NOT_STARTED when not started; Mode->Started and
// Mode->UsingIpv6 follow; every other member returns EFI_UNSUPPORTED.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "Attachment.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PxeBaseCode.h"

namespace Host {

struct PxeOptions {
  std::vector<uint8_t> BootFile;
  bool HasBootFile = true;
  std::array<uint8_t, 6> Mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  uint8_t IfType = 1;  // Ethernet
  bool Ipv6Supported = true;
  EFI_GUID Guid = {};  // of the VenHw node; all zero: a fresh GUID for this NIC
  AttachOptions Attach;
};

class PxeNic {
 public:
  struct LoadFileCall {
    UINTN SizeIn;  // *BufferSize on entry
    bool WithBuffer;
    EFI_STATUS Status;
  };

  explicit PxeNic(const PxeOptions &Options);
  ~PxeNic();
  PxeNic(const PxeNic &) = delete;
  PxeNic &operator=(const PxeNic &) = delete;

  EFI_STATUS Status() const;
  EFI_HANDLE Handle() const;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath() const;
  EFI_LOAD_FILE_PROTOCOL *LoadFile();  // null until published
  EFI_PXE_BASE_CODE_PROTOCOL *PxeBaseCode();
  void SetBootFile(std::vector<uint8_t> Contents);
  const std::vector<LoadFileCall> &LoadFileCalls() const;
  uint32_t StartCalls() const;  // calls of the base code's Start, refused ones too
  uint32_t StopCalls() const;
  Attachment &Link();

  struct State;

 private:
  std::unique_ptr<State> S;
};

}  // namespace Host
