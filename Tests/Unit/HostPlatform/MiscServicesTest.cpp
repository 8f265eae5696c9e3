// The deferred procedure call protocol, consoles, configuration tables, the HOB list, time,
// counters and the shape of the tables.
#include <cstring>
#include <string>

#include "Pi/PiHob.h"
#include "Protocol/Dpc.h"
#include "TestSupport.h"

#if defined(HOST_HAVE_RUNTIME) && __has_include("Runtime/UefiLib.h")
#include "Runtime/UefiLib.h"
// Set only when the build asks for the runtime library and its header can be found. The one test
// that calls the library is compiled under this macro, so the rest of the tests still build
// without it.
#define HOST_TEST_RUNTIME 1
#endif

namespace {

// Calls the simulated platform through the UEFI service tables and compares the answers with fixed
// values or with what the Platform object itself reports. Each test starts from the PlatformTest
// fixture, feeds in its own input (queued procedures, scripted keys, resource descriptors,
// advanced time) and then reads back the effect. DpcTest adds a recorder: its callback appends to
// Order and Tpls on the running fixture, so the sequence of calls can be compared as one string.
// The other tests need no shared state and use this empty fixture directly.
class MiscTest : public Host::PlatformTest {};

// ---- DPC -------------------------------------------------------------------------------------
class DpcTest : public Host::PlatformTest {
 protected:
  // The base SetUp runs first, because the protocol is looked up through the boot services. ASSERT
  // ends the set-up on failure, so Dpc is not left null unnoticed.
  void SetUp() override {
    Host::PlatformTest::SetUp();
    ASSERT_EQ(BootServices()->LocateProtocol(&gEfiDpcProtocolGuid, nullptr,
                                             reinterpret_cast<void **>(&Dpc)),
              EFI_SUCCESS);
    // Run is a static callback without a this pointer and reaches the fixture through Current, so
    // this must be set before a test dispatches anything.
    Current = this;
  }

  // One queued procedure and the follow-up it may queue. A pointer to it travels as the DPC
  // context.
  struct Item {
    const char *Name;
    EFI_TPL QueueAtTpl;   // what this procedure queues when it runs (0: nothing)
    const char *Queues;
  };

  // The callback behind each queued item: it logs the name and the current TPL, then may queue a
  // second item while the dispatch is still going on. The status of that nested QueueDpc is not
  // checked here; a failure would show as a letter missing from Order.
  static void EFIAPI Run(void *Context) {
    Item *I = static_cast<Item *>(Context);
    Current->Order += I->Name;
    Current->Tpls.push_back(HostTest::CurrentTpl());
    if (I->QueueAtTpl)
      Current->Dpc->QueueDpc(Current->Dpc, I->QueueAtTpl, Run, Current->Find(I->Queues));
  }

  // Returns a pointer into Items, which stays valid for the life of the fixture. The name has to
  // be one of those in Items, since Run dereferences the context without a null test.
  Item *Find(const char *Name) {
    for (Item &I : Items)
      if (std::strcmp(I.Name, Name) == 0) return &I;
    return nullptr;
  }

