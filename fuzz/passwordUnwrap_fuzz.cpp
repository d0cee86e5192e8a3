/*
 * Wrapped-data texts from anywhere: the unwrap must refuse or succeed without a fault and
 * hand out data only on success.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cryptoKey.h"
#include "fuzzCrypto.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   if (!fuzzcrypto::RoundsAreSmall(data, size)) {
      return -1;
   }
   uint8 *out = NULL;
   size_t length = 0;
   CryptoError err = Crypto_PasswordUnwrapData("pw", 2, (const char *)data, size, &out, &length);
   if ((err == 0) != (out != NULL) || (err != 0 && length != 0)) {
      abort();
   }
   free(out);
   return 0;
}
