// The configuration variable of a service and its "IPv4 Network Configuration" page.
#include "Ip4Config2Nv.h"

#include "Ip4Config2Form.h"
#include "Ip4Impl.h"
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/SimpleTextOut.h"
#include "Runtime/DevicePath.h"
#include "Runtime/Hii.h"
#include "Runtime/HiiBrowserData.h"
#include "Runtime/PopUp.h"
#include "Runtime/String.h"

namespace {

// Byte size shared by the record, the browser data and the config routing calls. A change to
// IP4_CONFIG2_IFR_NVDATA changes what each of them exchanges.
inline constexpr UINTN IP4_CONFIG2_NVDATA_SIZE = sizeof(IP4_CONFIG2_IFR_NVDATA);
// Value that NetBlockSum16 must give over a whole stored variable, checksum included.
// Config2SaveVariable chooses the checksum so that the sum comes out like this.
inline constexpr UINT16 CONFIG2_SUM_VALID = 0xFFFF;

// ---- Variable ----------------------------------------------------------------------------------

// TRUE when the item goes into the variable: it is not volatile and holds data.
BOOLEAN Config2ItemStored(const Config2DataItem *Item) {
  // Config2VariableSize and Config2SaveVariable both rely on this test. If they chose different
  // items, the data filled from the end of the buffer would no longer meet the record table
  // exactly.
  return (Item->Attribute & Config2DataVolatile) == 0 && !EFI_ERROR(Item->Status);
}

// Takes the bytes of one record of a valid variable of Size bytes into its item, unless the
// record is one the reader does not use.
VOID Config2LoadRecord(Config2Instance *Instance, const UINT8 *Variable, UINTN Size,
                       const Config2DataRecord *Record) {
  // DataType comes from the stored bytes and indexes DataItem below, so its range has to be
  // checked before the item is looked up.
  if (Record->DataType >= Ip4Config2DataTypeMaximum || Record->DataSize == 0) return;
  // Data running past the end of the variable is not read: with Size 44, a record of Offset 40 and
  // DataSize 8 would end at 48 and is ignored.
  if ((UINTN)Record->Offset + Record->DataSize > Size) return;
  Config2DataItem *Item = &Instance->DataItem[Record->DataType];
  if ((Item->Attribute & Config2DataVolatile) != 0) return;
  const UINT8 *Bytes = Variable + Record->Offset;

  // A fixed-size item owns a buffer of Item->DataSize bytes already, so the bytes are copied into
  // it and any other length is ignored. Other items get a fresh pool copy of whatever length the
  // record gives.
  if ((Item->Attribute & Config2DataFixedSize) != 0) {
    if (Record->DataSize != Item->DataSize) return;
    // The data is packed without padding, so the policy may lie at an odd offset and needs an
    // unaligned read. An out-of-range policy leaves the item as it was.
    if (Record->DataType == Ip4Config2DataTypePolicy &&
        ReadUnaligned32(Bytes) >= Ip4Config2PolicyMax) {
      return;
    }
    CopyMem(Item->Data, Bytes, Record->DataSize);
  } else {
    // The copy is made before the old data is released, so running out of pool keeps the previous
    // value. When two records name the same type, the later one replaces the earlier one here.
    VOID *Copy = AllocateCopyPool(Record->DataSize, Bytes);
    if (Copy == nullptr) return;
    if (Item->Data != nullptr) FreePool(Item->Data);
    Item->Data = Copy;
    Item->DataSize = Record->DataSize;
  }
  // A successful status marks the item as holding data, which also makes Config2ItemStored include
  // it in the next save.
  Item->Status = EFI_SUCCESS;
}

// ---- Pop-ups and text fields -------------------------------------------------------------------

// Shows Text in light grey on blue and waits for one key.
VOID FormPopUp(const CHAR16 *Text) {
  EFI_INPUT_KEY Key;
  // The list of lines is variadic and ends at a null pointer. The cast makes sure a full-width
  // pointer is passed rather than an integer zero.
  CreatePopUp(EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE, &Key, Text,
              static_cast<const CHAR16 *>(nullptr));
}

// A field of Chars characters, read up to its terminating zero or its end, as a terminated
// string in Out (Chars + 1 characters).
VOID FormFieldText(const CHAR16 *Field, UINTN Chars, CHAR16 *Out) {
  // A field filled to its last character has no terminating zero, so the index is tested before
  // the character is read. The extra character in Out is for the zero added at the end.
  UINTN Index = 0;
  for (; Index < Chars && Field[Index] != 0; ++Index) Out[Index] = Field[Index];
  Out[Index] = 0;
}

// FormStrToIp over [Text, End): End stands for the terminating zero.
EFI_STATUS FormParseIp(const CHAR16 *Text, const CHAR16 *End, EFI_IPv4_ADDRESS *Address) {
  // Bytes are collected locally and copied out only after four of them were read, so a failed
  // parse leaves *Address untouched. The explicit End lets FormStrToIpList parse one token in the
  // middle of a longer string.
  UINT8 Bytes[4] = {};
  UINTN Count = 0;
  for (;;) {
    if (Text == End) {
      // Text that ends early is refused here: "10.0.1" arrives with Count 3, and an empty text
      // with Count 0.
      if (Count != 4) return EFI_INVALID_PARAMETER;
      CopyMem(Address->Addr, Bytes, sizeof(Bytes));
      return EFI_SUCCESS;
    }
    if (Count == 4) return EFI_INVALID_PARAMETER;
    UINT32 Value = 0;
    for (; Text != End && *Text >= u'0' && *Text <= u'9'; ++Text) {
      Value = Value * 10 + (UINT32)(*Text - u'0');
      // Testing after every digit stops at the first value above 255, so a long run of digits
      // cannot overflow Value. For "256" the steps are 2, 25, 256, and the third one fails.
      if (Value > 255) return EFI_INVALID_PARAMETER;
    }
    Bytes[Count++] = (UINT8)Value;
    if (Text == End) continue;
    if (*Text != u'.') return EFI_INVALID_PARAMETER;
    ++Text;
  }
}

UINT32 FormHostOrder(const EFI_IPv4_ADDRESS &Address) { return Ip4AddressToHost(Address); }

// The checks of the address, mask and gateway questions; each failure shows its pop-up.
EFI_STATUS FormCheckAddress(const IP4_CONFIG2_IFR_NVDATA *Record, EFI_IPv4_ADDRESS *Address) {
  CHAR16 Text[IP4_ADDRESS_TEXT_CHARS + 1];
  FormFieldText(Record->AddressText, IP4_ADDRESS_TEXT_CHARS, Text);
  // Shared by FormCallback, which tests one question as it changes, and FormApply, which tests the
  // whole record. The parse comes first because *Address is only set when it succeeds.
  if (EFI_ERROR(FormStrToIp(Text, Address)) || !NetIsUnicastHost(FormHostOrder(*Address), 0)) {
    FormPopUp(u"Invalid IP address!");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FormCheckMask(const IP4_CONFIG2_IFR_NVDATA *Record, EFI_IPv4_ADDRESS *Mask) {
  CHAR16 Text[IP4_ADDRESS_TEXT_CHARS + 1];
  FormFieldText(Record->NetMaskText, IP4_ADDRESS_TEXT_CHARS, Text);
  if (EFI_ERROR(FormStrToIp(Text, Mask)) ||
      (FormHostOrder(*Mask) != 0 && FormMaskPrefixLength(Mask) == 0)) {
    FormPopUp(u"Invalid Subnet Mask!");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Parses and checks the gateway text, showing a pop-up on failure.
EFI_STATUS FormCheckGateway(const IP4_CONFIG2_IFR_NVDATA *Record, EFI_IPv4_ADDRESS *Gateway) {
  CHAR16 Text[IP4_ADDRESS_TEXT_CHARS + 1];
  FormFieldText(Record->GatewayText, IP4_ADDRESS_TEXT_CHARS, Text);
  BOOLEAN Valid = !EFI_ERROR(FormStrToIp(Text, Gateway));
  // 0.0.0.0 (no gateway) passes here; the gateway item refuses it when it is applied.
  if (!Valid || (FormHostOrder(*Gateway) != 0 && !NetIsUnicastHost(FormHostOrder(*Gateway), 0))) {
    FormPopUp(u"Invalid Gateway!");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// The DNS list of the record. A list that does not parse shows the pop-up and returns the
// parser's status; addresses that are not unicast hosts show it and give EFI_INVALID_PARAMETER.
// On success *List (pool, the caller's) holds *Count addresses, or is null.
EFI_STATUS FormParseDns(const IP4_CONFIG2_IFR_NVDATA *Record, EFI_IPv4_ADDRESS **List, UINTN *Count,
                        BOOLEAN *Parsed) {
  CHAR16 Text[IP4_DNS_TEXT_CHARS + 1];
  FormFieldText(Record->DnsServersText, IP4_DNS_TEXT_CHARS, Text);
  // *Parsed separates the two kinds of failure for FormApply: FALSE when no list could be built,
  // TRUE when the list was read but holds an unsuitable address.
  EFI_STATUS Status = FormStrToIpList(Text, List, Count);
  *Parsed = !EFI_ERROR(Status);
  if (EFI_ERROR(Status)) {
    FormPopUp(u"Invalid Dns Server!");
    return Status;
  }
  for (UINTN Index = 0; Index < *Count; ++Index) {
    // One unsuitable address discards the whole list. It is freed and the outputs are cleared, so
    // the caller never receives a partly checked list.
    if (!NetIsUnicastHost(FormHostOrder((*List)[Index]), 0)) {
      FormPopUp(u"Invalid Dns Server!");
      FreePool(*List);
      *List = nullptr;
      *Count = 0;
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// ---- Configuration strings ---------------------------------------------------------------------

CHAR16 FormHexDigit(UINTN Value) {
  // Value must be 0 to 15, which the callers ensure by shifting or masking: 9 gives '9' and 11
  // gives 'b'.
  return (CHAR16)(Value < 10 ? u'0' + Value : u'a' + (Value - 10));
}

// Appends Count bytes as two lower-case hex digits each, in memory order.
CHAR16 *FormAppendHexBytes(CHAR16 *Out, const UINT8 *Bytes, UINTN Count) {
  for (UINTN Index = 0; Index < Count; ++Index) {
    *Out++ = FormHexDigit(Bytes[Index] >> 4);
    *Out++ = FormHexDigit(Bytes[Index] & 0xF);
  }
  return Out;
}

// Copies without the terminating zero and returns the new end, so calls can be chained. The caller
// provides the room and the final zero.
CHAR16 *FormAppendText(CHAR16 *Out, const CHAR16 *Text) {
  while (*Text != 0) *Out++ = *Text++;
  return Out;
}

// "GUID=<hex>&NAME=<hex>" of the page's varstore into Out, which has room for it; returns the
// end (not terminated).
CHAR16 *FormWriteStoreName(CHAR16 *Out) {
  Out = FormAppendText(Out, u"GUID=");
  Out = FormAppendHexBytes(Out, reinterpret_cast<const UINT8 *>(&gIp4Config2NvDataGuid),
                           sizeof(EFI_GUID));
  Out = FormAppendText(Out, u"&NAME=");
  // Each name character becomes four digits with the highest first, unlike the GUID bytes, which
  // are in memory order. The letter 'A' (0x0041) is written as "0041", not "4100".
  for (const CHAR16 *Name = IP4_CONFIG2_VARSTORE_NAME; *Name != 0; ++Name) {
    for (INTN Shift = 12; Shift >= 0; Shift -= 4) *Out++ = FormHexDigit((*Name >> Shift) & 0xF);
  }
  return Out;
}

// Length of what FormWriteStoreName writes: "GUID=" is 5, the GUID 32 digits, "&NAME=" 6, and each
// name character 4, with the terminating zero left out. A four-character name gives 5 + 32 + 6 +
// 16 = 59. Buffers are sized by this, so it must change together with that function.
inline constexpr UINTN FORM_STORE_NAME_CHARS =
    5 + 2 * sizeof(EFI_GUID) + 6 + 4 * (ARRAY_SIZE(IP4_CONFIG2_VARSTORE_NAME) - 1);

// TRUE when the configuration string's GUID and NAME name the page's varstore.
BOOLEAN FormConfigHdrMatch(const CHAR16 *Config) {
  CHAR16 Expected[FORM_STORE_NAME_CHARS + 1];
  *FormWriteStoreName(Expected) = 0;
  // Hex digits may come in either case, so both sides are raised to upper case. A shorter Config
  // differs at its terminating zero, which ends the loop before anything behind it is read.
  for (UINTN Index = 0; Index < FORM_STORE_NAME_CHARS; ++Index) {
    if (CharToUpper(Config[Index]) != CharToUpper(Expected[Index])) return FALSE;
  }
  // The name must end here. Otherwise a varstore whose longer name merely begins with this one
  // would match too.
  return Config[FORM_STORE_NAME_CHARS] == u'&' || Config[FORM_STORE_NAME_CHARS] == 0;
}

// A new pool <ConfigHdr> naming the varstore on the form handle's device path, or null.
CHAR16 *FormConstructConfigHdr(const Config2FormCallbackInfo *Info) {
  const EFI_DEVICE_PATH_PROTOCOL *Path = Info->FormDevicePath;
  if (Path == nullptr) return nullptr;
  UINTN PathSize = GetDevicePathSize(Path);
  // The 6 is for "&PATH=", each path byte takes two digits, and the final 1 is the terminating
  // zero, which the zeroed pool supplies.
  UINTN Chars = FORM_STORE_NAME_CHARS + 6 + 2 * PathSize + 1;
  auto *Header = static_cast<CHAR16 *>(AllocateZeroPool(Chars * sizeof(CHAR16)));
  if (Header == nullptr) return nullptr;
  CHAR16 *Out = FormWriteStoreName(Header);
  Out = FormAppendText(Out, u"&PATH=");
  FormAppendHexBytes(Out, reinterpret_cast<const UINT8 *>(Path), PathSize);
  return Header;
}

// Looks the protocol up on each use. A null result makes both FormRenderRecord and FormRouteConfig
// report EFI_NOT_FOUND.
EFI_HII_CONFIG_ROUTING_PROTOCOL *FormRouting() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Routing)))) {
    return nullptr;
  }
  return Routing;
}

// Steps from the protocol pointer to the callback info around it, and from there to the instance
// around that. This works only for the AccessProtocol copy inside an instance, whose Signature
// Config2FormInit has set.
Config2Instance *Config2InstanceFromAccess(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
  Config2FormCallbackInfo *Info =
      CR(This, Config2FormCallbackInfo, AccessProtocol, IP4_FORM_CALLBACK_INFO_SIGNATURE);
  return BASE_CR(Info, Config2Instance, FormCallbackInfo);
}

// Zeroed pool, so fields that nobody fills read as empty texts and unchecked boxes. The caller
// frees it.
IP4_CONFIG2_IFR_NVDATA *FormNewRecord() {
  return static_cast<IP4_CONFIG2_IFR_NVDATA *>(AllocateZeroPool(IP4_CONFIG2_NVDATA_SIZE));
}

// ---- EFI_HII_CONFIG_ACCESS_PROTOCOL ------------------------------------------------------------

// Renders Record for Request (null or without "OFFSET": the whole record).
EFI_STATUS FormRenderRecord(Config2Instance *Instance, const CHAR16 *Request,
                            IP4_CONFIG2_IFR_NVDATA *Record, const CHAR16 **Progress,
                            EFI_STRING *Results) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = FormRouting();
  if (Routing == nullptr) return EFI_NOT_FOUND;
  BOOLEAN Whole = Request == nullptr || StrStr(Request, u"OFFSET") == nullptr;
  if (!Whole) {
    // The request names its own offsets and widths, so the routing protocol picks those bytes out
    // of the record and sets *Progress within the caller's string.
    return Routing->BlockToConfig(Routing, Request, reinterpret_cast<const UINT8 *>(Record),
                                  IP4_CONFIG2_NVDATA_SIZE, Results, Progress);
  }
  CHAR16 *Header = FormConstructConfigHdr(&Instance->FormCallbackInfo);
  if (Header == nullptr) return EFI_OUT_OF_RESOURCES;
  // Without offsets there is nothing for BlockToConfig to pick, so a request for one block is
  // built that starts at 0 and covers the record. The width is printed as 16 hex digits.
  CHAR16 *WholeRequest =
      CatSPrint(nullptr, u"%s&OFFSET=0&WIDTH=%016LX", Header, (UINT64)IP4_CONFIG2_NVDATA_SIZE);
  FreePool(Header);
  if (WholeRequest == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS Status =
      Routing->BlockToConfig(Routing, WholeRequest, reinterpret_cast<const UINT8 *>(Record),
                             IP4_CONFIG2_NVDATA_SIZE, Results, Progress);
  // BlockToConfig was given this temporary string, so the progress it reported points into memory
  // released here. *Progress is therefore set again, to the end of the caller's own request.
  FreePool(WholeRequest);
  *Progress = Request == nullptr ? nullptr : Request + StrLen(Request);
  return Status;
}

// Answers a request for the page's current values: builds a record from the live configuration
// with FormFromConfig and renders it as a configuration string.
EFI_STATUS EFIAPI FormExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                    const CHAR16 *Request, const CHAR16 **Progress,
                                    EFI_STRING *Results) {
  if (This == nullptr || Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  // A null request asks for everything and has no header to compare.
  if (Request != nullptr && !FormConfigHdrMatch(Request)) return EFI_NOT_FOUND;
  Config2Instance *Instance = Config2InstanceFromAccess(This);
  IP4_CONFIG2_IFR_NVDATA *Record = FormNewRecord();
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  // A record only partly filled is still shown.
  FormFromConfig(Instance, Record);
  EFI_STATUS Status = FormRenderRecord(Instance, Request, Record, Progress, Results);
  FreePool(Record);
  return Status;
}

// Takes a configuration string back: converts it to a record and hands that to FormApply, which
// checks the fields again and sets the configuration.
EFI_STATUS EFIAPI FormRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                                  const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (This == nullptr || Configuration == nullptr || Progress == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Progress = Configuration;
  if (!FormConfigHdrMatch(Configuration)) return EFI_NOT_FOUND;
  Config2Instance *Instance = Config2InstanceFromAccess(This);
  IP4_CONFIG2_IFR_NVDATA *Record = FormNewRecord();
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing = FormRouting();
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Routing != nullptr) {
    UINTN Size = 0;
    UINT8 *Block = reinterpret_cast<UINT8 *>(Record);
    // The first call offers a size of 0 only to learn how many bytes the configuration covers.
    // EFI_BUFFER_TOO_SMALL is thus the expected answer, and any other status is returned without
    // applying anything.
    Status = Routing->ConfigToBlock(Routing, Configuration, Block, &Size, Progress);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      // A configuration naming bytes beyond the record is refused by the routing protocol.
      Size = MIN(Size, IP4_CONFIG2_NVDATA_SIZE);
      Status = Routing->ConfigToBlock(Routing, Configuration, Block, &Size, Progress);
      if (!EFI_ERROR(Status)) Status = FormApply(Record, Instance);
    }
  }
  FreePool(Record);
  return Status;
}

// Reacts to a changed question. Address, mask, gateway and DNS questions are only checked, so the
// user sees an error at once, while the save question applies the whole record.
EFI_STATUS EFIAPI FormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This,
                               EFI_BROWSER_ACTION Action, EFI_QUESTION_ID QuestionId, UINT8 Type,
                               EFI_IFR_TYPE_VALUE *Value,
                               EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Action != EFI_BROWSER_ACTION_CHANGED) return EFI_UNSUPPORTED;
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Config2Instance *Instance = Config2InstanceFromAccess(This);
  IP4_CONFIG2_IFR_NVDATA *Record = FormNewRecord();
  if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
  // The values come from the browser's uncommitted data, not from Type and Value.
  if (!HiiGetBrowserData(&gIp4Config2NvDataGuid, IP4_CONFIG2_VARSTORE_NAME, IP4_CONFIG2_NVDATA_SIZE,
                         reinterpret_cast<UINT8 *>(Record))) {
    FreePool(Record);
    return EFI_NOT_FOUND;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  // Receives the parsed value because the checks need somewhere to put it. Only their status
  // matters here.
  EFI_IPv4_ADDRESS Address;
  switch (QuestionId) {
    case KEY_LOCAL_IP:
      Status = FormCheckAddress(Record, &Address);
      break;
    case KEY_SUBNET_MASK:
      Status = FormCheckMask(Record, &Address);
      break;
    case KEY_GATE_WAY:
      Status = FormCheckGateway(Record, &Address);
      break;
    case KEY_DNS: {
      EFI_IPv4_ADDRESS *List = nullptr;
      UINTN Count = 0;
      BOOLEAN Parsed = FALSE;
      Status = FormParseDns(Record, &List, &Count, &Parsed);
      FreePool(List);
      break;
    }
    case KEY_SAVE_CHANGES:
      // Every field is checked again inside FormApply, since a save uses all of them together and
      // not just the one changed last.
      Status = FormApply(Record, Instance);
      if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_SUBMIT;
      break;
    // Other questions, such as a check box, have nothing to check and return success.
    default:
      break;
  }
  FreePool(Record);
  return Status;
}

// Never installed itself. FormPublish copies it into each instance, because the functions find
// their instance from the address of the protocol they are called through.
constexpr EFI_HII_CONFIG_ACCESS_PROTOCOL mFormAccessTemplate = {FormExtractConfig, FormRouteConfig,
                                                                FormCallback};

// ---- Set-up ------------------------------------------------------------------------------------

// The controller's device path with the page's vendor node; null when out of pool.
EFI_DEVICE_PATH_PROTOCOL *FormMakeDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Parent) {
  // The extra node makes the path differ from the controller's own. Two handles may not carry the
  // same device path, and installing it a second time would fail.
  VENDOR_DEVICE_PATH Node;
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Node.Header, sizeof(Node));
  Node.Guid = gIp4Config2FormDevicePathGuid;
  // Returns a new pool path and leaves Parent as it is. Config2FormInit keeps it in FormDevicePath
  // and Config2FormClean frees it.
  return AppendDevicePathNode(Parent, &Node.Header);
}

