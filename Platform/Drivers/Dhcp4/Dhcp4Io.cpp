// The DHCP client process of a service: messages built and sent over the service's UDP4 child,
// replies taken in, the waits and retransmissions, and the end of a process.
#include "Dhcp4Impl.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"

namespace {

// Seconds to wait after each message when the configuration gives no try count or no timeout
// table. WaitSeconds clamps the index, so later tries reuse the last entry.
constexpr UINT32 DHCP4_DEFAULT_WAIT[DHCP4_DEFAULT_TRY_COUNT] = {4, 8, 16, 32};
// Asked for when the configuration brings no parameter request list of its own: subnet mask,
// router, DNS servers, domain name, lease time, server identifier, renewal and rebinding times.
constexpr UINT8 DHCP4_DEFAULT_REQUEST_LIST[] = {
    DHCP_OPTION_SUBNET_MASK,  DHCP_OPTION_ROUTER,        DHCP_OPTION_DNS_SERVER,
    DHCP_OPTION_DOMAIN_NAME,  DHCP_OPTION_LEASE_TIME,    DHCP_OPTION_SERVER_ID,
    DHCP_OPTION_RENEWAL_TIME, DHCP_OPTION_REBINDING_TIME};
constexpr UINT32 DHCP4_BROADCAST = 0xFFFFFFFF;
// UEFI timers count in units of 100 ns. The constant is 64 bits wide so that the product with the
// 32-bit PendingWait is too: 500 seconds make 5,000,000,000 units, which would wrap in 32 bits.
constexpr UINT64 DHCP4_TICKS_PER_SECOND = 10000000;
// Room for the options the client adds itself: type, client identifier, requested address,
// server identifier, maximum message size, request list.
constexpr UINT32 DHCP4_OWN_OPTION_SPACE = 3 + (2 + 1 + 16) + 6 + 6 + 4 + (2 + 255);

// Steps a linear congruential generator twice and joins the upper 16 bits of both states, because
// the low bits of such a generator repeat after short periods. The result serves as a transaction
// id, and RandomState carries on from one process to the next.
UINT32 NextRandom(Dhcp4Service *Service) {
  Service->RandomState = Service->RandomState * 1103515245u + 12345u;
  UINT32 High = Service->RandomState >> 16;
  Service->RandomState = Service->RandomState * 1103515245u + 12345u;
  return (High << 16) | (Service->RandomState >> 16);
}

// A configured count of 0 means the default. The count includes the first message, not just the
// repeats.
UINT32 TryCount(const Dhcp4Service *Service, BOOLEAN Discover) {
  const EFI_DHCP4_CONFIG_DATA &Config = Service->ActiveConfig;
  UINT32 Count = Discover ? Config.DiscoverTryCount : Config.RequestTryCount;
  return Count == 0 ? DHCP4_DEFAULT_TRY_COUNT : Count;
}

// Seconds to wait after the Try-th message (0-based) of a phase.
UINT32 WaitSeconds(const Dhcp4Service *Service, BOOLEAN Discover, UINT32 Try) {
  const EFI_DHCP4_CONFIG_DATA &Config = Service->ActiveConfig;
  UINT32 Count = Discover ? Config.DiscoverTryCount : Config.RequestTryCount;
  const UINT32 *Table = Discover ? Config.DiscoverTimeout : Config.RequestTimeout;
  // A count without a table still limits the tries through TryCount, while the waits come from the
  // default table.
  if (Count == 0 || Table == nullptr) {
    return DHCP4_DEFAULT_WAIT[MIN(Try, DHCP4_DEFAULT_TRY_COUNT - 1)];
  }
  // Past its end the table repeats its last entry: with a count of 3 and waits 2, 5, 10, try 1
  // waits 5 and try 4 would wait 10. A zero entry becomes one second, so messages aren't sent back
  // to back.
  UINT32 Seconds = Table[MIN(Try, Count - 1)];
  return Seconds == 0 ? 1 : Seconds;
}

// Lets BuildMessage leave out its own client identifier, message size or request list when the
// configuration has that option, so the code doesn't appear twice in one message.
BOOLEAN UserHasOption(const Dhcp4Service *Service, UINT8 Code) {
  const EFI_DHCP4_CONFIG_DATA &Config = Service->ActiveConfig;
  for (UINT32 Index = 0; Index < Config.OptionCount; ++Index) {
    if (Config.OptionList[Index]->OpCode == Code) return TRUE;
  }
  return FALSE;
}

// Codes that a configuration can't set through its option list. Pad and end frame the option area,
// and the other three depend on the state of the exchange, so BuildMessage fills them from its
// arguments.
BOOLEAN OwnOption(UINT8 Code) {
  return Code == DHCP_OPTION_PAD || Code == DHCP_OPTION_END || Code == DHCP_OPTION_MESSAGE_TYPE ||
                 Code == DHCP_OPTION_REQUESTED_IP || Code == DHCP_OPTION_SERVER_ID
             ? TRUE
             : FALSE;
}

// Address is in host order and goes out in network order. FALSE means that the option wasn't
// added.
BOOLEAN AppendAddress(EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Address) {
  EFI_IPv4_ADDRESS Wire = Dhcp4WriteAddress(Address);
  return Dhcp4PacketAppend(Packet, Code, sizeof(Wire), Wire.Addr);
}

// A client message of Type: the fixed header with the transaction id, the elapsed seconds, the
// broadcast flag when asked, Ciaddr and the hardware address; then the message type, client
// identifier, requested address and server identifier (when not 0), and for DISCOVER and
// REQUEST the maximum message size, the parameter request list and the configuration's other
// options. Null when out of pool.
EFI_DHCP4_PACKET *BuildMessage(Dhcp4Service *Service, UINT8 Type, UINT32 RequestedIp,
                               UINT32 ServerId, UINT32 Ciaddr, BOOLEAN Broadcast) {
  const EFI_DHCP4_CONFIG_DATA &Config = Service->ActiveConfig;
  // A RELEASE isn't full: it carries neither the size and request list options nor the
  // configuration's own ones, and no space is reserved for those.
  BOOLEAN Full = Type == DHCP_MESSAGE_DISCOVER || Type == DHCP_MESSAGE_REQUEST;
  // The sum is 3 + 19 + 6 + 6 + 4 + 257 = 295 bytes, plus one to close the options. Configured
  // options come on top; those skipped further down are counted as well, which just leaves some
  // room unused.
  UINT32 Space = DHCP4_OWN_OPTION_SPACE + 1;
  for (UINT32 Index = 0; Full && Index < Config.OptionCount; ++Index) {
    Space += Dhcp4OptionSpace(Config.OptionList[Index]->Length);
  }
  EFI_DHCP4_PACKET *Packet = Dhcp4PacketNew(Space);
  if (Packet == nullptr) return nullptr;

  EFI_DHCP4_HEADER &Head = Packet->Dhcp4.Header;
  Head.OpCode = BOOTP_OPCODE_REQUEST;
  Head.HwType = Service->HwType;
  Head.HwAddrLen = Service->HwLength;
  Head.Xid = SwapBytes32(Service->Xid);
  // The field has 16 bits, so a longer time stays at 65535. Without the limit, 70000 seconds would
  // go out as 4464.
  Head.Seconds = SwapBytes16((UINT16)MIN(Service->Elapsed, 0xFFFFu));
  // Reserved holds the BOOTP flags. Broadcast answers are asked for while the client has no
  // address configured; renewals and releases pass FALSE because they can be answered at the
  // leased address.
  Head.Reserved = Broadcast ? SwapBytes16(BOOTP_FLAG_BROADCAST) : 0;
  Head.ClientAddr = Dhcp4WriteAddress(Ciaddr);
  // HwLength must fit ClientHwAddr, since it is the copy length here and again for ClientId below.
  CopyMem(Head.ClientHwAddr, Service->Mac.Addr, Service->HwLength);

  // Fits gathers the outcome of every append. After the first failure the remaining appends are
  // skipped, and the single check at the end frees the packet.
  BOOLEAN Fits = Dhcp4PacketAppend(Packet, DHCP_OPTION_MESSAGE_TYPE, 1, &Type);
  if (!UserHasOption(Service, DHCP_OPTION_CLIENT_ID)) {
    UINT8 ClientId[1 + sizeof(Head.ClientHwAddr)];
    // The identifier is the hardware type followed by the hardware address. For Ethernet that is
    // type 1 and six address bytes, an option of length 7.
    ClientId[0] = Service->HwType;
    CopyMem(ClientId + 1, Service->Mac.Addr, Service->HwLength);
    Fits =
        Fits && Dhcp4PacketAppend(Packet, DHCP_OPTION_CLIENT_ID, 1u + Service->HwLength, ClientId);
  }
  if (RequestedIp != 0) Fits = Fits && AppendAddress(Packet, DHCP_OPTION_REQUESTED_IP, RequestedIp);
  if (ServerId != 0) Fits = Fits && AppendAddress(Packet, DHCP_OPTION_SERVER_ID, ServerId);
  if (Full) {
    if (!UserHasOption(Service, DHCP_OPTION_MAX_MESSAGE_SIZE)) {
      // High byte first, as on the wire: 1500 becomes 05 DC.
      UINT8 Size[2] = {(UINT8)(Service->MaxMessage >> 8), (UINT8)Service->MaxMessage};
      Fits = Fits && Dhcp4PacketAppend(Packet, DHCP_OPTION_MAX_MESSAGE_SIZE, 2, Size);
    }
    if (!UserHasOption(Service, DHCP_OPTION_PARAMETER_REQUEST_LIST)) {
      Fits =
          Fits && Dhcp4PacketAppend(Packet, DHCP_OPTION_PARAMETER_REQUEST_LIST,
                                    sizeof(DHCP4_DEFAULT_REQUEST_LIST), DHCP4_DEFAULT_REQUEST_LIST);
    }
    for (UINT32 Index = 0; Index < Config.OptionCount; ++Index) {
      const EFI_DHCP4_PACKET_OPTION *Option = Config.OptionList[Index];
      if (OwnOption(Option->OpCode)) continue;
      Fits = Fits && Dhcp4PacketAppend(Packet, Option->OpCode, Option->Length, Option->Data);
    }
  }
  if (!Fits || !Dhcp4PacketFinish(Packet)) {
    FreePool(Packet);
    return nullptr;
  }
  return Packet;
}

// The consumer's callback for Event with Packet, when one is configured. With NewPacket, a
// valid replacement the callback hands back is stored there (the driver owns it now; an invalid
// one is freed). EFI_SUCCESS when there is no callback.
EFI_STATUS Callback(Dhcp4Service *Service, EFI_DHCP4_EVENT Event, EFI_DHCP4_PACKET *Packet,
                    EFI_DHCP4_PACKET **NewPacket) {
  // Cleared before the early return, so callers can test the pointer whatever path was taken.
  if (NewPacket != nullptr) *NewPacket = nullptr;
  // Without an active child there is no protocol pointer to pass and ActiveConfig isn't valid.
  if (Service->ActiveChild == nullptr || Service->ActiveConfig.Dhcp4Callback == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_DHCP4_PACKET *Replacement = nullptr;
  // The callback runs in the middle of an exchange and may end the process before it returns.
  // Callers in the middle of one therefore compare Phase afterwards, before they go on with it.
  EFI_STATUS Status = Service->ActiveConfig.Dhcp4Callback(
      &Service->ActiveChild->Dhcp4Proto, Service->ActiveConfig.CallbackContext, Service->State,
      Event, Packet, NewPacket != nullptr ? &Replacement : nullptr);
  // Getting the same packet back counts as no replacement. Callers free the original when there is
  // a replacement, so passing it on would leave them with a freed packet.
  if (Replacement != nullptr && Replacement != Packet) {
    if (Dhcp4PacketValid(Replacement)) {
      *NewPacket = Replacement;
    } else {
      FreePool(Replacement);
    }
  }
  return Status;
}

// Notify function of a transmit token, with the record as its context. Service is read out first
// because the record is freed before the service is looked at again.
VOID EFIAPI OnTransmitted(EFI_EVENT Event, VOID *Context) {
  auto *Record = static_cast<Dhcp4TxRecord *>(Context);
  Dhcp4Service *Service = Record->Service;
  RemoveEntryList(&Record->Link);
  gBS->CloseEvent(Record->Token.Event);
  FreePool(Record);
  // A RELEASE keeps the UDP4 child configured until it has gone out.
  if (Service->Phase == Dhcp4Phase::Idle && IsListEmpty(&Service->TxList) &&
      Service->UdpConfigured) {
    // With no process running and the last record gone, nothing needs the child any more. While a
    // process runs it stays open, as the answer is still to come.
    Dhcp4CloseUdp(Service);
  }
}

// Hands a copy of Packet's message to UDP4 for Dst, port 67.
EFI_STATUS Transmit(Dhcp4Service *Service, const EFI_DHCP4_PACKET *Packet, UINT32 Dst) {
  // Record and message share one allocation that lives until the token completes, so the caller
  // can free Packet as soon as this returns.
  auto *Record =
      static_cast<Dhcp4TxRecord *>(AllocateZeroPool(sizeof(Dhcp4TxRecord) + Packet->Length));
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  Record->Service = Service;
  Record->Length = Packet->Length;
  // Length counts the message from its header on, so the copy starts there and not at the start of
  // the packet structure.
  CopyMem(Record->Bytes, &Packet->Dhcp4.Header, Packet->Length);
  Record->Session.SourcePort = DHCP_CLIENT_PORT;
  Record->Session.DestinationAddress = Dhcp4WriteAddress(Dst);
  Record->Session.DestinationPort = DHCP_SERVER_PORT;
  Record->TxData.UdpSessionData = &Record->Session;
  Record->TxData.DataLength = Record->Length;
  Record->TxData.FragmentCount = 1;
  Record->TxData.FragmentTable[0].FragmentLength = Record->Length;
  Record->TxData.FragmentTable[0].FragmentBuffer = Record->Bytes;
  Record->Token.Packet.TxData = &Record->TxData;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTransmitted, Record,
                                       &Record->Token.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    return Status;
  }
  // Linked before the call, so that OnTransmitted finds the record in the list however soon the
  // token completes. If UDP4 refuses the token no completion follows, and the record is taken out
  // again here.
  InsertTailList(&Service->TxList, &Record->Link);
  Status = Service->Udp->Transmit(Service->Udp, &Record->Token);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Record->Link);
    gBS->CloseEvent(Record->Token.Event);
    FreePool(Record);
    Service->Stats.TransmitErrors++;
  }
  return Status;
}