  static DpcTest *Current;
  EFI_DPC_PROTOCOL *Dpc = nullptr;
  std::string Order;
  std::vector<EFI_TPL> Tpls;  // the TPL each procedure ran at
  // Only b and e queue anything: b leads to e, and e leads to f. The other items are leaves, so
  // tests that use just a and c get no follow-ups.
  Item Items[6] = {{"a", 0, ""}, {"b", TPL_HIGH_LEVEL, "e"}, {"c", 0, ""},
                   {"d", 0, ""}, {"e", TPL_CALLBACK, "f"},  {"f", 0, ""}};
};
DpcTest *DpcTest::Current = nullptr;

// The items are queued as a, b, c, d, an order that differs from the expected one, so plain
// first-in first-out dispatch would fail. After d and b have run, e overtakes the waiting a and c
// because its TPL is higher, while f joins the end of their queue.
TEST_F(DpcTest, DispatchRunsHighestTplFirstFifoWithinATplAndLateArrivals) {
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, Run, Find("a")), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_NOTIFY, Run, Find("b")), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, Run, Find("c")), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL, Run, Find("d")), EFI_SUCCESS);
  ASSERT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  // b queues e at HIGH_LEVEL, which runs next; e queues f at CALLBACK, behind a and c.
  EXPECT_EQ(Order, "dbeacf");
  // Tpls runs parallel to Order: the entry at index 2, for example, is the TPL at which e ran.
  EXPECT_EQ(Tpls, (std::vector<EFI_TPL>{TPL_HIGH_LEVEL, TPL_NOTIFY, TPL_HIGH_LEVEL, TPL_CALLBACK,
                                        TPL_CALLBACK, TPL_CALLBACK}))
      << "each procedure runs at its own TPL";
  // The dispatcher has to put the caller's TPL back after raising it for the procedures.
  EXPECT_EQ(Platform().CurrentTpl(), TPL_APPLICATION);
  // An empty queue answers EFI_NOT_FOUND, which also shows that e and f were handled within the
  // first dispatch.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
}

TEST_F(DpcTest, DispatchAtARaisedTplLeavesLowerProceduresQueued) {
  Dpc->QueueDpc(Dpc, TPL_CALLBACK, Run, Find("a"));
  Dpc->QueueDpc(Dpc, TPL_NOTIFY, Run, Find("c"));
  // At TPL_NOTIFY only procedures queued at that level or above may run. c sits exactly on the
  // boundary and runs; a, at TPL_CALLBACK, has to wait.
  EFI_TPL Old = BootServices()->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(Order, "c");
  // EFI_NOT_FOUND means that nothing could run at this TPL, not that the queue is empty: a is
  // still there and runs after RestoreTPL.
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
  BootServices()->RestoreTPL(Old);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(Order, "ca");
}

TEST_F(DpcTest, QueueDpcChecksItsArguments) {
  // The valid range is TPL_APPLICATION (4) to TPL_HIGH_LEVEL (31), both included. This call and
  // the next try 3 and 32, the values just outside it.
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_APPLICATION - 1, Run, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL + 1, Run, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_APPLICATION, Run, Find("a")), EFI_SUCCESS);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  // Only a has run, so the three refused calls left nothing in the queue.
  EXPECT_EQ(Order, "a");
}

// ---- Console ---------------------------------------------------------------------------------
TEST_F(MiscTest, ConsoleOutputIsCapturedWithTheCursor) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = SystemTable()->ConOut;
  ASSERT_EQ(Out->OutputString(Out, u"Hello\r\nw\u00f6rld"), EFI_SUCCESS);
  EXPECT_EQ(Platform().ConsoleOutput(), u"Hello\r\nw\u00f6rld");
  // The o with diaeresis is one UTF-16 unit but two bytes in UTF-8, c3 b6.
  EXPECT_EQ(Platform().ConsoleOutputUtf8(), "Hello\r\nw\xc3\xb6rld");
  // The carriage return and line feed move the cursor to row 1, column 0; the five characters
  // after them leave it at column 5.
  EXPECT_EQ(Out->Mode->CursorRow, 1);
  EXPECT_EQ(Out->Mode->CursorColumn, 5);
  UINTN Columns = 0, Rows = 0;
  ASSERT_EQ(Out->QueryMode(Out, 0, &Columns, &Rows), EFI_SUCCESS);
  EXPECT_EQ(Columns, 80u);
  EXPECT_EQ(Out->QueryMode(Out, 1, &Columns, &Rows), EFI_UNSUPPORTED);
  // Columns count from 0, so with 80 of them the last valid one is 79 and 80 is refused.
  EXPECT_EQ(Out->SetCursorPosition(Out, 80, 0), EFI_UNSUPPORTED);
  ASSERT_EQ(Out->SetCursorPosition(Out, 10, 3), EFI_SUCCESS);
  ASSERT_EQ(Out->SetAttribute(Out, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE)), EFI_SUCCESS);
  // The foreground fills the low four bits and the background the bits above: yellow 0x0E and blue
  // 1 shifted left by 4 give 0x1E.
  EXPECT_EQ(Out->Mode->Attribute, 0x1E);
  // Still the column set two calls earlier: changing the attribute must not move the cursor.
  EXPECT_EQ(Out->Mode->CursorColumn, 10);
  SystemTable()->StdErr->OutputString(SystemTable()->StdErr, u"oops");
  EXPECT_EQ(Platform().ErrorOutput(), u"oops");
  // The two streams are captured separately, so text sent to StdErr must not show up in the normal
  // output.
  EXPECT_EQ(Platform().ConsoleOutput().find(u"oops"), std::u16string::npos);
  Platform().ClearConsoleOutput();
  EXPECT_TRUE(Platform().ConsoleOutput().empty());
}

