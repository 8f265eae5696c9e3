// The members of EFI_DHCP4_PROTOCOL: argument checks, the task priority, the statuses UEFI
// gives them and the waiting of a blocking Start; the process itself is in Dhcp4Io.cpp.
#include "Dhcp4Impl.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// A blocking Start or RenewRebind gives up after this many waits (each lasts until the next
// timer of the firmware fires, so the process's own waits are far fewer).
constexpr UINT32 DHCP4_MAX_WAIT_ROUNDS = 1000000;

// Implements the calls a DHCP4 child offers as checks around the service it shares with its
// siblings. Calls that use the service raise to TPL_CALLBACK, judge its state, phase and active
// child, and then change it or hand over to the process functions. Start and RenewRebind meet in
// RunProcess, which returns at once or waits for the service's result. Build and Parse work on
// packets alone, walking the options once to count and once to write. The table at the end is the
// template for each child's protocol.
BOOLEAN IsUnicast(UINT32 Address) {
  return Address != 0xFFFFFFFF && NetAddressClass(Address) <= AddressClassC ? TRUE : FALSE;
}

// Pad and end options are a single byte without a length field, so Length must not be read for
// them. Other options take a code byte, a length byte and the data: one with a 4-byte address
// occupies 6 bytes.
UINTN OptionBytes(const EFI_DHCP4_PACKET_OPTION *Option) {
  if (Option->OpCode == DHCP_OPTION_PAD || Option->OpCode == DHCP_OPTION_END) return 1;
  return 2u + Option->Length;
}

