// The link interface: frames out through MNP with ARP resolution, frames in through the one
// posted MNP receive. Every completion arrives at TPL_NOTIFY and is finished at TPL_CALLBACK by
// a deferred procedure.
#include "Ip4If.h"

#include "Ip4Igmp.h"

namespace {

// The initial DstMac of a frame and Mac of a queue, and the test value for "not resolved".
const EFI_MAC_ADDRESS ZeroMac = {};

// ---- Transmit tokens and ARP queues ---------------------------------------------------------------

VOID EFIAPI Ip4OnFrameSent(EFI_EVENT Event, VOID *Context);
VOID EFIAPI Ip4OnArpResolved(EFI_EVENT Event, VOID *Context);

// A transmit token for Packet with room for one fragment per window, its event created.
LinkTxToken *Ip4WrapLinkTxToken(Ip4Interface *Interface, Ip4Instance *IpInstance, NetBuf *Packet,
                                Ip4FrameCallback CallBack, VOID *Context) {
  UINTN Size = sizeof(LinkTxToken) +
               (UINTN)(Packet->BlockOpNum - 1) * sizeof(EFI_MANAGED_NETWORK_FRAGMENT_DATA);
  auto *Token = static_cast<LinkTxToken *>(AllocatePool(Size));
  if (Token == nullptr) return nullptr;
  Token->Signature = IP4_FRAME_TX_SIGNATURE;
  InitializeListHead(&Token->Link);
  Token->Interface = Interface;
  Token->IpInstance = IpInstance;
  Token->CallBack = CallBack;
  Token->Packet = Packet;
  Token->Context = Context;
  Token->DstMac = ZeroMac;
  Token->SrcMac = Interface->Mac;

  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4OnFrameSent, Token,
                                       &Token->MnpToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Token);
    return nullptr;
  }
  Token->MnpToken.Status = EFI_NOT_READY;
  Token->MnpToken.Packet.TxData = &Token->MnpTxData;

  EFI_MANAGED_NETWORK_TRANSMIT_DATA *TxData = &Token->MnpTxData;
  TxData->DestinationAddress = &Token->DstMac;
  TxData->SourceAddress = &Token->SrcMac;
  TxData->ProtocolType = IP4_ETHER_PROTO;
  TxData->DataLength = Packet->TotalSize;
  TxData->HeaderLength = 0;
  UINT32 Count = Packet->BlockOpNum;
  NetBufToFragments(Packet, reinterpret_cast<NetFragment *>(&TxData->FragmentTable[0]), &Count);
  TxData->FragmentCount = (UINT16)Count;
  return Token;
}

// Frees a token whose callback has run (or must not run).
VOID Ip4FreeLinkTxToken(LinkTxToken *Token) {
  gBS->CloseEvent(Token->MnpToken.Event);
  FreePool(Token);
}

// Finishes an unlinked frame: hands the packet back with IoStatus and frees the token.
VOID Ip4FinishFrame(LinkTxToken *Token, EFI_STATUS IoStatus) {
  Token->CallBack(Token->IpInstance, Token->Packet, IoStatus, 0, Token->Context);
  Ip4FreeLinkTxToken(Token);
}

// Links Token into SentFrames and gives it to MNP. On failure the token is unlinked again and
// the status returned; the caller finishes or frees it.
EFI_STATUS Ip4TransmitFrame(Ip4Interface *Interface, LinkTxToken *Token) {
  InsertTailList(&Interface->SentFrames, &Token->Link);
  EFI_STATUS Status = Interface->Mnp->Transmit(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) RemoveEntryList(&Token->Link);
  return Status;
}

ArpQue *Ip4CreateArpQue(Ip4Interface *Interface, UINT32 NetworkOrderAddress) {
  auto *Que = static_cast<ArpQue *>(AllocatePool(sizeof(ArpQue)));
  if (Que == nullptr) return nullptr;
  Que->Signature = IP4_FRAME_ARP_SIGNATURE;
  InitializeListHead(&Que->Link);
  InitializeListHead(&Que->Frames);
  Que->Interface = Interface;
  Que->Address = NetworkOrderAddress;
  Que->Mac = ZeroMac;
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4OnArpResolved, Que, &Que->OnResolved);
  if (EFI_ERROR(Status)) {
    FreePool(Que);
    return nullptr;
  }
  return Que;
}

