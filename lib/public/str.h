/*
 * Bounded formatting and copying into caller buffers. Sizes count the terminating NUL.
 * Str_Sprintf, Str_Strcpy, Str_Strcat and Str_Strncat treat a buffer that is too small as
 * fatal ("%s:%d Buffer too small 0x%x\n"); Str_Snprintf reports it with -1.
 * Heap strings from Str_Asprintf/Str_Vasprintf belong to the caller (free()).
 */
#pragma once

#include <cstdarg>

#include "vm_basic_types.h"

int Str_Vsnprintf(char *buf, size_t size, const char *fmt, va_list args) PRINTF_DECL(3, 0);
int Str_Snprintf(char *buf, size_t size, const char *fmt, ...) PRINTF_DECL(3, 4);
int Str_Sprintf(char *buf, size_t size, const char *fmt, ...) PRINTF_DECL(3, 4);
char *Str_Strcpy(char *dst, const char *src, size_t size);
char *Str_Strcat(char *dst, const char *src, size_t size);
char *Str_Strncat(char *dst, size_t size, const char *src, size_t n);
char *Str_Strnstr(const char *text, const char *pattern, size_t limit);
char *Str_Vasprintf(size_t *length, const char *fmt, va_list args) PRINTF_DECL(2, 0);
char *Str_Asprintf(size_t *length, const char *fmt, ...) PRINTF_DECL(2, 3);
char *Str_ToLower(char *s);
char *Str_ToUpper(char *s);
