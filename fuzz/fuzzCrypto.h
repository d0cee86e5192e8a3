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
#include <sys/stat.h>

#include <string>

#include "cryptoDict.h"
#include "cryptoKey.h"
#include "cryptoRegistry.h"
#include "fuzzSupport.h"
#include "log.h"
#include "preference.h"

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

/*
 * For targets whose texts carry key texts nested in other texts, where no filter on the
 * input sees every round count: preferences in a private folder that set the library's own
 * ceiling to the least it allows, so a larger count is refused before any work. Call once,
 * before anything reads a setting.
 */
inline void
CapRounds(const char *target)
{
   static const bool done = [target] {
      const std::string root = fuzzsupport::MakeRoot(target);
      setenv("OMBREL_USER_LIBRARY", (root + "/user").c_str(), 1);
      setenv("OMBREL_MACHINE_LIBRARY", (root + "/machine").c_str(), 1);
      const std::string folder = root + "/user/Preferences";
      if (mkdir((root + "/user").c_str(), 0700) != 0 || mkdir(folder.c_str(), 0700) != 0 ||
          mkdir((folder + "/Torvan Ombrel").c_str(), 0700) != 0) {
         abort();
      }
      fuzzsupport::WriteBytes(folder + "/Torvan Ombrel/config",
                              std::string("crypto.pass2key.maxRounds = \"1\"\n"));
      Preference_DisablePolling();
      if (!Preference_Init() || CryptoPass2Key_MaxRounds() > 1000) {
         abort();
      }
      return true;
   }();
   (void)done;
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
