/*
 * What the cryptography fuzz targets share: a silent log, a fixed key, and a filter for
 * texts whose round count would make one input run for seconds (the library accepts up
 * to its limit, which is right for users and useless for a fuzzer).
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "log.h"

namespace fuzzcrypto {

inline void
Discard(const char *, va_list)
{
}

inline void
Quiet()
{
   static const bool done = (Log_RegisterHandlers(Discard, Discard), true);
   (void)done;
}

inline bool
RoundsAreSmall(const uint8_t *data, size_t size)
{
   CryptoDict *dict;
   if (CryptoDict_Read((const char *)data, size, &dict) != 0) {
      abort();
   }
   uint32 rounds = 0;
   bool small = CryptoDict_GetUnsignedLong(dict, "rounds", &rounds) != 0 || rounds <= 2000;
   CryptoDict_Free(dict);
   return small;
}

inline CryptoKey *
FixedKey()
{
   static const uint8 bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
   const CryptoCipher *aes;
   CryptoKey *key = NULL;
   if (CryptoCipher_FromString("AES-128", &aes) != 0 ||
       CryptoKey_Create(aes, bytes, sizeof bytes, &key) != 0) {
      abort();
   }
   return key;
}

}  // namespace fuzzcrypto
