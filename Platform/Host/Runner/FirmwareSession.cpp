/*
 * Brings up the host platform with an agent image and an idle timer, loads drivers into it and
 * tears it all down. Create comes first, since loading, idling and unloading work through the
 * platform it stores. LoadDriver records its attempts in a list that the destructor walks
 * backwards. Time passes through Idle, which RunFor repeats until its slices run out or the
 * process-wide stop flag is set.
 */
#include "FirmwareSession.h"

#include <signal.h>

#include <cstdio>

#include "ArpDriver.h"
#include "MnpDriver.h"

// Entries of the drivers above ARP, linked in when their libraries are part of the build.
#if FWHOST_HAVE_TRELIS
extern "C" EFI_STATUS EFIAPI TrelisEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
#endif
#if FWHOST_HAVE_UDP4
extern "C" EFI_STATUS EFIAPI Udp4DriverEntry(EFI_HANDLE ImageHandle,
                                             EFI_SYSTEM_TABLE *SystemTable);
#endif
#if FWHOST_HAVE_DHCP4
extern "C" EFI_STATUS EFIAPI Dhcp4DriverEntry(EFI_HANDLE ImageHandle,
                                              EFI_SYSTEM_TABLE *SystemTable);
#endif
#if FWHOST_HAVE_MTFTP4
extern "C" EFI_STATUS EFIAPI Mtftp4DriverEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable);
#endif

namespace Runner {
namespace {

// A signal handler may write this type while normal code reads it. Nothing here clears the flag,
// so a stop request holds for the rest of the process.
volatile sig_atomic_t StopSignal = 0;

void OnStopSignal(int) { StopSignal = 1; }

// Indexed by the status code without its error bit, so the reserved entries must stay to keep
// later names in place.
const char *const StatusNames[] = {
    "Success", "Load Error", "Invalid Parameter", "Unsupported", "Bad Buffer Size",
    "Buffer Too Small", "Not Ready", "Device Error", "Write Protected", "Out of Resources",
    "Volume Corrupt", "Volume Full", "No Media", "Media changed", "Not Found", "Access Denied",
    "No Response", "No mapping", "Time out", "Not started", "Already started", "Aborted",
    "ICMP Error", "TFTP Error", "Protocol Error", "Incompatible Version", "Security Violation",
    "CRC Error", "End of Media", "Reserved (29)", "Reserved (30)", "End of File",
    "Invalid Language", "Compromised Data"};
const char *const WarningNames[] = {"Warning Unknown Glyph", "Warning Delete Failure",
                                    "Warning Write Failure", "Warning Buffer Too Small",
                                    "Warning Stale Data"};

}  // namespace

// Clearing the top bit of an error gives the table index: EFI_NOT_FOUND is that bit plus 14, so it
// yields StatusNames[14], "Not Found". An error bit with code 0, or a code past the table, falls
// through to hexadecimal.
std::string StatusText(EFI_STATUS Status) {
  const uint64_t Code = Status & ~MAX_BIT;
  if (EFI_ERROR(Status) && Code < sizeof(StatusNames) / sizeof(StatusNames[0]) && Code != 0) {
    return StatusNames[Code];
  }
  if (Status == EFI_SUCCESS) return StatusNames[0];
  if (!EFI_ERROR(Status) && Status >= 1 && Status <= 5) return WarningNames[Status - 1];
  char Text[24];
  std::snprintf(Text, sizeof Text, "%08llX", static_cast<unsigned long long>(Status));
  return Text;
}

std::unique_ptr<FirmwareSession> FirmwareSession::Create(const SessionOptions &Options,
                                                         std::string &Error) {
  Host::PlatformOptions Platform;
  Platform.RealClock = Options.RealClock;
  Platform.EchoConsole = Options.EchoConsole;
  Platform.VariableStorePath = Options.VariableStorePath;
  // The runner waits for people: a live run may idle as long as it likes.
  if (Options.RealClock) Platform.WaitForEventLimitSeconds = 0;
  // From here on an early return destroys the session, whose destructor cleans up what was already
  // made.
  std::unique_ptr<FirmwareSession> Session(new FirmwareSession());
  Session->P = Host::Platform::Create(Platform);
  if (Session->P == nullptr) {
    Error = "the host platform could not be created";
    return nullptr;
  }
  if (EFI_ERROR(Session->P->LoadImage(nullptr, u"fwhost", &Session->AgentImage))) {
    Error = "the runner's agent image could not be made";
    return nullptr;
  }
  Session->P->SetDefaultOwner(Session->AgentImage);
  if (EFI_ERROR(Session->Bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr,
                                           &Session->IdleTimer))) {
    Error = "the runner's idle timer could not be made";
    return nullptr;
  }
  // Installed last, so a failed Create leaves signal handling as it was. The zeroed flags leave
  // out SA_RESTART, so a blocking read can return with EINTR.
  struct sigaction Action {};
  Action.sa_handler = OnStopSignal;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGINT, &Action, nullptr);
  sigaction(SIGTERM, &Action, nullptr);
  return Session;
}

