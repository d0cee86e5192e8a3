/*
 * Key-cache exports from anywhere: KeyLocator_ImportCache must take any bytes without a
 * fault. A refused text leaves the cache empty; an accepted one exports to a text that
 * imports into a fresh cache.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "fuzzCrypto.h"
#include "keyLocator/keyLocator.h"

namespace {

struct KeyLocatorState *
NewState()
{
   struct KeyLocatorState *state;
   if (!KeyLocator_CreateState(NULL, NULL, &state) || !KeyLocator_EnableCache(state)) {
      abort();
   }
   return state;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   fuzzcrypto::CapRounds("keyCacheImport_fuzz");
   struct KeyLocatorState *state = NewState();
   KeyLocatorError err = KeyLocator_ImportCache(state, (const char *)data, size);
   char *text;
   size_t length;
   if (KeyLocator_ExportCache(state, &text, &length) != KEYLOCATOR_SUCCESS ||
       (err != KEYLOCATOR_SUCCESS && strcmp(text, "size=0") != 0)) {
      abort();
   }
   struct KeyLocatorState *fresh = NewState();
   if (KeyLocator_ImportCache(fresh, text, length) != KEYLOCATOR_SUCCESS) {
      abort();
   }
   OPENSSL_cleanse(text, length);
   free(text);
   KeyLocator_DestroyState(fresh);
   KeyLocator_DestroyState(state);
   return 0;
}
