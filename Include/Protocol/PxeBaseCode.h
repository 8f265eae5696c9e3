// EFI_PXE_BASE_CODE_PROTOCOL: the network boot agent (DHCP, discovery, TFTP, UDP) of a NIC.
// Addresses in network order.
#pragma once

#include "Uefi/UefiSpec.h"

// Describes the call table and the state block through which a boot loader drives the network boot
// agent of a NIC. A caller finds the protocol by its GUID, calls Start, and can then use Dhcp,
// Discover, Mtftp and the UDP services until Stop. Results of those exchanges appear in the
// structure that Mode points to, as flags paired with raw packets. SetParameters, SetStationIp and
// SetPackets change parts of that state through the agent instead of by direct writes. Firmware
// and loader are built separately, so the layouts are a binary contract, which the static_asserts
// pin for 8-byte pointers.
inline constexpr EFI_GUID gEfiPxeBaseCodeProtocolGuid = {
    0x03c4e603, 0xac28, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

#define EFI_PXE_BASE_CODE_PROTOCOL_REVISION 0x00010000ULL

// These limits size arrays embedded in the mode structure, so changing one moves the members
// behind it. One more ARP entry, for example, would push RouteTableEntries from offset 9404 to
// 9452.
#define EFI_PXE_BASE_CODE_MAX_IPCNT 8
#define EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES 8
#define EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES 8

typedef UINT16 EFI_PXE_BASE_CODE_UDP_PORT;

// IP filter bits.
#define EFI_PXE_BASE_CODE_IP_FILTER_STATION_IP 0x0001
// The filter bits can be ORed together. All four give 0x000F, which still fits the UINT8 Filters
// member although the constants are written with 16 bits.
#define EFI_PXE_BASE_CODE_IP_FILTER_BROADCAST 0x0002
#define EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS 0x0004
#define EFI_PXE_BASE_CODE_IP_FILTER_PROMISCUOUS_MULTICAST 0x0008

// UdpWrite/UdpRead OpFlags.
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP 0x0001
// An ANY flag turns the matching address or port argument from a required value into a wildcard.
// On a read, the agent can then report the value it actually saw through that pointer.
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT 0x0002
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP 0x0004
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT 0x0008
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER 0x0010
#define EFI_PXE_BASE_CODE_UDP_OPFLAGS_MAY_FRAGMENT 0x0020

// The fixed UINT32 base keeps the argument four bytes wide on both sides of the call. FIRST and
// LAST are exclusive bounds, not operations: a valid value satisfies FIRST < op < LAST, so 1 to 7.
// The multicast group has no write operation.
enum EFI_PXE_BASE_CODE_TFTP_OPCODE : UINT32 {
  EFI_PXE_BASE_CODE_TFTP_FIRST = 0,
  EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE = 1,
  EFI_PXE_BASE_CODE_TFTP_READ_FILE = 2,
  EFI_PXE_BASE_CODE_TFTP_WRITE_FILE = 3,
  EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY = 4,
  EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE = 5,
  EFI_PXE_BASE_CODE_MTFTP_READ_FILE = 6,
  EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY = 7,
  EFI_PXE_BASE_CODE_MTFTP_LAST = 8
};

// Only the first IpCnt slots of IpList count, and IpCnt must not exceed 8. The four leading bytes
// plus 8 * 16 bytes of addresses give the asserted 132.
struct EFI_PXE_BASE_CODE_IP_FILTER {
  UINT8 Filters;
  UINT8 IpCnt;
  UINT16 reserved;
  EFI_IP_ADDRESS IpList[EFI_PXE_BASE_CODE_MAX_IPCNT];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_IP_FILTER) == 132);
static_assert(offsetof(EFI_PXE_BASE_CODE_IP_FILTER, IpList) == 4);

// Each address takes a 16-byte slot even for IPv4, which uses its first four bytes. The MAC slot
// is 32 bytes, much longer than an Ethernet address, so compare only the hardware address length
// in use.
struct EFI_PXE_BASE_CODE_ARP_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_MAC_ADDRESS MacAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ARP_ENTRY) == 48 &&
              offsetof(EFI_PXE_BASE_CODE_ARP_ENTRY, MacAddr) == 16);

