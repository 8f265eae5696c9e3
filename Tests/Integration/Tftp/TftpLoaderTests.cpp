// The kernel loader's TFTP download through the whole stack: LoadImageFromDevicePath with a
// path of the NIC, an IPv4 node and a file-path node, the loader's DHCP4 and MTFTP4
// children, UDP4, the IPv4 layer (Trelis, or the stand-in), the virtual LAN and the scripted
// TFTP and DHCP servers. The console output is compared text for text with what the progress
// display draws, built here from its rules: a 40-column bar redrawn whenever it grows by a
// column (never past its 40 columns) when the server announced the size, a kilobyte counter
// redrawn every 50 KiB when it did not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BdsLib/BdsLib.h"
#include "Protocol/DevicePath.h"
#include "Runtime/UefiLib.h"
#include "TftpFixture.h"

namespace TftpTest {
namespace {

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t SixteenMiB = 16 * MiB;
constexpr uint32_t BlockSize = 512;
constexpr uint32_t Columns = 40;

const std::u16string LargerThanExpected = u"Downloading failed, file larger than expected.\n";

std::u16string Ascii(const std::string &Text) { return {Text.begin(), Text.end()}; }

std::u16string Header(const std::string &File) {
  return u"Downloading the file <" + Ascii(File) + u"> from the TFTP server\n";
}

std::u16string Kilobytes(const char *Format, uint64_t Bytes) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), Format, unsigned(Bytes / 1024));
  return Ascii(Buffer);
}

// The data lengths of the DATA packets the packet check sees while a file of FileSize bytes
// goes into a buffer of BufferSize bytes: up to the short last block, or up to the first block
// that does not fit (it is checked before it is refused).
std::vector<uint32_t> DataSeen(uint64_t FileSize, uint64_t BufferSize) {
  std::vector<uint32_t> Lengths;
  for (uint64_t Offset = 0;;) {
    uint32_t Length = uint32_t(std::min<uint64_t>(BlockSize, FileSize - Offset));
    Lengths.push_back(Length);
    Offset += Length;
    if (Offset > BufferSize || Length < BlockSize) return Lengths;
  }
}

std::u16string BarLine(uint64_t Column) {
  std::u16string Bar = u"[" + std::u16string(Columns, u' ') + u"]";
  for (uint64_t Index = 1; Index <= Column; ++Index) Bar[Index] = Index < Column ? u'=' : u'>';
  return Bar;
}

// The bar drawn for a file announced at Announced bytes.
std::u16string Bar(uint64_t Announced, const std::vector<uint32_t> &Lengths) {
  std::u16string Out;
  uint64_t Downloaded = 0;
  uint64_t Shown = 0;
  auto ColumnOf = [Announced](uint64_t Bytes) {
    return std::min<uint64_t>(Columns, Bytes * Columns / Announced);
  };
  for (uint32_t Length : Lengths) {
    if (Downloaded == 0) Out += BarLine(0) + u"       0 Kb";
    Downloaded += Length;
    if (ColumnOf(Downloaded) > ColumnOf(Shown)) {
      Out += std::u16string(53, u'\b') + BarLine(ColumnOf(Downloaded)) +
             Kilobytes(" %7u Kb", Downloaded);
      Shown = Downloaded;
    }
  }
  return Out;
}

// The counter drawn when no size was announced.
std::u16string Counter(const std::vector<uint32_t> &Lengths) {
  std::u16string Out;
  uint64_t Downloaded = 0;
  uint64_t Shown = 0;
  for (uint32_t Length : Lengths) {
    if (Downloaded == 0) Out += u"    0 Kb";
    Downloaded += Length;
    if (Downloaded / 51200 > Shown / 51200) {
      Out += std::u16string(10, u'\b') + Kilobytes("%7u Kb", Downloaded);
      Shown = Downloaded;
    }
  }
  return Out;
}

// Where the first two texts differ, for failure messages (the texts run to megabytes).
std::string FirstDifference(const std::u16string &Got, const std::u16string &Want) {
  size_t At = 0;
  while (At < Got.size() && At < Want.size() && Got[At] == Want[At]) ++At;
  if (At == Got.size() && At == Want.size()) return "none";
  auto Around = [At](const std::u16string &Text) {
    size_t From = At < 40 ? 0 : At - 40;
    std::string Out;
    for (char16_t C : Text.substr(From, 80)) Out += C == u'\b' ? '~' : (C == u'\n' ? '|' : char(C));
    return Out;
  };
  return "at " + std::to_string(At) + " of " + std::to_string(Got.size()) + "/" +
         std::to_string(Want.size()) + ": got \"" + Around(Got) + "\" want \"" + Around(Want) +
         "\"";
}

struct LoadResult {
  EFI_STATUS Status = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS Image = 0;
  std::vector<uint8_t> Bytes;
};

