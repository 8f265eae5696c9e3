// The transfer engine of an MTFTP4 child: the UDP4 child configured per transfer, packets sent
// and sent again, the receive path with the transfer-identifier check and the handling of OACK,
// DATA and ERROR packets, the time-outs, the end of a transfer and the wait for it.
#include "Mtftp4Impl.h"

#include "Runtime/BaseMemory.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"
#include "Wire/Tftp.h"

namespace {

constexpr UINT8 MTFTP4_TIME_TO_LIVE = 64;
constexpr UINT64 MTFTP4_TICKS_PER_SECOND = 10000000;  // 100 ns units

// What a step of the receive path leaves behind: the transfer goes on, it has ended (the
// instance stays), or a consumer callback destroyed the instance (nothing may be touched).
enum class Mtftp4Step { Go, Stop, Gone };

UINT16 Get16(const UINT8 *Bytes) { return (UINT16)((Bytes[0] << 8) | Bytes[1]); }

VOID Put16(UINT8 *Bytes, UINT16 Value) {
  Bytes[0] = (UINT8)(Value >> 8);
  Bytes[1] = (UINT8)Value;
}

BOOLEAN Running(const Mtftp4Instance *Instance) {
  return Instance->Transfer.Operation != Mtftp4Operation::None ? TRUE : FALSE;
}

BOOLEAN IsIcmpStatus(EFI_STATUS Status) {
  return Status == EFI_ICMP_ERROR || Status == EFI_NETWORK_UNREACHABLE ||
                 Status == EFI_HOST_UNREACHABLE || Status == EFI_PROTOCOL_UNREACHABLE ||
                 Status == EFI_PORT_UNREACHABLE
             ? TRUE
             : FALSE;
}

VOID EFIAPI Mtftp4OnTransmitted(EFI_EVENT Event, VOID *Context) {
  auto *Wrap = static_cast<Mtftp4TxWrap *>(Context);
  RemoveEntryList(&Wrap->Link);
  gBS->CloseEvent(Wrap->Token.Event);
  FreePool(Wrap);
}

// Hands Length bytes to the UDP4 child for the server's address and Port. The bytes are copied;
// the record is freed when UDP4 completes it. EFI_SUCCESS, EFI_OUT_OF_RESOURCES or Transmit's
// error.
EFI_STATUS Mtftp4Send(Mtftp4Instance *Instance, const UINT8 *Bytes, UINT32 Length, UINT16 Port) {
  const Mtftp4Transfer &Transfer = Instance->Transfer;
  auto *Wrap = static_cast<Mtftp4TxWrap *>(AllocateZeroPool(sizeof(Mtftp4TxWrap) + Length));
  if (Wrap == nullptr) return EFI_OUT_OF_RESOURCES;
  auto *Data = reinterpret_cast<UINT8 *>(Wrap + 1);
  CopyMem(Data, Bytes, Length);
  Wrap->Instance = Instance;
  Wrap->Length = Length;
  Wrap->Session.DestinationAddress = Mtftp4AddressFromHost(Transfer.ServerIp);
  Wrap->Session.DestinationPort = Port;
  Wrap->Gateway = Mtftp4AddressFromHost(Transfer.Gateway);
  Wrap->TxData.UdpSessionData = &Wrap->Session;
  Wrap->TxData.GatewayAddress = Transfer.Gateway != 0 ? &Wrap->Gateway : nullptr;
  Wrap->TxData.DataLength = Length;
  Wrap->TxData.FragmentCount = 1;
  Wrap->TxData.FragmentTable[0].FragmentLength = Length;
  Wrap->TxData.FragmentTable[0].FragmentBuffer = Data;
  Wrap->Token.Packet.TxData = &Wrap->TxData;
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Mtftp4OnTransmitted, Wrap,
                                       &Wrap->Token.Event);
  if (EFI_ERROR(Status)) {
    FreePool(Wrap);
    return Status;
  }
  InsertTailList(&Instance->TxPending, &Wrap->Link);
  Status = Instance->Udp->Transmit(Instance->Udp, &Wrap->Token);
  if (EFI_ERROR(Status)) {
    RemoveEntryList(&Wrap->Link);
    gBS->CloseEvent(Wrap->Token.Event);
    FreePool(Wrap);
  }
  return Status;
}

