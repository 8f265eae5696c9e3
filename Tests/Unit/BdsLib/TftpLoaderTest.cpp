// The TFTP loader's size rules and progress display, through LoadImageFromDevicePath on a NIC
// whose MTFTP4 service is the scripted one of TestMtftp4 (the node's static addresses are used,
// so no DHCP is involved). The console output is checked text for text, and replayed on a
// terminal model to see what the user sees and that nothing is drawn outside the line.
#include <algorithm>
#include <cstring>

#include "BdsInternal.h"
#include "BdsLibTestSupport.h"
#include "TestMtftp4.h"
#include "Runtime/UefiLib.h"

namespace BdsTest {
namespace {

// Drives whole downloads through LoadImageFromDevicePath and compares the result, the scripted
// server's logs and the console text. A test builds a TftpScript, hands it to Serve, calls
// Download and then cuts the console apart with Display and Frames; Replay instead shows what
// remains visible on a terminal. BarFrame and CounterFrame produce the expected redraws. Serve
// needs the previous Service to be reset first, and console text piles up until it is cleared, so
// tests with several cases do both between them. The two TftpSizeRules tests call the size
// functions directly.
constexpr const char16_t *NicText = u"VenHw(5EE1B8A9-2F6C-4C0E-9A1D-317B4402DE10)/MAC(020000000001,0x1)";
constexpr const char16_t *StaticNode =
    u"IPv4(192.0.2.1,UDP,Static,192.0.2.10,192.0.2.254,255.255.255.0)";
constexpr uint64_t MiB = 1024 * 1024;

// The closing line feed matters: Display starts right after the banner and stops at the next line
// feed.
const std::string Banner = "Downloading the file <\\boot\\Image> from the TFTP server\n";
const std::string EmptyBar = "[" + std::string(40, ' ') + "]";
// One bar frame is 53 characters: the brackets and 40 columns make 42, and the suffix of a space,
// seven digits and " Kb" makes 11. This many backspaces return to the line's start.
const std::string BarBack(53, '\b');
// The counter has no bar and no leading space, so it is 7 + 3 = 10 characters.
const std::string CounterBack(10, '\b');

// What a terminal shows after Text: backspace steps left (not past the line's start), a line
// feed ends the line. Widest is the widest any line ever became.
struct Screen {
  std::vector<std::string> Lines;
  size_t Widest = 0;
};

// Backspace only moves the cursor and later characters overwrite, so "ab", two backspaces and "c"
// leave "cb" on the screen. A redraw shorter than the last one would thus leave old characters
// visible.
Screen Replay(const std::string &Text) {
  Screen Out;
  std::string Line;
  size_t Cursor = 0;
  for (char C : Text) {
    if (C == '\n') {
      Out.Lines.push_back(Line);
      Line.clear();
      Cursor = 0;
    } else if (C == '\b') {
      Cursor = Cursor > 0 ? Cursor - 1 : 0;
    } else {
      if (Cursor < Line.size())
        Line[Cursor] = C;
      else
        Line.push_back(C);
      ++Cursor;
      Out.Widest = std::max(Out.Widest, Line.size());
    }
  }
  // A last line without a line feed still counts, which lets Replay take the text from Display,
  // where the line feed is cut off.
  if (!Line.empty()) Out.Lines.push_back(Line);
  return Out;
}

// The redraws of one download's display: the text between the banner and the "\n" after the
// transfer, cut at each run of Back.
std::vector<std::string> Frames(const std::string &Display, const std::string &Back) {
  std::vector<std::string> Out;
  size_t Start = 0;
  for (;;) {
    size_t At = Display.find(Back, Start);
    Out.push_back(Display.substr(Start, At == std::string::npos ? std::string::npos : At - Start));
    if (At == std::string::npos) return Out;
    Start = At + Back.size();
  }
}

// The arrow stands in the last filled column: BarFrame(10, 0) has nine '=' signs, '>' and 30
// blanks, and BarFrame(40, 1024) has 39 '=' signs and '>'. Columns of 0 gives the empty bar.
std::string BarFrame(unsigned Columns, unsigned Kilobytes) {
  std::string Bar = "[";
  for (unsigned C = 1; C <= 40; ++C) Bar += C < Columns ? '=' : (C == Columns ? '>' : ' ');
  char Suffix[16];
  std::snprintf(Suffix, sizeof Suffix, " %7u Kb", Kilobytes);
  return Bar + "]" + Suffix;
}

std::string CounterFrame(unsigned Kilobytes) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "%7u Kb", Kilobytes);
  return Text;
}

