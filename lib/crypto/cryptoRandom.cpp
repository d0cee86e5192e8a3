/*
 * The random front end: every call goes to the selected source.
 */

#include <cstring>

#include <openssl/crypto.h>

#include "randomInt.h"
#include "checks.h"

namespace {

// Sends requests to the generator behind source, passing source itself along so the generator can
// reach its own data.
const struct CryptoRandomSource *source = &DefaultRandomSource;

} // namespace

CryptoError
CryptoRandom_GetBytes(void *buffer, size_t length)
{
   ASSERT(buffer != NULL);
   CryptoError err = source->getBytes(source, buffer, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // A failure leaves zeros instead of partial output; callers must check the result, as zeros
      // look like data.
      memset(buffer, 0, length);
   }
   return err;
}

CryptoError
CryptoRandom_Seed(const void *seed, size_t length)
{
   return source->seed(source, seed, length);
}

size_t
CryptoRandom_GetSeedSize(void)
{
   return source->seedSize(source);
}
