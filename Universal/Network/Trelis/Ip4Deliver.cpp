// Delivery to instances: acceptance, queuing with a receive timeout, pairing with receive
// tokens, and the recycling of delivered datagrams.
#include "Ip4Deliver.h"

#include "Ip4Impl.h"

namespace {

// Receive timeouts are in microseconds, lives in ticks of one second; rounded up.
constexpr UINT32 IP4_MICROSECONDS_PER_TICK = 1000000;
// A receive timeout of this value means the instance never receives.
constexpr UINT32 IP4_RECEIVE_NEVER = 0xFFFFFFFF;

UINT32 Ip4LifeFromTimeout(UINT32 Microseconds) {
  return Microseconds / IP4_MICROSECONDS_PER_TICK +
         (Microseconds % IP4_MICROSECONDS_PER_TICK != 0 ? 1 : 0);
}

UINT32 Ip4HeaderBytes(const EFI_IP4_HEADER *Head) { return (UINT32)Head->HeaderLength * 4; }

// The protocol an instance filters a datagram by: an ICMP error counts as the protocol of the
// datagram it quotes. FALSE when the instance refuses the ICMP error (or it is too short).
BOOLEAN Ip4FilterProtocol(Ip4Instance *Instance, EFI_IP4_HEADER *Head, NetBuf *Packet,
                          UINT8 *Protocol) {
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  *Protocol = Head->Protocol;
  if (*Protocol != IP4_PROTOCOL_ICMP || Config.AcceptAnyProtocol ||
      Config.DefaultProtocol == IP4_PROTOCOL_ICMP) {
    return TRUE;
  }
  UINT8 Type = 0;
  if (NetBufCopyOut(Packet, 0, 1, &Type) != 1) return FALSE;
  if (Type > ICMP_TYPE_MAX_CLASSIFIED || IcmpClassTable[Type] != IcmpErrorMessage) return TRUE;
  if (!Config.AcceptIcmpErrors) return FALSE;
  // 8 bytes of ICMP header, then the Protocol byte (offset 9) of the quoted IPv4 header.
  constexpr UINT32 QuotedProtocolOffset = sizeof(IcmpHead) + 4 + offsetof(EFI_IP4_HEADER, Protocol);
  return NetBufCopyOut(Packet, QuotedProtocolOffset, 1, Protocol) == 1 ? TRUE : FALSE;
}

BOOLEAN Ip4InstanceJoined(const Ip4Instance *Instance, UINT32 Group) {
  UINT32 NetworkOrder = HTONL(Group);
  for (UINT32 Index = 0; Index < Instance->GroupCount; ++Index) {
    if (Instance->GroupTable[Index] == NetworkOrder) return TRUE;
  }
  return FALSE;
}

// A raw-data instance's private copy of the datagram, led by its full wire-order header. For a
// reassembled datagram the header of its first fragment is made to describe the whole one.
NetBuf *Ip4RawCopy(NetBuf *Packet, const EFI_IP4_HEADER *Head) {
  UINT32 HeadLen = Ip4HeaderBytes(Head);
  NetBuf *Copy = NetBufDeepCopy(Packet, nullptr, HeadLen);
  if (Copy == nullptr) return nullptr;
  UINT8 *Bytes = NetBufGrow(Copy, HeadLen, TRUE);
  if (Bytes == nullptr) {
    NetBufRelease(Copy);
    return nullptr;
  }
  CopyMem(Bytes, Head, HeadLen);
  auto *Wire = reinterpret_cast<EFI_IP4_HEADER *>(Bytes);
  BOOLEAN Joined =
      ((Wire->Fragmentation & (IP4_FRAGMENT_MORE_FRAGMENTS | IP4_FRAGMENT_OFFSET_MASK)) != 0 ||
       Wire->TotalLength != Copy->TotalSize)
          ? TRUE
          : FALSE;
  if (Joined) {
    Wire->TotalLength = (UINT16)Copy->TotalSize;
    Wire->Fragmentation &= IP4_FRAGMENT_DONT_FRAGMENT;
  }
  SwapHeaderOrder(Wire);
  if (Joined) {
    Wire->Checksum = 0;
    Wire->Checksum = (UINT16)~NetBlockSum16(Bytes, HeadLen);
  }
  // Marks the copy as one that leads with its wire header and has no header record.
  Copy->Ip.Ip4 = nullptr;
  return Copy;
}

// A private copy of a shared datagram for a non-raw instance (with its own host-order header
// in the head room) or for a raw one (whose copy already leads with its header).
NetBuf *Ip4PrivateCopy(NetBuf *Packet, BOOLEAN Raw) {
  if (Raw) return NetBufDeepCopy(Packet, nullptr, 0);
  NetBuf *Copy = NetBufDeepCopy(Packet, nullptr, IP4_PACKET_HEAD_ROOM);
  if (Copy == nullptr) return nullptr;
  UINT32 HeadLen = Ip4HeaderBytes(Packet->Ip.Ip4);
  UINT8 *Bytes = NetBufGrow(Copy, HeadLen, TRUE);
  if (Bytes == nullptr) {
    NetBufRelease(Copy);
    return nullptr;
  }
  CopyMem(Bytes, Packet->Ip.Ip4, HeadLen);
  Copy->Ip.Ip4 = reinterpret_cast<EFI_IP4_HEADER *>(Bytes);
  NetBufShrink(Copy, HeadLen, TRUE);
  return Copy;
}

BOOLEAN Ip4IsShared(const NetBuf *Packet) {
  return (Packet->RefCnt > 1 || Packet->Vector->RefCnt > 1) ? TRUE : FALSE;
}

}  // namespace

