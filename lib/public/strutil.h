/*
 * Token scanning, strict number parsing and size texts for people.
 * Returned strings are heap blocks owned by the caller (free()). No state; the parsers use
 * the calling thread's errno.
 */
#pragma once

#include "basicTypes.h"

/*
 * Skips the characters of delimiters from *index on and answers the next token as a new
 * string, leaving *index on the delimiter (or NUL) that ends it. NULL, with *index at the
 * string's end, when only delimiters remain. NULL arguments and *index beyond the string
 * are fatal; so is a failed allocation.
 */
char *StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters);

/*
 * Strict parses in base 0 ("0x" hexadecimal, leading "0" octal, leading blanks and a sign
 * accepted). TRUE when the whole string was read and the value is in range (32-bit for
 * Int and Uint, also where long is wider; the unsigned parse takes "-1" as 4294967295).
 * The value, clamped when out of range, is stored in every case. The empty string gives
 * TRUE and 0; blanks alone or a sign alone give FALSE.
 */
Bool StrUtil_StrToInt(int32 *out, const char *str);
Bool StrUtil_StrToUint(uint32 *out, const char *str);
Bool StrUtil_StrToInt64(int64 *out, const char *str);

/*
 * The next token (StrUtil_GetNextToken) parsed strictly. FALSE with *out untouched when no
 * token is left; *index moves past the token whatever the parse gave.
 */
Bool StrUtil_GetNextIntToken(int32 *out, unsigned int *index, const char *str, const char *delimiters);
Bool StrUtil_GetNextUintToken(uint32 *out, unsigned int *index, const char *str, const char *delimiters);
Bool StrUtil_GetNextInt64Token(int64 *out, unsigned int *index, const char *str, const char *delimiters);

/*
 * "0 bytes", "1 byte", "1023 bytes", "1 KB", "1.5 KB", "1.2 GB", "16777216 TB": the largest
 * binary unit that fits, one decimal unless the value is within 0.01 of a whole number.
 * NULL when memory runs out.
 */
char *StrUtil_FormatSizeInBytes(uint64 size);
