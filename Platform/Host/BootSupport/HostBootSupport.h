// Platform services of the host platform that a boot loader reads or calls: the multi-core
// information table, a performance measurement store and a Secure Boot image verifier. Host C++.
// Each object installs its table or protocol into the current Host::Platform when constructed
// and removes it when destroyed (create after the platform, destroy before it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Pi/MultiCoreInfo.h"
#include "Uefi/Uefi.h"

namespace Host {

// The multi-core information table: one record per core, in the order given, each with a
// 64-bit mailbox of its own in host memory (a parked core would branch to the 32-bit address
// written there).
class MultiCoreInfo {
 public:
  struct Core {
    uint32_t ClusterAffinity;
    uint32_t CoreAffinity;
  };
  explicit MultiCoreInfo(const std::vector<Core> &Cores);
  ~MultiCoreInfo();
  MultiCoreInfo(const MultiCoreInfo &) = delete;
  MultiCoreInfo &operator=(const MultiCoreInfo &) = delete;

  MULTI_CORE_INFO_TABLE *Table();
  CORE_INFO_RECORD &Record(size_t Index);
  // The mailbox the firmware parked core Index on (as it was at construction).
  uint64_t OriginalMailboxAddress(size_t Index) const;
  // The 32-bit value written to that mailbox (0 while nothing was written).
  uint32_t OriginalMailboxValue(size_t Index) const;

 private:
  MULTI_CORE_INFO_TABLE Header = {};
  std::vector<CORE_INFO_RECORD> Records;
  std::vector<uint64_t> Mailboxes;
};

// PERFORMANCE_STORE_PROTOCOL. Empty by default: it records nothing (Start/End return
// EFI_UNSUPPORTED) and enumerates nothing. Seed() gives it measurements to enumerate (as if
// earlier boot phases had recorded them); Recording(true) makes it keep the calls it gets.
class PerformanceStore {
 public:
  struct Measurement {
    std::string Token;
    uint64_t Start = 0;
    uint64_t End = 0;
  };
  struct Call {
    bool IsStart;
    std::string Token;
    uint64_t Counter;
  };
  PerformanceStore();
  ~PerformanceStore();
  PerformanceStore(const PerformanceStore &) = delete;
  PerformanceStore &operator=(const PerformanceStore &) = delete;

  void Seed(const std::vector<Measurement> &Measurements);
  void Recording(bool On);
  const std::vector<Call> &Calls() const;

  struct State;

 private:
  std::unique_ptr<State> S;
};

// A Secure Boot verifier: EFI_SECURITY2_ARCH_PROTOCOL accepts an image whose SHA-256 is on its
// allow list and refuses any other with EFI_SECURITY_VIOLATION; EFI_SECURITY_ARCH_PROTOCOL
// (path only) answers StateVerdict. Either protocol can be left out.
class SecurityStandIn {
 public:
  using Digest = std::array<uint8_t, 32>;
  struct Request {
    bool WithBuffer;  // FileAuthentication (true) or FileAuthenticationState
    std::vector<uint8_t> DevicePath;
    Digest ImageDigest{};  // of the buffer (FileAuthentication only)
    size_t ImageSize = 0;
    bool BootPolicy = false;
  };
  SecurityStandIn(bool InstallSecurity2, bool InstallSecurity);
  ~SecurityStandIn();
  SecurityStandIn(const SecurityStandIn &) = delete;
  SecurityStandIn &operator=(const SecurityStandIn &) = delete;

  void Allow(const Digest &ImageDigest);
  void SetStateVerdict(EFI_STATUS Status);
  const std::vector<Request> &Requests() const;

  static Digest Sha256(const void *Data, size_t Size);

  struct State;

 private:
  std::unique_ptr<State> S;
};

// Sets the "SecureBoot" global variable (one byte) of the current platform.
EFI_STATUS SetSecureBootVariable(uint8_t Value);

}  // namespace Host