// An ERROR packet with Code and Message to the server's Port. Failures are not reported: an
// error packet is a courtesy that nobody acknowledges.
VOID Mtftp4SendError(Mtftp4Instance *Instance, UINT16 Code, const CHAR8 *Message, UINT16 Port) {
  UINT8 Packet[64];
  Put16(Packet, EFI_MTFTP4_OPCODE_ERROR);
  Put16(Packet + 2, Code);
  UINTN Size = AsciiStrSize(Message);
  if (Size > sizeof(Packet) - 4) Size = sizeof(Packet) - 4;
  CopyMem(Packet + 4, Message, Size);
  Packet[3 + Size] = 0;
  if (!EFI_ERROR(Mtftp4Send(Instance, Packet, (UINT32)(4 + Size), Port))) {
    Instance->Stats.ErrorsSent++;
  }
}

// The same to the port of the transfer's server.
VOID Mtftp4RefuseTransfer(Mtftp4Instance *Instance, UINT16 Code, const CHAR8 *Message) {
  Mtftp4SendError(Instance, Code, Message, Instance->Transfer.ServerPort);
}

VOID Mtftp4ArmTimer(Mtftp4Instance *Instance) {
  gBS->SetTimer(Instance->Timer, TimerRelative,
                (UINT64)Instance->Transfer.Timeout * MTFTP4_TICKS_PER_SECOND);
}

VOID Mtftp4CountSend(Mtftp4Instance *Instance) {
  if (Instance->Transfer.LastIsRequest) {
    Instance->Stats.RequestsSent++;
  } else {
    Instance->Stats.AcksSent++;
  }
}

// Makes Bytes the packet a time-out sends again, sends it and arms the timer. A failed send is
// treated as a lost packet: the time-out sends it again. EFI_SUCCESS or Transmit's error.
EFI_STATUS Mtftp4SendNew(Mtftp4Instance *Instance, const UINT8 *Bytes, UINT32 Length,
                         BOOLEAN IsRequest) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  CopyMem(Transfer.LastPacket, Bytes, Length);
  Transfer.LastPacketLength = Length;
  Transfer.LastIsRequest = IsRequest;
  Transfer.SendCount = 1;
  EFI_STATUS Status = Mtftp4Send(Instance, Bytes, Length, Transfer.ServerPort);
  if (!EFI_ERROR(Status)) Mtftp4CountSend(Instance);
  Mtftp4ArmTimer(Instance);
  return Status;
}

VOID Mtftp4SendAck(Mtftp4Instance *Instance, UINT16 Block) {
  UINT8 Ack[4];
  Put16(Ack, EFI_MTFTP4_OPCODE_ACK);
  Put16(Ack + 2, Block);
  Mtftp4SendNew(Instance, Ack, sizeof(Ack), FALSE);
}

VOID Mtftp4SendLastAgain(Mtftp4Instance *Instance) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  Instance->Stats.Retransmissions++;
  if (!EFI_ERROR(Mtftp4Send(Instance, Transfer.LastPacket, Transfer.LastPacketLength,
                            Transfer.ServerPort))) {
    Mtftp4CountSend(Instance);
  }
}

EFI_STATUS Mtftp4PostReceive(Mtftp4Instance *Instance) {
  if (Instance->RxPosted) return EFI_SUCCESS;
  Instance->RxToken.Status = EFI_NOT_READY;
  Instance->RxToken.Packet.RxData = nullptr;
  EFI_STATUS Status = Instance->Udp->Receive(Instance->Udp, &Instance->RxToken);
  if (!EFI_ERROR(Status)) Instance->RxPosted = TRUE;
  return Status;
}

