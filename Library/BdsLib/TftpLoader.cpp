// The TFTP loader: a path of a network interface, an IPv4 node and a file-path node names a
// file on a TFTP server. The station address comes from DHCP, or from the node when it says the
// address is static; the server is asked for the file's size ("tsize"), and the file is
// downloaded into pages of the caller's allocation type while the progress is drawn on the
// console. Everything goes through the firmware's DHCP4 and MTFTP4 drivers: one child of each
// (made through their service bindings on the interface's handle) lives for one load and is
// destroyed on every path.
#include "BdsInternal.h"

#include "Protocol/Dhcp4.h"
#include "Protocol/ServiceBinding.h"
#include "Wire/Tftp.h"
#include "Runtime/BaseMemory.h"
#include "Runtime/DevicePath.h"
#include "Runtime/MemoryAllocation.h"
#include "Runtime/Print.h"
#include "Runtime/String.h"
#include "Runtime/UefiLib.h"

namespace {

constexpr UINT16 MtftpTryCount = 6;
constexpr UINT16 MtftpTimeoutSeconds = 4;
// DHCP option 55 (parameter request list) asking for the subnet mask (1) and the router (3).
constexpr UINT8 DhcpParameterRequest[] = {55, 2, 1, 3};

// A child of a service binding on the interface, with the protocol opened on it by driver
// (agent: the loader's image, controller: the interface).
struct ServiceChild {
  const EFI_GUID *Binding;
  const EFI_GUID *Protocol;
  EFI_HANDLE Handle;
  VOID *Interface;  // null while not opened
};

struct TftpSession {
  EFI_HANDLE Controller;
  EFI_HANDLE Agent;
  IPv4_DEVICE_PATH Node;
  ServiceChild Dhcp4;
  ServiceChild Mtftp4;
  BOOLEAN DhcpStartedHere;
  CHAR8 *FileName;
  DownloadProgress *Progress;
};

EFI_STATUS OpenChild(const TftpSession &Session, ServiceChild *Child) {
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  EFI_STATUS Status = gBS->OpenProtocol(Session.Controller, Child->Binding, (VOID **)&Binding,
                                        Session.Agent, Session.Controller,
                                        EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  if (EFI_ERROR(Status)) return Status;
  Status = Binding->CreateChild(Binding, &Child->Handle);
  if (EFI_ERROR(Status)) {
    Child->Handle = nullptr;
    return Status;
  }
  Status = gBS->OpenProtocol(Child->Handle, Child->Protocol, &Child->Interface, Session.Agent,
                             Session.Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) Child->Interface = nullptr;
  return Status;
}

VOID CloseChild(const TftpSession &Session, ServiceChild *Child) {
  if (Child->Handle == nullptr) return;
  if (Child->Interface != nullptr)
    gBS->CloseProtocol(Child->Handle, Child->Protocol, Session.Agent, Session.Controller);
  EFI_SERVICE_BINDING_PROTOCOL *Binding = nullptr;
  if (!EFI_ERROR(gBS->OpenProtocol(Session.Controller, Child->Binding, (VOID **)&Binding,
                                   Session.Agent, Session.Controller,
                                   EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
    Binding->DestroyChild(Binding, Child->Handle);
  Child->Handle = nullptr;
  Child->Interface = nullptr;
}

EFI_DHCP4_PROTOCOL *Dhcp4Of(const TftpSession &Session) {
  return (EFI_DHCP4_PROTOCOL *)Session.Dhcp4.Interface;
}
EFI_MTFTP4_PROTOCOL *Mtftp4Of(const TftpSession &Session) {
  return (EFI_MTFTP4_PROTOCOL *)Session.Mtftp4.Interface;
}

// Runs DHCP and fills the station address, mask and gateway of Config from the lease.
EFI_STATUS AcquireAddress(TftpSession *Session, EFI_MTFTP4_CONFIG_DATA *Config) {
  EFI_DHCP4_PROTOCOL *Dhcp4 = Dhcp4Of(*Session);
  EFI_DHCP4_PACKET_OPTION *Options[] = {(EFI_DHCP4_PACKET_OPTION *)DhcpParameterRequest};
  EFI_DHCP4_CONFIG_DATA DhcpConfig = {};
  DhcpConfig.OptionCount = 1;
  DhcpConfig.OptionList = Options;
  EFI_STATUS Status = Dhcp4->Configure(Dhcp4, &DhcpConfig);
  if (EFI_ERROR(Status) && Status != EFI_ACCESS_DENIED) {
    Print(u"Error while configuring the DHCP4 protocol\n");
    return Status;
  }
  Status = Dhcp4->Start(Dhcp4, nullptr);
  if (EFI_ERROR(Status) && Status != EFI_ALREADY_STARTED) {
    Print(u"DHCP configuration failed\n");
    return Status;
  }
  Session->DhcpStartedHere = !EFI_ERROR(Status);
  EFI_DHCP4_MODE_DATA Mode;
  Status = Dhcp4->GetModeData(Dhcp4, &Mode);
  if (EFI_ERROR(Status)) return Status;
  if (Mode.State != Dhcp4Bound) {
    Print(u"DHCP configuration failed\n");
    return EFI_TIMEOUT;
  }
  Config->StationIp = Mode.ClientAddress;
  Config->SubnetMask = Mode.SubnetMask;
  Config->GatewayIp = Mode.RouterAddress;
  return EFI_SUCCESS;
}

EFI_STATUS ConfigureTransfer(TftpSession *Session) {
  EFI_MTFTP4_CONFIG_DATA Config = {};
  Config.UseDefaultSetting = FALSE;
  if (Session->Node.StaticIpAddress) {
    Config.StationIp = Session->Node.LocalIpAddress;
    Config.SubnetMask = Session->Node.SubnetMask;
    Config.GatewayIp = Session->Node.GatewayIpAddress;
  } else {
    EFI_STATUS Status = AcquireAddress(Session, &Config);
    if (EFI_ERROR(Status)) return Status;
  }
  Config.LocalPort = 0;
  Config.ServerIp = Session->Node.RemoteIpAddress;
  Config.InitialServerPort = 0;
  Config.TryCount = MtftpTryCount;
  Config.TimeoutValue = MtftpTimeoutSeconds;
  EFI_MTFTP4_PROTOCOL *Mtftp4 = Mtftp4Of(*Session);
  EFI_STATUS Status = Mtftp4->Configure(Mtftp4, &Config);
  if (EFI_ERROR(Status)) Print(u"Error while configuring the MTFTP4 protocol\n");
  return Status;
}

// The file name: the text form of the file-path node, each character cut to eight bits.
EFI_STATUS MakeFileName(const EFI_DEVICE_PATH_PROTOCOL *FileNode, CHAR8 **FileName) {
  CHAR16 *Text = ConvertDeviceNodeToText(FileNode, FALSE, FALSE);
  if (Text == nullptr) return EFI_OUT_OF_RESOURCES;
  const UINTN Length = StrLen(Text);
  *FileName = (CHAR8 *)AllocatePool(Length + 1);
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (*FileName != nullptr) Status = UnicodeStrToAsciiStrS(Text, *FileName, Length + 1);
  FreePool(Text);
  return Status;
}

// TRUE for an option whose name starts with "tsize" (option names are compared without regard
// to case, RFC 2347).
BOOLEAN IsSizeOption(const UINT8 *Name) {
  if (Name == nullptr) return FALSE;
  for (UINTN Index = 0; Index + 1 < sizeof(TFTP_OPTION_TSIZE); ++Index)
    if (Name[Index] == 0 ||
        AsciiCharToUpper((CHAR8)Name[Index]) != AsciiCharToUpper(TFTP_OPTION_TSIZE[Index]))
      return FALSE;
  return TRUE;
}

// The size the server announces in its answer to a "tsize" request; 0 when it announces none
// or the question fails.
UINT64 QueryFileSize(EFI_MTFTP4_PROTOCOL *Mtftp4, const CHAR8 *FileName) {
  UINT8 Name[] = "tsize";
  UINT8 Zero[] = "0";
  const EFI_MTFTP4_OPTION Request = {Name, Zero};
  UINT32 PacketLength = 0;
  EFI_MTFTP4_PACKET *Packet = nullptr;
  EFI_STATUS Status = Mtftp4->GetInfo(Mtftp4, nullptr, (const UINT8 *)FileName, nullptr, 1,
                                      &Request, &PacketLength, &Packet);
  UINT64 Size = 0;
  if (!EFI_ERROR(Status)) {
    UINT32 Count = 0;
    EFI_MTFTP4_OPTION *Options = nullptr;
    if (!EFI_ERROR(Mtftp4->ParseOptions(Mtftp4, PacketLength, Packet, &Count, &Options))) {
      for (UINT32 Index = 0; Index < Count && Size == 0; ++Index)
        if (IsSizeOption(Options[Index].OptionStr))
          Size = TftpAnnouncedSize(Options[Index].ValueStr);
      FreePool(Options);
    }
  }
  FreePool(Packet);
  return Size;
}

// One attempt into a buffer of BufferSize bytes. On success the pages that hold the received
// bytes are the caller's and the rest of the buffer is released; on failure all of it is.
EFI_STATUS DownloadInto(TftpSession *Session, UINT64 BufferSize, EFI_ALLOCATE_TYPE Type,
                        EFI_PHYSICAL_ADDRESS *Address, UINT64 *Received) {
  const UINTN Pages = EFI_SIZE_TO_PAGES((UINTN)BufferSize);
  EFI_STATUS Status = gBS->AllocatePages(Type, EfiBootServicesCode, Pages, Address);
  if (EFI_ERROR(Status)) {
    Print(u"Failed to allocate space for image\n");
    return Status;
  }
  Session->Progress->Downloaded = 0;
  Session->Progress->LastShown = 0;
  EFI_MTFTP4_TOKEN Token = {};
  Token.Filename = (UINT8 *)Session->FileName;
  Token.BufferSize = BufferSize;
  Token.Buffer = (VOID *)(UINTN)*Address;
  Token.Context = Session->Progress;
  Token.CheckPacket = TftpShowProgress;
  Print(u"Downloading the file <%a> from the TFTP server\n", Session->FileName);
  EFI_MTFTP4_PROTOCOL *Mtftp4 = Mtftp4Of(*Session);
  Status = Mtftp4->ReadFile(Mtftp4, &Token);
  Print(u"\n");
  if (EFI_ERROR(Status)) {
    gBS->FreePages(*Address, Pages);
    return Status;
  }
  // The caller owns the pages that hold the file; the rest of the buffer goes back now.
  *Received = Token.BufferSize;
  const UINTN Kept = EFI_SIZE_TO_PAGES((UINTN)*Received);
  if (Kept < Pages) gBS->FreePages(*Address + EFI_PAGES_TO_SIZE((UINT64)Kept), Pages - Kept);
  return EFI_SUCCESS;
}

// Downloads with a buffer of the announced size (16 MiB when unknown), growing it in 16 MiB
// steps while the file does not fit, up to TftpMaxImageSize.
EFI_STATUS Download(TftpSession *Session, EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image,
                    UINTN *ImageSize) {
  EFI_MTFTP4_PROTOCOL *Mtftp4 = Mtftp4Of(*Session);
  const UINT64 Announced = QueryFileSize(Mtftp4, Session->FileName);
  Session->Progress = (DownloadProgress *)AllocateZeroPool(sizeof(DownloadProgress));
  if (Session->Progress == nullptr) return EFI_OUT_OF_RESOURCES;
  Session->Progress->AnnouncedSize = Announced;
  UINT64 BufferSize = Announced != 0 ? Announced : TftpMaxImageSize;
  while (BufferSize <= TftpMaxImageSize) {
    EFI_PHYSICAL_ADDRESS Address = *Image;
    UINT64 Received = 0;
    EFI_STATUS Status = DownloadInto(Session, BufferSize, Type, &Address, &Received);
    if (!EFI_ERROR(Status)) {
      *Image = Address;
      *ImageSize = (UINTN)Received;
      return EFI_SUCCESS;
    }
    if (Status != EFI_BUFFER_TOO_SMALL) return Status;
    Print(u"Downloading failed, file larger than expected.\n");
    BufferSize = TftpGrownBufferSize(BufferSize);
  }
  return EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS Load(TftpSession *Session, const EFI_DEVICE_PATH_PROTOCOL *FileNode,
                EFI_ALLOCATE_TYPE Type, EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  EFI_STATUS Status;
  if (!Session->Node.StaticIpAddress) {
    Status = OpenChild(*Session, &Session->Dhcp4);
    if (EFI_ERROR(Status)) {
      Print(u"Unable to open DHCP4 protocol\n");
      return Status;
    }
  }
  Status = OpenChild(*Session, &Session->Mtftp4);
  if (EFI_ERROR(Status)) {
    Print(u"Unable to open MTFTP4 protocol\n");
    return Status;
  }
  Status = ConfigureTransfer(Session);
  if (!EFI_ERROR(Status)) Status = MakeFileName(FileNode, &Session->FileName);
  if (!EFI_ERROR(Status)) Status = Download(Session, Type, Image, ImageSize);
  return Status;
}

VOID CleanUp(TftpSession *Session) {
  if (Session->Dhcp4.Handle != nullptr) {
    if (Session->DhcpStartedHere) Dhcp4Of(*Session)->Stop(Dhcp4Of(*Session));
    CloseChild(*Session, &Session->Dhcp4);
  }
  FreePool(Session->FileName);
  FreePool(Session->Progress);
  CloseChild(*Session, &Session->Mtftp4);
}

}  // namespace

BOOLEAN TftpLoaderSupported(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                            const EFI_DEVICE_PATH_PROTOCOL *RemainingPath) {
  if (!IsNodeKind(RemainingPath, MESSAGING_DEVICE_PATH, MSG_IPv4_DP) ||
      !IsFilePathNode(NextDevicePathNode(RemainingPath)) || Handle == nullptr)
    return FALSE;
  VOID *Interface = nullptr;
  return !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface)) &&
         !EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiMtftp4ServiceBindingProtocolGuid, &Interface));
}

EFI_STATUS TftpLoader(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE Handle,
                      const EFI_DEVICE_PATH_PROTOCOL *RemainingPath, EFI_ALLOCATE_TYPE Type,
                      EFI_PHYSICAL_ADDRESS *Image, UINTN *ImageSize) {
  TftpSession Session = {};
  Session.Controller = Handle;
  Session.Agent = gImageHandle;
  Session.Dhcp4 = {&gEfiDhcp4ServiceBindingProtocolGuid, &gEfiDhcp4ProtocolGuid, nullptr, nullptr};
  Session.Mtftp4 = {&gEfiMtftp4ServiceBindingProtocolGuid, &gEfiMtftp4ProtocolGuid, nullptr,
                    nullptr};
  CopyMem(&Session.Node, RemainingPath, sizeof(Session.Node));
  const EFI_DEVICE_PATH_PROTOCOL *FileNode = NextDevicePathNode(RemainingPath);
  EFI_STATUS Status = Load(&Session, FileNode, Type, Image, ImageSize);
  CleanUp(&Session);
  if (EFI_ERROR(Status)) {
    *Image = 0;
    Print(u"Failed to download the file - Error=%r\n", Status);
  }
  return Status;
}
