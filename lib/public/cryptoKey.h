/*
 * Reference-counted keys of the cryptography library, their block, chaining and
 * public-key operations, their text forms, encryption with MAC and password wrapping.
 *
 * A key is immutable after creation but for its count, which changes atomically, so one
 * key serves several threads as long as each brings its own chaining value (iv) and
 * buffers. Every call returns a CryptoError (0 success); after a failure out-pointers are
 * NULL and lengths 0. New buffers come from malloc; the caller zeroes (OPENSSL_cleanse)
 * and frees those that hold secrets. A NULL key, or a NULL buffer or out-pointer that a
 * call needs, is a broken invariant (fatal).
 */
#pragma once

#include <cstddef>

#include "cryptoError.h"
#include "cryptoRegistry.h"
#include "basicTypes.h"

struct CryptoKey;

/* ---- Life cycle ---- */

/* A key of cipher from a copy of the bytes (NULL only with length 0); 5, or init's code. */
CryptoError CryptoKey_Create(const struct CryptoCipher *cipher, const uint8 *keyBytes,
                             size_t keyLength, struct CryptoKey **key);
/* A new random key (AES) or key pair (RSA, exponent 65537). */
CryptoError CryptoKey_Generate(const struct CryptoCipher *cipher, struct CryptoKey **key);
struct CryptoKey *CryptoKey_Ref(struct CryptoKey *key);
/* Drops one reference (NULL is allowed); the last destroys and zeroes the key. */
void CryptoKey_Free(struct CryptoKey *key);
/* The raw key bytes (AES) or PEM text (RSA), owned by the key. */
void CryptoKey_GetKeyData(const struct CryptoKey *key, const uint8 **bytes, size_t *length);
const struct CryptoCipher *CryptoKey_GetCipher(const struct CryptoKey *key);

/* ---- Symmetric keys (others give 4) ---- */

/* One block; length 0 does nothing, any length but the block size gives 3. */
CryptoError CryptoKey_ECBEncrypt(struct CryptoKey *key, const uint8 *in, uint8 *out,
                                 size_t length);
CryptoError CryptoKey_ECBDecrypt(struct CryptoKey *key, const uint8 *in, uint8 *out,
                                 size_t length);
/*
 * Chaining over whole blocks; iv (ivLength must be the block size) is the chaining value
 * and becomes the last ciphertext block, so consecutive calls continue one chain. A wrong
 * IV size or a text that is not whole blocks gives 3 with the output zeroed. in may equal
 * out.
 */
CryptoError CryptoKey_CBCEncrypt(struct CryptoKey *key, uint8 *iv, size_t ivLength,
                                 const uint8 *in, uint8 *out, size_t length);
CryptoError CryptoKey_CBCDecrypt(struct CryptoKey *key, uint8 *iv, size_t ivLength,
                                 const uint8 *in, uint8 *out, size_t length);
/*
 * Counter mode at a byte offset of the key stream. The counter block of block index i
 * holds i little-endian in its first 8 bytes, zero after; both calls are one transform.
 */
CryptoError CryptoKey_CTREncrypt(struct CryptoKey *key, uint64 byteOffset, const uint8 *in,
                                 uint8 *out, size_t length);
CryptoError CryptoKey_CTRDecrypt(struct CryptoKey *key, uint64 byteOffset, const uint8 *in,
                                 uint8 *out, size_t length);

/* ---- Public-key keys ---- */

Bool CryptoKey_HasPrivateKey(const struct CryptoKey *key);
/* The public half: another reference for a public key, else a new key. */
CryptoError CryptoKey_GetPublicKey(struct CryptoKey *key, struct CryptoKey **publicKey);
CryptoError CryptoKey_PublicEncrypt(struct CryptoKey *key, const uint8 *in, size_t inLength,
                                    uint8 **out, size_t *outLength);
/* Reads at most *inLength bytes and sets it to the bytes consumed. */
CryptoError CryptoKey_PrivateDecrypt(struct CryptoKey *key, const uint8 *in, size_t *inLength,
                                     uint8 **out, size_t *outLength);
CryptoError CryptoKey_SignInit(const struct CryptoHash *hash, struct CryptoHashState **state);
void CryptoKey_SignUpdate(struct CryptoHashState *state, const uint8 *data, size_t length);
/* Consumes the state; 4 without a private part. Both out-pointers or neither. */
CryptoError CryptoKey_SignFinal(struct CryptoHashState *state, struct CryptoKey *key,
                                uint8 **signature, size_t *signatureLength);
CryptoError CryptoKey_Sign(struct CryptoKey *key, const uint8 *data, size_t length,
                           const struct CryptoHash *hash, uint8 **signature,
                           size_t *signatureLength);
CryptoError CryptoKey_VerifyInit(const struct CryptoHash *hash, struct CryptoHashState **state);
void CryptoKey_VerifyUpdate(struct CryptoHashState *state, const uint8 *data, size_t length);
/* Consumes the state; 0 for a good signature. */
CryptoError CryptoKey_VerifyFinal(struct CryptoHashState *state, struct CryptoKey *key,
                                  const uint8 *signature, size_t signatureLength);
CryptoError CryptoKey_Verify(struct CryptoKey *key, const uint8 *data, size_t length,
                             const struct CryptoHash *hash, const uint8 *signature,
                             size_t signatureLength);

/* ---- Text forms ---- */

/*
 * The key as text: PEM for RSA keys (PKCS#8, AES-128-CBC encrypted under a password);
 * otherwise "type=key:cipher=NAME:key=BASE64", password-wrapped when a password is given.
 * NUL-terminated; the length excludes the NUL.
 */
CryptoError CryptoKey_Export(struct CryptoKey *key, const char *password, char **text,
                             size_t *length);
/*
 * Reads what CryptoKey_Export writes. A text that does not import as a key text or a
 * wrapped text (among them a wrapped text without its password or with a wrong one) is
 * tried as PEM by every RSA cipher, and the answer is the last one's (1 for a text that is
 * no PEM); a wrapped text without password logs that it needs one.
 */
CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             struct CryptoKey **key);

/* ---- Encryption with MAC ---- */

/*
 * Symmetric key: IV ‖ CBC(data ‖ count padding) ‖ MAC(data) under the key bytes. Public
 * key: the RSA-OAEP encryption of a one-time AES-128 key in front of that form.
 */
CryptoError CryptoKey_EncryptWithMAC(struct CryptoKey *key,
                                     const struct CryptoKeyedHash *keyedHash,
                                     const uint8 *data, size_t length, uint8 **out,
                                     size_t *outLength);
/* The inverse: 1 for a bad padding or MAC, 4 for a public key without its private part. */
CryptoError CryptoKey_DecryptWithMAC(struct CryptoKey *key,
                                     const struct CryptoKeyedHash *keyedHash,
                                     const uint8 *data, size_t length, uint8 **out,
                                     size_t *outLength);

/* ---- Password wrapping ---- */

/* A wrapped-data text (PBKDF2-HMAC-SHA-1, 1000 rounds, AES-128, HMAC-SHA-1). */
CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLength,
                                    const uint8 *data, size_t dataLength, char **text,
                                    size_t *textLength);
/* Any failure to decrypt is 7 (the password cannot be told from damage). */
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLength,
                                      const char *text, size_t textLength, uint8 **data,
                                      size_t *dataLength);