struct EFI_PXE_BASE_CODE_ROUTE_ENTRY {
  EFI_IP_ADDRESS IpAddr;
  EFI_IP_ADDRESS SubnetMask;
  EFI_IP_ADDRESS GwAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ROUTE_ENTRY) == 48 &&
              offsetof(EFI_PXE_BASE_CODE_ROUTE_ENTRY, GwAddr) == 32);

// Holds the ICMP header and the start of the data that came with it. The members end at 8 + 494 =
// 502, and the UINT32 alignment of the union rounds the size up to 504, so the last two bytes are
// padding.
struct EFI_PXE_BASE_CODE_ICMP_ERROR {
  UINT8 Type;
  UINT8 Code;
  UINT16 Checksum;
  // Which view is meaningful depends on Type and Code: for instance, Echo belongs to echo messages
  // and Mtu to a "packet too big" report.
  union {
    UINT32 reserved;
    UINT32 Mtu;
    UINT32 Pointer;
    struct {
      UINT16 Identifier;
      UINT16 Sequence;
    } Echo;
  } u;
  UINT8 Data[494];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_ICMP_ERROR) == 504);
static_assert(offsetof(EFI_PXE_BASE_CODE_ICMP_ERROR, u) == 4);
static_assert(offsetof(EFI_PXE_BASE_CODE_ICMP_ERROR, Data) == 8);

// This is a digest of a TFTP ERROR packet, not its wire form: the code is one byte here but 16
// bits on the wire, so a received packet can't be copied over it directly.
struct EFI_PXE_BASE_CODE_TFTP_ERROR {
  UINT8 ErrorCode;
  CHAR8 ErrorString[127];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_TFTP_ERROR) == 128);

// Follows the BOOTP wire layout, so multi-byte fields are in network order and need swapping on a
// little-endian CPU. The fixed part ends at offset 236, where the DHCP cookie starts.
struct EFI_PXE_BASE_CODE_DHCPV4_PACKET {
  UINT8 BootpOpcode;
  UINT8 BootpHwType;
  UINT8 BootpHwAddrLen;
  UINT8 BootpGateHops;
  UINT32 BootpIdent;
  UINT16 BootpSeconds;
  UINT16 BootpFlags;
  UINT8 BootpCiAddr[4];
  UINT8 BootpYiAddr[4];
  UINT8 BootpSiAddr[4];
  UINT8 BootpGiAddr[4];
  UINT8 BootpHwAddr[16];
  // The server name and boot file fields are fixed-size byte arrays, so bound any string scan by
  // the array size rather than rely on a terminator.
  UINT8 BootpSrvName[64];
  UINT8 BootpBootFile[128];
  UINT32 DhcpMagik;
  // The 56 bytes are only the declared part of the options. When the packet sits in
  // EFI_PXE_BASE_CODE_PACKET, options may run on to the end of Raw, which leaves 1472 - 240 = 1232
  // bytes for them.
  UINT8 DhcpOptions[56];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV4_PACKET) == 296);
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpCiAddr) == 12);
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpHwAddr) == 28);
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpBootFile) == 108);
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpMagik) == 236);
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, DhcpOptions) == 240);

struct EFI_PXE_BASE_CODE_DHCPV6_PACKET {
  // With bit-fields allocated from the low bits, as on the little-endian UEFI targets, MessageType
  // is the first byte in memory. TransactionId then reads with its wire bytes reversed: 01 AA BB
  // CC gives type 1 and ID 0xCCBBAA.
  UINT32 MessageType : 8;
  UINT32 TransactionId : 24;
  UINT8 DhcpOptions[1024];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_DHCPV6_PACKET) == 1028);
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV6_PACKET, DhcpOptions) == 4);

// Raw sets the size: 1472 is a 1500-byte Ethernet payload less 20 bytes of IPv4 header and 8 of
// UDP header. The union carries no length or type, so the reader picks Dhcpv4 or Dhcpv6 from
// UsingIpv6 in the mode structure.
union EFI_PXE_BASE_CODE_PACKET {
  UINT8 Raw[1472];
  EFI_PXE_BASE_CODE_DHCPV4_PACKET Dhcpv4;
  EFI_PXE_BASE_CODE_DHCPV6_PACKET Dhcpv6;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472 && alignof(EFI_PXE_BASE_CODE_PACKET) == 4);

