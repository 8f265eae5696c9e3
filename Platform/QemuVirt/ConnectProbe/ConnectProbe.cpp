// ConnectProbe: a UEFI application for running the network drivers on U-Boot's UEFI. U-Boot
// does not connect drivers to its network device itself, and its timers run only while a UEFI
// caller waits, so the probe:
//   1. connects every handle with EFI_SIMPLE_NETWORK_PROTOCOL (recursively) and prints
//      "ConnectProbe: connect <n> round <r> <status> [<services>] <mac> state <snp state>
//      broadcast <address> header <media header size> max <max packet size>", where services
//      lists the MNP, ARP and IPv4 service bindings now on the handle. U-Boot's
//      ConnectController offers the controller to each driver once per call, so a driver that
//      binds to services another driver installs during that call starts only in a later
//      call; the probe connects again while a round adds a service, up to ConnectRounds times.
//      When MNP is there but ARP is not, it prints what the interface offers and what an MNP
//      child configured as ARP's reports ("ConnectProbe: snp filter ..." and "ConnectProbe:
//      mnp child ..."). When IPv4 is not there, it prints whether the HII database takes a
//      package list with a form package (IPv4 publishes its setup pages in one) and, to
//      compare, one without ("ConnectProbe: hii form list <status> empty list <status>").
//      With "hide-hii" after the seconds in the load options, the probe takes the firmware's
//      HII database protocol off its handle while it connects (and puts it back after), so
//      that IPv4 starts as on a firmware without HII ("ConnectProbe: hii hidden <status>");
//   2. on each such handle that then has EFI_IP4_CONFIG2_PROTOCOL, sets the static policy and
//      the address 192.0.2.2/24 ("ConnectProbe: static <n> policy <status> address <status>");
//   3. with MNP on the first handle, opens an MNP child of its own there that takes every
//      frame and sends one broadcast frame of type 0x88B5 ("ConnectProbe: watch configure
//      <status> receive <status> transmit <status>"); without MNP (no drivers loaded) it
//      starts the interface itself instead ("ConnectProbe: direct start ...");
//   4. waits on a 100 ms periodic timer for the number of seconds given as the load options
//      (decimal; 30 when absent), printing every second "ConnectProbe: tick <s>", the station
//      address once the configuration reports one, and what the watch child saw
//      ("ConnectProbe: watch rx <frames> <status> tx <frames> <status> poll <status>"; in the
//      second half of the wait the probe also calls the child's Poll each tick) or, without
//      MNP, how many frames it read from the interface directly each tick ("ConnectProbe: snp
//      rx <frames> <last status>");
//   5. reads the interface directly, bypassing MNP ("ConnectProbe: snp status <status>
//      interrupts 0x<mask> wait-for-packet <status>", then "ConnectProbe: snp receive <status>
//      <bytes>" for up to four frames), to tell frames the firmware holds from frames it never
//      took in;
//   6. checks when the firmware runs a TPL_CALLBACK notification signalled at TPL_NOTIFY:
//      "ConnectProbe: tpl signal <ran> snp-call <ran> restore <ran>" tells whether it had run
//      right after SignalEvent, after a call into the interface (still at TPL_NOTIFY) and after
//      RestoreTPL (1 ran, 0 not yet);
//   7. prints "ConnectProbe: done" and returns EFI_SUCCESS, leaving the drivers connected.
#include "Protocol/Arp.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/Ip4.h"
#include "Protocol/Ip4Config2.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/ServiceBinding.h"
#include "Protocol/SimpleNetwork.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/UefiLib.h"
#include "Uefi/Uefi.h"

