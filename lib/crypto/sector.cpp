/*
 * Sector ciphers: sector-number IVs for 512-byte sectors, and MAC records for grains of
 * any length. Nothing here changes a context after it is made but its count, so sector
 * work on one context may run in several threads; the count is atomic all the same,
 * because extents of one disk take and drop references.
 */

#include "cryptoSector.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "keyInt.h"
#include "cryptoRandom.h"
#include "checks.h"

// Encrypts and decrypts disk data under one symmetric key in two forms: bare sectors, whose IV is
// worked out from the sector number and a seed, and records, which carry a random IV and an
// HMAC-SHA1 in extra room behind the data. A reference-counted context holds the key and its own
// copy of the seed; it wraps a given key or generates a new one. Record callers must first ask for
// the overhead of their length and reserve that many bytes, since both record calls work in place
// and assert the same figure.
struct CryptoSector {
   std::atomic<int32> refCount;
   struct CryptoKey *key;
   uint8 *ivSeed;
   size_t ivSeedSize;
};

namespace {

const size_t MAC_SIZE = 20;
const size_t STACK_BLOCK = 32;

void
CheckSector(const struct CryptoSector *sector)
{
   ASSERT(sector != NULL);
   ASSERT(sector->refCount.load(std::memory_order_relaxed) > 0);
}

size_t
BlockSize(const struct CryptoSector *sector)
{
   return (size_t)CryptoCipher_GetBlockSize(CryptoKey_GetCipher(sector->key));
}

/* A buffer of one block: on the stack for blocks up to 32 bytes. */
class Block {
public:
   explicit Block(size_t size)
      : size_(size), heap_(size > STACK_BLOCK ? (uint8 *)malloc(size) : NULL) {}
   ~Block()
   {
      // After a failed allocation there is no buffer to wipe. Otherwise the wipe must come before
      // the free.
      if (Ok()) {
         OPENSSL_cleanse(Get(), size_);
      }
      free(heap_);
   }
   // Must be tested before Get() is used, which returns NULL if a block over 32 bytes could not be
   // allocated.
   bool Ok() const { return size_ <= STACK_BLOCK || heap_ != NULL; }
   uint8 *Get() { return size_ <= STACK_BLOCK ? stack_ : heap_; }

private:
   size_t size_;
   uint8 stack_[STACK_BLOCK];
   uint8 *heap_;
};

/* The MAC of a record: number (little-endian), ciphertext with IV, extra bytes. */
CryptoError
RecordMac(struct CryptoSector *sector, uint64 number, const uint8 *record, size_t length,
          const uint8 *extra, size_t extraLength, uint8 *mac)
{
   uint8 numberBytes[8];
   for (int i = 0; i < 8; i++) {
      // Number 0x0102 gives the bytes 02 01 00 00 and so on. Hashing the number ties a record to
      // its place: the same bytes checked under another number fail.
      numberBytes[i] = (uint8)(number >> (8 * i));
   }
   CryptoIov pieces[3] = {{numberBytes, sizeof numberBytes}, {record, length},
                          {extra, extra != NULL ? extraLength : 0}};
   const uint8 *keyBytes;
   size_t keyLength;
   CryptoKey_GetKeyData(sector->key, &keyBytes, &keyLength);
   return CryptoKeyedHash_ComputeIov(&CryptoKeyedHashHMACSHA1, keyBytes, keyLength, pieces,
                                     extra != NULL ? 3 : 2, mac, MAC_SIZE);
}

size_t
Pad(size_t length, size_t b)
{
   // The outer remainder turns a whole block of padding into none: with b = 16, length 100 gives
   // 12 and length 512 gives 0, not 16.
   return (b - length % b) % b;
}

} // namespace

