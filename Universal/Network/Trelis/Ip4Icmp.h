// ICMP (RFC 792) on the input path: the stack answers echo requests, applies redirects to the
// route caches of the instances that sent the redirected traffic, and passes every other valid
// message to the instances (errors marked EFI_ICMP_ERROR). It never originates ICMP errors.
#pragma once

#include "Ip4Common.h"
#include "Wire/Icmp.h"

// Class of an ICMP type (IcmpClassTable).
enum IcmpClass : UINT8 {
  IcmpInvalidMessage = 0,
  IcmpErrorMessage = 1,
  IcmpQueryMessage = 2,
};

// The class of ICMP types 0 to 16; types above 16 are never classified (they are dropped).
inline constexpr UINT8 ICMP_TYPE_MAX_CLASSIFIED = 16;
inline constexpr UINT8 IcmpClassTable[ICMP_TYPE_MAX_CLASSIFIED + 1] = {
    IcmpQueryMessage,   IcmpInvalidMessage, IcmpInvalidMessage, IcmpErrorMessage,
    IcmpErrorMessage,   IcmpErrorMessage,   IcmpInvalidMessage, IcmpInvalidMessage,
    IcmpQueryMessage,   IcmpInvalidMessage, IcmpInvalidMessage, IcmpErrorMessage,
    IcmpErrorMessage,   IcmpQueryMessage,   IcmpInvalidMessage, IcmpQueryMessage,
    IcmpQueryMessage};

// Bytes of an ICMP error message that the handlers read: the 8-byte ICMP header and the quoted
// 20-byte IPv4 header.
inline constexpr UINT32 ICMP_ERROR_MIN_LENGTH = sizeof(IcmpErrorHead);

// IcmpInput: one received ICMP message. Packet holds the message (the IP header stripped; its
// host-order record is Head, also reachable through Packet->Ip.Ip4) and is always consumed:
// answered, passed to Demultiplex or released here. EFI_SUCCESS; EFI_INVALID_PARAMETER for a
// malformed, unknown or (for a redirect) inapplicable message; EFI_OUT_OF_RESOURCES when an
// echo reply could not be built; or the status of SendDatagram / Demultiplex.
EFI_STATUS IcmpInput(Ip4Service *Service, EFI_IP4_HEADER *Head, NetBuf *Packet);
