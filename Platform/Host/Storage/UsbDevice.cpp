// The USB device interface stand-in (see UsbDevice.h).
#include "UsbDevice.h"

#include <cstring>

#include "Platform/Host/Core/HostPlatform.h"
#include "StorageInternal.h"

namespace Host {

namespace {

// Simulates one interface of a USB device that can describe itself but not transfer data. The
// constructor copies the options, completes the descriptors and the controller GUID, fills the
// protocol table and then begins an attachment whose hooks install or remove the USB I/O protocol.
// Callbacks get from the protocol pointer to the shared State and answer from those stored
// options. The device path is derived from the same options, so the identity it shows agrees with
// the descriptors.
constexpr uint8_t UsbDeviceDescriptorType = 1;
constexpr uint8_t UsbInterfaceDescriptorType = 4;

// StateOf casts the protocol pointer to this record, which works only while Protocol is the first
// member.
struct UsbIoRecord {
  EFI_USB_IO_PROTOCOL Protocol;  // first
  UsbDevice::State *Owner;
};

}  // namespace

// Owned by UsbDevice through a pointer, so its address is stable for the record's Owner and for
// the hooks.
struct UsbDevice::State {
  EFI_STATUS Status = EFI_SUCCESS;
  UsbOptions Options;
  UsbIoRecord Record{};
  std::unique_ptr<Attachment> Link;
};

namespace {

using UsbState = UsbDevice::State;

// Gives null for a null This; the callbacks that use it turn that into EFI_INVALID_PARAMETER.
UsbState *StateOf(EFI_USB_IO_PROTOCOL *This) {
  return This ? reinterpret_cast<UsbIoRecord *>(This)->Owner : nullptr;
}

// The transfer functions, the configuration and endpoint queries and the port reset are stubs that
// keep every slot of the table callable.
EFI_STATUS EFIAPI ControlTransfer(EFI_USB_IO_PROTOCOL *, EFI_USB_DEVICE_REQUEST *,
                                  EFI_USB_DATA_DIRECTION, UINT32, VOID *, UINTN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BulkTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AsyncInterruptTransfer(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN,
                                         EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SyncInterruptTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN,
                                        UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI IsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI AsyncIsochronousTransfer(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN,
                                           EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetConfigDescriptor(EFI_USB_IO_PROTOCOL *, EFI_USB_CONFIG_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetEndpointDescriptor(EFI_USB_IO_PROTOCOL *, UINT8,
                                        EFI_USB_ENDPOINT_DESCRIPTOR *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI PortReset(EFI_USB_IO_PROTOCOL *) { return EFI_UNSUPPORTED; }

// Copies the descriptor as the constructor completed it, with Length and DescriptorType already
// overwritten.
EFI_STATUS EFIAPI GetDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *Out) {
  UsbState *S = StateOf(This);
  if (S == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  *Out = S->Options.Device;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This,
                                         EFI_USB_INTERFACE_DESCRIPTOR *Out) {
  UsbState *S = StateOf(This);
  if (S == nullptr || Out == nullptr) return EFI_INVALID_PARAMETER;
  *Out = S->Options.Interface;
  return EFI_SUCCESS;
}

// Looks up the exact pair of language and index, with no fallback to another language. *String is
// cleared first, so it is null after EFI_NOT_FOUND or a failed allocation.
EFI_STATUS EFIAPI GetStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangID, UINT8 StringID,
                                      CHAR16 **String) {
  UsbState *S = StateOf(This);
  if (S == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  *String = nullptr;
  auto It = S->Options.Strings.find({LangID, StringID});
  if (It == S->Options.Strings.end()) return EFI_NOT_FOUND;
  *String = Storage::PoolString(It->second);
  // PoolString returns null when the pool is exhausted; that is kept apart from a string that is
  // not configured.
  return *String ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

// Hands out a pointer into the stored vector, so the caller must not free it. The size is in
// bytes, not entries: one language gives 2.
EFI_STATUS EFIAPI GetSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **LangIDTable,
                                        UINT16 *TableSize) {
  UsbState *S = StateOf(This);
  if (S == nullptr || LangIDTable == nullptr || TableSize == nullptr) return EFI_INVALID_PARAMETER;
  *LangIDTable = S->Options.Languages.data();
  *TableSize = UINT16(S->Options.Languages.size() * sizeof(UINT16));
  return EFI_SUCCESS;
}

// Index 0 means that the device has no serial string, as USB defines it, so it is not looked up.
// Without a language, or without text for the first one, the result is empty too.
std::u16string SerialOf(const UsbOptions &O) {
  if (O.Languages.empty() || O.Device.StrSerialNumber == 0) return u"";
  auto It = O.Strings.find({O.Languages.front(), O.Device.StrSerialNumber});
  return It == O.Strings.end() ? u"" : It->second;
}

// Builds the nodes from controller to device: vendor hardware, USB port and interface, then the
// optional class and WWID nodes. The order matters because a device path is compared byte by byte.
DevicePathBytes UsbPath(const UsbOptions &O) {
  DevicePathBytes Nodes = Storage::VendorHardwareNode(O.ControllerGuid);
  USB_DEVICE_PATH Usb{};
  Usb.ParentPortNumber = O.ParentPort;
  Usb.InterfaceNumber = O.Interface.InterfaceNumber;
  DevicePathBytes Node = Storage::NodeOf(MESSAGING_DEVICE_PATH, MSG_USB_DP, Usb);
  Nodes.insert(Nodes.end(), Node.begin(), Node.end());
  if (O.ClassNode) {
    USB_CLASS_DEVICE_PATH Class{};
    Class.VendorId = O.Device.IdVendor;
    Class.ProductId = O.Device.IdProduct;
    // Class, subclass and protocol come from the interface descriptor, while the vendor and
    // product ids come from the device descriptor.
    Class.DeviceClass = O.Interface.InterfaceClass;
    Class.DeviceSubClass = O.Interface.InterfaceSubClass;
    Class.DeviceProtocol = O.Interface.InterfaceProtocol;
    Node = Storage::NodeOf(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, Class);
    Nodes.insert(Nodes.end(), Node.begin(), Node.end());
  }
  if (O.WwidNode) {
    USB_WWID_DEVICE_PATH Wwid{};
    Wwid.InterfaceNumber = O.Interface.InterfaceNumber;
    Wwid.VendorId = O.Device.IdVendor;
    Wwid.ProductId = O.Device.IdProduct;
    std::u16string Serial = SerialOf(O);
    // The serial number follows the fixed fields and makes the node variable in length, so NodeOf,
    // which takes the size from the type, cannot build it. A serial of 4 characters adds 8 bytes.
    std::vector<uint8_t> Body(sizeof Wwid - sizeof(EFI_DEVICE_PATH_PROTOCOL) +
                              Serial.size() * sizeof(CHAR16));
    std::memcpy(Body.data(), reinterpret_cast<uint8_t *>(&Wwid) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                sizeof Wwid - sizeof(EFI_DEVICE_PATH_PROTOCOL));
    // No terminating NUL is written; the node's Length field alone tells where the serial ends.
    std::memcpy(Body.data() + sizeof Wwid - sizeof(EFI_DEVICE_PATH_PROTOCOL), Serial.data(),
                Serial.size() * sizeof(CHAR16));
    Node = Storage::Node(MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, Body.data(), Body.size());
    Nodes.insert(Nodes.end(), Node.begin(), Node.end());
  }
  return Storage::PathOf(Nodes);
}

}  // namespace

UsbDevice::UsbDevice(const UsbOptions &Options) : S(std::make_unique<State>()) {
  S->Options = Options;
  // Refers to the stored copy, so the corrections below reach both the callbacks and the device
  // path.
  UsbOptions &O = S->Options;
  // Has to happen before UsbPath reads the GUID.
  if (Storage::IsZeroGuid(O.ControllerGuid)) O.ControllerGuid = Storage::FreshGuid('U');
  // Overwrites whatever the caller put in these header fields, so the descriptors handed out carry
  // the right size and type.
  O.Device.Length = sizeof(EFI_USB_DEVICE_DESCRIPTOR);
  O.Device.DescriptorType = UsbDeviceDescriptorType;
  O.Interface.Length = sizeof(EFI_USB_INTERFACE_DESCRIPTOR);
  O.Interface.DescriptorType = UsbInterfaceDescriptorType;
  // Positional: the entries must keep the member order of the USB I/O protocol.
  S->Record.Protocol = {ControlTransfer,
                        BulkTransfer,
                        AsyncInterruptTransfer,
                        SyncInterruptTransfer,
                        IsochronousTransfer,
                        AsyncIsochronousTransfer,
                        GetDeviceDescriptor,
                        GetConfigDescriptor,
                        GetInterfaceDescriptor,
                        GetEndpointDescriptor,
                        GetStringDescriptor,
                        GetSupportedLanguages,
                        PortReset};
  S->Record.Owner = S.get();
  State *Self = S.get();
  Attachment::Hooks Hooks;
  Hooks.Publish = [Self](Attachment &Link) {
    // A local copy, because the install call wants the address of a handle; being non-null, it
    // selects the existing handle.
    EFI_HANDLE Handle = Link.Handle();
    return Storage::Bs()->InstallProtocolInterface(&Handle, &gEfiUsbIoProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Self->Record.Protocol);
  };
  Hooks.Withdraw = [Self](Attachment &Link) {
    Storage::Bs()->UninstallProtocolInterface(Link.Handle(), &gEfiUsbIoProtocolGuid,
                                              &Self->Record.Protocol);
  };
  S->Link = std::make_unique<Attachment>(u"HostUsb", O.Attach, UsbPath(O), std::move(Hooks));
  // Begun only now that the record is complete, since the publish hook exposes it to firmware.
  S->Status = S->Link->Begin();
}

// The attachment goes first, while the State its hooks point to still exists.
UsbDevice::~UsbDevice() { S->Link.reset(); }

EFI_STATUS UsbDevice::Status() const { return S->Status; }
EFI_HANDLE UsbDevice::Handle() const { return S->Link->Handle(); }
const EFI_DEVICE_PATH_PROTOCOL *UsbDevice::DevicePath() const { return S->Link->DevicePath(); }
const DevicePathBytes &UsbDevice::DevicePathCopy() const { return S->Link->DevicePathCopy(); }
// Uses the same function as the WWID node, so the two cannot disagree.
std::u16string UsbDevice::SerialNumber() const { return SerialOf(S->Options); }
EFI_USB_IO_PROTOCOL *UsbDevice::UsbIo() {
  return S->Link->Published() ? &S->Record.Protocol : nullptr;
}
Attachment &UsbDevice::Link() { return *S->Link; }

}  // namespace Host
