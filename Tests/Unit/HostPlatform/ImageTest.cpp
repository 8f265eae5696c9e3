// Images: LoadImage's protocols, StartImage, Exit() unwinding, driver and application
// lifetimes, UnloadImage, the builtin image registry and ResetSystem.
#include <cstring>

#include "Protocol/LoadedImage.h"
#include "TestSupport.h"

namespace {

using HostTest::AsPath;
using HostTest::ProtocolA;
using HostTest::VendorPath;

// What the test images saw; reset by the fixture.
struct Seen {
  // Shared by every entry that calls a service which must not return: ExitDeep, ResettingEntry and
  // ResetOuterEntry set it on the line after such a call. One flag is enough because the tests
  // only require that it stays false.
  bool ReachedAfterExit = false;
  EFI_HANDLE Running = nullptr;
  EFI_HANDLE InnerParent = nullptr;
  // Starts as a success value, so the EFI_NOT_READY a test expects can only have come from
  // StartImage in OuterEntry.
  EFI_STATUS InnerStatus = EFI_SUCCESS;
  std::u16string InnerExitText;
  EFI_STATUS EntryResult = EFI_SUCCESS;
  int Unloads = 0;
  EFI_STATUS UnloadResult = EFI_SUCCESS;
  int Marker = 0;
} gSeen;

// Asks the handle database afresh on each call. A handle that has gone, or one without the
// protocol, gives nullptr, which is why Loaded can use this as its test for a live image. The
// entry points below dereference the result directly, since they ask about the image that is
// running.
EFI_LOADED_IMAGE_PROTOCOL *LoadedImageOf(EFI_HANDLE Image) {
  void *I = nullptr;
  if (Host::Platform::Current()->BootServices()->HandleProtocol(
          Image, &gEfiLoadedImageProtocolGuid, &I) != EFI_SUCCESS)
    return nullptr;
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(I);
}

// Exits from a few calls deep, with a pool exit string.
void ExitDeep(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St, int Depth, EFI_STATUS Status) {
  // Each level adds a stack frame, so Depth 3 leaves four ExitDeep frames above the entry point
  // when Exit is called, and the unwinding has to cross all of them.
  if (Depth > 0) return ExitDeep(Image, St, Depth - 1, Status);
  CHAR16 *Text = nullptr;
  St->BootServices->AllocatePool(EfiBootServicesData, 8, reinterpret_cast<void **>(&Text));
  // Three CHAR16 characters and the terminator make 4 * 2 = 8 bytes, the size used for the
  // allocation, the copy and Exit. The terminator matters because OuterEntry reads the text as a
  // null-terminated string. The buffer comes from pool because whoever receives exit data frees it
  // with FreePool.
  std::memcpy(Text, u"bye", 8);
  St->BootServices->Exit(Image, Status, 8, Text);
  gSeen.ReachedAfterExit = true;
}

EFI_STATUS EFIAPI ExitingEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  // Recorded before ExitDeep, because nothing after that call runs.
  gSeen.Running = Host::Platform::Current()->RunningImage();
  ExitDeep(Image, St, 3, EFI_ABORTED);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InnerEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  // Read while the image is still loaded and running; after Exit this function never resumes.
  gSeen.InnerParent = LoadedImageOf(Image)->ParentHandle;
  ExitDeep(Image, St, 1, EFI_NOT_READY);
  return EFI_SUCCESS;
}

// Loads the inner image from a buffer with no device path, and passes its own handle as the
// parent. That handle is what InnerEntry later finds in ParentHandle.
EFI_STATUS EFIAPI OuterEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  std::vector<uint8_t> Buffer = Host::Platform::BuiltinImageBuffer(u"Inner.efi");
  EFI_HANDLE Inner = nullptr;
  EFI_STATUS Status = St->BootServices->LoadImage(FALSE, Image, nullptr, Buffer.data(),
                                                  Buffer.size(), &Inner);
  if (EFI_ERROR(Status)) return Status;
  UINTN Size = 0;
  CHAR16 *Data = nullptr;
  gSeen.InnerStatus = St->BootServices->StartImage(Inner, &Size, &Data);
  // Data stays null when the inner image exits without exit data. The text is copied into gSeen
  // before the buffer is freed, because the caller of StartImage owns that buffer.
  if (Data) {
    gSeen.InnerExitText = Data;
    St->BootServices->FreePool(Data);
  }
  // A warning differs from the inner image's EFI_NOT_READY, so seeing it in the test proves that
  // control came back here after the inner Exit and that the outer result was not overwritten.
  return EFI_WARN_STALE_DATA;
}

EFI_STATUS EFIAPI ResultEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) { return gSeen.EntryResult; }

