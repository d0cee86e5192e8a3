/*
 * The cipher registry and its accessors. The list is empty until the modules that bring
 * the cipher operations add their rows; an empty list answers "no cryptography" (11) so a
 * caller can tell it from an unknown name (2).
 */

#include "registryInt.h"
#include "checks.h"

const struct CryptoCipher *const CryptoCipherRegistry[] = {NULL};

CryptoError
CryptoCipher_FromString(const char *name, const struct CryptoCipher **cipher)
{
   ASSERT(name != NULL && cipher != NULL);
   *cipher = NULL;
   if (CryptoCipherRegistry[0] == NULL) {
      return CRYPTO_ERROR_NO_CIPHERS;
   }
   *cipher = CryptoRegistryFind(CryptoCipherRegistry, name);
   return *cipher != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoCipher_ToString(const struct CryptoCipher *cipher)
{
   ASSERT(cipher != NULL);
   return cipher->name;
}

int
CryptoCipher_GetType(const struct CryptoCipher *cipher)
{
   ASSERT(cipher != NULL);
   return cipher->kind;
}

int
CryptoCipher_GetBlockSize(const struct CryptoCipher *cipher)
{
   ASSERT(cipher != NULL);
   ASSERT(cipher->kind == CRYPTO_CIPHER_SYMMETRIC);
   ASSERT(cipher->blockSize >= 1 && cipher->blockSize <= 254);
   return cipher->blockSize;
}
