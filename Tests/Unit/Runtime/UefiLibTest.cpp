// Firmware bindings of the runtime library on the host platform: pool and page wrappers,
// the TPL lock and guard, configuration tables, variables, protocol notification and
// console printing. The fixture fails any test that leaks or misuses the TPL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Host/Core/PlatformTest.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"

namespace {

using RuntimeLib = Host::PlatformTest;

// The same key serves as table GUID, variable namespace and protocol GUID in the tests below.
const EFI_GUID TestGuid = {0x3a7c1e55, 0x0b2d, 0x4f6e, {0x9d, 0x11, 0x5e, 0x3b, 0x77, 0x20, 0xc4, 0x8a}};

TEST_F(RuntimeLib, PoolWrappersCopyZeroAndResize) {
  UINT8 *Zero = (UINT8 *)AllocateZeroPool(33);
  ASSERT_NE(Zero, nullptr);
  EXPECT_TRUE(IsZeroBuffer(Zero, 33));

  // sizeof counts the terminator, so 10 bytes are copied and the string comparison finds its end
  // inside the new buffer.
  const char Source[] = "pool copy";
  char *Copy = (char *)AllocateCopyPool(sizeof(Source), Source);
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Source);

  // Growing keeps the old bytes and zeroes the new tail; the old buffer is released.
  Copy = (char *)ReallocatePool(sizeof(Source), 64, Copy);
  ASSERT_NE(Copy, nullptr);
  EXPECT_STREQ(Copy, Source);
  // Bytes 10 to 63, the 54 that the old buffer never had, must read as zero.
  EXPECT_TRUE(IsZeroBuffer(Copy + sizeof(Source), 64 - sizeof(Source)));
  // Shrinking copies only the 4 bytes that fit. The terminator is cut off, so the check compares
  // raw memory instead of a string.
  Copy = (char *)ReallocatePool(64, 4, Copy);
  ASSERT_NE(Copy, nullptr);
  EXPECT_EQ(CompareMem(Copy, "pool", 4), 0);

  // A zero size or a null source yields null and not a block that somebody would have to free.
  EXPECT_EQ(AllocatePool(0), nullptr);
  EXPECT_EQ(AllocateCopyPool(8, nullptr), nullptr);
  FreePool(nullptr);
  FreePool(Zero);
  FreePool(Copy);
  // With all three buffers freed, no boot-services data may be outstanding. This also catches an
  // old buffer that ReallocatePool failed to release. Allocations of other types are not judged
  // here.
  for (const auto &A : Platform().OutstandingAllocations()) EXPECT_NE(A.Type, EfiBootServicesData);
}

// FailAllocation(1) is armed again directly before each wrapper, so each of them meets its own
// failure.
TEST_F(RuntimeLib, PoolFailuresReturnNullAndKeepTheOldBuffer) {
  VOID *Old = AllocateCopyPool(5, "abcd");
  ASSERT_NE(Old, nullptr);
  Platform().FailAllocation(1);
  EXPECT_EQ(AllocatePool(16), nullptr);
  Platform().FailAllocation(1);
  EXPECT_EQ(AllocateZeroPool(16), nullptr);
  Platform().FailAllocation(1);
  // The new block has to be obtained before the old one is released. In the other order a failure
  // would return null with the caller's data already gone.
  EXPECT_EQ(ReallocatePool(5, 100, Old), nullptr);
  EXPECT_STREQ((const char *)Old, "abcd") << "old buffer still the caller's";
  FreePool(Old);
}

