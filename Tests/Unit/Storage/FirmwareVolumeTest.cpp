// The firmware volume of GUID-named files: sections, whole files as section streams, buffer
// handling, enumeration, its Fv() device path and files taken from a host directory.
#include <cstring>

#include "HostStorage.h"
#include "Platform/Host/Core/PlatformTest.h"
#include "StorageTestSupport.h"

namespace {

// Builds a Host::FirmwareVolume from three files and reads it back through its protocol: single
// sections, whole files, the enumeration and the device path. SetUp adds a file with one PE32
// section, a file with mixed sections and a raw file without sections, in the order the
// enumeration must return them. A null buffer pointer makes a read allocate from pool, and the
// test then frees the result; otherwise the caller's own buffer is filled. The last test checks
// how names in a host directory turn into GUID-named files.
const EFI_GUID KernelFile = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE1}};
const EFI_GUID MixedFile = {
    0x2A0B2C3D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
// The directory test writes this GUID as a file name, 7C7C7C7C-0101-0202-0303-040405050606: the
// first three fields are printed as numbers, the last eight bytes in their stored order.
const EFI_GUID RawOnly = {
    0x7C7C7C7C, 0x0101, 0x0202, {0x03, 0x03, 0x04, 0x04, 0x05, 0x05, 0x06, 0x06}};
const EFI_GUID Missing = {0xDEADBEEF, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// The PE32 section stands between the RAW ones, so RAW instance 1 is the third section: instances
// are counted per type, not by position. With 4-byte headers the sections take 7, 6 and 9 bytes,
// so the first two need padding in the stream.
Host::FirmwareFile Mixed() {
  Host::FirmwareFile F;
  F.Name = MixedFile;
  F.Type = EFI_FV_FILETYPE_FREEFORM;
  F.Sections = {{EFI_SECTION_RAW, {1, 2, 3}},
                {EFI_SECTION_PE32, {'M', 'Z'}},
                {EFI_SECTION_RAW, {4, 5, 6, 7, 8}}};
  return F;
}

class FirmwareVolumeTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    // The base class prepares the platform that the volume publishes itself on, so it runs first.
    // TearDown goes the other way and drops the volume while the platform is still there.
    Host::PlatformTest::SetUp();
    Fv = std::make_unique<Host::FirmwareVolume>(
        std::vector<Host::FirmwareFile>{Host::Pe32File(KernelFile, StorageTest::Pattern(10000, 9)),
                                        Mixed(), Host::RawFile(RawOnly, {9, 8, 7})});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a volume
    // that failed to start.
    ASSERT_EQ(Fv->Status(), EFI_SUCCESS);
    P = Fv->Protocol();
    ASSERT_NE(P, nullptr);
  }
  void TearDown() override {
    Fv.reset();
    Host::PlatformTest::TearDown();
  }

  // Passes a null buffer pointer so that ReadSection allocates the buffer, then copies the bytes
  // to Out and frees the pool memory. When the read fails, Out keeps what it held before.
  EFI_STATUS Section(const EFI_GUID &Name, EFI_SECTION_TYPE Type, UINTN Instance,
                     std::vector<uint8_t> &Out) {
    void *Buffer = nullptr;
    UINTN Size = 0;
    // Starts nonzero, so the 0 checked after a successful read must have been written by the call.
    UINT32 Auth = 1;
    EFI_STATUS Status = P->ReadSection(P, &Name, Type, Instance, &Buffer, &Size, &Auth);
    if (Status == EFI_SUCCESS) {
      Out.assign(static_cast<uint8_t *>(Buffer), static_cast<uint8_t *>(Buffer) + Size);
      EXPECT_EQ(Auth, 0u);
      BootServices()->FreePool(Buffer);
    }
    return Status;
  }

  std::unique_ptr<Host::FirmwareVolume> Fv;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *P = nullptr;
};

TEST_F(FirmwareVolumeTest, ReadSectionFindsSectionsByTypeAndInstance) {
  struct Case {
    const char *Name;
    const EFI_GUID &File;
    EFI_SECTION_TYPE Type;
    UINTN Instance;
    EFI_STATUS Status;
    std::vector<uint8_t> Contents;
  } Cases[] = {
      {"PE32 image", KernelFile, EFI_SECTION_PE32, 0, EFI_SUCCESS, StorageTest::Pattern(10000, 9)},
      {"second PE32", KernelFile, EFI_SECTION_PE32, 1, EFI_NOT_FOUND, {}},
      {"no RAW section", KernelFile, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}},
      {"first RAW", MixedFile, EFI_SECTION_RAW, 0, EFI_SUCCESS, {1, 2, 3}},
      {"second RAW", MixedFile, EFI_SECTION_RAW, 1, EFI_SUCCESS, {4, 5, 6, 7, 8}},
      {"PE32 between", MixedFile, EFI_SECTION_PE32, 0, EFI_SUCCESS, {'M', 'Z'}},
      {"RAW file has no sections", RawOnly, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}},
      {"unknown file", Missing, EFI_SECTION_PE32, 0, EFI_NOT_FOUND, {}},
  };
  for (const Case &C : Cases) {
    // New for each case: a failed read leaves it empty, which matches the empty Contents of the
    // failing cases.
    std::vector<uint8_t> Out;
    EXPECT_EQ(Section(C.File, C.Type, C.Instance, Out), C.Status) << C.Name;
    EXPECT_EQ(Out, C.Contents) << C.Name;
  }
}