// Finishes every frame still waiting on an unlinked queue with IoStatus, then frees the queue.
VOID Ip4FreeArpQue(ArpQue *Que, EFI_STATUS IoStatus) {
  while (!IsListEmpty(&Que->Frames)) {
    LIST_ENTRY *Link = NetListTakeFirst(&Que->Frames);
    Ip4FinishFrame(BASE_CR(Link, LinkTxToken, Link), IoStatus);
  }
  gBS->CloseEvent(Que->OnResolved);
  FreePool(Que);
}

ArpQue *Ip4FindArpQue(Ip4Interface *Interface, UINT32 NetworkOrderAddress) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Interface->ArpQues) {
    ArpQue *Que = BASE_CR(Link, ArpQue, Link);
    if (Que->Address == NetworkOrderAddress) return Que;
  }
  return nullptr;
}

// ---- Completions ----------------------------------------------------------------------------------

VOID EFIAPI Ip4OnFrameSentDpc(VOID *Context) {
  auto *Token = static_cast<LinkTxToken *>(Context);
  RemoveEntryList(&Token->Link);
  Ip4FinishFrame(Token, Token->MnpToken.Status);
}

VOID EFIAPI Ip4OnFrameSent(EFI_EVENT Event, VOID *Context) {
  DpcQueue(TPL_CALLBACK, Ip4OnFrameSentDpc, Context);
}

// Sends the frames of a resolved queue in order, or finishes them with EFI_NO_MAPPING when the
// resolution failed, timed out or was cancelled; frees the queue.
VOID EFIAPI Ip4OnArpResolvedDpc(VOID *Context) {
  auto *Que = static_cast<ArpQue *>(Context);
  Ip4Interface *Interface = Que->Interface;
  RemoveEntryList(&Que->Link);
  if (CompareMem(&Que->Mac, &ZeroMac, Interface->HwAddressSize) == 0) {
    Ip4FreeArpQue(Que, EFI_NO_MAPPING);
    return;
  }
  while (!IsListEmpty(&Que->Frames)) {
    LinkTxToken *Token = BASE_CR(NetListTakeFirst(&Que->Frames), LinkTxToken, Link);
    Token->DstMac = Que->Mac;
    EFI_STATUS Status = Ip4TransmitFrame(Interface, Token);
    if (EFI_ERROR(Status)) Ip4FinishFrame(Token, Status);
  }
  Ip4FreeArpQue(Que, EFI_SUCCESS);
}

VOID EFIAPI Ip4OnArpResolved(EFI_EVENT Event, VOID *Context) {
  DpcQueue(TPL_CALLBACK, Ip4OnArpResolvedDpc, Context);
}

// Free routine of a received packet's vector: MNP gets its buffer back.
VOID Ip4RecycleFrame(VOID *Context) {
  auto *Token = static_cast<LinkRxToken *>(Context);
  gBS->SignalEvent(Token->MnpToken.Packet.RxData->RecycleEvent);
  gBS->CloseEvent(Token->MnpToken.Event);
  FreePool(Token);
}

