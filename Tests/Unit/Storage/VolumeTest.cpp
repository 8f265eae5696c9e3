// The read-only file system over a host directory: reads, EFI_FILE_INFO, paths, directory
// listings, write refusal, publication modes and the fsN mapping table.
#include <cstring>
#include <filesystem>

#include "HostStorage.h"
#include "Platform/Host/Core/PlatformTest.h"
#include "StorageTestSupport.h"

namespace {

using StorageTest::Pattern;
using StorageTest::ScratchDirectory;

// Builds a small directory tree, puts a Host::Volume over it and drives it through the UEFI file
// protocol and the boot services, comparing status codes, bytes and handle counts. SetUp makes the
// tree, OpenRoot gives the root handle, and Open derives further handles from any handle already
// open. ReadAll, InfoBytes and NextEntry fetch raw bytes, and Parse turns an EFI_FILE_INFO record
// into the plain struct that the tests compare. Open handles are counted by the volume and their
// records come from pool, so tests close what they open, the root last.
struct FileInfo {
  uint64_t Size = 0;
  uint64_t FileSize = 0;
  uint64_t Attribute = 0;
  std::u16string Name;
};

class VolumeTest : public Host::PlatformTest {
 protected:
  // The tests depend on this exact tree: the directory test expects A.txt and Sub as the whole
  // root listing, so another entry here would break it. The three files hold 1, 2 and 3 bytes of
  // different letters, so contents or size tell which file a path reached.
  void SetUp() override {
    Host::PlatformTest::SetUp();
    ASSERT_FALSE(Dir.Path().empty());
    Dir.Write("A.txt", "a");
    Dir.MakeDirectory("Sub/Deeper");
    Dir.Write("Sub/B.txt", "bb");
    Dir.Write("Sub/Deeper/C.txt", "ccc");
  }

  // Uses EXPECT because ASSERT needs a void function. A failure therefore shows up as a null
  // result, which the caller has to check before using the root.
  static EFI_FILE_PROTOCOL *OpenRoot(Host::Volume &V) {
    EFI_FILE_PROTOCOL *Root = nullptr;
    EXPECT_NE(V.FileSystem(), nullptr);
    if (V.FileSystem() == nullptr) return nullptr;
    EXPECT_EQ(V.FileSystem()->OpenVolume(V.FileSystem(), &Root), EFI_SUCCESS);
    return Root;
  }

  static EFI_STATUS Open(EFI_FILE_PROTOCOL *Base, const char16_t *Name, EFI_FILE_PROTOCOL **Out,
                         UINT64 Mode = EFI_FILE_MODE_READ) {
    return Base->Open(Base, Out, Name, Mode, 0);
  }

  // Reads to the end in Chunk-sized calls.
  static std::vector<uint8_t> ReadAll(EFI_FILE_PROTOCOL *File, size_t Chunk) {
    std::vector<uint8_t> Out, Buffer(Chunk);
    // The bound ends the loop if Read never reports the end. The largest file here, 3145728 bytes
    // in chunks of 4093, needs 769 calls with data and one empty call.
    for (int Calls = 0; Calls < 100000; ++Calls) {
      // Size is capacity on the way in and byte count on the way out, so it must be set again for
      // each call.
      UINTN Size = Chunk;
      EFI_STATUS Status = File->Read(File, &Size, Buffer.data());
      EXPECT_EQ(Status, EFI_SUCCESS);
      // Success with zero bytes is the end of the file, not an error.
      if (Status != EFI_SUCCESS || Size == 0) break;
      Out.insert(Out.end(), Buffer.begin(), Buffer.begin() + long(Size));
    }
    return Out;
  }

