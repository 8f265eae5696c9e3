/*
 * Translates GUIDs into readable names for listings. ProtocolName searches a constant table from
 * the top and returns the name of the first equal GUID; if there is none it falls back to
 * GuidText, which formats the GUID's fields as hexadecimal text. A caller therefore gets a
 * printable string for whatever GUID it passes and needs no error path. Nothing is modified after
 * start-up, so the order of calls does not matter.
 */
#include "ProtocolNames.h"

#include <cstdio>
#include <cstring>

#include "Protocol/Arp.h"
#include "Protocol/BlockIo.h"
#include "Protocol/ComponentName.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DevicePathFromText.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"
#include "Protocol/Dhcp4.h"
#include "Protocol/DiskIo.h"
#include "Protocol/Dpc.h"
#include "Protocol/DriverBinding.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/FormBrowser2.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/HiiConfigRouting.h"
#include "Protocol/HiiDatabase.h"
#include "Protocol/HiiString.h"
#include "Protocol/Ip4.h"
#include "Protocol/Ip4Config2.h"
#include "Protocol/Ipsec.h"
#include "Protocol/LoadFile.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/ManagedNetwork.h"
#include "Protocol/Mtftp4.h"
#include "Protocol/PerformanceStore.h"
#include "Protocol/PxeBaseCode.h"
#include "Protocol/Security.h"
#include "Protocol/Shell.h"
#include "Protocol/ShellParameters.h"
#include "Protocol/SimpleFileSystem.h"
#include "Protocol/SimpleNetwork.h"
#include "Protocol/SimpleTextIn.h"
#include "Protocol/SimpleTextOut.h"
#include "Protocol/Udp4.h"
#include "Protocol/UnicodeCollation.h"
#include "Protocol/UsbIo.h"

namespace Runner {
namespace {

// One row of the table. Both pointers refer to objects with static storage, a GUID variable and a
// string literal, so a row owns nothing.
struct NamedGuid {
  const EFI_GUID *Guid;
  const char *Name;
};

// Rows hold the addresses of the GUID variables, not copies, so the table does not depend on when
// those variables get their values. To name another GUID, include its header above and add a row;
// the position of the row only affects how soon the search finds it. Some rows, such as FileInfo,
// name data types and not protocols.
const NamedGuid KnownProtocols[] = {
    {&gEfiArpServiceBindingProtocolGuid, "ArpServiceBinding"},
    {&gEfiArpProtocolGuid, "Arp"},
    {&gEfiBlockIoProtocolGuid, "BlockIo"},
    {&gEfiComponentNameProtocolGuid, "ComponentName"},
    {&gEfiComponentName2ProtocolGuid, "ComponentName2"},
    {&gEfiDevicePathProtocolGuid, "DevicePath"},
    {&gEfiLoadedImageDevicePathProtocolGuid, "LoadedImageDevicePath"},
    {&gEfiDevicePathFromTextProtocolGuid, "DevicePathFromText"},
    {&gEfiDevicePathToTextProtocolGuid, "DevicePathToText"},
    {&gEfiDevicePathUtilitiesProtocolGuid, "DevicePathUtilities"},
    {&gEfiDhcp4ServiceBindingProtocolGuid, "Dhcp4ServiceBinding"},
    {&gEfiDhcp4ProtocolGuid, "Dhcp4"},
    {&gEfiDiskIoProtocolGuid, "DiskIo"},
    {&gEfiDpcProtocolGuid, "Dpc"},
    {&gEfiDriverBindingProtocolGuid, "DriverBinding"},
    {&gEfiFirmwareVolume2ProtocolGuid, "FirmwareVolume2"},
    {&gEfiFormBrowser2ProtocolGuid, "FormBrowser2"},
    {&gEfiHiiConfigAccessProtocolGuid, "HiiConfigAccess"},
    {&gEfiHiiConfigRoutingProtocolGuid, "HiiConfigRouting"},
    {&gEfiHiiDatabaseProtocolGuid, "HiiDatabase"},
    {&gEfiHiiStringProtocolGuid, "HiiString"},
    {&gEfiIp4ServiceBindingProtocolGuid, "Ip4ServiceBinding"},
    {&gEfiIp4ProtocolGuid, "Ip4"},
    {&gEfiIp4Config2ProtocolGuid, "Ip4Config2"},
    {&gEfiIpSec2ProtocolGuid, "IpSec2"},
    {&gEfiLoadFileProtocolGuid, "LoadFile"},
    {&gEfiLoadFile2ProtocolGuid, "LoadFile2"},
    {&gEfiLoadedImageProtocolGuid, "LoadedImage"},
    {&gEfiManagedNetworkServiceBindingProtocolGuid, "ManagedNetworkServiceBinding"},
    {&gEfiManagedNetworkProtocolGuid, "ManagedNetwork"},
    {&gEfiMtftp4ServiceBindingProtocolGuid, "Mtftp4ServiceBinding"},
    {&gEfiMtftp4ProtocolGuid, "Mtftp4"},
    {&gPerformanceStoreProtocolGuid, "PerformanceStore"},
    {&gEfiPxeBaseCodeProtocolGuid, "PxeBaseCode"},
    {&gEfiSecurityArchProtocolGuid, "SecurityArch"},
    {&gEfiSecurity2ArchProtocolGuid, "Security2Arch"},
    {&gEfiShellProtocolGuid, "Shell"},
    {&gEfiShellParametersProtocolGuid, "ShellParameters"},
    {&gEfiSimpleFileSystemProtocolGuid, "SimpleFileSystem"},
    {&gEfiFileInfoGuid, "FileInfo"},
    {&gEfiFileSystemInfoGuid, "FileSystemInfo"},
    {&gEfiFileSystemVolumeLabelInfoIdGuid, "FileSystemVolumeLabelInfoId"},
    {&gEfiSimpleNetworkProtocolGuid, "SimpleNetwork"},
    {&gEfiSimpleTextInProtocolGuid, "SimpleTextIn"},
    {&gEfiSimpleTextOutProtocolGuid, "SimpleTextOut"},
    {&gEfiUdp4ServiceBindingProtocolGuid, "Udp4ServiceBinding"},
    {&gEfiUdp4ProtocolGuid, "Udp4"},
    {&gEfiUnicodeCollation2ProtocolGuid, "UnicodeCollation2"},
    {&gEfiUnicodeCollationProtocolGuid, "UnicodeCollation"},
    {&gEfiUsbIoProtocolGuid, "UsbIo"},
};

}  // namespace

// The scan is linear, which is enough for a table this short and for output that a person reads.
std::string ProtocolName(const EFI_GUID &Guid) {
  for (const NamedGuid &Known : KnownProtocols) {
    // Comparing raw bytes is exact because an EFI_GUID has no padding: 4 + 2 + 2 + 8 bytes make up
    // its 16.
    if (std::memcmp(Known.Guid, &Guid, sizeof(EFI_GUID)) == 0) return Known.Name;
  }
  return GuidText(Guid);
}

std::string GuidText(const EFI_GUID &Guid) {
  // The text takes 32 hexadecimal digits, 4 hyphens and the terminating null, 37 characters in
  // all, so it fits without truncation.
  char Text[40];
  // Data1 to Data3 are printed as numbers and Data4 byte by byte. On a little-endian machine the
  // memory bytes 71 E8 68 88 of Data1 therefore appear as 8868E871, the usual written form. The
  // zero padding in each format keeps the length fixed.
  std::snprintf(Text, sizeof Text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                unsigned(Guid.Data1), unsigned(Guid.Data2), unsigned(Guid.Data3),
                Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4],
                Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

}  // namespace Runner
