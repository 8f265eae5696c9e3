// Base types, status codes and small records of the UEFI specification (AArch64, LP64).
// Written for this tree; only freestanding compiler headers are used.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

// AArch64 UEFI uses the native AAPCS64 calling convention, and the host build links every
// image into one process with the native convention as well, so EFIAPI carries no attribute.
#define EFIAPI

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
// Pointer-width integers, 64-bit on the targets the assert below admits. Formatted output has to
// name the width: a UINTN needs the l prefix in the Print.h format strings, because a plain %d or
// %x takes a 32-bit argument.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
// A byte, not a C++ bool, so conversion truncates instead of normalising: assigning Flags & 0x100
// stores 0 even when the bit is set. Write (Flags & 0x100) != 0 to get a dependable TRUE or FALSE.
typedef unsigned char BOOLEAN;
// Plain char, whose signedness differs between AArch64 and typical x86 hosts. Cast to UINT8 before
// ordering characters or indexing with values above 0x7F.
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINTN) == 8, "LP64 targets only");
static_assert(sizeof(CHAR16) == 2);

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#define NULL nullptr
#endif

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID pointers, so the compiler accepts one in place of the
// other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// The first three fields are native integers, so on a little-endian machine Data1 0x93039971 lies
// in memory as 71 99 03 93, while Data4 keeps its written order.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// Compares field by field, which keeps it usable in constant expressions. Both references need
// 4-byte alignment; copy a GUID out of a packed byte stream before comparing it.
constexpr bool operator==(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (int I = 0; I < 8; ++I)
    if (A.Data4[I] != B.Data4[I]) return false;
  return true;
}

// ---- Status codes -------------------------------------------------------------------------
#define MAX_BIT 0x8000000000000000ULL
// Sets bit 63 on the code, so EFI_NOT_FOUND is 0x800000000000000E. Storing a status in 32 bits
// drops that bit and turns the error into a small positive number.
#define ENCODE_ERROR(StatusCode) ((EFI_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((EFI_STATUS)(StatusCode))
// Bit 63 is the sign bit once the status is cast to INTN, so errors are negative. Warnings and
// EFI_SUCCESS both give false; code that cannot accept a partial result must compare with
// EFI_SUCCESS.
#define EFI_ERROR(A) (((INTN)(EFI_STATUS)(A)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
// Warnings and errors are numbered separately: 4 here means a buffer too small, but error 4 is
// EFI_BAD_BUFFER_SIZE. Never drop the top bit before comparing.
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
#define EFI_WARN_FILE_SYSTEM ENCODE_WARNING(6)
#define EFI_WARN_RESET_REQUIRED ENCODE_WARNING(7)

#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)
#define EFI_IP_ADDRESS_CONFLICT ENCODE_ERROR(34)
#define EFI_HTTP_ERROR ENCODE_ERROR(35)
#define EFI_NETWORK_UNREACHABLE ENCODE_ERROR(100)
#define EFI_HOST_UNREACHABLE ENCODE_ERROR(101)
#define EFI_PROTOCOL_UNREACHABLE ENCODE_ERROR(102)
#define EFI_PORT_UNREACHABLE ENCODE_ERROR(103)
#define EFI_CONNECTION_FIN ENCODE_ERROR(104)
#define EFI_CONNECTION_RESET ENCODE_ERROR(105)
#define EFI_CONNECTION_REFUSED ENCODE_ERROR(106)

// ---- Task priority levels -----------------------------------------------------------------
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)

// ---- Events --------------------------------------------------------------------------------
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// Contains the EVT_NOTIFY_SIGNAL bit plus a low bit, so compare the whole value for equality; a
// mask test against it also matches an ordinary notify-signal event.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };

// ---- Protocol handling ---------------------------------------------------------------------
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020u

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE = 0 };

// ---- Memory --------------------------------------------------------------------------------
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  // For this type the address passed in is an upper limit; for AllocateAddress it is the exact
  // address wanted.
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3
};

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16
};

