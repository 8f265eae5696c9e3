// The component-name protocols, in a build of the IPv4 driver that publishes them.
#include <string>

#include "Ip4ComponentName.h"
#include "TrelisFixture.h"

// Asks the IPv4 driver for its own name and for the names of its children, through both
// component-name protocols. The fixture fetches the two interfaces from the driver's image handle,
// and the tests compare status and text for accepted and refused languages and handles. A child is
// named by a pair of handles: the service's MNP child as the controller and the IPv4 child below
// it. The assertion stops the compilation in a build where the driver would not publish the
// protocols.
static_assert(TRELIS_COMPONENT_NAME == 1, "this test runs against the build with names");

namespace TrelisTest {
namespace {

class ComponentNameTest : public TrelisFixture {
 protected:
  void SetUp() override {
    TrelisFixture::SetUp();
    if (HasFatalFailure()) return;
    // Fatal assertions, since the tests call through both pointers without checking them.
    ASSERT_EQ(gBS->HandleProtocol(TrelisImage, &gEfiComponentNameProtocolGuid,
                                  reinterpret_cast<VOID **>(&Name)),
              EFI_SUCCESS);
    ASSERT_EQ(gBS->HandleProtocol(TrelisImage, &gEfiComponentName2ProtocolGuid,
                                  reinterpret_cast<VOID **>(&Name2)),
              EFI_SUCCESS);
  }

  // The two differ in the language codes they take: Name wants ISO 639-2, Name2 wants RFC 4646.
  EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
  EFI_COMPONENT_NAME2_PROTOCOL *Name2 = nullptr;
};

TEST_F(ComponentNameTest, DriverNameByLanguage) {
  EXPECT_STREQ(Name->SupportedLanguages, "eng");
  EXPECT_STREQ(Name2->SupportedLanguages, "en");
  struct Case {
    bool Iso639;
    const CHAR8 *Language;
    EFI_STATUS Expected;
  };
  // Each protocol refuses the other's code for English. "EN" passes, so case does not count, but
  // "en-US" is not shortened to "en".
  const Case Cases[] = {
      {true, "eng", EFI_SUCCESS},   {false, "en", EFI_SUCCESS},
      {false, "EN", EFI_SUCCESS},   {true, "en", EFI_UNSUPPORTED},
      {false, "eng", EFI_UNSUPPORTED}, {true, "fra", EFI_UNSUPPORTED},
      {false, "en-US", EFI_UNSUPPORTED}, {true, nullptr, EFI_INVALID_PARAMETER},
  };
  for (const Case &C : Cases) {
    EFI_COMPONENT_NAME_PROTOCOL *Protocol = C.Iso639 ? Name : Name2;
    CHAR16 *Text = nullptr;
    // The last case has a null language, which must not be appended to a string.
    std::string Label = std::string(C.Iso639 ? "ISO 639-2 " : "RFC 4646 ") +
                        (C.Language != nullptr ? C.Language : "(null)");
    EXPECT_EQ(Protocol->GetDriverName(Protocol, C.Language, &Text), C.Expected) << Label;
    if (C.Expected == EFI_SUCCESS) {
      ASSERT_NE(Text, nullptr) << Label;
      EXPECT_EQ(std::u16string(Text), u"IP4 Network Service Driver") << Label;
    }
  }
}

TEST_F(ComponentNameTest, ControllerNameOnlyForOurChildren) {
  EFI_HANDLE Child = CreateChild();
  ASSERT_NE(Child, nullptr);
  Ip4Service *Ip4 = Service();
  CHAR16 *Text = nullptr;

  // A null child asks for the name of the controller itself, which the driver does not give.
  EXPECT_EQ(Name->GetControllerName(Name, Ip4->MnpChildHandle, nullptr, "eng", &Text),
            EFI_UNSUPPORTED);
  // The NIC is not what the child holds open; the image handle is no child.
  EXPECT_EQ(Name->GetControllerName(Name, Nic->Handle(), Child, "eng", &Text), EFI_UNSUPPORTED);
  EXPECT_EQ(Name->GetControllerName(Name, Ip4->MnpChildHandle, TrelisImage, "eng", &Text),
            EFI_UNSUPPORTED);

  ASSERT_EQ(Name->GetControllerName(Name, Ip4->MnpChildHandle, Child, "eng", &Text),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IPv4 (Not started)");
  ASSERT_EQ(Name2->GetControllerName(Name2, Ip4->MnpChildHandle, Child, "en", &Text),
            EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IPv4 (Not started)");
  // The same handles just succeeded with "en", so only the language can cause this refusal.
  EXPECT_EQ(Name2->GetControllerName(Name2, Ip4->MnpChildHandle, Child, "fr", &Text),
            EFI_UNSUPPORTED);
}

TEST_F(ComponentNameTest, ControllerNameShowsTheAddressOfAConfiguredChild) {
  EFI_HANDLE Child = CreateChild();
  ASSERT_NE(Child, nullptr);
  Ip4Service *Ip4 = Service();
  ASSERT_EQ(Ip4InterfaceSetAddress(Ip4->DefaultInterface, StationIp.Value(), SubnetMask24),
            EFI_SUCCESS);
  // The child as instance configuration leaves it on the default address.
  EFI_IP4_PROTOCOL *Protocol = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Child, &gEfiIp4ProtocolGuid, reinterpret_cast<VOID **>(&Protocol)),
            EFI_SUCCESS);
  Ip4Instance *Instance = Ip4InstanceFromProtocol(Protocol);
  // Only the state and the interface are set; the name takes its address from the interface.
  Instance->State = InstanceConfigured;
  Instance->Interface = Ip4->DefaultInterface;

  CHAR16 *Text = nullptr;
  EXPECT_EQ(Name->GetControllerName(Name, Ip4->MnpChildHandle, Child, "eng", &Text), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(Text), u"IPv4 (SrcIP=192.0.2.1)");

  // Back to the state the child was created in, because it was never linked into the interface's
  // list of instances and should not be destroyed as a configured one.
  Instance->State = InstanceUnconfigured;
  Instance->Interface = nullptr;
}

}  // namespace
}  // namespace TrelisTest