// Deep copy of Source: the time-out tables, the option list and every option are new pool
// buffers owned by Target. EFI_SUCCESS or EFI_OUT_OF_RESOURCES (Target is then empty).
EFI_STATUS CopyConfig(EFI_DHCP4_CONFIG_DATA *Target, const EFI_DHCP4_CONFIG_DATA *Source) {
  *Target = *Source;
  // The structure copy brought in the caller's pointers. They are cleared before anything can
  // fail, or the rollback through Dhcp4FreeConfig would free buffers the caller owns.
  Target->DiscoverTimeout = nullptr;
  Target->RequestTimeout = nullptr;
  Target->OptionList = nullptr;
  Target->OptionCount = 0;
  BOOLEAN Ok = TRUE;
  // A table is copied only when it exists and its count is not 0; otherwise the pointer stays
  // null.
  if (Source->DiscoverTryCount != 0 && Source->DiscoverTimeout != nullptr) {
    Target->DiscoverTimeout = static_cast<UINT32 *>(
        AllocateCopyPool(Source->DiscoverTryCount * sizeof(UINT32), Source->DiscoverTimeout));
    Ok = Target->DiscoverTimeout != nullptr;
  }
  if (Ok && Source->RequestTryCount != 0 && Source->RequestTimeout != nullptr) {
    Target->RequestTimeout = static_cast<UINT32 *>(
        AllocateCopyPool(Source->RequestTryCount * sizeof(UINT32), Source->RequestTimeout));
    Ok = Target->RequestTimeout != nullptr;
  }
  if (Ok && Source->OptionCount != 0) {
    Target->OptionList = static_cast<EFI_DHCP4_PACKET_OPTION **>(
        AllocateZeroPool(Source->OptionCount * sizeof(EFI_DHCP4_PACKET_OPTION *)));
    Ok = Target->OptionList != nullptr;
    for (UINT32 Index = 0; Ok && Index < Source->OptionCount; ++Index) {
      const EFI_DHCP4_PACKET_OPTION *Option = Source->OptionList[Index];
      Target->OptionList[Index] =
          static_cast<EFI_DHCP4_PACKET_OPTION *>(AllocateCopyPool(OptionBytes(Option), Option));
      Ok = Target->OptionList[Index] != nullptr;
      // The count grows with the slots reached, so Dhcp4FreeConfig visits exactly those. If the
      // third allocation fails, the count is 3, two options are freed and the null third slot is
      // skipped.
      Target->OptionCount = Index + 1;
    }
  }
  if (!Ok) {
    Dhcp4FreeConfig(Target);
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

BOOLEAN ConfigValid(const EFI_DHCP4_CONFIG_DATA *Config) {
  if (Config->OptionCount != 0 && Config->OptionList == nullptr) return FALSE;
  for (UINT32 Index = 0; Index < Config->OptionCount; ++Index) {
    if (Config->OptionList[Index] == nullptr) return FALSE;
  }
  UINT32 Client = Dhcp4ReadAddress(Config->ClientAddress);
  return Client == 0 || IsUnicast(Client) ? TRUE : FALSE;
}

// The states in which a configuration may be given or taken back.
BOOLEAN Configurable(EFI_DHCP4_STATE State) {
  // Bound is included, so a configuration can be replaced while a lease is held; Dhcp4Configure
  // then leaves the state alone.
  return State == Dhcp4Stopped || State == Dhcp4Init || State == Dhcp4InitReboot ||
                 State == Dhcp4Bound
             ? TRUE
             : FALSE;
}

// TRUE when the controller reports its link down.
BOOLEAN NoMedia(const Dhcp4Service *Service) {
  // The mode is read through the SNP at each call, so a cable change is seen. Without an SNP, or
  // when it cannot detect media, the link is not taken to be down.
  const EFI_SIMPLE_NETWORK_MODE *Mode = Service->Snp != nullptr ? Service->Snp->Mode : nullptr;
  return Mode != nullptr && Mode->MediaPresentSupported && !Mode->MediaPresent ? TRUE : FALSE;
}

// The common shape of the two ways to begin a process, so that RunProcess can serve both Start and
// RenewRebind.
typedef EFI_STATUS (*Dhcp4Starter)(Dhcp4Service *Service, BOOLEAN Rebind);

// Adapts Dhcp4StartProcess to that shape; Rebind has no meaning for a first exchange and is
// ignored.
EFI_STATUS StartExchange(Dhcp4Service *Service, BOOLEAN Rebind) {
  return Dhcp4StartProcess(Service);
}

// Runs a process begun by Starter: with CompletionEvent it returns at once (the event is
// signalled at the end); without one it waits for the end at the caller's TPL and returns the
// process's result. Called at TPL_CALLBACK (through Guard), which it gives up for the wait.
EFI_STATUS RunProcess(Dhcp4Service *Service, EFI_EVENT CompletionEvent, Dhcp4Starter Starter,
                      BOOLEAN Rebind, TplGuard &Guard) {
  EFI_EVENT WaitEvent = nullptr;
  if (CompletionEvent == nullptr) {
    // An event without a notification function, because WaitForEvent does not accept one of the
    // notify-signal type.
    EFI_STATUS Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &WaitEvent);
    if (EFI_ERROR(Status)) return Status;
  }
  // Both events are recorded before the process begins, so they are in place whenever it ends.
  Service->WaitEvent = WaitEvent;
  Service->CompletionEvent = CompletionEvent != nullptr ? CompletionEvent : WaitEvent;
  EFI_STATUS Status = Starter(Service, Rebind);
  // Two cases return here: the process could not begin, or the caller gave an event and does not
  // wait. A wait event exists only in a blocking call, so it is closed here only after a failed
  // start.
  if (EFI_ERROR(Status) || CompletionEvent != nullptr) {
    if (WaitEvent != nullptr) {
      Service->WaitEvent = nullptr;
      gBS->CloseEvent(WaitEvent);
    }
    return Status;
  }
  // The wait needs the caller's own level: WaitForEvent works only at TPL_APPLICATION, and the
  // receive and timer notifications cannot run while TPL_CALLBACK is held.
  Guard.Restore();
  EFI_STATUS WaitStatus = EFI_SUCCESS;
  // EFI_NOT_READY in Result marks a process still running. It is tested again after each wake-up,
  // since waking does not by itself mean that the process has ended.
  for (UINT32 Round = 0; Round < DHCP4_MAX_WAIT_ROUNDS && Service->Result == EFI_NOT_READY;
       ++Round) {
    UINTN Index = 0;
    WaitStatus = gBS->WaitForEvent(1, &WaitEvent, &Index);
    if (EFI_ERROR(WaitStatus)) break;
  }
  // Raised again so that the process cannot end by itself between the test of Result and the call
  // that ends it.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (Service->Result == EFI_NOT_READY) {
    // A renewal that is given up still has its lease and goes back to Bound; a first exchange has
    // none and goes back to Init.
    EFI_DHCP4_STATE Fallback = Service->Phase == Dhcp4Phase::Renew ? Dhcp4Bound : Dhcp4Init;
    Dhcp4EndProcess(Service, EFI_ERROR(WaitStatus) ? WaitStatus : EFI_TIMEOUT, Fallback, FALSE);
  }
  // The service must drop its pointer before the event is closed, or a later process end could
  // signal a closed event.
  Service->WaitEvent = nullptr;
  Status = Service->Result;
  gBS->RestoreTPL(OldTpl);
  gBS->CloseEvent(WaitEvent);
  return Status;
}

