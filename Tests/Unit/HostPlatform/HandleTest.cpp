// The handle database: installs and uninstalls (single and multiple), protocol notify,
// LocateHandle(Buffer), LocateProtocol, LocateDevicePath and ProtocolsPerHandle.
#include "TestSupport.h"

namespace {

using HostTest::AsPath;
using HostTest::ProtocolA;
using HostTest::ProtocolB;
using HostTest::ProtocolC;
using HostTest::VendorPath;

// Drives the handle database through the boot services, with the addresses of three integers
// standing for protocol interfaces. The tests check the returned status and then use Has and
// CountWith to see what is really installed, which matters most after a call that failed half way.
// Each test begins with null handles and lets the first install create them.
class HandleTest : public Host::PlatformTest {
 protected:
  // GET_PROTOCOL needs neither an agent nor a controller, so a test can ask without taking the
  // protocol in use.
  bool Has(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    void *I = nullptr;
    return BootServices()->OpenProtocol(Handle, &Guid, &I, nullptr, nullptr,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL) == EFI_SUCCESS;
  }

  // Asks with a size of zero, so the call writes no handles and only reports the bytes needed. Two
  // handles of 8 bytes give 16, hence 2. Finding none is a status of its own and becomes 0.
  UINTN CountWith(const EFI_GUID &Guid) {
    UINTN Size = 0;
    EFI_STATUS Status = BootServices()->LocateHandle(ByProtocol, &Guid, nullptr, &Size, nullptr);
    return Status == EFI_NOT_FOUND ? 0 : Size / sizeof(EFI_HANDLE);
  }

  // Three separate objects, so that an interface can be told apart by its address.
  int A = 1, B = 2, C = 3;
};

TEST_F(HandleTest, InstallAndUninstallSingle) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_HANDLE H = nullptr;
  // A null handle makes the call create one and store it in H; the later installs pass it back and
  // add to it.
  ASSERT_EQ(Bs->InstallProtocolInterface(&H, &ProtocolA, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(Bs->InstallProtocolInterface(&H, &ProtocolA, EFI_NATIVE_INTERFACE, &B),
            EFI_INVALID_PARAMETER) << "one interface per protocol and handle";
  // The native interface type is the only one accepted.
  EXPECT_EQ(Bs->InstallProtocolInterface(&H, &ProtocolB, static_cast<EFI_INTERFACE_TYPE>(1), &B),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H, &ProtocolB, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  // ProtocolA is on the handle, but with the address of A. An uninstall has to name both the
  // protocol and the interface it was installed with.
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, &ProtocolA, &B), EFI_NOT_FOUND)
      << "the interface must match";
  ASSERT_EQ(Bs->UninstallProtocolInterface(H, &ProtocolA, &A), EFI_SUCCESS);
  EXPECT_TRUE(Has(H, ProtocolB));
  ASSERT_EQ(Bs->UninstallProtocolInterface(H, &ProtocolB, &B), EFI_SUCCESS);
  void *I = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(H, &ProtocolB, &I), EFI_INVALID_PARAMETER)
      << "a handle without protocols is gone";
  // H still holds the old value, since the uninstall takes the handle by value and cannot clear
  // it.
  EXPECT_EQ(Bs->InstallProtocolInterface(&H, &ProtocolA, EFI_NATIVE_INTERFACE, &A),
            EFI_INVALID_PARAMETER) << "a stale handle is refused, not revived";
}

TEST_F(HandleTest, InstallMultipleIsAllOrNothing) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &ProtocolB, &B, nullptr), EFI_SUCCESS);
  // ProtocolA could be added, but ProtocolB is already there. The call fails as a whole, so
  // ProtocolA must not remain.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &ProtocolA, &A, &ProtocolB, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Has(H, ProtocolA));
  EFI_HANDLE Fresh = nullptr;
  // The clash lies within the list itself. The new handle has to disappear again and Fresh must
  // stay null, or the caller would hold a handle that is gone.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Fresh, &ProtocolA, &A, &ProtocolA, &C, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh, nullptr);
  EXPECT_EQ(CountWith(ProtocolA), 0u);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &ProtocolA, &A, &ProtocolC, &C, nullptr),
            EFI_SUCCESS);

  // ProtocolC is installed with the address of C, not B. The multiple form reports this as an
  // invalid parameter, where the single uninstall answers not found.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &ProtocolA, &A, &ProtocolC, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Has(H, ProtocolA)) << "a failed uninstall puts back what it took";
  EXPECT_TRUE(Has(H, ProtocolC));
  // The same three protocols with the right interfaces, in an order other than that of their
  // installation, which does not matter.
  ASSERT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &ProtocolA, &A, &ProtocolB, &B,
                                                     &ProtocolC, &C, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(CountWith(ProtocolA) + CountWith(ProtocolB) + CountWith(ProtocolC), 0u);

  // The handle empties half way: it comes back with what was taken.
  EFI_HANDLE Lone = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&Lone, &ProtocolA, &A, nullptr), EFI_SUCCESS);
  // ProtocolA is the handle's only protocol, and ProtocolB was never on it. Taking the first away
  // empties the handle before the second one fails.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(Lone, &ProtocolA, &A, &ProtocolB, &B, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Has(Lone, ProtocolA));
  ASSERT_EQ(Bs->UninstallMultipleProtocolInterfaces(Lone, &ProtocolA, &A, nullptr), EFI_SUCCESS);
}