// There is a single receive token, and RxPosted keeps it from being handed to UDP4 twice. Calling
// this again while it is out does nothing.
EFI_STATUS PostReceive(Dhcp4Service *Service) {
  if (Service->RxPosted) return EFI_SUCCESS;
  // EFI_NOT_READY marks the token as outstanding until UDP4 writes the real status. Dhcp4OnReceive
  // and Dhcp4CloseUdp rely on this mark, so it has to be set before the token is posted.
  Service->RxToken.Status = EFI_NOT_READY;
  Service->RxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = Service->Udp->Receive(Service->Udp, &Service->RxToken);
  if (!EFI_ERROR(Status)) Service->RxPosted = TRUE;
  return Status;
}

// Configures the UDP4 child on port 68 of Station (0.0.0.0 while there is no lease), broadcasts
// accepted, and posts its receive.
EFI_STATUS OpenUdp(Dhcp4Service *Service, UINT32 Station, UINT32 Mask) {
  // A change of station needs a reset first, for example from the leased address back to 0.0.0.0.
  // The reset also drops transmits that are still queued.
  if (Service->UdpConfigured && Service->UdpStation != Station) Dhcp4CloseUdp(Service);
  if (!Service->UdpConfigured) {
    EFI_UDP4_CONFIG_DATA Config;
    ZeroMem(&Config, sizeof(Config));
    Config.AcceptBroadcast = TRUE;
    Config.AllowDuplicatePort = TRUE;
    Config.TimeToLive = 64;
    Config.StationAddress = Dhcp4WriteAddress(Station);
    // Without a station address the mask is zero too, whatever the caller passed.
    Config.SubnetMask = Dhcp4WriteAddress(Station == 0 ? 0 : Mask);
    Config.StationPort = DHCP_CLIENT_PORT;
    EFI_STATUS Status = Service->Udp->Configure(Service->Udp, &Config);
    if (EFI_ERROR(Status)) return Status;
    Service->UdpConfigured = TRUE;
    Service->UdpStation = Station;
  }
  // Also reached when the child was already configured for this station, to make sure that a
  // receive is out. If it can't be posted no answer could arrive, so the child is closed again.
  EFI_STATUS Status = PostReceive(Service);
  if (EFI_ERROR(Status)) Dhcp4CloseUdp(Service);
  return Status;
}