// Counts the call before choosing the result, so a refused unload is counted as well. When it
// agrees, it must take ProtocolA off the handle again, with the same interface pointer that
// UnloadableEntry installed, or the handle would still carry a protocol after the image is
// unloaded.
EFI_STATUS EFIAPI CountingUnload(EFI_HANDLE Image) {
  ++gSeen.Unloads;
  if (EFI_ERROR(gSeen.UnloadResult)) return gSeen.UnloadResult;
  return Host::Platform::Current()->BootServices()->UninstallProtocolInterface(Image, &ProtocolA,
                                                                               &gSeen.Marker);
}

EFI_STATUS EFIAPI UnloadableEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  LoadedImageOf(Image)->Unload = CountingUnload;
  // InstallProtocolInterface takes a pointer to a handle. A non-null value adds the protocol to
  // that existing handle, here the image itself, while a null one would create a new handle.
  EFI_HANDLE Handle = Image;
  return St->BootServices->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE,
                                                    &gSeen.Marker);
}

EFI_STATUS EFIAPI ResettingEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *St) {
  char Data[] = "warm";
  // The size of 4 leaves out the terminator of Data, so the recorded reset data is exactly the
  // four letters the test compares.
  St->RuntimeServices->ResetSystem(EfiResetWarm, EFI_SUCCESS, 4, Data);
  gSeen.ReachedAfterExit = true;
  return EFI_SUCCESS;
}

// Adds a second image level under the reset. If the reset ended only the inner StartImage, control
// would come back here and the flag would be set.
EFI_STATUS EFIAPI ResetOuterEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *St) {
  EFI_HANDLE Inner = nullptr;
  Host::Platform::Current()->LoadImage(ResettingEntry, u"Resetter", &Inner);
  St->BootServices->StartImage(Inner, nullptr, nullptr);
  gSeen.ReachedAfterExit = true;
  return EFI_SUCCESS;
}

class ImageTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    // gSeen is a global and outlives each test, so results from an earlier test must be cleared.
    // Assigning a fresh value keeps the address of Marker, which serves as an interface pointer.
    gSeen = Seen();
    Host::PlatformTest::SetUp();
  }

  bool Loaded(EFI_HANDLE Image) { return LoadedImageOf(Image) != nullptr; }
};