namespace {

constexpr UINTN DefaultSeconds = 30;
constexpr UINTN MaxSeconds = 3600;
constexpr UINT64 TickInterval = 1000000;  // 100 ms in 100 ns units
constexpr UINTN TicksPerSecond = 10;
constexpr UINTN ConnectRounds = 4;
constexpr EFI_IP4_CONFIG2_MANUAL_ADDRESS StaticAddress = {{{192, 0, 2, 2}}, {{255, 255, 255, 0}}};

struct ProbeOptions {
  UINTN Seconds;
  BOOLEAN HideHii;
};

BOOLEAN StartsWith(const CHAR16 *Text, UINTN Length, const CHAR16 *Word) {
  UINTN Index = 0;
  for (; Word[Index] != 0; ++Index)
    if (Index >= Length || Text[Index] != Word[Index]) return FALSE;
  return TRUE;
}

// The load options (UCS-2): a decimal number of seconds (else the default), then optionally
// "hide-hii".
ProbeOptions ReadOptions(EFI_HANDLE ImageHandle) {
  ProbeOptions Options = {DefaultSeconds, FALSE};
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                    reinterpret_cast<VOID **>(&Loaded))) ||
      Loaded->LoadOptions == nullptr)
    return Options;
  const CHAR16 *Text = static_cast<const CHAR16 *>(Loaded->LoadOptions);
  UINTN Length = Loaded->LoadOptionsSize / sizeof(CHAR16);
  UINTN Index = 0;
  while (Index < Length && Text[Index] == u' ') ++Index;
  UINTN Seconds = 0;
  for (; Index < Length && Text[Index] >= u'0' && Text[Index] <= u'9'; ++Index) {
    if (Seconds <= MaxSeconds) Seconds = Seconds * 10 + static_cast<UINTN>(Text[Index] - u'0');
  }
  if (Seconds != 0) Options.Seconds = Seconds > MaxSeconds ? MaxSeconds : Seconds;
  while (Index < Length && Text[Index] == u' ') ++Index;
  Options.HideHii = StartsWith(Text + Index, Length - Index, u"hide-hii");
  return Options;
}

// Takes the HII database protocol off its handle; *Handle and *Interface say where to put it
// back (both null when it was not there or could not be removed).
VOID HideHii(EFI_HANDLE *Handle, VOID **Interface) {
  *Handle = nullptr;
  *Interface = nullptr;
  UINTN Size = sizeof(EFI_HANDLE);
  EFI_HANDLE Found = nullptr;
  EFI_STATUS Status =
      gBS->LocateHandle(ByProtocol, &gEfiHiiDatabaseProtocolGuid, nullptr, &Size, &Found);
  VOID *Database = nullptr;
  if (!EFI_ERROR(Status))
    Status = gBS->HandleProtocol(Found, &gEfiHiiDatabaseProtocolGuid, &Database);
  if (!EFI_ERROR(Status))
    Status = gBS->UninstallProtocolInterface(Found, &gEfiHiiDatabaseProtocolGuid, Database);
  Print(u"ConnectProbe: hii hidden %r\r\n", Status);
  if (EFI_ERROR(Status)) return;
  *Handle = Found;
  *Interface = Database;
}

VOID PrintMac(EFI_HANDLE Handle) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid,
                                    reinterpret_cast<VOID **>(&Snp))) ||
      Snp->Mode == nullptr) {
    Print(u"?\r\n");
    return;
  }
  const UINT8 *Mac = Snp->Mode->CurrentAddress.Addr;
  const UINT8 *All = Snp->Mode->BroadcastAddress.Addr;
  Print(u"%02x:%02x:%02x:%02x:%02x:%02x state %u broadcast %02x:%02x:%02x:%02x:%02x:%02x"
        u" header %u max %u\r\n",
        Mac[0], Mac[1], Mac[2], Mac[3], Mac[4], Mac[5], static_cast<UINT32>(Snp->Mode->State),
        All[0], All[1], All[2], All[3], All[4], All[5], Snp->Mode->MediaHeaderSize,
        Snp->Mode->MaxPacketSize);
}

EFI_IP4_CONFIG2_PROTOCOL *Config2Of(EFI_HANDLE Handle) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiIp4Config2ProtocolGuid,
                                    reinterpret_cast<VOID **>(&Config2))))
    return nullptr;
  return Config2;
}

BOOLEAN HasProtocol(EFI_HANDLE Handle, const EFI_GUID *Guid) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, Guid, &Interface));
}

// Connects Handle and prints the services on it; returns how many of the three it has.
UINTN ConnectOnce(EFI_HANDLE Handle, UINTN Index, UINTN Round) {
  EFI_STATUS Status = gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
  BOOLEAN Mnp = HasProtocol(Handle, &gEfiManagedNetworkServiceBindingProtocolGuid);
  BOOLEAN Arp = HasProtocol(Handle, &gEfiArpServiceBindingProtocolGuid);
  BOOLEAN Ip4 = HasProtocol(Handle, &gEfiIp4ServiceBindingProtocolGuid);
  Print(u"ConnectProbe: connect %u round %u %r [%s%s%s] ", static_cast<UINT32>(Index),
        static_cast<UINT32>(Round), Status, Mnp ? u" mnp" : u"", Arp ? u" arp" : u"",
        Ip4 ? u" ip4" : u"");
  PrintMac(Handle);
  return static_cast<UINTN>(Mnp) + Arp + Ip4;
}