// Builds, offers to the callback and sends the message of the current state, then arms the
// wait. EFI_SUCCESS, EFI_ABORTED (the callback refused, or the process ended inside it),
// EFI_OUT_OF_RESOURCES, or UDP4's error.
EFI_STATUS SendCurrent(Dhcp4Service *Service) {
  EFI_DHCP4_PACKET *Packet = nullptr;
  EFI_DHCP4_EVENT Event = Dhcp4SendRequest;
  UINT32 Dst = DHCP4_BROADCAST;
  BOOLEAN Discover = FALSE;
  // The state and not the phase picks the message, because the Request phase covers Requesting and
  // Rebooting and the Renew phase covers Renewing and Rebinding.
  switch (Service->State) {
    case Dhcp4Selecting:
      Packet = BuildMessage(Service, DHCP_MESSAGE_DISCOVER, 0, 0, 0, TRUE);
      Event = Dhcp4SendDiscover;
      Discover = TRUE;
      break;
    case Dhcp4Requesting:
      // Names both the offered address and the chosen server. Selected and ServerAddr must
      // therefore be set before this state is entered, as SelectOffer does.
      Packet = BuildMessage(Service, DHCP_MESSAGE_REQUEST,
                            Dhcp4ReadAddress(Service->Selected->Dhcp4.Header.YourAddr),
                            Service->ServerAddr, 0, TRUE);
      break;
    case Dhcp4Rebooting:
      // Asks for the remembered address without naming a server, since no offer was taken in this
      // process.
      Packet = BuildMessage(Service, DHCP_MESSAGE_REQUEST,
                            Dhcp4ReadAddress(Service->ActiveConfig.ClientAddress), 0, 0, TRUE);
      break;
    case Dhcp4Renewing:
      // The client already holds the address, so it goes in Ciaddr and not in the requested
      // address option. Rebinding sends the same message, but to the broadcast address.
      Packet = BuildMessage(Service, DHCP_MESSAGE_REQUEST, 0, 0, Service->ClientAddr, FALSE);
      Dst = Service->ServerAddr;
      break;
    case Dhcp4Rebinding:
      Packet = BuildMessage(Service, DHCP_MESSAGE_REQUEST, 0, 0, Service->ClientAddr, FALSE);
      break;
    default:
      return EFI_ABORTED;
  }
  if (Packet == nullptr) return EFI_OUT_OF_RESOURCES;
  // Remembered so that a process ended inside the callback is noticed. State and Selected may have
  // changed by then, and nothing more may be sent.
  Dhcp4Phase Phase = Service->Phase;
  EFI_DHCP4_PACKET *Replacement = nullptr;
  EFI_STATUS Status = Callback(Service, Event, Packet, &Replacement);
  if (Replacement != nullptr) {
    FreePool(Packet);
    Packet = Replacement;
  }
  // Of the callback's statuses EFI_ABORTED alone stops the message; with others it is still sent.
  // The replacement was swapped in above, so one free covers both cases.
  if (Status == EFI_ABORTED || Service->Phase != Phase) {
    FreePool(Packet);
    return EFI_ABORTED;
  }
  Status = Transmit(Service, Packet, Dst);
  FreePool(Packet);
  if (EFI_ERROR(Status)) return Status;
  if (Discover) {
    Service->Stats.DiscoversSent++;
    Service->DiscoverTries++;
  } else {
    Service->Stats.RequestsSent++;
  }
  // Indexed by the tries made before this message, so the first one uses entry 0. With three tries
  // and waits 2, 4, 8, messages go out at 0, 2 and 6 seconds, and Dhcp4OnTimer gives up at 14.
  Service->PendingWait = WaitSeconds(Service, Discover, Service->Tries);
  Service->Tries++;
  return gBS->SetTimer(Service->Timer, TimerRelative,
                       Service->PendingWait * DHCP4_TICKS_PER_SECOND);
}