EFI_STATUS Demultiplex(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet, UINT8 *Options,
                       UINT32 OptionsLength) {
  UINTN Enqueued = 0;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Link, Ip4Interface, Link);
    if (Interface->Configured) {
      Enqueued += InterfaceEnqueue(Service, Head, Packet, Options, OptionsLength, Interface);
    }
  }
  NetBufRelease(Packet);
  if (Enqueued == 0) return EFI_NOT_FOUND;

  LIST_FOR_EACH(Link, &Service->Interfaces) {
    Ip4Interface *Interface = BASE_CR(Link, Ip4Interface, Link);
    if (Interface->Configured) InterfaceDeliver(Service, Interface);
  }
  return EFI_SUCCESS;
}

UINTN InterfaceEnqueue(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet, UINT8 *Options,
                       UINT32 OptionsLength, Ip4Interface *Interface) {
  Ip4RxInfo *Info = Ip4GetRxInfo(Packet);
  INT64 LocalCast = Info->Cast;
  if (LocalCast != CastMulticast && LocalCast != CastLocalBroadcast) {
    if (Interface->Address == IP4_ADDRESS_ANY) {
      // An interface still without an address takes every datagram as its own.
      LocalCast = CastLocalHost;
    } else {
      LocalCast = InterfaceCast(Ip4HeaderDestination(Head), Interface);
      if (LocalCast == CastNone) {
        if (!Interface->PromiscuousWanted) return 0;
        LocalCast = CastPromiscuous;
      }
    }
  }

  INT64 SavedCast = Info->Cast;
  Info->Cast = LocalCast;
  UINTN Enqueued = 0;
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Interface->IpInstances) {
    Ip4Instance *Instance = BASE_CR(Link, Ip4Instance, AddrLink);
    if (InstanceEnqueue(Instance, Head, Packet) == EFI_SUCCESS) Enqueued++;
  }
  Info->Cast = SavedCast;
  return Enqueued;
}

BOOLEAN InstanceAccepts(Ip4Instance *Instance, EFI_IP4_HEADER *Head, NetBuf *Packet) {
  const EFI_IP4_CONFIG_DATA &Config = Instance->ConfigData;
  if (Config.ReceiveTimeout == IP4_RECEIVE_NEVER) return FALSE;
  if (Config.AcceptPromiscuous) return TRUE;

  UINT8 Protocol = 0;
  if (!Ip4FilterProtocol(Instance, Head, Packet, &Protocol)) return FALSE;
  if (!Config.AcceptAnyProtocol && Protocol != Config.DefaultProtocol) return FALSE;

  INT64 Cast = Ip4GetRxInfo(Packet)->Cast;
  if (Cast > CastMulticast) return Config.AcceptBroadcast;
  if (Cast != CastMulticast) return TRUE;
  if (!Config.UseDefaultAddress && Instance->Interface->Address == IP4_ADDRESS_ANY) return TRUE;
  return Ip4InstanceJoined(Instance, Ip4HeaderDestination(Head));
}

EFI_STATUS InstanceEnqueue(Ip4Instance *Instance, EFI_IP4_HEADER *Head, NetBuf *Packet) {
  if (Instance->State != InstanceConfigured) return EFI_NOT_STARTED;
  if (!InstanceAccepts(Instance, Head, Packet)) return EFI_INVALID_PARAMETER;

  NetBuf *Copy = Instance->ConfigData.RawData ? Ip4RawCopy(Packet, Head) : NetBufShare(Packet);
  if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  Ip4GetRxInfo(Copy)->Life = Ip4LifeFromTimeout(Instance->ConfigData.ReceiveTimeout);
  InsertTailList(&Instance->Received, &Copy->List);
  return EFI_SUCCESS;
}

