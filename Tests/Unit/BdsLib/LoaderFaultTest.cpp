// Loaders that fail after they took pages give them back. The faults come from small devices
// that fail where the host platform's stand-ins never do: a file system whose reads fail or come
// up short, a load-file device with a scripted sequence of answers, and a firmware volume whose
// file cannot be read once its size is known.
#include <cstring>
#include <deque>

#include "BdsInternal.h"
#include "BdsLibTestSupport.h"
#include "Runtime/UefiLib.h"
#include "HostStorage.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/LoadFile.h"
#include "Protocol/PxeBaseCode.h"
#include "Protocol/SimpleFileSystem.h"

namespace BdsTest {
namespace {

constexpr EFI_GUID DeviceGuid = {0x3d1f6a52, 0x7e0b, 0x4c61, {0xa4, 0x9e, 0x5b, 0x20, 0x71, 0x0c, 0x88, 0x19}};
constexpr EFI_GUID FileGuid = {0x9b2e4c70, 0x15d3, 0x4a8f, {0xb1, 0x6c, 0x0e, 0x42, 0x93, 0x57, 0xd8, 0x21}};

// ---- A file system whose file reads fail or come up short ----------------------------------
struct BrokenFileSystem {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL FileSystem;
  EFI_FILE_PROTOCOL Root;
  EFI_FILE_PROTOCOL File;
  // Larger than one 4 KiB page, so the loader needs two pages, and larger than the 4000 bytes that
  // the short read claims.
  UINT64 FileSize = 5000;
  EFI_STATUS ReadStatus = EFI_DEVICE_ERROR;
  UINTN ReadDelivers = 0;  // bytes a "successful" read claims
  // Opens and Closes count the volume root and the file together; equal totals therefore mean that
  // both were closed.
  unsigned Opens = 0, Closes = 0, Reads = 0;
  std::u16string OpenedName;
};

// The protocol functions reach their device through this pointer. A test sets it before installing
// the protocol and TearDown clears it, so one such device can be active at a time.
BrokenFileSystem *Broken = nullptr;

EFI_STATUS EFIAPI FsOpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) {
  ++Broken->Opens;
  *Root = &Broken->Root;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsOpen(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **File, const CHAR16 *Name, UINT64, UINT64) {
  ++Broken->Opens;
  Broken->OpenedName = Name;
  *File = &Broken->File;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsClose(EFI_FILE_PROTOCOL *) {
  ++Broken->Closes;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FsRead(EFI_FILE_PROTOCOL *, UINTN *Size, VOID *) {
  ++Broken->Reads;
  // On an error Size keeps the caller's value. On success only the claimed count changes and no
  // data is written, which is enough because the loader has to reject the read by its count.
  if (!EFI_ERROR(Broken->ReadStatus)) *Size = Broken->ReadDelivers;
  return Broken->ReadStatus;
}
EFI_STATUS EFIAPI FsGetInfo(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *Size, VOID *Buffer) {
  // Room for the fixed fields and the NUL of an empty file name. A caller that offers less learns
  // the size and is expected to call again.
  const UINTN Needed = SIZE_OF_EFI_FILE_INFO + sizeof(CHAR16);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Zeroing also leaves the name empty and the attributes clear, so the entry does not look like a
  // directory.
  std::memset(Buffer, 0, Needed);
  auto *Info = static_cast<EFI_FILE_INFO *>(Buffer);
  Info->Size = Needed;
  Info->FileSize = Broken->FileSize;
  return EFI_SUCCESS;
}

// ---- A load-file device with scripted answers ---------------------------------------------
struct ScriptedNic {
  EFI_LOAD_FILE_PROTOCOL LoadFile;
  EFI_PXE_BASE_CODE_PROTOCOL BaseCode;
  // Each call takes one answer from the front; a call beyond the script fails with
  // EFI_DEVICE_ERROR.
  std::deque<EFI_STATUS> Answers;  // of the LoadFile calls in order
  UINTN FileSize = 8192;
  unsigned Stops = 0;
};

ScriptedNic *Nic = nullptr;

// EFI_BUFFER_TOO_SMALL reports the size; EFI_SUCCESS delivers the file (0x5A bytes).
EFI_STATUS EFIAPI NicLoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *Size,
                              VOID *Buffer) {
  if (Nic->Answers.empty()) return EFI_DEVICE_ERROR;
  const EFI_STATUS Status = Nic->Answers.front();
  Nic->Answers.pop_front();
  if (Status == EFI_BUFFER_TOO_SMALL) *Size = Nic->FileSize;
  if (Status == EFI_SUCCESS) {
    // Even a scripted success fails without a large enough buffer, so a loader that skips the size
    // query or allocates too little cannot pass.
    if (Buffer == nullptr || *Size < Nic->FileSize) return EFI_DEVICE_ERROR;
    std::memset(Buffer, 0x5A, Nic->FileSize);
    *Size = Nic->FileSize;
  }
  return Status;
}
EFI_STATUS EFIAPI NicStop(EFI_PXE_BASE_CODE_PROTOCOL *) {
  ++Nic->Stops;
  return EFI_SUCCESS;
}

// ---- A firmware volume whose file read fails ----------------------------------------------
struct UnreadableVolume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Volume;
  unsigned SizeQueries = 0, Reads = 0;
};

UnreadableVolume *Unreadable = nullptr;

EFI_STATUS EFIAPI FvReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, EFI_SECTION_TYPE, UINTN,
                                VOID **, UINTN *, UINT32 *) {
  // No section is ever found, which leaves ReadFile as the only way to get at the file.
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI FvReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, VOID **Buffer, UINTN *Size,
                             EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
  // A null Buffer asks only for the size and succeeds; a call that wants the data is counted and
  // fails. The loader therefore meets the error after it has learned how much memory to take.
  if (Buffer == nullptr) {
    ++Unreadable->SizeQueries;
    *Size = 6000;
    return EFI_SUCCESS;
  }
  ++Unreadable->Reads;
  return EFI_DEVICE_ERROR;
}

class LoaderFaultTest : public BdsLibTest {
 protected:
  void SetUp() override {
    BdsLibTest::SetUp();
    // Built before any Install, which hands out a pointer to these bytes. DevicePath must not be
    // changed while the handle carries it.
    DevicePath = PathOf({VendorNode(DeviceGuid)});
  }
  void TearDown() override {
    for (const auto &[Guid, Interface] : Installed)
      gBS->UninstallProtocolInterface(Handle, Guid, Interface);
    // The device path comes off last, because a handle ceases to exist with its last protocol.
    if (Handle != nullptr) gBS->UninstallProtocolInterface(Handle, &gEfiDevicePathProtocolGuid, DevicePath.data());
    Broken = nullptr;
    Nic = nullptr;
    Unreadable = nullptr;
    BdsLibTest::TearDown();
  }
  // Puts the device path and Interface on the test device's handle.
  void Install(const EFI_GUID *Guid, void *Interface) {
    // The first call creates the handle and gives it the device path. Later calls add to the same
    // handle, which is how the network device gets both of its protocols.
    if (Handle == nullptr)
      ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                              DevicePath.data()),
                EFI_SUCCESS);
    ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
    // Only interfaces that were really installed are recorded for TearDown.
    Installed.emplace_back(Guid, Interface);
  }
  bool NothingHeld() { return LeaksSinceSetUp().empty(); }

  EFI_HANDLE Handle = nullptr;
  Bytes DevicePath;
  std::vector<std::pair<const EFI_GUID *, void *>> Installed;
};