// Enters discovery (from Init, or again after a NAK) and sends the next DISCOVER; the process
// ends with EFI_TIMEOUT when this process has used up its discover tries.
VOID Rediscover(Dhcp4Service *Service) {
  if (Service->Selected != nullptr) FreePool(Service->Selected);
  Service->Selected = nullptr;
  Service->ServerAddr = 0;
  // DiscoverTries isn't reset by a NAK, which keeps a server that offers and then refuses from
  // holding the process in a loop. After a refused reboot REQUEST it is still 0, so the full count
  // is available.
  if (Service->DiscoverTries >= TryCount(Service, TRUE)) {
    Dhcp4EndProcess(Service, EFI_TIMEOUT, Dhcp4Init, TRUE);
    return;
  }
  Service->Phase = Dhcp4Phase::Discover;
  Service->State = Dhcp4Selecting;
  // With a new id, late answers to the refused exchange are dropped by HandleMessage.
  Service->Xid = NextRandom(Service);
  // Carries on in the wait table and towards the limit where the earlier DISCOVERs stopped. After
  // two of them, the next wait is entry 2.
  Service->Tries = Service->DiscoverTries;
  EFI_STATUS Status = SendCurrent(Service);
  if (EFI_ERROR(Status)) Dhcp4EndProcess(Service, Status, Dhcp4Init, TRUE);
}

// The offer's server identifier, else the address it came from.
UINT32 ServerOf(const EFI_DHCP4_PACKET *Packet, UINT32 From) {
  return Dhcp4OptionAddress(Packet, DHCP_OPTION_SERVER_ID, From);
}

// Takes Offer as the one to request: the callback may replace it or abort; then REQUEST.
VOID SelectOffer(Dhcp4Service *Service, EFI_DHCP4_PACKET *Offer, UINT32 From) {
  EFI_DHCP4_PACKET *Replacement = nullptr;
  // Offer belongs to this function, so each way out either frees it or stores it in Selected.
  EFI_STATUS Status = Callback(Service, Dhcp4SelectOffer, Offer, &Replacement);
  if (Replacement != nullptr) {
    FreePool(Offer);
    Offer = Replacement;
  }
  // Checked before the status: if the process ended inside the callback, its result is already set
  // and just the offer is left to free.
  if (Service->Phase != Dhcp4Phase::Discover) {
    FreePool(Offer);
    return;
  }
  if (Status == EFI_ABORTED) {
    FreePool(Offer);
    Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Init, TRUE);
    return;
  }
  // An earlier offer may still be kept here when the callback asked for more and then accepted a
  // later one.
  if (Service->Candidate != nullptr && Service->Candidate != Offer) FreePool(Service->Candidate);
  Service->Candidate = nullptr;
  if (Service->Selected != nullptr) FreePool(Service->Selected);
  Service->Selected = Offer;
  // Needed before SendCurrent, which puts it in the REQUEST. HandleAck later compares the server
  // of the ACK with it.
  Service->ServerAddr = ServerOf(Offer, From);
  Service->Phase = Dhcp4Phase::Request;
  Service->State = Dhcp4Requesting;
  // REQUESTs have their own count and waits. The transaction id stays that of the DISCOVER, and
  // SendCurrent replaces the discover wait on the timer.
  Service->Tries = 0;
  Status = SendCurrent(Service);
  if (EFI_ERROR(Status)) Dhcp4EndProcess(Service, Status, Dhcp4Init, TRUE);
}

