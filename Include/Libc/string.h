// The C string and memory functions that libfdt's environment header expects, for the
// freestanding AArch64 build. Only the fdt target puts this directory on the include path; the
// definitions are the runtime library's C runtime (Library/Runtime).
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *Destination, const void *Source, size_t Length);
void *memmove(void *Destination, const void *Source, size_t Length);
void *memset(void *Buffer, int Value, size_t Length);
int memcmp(const void *Left, const void *Right, size_t Length);
void *memchr(const void *Buffer, int Value, size_t Length);
size_t strlen(const char *String);
size_t strnlen(const char *String, size_t MaxLength);
char *strchr(const char *String, int Character);
char *strrchr(const char *String, int Character);

#ifdef __cplusplus
}
#endif
