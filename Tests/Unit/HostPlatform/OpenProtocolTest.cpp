// OpenProtocol attribute rules, argument checks, CloseProtocol and OpenProtocolInformation.
// The agents here are plain image handles without driver bindings, so an EXCLUSIVE open
// cannot make a BY_DRIVER opener let go (DriverModelTest covers drivers that do).
#include "TestSupport.h"

namespace {

using HostTest::ProtocolA;
using HostTest::ProtocolB;

// Opens one interface, ProtocolA on Handle, in the name of two loaded images and checks both the
// returned status and the list of opens the platform keeps. Open() performs an open and Opens()
// reads the list back, so a test can tell a refused open from a recorded one. Two table-driven
// suites cover the rules: one makes two opens in a row and judges the second, the other makes a
// single open with one set of arguments. The remaining tests follow records through counting,
// closing and HandleProtocol. SetUp runs anew for each case, so no open carries over.
constexpr uint32_t ByHandle = EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL;
constexpr uint32_t Get = EFI_OPEN_PROTOCOL_GET_PROTOCOL;
constexpr uint32_t TestOnly = EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
constexpr uint32_t Child = EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
constexpr uint32_t Driver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr uint32_t Exclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

class OpenProtocolTest : public Host::PlatformTest {
 protected:
  void SetUp() override {
    Host::PlatformTest::SetUp();
    // Handle is still null, so the call creates a new handle and stores it there. The interface is
    // just the address of an int, enough to recognise it when it comes back.
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&Handle, &ProtocolA, EFI_NATIVE_INTERFACE,
                                                       &Interface),
              EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadImage(nullptr, u"Agent1", &Agent1), EFI_SUCCESS);
    ASSERT_EQ(Platform().LoadImage(nullptr, u"Agent2", &Agent2), EFI_SUCCESS);
    // Controller only has to be a valid handle other than Handle. ProtocolB goes on it with no
    // interface, and it stays absent from Handle, which the missing-protocol test relies on.
    ASSERT_EQ(BootServices()->InstallProtocolInterface(&Controller, &ProtocolB,
                                                       EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  }

  // Opens ProtocolA on Handle and drops the interface pointer. Without Ctrl, Handle acts as its
  // own controller, so a null controller cannot be passed through here; the argument suite calls
  // OpenProtocol directly for that.
  EFI_STATUS Open(EFI_HANDLE Agent, uint32_t Attributes, EFI_HANDLE Ctrl = nullptr) {
    void *Out = nullptr;
    return BootServices()->OpenProtocol(Handle, &ProtocolA, &Out, Agent,
                                        Ctrl ? Ctrl : Handle, Attributes);
  }

  // Returns a copy of the open records as they are now. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Opens() {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Buffer = nullptr;
    UINTN Count = 0;
    EXPECT_EQ(BootServices()->OpenProtocolInformation(Handle, &ProtocolA, &Buffer, &Count),
              EFI_SUCCESS);
    // Copied before the pool buffer, which the caller has to free, is released.
    std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> Out(Buffer, Buffer + Count);
    BootServices()->FreePool(Buffer);
    return Out;
  }

  int Interface = 0;
  EFI_HANDLE Handle = nullptr, Agent1 = nullptr, Agent2 = nullptr, Controller = nullptr;
};

// One pair of opens on the same handle; Expected is the status of the second, as the first must
// succeed.
struct ConflictCase {
  const char *Name;
  uint32_t First;   // opened by Agent1
  bool SameAgent;   // second open by Agent1 (else Agent2)
  uint32_t Second;
  EFI_STATUS Expected;
};
// GoogleTest finds this by name lookup and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const ConflictCase &C, std::ostream *Out) { *Out << C.Name; }

class OpenConflict : public OpenProtocolTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(OpenConflict, SecondOpenIsJudgedByTheFirst) {
  const ConflictCase &C = GetParam();
  ASSERT_EQ(Open(Agent1, C.First), EFI_SUCCESS) << C.Name;
  // Taken after the first open, so the list must still have this size if the second one is
  // refused.
  size_t Before = Opens().size();
  EXPECT_EQ(Open(C.SameAgent ? Agent1 : Agent2, C.Second), C.Expected) << C.Name;
  if (EFI_ERROR(C.Expected)) EXPECT_EQ(Opens().size(), Before) << C.Name << ": refused open recorded";
}

