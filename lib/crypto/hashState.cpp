/*
 * Running hashes: a descriptor and the context its init made. Finishing frees the state
 * whatever the outcome, so a wrong buffer size can never leak a context.
 */

#include <cstdlib>

#include "registryInt.h"
#include "log.h"
#include "checks.h"

// NULL stands for lack of memory and for a failed init alike, so callers cannot tell them apart.
// The descriptor is borrowed and must outlive the state.
struct CryptoHashState *
CryptoHashState_Create(const struct CryptoHash *hash)
{
   ASSERT(hash != NULL);
   struct CryptoHashState *state = (struct CryptoHashState *)calloc(1, sizeof *state);
   if (state == NULL) {
      return NULL;
   }
   state->hash = hash;
   if (hash->init(state) != CRYPTO_ERROR_SUCCESS) {
      free(state);
      return NULL;
   }
   return state;
}

void
CryptoHashState_Process(struct CryptoHashState *state, const void *data, size_t length)
{
   ASSERT(state != NULL);
   ASSERT(data != NULL || length == 0);
   // NULL is allowed when there is no data, so update is not called for it.
   if (length > 0) {
      state->hash->update(state, (const uint8 *)data, length);
   }
}

// Passing NULL and 0 is how callers drop a hash: final still runs, without output, and
// CRYPTO_ERROR_BAD_BUFFER_SIZE comes back unlogged.
CryptoError
CryptoHashState_Finish(struct CryptoHashState *state, void *out, size_t outSize)
{
   ASSERT(state != NULL);
   const struct CryptoHash *hash = state->hash;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (outSize == hash->outputSize && out != NULL) {
      hash->final(state, (uint8 *)out);
   } else {
      hash->final(state, NULL);
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
      if (out != NULL) {
         Log("hash outputs %u bytes but buffer is %u bytes\n", (unsigned)hash->outputSize,
             (unsigned)outSize);
      }
   }
   state->hash = NULL;
   state->context = NULL;
   free(state);
   return err;
}

// Must be called before finishing, which frees the state.
const struct CryptoHash *
CryptoHashState_GetHash(const struct CryptoHashState *state)
{
   ASSERT(state != NULL);
   return state->hash;
}
