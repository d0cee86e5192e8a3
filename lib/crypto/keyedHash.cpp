/*
 * The keyed-hash registry and its one-shot computations. The rows (HMAC-SHA-1,
 * HMAC-SHA-1-128, HMAC-SHA-256) live with their operations in hmacKeyedHash.cpp.
 */

#include "keyInt.h"
#include "checks.h"

// Looks keyed hashes up by name and computes their output over one buffer or a list of pieces in a
// single call. The lookup is given this table without a row count, so the NULL has to stay last. A
// computation creates a running state, feeds it the pieces in order and finishes it, so the caller
// never holds a state.
const struct CryptoKeyedHash *const CryptoKeyedHashRegistry[] = {
   &CryptoKeyedHashHMACSHA1, &CryptoKeyedHashHMACSHA1_128, &CryptoKeyedHashHMACSHA256, NULL,
};

CryptoError
CryptoKeyedHash_FromString(const char *name, const struct CryptoKeyedHash **keyedHash)
{
   ASSERT(name != NULL && keyedHash != NULL);
   *keyedHash = CryptoRegistryFind(CryptoKeyedHashRegistry, name);
   return *keyedHash != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoKeyedHash_ToString(const struct CryptoKeyedHash *keyedHash)
{
   ASSERT(keyedHash != NULL);
   return keyedHash->name;
}

size_t
CryptoKeyedHash_GetOutputSize(const struct CryptoKeyedHash *keyedHash)
{
   ASSERT(keyedHash != NULL);
   return keyedHash->outputSize;
}

// Pieces are joined without a boundary: "ab" then "c" gives the same output as "abc".
CryptoError
CryptoKeyedHash_ComputeIov(const struct CryptoKeyedHash *keyedHash, const void *key,
                           size_t keyLength, const CryptoIov *pieces, size_t pieceCount,
                           void *out, size_t outSize)
{
   ASSERT(keyedHash != NULL);
   ASSERT(pieces != NULL || pieceCount == 0);
   struct CryptoKeyedHashState *state = CryptoKeyedHashState_Create(keyedHash, key, keyLength);
   if (state == NULL) {
      // A failed init of the hash is reported this way too, since Create returns NULL for both.
      return CRYPTO_ERROR_NOMEM;
   }
   for (size_t i = 0; i < pieceCount; i++) {
      CryptoKeyedHashState_Process(state, pieces[i].data, pieces[i].length);
   }
   // Finish frees the state whatever it returns, so no cleanup follows.
   return CryptoKeyedHashState_Finish(state, out, outSize);
}

CryptoError
CryptoKeyedHash_Compute(const struct CryptoKeyedHash *keyedHash, const void *key,
                        size_t keyLength, const void *data, size_t length, void *out,
                        size_t outSize)
{
   CryptoIov piece = {data, length};
   return CryptoKeyedHash_ComputeIov(keyedHash, key, keyLength, &piece, 1, out, outSize);
}