// The columns a bar frame shows ('=' and '>'), or -1 when it is not a well-formed bar frame.
int ColumnsOf(const std::string &Frame) {
  // The opening bracket is at index 0 and the columns at 1 to 40, which puts the closing bracket
  // at 41.
  if (Frame.size() != 53 || Frame[0] != '[' || Frame[41] != ']') return -1;
  int Columns = 0;
  while (Columns < 40 && Frame[1 + Columns] == '=') ++Columns;
  // The arrow itself is a column, hence the added one. An empty bar has no arrow and gives -1, as
  // does a bar filled with '=' alone.
  if (Columns < 40 && Frame[1 + Columns] == '>') return Columns + 1;
  return -1;
}

// Reads the last ten characters, where strtoul skips the padding and stops at " Kb". The frame
// must have at least ten; the caller makes sure by checking it with ColumnsOf first.
unsigned KilobytesOf(const std::string &Frame) {
  return unsigned(std::strtoul(Frame.c_str() + Frame.size() - 10, nullptr, 10));
}

class TftpLoaderTest : public BdsLibTest {
 protected:
  void SetUp() override {
    BdsLibTest::SetUp();
    // Kept in a member because the installed protocol points at these bytes until TearDown.
    NicPath = TextPath(NicText);
    ASSERT_EQ(gBS->InstallProtocolInterface(&Nic, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                            NicPath.data()),
              EFI_SUCCESS);
  }
  void TearDown() override {
    // The service goes first, while the NIC handle and the boot services it uninstalls through are
    // still there.
    Service.reset();
    gBS->UninstallProtocolInterface(Nic, &gEfiDevicePathProtocolGuid, NicPath.data());
    BdsLibTest::TearDown();
  }

  // The new service is constructed before the assignment destroys the old one, and a handle cannot
  // hold the same protocol twice. A test that serves again must therefore call Service.reset()
  // first, which also ends the life of the reference returned earlier.
  TestMtftp4 &Serve(TftpScript Script) {
    Service = std::make_unique<TestMtftp4>(Nic, std::move(Script));
    return *Service;
  }
  // The size is passed as text and is independent of the file's length, so a test can announce a
  // wrong size or no number at all.
  static TftpScript Announcing(std::string Tsize, Bytes File) {
    TftpScript S;
    S.Acknowledged = std::vector<std::pair<std::string, std::string>>{{"tsize", std::move(Tsize)}};
    S.File = std::move(File);
    return S;
  }
  // The size query fails with the script's default status, EFI_TIMEOUT, while the file can still
  // be read.
  static TftpScript Silent(Bytes File) {
    TftpScript S;
    S.Acknowledged = std::nullopt;
    S.File = std::move(File);
    return S;
  }
  Bytes DownloadPath() { return TextPath(std::u16string(NicText) + u"/" + StaticNode + u"/\\boot\\Image"); }
  Loaded Download(EFI_ALLOCATE_TYPE Type = AllocateAnyPages, EFI_PHYSICAL_ADDRESS Address = 0) {
    return Load(DownloadPath(), Type, Address);
  }
  // The display of the download that starts at the Index-th banner.
  std::string Display(size_t Index) {
    // Each round moves past one more banner, so Index 1 is the second attempt of a download. With
    // too few banners the result is empty.
    const std::string Out = Console();
    size_t At = 0;
    for (size_t I = 0; I <= Index; ++I) {
      At = Out.find(Banner, At);
      if (At == std::string::npos) return "";
      At += Banner.size();
    }
    // If no line feed follows, the count is huge and substr takes all that remains.
    return Out.substr(At, Out.find('\n', At) - At);
  }