FirmwareSession::~FirmwareSession() {
  if (P == nullptr) return;
  // Once boot services have exited, images and events can't be released through them, so only the
  // platform is destroyed.
  if (!P->BootServicesExited()) {
    for (auto It = Loaded.rbegin(); It != Loaded.rend(); ++It) {
      if (It->Image != nullptr && !EFI_ERROR(It->Status)) P->UnloadImage(It->Image);
    }
    if (IdleTimer != nullptr) Bs()->CloseEvent(IdleTimer);
  }
  Host::Platform::Destroy();
}

EFI_STATUS FirmwareSession::LoadDriver(EFI_IMAGE_ENTRY_POINT Entry, const char16_t *Name) {
  LoadedDriver Driver{Name, nullptr, EFI_NOT_STARTED};
  Driver.Status = P->LoadAndStart(Entry, Name, &Driver.Image);
  if (EFI_ERROR(Driver.Status)) {
    std::fprintf(stderr, "fwhost: driver %s failed to start: %s\n",
                 Host::Utf16ToUtf8(Name).c_str(), StatusText(Driver.Status).c_str());
  }
  // Failed drivers are recorded too; the destructor skips them by their status.
  Loaded.push_back(Driver);
  // Whatever the runner allocates after the load belongs to the agent again, not to the driver.
  P->SetDefaultOwner(AgentImage);
  return Driver.Status;
}

bool FirmwareSession::LoadNetworkDrivers() {
  // If MNP fails, ARP is not tried. Failures of the drivers below are printed and recorded but
  // don't change the result.
  const bool LinkUp = !EFI_ERROR(LoadDriver(MnpDriverEntry, u"MnpDriver")) &&
                      !EFI_ERROR(LoadDriver(ArpDriverEntry, u"ArpDriver"));
  if (!LinkUp) return false;
#if FWHOST_HAVE_TRELIS
  LoadDriver(TrelisEntry, u"Trelis");
#endif
#if FWHOST_HAVE_UDP4
  LoadDriver(Udp4DriverEntry, u"Udp4Driver");
#endif
#if FWHOST_HAVE_DHCP4
  LoadDriver(Dhcp4DriverEntry, u"Dhcp4Driver");
#endif
#if FWHOST_HAVE_MTFTP4
  LoadDriver(Mtftp4DriverEntry, u"Mtftp4Driver");
#endif
  return true;
}

void FirmwareSession::Idle(uint64_t Milliseconds) {
  if (!RealClock()) {
    P->AdvanceMilliseconds(Milliseconds);
    return;
  }
  UINTN Index = 0;
  // Timer units are 100 ns, so 10 ms becomes 100000.
  if (EFI_ERROR(Bs()->SetTimer(IdleTimer, TimerRelative, Milliseconds * 10000))) return;
  Bs()->WaitForEvent(1, &IdleTimer, &Index);
}

void FirmwareSession::RunFor(uint64_t Seconds, uint64_t SliceMs) {
  // SliceMs must not be zero. The division rounds down: 1 second in 300 ms slices gives 3 slices,
  // or 900 ms.
  const uint64_t Slices = Seconds * 1000 / SliceMs;
  for (uint64_t I = 0; (Seconds == 0 || I < Slices) && !StopRequested(); ++I) Idle(SliceMs);
}

bool FirmwareSession::StopRequested() { return StopSignal != 0; }

}  // namespace Runner
