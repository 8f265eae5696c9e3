// Variables: GetVariable/SetVariable/GetNextVariableName rules and the store that survives a
// simulated reset.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "TestSupport.h"

namespace {

// Writes, reads and enumerates variables through the runtime services, then restarts or shuts down
// parts of the platform to see which of them remain. Each test has its own store file: SetUp picks
// the path, Options() passes it to the platform, and a later platform on the same path reads back
// what the earlier one stored. Set() and Get() wrap the service calls, and Get() turns a failure
// into text so that values and errors can be compared in the same way.
constexpr EFI_GUID Vendor = {0x0badcafe, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID OtherVendor = {0x0badcafe, 0x3333, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t Nv = EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t Bs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint32_t Rt = EFI_VARIABLE_RUNTIME_ACCESS;

class VariableTest : public Host::PlatformTest {
 protected:
  // StorePath has to be set before this is called. The corrupt-store test also calls it directly,
  // to start a platform on the same file.
  Host::PlatformOptions Options() const override {
    Host::PlatformOptions O;
    O.VariableStorePath = StorePath;
    return O;
  }

  void SetUp() override {
    // The process id and the test name keep tests that run in parallel from sharing a file.
    StorePath = ::testing::TempDir() + "HostVariables." + std::to_string(getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Removes a file left by an earlier run with the same process id. This and the path come
    // before the base SetUp, so that the platform starts with an empty store.
    std::remove(StorePath.c_str());
    Host::PlatformTest::SetUp();
  }

  // The file goes last, so that nothing written while the platform shuts down is left behind.
  void TearDown() override {
    Host::PlatformTest::TearDown();
    std::remove(StorePath.c_str());
  }

  // Passes exactly the bytes of the string, without a terminator, so the stored size equals the
  // number of characters.
  EFI_STATUS Set(const char16_t *Name, uint32_t Attributes, const std::string &Data,
                 const EFI_GUID &Guid = Vendor) {
    return RuntimeServices()->SetVariable(Name, &Guid, Attributes, Data.size(), Data.data());
  }

  // The value, or "<status>" when GetVariable fails.
  std::string Get(const char16_t *Name, uint32_t *Attributes = nullptr,
                  const EFI_GUID &Guid = Vendor) {
    char Buffer[256];
    UINTN Size = sizeof Buffer;
    EFI_STATUS Status = RuntimeServices()->GetVariable(Name, &Guid, Attributes, &Size, Buffer);
    // Clears the top bit that marks an error and prints the rest: EFI_NOT_FOUND becomes "<14>",
    // the text kept in NotFound.
    if (EFI_ERROR(Status)) return "<" + std::to_string(Status & ~MAX_BIT) + ">";
    return std::string(Buffer, Size);
  }

  std::string NotFound = "<14>";
  std::string StorePath;
};

TEST_F(VariableTest, SetGetAndTheBufferSizeProtocol) {
  ASSERT_EQ(Set(u"Answer", Bs | Rt, "forty-two"), EFI_SUCCESS);
  uint32_t Attributes = 0;
  EXPECT_EQ(Get(u"Answer", &Attributes), "forty-two");
  EXPECT_EQ(Attributes, Bs | Rt);
  EXPECT_EQ(Get(u"Answer", nullptr, OtherVendor), NotFound) << "the vendor GUID is part of the name";
  EXPECT_EQ(Get(u"answer"), NotFound) << "names are case sensitive";

  char Small[4];
  UINTN Size = sizeof Small;
  EXPECT_EQ(RuntimeServices()->GetVariable(u"Answer", &Vendor, nullptr, &Size, Small),
            EFI_BUFFER_TOO_SMALL);
  // The failed call reports the size it needs: the nine bytes of "forty-two", with no terminator.
  EXPECT_EQ(Size, 9u);
  // Large enough for the value, so the null buffer is the only reason left for the call to fail.
  Size = 100;
  EXPECT_EQ(RuntimeServices()->GetVariable(u"Answer", &Vendor, nullptr, &Size, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(RuntimeServices()->GetVariable(u"Answer", &Vendor, nullptr, nullptr, Small),
            EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, WritesFollowTheAttributeRules) {
  ASSERT_EQ(Set(u"V", Bs, "one"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"V", Bs | Rt, "two"), EFI_INVALID_PARAMETER) << "attributes cannot change";
  EXPECT_EQ(Get(u"V"), "one");
  // The append flag describes this write and is not a stored attribute, so it does not count as a
  // change of attributes.
  EXPECT_EQ(Set(u"V", Bs | EFI_VARIABLE_APPEND_WRITE, "+two"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"V"), "one+two");
  EXPECT_EQ(Set(u"W", Rt, "x"), EFI_INVALID_PARAMETER) << "runtime access needs boot access";
  EXPECT_EQ(Set(u"W", Bs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "x"),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Set(u"", Bs, "x"), EFI_INVALID_PARAMETER);
  // A size of 4 promises data, so a null data pointer is refused.
  EXPECT_EQ(RuntimeServices()->SetVariable(u"W", &Vendor, Bs, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"V", Bs, ""), EFI_SUCCESS) << "size 0 deletes";
  EXPECT_EQ(Get(u"V"), NotFound);
  EXPECT_EQ(Set(u"V", Bs, ""), EFI_NOT_FOUND);
  ASSERT_EQ(Set(u"V", Bs, "again"), EFI_SUCCESS);
  EXPECT_EQ(Set(u"V", 0, "ignored"), EFI_SUCCESS) << "attributes 0 delete as well";
  EXPECT_EQ(Get(u"V"), NotFound);
}

TEST_F(VariableTest, GetNextVariableNameVisitsEveryVariableOnce) {
  ASSERT_EQ(Set(u"B", Bs, "1"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"A", Bs, "2"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"LongerName", Bs, "3", OtherVendor), EFI_SUCCESS);
  std::set<std::u16string> Seen;
  // An empty name starts the enumeration. After that Name and Guid are both input and output: each
  // call reads the previous variable from them and writes the next, so the loop must not alter
  // them.
  CHAR16 Name[64] = {0};
  EFI_GUID Guid{};
  // Three variables need four calls, the last one returning EFI_NOT_FOUND. The limit of 10 stops
  // an enumeration that never ends.
  for (int I = 0; I < 10; ++I) {
    // Set again on each round because the call overwrites it with the length of the name it
    // returned.
    UINTN Size = sizeof Name;
    EFI_STATUS Status = RuntimeServices()->GetNextVariableName(&Size, Name, &Guid);
    if (Status == EFI_NOT_FOUND) break;
    ASSERT_EQ(Status, EFI_SUCCESS);
    // insert reports false for a name already seen, which catches repeats. The suffix tells the
    // vendors apart, and the set leaves the order of the visits open.
    EXPECT_TRUE(Seen.insert(std::u16string(Name) + (Guid == Vendor ? u"@v" : u"@o")).second);
  }
  EXPECT_EQ(Seen, (std::set<std::u16string>{u"A@v", u"B@v", u"LongerName@o"}));

  CHAR16 Tiny[1] = {0};
  UINTN Size = sizeof Tiny;
  EXPECT_EQ(RuntimeServices()->GetNextVariableName(&Size, Tiny, &Guid), EFI_BUFFER_TOO_SMALL);
  // Even the shortest name here, one character and its terminator, takes 4 bytes, while Tiny
  // offers 2.
  EXPECT_GE(Size, 4u);
  CHAR16 Missing[] = u"Nope";
  Size = sizeof Missing;
  EXPECT_EQ(RuntimeServices()->GetNextVariableName(&Size, Missing, &Guid), EFI_INVALID_PARAMETER);
  // No terminator within the 4 bytes given, so the platform must refuse the name instead of
  // reading on.
  CHAR16 Unterminated[2] = {u'A', u'B'};
  Size = sizeof Unterminated;
  EXPECT_EQ(RuntimeServices()->GetNextVariableName(&Size, Unterminated, &Guid),
            EFI_INVALID_PARAMETER);
}

TEST_F(VariableTest, NonVolatileVariablesSurviveAReset) {
  ASSERT_EQ(Set(u"Gone", Nv | Bs, "x"), EFI_SUCCESS);
  // The deletion has to reach the store too, or the variable would come back after the reset.
  ASSERT_EQ(Set(u"Gone", Nv | Bs, ""), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Lost", Bs, "ram"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Kept", Nv | Bs, "first"), EFI_SUCCESS);
  // Written twice so that the reload must yield the later value.
  ASSERT_EQ(Set(u"Kept", Nv | Bs, "disk"), EFI_SUCCESS);
  SimulateReset();
  uint32_t Attributes = 0;
  EXPECT_EQ(Get(u"Kept", &Attributes), "disk");
  EXPECT_EQ(Attributes, Nv | Bs);
  EXPECT_EQ(Get(u"Lost"), NotFound);
  EXPECT_EQ(Get(u"Gone"), NotFound);
}

TEST_F(VariableTest, ACorruptStoreStopsTheFirmwareFromComingUp) {
  ASSERT_EQ(Set(u"Kept", Nv | Bs, "disk"), EFI_SUCCESS);
  // Needed before Create below: while a platform exists Create returns null anyway, and the test
  // would pass without the file being read.
  Host::Platform::Destroy();
  {
    // The inner block closes the stream, so the bytes are in the file before the next platform
    // opens it.
    std::ofstream Garbage(StorePath, std::ios::binary | std::ios::trunc);
    // The length is given because the text contains zero bytes: 4 + 4 + 9 = 17. Without it the
    // string would end after 5 bytes.
    const std::string Truncated("HVS1\x05\x00\x00\x00truncated", 17);
    Garbage << Truncated;
  }
  EXPECT_EQ(Host::Platform::Create(Options()), nullptr);
  // With the bad file gone the platform can start again, now without the old variable.
  std::remove(StorePath.c_str());
  SimulateReset();
  EXPECT_EQ(Get(u"Kept"), NotFound);
}

TEST_F(VariableTest, InjectedWriteFailuresChangeNothing) {
  ASSERT_EQ(Set(u"V", Nv | Bs, "old"), EFI_SUCCESS);
  // The next two writes fail, here an update and a deletion. The third goes through, and the Get
  // in between does not use up a failure.
  Platform().FailVariableWrites(EFI_DEVICE_ERROR, 2);
  EXPECT_EQ(Set(u"V", Nv | Bs, "new"), EFI_DEVICE_ERROR);
  EXPECT_EQ(Set(u"V", Nv | Bs, ""), EFI_DEVICE_ERROR);
  EXPECT_EQ(Get(u"V"), "old");
  EXPECT_EQ(Set(u"V", Nv | Bs, "new"), EFI_SUCCESS);
  EXPECT_EQ(Get(u"V"), "new") << "a plain write replaces the data";
}

TEST_F(VariableTest, AfterExitBootServicesOnlyRuntimeVariablesRemain) {
  ASSERT_EQ(Set(u"Boot", Bs, "b"), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Run", Bs | Rt, "r"), EFI_SUCCESS);
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  uint32_t Version = 0;
  // With a size of 0 this call only reports how much room the map needs. The second call fills the
  // buffer and gives the key.
  BootServices()->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<uint8_t> Map(Size);
  ASSERT_EQ(BootServices()->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()),
                                         &Key, &DescriptorSize, &Version),
            EFI_SUCCESS);
  // The key must belong to the current memory map, so nothing that changes the map may come
  // between the last GetMemoryMap and this call.
  ASSERT_EQ(BootServices()->ExitBootServices(ImageHandle(), Key), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Boot"), NotFound);
  EXPECT_EQ(Get(u"Run"), "r");
  // Once boot services have ended, a variable without runtime access can be neither read nor
  // created; the same write with Rt added succeeds.
  EXPECT_EQ(Set(u"New", Bs, "n"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"New", Bs | Rt, "n"), EFI_SUCCESS);
}

}  // namespace
