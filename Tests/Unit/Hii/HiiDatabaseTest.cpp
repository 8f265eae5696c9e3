// EFI_HII_DATABASE_PROTOCOL of the HII driver: registration, export, listing, update, removal
// and package notifications.
#include <functional>

#include "HiiTestSupport.h"
#include "Runtime/UefiLib.h"

namespace HiiTesting {
namespace {

// ListA to ListC identify package lists. GuidX and GuidY identify GUID packages inside them, and
// GuidX also serves as the form set GUID, which must not matter when lists are selected by GUID
// package.
constexpr EFI_GUID ListA = {0x1d3c7a01, 0x5b2e, 0x4c11, {0x9a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x61}};
constexpr EFI_GUID ListB = {0x1d3c7a02, 0x5b2e, 0x4c11, {0x9a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x62}};
constexpr EFI_GUID ListC = {0x1d3c7a03, 0x5b2e, 0x4c11, {0x9a, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x63}};
constexpr EFI_GUID GuidX = {0x7e11c0de, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
constexpr EFI_GUID GuidY = {0x7e11c0de, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};
constexpr EFI_GUID Vendor = {0x3a9f0b55, 0x6c1d, 0x4e2a, {0xb1, 0x7e, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// The body starts with the 16 byte GUID that listing, updating and notifying match on; Data
// follows and may be empty.
Bytes GuidPackage(const EFI_GUID &Guid, const Bytes &Data) {
  Bytes Body;
  PutGuid(Body, Guid);
  Append(Body, Data);
  return Package(EFI_HII_PACKAGE_TYPE_GUID, Body);
}

// The form set opcode holds a GUID, string ids 2 and 0 for title and help, and a flags byte. It
// opens a scope, so End follows to close it.
Bytes SmallForms() {
  Bytes FormSet;
  PutGuid(FormSet, GuidX);
  Put16(FormSet, 2);
  Put16(FormSet, 0);
  Put8(FormSet, 0);
  return FormsPackage({Op(EFI_IFR_FORM_SET_OP, true, FormSet), End()});
}

class HiiDatabaseTest : public HiiTest {
 protected:
  // ListPackageLists into a vector; the status is returned through Status.
  std::vector<EFI_HII_HANDLE> Lists(UINT8 Type, const EFI_GUID *Guid, EFI_STATUS *Status) {
    // Size 0 with a null buffer asks for the space needed. Any status but EFI_BUFFER_TOO_SMALL is
    // already the result, so EFI_NOT_FOUND and EFI_INVALID_PARAMETER reach the caller with an
    // empty vector.
    UINTN Size = 0;
    *Status = Database->ListPackageLists(Database, Type, Guid, &Size, nullptr);
    if (*Status != EFI_BUFFER_TOO_SMALL) return {};
    std::vector<EFI_HII_HANDLE> Handles(Size / sizeof(EFI_HII_HANDLE));
    *Status = Database->ListPackageLists(Database, Type, Guid, &Size, Handles.data());
    return Handles;
  }

  // Registered holds the handles this test still has in the database. A test that removes a list
  // itself calls this, so that the fixture does not keep a handle that is gone.
  void Forget(EFI_HII_HANDLE Handle) { std::erase(Registered, Handle); }
};

TEST_F(HiiDatabaseTest, EntryInstallsFourProtocolsOnOneHandleAndOnlyOnce) {
  EFI_HANDLE Handle = HiiDriverProtocolHandle();
  ASSERT_NE(Handle, nullptr);
  const std::pair<const EFI_GUID *, void *> Expected[] = {{&gEfiHiiDatabaseProtocolGuid, Database},
                                                          {&gEfiHiiStringProtocolGuid, Strings},
                                                          {&gEfiHiiConfigRoutingProtocolGuid, Routing},
                                                          {&gEfiFormBrowser2ProtocolGuid, Browser}};
  for (const auto &[Guid, Interface] : Expected) {
    VOID *Found = nullptr;
    EXPECT_EQ(gBS->HandleProtocol(Handle, Guid, &Found), EFI_SUCCESS);
    EXPECT_EQ(Found, Interface);
  }
  EXPECT_EQ(Platform().LoadAndStart(HiiDriverEntry, u"Hii2"), EFI_ALREADY_STARTED);
}

TEST_F(HiiDatabaseTest, ExportGivesBackTheRegisteredListByteForByte) {
  const Bytes List = PackageList(ListA, {GuidPackage(GuidX, {1, 2, 3}), StringPackage("en-US", {u"English", u"Hello"}),
                                         SmallForms()});
  EFI_HII_HANDLE Handle = Register(List);
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Export(Handle), List);

  // One byte too few, filled with 0xEE to reveal a partial write. The call replaces Size by the
  // full length, so the check of the fill computes the short length anew.
  UINTN Size = List.size() - 1;
  Bytes Short(Size, 0xEE);
  EXPECT_EQ(Database->ExportPackageLists(Database, Handle, &Size,
                                         reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(Short.data())),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, List.size());
  EXPECT_EQ(Short, Bytes(List.size() - 1, 0xEE)) << "nothing is written into a buffer that is too small";

  const Bytes Second = PackageList(ListB, {StringPackage("fr-FR", {u"Francais"})});
  EFI_HII_HANDLE Other = Register(Second);
  ASSERT_NE(Other, nullptr);
  Bytes Both = List;
  Append(Both, Second);
  EXPECT_EQ(Export(nullptr), Both) << "a null handle exports every list in registration order";
}

TEST_F(HiiDatabaseTest, DriverDevicePathBecomesAPackageOfTheList) {
  // The protocol interface is the memory of Path itself, not a copy, so Path has to live until the
  // uninstall at the end, which passes the same pointer.
  const Bytes Path = VendorPath(Vendor);
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Driver, &gEfiDevicePathProtocolGuid, (VOID *)Path.data(),
                                                   (VOID *)nullptr),
            EFI_SUCCESS);
  // This local hides the fixture's Strings protocol pointer for the rest of the test.
  const Bytes Strings = StringPackage("en-US", {u"English"});
  EFI_HII_HANDLE Handle = Register(PackageList(ListA, {Strings}), Driver);
  ASSERT_NE(Handle, nullptr);
  // The path becomes the last package, behind the registered ones, and the list length grows with
  // it.
  EXPECT_EQ(Export(Handle), PackageList(ListA, {Strings, Package(EFI_HII_PACKAGE_DEVICE_PATH, Path)}));

  EFI_STATUS Status;
  EXPECT_EQ(Lists(EFI_HII_PACKAGE_DEVICE_PATH, nullptr, &Status), std::vector<EFI_HII_HANDLE>{Handle});
  EFI_HANDLE Owner = nullptr;
  EXPECT_EQ(Database->GetPackageListHandle(Database, Handle, &Owner), EFI_SUCCESS);
  EXPECT_EQ(Owner, Driver);

  // The list names Driver as its owner, and uninstalling the only protocol destroys that handle,
  // so the list goes first.
  EXPECT_EQ(Database->RemovePackageList(Database, Handle), EFI_SUCCESS);
  Forget(Handle);
  gBS->UninstallMultipleProtocolInterfaces(Driver, &gEfiDevicePathProtocolGuid, (VOID *)Path.data(), (VOID *)nullptr);
}

TEST_F(HiiDatabaseTest, MalformedListsAreRefusedAndLeaveNothingBehind) {
  const Bytes Good = StringPackage("en-US", {u"English"});
  // Offset 16 of a list is its total length, behind the GUID. List is taken by value, so the
  // caller's bytes stay intact.
  auto WithLength = [](Bytes List, uint32_t Length) {
    std::memcpy(List.data() + 16, &Length, 4);
    return List;
  };
  // Overwrites bytes from At on. In a list, offset 20 is the first package header with a 24 bit
  // length, low byte first, then the type; FF 00 00 makes that length 255.
  auto Patched = [](Bytes B, size_t At, std::initializer_list<uint8_t> Values) {
    for (uint8_t V : Values) B[At++] = V;
    return B;
  };
  // Cuts off the 4 byte end package and corrects the length, so that the missing end is the only
  // fault left.
  Bytes NoEnd = PackageList(ListA, {Good});
  NoEnd.resize(NoEnd.size() - 4);
  NoEnd = WithLength(NoEnd, uint32_t(NoEnd.size()));
  // The vendor node claims a length of 3, less than its own 4 byte header.
  Bytes BadDevicePath = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 3, 0, 0x7f, 0xff, 4, 0};
  // A list length of 24 leaves only 4 bytes for a longer string package. Offset 8 of a string
  // package locates its string blocks, here moved to 240. The second byte of an IFR opcode has the
  // length in its low 7 bits and the scope flag on top: 0x81 is length 1, shorter than the 2 byte
  // opcode header, and 0x09 claims 9 bytes where 2 exist.
  struct Case {
    const char *Name;
    Bytes List;
  } Cases[] = {
      {"HeaderOnly", WithLength(Bytes(20, 0), 20)},
      {"LengthBeyondTheBytesGiven", WithLength(PackageList(ListA, {Good}), 20 + 4)},
      {"PackageRunsPastTheList", Patched(PackageList(ListA, {Good}), 20, {0xFF, 0x00, 0x00})},
      {"ZeroLengthPackage", Patched(PackageList(ListA, {Good}), 20, {0, 0, 0})},
      {"NoEndPackage", NoEnd},
      {"StringInfoBeyondPackage", PackageList(ListA, {Patched(Good, 8, {0xF0, 0x00})})},
      {"StringBlocksWithoutEnd", PackageList(ListA, {StringPackageWithBlocks("en-US", {EFI_HII_SIBT_STRING_UCS2, 'A', 0, 0, 0})})},
      {"UnknownStringBlock", PackageList(ListA, {StringPackageWithBlocks("en-US", {0x7E, EFI_HII_SIBT_END})})},
      {"IfrOpcodeOfLengthOne", PackageList(ListA, {Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_FORM_SET_OP, 0x81})})},
      {"IfrOpcodeRunsPastPackage", PackageList(ListA, {Package(EFI_HII_PACKAGE_FORMS, {EFI_IFR_END_OP, 0x09})})},
      {"BadDevicePathPackage", PackageList(ListA, {Package(EFI_HII_PACKAGE_DEVICE_PATH, BadDevicePath)})},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EFI_HII_HANDLE Handle = nullptr;
    EXPECT_EQ(Database->NewPackageList(Database, AsList(C.List), nullptr, &Handle), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Handle, nullptr);
  }
  EFI_HII_HANDLE Handle = nullptr;
  EXPECT_EQ(Database->NewPackageList(Database, nullptr, nullptr, &Handle), EFI_INVALID_PARAMETER);
  Bytes Valid = PackageList(ListA, {Good});
  EXPECT_EQ(Database->NewPackageList(Database, AsList(Valid), nullptr, nullptr), EFI_INVALID_PARAMETER);
  // A refused list may leave neither an entry in the database nor an allocation, whichever step of
  // the checking stopped it.
  EXPECT_EQ(Export(nullptr), Bytes()) << "the database stays empty";
  EXPECT_TRUE(ExpectNoLeaks());
}