// Configures the UDP4 child for a transfer with the server ServerIp: the station address of the
// configuration (or the default one), its local port, replies only from the server.
EFI_STATUS Mtftp4ConfigureUdp(Mtftp4Instance *Instance, UINT32 ServerIp) {
  const EFI_MTFTP4_CONFIG_DATA &Config = Instance->Config;
  EFI_UDP4_CONFIG_DATA Udp;
  ZeroMem(&Udp, sizeof(Udp));
  Udp.TimeToLive = MTFTP4_TIME_TO_LIVE;
  Udp.UseDefaultAddress = Config.UseDefaultSetting;
  if (!Config.UseDefaultSetting) {
    Udp.StationAddress = Config.StationIp;
    Udp.SubnetMask = Config.SubnetMask;
  }
  Udp.StationPort = Config.LocalPort;
  Udp.RemoteAddress = Mtftp4AddressFromHost(ServerIp);
  Udp.RemotePort = 0;
  EFI_STATUS Status = Instance->Udp->Configure(Instance->Udp, &Udp);
  if (Status == EFI_NO_MAPPING) Instance->Udp->Configure(Instance->Udp, nullptr);
  return Status;
}

// The next hop for the transfer's packets: the gateway of the override or the configuration,
// used only for a server outside the explicit station's subnet. With the default setting the
// IPv4 routes decide.
UINT32 Mtftp4ChooseGateway(const Mtftp4Instance *Instance, const EFI_MTFTP4_OVERRIDE_DATA *Override,
                           UINT32 ServerIp) {
  const EFI_MTFTP4_CONFIG_DATA &Config = Instance->Config;
  if (Config.UseDefaultSetting) return 0;
  UINT32 Gateway = Mtftp4AddressToHost(Config.GatewayIp);
  if (Override != nullptr && Mtftp4AddressToHost(Override->GatewayIp) != 0) {
    Gateway = Mtftp4AddressToHost(Override->GatewayIp);
  }
  UINT32 Mask = Mtftp4AddressToHost(Config.SubnetMask);
  UINT32 Station = Mtftp4AddressToHost(Config.StationIp);
  if (Mask != 0 && (ServerIp & Mask) == (Station & Mask)) return 0;
  return Gateway;
}

// Calls the token's CheckPacket (ReadFile only) for the packet at Bytes. A failure of the
// callback ends the transfer with its status (after an ERROR to the server when Answer is set).
Mtftp4Step Mtftp4CheckPacket(Mtftp4Instance *Instance, UINT8 *Bytes, UINT32 Length,
                             BOOLEAN Answer) {
  EFI_MTFTP4_TOKEN *Token = Instance->Transfer.Token;
  if (Instance->Transfer.Operation != Mtftp4Operation::ReadFile || Token->CheckPacket == nullptr) {
    return Mtftp4Step::Go;
  }
  UINT32 Generation = Instance->Transfer.Generation;
  Mtftp4Hold(Instance);
  EFI_STATUS Status = Token->CheckPacket(&Instance->Mtftp4Proto, Token, (UINT16)Length,
                                         reinterpret_cast<EFI_MTFTP4_PACKET *>(Bytes));
  if (Mtftp4Unhold(Instance)) return Mtftp4Step::Gone;
  if (!Running(Instance) || Instance->Transfer.Generation != Generation) return Mtftp4Step::Stop;
  if (!EFI_ERROR(Status)) return Mtftp4Step::Go;
  if (Answer) Mtftp4RefuseTransfer(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Aborted");
  Mtftp4FinishTransfer(Instance, Status);
  return Mtftp4Step::Stop;
}

// Ends a transfer whose buffer cannot take the file: BufferSize tells how much is needed.
Mtftp4Step Mtftp4BufferTooSmall(Mtftp4Instance *Instance, UINT64 Needed) {
  Instance->Transfer.Token->BufferSize = Needed;
  Mtftp4RefuseTransfer(Instance, EFI_MTFTP4_ERRORCODE_DISK_FULL, "Buffer too small");
  Mtftp4FinishTransfer(Instance, EFI_BUFFER_TOO_SMALL);
  return Mtftp4Step::Stop;
}

// Keeps a copy of a GetInfo reply for the caller and ends the transfer with Status.
Mtftp4Step Mtftp4KeepInfo(Mtftp4Instance *Instance, const UINT8 *Bytes, UINT32 Length,
                          EFI_STATUS Status) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  Transfer.InfoPacket = static_cast<EFI_MTFTP4_PACKET *>(AllocateCopyPool(Length, Bytes));
  Transfer.InfoLength = Transfer.InfoPacket != nullptr ? Length : 0;
  Mtftp4FinishTransfer(Instance, Transfer.InfoPacket != nullptr ? Status : EFI_OUT_OF_RESOURCES);
  return Mtftp4Step::Stop;
}