TEST_F(FirmwareVolumeTest, ReadFileReturnsTheSectionStreamOrTheRawBytes) {
  EFI_FV_FILETYPE Type = 0;
  EFI_FV_FILE_ATTRIBUTES Attributes = 1;
  UINT32 Auth = 1;
  UINTN Size = 0;
  // A null Buffer argument asks only for size, type and attributes. The call succeeds without
  // returning data, and Attributes and Auth must change from 1 to 0.
  ASSERT_EQ(P->ReadFile(P, &MixedFile, nullptr, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  // Each section starts on a 4-byte boundary.
  const std::vector<uint8_t> Stream = {
      7, 0, 0, EFI_SECTION_RAW, 1, 2, 3, 0, 6, 0, 0, EFI_SECTION_PE32, 'M', 'Z', 0, 0,
      9, 0, 0, EFI_SECTION_RAW, 4, 5, 6, 7, 8};
  // The size includes the padding between sections but adds none after the last: 7 is padded to 8,
  // 6 is padded to 8, and 9 more make 25. The length in each section header counts the header but
  // not the padding.
  EXPECT_EQ(Size, Stream.size());
  EXPECT_EQ(Type, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(Attributes, 0u);
  EXPECT_EQ(Auth, 0u);

  std::vector<uint8_t> Caller(Size);
  void *Buffer = Caller.data();
  ASSERT_EQ(P->ReadFile(P, &MixedFile, &Buffer, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Caller, Stream);

  uint8_t Short[4] = {};
  Buffer = Short;
  // A short buffer brings a warning, not an error: the first 4 bytes are still copied, and Size is
  // raised to the full 25.
  Size = sizeof Short;
  EXPECT_EQ(P->ReadFile(P, &MixedFile, &Buffer, &Size, &Type, &Attributes, &Auth),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Stream.size());
  EXPECT_EQ(std::vector<uint8_t>(Short, Short + 4),
            std::vector<uint8_t>(Stream.begin(), Stream.begin() + 4));

  // Now the argument is valid but the pointer it leads to is null, which asks ReadFile to
  // allocate. Size still holds 25 from the call before and is replaced by the file's 3 bytes.
  Buffer = nullptr;
  ASSERT_EQ(P->ReadFile(P, &RawOnly, &Buffer, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(
      std::vector<uint8_t>(static_cast<uint8_t *>(Buffer), static_cast<uint8_t *>(Buffer) + Size),
      std::vector<uint8_t>({9, 8, 7}));
  BootServices()->FreePool(Buffer);

  EXPECT_EQ(P->ReadFile(P, &Missing, nullptr, &Size, &Type, &Attributes, &Auth), EFI_NOT_FOUND);
  EXPECT_EQ(P->ReadFile(P, &RawOnly, nullptr, &Size, nullptr, &Attributes, &Auth),
            EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareVolumeTest, SectionsFrom16MiBOnUseTheExtendedHeader) {
  const size_t Data = (16u << 20) - 4;  // with a 4-byte header the size no longer fits 24 bits
  // SetUp already added a file with this name. Later reads of the name must give the new contents.
  Fv->AddFile(Host::Pe32File(KernelFile, std::vector<uint8_t>(Data, 0xAB)));
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  UINT32 Auth;
  // Just large enough for the extended section header, so the read cuts the stream off right after
  // it.
  uint8_t Header[8];
  void *Buffer = Header;
  UINTN Size = sizeof Header;
  ASSERT_EQ(P->ReadFile(P, &KernelFile, &Buffer, &Size, &Type, &Attributes, &Auth),
            EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 8 + Data);
  // The full size is 16,777,212 + 8 = 16,777,220, or 0x01000004. It follows the three 0xFF bytes
  // and the type as 04 00 00 01, low byte first.
  const uint32_t Extended = uint32_t(8 + Data);
  EXPECT_EQ(std::vector<uint8_t>(Header, Header + 8),
            std::vector<uint8_t>({0xFF, 0xFF, 0xFF, EFI_SECTION_PE32, uint8_t(Extended),
                                  uint8_t(Extended >> 8), uint8_t(Extended >> 16),
                                  uint8_t(Extended >> 24)}));
  std::vector<uint8_t> Image;
  // ReadSection returns the contents without the header, so the size is Data and not Data + 8.
  ASSERT_EQ(Section(KernelFile, EFI_SECTION_PE32, 0, Image), EFI_SUCCESS);
  EXPECT_EQ(Image.size(), Data);
}

TEST_F(FirmwareVolumeTest, GetNextFileWalksTheFilesOfAType) {
  auto Walk = [&](EFI_FV_FILETYPE Filter) {
    std::vector<EFI_GUID> Names;
    uint64_t Key = 0;
    // The limit is well above the three files, so an enumeration that never reports its end fails
    // the comparison instead of hanging the test.
    for (int I = 0; I < 10; ++I) {
      // Type carries the filter in and the type of the found file out, so it is set again each
      // round. Otherwise a walk over all types would narrow to the type of the first file found.
      EFI_FV_FILETYPE Type = Filter;
      EFI_GUID Name;
      EFI_FV_FILE_ATTRIBUTES Attributes;
      UINTN Size;
      EFI_STATUS Status = P->GetNextFile(P, &Key, &Type, &Name, &Attributes, &Size);
      if (Status == EFI_NOT_FOUND) break;
      EXPECT_EQ(Status, EFI_SUCCESS);
      if (Filter != EFI_FV_FILETYPE_ALL) EXPECT_EQ(Type, Filter);
      Names.push_back(Name);
    }
    return Names;
  };
  // Walk keeps its key in a uint64_t, so the protocol must not need more than these 8 bytes.
  EXPECT_EQ(P->KeySize, 8u);
  EXPECT_EQ(Walk(EFI_FV_FILETYPE_ALL), std::vector<EFI_GUID>({KernelFile, MixedFile, RawOnly}));
  EXPECT_EQ(Walk(EFI_FV_FILETYPE_RAW), std::vector<EFI_GUID>({RawOnly}));
  EXPECT_EQ(Walk(EFI_FV_FILETYPE_DRIVER), std::vector<EFI_GUID>());
}

TEST_F(FirmwareVolumeTest, TheFvPathLeadsToTheVolumeWithTheFileNodeRemaining) {
  std::vector<uint8_t> FvNode = StorageTest::NodeBytes(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP,
                                                       StorageTest::GuidBytes(Fv->Guid()));
  EXPECT_EQ(StorageTest::PathBytes(Fv->DevicePath()),
            StorageTest::Concat({FvNode, StorageTest::EndBytes()}));
  std::vector<uint8_t> FileNode = StorageTest::NodeBytes(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP,
                                                         StorageTest::GuidBytes(KernelFile));
  std::vector<uint8_t> Full = StorageTest::Concat({FvNode, FileNode, StorageTest::EndBytes()});
  // LocateDevicePath moves this pointer past the nodes it matched. It points into Full, which must
  // therefore stay alive and unchanged until the checks are done.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full.data());
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(BootServices()->LocateDevicePath(&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Found),
            EFI_SUCCESS);
  EXPECT_EQ(Found, Fv->Handle());
  // Only the volume's node was matched: 4 header bytes plus a 16-byte GUID move the pointer 20
  // bytes, onto the file node.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Remaining), Full.data() + FvNode.size());
  // Even a write of zero files with a null list is answered as write-protected, not as a bad
  // parameter.
  EXPECT_EQ(P->WriteFile(P, 0, EFI_FV_RELIABLE_WRITE, nullptr), EFI_WRITE_PROTECTED);
}

TEST_F(FirmwareVolumeTest, FilesComeFromAHostDirectoryNamedByGuid) {
  StorageTest::ScratchDirectory Dir;
  Dir.Write("b1b621d5-f19c-41a5-830b-d9152c69aae1.efi", "MZ-image");
  Dir.Write("7C7C7C7C-0101-0202-0303-040405050606", "raw");
  // This name and the next are skipped without failing the call: one is no GUID, and the other has
  // a GUID followed by something other than the .efi ending.
  Dir.Write("not-a-guid.efi", "x");
  Dir.Write("b1b621d5-f19c-41a5-830b-d9152c69aae1x", "bad suffix");
  std::vector<Host::FirmwareFile> Files;
  ASSERT_TRUE(Host::FirmwareFilesFromDirectory(Dir.Path(), Files));
  ASSERT_EQ(Files.size(), 2u);
  EXPECT_EQ(Files[0].Name, RawOnly);  // upper-case hex sorts first
  EXPECT_EQ(Files[0].Type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(std::string(Files[0].Raw.begin(), Files[0].Raw.end()), "raw");
  EXPECT_EQ(Files[1].Name, KernelFile);
  ASSERT_EQ(Files[1].Sections.size(), 1u);
  EXPECT_EQ(Files[1].Sections[0].Type, EFI_SECTION_PE32);
  EXPECT_EQ(std::string(Files[1].Sections[0].Data.begin(), Files[1].Sections[0].Data.end()),
            "MZ-image");
  // A directory that does not exist makes the call return false, so it can be told apart from one
  // without usable files.
  EXPECT_FALSE(Host::FirmwareFilesFromDirectory(Dir.Join("none"), Files));
}

}  // namespace