class TftpLoaderFixture : public TftpWorld {
 protected:
  // The path of the NIC followed by the IPv4 node (static or DHCP) and File.
  std::vector<uint8_t> PathTo(const std::string &File, bool Static,
                              const Host::Ipv4Address &Local = StationIp) {
    std::vector<uint8_t> Path;
    const auto *Node = reinterpret_cast<const uint8_t *>(Nic->DevicePath());
    while (Node[0] != END_DEVICE_PATH_TYPE) {
      size_t Length = size_t(Node[2] | (Node[3] << 8));
      Path.insert(Path.end(), Node, Node + Length);
      Node += Length;
    }
    IPv4_DEVICE_PATH Ip{};
    Ip.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {uint8_t(sizeof(Ip)), 0}};
    Ip.LocalIpAddress = Static ? Efi(Local) : Efi(Host::Ipv4Address());
    Ip.RemoteIpAddress = Efi(ServerIp);
    Ip.RemotePort = 69;
    Ip.Protocol = 17;
    Ip.StaticIpAddress = Static ? 1 : 0;
    Ip.GatewayIpAddress = Static ? Efi(RouterIp) : Efi(Host::Ipv4Address());
    Ip.SubnetMask = Static ? Efi(Mask24) : Efi(Host::Ipv4Address());
    const auto *IpBytes = reinterpret_cast<const uint8_t *>(&Ip);
    Path.insert(Path.end(), IpBytes, IpBytes + sizeof(Ip));
    size_t FileLength = 4 + 2 * (File.size() + 1);
    Path.insert(Path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, uint8_t(FileLength),
                             uint8_t(FileLength >> 8)});
    for (char C : File) Path.insert(Path.end(), {uint8_t(C), 0});
    Path.insert(Path.end(), {0, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return Path;
  }

  // Loads through the kernel loader's entry for every device path; the pages are copied out
  // and released.
  LoadResult Load(const std::vector<uint8_t> &Path) {
    Platform().ClearConsoleOutput();
    LoadResult Result;
    Result.Image = 0x1234;
    UINTN Size = 0;
    Result.Status =
        LoadImageFromDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                AllocateAnyPages, &Result.Image, &Size);
    if (Result.Status == EFI_SUCCESS) {
      const auto *Bytes = reinterpret_cast<const uint8_t *>(Result.Image);
      Result.Bytes.assign(Bytes, Bytes + Size);
      EXPECT_EQ(gBS->FreePages(Result.Image, EFI_SIZE_TO_PAGES(Size)), EFI_SUCCESS);
    }
    return Result;
  }

  void ExpectConsole(const std::u16string &Want) {
    std::u16string Got = Platform().ConsoleOutput();
    EXPECT_TRUE(Got == Want) << "console differs " << FirstDifference(Got, Want);
  }

  // The loader destroyed the children it made.
  void ExpectChildrenGone() {
    EXPECT_EQ(HandleCount(gEfiMtftp4ProtocolGuid), 0u);
    EXPECT_EQ(HandleCount(gEfiDhcp4ProtocolGuid), 0u);
  }
};

// The cases run over Trelis and over the IPv4 stand-in, the longest over Trelis only.
class TftpLoaderTest : public TftpLoaderFixture, public testing::WithParamInterface<IpLayer> {
 protected:
  IpLayer Layer() const override { return GetParam(); }
};
class TftpLoaderOverTrelisTest : public TftpLoaderFixture {};

INSTANTIATE_TEST_SUITE_P(Layers, TftpLoaderTest, testing::Values(IpLayer::Trelis, IpLayer::StandIn),
                         LayerName);

TEST_P(TftpLoaderTest, AnnouncedSizeDrawsTheBar) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(MiB);
  Server->AddFile("Image", Contents);
  LoadResult Result = Load(PathTo("Image", false));
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Bytes, Contents);
  ExpectConsole(Header("Image") + Bar(MiB, DataSeen(MiB, MiB)) + u"\n");
  // The bar grew one column per fortieth of the file.
  std::u16string Console = Platform().ConsoleOutput();
  EXPECT_NE(Console.find(BarLine(40) + u"    1024 Kb"), std::u16string::npos);

  // DHCP gave the address, the size question asked "tsize", the download asked nothing.
  EXPECT_GE(Dhcp->AcksSent(), 1u);
  ASSERT_EQ(Server->Requests().size(), 2u);
  EXPECT_EQ(Server->Requests()[0].Options, (Host::TftpOptionList{{"tsize", "0"}}));
  EXPECT_TRUE(Server->Requests()[1].Options.empty());
  EXPECT_EQ(Server->Requests()[1].Client, LeaseIp);
  ExpectChildrenGone();
  // The loader started DHCP, so it stopped it again.
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewDhcp4();
  ASSERT_NE(Dhcp4, nullptr);
  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp4->GetModeData(Dhcp4, &Mode), EFI_SUCCESS);
  EXPECT_NE(Mode.State, Dhcp4Bound);
}

