/*
 * Ring exports from anywhere: UserRing_Import must take any bytes without a fault, and a
 * ring it makes must export, passwords included, to a text that imports to as many entries.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <openssl/crypto.h>

#include "fuzzCrypto.h"
#include "keySafe/userRingOps.h"

namespace {

struct UserRing *
Import(const char *text, size_t length)
{
   struct UserRing *ring = (struct UserRing *)1;
   KeySafeError err = UserRing_Import(text, length, &ring);
   if ((err == KEYSAFE_ERROR_SUCCESS) != (ring != NULL)) {
      abort();
   }
   return ring;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   fuzzcrypto::CapRounds("userRingImport_fuzz");
   struct UserRing *ring = Import((const char *)data, size);
   if (ring == NULL) {
      return 0;
   }
   char *text;
   size_t length;
   if (UserRing_Export(ring, TRUE, &text, &length) != KEYSAFE_ERROR_SUCCESS) {
      abort();
   }
   struct UserRing *again = Import(text, length);
   if (again == NULL || UserRing_GetCount(again) != UserRing_GetCount(ring)) {
      abort();
   }
   OPENSSL_cleanse(text, length);
   free(text);
   UserRing_Destroy(again);
   UserRing_Destroy(ring);
   return 0;
}
