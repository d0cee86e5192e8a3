/*
 * Ciphers, keyed hashes and reference-counted keys of the cryptography library.
 *
 * Until the cryptography library lands these are stand-ins that behave as if no key
 * material were available: no key can be made, so nothing is ever encrypted or
 * decrypted. Callers code against the final contract below.
 */
#pragma once

#include <cstddef>

#include "cryptoError.h"
#include "cryptoRegistry.h"
#include "basicTypes.h"

struct CryptoKey;       /* a key of a cipher; reference counted (atomically) */

/* The same key with one more reference. */
struct CryptoKey *CryptoKey_Ref(struct CryptoKey *key);

/* Drops one reference (NULL is allowed); the last zeroes and frees the key. */
void CryptoKey_Free(struct CryptoKey *key);

/*
 * Encrypts length bytes with the key and appends a MAC of the keyed hash; the output
 * carries its own initialisation vector. *out is new (malloc); the caller zeroes and frees
 * it. On failure *out is NULL and *outLength 0.
 */
CryptoError CryptoKey_EncryptWithMAC(struct CryptoKey *key,
                                     const struct CryptoKeyedHash *keyedHash,
                                     const uint8 *data, size_t length, uint8 **out,
                                     size_t *outLength);

/*
 * The inverse; fails when the MAC does not match. *out is new; the caller zeroes and
 * frees it. On failure *out is NULL and *outLength 0.
 */
CryptoError CryptoKey_DecryptWithMAC(struct CryptoKey *key,
                                     const struct CryptoKeyedHash *keyedHash,
                                     const uint8 *data, size_t length, uint8 **out,
                                     size_t *outLength);