// Repeats the first steps of ARP's start on Handle and prints their statuses.
VOID DiagnoseArp(EFI_HANDLE Handle) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid,
                                     reinterpret_cast<VOID **>(&Snp)))) {
    const EFI_SIMPLE_NETWORK_MODE *Mode = Snp->Mode;
    EFI_STATUS Status = Snp->ReceiveFilters(Snp, 0, 0, TRUE, 0, nullptr);
    Print(u"ConnectProbe: snp filter mask 0x%x setting 0x%x multicast %u/%u"
          u" ReceiveFilters(none) %r\r\n",
          Mode->ReceiveFilterMask, Mode->ReceiveFilterSetting, Mode->MCastFilterCount,
          Mode->MaxMCastFilterCount, Status);
  }
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Binding))))
    return;
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = Binding->CreateChild(Binding, &Child);
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = nullptr;
  EFI_STATUS Configured = EFI_NOT_STARTED;
  if (!EFI_ERROR(Status)) {
    Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid,
                                 reinterpret_cast<VOID **>(&Mnp));
  }
  if (!EFI_ERROR(Status)) {
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = {0, 0, 0x0806, TRUE, FALSE, TRUE, FALSE,
                                              TRUE, FALSE, FALSE};
    Configured = Mnp->Configure(Mnp, &Config);
    Mnp->Configure(Mnp, nullptr);
  }
  Print(u"ConnectProbe: mnp child %r configure as ARP %r\r\n", Status, Configured);
  if (Child != nullptr) Binding->DestroyChild(Binding, Child);
}

// Offers the HII database a package list of the given package types (each package just its
// header) followed by the end package; returns NewPackageList's status, the list removed again.
EFI_STATUS TryPackageList(EFI_HII_DATABASE_PROTOCOL *Database, const UINT8 *Types, UINTN Count) {
  UINT8 List[sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4 * 4] = {};
  UINT32 Length = static_cast<UINT32>(sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4 * (Count + 1));
  CopyMem(List + sizeof(EFI_GUID), &Length, sizeof(Length));
  for (UINTN Index = 0; Index <= Count; ++Index) {
    UINT32 Header = 4u | (static_cast<UINT32>(Index < Count ? Types[Index] : 0xDF) << 24);
    CopyMem(List + sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4 * Index, &Header, sizeof(Header));
  }
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STATUS Status = Database->NewPackageList(
      Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List), nullptr, &Handle);
  if (!EFI_ERROR(Status)) Database->RemovePackageList(Database, Handle);
  return Status;
}

VOID DiagnoseHii() {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Database)))) {
    Print(u"ConnectProbe: no HII database\r\n");
    return;
  }
  constexpr UINT8 Forms[] = {0x02};
  EFI_STATUS WithForm = TryPackageList(Database, Forms, 1);
  EFI_STATUS Empty = TryPackageList(Database, nullptr, 0);
  Print(u"ConnectProbe: hii form list %r empty list %r\r\n", WithForm, Empty);
}

VOID ConnectAndConfigure(EFI_HANDLE *Handles, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    UINTN Services = 0;
    for (UINTN Round = 1; Round <= ConnectRounds && Services < 3; ++Round) {
      UINTN Now = ConnectOnce(Handles[Index], Index, Round);
      if (Round > 1 && Now == Services) break;
      Services = Now;
    }
    if (HasProtocol(Handles[Index], &gEfiManagedNetworkServiceBindingProtocolGuid) &&
        !HasProtocol(Handles[Index], &gEfiArpServiceBindingProtocolGuid))
      DiagnoseArp(Handles[Index]);
    if (!HasProtocol(Handles[Index], &gEfiIp4ServiceBindingProtocolGuid)) DiagnoseHii();
    EFI_IP4_CONFIG2_PROTOCOL *Config2 = Config2Of(Handles[Index]);
    if (Config2 == nullptr) {
      Print(u"ConnectProbe: no IPv4 configuration on %u\r\n", static_cast<UINT32>(Index));
      continue;
    }
    EFI_IP4_CONFIG2_POLICY Policy = Ip4Config2PolicyStatic;
    EFI_STATUS PolicyStatus =
        Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Policy), &Policy);
    EFI_STATUS AddressStatus = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress,
                                                sizeof(StaticAddress), &StaticAddress);
    Print(u"ConnectProbe: static %u policy %r address %r\r\n", static_cast<UINT32>(Index),
          PolicyStatus, AddressStatus);
  }
}

