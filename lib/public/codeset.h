/*
 * Code-set conversion. The current code set of this host is UTF-8.
 *
 * Every conversion takes sizeIn bytes at bufIn and hands out, in *bufOut, a new heap
 * buffer (free()) holding the converted bytes followed by four NUL bytes (enough to end a
 * string of any unit width); *sizeOut (may be NULL) gets the converted length without the
 * NULs. FALSE, with *bufOut NULL, when the input is not valid in its code set or memory
 * runs out.
 */
#pragma once

#include "basicTypes.h"

/* Identity copies: the current code set is UTF-8. */
[[nodiscard]] Bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
[[nodiscard]] Bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
[[nodiscard]] Bool CodeSet_DupCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                      size_t *sizeOut);

/* UTF-8 to UTF-16LE with a strict decoder (no overlong forms, surrogates or > U+10FFFF). */
[[nodiscard]] Bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
[[nodiscard]] Bool CodeSet_CurrentToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut,
                                            size_t *sizeOut);

/* UTF-16LE or UTF-16BE to UTF-8 (the current code set). */
[[nodiscard]] Bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);
[[nodiscard]] Bool CodeSet_Utf16leToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                            size_t *sizeOut);
[[nodiscard]] Bool CodeSet_Utf16beToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                         size_t *sizeOut);

/* A NUL-terminated UTF-8 string in Unicode normalisation form C or D. */
[[nodiscard]] Bool CodeSet_Utf8ToFormC(const char *bufIn, size_t sizeIn, char **bufOut,
                                       size_t *sizeOut);
[[nodiscard]] Bool CodeSet_Utf8ToFormD(const char *bufIn, size_t sizeIn, char **bufOut,
                                       size_t *sizeOut);