  EFI_HANDLE Nic = nullptr;
  Bytes NicPath;
  std::unique_ptr<TestMtftp4> Service;
};

TEST_F(TftpLoaderTest, AnnouncedSizeGivesABufferOfThatSizeAndABarThatGrowsColumnByColumn) {
  const Bytes File = Pattern(MiB, 1);
  TestMtftp4 &Server = Serve(Announcing("1048576", File));
  Loaded L = Download();
  ASSERT_EQ(L.Status, EFI_SUCCESS) << Console();
  EXPECT_EQ(L.Size, MiB);
  EXPECT_TRUE(L.Contents == File);
  EXPECT_EQ(L.PageType, EfiBootServicesCode);
  EXPECT_EQ(Server.InfoRequests(), std::vector<std::string>{"\\boot\\Image"});
  // The client asks with a value of 0 and the server's answer carries the real size.
  EXPECT_EQ(Server.RequestedOptions(), std::vector<std::string>{"tsize=0"});
  // A single entry also shows that the file was fetched once, without a retry.
  EXPECT_EQ(Server.ReadBufferSizes(), std::vector<uint64_t>{MiB});

  const std::vector<std::string> Shown = Frames(Display(0), BarBack);
  // Stops the test on a wrong count, because the loop below indexes up to 40.
  ASSERT_EQ(Shown.size(), 41u) << "the empty bar and one redraw per column";
  EXPECT_EQ(Shown[0], EmptyBar + "       0 Kb");
  for (unsigned Column = 1; Column <= 40; ++Column) {
    SCOPED_TRACE(Column);
    const std::string &Frame = Shown[Column];
    ASSERT_EQ(ColumnsOf(Frame), int(Column)) << Frame;
    // Drawn at the first 512-byte packet that reaches Column/40 of the file (25.6 KiB each).
    const unsigned Kilobytes = KilobytesOf(Frame);
    // These bounds follow from the packet size. Column 1 needs 25.6 KiB and is reached by packet
    // 52 at 26 KiB: 26 * 40 + 40 = 1080 exceeds 1024, and 26 * 40 = 1040 is below 1044. The 40
    // allows for rounding down to whole KiB, the 20 for up to half a KiB of overshoot.
    EXPECT_GT(Kilobytes * 40 + 40, Column * 1024u) << Frame;
    EXPECT_LT(Kilobytes * 40, Column * 1024u + 20) << Frame;
  }
  EXPECT_EQ(Shown[40], BarFrame(40, 1024));
  // Nothing else may be printed on a successful download.
  EXPECT_EQ(Console(), Banner + Display(0) + "\n");
  // After 40 redraws only the full bar is left, on one line, so each frame covered the one before
  // it.
  const Screen Seen = Replay(Display(0));
  EXPECT_EQ(Seen.Lines, std::vector<std::string>{BarFrame(40, 1024)});
  EXPECT_EQ(Seen.Widest, 53u);
  EXPECT_EQ(Server.LiveChildren(), 0u);
  EXPECT_EQ(Server.DhcpChildRequests(), 0u) << "a static node needs no DHCP";
}

