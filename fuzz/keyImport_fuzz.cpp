/*
 * Key texts from anywhere: CryptoKey_Import must take any bytes, with and without a
 * password, without a fault, and a key it makes must export again.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "cryptoKey.h"
#include "fuzzCrypto.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   if (!fuzzcrypto::RoundsAreSmall(data, size)) {
      return -1;
   }
   for (const char *password : {(const char *)NULL, "pw"}) {
      CryptoKey *key = NULL;
      if (CryptoKey_Import((const char *)data, size, password, &key) == 0) {
         char *text;
         size_t length;
         if (CryptoKey_Export(key, NULL, &text, &length) != 0) {
            abort();
         }
         free(text);
         CryptoKey_Free(key);
      } else if (key != NULL) {
         abort();
      }
   }
   return 0;
}
