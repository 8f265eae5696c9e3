// IPv4 options (RFC 791): checking an option block and choosing the options one fragment
// carries. The stack does not act on any option; it only keeps blocks well-formed.
//
// An option block is the header bytes behind the 20 fixed ones, at most 40 bytes. Every
// option starts with its type; END (0) closes the list, NOP (1) is a single byte, every other
// option has a length byte (type and length included) behind its type.
#pragma once

#include "Ip4Common.h"

// OptionsValid: TRUE when the Length bytes at Options form a well-formed block: every option
// lies inside the block, has a length of at least 2 (3 plus a multiple of 4 for the route
// options, with a pointer byte that is a multiple of 4 and at most length + 1), and a source
// route is used up (pointer = length + 1) on a Received datagram, untouched (pointer 4) on one
// to be sent. The walk stops at END. No byte outside [Options, Options + Length) is read;
// Options may be null when Length is 0.
BOOLEAN OptionsValid(const UINT8 *Options, UINT32 Length, BOOLEAN Received);

// CopyOptions: the options of the block that go into one fragment's header: all of them for
// the first fragment, only those with the copy flag (and the NOP bytes) for later ones, padded
// with END and zeros to a multiple of 4. Buffer may be null to learn the size.
//   EFI_SUCCESS: *BufferLength bytes written (0 when no option is kept);
//   EFI_BUFFER_TOO_SMALL: Buffer null or *BufferLength below the size, which is stored in
//   *BufferLength (the size is then all a caller may rely on).
// Bounds-safe for any input: only the first 40 bytes are looked at, and the walk ends at END or
// at an option whose length byte is missing, below 2 or runs past the block (nothing of that
// option or behind it is copied). Buffer stays the caller's.
EFI_STATUS CopyOptions(const UINT8 *Options, UINT32 Length, BOOLEAN FirstFragment, UINT8 *Buffer,
                       UINT32 *BufferLength);

// Ip4RawHeaderValid: the check of the caller's IPv4 header that a raw-data Transmit makes
// before reading it. TRUE when Fragment (the first fragment of the transmit data) holds a
// buffer of at least 20 bytes, the header's HeaderLength is at least 5 and covers no more than
// the fragment, and the options between byte 20 and the header length pass OptionsValid for a
// datagram to be sent. The fragment stays the caller's and is not changed.
BOOLEAN Ip4RawHeaderValid(const EFI_IP4_FRAGMENT_DATA *Fragment);