// Prints the station address of the first configured handle once it is set; TRUE then.
BOOLEAN ReportAddress(EFI_HANDLE *Handles, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_IP4_CONFIG2_PROTOCOL *Config2 = Config2Of(Handles[Index]);
    if (Config2 == nullptr) continue;
    UINTN Size = 0;
    if (Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
      continue;
    auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Size));
    if (Info == nullptr) continue;
    BOOLEAN Shown = FALSE;
    if (!EFI_ERROR(Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info))) {
      const UINT8 *A = Info->StationAddress.Addr;
      if (A[0] | A[1] | A[2] | A[3]) {
        Print(u"ConnectProbe: station %u %u.%u.%u.%u\r\n", static_cast<UINT32>(Index), A[0],
              A[1], A[2], A[3]);
        Shown = TRUE;
      }
    }
    FreePool(Info);
    if (Shown) return TRUE;
  }
  return FALSE;
}

// The probe's own MNP child: counts every frame it receives (all types, promiscuous) and its
// one transmission.
struct Watch {
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Rx;
  EFI_MANAGED_NETWORK_COMPLETION_TOKEN Tx;
  EFI_MANAGED_NETWORK_TRANSMIT_DATA TxData;
  UINT8 Payload[46];
  UINTN Received;
  UINTN Sent;
  EFI_STATUS RxStatus;  // of the last delivery, or of the last re-posting when that failed
  EFI_STATUS TxStatus;
  EFI_STATUS PollStatus;
};

Watch mWatch;
EFI_MAC_ADDRESS mBroadcast = {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};

VOID EFIAPI WatchReceived(EFI_EVENT Event, VOID *Context) {
  Watch *W = static_cast<Watch *>(Context);
  W->RxStatus = W->Rx.Status;
  if (W->Rx.Status != EFI_SUCCESS || W->Rx.Packet.RxData == nullptr) return;
  ++W->Received;
  gBS->SignalEvent(W->Rx.Packet.RxData->RecycleEvent);
  W->Rx.Packet.RxData = nullptr;
  EFI_STATUS Status = W->Mnp->Receive(W->Mnp, &W->Rx);
  if (EFI_ERROR(Status)) W->RxStatus = Status;
}

VOID EFIAPI WatchSent(EFI_EVENT Event, VOID *Context) {
  Watch *W = static_cast<Watch *>(Context);
  ++W->Sent;
  W->TxStatus = W->Tx.Status;
}

// Opens the watch child on Handle and starts its receive and its transmission; the child
// stays open until the firmware ends (the probe is a diagnostic).
VOID StartWatch(EFI_HANDLE Handle) {
  Watch *W = &mWatch;
  W->TxStatus = EFI_NOT_READY;
  W->PollStatus = EFI_NOT_STARTED;
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Handle, &gEfiManagedNetworkServiceBindingProtocolGuid,
                                          reinterpret_cast<VOID **>(&Binding));
  if (!EFI_ERROR(Status)) Status = Binding->CreateChild(Binding, &Child);
  if (!EFI_ERROR(Status))
    Status = gBS->HandleProtocol(Child, &gEfiManagedNetworkProtocolGuid,
                                 reinterpret_cast<VOID **>(&W->Mnp));
  EFI_STATUS Configured = Status;
  if (!EFI_ERROR(Status)) {
    EFI_MANAGED_NETWORK_CONFIG_DATA Config = {0, 0, 0, TRUE, TRUE, TRUE, TRUE,
                                              FALSE, FALSE, FALSE};
    Configured = W->Mnp->Configure(W->Mnp, &Config);
  }
  EFI_STATUS Receiving = EFI_NOT_STARTED;
  EFI_STATUS Transmitting = EFI_NOT_STARTED;
  if (!EFI_ERROR(Configured)) {
    Receiving = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchReceived, W, &W->Rx.Event);
    if (!EFI_ERROR(Receiving)) Receiving = W->Mnp->Receive(W->Mnp, &W->Rx);
    Transmitting = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatchSent, W, &W->Tx.Event);
    for (UINTN Index = 0; Index < sizeof(W->Payload); ++Index)
      W->Payload[Index] = static_cast<UINT8>(Index);
    W->TxData.DestinationAddress = &mBroadcast;
    W->TxData.ProtocolType = 0x88B5;
    W->TxData.DataLength = sizeof(W->Payload);
    W->TxData.FragmentCount = 1;
    W->TxData.FragmentTable[0].FragmentLength = sizeof(W->Payload);
    W->TxData.FragmentTable[0].FragmentBuffer = W->Payload;
    W->Tx.Packet.TxData = &W->TxData;
    if (!EFI_ERROR(Transmitting)) Transmitting = W->Mnp->Transmit(W->Mnp, &W->Tx);
  }
  Print(u"ConnectProbe: watch configure %r receive %r transmit %r\r\n", Configured, Receiving,
        Transmitting);
  if (EFI_ERROR(Configured)) W->Mnp = nullptr;
}