#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_MASK 0xFFFu
#define EFI_PAGE_SHIFT 12u
// Rounds up without adding to Size first, so sizes near the top of the range do not wrap: 4097
// gives 1 + 1 = 2, 8192 gives 2 + 0 = 2, and 0 gives 0. Size is evaluated twice, so pass no
// expression with side effects.
#define EFI_SIZE_TO_PAGES(Size) (((Size) >> EFI_PAGE_SHIFT) + (((Size)&EFI_PAGE_MASK) ? 1 : 0))
// Shifts in the type of Pages: a 32-bit count of 0x100000 pages (4 GiB) wraps to 0, so widen the
// count to UINTN or UINT64 beforehand.
#define EFI_PAGES_TO_SIZE(Pages) ((Pages) << EFI_PAGE_SHIFT)

#define EFI_MEMORY_DESCRIPTOR_VERSION 1u
// Four padding bytes follow Type to align PhysicalStart. When walking a map from GetMemoryMap,
// step by the descriptor size it returns, since firmware may use larger entries than this struct.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages, not bytes: 16 pages starting at 0x80000000 end just before 0x80010000.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

#define EFI_MEMORY_UC 0x0000000000000001ULL
#define EFI_MEMORY_WC 0x0000000000000002ULL
#define EFI_MEMORY_WT 0x0000000000000004ULL
#define EFI_MEMORY_WB 0x0000000000000008ULL
#define EFI_MEMORY_UCE 0x0000000000000010ULL
#define EFI_MEMORY_WP 0x0000000000001000ULL
#define EFI_MEMORY_RP 0x0000000000002000ULL
#define EFI_MEMORY_XP 0x0000000000004000ULL
#define EFI_MEMORY_NV 0x0000000000008000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ULL
#define EFI_MEMORY_RO 0x0000000000020000ULL
#define EFI_MEMORY_SP 0x0000000000040000ULL
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ULL
// Bit 63, so the attribute mask must stay in a UINT64; a 32-bit copy loses it.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ULL

// ---- Time ----------------------------------------------------------------------------------
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills the eighth byte so that Nanosecond falls at offset 8 with no hidden padding.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16 && offsetof(EFI_TIME, Nanosecond) == 8 &&
              offsetof(EFI_TIME, TimeZone) == 12);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

#define EFI_TIME_ADJUST_DAYLIGHT 0x01
#define EFI_TIME_IN_DAYLIGHT 0x02
#define EFI_UNSPECIFIED_TIMEZONE 0x07FF

// ---- Network addresses ---------------------------------------------------------------------
struct EFI_MAC_ADDRESS {
  // Sized for the longest hardware address; Ethernet uses the first 6 bytes, so compare only the
  // length in use.
  UINT8 Addr[32];
};
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};
// The UINT32 view raises the alignment to 4, though v4 and v6 alone need 1, so do not cast a
// pointer into packet data to this type. Writing v4 sets only the first 4 bytes; zero the union
// first if all 16 will be compared.
union EFI_IP_ADDRESS {
  UINT32 Addr[4];
  EFI_IPv4_ADDRESS v4;
  EFI_IPv6_ADDRESS v6;
};
static_assert(sizeof(EFI_MAC_ADDRESS) == 32 && alignof(EFI_MAC_ADDRESS) == 1);
static_assert(sizeof(EFI_IPv4_ADDRESS) == 4 && alignof(EFI_IPv4_ADDRESS) == 1);
static_assert(sizeof(EFI_IP_ADDRESS) == 16 && alignof(EFI_IP_ADDRESS) == 4);

// ---- Variables -----------------------------------------------------------------------------
#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008u
#define EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS 0x00000010u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020u
#define EFI_VARIABLE_APPEND_WRITE 0x00000040u
#define EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS 0x00000080u

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3
};