VOID EFIAPI Ip4OnFrameReceivedDpc(VOID *Context) {
  auto *Token = static_cast<LinkRxToken *>(Context);
  Ip4Interface *Interface = Token->Interface;
  if (Interface->PendingReceive == Token) Interface->PendingReceive = nullptr;

  EFI_MANAGED_NETWORK_RECEIVE_DATA *RxData = Token->MnpToken.Packet.RxData;
  EFI_STATUS Status = Token->MnpToken.Status;
  if (EFI_ERROR(Status) || RxData == nullptr) {
    Token->CallBack(Token->IpInstance, nullptr, Status, 0, Token->Context);
    gBS->CloseEvent(Token->MnpToken.Event);
    FreePool(Token);
    return;
  }

  NetFragment Fragment = {RxData->DataLength, static_cast<UINT8 *>(RxData->PacketData)};
  NetBuf *Packet =
      NetBufFromFragments(&Fragment, 1, 0, IP4_HEADER_MAX_LENGTH, Ip4RecycleFrame, Token);
  if (Packet == nullptr) {
    gBS->SignalEvent(RxData->RecycleEvent);
    Token->CallBack(Token->IpInstance, nullptr, EFI_OUT_OF_RESOURCES, 0, Token->Context);
    gBS->CloseEvent(Token->MnpToken.Event);
    FreePool(Token);
    return;
  }

  UINT32 Flag = 0;
  if (RxData->BroadcastFlag) Flag |= LinkFlagBroadcast;
  if (RxData->MulticastFlag) Flag |= LinkFlagMulticast;
  if (RxData->PromiscuousFlag) Flag |= LinkFlagPromiscuous;
  Token->CallBack(Token->IpInstance, Packet, EFI_SUCCESS, Flag, Token->Context);
}

VOID EFIAPI Ip4OnFrameReceived(EFI_EVENT Event, VOID *Context) {
  DpcQueue(TPL_CALLBACK, Ip4OnFrameReceivedDpc, Context);
}

// ---- Cancellation -------------------------------------------------------------------------------

BOOLEAN Ip4Matches(Ip4FrameMatcher Matcher, LinkTxToken *Token, VOID *Context) {
  return (Matcher == nullptr || Matcher(Token, Context)) ? TRUE : FALSE;
}

// Finishes the accepted frames of one queue. TRUE when the queue was left without frames.
BOOLEAN Ip4CancelQueuedFrames(ArpQue *Que, EFI_STATUS IoStatus, Ip4FrameMatcher Matcher,
                              VOID *Context) {
  LIST_ENTRY *Link = GetFirstNode(&Que->Frames);
  while (!IsNull(&Que->Frames, Link)) {
    LinkTxToken *Token = BASE_CR(Link, LinkTxToken, Link);
    if (!Ip4Matches(Matcher, Token, Context)) {
      Link = GetNextNode(&Que->Frames, Link);
      continue;
    }
    RemoveEntryList(Link);
    Ip4FinishFrame(Token, IoStatus);
    // The callback may have changed the list; start over (finished frames are gone from it).
    Link = GetFirstNode(&Que->Frames);
  }
  return IsListEmpty(&Que->Frames);
}

// Step 1 of the cancel: waiting frames. A queue that becomes empty has its ARP request
// cancelled; ARP signals OnResolved and dispatches the resolution procedure before Cancel
// returns, which frees the queue (and may free others), so the walk starts over. Empty queues
// are waiting for that procedure and are skipped.
VOID Ip4CancelWaitingFrames(Ip4Interface *Interface, EFI_STATUS IoStatus, Ip4FrameMatcher Matcher,
                            VOID *Context) {
  LIST_ENTRY *Link = GetFirstNode(&Interface->ArpQues);
  while (!IsNull(&Interface->ArpQues, Link)) {
    ArpQue *Que = BASE_CR(Link, ArpQue, Link);
    if (IsListEmpty(&Que->Frames) || !Ip4CancelQueuedFrames(Que, IoStatus, Matcher, Context)) {
      Link = GetNextNode(&Interface->ArpQues, Link);
      continue;
    }
    if (Interface->Arp != nullptr) {
      Interface->Arp->Cancel(Interface->Arp, &Que->Address, Que->OnResolved);
    }
    Link = GetFirstNode(&Interface->ArpQues);
  }
}

