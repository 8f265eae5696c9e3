/*
 * Builds and takes down the world the IPv4 driver tests run in, and gives them ways to reach into
 * the loaded driver. SetUp creates the LAN first because the NIC and the peer are constructed on
 * it, loads the drivers, and connects the NIC last. The lookups build on one another: Service and
 * CreateChild start from Ip4ServiceBinding, and StopService joins Service with Binding. The image
 * handles also record what was loaded, which is how TearDown knows what to unload.
 */
#include "TrelisFixture.h"

#include <cstring>

namespace TrelisTest {

Host::NicOptions TrelisFixture::NicSetup() const {
  Host::NicOptions Options;
  Options.Mac = NicMac;
  return Options;
}

void TrelisFixture::SetUp() {
  PlatformTest::SetUp();
  // A fatal assertion returns only from the function that raised it, so a failure inside the base
  // SetUp has to be noticed here.
  if (HasFatalFailure()) return;
  Lan = std::make_unique<Host::VirtualLan>(Platform());
  Nic = std::make_unique<Host::VirtualNic>(*Lan, NicSetup());
  ASSERT_EQ(Nic->Status(), EFI_SUCCESS);
  Remote = std::make_unique<Host::Peer>(*Lan, PeerMac);
  ASSERT_EQ(Platform().LoadAndStart(MnpDriverEntry, u"MnpDriver", &MnpImage), EFI_SUCCESS);
  if (LoadArpInSetUp()) {
    ASSERT_EQ(Platform().LoadAndStart(ArpDriverEntry, u"ArpDriver", &ArpImage), EFI_SUCCESS);
  }
  if (LoadTrelisInSetUp()) ASSERT_EQ(LoadTrelis(), EFI_SUCCESS);
  ASSERT_EQ(Nic->Connect(), EFI_SUCCESS);
}

EFI_STATUS TrelisFixture::LoadTrelis() {
  return Platform().LoadAndStart(TrelisEntry, u"Trelis", &TrelisImage);
}

void TrelisFixture::TearDown() {
  Remote.reset();
  Nic.reset();
  // The images go in reverse load order, and a null handle means there is nothing to unload.
  // EXPECT instead of ASSERT lets the remaining steps run after a failed unload.
  if (TrelisImage != nullptr) EXPECT_EQ(Platform().UnloadImage(TrelisImage), EFI_SUCCESS);
  if (ArpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(ArpImage), EFI_SUCCESS);
  if (MnpImage != nullptr) EXPECT_EQ(Platform().UnloadImage(MnpImage), EFI_SUCCESS);
  Lan.reset();
  PlatformTest::TearDown();
}

EFI_DRIVER_BINDING_PROTOCOL *TrelisFixture::Binding() {
  EFI_DRIVER_BINDING_PROTOCOL *Found = nullptr;
  if (TrelisImage == nullptr ||
      EFI_ERROR(gBS->HandleProtocol(TrelisImage, &gEfiDriverBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Found)))) {
    return nullptr;
  }
  return Found;
}

EFI_SERVICE_BINDING_PROTOCOL *TrelisFixture::Ip4ServiceBinding(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = nullptr;
  if (Controller == nullptr) Controller = Nic->Handle();
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiIp4ServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Sb)))) {
    return nullptr;
  }
  return Sb;
}

Ip4Service *TrelisFixture::Service(EFI_HANDLE Controller) {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4ServiceBinding(Controller);
  return Sb == nullptr ? nullptr : Ip4ServiceFromBinding(Sb);
}

EFI_HANDLE TrelisFixture::CreateChild() {
  EFI_SERVICE_BINDING_PROTOCOL *Sb = Ip4ServiceBinding();
  // A null handle asks the service binding to make a new handle for the child instead of adding
  // the protocol to an existing one.
  EFI_HANDLE Child = nullptr;
  if (Sb == nullptr || EFI_ERROR(Sb->CreateChild(Sb, &Child))) return nullptr;
  return Child;
}

EFI_STATUS TrelisFixture::StopService(std::vector<EFI_HANDLE> Children) {
  Ip4Service *Ip4 = Service();
  if (Ip4 == nullptr) return EFI_NOT_FOUND;
  EFI_DRIVER_BINDING_PROTOCOL *Driver = Binding();
  // With no children this passes 0 and null, which in the driver model means stopping the
  // controller itself; a non-zero count stops only the children named.
  return Driver->Stop(Driver, Ip4->MnpChildHandle, Children.size(),
                      Children.empty() ? nullptr : Children.data());
}

bool TrelisFixture::HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Guid) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &Guid, &Interface));
}

std::vector<Host::Platform::Allocation> TrelisFixture::AllocationsSince(uint64_t Serial) const {
  std::vector<Host::Platform::Allocation> Live;
  for (const auto &A : Host::Platform::Current()->OutstandingAllocations()) {
    if (A.Serial >= Serial) Live.push_back(A);
  }
  return Live;
}

VOID FrameLog::RecordSent(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus,
                          UINT32 LinkFlag, VOID *Context) {
  auto *Log = static_cast<FrameLog *>(Context);
  // The TPL is read here because the level the callback ran at can no longer be observed once it
  // returns.
  Log->Records.push_back(
      {IpInstance, Packet, IoStatus, LinkFlag, Host::Platform::Current()->CurrentTpl()});
  NetBufRelease(Packet);
}

VOID FrameLog::RecordReceived(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus,
                              UINT32 LinkFlag, VOID *Context) {
  auto *Log = static_cast<FrameLog *>(Context);
  Log->Records.push_back(
      {IpInstance, Packet, IoStatus, LinkFlag, Host::Platform::Current()->CurrentTpl()});
}

NetBuf *MakePacket(const std::vector<uint8_t> &Bytes) {
  // The size is chosen so that reserving and growing use it up exactly: 21 bytes make a buffer of
  // 81, 60 in front and 21 for the data.
  NetBuf *Packet = NetBufCreate(static_cast<UINT32>(Bytes.size()) + 60);
  if (Packet == nullptr) return nullptr;
  NetBufReserveHead(Packet, 60);
  UINT8 *Data = NetBufGrow(Packet, static_cast<UINT32>(Bytes.size()), FALSE);
  std::memcpy(Data, Bytes.data(), Bytes.size());
  return Packet;
}

Host::MacAddress FromEfiMac(const EFI_MAC_ADDRESS &Mac) { return Host::MacAddress::From(Mac.Addr); }

EFI_MAC_ADDRESS ToEfiMac(const Host::MacAddress &Mac) {
  EFI_MAC_ADDRESS Out{};
  std::memcpy(Out.Addr, Mac.Bytes.data(), Mac.Bytes.size());
  return Out;
}

std::vector<uint8_t> Datagram(const Host::Ipv4Address &Destination, uint8_t Marker,
                              size_t PayloadBytes) {
  Host::Ipv4Packet Ip;
  Ip.Protocol = ExperimentalProtocol;
  Ip.Identification = Marker;
  Ip.Source = StationIp;
  Ip.Destination = Destination;
  // Marker 7 with three payload bytes gives Identification 7 and the payload 07 07 07, so a
  // captured frame can be matched to its call by either.
  Ip.Payload.assign(PayloadBytes, Marker);
  return Host::SerializeIpv4(Ip);
}

std::vector<uint8_t> PacketBytes(NetBuf *Packet) {
  std::vector<uint8_t> Bytes(Packet->TotalSize);
  NetBufCopyOut(Packet, 0, Packet->TotalSize, Bytes.data());
  return Bytes;
}

}  // namespace TrelisTest
