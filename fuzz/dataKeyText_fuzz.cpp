/*
 * Fuzz target: a data-key text, as an unlocked key safe hands it over. Whatever the bytes,
 * reading them into a key list must not fault, it cannot take more keys than the text
 * numbers, every ID it took answers a sector cipher that works, and the list frees cleanly.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cryptoDict.h"
#include "cryptoSector.h"
#include "fuzzCrypto.h"
#include "disklib/encryption.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   const char *text = reinterpret_cast<const char *>(data);
   struct DataKeyList *list = Encryption_NewKeyList();
   int added = Encryption_KeysFromText(list, text, size);

   CryptoDict *dict = NULL;
   int numbered = 0;
   if (CryptoDict_Read(text, size, &dict) == 0) {
      for (int n = 1;; n++) {
         std::string name = "dataKey" + std::to_string(n) + ".keyID";
         unsigned id;
         char extra;
         if (sscanf(CryptoDict_Get(dict, name.c_str()), "%08x%c", &id, &extra) != 1) {
            break;
         }
         numbered++;
         struct CryptoSector *s = Encryption_FindKey(list, id);
         if (s != NULL) {
            uint8 sector[CRYPTO_SECTOR_SIZE] = {0};
            if (CryptoSector_Crypt(1, s, n, sector, sector) != 0 ||
                CryptoSector_Crypt(0, s, n, sector, sector) != 0 || sector[0] != 0) {
               abort();
            }
            CryptoSector_Free(s);
         }
      }
      CryptoDict_Free(dict);
   }
   if (added < 0 || added > numbered) {
      abort();
   }
   Encryption_FreeKeys(list);
   return 0;
}
