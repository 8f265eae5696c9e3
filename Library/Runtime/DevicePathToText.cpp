// Conversion of device paths and nodes to the UEFI text form. Node fields are read by byte
// offset (nodes are packed and may sit at any address); a node too short for its type's form
// is printed in the generic Path(type,subtype,hex) form instead of being over-read.
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/String.h"

namespace {

// ---- Text builder --------------------------------------------------------------------------
struct Text {
  // Pool memory that is kept zero-terminated and is handed to the caller by Finish.
  CHAR16 *Buffer;
  // Characters written, without the terminator.
  UINTN Length;
  // Characters allocated, with room for the terminator; multiply by sizeof(CHAR16) for bytes.
  UINTN Capacity;
  // Once set it stays set: later output is dropped and Finish returns null, so callers need not
  // check each write.
  BOOLEAN Failed;
};

// Makes room for Extra characters and a terminator. With capacity 64 and length 60, ten more need
// 71, so the buffer doubles to 128; a request beyond double gets exactly what it needs.
bool Reserve(Text &T, UINTN Extra) {
  if (T.Failed) return false;
  if (T.Length + Extra + 1 <= T.Capacity) return true;
  UINTN NewCapacity = MAX(T.Capacity * 2, T.Length + Extra + 1);
  CHAR16 *Grown = (CHAR16 *)ReallocatePool(T.Capacity * sizeof(CHAR16),
                                           NewCapacity * sizeof(CHAR16), T.Buffer);
  if (Grown == nullptr) {
    // T.Buffer still holds the old block, which Finish frees.
    T.Failed = TRUE;
    return false;
  }
  T.Buffer = Grown;
  T.Capacity = NewCapacity;
  return true;
}

void PutChar(Text &T, CHAR16 Char) {
  if (!Reserve(T, 1)) return;
  T.Buffer[T.Length++] = Char;
  T.Buffer[T.Length] = 0;
}

void PutAscii(Text &T, const CHAR8 *String) {
  // Going through UINT8 keeps bytes above 0x7F from being sign-extended where char is signed.
  for (; *String != 0; ++String) PutChar(T, (CHAR16)(UINT8)*String);
}

// Formatted pieces here are short (numbers, GUIDs, addresses); strings of unbounded length go
// through PutChar.
void Cat(Text &T, const CHAR8 *Format, ...) {
  CHAR16 Piece[96];
  va_list Marker;
  va_start(Marker, Format);
  // The size is passed in bytes, but the count returned is in characters and leaves out the
  // terminator. Longer output is cut to fit Piece.
  UINTN Count = UnicodeVSPrintAsciiFormat(Piece, sizeof(Piece), Format, Marker);
  va_end(Marker);
  if (!Reserve(T, Count)) return;
  CopyMem(T.Buffer + T.Length, Piece, Count * sizeof(CHAR16));
  T.Length += Count;
  T.Buffer[T.Length] = 0;
}

// Ends every successful Start: ownership of the buffer passes to the caller, or the buffer is
// freed if any growth failed, so truncated text is not returned.
CHAR16 *Finish(Text &T) {
  if (T.Failed) {
    FreePool(T.Buffer);
    return nullptr;
  }
  return T.Buffer;
}

// ---- Node field access ---------------------------------------------------------------------
struct Node {
  // Start of the raw node, header included, so field offsets count from the header and payload
  // begins at 4. The memory stays the caller's.
  const UINT8 *P;
  UINTN Length;
  UINT8 Type;
  UINT8 SubType;