  // GetInfo with a size query first; the record's bytes.
  static std::vector<uint8_t> InfoBytes(EFI_FILE_PROTOCOL *File, const EFI_GUID &Type) {
    // With no capacity the call must fail and leave the needed size in Size. The second call then
    // passes exactly that size, which also proves that the reported size is sufficient.
    UINTN Size = 0;
    EXPECT_EQ(File->GetInfo(File, &Type, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> Bytes(Size);
    UINTN Again = Size;
    EXPECT_EQ(File->GetInfo(File, &Type, &Again, Bytes.data()), EFI_SUCCESS);
    EXPECT_EQ(Again, Size);
    return Bytes;
  }

  // Reads the fields by byte offset: Size at 0, FileSize at 8 and Attribute at 72, behind the
  // physical size and three 16-byte times. Copying with memcpy puts no alignment demand on the
  // byte vector. Input too short for the fixed part and one character gives a default FileInfo,
  // which is how an empty read becomes an empty name.
  static FileInfo Parse(const std::vector<uint8_t> &Bytes) {
    FileInfo Info;
    if (Bytes.size() < SIZE_OF_EFI_FILE_INFO + 2) return Info;
    std::memcpy(&Info.Size, Bytes.data(), 8);
    std::memcpy(&Info.FileSize, Bytes.data() + 8, 8);
    std::memcpy(&Info.Attribute, Bytes.data() + 72, 8);
    for (size_t I = SIZE_OF_EFI_FILE_INFO; I + 1 < Bytes.size(); I += 2) {
      // UTF-16 characters are joined low byte first. The loop ends at the NUL or at the last full
      // pair, so an unterminated name can't run past the buffer.
      char16_t C = char16_t(Bytes[I] | Bytes[I + 1] << 8);
      if (C == 0) break;
      Info.Name.push_back(C);
    }
    return Info;
  }

  static FileInfo InfoOf(EFI_FILE_PROTOCOL *File) {
    return Parse(InfoBytes(File, gEfiFileInfoGuid));
  }

  // The next directory entry (empty name at the end).
  static FileInfo NextEntry(EFI_FILE_PROTOCOL *Dir) {
    // 1024 bytes leave room for the fixed part and a name far longer than those used here, so
    // EFI_BUFFER_TOO_SMALL isn't expected.
    std::vector<uint8_t> Buffer(1024);
    UINTN Size = Buffer.size();
    EXPECT_EQ(Dir->Read(Dir, &Size, Buffer.data()), EFI_SUCCESS);
    // Cuts the buffer to what Read returned. At the end of the directory that is zero bytes, and
    // Parse then yields the empty name.
    Buffer.resize(Size);
    return Parse(Buffer);
  }

  // As a fixture member the directory outlives the volumes, which are locals of the test bodies.
  // Each test gets its own fixture object and so a fresh tree.
  ScratchDirectory Dir;
};

TEST_F(VolumeTest, ReadsFilesOfEverySizeWithTheirInformation) {
  struct Case {
    const char *Name;
    size_t Size;
  } Cases[] = {{"Empty", 0}, {"One", 1}, {"Page", 4096}, {"Large", 3u << 20}};
  // The size doubles as the pattern's seed, so the expected bytes can be generated again below
  // instead of being kept.
  for (const Case &C : Cases) Dir.Write(C.Name, Pattern(C.Size, uint32_t(C.Size)));
  Host::Volume V(Dir.Path());
  ASSERT_EQ(V.Status(), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *Root = OpenRoot(V);
  ASSERT_NE(Root, nullptr);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::u16string Name = Host::Utf8ToUtf16(C.Name);
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ(Open(Root, Name.c_str(), &File), EFI_SUCCESS);
    FileInfo Info = InfoOf(File);
    // The record size covers the name and its NUL: for "Page" that is the fixed part plus (4 + 1)
    // * 2 = 10 bytes.
    EXPECT_EQ(Info.Size, SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * 2);
    EXPECT_EQ(Info.FileSize, C.Size);
    EXPECT_EQ(Info.Name, Name);
    EXPECT_EQ(Info.Attribute & EFI_FILE_DIRECTORY, 0u);
    // A chunk of 4093 doesn't divide the larger sizes, so reads end off page boundaries: the
    // 4096-byte file comes as 4093 and then 3 bytes.
    EXPECT_EQ(ReadAll(File, 4093), Pattern(C.Size, uint32_t(C.Size)));
    // Starts at 1 so that, for the empty file, a call that reports success without writing the
    // position is noticed.
    UINT64 Position = 1;
    EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
    EXPECT_EQ(Position, C.Size);
    EXPECT_EQ(File->SetPosition(File, 0), EFI_SUCCESS);
    // One byte more than the file holds: the read must succeed and lower Size to the real length.
    // It also keeps the buffer non-empty for the empty file.
    std::vector<uint8_t> Whole(C.Size + 1);
    UINTN Size = Whole.size();
    EXPECT_EQ(File->Read(File, &Size, Whole.data()), EFI_SUCCESS);
    EXPECT_EQ(Size, C.Size);
    EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  }
  EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);
  EXPECT_EQ(V.OpenFileCount(), 0u);
}

// Follows one handle's position through a 100-byte file. Reading 10 bytes at 40 leaves it at 50,
// and each later step depends on the position left by the one before.
TEST_F(VolumeTest, PositionsMoveReadsAndPastTheEndIsADeviceError) {
  std::vector<uint8_t> Contents = Pattern(100, 7);
  Dir.Write("P", Contents);
  Host::Volume V(Dir.Path());
  EFI_FILE_PROTOCOL *Root = OpenRoot(V), *File = nullptr;
  ASSERT_EQ(Open(Root, u"P", &File), EFI_SUCCESS);
  ASSERT_EQ(File->SetPosition(File, 40), EFI_SUCCESS);
  uint8_t Ten[10];
  UINTN Size = sizeof Ten;
  ASSERT_EQ(File->Read(File, &Size, Ten), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(Ten, Ten + 10),
            std::vector<uint8_t>(Contents.begin() + 40, Contents.begin() + 50));
  UINT64 Position = 0;
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 50u);
  // UINT64_MAX is a request for the end of the file, not an offset, so the position becomes 100.
  EXPECT_EQ(File->SetPosition(File, UINT64_MAX), EFI_SUCCESS);
  EXPECT_EQ(File->GetPosition(File, &Position), EFI_SUCCESS);
  EXPECT_EQ(Position, 100u);
  Size = sizeof Ten;
  // Exactly at the end a read succeeds with zero bytes. One byte further, at 101, SetPosition
  // still succeeds and it is the Read that fails.
  EXPECT_EQ(File->Read(File, &Size, Ten), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(File->SetPosition(File, 101), EFI_SUCCESS);
  Size = sizeof Ten;
  EXPECT_EQ(File->Read(File, &Size, Ten), EFI_DEVICE_ERROR);
  File->Close(File);
  Root->Close(Root);
}

TEST_F(VolumeTest, PathsResolveFromTheRootAndFromAnOpenedDirectory) {
  // The rules behind the table: a leading backslash restarts at the root, "." and doubled
  // separators drop out, and ".." climbs but not above the root. Names are case-sensitive, so
  // "a.txt" misses A.txt, and "/" is no separator. The base may even be a file: "Sub\B.txt" with
  // "..\Deeper\C.txt" first climbs to Sub and then finds C.txt. Contents is null where the open
  // must fail.
  struct Case {
    const char16_t *Base;  // opened from the root first; empty: the root itself
    const char16_t *Name;
    EFI_STATUS Status;
    const char *Contents;
  } Cases[] = {
      {u"", u"A.txt", EFI_SUCCESS, "a"},
      {u"", u"\\Sub\\B.txt", EFI_SUCCESS, "bb"},
      {u"", u"Sub\\Deeper\\..\\B.txt", EFI_SUCCESS, "bb"},
      {u"", u"Sub\\.\\\\B.txt", EFI_SUCCESS, "bb"},
      {u"", u"a.txt", EFI_NOT_FOUND, nullptr},
      {u"", u"..\\A.txt", EFI_NOT_FOUND, nullptr},
      {u"", u"A.txt\\More", EFI_NOT_FOUND, nullptr},
      {u"", u"Sub\\Missing", EFI_NOT_FOUND, nullptr},
      {u"", u"Sub/B.txt", EFI_NOT_FOUND, nullptr},
      {u"Sub", u"B.txt", EFI_SUCCESS, "bb"},
      {u"Sub", u"\\A.txt", EFI_SUCCESS, "a"},
      {u"Sub", u"..\\A.txt", EFI_SUCCESS, "a"},
      {u"Sub", u"Deeper\\C.txt", EFI_SUCCESS, "ccc"},
      {u"Sub", u"A.txt", EFI_NOT_FOUND, nullptr},
      {u"Sub\\B.txt", u"..\\Deeper\\C.txt", EFI_SUCCESS, "ccc"},
  };
  Host::Volume V(Dir.Path());
  EFI_FILE_PROTOCOL *Root = OpenRoot(V);
  ASSERT_NE(Root, nullptr);
  for (const Case &C : Cases) {
    SCOPED_TRACE(Host::Utf16ToUtf8(C.Base) + " + " + Host::Utf16ToUtf8(C.Name));
    EFI_FILE_PROTOCOL *Base = Root, *File = nullptr;
    if (C.Base[0] != 0) ASSERT_EQ(Open(Root, C.Base, &Base), EFI_SUCCESS);
    EXPECT_EQ(Open(Base, C.Name, &File), C.Status);
    if (C.Status == EFI_SUCCESS && File != nullptr) {
      std::vector<uint8_t> Bytes = ReadAll(File, 64);
      EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()), C.Contents);
      File->Close(File);
    } else {
      // A failed open must leave no handle behind in the output.
      EXPECT_EQ(File, nullptr);
    }
    // The root serves all the cases, so a base is closed here just when the case opened its own.
    if (Base != Root) Base->Close(Base);
  }
  Root->Close(Root);
  EXPECT_EQ(V.OpenFileCount(), 0u);
}