BOOLEAN AnyOptionRequested(const MTFTP4_REQUESTED &Requested) {
  return Requested.BlockSize || Requested.Timeout || Requested.TransferSize ? TRUE : FALSE;
}

Mtftp4Step Mtftp4HandleOack(Mtftp4Instance *Instance, UINT8 *Bytes, UINT32 Length) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  if (Transfer.OackSeen || Transfer.NextBlock != 1 || !AnyOptionRequested(Transfer.Requested)) {
    Instance->Stats.DroppedUnexpected++;
    return Mtftp4Step::Go;
  }
  Transfer.OackSeen = TRUE;
  if (Transfer.Operation == Mtftp4Operation::GetInfo) {
    Mtftp4RefuseTransfer(Instance, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Information only");
    return Mtftp4KeepInfo(Instance, Bytes, Length, EFI_SUCCESS);
  }
  Mtftp4Step Step = Mtftp4CheckPacket(Instance, Bytes, Length, TRUE);
  if (Step != Mtftp4Step::Go) return Step;

  MTFTP4_NEGOTIATED Granted;
  if (EFI_ERROR(Mtftp4ReadOack(reinterpret_cast<EFI_MTFTP4_PACKET *>(Bytes), Length,
                               &Transfer.Requested, &Granted))) {
    Mtftp4RefuseTransfer(Instance, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED,
                         "Option negotiation failed");
    Mtftp4FinishTransfer(Instance, EFI_PROTOCOL_ERROR);
    return Mtftp4Step::Stop;
  }
  if (Granted.BlockSize != 0) Transfer.BlockSize = Granted.BlockSize;
  if (Granted.Timeout != 0) Transfer.Timeout = (UINT16)Granted.Timeout;
  Instance->Stats.BlockSize = Transfer.BlockSize;
  if (Granted.SizeKnown) {
    Transfer.SizeKnown = TRUE;
    Transfer.AnnouncedSize = Granted.TransferSize;
    EFI_MTFTP4_TOKEN *Token = Transfer.Token;
    // Without a buffer a read that asked for the size is a size query.
    if (Token->Buffer == nullptr || Granted.TransferSize > Token->BufferSize) {
      return Mtftp4BufferTooSmall(Instance, Granted.TransferSize);
    }
  }
  Mtftp4SendAck(Instance, 0);
  return Mtftp4Step::Go;
}

