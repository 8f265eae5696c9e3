// A scripted MTFTP4 service for the TFTP loader's size and display logic: an
// EFI_MTFTP4_SERVICE_BINDING_PROTOCOL installed on a NIC-like handle whose children answer from
// a script instead of a network (the whole stack over UDP4 and IPv4 is exercised elsewhere).
// GetInfo returns an option acknowledgement built from the script, ParseOptions reads it back,
// and ReadFile delivers the file in DATA packets of BlockSize bytes, calling the token's packet
// check before storing each one, and fails with EFI_BUFFER_TOO_SMALL at the first block that
// does not fit. A DHCP4 service binding spy on the same handle counts the children asked of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Protocol/Mtftp4.h"

namespace BdsTest {

struct TftpScript {
  // The acknowledged options of GetInfo, as (name, value); nullopt: GetInfo fails with
  // GetInfoStatus and no packet.
  std::optional<std::vector<std::pair<std::string, std::string>>> Acknowledged =
      std::vector<std::pair<std::string, std::string>>{};
  EFI_STATUS GetInfoStatus = EFI_TIMEOUT;
  std::vector<uint8_t> File;
  uint16_t BlockSize = 512;
  // The OACK goes to the packet check before the first DATA packet.
  bool OackBeforeData = false;
  // After this many DATA packets the transfer fails with ReadFailure.
  size_t FailAfterBlocks = SIZE_MAX;
  EFI_STATUS ReadFailure = EFI_TFTP_ERROR;
  EFI_STATUS ConfigureStatus = EFI_SUCCESS;
  EFI_STATUS CreateChildStatus = EFI_SUCCESS;
};

class TestMtftp4 {
 public:
  // Installs the service binding (and the DHCP4 spy) on Nic, which stays the caller's.
  TestMtftp4(EFI_HANDLE Nic, TftpScript Script);
  ~TestMtftp4();
  TestMtftp4(const TestMtftp4 &) = delete;
  TestMtftp4 &operator=(const TestMtftp4 &) = delete;

  TftpScript &Script();
  const std::vector<EFI_MTFTP4_CONFIG_DATA> &Configurations() const;
  const std::vector<std::string> &InfoRequests() const;     // file names asked for options
  const std::vector<std::string> &RequestedOptions() const; // "name=value" of every GetInfo
  const std::vector<uint64_t> &ReadBufferSizes() const;     // one per ReadFile
  const std::vector<std::string> &ReadFiles() const;
  unsigned ChildrenCreated() const;
  unsigned LiveChildren() const;   // created and not destroyed
  unsigned DhcpChildRequests() const;

  struct State;

 private:
  std::unique_ptr<State> S;
};

}  // namespace BdsTest
