// The one C library conversion libfdt uses, for the freestanding AArch64 build (see string.h
// beside this file).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

unsigned long strtoul(const char *String, char **End, int Base);

#ifdef __cplusplus
}
#endif
