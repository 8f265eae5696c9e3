// The two faces of a service's configuration outside the protocol: the non-volatile variable
// that carries it across a reset, and the setup page through which a person sees and changes
// it (the form's EFI_HII_CONFIG_ACCESS_PROTOCOL, its text conversions and its checks).
//
// The page reads the configuration with GetData and applies it with SetData of the service's
// own EFI_IP4_CONFIG2_PROTOCOL, so everything it does goes through the same checks, events and
// variable writes as any other caller.
#pragma once

#include "Ip4Common.h"
#include "Ip4NvData.h"
#include "Protocol/DevicePath.h"
#include "Protocol/HiiConfigAccess.h"

inline constexpr UINT32 IP4_FORM_CALLBACK_INFO_SIGNATURE = SIGNATURE_32('I', 'F', 'C', 'I');

// The page of one service (Config2Instance.FormCallbackInfo). Every field is null while the
// page is not set up.
struct Config2FormCallbackInfo {
  UINT32 Signature;
  EFI_HANDLE FormHandle;                          // carries FormDevicePath and AccessProtocol
  EFI_HII_CONFIG_ACCESS_PROTOCOL AccessProtocol;  // ExtractConfig, RouteConfig, Callback
  EFI_DEVICE_PATH_PROTOCOL *FormDevicePath;       // owned: the controller's path + vendor node
  EFI_HII_HANDLE HiiHandle;                       // the registered package list
};

// The configuration last applied from the page (Config2Instance.FormConfigData). The three
// arrays are owned; Config2FormClean frees them.
struct Config2FormConfigData {
  UINT32 Policy;
  EFI_IP4_CONFIG2_MANUAL_ADDRESS *ManualAddress;
  UINT32 ManualAddressCount;
  EFI_IPv4_ADDRESS *GatewayList;
  UINT32 GatewayCount;
  EFI_IPv4_ADDRESS *DnsList;
  UINT32 DnsCount;
};

// ---- The variable ------------------------------------------------------------------------------
//
// One per controller, named by its MAC text, vendor EFI_IP4_CONFIG2_PROTOCOL_GUID. Layout
// (little-endian): Config2VariableHeader, DataRecordCount Config2DataRecord entries in
// ascending data-type order, then the items' bytes filled from the end of the variable
// backwards (the first record's bytes are the last ones). Checksum makes the 16-bit one's-
// complement sum of the whole variable 0xFFFF.

inline constexpr UINT32 IP4_CONFIG2_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Record offsets are 16 bits wide, so no variable may be larger.
inline constexpr UINTN IP4_CONFIG2_VARIABLE_MAX_SIZE = 0xFFFF;

#pragma pack(push, 1)
struct Config2VariableHeader {
  UINT16 Checksum;
  UINT16 DataRecordCount;
};
struct Config2DataRecord {
  UINT16 Offset;    // of the item's bytes, from the start of the variable
  UINT16 Reserved;  // written as 0, ignored when read
  UINT32 DataSize;
  UINT32 DataType;  // EFI_IP4_CONFIG2_DATA_TYPE
};
#pragma pack(pop)
static_assert(sizeof(Config2VariableHeader) == 4);
static_assert(offsetof(Config2VariableHeader, DataRecordCount) == 2);
static_assert(sizeof(Config2DataRecord) == 12);
static_assert(offsetof(Config2DataRecord, DataSize) == 4);
static_assert(offsetof(Config2DataRecord, DataType) == 8);

// Config2VariableSize: the size the variable of Instance would have if item DataType held
// DataSize bytes (DataType Ip4Config2DataTypeMaximum: as the items stand now). Items that are
// volatile or hold no data do not count.
UINTN Config2VariableSize(Config2Instance *Instance, UINT32 DataType, UINTN DataSize);

// Config2LoadVariable: reads the variable Name into the items of Instance (each used record
// gives its item a new Data, or fills the fixed storage, and Status EFI_SUCCESS). Records not
// used: a data type of 5 or more, a volatile item, bytes outside the variable, a fixed size
// that does not match, a policy other than static or DHCP, a failed allocation. EFI_SUCCESS;
// EFI_NOT_FOUND when there is no valid variable (an invalid one is deleted first);
// EFI_OUT_OF_RESOURCES; or GetVariable's error. Nothing allocated here outlives the call
// except the items' Data, which the items own.
EFI_STATUS Config2LoadVariable(const CHAR16 *Name, Config2Instance *Instance);

// Config2SaveVariable: writes every item that is not volatile and holds data into the variable
// Name. The SetVariable status, EFI_OUT_OF_RESOURCES, or EFI_BAD_BUFFER_SIZE when the variable
// would exceed IP4_CONFIG2_VARIABLE_MAX_SIZE (nothing is written then).
EFI_STATUS Config2SaveVariable(const CHAR16 *Name, Config2Instance *Instance);

// ---- The page -----------------------------------------------------------------------------------

// Config2FormInit: installs the form handle (device path and config access protocol, a child
// of the controller) and registers the page's packages, with the MAC text in strings 3 and 5.
// Without an HII database the service gets no page and EFI_SUCCESS is returned. EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES, or the failing firmware status (what was built is removed again).
EFI_STATUS Config2FormInit(Config2Instance *Instance);

// Config2FormClean: removes what Config2FormInit built and frees FormConfigData's arrays; safe
// on a page that was never, or only partly, set up.
VOID Config2FormClean(Config2Instance *Instance);

// FormStrToIp: four decimal numbers 0..255 separated by "." (an empty number reads as 0; one
// "." after the fourth is allowed) into *Address (network order). EFI_SUCCESS or
// EFI_INVALID_PARAMETER.
EFI_STATUS FormStrToIp(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address);

// FormStrToIpList: the space-separated addresses of Text. *List is a new pool array of *Count
// addresses the caller frees with FreePool, or null with *Count 0 when Text is null or holds no
// address. EFI_SUCCESS, EFI_INVALID_PARAMETER (a token is not an address; nothing is left
// allocated), EFI_OUT_OF_RESOURCES.
EFI_STATUS FormStrToIpList(const CHAR16 *Text, EFI_IPv4_ADDRESS **List, UINTN *Count);

// FormIpToStr: the address as dotted decimal into Text (IP4_ADDRESS_TEXT_CHARS characters).
VOID FormIpToStr(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text);

// FormIpListToStr: the addresses separated by single spaces into Text (IP4_DNS_TEXT_CHARS
// characters, always terminated). The list is cut before the first address that does not fit
// with its separator and the terminating zero.
VOID FormIpListToStr(const EFI_IPv4_ADDRESS *List, UINTN Count, CHAR16 *Text);

// FormMaskPrefixLength: 1..32 for a contiguous mask other than 0.0.0.0; 0 for 0.0.0.0 and for a
// mask that is not contiguous.
UINTN FormMaskPrefixLength(const EFI_IPv4_ADDRESS *Mask);

// FormFromConfig: fills Record from the service's configuration as the page shows it.
// EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, or the failing GetData status (the
// fields filled so far stay).
EFI_STATUS FormFromConfig(Config2Instance *Instance, IP4_CONFIG2_IFR_NVDATA *Record);

// FormApply: checks Record and applies it through SetData (policy, manual address, gateway,
// DNS servers, stopping at the first error). Invalid input shows its pop-up. EFI_SUCCESS,
// EFI_INVALID_PARAMETER, EFI_OUT_OF_RESOURCES, or the first failing SetData status.
EFI_STATUS FormApply(IP4_CONFIG2_IFR_NVDATA *Record, Config2Instance *Instance);
