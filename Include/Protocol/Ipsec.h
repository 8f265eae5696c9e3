// EFI_IPSEC2_PROTOCOL: the IPsec hook an IP driver calls for every inbound and outbound
// datagram when such a driver is installed.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiIpSec2ProtocolGuid = {
    0xa3979e64, 0xace8, 0x4ddc, {0xbc, 0x07, 0x4d, 0x66, 0xb8, 0xfd, 0x09, 0x77}};

enum EFI_IPSEC_TRAFFIC_DIR : UINT32 { EfiIPsecInBound = 0, EfiIPsecOutBound = 1 };

struct EFI_IPSEC_FRAGMENT_DATA {
  UINT32 FragmentLength;
  VOID *FragmentBuffer;
};
static_assert(sizeof(EFI_IPSEC_FRAGMENT_DATA) == 16);
static_assert(offsetof(EFI_IPSEC_FRAGMENT_DATA, FragmentBuffer) == 8);

struct EFI_IPSEC2_PROTOCOL;
// Processes one datagram. IpHead (network order) and *LastHead (the header's protocol byte) may
// be rewritten in place; *OptionsBuffer/*OptionsLength and *FragmentTable/*FragmentCount may be
// replaced by buffers of the IPsec driver. Those stay the IPsec driver's: it returns an event
// in *RecycleSignal (NULL when nothing needs recycling), which the caller signals once it no
// longer uses the returned buffers. EFI_SUCCESS: bypassed or processed;
// EFI_ACCESS_DENIED: discard; EFI_NOT_READY: key exchange started, datagram discarded;
// EFI_INVALID_PARAMETER.
typedef EFI_STATUS(EFIAPI *EFI_IPSEC_PROCESSEXT)(EFI_IPSEC2_PROTOCOL *This, EFI_HANDLE NicHandle,
                                                 UINT8 IpVer, VOID *IpHead, UINT8 *LastHead,
                                                 VOID **OptionsBuffer, UINT32 *OptionsLength,
                                                 EFI_IPSEC_FRAGMENT_DATA **FragmentTable,
                                                 UINT32 *FragmentCount,
                                                 EFI_IPSEC_TRAFFIC_DIR TrafficDirection,
                                                 EFI_EVENT *RecycleSignal);

// While DisabledFlag is set the IP driver skips the hook; DisabledEvent is signalled when
// IPsec is switched off.
struct EFI_IPSEC2_PROTOCOL {
  EFI_IPSEC_PROCESSEXT ProcessExt;
  EFI_EVENT DisabledEvent;
  BOOLEAN DisabledFlag;
};
static_assert(sizeof(EFI_IPSEC2_PROTOCOL) == 24);
static_assert(offsetof(EFI_IPSEC2_PROTOCOL, DisabledEvent) == 8);
static_assert(offsetof(EFI_IPSEC2_PROTOCOL, DisabledFlag) == 16);