// The next block in order: handed to CheckPacket, stored, acknowledged; the short block ends the
// file.
Mtftp4Step Mtftp4TakeBlock(Mtftp4Instance *Instance, UINT8 *Bytes, UINT32 Length) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  UINT32 DataLength = Length - TFTP_DATA_HEAD_LENGTH;
  if (DataLength > Transfer.BlockSize) {
    Mtftp4RefuseTransfer(Instance, EFI_MTFTP4_ERRORCODE_ILLEGAL_OPERATION, "Block too large");
    Mtftp4FinishTransfer(Instance, EFI_PROTOCOL_ERROR);
    return Mtftp4Step::Stop;
  }
  Mtftp4Step Step = Mtftp4CheckPacket(Instance, Bytes, Length, TRUE);
  if (Step != Mtftp4Step::Go) return Step;

  EFI_MTFTP4_TOKEN *Token = Transfer.Token;
  UINT64 Offset = (Transfer.NextBlock - 1) * Transfer.BlockSize;
  if (Token->Buffer != nullptr) {
    UINT64 End = Offset + DataLength;
    if (End > Token->BufferSize) {
      UINT64 Needed =
          Transfer.SizeKnown && Transfer.AnnouncedSize > End ? Transfer.AnnouncedSize : End;
      return Mtftp4BufferTooSmall(Instance, Needed);
    }
    CopyMem(static_cast<UINT8 *>(Token->Buffer) + Offset, Bytes + TFTP_DATA_HEAD_LENGTH,
            DataLength);
  }
  Transfer.Received = Offset + DataLength;
  Instance->Stats.DataBlocksAccepted++;
  Instance->Stats.BlocksReceived = Transfer.NextBlock;
  Mtftp4SendAck(Instance, (UINT16)Transfer.NextBlock);
  if (DataLength < Transfer.BlockSize) {
    Token->BufferSize = Transfer.Received;
    Mtftp4FinishTransfer(Instance, EFI_SUCCESS);
    return Mtftp4Step::Stop;
  }
  Transfer.NextBlock++;
  return Mtftp4Step::Go;
}

Mtftp4Step Mtftp4HandleData(Mtftp4Instance *Instance, UINT8 *Bytes, UINT32 Length) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  if (Transfer.Operation == Mtftp4Operation::GetInfo) {
    // The server ignores options and has started sending the file.
    Mtftp4RefuseTransfer(Instance, EFI_MTFTP4_ERRORCODE_REQUEST_DENIED, "Information only");
    Mtftp4FinishTransfer(Instance, EFI_PROTOCOL_ERROR);
    return Mtftp4Step::Stop;
  }
  UINT16 Block = Get16(Bytes + 2);
  if (Block == (UINT16)Transfer.NextBlock) return Mtftp4TakeBlock(Instance, Bytes, Length);
  if (Transfer.NextBlock > 1 && Block == (UINT16)(Transfer.NextBlock - 1)) {
    // Our acknowledgement was lost: the server sent the block again.
    Instance->Stats.DroppedDuplicate++;
    Mtftp4SendLastAgain(Instance);
  } else {
    Instance->Stats.DroppedOutOfOrder++;
  }
  return Mtftp4Step::Go;
}

Mtftp4Step Mtftp4HandleError(Mtftp4Instance *Instance, UINT8 *Bytes, UINT32 Length) {
  if (Instance->Transfer.Operation == Mtftp4Operation::GetInfo) {
    return Mtftp4KeepInfo(Instance, Bytes, Length, EFI_TFTP_ERROR);
  }
  Mtftp4Step Step = Mtftp4CheckPacket(Instance, Bytes, Length, FALSE);
  if (Step != Mtftp4Step::Go) return Step;
  Mtftp4FinishTransfer(Instance, EFI_TFTP_ERROR);
  return Mtftp4Step::Stop;
}

