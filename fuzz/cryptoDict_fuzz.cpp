/*
 * Crypto dictionary text from anywhere: the reader and the typed getters must take any
 * bytes without a fault, and what was read must come back unchanged from a rewrite in
 * both forms.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cryptoDict.h"
#include "log.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries
List(const CryptoDict *dict)
{
   Entries out;
   CryptoDictIter *it = CryptoDict_IterStart(dict);
   const char *name, *value;
   while (CryptoDict_IterNext(it, &name, &value)) {
      out.emplace_back(name, value);
   }
   CryptoDict_IterFree(it);
   return out;
}

void
Quiet(const char *, va_list)
{
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool quiet = (Log_RegisterHandlers(Quiet, Quiet), true);
   (void)quiet;
   CryptoDict *dict;
   if (CryptoDict_Read((const char *)data, size, &dict) != 0) {
      abort();   /* only memory can fail */
   }
   Entries entries = List(dict);
   for (const auto &e : entries) {
      uint32 number;
      (void)CryptoDict_GetUnsignedLong(dict, e.first.c_str(), &number);
      uint8 *bytes;
      size_t length;
      if (CryptoDict_GetBase64(dict, e.first.c_str(), &bytes, &length) == 0) {
         free(bytes);
      }
   }
   for (int multiLine = 0; multiLine < 2; multiLine++) {
      char *text;
      size_t length;
      if (CryptoDict_Write(dict, multiLine, &text, &length) != 0) {
         abort();
      }
      CryptoDict *again;
      if (CryptoDict_Read(text, length, &again) != 0 || List(again) != entries) {
         abort();
      }
      CryptoDict_Free(again);
      free(text);
   }
   CryptoDict_Free(dict);
   return 0;
}
