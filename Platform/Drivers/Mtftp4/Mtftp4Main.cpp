// The members of EFI_MTFTP4_PROTOCOL: argument checks, the task priority and the statuses UEFI
// gives them; the transfers themselves are in Mtftp4Transfer.cpp.
#include "Mtftp4Impl.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/UefiLib.h"
#include "Wire/Ip4.h"

namespace {

// The option names GetModeData reports; the tables are the driver's.
constinit UINT8 mOptionBlockSize[] = "blksize";
constinit UINT8 mOptionTimeout[] = "timeout";
constinit UINT8 mOptionTransferSize[] = "tsize";
constinit UINT8 mOptionMulticast[] = "multicast";
// This list has to agree with KindOf in Mtftp4Option.cpp: a name added here but not there would be
// advertised and then refused by Mtftp4CheckOptions with EFI_UNSUPPORTED.
constinit UINT8 *mSupportedOptions[] = {mOptionBlockSize, mOptionTimeout, mOptionTransferSize};
constinit UINT8 *mUnsupportedOptions[] = {mOptionMulticast};

BOOLEAN IsUnicast(UINT32 Address) {
  return Address != 0 && Address != IP4_ADDRESS_LIMITED_BROADCAST &&
                 NetAddressClass(Address) <= AddressClassC
             ? TRUE
             : FALSE;
}

// The address rules of Configure: a unicast server; with an explicit station address a
// contiguous mask, a unicast host of its subnet and a gateway that is unset or a unicast host of
// that same subnet.
BOOLEAN Mtftp4ConfigValid(const EFI_MTFTP4_CONFIG_DATA *Config) {
  if (!IsUnicast(Mtftp4AddressToHost(Config->ServerIp))) return FALSE;
  // With the default setting the station, mask and gateway fields are ignored, so whatever they
  // hold cannot make the configuration invalid.
  if (Config->UseDefaultSetting) return TRUE;
  UINT32 Station = Mtftp4AddressToHost(Config->StationIp);
  UINT32 Mask = Mtftp4AddressToHost(Config->SubnetMask);
  UINT32 Gateway = Mtftp4AddressToHost(Config->GatewayIp);
  // NetMaskPrefixLength answers IP4_MASK_NUM for a mask whose one bits are not contiguous, such as
  // 255.0.255.0. This test comes first because the host and subnet checks below rely on a proper
  // mask.
  if (NetMaskPrefixLength(Mask) == IP4_MASK_NUM || !NetIsUnicastHost(Station, Mask)) return FALSE;
  if (Gateway == 0) return TRUE;
  return NetIsUnicastHost(Gateway, Mask) && (Mask == 0 || (Gateway & Mask) == (Station & Mask))
             ? TRUE
             : FALSE;
}

EFI_STATUS EFIAPI Mtftp4GetModeData(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_MODE_DATA *ModeData) {
  if (This == nullptr || ModeData == nullptr) return EFI_INVALID_PARAMETER;
  Mtftp4Instance *Instance = MTFTP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  ZeroMem(ModeData, sizeof(*ModeData));
  // An instance that is not configured reports the zeroed ConfigData from the line above and still
  // succeeds.
  if (Instance->Configured) ModeData->ConfigData = Instance->Config;
  ModeData->SupportedOptionCount = (UINT8)ARRAY_SIZE(mSupportedOptions);
  // The caller receives pointers to the driver's own tables, not copies, so it must not free them.
  ModeData->SupportedOptions = mSupportedOptions;
  ModeData->UnsupportedOptionCount = (UINT8)ARRAY_SIZE(mUnsupportedOptions);
  ModeData->UnsupportedOptions = mUnsupportedOptions;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Mtftp4Configure(EFI_MTFTP4_PROTOCOL *This,
                                  const EFI_MTFTP4_CONFIG_DATA *MtftpConfigData) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Mtftp4Instance *Instance = MTFTP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  // A null configuration resets the instance. A running transfer ends with EFI_ABORTED, which also
  // signals its waiter or token event; with no transfer Mtftp4FinishTransfer returns at once, so
  // resetting twice does no harm.
  if (MtftpConfigData == nullptr) {
    Mtftp4FinishTransfer(Instance, EFI_ABORTED);
    Instance->Configured = FALSE;
    ZeroMem(&Instance->Config, sizeof(Instance->Config));
    return EFI_SUCCESS;
  }
  // The data is checked before the state, so bad data gives EFI_INVALID_PARAMETER even during a
  // transfer. The stored configuration changes only after all three checks have passed.
  if (!Mtftp4ConfigValid(MtftpConfigData)) return EFI_INVALID_PARAMETER;
  if (Instance->Transfer.Operation != Mtftp4Operation::None) return EFI_ACCESS_DENIED;
  if (Instance->Destroyed) return EFI_DEVICE_ERROR;
  Instance->Config = *MtftpConfigData;
  // The ignored addresses are cleared so that GetModeData does not report values the driver never
  // checked.
  if (Instance->Config.UseDefaultSetting) {
    ZeroMem(&Instance->Config.StationIp, sizeof(EFI_IPv4_ADDRESS));
    ZeroMem(&Instance->Config.SubnetMask, sizeof(EFI_IPv4_ADDRESS));
    ZeroMem(&Instance->Config.GatewayIp, sizeof(EFI_IPv4_ADDRESS));
  }
  // Zero means "use the default" for both fields. Mtftp4StartTransfer copies them as they stand,
  // and a zero time-out would arm the retransmission timer with no delay.
  if (Instance->Config.TryCount == 0) Instance->Config.TryCount = MTFTP4_DEFAULT_TRY_COUNT;
  if (Instance->Config.TimeoutValue == 0) Instance->Config.TimeoutValue = MTFTP4_DEFAULT_TIMEOUT;
  Instance->Configured = TRUE;
  return EFI_SUCCESS;
}

// The checks a request shares between GetInfo and ReadFile once the instance state is known:
// configured, idle, the options and the mode. Builds the request into *Request (pool the caller
// frees) on success.
EFI_STATUS Mtftp4PrepareRequest(Mtftp4Instance *Instance, const EFI_MTFTP4_TOKEN *Token,
                                MTFTP4_REQUESTED *Requested, UINT8 **Request, UINT32 *Length) {
  if (!Instance->Configured) return EFI_NOT_STARTED;
  if (Instance->Transfer.Operation != Mtftp4Operation::None) {
    // The same token submitted twice gets EFI_ALREADY_STARTED; a different one gets
    // EFI_ACCESS_DENIED, since an instance runs one transfer at a time.
    return Instance->Transfer.Token == Token ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
  }
  // This must precede Mtftp4BuildRequest, which reads the option strings without testing them for
  // null.
  EFI_STATUS Status = Mtftp4CheckOptions(Token->OptionCount, Token->OptionList, Requested);
  if (EFI_ERROR(Status)) return Status;
  Status = Mtftp4CheckMode(Token->ModeStr);
  if (EFI_ERROR(Status)) return Status;
  if (Token->OverrideData != nullptr) {
    UINT32 Server = Mtftp4AddressToHost(Token->OverrideData->ServerIp);
    UINT32 Gateway = Mtftp4AddressToHost(Token->OverrideData->GatewayIp);
    // A zero address in the override means "keep the configured one", so only nonzero values have
    // to be unicast.
    if ((Server != 0 && !IsUnicast(Server)) || (Gateway != 0 && !IsUnicast(Gateway))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  // The allocation is the last step, so no failure above leaves a buffer behind and callers free
  // *Request only after success.
  return Mtftp4BuildRequest(Token->Filename, Token->ModeStr, Token->OptionCount, Token->OptionList,
                            Request, Length);
}

// Runs the prepared request for Token: at once when it has an event, else waiting for its end
// (GetInfo always waits). A GetInfo's reply packet goes to *InfoPacket and *InfoLength (both
// may be null for ReadFile). Returns what the member returns.
EFI_STATUS Mtftp4Run(Mtftp4Instance *Instance, Mtftp4Operation Operation, EFI_MTFTP4_TOKEN *Token,
                     const MTFTP4_REQUESTED *Requested, const UINT8 *Request, UINT32 Length,
                     TplGuard &Guard, EFI_MTFTP4_PACKET **InfoPacket, UINT32 *InfoLength) {
  BOOLEAN Waits = Operation == Mtftp4Operation::GetInfo || Token->Event == nullptr;
  EFI_EVENT WaitEvent = nullptr;
  if (Waits) {
    // Type 0 without a notify function makes a plain event, which WaitForEvent requires; it
    // refuses events of type EVT_NOTIFY_SIGNAL.
    EFI_STATUS Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &WaitEvent);
    if (EFI_ERROR(Status)) return Status;
  }
  EFI_STATUS Status = Mtftp4StartTransfer(Instance, Operation, Token, Requested, Request, Length,
                                          Token->OverrideData, WaitEvent);
  // For a token with an event, EFI_SUCCESS means only that the transfer started; its result
  // arrives later in Token->Status. A failed start signals nothing, so the returned status is the
  // sole report.
  if (EFI_ERROR(Status) || !Waits) {
    if (WaitEvent != nullptr) gBS->CloseEvent(WaitEvent);
    return Status;
  }
  // While the TPL is lowered in the wait, other code may destroy the child. The hold keeps the
  // instance's memory valid until the results below have been taken out.
  Mtftp4Hold(Instance);
  // The generation is read while the TPL is still raised, which lets the wait tell this transfer
  // from a later one on the same instance. If the wait itself fails, Mtftp4WaitTransfer ends the
  // transfer with that error, so Token->Status is final on return.
  Mtftp4WaitTransfer(Instance, Instance->Transfer.Generation, WaitEvent, Guard);
  // The wait gave the TPL back; the hand-over runs raised again.
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  // For GetInfo the token lies inside the instance, so its status has to be read before
  // Mtftp4Unhold.
  Status = Token->Status;
  // The packet is handed over whatever the status: an ERROR reply reaches the GetInfo caller
  // together with EFI_TFTP_ERROR. The buffer then belongs to the caller, and clearing the pointer
  // below leaves it with one owner.
  if (InfoPacket != nullptr && Instance->Transfer.InfoPacket != nullptr) {
    *InfoPacket = Instance->Transfer.InfoPacket;
    *InfoLength = Instance->Transfer.InfoLength;
  } else if (Instance->Transfer.InfoPacket != nullptr) {
    FreePool(Instance->Transfer.InfoPacket);
  }
  Instance->Transfer.InfoPacket = nullptr;
  Instance->Transfer.InfoLength = 0;
  // This may release the instance, so everything after it uses locals only.
  Mtftp4Unhold(Instance);
  gBS->RestoreTPL(OldTpl);
  gBS->CloseEvent(WaitEvent);
  return Status;
}

EFI_STATUS EFIAPI Mtftp4GetInfo(EFI_MTFTP4_PROTOCOL *This,
                                const EFI_MTFTP4_OVERRIDE_DATA *OverrideData, const UINT8 *Filename,
                                const UINT8 *ModeStr, UINT8 OptionCount,
                                const EFI_MTFTP4_OPTION *OptionList, UINT32 *PacketLength,
                                EFI_MTFTP4_PACKET **Packet) {
  if (This == nullptr || Filename == nullptr || PacketLength == nullptr || Packet == nullptr ||
      (OptionCount != 0 && OptionList == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Packet = nullptr;
  *PacketLength = 0;
  Mtftp4Instance *Instance = MTFTP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  // Tested before InfoToken is touched, because a GetInfo still waiting uses that same token and
  // clearing it would destroy the running request.
  if (Instance->Transfer.Operation != Mtftp4Operation::None) {
    return Instance->Configured ? EFI_ACCESS_DENIED : EFI_NOT_STARTED;
  }
  EFI_MTFTP4_TOKEN &Token = Instance->InfoToken;
  // Zeroing leaves Event and the callbacks null, so the end of the transfer is signalled only
  // through the wait event made in Mtftp4Run.
  ZeroMem(&Token, sizeof(Token));
  // The casts only fit the token's non-const fields; the driver reads through these pointers and
  // does not write.
  Token.OverrideData = const_cast<EFI_MTFTP4_OVERRIDE_DATA *>(OverrideData);
  Token.Filename = const_cast<UINT8 *>(Filename);
  Token.ModeStr = const_cast<UINT8 *>(ModeStr);
  Token.OptionCount = OptionCount;
  Token.OptionList = const_cast<EFI_MTFTP4_OPTION *>(OptionList);
  MTFTP4_REQUESTED Requested;
  UINT8 *Request = nullptr;
  UINT32 Length = 0;
  EFI_STATUS Status = Mtftp4PrepareRequest(Instance, &Token, &Requested, &Request, &Length);
  if (EFI_ERROR(Status)) return Status;
  Status = Mtftp4Run(Instance, Mtftp4Operation::GetInfo, &Token, &Requested, Request, Length, Guard,
                     Packet, PacketLength);
  FreePool(Request);
  return Status;
}

EFI_STATUS EFIAPI Mtftp4ParseOptions(EFI_MTFTP4_PROTOCOL *This, UINT32 PacketLen,
                                     EFI_MTFTP4_PACKET *Packet, UINT32 *OptionCount,
                                     EFI_MTFTP4_OPTION **OptionList) {
  if (This == nullptr || PacketLen == 0 || Packet == nullptr || OptionCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Needs neither the instance nor a raised TPL, because the result depends on the packet alone.
  // OptionList may be null when only the count is wanted.
  return Mtftp4ParseOptionPacket(PacketLen, Packet, OptionCount, OptionList);
}

// Without an event this blocks until the transfer ends. With one it returns once the request is
// sent, and the token, its buffer and its callbacks must stay valid until the event is signalled,
// because the transfer keeps a pointer to the token. A token with neither Buffer nor CheckPacket
// is refused, as the data would have nowhere to go.
EFI_STATUS EFIAPI Mtftp4ReadFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  if (This == nullptr || Token == nullptr || Token->Filename == nullptr ||
      (Token->OptionCount != 0 && Token->OptionList == nullptr) ||
      (Token->Buffer == nullptr && Token->CheckPacket == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Mtftp4Instance *Instance = MTFTP4_INSTANCE_FROM_PROTOCOL(This);
  TplGuard Guard(TPL_CALLBACK);
  MTFTP4_REQUESTED Requested;
  UINT8 *Request = nullptr;
  UINT32 Length = 0;
  EFI_STATUS Status = Mtftp4PrepareRequest(Instance, Token, &Requested, &Request, &Length);
  if (EFI_ERROR(Status)) return Status;
  Status = Mtftp4Run(Instance, Mtftp4Operation::ReadFile, Token, &Requested, Request, Length, Guard,
                     nullptr, nullptr);
  // Freeing is correct even while the transfer runs on: Mtftp4SendNew has copied the request into
  // LastPacket for resending, and Mtftp4Send made its own copy for UDP4.
  FreePool(Request);
  return Status;
}

EFI_STATUS EFIAPI Mtftp4WriteFile(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  if (This == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4ReadDirectory(EFI_MTFTP4_PROTOCOL *This, EFI_MTFTP4_TOKEN *Token) {
  if (This == nullptr || Token == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Mtftp4Poll(EFI_MTFTP4_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Mtftp4Instance *Instance = MTFTP4_INSTANCE_FROM_PROTOCOL(This);
  if (!Instance->Configured) return EFI_NOT_STARTED;
  // An idle instance has nothing to receive; its UDP4 child is reset when a transfer ends, so it
  // is not polled.
  if (Instance->Transfer.Operation == Mtftp4Operation::None) return EFI_SUCCESS;
  return Instance->Udp->Poll(Instance->Udp);
}

}  // namespace

// The initialisers are positional and must follow the field order of EFI_MTFTP4_PROTOCOL. The
// members derive their instance from This, so they are to be called through an instance's protocol
// member, not through this constant.
constinit const EFI_MTFTP4_PROTOCOL mMtftp4ProtocolTemplate = {
    Mtftp4GetModeData, Mtftp4Configure, Mtftp4GetInfo,       Mtftp4ParseOptions,
    Mtftp4ReadFile,    Mtftp4WriteFile, Mtftp4ReadDirectory, Mtftp4Poll};