// Strings 3 and 5 name the controller by its MAC text (each at most 63 characters).
VOID FormShowMac(EFI_HII_HANDLE HiiHandle, const CHAR16 *MacText) {
  CHAR16 Text[64];
  CHAR16 *Help = HiiGetString(HiiHandle, STR_IP4_CONFIG2_FORM_HELP, nullptr);
  if (Help != nullptr) {
    // The size is given in bytes, and longer text is cut to fit with its terminating zero. The
    // help string read from the package is used as the front part of its own replacement.
    UnicodeSPrint(Text, sizeof(Text), u"%s (MAC:%s)", Help, MacText);
    HiiSetString(HiiHandle, STR_IP4_CONFIG2_FORM_HELP, Text, nullptr);
    FreePool(Help);
  }
  UnicodeSPrint(Text, sizeof(Text), u"MAC:%s", MacText);
  HiiSetString(HiiHandle, STR_IP4_CONFIG2_MAC_TEXT, Text, nullptr);
}

// Steps of Config2FormInit after the device path is known; the caller cleans up on failure.
EFI_STATUS FormPublish(Config2Instance *Instance, Ip4Service *Service) {
  Config2FormCallbackInfo *Info = &Instance->FormCallbackInfo;
  Info->AccessProtocol = mFormAccessTemplate;
  // FormHandle must be null on entry so that a new handle is created. The handle then refers to
  // FormDevicePath and AccessProtocol in place, so both must outlive it.
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
      &Info->FormHandle, &gEfiDevicePathProtocolGuid, static_cast<VOID *>(Info->FormDevicePath),
      &gEfiHiiConfigAccessProtocolGuid, static_cast<VOID *>(&Info->AccessProtocol),
      static_cast<VOID *>(nullptr));
  if (EFI_ERROR(Status)) {
    // A null handle tells Config2FormClean that there is nothing to close or uninstall. The later
    // failures keep the handle set, so that the clean-up undoes this step.
    Info->FormHandle = nullptr;
    return Status;
  }
  // The form handle becomes a child of the controller.
  VOID *MnpSb = nullptr;
  Status =
      gBS->OpenProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid, &MnpSb,
                        Service->Image, Info->FormHandle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  if (EFI_ERROR(Status)) return Status;

  // The packages are tied to FormHandle, through which the browser finds the configuration access
  // protocol, so the handle has to exist first.
  Info->HiiHandle = HiiAddPackages(&gIp4Config2NvDataGuid, Info->FormHandle,
                                   static_cast<const VOID *>(mIp4Config2StringPackage.Data),
                                   static_cast<const VOID *>(mIp4Config2FormPackage.Data),
                                   static_cast<const VOID *>(nullptr));
  if (Info->HiiHandle == nullptr) return EFI_OUT_OF_RESOURCES;

  CHAR16 *MacText = nullptr;
  Status = NetGetMacString(Service->Controller, Service->Image, &MacText);
  if (EFI_ERROR(Status)) return Status;
  // Comes after the packages are added, because it rewrites strings that live in them.
  FormShowMac(Info->HiiHandle, MacText);
  FreePool(MacText);
  return EFI_SUCCESS;
}

