// Allocation-failure sweep over a DHCP completion through the IPv4 driver's address
// configuration: the DHCP policy starts the acquisition (UDP4 and DHCP4 over MNP, ARP and IPv4,
// the scripted DHCP server on the LAN), the lease is installed and a child on the default
// address becomes usable. A failed allocation may end the acquisition without an address (the
// service stays Started), or be absorbed by a retransmission (the documented fallback); either
// way nothing is held once the child is destroyed and the static policy is back, and the next
// acquisition succeeds.
#include "ConfigFixture.h"
#include "Sweep.h"

namespace ConfigTest {
namespace {

#if TRELIS_CONFIG_HAVE_DHCP

class DhcpSweepTest : public ConfigFixture {};

TEST_F(DhcpSweepTest, AcquisitionUpToTheInstalledLease) {
  EFI_HANDLE Child = nullptr;
  // The DHCP policy starts the acquisition; once the lease is in, a child takes the default
  // address.
  auto Acquire = [&]() -> EFI_STATUS {
    EFI_STATUS Status = SetPolicy(Ip4Config2PolicyDhcp);
    if (EFI_ERROR(Status)) return Status;
    Platform().AdvanceMilliseconds(100);
    // The DHCP4 child stays for the renewals once the lease is in, and goes when the
    // acquisition fails.
    bool Ended = RunUntil(
        [&] {
          return Service()->State == Ip4ServiceState::Configured ||
                 Instance()->Dhcp4Handle == nullptr;
        },
        200000);
    // Under the DHCP policy a failed acquisition may be tried again and again.
    if (!Ended) return EFI_TIMEOUT;
    if (Service()->State != Ip4ServiceState::Configured) return EFI_NO_MAPPING;
    EXPECT_EQ(Interface().Station, LeaseIp.ToString());
    EFI_IP4_PROTOCOL *Ip4 = nullptr;
    Child = CreateIp4Child(&Ip4);
    if (Child == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = ConfigureDefault(Ip4);
    if (EFI_ERROR(Status)) return Status;
    EFI_IP4_MODE_DATA Mode{};
    Status = Ip4->GetModeData(Ip4, &Mode, nullptr, nullptr);
    if (EFI_ERROR(Status)) return Status;
    bool Leased = Mode.IsConfigured && Interface().Station == LeaseIp.ToString();
    EXPECT_TRUE(Leased) << "a configured service carries the lease";
    return Leased ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  };
  auto Release = [&]() -> EFI_STATUS {
    if (Child == nullptr) return EFI_SUCCESS;
    EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
    EFI_STATUS Status = gBS->HandleProtocol(Nic->Handle(), &gEfiIp4ServiceBindingProtocolGuid,
                                            reinterpret_cast<VOID **>(&Sb));
    if (!EFI_ERROR(Status)) Status = Sb->DestroyChild(Sb, Child);
    std::erase(Ip4Children, Child);
    Child = nullptr;
    return Status;
  };
  // Back to the static policy without an address: the lease is dropped and nothing runs.
  auto Forget = [&] {
    EXPECT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
    Platform().AdvanceMilliseconds(100);
    EXPECT_EQ(Instance()->Dhcp4Handle, nullptr);
    EXPECT_EQ(Dhcp4Children(), 0u);
    EXPECT_EQ(Interface().Station, "0.0.0.0");
  };
  ASSERT_EQ(SetPolicy(Ip4Config2PolicyStatic), EFI_SUCCESS);
  Robustness::SweepScenario Scenario;
  Scenario.Name = "dhcp-completion";
  Scenario.Run = Acquire;
  Scenario.Undo = Release;
  Scenario.Settle = Forget;
  Scenario.SuccessIsAFallback = true;
  // MNP keeps up to 32 spare receive buffers (1,514-byte frames and their record); a faulted
  // exchange may leave one or two more of them than the clean runs needed.
  Scenario.SlackAllocations = 2;
  Scenario.SlackBytes = 2 * 1600;
  Robustness::RunSweep(Platform(), Scenario);
}

#endif

}  // namespace
}  // namespace ConfigTest
