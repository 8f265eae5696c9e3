// The GoogleTest fixture of the host platform.
#include "PlatformTest.h"

#include <cstdio>
#include <sstream>

#if defined(HOST_HAVE_RUNTIME) && __has_include("Runtime/UefiLib.h")
#include "Runtime/UefiLib.h"
#define HOST_BIND_RUNTIME 1
#else
#define HOST_BIND_RUNTIME 0
#endif

namespace Host {
namespace {

const char *MemoryTypeName(EFI_MEMORY_TYPE Type) {
  // Indexed by the enum value, so the entries must keep the UEFI order with one for each value
  // below EfiMaxMemoryType: value 4 gives "EfiBootServicesData".
  static const char *const Names[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",
      "EfiBootServicesCode",   "EfiBootServicesData",    "EfiRuntimeServicesCode",
      "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
      "EfiACPIReclaimMemory",  "EfiACPIMemoryNVS",       "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace", "EfiPalCode",        "EfiPersistentMemory",
      "EfiUnacceptedMemoryType"};
  return Type < EfiMaxMemoryType ? Names[Type] : "OEM/OS memory type";
}

std::string Describe(const Platform::Allocation &A) {
  std::ostringstream Out;
  // Room for "0x", the 16 digits of a full 64-bit address and the terminator, 19 characters in
  // all.
  char Address[24];
  std::snprintf(Address, sizeof Address, "0x%llx", static_cast<unsigned long long>(A.Address));
  Out << (A.Pages ? "pages: " : "pool: ") << A.Size << " bytes at " << Address << " ("
      << MemoryTypeName(A.Type) << ") allocated by image '" << Utf16ToUtf8(A.OwnerName)
      << "' as allocation #" << A.Serial;
  return Out.str();
}

}  // namespace

void PlatformTest::SetUp() { Bring(); }

void PlatformTest::Bring() {
  P = Platform::Create(Options());
  // A failed ASSERT leaves only Bring. GoogleTest still calls TearDown after a fatal failure in
  // SetUp, which is why TearDown accepts a null P.
  ASSERT_NE(P, nullptr) << "the host platform could not be created (see stderr)";
  ASSERT_EQ(P->LoadImage(nullptr, u"UnitTest", &Image), EFI_SUCCESS);
  P->SetDefaultOwner(Image);
#if HOST_BIND_RUNTIME
  ASSERT_EQ(RuntimeLibInit(Image, P->SystemTable()), EFI_SUCCESS);
#endif
  // Taken last, so what the image load and the library binding allocated stays below the baseline.
  // With a baseline of 12, a held allocation with serial 11 is ignored and one with 12 is a leak.
  BaselineSerial = P->NextAllocationSerial();
}

void PlatformTest::TearDown() {
  if (!P) return;
  if (!P->BootServicesExited()) ExpectNoLeaks();
  ExpectNoDiagnostics();
  EXPECT_EQ(P->CurrentTpl(), TPL_APPLICATION) << "the test ended at a raised TPL";
  // The checks above read through P, so they must come before this.
  Platform::Destroy();
  P = nullptr;
  Image = nullptr;
}

std::vector<Platform::Allocation> PlatformTest::LeaksSinceSetUp() const {
  std::vector<Host::Platform::Allocation> Leaks;
  // Without a platform the list is empty, so ExpectNoLeaks returns true.
  if (!P) return Leaks;
  for (const auto &A : P->OutstandingAllocations())
    if (A.Serial >= BaselineSerial) Leaks.push_back(A);
  return Leaks;
}

bool PlatformTest::ExpectNoLeaks() {
  std::vector<Host::Platform::Allocation> Leaks = LeaksSinceSetUp();
  for (const auto &A : Leaks) ADD_FAILURE() << "leak: " << Describe(A);
  return Leaks.empty();
}

bool PlatformTest::ExpectNoDiagnostics() {
  std::vector<std::string> Diagnostics = P ? P->Diagnostics() : std::vector<std::string>();
  for (const std::string &D : Diagnostics) ADD_FAILURE() << "firmware diagnostic: " << D;
  return Diagnostics.empty();
}

// Bring also takes a new baseline, image handle and default owner. Handles and table pointers the
// test got earlier belong to the old platform and must be fetched again.
void PlatformTest::SimulateReset() {
  Platform::Destroy();
  P = nullptr;
  Image = nullptr;
  Bring();
}

}  // namespace Host
