/*
 * The password-to-key registry. Its one row arrives with the keyed hashes it stands on.
 */

#include "registryInt.h"
#include "checks.h"

const struct CryptoPass2Key *const CryptoPass2KeyRegistry[] = {NULL};

CryptoError
CryptoPass2Key_FromString(const char *name, const struct CryptoPass2Key **pass2key)
{
   ASSERT(name != NULL && pass2key != NULL);
   *pass2key = CryptoRegistryFind(CryptoPass2KeyRegistry, name);
   return *pass2key != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoPass2Key_ToString(const struct CryptoPass2Key *pass2key)
{
   ASSERT(pass2key != NULL);
   return pass2key->name;
}
