// The HII test fixture and the test driver with a buffer varstore.
#include "HiiTestSupport.h"

#include "Runtime/UefiLib.h"

namespace HiiTesting {

// Provides a fake configuration driver and the fixture that starts the HII driver. The constructor
// publishes pointers to the object's own members, so the object must stay in place until its
// destructor withdraws them. Incoming protocol calls find their object through From, are recorded,
// and use the routing protocol to convert between Block and configuration text. HiiTest::SetUp
// must therefore have run before Extract or Route can succeed. Register remembers each handle so
// that TearDown can remove the lists.
TestConfigDriver::TestConfigDriver(const EFI_GUID &VendorGuid, const EFI_GUID &Guid, std::u16string Name, size_t Size)
    : Block(Size, 0), StoreGuid(Guid), StoreName(std::move(Name)), DevicePath(VendorPath(VendorGuid)) {
  Protocol.Access = {Extract, Route, Call};
  // Set before installation, since From needs it as soon as the protocol can be called.
  Protocol.Owner = this;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &DriverHandle, &gEfiDevicePathProtocolGuid, static_cast<VOID *>(DevicePath.data()),
      &gEfiHiiConfigAccessProtocolGuid, static_cast<VOID *>(&Protocol.Access), static_cast<VOID *>(nullptr));
  EXPECT_EQ(Status, EFI_SUCCESS);
}

TestConfigDriver::~TestConfigDriver() {
  if (DriverHandle != nullptr) {
    // Interfaces are matched by pointer, so these must be the same addresses that were installed.
    gBS->UninstallMultipleProtocolInterfaces(DriverHandle, &gEfiDevicePathProtocolGuid,
                                             static_cast<VOID *>(DevicePath.data()), &gEfiHiiConfigAccessProtocolGuid,
                                             static_cast<VOID *>(&Protocol.Access), static_cast<VOID *>(nullptr));
  }
}

TestConfigDriver *TestConfigDriver::From(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  // The cast holds only while Access is the first member of Record, so that both share one
  // address.
  return reinterpret_cast<const Record *>(This)->Owner;
}

EFI_STATUS EFIAPI TestConfigDriver::Extract(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request,
                                            const CHAR16 **Progress, EFI_STRING *Results) {
  TestConfigDriver *D = From(This);
  // Recorded before anything can fail, so unsuccessful calls are counted as well.
  D->ExtractRequests.push_back(Request != nullptr ? std::u16string(Request) : u"<null>");
  *Progress = Request;
  const CHAR16 *Original = Request;
  std::u16string Full;
  // A request that names no OFFSET is taken to mean the whole store. For a Block of 16 bytes the
  // text built here ends in "&OFFSET=0&WIDTH=10", the width being hexadecimal.
  if (Request == nullptr || std::u16string_view(Request).find(u"OFFSET") == std::u16string_view::npos) {
    Full = D->Header() + u"&OFFSET=0&WIDTH=" + HexNumber(D->Block.size());
    Request = Full.c_str();
  }
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing)))) {
    return EFI_NOT_FOUND;
  }
  const CHAR16 *Inner = nullptr;
  EFI_STATUS Status = Routing->BlockToConfig(Routing, Request, D->Block.data(), D->Block.size(), Results, &Inner);
  // Progress must point into the caller's string. When Full replaced the request, Inner points
  // into a local that is about to vanish, so the end of the original text is reported instead.
  if (Full.empty()) {
    *Progress = Inner;
  } else {
    *Progress = Original != nullptr ? Original + std::u16string_view(Original).size() : nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI TestConfigDriver::Route(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration,
                                          const CHAR16 **Progress) {
  TestConfigDriver *D = From(This);
  D->RoutedConfigs.push_back(Configuration);
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing)))) {
    return EFI_NOT_FOUND;
  }
  UINTN Size = D->Block.size();
  EFI_STATUS Status = Routing->ConfigToBlock(Routing, Configuration, D->Block.data(), &Size, Progress);
  // ConfigToBlock has already updated Block by now, so a test that sets RouteStatus to an error
  // still finds the new bytes there.
  return EFI_ERROR(Status) ? Status : D->RouteStatus;
}

EFI_STATUS EFIAPI TestConfigDriver::Call(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                         EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                         EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  TestConfigDriver *D = From(This);
  CallbackCall C{Action, QuestionId, Type, {}};
  // Copied before OnCallback runs, so the record keeps the value as it came in; with a null Value
  // the default stays.
  if (Value != nullptr) C.Value = *Value;
  D->Callbacks.push_back(C);
  return D->OnCallback ? D->OnCallback(C, ActionRequest) : EFI_UNSUPPORTED;
}

void HiiTest::SetUp() {
  // The base class comes first because the calls below need its platform and boot services.
  Host::PlatformTest::SetUp();
  ASSERT_EQ(Platform().LoadAndStart(HiiDriverEntry, u"Hii", &DriverImage), EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&gEfiHiiStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Strings)),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Routing)),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser)),
            EFI_SUCCESS);
}

void HiiTest::TearDown() {
  // The status is ignored because a test may already have removed a list itself. This has to
  // happen before the base TearDown, while the database is still there.
  for (EFI_HII_HANDLE Handle : Registered) Database->RemovePackageList(Database, Handle);
  Registered.clear();
  Host::PlatformTest::TearDown();
}

EFI_HII_HANDLE HiiTest::Register(const Bytes &List, EFI_HANDLE Driver) {
  EFI_HII_HANDLE Handle = nullptr;
  // EXPECT is used because ASSERT cannot return from a function with a result; on failure the
  // caller gets the handle as it stands.
  EXPECT_EQ(Database->NewPackageList(Database, AsList(List), Driver, &Handle), EFI_SUCCESS);
  if (Handle != nullptr) Registered.push_back(Handle);
  return Handle;
}

Bytes HiiTest::Export(EFI_HII_HANDLE Handle) {
  UINTN Size = 0;
  if (Database->ExportPackageLists(Database, Handle, &Size, nullptr) != EFI_BUFFER_TOO_SMALL) return {};
  Bytes Out(Size);
  if (EFI_ERROR(Database->ExportPackageLists(Database, Handle, &Size,
                                             reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Out.data())))) {
    return {};
  }
  return Out;
}

std::pair<EFI_STATUS, std::u16string> HiiTest::Get(const char *Language, EFI_HII_HANDLE Handle, EFI_STRING_ID Id) {
  UINTN Size = 0;
  EFI_STATUS Status = Strings->GetString(Strings, Language, Handle, Id, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return {Status, u""};
  // Size is in bytes, so "Hello" gives 12 / 2 + 1 = 7 units. The non-zero filler means the NUL
  // that ends the text has to come from GetString.
  std::vector<CHAR16> Buffer(Size / 2 + 1, 0xAAAA);
  Status = Strings->GetString(Strings, Language, Handle, Id, Buffer.data(), &Size, nullptr);
  return {Status, std::u16string(Buffer.data())};
}

}  // namespace HiiTesting