TEST_F(ImageTest, LoadImageInstallsTheLoadedImageProtocols) {
  const char16_t Options[] = u"-v x";
  EFI_HANDLE Image = nullptr;
  // This only loads the image; ResultEntry is never run in this test.
  ASSERT_EQ(Platform().LoadImage(ResultEntry, u"Tool", &Image, Options, sizeof Options,
                                 EfiLoaderCode),
            EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *L = LoadedImageOf(Image);
  ASSERT_NE(L, nullptr);
  EXPECT_EQ(L->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(L->ParentHandle, ImageHandle());
  EXPECT_EQ(L->SystemTable, SystemTable());
  EXPECT_EQ(L->LoadOptionsSize, sizeof Options);
  ASSERT_NE(L->LoadOptions, nullptr);
  EXPECT_NE(L->LoadOptions, static_cast<const void *>(Options)) << "the platform keeps a copy";
  EXPECT_EQ(std::memcmp(L->LoadOptions, Options, sizeof Options), 0);
  EXPECT_EQ(L->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(L->ImageDataType, EfiLoaderData);
  EXPECT_EQ(L->Unload, nullptr);
  // A device path node starts with type, subtype and a two-byte little-endian length. The name
  // takes 5 * 2 = 10 bytes with its terminator, so the length is 4 + 10 = 14 and fits in the low
  // byte, Node[2].
  const uint8_t *Node = reinterpret_cast<const uint8_t *>(L->FilePath);
  EXPECT_EQ(Node[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(Node[1], MEDIA_FILEPATH_DP);
  EXPECT_EQ(Node[2], 4 + sizeof(u"Tool"));
  EXPECT_EQ(std::memcmp(Node + 4, u"Tool", sizeof(u"Tool")), 0);
  void *Path = nullptr;
  EXPECT_EQ(BootServices()->HandleProtocol(Image, &gEfiLoadedImageDevicePathProtocolGuid, &Path),
            EFI_SUCCESS);
  // EfiLoaderData is a data type and is refused as the code type of an image. Image is passed
  // again here, and the unload below works only because the failed call leaves the earlier handle
  // in it.
  EXPECT_EQ(Platform().LoadImage(ResultEntry, u"Tool", &Image, nullptr, 0, EfiLoaderData),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Platform().UnloadImage(Image), EFI_SUCCESS) << "a loaded image that never ran";
  EXPECT_FALSE(Loaded(Image));
}

TEST_F(ImageTest, ExitUnwindsFromDeepInsideTheImage) {
  EFI_HANDLE Image = nullptr;
  // The entry point would return EFI_SUCCESS if Exit came back, so EFI_ABORTED can only be the
  // status given to Exit. Image is filled in although the image is gone afterwards; below it is
  // compared and looked up, not used as a live image.
  EXPECT_EQ(Platform().LoadAndStart(ExitingEntry, u"Exiter", &Image), EFI_ABORTED);
  EXPECT_FALSE(gSeen.ReachedAfterExit);
  EXPECT_EQ(Platform().LastExitData(), u"bye");
  EXPECT_EQ(gSeen.Running, Image) << "the running image owns what it allocates";
  EXPECT_EQ(Platform().RunningImage(), ImageHandle());
  EXPECT_FALSE(Loaded(Image)) << "a driver that exits with an error is unloaded";
}

TEST_F(ImageTest, NestedImagesUnwindOneLevelAtATime) {
  // Must come before the start, because OuterEntry fetches the buffer for this same name.
  Host::Platform::RegisterBuiltinImage(u"Inner.efi", InnerEntry, EfiLoaderCode);
  EFI_HANDLE Outer = nullptr;
  EXPECT_EQ(Platform().LoadAndStart(OuterEntry, u"Outer", &Outer, nullptr, 0, EfiLoaderCode),
            EFI_WARN_STALE_DATA);
  EXPECT_EQ(gSeen.InnerStatus, EFI_NOT_READY);
  EXPECT_EQ(gSeen.InnerExitText, u"bye");
  // Outer is an application and has ended by now, so only the value of its handle is compared.
  EXPECT_EQ(gSeen.InnerParent, Outer);
  EXPECT_FALSE(gSeen.ReachedAfterExit);
}

struct LifetimeCase {
  const char *Name;
  EFI_MEMORY_TYPE CodeType;
  EFI_STATUS EntryResult;
  bool StaysLoaded;
};
// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const LifetimeCase &C, std::ostream *Out) { *Out << C.Name; }

class ImageLifetime : public ImageTest, public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(ImageLifetime, AfterTheEntryReturns) {
  const LifetimeCase &C = GetParam();
  // Has to follow SetUp, which resets gSeen, and precede the start, since ResultEntry reads the
  // value when it runs.
  gSeen.EntryResult = C.EntryResult;
  EFI_HANDLE Image = nullptr;
  EXPECT_EQ(Platform().LoadAndStart(ResultEntry, u"Image", &Image, nullptr, 0, C.CodeType),
            C.EntryResult) << C.Name;
  EXPECT_EQ(Loaded(Image), C.StaysLoaded) << C.Name;
  if (C.StaysLoaded) {
    // Both checks rely on the image having run once and stayed resident: it cannot be started
    // again, and with a null Unload it cannot be removed. An image that never ran can be unloaded
    // without one, as the first test shows.
    EXPECT_EQ(Platform().StartImage(Image), EFI_INVALID_PARAMETER) << C.Name << ": started twice";
    EXPECT_EQ(Platform().UnloadImage(Image), EFI_UNSUPPORTED) << C.Name << ": no Unload";
  }
}

// A warning is not an error, so DriverWarns stays loaded while DriverFails does not. An
// application is unloaded even on success. The lambda makes each Name part of the test name, so
// names must be unique and may not contain spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageLifetime,
    ::testing::Values(LifetimeCase{"DriverSucceeds", EfiBootServicesCode, EFI_SUCCESS, true},
                      LifetimeCase{"DriverWarns", EfiBootServicesCode, EFI_WARN_STALE_DATA, true},
                      LifetimeCase{"DriverFails", EfiBootServicesCode, EFI_DEVICE_ERROR, false},
                      LifetimeCase{"RuntimeDriver", EfiRuntimeServicesCode, EFI_SUCCESS, true},
                      LifetimeCase{"Application", EfiLoaderCode, EFI_SUCCESS, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(ImageTest, UnloadImageCallsTheImagesUnload) {
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Platform().LoadAndStart(UnloadableEntry, u"Unloadable", &Image), EFI_SUCCESS);
  // The first attempt is refused by the image, whose status is passed on and which stays loaded.
  // The second attempt agrees, so the handler has been called twice in all.
  gSeen.UnloadResult = EFI_ACCESS_DENIED;
  EXPECT_EQ(BootServices()->UnloadImage(Image), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Loaded(Image));
  gSeen.UnloadResult = EFI_SUCCESS;
  EXPECT_EQ(BootServices()->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Unloads, 2);
  void *I = nullptr;
  EXPECT_EQ(BootServices()->HandleProtocol(Image, &ProtocolA, &I), EFI_INVALID_PARAMETER)
      << "the handle is gone";
  EXPECT_EQ(BootServices()->UnloadImage(Image), EFI_INVALID_PARAMETER);
}

TEST_F(ImageTest, StartImageArgumentChecks) {
  EFI_HANDLE Agent = nullptr;
  // An image without an entry point can be loaded and can own things, but starting it is
  // unsupported. That is a different status from the one for a handle that is no image at all.
  ASSERT_EQ(Platform().LoadImage(nullptr, u"AgentOnly", &Agent), EFI_SUCCESS);
  EXPECT_EQ(BootServices()->StartImage(Agent, nullptr, nullptr), EFI_UNSUPPORTED);
  EFI_HANDLE NotImage = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&NotImage, &ProtocolA, EFI_NATIVE_INTERFACE,
                                                     nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(BootServices()->StartImage(NotImage, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices()->Exit(NotImage, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE Driver = nullptr;
  // A driver that succeeds stays loaded, so the Exit below is refused because the image is not
  // running, not because its handle is invalid.
  ASSERT_EQ(Platform().LoadAndStart(ResultEntry, u"Driver", &Driver), EFI_SUCCESS);
  EXPECT_EQ(BootServices()->Exit(Driver, EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER)
      << "Exit is only for the running image";
}

TEST_F(ImageTest, LoadImageFindsBuiltinImagesByDevicePath) {
  Host::Platform::RegisterBuiltinImage(u"Tool.efi", ResultEntry, EfiLoaderCode);
  std::vector<uint8_t> DevicePart = VendorPath({0x77});
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(BootServices()->InstallProtocolInterface(&Device, &gEfiDevicePathProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, AsPath(DevicePart)),
            EFI_SUCCESS);
  // Drops the four-byte end node of the device's path so that the file node can follow; a new end
  // node is added last.
  std::vector<uint8_t> Full(DevicePart.begin(), DevicePart.end() - 4);
  // Differs from the registered name in case and has directories in front, so the lookup must use
  // the last path component and ignore case. The text has 18 characters, so the node length is 4 +
  // 19 * 2 = 42, which fits in one byte and leaves the high byte 0.
  const char16_t File[] = u"\\EFI\\BOOT\\tool.EFI";
  Full.insert(Full.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(4 + sizeof File), 0});
  const uint8_t *FileBytes = reinterpret_cast<const uint8_t *>(File);
  Full.insert(Full.end(), FileBytes, FileBytes + sizeof File);
  Full.insert(Full.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});

  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(BootServices()->LoadImage(FALSE, ImageHandle(), AsPath(Full), nullptr, 0, &Image),
            EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *L = LoadedImageOf(Image);
  ASSERT_NE(L, nullptr);
  // The caller never passes Device. It is found by matching the front of the path with the device
  // path installed above.
  EXPECT_EQ(L->DeviceHandle, Device);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(L->FilePath)[1], MEDIA_FILEPATH_DP)
      << "FilePath is the part after the device";
  EXPECT_EQ(L->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(BootServices()->UnloadImage(Image), EFI_SUCCESS);

  std::vector<uint8_t> Unknown = VendorPath({0x78});
  EXPECT_EQ(BootServices()->LoadImage(FALSE, ImageHandle(), AsPath(Unknown), nullptr, 0, &Image),
            EFI_NOT_FOUND);
  // A buffer with the PE signature is recognised but cannot be run here, giving EFI_UNSUPPORTED.
  // The buffer below has no known format and gives EFI_LOAD_ERROR.
  char Pe[64] = "MZ";
  EXPECT_EQ(BootServices()->LoadImage(FALSE, ImageHandle(), nullptr, Pe, sizeof Pe, &Image),
            EFI_UNSUPPORTED);
  char Junk[16] = "junk";
  EXPECT_EQ(BootServices()->LoadImage(FALSE, ImageHandle(), nullptr, Junk, sizeof Junk, &Image),
            EFI_LOAD_ERROR);
  // The same path loaded successfully above, so the parent handle is the only thing that can cause
  // this failure.
  EXPECT_EQ(BootServices()->LoadImage(FALSE, Device, AsPath(Full), nullptr, 0, &Image),
            EFI_INVALID_PARAMETER) << "the parent must be an image";
}

TEST_F(ImageTest, ResetSystemUnwindsToTheOutermostStartImage) {
  // Both entry points would return EFI_SUCCESS, so EFI_ABORTED shows that the reset ended the
  // outermost start itself.
  EXPECT_EQ(Platform().LoadAndStart(ResetOuterEntry, u"Outer"), EFI_ABORTED);
  EXPECT_FALSE(gSeen.ReachedAfterExit);
  Host::ResetRequest R = Platform().LastResetRequest();
  EXPECT_TRUE(R.Requested);
  EXPECT_EQ(R.Type, EfiResetWarm);
  EXPECT_EQ(std::string(R.Data.begin(), R.Data.end()), "warm");
  // The unwinding skips two running images at once, and the record of the running image must still
  // end up back at the test's own handle.
  EXPECT_EQ(Platform().RunningImage(), ImageHandle());
}

}  // namespace