// Each case gets as far as one read into allocated pages and then fails. The short read is the
// subtle one: the device reports success with 4000 of 5000 bytes, and the loader itself must turn
// that into EFI_DEVICE_ERROR. EFI_NO_MEDIA must reach the caller unchanged.
TEST_F(LoaderFaultTest, FileSystemLoaderReleasesThePagesOfAFailedRead) {
  const struct {
    const char *Name;
    EFI_STATUS ReadStatus;
    UINTN Delivered;
    EFI_STATUS Expected;
  } Cases[] = {
      {"read fails", EFI_DEVICE_ERROR, 0, EFI_DEVICE_ERROR},
      {"read comes up short", EFI_SUCCESS, 4000, EFI_DEVICE_ERROR},
      {"read ends at the media's end", EFI_NO_MEDIA, 0, EFI_NO_MEDIA},
  };
  BrokenFileSystem Fs;
  Fs.FileSystem = {EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION, FsOpenVolume};
  Fs.Root = {};
  Fs.Root.Open = FsOpen;
  Fs.Root.Close = FsClose;
  Fs.File = {};
  Fs.File.Close = FsClose;
  Fs.File.Read = FsRead;
  Fs.File.GetInfo = FsGetInfo;
  Broken = &Fs;
  Install(&gEfiSimpleFileSystemProtocolGuid, &Fs.FileSystem);
  // Two file nodes follow the device; the check on OpenedName shows that only the first one names
  // the file.
  const Bytes Path = PathOf({VendorNode(DeviceGuid), FileNode(u"Image"), FileNode(u"ignored")});
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fs.ReadStatus = C.ReadStatus;
    Fs.ReadDelivers = C.Delivered;
    // The same device serves all cases, so the counters start from zero for each.
    Fs.Opens = Fs.Closes = Fs.Reads = 0;
    EXPECT_EQ(Load(Path).Status, C.Expected);
    EXPECT_EQ(Fs.Reads, 1u) << "the pages were allocated and read into";
    EXPECT_EQ(Fs.Closes, Fs.Opens) << "file and root are closed";
    EXPECT_EQ(Fs.OpenedName, u"Image");
    EXPECT_TRUE(NothingHeld());
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
    UINTN Count = 0;
    // A loader could close its files and still keep the protocol open on the handle, so the open
    // records are searched for a remaining BY_DRIVER entry.
    ASSERT_EQ(gBS->OpenProtocolInformation(Handle, &gEfiSimpleFileSystemProtocolGuid, &Entries, &Count), EFI_SUCCESS);
    for (UINTN I = 0; I < Count; ++I)
      EXPECT_EQ(Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER, 0u) << "the file system is closed again";
    // The caller owns the returned list. Keeping it would also make NothingHeld fail in the next
    // case.
    gBS->FreePool(Entries);
  }
}