TEST_F(TftpLoaderTest, UnknownSizeGivesA16MiBBufferAndACounterRedrawnEvery50KiB) {
  // 1 MiB + 700 bytes is 1049276 bytes, or 20.49 steps of 51200, so the counter is redrawn 20
  // times and the remainder draws nothing.
  const Bytes File = Pattern(MiB + 700, 2);
  const struct {
    const char *Name;
    TftpScript Script;
  } Cases[] = {
      {"no answer to the size query", Silent(File)},
      {"acknowledgement without tsize", [&] {
         TftpScript S = Silent(File);
         S.Acknowledged = std::vector<std::pair<std::string, std::string>>{{"blksize", "512"}};
         return S;
       }()},
      {"tsize 0", Announcing("0", File)},
      {"tsize that is no number", Announcing("many", File)},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Display(0) looks for the first banner, so text from the previous case has to go.
    Platform().ClearConsoleOutput();
    TestMtftp4 &Server = Serve(Case.Script);
    Loaded L = Download();
    ASSERT_EQ(L.Status, EFI_SUCCESS) << Console();
    EXPECT_TRUE(L.Contents == File);
    EXPECT_EQ(Server.ReadBufferSizes(), std::vector<uint64_t>{16 * MiB});
    const std::vector<std::string> Shown = Frames(Display(0), CounterBack);
    ASSERT_EQ(Shown.size(), 21u) << "1 MiB holds 20 steps of 50 KiB";
    EXPECT_EQ(Shown[0], "    0 Kb");
    // A step is exactly 100 packets of 512 bytes, so the numbers are round multiples of 50.
    for (unsigned Step = 1; Step <= 20; ++Step) EXPECT_EQ(Shown[Step], CounterFrame(50 * Step));
    // The last number is 1000 although 1024 KiB arrived, since the counter moves only on full
    // steps.
    EXPECT_EQ(Replay(Console()).Lines.back(), CounterFrame(1000));
    // Must come before the next Serve, which would otherwise install on a handle that still has
    // the old service.
    Service.reset();
  }
}

// The server announced 1 MiB but sends 2 MiB: the first buffer is too small, the second (16 MiB)
// takes the file. The bar of the second attempt stops at its 40 columns while the rest arrives.
TEST_F(TftpLoaderTest, AFileLargerThanAnnouncedIsFetchedAgainAndTheBarStaysInItsColumns) {
  const Bytes File = Pattern(2 * MiB, 3);
  TestMtftp4 &Server = Serve(Announcing("1048576", File));
  Loaded L = Download();
  ASSERT_EQ(L.Status, EFI_SUCCESS) << Console();
  EXPECT_EQ(L.Size, 2 * MiB);
  EXPECT_TRUE(L.Contents == File);
  // The first read fails at packet 2049, the first one past 1 MiB. The second size is the grown
  // one: 1 MiB + 16 MiB, rounded down to 16 MiB.
  EXPECT_EQ(Server.ReadBufferSizes(), (std::vector<uint64_t>{MiB, 16 * MiB}));
  // The leading line feed ends the unfinished bar line, and the new banner must follow the message
  // directly.
  EXPECT_NE(Console().find("\nDownloading failed, file larger than expected.\n" + Banner),
            std::string::npos)
      << Console();
  for (size_t Attempt = 0; Attempt < 2; ++Attempt) {
    SCOPED_TRACE(Attempt);
    const std::vector<std::string> Shown = Frames(Display(Attempt), BarBack);
    ASSERT_EQ(Shown.size(), 41u);
    EXPECT_EQ(Shown[0], EmptyBar + "       0 Kb");
    // The bar is scaled to the announced 1 MiB in both attempts, so the second one is full halfway
    // through the file.
    for (size_t I = 1; I < Shown.size(); ++I) EXPECT_EQ(ColumnsOf(Shown[I]), int(I)) << Shown[I];
  }
  const Screen Seen = Replay(Display(1));
  EXPECT_EQ(Seen.Widest, 53u) << "nothing is drawn past the bar line";
  // The number stops together with the bar, at 1024 Kb, even though 2048 KiB arrive.
  EXPECT_EQ(Seen.Lines, std::vector<std::string>{BarFrame(40, 1024)})
      << "the bar stopped when it was full";
  EXPECT_TRUE(HeldPages(EfiBootServicesCode).empty()) << "the first attempt's pages were released";
}

