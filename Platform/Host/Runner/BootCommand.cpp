// `fwhost boot`: mounts a host directory as a file-system volume (fs0:) and runs the kernel
// loader on it, as the Shell starts it (its arguments after the options), or as the boot manager
// does (--load-option: the arguments joined into the image's load options). The processor is the
// host's recording seam: when the loader reaches the kernel, the run ends there and fwhost prints
// the hand-off state it recorded and the device tree the kernel was given.
//
//   fwhost boot --volume DIR -- 'fs0:\Image' -f 'fs0:\initrd' -d 'fs0:\virt.dtb' -c 'quiet'
//   fwhost boot --volume DIR --load-option -- 'VenHw(...)/\Image' -d 'VenHw(...)/\virt.dtb'
// (the volume's device-path text is printed first). With --tap NAME the firmware runs live with a
// NIC on that TAP device, so a load option can name a file on a TFTP server:
//   fwhost boot --volume DIR --tap fwtap0 --load-option --
//       'VenHw(...)/MAC(...)/IPv4(192.0.2.1)/\Image' -d 'VenHw(...)/\virt.dtb'
#include <libfdt.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Arm/Host/ArmHostRecorder.h"
#include "DevicePathTextDriver.h"
#include "FirmwareSession.h"
#include "HiiDriver.h"
#include "HostShell.h"
#include "Korvane.h"
#include "Protocol/DevicePathToText.h"
#include "RunnerCommand.h"
#include "TapNic.h"
#include "Volume.h"