TEST_F(RuntimeLib, PagesAndAlignedPagesGiveBackTheSlack) {
  VOID *Pages = AllocatePages(2);
  ASSERT_NE(Pages, nullptr);
  EXPECT_EQ((UINTN)Pages % EFI_PAGE_SIZE, 0u);

  // Alignments of 0 and one page need nothing beyond ordinary page allocation. The larger ones
  // need a search for an aligned start, and the surplus around it must go back.
  struct Case {
    UINTN Pages;
    UINTN Alignment;
  } Cases[] = {{1, 0}, {3, EFI_PAGE_SIZE}, {3, SIZE_64KB}, {5, SIZE_2MB}};
  for (const Case &C : Cases) {
    VOID *Aligned = AllocateAlignedPages(C.Pages, C.Alignment);
    ASSERT_NE(Aligned, nullptr) << C.Alignment;
    // MAX turns alignment 0 into one page, which also keeps the modulo from dividing by zero.
    EXPECT_EQ((UINTN)Aligned % MAX(C.Alignment, (UINTN)EFI_PAGE_SIZE), 0u) << C.Alignment;
    UINT64 HeldBytes = 0;
    // Apart from the two pages taken first, the only page allocation left must start at the
    // aligned address. A head or tail that was not given back fails the address check and inflates
    // the sum. For 5 pages the sum must be 20480 bytes, however large the alignment.
    for (const auto &A : Platform().OutstandingAllocations()) {
      if (A.Pages && A.Address != (UINT64)(UINTN)Pages) {
        HeldBytes += A.Size;
        EXPECT_EQ(A.Address, (UINT64)(UINTN)Aligned) << C.Alignment;
        EXPECT_EQ(A.Type, EfiBootServicesData);
      }
    }
    EXPECT_EQ(HeldBytes, EFI_PAGES_TO_SIZE((UINT64)C.Pages)) << "slack kept for " << C.Alignment;
    // Filling the whole range shows that the trimming did not cut into pages the caller was given.
    SetMem(Aligned, EFI_PAGES_TO_SIZE(C.Pages), 0xA5);
    FreeAlignedPages(Aligned, C.Pages);
  }
  // 3 * 4096 is 12288, a value with two bits set, so it is refused before alignment arithmetic
  // could go wrong with it.
  EXPECT_EQ(AllocateAlignedPages(1, 3 * EFI_PAGE_SIZE), nullptr) << "not a power of two";
  Platform().FailAllocation(1);
  EXPECT_EQ(AllocateAlignedPages(1, SIZE_2MB), nullptr);
  FreePages(Pages, 2);
}

TEST_F(RuntimeLib, TplLockStates) {
  EFI_LOCK Lock;
  EfiInitializeLock(&Lock, TPL_NOTIFY);
  EXPECT_EQ(Lock.Lock, EfiLockReleased);
  EXPECT_EQ(Lock.Tpl, TPL_NOTIFY);

  // Acquiring raises the TPL to the level stored in the lock and remembers the previous one for
  // the release.
  EfiAcquireLock(&Lock);
  EXPECT_EQ(Lock.Lock, EfiLockAcquired);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_NOTIFY);
  // The refused second attempt must touch neither the state nor the TPL, so the single release
  // below is still enough to get back to TPL_APPLICATION.
  EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_ACCESS_DENIED);
  EXPECT_EQ(Lock.Lock, EfiLockAcquired);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_NOTIFY);
  EfiReleaseLock(&Lock);
  EXPECT_EQ(Lock.Lock, EfiLockReleased);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);

  // Taken from TPL_CALLBACK, the release goes back to TPL_CALLBACK, not lower.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(EfiAcquireLockOrFail(&Lock), EFI_SUCCESS);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_NOTIFY);
  EfiReleaseLock(&Lock);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_CALLBACK);
  gBS->RestoreTPL(Old);

  // Releasing a lock that is not held changes nothing.
  EfiReleaseLock(&Lock);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);

  // The initializer macro gives a lock that is already released and usable without
  // EfiInitializeLock.
  EFI_LOCK Static = EFI_INITIALIZE_LOCK_VARIABLE(TPL_CALLBACK);
  EXPECT_EQ(EfiAcquireLockOrFail(&Static), EFI_SUCCESS);
  EfiReleaseLock(&Static);
  // An all-zero lock is not in the released state, so it cannot be acquired and the TPL stays
  // where it was.
  EFI_LOCK Uninitialized = {};
  EXPECT_EQ(EfiAcquireLockOrFail(&Uninitialized), EFI_ACCESS_DENIED);
  EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(RuntimeLib, TplGuardRestoresOnEveryPathExactlyOnce) {
  // One pass has a nested guard that leaves early and the other has none; both must end at
  // TPL_APPLICATION.
  for (bool FailEarly : {true, false}) {
    {
      TplGuard Guard(TPL_CALLBACK);
      EXPECT_EQ(Guard.OldTpl(), TPL_APPLICATION);
      EXPECT_EQ(Platform().CurrentTpl(), TPL_CALLBACK);
      if (FailEarly) {
        // Returning an error runs the inner guard's destructor, which goes back one step to
        // TPL_CALLBACK and not down to the level from before the outer guard.
        auto Early = [this]() -> EFI_STATUS {
          TplGuard Inner(TPL_NOTIFY);
          EXPECT_EQ(Platform().CurrentTpl(), TPL_NOTIFY);
          return EFI_DEVICE_ERROR;
        };
        EXPECT_EQ(Early(), EFI_DEVICE_ERROR);
        EXPECT_EQ(Platform().CurrentTpl(), TPL_CALLBACK);
      }
    }
    EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);
  }

  // An early Restore() is the only restore: the destructor must not drop a level raised since.
  TplGuard Outer(TPL_CALLBACK);
  EFI_TPL Manual;
  {
    TplGuard Inner(TPL_NOTIFY);
    Inner.Restore();
    EXPECT_EQ(Platform().CurrentTpl(), TPL_CALLBACK);
    // This puts the TPL back at the level Inner had raised. If Inner's destructor restored a
    // second time, the level would fall to TPL_CALLBACK and the check after the block would show
    // it.
    Manual = gBS->RaiseTPL(TPL_NOTIFY);
  }
  EXPECT_EQ(Platform().CurrentTpl(), TPL_NOTIFY);
  // Levels are undone innermost first: Manual holds TPL_CALLBACK, and Outer then returns to
  // TPL_APPLICATION.
  gBS->RestoreTPL(Manual);
  Outer.Restore();
  EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);
}