TEST_F(HandleTest, InstallMultipleRefusesADuplicateDevicePath) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  std::vector<uint8_t> Path = VendorPath({1, 2});
  // Equal bytes at a different address: paths are compared by content, not by pointer.
  std::vector<uint8_t> Copy = Path;
  std::vector<uint8_t> Longer = VendorPath({1, 2, 3});
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&First, &gEfiDevicePathProtocolGuid,
                                                  AsPath(Path), nullptr),
            EFI_SUCCESS);
  // Counted beforehand, so device paths that exist apart from this test do not affect the
  // comparison.
  UINTN Before = CountWith(gEfiDevicePathProtocolGuid);
  // ProtocolA comes first in the list on purpose: the duplicate path must keep it from being
  // installed as well.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Second, &ProtocolA, &A,
                                                  &gEfiDevicePathProtocolGuid, AsPath(Copy),
                                                  nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Second, nullptr);
  EXPECT_EQ(CountWith(gEfiDevicePathProtocolGuid), Before);
  EXPECT_EQ(CountWith(ProtocolA), 0u);
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Second, &gEfiDevicePathProtocolGuid,
                                                  AsPath(Longer), nullptr),
            EFI_SUCCESS) << "a longer path is a different device";
}

TEST_F(HandleTest, ProtocolNotifyReportsEachNewHandleOnce) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  int Signals = 0;
  auto Notify = [](EFI_EVENT, void *Context) { ++*static_cast<int *>(Context); };
  EFI_EVENT Event = nullptr;
  void *Registration = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, &Signals, &Event), EFI_SUCCESS);
  EFI_HANDLE Before = nullptr;
  // Installed before the registration, so it must not appear among the handles reported later.
  ASSERT_EQ(Bs->InstallProtocolInterface(&Before, &ProtocolA, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&ProtocolA, Event, &Registration), EFI_SUCCESS);
  EXPECT_EQ(Signals, 0) << "registering does not signal";

  EFI_HANDLE H1 = nullptr, H2 = nullptr, Other = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &ProtocolA, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&Other, &ProtocolB, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &ProtocolA, EFI_NATIVE_INTERFACE, &C), EFI_SUCCESS);
  // H1 and H2 count. The handle with ProtocolB does not, as the registration is for ProtocolA
  // alone.
  EXPECT_EQ(Signals, 2);

  EFI_HANDLE Found = nullptr;
  UINTN Size = 0;
  // A size of zero is too small for the result. The failed call does not use up the entry, so the
  // next one still gets H1.
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  ASSERT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, H1);
  void *Interface = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&ProtocolA, Registration, &Interface), EFI_SUCCESS);
  // H2 was installed with the address of C, so this interface shows that H2 was the entry taken.
  EXPECT_EQ(Interface, &C) << "LocateProtocol with the registration takes the next one";
  // Both new handles have been handed out, one through each function, so the two share one
  // position in the list.
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateProtocol(&ProtocolA, Registration, &Interface), EFI_NOT_FOUND);
  EXPECT_EQ(Interface, nullptr);

  // Reinstalling notifies as well.
  ASSERT_EQ(Bs->ReinstallProtocolInterface(H1, &ProtocolA, &A, &B), EFI_SUCCESS);
  EXPECT_EQ(Signals, 3);
  // Size is both input and output, so it is set again before the next query.
  Size = sizeof Found;
  ASSERT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, H1);

  ASSERT_EQ(Bs->CloseEvent(Event), EFI_SUCCESS);
  // The registration value belongs to the event; once that is closed, the value is invalid and not
  // merely empty.
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found),
            EFI_INVALID_PARAMETER) << "closing the event ends the registration";
}