// One datagram of Length bytes at Bytes from the server's SourcePort.
Mtftp4Step Mtftp4Dispatch(Mtftp4Instance *Instance, UINT8 *Bytes, UINT32 Length,
                          UINT16 SourcePort) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  if (Length < sizeof(UINT16)) {
    Instance->Stats.DroppedMalformed++;
    return Mtftp4Step::Go;
  }
  UINT16 OpCode = Get16(Bytes);
  BOOLEAN Reply = OpCode == EFI_MTFTP4_OPCODE_DATA || OpCode == EFI_MTFTP4_OPCODE_OACK ||
                  OpCode == EFI_MTFTP4_OPCODE_ERROR;
  if (Transfer.TidKnown && SourcePort != Transfer.ServerPort) {
    // RFC 1350: the stranger is told, the transfer goes on; an ERROR is never answered.
    if (OpCode != EFI_MTFTP4_OPCODE_ERROR) {
      Mtftp4SendError(Instance, EFI_MTFTP4_ERRORCODE_UNKNOWN_TRANSFER_ID, "Unknown transfer ID",
                      SourcePort);
    }
    Instance->Stats.DroppedUnknownTid++;
    return Mtftp4Step::Go;
  }
  if (!Reply) {
    if (OpCode == EFI_MTFTP4_OPCODE_ACK || OpCode == EFI_MTFTP4_OPCODE_RRQ ||
        OpCode == EFI_MTFTP4_OPCODE_WRQ) {
      Instance->Stats.DroppedUnexpected++;
    } else {
      Instance->Stats.DroppedMalformed++;
    }
    return Mtftp4Step::Go;
  }
  if (OpCode != EFI_MTFTP4_OPCODE_OACK && Length < TFTP_DATA_HEAD_LENGTH) {
    Instance->Stats.DroppedMalformed++;
    return Mtftp4Step::Go;
  }
  if (!Transfer.TidKnown) {
    // The first reply names the server's end of the transfer (RFC 1350, section 4).
    Transfer.TidKnown = TRUE;
    Transfer.ServerPort = SourcePort;
  }
  switch (OpCode) {
    case EFI_MTFTP4_OPCODE_OACK:
      return Mtftp4HandleOack(Instance, Bytes, Length);
    case EFI_MTFTP4_OPCODE_DATA:
      return Mtftp4HandleData(Instance, Bytes, Length);
    default:
      return Mtftp4HandleError(Instance, Bytes, Length);
  }
}

// Gathers the datagram RxData holds (in place when it is one fragment) and dispatches it.
Mtftp4Step Mtftp4Receive(Mtftp4Instance *Instance, EFI_UDP4_RECEIVE_DATA *RxData) {
  UINT32 Length = RxData->DataLength;
  UINT8 *Bytes = nullptr;
  UINT8 *Gathered = nullptr;
  if (RxData->FragmentCount == 1) {
    Bytes = static_cast<UINT8 *>(RxData->FragmentTable[0].FragmentBuffer);
  } else if (Length != 0) {
    Gathered = static_cast<UINT8 *>(AllocatePool(Length));
    if (Gathered == nullptr) {
      Instance->Stats.DroppedNoMemory++;
      return Mtftp4Step::Go;
    }
    UINT32 Used = 0;
    for (UINT32 Index = 0; Index < RxData->FragmentCount && Used < Length; ++Index) {
      UINT32 Take = MIN(RxData->FragmentTable[Index].FragmentLength, Length - Used);
      CopyMem(Gathered + Used, RxData->FragmentTable[Index].FragmentBuffer, Take);
      Used += Take;
    }
    Length = Used;
    Bytes = Gathered;
  }
  Mtftp4Step Step = Mtftp4Dispatch(Instance, Bytes, Length, RxData->UdpSession.SourcePort);
  if (Gathered != nullptr) FreePool(Gathered);
  return Step;
}

}  // namespace

