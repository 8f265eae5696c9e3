// EFI_HII_CONFIG_ROUTING_PROTOCOL: routes UEFI configuration strings (NUL-terminated CHAR16
// name=value pairs joined by '&') to the drivers that own the storage, and converts between
// <ConfigResp> strings and storage blocks.
#pragma once

#include "Uefi/UefiSpec.h"
#include "Uefi/UefiInternalFormRepresentation.h"
#include "Protocol/DevicePath.h"

inline constexpr EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {
    0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}};

// Common to every member: *Progress points into the caller's input string, at the '&' before
// the first pair that failed, or at its terminating NUL on success. Result strings (*Results,
// *Config, *AltCfgResp) are pool allocations the caller releases with FreePool.

struct EFI_HII_CONFIG_ROUTING_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                   const CHAR16 *ConfigRequest,
                                                   const CHAR16 **Progress, EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                  EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 const CHAR16 *Configuration,
                                                 const CHAR16 **Progress);
// Renders the <BlockName> items of ConfigRequest from Block as a <ConfigResp>.
// EFI_DEVICE_ERROR: an item lies beyond BlockSize; EFI_INVALID_PARAMETER: an element that is
// not a <BlockName>; EFI_NOT_FOUND: a bad routing header.
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigRequest,
                                                    const UINT8 *Block, UINTN BlockSize,
                                                    EFI_STRING *Config, const CHAR16 **Progress);
// Applies the <BlockConfig> items of ConfigResp to the caller's Block (only the bytes they name
// change). EFI_BUFFER_TOO_SMALL with *BlockSize set to the size needed.
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    const CHAR16 *ConfigResp, UINT8 *Block,
                                                    UINTN *BlockSize, const CHAR16 **Progress);
// The <ConfigAltResp> section of ConfigResp for the default store AltCfgId (NULL: the current
// values) of the storage named by Guid, Name and DevicePath.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(const EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                const CHAR16 *ConfigResp, const EFI_GUID *Guid,
                                                const CHAR16 *Name,
                                                const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                const CHAR16 *AltCfgId, EFI_STRING *AltCfgResp);

struct EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
static_assert(sizeof(EFI_HII_CONFIG_ROUTING_PROTOCOL) == 48);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, BlockToConfig) == 24);
static_assert(offsetof(EFI_HII_CONFIG_ROUTING_PROTOCOL, GetAltConfig) == 40);