TEST_F(VolumeTest, DirectoriesReadAsFileInfoRecords) {
  Host::Volume V(Dir.Path());
  EFI_FILE_PROTOCOL *Root = OpenRoot(V), *Sub = nullptr;
  ASSERT_NE(Root, nullptr);
  FileInfo RootInfo = InfoOf(Root);
  EXPECT_EQ(RootInfo.Name, u"");
  EXPECT_NE(RootInfo.Attribute & EFI_FILE_DIRECTORY, 0u);
  EXPECT_EQ(NextEntry(Root).Name, u"A.txt");  // the root has no "." or ".."
  EXPECT_EQ(NextEntry(Root).Name, u"Sub");
  EXPECT_EQ(NextEntry(Root).Name, u"");

  ASSERT_EQ(Open(Root, u"Sub", &Sub), EFI_SUCCESS);
  // Holds the fixed part but no name, so the first entry can't fit. The failed read must not
  // consume that entry: the loop below still begins with ".".
  uint8_t Small[SIZE_OF_EFI_FILE_INFO];
  UINTN Size = sizeof Small;
  ASSERT_EQ(Sub->Read(Sub, &Size, Small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + 4u);  // "." and its NUL
  struct Expected {
    const char16_t *Name;
    bool Directory;
    uint64_t FileSize;
  } Entries[] = {{u".", true, 0}, {u"..", true, 0}, {u"B.txt", false, 2}, {u"Deeper", true, 0}};
  // Entries come in name order after the two dot entries, and directories report a FileSize of 0
  // whatever they contain.
  for (const Expected &E : Entries) {
    FileInfo Info = NextEntry(Sub);
    EXPECT_EQ(Info.Name, E.Name);
    EXPECT_EQ((Info.Attribute & EFI_FILE_DIRECTORY) != 0, E.Directory) << Host::Utf16ToUtf8(E.Name);
    EXPECT_EQ(Info.FileSize, E.FileSize) << Host::Utf16ToUtf8(E.Name);
    EXPECT_EQ(Info.Size, SIZE_OF_EFI_FILE_INFO + (std::u16string(E.Name).size() + 1) * 2);
  }
  // Past the last entry even the small buffer will do, because the end is reported as zero bytes
  // and not as a record.
  Size = sizeof Small;
  EXPECT_EQ(Sub->Read(Sub, &Size, Small), EFI_SUCCESS);
  EXPECT_EQ(Size, 0u);

  UINT64 Position = 0;
  // A directory has no byte position to report, and moving to 1 is refused. Position 0 is accepted
  // below as a rewind.
  EXPECT_EQ(Sub->GetPosition(Sub, &Position), EFI_UNSUPPORTED);
  EXPECT_EQ(Sub->SetPosition(Sub, 1), EFI_UNSUPPORTED);
  // Added while Sub is open. "A-new.txt" sorts before "B.txt", so after the rewind it must follow
  // "..".
  Dir.Write("Sub/A-new.txt", "new");
  ASSERT_EQ(Sub->SetPosition(Sub, 0), EFI_SUCCESS);  // rewinds and sees the new entry
  EXPECT_EQ(NextEntry(Sub).Name, u".");
  EXPECT_EQ(NextEntry(Sub).Name, u"..");
  EXPECT_EQ(NextEntry(Sub).Name, u"A-new.txt");
  Sub->Close(Sub);
  Root->Close(Root);
}

TEST_F(VolumeTest, WritesAreRefusedAndNothingChangesOnTheHost) {
  Host::Volume V(Dir.Path());
  EFI_FILE_PROTOCOL *Root = OpenRoot(V), *File = nullptr;
  ASSERT_NE(Root, nullptr);
  // Read with write, with or without create, is a combination the protocol allows, so the volume's
  // read-only state decides the status. The other modes aren't valid combinations and give
  // EFI_INVALID_PARAMETER, even for write alone: the mode check comes before write protection.
  struct Case {
    const char16_t *Name;
    UINT64 Mode;
    EFI_STATUS Status;
  } Opens[] = {
      {u"A.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, EFI_WRITE_PROTECTED},
      {u"New.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE,
       EFI_WRITE_PROTECTED},
      {u"A.txt", EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER},
      {u"A.txt", EFI_FILE_MODE_READ | EFI_FILE_MODE_CREATE, EFI_INVALID_PARAMETER},
      {u"A.txt", 0, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Opens) {
    EXPECT_EQ(Open(Root, C.Name, &File, C.Mode), C.Status)
        << Host::Utf16ToUtf8(C.Name) << " " << C.Mode;
    EXPECT_EQ(File, nullptr);
  }
  EXPECT_FALSE(std::filesystem::exists(Dir.Join("New.txt")));

  ASSERT_EQ(Open(Root, u"A.txt", &File), EFI_SUCCESS);
  UINTN Size = 1;
  EXPECT_EQ(File->Write(File, &Size, "x"), EFI_WRITE_PROTECTED);
  uint8_t Info[SIZE_OF_EFI_FILE_INFO + 16] = {};
  EXPECT_EQ(File->SetInfo(File, &gEfiFileInfoGuid, sizeof Info, Info), EFI_WRITE_PROTECTED);
  EXPECT_EQ(File->Flush(File), EFI_ACCESS_DENIED);
  // Delete closes the handle even when it can't remove the file, reporting that as a warning. File
  // must not be used or closed after this line.
  EXPECT_EQ(File->Delete(File), EFI_WARN_DELETE_FAILURE);  // the handle is gone as well
  EXPECT_TRUE(std::filesystem::exists(Dir.Join("A.txt")));
  EXPECT_EQ(V.OpenFileCount(), 1u);  // the root only
  Root->Close(Root);
}

TEST_F(VolumeTest, FileSystemInformationAndLabel) {
  Host::VolumeOptions Options;
  Options.Label = u"BOOT";
  Host::Volume V(Dir.Path(), Options);
  EFI_FILE_PROTOCOL *Root = OpenRoot(V);
  ASSERT_NE(Root, nullptr);
  std::vector<uint8_t> Fs = InfoBytes(Root, gEfiFileSystemInfoGuid);
  // The label's four characters and NUL take 10 bytes after the fixed part.
  ASSERT_EQ(Fs.size(), SIZE_OF_EFI_FILE_SYSTEM_INFO + 10u);
  EFI_FILE_SYSTEM_INFO Fixed;
  // Copies just the part before the label into an aligned struct. The comparison of 10 bytes below
  // covers the label with its NUL.
  std::memcpy(&Fixed, Fs.data(), SIZE_OF_EFI_FILE_SYSTEM_INFO);
  EXPECT_EQ(Fixed.Size, Fs.size());
  EXPECT_EQ(Fixed.ReadOnly, TRUE);
  EXPECT_EQ(Fixed.BlockSize, 512u);
  EXPECT_EQ(std::memcmp(Fs.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO, u"BOOT", 10), 0);
  std::vector<uint8_t> Label = InfoBytes(Root, gEfiFileSystemVolumeLabelInfoIdGuid);
  ASSERT_EQ(Label.size(), 10u);
  EXPECT_EQ(std::memcmp(Label.data(), u"BOOT", 10), 0);
  const EFI_GUID Unknown = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  UINTN Size = 0;
  // The size is 0 here too, but an unknown type must be reported as unsupported and not as a
  // buffer that is too small.
  EXPECT_EQ(Root->GetInfo(Root, &Unknown, &Size, nullptr), EFI_UNSUPPORTED);
  Root->Close(Root);
}

TEST_F(VolumeTest, HandleCarriesTheVendorPathSoFilePathsLocateIt) {
  const EFI_GUID Guid = {
      0xE7223039, 0x5836, 0x41E1, {0xB5, 0x42, 0xD7, 0xEC, 0x73, 0x6C, 0x5E, 0x59}};
  Host::VolumeOptions Options;
  Options.Guid = Guid;
  Host::Volume V(Dir.Path(), Options);
  std::vector<uint8_t> VenHw =
      StorageTest::NodeBytes(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, StorageTest::GuidBytes(Guid));
  EXPECT_EQ(StorageTest::PathBytes(V.DevicePath()),
            StorageTest::Concat({VenHw, StorageTest::EndBytes()}));

  // A file path node holding "Image" in UTF-16 with its NUL. No such file exists in the tree:
  // locating the device compares path nodes and doesn't open anything.
  std::vector<uint8_t> File = StorageTest::NodeBytes(
      MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {'I', 0, 'm', 0, 'a', 0, 'g', 0, 'e', 0, 0, 0});
  std::vector<uint8_t> Full = StorageTest::Concat({VenHw, File, StorageTest::EndBytes()});
  // LocateDevicePath moves this pointer past the nodes it matched. It therefore ends at the file
  // node, right behind the vendor node, which is the part a loader would go on to open.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Full.data());
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(BootServices()->LocateDevicePath(&gEfiSimpleFileSystemProtocolGuid, &Remaining, &Found),
            EFI_SUCCESS);
  EXPECT_EQ(Found, V.Handle());
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Remaining), Full.data() + VenHw.size());
}

TEST_F(VolumeTest, PublicationModesAndTheFailingConnect) {
  // An immediate volume has its protocol before any connect, so ConnectController finds nothing to
  // start and returns EFI_NOT_FOUND with no Start call. On connect, the protocol appears once
  // Start succeeds. A failing Start is still counted as a call but publishes nothing.
  struct Case {
    const char *Name;
    Host::Attach Mode;
    bool FailStart;
    bool BeforeConnect;
    EFI_STATUS Connect;
    bool AfterConnect;
    uint32_t Starts;
  } Cases[] = {
      {"immediate", Host::Attach::Immediate, false, true, EFI_NOT_FOUND, true, 0},
      {"on connect", Host::Attach::OnConnect, false, false, EFI_SUCCESS, true, 1},
      {"on connect, Start fails", Host::Attach::OnConnect, true, false, EFI_NOT_FOUND, false, 1},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Host::VolumeOptions Options;
    Options.Attach.Mode = C.Mode;
    Options.Attach.FailStart = C.FailStart;
    Host::Volume V(Dir.Path(), Options);
    ASSERT_EQ(V.Status(), EFI_SUCCESS);
    void *Sfs = nullptr;
    EXPECT_EQ(!EFI_ERROR(BootServices()->HandleProtocol(V.Handle(),
                                                        &gEfiSimpleFileSystemProtocolGuid, &Sfs)),
              C.BeforeConnect);
    EXPECT_EQ(BootServices()->ConnectController(V.Handle(), nullptr, nullptr, FALSE), C.Connect);
    EXPECT_EQ(!EFI_ERROR(BootServices()->HandleProtocol(V.Handle(),
                                                        &gEfiSimpleFileSystemProtocolGuid, &Sfs)),
              C.AfterConnect);
    EXPECT_EQ(V.Link().StartCalls(), C.Starts);
    // The handle must carry the very interface that the volume reports, not another copy.
    if (C.AfterConnect) EXPECT_EQ(Sfs, V.FileSystem());
  }
}

TEST_F(VolumeTest, TheFailStartSwitchCanBeTurnedOff) {
  Host::VolumeOptions Options;
  Options.Attach = {Host::Attach::OnConnect, true, nullptr};
  Host::Volume V(Dir.Path(), Options);
  EXPECT_EQ(BootServices()->ConnectController(V.Handle(), nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Changes the live volume: the same handle that just failed to connect can then be started
  // without building a new volume.
  V.Link().SetFailStart(false);
  EXPECT_EQ(BootServices()->ConnectController(V.Handle(), nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(V.FileSystem(), nullptr);
  EXPECT_EQ(BootServices()->ConnectController(V.Handle(), nullptr, nullptr, FALSE), EFI_NOT_FOUND)
      << "a started volume is not started twice";
}

TEST_F(VolumeTest, FileRecordsComeFromPoolSoUnclosedFilesAreLeaks) {
  Host::Volume V(Dir.Path());
  EFI_FILE_PROTOCOL *Root = OpenRoot(V), *File = nullptr;
  ASSERT_NE(Root, nullptr);
  ASSERT_EQ(Open(Root, u"A.txt", &File), EFI_SUCCESS);
  // One record for the root and one for the file. The list is empty again after both closes while
  // V still exists, so the volume itself adds nothing to it.
  EXPECT_EQ(LeaksSinceSetUp().size(), 2u);
  File->Close(File);
  Root->Close(Root);
  EXPECT_TRUE(LeaksSinceSetUp().empty());

  ASSERT_EQ(V.FileSystem()->OpenVolume(V.FileSystem(), &Root), EFI_SUCCESS);
  // Makes the next allocation fail, so the root has to be open before this is armed.
  Platform().FailAllocation(1);
  // A non-null marker: File can end up null just by Open clearing it on failure.
  File = reinterpret_cast<EFI_FILE_PROTOCOL *>(1);
  EXPECT_EQ(Open(Root, u"A.txt", &File), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(File, nullptr);
  EXPECT_EQ(V.OpenFileCount(), 1u);
  Root->Close(Root);
}

// Second gets its handle between the others but isn't published yet, so it is skipped and Third
// becomes fs1. Once connected, Second takes index 1 and Third moves to index 2. A mapping name is
// thus a position among the published volumes and not a lasting identity.
TEST_F(VolumeTest, MappingsNameThePublishedFileSystemsInHandleOrder) {
  ScratchDirectory Other;
  Host::Volume First(Dir.Path());
  Host::VolumeOptions Later;
  Later.Attach.Mode = Host::Attach::OnConnect;
  Host::Volume Second(Other.Path(), Later);
  Host::Volume Third(Other.Path());
  std::vector<Host::FileSystemMapping> Map = Host::FileSystemMappings();
  ASSERT_EQ(Map.size(), 2u);
  EXPECT_EQ(Map[0].Name, u"fs0");
  EXPECT_EQ(Map[0].Source, &First);
  EXPECT_EQ(Map[0].DevicePath, StorageTest::PathBytes(First.DevicePath()));
  EXPECT_EQ(Map[1].Name, u"fs1");
  EXPECT_EQ(Map[1].Handle, Third.Handle());

  ASSERT_EQ(BootServices()->ConnectController(Second.Handle(), nullptr, nullptr, FALSE),
            EFI_SUCCESS);
  // The earlier result is a snapshot, so the mappings have to be fetched again after the connect.
  Map = Host::FileSystemMappings();
  ASSERT_EQ(Map.size(), 3u);
  EXPECT_EQ(Map[1].Source, &Second);
  EXPECT_EQ(Map[2].Source, &Third);
}

// Construction reports the failure through Status, leaving the handle and file system null. A path
// that exists but names a file counts as a missing directory as well.
TEST_F(VolumeTest, AMissingDirectoryGivesNoVolume) {
  Host::Volume V(Dir.Join("NoSuchDirectory"));
  EXPECT_EQ(V.Status(), EFI_NOT_FOUND);
  EXPECT_EQ(V.Handle(), nullptr);
  EXPECT_EQ(V.FileSystem(), nullptr);
  Host::Volume OnFile(Dir.Join("A.txt"));
  EXPECT_EQ(OnFile.Status(), EFI_NOT_FOUND);
}

}  // namespace