extern "C" EFI_STATUS EFIAPI KorvaneEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace Runner {
namespace {

// The vendor GUID of fs0:'s device path, the same on every run, so that a load option written
// once names the volume again next time.
constexpr EFI_GUID BootVolumeGuid = {
    0x3c5e1a7d, 0x0b62, 0x4f1e, {0x9a, 0x4d, 0x71, 0x2f, 0xe0, 0x58, 0x6b, 0x93}};

// The loader as fwhost starts it: when it reaches the kernel the recorder ends the run there
// and the image "returns" EFI_SUCCESS to the firmware.
EFI_STATUS EFIAPI KorvaneUntilHandOff(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (ArmHost::RunToHandOff([&] { Status = KorvaneEntry(ImageHandle, SystemTable); })) {
    return EFI_SUCCESS;
  }
  return Status;
}

const char *OnOff(bool On) { return On ? "on" : "off"; }

bool IsText(const uint8_t *Bytes, int Length) {
  if (Length < 1 || Bytes[Length - 1] != 0) return false;
  for (int I = 0; I + 1 < Length; ++I) {
    if (Bytes[I] < 0x20 || Bytes[I] > 0x7E) return false;
  }
  return true;
}

void PrintProperty(const void *Fdt, int Node, const char *Name) {
  int Length = 0;
  const auto *Bytes = static_cast<const uint8_t *>(fdt_getprop(Fdt, Node, Name, &Length));
  if (Bytes == nullptr) return;
  if (IsText(Bytes, Length)) {
    std::printf("  %s = \"%s\"\n", Name, reinterpret_cast<const char *>(Bytes));
    return;
  }
  std::printf("  %s =", Name);
  for (int I = 0; I + 4 <= Length; I += 4) {
    std::printf(" %02x%02x%02x%02x", Bytes[I], Bytes[I + 1], Bytes[I + 2], Bytes[I + 3]);
  }
  std::printf("\n");
}

void PrintDeviceTree(uint64_t Address) {
  const void *Fdt = reinterpret_cast<const void *>(Address);
  if (Address == 0 || fdt_check_header(Fdt) != 0) {
    std::printf("device tree: none valid at x0\n");
    return;
  }
  std::printf("device tree at 0x%llx, %u bytes\n", static_cast<unsigned long long>(Address),
              fdt_totalsize(Fdt));
  for (const char *Path : {"/chosen", "/memory"}) {
    int Node = fdt_path_offset(Fdt, Path);
    if (Node < 0) continue;
    std::printf(" %s\n", Path);
    for (const char *Name : {"bootargs", "linux,initrd-start", "linux,initrd-end", "reg"}) {
      PrintProperty(Fdt, Node, Name);
    }
  }
  for (int I = 0, N = fdt_num_mem_rsv(Fdt); I < N; ++I) {
    uint64_t Start = 0, Size = 0;
    if (fdt_get_mem_rsv(Fdt, I, &Start, &Size) == 0) {
      std::printf(" reserved 0x%llx + 0x%llx\n", static_cast<unsigned long long>(Start),
                  static_cast<unsigned long long>(Size));
    }
  }
}

void PrintHandOff(FirmwareSession &Session) {
  const ArmHost::JumpRecord &Jump = ArmHost::Jump();
  std::printf("hand-off: kernel entry 0x%llx (RAM base 0x%llx)\n",
              static_cast<unsigned long long>(Jump.EntryPoint),
              static_cast<unsigned long long>(Session.Platform().RamBase()));
  std::printf("  x0 = 0x%llx, x1 = 0x%llx, x2 = 0x%llx, x3 = 0x%llx\n",
              static_cast<unsigned long long>(Jump.X[0]),
              static_cast<unsigned long long>(Jump.X[1]),
              static_cast<unsigned long long>(Jump.X[2]),
              static_cast<unsigned long long>(Jump.X[3]));
  std::printf("  interrupts %s, data cache %s, instruction cache %s, MMU %s\n",
              Jump.InterruptsMasked ? "masked" : "unmasked", OnOff(Jump.DataCacheOn),
              OnOff(Jump.InstructionCacheOn), OnOff(Jump.MmuOn));
  std::printf("  boot services %s\n",
              Session.Platform().BootServicesExited() ? "exited" : "still running");
  PrintDeviceTree(Jump.X[0]);
  const std::string &Serial = ArmHost::SerialOutput();
  if (!Serial.empty()) std::printf("serial:\n%s", Serial.c_str());
}

// The volume's device path as text (what a load option names it by), empty when unknown.
std::string PathText(FirmwareSession &Session, const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(Session.Bs()->LocateProtocol(&gEfiDevicePathToTextProtocolGuid, nullptr,
                                             reinterpret_cast<VOID **>(&ToText)))) {
    return "";
  }
  CHAR16 *Text = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
  if (Text == nullptr) return "";
  std::string Utf8 = Host::Utf16ToUtf8(Text);
  Session.Bs()->FreePool(Text);
  return Utf8;
}

std::u16string JoinOptions(const std::vector<std::string> &Words) {
  std::u16string Text;
  for (const std::string &W : Words) {
    if (!Text.empty()) Text += u' ';
    const bool Quote = W.find(' ') != std::string::npos;
    Text += (Quote ? u"\"" : u"") + Host::Utf8ToUtf16(W) + (Quote ? u"\"" : u"");
  }
  return Text;
}

EFI_STATUS RunLoader(FirmwareSession &Session, Host::ShellStandIn &Shell, bool AsLoadOption,
                     const std::vector<std::string> &Words) {
  if (!AsLoadOption) {
    std::vector<std::u16string> Argv = {u"Korvane"};
    for (const std::string &W : Words) Argv.push_back(Host::Utf8ToUtf16(W));
    return Shell.Run(KorvaneUntilHandOff, u"Korvane", Argv);
  }
  const std::u16string Options = JoinOptions(Words);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Session.Platform().LoadImage(
      KorvaneUntilHandOff, u"Korvane", &Image, Options.c_str(),
      uint32_t((Options.size() + 1) * sizeof(char16_t)), EfiLoaderCode);
  return EFI_ERROR(Status) ? Status : Session.Platform().StartImage(Image);
}

// Compares the bytes at the recorded kernel entry (the start of the image the loader placed)
// with the host file Path and prints the outcome. True when they are equal.
bool CompareKernel(const std::string &Path) {
  std::FILE *In = std::fopen(Path.c_str(), "rb");
  if (In == nullptr) {
    std::printf("kernel: cannot read %s\n", Path.c_str());
    return false;
  }
  std::vector<uint8_t> Expected;
  uint8_t Chunk[65536];
  for (size_t N; (N = std::fread(Chunk, 1, sizeof Chunk, In)) > 0;) {
    Expected.insert(Expected.end(), Chunk, Chunk + N);
  }
  std::fclose(In);
  const auto *Loaded = reinterpret_cast<const uint8_t *>(ArmHost::Jump().EntryPoint);
  const auto Differs = std::mismatch(Expected.begin(), Expected.end(), Loaded);
  if (Differs.first != Expected.end()) {
    std::printf("kernel: differs from %s at offset %zu\n", Path.c_str(),
                size_t(Differs.first - Expected.begin()));
    return false;
  }
  std::printf("kernel: the %zu bytes at the entry equal %s\n", Expected.size(), Path.c_str());
  return true;
}

// Live mode: a NIC on the TAP device Tap with the network drivers connected to it; prints its
// device path (what a load option names it by). False, said on stderr, when a step fails.
bool AttachTap(FirmwareSession &Session, const std::string &Tap,
               std::unique_ptr<Host::TapNic> &Nic) {
  Nic = std::make_unique<Host::TapNic>(Session.Platform(), Tap,
                                       Host::NicOptions{.Mac = Host::MacAddress::Parse(
                                                            "02:00:00:00:00:02")});
  if (EFI_ERROR(Nic->Status())) {
    std::fprintf(stderr, "fwhost boot: %s (%s)\n", Nic->Error().c_str(),
                 StatusText(Nic->Status()).c_str());
    return false;
  }
  if (!Session.LoadNetworkDrivers()) return false;
  EFI_STATUS Status = Session.Bs()->ConnectController(Nic->Handle(), nullptr, nullptr, TRUE);
  if (EFI_ERROR(Status)) {
    std::fprintf(stderr, "fwhost boot: connecting the NIC failed: %s\n",
                 StatusText(Status).c_str());
    return false;
  }
  std::printf("net: %s = %s\n", Tap.c_str(), PathText(Session, Nic->DevicePath()).c_str());
  return true;
}

int Boot(const Arguments &Args) {
  std::optional<std::string> Directory = Args.Value("volume");
  if (!Directory) {
    std::fprintf(stderr, "fwhost boot: --volume DIR is required\n");
    return ExitUsage;
  }
  std::string Error;
  const std::optional<std::string> Tap = Args.Value("tap");
  SessionOptions Options;
  Options.RealClock = Tap.has_value();
  std::unique_ptr<FirmwareSession> Session = FirmwareSession::Create(Options, Error);
  if (!Session) {
    std::fprintf(stderr, "fwhost boot: %s\n", Error.c_str());
    return ExitFailure;
  }
  if (EFI_ERROR(Session->LoadDriver(DevicePathTextDriverEntry, u"DevicePathText")) ||
      EFI_ERROR(Session->LoadDriver(HiiDriverEntry, u"Hii")) ||
      Host::InstallUnicodeCollation() == nullptr) {
    return ExitFailure;
  }
  std::unique_ptr<Host::TapNic> Nic;
  if (Tap && !AttachTap(*Session, *Tap, Nic)) return ExitFailure;
  ArmHost::Reset();
  ArmHost::Machine().UartBase = TimingUartBase;
  EFI_STATUS Status;
  {
    Host::Volume Files(*Directory,
                       Host::VolumeOptions{.Guid = BootVolumeGuid, .Label = u"fwhost"});
    if (EFI_ERROR(Files.Status())) {
      std::fprintf(stderr, "fwhost boot: cannot mount %s: %s\n", Directory->c_str(),
                   StatusText(Files.Status()).c_str());
      return ExitFailure;
    }
    Host::ShellStandIn Shell;
    Shell.AddMapping(u"fs0", Files.DevicePath());
    std::printf("fs0: %s = %s\n", Files.Root().c_str(),
                PathText(*Session, Files.DevicePath()).c_str());
    std::fflush(stdout);
    Status = RunLoader(*Session, Shell, Args.Has("load-option"), Args.Positional());
  }
  std::fflush(stdout);
  if (!ArmHost::Jump().Taken) {
    std::printf("the loader returned: %s\n", StatusText(Status).c_str());
    return ExitFailure;
  }
  PrintHandOff(*Session);
  if (std::optional<std::string> File = Args.Value("compare-kernel")) {
    return CompareKernel(*File) ? ExitSuccess : ExitFailure;
  }
  return ExitSuccess;
}

const bool Registered = RegisterCommand(
    {.Name = "boot",
     .Summary = "mounts DIR as fs0: and runs the kernel loader to the recorded hand-off",
     .PositionalUsage = "[--] LOADER-ARGUMENTS...",
     .Options = {{"volume", "DIR", "the host directory to mount as fs0: (required)"},
                 {"compare-kernel", "FILE",
                  "after the hand-off, compare the kernel image the loader placed with FILE"},
                 {"tap", "NAME",
                  "live mode (real clock): a NIC on this TAP device with the network drivers"},
                 {"load-option", nullptr,
                  "start the loader as the boot manager does, with the arguments as its load "
                  "options (default: as the Shell does)"}},
     .Run = Boot});

}  // namespace
}  // namespace Runner