// Step 2 of the cancel: frames MNP holds. The accepted tokens are first moved to a private list
// (no callback runs during that walk); then each is cancelled in turn. MNP completes a cancelled
// token and dispatches its completion procedure, which unlinks it from wherever it is; a token
// MNP did not complete goes back to SentFrames.
VOID Ip4CancelSentFrames(Ip4Interface *Interface, Ip4FrameMatcher Matcher, VOID *Context) {
  LIST_ENTRY Cancelling;
  InitializeListHead(&Cancelling);
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Interface->SentFrames) {
    if (!Ip4Matches(Matcher, BASE_CR(Link, LinkTxToken, Link), Context)) continue;
    RemoveEntryList(Link);
    InsertTailList(&Cancelling, Link);
  }
  while (!IsListEmpty(&Cancelling)) {
    LIST_ENTRY *First = GetFirstNode(&Cancelling);
    LinkTxToken *Token = BASE_CR(First, LinkTxToken, Link);
    Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
    if (GetFirstNode(&Cancelling) == First) {
      RemoveEntryList(First);
      InsertTailList(&Interface->SentFrames, First);
    }
  }
}

}  // namespace

// ---- Published operations ---------------------------------------------------------------------

Ip4Interface *Ip4InterfaceCreate(EFI_MANAGED_NETWORK_PROTOCOL *Mnp, EFI_HANDLE Controller,
                                 EFI_HANDLE Image) {
  if (Mnp == nullptr) return nullptr;
  auto *Interface = static_cast<Ip4Interface *>(AllocatePool(sizeof(Ip4Interface)));
  if (Interface == nullptr) return nullptr;
  Interface->Signature = IP4_INTERFACE_SIGNATURE;
  InitializeListHead(&Interface->Link);
  Interface->RefCnt = 1;
  Interface->Address = 0;
  Interface->SubnetMask = 0;
  Interface->SubnetBroadcast = 0;
  Interface->NetBroadcast = 0;
  Interface->Configured = FALSE;
  Interface->Controller = Controller;
  Interface->Image = Image;
  Interface->Mnp = Mnp;
  Interface->Arp = nullptr;
  Interface->ArpHandle = nullptr;
  InitializeListHead(&Interface->ArpQues);
  InitializeListHead(&Interface->SentFrames);
  Interface->PendingReceive = nullptr;
  InitializeListHead(&Interface->IpInstances);
  Interface->PromiscuousWanted = FALSE;

  EFI_SIMPLE_NETWORK_MODE SnpMode;
  EFI_STATUS Status = Mnp->GetModeData(Mnp, nullptr, &SnpMode);
  if (EFI_ERROR(Status)) {
    FreePool(Interface);
    return nullptr;
  }
  Interface->Mac = SnpMode.CurrentAddress;
  Interface->BroadcastMac = SnpMode.BroadcastAddress;
  Interface->HwAddressSize = SnpMode.HwAddressSize;
  return Interface;
}

namespace {

// Closes and destroys the interface's ARP child, if any.
VOID Ip4DestroyArpChild(Ip4Interface *Interface) {
  if (Interface->ArpHandle == nullptr) return;
  if (Interface->Arp != nullptr) {
    gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Interface->Image,
                       Interface->Controller);
    Interface->Arp = nullptr;
  }
  NetDestroyServiceChild(Interface->Controller, Interface->Image,
                         &gEfiArpServiceBindingProtocolGuid, Interface->ArpHandle);
  Interface->ArpHandle = nullptr;
}

// Creates, opens and configures the ARP child for the interface's (non-zero) Address.
EFI_STATUS Ip4CreateArpChild(Ip4Interface *Interface) {
  EFI_HANDLE Child = nullptr;
  EFI_STATUS Status = NetCreateServiceChild(Interface->Controller, Interface->Image,
                                            &gEfiArpServiceBindingProtocolGuid, &Child);
  if (EFI_ERROR(Status)) return Status;
  Interface->ArpHandle = Child;

  EFI_ARP_PROTOCOL *Arp = nullptr;
  Status = gBS->OpenProtocol(Child, &gEfiArpProtocolGuid, reinterpret_cast<VOID **>(&Arp),
                             Interface->Image, Interface->Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (!EFI_ERROR(Status)) {
    Interface->Arp = Arp;
    UINT32 StationAddress = HTONL(Interface->Address);
    // Zero time-outs and retry count select the ARP driver's defaults.
    EFI_ARP_CONFIG_DATA Config = {IP4_ETHER_PROTO, 4, &StationAddress, 0, 0, 0};
    Status = Arp->Configure(Arp, &Config);
    if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  }
  Ip4DestroyArpChild(Interface);
  return Status;
}

}  // namespace

