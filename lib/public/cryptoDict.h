/*
 * Crypto dictionaries: small name-and-value lists with a one-line text form, for key
 * texts, wrapped data and key-locator parameters. Other programs read what this one
 * writes, so escaping, separators and entry order are exact.
 *
 * Text form: entries as escaped name "=" escaped value, joined by ":" (single-line form)
 * or each followed by "\n" (multi-line form). Bytes 0x00-0x1F, "%", ":", "=", 0x7F and
 * 0x80-0xFF are written as "%" and two lowercase hex digits. Reading splits at "\n", "\r"
 * and ":", skipping empty pieces; a piece without "=" is a name with an empty value; a "%"
 * not followed by two hex digits stays literal; "%00" ends the text there.
 *
 * Names are unique (exact comparison); setting an existing name replaces its value in
 * place. Every name and value is zeroed before it is freed, because dictionaries carry
 * key material. NULL dictionaries, names, values and out-pointers are broken invariants
 * (fatal), except for CryptoDict_Free.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoDict;
struct CryptoDictIter;

/* An empty dictionary: 0, or 5 with *dict NULL. */
CryptoError CryptoDict_Create(struct CryptoDict **dict);
void CryptoDict_Free(struct CryptoDict *dict);

/* Copies both texts. 5 when memory fails, which also sets the error flag. */
CryptoError CryptoDict_Set(struct CryptoDict *dict, const char *name, const char *value);
/* The decimal text of value. */
CryptoError CryptoDict_SetUnsignedLong(struct CryptoDict *dict, const char *name, uint32 value);
/* The Base64 text of the bytes: 5 (error flag set) or 1 ("base-64 encoding failed"). */
CryptoError CryptoDict_SetBase64(struct CryptoDict *dict, const char *name, const uint8 *bytes,
                                 size_t length);

/* TRUE once a set ran out of memory: the dictionary is incomplete and must not be written. */
Bool CryptoDict_HadError(const struct CryptoDict *dict);

/* The value, owned by the dictionary; an absent name gives an empty text. */
const char *CryptoDict_Get(const struct CryptoDict *dict, const char *name);

/*
 * The value as an unsigned 32-bit number (decimal, "0x" hexadecimal or leading-"0" octal,
 * an empty value is 0): 10 when absent; 1 when it does not convert as a whole, carries a
 * sign or exceeds 32 bits. *value is 0 on failure.
 */
CryptoError CryptoDict_GetUnsignedLong(const struct CryptoDict *dict, const char *name,
                                       uint32 *value);

/*
 * The decoded Base64 value in a new buffer that the caller zeroes and frees: 10 when
 * absent, 1 when not Base64 ("base-64 decoding failed" logged), 5 when memory fails; on
 * failure *bytes NULL and *length 0.
 */
CryptoError CryptoDict_GetBase64(const struct CryptoDict *dict, const char *name,
                                 uint8 **bytes, size_t *length);

/*
 * The text form (multiLine 0 or 1) in a new NUL-terminated buffer; *length excludes the
 * NUL. 5 when memory fails (*text NULL, *length 0). The caller zeroes and frees the text.
 */
CryptoError CryptoDict_Write(const struct CryptoDict *dict, int multiLine, char **text,
                             size_t *length);

/*
 * Parses length bytes of text (no NUL needed); a repeated name keeps its first place and
 * its last value. 5 when memory fails, with *dict NULL.
 */
CryptoError CryptoDict_Read(const char *text, size_t length, struct CryptoDict **dict);

/* An entry cursor: NULL when memory fails. The texts handed out are not copies. */
struct CryptoDictIter *CryptoDict_IterStart(const struct CryptoDict *dict);
Bool CryptoDict_IterHasMore(const struct CryptoDictIter *iter);
Bool CryptoDict_IterNext(struct CryptoDictIter *iter, const char **name, const char **value);
void CryptoDict_IterFree(struct CryptoDictIter *iter);