// Repeating an open with BY_DRIVER from the same agent gives EFI_ALREADY_STARTED, while a plain
// EXCLUSIVE open repeated by its own agent is denied like anyone else's. Opens by GET_PROTOCOL,
// BY_HANDLE_PROTOCOL or TEST_PROTOCOL neither block a later open nor are blocked. The names become
// part of the test names, so they must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenConflict,
    ::testing::Values(
        ConflictCase{"DriverTwiceSameAgent", Driver, true, Driver, EFI_ALREADY_STARTED},
        ConflictCase{"DriverThenOtherDriver", Driver, false, Driver, EFI_ACCESS_DENIED},
        ConflictCase{"DriverExclusiveTwiceSameAgent", Driver | Exclusive, true, Driver | Exclusive,
                     EFI_ALREADY_STARTED},
        ConflictCase{"DriverExclusiveThenOtherDriver", Driver | Exclusive, false, Driver,
                     EFI_ACCESS_DENIED},
        ConflictCase{"DriverExclusiveThenOtherDriverExclusive", Driver | Exclusive, false,
                     Driver | Exclusive, EFI_ACCESS_DENIED},
        ConflictCase{"DriverExclusiveThenExclusive", Driver | Exclusive, false, Exclusive,
                     EFI_ACCESS_DENIED},
        ConflictCase{"ExclusiveThenExclusive", Exclusive, false, Exclusive, EFI_ACCESS_DENIED},
        ConflictCase{"ExclusiveTwiceSameAgent", Exclusive, true, Exclusive, EFI_ACCESS_DENIED},
        ConflictCase{"ExclusiveThenDriver", Exclusive, false, Driver, EFI_ACCESS_DENIED},
        ConflictCase{"DriverThenExclusiveWithoutDisconnect", Driver, false, Exclusive,
                     EFI_ACCESS_DENIED},
        ConflictCase{"DriverThenDriverExclusiveWithoutDisconnect", Driver, false,
                     Driver | Exclusive, EFI_ACCESS_DENIED},
        ConflictCase{"DriverThenGet", Driver, false, Get, EFI_SUCCESS},
        ConflictCase{"ExclusiveThenByHandle", Exclusive, false, ByHandle, EFI_SUCCESS},
        ConflictCase{"ExclusiveThenTest", Exclusive, false, TestOnly, EFI_SUCCESS},
        ConflictCase{"GetThenExclusive", Get, false, Exclusive, EFI_SUCCESS},
        ConflictCase{"GetThenDriver", Get, false, Driver, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A BY_CHILD_CONTROLLER open is allowed next to the same agent's BY_DRIVER open. Three opens leave
// two records: the driver's at index 0 and the child's at index 1, whose count rises to 2 because
// agent, controller and attributes are the same.
TEST_F(OpenProtocolTest, ByChildControllerSharesTheDriversOpen) {
  ASSERT_EQ(Open(Agent1, Driver), EFI_SUCCESS);
  EXPECT_EQ(Open(Agent1, Child, Controller), EFI_SUCCESS);
  EXPECT_EQ(Open(Agent1, Child, Controller), EFI_SUCCESS);
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> List = Opens();
  ASSERT_EQ(List.size(), 2u);
  EXPECT_EQ(List[1].Attributes, Child);
  EXPECT_EQ(List[1].ControllerHandle, Controller);
  EXPECT_EQ(List[1].OpenCount, 2u) << "the same open twice counts up";
}

// Handles are chosen by small numbers because the cases are built before SetUp has created the
// real ones; the test body maps the numbers to handles.
struct ArgumentCase {
  const char *Name;
  uint32_t Attributes;
  int Agent;        // 0 none, 1 valid, 2 garbage
  int Ctrl;         // 0 none, 1 another handle, 2 the handle itself
  bool NullInterface;
  EFI_STATUS Expected;
};
void PrintTo(const ArgumentCase &C, std::ostream *Out) { *Out << C.Name; }

class OpenArguments : public OpenProtocolTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(OpenArguments, AreCheckedPerAttribute) {
  const ArgumentCase &C = GetParam();
  // Not null, but no handle of the platform either, so it gets past a simple null check.
  EFI_HANDLE Garbage = reinterpret_cast<EFI_HANDLE>(uintptr_t(0xdead0));
  EFI_HANDLE Agent = C.Agent == 0 ? nullptr : C.Agent == 1 ? Agent1 : Garbage;
  EFI_HANDLE Ctrl = C.Ctrl == 0 ? nullptr : C.Ctrl == 1 ? Controller : Handle;
  // Neither null nor the address of Interface, so the check below can tell that OpenProtocol
  // really wrote the result.
  void *Out = reinterpret_cast<void *>(uintptr_t(1));
  EXPECT_EQ(BootServices()->OpenProtocol(Handle, &ProtocolA, C.NullInterface ? nullptr : &Out,
                                         Agent, Ctrl, C.Attributes),
            C.Expected)
      << C.Name;
  // A refused open must clear the caller's pointer and a successful one must return the interface.
  // TEST_PROTOCOL is left out, because that kind of open only asks whether the protocol is there.
  if (!C.NullInterface && C.Attributes != TestOnly)
    EXPECT_EQ(Out, C.Expected == EFI_SUCCESS ? static_cast<void *>(&Interface) : nullptr) << C.Name;
}

// What is required depends on the attribute: BY_DRIVER needs a valid agent and a controller,
// EXCLUSIVE an agent only, and GET_PROTOCOL neither. A child controller must differ from the
// handle itself. 0x40 lies just above the highest defined bit, 0x20, and Driver with Get (0x12)
// mixes two kinds that cannot be combined.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenArguments,
    ::testing::Values(
        ArgumentCase{"NoAttribute", 0, 1, 2, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"UndefinedBit", 0x40, 1, 2, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"TwoKinds", Driver | Get, 1, 2, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"DriverNoAgent", Driver, 0, 2, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"DriverGarbageAgent", Driver, 2, 2, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"DriverNoController", Driver, 1, 0, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"ChildOfItself", Child, 1, 2, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"ChildNoController", Child, 1, 0, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"ExclusiveNoAgent", Exclusive, 0, 0, false, EFI_INVALID_PARAMETER},
        ArgumentCase{"ExclusiveNoController", Exclusive, 1, 0, false, EFI_SUCCESS},
        ArgumentCase{"GetNullInterface", Get, 1, 2, true, EFI_INVALID_PARAMETER},
        ArgumentCase{"GetWithoutAgent", Get, 0, 0, false, EFI_SUCCESS},
        ArgumentCase{"TestNullInterface", TestOnly, 0, 0, true, EFI_SUCCESS},
        ArgumentCase{"ChildValid", Child, 1, 1, false, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(OpenProtocolTest, MissingProtocolOrHandle) {
  // Starts out non-null so that the null check after the first call shows the pointer was cleared.
  void *Out = &Interface;
  EXPECT_EQ(BootServices()->OpenProtocol(Handle, &ProtocolB, &Out, Agent1, Handle, Get),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Out, nullptr);
  // A null interface is allowed for TEST_PROTOCOL, so the status here comes from the missing
  // protocol alone.
  EXPECT_EQ(BootServices()->OpenProtocol(Handle, &ProtocolB, nullptr, Agent1, Handle, TestOnly),
            EFI_UNSUPPORTED);
  // An unknown handle is an invalid parameter, unlike a valid handle that lacks the protocol,
  // which is unsupported.
  EXPECT_EQ(BootServices()->OpenProtocol(reinterpret_cast<EFI_HANDLE>(uintptr_t(0x10)), &ProtocolA,
                                         &Out, Agent1, Handle, Get),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(BootServices()->OpenProtocol(Handle, nullptr, &Out, Agent1, Handle, Get),
            EFI_INVALID_PARAMETER);
}

TEST_F(OpenProtocolTest, CloseProtocolRemovesTheAgentsOpens) {
  ASSERT_EQ(Open(Agent1, Get), EFI_SUCCESS);
  // The same open a second time. The single close further down has to undo both, as the list then
  // holds only Agent2's entry.
  ASSERT_EQ(Open(Agent1, Get), EFI_SUCCESS);
  ASSERT_EQ(Open(Agent2, Driver), EFI_SUCCESS);
  EFI_BOOT_SERVICES *Bs = BootServices();
  // Agent and controller must both match a record. Agent1 opened with Handle as controller, so
  // closing with Controller finds nothing and removes nothing.
  EXPECT_EQ(Bs->CloseProtocol(Handle, &ProtocolA, Agent1, Controller), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &ProtocolB, Agent1, Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &ProtocolA, nullptr, Handle), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &ProtocolA, Agent1, Handle), EFI_SUCCESS);
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> List = Opens();
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0].AgentHandle, Agent2);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &ProtocolA, Agent1, Handle), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Handle, &ProtocolA, Agent2, Handle), EFI_SUCCESS);
  // Agent2's BY_DRIVER open would have caused EFI_ACCESS_DENIED here, so success shows that
  // closing it lifted the conflict.
  EXPECT_EQ(Open(Agent1, Driver), EFI_SUCCESS) << "the driver open is free again";
}

// HandleProtocol takes no agent, so the platform books the open under its own image, with the
// BY_HANDLE_PROTOCOL attribute.
TEST_F(OpenProtocolTest, HandleProtocolIsRecordedAsTheFirmwaresOpen) {
  void *Out = nullptr;
  ASSERT_EQ(BootServices()->HandleProtocol(Handle, &ProtocolA, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, &Interface);
  std::vector<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY> List = Opens();
  ASSERT_EQ(List.size(), 1u);
  EXPECT_EQ(List[0].Attributes, ByHandle);
  EXPECT_EQ(Platform().ImageName(List[0].AgentHandle), u"HostFirmware");
}

}  // namespace