VOID HandleOffer(Dhcp4Service *Service, EFI_DHCP4_PACKET *Offer, UINT32 From) {
  // An offer without an address, or with no server to name in the REQUEST, can't be requested.
  if (Dhcp4ReadAddress(Offer->Dhcp4.Header.YourAddr) == 0 || ServerOf(Offer, From) == 0) {
    Service->Stats.DroppedUnexpected++;
    FreePool(Offer);
    return;
  }
  Service->Stats.OffersReceived++;
  EFI_STATUS Status = Callback(Service, Dhcp4RcvdOffer, Offer, nullptr);
  if (Service->Phase != Dhcp4Phase::Discover) {
    FreePool(Offer);
    return;
  }
  if (Status == EFI_ABORTED) {
    FreePool(Offer);
    Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Init, TRUE);
    return;
  }
  // Three outcomes are told apart: EFI_ABORTED ends the process, EFI_NOT_READY holds the offer
  // back, and other statuses select it at once.
  if (Status == EFI_NOT_READY) {
    // The callback wants to see more offers; the first one is requested when the wait ends.
    if (Service->Candidate == nullptr) {
      // The service owns the offer from here on. It goes to SelectOffer when the timer fires, or
      // is freed when another is chosen or the process ends.
      Service->Candidate = Offer;
      Service->CandidateFrom = From;
    } else {
      FreePool(Offer);
    }
    return;
  }
  SelectOffer(Service, Offer, From);
}

VOID HandleAck(Dhcp4Service *Service, EFI_DHCP4_PACKET *Ack, UINT32 From) {
  UINT32 Server = ServerOf(Ack, From);
  // After an offer, just the chosen server may confirm it. A reboot, renewal or rebinding accepts
  // an ACK from whichever server answers.
  if (Dhcp4ReadAddress(Ack->Dhcp4.Header.YourAddr) == 0 ||
      (Service->State == Dhcp4Requesting && Server != Service->ServerAddr)) {
    Service->Stats.DroppedUnexpected++;
    FreePool(Ack);
    return;
  }
  Service->Stats.AcksReceived++;
  Dhcp4Phase Phase = Service->Phase;
  // A refused renewal leaves the old lease in force, so it returns to Bound. A first request has
  // nothing to fall back on and returns to Init.
  EFI_DHCP4_STATE Fallback = Phase == Dhcp4Phase::Renew ? Dhcp4Bound : Dhcp4Init;
  EFI_STATUS Status = Callback(Service, Dhcp4RcvdAck, Ack, nullptr);
  if (Service->Phase != Phase) {
    FreePool(Ack);
    return;
  }
  if (Status == EFI_ABORTED) {
    FreePool(Ack);
    Dhcp4EndProcess(Service, EFI_ABORTED, Fallback, TRUE);
    return;
  }
  // Takes over Ack, so it must not be freed after this. The lease is stored before Dhcp4EndProcess
  // signals completion, so a waiter finds it in place.
  Dhcp4InstallLease(Service, Ack, Server);
  Callback(Service, Dhcp4BoundCompleted, Service->Reply, nullptr);
  Dhcp4EndProcess(Service, EFI_SUCCESS, Dhcp4Bound, TRUE);
}

VOID HandleNak(Dhcp4Service *Service, EFI_DHCP4_PACKET *Nak) {
  Service->Stats.NaksReceived++;
  Dhcp4Phase Phase = Service->Phase;
  EFI_STATUS Status = Callback(Service, Dhcp4RcvdNak, Nak, nullptr);
  // The callback was the last user of the packet; freeing it here covers every branch below.
  FreePool(Nak);
  if (Service->Phase != Phase) return;
  if (Phase == Dhcp4Phase::Renew) {
    // The server took the lease back.
    Dhcp4ForgetLease(Service);
    // Lease and state are cleared before the callback, so a consumer that looks at the mode data
    // during Dhcp4AddressLost no longer sees the address.
    Service->State = Dhcp4Init;
    Callback(Service, Dhcp4AddressLost, nullptr, nullptr);
    Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Init, TRUE);
    return;
  }
  if (Status == EFI_ABORTED) {
    Dhcp4EndProcess(Service, EFI_ABORTED, Dhcp4Init, TRUE);
    return;
  }
  Rediscover(Service);
}

// Takes Packet (a received message; the caller's no more) into the process.
VOID HandleMessage(Dhcp4Service *Service, EFI_DHCP4_PACKET *Packet, UINT32 From) {
  const EFI_DHCP4_HEADER &Head = Packet->Dhcp4.Header;
  // The message type is read after the packet has passed validation, and 0 stands for both an
  // invalid packet and one without a type.
  UINT8 Type = Dhcp4PacketValid(Packet) ? Dhcp4MessageType(Packet) : 0;
  if (Type == 0 || Head.OpCode != BOOTP_OPCODE_REPLY) {
    Service->Stats.DroppedMalformed++;
    FreePool(Packet);
    return;
  }
  // Replies may be broadcast, so those for other clients arrive here as well. Both the transaction
  // id, which is in network order, and the hardware address must match.
  if (SwapBytes32(Head.Xid) != Service->Xid || Head.HwAddrLen != Service->HwLength ||
      CompareMem(Head.ClientHwAddr, Service->Mac.Addr, Service->HwLength) != 0) {
    Service->Stats.DroppedNotOurs++;
    FreePool(Packet);
    return;
  }
  // Messages that don't suit the phase fall through to the unexpected count, such as a second
  // OFFER after the first has been requested.
  switch (Service->Phase) {
    case Dhcp4Phase::Discover:
      if (Type == DHCP_MESSAGE_OFFER) {
        HandleOffer(Service, Packet, From);
        return;
      }
      break;
    case Dhcp4Phase::Request:
    case Dhcp4Phase::Renew:
      if (Type == DHCP_MESSAGE_ACK) {
        HandleAck(Service, Packet, From);
        return;
      }
      if (Type == DHCP_MESSAGE_NAK) {
        HandleNak(Service, Packet);
        return;
      }
      break;
    case Dhcp4Phase::Idle:
      break;
  }
  Service->Stats.DroppedUnexpected++;
  FreePool(Packet);
}

