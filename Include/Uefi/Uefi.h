// Everything an image needs to talk to the firmware: base types, tables and console protocols.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Uefi/UefiSpec.h"
#include "Protocol/DevicePath.h"
#include "Protocol/SimpleTextIn.h"
#include "Protocol/SimpleTextOut.h"