// Replaces an owned array of FormConfigData by a new one of Count entries (null for 0).
template <typename T>
EFI_STATUS FormReplaceArray(T **Array, UINT32 *ArrayCount, const T *Items, UINTN Count) {
  T *Copy = nullptr;
  if (Count != 0) {
    // The new array is complete before the old one is freed, so a failed allocation leaves both
    // the array and its count as they were.
    Copy = static_cast<T *>(AllocateCopyPool(Count * sizeof(T), Items));
    if (Copy == nullptr) return EFI_OUT_OF_RESOURCES;
  }
  FreePool(*Array);
  *Array = Copy;
  *ArrayCount = (UINT32)Count;
  return EFI_SUCCESS;
}

// Applies FormConfigData through the instance's own protocol, stopping at the first error.
EFI_STATUS FormApplyConfigData(Config2Instance *Instance) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  Config2FormConfigData *Data = &Instance->FormConfigData;
  // The policy goes first because the protocol refuses manual addresses, gateways and DNS servers
  // while the policy is DHCP. Nothing is rolled back: if the gateway is refused, the policy and
  // the address stay set.
  EFI_STATUS Status =
      Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Data->Policy), &Data->Policy);
  if (EFI_ERROR(Status)) return Status;
  Status = Config2->SetData(Config2, Ip4Config2DataTypeManualAddress,
                            sizeof(EFI_IP4_CONFIG2_MANUAL_ADDRESS) * Data->ManualAddressCount,
                            Data->ManualAddress);
  if (EFI_ERROR(Status)) return Status;
  Status = Config2->SetData(Config2, Ip4Config2DataTypeGateway,
                            sizeof(EFI_IPv4_ADDRESS) * Data->GatewayCount, Data->GatewayList);
  // An empty list skips the DNS step, so the servers already set remain. This covers an empty text
  // field as well as a list that did not parse.
  if (EFI_ERROR(Status) || Data->DnsCount == 0) return Status;
  return Config2->SetData(Config2, Ip4Config2DataTypeDnsServer,
                          sizeof(EFI_IPv4_ADDRESS) * Data->DnsCount, Data->DnsList);
}