struct DirectReader {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp;
  UINTN Frames;
  EFI_STATUS Last;
};

DirectReader mDirect;

// Takes the interface of Handle into use for direct reads (started and initialised).
VOID StartDirect(EFI_HANDLE Handle) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid,
                                    reinterpret_cast<VOID **>(&Snp))))
    return;
  EFI_STATUS Started = EFI_SUCCESS;
  EFI_STATUS Initialized = EFI_SUCCESS;
  if (Snp->Mode->State == EfiSimpleNetworkStopped) Started = Snp->Start(Snp);
  if (Snp->Mode->State == EfiSimpleNetworkStarted) Initialized = Snp->Initialize(Snp, 0, 0);
  Print(u"ConnectProbe: direct start %r initialize %r state %u\r\n", Started, Initialized,
        static_cast<UINT32>(Snp->Mode->State));
  mDirect.Snp = Snp;
  mDirect.Last = EFI_NOT_STARTED;
}

VOID ReadDirect() {
  static UINT8 Frame[1600];
  for (UINTN Count = 0; Count < 64; ++Count) {
    UINTN Size = sizeof(Frame);
    UINTN HeaderSize = 0;
    mDirect.Last = mDirect.Snp->Receive(mDirect.Snp, &HeaderSize, &Size, Frame, nullptr, nullptr,
                                        nullptr);
    if (EFI_ERROR(mDirect.Last)) return;
    ++mDirect.Frames;
  }
}

// Waits Seconds on a periodic timer so that the firmware's timer events run meanwhile.
EFI_STATUS KeepTimersRunning(UINTN Seconds, EFI_HANDLE *Handles, UINTN Count) {
  EFI_EVENT Tick = nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Tick);
  if (EFI_ERROR(Status)) {
    Print(u"ConnectProbe: timer %r\r\n", Status);
    return Status;
  }
  Status = gBS->SetTimer(Tick, TimerPeriodic, TickInterval);
  BOOLEAN Reported = FALSE;
  for (UINTN Round = 1; !EFI_ERROR(Status) && Round <= Seconds * TicksPerSecond; ++Round) {
    UINTN Signalled = 0;
    Status = gBS->WaitForEvent(1, &Tick, &Signalled);
    if (mDirect.Snp != nullptr) ReadDirect();
    if (mWatch.Mnp != nullptr && Round > Seconds * TicksPerSecond / 2)
      mWatch.PollStatus = mWatch.Mnp->Poll(mWatch.Mnp);
    if (Round % TicksPerSecond != 0) continue;
    Print(u"ConnectProbe: tick %u\r\n", static_cast<UINT32>(Round / TicksPerSecond));
    if (mDirect.Snp != nullptr)
      Print(u"ConnectProbe: snp rx %u %r\r\n", static_cast<UINT32>(mDirect.Frames), mDirect.Last);
    if (mWatch.Mnp != nullptr)
      Print(u"ConnectProbe: watch rx %u %r tx %u %r poll %r\r\n",
            static_cast<UINT32>(mWatch.Received), mWatch.RxStatus,
            static_cast<UINT32>(mWatch.Sent),
            mWatch.TxStatus, mWatch.PollStatus);
    if (!Reported) Reported = ReportAddress(Handles, Count);
  }
  if (EFI_ERROR(Status)) Print(u"ConnectProbe: wait %r\r\n", Status);
  gBS->CloseEvent(Tick);
  return Status;
}

