/*
 * Reading whole lines of any length from a stream.
 */
#pragma once

#include <cstdio>

#include "basicTypes.h"

#define STDIO_READ_ERROR 0
#define STDIO_READ_EOF 1
#define STDIO_READ_LINE 2

/*
 * Reads the next line of stream. STDIO_READ_LINE: *line is a new heap string (free())
 * without its LF (and a CR just before it); a last line without LF counts as a line;
 * *length (may be NULL) gets its length, NUL bytes inside the line included.
 * STDIO_READ_EOF: nothing was left to read. STDIO_READ_ERROR: errno is E2BIG when the
 * line is longer than maxLength (0: no limit), ENOMEM, or the stream's error.
 */
[[nodiscard]] int StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength,
                                     size_t *length);