// The texts of a static configuration: installed address and mask, the one gateway, the DNS
// list. The first failing GetData status is returned with the texts left as they are.
EFI_STATUS FormFillTexts(Config2Instance *Instance, IP4_CONFIG2_IFR_NVDATA *Record) {
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  UINTN Size = 0;
  // Asks for the size first, because the interface information carries a route table of varying
  // length. Any answer other than EFI_BUFFER_TOO_SMALL ends the function.
  EFI_STATUS Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(AllocateZeroPool(Size));
  if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_IPv4_ADDRESS Gateway;
  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsSize = 0;
  Status = Config2->GetData(Config2, Ip4Config2DataTypeInterfaceInfo, &Size, Info);
  if (!EFI_ERROR(Status)) {
    // There is room for exactly one gateway. Any error from this read, a missing gateway included,
    // skips the DNS read and the texts.
    UINTN GatewaySize = sizeof(Gateway);
    Status = Config2->GetData(Config2, Ip4Config2DataTypeGateway, &GatewaySize, &Gateway);
  }
  if (!EFI_ERROR(Status)) {
    Status = Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &DnsSize, nullptr);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      Dns = static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(DnsSize));
      Status = Dns == nullptr
                   ? EFI_OUT_OF_RESOURCES
                   : Config2->GetData(Config2, Ip4Config2DataTypeDnsServer, &DnsSize, Dns);
    } else if (Status == EFI_NOT_FOUND) {
      // Having no DNS servers is normal, unlike the other reads: the size becomes 0 and the DNS
      // text stays empty.
      DnsSize = 0;
      Status = EFI_SUCCESS;
    }
  }
  // Texts are written only after every read has succeeded, so the page does not mix filled and
  // missing fields from a failed read.
  if (!EFI_ERROR(Status)) {
    FormIpToStr(&Info->StationAddress, Record->AddressText);
    FormIpToStr(&Info->SubnetMask, Record->NetMaskText);
    FormIpToStr(&Gateway, Record->GatewayText);
    FormIpListToStr(Dns, DnsSize / sizeof(EFI_IPv4_ADDRESS), Record->DnsServersText);
  }
  FreePool(Dns);
  FreePool(Info);
  return Status;
}

}  // namespace