TEST_P(TftpLoaderTest, UnannouncedSizeDrawsTheCounter) {
  REQUIRE_DATAGRAM_PATH();
  Server->Options().OptionAck = false;
  std::vector<uint8_t> Contents = FileBytes(MiB);
  Server->AddFile("Image", Contents);
  LoadResult Result = Load(PathTo("Image", false));
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Bytes, Contents);
  ExpectConsole(Header("Image") + Counter(DataSeen(MiB, SixteenMiB)) + u"\n");
  EXPECT_NE(Platform().ConsoleOutput().find(u"\b\b\b\b\b\b\b\b\b\b   1000 Kb"),
            std::u16string::npos);
  ExpectChildrenGone();
}

TEST_F(TftpLoaderOverTrelisTest, FileBeyondSixteenMebibytesWithoutSizeFails) {
  REQUIRE_DATAGRAM_PATH();
  Server->Options().OptionAck = false;
  Server->AddFile("Big", FileBytes(17 * MiB));
  LoadResult Result = Load(PathTo("Big", false));
  EXPECT_EQ(Result.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Result.Image, 0u);
  ExpectConsole(Header("Big") + Counter(DataSeen(17 * MiB, SixteenMiB)) + u"\n" +
                LargerThanExpected + u"Failed to download the file - Error=Buffer Too Small\n");
  ExpectChildrenGone();
}

TEST_P(TftpLoaderTest, SizeThatLiesIsDownloadedOnTheSecondAttempt) {
  REQUIRE_DATAGRAM_PATH();
  std::vector<uint8_t> Contents = FileBytes(2 * MiB);
  Server->AddFile("Image", Contents, MiB);
  LoadResult Result = Load(PathTo("Image", false));
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Bytes, Contents);
  // The second attempt still measures against the 1 MiB announced: the bar is full at 1 MiB
  // and stays as it is for the second mebibyte.
  ExpectConsole(Header("Image") + Bar(MiB, DataSeen(2 * MiB, MiB)) + u"\n" + LargerThanExpected +
                Header("Image") + Bar(MiB, DataSeen(2 * MiB, SixteenMiB)) + u"\n");
  ASSERT_EQ(Server->Requests().size(), 3u);
  EXPECT_EQ(Server->ClientErrors().size(), 2u) << "the size question and the first attempt";
  ExpectChildrenGone();
}

TEST_P(TftpLoaderTest, StaticNodeMakesNoDhcpChild) {
  REQUIRE_DATAGRAM_PATH();
  const Host::Ipv4Address Local = Host::Ipv4Address::Parse("192.0.2.30");
  std::vector<uint8_t> Contents = FileBytes(100 * 1024 + 3);
  Server->AddFile("boot/Image", Contents);
  LoadResult Result = Load(PathTo("boot/Image", true, Local));
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Bytes, Contents);
  ExpectConsole(Header("boot/Image") +
                Bar(Contents.size(), DataSeen(Contents.size(), Contents.size())) + u"\n");
  EXPECT_TRUE(Dhcp->Received().empty());
  ASSERT_EQ(Server->Requests().size(), 2u);
  EXPECT_EQ(Server->Requests()[0].Client, Local);
  EXPECT_EQ(Server->Requests()[1].Client, Local);
  ExpectChildrenGone();
}

TEST_P(TftpLoaderTest, DhcpStartedBeforeIsLeftRunning) {
  REQUIRE_DATAGRAM_PATH();
  EFI_HANDLE Mine = nullptr;
  EFI_DHCP4_PROTOCOL *Dhcp4 = NewDhcp4(&Mine);
  ASSERT_NE(Dhcp4, nullptr);
  EFI_DHCP4_CONFIG_DATA Config{};
  ASSERT_EQ(Dhcp4->Configure(Dhcp4, &Config), EFI_SUCCESS);
  ASSERT_EQ(Dhcp4->Start(Dhcp4, nullptr), EFI_SUCCESS);
  size_t Discovers = Dhcp->Count(Host::DhcpDiscover);

  std::vector<uint8_t> Contents = FileBytes(200 * 1024);
  Server->AddFile("Image", Contents);
  LoadResult Result = Load(PathTo("Image", false));
  ASSERT_EQ(Result.Status, EFI_SUCCESS);
  EXPECT_EQ(Result.Bytes, Contents);
  ExpectConsole(Header("Image") + Bar(Contents.size(), DataSeen(Contents.size(), Contents.size())) +
                u"\n");
  EXPECT_EQ(Dhcp->Count(Host::DhcpDiscover), Discovers) << "no second DHCP process";
  EXPECT_EQ(Server->Requests()[1].Client, LeaseIp);
  EFI_DHCP4_MODE_DATA Mode{};
  ASSERT_EQ(Dhcp4->GetModeData(Dhcp4, &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.State, Dhcp4Bound);
  EXPECT_EQ(HandleCount(gEfiMtftp4ProtocolGuid), 0u);
  EXPECT_EQ(HandleCount(gEfiDhcp4ProtocolGuid), 1u) << "only this test's child";
  EXPECT_EQ(Dhcp4->Stop(Dhcp4), EFI_SUCCESS);
}

}  // namespace
}  // namespace TftpTest