TEST_F(TftpLoaderTest, FilesPast16MiBFailWithBufferTooSmall) {
  {
    SCOPED_TRACE("17 MiB without a size");
    TestMtftp4 &Server = Serve(Silent(Pattern(17 * MiB, 4)));
    // A nonzero address goes in so that the zero expected below proves it was cleared.
    Loaded L = Download(AllocateAnyPages, 0x1234000);
    EXPECT_EQ(L.Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(L.Address, 0u) << "the address is cleared on failure";
    // Growing 16 MiB would give 32 MiB, past the limit, so there is no second read.
    EXPECT_EQ(Server.ReadBufferSizes(), std::vector<uint64_t>{16 * MiB});
    const std::string Out = Console();
    const std::string Tail = "\nDownloading failed, file larger than expected.\n"
                             "Failed to download the file - Error=Buffer Too Small\n";
    ASSERT_GE(Out.size(), Tail.size());
    EXPECT_EQ(Out.substr(Out.size() - Tail.size()), Tail);
    EXPECT_EQ(Out.find(Banner), 0u);
    EXPECT_EQ(Server.LiveChildren(), 0u);
  }
  Service.reset();
  Platform().ClearConsoleOutput();
  {
    SCOPED_TRACE("announced above 16 MiB");
    // One byte above 16 MiB. The file itself is only 4096 bytes, so the announcement alone causes
    // the refusal.
    TestMtftp4 &Server = Serve(Announcing("16777217", Pattern(4096, 5)));
    Loaded L = Download();
    EXPECT_EQ(L.Status, EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(Server.ReadBufferSizes().empty()) << "nothing is downloaded";
    // No banner appears, so the size is judged before the download starts.
    EXPECT_EQ(Console(), "Failed to download the file - Error=Buffer Too Small\n");
    EXPECT_EQ(Server.LiveChildren(), 0u);
  }
  EXPECT_TRUE(HeldPages(EfiBootServicesCode).empty());
}

TEST_F(TftpLoaderTest, TheStaticNodeConfiguresTheTransferAndTheCallersAllocationIsUsed) {
  const Bytes File = Pattern(5000, 6);
  TestMtftp4 &Server = Serve(Announcing("5000", File));
  // 5000 bytes need two pages of 4 KiB.
  const EFI_PHYSICAL_ADDRESS Wanted = FreeAddress(2);
  Loaded L = Download(AllocateAddress, Wanted);
  ASSERT_EQ(L.Status, EFI_SUCCESS) << Console();
  EXPECT_EQ(L.Address, Wanted);
  ASSERT_EQ(Server.Configurations().size(), 1u);
  const EFI_MTFTP4_CONFIG_DATA &C = Server.Configurations()[0];
  // With default settings the driver would ignore the addresses checked below.
  EXPECT_FALSE(C.UseDefaultSetting);
  const auto Ip = [](const EFI_IPv4_ADDRESS &A) {
    return std::to_string(A.Addr[0]) + "." + std::to_string(A.Addr[1]) + "." +
           std::to_string(A.Addr[2]) + "." + std::to_string(A.Addr[3]);
  };
  // In the node's text the server comes first, then the station, the gateway and the mask; the
  // checks make sure that none of them are swapped.
  EXPECT_EQ(Ip(C.StationIp), "192.0.2.10");
  EXPECT_EQ(Ip(C.SubnetMask), "255.255.255.0");
  EXPECT_EQ(Ip(C.GatewayIp), "192.0.2.254");
  EXPECT_EQ(Ip(C.ServerIp), "192.0.2.1");
  // Zero ports leave the choice to MTFTP4: any free local port, and the standard TFTP port on the
  // server.
  EXPECT_EQ(C.LocalPort, 0);
  EXPECT_EQ(C.InitialServerPort, 0);
  EXPECT_EQ(C.TryCount, 6);
  EXPECT_EQ(C.TimeoutValue, 4);
  EXPECT_EQ(Server.ReadFiles(), std::vector<std::string>{"\\boot\\Image"});
  EXPECT_EQ(Server.DhcpChildRequests(), 0u);
}

TEST_F(TftpLoaderTest, FailuresPrintTheirMessageReleaseEverythingAndClearTheAddress) {
  const Bytes File = Pattern(64 * 1024, 7);
  // Sixteen pages are 64 KiB, the size of the file, so an allocation at this address collides with
  // the occupied range and fails with EFI_NOT_FOUND.
  const EFI_PHYSICAL_ADDRESS Taken = FreeAddress(16);
  Occupy(Taken, 16);
  struct Case {
    const char *Name;
    TftpScript Script;
    EFI_ALLOCATE_TYPE Type;
    EFI_PHYSICAL_ADDRESS Address;
    EFI_STATUS Status;
    std::string Start;  // the console starts with this
    std::string End;    // and ends with this
    unsigned Children;  // MTFTP4 children made
  };
  TftpScript Broken = Announcing("65536", File);
  // Twenty packets are 10240 of 65536 bytes, so the transfer breaks after the display has begun
  // and with pages already allocated.
  Broken.FailAfterBlocks = 20;
  TftpScript Unconfigurable = Announcing("65536", File);
  Unconfigurable.ConfigureStatus = EFI_INVALID_PARAMETER;
  TftpScript Childless = Announcing("65536", File);
  // Fails before a child exists, which is why this case expects 0 children.
  Childless.CreateChildStatus = EFI_OUT_OF_RESOURCES;
  // The cases fail at different stages: creating the child, configuring it, allocating pages and
  // transferring. Only the last of these prints the banner, and each ends with the same summary
  // line carrying its own status.
  const Case Cases[] = {
      {"transfer error", Broken, AllocateAnyPages, 0, EFI_TFTP_ERROR, Banner + EmptyBar,
       "\nFailed to download the file - Error=TFTP Error\n", 1},
      {"no pages at the address", Announcing("65536", File), AllocateAddress, Taken, EFI_NOT_FOUND,
       "Failed to allocate space for image\n",
       "Failed to allocate space for image\nFailed to download the file - Error=Not Found\n", 1},
      {"configuration refused", Unconfigurable, AllocateAnyPages, 0, EFI_INVALID_PARAMETER,
       "Error while configuring the MTFTP4 protocol\n",
       "Error while configuring the MTFTP4 protocol\n"
       "Failed to download the file - Error=Invalid Parameter\n",
       1},
      {"no MTFTP4 child", Childless, AllocateAnyPages, 0, EFI_OUT_OF_RESOURCES,
       "Unable to open MTFTP4 protocol\n",
       "Unable to open MTFTP4 protocol\nFailed to download the file - Error=Out of Resources\n", 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Platform().ClearConsoleOutput();
    TestMtftp4 &Server = Serve(C.Script);
    Loaded L = Download(C.Type, C.Address);
    EXPECT_EQ(L.Status, C.Status);
    EXPECT_EQ(L.Address, 0u);
    const std::string Out = Console();
    EXPECT_EQ(Out.substr(0, C.Start.size()), C.Start) << Out;
    // Guards the unsigned subtraction on the next line, which would wrap if the output were
    // shorter than the expected end.
    ASSERT_GE(Out.size(), C.End.size());
    EXPECT_EQ(Out.substr(Out.size() - C.End.size()), C.End) << Out;
    EXPECT_EQ(Server.ChildrenCreated(), C.Children);
    EXPECT_EQ(Server.LiveChildren(), 0u) << "the child is destroyed on every path";
    EXPECT_TRUE(HeldPages(EfiBootServicesCode).empty());
    Service.reset();
  }
}

TEST_F(TftpLoaderTest, PacketsOtherThanDataDoNotMoveTheDisplay) {
  TftpScript Script = Announcing("2048", Pattern(2048, 8));
  // An acknowledgement long enough to move the bar if it were counted as data.
  Script.Acknowledged->emplace_back("x-padding", std::string(600, 'p'));
  // The acknowledgement is 624 bytes long; counted as data of a 2048-byte file it would fill 12
  // columns before the first real packet.
  Script.OackBeforeData = true;
  Serve(Script);
  ASSERT_EQ(Download().Status, EFI_SUCCESS);
  const std::vector<std::string> Shown = Frames(Display(0), BarBack);
  // Four full packets give four redraws. The empty fifth packet that ends the transfer adds
  // nothing and draws nothing.
  ASSERT_EQ(Shown.size(), 5u) << Display(0);
  EXPECT_EQ(Shown[0], EmptyBar + "       0 Kb") << "the acknowledgement printed nothing";
  // Each packet is a quarter of the file and so ten columns, and half a KiB. Packet 3 stands at
  // 1536 bytes, which shows column 30 and, rounded down, 1 Kb.
  for (unsigned Packet = 1; Packet <= 4; ++Packet) EXPECT_EQ(Shown[Packet], BarFrame(10 * Packet, Packet / 2));
}

// Each download fails one more allocation than the last; whatever fails, the children are
// destroyed and nothing is held afterwards.
TEST_F(TftpLoaderTest, EveryAllocationFailureEndsTheDownloadCleanly) {
  const Bytes File = Pattern(3000, 10);
  TestMtftp4 &Server = Serve(Announcing("3000", File));
  // Built before any fault is set, so its own allocations are not the ones that fail.
  const Bytes Path = DownloadPath();
  bool Injected = true;
  unsigned N = 1;
  // Stops at the first N beyond the download's last allocation, when no failure was injected. The
  // limit of 200 only keeps a download that never gets that far from looping forever.
  for (; Injected && N < 200; ++N) {
    const uint64_t Before = Platform().InjectedFailureCount();
    Platform().FailAllocation(N);
    Loaded L = Load(Path);
    // Cleared at once so that the checks below cannot run into the fault.
    Platform().ClearAllocationFaults();
    Injected = Platform().InjectedFailureCount() > Before;
    if (!Injected) EXPECT_TRUE(L.Contents == File);
    // An injected failure need not fail the download, so the cleared address is required only when
    // an error is returned.
    if (EFI_ERROR(L.Status)) EXPECT_EQ(L.Address, 0u);
    EXPECT_EQ(Server.LiveChildren(), 0u) << "allocation " << N;
    EXPECT_TRUE(LeaksSinceSetUp().empty()) << "allocation " << N;
  }
  // Shows that the loop ended by running out of allocations and not at the limit.
  EXPECT_FALSE(Injected);
  // N is one past the first run without a fault, so this demands that at least four allocations
  // were made to fail.
  EXPECT_GT(N, 5u);
}

// Leading blanks are skipped and reading stops at the first character that is no digit. Text
// without a number and a null pointer give 0, which the loader treats as an unknown size. A number
// too large for 64 bits becomes the maximum, so it cannot wrap to a small size.
TEST(TftpSizeRules, TheAnnouncedSizeIsTheLeadingDecimalNumber) {
  const struct {
    const char *Value;
    UINT64 Size;
  } Cases[] = {
      {"1048576", 1048576},  {"0", 0},       {"", 0},
      {"many", 0},           {"  42", 42},   {"17abc", 17},
      {"16777216", 0x1000000},
      {"99999999999999999999999", MAX_UINT64},
  };
  for (const auto &C : Cases)
    EXPECT_EQ(TftpAnnouncedSize(reinterpret_cast<const UINT8 *>(C.Value)), C.Size) << C.Value;
  EXPECT_EQ(TftpAnnouncedSize(nullptr), 0u);
}

// Adding first and rounding afterwards keeps the result above the old size: 15 MiB + 1 becomes 31
// MiB + 1 and then 16 MiB, while 16 MiB becomes 32 MiB.
TEST(TftpSizeRules, TheBufferGrowsBy16MiBRoundedDownTo16MiB) {
  const struct {
    UINT64 Before, After;
  } Cases[] = {
      {MiB, 16 * MiB},
      {15 * MiB + 1, 16 * MiB},
      {16 * MiB, 32 * MiB},
      {16 * MiB + 1, 32 * MiB},
      {1, 16 * MiB},
  };
  for (const auto &C : Cases) EXPECT_EQ(TftpGrownBufferSize(C.Before), C.After) << C.Before;
}

TEST_F(TftpLoaderTest, TheSizeOptionNameIsComparedWithoutRegardToCase) {
  TftpScript Script = Silent(Pattern(3000, 9));
  // The size stands second, behind another option, so the search has to go past the first entry.
  Script.Acknowledged = std::vector<std::pair<std::string, std::string>>{{"blksize", "512"},
                                                                         {"TSize", "3000"}};
  TestMtftp4 &Server = Serve(Script);
  ASSERT_EQ(Download().Status, EFI_SUCCESS);
  // A buffer of 3000 bytes proves that the option was found; otherwise it would be 16 MiB.
  EXPECT_EQ(Server.ReadBufferSizes(), std::vector<uint64_t>{3000});
}

}  // namespace
}  // namespace BdsTest