// ---- Variable ----------------------------------------------------------------------------------

UINTN Config2VariableSize(Config2Instance *Instance, UINT32 DataType, UINTN DataSize) {
  // Computes the size the variable would have if item DataType held DataSize bytes, with the other
  // items as they are now. A type of Ip4Config2DataTypeMaximum matches no item and so gives the
  // present size.
  UINTN Size = sizeof(Config2VariableHeader);
  for (UINT32 Type = 0; Type < Ip4Config2DataTypeMaximum; ++Type) {
    const Config2DataItem *Item = &Instance->DataItem[Type];
    // Volatile items never reach the variable, so they add nothing even when they are the type
    // being asked about.
    if ((Item->Attribute & Config2DataVolatile) != 0) continue;
    if (Type == DataType) {
      // The new size replaces the item's present one, and it counts even if the item holds no data
      // yet.
      Size += sizeof(Config2DataRecord) + DataSize;
    } else if (Config2ItemStored(Item)) {
      Size += sizeof(Config2DataRecord) + Item->DataSize;
    }
  }
  return Size;
}

// Reads the variable, checks its sum and passes its records one by one to Config2LoadRecord.
// Records that cannot be used are skipped without an error, so success does not mean that every
// item was set.
EFI_STATUS Config2LoadVariable(const CHAR16 *Name, Config2Instance *Instance) {
  UINTN Size = 0;
  // Asking with size 0 yields EFI_BUFFER_TOO_SMALL and the needed size when the variable exists.
  // Otherwise the status, such as EFI_NOT_FOUND for a missing variable, goes to the caller.
  EFI_STATUS Status = gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  auto *Variable = static_cast<UINT8 *>(AllocatePool(Size));
  if (Variable == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = gRT->GetVariable(Name, &gEfiIp4Config2ProtocolGuid, nullptr, &Size, Variable);
  // The header size is tested before the sum is taken. A variable that fails is deleted by writing
  // it with size 0, and the caller is told that none was found.
  if (EFI_ERROR(Status) || Size < sizeof(Config2VariableHeader) ||
      NetBlockSum16(Variable, (UINT32)Size) != CONFIG2_SUM_VALID) {
    FreePool(Variable);
    gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid, IP4_CONFIG2_VARIABLE_ATTRIBUTES, 0,
                     nullptr);
    return EFI_NOT_FOUND;
  }

  Config2VariableHeader Header;
  CopyMem(&Header, Variable, sizeof(Header));
  // The count comes from the stored header, so each record's position is also compared with the
  // real size. Header and records are copied to locals, which avoids depending on their alignment
  // in the buffer.
  for (UINTN Index = 0; Index < Header.DataRecordCount; ++Index) {
    UINTN Position = sizeof(Header) + Index * sizeof(Config2DataRecord);
    // Records beyond the end of the variable are not used.
    if (Position + sizeof(Config2DataRecord) > Size) break;
    Config2DataRecord Record;
    CopyMem(&Record, Variable + Position, sizeof(Record));
    Config2LoadRecord(Instance, Variable, Size, &Record);
  }
  FreePool(Variable);
  return EFI_SUCCESS;
}