EFI_STATUS InstanceDeliver(Ip4Instance *Instance) {
  BOOLEAN Raw = Instance->ConfigData.RawData;
  while (!IsListEmpty(&Instance->Received) && !NetMapEmpty(&Instance->RxTokens)) {
    NetBuf *Packet = BASE_CR(GetFirstNode(&Instance->Received), NetBuf, List);
    if (!Raw && Packet->Ip.Ip4 == nullptr) {
      // Queued as a raw copy before the instance was reconfigured without raw data: it has no
      // header record to describe, so it is dropped.
      RemoveEntryList(&Packet->List);
      NetBufRelease(Packet);
      continue;
    }
    RxWrap *Wrap;
    if (Ip4IsShared(Packet)) {
      NetBuf *Copy = Ip4PrivateCopy(Packet, Raw);
      if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
      Wrap = WrapRxData(Instance, Copy);
      if (Wrap == nullptr) {
        NetBufRelease(Copy);
        return EFI_OUT_OF_RESOURCES;
      }
      RemoveEntryList(&Packet->List);
      NetBufRelease(Packet);
    } else {
      Wrap = WrapRxData(Instance, Packet);
      if (Wrap == nullptr) return EFI_OUT_OF_RESOURCES;
      RemoveEntryList(&Packet->List);
    }

    EfiAcquireLock(&Instance->RecycleLock);
    InsertHeadList(&Instance->Delivered, &Wrap->Link);
    EfiReleaseLock(&Instance->RecycleLock);

    auto *Token =
        static_cast<EFI_IP4_COMPLETION_TOKEN *>(NetMapTakeFirst(&Instance->RxTokens, nullptr));
    Token->Status = Ip4GetRxInfo(Wrap->Packet)->Status;
    Token->Packet.RxData = &Wrap->RxData;
    gBS->SignalEvent(Token->Event);
  }
  return EFI_SUCCESS;
}

VOID InterfaceDeliver(Ip4Service *Service, Ip4Interface *Interface) {
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Interface->IpInstances) {
    InstanceDeliver(BASE_CR(Link, Ip4Instance, AddrLink));
  }
}

RxWrap *WrapRxData(Ip4Instance *Instance, NetBuf *Packet) {
  UINT32 Count = Packet->BlockOpNum;
  UINTN Size = sizeof(RxWrap) + (UINTN)(Count - 1) * sizeof(EFI_IP4_FRAGMENT_DATA);
  auto *Wrap = static_cast<RxWrap *>(AllocateZeroPool(Size));
  if (Wrap == nullptr) return nullptr;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, RecycleRxWrap, Wrap,
                                       &Wrap->RxData.RecycleSignal);
  if (EFI_ERROR(Status)) {
    FreePool(Wrap);
    return nullptr;
  }
  InitializeListHead(&Wrap->Link);
  Wrap->IpInstance = Instance;
  Wrap->Packet = Packet;

  EFI_IP4_RECEIVE_DATA *RxData = &Wrap->RxData;
  if (!Instance->ConfigData.RawData) {
    EFI_IP4_HEADER *Head = SwapHeaderOrder(Packet->Ip.Ip4);
    UINT32 HeadLen = Ip4HeaderBytes(Head);
    RxData->HeaderLength = HeadLen;
    RxData->Header = Head;
    RxData->OptionsLength = HeadLen - IP4_HEADER_MIN_LENGTH;
    RxData->Options = (HeadLen > IP4_HEADER_MIN_LENGTH)
                          ? reinterpret_cast<UINT8 *>(Head) + IP4_HEADER_MIN_LENGTH
                          : nullptr;
  }
  RxData->DataLength = Packet->TotalSize;
  NetBufToFragments(Packet, reinterpret_cast<NetFragment *>(RxData->FragmentTable), &Count);
  RxData->FragmentCount = Count;
  return Wrap;
}

VOID EFIAPI RecycleRxWrap(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<RxWrap *>(Context);
  Ip4Instance *Instance = Wrap->IpInstance;
  if (Instance != nullptr) {
    EfiAcquireLock(&Instance->RecycleLock);
    RemoveEntryList(&Wrap->Link);
    EfiReleaseLock(&Instance->RecycleLock);
  }
  NetBufRelease(Wrap->Packet);
  gBS->CloseEvent(Wrap->RxData.RecycleSignal);
  FreePool(Wrap);
}

VOID Ip4InstanceAgeReceived(Ip4Instance *Instance) {
  LIST_ENTRY *Link;
  LIST_ENTRY *Next;
  LIST_FOR_EACH_SAFE(Link, Next, &Instance->Received) {
    NetBuf *Packet = BASE_CR(Link, NetBuf, List);
    Ip4RxInfo *Info = Ip4GetRxInfo(Packet);
    if (Info->Life == 0 || --Info->Life > 0) continue;
    RemoveEntryList(Link);
    NetBufRelease(Packet);
  }
}

VOID DetachDelivered(Ip4Instance *Instance) {
  EfiAcquireLock(&Instance->RecycleLock);
  while (!IsListEmpty(&Instance->Delivered)) {
    RxWrap *Wrap = BASE_CR(NetListTakeFirst(&Instance->Delivered), RxWrap, Link);
    InitializeListHead(&Wrap->Link);
    Wrap->IpInstance = nullptr;
  }
  EfiReleaseLock(&Instance->RecycleLock);
}
