// The configuration object of a service.
//
// The data items (policy, manual address, gateways, DNS servers), their persistence and the
// DHCP exchange arrive with the configuration protocol and the DHCP client. Until then the
// object publishes the protocol with no data item set (reads find nothing, writes and
// notifications are refused), keeps the service's automatic-configuration state and owns the
// DHCP4 child slot that Stop may ask it to destroy.
#include "Ip4Config2Impl.h"

#include "Ip4Impl.h"

namespace {

EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                 UINTN DataSize, const VOID *Data) {
  if (This == nullptr || DataType >= Ip4Config2DataTypeMaximum) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                 UINTN *DataSize, VOID *Data) {
  if (This == nullptr || DataSize == nullptr || DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Config2RegisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                            EFI_IP4_CONFIG2_DATA_TYPE DataType, EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr || DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Config2UnregisterDataNotify(EFI_IP4_CONFIG2_PROTOCOL *This,
                                              EFI_IP4_CONFIG2_DATA_TYPE DataType,
                                              EFI_EVENT Event) {
  if (This == nullptr || Event == nullptr || DataType >= Ip4Config2DataTypeMaximum) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_NOT_FOUND;
}

constexpr EFI_IP4_CONFIG2_PROTOCOL mConfig2ProtocolTemplate = {
    Config2SetData, Config2GetData, Config2RegisterDataNotify, Config2UnregisterDataNotify};

}  // namespace

Ip4Service *Config2Service(Config2Instance *Instance) {
  return BASE_CR(Instance, Ip4Service, Config2);
}

EFI_STATUS Config2Init(Config2Instance *Instance) {
  Instance->Signature = IP4_CONFIG2_INSTANCE_SIGNATURE;
  InitializeListHead(&Instance->Link);
  Instance->Config2Protocol = mConfig2ProtocolTemplate;
  Instance->Policy = Ip4Config2PolicyDhcp;
  Instance->Initialized = TRUE;
  return EFI_SUCCESS;
}

VOID Config2Clean(Config2Instance *Instance) {
  if (!Instance->Initialized) return;
  if (Instance->Dhcp4SbNotifyEvent != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4SbNotifyEvent);
    Instance->Dhcp4SbNotifyEvent = nullptr;
  }
  if (Instance->Dhcp4Event != nullptr) {
    gBS->CloseEvent(Instance->Dhcp4Event);
    Instance->Dhcp4Event = nullptr;
  }
  Config2DestroyDhcp(Instance);
  Instance->Initialized = FALSE;
}

// The DHCP exchange itself arrives with the DHCP client; the start records that acquisition
// is under way, which is what the service's state machine relies on.
EFI_STATUS Config2StartAutoConfig(Config2Instance *Instance) {
  Ip4Service *Service = Config2Service(Instance);
  if (Service->State > Ip4ServiceState::Unstarted || Instance->Dhcp4Handle != nullptr) {
    return EFI_SUCCESS;
  }
  Service->State = Ip4ServiceState::Started;
  return EFI_SUCCESS;
}

EFI_STATUS Config2DestroyDhcp(Config2Instance *Instance) {
  if (Instance->Dhcp4Handle == nullptr) return EFI_SUCCESS;
  Ip4Service *Service = Config2Service(Instance);
  if (Instance->Dhcp4 != nullptr) {
    Instance->Dhcp4->Stop(Instance->Dhcp4);
    Instance->Dhcp4->Configure(Instance->Dhcp4, nullptr);
    Instance->Dhcp4 = nullptr;
  }
  EFI_STATUS Status = gBS->CloseProtocol(Instance->Dhcp4Handle, &gEfiDhcp4ProtocolGuid,
                                         Service->Image, Service->Controller);
  if (EFI_ERROR(Status)) return Status;
  Status = NetDestroyServiceChild(Service->Controller, Service->Image,
                                  &gEfiDhcp4ServiceBindingProtocolGuid, Instance->Dhcp4Handle);
  Instance->Dhcp4Handle = nullptr;
  return Status;
}
