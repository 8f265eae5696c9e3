/*
 * Moves raw Ethernet frames between a Linux TAP descriptor and an SnpCore, one frame per read or
 * write. Open checks the options and attaches first, and the core is created only after that, so a
 * failed attach leaves no handle behind. Incoming frames take one path, Poll to Core->Deliver,
 * whether the idle hook, the timer or the core asks for them; outgoing ones reach Send from the
 * core. These callbacks hold a raw pointer to the TapNic, so the destructor removes hook and timer
 * before the core and closes the descriptor last.
 */
#include "TapNic.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace Host {
namespace {

constexpr size_t EthernetHeaderSize = 14;
constexpr size_t EthernetMinimumFrame = 60;
constexpr size_t ReadBufferSize = 65536;

std::string Describe(const char *What, const std::string &Name, int Error) {
  return std::string(What) + " '" + Name + "': " + std::strerror(Error);
}

EFI_STATUS StatusOfErrno(int Error) {
  switch (Error) {
    case EPERM:
    case EACCES: return EFI_ACCESS_DENIED;
    case ENOENT:
    case ENODEV:
    case ENXIO: return EFI_NOT_FOUND;
    default: return EFI_DEVICE_ERROR;
  }
}

}  // namespace

TapNic::TapNic(Platform &Owner, const std::string &Interface, const NicOptions &Options)
    : P(Owner), Name(Interface) {
  OpenStatus = Open(Options);
  if (EFI_ERROR(OpenStatus)) return;
  Core = std::make_unique<SnpCore>(
      P, Options,
      SnpCore::Backend{.Send = [this](const Frame &Untagged) { Send(Untagged); },
                       .Poll = [this] { Poll(); }});
  OpenStatus = Core->Status();
  if (EFI_ERROR(OpenStatus)) {
    ErrorText = "the SNP handle could not be installed";
    // The backend uses Fd, so the core goes before the descriptor. Setting Fd to -1 keeps the
    // destructor from closing the same number twice.
    Core.reset();
    close(Fd);
    Fd = -1;
    return;
  }
  IdleHook = P.AddIdleHook([this] { Poll(); });
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  // A failure here is not fatal: OpenStatus stays EFI_SUCCESS, and the idle hook and the core's
  // own polling still read frames.
  if (EFI_ERROR(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TimerNotify, this,
                                &Timer)) ||
      EFI_ERROR(Bs->SetTimer(Timer, TimerPeriodic, Platform::TimerTick))) {
    std::fprintf(stderr, "TapNic: cannot arm the poll timer; frames are read when idle only\n");
  }
}

TapNic::~TapNic() {
  if (Platform::Current() == &P) {
    if (IdleHook != 0) P.RemoveIdleHook(IdleHook);
    if (Timer != nullptr) {
      P.BootServices()->SetTimer(Timer, TimerCancel, 0);
      P.BootServices()->CloseEvent(Timer);
    }
  }
  // Drivers may still transmit while they stop: the descriptor stays open until they are gone.
  Core.reset();
  if (Fd >= 0) close(Fd);
}

EFI_STATUS TapNic::Open(const NicOptions &Options) {
  if (Name.empty() || Name.size() >= IFNAMSIZ) {
    ErrorText = "a TAP name has 1 to " + std::to_string(IFNAMSIZ - 1) + " characters";
    return EFI_INVALID_PARAMETER;
  }
  if (Options.Mac.IsZero() || Options.Mac.IsMulticast()) {
    ErrorText = "the NIC needs a unicast MAC address";
    return EFI_INVALID_PARAMETER;
  }
  if (Options.VlanId != 0) {
    ErrorText = "VLAN ids are not supported on a TAP";
    return EFI_UNSUPPORTED;
  }
  // TUNSETIFF on a name that does not exist would create a device: refuse that first.
  if (if_nametoindex(Name.c_str()) == 0) {
    ErrorText = Describe("no network interface", Name, errno);
    return EFI_NOT_FOUND;
  }
  Fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (Fd < 0) {
    // Saved at once, because building the error text may itself change errno.
    int Error = errno;
    ErrorText = Describe("cannot open /dev/net/tun for", Name, Error);
    return StatusOfErrno(Error);
  }
  ifreq Request{};
  // Request is zeroed and Name has at most IFNAMSIZ - 1 characters, so the copied name stays
  // NUL-terminated.
  std::memcpy(Request.ifr_name, Name.c_str(), Name.size());
  Request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (ioctl(Fd, TUNSETIFF, &Request) != 0) {
    int Error = errno;
    close(Fd);
    Fd = -1;
    // EINVAL: the interface is not a TAP, or was made with other flags (packet information,
    // multiple queues); EBUSY: another process holds it.
    ErrorText = Describe("cannot attach to the TAP", Name, Error);
    return Error == EINVAL || Error == EBUSY ? EFI_DEVICE_ERROR : StatusOfErrno(Error);
  }
  return EFI_SUCCESS;
}

EFI_STATUS TapNic::Connect(bool Recursive) {
  return Core ? Core->Connect(Recursive) : EFI_NOT_READY;
}

EFI_STATUS TapNic::Disconnect() { return Core ? Core->Disconnect() : EFI_NOT_READY; }

void EFIAPI TapNic::TimerNotify(EFI_EVENT Event, VOID *Context) {
  static_cast<TapNic *>(Context)->Poll();
}

size_t TapNic::Poll() {
  if (Fd < 0 || !Core) return 0;
  if (ReadBuffer.size() != ReadBufferSize) ReadBuffer.resize(ReadBufferSize);
  std::vector<uint8_t> &Buffer = ReadBuffer;
  size_t Frames = 0;
  // The limit keeps a busy TAP from holding the caller here; what is left waits for the next poll.
  // Runts count towards it too.
  while (Frames < PollFrameLimit) {
    ssize_t Length = read(Fd, Buffer.data(), Buffer.size());
    if (Length < 0) {
      // An empty queue or an interrupted read ends the poll without counting as an error.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ++Count.ReadErrors;
      break;
    }
    ++Frames;
    ++Count.FramesRead;
    Frame Bytes(Buffer.begin(), Buffer.begin() + Length);
    // Captured before the length check, so runts appear in the capture although the core never
    // sees them.
    Pcap.Write(P.Now(), Bytes);
    if (Bytes.size() < EthernetHeaderSize) {
      ++Count.Runts;
      continue;
    }
    Core->Deliver(Bytes);
  }
  return Frames;
}

void TapNic::Send(const Frame &Untagged) {
  Frame Wire = Untagged;
  // A 42-byte ARP frame, for example, gains 18 zero bytes. The capture below records the padded
  // frame, even if the write then fails.
  if (Wire.size() < EthernetMinimumFrame) Wire.resize(EthernetMinimumFrame, 0);
  Pcap.Write(P.Now(), Wire);
  ssize_t Written = write(Fd, Wire.data(), Wire.size());
  if (Written == ssize_t(Wire.size())) {
    ++Count.FramesWritten;
  } else {
    ++Count.WriteErrors;
  }
}

}  // namespace Host