  // These readers do no bounds check; each form has to compare Length with its last field before
  // using them.
  UINT8 U8(UINTN Offset) const { return P[Offset]; }
  UINT16 U16(UINTN Offset) const { return ReadUnaligned16(P + Offset); }
  UINT32 U32(UINTN Offset) const { return ReadUnaligned32(P + Offset); }
  UINT64 U64(UINTN Offset) const { return ReadUnaligned64(P + Offset); }
  EFI_GUID Guid(UINTN Offset) const {
    EFI_GUID G;
    // Copied into a local because the GUID may be unaligned within the node.
    CopyMem(&G, P + Offset, sizeof(G));
    return G;
  }
};

void PutHexBytes(Text &T, const UINT8 *Data, UINTN Count) {
  for (UINTN I = 0; I < Count; ++I) Cat(T, "%02x", Data[I]);
}

// Fallback for unknown or too short nodes. Type 3, subtype 9 with payload bytes 12 34 gives
// Path(3,9,1234); without payload the second comma is left out too.
void Generic(Text &T, const Node &N) {
  Cat(T, "Path(%d,%d", N.Type, N.SubType);
  if (N.Length > 4) {
    PutChar(T, ',');
    PutHexBytes(T, N.P + 4, N.Length - 4);
  }
  PutChar(T, ')');
}

// Name(guid[,hexdata]) for the vendor nodes.
void Vendor(Text &T, const Node &N, const CHAR8 *Name) {
  EFI_GUID G = N.Guid(4);
  // %a takes an ASCII string and %g a pointer to a GUID.
  Cat(T, "%a(%g", Name, &G);
  if (N.Length > 20) {
    PutChar(T, ',');
    PutHexBytes(T, N.P + 20, N.Length - 20);
  }
  PutChar(T, ')');
}

void IPv4Address(Text &T, const UINT8 *A) { Cat(T, "%d.%d.%d.%d", A[0], A[1], A[2], A[3]); }

// RFC 5952 text: lower-case groups, the longest run of two or more zero groups as "::".
void IPv6Address(Text &T, const UINT8 *A) {
  UINT16 Group[8];
  // Groups are stored high byte first, unlike the other multi-byte node fields.
  for (int I = 0; I < 8; ++I) Group[I] = (UINT16)((A[2 * I] << 8) | A[2 * I + 1]);
  // Starting at 1 means a lone zero group is not shortened, and the strict comparison below keeps
  // the first of two equally long runs.
  int BestStart = -1, BestLength = 1;
  for (int I = 0; I < 8;) {
    if (Group[I] != 0) {
      ++I;
      continue;
    }
    int J = I;
    while (J < 8 && Group[J] == 0) ++J;
    if (J - I > BestLength) {
      BestStart = I;
      BestLength = J - I;
    }
    I = J;
  }
  for (int I = 0; I < 8; ++I) {
    if (I == BestStart) {
      PutAscii(T, "::");
      // The loop's own increment supplies the last step past the run.
      I += BestLength - 1;
      continue;
    }
    // The "::" already separates the group after the run. For 2001:db8::1 the run starts at 2 and
    // is 5 long, so group 7 gets no colon. Without a run, -1 + 1 is 0 and only the first group is
    // skipped.
    if (I != 0 && I != BestStart + BestLength) PutChar(T, ':');
    Cat(T, "%x", Group[I]);
  }
}

// 6 and 17 are the IP protocol numbers of TCP and UDP; others are printed as hex.
void NetworkProtocol(Text &T, UINT16 Protocol) {
  if (Protocol == 6) {
    PutAscii(T, "TCP");
  } else if (Protocol == 17) {
    PutAscii(T, "UDP");
  } else {
    Cat(T, "0x%x", Protocol);
  }
}

// ---- Hardware ------------------------------------------------------------------------------
bool Hardware(Text &T, const Node &N) {
  // Each case checks the length before it writes, so a false return leaves the text untouched for
  // the generic form.
  switch (N.SubType) {
    case HW_PCI_DP:
      if (N.Length < 6) return false;
      // The function is stored before the device but printed after it.
      Cat(T, "Pci(0x%x,0x%x)", N.U8(5), N.U8(4));
      return true;
    case 0x02:
      if (N.Length < 5) return false;
      Cat(T, "PcCard(0x%x)", N.U8(4));
      return true;
    case HW_MEMMAP_DP:
      if (N.Length < 24) return false;
      Cat(T, "MemoryMapped(0x%x,0x%lx,0x%lx)", N.U32(4), N.U64(8), N.U64(16));
      return true;
    case HW_VENDOR_DP:
      if (N.Length < 20) return false;
      Vendor(T, N, "VenHw");
      return true;
    case HW_CONTROLLER_DP:
      if (N.Length < 8) return false;
      Cat(T, "Ctrl(0x%x)", N.U32(4));
      return true;
    case 0x06:
      if (N.Length < 13) return false;
      Cat(T, "BMC(0x%x,0x%lx)", N.U8(4), N.U64(5));
      return true;
    default:
      return false;
  }
}

// ---- ACPI ----------------------------------------------------------------------------------
constexpr UINT32 PnpEisaId = 0x41D0;

bool Acpi(Text &T, const Node &N) {
  if (N.SubType == 0x01) {
    if (N.Length < 12) return false;
    UINT32 Hid = N.U32(4);
    UINT32 Uid = N.U32(8);
    // The low half of the HID is the compressed vendor code and the high half the product number.
    // 0x0A0341D0 thus has the PNP vendor and product 0x0A03, which prints as PciRoot; other
    // vendors show the whole HID.
    if ((Hid & 0xFFFF) != PnpEisaId) {
      Cat(T, "Acpi(0x%08x,0x%x)", Hid, Uid);
      return true;
    }
    switch (Hid >> 16) {
      case 0x0A03: Cat(T, "PciRoot(0x%x)", Uid); return true;
      case 0x0A08: Cat(T, "PcieRoot(0x%x)", Uid); return true;
      case 0x0604: Cat(T, "Floppy(0x%x)", Uid); return true;
      case 0x0301: Cat(T, "Keyboard(0x%x)", Uid); return true;
      case 0x0501: Cat(T, "Serial(0x%x)", Uid); return true;
      case 0x0401: Cat(T, "ParallelPort(0x%x)", Uid); return true;
      default: Cat(T, "Acpi(PNP%04x,0x%x)", Hid >> 16, Uid); return true;
    }
  }
  if (N.SubType == 0x03) {
    if (N.Length < 8) return false;
    PutAscii(T, "AcpiAdr(");
    // The node holds as many 32-bit addresses as fit: length 16 gives three. Leftover bytes short
    // of a full address are ignored.
    for (UINTN Offset = 4; Offset + 4 <= N.Length; Offset += 4) {
      if (Offset != 4) PutChar(T, ',');
      Cat(T, "0x%x", N.U32(Offset));
    }
    PutChar(T, ')');
    return true;
  }
  return false;
}

// ---- Messaging -----------------------------------------------------------------------------
const EFI_GUID PcAnsiGuid = {0xe0c14753, 0xf9be, 0x11d2, {0x9a, 0x0c, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
const EFI_GUID Vt100Guid = {0xdfa66065, 0xb419, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
const EFI_GUID Vt100PlusGuid = {0x7baec70b, 0x57e0, 0x4c76, {0x8e, 0x87, 0x2f, 0x9e, 0x28, 0x08, 0x83, 0x43}};
const EFI_GUID Utf8Guid = {0xad15a0d6, 0x8bec, 0x4acf, {0xa0, 0x73, 0xd0, 0x1d, 0xe7, 0x7e, 0x2d, 0x88}};

void MessagingVendor(Text &T, const Node &N) {
  EFI_GUID G = N.Guid(4);
  // The short terminal names have no place for data, so a node with bytes after the GUID goes to
  // Vendor, which prints them.
  if (N.Length == 20) {
    if (CompareGuid(&G, &PcAnsiGuid)) return PutAscii(T, "VenPcAnsi()");
    if (CompareGuid(&G, &Vt100Guid)) return PutAscii(T, "VenVt100()");
    if (CompareGuid(&G, &Vt100PlusGuid)) return PutAscii(T, "VenVt100Plus()");
    if (CompareGuid(&G, &Utf8Guid)) return PutAscii(T, "VenUtf8()");
  }
  Vendor(T, N, "VenMsg");
}

void MacAddress(Text &T, const Node &N) {
  UINT8 IfType = N.U8(36);
  // The address field always takes 32 bytes, with the interface type after it at 36. Types 0 and 1
  // use only the first 6 bytes; for the others the full field is printed.
  UINTN Size = (IfType == 0x00 || IfType == 0x01) ? 6 : 32;
  PutAscii(T, "MAC(");
  PutHexBytes(T, N.P + 4, Size);
  Cat(T, ",0x%x)", IfType);
}

// IPv4(remote[,protocol,Static|DHCP,local[,gateway,mask]]); the 19-byte node of early
// specifications has no gateway and mask.
void IPv4(Text &T, const Node &N, BOOLEAN DisplayOnly) {
  PutAscii(T, "IPv4(");
  // The remote address is stored after the local one but printed first, and it is all that the
  // display-only form shows.
  IPv4Address(T, N.P + 8);
  if (!DisplayOnly) {
    PutChar(T, ',');
    NetworkProtocol(T, N.U16(16));
    PutAscii(T, N.U8(18) ? ",Static," : ",DHCP,");
    IPv4Address(T, N.P + 4);
    // The gateway at 19 and the mask at 23 exist only in the full 27-byte node.
    if (N.Length >= sizeof(IPv4_DEVICE_PATH)) {
      PutChar(T, ',');
      IPv4Address(T, N.P + 19);
      PutChar(T, ',');
      IPv4Address(T, N.P + 23);
    }
  }
  PutChar(T, ')');
}

// IPv6 node: local @4, remote @20, ports @36/@38, protocol @40, origin @42, prefix @43,
// gateway @44 (60 bytes).
void IPv6(Text &T, const Node &N, BOOLEAN DisplayOnly) {
  PutAscii(T, "IPv6(");
  IPv6Address(T, N.P + 20);
  if (!DisplayOnly) {
    PutChar(T, ',');
    NetworkProtocol(T, N.U16(40));
    UINT8 Origin = N.U8(42);
    // Every origin other than 0 and 1 reads as stateful.
    PutAscii(T, Origin == 0   ? ",Static,"
                : Origin == 1 ? ",StatelessAutoConfigure,"
                              : ",StatefulAutoConfigure,");
    IPv6Address(T, N.P + 4);
    // A 43-byte node ends with the origin byte, so the prefix length and gateway are read only
    // from the full node.
    if (N.Length >= 60) {
      Cat(T, ",0x%x,", N.U8(43));
      IPv6Address(T, N.P + 44);
    }
  }
  PutChar(T, ')');
}

// Zero in a field stands for the default. Baud 115200, 8 data bits, parity 1 and stop bits 1 give
// Uart(115200,8,N,1); parity or stop values beyond their tables print as x.
void Uart(Text &T, const Node &N) {
  UINT64 Baud = N.U64(8);
  UINT8 DataBits = N.U8(16);
  UINT8 Parity = N.U8(17);
  UINT8 StopBits = N.U8(18);
  PutAscii(T, "Uart(");
  if (Baud == 0) {
    PutAscii(T, "DEFAULT");
  } else {
    Cat(T, "%ld", Baud);
  }
  if (DataBits == 0) {
    PutAscii(T, ",DEFAULT,");
  } else {
    Cat(T, ",%d,", DataBits);
  }
  // Indexed by the parity value, so the order of the letters matters.
  const CHAR8 *ParityChars = "DNEOMS";
  PutChar(T, Parity <= 5 ? (CHAR16)ParityChars[Parity] : (CHAR16)'x');
  const CHAR8 *const Stops[] = {"D", "1", "1.5", "2"};
  PutChar(T, ',');
  PutAscii(T, StopBits <= 3 ? Stops[StopBits] : "x");
  PutChar(T, ')');
}

struct UsbClassName {
  UINT8 Class;
  const CHAR8 *Name;
};
const UsbClassName UsbClassNames[] = {
    {0x01, "UsbAudio"},      {0x02, "UsbCDCControl"}, {0x03, "UsbHID"},
    {0x06, "UsbImage"},      {0x07, "UsbPrinter"},    {0x08, "UsbMassStorage"},
    {0x09, "UsbHub"},        {0x0A, "UsbCDCData"},    {0x0B, "UsbSmartCard"},
    {0x0E, "UsbVideo"},      {0xDC, "UsbDiagnostic"}, {0xE0, "UsbWireless"}};
// Indexed by subclass minus 1 for class 0xFE, so the order is fixed by the subclasses 1 to 3.
const CHAR8 *const UsbApplicationNames[] = {"UsbDeviceFirmwareUpdate", "UsbIrdaBridge",
                                            "UsbTestAndMeasurement"};

void UsbClass(Text &T, const Node &N) {
  UINT16 Vid = N.U16(4), Pid = N.U16(6);
  UINT8 Class = N.U8(8), SubClass = N.U8(9), Protocol = N.U8(10);
  for (const UsbClassName &C : UsbClassNames) {
    if (C.Class == Class) {
      // The name already implies the class, so only the subclass and protocol follow the two IDs.
      Cat(T, "%a(0x%x,0x%x,0x%x,0x%x)", C.Name, Vid, Pid, SubClass, Protocol);
      return;
    }
  }
  // Here the subclass is implied by the name too and is left out; other 0xFE subclasses fall
  // through to the numeric form.
  if (Class == 0xFE && SubClass >= 1 && SubClass <= 3) {
    Cat(T, "%a(0x%x,0x%x,0x%x)", UsbApplicationNames[SubClass - 1], Vid, Pid, Protocol);
    return;
  }
  Cat(T, "UsbClass(0x%x,0x%x,0x%x,0x%x,0x%x)", Vid, Pid, Class, SubClass, Protocol);
}

void UsbWwid(Text &T, const Node &N) {
  // The interface number is stored first, at 4, but printed after the vendor and product IDs.
  Cat(T, "UsbWwid(0x%x,0x%x,0x%x,\"", N.U16(6), N.U16(8), N.U16(4));
  // The serial number need not be terminated: it ends at a zero character or at the node's end,
  // and an odd last byte is ignored.
  for (UINTN Offset = 10; Offset + 2 <= N.Length; Offset += 2) {
    CHAR16 Char = N.U16(Offset);
    if (Char == 0) break;
    PutChar(T, Char);
  }
  PutAscii(T, "\")");
}

void Uri(Text &T, const Node &N) {
  PutAscii(T, "Uri(");
  // The length is limited only by the node, so the characters go one by one instead of through the
  // fixed buffer in Cat. A node with no payload gives Uri().
  for (UINTN Offset = 4; Offset < N.Length && N.U8(Offset) != 0; ++Offset) {
    PutChar(T, (CHAR16)N.U8(Offset));
  }
  PutChar(T, ')');
}

// Minimum lengths of the fixed-size messaging forms, by subtype (0: no dedicated form).
UINTN MessagingMinimum(UINT8 SubType) {
  // Each value covers the last fixed field that the form reads, such as 37 for the MAC interface
  // type at offset 36. Reading a further field in a form means raising its minimum here.
  switch (SubType) {
    case 0x01: return 8;   // ATAPI
    case 0x02: return 8;   // SCSI
    case 0x03: return 24;  // Fibre Channel
    case 0x04: return 16;  // 1394
    case MSG_USB_DP: return 6;
    case 0x06: return 8;   // I2O
    case MSG_VENDOR_DP: return 20;
    case MSG_MAC_ADDR_DP: return 37;
    case MSG_IPv4_DP: return 19;
    case 0x0D: return 43;  // IPv6 without gateway
    case 0x0E: return 19;  // UART
    case MSG_USB_CLASS_DP: return 11;
    case MSG_USB_WWID_DP: return 10;
    case 0x11: return 5;   // logical unit
    case 0x12: return 10;  // SATA
    case MSG_VLAN_DP: return 6;
    case 0x17: return 16;  // NVMe namespace
    case MSG_URI_DP: return 4;
    case 0x19: return 6;   // UFS
    case 0x1A: return 5;   // SD
    case 0x1B: return 10;  // Bluetooth
    case 0x1C: return 36;  // Wi-Fi
    case 0x1D: return 5;   // eMMC
    default: return 0;
  }
}

bool Messaging(Text &T, const Node &N, BOOLEAN DisplayOnly) {
  UINTN Minimum = MessagingMinimum(N.SubType);
  // The one length check for all messaging forms; the helpers below rely on it for their fixed
  // fields and bound only their optional or variable tails.
  if (Minimum == 0 || N.Length < Minimum) return false;
  // A new subtype needs an entry in MessagingMinimum as well as a case here, or it keeps the
  // generic form.
  switch (N.SubType) {
    case 0x01:
      if (DisplayOnly) {
        Cat(T, "Ata(0x%x)", N.U16(6));
      } else {
        Cat(T, "Ata(%a,%a,0x%x)", N.U8(4) ? "Secondary" : "Primary",
            N.U8(5) ? "Slave" : "Master", N.U16(6));
      }
      break;
    case 0x02: Cat(T, "Scsi(0x%x,0x%x)", N.U16(4), N.U16(6)); break;
    case 0x03: Cat(T, "Fibre(0x%lx,0x%lx)", N.U64(8), N.U64(16)); break;
    case 0x04: Cat(T, "I1394(%016lx)", N.U64(8)); break;
    case MSG_USB_DP: Cat(T, "USB(0x%x,0x%x)", N.U8(4), N.U8(5)); break;
    case 0x06: Cat(T, "I2O(0x%x)", N.U32(4)); break;
    case MSG_VENDOR_DP: MessagingVendor(T, N); break;
    case MSG_MAC_ADDR_DP: MacAddress(T, N); break;
    case MSG_IPv4_DP: IPv4(T, N, DisplayOnly); break;
    case 0x0D: IPv6(T, N, DisplayOnly); break;
    case 0x0E: Uart(T, N); break;
    case MSG_USB_CLASS_DP: UsbClass(T, N); break;
    case MSG_USB_WWID_DP: UsbWwid(T, N); break;
    case 0x11: Cat(T, "Unit(0x%x)", N.U8(4)); break;
    case 0x12: Cat(T, "Sata(0x%x,0x%x,0x%x)", N.U16(4), N.U16(6), N.U16(8)); break;
    case MSG_VLAN_DP: Cat(T, "Vlan(%d)", N.U16(4)); break;
    case 0x17: {
      Cat(T, "NVMe(0x%x,", N.U32(4));
      // The eight identifier bytes are printed from the last to the first, and the final format
      // closes the bracket: stored 01 to 08 gives 08-07-06-05-04-03-02-01.
      for (int I = 7; I >= 0; --I) Cat(T, I == 0 ? "%02x)" : "%02x-", N.U8(8 + (UINTN)I));
      break;
    }
    case MSG_URI_DP: Uri(T, N); break;
    case 0x19: Cat(T, "UFS(0x%x,0x%x)", N.U8(4), N.U8(5)); break;
    case 0x1A: Cat(T, "SD(0x%x)", N.U8(4)); break;
    case 0x1B: {
      PutAscii(T, "Bluetooth(");
      // The address is stored lowest byte first, so it is printed in reverse.
      for (int I = 5; I >= 0; --I) Cat(T, "%02x", N.U8(4 + (UINTN)I));
      PutChar(T, ')');
      break;
    }
    case 0x1C: {
      PutAscii(T, "Wi-Fi(");
      // A name of the full 32 bytes has no terminator, hence the count limit; the minimum length
      // of 36 covers the whole field.
      for (UINTN I = 0; I < 32 && N.U8(4 + I) != 0; ++I) PutChar(T, (CHAR16)N.U8(4 + I));
      PutChar(T, ')');
      break;
    }
    case 0x1D: Cat(T, "eMMC(0x%x)", N.U8(4)); break;
    default: return false;
  }
  return true;
}

// ---- Media ---------------------------------------------------------------------------------
void HardDrive(Text &T, const Node &N) {
  Cat(T, "HD(%d,", N.U32(4));
  // Says how to read the 16 signature bytes at 24, so it is fetched before them.
  UINT8 SignatureType = N.U8(41);
  if (SignatureType == SIGNATURE_TYPE_MBR) {
    // An MBR signature fills only the first four of the 16 bytes.
    Cat(T, "MBR,0x%08X,", N.U32(24));
  } else if (SignatureType == SIGNATURE_TYPE_GUID) {
    EFI_GUID G = N.Guid(24);
    Cat(T, "GPT,%g,", &G);
  } else {
    Cat(T, "%d,", SignatureType);
    // An unknown signature type shows its number and all 16 raw bytes, so nothing is lost.
    PutHexBytes(T, N.P + 24, 16);
    PutChar(T, ',');
  }
  // The partition start and size are stored before the signature but printed last.
  Cat(T, "0x%lX,0x%lX)", N.U64(8), N.U64(16));
}

// The name is written bare, with no form name around it, and ends at a zero character or at the
// node's end.
void FilePath(Text &T, const Node &N) {
  for (UINTN Offset = 4; Offset + 2 <= N.Length; Offset += 2) {
    CHAR16 Char = N.U16(Offset);
    if (Char == 0) break;
    PutChar(T, Char);
  }
}

bool Media(Text &T, const Node &N, BOOLEAN DisplayOnly) {
  switch (N.SubType) {
    case MEDIA_HARDDRIVE_DP:
      // The signature type at offset 41 is the last byte that HardDrive reads.
      if (N.Length < 42) return false;
      HardDrive(T, N);
      return true;
    case MEDIA_CDROM_DP:
      if (N.Length < 24) return false;
      if (DisplayOnly) {
        Cat(T, "CDROM(0x%x)", N.U32(4));
      } else {
        Cat(T, "CDROM(0x%x,0x%lx,0x%lx)", N.U32(4), N.U64(8), N.U64(16));
      }
      return true;
    case MEDIA_VENDOR_DP:
      if (N.Length < 20) return false;
      Vendor(T, N, "VenMedia");
      return true;
    case MEDIA_FILEPATH_DP:
      // An empty name would print as no text at all: such a node takes the generic form.
      if (N.Length < 6 || N.U16(4) == 0) return false;
      FilePath(T, N);
      return true;
    case MEDIA_PROTOCOL_DP:
    case MEDIA_PIWG_FW_FILE_DP:
    case MEDIA_PIWG_FW_VOL_DP: {
      if (N.Length < 20) return false;
      EFI_GUID G = N.Guid(4);
      const CHAR8 *Name = N.SubType == MEDIA_PROTOCOL_DP       ? "Media"
                          : N.SubType == MEDIA_PIWG_FW_FILE_DP ? "FvFile"
                                                               : "Fv";
      Cat(T, "%a(%g)", Name, &G);
      return true;
    }
    case MEDIA_RELATIVE_OFFSET_RANGE_DP:
      if (N.Length < 24) return false;
      Cat(T, "Offset(0x%lx,0x%lx)", N.U64(8), N.U64(16));
      return true;
    case MEDIA_RAM_DISK_DP: {
      // The instance number at 36 is the last field, two bytes long; it is printed before the type
      // GUID at 20.
      if (N.Length < 38) return false;
      EFI_GUID G = N.Guid(20);
      Cat(T, "RamDisk(0x%lx,0x%lx,%d,%g)", N.U64(4), N.U64(12), N.U16(36), &G);
      return true;
    }
    default:
      return false;
  }
}

// ---- BIOS boot specification ---------------------------------------------------------------
bool Bbs(Text &T, const Node &N, BOOLEAN DisplayOnly) {
  if (N.SubType != 0x01 || N.Length < 8) return false;
  const CHAR8 *const Types[] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};
  UINT16 DeviceType = N.U16(4);
  PutAscii(T, "BBS(");
  // Device types count from 1, so 1 is Floppy and 6 is Network; others are printed as hex.
  if (DeviceType >= 1 && DeviceType <= 6) {
    PutAscii(T, Types[DeviceType - 1]);
  } else {
    Cat(T, "0x%x", DeviceType);
  }
  PutAscii(T, ",\"");
  // The description may lack a terminator, so the node's end stops it as well.
  for (UINTN Offset = 8; Offset < N.Length && N.U8(Offset) != 0; ++Offset) {
    PutChar(T, (CHAR16)N.U8(Offset));
  }
  PutChar(T, '"');
  // The status flag is stored before the description but printed after it, and only in the full
  // form.
  if (!DisplayOnly) Cat(T, ",0x%x", N.U16(6));
  PutChar(T, ')');
  return true;
}

void NodeText(Text &T, const EFI_DEVICE_PATH_PROTOCOL *Raw, BOOLEAN DisplayOnly) {
  Node N = {(const UINT8 *)Raw, DevicePathNodeLength(Raw), DevicePathType(Raw),
            DevicePathSubType(Raw)};
  bool Done = false;
  switch (N.Type) {
    case HARDWARE_DEVICE_PATH: Done = Hardware(T, N); break;
    case ACPI_DEVICE_PATH: Done = Acpi(T, N); break;
    case MESSAGING_DEVICE_PATH: Done = Messaging(T, N, DisplayOnly); break;
    case MEDIA_DEVICE_PATH: Done = Media(T, N, DisplayOnly); break;
    case BBS_DEVICE_PATH: Done = Bbs(T, N, DisplayOnly); break;
    default: break;
  }
  // The form functions return false only before writing anything, so the generic text never
  // follows a half-printed one.
  if (!Done) Generic(T, N);
}

bool Start(Text &T) {
  T = {nullptr, 0, 64, FALSE};
  T.Buffer = (CHAR16 *)AllocatePool(T.Capacity * sizeof(CHAR16));
  // Nothing has been allocated at this point, so callers return at once without calling Finish.
  if (T.Buffer == nullptr) return false;
  // Makes the empty text a valid string even if nothing is ever added.
  T.Buffer[0] = 0;
  return true;
}

}  // namespace

// Converts a single node without looking at what follows it. The caller frees the result; an
// end-of-entire-path node gives an empty string, not null.
CHAR16 *ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL *DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  (void)AllowShortcuts;
  // A length below the header size cannot describe a node. The length is otherwise taken as it
  // stands, so the caller must supply that many bytes.
  if (DeviceNode == nullptr || DevicePathNodeLength(DeviceNode) < 4) return nullptr;
  Text T;
  if (!Start(T)) return nullptr;
  if (IsDevicePathEndType(DeviceNode)) {
    // An end node on its own has no text; an end of instance reads as the separator.
    if (IsDevicePathEndInstance(DeviceNode)) PutChar(T, ',');
  } else {
    NodeText(T, DeviceNode, DisplayOnly);
  }
  return Finish(T);
}

// Joins node texts with a slash and instances with a comma, as in PciRoot(0x0)/Pci(0x1,0x0). The
// caller frees the result; a path of only an end node gives an empty string, while null means a
// malformed path or failed allocation.
CHAR16 *ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts) {
  (void)AllowShortcuts;
  // Validation comes first because the loop follows the node lengths unchecked.
  if (!IsDevicePathValid(DevicePath, 0)) return nullptr;
  Text T;
  if (!Start(T)) return nullptr;
  bool InstanceStart = true;
  for (const EFI_DEVICE_PATH_PROTOCOL *N = DevicePath; !IsDevicePathEnd(N);
       N = NextDevicePathNode(N)) {
    // The loop condition has already ruled out the final end node, so an end type here parts two
    // instances.
    if (IsDevicePathEndType(N)) {
      PutChar(T, ',');
      // Keeps the first node after the comma from getting a slash: nodes A and B, a separator and
      // C give A/B,C.
      InstanceStart = true;
      continue;
    }
    if (!InstanceStart) PutChar(T, '/');
    InstanceStart = false;
    NodeText(T, N, DisplayOnly);
  }
  return Finish(T);
}