EFI_STATUS Mtftp4StartTransfer(Mtftp4Instance *Instance, Mtftp4Operation Operation,
                               EFI_MTFTP4_TOKEN *Token, const MTFTP4_REQUESTED *Requested,
                               const UINT8 *Request, UINT32 RequestLength,
                               const EFI_MTFTP4_OVERRIDE_DATA *Override, EFI_EVENT WaitEvent) {
  const EFI_MTFTP4_CONFIG_DATA &Config = Instance->Config;
  Mtftp4Transfer &Transfer = Instance->Transfer;
  ZeroMem(&Transfer, sizeof(Transfer));
  Transfer.Generation = ++Instance->NextGeneration;
  Transfer.Token = Token;
  Transfer.WaitEvent = WaitEvent;
  Transfer.Requested = *Requested;
  Transfer.BlockSize = TFTP_DEFAULT_BLOCK_SIZE;
  Transfer.NextBlock = 1;
  Transfer.ServerIp = Mtftp4AddressToHost(Config.ServerIp);
  Transfer.ServerPort = Config.InitialServerPort != 0 ? Config.InitialServerPort : TFTP_SERVER_PORT;
  Transfer.TryCount = Config.TryCount;
  Transfer.Timeout = Config.TimeoutValue;
  if (Override != nullptr) {
    if (Mtftp4AddressToHost(Override->ServerIp) != 0) {
      Transfer.ServerIp = Mtftp4AddressToHost(Override->ServerIp);
    }
    if (Override->ServerPort != 0) Transfer.ServerPort = Override->ServerPort;
    if (Override->TryCount != 0) Transfer.TryCount = Override->TryCount;
    if (Override->TimeoutValue != 0) Transfer.Timeout = Override->TimeoutValue;
  }
  Transfer.Gateway = Mtftp4ChooseGateway(Instance, Override, Transfer.ServerIp);

  Token->Status = EFI_NOT_READY;
  EFI_STATUS Status = Mtftp4ConfigureUdp(Instance, Transfer.ServerIp);
  if (!EFI_ERROR(Status)) {
    Status = Mtftp4PostReceive(Instance);
    if (!EFI_ERROR(Status)) {
      Transfer.Operation = Operation;
      Instance->Stats.Transfers++;
      Instance->Stats.BlockSize = Transfer.BlockSize;
      Instance->Stats.BlocksReceived = 0;
      Status = Mtftp4SendNew(Instance, Request, RequestLength, TRUE);
      if (EFI_ERROR(Status)) Transfer.Operation = Mtftp4Operation::None;
    }
    if (EFI_ERROR(Status)) {
      gBS->SetTimer(Instance->Timer, TimerCancel, 0);
      Instance->Udp->Configure(Instance->Udp, nullptr);
      Instance->RxPosted = FALSE;
    }
  }
  if (EFI_ERROR(Status)) Token->Status = Status;
  return Status;
}

VOID Mtftp4FinishTransfer(Mtftp4Instance *Instance, EFI_STATUS Status) {
  Mtftp4Transfer &Transfer = Instance->Transfer;
  if (!Running(Instance)) return;
  gBS->SetTimer(Instance->Timer, TimerCancel, 0);
  Transfer.Operation = Mtftp4Operation::None;
  // The reset completes the posted receive with EFI_ABORTED (its notify finds no transfer) and
  // every transmit still held (their notifies free the records).
  Instance->Udp->Configure(Instance->Udp, nullptr);
  Instance->RxPosted = FALSE;
  EFI_MTFTP4_TOKEN *Token = Transfer.Token;
  Token->Status = Status;
  if (Transfer.WaitEvent != nullptr) {
    gBS->SignalEvent(Transfer.WaitEvent);
  } else if (Token->Event != nullptr) {
    gBS->SignalEvent(Token->Event);
  }
}

VOID Mtftp4WaitTransfer(Mtftp4Instance *Instance, UINT32 Generation, EFI_EVENT WaitEvent,
                        TplGuard &Guard) {
  Guard.Restore();
  EFI_STATUS WaitStatus = EFI_SUCCESS;
  while (Running(Instance) && Instance->Transfer.Generation == Generation) {
    UINTN Index = 0;
    WaitStatus = gBS->WaitForEvent(1, &WaitEvent, &Index);
    if (EFI_ERROR(WaitStatus)) break;
  }
  EFI_TPL OldTpl = gBS->RaiseTPL(TPL_CALLBACK);
  if (Running(Instance) && Instance->Transfer.Generation == Generation) {
    Mtftp4FinishTransfer(Instance, WaitStatus);
  }
  gBS->RestoreTPL(OldTpl);
}

