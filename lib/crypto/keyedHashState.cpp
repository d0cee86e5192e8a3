/*
 * Running keyed hashes, with the same rule as running hashes: finishing frees the state in
 * every case.
 */

#include <cstdlib>

#include "registryInt.h"
#include "log.h"
#include "checks.h"

// Carries a keyed hash from key to output through the function pointers of its row: create runs
// init, process runs update and finish runs final. The caller owns the state from a successful
// create on and gives it up with one call to finish, even to abandon the hash. After that the
// pointer must not be used.
struct CryptoKeyedHashState *
CryptoKeyedHashState_Create(const struct CryptoKeyedHash *keyedHash, const void *key,
                            size_t keyLength)
{
   ASSERT(keyedHash != NULL);
   ASSERT(key != NULL || keyLength == 0);
   struct CryptoKeyedHashState *state = (struct CryptoKeyedHashState *)calloc(1, sizeof *state);
   if (state == NULL) {
      return NULL;
   }
   state->keyedHash = keyedHash;
   // Final is not run after a failed init, so init must itself release what it had made.
   if (keyedHash->init(state, (const uint8 *)key, keyLength) != CRYPTO_ERROR_SUCCESS) {
      free(state);
      return NULL;
   }
   return state;
}

void
CryptoKeyedHashState_Process(struct CryptoKeyedHashState *state, const void *data,
                             size_t length)
{
   ASSERT(state != NULL);
   ASSERT(data != NULL || length == 0);
   if (length > 0) {
      state->keyedHash->update(state, (const uint8 *)data, length);
   }
}

CryptoError
CryptoKeyedHashState_Finish(struct CryptoKeyedHashState *state, void *out, size_t outSize)
{
   ASSERT(state != NULL);
   const struct CryptoKeyedHash *keyedHash = state->keyedHash;
   CryptoError err;
   // The size must match exactly: for an outputSize of 20, both 16 and 32 are refused. Final still
   // runs then, with NULL as output, as the last call to get the context.
   if (outSize == keyedHash->outputSize && out != NULL) {
      err = keyedHash->final(state, (uint8 *)out);
   } else {
      (void)keyedHash->final(state, NULL);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      if (out != NULL) {
         Log("keyedHash outputs %u bytes but buffer is %u bytes\n",
             (unsigned)keyedHash->outputSize, (unsigned)outSize);
      }
   }
   state->keyedHash = NULL;
   state->context = NULL;
   free(state);
   return err;
}

const struct CryptoKeyedHash *
CryptoKeyedHashState_GetKeyedHash(const struct CryptoKeyedHashState *state)
{
   ASSERT(state != NULL);
   return state->keyedHash;
}