TEST_F(MiscTest, ScriptedKeysArriveInOrderAndWakeWaitForKey) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = SystemTable()->ConIn;
  EFI_INPUT_KEY Key{};
  EXPECT_EQ(In->ReadKeyStroke(In, &Key), EFI_NOT_READY);
  Platform().QueueKeys({{SCAN_UP, 0}});
  Platform().QueueText(u"ok");
  // The reset comes after the keys are queued on purpose: it must not discard scripted input, or
  // the wait below would find nothing.
  ASSERT_EQ(In->Reset(In, FALSE), EFI_SUCCESS);
  // Starts at a value WaitForEvent cannot return for a single event, so the 0 checked below must
  // have been written by the call.
  UINTN Index = 9;
  ASSERT_EQ(BootServices()->WaitForEvent(1, &In->WaitForKey, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  std::u16string Text;
  ASSERT_EQ(In->ReadKeyStroke(In, &Key), EFI_SUCCESS);
  EXPECT_EQ(Key.ScanCode, SCAN_UP);
  while (In->ReadKeyStroke(In, &Key) == EFI_SUCCESS) Text += Key.UnicodeChar;
  EXPECT_EQ(Text, u"ok");
  // With the last key read, the event is no longer signalled. It follows the state of the key
  // queue.
  EXPECT_EQ(BootServices()->CheckEvent(In->WaitForKey), EFI_NOT_READY);
}

// ---- Tables ----------------------------------------------------------------------------------
TEST_F(MiscTest, ConfigurationTablesAddReplaceAndDelete) {
  // Serves both as the table's GUID and as the event group, which is how the event below hears of
  // changes to this table.
  static constexpr EFI_GUID Guid = {0x7e57, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  int First = 1, Second = 2;
  int Signals = 0;
  EFI_EVENT Event = nullptr;
  ASSERT_EQ(BootServices()->CreateEventEx(
                EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                [](EFI_EVENT, void *C) { ++*static_cast<int *>(C); }, &Signals, &Guid, &Event),
            EFI_SUCCESS);
  // The platform publishes tables of its own, such as the HOB list, so the test compares against
  // this count and not against fixed numbers.
  UINTN Before = SystemTable()->NumberOfTableEntries;
  // Reads the table pointer and the count afresh on each call, so it stays right even if an
  // install moves the array.
  auto Lookup = [&]() -> void * {
    for (UINTN I = 0; I < SystemTable()->NumberOfTableEntries; ++I)
      if (SystemTable()->ConfigurationTable[I].VendorGuid == Guid)
        return SystemTable()->ConfigurationTable[I].VendorTable;
    return nullptr;
  };
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&Guid, &First), EFI_SUCCESS);
  EXPECT_EQ(SystemTable()->NumberOfTableEntries, Before + 1);
  EXPECT_EQ(Lookup(), &First);
  // Installing a GUID that is already present swaps the pointer in place; the number of entries
  // stays the same.
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&Guid, &Second), EFI_SUCCESS);
  EXPECT_EQ(SystemTable()->NumberOfTableEntries, Before + 1);
  EXPECT_EQ(Lookup(), &Second);
  // A null table pointer means delete. The same call fails with EFI_NOT_FOUND once the entry is
  // gone.
  ASSERT_EQ(BootServices()->InstallConfigurationTable(&Guid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(SystemTable()->NumberOfTableEntries, Before);
  EXPECT_EQ(Lookup(), nullptr);
  EXPECT_EQ(BootServices()->InstallConfigurationTable(&Guid, nullptr), EFI_NOT_FOUND);
  // One signal each for the add, the replacement and the deletion. The failed second deletion must
  // not add a fourth.
  EXPECT_EQ(Signals, 3) << "each change signals the table's event group";
  BootServices()->CloseEvent(Event);
}

TEST_F(MiscTest, TheHobListDescribesTheConfiguredResources) {
  // Two entries to look for in the list: 16 MiB of memory at 0x40000000 and 4 KiB of device
  // registers at 0x09000000.
  Platform().SetHobResourceDescriptors(
      {{EFI_RESOURCE_SYSTEM_MEMORY, 7, 0x40000000, 0x1000000, {}},
       {EFI_RESOURCE_MEMORY_MAPPED_IO, 1, 0x09000000, 0x1000, {}}});
  const void *List = nullptr;
  for (UINTN I = 0; I < SystemTable()->NumberOfTableEntries; ++I)
    if (SystemTable()->ConfigurationTable[I].VendorGuid == gEfiHobListGuid)
      List = SystemTable()->ConfigurationTable[I].VendorTable;
  ASSERT_EQ(List, Platform().HobList());
  const uint8_t *Cursor = static_cast<const uint8_t *>(List);
  std::vector<uint16_t> Types;
  std::vector<EFI_HOB_RESOURCE_DESCRIPTOR> Resources;
  // Reads at most 16 headers, so a list without an end marker, or with a zero length, fails the
  // test instead of looping for ever.
  for (int Guard = 0; Guard < 16; ++Guard) {
    EFI_HOB_GENERIC_HEADER H;
    // Copying the header out avoids reading the raw bytes through a pointer of another type. The
    // full descriptor is copied only once the type is known.
    std::memcpy(&H, Cursor, sizeof H);
    Types.push_back(H.HobType);
    // Lengths are multiples of 8, which keeps the next header aligned. The walk depends on this
    // length to find it.
    ASSERT_EQ(H.HobLength % 8, 0u);
    if (H.HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      EFI_HOB_RESOURCE_DESCRIPTOR R;
      std::memcpy(&R, Cursor, sizeof R);
      Resources.push_back(R);
    }
    // The type has already been recorded at this point, so the end marker appears in Types as
    // well.
    if (H.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    Cursor += H.HobLength;
  }
  EXPECT_EQ(Types, (std::vector<uint16_t>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                          EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                                          EFI_HOB_TYPE_END_OF_HOB_LIST}));
  ASSERT_EQ(Resources.size(), 2u);
  EXPECT_EQ(Resources[0].PhysicalStart, 0x40000000u);
  EXPECT_EQ(Resources[0].ResourceLength, 0x1000000u);
  EXPECT_EQ(Resources[1].ResourceType, EFI_RESOURCE_MEMORY_MAPPED_IO);
}

// ---- Time and counters -----------------------------------------------------------------------
TEST_F(MiscTest, VirtualWallClockIsDeterministic) {
  EFI_TIME T{};
  ASSERT_EQ(RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2024);
  EXPECT_EQ(T.Month, 1);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Hour, 0);
  // 59 days after 1 January is 29 February in a leap year: 31 days of January plus 28 more. The
  // remaining 3661 seconds are 1 hour, 1 minute and 1 second.
  AdvanceSeconds(59 * 86400 + 3661);
  Platform().AdvanceMilliseconds(250);
  ASSERT_EQ(RuntimeServices()->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Month, 2);
  EXPECT_EQ(T.Day, 29) << "2024 is a leap year";
  EXPECT_EQ(T.Hour, 1);
  EXPECT_EQ(T.Minute, 1);
  EXPECT_EQ(T.Second, 1);
  // The 250 milliseconds, expressed in nanoseconds.
  EXPECT_EQ(T.Nanosecond, 250000000u);
  EXPECT_EQ(RuntimeServices()->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MiscTest, MonotonicCountersOnlyGoUp) {
  uint64_t A = 0, B = 0;
  ASSERT_EQ(BootServices()->GetNextMonotonicCount(&A), EFI_SUCCESS);
  ASSERT_EQ(BootServices()->GetNextMonotonicCount(&B), EFI_SUCCESS);
  EXPECT_EQ(B, A + 1);
  uint32_t High = 0;
  ASSERT_EQ(RuntimeServices()->GetNextHighMonotonicCount(&High), EFI_SUCCESS);
  uint64_t C = 0;
  ASSERT_EQ(BootServices()->GetNextMonotonicCount(&C), EFI_SUCCESS);
  // The call above advances the upper 32 bits, and the next full count carries them. With High at
  // 1, C lies from 0x100000000 to 0x1FFFFFFFF, above B whatever the lower half was.
  EXPECT_EQ(C >> 32, High);
  EXPECT_GT(C, B);
  EXPECT_EQ(BootServices()->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);
}

// ---- Tables' shape ---------------------------------------------------------------------------
TEST_F(MiscTest, EveryBootServiceIsPresentAndHeadersCarryTheirChecksums) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  // After the header the table holds nothing but pointers, so it can be checked as an array
  // without naming each service.
  const uint8_t *Entries = reinterpret_cast<const uint8_t *>(Bs) + sizeof(EFI_TABLE_HEADER);
  size_t Count = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void *);
  // Fails if a member is added to or dropped from the structure, which would shift the services
  // behind it.
  ASSERT_EQ(Count, 44u);
  for (size_t I = 0; I < Count; ++I) {
    void *Entry;
    std::memcpy(&Entry, Entries + I * sizeof(void *), sizeof Entry);
    // Turns the byte offset of Reserved into an index: the 24-byte header takes three 8-byte
    // slots. Offset 160 gives 20 - 3 = 17, the one entry that has to be null.
    if (I == offsetof(EFI_BOOT_SERVICES, Reserved) / 8 - 3)
      EXPECT_EQ(Entry, nullptr);
    else
      EXPECT_NE(Entry, nullptr) << "entry " << I;
  }
  uint32_t Crc = 0;
  const char Check[] = "123456789";
  ASSERT_EQ(Bs->CalculateCrc32(Check, 9, &Crc), EFI_SUCCESS);
  // The well-known CRC-32 check value for these nine digits. The length 9 leaves out the string's
  // terminator.
  EXPECT_EQ(Crc, 0xCBF43926u);
  // The header checksum is computed with its own field set to zero, so the field is cleared in a
  // copy and the live table stays untouched.
  EFI_BOOT_SERVICES Copy = *Bs;
  Copy.Hdr.CRC32 = 0;
  ASSERT_EQ(Bs->CalculateCrc32(&Copy, sizeof Copy, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, Bs->Hdr.CRC32);
  EXPECT_EQ(SystemTable()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(SystemTable()->BootServices, Bs);
  EXPECT_EQ(RuntimeServices()->SetTime(nullptr), EFI_UNSUPPORTED);
}

#ifdef HOST_TEST_RUNTIME
// Goes through the library's own lookup instead of the fixture's tables. Getting the same HOB list
// shows that the library is bound to this platform.
TEST_F(MiscTest, TheFixtureBindsTheRuntimeLibrary) {
  void *Table = nullptr;
  ASSERT_EQ(EfiGetSystemConfigurationTable(&gEfiHobListGuid, &Table), EFI_SUCCESS);
  EXPECT_EQ(Table, Platform().HobList());
}
#endif

// The fixture already holds a platform, so a second Create must return null and leave Current
// pointing at the first.
TEST_F(MiscTest, OnlyOnePlatformAtATime) {
  EXPECT_EQ(Host::Platform::Create(Host::PlatformOptions()), nullptr);
  EXPECT_EQ(Host::Platform::Current(), &Platform());
}

}  // namespace