// Writes the stored items as a header, a table of records growing upwards and the data growing
// downwards from the end. Since Size is the exact total, the two meet without a gap.
EFI_STATUS Config2SaveVariable(const CHAR16 *Name, Config2Instance *Instance) {
  UINTN Size = Config2VariableSize(Instance, Ip4Config2DataTypeMaximum, 0);
  // Record offsets are 16 bits wide, so this limit must not be raised above 64 KB.
  if (Size > IP4_CONFIG2_VARIABLE_MAX_SIZE) return EFI_BAD_BUFFER_SIZE;
  auto *Variable = static_cast<UINT8 *>(AllocateZeroPool(Size));
  if (Variable == nullptr) return EFI_OUT_OF_RESOURCES;

  Config2VariableHeader Header = {0, 0};
  UINT8 *Fill = Variable + Size;
  for (UINT32 Type = 0; Type < Ip4Config2DataTypeMaximum; ++Type) {
    const Config2DataItem *Item = &Instance->DataItem[Type];
    if (!Config2ItemStored(Item)) continue;
    // Moving Fill down first makes it the start of this item's data. In a 100-byte variable, a
    // first item of 4 bytes lands at offset 96 and a second of 8 bytes at 88.
    Fill -= Item->DataSize;
    CopyMem(Fill, Item->Data, Item->DataSize);
    Config2DataRecord Record = {(UINT16)(Fill - Variable), 0, (UINT32)Item->DataSize, Type};
    // DataRecordCount is the index of the next free table entry, so it is raised only after the
    // record is in place. Skipped items leave no hole in the table.
    CopyMem(Variable + sizeof(Header) + Header.DataRecordCount * sizeof(Record), &Record,
            sizeof(Record));
    Header.DataRecordCount++;
  }
  // The header is written twice. The first copy has the final count and a zero checksum, as the
  // sum must cover both. The complement then completes it: a sum of 0x1234 gives 0xEDCB, and
  // together they make 0xFFFF.
  CopyMem(Variable, &Header, sizeof(Header));
  Header.Checksum = (UINT16)~NetBlockSum16(Variable, (UINT32)Size);
  CopyMem(Variable, &Header, sizeof(Header));

  EFI_STATUS Status = gRT->SetVariable(Name, &gEfiIp4Config2ProtocolGuid,
                                       IP4_CONFIG2_VARIABLE_ATTRIBUTES, Size, Variable);
  FreePool(Variable);
  return Status;
}