struct CryptoSector *
CryptoSector_Create(struct CryptoKey *key, const uint8 *ivSeed, size_t ivSeedSize)
{
   ASSERT(key != NULL && ivSeed != NULL);
   const struct CryptoCipher *cipher = CryptoKey_GetCipher(key);
   ASSERT(CryptoCipher_GetType(cipher) == CRYPTO_CIPHER_SYMMETRIC);
   ASSERT(ivSeedSize == (size_t)CryptoCipher_GetBlockSize(cipher));
   struct CryptoSector *sector = new (std::nothrow) CryptoSector();
   if (sector == NULL) {
      return NULL;
   }
   sector->ivSeed = (uint8 *)malloc(ivSeedSize);
   if (sector->ivSeed == NULL) {
      delete sector;
      return NULL;
   }
   memcpy(sector->ivSeed, ivSeed, ivSeedSize);
   sector->ivSeedSize = ivSeedSize;
   // The key reference is taken after both allocations have worked, so the failure paths above
   // have none to give back. The caller keeps its own reference.
   sector->key = CryptoKey_Ref(key);
   sector->refCount.store(1);
   return sector;
}

CryptoError
CryptoSector_Generate(const struct CryptoCipher *cipher, struct CryptoSector **sector)
{
   ASSERT(cipher != NULL && sector != NULL);
   *sector = NULL;
   if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   struct CryptoKey *key;
   CryptoError err = CryptoKey_Generate(cipher, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   size_t b = (size_t)CryptoCipher_GetBlockSize(cipher);
   uint8 *seed = (uint8 *)malloc(b);
   err = seed == NULL ? CRYPTO_ERROR_NOMEM : CryptoRandom_GetBytes(seed, b);
   if (err == CRYPTO_ERROR_SUCCESS) {
      *sector = CryptoSector_Create(key, seed, b);
      err = *sector != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
   }
   // Runs on success and failure alike, because the context has its own copy of the seed and its
   // own key reference.
   CryptoFreeSecret(seed, b);
   CryptoKey_Free(key);
   return err;
}

struct CryptoSector *
CryptoSector_Ref(struct CryptoSector *sector)
{
   if (sector != NULL) {
      CheckSector(sector);
      sector->refCount.fetch_add(1, std::memory_order_relaxed);
   }
   return sector;
}

void
CryptoSector_Free(struct CryptoSector *sector)
{
   if (sector == NULL) {
      return;
   }
   CheckSector(sector);
   // fetch_sub returns the old count, so 1 means the last reference is gone. Acquire-release order
   // makes what other threads did before dropping theirs visible before the teardown.
   if (sector->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   CryptoKey_Free(sector->key);
   CryptoFreeSecret(sector->ivSeed, sector->ivSeedSize);
   delete sector;
}

const struct CryptoCipher *
CryptoSector_GetCipher(struct CryptoSector *sector)
{
   CheckSector(sector);
   return CryptoKey_GetCipher(sector->key);
}

// Lends the key without adding a reference, so the pointer must not outlive the caller's hold on
// the context.
struct CryptoKey *
CryptoSector_GetKey(struct CryptoSector *sector)
{
   ASSERT(sector != NULL);
   return sector->key;
}

const uint8 *
CryptoSector_GetIVSeed(struct CryptoSector *sector)
{
   ASSERT(sector != NULL);
   return sector->ivSeed;
}

size_t
CryptoSector_GetIVSeedSize(struct CryptoSector *sector)
{
   ASSERT(sector != NULL);
   return sector->ivSeedSize;
}

// Works on CRYPTO_SECTOR_SIZE bytes and stores no IV: both directions compute it again by
// encrypting the seed, mixed with the sector number, under the same key.
CryptoError
CryptoSector_Crypt(int encrypt, struct CryptoSector *sector, uint64 sectorNumber,
                   const uint8 *in, uint8 *out)
{
   ASSERT(sector != NULL && in != NULL && out != NULL);
   size_t b = BlockSize(sector);
   ASSERT(b >= 8 && b == sector->ivSeedSize);
   Block iv(b);
   if (!iv.Ok()) {
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(iv.Get(), sector->ivSeed, b);
   for (int i = 0; i < 8; i++) {
      // The number goes big-endian into the first eight bytes, hence the assertion that b is at
      // least 8: number 0x0102 changes byte 6 by 01 and byte 7 by 02.
      iv.Get()[7 - i] ^= (uint8)(sectorNumber >> (8 * i));
   }
   CryptoError err = CryptoKey_ECBEncrypt(sector->key, iv.Get(), iv.Get(), b);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   return encrypt ? CryptoKey_CBCEncrypt(sector->key, iv.Get(), b, in, out, CRYPTO_SECTOR_SIZE)
                  : CryptoKey_CBCDecrypt(sector->key, iv.Get(), b, in, out, CRYPTO_SECTOR_SIZE);
}

size_t
CryptoSector_GetOverhead(struct CryptoSector *sector, size_t length)
{
   ASSERT(sector != NULL);
   size_t b = BlockSize(sector);
   return Pad(length, b) + b + MAC_SIZE;
}

size_t
CryptoSector_GetMaxOverhead(struct CryptoSector *sector)
{
   // Length 1 needs the longest padding, b - 1 bytes: with b = 16 the result is 15 + 16 + 20 = 51.
   return CryptoSector_GetOverhead(sector, 1);
}

// Leaves ciphertext, IV and MAC in a row. With b = 16 and length 100 the ciphertext takes bytes 0
// to 111, the IV starts at 112, the MAC at 128, and the record ends at 148. After an error the
// buffer may already be changed.
CryptoError
CryptoSector_EncryptWithMAC(struct CryptoSector *sector, uint64 number, uint8 *data,
                            size_t length, size_t overhead, const uint8 *extra,
                            size_t extraLength)
{
   ASSERT(sector != NULL && data != NULL);
   ASSERT(overhead == CryptoSector_GetOverhead(sector, length));
   size_t b = BlockSize(sector);
   size_t padded = length + Pad(length, b);
   memset(data + length, 0, padded - length);
   uint8 *ivField = data + padded;
   CryptoError err = CryptoRandom_GetBytes(ivField, b);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   Block iv(b);   /* chaining overwrites the IV it is given */
   if (!iv.Ok()) {
      return CRYPTO_ERROR_NOMEM;
   }
   memcpy(iv.Get(), ivField, b);
   err = CryptoKey_CBCEncrypt(sector->key, iv.Get(), b, data, data, padded);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   return RecordMac(sector, number, data, padded + b, extra, extraLength, ivField + b);
}

CryptoError
CryptoSector_DecryptWithMAC(struct CryptoSector *sector, uint64 number, uint8 *data,
                            size_t length, size_t overhead, const uint8 *extra,
                            size_t extraLength)
{
   ASSERT(sector != NULL && data != NULL);
   ASSERT(overhead == CryptoSector_GetOverhead(sector, length));
   size_t b = BlockSize(sector);
   size_t padded = length + Pad(length, b);
   uint8 mac[MAC_SIZE];
   CryptoError err = RecordMac(sector, number, data, padded + b, extra, extraLength, mac);
   // The MAC is checked before anything is decrypted, so an altered record leaves data as it came.
   // CRYPTO_memcmp takes the same time wherever the bytes differ.
   if (err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(mac, data + padded + b, MAC_SIZE) != 0) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   OPENSSL_cleanse(mac, sizeof mac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // Chaining uses up the IV field in the buffer itself, so the same buffer cannot be checked or
   // decrypted again.
   err = CryptoKey_CBCDecrypt(sector->key, data + padded, b, data, data, padded);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8 nonZero = 0;
   for (size_t i = length; i < padded; i++) {
      nonZero |= data[i];
   }
   // The padding was written as zeros, so anything else means a wrong length or a foreign record;
   // the plaintext is wiped before failing.
   if (nonZero != 0) {
      OPENSSL_cleanse(data, padded);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}
