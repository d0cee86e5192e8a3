/*
 * Bounded formatting and copying into caller buffers. Sizes count the terminating NUL.
 * Str_Sprintf, Str_Strcpy, Str_Strcat and Str_Strncat treat a buffer that is too small as
 * fatal ("%s:%d Buffer too small 0x%x\n", with this module's path, the line of the check and
 * the caller's code address); Str_Snprintf reports it with -1.
 * Heap strings from Str_Asprintf/Str_Vasprintf belong to the caller (free()).
 * No state: every call may run on any thread.
 */
#pragma once

#include <cstdarg>

#include "basicTypes.h"

/*
 * The count written (without the NUL) when it is less than size, else -1 (size 0 always
 * gives -1). After -1 the buffer holds the formatter's NUL-terminated prefix.
 */
int Str_Vsnprintf(char *buf, size_t size, const char *fmt, va_list args) PRINTF_DECL(3, 0);
int Str_Snprintf(char *buf, size_t size, const char *fmt, ...) PRINTF_DECL(3, 4);

/* As Str_Snprintf, but a result that does not fit is fatal. */
int Str_Sprintf(char *buf, size_t size, const char *fmt, ...) PRINTF_DECL(3, 4);

/* Copies src with its NUL; fatal unless strlen(src) < size. Returns dst. */
char *Str_Strcpy(char *dst, const char *src, size_t size);

/* Appends src; fatal unless strlen(dst) + strlen(src) < size. Returns dst. */
char *Str_Strcat(char *dst, const char *src, size_t size);

/*
 * Appends at most n characters of src and a NUL (note: size before src); fatal unless
 * strlen(dst) + min(n, strlen(src)) < size. Returns dst.
 */
char *Str_Strncat(char *dst, size_t size, const char *src, size_t n);

/*
 * The first occurrence of pattern that ends within the first limit bytes of text (and
 * before its NUL), or NULL; an empty pattern gives text. NULL arguments are fatal.
 */
char *Str_Strnstr(const char *text, const char *pattern, size_t limit);

/*
 * Formats into a new heap string; stores the length (without the NUL) when length is not
 * NULL. NULL when formatting or memory fails; length is then left untouched.
 */
char *Str_Vasprintf(size_t *length, const char *fmt, va_list args) PRINTF_DECL(2, 0);
char *Str_Asprintf(size_t *length, const char *fmt, ...) PRINTF_DECL(2, 3);

/* ASCII case mapping in place; bytes outside "A"-"Z"/"a"-"z" stay. Return s. */
char *Str_ToLower(char *s);
char *Str_ToUpper(char *s);
