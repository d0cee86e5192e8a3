/*
 * Base64 with the standard alphabet and "=" padding (RFC 4648).
 */
#pragma once

#include "basicTypes.h"

/*
 * Encodes srcLength bytes into dst (dstSize bytes) with a NUL after the text; *dstLength
 * (may be NULL) gets the number of characters. FALSE, with *dstLength 0, when dst cannot
 * hold the text and its NUL. src may be NULL only when srcLength is 0.
 */
[[nodiscard]] Bool Base64_Encode(const uint8 *src, size_t srcLength, char *dst,
                                 size_t dstSize, size_t *dstLength);

/*
 * Decodes the NUL-terminated text into dst (dst may be NULL only with dstSize 0); white
 * space is skipped and the text ends at the NUL or the first "=". FALSE for any other
 * character outside the alphabet, or when the bytes do not fit. *dstLength gets the bytes
 * written (0 on entry).
 */
[[nodiscard]] Bool Base64_Decode(const char *src, uint8 *dst, size_t dstSize,
                                 size_t *dstLength);

/* TRUE when every character is a letter, a digit, "+", "/" or "=". */
Bool Base64_ValidEncoding(const char *src, size_t srcLength);

/* The buffer size for encoding srcLength bytes: the characters and the NUL. */
size_t Base64_EncodedLength(size_t srcLength);

/* The most bytes a text of srcLength characters decodes to (padding counted off). */
size_t Base64_DecodedLength(const char *src, size_t srcLength);

/* Encodes into a new heap text (free()); FALSE with *target NULL when memory fails. */
[[nodiscard]] Bool Base64_EasyEncode(const uint8 *src, size_t srcLength, char **target);

/*
 * Decodes into a new heap buffer (free()); FALSE with *target NULL and *targetLength 0
 * when the text is not Base64 or memory fails.
 */
[[nodiscard]] Bool Base64_EasyDecode(const char *src, uint8 **target, size_t *targetLength);
