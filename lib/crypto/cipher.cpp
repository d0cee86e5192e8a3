/*
 * The cipher registry and its accessors; the rows live with their operations
 * (aesCipher.cpp, rsaCipher.cpp). An empty list would answer "no cryptography" (11) so a
 * caller could tell it from an unknown name (2).
 */

#include "keyInt.h"
#include "checks.h"

const struct CryptoCipher *const CryptoCipherRegistry[] = {
   &CryptoCipherAES128, &CryptoCipherAES192,  &CryptoCipherAES256,  &CryptoCipherRSA512,
   &CryptoCipherRSA1024, &CryptoCipherRSA2048, &CryptoCipherRSA4096, NULL,
};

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