TEST_F(HandleTest, LocateHandleAndBuffer) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H1, &ProtocolA, EFI_NATIVE_INTERFACE, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &ProtocolA, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EFI_HANDLE Out[4] = {};
  // Room for one handle where two are needed, so the call fails and reports the size for both.
  UINTN Size = sizeof(EFI_HANDLE);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &ProtocolA, nullptr, &Size, Out), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  ASSERT_EQ(Bs->LocateHandle(ByProtocol, &ProtocolA, nullptr, &Size, Out), EFI_SUCCESS);
  EXPECT_EQ(Out[0], H1);
  EXPECT_EQ(Out[1], H2);
  Size = 0;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &ProtocolC, nullptr, &Size, Out), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, nullptr, nullptr, &Size, Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), &ProtocolA, nullptr, &Size, Out),
            EFI_INVALID_PARAMETER);

  EFI_HANDLE *Buffer = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Buffer), EFI_SUCCESS);
  // A lower bound only, since the platform may have handles of its own. H2 was created last and is
  // therefore expected at the end.
  EXPECT_GE(Count, 2u);
  EXPECT_EQ(Buffer[Count - 1], H2) << "handles come in creation order";
  ASSERT_EQ(Bs->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &ProtocolC, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  // A failed call sets the pointer to null, so nothing is left that a caller might free a second
  // time.
  EXPECT_EQ(Buffer, nullptr);

  void *Interface = nullptr;
  ASSERT_EQ(Bs->LocateProtocol(&ProtocolA, nullptr, &Interface), EFI_SUCCESS);
  // Without a registration the first handle that has the protocol is used, here H1 with the
  // address of A.
  EXPECT_EQ(Interface, &A);
}

TEST_F(HandleTest, LocateDevicePathTakesTheLongestPrefix) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  std::vector<uint8_t> Root = VendorPath({1}), Mid = VendorPath({1, 2}), Deep = VendorPath({1, 2, 3});
  EFI_HANDLE HRoot = nullptr, HMid = nullptr, HDeep = nullptr;
  // Root and Mid get ProtocolA and Deep does not, so the best match depends on which protocol is
  // asked for.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&HRoot, &gEfiDevicePathProtocolGuid, AsPath(Root),
                                                  &ProtocolA, &A, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&HMid, &gEfiDevicePathProtocolGuid, AsPath(Mid),
                                                  &ProtocolA, &B, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&HDeep, &gEfiDevicePathProtocolGuid, AsPath(Deep),
                                                  nullptr),
            EFI_SUCCESS);
  std::vector<uint8_t> Query = VendorPath({1, 2, 3, 4});
  EFI_DEVICE_PATH_PROTOCOL *Remaining = AsPath(Query);
  EFI_HANDLE Device = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(&ProtocolA, &Remaining, &Device), EFI_SUCCESS);
  EXPECT_EQ(Device, HMid) << "the deepest handle lacks the protocol";
  // Two nodes were matched, so the pointer moves past both: 2 x 20 = 40 bytes. What remains are
  // the nodes for 3 and 4.
  EXPECT_EQ(reinterpret_cast<uint8_t *>(Remaining) - Query.data(), 2 * sizeof(VENDOR_DEVICE_PATH));

  // The call above moved the pointer, so it goes back to the start of the query.
  Remaining = AsPath(Query);
  ASSERT_EQ(Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Device), EFI_SUCCESS);
  // Every one of the three handles carries a device path, so the deepest prefix, {1, 2, 3}, now
  // wins.
  EXPECT_EQ(Device, HDeep);

  // The second node matches one in the installed paths, but the first does not, and a prefix has
  // to match from the start.
  std::vector<uint8_t> Elsewhere = VendorPath({9, 2});
  Remaining = AsPath(Elsewhere);
  EXPECT_EQ(Bs->LocateDevicePath(&ProtocolA, &Remaining, &Device), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateDevicePath(&ProtocolA, nullptr, &Device), EFI_INVALID_PARAMETER);
}

TEST_F(HandleTest, ProtocolsPerHandleListsInstallOrder) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(BootServices()->InstallMultipleProtocolInterfaces(&H, &ProtocolC, &C, &ProtocolA, &A,
                                                              nullptr),
            EFI_SUCCESS);
  EFI_GUID **Guids = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(BootServices()->ProtocolsPerHandle(H, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  // ProtocolC was named first in the install, so it comes first here, whatever the order of the
  // GUID values.
  EXPECT_TRUE(*Guids[0] == ProtocolC);
  EXPECT_TRUE(*Guids[1] == ProtocolA);
  // Only the array is released. Its entries point to GUIDs that the caller did not receive as
  // allocations of their own.
  BootServices()->FreePool(Guids);
}

}  // namespace