// A packet holding the datagram of RxData (gathered from its fragments), or null.
EFI_DHCP4_PACKET *PacketFromRxData(const EFI_UDP4_RECEIVE_DATA *RxData) {
  if (RxData->DataLength == 0) return nullptr;
  if (RxData->FragmentCount == 1) {
    return Dhcp4PacketFromBytes(static_cast<const UINT8 *>(RxData->FragmentTable[0].FragmentBuffer),
                                RxData->DataLength);
  }
  auto *Bytes = static_cast<UINT8 *>(AllocatePool(RxData->DataLength));
  if (Bytes == nullptr) return nullptr;
  UINT32 Offset = 0;
  for (UINT32 Index = 0; Index < RxData->FragmentCount; ++Index) {
    // Limits each piece to what is left of the buffer. With DataLength 300 and fragments of 200
    // and 150 bytes, the second copy takes 100.
    UINT32 Length = MIN(RxData->FragmentTable[Index].FragmentLength, RxData->DataLength - Offset);
    CopyMem(Bytes + Offset, RxData->FragmentTable[Index].FragmentBuffer, Length);
    Offset += Length;
  }
  // Offset is the number of bytes gathered, which is less than DataLength if the fragments fall
  // short. The packet has its own copy, so the buffer can go.
  EFI_DHCP4_PACKET *Packet = Dhcp4PacketFromBytes(Bytes, Offset);
  FreePool(Bytes);
  return Packet;
}

// The classful mask of a unicast address, for an ACK without a subnet mask option.
UINT32 ClassfulMask(UINT32 Address) {
  switch (NetAddressClass(Address)) {
    case AddressClassA:
      return 0xFF000000;
    case AddressClassB:
      return 0xFFFF0000;
    default:
      return 0xFFFFFF00;
  }
}

}  // namespace

// State is left alone; HandleNak and Dhcp4SendRelease set it to Init themselves. ServerAddr goes
// too, so a message that needs it must be built before this call.
VOID Dhcp4ForgetLease(Dhcp4Service *Service) {
  Service->ClientAddr = 0;
  Service->ServerAddr = 0;
  Service->Router = 0;
  Service->Netmask = 0;
  Service->LeaseTime = 0;
  Service->T1 = 0;
  Service->T2 = 0;
  if (Service->Reply != nullptr) FreePool(Service->Reply);
  Service->Reply = nullptr;
}

VOID Dhcp4InstallLease(Dhcp4Service *Service, EFI_DHCP4_PACKET *Ack, UINT32 Server) {
  UINT32 Address = Dhcp4ReadAddress(Ack->Dhcp4.Header.YourAddr);
  Service->ClientAddr = Address;
  Service->ServerAddr = Server;
  Service->Netmask = Dhcp4OptionAddress(Ack, DHCP_OPTION_SUBNET_MASK, ClassfulMask(Address));
  Service->Router = Dhcp4OptionAddress(Ack, DHCP_OPTION_ROUTER, 0);
  UINT32 Lease = Dhcp4OptionUint32(Ack, DHCP_OPTION_LEASE_TIME, DHCP4_DEFAULT_LEASE);
  Service->LeaseTime = Lease;
  // An infinite lease is a marker and not a length, so it is passed on whole. Halving it would
  // give a finite renewal time.
  UINT32 Renewal = Lease == DHCP_INFINITE_LEASE ? Lease : Lease / 2;
  // Multiplied in 64 bits because seven times a lease above roughly 613 million seconds overflows
  // 32. A lease of 86400 gives T1 43200 and T2 75600, unless the ACK brings its own times.
  UINT32 Rebinding = Lease == DHCP_INFINITE_LEASE ? Lease : (UINT32)((UINT64)Lease * 7 / 8);
  Service->T1 = Dhcp4OptionUint32(Ack, DHCP_OPTION_RENEWAL_TIME, Renewal);
  Service->T2 = Dhcp4OptionUint32(Ack, DHCP_OPTION_REBINDING_TIME, Rebinding);
  // On a renewal this is the ACK of the previous lease. Ack must be a different packet, or the
  // freed one would be stored.
  if (Service->Reply != nullptr) FreePool(Service->Reply);
  Service->Reply = Ack;
  Service->State = Dhcp4Bound;
}

