// Memory routines of the runtime library. None of them allocates; buffers belong to the caller.
#pragma once

#include "Runtime/Base.h"

// Copies Length bytes from Source to Destination; the ranges may overlap. Returns Destination.
VOID *CopyMem(VOID *Destination, const VOID *Source, UINTN Length);
// Fills Length bytes of Buffer with Value. Returns Buffer.
VOID *SetMem(VOID *Buffer, UINTN Length, UINT8 Value);
// Fills Length 16-bit / 32-bit units of Buffer (aligned to the unit) with Value. Returns Buffer.
VOID *SetMem16(VOID *Buffer, UINTN Length, UINT16 Value);
VOID *SetMem32(VOID *Buffer, UINTN Length, UINT32 Value);
// Clears Length bytes of Buffer. Returns Buffer.
VOID *ZeroMem(VOID *Buffer, UINTN Length);
// Compares Length bytes as unsigned bytes: <0, 0 or >0 (the difference of the first differing
// bytes). Length 0 compares equal.
INTN CompareMem(const VOID *DestinationBuffer, const VOID *SourceBuffer, UINTN Length);
// TRUE when the two GUIDs are equal (byte for byte).
BOOLEAN CompareGuid(const EFI_GUID *Guid1, const EFI_GUID *Guid2);
// Copies Source to Destination. Returns Destination.
EFI_GUID *CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source);
// TRUE when all Length bytes of Buffer are zero (also for Length 0).
BOOLEAN IsZeroBuffer(const VOID *Buffer, UINTN Length);
// First byte equal to Value within Length bytes of Buffer, or null.
VOID *ScanMem8(const VOID *Buffer, UINTN Length, UINT8 Value);

// Little-endian loads and stores at any alignment (device-path and wire fields).
UINT16 ReadUnaligned16(const VOID *Buffer);
UINT32 ReadUnaligned32(const VOID *Buffer);
UINT64 ReadUnaligned64(const VOID *Buffer);
UINT16 WriteUnaligned16(VOID *Buffer, UINT16 Value);
UINT32 WriteUnaligned32(VOID *Buffer, UINT32 Value);
UINT64 WriteUnaligned64(VOID *Buffer, UINT64 Value);
