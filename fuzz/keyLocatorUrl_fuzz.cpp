/*
 * Locator texts from anywhere: KeyLocator_FromUrl must take any bytes without a fault, and
 * what it reads must write a text that reads back to the same text, also through a copy.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include "fuzzCrypto.h"
#include "keyLocator/keyLocator.h"

namespace {

std::string
Written(const KeyLocator *locator)
{
   char *text;
   if (KeyLocator_ToUrl(locator, &text) != KEYLOCATOR_SUCCESS) {
      abort();
   }
   std::string s(text);
   OPENSSL_cleanse(text, s.size());
   free(text);
   return s;
}

KeyLocator *
Read(const char *text)
{
   KeyLocator *locator = (KeyLocator *)1;
   KeyLocatorError err = KeyLocator_FromUrl(text, &locator);
   if ((err == KEYLOCATOR_SUCCESS) != (locator != NULL)) {
      abort();
   }
   return locator;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   fuzzcrypto::CapRounds("keyLocatorUrl_fuzz");
   const std::string input((const char *)data, size);
   KeyLocator *locator = Read(input.c_str());
   if (locator == NULL) {
      return 0;
   }
   const std::string text = Written(locator);
   KeyLocator *again = Read(text.c_str());
   KeyLocator *copy = NULL;
   if (again == NULL || Written(again) != text ||
       KeyLocator_Copy(locator, &copy) != KEYLOCATOR_SUCCESS || Written(copy) != text) {
      abort();
   }
   KeyLocator_Free(copy);
   KeyLocator_Free(again);
   KeyLocator_Free(locator);
   return 0;
}