// When the agent is busy, the loader stops it and starts over with the size query. In the second
// case the calls run size, busy, Stop, size, success, and the pages taken before the busy answer
// must be released. An agent that stays busy is asked four times with three stops between, and
// then its status is returned.
TEST_F(LoaderFaultTest, LoadFileLoaderReleasesThePagesOfAFailedLoadAndRestartsABusyAgent) {
  ScriptedNic Device;
  Device.LoadFile = {NicLoadFile};
  Device.BaseCode = {};
  Device.BaseCode.Revision = EFI_PXE_BASE_CODE_PROTOCOL_REVISION;
  Device.BaseCode.Stop = NicStop;
  Nic = &Device;
  Install(&gEfiLoadFileProtocolGuid, &Device.LoadFile);
  Install(&gEfiPxeBaseCodeProtocolGuid, &Device.BaseCode);
  // Short names for the two statuses, so that the rows below read as call sequences.
  constexpr EFI_STATUS Size = EFI_BUFFER_TOO_SMALL, Busy = EFI_ALREADY_STARTED;
  const struct {
    const char *Name;
    std::deque<EFI_STATUS> Answers;
    EFI_STATUS Expected;
    unsigned Stops;
  } Cases[] = {
      {"the load fails", {Size, EFI_DEVICE_ERROR}, EFI_DEVICE_ERROR, 0},
      {"busy on the load into the pages", {Size, Busy, Size, EFI_SUCCESS}, EFI_SUCCESS, 1},
      {"busy when asked for the size", {Busy, Size, EFI_SUCCESS}, EFI_SUCCESS, 1},
      {"busy for good", {Busy, Busy, Busy, Busy}, Busy, 3},
      {"no boot file", {EFI_NOT_FOUND}, EFI_NOT_FOUND, 0},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    // The script is copied because NicLoadFile consumes it.
    Device.Answers = C.Answers;
    Device.Stops = 0;
    Loaded L = Load(DevicePath);
    EXPECT_EQ(L.Status, C.Expected);
    EXPECT_EQ(Device.Stops, C.Stops);
    if (!EFI_ERROR(L.Status)) {
      EXPECT_EQ(L.Size, Device.FileSize);
      EXPECT_EQ(L.Contents, Bytes(Device.FileSize, 0x5A));
    }
    EXPECT_TRUE(NothingHeld()) << "pages of every failed attempt were released";
    // Together with the expected status this fixes the number of calls: leftover answers mean that
    // the loader gave up too early.
    EXPECT_TRUE(Device.Answers.empty()) << "every scripted call was made";
  }
}

// With only the unreadable volume present, its read error is the result. Once a second volume
// holds the file, the same path must load from there, and the pages taken for the failed read must
// be gone in both situations.
TEST_F(LoaderFaultTest, FirmwareVolumeLoaderReleasesThePagesOfAFailedReadAndTriesTheNextVolume) {
  UnreadableVolume Fv;
  Fv.Volume = {};
  Fv.Volume.ReadFile = FvReadFile;
  Fv.Volume.ReadSection = FvReadSection;
  Unreadable = &Fv;
  Install(&gEfiFirmwareVolume2ProtocolGuid, &Fv.Volume);
  // The path starts directly with the file's GUID and names no device, so the loader has to look
  // for a volume that can supply the file.
  const Bytes Path = PathOf({Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
                                  Bytes(reinterpret_cast<const uint8_t *>(&FileGuid),
                                        reinterpret_cast<const uint8_t *>(&FileGuid) + 16))});
  EXPECT_EQ(Load(Path).Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Fv.Reads, 1u);
  EXPECT_TRUE(NothingHeld());

  // 7000 bytes, unlike the 6000 that the unreadable volume reports, so a size carried over from
  // the failed attempt would show.
  const Bytes Contents = Pattern(7000, 4);
  {
    // The inner block limits the life of the second volume to this load.
    Host::FirmwareVolume Good({Host::RawFile(FileGuid, Contents)});
    ASSERT_EQ(Good.Status(), EFI_SUCCESS);
    Loaded L = Load(Path);
    ASSERT_EQ(L.Status, EFI_SUCCESS);
    EXPECT_TRUE(L.Contents == Contents) << "the next volume had the file";
    // The count rises from 1 to 2, which proves that the unreadable volume was tried again before
    // the good one supplied the file.
    EXPECT_EQ(Fv.Reads, 2u);
    EXPECT_TRUE(NothingHeld());
  }
}

}  // namespace
}  // namespace BdsTest