// The agent owns this block and updates it during calls, so a value read before a call may be
// stale after it.
struct EFI_PXE_BASE_CODE_MODE {
  BOOLEAN Started;
  BOOLEAN Ipv6Available;
  BOOLEAN Ipv6Supported;
  BOOLEAN UsingIpv6;
  BOOLEAN BisSupported;
  BOOLEAN BisDetected;
  BOOLEAN AutoArp;
  BOOLEAN SendGUID;
  // Each of these six flags, up to PxeBisReplyReceived, vouches for one packet buffer below. Test
  // the flag first, since a buffer whose flag is FALSE holds nothing meaningful.
  BOOLEAN DhcpDiscoverValid;
  BOOLEAN DhcpAckReceived;
  BOOLEAN ProxyOfferReceived;
  BOOLEAN PxeDiscoverValid;
  BOOLEAN PxeReplyReceived;
  BOOLEAN PxeBisReplyReceived;
  BOOLEAN IcmpErrorReceived;
  BOOLEAN TftpErrorReceived;
  BOOLEAN MakeCallbacks;
  UINT8 TTL;
  // Seventeen BOOLEANs, TTL and ToS end at offset 19. One padding byte follows, because the
  // addresses are aligned to four and start at 20.
  UINT8 ToS;
  EFI_IP_ADDRESS StationIp;
  EFI_IP_ADDRESS SubnetMask;
  // The six packets lie back to back from offset 52, so the next member starts at 52 + 6 * 1472 =
  // 8884.
  EFI_PXE_BASE_CODE_PACKET DhcpDiscover;
  EFI_PXE_BASE_CODE_PACKET DhcpAck;
  EFI_PXE_BASE_CODE_PACKET ProxyOffer;
  EFI_PXE_BASE_CODE_PACKET PxeDiscover;
  EFI_PXE_BASE_CODE_PACKET PxeReply;
  EFI_PXE_BASE_CODE_PACKET PxeBisReply;
  EFI_PXE_BASE_CODE_IP_FILTER IpFilter;
  // Number of valid entries at the front of ArpCache; slots at or beyond this index must not be
  // read as entries.
  UINT32 ArpCacheEntries;
  EFI_PXE_BASE_CODE_ARP_ENTRY ArpCache[EFI_PXE_BASE_CODE_MAX_ARP_ENTRIES];
  UINT32 RouteTableEntries;
  EFI_PXE_BASE_CODE_ROUTE_ENTRY RouteTable[EFI_PXE_BASE_CODE_MAX_ROUTE_ENTRIES];
  // Meaningful only while IcmpErrorReceived is TRUE, just as TftpError depends on
  // TftpErrorReceived.
  EFI_PXE_BASE_CODE_ICMP_ERROR IcmpError;
  EFI_PXE_BASE_CODE_TFTP_ERROR TftpError;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_MODE) == 10424);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, TTL) == 17);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, StationIp) == 20);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, SubnetMask) == 36);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, DhcpDiscover) == 52);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, PxeBisReply) == 52 + 5 * 1472);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, IpFilter) == 8884);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, ArpCacheEntries) == 9016);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, ArpCache) == 9020);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, RouteTableEntries) == 9404);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, RouteTable) == 9408);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, IcmpError) == 9792);
static_assert(offsetof(EFI_PXE_BASE_CODE_MODE, TftpError) == 10296);

// One boot server that discovery may accept, matched by its Type. With AcceptAnyResponse TRUE the
// reply may come from any address, and IpAddr is not used as a filter.
struct EFI_PXE_BASE_CODE_SRVLIST {
  UINT16 Type;
  BOOLEAN AcceptAnyResponse;
  UINT8 Reserved;
  EFI_IP_ADDRESS IpAddr;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_SRVLIST) == 20 &&
              offsetof(EFI_PXE_BASE_CODE_SRVLIST, IpAddr) == 4);

