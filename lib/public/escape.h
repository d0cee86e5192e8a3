/*
 * Escaping of chosen bytes as an escape byte and two hexadecimal digits, and other small
 * byte-string rewrites.
 *
 * Every result is a new NUL-terminated heap buffer (free()), or NULL when memory runs out;
 * the length out-parameter, which may be NULL, gets the length without the NUL. NULL
 * inputs are fatal (ASSERT).
 */
#pragma once

#include "basicTypes.h"

/*
 * Writes every byte flagged in bytesToEsc (256 flags; escByte itself must be flagged) as
 * escByte followed by its value in two upper-case hexadecimal digits.
 */
/* The value of one hexadecimal digit of either case, or -1 for any other byte. */
int Escape_HexDigitValue(unsigned char c);

char *Escape_Do(char escByte, const Bool *bytesToEsc, const void *bufIn, size_t sizeIn,
                size_t *sizeOut);

/*
 * Replaces every escByte followed by two hexadecimal digits (either case) by the byte
 * they give; an escByte not followed by two digits stays as it is.
 */
char *Escape_Undo(char escByte, const void *bufIn, size_t sizeIn, size_t *sizeOut);

/* Drops the CR of every CR LF pair; a lone CR stays. */
char *Escape_StripCRBeforeLF(const void *bufIn, size_t sizeIn, size_t *sizeOut);

/* Wraps the input in single quotes for a POSIX shell; an inner ' becomes '"'"'. */
char *Escape_ShellQuote(const void *bufIn, size_t sizeIn, size_t *sizeOut);

/*
 * In place: "\n" becomes LF, "\\" one backslash, a backslash and three octal digits the
 * byte they give (modulo 256); any other backslash stays. Returns the new length.
 */
size_t Escape_UndoBackslash(char *str);
