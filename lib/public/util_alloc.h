/*
 * Allocate-or-fail calls: an allocation that finds no memory is fatal with
 * "Unrecoverable memory allocation failure at %s:%d\n" with the caller's source path and
 * line. Results are freed with free(). A request of zero bytes may answer NULL; the
 * string copies answer NULL for a NULL string.
 */
#pragma once

#include "basicTypes.h"

void *UtilSafeMalloc0(size_t size, const char *file, int line);
void *UtilSafeCalloc0(size_t count, size_t size, const char *file, int line);
void *UtilSafeRealloc0(void *ptr, size_t size, const char *file, int line);
char *UtilSafeStrdup0(const char *s, const char *file, int line);   /* NULL stays NULL */
char *UtilSafeStrndup0(const char *s, size_t n, const char *file, int line);

#define Util_SafeMalloc(size) UtilSafeMalloc0((size), __FILE__, __LINE__)
#define Util_SafeCalloc(count, size) UtilSafeCalloc0((count), (size), __FILE__, __LINE__)
#define Util_SafeRealloc(ptr, size) UtilSafeRealloc0((ptr), (size), __FILE__, __LINE__)
#define Util_SafeStrdup(s) UtilSafeStrdup0((s), __FILE__, __LINE__)
#define Util_SafeStrndup(s, n) UtilSafeStrndup0((s), (n), __FILE__, __LINE__)
