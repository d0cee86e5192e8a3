/*
 * Stand-in for keys until the cryptography library lands: no key can be made, so the
 * calls that need one fail and those that release one have nothing to do.
 */

#include "cryptoKey.h"
#include "checks.h"

struct CryptoKey *
CryptoKey_Ref(struct CryptoKey *key)
{
   ASSERT(key != NULL);
   return key;
}

void
CryptoKey_Free(struct CryptoKey *key)
{
   ASSERT(key == NULL);
}

namespace {

CryptoError
NoKey(uint8 **out, size_t *outLength)
{
   ASSERT(out != NULL && outLength != NULL);
   *out = NULL;
   *outLength = 0;
   return CRYPTO_ERROR_OPERATION_FAILED;
}

} // namespace

CryptoError
CryptoKey_EncryptWithMAC(struct CryptoKey *, const struct CryptoKeyedHash *, const uint8 *,
                         size_t, uint8 **out, size_t *outLength)
{
   return NoKey(out, outLength);
}

CryptoError
CryptoKey_DecryptWithMAC(struct CryptoKey *, const struct CryptoKeyedHash *, const uint8 *,
                         size_t, uint8 **out, size_t *outLength)
{
   return NoKey(out, outLength);
}
