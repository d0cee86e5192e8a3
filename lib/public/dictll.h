/*
 * The configuration-line syntax shared by every configuration file (preferences,
 * configuration dictionaries, message catalogs, ".tvx" files).
 *
 * A line is either an entry or any other text (blank, comment, not well formed), which
 * readers keep unchanged. An entry is:
 *
 *    [blanks] name [blanks] "=" [blanks] value [blanks] ["#" comment]
 *
 * with blanks tab and space; the name is one or more bytes other than NUL, blank, "#" and
 * "="; the value is either quoted ("..." holding any byte but NUL and '"') or bare (any
 * bytes but NUL, blanks and "#", possibly none). In a value "|" and two hexadecimal digits
 * stand for that byte; any other "|" stays as it is.
 *
 * Writers always quote the value and escape the bytes 0x00-0x08, 0x0A-0x1F, '"', "#", "|"
 * and 0x7F as "|XX" (upper-case hexadecimal), so that what is written reads back unchanged.
 *
 * Missing required arguments are fatal (ASSERT). Strings handed out belong to the caller
 * (free()).
 */
#pragma once

#include <cstdio>

#include "dynbuf.h"
#include "basicTypes.h"

/* Results of DictLL_ReadEntry. */
#define DICTLL_READ_ERROR 0
#define DICTLL_READ_EOF 1
#define DICTLL_READ_LINE 2

/*
 * The byte classes of the grammar, 256 flags each, for DictLL_SkipClass and Escape_Do.
 */
extern const Bool DictLL_BlankClass[256];
extern const Bool DictLL_NameClass[256];
extern const Bool DictLL_QuotedValueClass[256];
extern const Bool DictLL_BareValueClass[256];
extern const Bool DictLL_EscapeClass[256];

/*
 * Parses the line that starts at text: it ends at the first LF within length, or at
 * length. *line gets a copy of it without the LF; for an entry *name gets a copy of the
 * name and *value the unescaped value, otherwise both are NULL. Returns the position
 * after the line (after its LF), or NULL (all outs NULL) when length is 0.
 */
const char *DictLL_ParseLine(const char *text, size_t length, char **line, char **name,
                             char **value);

/*
 * Reads the next whole line (any length; LF and a CR before it dropped) from file and
 * parses it as DictLL_ParseLine does. The outs are set to NULL first. Returns
 * DICTLL_READ_LINE with *line set (an empty line gives ""), DICTLL_READ_EOF at the end of
 * the file, DICTLL_READ_ERROR on a read error (errno tells which).
 */
[[nodiscard]] int DictLL_ReadEntry(FILE *file, char **line, char **name, char **value);

/*
 * Appends one line to output: with a name, 'name = "escaped value"\n'; without one, the
 * value as a raw line (when not empty) and "\n". FALSE when an append fails (the buffer
 * may then hold part of the line).
 */
[[nodiscard]] Bool DictLL_FormatLine(DynBuf *output, const char *name, const char *value);

/*
 * Formats one line as DictLL_FormatLine does and writes it with a single stream write.
 * FALSE when it cannot be formatted (errno ENOMEM) or the write fails (errno from the
 * stream).
 */
[[nodiscard]] Bool DictLL_WriteEntry(FILE *file, const char *name, const char *value);

/* A new NUL-terminated copy of count bytes; running out of memory is fatal. */
char *DictLL_CopyBytes(const char *bytes, size_t count);

/* The position of the first byte of text not in cls; the scan stops at the NUL. */
const char *DictLL_SkipClass(const char *text, const Bool cls[256]);