VOID ReadInterfaceDirectly(EFI_HANDLE Handle) {
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid,
                                    reinterpret_cast<VOID **>(&Snp))))
    return;
  UINT32 Interrupts = 0;
  VOID *TxBuffer = nullptr;
  EFI_STATUS Status = Snp->GetStatus(Snp, &Interrupts, &TxBuffer);
  EFI_STATUS Waiting = Snp->WaitForPacket != nullptr ? gBS->CheckEvent(Snp->WaitForPacket)
                                                     : EFI_UNSUPPORTED;
  Print(u"ConnectProbe: snp status %r interrupts 0x%x wait-for-packet %r\r\n", Status,
        Interrupts, Waiting);
  static UINT8 Frame[1600];
  for (UINTN Index = 0; Index < 4; ++Index) {
    UINTN Size = sizeof(Frame);
    UINTN HeaderSize = 0;
    Status = Snp->Receive(Snp, &HeaderSize, &Size, Frame, nullptr, nullptr, nullptr);
    Print(u"ConnectProbe: snp receive %r %u\r\n", Status, static_cast<UINT32>(Size));
    if (EFI_ERROR(Status)) break;
  }
}

UINTN mNotified;

VOID EFIAPI CountNotify(EFI_EVENT Event, VOID *Context) { ++mNotified; }

VOID CheckNotifyTpl(EFI_HANDLE Handle) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event)))
    return;
  EFI_SIMPLE_NETWORK_PROTOCOL *Snp = nullptr;
  gBS->HandleProtocol(Handle, &gEfiSimpleNetworkProtocolGuid, reinterpret_cast<VOID **>(&Snp));
  mNotified = 0;
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  gBS->SignalEvent(Event);
  UINTN AfterSignal = mNotified;
  UINT32 Interrupts = 0;
  VOID *TxBuffer = nullptr;
  if (Snp != nullptr) Snp->GetStatus(Snp, &Interrupts, &TxBuffer);
  UINTN AfterSnp = mNotified;
  gBS->RestoreTPL(Old);
  UINTN AfterRestore = mNotified;
  Print(u"ConnectProbe: tpl signal %u snp-call %u restore %u\r\n",
        static_cast<UINT32>(AfterSignal), static_cast<UINT32>(AfterSnp),
        static_cast<UINT32>(AfterRestore));
  gBS->CloseEvent(Event);
}

}  // namespace

// Image entry. Takes the image handle and system table (owned by the firmware); the handle
// buffer from LocateHandleBuffer is pool the probe releases. Returns EFI_SUCCESS after the wait,
// EFI_NOT_FOUND when no handle has EFI_SIMPLE_NETWORK_PROTOCOL, or the status of a failed timer
// service.
extern "C" EFI_STATUS EFIAPI ConnectProbeEntry(EFI_HANDLE ImageHandle,
                                               EFI_SYSTEM_TABLE *SystemTable) {
  RuntimeLibInit(ImageHandle, SystemTable);
  ProbeOptions Options = ReadOptions(ImageHandle);
  UINTN Seconds = Options.Seconds;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleNetworkProtocolGuid, nullptr,
                                              &Count, &Handles);
  Print(u"ConnectProbe: %u network handle(s) (%r), waiting %u s\r\n", static_cast<UINT32>(Count),
        Status, static_cast<UINT32>(Seconds));
  if (EFI_ERROR(Status) || Count == 0) return EFI_NOT_FOUND;
  EFI_HANDLE HiiHandle = nullptr;
  VOID *HiiDatabase = nullptr;
  if (Options.HideHii) HideHii(&HiiHandle, &HiiDatabase);
  ConnectAndConfigure(Handles, Count);
  if (HiiHandle != nullptr) {
    Status = gBS->InstallProtocolInterface(&HiiHandle, &gEfiHiiDatabaseProtocolGuid,
                                           EFI_NATIVE_INTERFACE, HiiDatabase);
    Print(u"ConnectProbe: hii restored %r\r\n", Status);
  }
  if (HasProtocol(Handles[0], &gEfiManagedNetworkServiceBindingProtocolGuid)) {
    StartWatch(Handles[0]);
  } else {
    StartDirect(Handles[0]);
  }
  Status = KeepTimersRunning(Seconds, Handles, Count);
  ReadInterfaceDirectly(Handles[0]);
  CheckNotifyTpl(Handles[0]);
  FreePool(Handles);
  Print(u"ConnectProbe: done\r\n");
  return Status;
}
