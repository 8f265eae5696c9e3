// EFI_DEVICE_PATH_PROTOCOL and the node records used in this tree. Nodes are byte-packed.
#pragma once

#include "Uefi/UefiSpec.h"

// Lays out the variable-length nodes that, placed end to end, say where a device or file is. A
// reader looks at the common 4-byte header, picks a record from Type and SubType together, then
// steps Length bytes to the next node until it meets the end-of-path node. Packing is switched on
// around the records because nodes follow each other without padding and may start at any address;
// fields should therefore be read through the packed types or copied out, not through ordinary
// aligned pointers.
inline constexpr EFI_GUID gEfiDevicePathProtocolGuid = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID gEfiLoadedImageDevicePathProtocolGuid = {
    0xbc62157e, 0x3e33, 0x4fec, {0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf}};

#pragma pack(push, 1)
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Whole node size, header included, low byte first: a 42-byte node stores 2A 00. Kept as two
  // bytes so that the header has no alignment need. A value below 4 is malformed, and a walk that
  // accepted 0 would never advance.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// Ends the whole path. The instance subtype only separates alternatives in a multi-instance path,
// and more nodes follow it.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// Subtypes have meaning only within their type: 0x04 is a vendor node under the hardware type but
// a file path under the media type.
#define HW_PCI_DP 0x01
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05

#define MSG_USB_DP 0x05
#define MSG_VENDOR_DP 0x0A
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_USB_CLASS_DP 0x0F
#define MSG_USB_WWID_DP 0x10
#define MSG_VLAN_DP 0x14
#define MSG_URI_DP 0x18

#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

// Serves the hardware, messaging and media vendor subtypes alike. Data defined by the GUID's owner
// may follow, so the node can be longer than 20 bytes.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24 && offsetof(MEMMAP_DEVICE_PATH, StartingAddress) == 8);

// The address field is 32 bytes whatever the interface, which puts IfType at 4 + 32 = 36. Ethernet
// uses only the first 6 bytes.
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37 && offsetof(MAC_ADDR_DEVICE_PATH, IfType) == 36);

// The one-byte flag at 18 leaves the gateway and mask at odd offsets 19 and 23, which only packing
// permits.
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27 && offsetof(IPv4_DEVICE_PATH, StaticIpAddress) == 18 &&
              offsetof(IPv4_DEVICE_PATH, GatewayIpAddress) == 19 &&
              offsetof(IPv4_DEVICE_PATH, SubnetMask) == 23);

struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
static_assert(sizeof(VLAN_DEVICE_PATH) == 6);

// Works as a match pattern: 0xFFFF in an id or 0xFF in a class field matches any value.
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);

// The serial number's length comes from the node, (Length - 10) / 2 characters, so don't rely on a
// terminator.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
  // CHAR16 SerialNumber[] follows.
};
static_assert(sizeof(USB_WWID_DEVICE_PATH) == 10);

// The first two values belong in MBRType, the partition table format; the next three belong in
// SignatureType.
#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

// Start and size count blocks, not bytes: start 2048 on a 512-byte-block disk is byte 1048576.
// SignatureType tells how to read Signature: an MBR signature fills just the first 4 bytes, a GUID
// all 16. Packing keeps the size at 42, with no tail padding.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42 && offsetof(HARDDRIVE_DEVICE_PATH, Signature) == 24 &&
              offsetof(HARDDRIVE_DEVICE_PATH, MBRType) == 40);

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR16 PathName[] (NUL-terminated) follows; it may sit at any byte alignment.
};
// Add the name's bytes, terminator included, to get the node length: "\A" is 3 characters, so 4 +
// 6 = 10.
#define SIZE_OF_FILEPATH_DEVICE_PATH 4u

struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

// Reserved brings the 64-bit offsets to 8 and 16. They are byte offsets within what the preceding
// nodes name.
struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);
// Further node records (UEFI device-path chapter): PCI, controller, ACPI, USB, CD-ROM, URI.
#define ACPI_DP 0x01

// Function comes before Device, the reverse of the usual notation: device 1F function 2 is stored
// as 02 1F. The bus number is absent because it follows from the parent nodes.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6 && offsetof(PCI_DEVICE_PATH, Device) == 5);

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);

// HID is a compressed EISA id: three 5-bit letters ('A' = 1) in bits 0-14, the 16-bit product
// number in bits 16-31 ("PNP0A03" is 0x0A0341D0).
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12 && offsetof(ACPI_HID_DEVICE_PATH, UID) == 8);
// "PNP" packed with the first letter highest: 16 << 10 | 14 << 5 | 16 = 0x41D0.
// EISA_PNP_ID(0x0A03) shifts the product number above it, giving 0x0A0341D0.
#define PNP_EISA_ID_CONST 0x41D0u
#define EISA_PNP_ID(ProductId) ((UINT32)(((UINT32)(ProductId) << 16) | PNP_EISA_ID_CONST))

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6 && offsetof(USB_DEVICE_PATH, InterfaceNumber) == 5);

// BootEntry is the index in the disc's boot catalog, where 0 is the default entry. Start and size
// are in blocks.
struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24 && offsetof(CDROM_DEVICE_PATH, PartitionStart) == 8 &&
              offsetof(CDROM_DEVICE_PATH, PartitionSize) == 16);

// A node length of exactly 4 means an empty URI. Copy the characters and add a terminator before
// using string functions on them.
struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR8 Uri[] follows, not NUL-terminated; its length is the node length minus 4.
};
#pragma pack(pop)