VOID Mtftp4ReleaseTxPending(Mtftp4Instance *Instance) {
  while (!IsListEmpty(&Instance->TxPending)) {
    Mtftp4TxWrap *Wrap = BASE_CR(GetFirstNode(&Instance->TxPending), Mtftp4TxWrap, Link);
    RemoveEntryList(&Wrap->Link);
    gBS->CloseEvent(Wrap->Token.Event);
    FreePool(Wrap);
  }
}

VOID EFIAPI Mtftp4OnReceive(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Mtftp4Instance *>(Context);
  // A completion signalled before a reset whose token has been posted again since.
  if (Instance->RxToken.Status == EFI_NOT_READY) return;
  Instance->RxPosted = FALSE;
  EFI_STATUS Status = Instance->RxToken.Status;
  EFI_UDP4_RECEIVE_DATA *RxData = Instance->RxToken.Packet.RxData;
  Instance->RxToken.Packet.RxData = nullptr;
  if (!Running(Instance)) {
    if (RxData != nullptr) {
      Instance->Stats.DroppedIdle++;
      gBS->SignalEvent(RxData->RecycleSignal);
    }
    return;
  }
  if (EFI_ERROR(Status)) {
    if (RxData != nullptr) gBS->SignalEvent(RxData->RecycleSignal);
    Mtftp4FinishTransfer(Instance, IsIcmpStatus(Status) ? EFI_ICMP_ERROR : Status);
    return;
  }
  Instance->Stats.DatagramsReceived++;
  Mtftp4Step Step = Mtftp4Receive(Instance, RxData);
  // A callback that destroyed the child took the UDP4 child and its delivered data with it.
  if (Step == Mtftp4Step::Gone || Instance->Destroyed) return;
  gBS->SignalEvent(RxData->RecycleSignal);
  if (Running(Instance)) {
    EFI_STATUS PostStatus = Mtftp4PostReceive(Instance);
    if (EFI_ERROR(PostStatus)) Mtftp4FinishTransfer(Instance, PostStatus);
  }
}

VOID EFIAPI Mtftp4OnTimeout(EFI_EVENT Event, VOID *Context) {
  auto *Instance = static_cast<Mtftp4Instance *>(Context);
  if (!Running(Instance)) return;
  Mtftp4Transfer &Transfer = Instance->Transfer;
  Instance->Stats.Timeouts++;
  EFI_MTFTP4_TOKEN *Token = Transfer.Token;
  if (Transfer.Operation == Mtftp4Operation::ReadFile && Token->TimeoutCallback != nullptr) {
    UINT32 Generation = Transfer.Generation;
    Mtftp4Hold(Instance);
    EFI_STATUS Status = Token->TimeoutCallback(&Instance->Mtftp4Proto, Token);
    if (Mtftp4Unhold(Instance)) return;
    if (!Running(Instance) || Transfer.Generation != Generation) return;
    if (EFI_ERROR(Status)) {
      if (Transfer.TidKnown) {
        Mtftp4RefuseTransfer(Instance, EFI_MTFTP4_ERRORCODE_NOT_DEFINED, "Aborted");
      }
      Mtftp4FinishTransfer(Instance, Status);
      return;
    }
  }
  if (Transfer.SendCount >= Transfer.TryCount) {
    Mtftp4FinishTransfer(Instance, EFI_TIMEOUT);
    return;
  }
  Transfer.SendCount++;
  Mtftp4SendLastAgain(Instance);
  Mtftp4ArmTimer(Instance);
}