EFI_STATUS EFIAPI Dhcp4GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Dhcp4ModeData) {
  if (This == nullptr || Dhcp4ModeData == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Instance *Instance = DHCP4_INSTANCE_FROM_PROTOCOL(This);
  Dhcp4Service *Service = Instance->Service;
  TplGuard Guard(TPL_CALLBACK);
  ZeroMem(Dhcp4ModeData, sizeof(*Dhcp4ModeData));
  Dhcp4ModeData->State = Service->State;
  // Only the child that owns the configuration sees it; for others this part stays zero. The copy
  // is shallow: the tables and options still belong to the service, so the caller must not free
  // them, and the next successful Configure ends their life.
  if (Service->ActiveChild == Instance) Dhcp4ModeData->ConfigData = Service->ActiveConfig;
  Dhcp4ModeData->ClientAddress = Dhcp4WriteAddress(Service->ClientAddr);
  Dhcp4ModeData->ClientMacAddress = Service->Mac;
  Dhcp4ModeData->ServerAddress = Dhcp4WriteAddress(Service->ServerAddr);
  Dhcp4ModeData->RouterAddress = Dhcp4WriteAddress(Service->Router);
  Dhcp4ModeData->SubnetMask = Dhcp4WriteAddress(Service->Netmask);
  Dhcp4ModeData->LeaseTime = Service->LeaseTime;
  // This is the service's own packet, not a copy, so the caller must not free it either.
  Dhcp4ModeData->ReplyPacket = Service->Reply;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Configure(EFI_DHCP4_PROTOCOL *This,
                                 const EFI_DHCP4_CONFIG_DATA *Dhcp4CfgData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (Dhcp4CfgData != nullptr && !ConfigValid(Dhcp4CfgData)) return EFI_INVALID_PARAMETER;
  Dhcp4Instance *Instance = DHCP4_INSTANCE_FROM_PROTOCOL(This);
  Dhcp4Service *Service = Instance->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (!Configurable(Service->State)) return EFI_ACCESS_DENIED;
  if (Dhcp4CfgData == nullptr) {
    // A null configuration from a child that does not own the current one changes nothing and
    // still succeeds.
    if (Service->ActiveChild == Instance) {
      Dhcp4FreeConfig(&Service->ActiveConfig);
      Service->ActiveChild = nullptr;
    }
    return EFI_SUCCESS;
  }
  if (Service->ActiveChild != nullptr && Service->ActiveChild != Instance) {
    return EFI_ACCESS_DENIED;
  }
  // Consumers may still call a child while it is being uninstalled; it must not become the active
  // child at that point.
  if (Instance->Destroyed) return EFI_DEVICE_ERROR;
  EFI_DHCP4_CONFIG_DATA Copy;
  // The copy is finished before the old configuration is freed. Running out of memory thus leaves
  // the old one in force, and the caller may pass data obtained from GetModeData, whose pointers
  // lead into the old one.
  EFI_STATUS Status = CopyConfig(&Copy, Dhcp4CfgData);
  if (EFI_ERROR(Status)) return Status;
  Dhcp4FreeConfig(&Service->ActiveConfig);
  // The assignment hands the copied buffers over to the service, so Copy must not be freed
  // afterwards.
  Service->ActiveConfig = Copy;
  Service->ActiveChild = Instance;
  // A held lease keeps its Bound state. Otherwise the address decides how Start will begin: with a
  // request for that address, or with discovery when it is 0.0.0.0.
  if (Service->State != Dhcp4Bound) {
    Service->State = Dhcp4ReadAddress(Copy.ClientAddress) != 0 ? Dhcp4InitReboot : Dhcp4Init;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Instance *Instance = DHCP4_INSTANCE_FROM_PROTOCOL(This);
  Dhcp4Service *Service = Instance->Service;
  TplGuard Guard(TPL_CALLBACK);
  BOOLEAN Idle = Service->State == Dhcp4Stopped || Service->State == Dhcp4Init ||
                 Service->State == Dhcp4InitReboot;
  if (Service->ActiveChild != Instance) {
    // A child without the configuration is told which obstacle it met: someone else's
    // configuration, process or lease gives EFI_ALREADY_STARTED, while an idle service that nobody
    // has configured gives EFI_NOT_STARTED.
    return Service->ActiveChild != nullptr || !Idle ? EFI_ALREADY_STARTED : EFI_NOT_STARTED;
  }
  if (Service->State == Dhcp4Stopped) return EFI_NOT_STARTED;
  if (!Idle || Service->Phase != Dhcp4Phase::Idle) return EFI_ALREADY_STARTED;
  if (NoMedia(Service)) return EFI_NO_MEDIA;
  return RunProcess(Service, CompletionEvent, StartExchange, FALSE, Guard);
}

EFI_STATUS EFIAPI Dhcp4RenewRebind(EFI_DHCP4_PROTOCOL *This, BOOLEAN RebindRequest,
                                   EFI_EVENT CompletionEvent) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service *Service = DHCP4_INSTANCE_FROM_PROTOCOL(This)->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (Service->State == Dhcp4Stopped) return EFI_NOT_STARTED;
  // The phase is tested as well as the state, so a second renewal cannot begin over a running one.
  // Ownership is not tested: any child may renew the shared lease.
  if (Service->State != Dhcp4Bound || Service->Phase != Dhcp4Phase::Idle) return EFI_ACCESS_DENIED;
  if (NoMedia(Service)) return EFI_NO_MEDIA;
  return RunProcess(Service, CompletionEvent, Dhcp4StartRenew, RebindRequest, Guard);
}

EFI_STATUS EFIAPI Dhcp4Release(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service *Service = DHCP4_INSTANCE_FROM_PROTOCOL(This)->Service;
  TplGuard Guard(TPL_CALLBACK);
  if (Service->State == Dhcp4Stopped) return EFI_NOT_STARTED;
  // A running renewal is ended first, falling back to Bound so that the test below lets the
  // release go on. The TRUE announces the end to whoever began the renewal.
  if (Service->Phase == Dhcp4Phase::Renew) {
    Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Bound, TRUE);
  }
  if (Service->State != Dhcp4Bound) return EFI_ACCESS_DENIED;
  return Dhcp4SendRelease(Service);
}

EFI_STATUS EFIAPI Dhcp4Stop(EFI_DHCP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Dhcp4Service *Service = DHCP4_INSTANCE_FROM_PROTOCOL(This)->Service;
  TplGuard Guard(TPL_CALLBACK);
  // The consumer stopping the process is told by its own call; only a blocking wait is woken.
  Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Stopped, FALSE);
  Dhcp4ForgetLease(Service);
  // Set here as well, so that a service that was merely Bound, with no process to end, also
  // finishes as Stopped.
  Service->State = Dhcp4Stopped;
  // The UDP4 side is closed only if it was configured or still has messages queued, so stopping an
  // idle service does not touch it.
  if (Service->UdpConfigured || !IsListEmpty(&Service->TxList)) Dhcp4CloseUdp(Service);
  return EFI_SUCCESS;
}