EFI_STATUS Ip4InterfaceSetAddress(Ip4Interface *Interface, UINT32 Address, UINT32 SubnetMask) {
  Interface->Address = Address;
  Interface->SubnetMask = SubnetMask;
  Interface->SubnetBroadcast = Address | ~SubnetMask;

  UINTN Class = NetAddressClass(Address);
  UINTN Length = MIN(NetMaskPrefixLength(SubnetMask), 8 * Class);
  Length = MIN(Length, IP4_MASK_MAX);
  Interface->NetBroadcast = Address | ~Ip4MaskTable[Length];

  Ip4DestroyArpChild(Interface);
  if (Address == 0) {
    // Without an address there is nothing to resolve: the interface is used while the address
    // is being acquired.
    Interface->Configured = TRUE;
    return EFI_SUCCESS;
  }
  EFI_STATUS Status = Ip4CreateArpChild(Interface);
  if (EFI_ERROR(Status)) return Status;
  Interface->Configured = TRUE;
  return EFI_SUCCESS;
}

namespace {

// Resolves a unicast next hop. EFI_SUCCESS: the token's DstMac is known, send it now.
// EFI_NOT_READY: the token now waits in a queue. Any other status: nothing was kept.
EFI_STATUS Ip4ResolveNextHop(Ip4Interface *Interface, LinkTxToken *Token, UINT32 NextHop) {
  if (Interface->Arp == nullptr) return EFI_NO_MAPPING;
  UINT32 Address = HTONL(NextHop);
  EFI_STATUS Status = Interface->Arp->Request(Interface->Arp, &Address, nullptr, &Token->DstMac);
  if (Status != EFI_NOT_READY) return Status;

  ArpQue *Que = Ip4FindArpQue(Interface, Address);
  if (Que != nullptr) {
    InsertTailList(&Que->Frames, &Token->Link);
    return EFI_NOT_READY;
  }
  Que = Ip4CreateArpQue(Interface, Address);
  if (Que == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Interface->Arp->Request(Interface->Arp, &Que->Address, Que->OnResolved, &Que->Mac);
  if (Status == EFI_SUCCESS) {
    // Answered from the cache after all: no resolution will signal the queue.
    Token->DstMac = Que->Mac;
    Ip4FreeArpQue(Que, EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  if (Status != EFI_NOT_READY) {
    Ip4FreeArpQue(Que, Status);
    return Status;
  }
  InsertHeadList(&Que->Frames, &Token->Link);
  InsertHeadList(&Interface->ArpQues, &Que->Link);
  return EFI_NOT_READY;
}

}  // namespace

EFI_STATUS Ip4InterfaceSend(Ip4Interface *Interface, Ip4Instance *IpInstance, NetBuf *Packet,
                            UINT32 NextHop, Ip4FrameCallback CallBack, VOID *Context) {
  ASSERT(Interface->Configured);
  LinkTxToken *Token = Ip4WrapLinkTxToken(Interface, IpInstance, Packet, CallBack, Context);
  if (Token == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status;
  if (NextHop == IP4_ADDRESS_LIMITED_BROADCAST) {
    Token->DstMac = Interface->BroadcastMac;
    Status = EFI_SUCCESS;
  } else if (Ip4IsMulticast(NextHop)) {
    Status = MulticastMac(Interface->Mnp, NextHop, &Token->DstMac);
  } else {
    Status = Ip4ResolveNextHop(Interface, Token, NextHop);
    if (Status == EFI_NOT_READY) return EFI_SUCCESS;
  }
  if (!EFI_ERROR(Status)) Status = Ip4TransmitFrame(Interface, Token);
  if (EFI_ERROR(Status)) {
    Ip4FreeLinkTxToken(Token);
    return Status;
  }
  return EFI_SUCCESS;
}

VOID Ip4InterfaceCancelFrames(Ip4Interface *Interface, EFI_STATUS IoStatus,
                              Ip4FrameMatcher Matcher, VOID *Context) {
  Ip4CancelWaitingFrames(Interface, IoStatus, Matcher, Context);
  Ip4CancelSentFrames(Interface, Matcher, Context);
}

EFI_STATUS Ip4InterfaceReceive(Ip4Interface *Interface, Ip4Instance *IpInstance,
                               Ip4FrameCallback CallBack, VOID *Context) {
  if (Interface->PendingReceive != nullptr) return EFI_ALREADY_STARTED;
  auto *Token = static_cast<LinkRxToken *>(AllocatePool(sizeof(LinkRxToken)));
  if (Token == nullptr) return EFI_OUT_OF_RESOURCES;
  Token->Signature = IP4_FRAME_RX_SIGNATURE;
  Token->Interface = Interface;
  Token->IpInstance = IpInstance;
  Token->CallBack = CallBack;
  Token->Context = Context;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Ip4OnFrameReceived, Token,
                                       &Token->MnpToken.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Token);
    return EFI_OUT_OF_RESOURCES;
  }
  Token->MnpToken.Status = EFI_NOT_READY;
  Token->MnpToken.Packet.RxData = nullptr;

  Interface->PendingReceive = Token;
  Status = Interface->Mnp->Receive(Interface->Mnp, &Token->MnpToken);
  if (EFI_ERROR(Status)) {
    Interface->PendingReceive = nullptr;
    gBS->CloseEvent(Token->MnpToken.Event);
    FreePool(Token);
    return Status;
  }
  return EFI_SUCCESS;
}

VOID Ip4InterfaceCancelReceive(Ip4Interface *Interface) {
  LinkRxToken *Token = Interface->PendingReceive;
  if (Token == nullptr) return;
  TplGuard Guard(TPL_CALLBACK);
  Interface->PendingReceive = nullptr;
  Interface->Mnp->Cancel(Interface->Mnp, &Token->MnpToken);
}

EFI_STATUS Ip4InterfaceFree(Ip4Interface *Interface, Ip4Instance *IpInstance) {
  Ip4InterfaceCancelFrames(Interface, EFI_ABORTED, Ip4FrameMatchesInstance, IpInstance);
  ASSERT(Interface->RefCnt > 0);
  if (--Interface->RefCnt > 0) return EFI_SUCCESS;

  Ip4InterfaceCancelFrames(Interface, EFI_ABORTED, Ip4FrameMatchesInstance, nullptr);
  Ip4InterfaceCancelReceive(Interface);
  ASSERT(IsListEmpty(&Interface->IpInstances));
  ASSERT(IsListEmpty(&Interface->ArpQues));
  ASSERT(IsListEmpty(&Interface->SentFrames));
  if (Interface->Arp != nullptr) Ip4DestroyArpChild(Interface);
  RemoveEntryList(&Interface->Link);
  FreePool(Interface);
  return EFI_SUCCESS;
}

BOOLEAN Ip4FrameMatchesInstance(LinkTxToken *Frame, VOID *Context) {
  return Frame->IpInstance == static_cast<Ip4Instance *>(Context) ? TRUE : FALSE;
}

BOOLEAN Ip4FrameMatchesPacket(LinkTxToken *Frame, VOID *Context) {
  return (Frame->Packet == Context || Frame->Context == Context) ? TRUE : FALSE;
}

VOID Ip4ReleaseSentPacket(Ip4Instance *IpInstance, NetBuf *Packet, EFI_STATUS IoStatus,
                          UINT32 LinkFlag, VOID *Context) {
  NetBufRelease(Packet);
}