// ---- Page set-up -------------------------------------------------------------------------------

EFI_STATUS Config2FormInit(Config2Instance *Instance) {
  // A firmware without an HII database shows no setup pages: the service works without one.
  VOID *Database = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, &Database))) {
    return EFI_SUCCESS;
  }
  Ip4Service *Service = Config2Service(Instance);
  Config2FormCallbackInfo *Info = &Instance->FormCallbackInfo;
  // CR in Config2InstanceFromAccess relies on this value, so it is set before FormPublish makes
  // the protocol reachable.
  Info->Signature = IP4_FORM_CALLBACK_INFO_SIGNATURE;

  EFI_DEVICE_PATH_PROTOCOL *Parent = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Service->Controller, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&Parent));
  if (EFI_ERROR(Status)) return Status;
  Info->FormDevicePath = FormMakeDevicePath(Parent);
  Status = Info->FormDevicePath == nullptr ? EFI_OUT_OF_RESOURCES : FormPublish(Instance, Service);
  // One clean-up serves every failure, whichever step was reached, because it tests the handles
  // and the path before releasing them.
  if (EFI_ERROR(Status)) Config2FormClean(Instance);
  return Status;
}

// Undoes Config2FormInit and also drops the arrays left by FormApply. Pointers, handles and counts
// are cleared, so a later call does not release them again.
VOID Config2FormClean(Config2Instance *Instance) {
  Ip4Service *Service = Config2Service(Instance);
  Config2FormCallbackInfo *Info = &Instance->FormCallbackInfo;
  if (Info->FormHandle != nullptr) {
    // The child relation opened in FormPublish is closed while FormHandle is still valid, because
    // uninstalling the last protocols destroys the handle.
    gBS->CloseProtocol(Service->Controller, &gEfiManagedNetworkServiceBindingProtocolGuid,
                       Service->Image, Info->FormHandle);
    gBS->UninstallMultipleProtocolInterfaces(
        Info->FormHandle, &gEfiDevicePathProtocolGuid, static_cast<VOID *>(Info->FormDevicePath),
        &gEfiHiiConfigAccessProtocolGuid, static_cast<VOID *>(&Info->AccessProtocol),
        static_cast<VOID *>(nullptr));
    Info->FormHandle = nullptr;
  }
  // Freed only after the uninstall above, since the handle refers to this path until then.
  if (Info->FormDevicePath != nullptr) {
    FreePool(Info->FormDevicePath);
    Info->FormDevicePath = nullptr;
  }
  if (Info->HiiHandle != nullptr) {
    HiiRemovePackages(Info->HiiHandle);
    Info->HiiHandle = nullptr;
  }
  Config2FormConfigData *Data = &Instance->FormConfigData;
  FreePool(Data->ManualAddress);
  FreePool(Data->GatewayList);
  FreePool(Data->DnsList);
  Data->ManualAddress = nullptr;
  Data->GatewayList = nullptr;
  Data->DnsList = nullptr;
  Data->ManualAddressCount = 0;
  Data->GatewayCount = 0;
  Data->DnsCount = 0;
}

// ---- Text conversions --------------------------------------------------------------------------

EFI_STATUS FormStrToIp(const CHAR16 *Text, EFI_IPv4_ADDRESS *Address) {
  if (Text == nullptr || Address == nullptr) return EFI_INVALID_PARAMETER;
  return FormParseIp(Text, Text + StrLen(Text), Address);
}