TEST_F(HiiDatabaseTest, OneGuidMayServeSeveralDriverHandlesButEachOnce) {
  const Bytes List = PackageList(ListA, {StringPackage("en-US", {u"English"})});
  ASSERT_NE(Register(List), nullptr);
  EFI_HII_HANDLE Handle = nullptr;
  // The pair of list GUID and driver handle must be unique. Null counts as a driver handle here,
  // so the same list is refused a second time, but accepted with the image handle.
  EXPECT_EQ(Database->NewPackageList(Database, AsList(List), nullptr, &Handle), EFI_INVALID_PARAMETER);
  EXPECT_NE(Register(List, ImageHandle()), nullptr);
  EFI_STATUS Status;
  EXPECT_EQ(Lists(EFI_HII_PACKAGE_TYPE_ALL, nullptr, &Status).size(), 2u);
}

TEST_F(HiiDatabaseTest, ListPackageListsSelectsByTypeAndGuid) {
  EFI_HII_HANDLE A = Register(PackageList(ListA, {StringPackage("en-US", {u"English"}), SmallForms()}));
  EFI_HII_HANDLE B = Register(PackageList(ListB, {StringPackage("en-US", {u"English"}), GuidPackage(GuidX, {})}));
  EFI_HII_HANDLE C = Register(PackageList(ListC, {GuidPackage(GuidY, {9})}));
  ASSERT_TRUE(A && B && C);
  using Handles = std::vector<EFI_HII_HANDLE>;
  // Results come in registration order. A GUID must be given exactly when the type is
  // EFI_HII_PACKAGE_TYPE_GUID, and a search without a match is EFI_NOT_FOUND rather than an empty
  // success. GuidX finds only B, although the form set in A uses the same GUID.
  struct Case {
    const char *Name;
    UINT8 Type;
    const EFI_GUID *Guid;
    EFI_STATUS Status;
    Handles Expected;
  } Cases[] = {
      {"All", EFI_HII_PACKAGE_TYPE_ALL, nullptr, EFI_SUCCESS, {A, B, C}},
      {"Strings", EFI_HII_PACKAGE_STRINGS, nullptr, EFI_SUCCESS, {A, B}},
      {"Forms", EFI_HII_PACKAGE_FORMS, nullptr, EFI_SUCCESS, {A}},
      {"GuidX", EFI_HII_PACKAGE_TYPE_GUID, &GuidX, EFI_SUCCESS, {B}},
      {"GuidY", EFI_HII_PACKAGE_TYPE_GUID, &GuidY, EFI_SUCCESS, {C}},
      {"Fonts", EFI_HII_PACKAGE_FONTS, nullptr, EFI_NOT_FOUND, {}},
      {"GuidTypeWithoutGuid", EFI_HII_PACKAGE_TYPE_GUID, nullptr, EFI_INVALID_PARAMETER, {}},
      {"GuidWithOtherType", EFI_HII_PACKAGE_STRINGS, &GuidX, EFI_INVALID_PARAMETER, {}},
  };
  for (const Case &T : Cases) {
    SCOPED_TRACE(T.Name);
    EFI_STATUS Status;
    Handles Found = Lists(T.Type, T.Guid, &Status);
    EXPECT_EQ(Status, T.Status);
    EXPECT_EQ(Found, T.Expected);
  }
  UINTN Size = sizeof(EFI_HII_HANDLE);
  EFI_HII_HANDLE One = nullptr;
  EXPECT_EQ(Database->ListPackageLists(Database, EFI_HII_PACKAGE_STRINGS, nullptr, &Size, &One), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HII_HANDLE));
  EXPECT_EQ(One, nullptr);
  EXPECT_EQ(Database->ListPackageLists(Database, EFI_HII_PACKAGE_STRINGS, nullptr, nullptr, &One), EFI_INVALID_PARAMETER);
  // A null buffer is a size query only with Size 0; after the calls above Size still holds the
  // space for two handles.
  EXPECT_EQ(Database->ListPackageLists(Database, EFI_HII_PACKAGE_STRINGS, nullptr, &Size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HiiDatabaseTest, RemovedListIsForgotten) {
  EFI_HII_HANDLE Handle = Register(PackageList(ListA, {StringPackage("en-US", {u"English", u"Hello"})}));
  ASSERT_NE(Handle, nullptr);
  EXPECT_EQ(Database->RemovePackageList(Database, Handle), EFI_SUCCESS);
  Forget(Handle);
  EXPECT_EQ(Database->RemovePackageList(Database, Handle), EFI_NOT_FOUND);
  UINTN Size = 0;
  EXPECT_EQ(Database->ExportPackageLists(Database, Handle, &Size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Get("en-US", Handle, 2).first, EFI_NOT_FOUND);
  // The address of a local was never a handle; it must fail as unknown, like a stale one.
  EXPECT_EQ(Database->RemovePackageList(Database, (EFI_HII_HANDLE)&Size), EFI_NOT_FOUND);
  EXPECT_TRUE(ExpectNoLeaks()) << "removal releases the copies";
}

// Replacement goes by type, and for GUID packages by GUID as well: GuidX is replaced while GuidY
// survives. The remaining packages keep their order and the new ones follow. The list keeps its
// own GUID ListA, whatever GUID the update carries.
TEST_F(HiiDatabaseTest, UpdateReplacesPackagesOfTheSameTypeAndAppendsTheNewOnes) {
  const Bytes Forms = SmallForms();
  const Bytes OldStrings = StringPackage("en-US", {u"English", u"Old"});
  const Bytes KeptGuid = GuidPackage(GuidY, {7});
  EFI_HII_HANDLE Handle = Register(PackageList(ListA, {OldStrings, Forms, GuidPackage(GuidX, {1}), KeptGuid}));
  ASSERT_NE(Handle, nullptr);
  const Bytes NewStrings = StringPackage("en-US", {u"English", u"New"});
  const Bytes NewGuid = GuidPackage(GuidX, {2, 2});
  EXPECT_EQ(Database->UpdatePackageList(Database, Handle, AsList(PackageList(ListB, {NewStrings, NewGuid}))), EFI_SUCCESS);
  EXPECT_EQ(Export(Handle), PackageList(ListA, {Forms, KeptGuid, NewStrings, NewGuid}));
  EXPECT_EQ(Get("en-US", Handle, 2).second, u"New");

  Bytes Broken = PackageList(ListB, {NewStrings});
  Broken[20] = 0;
  EXPECT_EQ(Database->UpdatePackageList(Database, Handle, AsList(Broken)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Database->UpdatePackageList(Database, (EFI_HII_HANDLE)&Broken, AsList(PackageList(ListB, {}))), EFI_NOT_FOUND);
  EXPECT_EQ(Export(Handle), PackageList(ListA, {Forms, KeptGuid, NewStrings, NewGuid})) << "a refused update changes nothing";
}

// Each allocating operation is run with its first, second, ... allocation failing until it
// succeeds: every failure is EFI_OUT_OF_RESOURCES and leaves the database as it was.
TEST_F(HiiDatabaseTest, ExhaustedPoolLeavesEverythingAsItWas) {
  const Bytes Path = VendorPath(Vendor);
  EFI_HANDLE Driver = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&Driver, &gEfiDevicePathProtocolGuid, (VOID *)Path.data(),
                                                   (VOID *)nullptr),
            EFI_SUCCESS);
  const Bytes First = PackageList(ListA, {StringPackage("en-US", {u"English", u"Hello"}), SmallForms()});
  EFI_HII_HANDLE Handle = Register(First);
  const Bytes Before = Export(nullptr);
  EFI_HII_HANDLE Added = nullptr;
  const Bytes Second = PackageList(ListB, {StringPackage("fr-FR", {u"Francais"}), GuidPackage(GuidX, {1})});
  EFI_STRING_ID NewId = 0;
  // The order matters: UpdatePackageList replaces the en-US strings of Handle by fr-FR ones, which
  // SetStringAfterTheUpdate then changes. NewPackageList passes Driver, so adding the device path
  // package is covered by the failing allocations too.
  struct Case {
    const char *Name;
    std::function<EFI_STATUS()> Run;
  } Cases[] = {
      {"NewPackageList", [&] { return Database->NewPackageList(Database, AsList(Second), Driver, &Added); }},
      {"UpdatePackageList", [&] { return Database->UpdatePackageList(Database, Handle, AsList(Second)); }},
      {"SetStringAfterTheUpdate", [&] { return Strings->SetString(Strings, Handle, 1, "fr-FR", u"Changed", nullptr); }},
      {"NewStringNewLanguage",
       [&] { return Strings->NewString(Strings, Handle, &NewId, "de-DE", u"Deutsch", u"Neu", nullptr); }},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Bytes Start = Export(nullptr);
    EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
    // An operation with three allocations fails in passes 1 to 3 and succeeds in pass 4. The limit
    // of 15 passes keeps an operation that never succeeds from looping forever; the check behind
    // the loop then fails.
    for (uint64_t Failing = 1; Failing < 16 && Status == EFI_OUT_OF_RESOURCES; ++Failing) {
      Platform().FailAllocation(Failing);
      Status = C.Run();
      // Faults are cleared before exporting, so the export itself does not run into one.
      Platform().ClearAllocationFaults();
      if (Status == EFI_OUT_OF_RESOURCES) EXPECT_EQ(Export(nullptr), Start) << "allocation " << Failing;
    }
    EXPECT_EQ(Status, EFI_SUCCESS);
    EXPECT_NE(Export(nullptr), Start) << "the successful run changed the database";
  }
  EXPECT_NE(Before, Export(nullptr));
  // Added did not come from Register, so it is entered here to be removed with the rest, before
  // Driver loses its device path.
  if (Added != nullptr) Registered.push_back(Added);
  for (EFI_HII_HANDLE H : Registered) Database->RemovePackageList(Database, H);
  Registered.clear();
  gBS->UninstallMultipleProtocolInterfaces(Driver, &gEfiDevicePathProtocolGuid, (VOID *)Path.data(), (VOID *)nullptr);
}

struct NotifyCall {
  UINT8 Type;
  EFI_HII_HANDLE Handle;
  EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
};
// The notify function gets no context argument, so this pointer tells it where to record. It must
// be set before a registration can fire.
std::vector<NotifyCall> *Calls = nullptr;

EFI_STATUS EFIAPI RecordNotify(UINT8 Type, const EFI_GUID *, const EFI_HII_PACKAGE_HEADER *, EFI_HII_HANDLE Handle,
                               EFI_HII_DATABASE_NOTIFY_TYPE NotifyType) {
  Calls->push_back({Type, Handle, NotifyType});
  return EFI_SUCCESS;
}

TEST_F(HiiDatabaseTest, NotificationsReportMatchingPackages) {
  std::vector<NotifyCall> Seen;
  Calls = &Seen;
  // StringsNotify asks for new and removed packages, GuidNotify only for new ones of GuidY, so
  // adding and removing the same list must give different calls.
  EFI_HANDLE StringsNotify = nullptr, GuidNotify = nullptr;
  ASSERT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_STRINGS, nullptr, RecordNotify,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK | EFI_HII_DATABASE_NOTIFY_REMOVE_PACK,
                                            &StringsNotify),
            EFI_SUCCESS);
  ASSERT_EQ(Database->RegisterPackageNotify(Database, EFI_HII_PACKAGE_TYPE_GUID, &GuidY, RecordNotify,
                                            EFI_HII_DATABASE_NOTIFY_NEW_PACK, &GuidNotify),
            EFI_SUCCESS);
  // Forms and GuidX match no registration. The calls come in package order, strings before GuidY,
  // and carry the handle that NewPackageList returns.
  EFI_HII_HANDLE Handle =
      Register(PackageList(ListA, {SmallForms(), StringPackage("en-US", {u"English"}), GuidPackage(GuidX, {}),
                                   GuidPackage(GuidY, {})}));
  ASSERT_NE(Handle, nullptr);
  ASSERT_EQ(Seen.size(), 2u) << "one strings package, one package of GUID Y";
  EXPECT_EQ(Seen[0].Type, EFI_HII_PACKAGE_STRINGS);
  EXPECT_EQ(Seen[0].NotifyType, EFI_HII_DATABASE_NOTIFY_NEW_PACK);
  EXPECT_EQ(Seen[0].Handle, Handle);
  EXPECT_EQ(Seen[1].Type, EFI_HII_PACKAGE_TYPE_GUID);

  EXPECT_EQ(Database->UnregisterPackageNotify(Database, GuidNotify), EFI_SUCCESS);
  EXPECT_EQ(Database->UnregisterPackageNotify(Database, GuidNotify), EFI_NOT_FOUND);
  // Only removals count from here; the strings registration alone remains, so one call is
  // expected.
  Seen.clear();
  EXPECT_EQ(Database->RemovePackageList(Database, Handle), EFI_SUCCESS);
  Forget(Handle);
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].NotifyType, EFI_HII_DATABASE_NOTIFY_REMOVE_PACK);

  EFI_HANDLE Refused = nullptr;
  // The GUID rule is the one of ListPackageLists. The notify type needs at least one known bit: 0
  // has none, and 0x10 lies beyond the four defined ones.
  struct Case {
    const char *Name;
    UINT8 Type;
    const EFI_GUID *Guid;
    EFI_HII_DATABASE_NOTIFY Function;
    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType;
  } Bad[] = {
      {"NoFunction", EFI_HII_PACKAGE_STRINGS, nullptr, nullptr, EFI_HII_DATABASE_NOTIFY_NEW_PACK},
      {"GuidTypeWithoutGuid", EFI_HII_PACKAGE_TYPE_GUID, nullptr, RecordNotify, EFI_HII_DATABASE_NOTIFY_NEW_PACK},
      {"GuidWithOtherType", EFI_HII_PACKAGE_FORMS, &GuidX, RecordNotify, EFI_HII_DATABASE_NOTIFY_NEW_PACK},
      {"NoNotifyType", EFI_HII_PACKAGE_FORMS, nullptr, RecordNotify, 0},
      {"UnknownNotifyType", EFI_HII_PACKAGE_FORMS, nullptr, RecordNotify, 0x10},
  };
  for (const Case &C : Bad) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Database->RegisterPackageNotify(Database, C.Type, C.Guid, C.Function, C.NotifyType, &Refused),
              EFI_INVALID_PARAMETER);
  }
  // Unregistered before Calls is cleared, because RecordNotify would write through null otherwise.
  EXPECT_EQ(Database->UnregisterPackageNotify(Database, StringsNotify), EFI_SUCCESS);
  Calls = nullptr;
}

TEST_F(HiiDatabaseTest, GetPackageListHandleNeedsAValidListWithADriver) {
  EFI_HII_HANDLE Handle = Register(PackageList(ListA, {StringPackage("en-US", {u"English"})}));
  EFI_HANDLE Owner = nullptr;
  // A list without a driver is EFI_NOT_FOUND, but an unknown handle is EFI_INVALID_PARAMETER here,
  // where removal and export answer EFI_NOT_FOUND.
  EXPECT_EQ(Database->GetPackageListHandle(Database, Handle, &Owner), EFI_NOT_FOUND) << "registered without a driver";
  EXPECT_EQ(Database->GetPackageListHandle(Database, Handle, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Database->GetPackageListHandle(Database, (EFI_HII_HANDLE)&Owner, &Owner), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace HiiTesting