// Shared by both passes of Dhcp4Build: while Target is null the visitor only adds up Space, and
// once it is set the visitor copies.
struct BuildContext {
  const UINT8 *DeleteList;
  UINT32 DeleteCount;
  EFI_DHCP4_PACKET_OPTION **AppendList;
  UINT32 AppendCount;
  UINT32 Space;              // counting pass
  EFI_DHCP4_PACKET *Target;  // copying pass
  BOOLEAN Fits;
};

// Tells whether a seed option is left out of the new packet. A code in the delete list goes, and
// so does one in the append list, which makes appending a replacement. The overload option goes in
// any case, because the new packet keeps its options in the options field.
BOOLEAN Dropped(const BuildContext *Build, UINT8 Code) {
  if (Code == DHCP_OPTION_OVERLOAD) return TRUE;
  for (UINT32 Index = 0; Index < Build->DeleteCount; ++Index) {
    if (Build->DeleteList[Index] == Code) return TRUE;
  }
  for (UINT32 Index = 0; Index < Build->AppendCount; ++Index) {
    if (Build->AppendList[Index]->OpCode == Code) return TRUE;
  }
  return FALSE;
}

// Runs the same filter in both passes; if the passes differed, the measured space would not match
// what is written. Fits stays FALSE after the first failed append, and success is returned
// throughout so the walk continues.
EFI_STATUS BuildVisitor(const EFI_DHCP4_PACKET_OPTION *Option, VOID *Context) {
  auto *Build = static_cast<BuildContext *>(Context);
  if (Dropped(Build, Option->OpCode)) return EFI_SUCCESS;
  if (Build->Target == nullptr) {
    Build->Space += 2u + Option->Length;
  } else {
    Build->Fits = Build->Fits &&
                  Dhcp4PacketAppend(Build->Target, Option->OpCode, Option->Length, Option->Data);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Build(EFI_DHCP4_PROTOCOL *This, const EFI_DHCP4_PACKET *SeedPacket,
                             UINT32 DeleteCount, const UINT8 *DeleteList, UINT32 AppendCount,
                             EFI_DHCP4_PACKET_OPTION **AppendList, EFI_DHCP4_PACKET **NewPacket) {
  if (This == nullptr || SeedPacket == nullptr || NewPacket == nullptr ||
      (DeleteCount != 0 && DeleteList == nullptr) || (AppendCount != 0 && AppendList == nullptr) ||
      !Dhcp4PacketValid(SeedPacket)) {
    return EFI_INVALID_PARAMETER;
  }
  // Pad and end carry no length or data, and an end option in the middle would cut off the options
  // after it.
  for (UINT32 Index = 0; Index < AppendCount; ++Index) {
    if (AppendList[Index] == nullptr || AppendList[Index]->OpCode == DHCP_OPTION_PAD ||
        AppendList[Index]->OpCode == DHCP_OPTION_END) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // Space starts at 1 for the end option. Two kept options with 1 and 4 data bytes bring it to 1 +
  // 3 + 6 = 10, before the appended ones are added.
  BuildContext Build = {DeleteList, DeleteCount, AppendList, AppendCount, 1, nullptr, TRUE};
  Dhcp4WalkOptions(SeedPacket, BuildVisitor, &Build);
  for (UINT32 Index = 0; Index < AppendCount; ++Index) {
    Build.Space += Dhcp4OptionSpace(AppendList[Index]->Length);
  }
  EFI_DHCP4_PACKET *Packet = Dhcp4PacketNew(Build.Space);
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  Packet->Dhcp4.Header = SeedPacket->Dhcp4.Header;
  // Options that lived in overloaded header fields move to the options field.
  const EFI_DHCP4_PACKET_OPTION *Overload = Dhcp4FindOption(SeedPacket, DHCP_OPTION_OVERLOAD);
  if (Overload != nullptr && Overload->Length >= 1) {
    // The header was copied whole, so an overloaded field still holds raw option bytes. Zeroing it
    // keeps them from being read as a file or server name.
    if ((Overload->Data[0] & DHCP_OVERLOAD_FILE) != 0) {
      ZeroMem(Packet->Dhcp4.Header.BootFileName, sizeof(Packet->Dhcp4.Header.BootFileName));
    }
    if ((Overload->Data[0] & DHCP_OVERLOAD_SNAME) != 0) {
      ZeroMem(Packet->Dhcp4.Header.ServerName, sizeof(Packet->Dhcp4.Header.ServerName));
    }
  }
  // Setting the target switches BuildVisitor from counting to copying for the second walk.
  Build.Target = Packet;
  Dhcp4WalkOptions(SeedPacket, BuildVisitor, &Build);
  for (UINT32 Index = 0; Index < AppendCount; ++Index) {
    const EFI_DHCP4_PACKET_OPTION *Option = AppendList[Index];
    Build.Fits =
        Build.Fits && Dhcp4PacketAppend(Packet, Option->OpCode, Option->Length, Option->Data);
  }
  // *NewPacket is written only after this point, so a failed build leaves the caller's pointer
  // untouched.
  if (!Build.Fits || !Dhcp4PacketFinish(Packet)) {
    FreePool(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  *NewPacket = Packet;
  return EFI_SUCCESS;
}

// Exchanges outside the client process (relay-style requests to chosen servers) are not offered
// by this driver.
EFI_STATUS EFIAPI Dhcp4TransmitReceive(EFI_DHCP4_PROTOCOL *This,
                                       EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *Token) {
  if (This == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

struct ParseContext {
  UINT32 Count;
  UINT32 Capacity;
  EFI_DHCP4_PACKET_OPTION **List;
};

// Counts every option but stores only while there is a list with room left. What is stored is the
// option's pointer, not a copy, so the list is good only as long as the packet is.
EFI_STATUS ParseVisitor(const EFI_DHCP4_PACKET_OPTION *Option, VOID *Context) {
  auto *Parse = static_cast<ParseContext *>(Context);
  if (Parse->List != nullptr && Parse->Count < Parse->Capacity) {
    Parse->List[Parse->Count] = const_cast<EFI_DHCP4_PACKET_OPTION *>(Option);
  }
  Parse->Count++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Parse(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_PACKET *Packet,
                             UINT32 *OptionCount, EFI_DHCP4_PACKET_OPTION **PacketOptionList) {
  if (This == nullptr || Packet == nullptr || OptionCount == nullptr || !Dhcp4PacketValid(Packet)) {
    return EFI_INVALID_PARAMETER;
  }
  ParseContext Count = {0, 0, nullptr};
  Dhcp4WalkOptions(Packet, ParseVisitor, &Count);
  // The needed count is reported so the caller can retry: 5 options with room for 3 set
  // *OptionCount to 5 and leave the list unwritten. A packet without options succeeds even with a
  // null list.
  if (Count.Count > *OptionCount || (Count.Count != 0 && PacketOptionList == nullptr)) {
    *OptionCount = Count.Count;
    return EFI_BUFFER_TOO_SMALL;
  }
  ParseContext Fill = {0, *OptionCount, PacketOptionList};
  Dhcp4WalkOptions(Packet, ParseVisitor, &Fill);
  *OptionCount = Fill.Count;
  return EFI_SUCCESS;
}

}  // namespace

// Accepts a partly filled configuration, which the rollback in CopyConfig needs. The final zeroing
// leaves no stale pointers, so freeing the same structure twice does no harm.
VOID Dhcp4FreeConfig(EFI_DHCP4_CONFIG_DATA *Config) {
  if (Config->DiscoverTimeout != nullptr) FreePool(Config->DiscoverTimeout);
  if (Config->RequestTimeout != nullptr) FreePool(Config->RequestTimeout);
  if (Config->OptionList != nullptr) {
    for (UINT32 Index = 0; Index < Config->OptionCount; ++Index) {
      if (Config->OptionList[Index] != nullptr) FreePool(Config->OptionList[Index]);
    }
    FreePool(Config->OptionList);
  }
  ZeroMem(Config, sizeof(*Config));
}

// The entries are matched by position, so their order must follow the members of
// EFI_DHCP4_PROTOCOL. Dhcp4CreateChild copies the table into each child, and Dhcp4DestroyChild
// compares Parse with it to recognise this driver's own children.
constinit const EFI_DHCP4_PROTOCOL mDhcp4ProtocolTemplate = {
    Dhcp4GetModeData, Dhcp4Configure, Dhcp4Start,           Dhcp4RenewRebind, Dhcp4Release,
    Dhcp4Stop,        Dhcp4Build,     Dhcp4TransmitReceive, Dhcp4Parse};
