// EFI_IP4_PROTOCOL instances: initialisation, mode data, reset and clean-up.
//
// Configuring an instance with an address, its groups and routes and its data path arrive with
// the instance configuration and transmit/receive operations. Until then an instance can be
// created, read, reset and destroyed, and every other request sees an unconfigured instance.
#include "Ip4Impl.h"

namespace {

// The ICMP types and codes reported by GetModeData.
EFI_IP4_ICMP_TYPE mIp4SupportedIcmp[] = {
    {0, 0},  {3, 0},  {3, 1},  {3, 2},  {3, 3}, {3, 4}, {3, 5}, {3, 6},
    {3, 7},  {3, 8},  {3, 9},  {3, 10}, {3, 11}, {3, 12}, {4, 0}, {5, 0},
    {5, 1},  {5, 2},  {5, 3},  {8, 0},  {11, 0}, {11, 1}, {12, 0}};
static_assert(ARRAY_SIZE(mIp4SupportedIcmp) == 23);

EFI_STATUS EFIAPI Ip4GetModeData(EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Ip4ModeData,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *MnpConfigData,
                                 EFI_SIMPLE_NETWORK_MODE *SnpModeData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  Ip4Service *Service = Instance->Service;
  TplGuard Guard(TPL_CALLBACK);

  if (Ip4ModeData != nullptr) {
    Ip4ModeData->IsStarted = (Instance->State == InstanceConfigured) ? TRUE : FALSE;
    Ip4ModeData->MaxPacketSize = Service->MaxPacketSize;
    Ip4ModeData->ConfigData = Instance->ConfigData;
    Ip4ModeData->IsConfigured = FALSE;
    Ip4ModeData->GroupCount = Instance->GroupCount;
    Ip4ModeData->GroupTable = reinterpret_cast<EFI_IPv4_ADDRESS *>(Instance->GroupTable);
    Ip4ModeData->IcmpTypeCount = ARRAY_SIZE(mIp4SupportedIcmp);
    Ip4ModeData->IcmpTypeList = mIp4SupportedIcmp;
    Ip4ModeData->RouteCount = 0;
    Ip4ModeData->RouteTable = nullptr;

    if (Ip4ModeData->IsStarted && Instance->Interface != nullptr) {
      Ip4Interface *Interface = Instance->Interface;
      Ip4ModeData->ConfigData.StationAddress = Ip4AddressFromHost(Interface->Address);
      Ip4ModeData->ConfigData.SubnetMask = Ip4AddressFromHost(Interface->SubnetMask);
      Ip4ModeData->IsConfigured = Interface->Configured;
      EFI_STATUS Status = RouteTableExport(Instance);
      if (EFI_ERROR(Status)) return Status;
      Ip4ModeData->RouteTable = Instance->EfiRouteTable;
      Ip4ModeData->RouteCount = Instance->EfiRouteCount;
    }
  }
  return Service->Mnp->GetModeData(Service->Mnp, MnpConfigData, SnpModeData);
}

EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, const EFI_IP4_CONFIG_DATA *IpConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Taking a station address comes with the instance configuration.
  if (IpConfigData != nullptr) return EFI_UNSUPPORTED;

  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  TplGuard Guard(TPL_CALLBACK);
  if (Instance->State == InstanceConfigured) {
    CleanInstance(Instance);
    Instance->State = InstanceUnconfigured;
  }
  Ip4ServiceApplyMnpConfig(Instance->Service, FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *This, BOOLEAN JoinFlag,
                            const EFI_IPv4_ADDRESS *GroupAddress) {
  if (This == nullptr || (JoinFlag && GroupAddress == nullptr)) return EFI_INVALID_PARAMETER;
  if (GroupAddress != nullptr && !Ip4IsMulticast(Ip4AddressToHost(*GroupAddress))) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Ip4InstanceFromProtocol(This)->State != InstanceConfigured) return EFI_NOT_STARTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *This, BOOLEAN DeleteRoute,
                            const EFI_IPv4_ADDRESS *SubnetAddress,
                            const EFI_IPv4_ADDRESS *SubnetMask,
                            const EFI_IPv4_ADDRESS *GatewayAddress) {
  if (This == nullptr || SubnetAddress == nullptr || SubnetMask == nullptr ||
      GatewayAddress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Ip4InstanceFromProtocol(This)->State != InstanceConfigured) return EFI_NOT_STARTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (Ip4InstanceFromProtocol(This)->State != InstanceConfigured) return EFI_NOT_STARTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  TplGuard Guard(TPL_CALLBACK);
  if (Ip4InstanceFromProtocol(This)->State != InstanceConfigured) return EFI_NOT_STARTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard Guard(TPL_CALLBACK);
  if (Ip4InstanceFromProtocol(This)->State != InstanceConfigured) return EFI_NOT_STARTED;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Instance *Instance = Ip4InstanceFromProtocol(This);
  if (Instance->State == InstanceUnconfigured) return EFI_NOT_STARTED;
  EFI_MANAGED_NETWORK_PROTOCOL *Mnp = Instance->Service->Mnp;
  return Mnp->Poll(Mnp);
}

constexpr EFI_IP4_PROTOCOL mIp4ProtocolTemplate = {Ip4GetModeData, Ip4Configure, Ip4Groups,
                                                   Ip4Routes,      Ip4Transmit,  Ip4Receive,
                                                   Ip4Cancel,      Ip4Poll};

}  // namespace

VOID Ip4InstanceInit(Ip4Service *Service, Ip4Instance *Instance) {
  ZeroMem(Instance, sizeof(Ip4Instance));
  Instance->Signature = IP4_INSTANCE_SIGNATURE;
  Instance->Ip4Proto = mIp4ProtocolTemplate;
  Instance->State = InstanceUnconfigured;
  Instance->Service = Service;
  InitializeListHead(&Instance->Link);
  NetMapInitialize(&Instance->RxTokens);
  NetMapInitialize(&Instance->TxTokens);
  InitializeListHead(&Instance->Received);
  InitializeListHead(&Instance->Delivered);
  EfiInitializeLock(&Instance->RecycleLock, TPL_NOTIFY);
  InitializeListHead(&Instance->AddrLink);
}

// Tokens and joined groups exist only once the data path and the group operations arrive; an
// instance holds neither before that, so their release cannot fail here.
EFI_STATUS CleanInstance(Ip4Instance *Instance) {
  Ip4Interface *Interface = Instance->Interface;
  if (Interface != nullptr) {
    RemoveEntryList(&Instance->AddrLink);
    InitializeListHead(&Instance->AddrLink);
    if (Interface->Arp != nullptr) {
      gBS->CloseProtocol(Interface->ArpHandle, &gEfiArpProtocolGuid, Instance->Service->Image,
                         Instance->Handle);
    }
    Ip4InterfaceFree(Interface, Instance);
    Instance->Interface = nullptr;
  }

  RouteTable *Table = Instance->InstanceRouteTable;
  if (Table != nullptr) {
    if (Table->NextTable != nullptr) RouteTableRelease(Table->NextTable);
    RouteTableRelease(Table);
    Instance->InstanceRouteTable = nullptr;
  }

  if (Instance->EfiRouteTable != nullptr) FreePool(Instance->EfiRouteTable);
  Instance->EfiRouteTable = nullptr;
  Instance->EfiRouteCount = 0;
  if (Instance->GroupTable != nullptr) FreePool(Instance->GroupTable);
  Instance->GroupTable = nullptr;
  Instance->GroupCount = 0;

  NetMapRelease(&Instance->RxTokens);
  NetMapRelease(&Instance->TxTokens);
  return EFI_SUCCESS;
}
