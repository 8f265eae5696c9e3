// The storage and boot devices of the host platform (library HostStorage). Host C++.
//
//   Volume          read-only file system over a host directory, and the fsN mapping table
//   FirmwareVolume  EFI_FIRMWARE_VOLUME2_PROTOCOL over GUID-named files
//   DiskImage       block and disk I/O over a disk image with GPT/MBR partition children
//   UsbDevice       EFI_USB_IO_PROTOCOL with USB class and WWID device-path nodes
//   PxeNic          load file and PXE base code on a NIC-like handle
//   DxeDispatcher   the DXE services table and Dispatch of held-back drivers
//   Attachment      how each device publishes: at once, on connect, or after Dispatch
//
// Create the objects after the platform and destroy them before it (a DxeDispatcher outlives
// the devices that hold their drivers back with it; a device attached to another device's
// handle goes before that device).
#pragma once

#include "Attachment.h"
#include "DiskImage.h"
#include "DxeDispatcher.h"
#include "FirmwareVolume.h"
#include "PxeNic.h"
#include "UsbDevice.h"
#include "Volume.h"
