/*
 * The sector cipher of one encrypted disk: a symmetric key and an IV seed of one cipher
 * block. A 512-byte sector is chained (CBC) under IV = E(seed XOR BE64(number)), so any
 * sector reads and writes by itself. Variable-length records get a random IV and an
 * HMAC-SHA-1 over the number, the ciphertext with IV and caller's extra bytes.
 *
 * The reference count is atomic, but holders of one context normally take and drop
 * references from one thread. The other calls only read the context, so several threads
 * may encrypt with it at once. NULL contexts (except for Ref and Free) and NULL buffers
 * are broken invariants (fatal).
 */
#pragma once

#include <cstddef>

#include "cryptoError.h"
#include "basicTypes.h"

struct CryptoCipher;
struct CryptoKey;
struct CryptoSector;

#define CRYPTO_SECTOR_SIZE 512

/* A new random key of the (symmetric) cipher and a random seed; 1 for another cipher. */
CryptoError CryptoSector_Generate(const struct CryptoCipher *cipher,
                                  struct CryptoSector **sector);
/* Holds its own reference of key and copy of the seed (one block); NULL without memory. */
struct CryptoSector *CryptoSector_Create(struct CryptoKey *key, const uint8 *ivSeed,
                                         size_t ivSeedSize);
struct CryptoSector *CryptoSector_Ref(struct CryptoSector *sector);
void CryptoSector_Free(struct CryptoSector *sector);

const struct CryptoCipher *CryptoSector_GetCipher(struct CryptoSector *sector);
struct CryptoKey *CryptoSector_GetKey(struct CryptoSector *sector);   /* no new reference */
const uint8 *CryptoSector_GetIVSeed(struct CryptoSector *sector);
size_t CryptoSector_GetIVSeedSize(struct CryptoSector *sector);

/* One sector from in to out (which may be the same buffer); encrypt non-zero encrypts. */
CryptoError CryptoSector_Crypt(int encrypt, struct CryptoSector *sector, uint64 sectorNumber,
                               const uint8 *in, uint8 *out);

/* What a record of length bytes adds: zero pad to the block, one IV block, 20 MAC bytes. */
size_t CryptoSector_GetOverhead(struct CryptoSector *sector, size_t length);
/* The overhead of a 1-byte record, the largest. */
size_t CryptoSector_GetMaxOverhead(struct CryptoSector *sector);

/*
 * Turns data in place into the record ciphertext ‖ IV ‖ MAC; the buffer has room for
 * length + overhead bytes and overhead is CryptoSector_GetOverhead(length). extra may be
 * NULL.
 */
CryptoError CryptoSector_EncryptWithMAC(struct CryptoSector *sector, uint64 number,
                                        uint8 *data, size_t length, size_t overhead,
                                        const uint8 *extra, size_t extraLength);
/*
 * Checks and decrypts a record in place. 1 for a MAC that does not match (the record is
 * left as it was) or pad bytes that are not zero.
 */
CryptoError CryptoSector_DecryptWithMAC(struct CryptoSector *sector, uint64 number,
                                        uint8 *data, size_t length, size_t overhead,
                                        const uint8 *extra, size_t extraLength);