// IpCnt entries of SrvList follow.
struct EFI_PXE_BASE_CODE_DISCOVER_INFO {
  BOOLEAN UseMCast;
  BOOLEAN UseBCast;
  BOOLEAN UseUCast;
  // TRUE restricts discovery to the servers in SrvList, so the list must then be filled in.
  BOOLEAN MustUseList;
  EFI_IP_ADDRESS ServerMCastIp;
  UINT16 IpCnt;
  // A variable-length tail declared with one element. Allocate offsetof(SrvList) + IpCnt * 20
  // bytes: three servers need 24 + 60 = 84. sizeof already includes one entry, so adding all
  // entries to it reserves 20 bytes too many.
  EFI_PXE_BASE_CODE_SRVLIST SrvList[1];
};
static_assert(sizeof(EFI_PXE_BASE_CODE_DISCOVER_INFO) == 44);
static_assert(offsetof(EFI_PXE_BASE_CODE_DISCOVER_INFO, ServerMCastIp) == 4);
static_assert(offsetof(EFI_PXE_BASE_CODE_DISCOVER_INFO, IpCnt) == 20);
static_assert(offsetof(EFI_PXE_BASE_CODE_DISCOVER_INFO, SrvList) == 24);

// Needed for the multicast operations, which must know the group address and the client and server
// ports before they can join a transfer. The plain TFTP operations do without it.
struct EFI_PXE_BASE_CODE_MTFTP_INFO {
  EFI_IP_ADDRESS MCastIp;
  EFI_PXE_BASE_CODE_UDP_PORT CPort;
  EFI_PXE_BASE_CODE_UDP_PORT SPort;
  UINT16 ListenTimeout;
  UINT16 TransmitTimeout;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_MTFTP_INFO) == 24);
static_assert(offsetof(EFI_PXE_BASE_CODE_MTFTP_INFO, CPort) == 16);
static_assert(offsetof(EFI_PXE_BASE_CODE_MTFTP_INFO, TransmitTimeout) == 22);

struct EFI_PXE_BASE_CODE_PROTOCOL;
// UseIpv6 selects the protocol family for the whole session and is reflected in Mode->UsingIpv6.
// Switching families takes a Stop and a new Start.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_START)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                    BOOLEAN UseIpv6);
// Stops the agent (Mode->Started becomes FALSE); EFI_NOT_STARTED when it was not running.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_STOP)(EFI_PXE_BASE_CODE_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_DHCP)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                   BOOLEAN SortOffers);
// Layer is passed by pointer because the reply's layer is written back to it. A NULL Info makes
// the agent take its discovery settings from the DHCP data it already holds.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_DISCOVER)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                       UINT16 Type, UINT16 *Layer,
                                                       BOOLEAN UseBis,
                                                       EFI_PXE_BASE_CODE_DISCOVER_INFO *Info);
// BufferPtr is the caller's; *BufferSize in: its size, out: bytes transferred.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_MTFTP)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                    EFI_PXE_BASE_CODE_TFTP_OPCODE Operation,
                                                    VOID *BufferPtr, BOOLEAN Overwrite,
                                                    UINT64 *BufferSize, UINTN *BlockSize,
                                                    EFI_IP_ADDRESS *ServerIp,
                                                    const UINT8 *Filename,
                                                    EFI_PXE_BASE_CODE_MTFTP_INFO *Info,
                                                    BOOLEAN DontUseBuffer);
// The payload comes in two pieces, an optional header and a buffer, sent as one datagram. This
// lets a caller prepend its own header without copying the data.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_UDP_WRITE)(
    EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags, EFI_IP_ADDRESS *DestIp,
    EFI_PXE_BASE_CODE_UDP_PORT *DestPort, EFI_IP_ADDRESS *GatewayIp, EFI_IP_ADDRESS *SrcIp,
    EFI_PXE_BASE_CODE_UDP_PORT *SrcPort, UINTN *HeaderSize, VOID *HeaderPtr, UINTN *BufferSize,
    VOID *BufferPtr);
