/*
 * Stand-in for the keyed-hash registry until the cryptography library lands: nothing is
 * registered, so every name is unknown.
 */

#include "cryptoKey.h"
#include "checks.h"

CryptoError
CryptoKeyedHash_FromString(const char *name, const struct CryptoKeyedHash **keyedHash)
{
   ASSERT(name != NULL && keyedHash != NULL);
   *keyedHash = NULL;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}
