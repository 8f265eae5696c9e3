// ICMP input: echo replies, redirects into the instance route caches, and the hand-over of
// errors and queries to the instances.
#include "Ip4Icmp.h"

#include "Ip4Impl.h"

namespace {

// TimeToLive of the echo replies the stack sends.
constexpr UINT8 ICMP_REPLY_TIME_TO_LIVE = 64;

Ip4RxInfo *RxInfoOf(NetBuf *Packet) { return reinterpret_cast<Ip4RxInfo *>(Packet->ProtoData); }

// Releases a message the stack does not take, counting why.
EFI_STATUS Drop(NetBuf *Packet, UINT64 *Reason) {
  (*Reason)++;
  NetBufRelease(Packet);
  return EFI_INVALID_PARAMETER;
}

// IcmpEchoReply: answers the echo request in Packet (consumed) from the interface SendDatagram
// picks. The status of SendDatagram, or EFI_OUT_OF_RESOURCES when the reply could not be built.
EFI_STATUS IcmpEchoReply(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet) {
  NetBuf *Reply = NetBufDeepCopy(Packet, nullptr, IP4_PACKET_HEAD_ROOM);
  if (Reply == nullptr) {
    Service->ControlStatistics.IcmpEchoNotAnswered++;
    NetBufRelease(Packet);
    return EFI_OUT_OF_RESOURCES;
  }
  // A deep copy is one block, so the whole message is contiguous behind its first byte.
  UINT8 *Message = NetBufByteAt(Reply, 0, nullptr);
  auto *Icmp = reinterpret_cast<IcmpHead *>(Message);
  Icmp->Type = ICMP_TYPE_ECHO_REPLY;
  Icmp->Checksum = 0;
  Icmp->Checksum = (UINT16)~NetBlockSum16(Message, Reply->TotalSize);

  EFI_IP4_HEADER ReplyHead = {};
  ReplyHead.TypeOfService = 0;
  ReplyHead.Fragmentation = 0;
  ReplyHead.TimeToLive = ICMP_REPLY_TIME_TO_LIVE;
  ReplyHead.Protocol = IP4_PROTOCOL_ICMP;
  Ip4HeaderSetSource(&ReplyHead, IP4_ADDRESS_ANY);
  Ip4HeaderSetDestination(&ReplyHead, Ip4HeaderSource(Head));

  EFI_STATUS Status = SendDatagram(Service, nullptr, Reply, &ReplyHead, nullptr, 0,
                                   IP4_ADDRESS_ANY, Ip4ReleaseSentPacket, nullptr);
  if (EFI_ERROR(Status)) {
    Service->ControlStatistics.IcmpEchoNotAnswered++;
    NetBufRelease(Reply);
  }
  NetBufRelease(Packet);
  return Status;
}

// IcmpRedirect: applies the redirect in Packet (consumed; Error is its first 28 bytes) to the
// cached decisions of the instances on the interface that sent the redirected datagram, where
// the sender of the redirect is the current next hop. EFI_SUCCESS, or EFI_INVALID_PARAMETER
// when no interface has the quoted source or the new gateway is off its subnet.
EFI_STATUS IcmpRedirect(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet,
                        const IcmpErrorHead *Error) {
  UINT32 QuotedSource = Ip4AddressToHost(Error->IpHead.SourceAddress);
  UINT32 QuotedDestination = Ip4AddressToHost(Error->IpHead.DestinationAddress);
  UINT32 Gateway = NTOHL(Error->Fourth);
  Ip4Interface *Interface = FindInterfaceByAddress(Service, QuotedSource);
  if (Interface == nullptr || ((Gateway ^ Interface->Address) & Interface->SubnetMask) != 0) {
    return Drop(Packet, &Service->ControlStatistics.IcmpRedirectIgnored);
  }

  UINT32 Sender = Ip4HeaderSource(Head);
  LIST_ENTRY *Link;
  LIST_FOR_EACH(Link, &Interface->IpInstances) {
    Ip4Instance *Instance = BASE_CR(Link, Ip4Instance, AddrLink);
    if (Instance->InstanceRouteTable == nullptr) continue;
    RouteCacheEntry *Cached =
        RouteCacheFind(Instance->InstanceRouteTable, QuotedDestination, QuotedSource);
    if (Cached == nullptr) continue;
    if (Cached->NextHop == Sender) Cached->NextHop = Gateway;
    RouteCacheEntryRelease(Cached);
  }
  NetBufRelease(Packet);
  return EFI_SUCCESS;
}

// IcmpErrorInput: an error message (Packet consumed): redirects are applied, the others are
// passed to the instances marked EFI_ICMP_ERROR.
EFI_STATUS IcmpErrorInput(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet) {
  if (Packet->TotalSize < ICMP_ERROR_MIN_LENGTH) {
    return Drop(Packet, &Service->ControlStatistics.IcmpErrorTooShort);
  }
  IcmpErrorHead Error;
  NetBufCopyOut(Packet, 0, sizeof(Error), reinterpret_cast<UINT8 *>(&Error));
  if (Error.Head.Type == ICMP_TYPE_REDIRECT) return IcmpRedirect(Service, Head, Packet, &Error);
  RxInfoOf(Packet)->Status = EFI_ICMP_ERROR;
  return Demultiplex(Service, Head, Packet, nullptr, 0);
}

// IcmpQueryInput: a query message (Packet consumed): echo requests are answered, the others
// passed to the instances.
EFI_STATUS IcmpQueryInput(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet) {
  if (Packet->TotalSize < sizeof(IcmpQueryHead)) {
    return Drop(Packet, &Service->ControlStatistics.IcmpQueryTooShort);
  }
  UINT8 Type = *NetBufByteAt(Packet, 0, nullptr);
  if (Type == ICMP_TYPE_ECHO_REQUEST) return IcmpEchoReply(Service, Head, Packet);
  return Demultiplex(Service, Head, Packet, nullptr, 0);
}

}  // namespace

EFI_STATUS IcmpInput(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet) {
  Ip4ControlStatistics *Drops = &Service->ControlStatistics;
  if (Packet->TotalSize < sizeof(IcmpHead)) return Drop(Packet, &Drops->IcmpTooShort);
  IcmpHead Icmp;
  NetBufCopyOut(Packet, 0, sizeof(Icmp), reinterpret_cast<UINT8 *>(&Icmp));
  if (Icmp.Type > ICMP_TYPE_MAX_CLASSIFIED) return Drop(Packet, &Drops->IcmpUnknownType);
  if (Icmp.Checksum != 0 && NetBufSum16(Packet) != 0xFFFF) {
    return Drop(Packet, &Drops->IcmpBadChecksum);
  }

  switch (IcmpClassTable[Icmp.Type]) {
    case IcmpErrorMessage:
      return IcmpErrorInput(Service, Head, Packet);
    case IcmpQueryMessage:
      return IcmpQueryInput(Service, Head, Packet);
    default:
      return Drop(Packet, &Drops->IcmpUnknownType);
  }
}