// Unlike UdpWrite there is no GatewayIp, so the argument positions differ after DestPort.
// *BufferSize is the capacity on entry and the received length on return, so reset it before each
// read in a loop.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_UDP_READ)(
    EFI_PXE_BASE_CODE_PROTOCOL *This, UINT16 OpFlags, EFI_IP_ADDRESS *DestIp,
    EFI_PXE_BASE_CODE_UDP_PORT *DestPort, EFI_IP_ADDRESS *SrcIp,
    EFI_PXE_BASE_CODE_UDP_PORT *SrcPort, UINTN *HeaderSize, VOID *HeaderPtr, UINTN *BufferSize,
    VOID *BufferPtr);
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_IP_FILTER)(
    EFI_PXE_BASE_CODE_PROTOCOL *This, const EFI_PXE_BASE_CODE_IP_FILTER *NewFilter);
// Resolves IpAddr to a hardware address. The answer goes to MacAddr, which may be NULL when only
// the cache in the mode structure is to be filled.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_ARP)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                  const EFI_IP_ADDRESS *IpAddr,
                                                  EFI_MAC_ADDRESS *MacAddr);
// Each NULL argument leaves its setting unchanged.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_PARAMETERS)(EFI_PXE_BASE_CODE_PROTOCOL *This,
                                                             const BOOLEAN *NewAutoArp,
                                                             const BOOLEAN *NewSendGUID,
                                                             const UINT8 *NewTTL,
                                                             const UINT8 *NewToS,
                                                             const BOOLEAN *NewMakeCallback);
// As with the other setters, a NULL address or mask keeps its present value.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_STATION_IP)(
    EFI_PXE_BASE_CODE_PROTOCOL *This, const EFI_IP_ADDRESS *NewStationIp,
    const EFI_IP_ADDRESS *NewSubnetMask);
// Each NULL argument leaves its flag or packet unchanged.
typedef EFI_STATUS(EFIAPI *EFI_PXE_BASE_CODE_SET_PACKETS)(
    EFI_PXE_BASE_CODE_PROTOCOL *This, const BOOLEAN *NewDhcpDiscoverValid,
    const BOOLEAN *NewDhcpAckReceived, const BOOLEAN *NewProxyOfferReceived,
    const BOOLEAN *NewPxeDiscoverValid, const BOOLEAN *NewPxeReplyReceived,
    const BOOLEAN *NewPxeBisReplyReceived, const EFI_PXE_BASE_CODE_PACKET *NewDhcpDiscover,
    const EFI_PXE_BASE_CODE_PACKET *NewDhcpAck, const EFI_PXE_BASE_CODE_PACKET *NewProxyOffer,
    const EFI_PXE_BASE_CODE_PACKET *NewPxeDiscover, const EFI_PXE_BASE_CODE_PACKET *NewPxeReply,
    const EFI_PXE_BASE_CODE_PACKET *NewPxeBisReply);

// The slot order is the interface: callers reach a function by offset, so members can't be
// reordered or inserted. Arp, the ninth function, sits at 8 + 8 * 8 = 72.
struct EFI_PXE_BASE_CODE_PROTOCOL {
  UINT64 Revision;
  EFI_PXE_BASE_CODE_START Start;
  EFI_PXE_BASE_CODE_STOP Stop;
  EFI_PXE_BASE_CODE_DHCP Dhcp;
  EFI_PXE_BASE_CODE_DISCOVER Discover;
  EFI_PXE_BASE_CODE_MTFTP Mtftp;
  EFI_PXE_BASE_CODE_UDP_WRITE UdpWrite;
  EFI_PXE_BASE_CODE_UDP_READ UdpRead;
  EFI_PXE_BASE_CODE_SET_IP_FILTER SetIpFilter;
  EFI_PXE_BASE_CODE_ARP Arp;
  EFI_PXE_BASE_CODE_SET_PARAMETERS SetParameters;
  EFI_PXE_BASE_CODE_SET_STATION_IP SetStationIp;
  EFI_PXE_BASE_CODE_SET_PACKETS SetPackets;
  // Points to state owned by the agent; callers read through it and must not free it.
  EFI_PXE_BASE_CODE_MODE *Mode;
};
static_assert(sizeof(EFI_PXE_BASE_CODE_PROTOCOL) == 112);
static_assert(offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Stop) == 16);
static_assert(offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Arp) == 72);
static_assert(offsetof(EFI_PXE_BASE_CODE_PROTOCOL, SetPackets) == 96);
static_assert(offsetof(EFI_PXE_BASE_CODE_PROTOCOL, Mode) == 104);