TEST_F(RuntimeLib, ConfigurationTableLookup) {
  // The table stores the address itself, as the comparison with &Table shows, so the object is
  // static and outlives the entry.
  static UINT32 Table = 0x1234;
  ASSERT_EQ(Platform().InstallConfigurationTable(TestGuid, &Table), EFI_SUCCESS);
  VOID *Found = nullptr;
  EXPECT_EQ(EfiGetSystemConfigurationTable(&TestGuid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Table);
  // Found still holds the pointer from the previous hit, so this proves that a miss clears the
  // output.
  EXPECT_EQ(EfiGetSystemConfigurationTable(&gFdtTableGuid, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Found, nullptr);
  EXPECT_EQ(EfiGetSystemConfigurationTable(nullptr, &Found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&TestGuid, nullptr), EFI_INVALID_PARAMETER);
  // Installing a null table for a known GUID removes its entry.
  ASSERT_EQ(Platform().InstallConfigurationTable(TestGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&TestGuid, &Found), EFI_NOT_FOUND);
}

TEST_F(RuntimeLib, GetVariable2ReturnsAnExactPoolCopy) {
  const UINT8 Data[] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(gRT->SetVariable(u"RtTest", &TestGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Data),
                             Data),
            EFI_SUCCESS);
  VOID *Value = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(GetVariable2(u"RtTest", &TestGuid, &Value, &Size), EFI_SUCCESS);
  ASSERT_EQ(Size, sizeof(Data));
  EXPECT_EQ(CompareMem(Value, Data, sizeof(Data)), 0);
  FreePool(Value);

  // Junk in both outputs proves that a miss overwrites them, so a caller never frees or measures a
  // stale value.
  Value = (VOID *)1;
  Size = 99;
  EXPECT_EQ(GetVariable2(u"Missing", &TestGuid, &Value, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Value, nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(GetVariable2(nullptr, &TestGuid, &Value, &Size), EFI_INVALID_PARAMETER);

  // The variable exists, but the copy cannot be allocated. The size pointer is optional and is
  // left out here.
  Platform().FailAllocation(1);
  EXPECT_EQ(GetVariable2(u"RtTest", &TestGuid, &Value, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Value, nullptr);
}

// Context shared between a test and OnProtocol, which gets it as a plain pointer; it must outlive
// the event.
struct NotifyRecord {
  int Calls = 0;
  VOID *Registration = nullptr;
  std::vector<EFI_HANDLE> Seen;
};

VOID EFIAPI OnProtocol(EFI_EVENT, VOID *Context) {
  NotifyRecord *R = (NotifyRecord *)Context;
  ++R->Calls;
  // Each ByRegisterNotify query hands out one handle that is new to the registration, so the loop
  // drains them until the call fails. On the signal at creation it finds nothing and only Calls
  // changes.
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    // LocateHandle uses the size as input and output, so it is set again on every pass.
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, R->Registration, &Size, &Handle))) {
      break;
    }
    R->Seen.push_back(Handle);
  }
}