EFI_DHCP4_PACKET *Dhcp4BuildAck(const Dhcp4Service *Service) {
  // Room for the message type (3 bytes), four options of 6 bytes (server, lease time, mask,
  // router) and one closing byte, 28 in all. T1 and T2 aren't written, so a reader of this packet
  // has to derive them from the lease time.
  EFI_DHCP4_PACKET *Packet = Dhcp4PacketNew(3 + 4 * 6 + 1);
  if (Packet == nullptr) return nullptr;
  EFI_DHCP4_HEADER &Head = Packet->Dhcp4.Header;
  Head.OpCode = BOOTP_OPCODE_REPLY;
  Head.HwType = Service->HwType;
  Head.HwAddrLen = Service->HwLength;
  Head.YourAddr = Dhcp4WriteAddress(Service->ClientAddr);
  Head.ServerAddr = Dhcp4WriteAddress(Service->ServerAddr);
  CopyMem(Head.ClientHwAddr, Service->Mac.Addr, Service->HwLength);
  UINT8 Type = DHCP_MESSAGE_ACK;
  // Most significant byte first: 3600 becomes 00 00 0E 10.
  UINT8 Lease[4] = {(UINT8)(Service->LeaseTime >> 24), (UINT8)(Service->LeaseTime >> 16),
                    (UINT8)(Service->LeaseTime >> 8), (UINT8)Service->LeaseTime};
  BOOLEAN Fits = Dhcp4PacketAppend(Packet, DHCP_OPTION_MESSAGE_TYPE, 1, &Type) &&
                 AppendAddress(Packet, DHCP_OPTION_SERVER_ID, Service->ServerAddr) &&
                 Dhcp4PacketAppend(Packet, DHCP_OPTION_LEASE_TIME, sizeof(Lease), Lease) &&
                 AppendAddress(Packet, DHCP_OPTION_SUBNET_MASK, Service->Netmask);
  if (Fits && Service->Router != 0) {
    Fits = AppendAddress(Packet, DHCP_OPTION_ROUTER, Service->Router);
  }
  if (!Fits || !Dhcp4PacketFinish(Packet)) {
    FreePool(Packet);
    return nullptr;
  }
  return Packet;
}

VOID Dhcp4CloseUdp(Dhcp4Service *Service) {
  // Cleared before the reset, so a receive notify still pending afterwards finds the child closed
  // and neither handles its packet nor posts the token again.
  Service->UdpConfigured = FALSE;
  Service->UdpStation = 0;
  Service->Udp->Configure(Service->Udp, nullptr);
  // The reset completed the receive and every transmit; their notifies may still be pending,
  // and closing the events drops them.
  if (Service->RxPosted && Service->RxToken.Status != EFI_NOT_READY) Service->RxPosted = FALSE;
  // OnTransmitted won't run for these records any more, so they are unlinked and freed here.
  while (!IsListEmpty(&Service->TxList)) {
    Dhcp4TxRecord *Record = BASE_CR(GetFirstNode(&Service->TxList), Dhcp4TxRecord, Link);
    RemoveEntryList(&Record->Link);
    gBS->CloseEvent(Record->Token.Event);
    FreePool(Record);
  }
}

VOID Dhcp4EndProcess(Dhcp4Service *Service, EFI_STATUS Result, EFI_DHCP4_STATE State,
                     BOOLEAN Signal) {
  if (Service->Phase == Dhcp4Phase::Idle) return;
  Service->Phase = Dhcp4Phase::Idle;
  Service->Result = Result;
  Service->State = State;
  // A timer notify that is already queued may still run; Dhcp4OnTimer returns at once when the
  // phase is Idle.
  gBS->SetTimer(Service->Timer, TimerCancel, 0);
  if (Service->Selected != nullptr) FreePool(Service->Selected);
  Service->Selected = nullptr;
  if (Service->Candidate != nullptr) FreePool(Service->Candidate);
  Service->Candidate = nullptr;
  Dhcp4CloseUdp(Service);
  // Taken out of the service before it is signalled, and signalled last. A notify function may
  // start a new process with its own event, and it must find this one fully closed.
  EFI_EVENT Event = Service->CompletionEvent;
  Service->CompletionEvent = nullptr;
  if (Event != nullptr && (Signal || Event == Service->WaitEvent)) gBS->SignalEvent(Event);
}

EFI_STATUS Dhcp4StartProcess(Dhcp4Service *Service) {
  // Kept so that a failed start can put back Init or InitReboot, whichever it was.
  EFI_DHCP4_STATE From = Service->State;
  BOOLEAN Reboot = From == Dhcp4InitReboot ? TRUE : FALSE;
  Service->Xid = NextRandom(Service);
  Service->Tries = 0;
  Service->DiscoverTries = 0;
  Service->Elapsed = 0;
  Service->Result = EFI_NOT_READY;
  // Both ways in use station 0.0.0.0. Even after a reboot the remembered address isn't usable
  // until a server confirms it.
  EFI_STATUS Status = OpenUdp(Service, 0, 0);
  if (EFI_ERROR(Status)) {
    Service->Result = Status;
    return Status;
  }
  Service->Phase = Reboot ? Dhcp4Phase::Request : Dhcp4Phase::Discover;
  Service->State = Reboot ? Dhcp4Rebooting : Dhcp4Selecting;
  Status = SendCurrent(Service);
  if (EFI_ERROR(Status)) {
    // Nothing has been signalled yet: the caller reports the failure itself.
    Service->CompletionEvent = nullptr;
    // CompletionEvent was cleared just above because FALSE alone would still signal the wait event
    // of a blocking call.
    Dhcp4EndProcess(Service, Status, From, FALSE);
  }
  return Status;
}

EFI_STATUS Dhcp4StartRenew(Dhcp4Service *Service, BOOLEAN Rebind) {
  Service->Xid = NextRandom(Service);
  Service->Tries = 0;
  Service->Elapsed = 0;
  Service->Result = EFI_NOT_READY;
  // Needs a lease in force: its address becomes the station, so that answers sent to it directly
  // are received.
  EFI_STATUS Status = OpenUdp(Service, Service->ClientAddr, Service->Netmask);
  if (EFI_ERROR(Status)) {
    Service->Result = Status;
    return Status;
  }
  Service->Phase = Dhcp4Phase::Renew;
  Service->State = Rebind ? Dhcp4Rebinding : Dhcp4Renewing;
  Callback(Service, Rebind ? Dhcp4EnterRebinding : Dhcp4EnterRenewing, nullptr, nullptr);
  // The callback may have ended the process, in which case Dhcp4EndProcess has stored the outcome
  // in Result.
  if (Service->Phase != Dhcp4Phase::Renew) return Service->Result;
  Status = SendCurrent(Service);
  if (EFI_ERROR(Status)) {
    Service->CompletionEvent = nullptr;
    // The lease isn't touched by a failed send, so the state returns to Bound.
    Dhcp4EndProcess(Service, Status, Dhcp4Bound, FALSE);
  }
  return Status;
}

