// Parser of the UEFI device-path text form: the core of EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL.
//
// Grammar: a path is instances separated by ',' at the top level; an instance is nodes
// separated by '/' at the top level (one '/' before the first node of a path is allowed and
// ignored: some firmware prints paths that way); a node is either Name(arguments), with ',' between the
// arguments, or, when the text does not start with a name directly followed by '(', a
// file-path node holding the text itself ("\EFI\BOOT\BOOTAA64.EFI", "Image"). Numbers are
// decimal, or hex after "0x". Parentheses must balance and quotes must close; an unknown node
// name, a missing required argument, a value too large for its field or bad hex makes the
// whole text malformed.
#pragma once

#include "Uefi/UefiBaseType.h"
#include "Protocol/DevicePath.h"

// Converts a whole text device path. Takes a NUL-terminated string the caller keeps. Returns a
// pool device path ended by an end-of-path node (instances separated by end-of-instance
// nodes), owned by the caller (FreePool); null for null, empty or malformed text and when the
// one allocation fails. Nothing is left allocated on failure.
EFI_DEVICE_PATH_PROTOCOL *TextToDevicePath(const CHAR16 *Text);

// Converts the text of exactly one node. Returns the node alone (no end node) in pool the
// caller releases with FreePool; null as for TextToDevicePath.
EFI_DEVICE_PATH_PROTOCOL *TextToDeviceNode(const CHAR16 *Text);