// Splits the text at spaces in two passes: the first counts the tokens so that one allocation
// fits, the second parses them. *List is set only when every token is an address. A null or blank
// text is an empty list and a success.
EFI_STATUS FormStrToIpList(const CHAR16 *Text, EFI_IPv4_ADDRESS **List, UINTN *Count) {
  if (List == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  *List = nullptr;
  *Count = 0;
  if (Text == nullptr) return EFI_SUCCESS;
  UINTN Tokens = 0;
  for (const CHAR16 *Cursor = Text; *Cursor != 0; ++Cursor) {
    if (*Cursor != u' ' && (Cursor == Text || Cursor[-1] == u' ')) ++Tokens;
  }
  if (Tokens == 0) return EFI_SUCCESS;
  auto *Addresses =
      static_cast<EFI_IPv4_ADDRESS *>(AllocateZeroPool(Tokens * sizeof(EFI_IPv4_ADDRESS)));
  if (Addresses == nullptr) return EFI_OUT_OF_RESOURCES;

  const CHAR16 *Cursor = Text;
  for (UINTN Index = 0; Index < Tokens; ++Index) {
    while (*Cursor == u' ') ++Cursor;
    const CHAR16 *End = Cursor;
    while (*End != 0 && *End != u' ') ++End;
    if (EFI_ERROR(FormParseIp(Cursor, End, &Addresses[Index]))) {
      FreePool(Addresses);
      return EFI_INVALID_PARAMETER;
    }
    Cursor = End;
  }
  *List = Addresses;
  *Count = Tokens;
  return EFI_SUCCESS;
}

VOID FormIpToStr(const EFI_IPv4_ADDRESS *Address, CHAR16 *Text) {
  UnicodeSPrint(Text, IP4_ADDRESS_TEXT_CHARS * sizeof(CHAR16), u"%d.%d.%d.%d", Address->Addr[0],
                Address->Addr[1], Address->Addr[2], Address->Addr[3]);
}

// Joins the addresses with single spaces, a form that FormStrToIpList reads back. With a Count of
// 0 nothing is written, so Text must already be an empty string.
VOID FormIpListToStr(const EFI_IPv4_ADDRESS *List, UINTN Count, CHAR16 *Text) {
  UINTN Used = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    CHAR16 One[IP4_ADDRESS_TEXT_CHARS];
    FormIpToStr(&List[Index], One);
    UINTN Length = StrLen(One);
    UINTN Separator = Used == 0 ? 0 : 1;
    if (Used + Separator + Length + 1 > IP4_DNS_TEXT_CHARS) break;
    if (Separator != 0) Text[Used++] = u' ';
    CopyMem(Text + Used, One, Length * sizeof(CHAR16));
    Used += Length;
    Text[Used] = 0;
  }
}

UINTN FormMaskPrefixLength(const EFI_IPv4_ADDRESS *Mask) {
  UINT32 Inverse = ~Ip4AddressToHost(*Mask);
  if (((Inverse + 1) & Inverse) != 0) return 0;
  UINTN Ones = 0;
  for (UINT32 Bits = Inverse; Bits != 0; Bits &= Bits - 1) ++Ones;
  return IP4_MASK_MAX - Ones;
}

// ---- Record and configuration ------------------------------------------------------------------

EFI_STATUS FormFromConfig(Config2Instance *Instance, IP4_CONFIG2_IFR_NVDATA *Record) {
  if (Instance == nullptr || Record == nullptr) return EFI_INVALID_PARAMETER;
  Ip4Interface *Interface = Config2Service(Instance)->DefaultInterface;
  if (Interface == nullptr || !Interface->Configured) {
    Record->ConfiguredBox = 0;
    return EFI_SUCCESS;
  }
  Record->ConfiguredBox = 1;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  UINT32 Policy = 0;
  UINTN Size = sizeof(Policy);
  EFI_STATUS Status = Config2->GetData(Config2, Ip4Config2DataTypePolicy, &Size, &Policy);
  if (EFI_ERROR(Status)) return Status;
  if (Policy == Ip4Config2PolicyDhcp) {
    Record->EnableDhcpBox = 1;
    return EFI_SUCCESS;
  }
  Record->EnableDhcpBox = 0;
  return FormFillTexts(Instance, Record);
}

// Turns a record into configuration, called when the user saves and when a configuration string is
// routed. All checks come before the first SetData, so a refused field changes nothing.
EFI_STATUS FormApply(IP4_CONFIG2_IFR_NVDATA *Record, Config2Instance *Instance) {
  if (Record == nullptr || Instance == nullptr) return EFI_INVALID_PARAMETER;
  // Unchecking "Configured" removes nothing.
  if (Record->ConfiguredBox != 1) return EFI_SUCCESS;
  Config2FormConfigData *Data = &Instance->FormConfigData;
  EFI_IP4_CONFIG2_PROTOCOL *Config2 = &Instance->Config2Protocol;
  if (Record->EnableDhcpBox == 1) {
    Data->Policy = Ip4Config2PolicyDhcp;
    // DHCP needs only the policy. The texts of the record are neither checked nor used.
    return Config2->SetData(Config2, Ip4Config2DataTypePolicy, sizeof(Data->Policy), &Data->Policy);
  }

  EFI_IP4_CONFIG2_MANUAL_ADDRESS Manual;
  EFI_IPv4_ADDRESS Gateway;
  EFI_STATUS Status = FormCheckAddress(Record, &Manual.Address);
  if (!EFI_ERROR(Status)) Status = FormCheckMask(Record, &Manual.SubnetMask);
  if (!EFI_ERROR(Status)) Status = FormCheckGateway(Record, &Gateway);
  if (EFI_ERROR(Status)) return Status;

  // A DNS list that does not parse only warns: the DNS servers are then left as they are.
  EFI_IPv4_ADDRESS *Dns = nullptr;
  UINTN DnsCount = 0;
  BOOLEAN Parsed = FALSE;
  Status = FormParseDns(Record, &Dns, &DnsCount, &Parsed);
  // Only a list that was read but holds an unsuitable address stops the save. After a failed parse
  // DnsCount is 0, which makes FormApplyConfigData skip the DNS servers.
  if (EFI_ERROR(Status) && Parsed) return Status;

  Data->Policy = Ip4Config2PolicyStatic;
  // The arrays are kept in the instance and handed to SetData from there. They are replaced one
  // after another, and a failure stops before anything is applied through the protocol.
  Status = FormReplaceArray(&Data->ManualAddress, &Data->ManualAddressCount, &Manual, 1);
  if (!EFI_ERROR(Status))
    Status = FormReplaceArray(&Data->GatewayList, &Data->GatewayCount, &Gateway, 1);
  if (!EFI_ERROR(Status)) Status = FormReplaceArray(&Data->DnsList, &Data->DnsCount, Dns, DnsCount);
  FreePool(Dns);
  if (EFI_ERROR(Status)) return Status;
  return FormApplyConfigData(Instance);
}