// Runs outside the phases: no answer is awaited, no timer is armed and the completion event isn't
// used.
EFI_STATUS Dhcp4SendRelease(Dhcp4Service *Service) {
  EFI_STATUS Status = OpenUdp(Service, Service->ClientAddr, Service->Netmask);
  if (!EFI_ERROR(Status)) {
    EFI_DHCP4_PACKET *Packet = BuildMessage(Service, DHCP_MESSAGE_RELEASE, 0, Service->ServerAddr,
                                            Service->ClientAddr, FALSE);
    Status =
        Packet == nullptr ? EFI_OUT_OF_RESOURCES : Transmit(Service, Packet, Service->ServerAddr);
    if (Packet != nullptr) FreePool(Packet);
    if (!EFI_ERROR(Status)) Service->Stats.ReleasesSent++;
  }
  // Comes after the message is built, since opening UDP4 and the RELEASE itself use the client and
  // server addresses.
  Dhcp4ForgetLease(Service);
  Service->State = Dhcp4Init;
  // Closes the child here if nothing was queued. Otherwise OnTransmitted closes it once the
  // RELEASE has gone out.
  if (IsListEmpty(&Service->TxList) && Service->UdpConfigured) Dhcp4CloseUdp(Service);
  return Status;
}

VOID EFIAPI Dhcp4OnTimer(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Dhcp4Service *>(Context);
  if (Service->Phase == Dhcp4Phase::Idle) return;
  // Elapsed grows by whole waits as they run out. With waits 2, 4, 8 the second DISCOVER carries 2
  // seconds and the third 6.
  Service->Elapsed += Service->PendingWait;
  Service->PendingWait = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  switch (Service->Phase) {
    case Dhcp4Phase::Discover:
      // A kept offer takes precedence over another DISCOVER, even when tries remain.
      if (Service->Candidate != nullptr) {
        EFI_DHCP4_PACKET *Offer = Service->Candidate;
        // Cleared before the call because SelectOffer owns the offer from then on. Left in place,
        // it would be freed a second time if the process ended inside the callback.
        Service->Candidate = nullptr;
        SelectOffer(Service, Offer, Service->CandidateFrom);
        return;
      }
      if (Service->Tries >= TryCount(Service, TRUE)) {
        Callback(Service, Dhcp4Fail, nullptr, nullptr);
        Dhcp4EndProcess(Service, EFI_TIMEOUT, Dhcp4Init, TRUE);
        return;
      }
      Status = SendCurrent(Service);
      if (EFI_ERROR(Status)) Dhcp4EndProcess(Service, Status, Dhcp4Init, TRUE);
      return;
    case Dhcp4Phase::Request:
      // Covers a REQUEST for an offer and one after a reboot. Silence ends the process in both
      // cases; a return to discovery takes a NAK.
      if (Service->Tries >= TryCount(Service, FALSE)) {
        Callback(Service, Dhcp4Fail, nullptr, nullptr);
        Dhcp4EndProcess(Service, EFI_TIMEOUT, Dhcp4Init, TRUE);
        return;
      }
      Status = SendCurrent(Service);
      if (EFI_ERROR(Status)) Dhcp4EndProcess(Service, Status, Dhcp4Init, TRUE);
      return;
    case Dhcp4Phase::Renew:
      // The lease stays; only this renewal failed.
      if (Service->Tries >= TryCount(Service, FALSE)) {
        Dhcp4EndProcess(Service, EFI_TIMEOUT, Dhcp4Bound, TRUE);
        return;
      }
      // State is unchanged, so a renewal keeps asking its server and a rebinding keeps
      // broadcasting. The timer doesn't move one to the other.
      Status = SendCurrent(Service);
      if (EFI_ERROR(Status)) Dhcp4EndProcess(Service, Status, Dhcp4Bound, TRUE);
      return;
    case Dhcp4Phase::Idle:
      return;
  }
}

VOID EFIAPI Dhcp4OnReceive(EFI_EVENT Event, VOID *Context) {
  auto *Service = static_cast<Dhcp4Service *>(Context);
  // A completion signalled before a reset whose token has been posted again since.
  if (Service->RxToken.Status == EFI_NOT_READY) return;
  // The token is free again. This has to be noted before the message is handled, or PostReceive
  // would take it as still posted and no further receive would go out.
  Service->RxPosted = FALSE;
  EFI_STATUS Status = Service->RxToken.Status;
  EFI_UDP4_RECEIVE_DATA *RxData = Service->RxToken.Packet.RxData;
  Service->RxToken.Packet.RxData = nullptr;
  EFI_DHCP4_PACKET *Packet = nullptr;
  UINT32 From = 0;
  if (RxData != nullptr) {
    // Other senders can reach the client port too; datagrams that don't come from the server port
    // are recycled unread.
    if (Status == EFI_SUCCESS && RxData->UdpSession.SourcePort == DHCP_SERVER_PORT) {
      Packet = PacketFromRxData(RxData);
      From = Dhcp4ReadAddress(RxData->UdpSession.SourceAddress);
    }
    // Hands the buffers back to UDP4. The message has been copied and the source address read by
    // now, and RxData must not be used after this.
    gBS->SignalEvent(RxData->RecycleSignal);
  }
  if (Status == EFI_ABORTED || !Service->UdpConfigured) {
    if (Packet != nullptr) FreePool(Packet);
    return;
  }
  if (Packet != nullptr) HandleMessage(Service, Packet, From);
  // Tested again because handling the message may have ended the process and closed the child.
  if (Service->UdpConfigured) PostReceive(Service);
}
