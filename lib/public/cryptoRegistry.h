/*
 * The algorithm registries of the cryptography library: ciphers, hashes, keyed hashes and
 * password-to-key functions, each a constant descriptor found by its exact name
 * ("AES-128", "SHA-1", "HMAC-SHA-1", "PBKDF2-HMAC-SHA-1"). Callers hold descriptors by
 * pointer and compare them by identity; names read from files and texts are resolved here.
 *
 * The lookups set their out-pointer to NULL first and never log. A NULL descriptor, name
 * or out-pointer is a broken invariant (fatal). The running-hash states are heap records
 * released by their finish call in every case, so no state outlives a failure.
 */
#pragma once

#include <cstddef>

#include "basicTypes.h"
#include "cryptoError.h"

struct CryptoCipher;    /* a registered cipher (static, never freed) */
struct CryptoHash;      /* a registered hash */
struct CryptoKeyedHash; /* a registered keyed hash */
struct CryptoPass2Key;  /* a registered password-to-key function */
struct CryptoHashState;
struct CryptoKeyedHashState;

#define CRYPTO_CIPHER_SYMMETRIC 1
#define CRYPTO_CIPHER_PUBLIC_KEY 2

/* ---- Ciphers ---- */

/*
 * The cipher registered under exactly that name (case-sensitive): 0; 2 for an unknown
 * name; 11 when no cipher is registered at all.
 */
CryptoError CryptoCipher_FromString(const char *name, const struct CryptoCipher **cipher);
const char *CryptoCipher_ToString(const struct CryptoCipher *cipher);
int CryptoCipher_GetType(const struct CryptoCipher *cipher); /* CRYPTO_CIPHER_* */
/* Only for a symmetric cipher (1..254 bytes); anything else is fatal. */
int CryptoCipher_GetBlockSize(const struct CryptoCipher *cipher);

/* ---- Hashes ---- */

/* "SHA-1" or "SHA-256": 0; anything else 2. */
CryptoError CryptoHash_FromString(const char *name, const struct CryptoHash **hash);
const char *CryptoHash_ToString(const struct CryptoHash *hash);
size_t CryptoHash_GetBlockSize(const struct CryptoHash *hash);
size_t CryptoHash_GetOutputSize(const struct CryptoHash *hash);

/* One-shot digest; outSize must be the output size (else 3, see Finish). 5 without memory. */
CryptoError CryptoHash_Compute(const struct CryptoHash *hash, const void *data, size_t length,
                               void *out, size_t outSize);

/* A running hash, or NULL when memory fails. */
struct CryptoHashState *CryptoHashState_Create(const struct CryptoHash *hash);
/* data may be NULL only with length 0. */
void CryptoHashState_Process(struct CryptoHashState *state, const void *data, size_t length);
/*
 * Ends the hash and frees the state in every case. outSize equal to the output size puts
 * the digest into out (0); any other size gives 3, and logs
 * "hash outputs %u bytes but buffer is %u bytes" when out is not NULL. A caller that
 * abandons a hash passes NULL and 0.
 */
CryptoError CryptoHashState_Finish(struct CryptoHashState *state, void *out, size_t outSize);
const struct CryptoHash *CryptoHashState_GetHash(const struct CryptoHashState *state);

/* ---- Keyed hashes ---- */

/* The keyed hash of exactly that name ("HMAC-SHA-1"): 0; unknown names 2. */
CryptoError CryptoKeyedHash_FromString(const char *name,
                                       const struct CryptoKeyedHash **keyedHash);
const char *CryptoKeyedHash_ToString(const struct CryptoKeyedHash *keyedHash);
size_t CryptoKeyedHash_GetOutputSize(const struct CryptoKeyedHash *keyedHash);

/* One piece of a keyed hash over several buffers. */
typedef struct CryptoIov {
   const void *data;
   size_t length;
} CryptoIov;

/*
 * The keyed hash of data under key (key NULL only with keyLength 0). outSize must be the
 * output size: otherwise 3, logging "keyedHash outputs %u bytes but buffer is %u bytes"
 * when out is not NULL. 5 without memory.
 */
CryptoError CryptoKeyedHash_Compute(const struct CryptoKeyedHash *keyedHash, const void *key,
                                    size_t keyLength, const void *data, size_t length,
                                    void *out, size_t outSize);
/* The same over pieces fed in order. */
CryptoError CryptoKeyedHash_ComputeIov(const struct CryptoKeyedHash *keyedHash,
                                       const void *key, size_t keyLength,
                                       const CryptoIov *pieces, size_t pieceCount, void *out,
                                       size_t outSize);

/* A running keyed hash, or NULL when memory or the descriptor's init fails. */
struct CryptoKeyedHashState *CryptoKeyedHashState_Create(const struct CryptoKeyedHash *keyedHash,
                                                         const void *key, size_t keyLength);
void CryptoKeyedHashState_Process(struct CryptoKeyedHashState *state, const void *data,
                                  size_t length);
/* As CryptoHashState_Finish, with the keyed-hash log line. */
CryptoError CryptoKeyedHashState_Finish(struct CryptoKeyedHashState *state, void *out,
                                        size_t outSize);
const struct CryptoKeyedHash *
CryptoKeyedHashState_GetKeyedHash(const struct CryptoKeyedHashState *state);

/* ---- Password-to-key functions ---- */

/* "PBKDF2-HMAC-SHA-1" once registered: 0; unknown names 2. */
CryptoError CryptoPass2Key_FromString(const char *name, const struct CryptoPass2Key **pass2key);
const char *CryptoPass2Key_ToString(const struct CryptoPass2Key *pass2key);

/*
 * Key bytes of the cipher's key size from a password. A NULL *salt gets a new 8-byte salt
 * that the caller then owns (zeroes and frees). Rounds below 1 give 1; rounds above the
 * setting "crypto.pass2key.maxRounds" (default 1,000,000) give 1 with a log line, as such
 * counts come only from damaged or hostile texts. *keyBytes is new; the caller zeroes and
 * frees it.
 */
CryptoError CryptoPass2Key_Compute(const struct CryptoPass2Key *pass2key,
                                   const struct CryptoCipher *cipher, uint32 rounds,
                                   const uint8 *password, size_t passwordLength, uint8 **salt,
                                   size_t *saltLength, uint8 **keyBytes, size_t *keyLength);

/* The same, made into a key of the cipher. */
struct CryptoKey;
CryptoError CryptoPass2Key_MakeKey(const struct CryptoPass2Key *pass2key,
                                   const struct CryptoCipher *cipher, uint32 rounds,
                                   const uint8 *password, size_t passwordLength, uint8 **salt,
                                   size_t *saltLength, struct CryptoKey **key);

/* The largest round count a text may ask for (the setting above). */
uint32 CryptoPass2Key_MaxRounds(void);
