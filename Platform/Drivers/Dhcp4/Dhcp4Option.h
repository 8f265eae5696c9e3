// DHCP messages as EFI_DHCP4_PACKET records: building them option by option, and walking,
// finding and validating the options of a received one (RFC 2131, RFC 2132, long options of
// RFC 3396, the overload of the file and sname fields).
//
// A packet's Size is the bytes of the whole record, Length the bytes from Dhcp4.Header to the
// last option byte. Option data is in wire order; multi-byte values are read with the helpers
// below, which take host-order results.
#pragma once

#include "Protocol/Dhcp4.h"
#include "Runtime/Base.h"
#include "Wire/Dhcp.h"

// Bytes of the fixed header and the magic cookie; the options start here.
inline constexpr UINT32 DHCP4_OPTIONS_OFFSET = sizeof(DhcpHead);
// Bytes of EFI_DHCP4_PACKET in front of Dhcp4.Header (Size and Length).
inline constexpr UINT32 DHCP4_PACKET_PREFIX = 8;
// Messages are padded to at least this many bytes (the BOOTP minimum, RFC 1542).
inline constexpr UINT32 DHCP4_MIN_MESSAGE = 300;

// Dhcp4OptionSpace: bytes an option of Length data bytes takes on the wire, split into pieces of
// at most 255 bytes as RFC 3396 does (a zero-length option still takes its code and length).
UINT32 Dhcp4OptionSpace(UINT32 Length);

// Dhcp4PacketNew: a zero-filled packet with room for OptionSpace option bytes (the End option
// included) and for padding to DHCP4_MIN_MESSAGE; Length covers the header and the cookie, which
// is set. Null when out of pool. The caller owns it (FreePool).
EFI_DHCP4_PACKET *Dhcp4PacketNew(UINT32 OptionSpace);

// Dhcp4PacketAppend: appends option Code with Length bytes of Data (split as Dhcp4OptionSpace
// says). TRUE, or FALSE (the packet unchanged) when Code is pad or end or the room is too small.
BOOLEAN Dhcp4PacketAppend(EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Length, const VOID *Data);

// Dhcp4PacketFinish: appends the End option and pads with zeros to DHCP4_MIN_MESSAGE bytes where
// the room allows. TRUE, or FALSE when there is no room for End.
BOOLEAN Dhcp4PacketFinish(EFI_DHCP4_PACKET *Packet);

// Dhcp4PacketValid: TRUE when Packet's Length covers the header and the cookie, fits its Size,
// the cookie is right and every option (in the options field and in overloaded fields) lies
// inside its field.
BOOLEAN Dhcp4PacketValid(const EFI_DHCP4_PACKET *Packet);

// Called for each option in wire order; any status but EFI_SUCCESS stops the walk and is
// returned by it. The option points into the packet.
typedef EFI_STATUS (*Dhcp4OptionVisitor)(const EFI_DHCP4_PACKET_OPTION *Option, VOID *Context);

// Dhcp4WalkOptions: visits every option except pad and end: the options field first, then the
// file field and the sname field when the overload option names them. EFI_SUCCESS,
// EFI_INVALID_PARAMETER for a packet Dhcp4PacketValid refuses (nothing visited), or the first
// status a visitor returned.
EFI_STATUS Dhcp4WalkOptions(const EFI_DHCP4_PACKET *Packet, Dhcp4OptionVisitor Visit,
                            VOID *Context);

// Dhcp4FindOption: the first option with Code (pointing into Packet), or null when there is none
// or the packet is not valid.
const EFI_DHCP4_PACKET_OPTION *Dhcp4FindOption(const EFI_DHCP4_PACKET *Packet, UINT8 Code);

// Dhcp4OptionAddress: the first address of option Code when it has at least 4 bytes, in host
// order; Default otherwise.
UINT32 Dhcp4OptionAddress(const EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Default);

// Dhcp4OptionUint32: the 32-bit value of option Code when it has exactly 4 bytes, in host order;
// Default otherwise.
UINT32 Dhcp4OptionUint32(const EFI_DHCP4_PACKET *Packet, UINT8 Code, UINT32 Default);

// Dhcp4MessageType: the value of the message-type option, or 0 when there is none.
UINT8 Dhcp4MessageType(const EFI_DHCP4_PACKET *Packet);

// Dhcp4PacketCopy: a pool copy of Packet with Size = its Length plus the prefix, or null when out
// of pool. The caller owns it.
EFI_DHCP4_PACKET *Dhcp4PacketCopy(const EFI_DHCP4_PACKET *Packet);

// Dhcp4PacketFromBytes: a packet holding Length bytes of a message as received (from the header
// on), or null when out of pool or Length is 0. The caller owns it.
EFI_DHCP4_PACKET *Dhcp4PacketFromBytes(const UINT8 *Bytes, UINT32 Length);

// Dhcp4ReadAddress / Dhcp4WriteAddress: an EFI_IPv4_ADDRESS (network order) as a host-order
// value and back.
UINT32 Dhcp4ReadAddress(const EFI_IPv4_ADDRESS &Address);
EFI_IPv4_ADDRESS Dhcp4WriteAddress(UINT32 Value);