TEST_F(RuntimeLib, ProtocolNotifyEventSignalsOnceAndOnEachInstall) {
  static UINT32 Interface;
  NotifyRecord Record;
  EFI_EVENT Event =
      EfiCreateProtocolNotifyEvent(&TestGuid, TPL_CALLBACK, OnProtocol, &Record, &Record.Registration);
  ASSERT_NE(Event, nullptr);
  EXPECT_EQ(Record.Calls, 1) << "signalled once at creation";
  EXPECT_TRUE(Record.Seen.empty());

  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &TestGuid, EFI_NATIVE_INTERFACE, &Interface),
            EFI_SUCCESS);
  EXPECT_EQ(Record.Calls, 2);
  ASSERT_EQ(Record.Seen.size(), 1u);
  EXPECT_EQ(Record.Seen[0], Handle);

  // Record lives on this stack frame, so the event has to be closed before the test returns.
  EXPECT_EQ(gBS->CloseEvent(Event), EFI_SUCCESS);
  EXPECT_EQ(gBS->UninstallProtocolInterface(Handle, &TestGuid, &Interface), EFI_SUCCESS);

  VOID *Registration = nullptr;
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&TestGuid, TPL_CALLBACK, nullptr, nullptr, &Registration),
            nullptr);
  // A refused registration closes the event it created.
  size_t EventsBefore = Platform().OpenEventCount();
  EFI_REGISTER_PROTOCOL_NOTIFY Saved = gBS->RegisterProtocolNotify;
  // A lambda without captures converts to the plain function pointer the table slot needs. The
  // saved pointer goes back right after the call, since later users share this table.
  gBS->RegisterProtocolNotify = [](const EFI_GUID *, EFI_EVENT, VOID **) -> EFI_STATUS {
    return EFI_OUT_OF_RESOURCES;
  };
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&TestGuid, TPL_CALLBACK, OnProtocol, &Record,
                                         &Registration),
            nullptr);
  gBS->RegisterProtocolNotify = Saved;
  EXPECT_EQ(Platform().OpenEventCount(), EventsBefore);
}

TEST_F(RuntimeLib, ConsoleAndDebugPrinting) {
  Platform().ClearConsoleOutput();
  const std::u16string Expected = u"Linux boot loader error - Invalid Parameter.\r\n";
  // The return value counts the characters printed, without the terminator, and %r expands the
  // status to its text.
  EXPECT_EQ(Print(u"Linux boot loader error - %r.\r\n", EFI_INVALID_PARAMETER), Expected.size());
  EXPECT_EQ(Platform().ConsoleOutput(), Expected);

  // Longer than the console chunk: nothing lost or duplicated at the chunk seams.
  Platform().ClearConsoleOutput();
  std::string Long(1000, 'x');
  // The repeating alphabet makes a lost or doubled character shift everything after it, which a
  // run of one letter would not locate.
  for (size_t I = 0; I < Long.size(); ++I) Long[I] = (char)('a' + I % 26);
  EXPECT_EQ(AsciiPrint("[%a]", Long.c_str()), Long.size() + 2);
  EXPECT_EQ(Platform().ConsoleOutputUtf8(), "[" + Long + "]");

  Platform().ClearErrorOutput();
  DebugPrint(DEBUG_ERROR, "debug %d\n", 5);
  EXPECT_EQ(Platform().ErrorOutputUtf8(), "debug 5\n");
  // The DEBUG macro prints nothing in this build, whereas a direct DebugPrint call does, so the
  // earlier text must stand unchanged.
  DEBUG((DEBUG_ERROR, "never shown\n"));
  EXPECT_EQ(Platform().ErrorOutputUtf8(), "debug 5\n");
}

TEST_F(RuntimeLib, RuntimeLibInitBindsTheTables) {
  EXPECT_EQ(gST, SystemTable());
  EXPECT_EQ(gBS, BootServices());
  EXPECT_EQ(gRT, RuntimeServices());
  EXPECT_EQ(gImageHandle, ImageHandle());
  // The null system table has to be rejected before any global is assigned.
  EXPECT_EQ(RuntimeLibInit(ImageHandle(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gST, SystemTable()) << "a refused init leaves the bindings";
}

}  // namespace
