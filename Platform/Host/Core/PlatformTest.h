// GoogleTest fixture for every test that runs on the host platform.
//
// SetUp creates a fresh platform (virtual clock unless Options() says otherwise), loads an
// image handle named u"UnitTest" that owns whatever the test body allocates, and binds the
// runtime library to it (RuntimeLibInit), so product functions can be called directly.
// TearDown fails the test when
//   - a pool or page allocation made after SetUp is still held (the report names address,
//     size, memory type and owning image), unless ExitBootServices succeeded (the memory then
//     belongs to the OS; such tests check OutstandingAllocations() themselves),
//   - the platform recorded a diagnostic (bad FreePool/FreePages, TPL misuse, a boot service
//     after ExitBootServices),
//   - the TPL is not back at TPL_APPLICATION,
// and then destroys the platform.
#pragma once

#include <gtest/gtest.h>

#include "HostPlatform.h"

namespace Host {

class PlatformTest : public ::testing::Test {
 protected:
  // Options for Create; override to change RAM, clock or the variable store.
  virtual PlatformOptions Options() const { return PlatformOptions(); }

  void SetUp() override;
  void TearDown() override;

  Host::Platform &Platform() { return *P; }
  EFI_HANDLE ImageHandle() const { return Image; }
  EFI_SYSTEM_TABLE *SystemTable() { return P->SystemTable(); }
  EFI_BOOT_SERVICES *BootServices() { return P->BootServices(); }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return P->RuntimeServices(); }
  void AdvanceSeconds(uint64_t S) { P->AdvanceSeconds(S); }
  void AdvanceMilliseconds(uint64_t Ms) { P->AdvanceMilliseconds(Ms); }

  // Adds a non-fatal failure for every allocation made since SetUp (or the last
  // SimulateReset) that is still held. Returns true when there is none.
  bool ExpectNoLeaks();
  // Adds a non-fatal failure for every diagnostic the platform recorded (TearDown does this
  // too). Returns true when there is none.
  bool ExpectNoDiagnostics();
  // Allocations made since SetUp that are still held.
  std::vector<Host::Platform::Allocation> LeaksSinceSetUp() const;
  // Destroys the platform and creates it again with the same options (non-volatile variables
  // survive when Options().VariableStorePath is set), with a new UnitTest image bound to the
  // runtime library. Allocations of the old platform are gone with it, unchecked.
  void SimulateReset();

 private:
  void Bring();
  Host::Platform *P = nullptr;
  EFI_HANDLE Image = nullptr;
  uint64_t BaselineSerial = 0;
};

}  // namespace Host
