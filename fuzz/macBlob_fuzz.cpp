/*
 * Encryption-with-MAC blobs and sector MAC records from anywhere, under a fixed key: both
 * readers must refuse or accept without a fault. The first two bytes choose the record
 * length of the sector reader.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cryptoKey.h"
#include "cryptoSector.h"
#include "fuzzCrypto.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   fuzzcrypto::Quiet();
   static CryptoKey *key = fuzzcrypto::FixedKey();
   static CryptoSector *sector = [] {
      static const uint8 seed[16] = {7};
      return CryptoSector_Create(key, seed, sizeof seed);
   }();
   const CryptoKeyedHash *mac;
   if (CryptoKeyedHash_FromString("HMAC-SHA-1", &mac) != 0) {
      abort();
   }
   uint8 *out = NULL;
   size_t length = 0;
   if (CryptoKey_DecryptWithMAC(key, mac, data, size, &out, &length) == 0) {
      if (out == NULL) {
         abort();
      }
      free(out);
   }

   if (size < 2) {
      return 0;
   }
   size_t recordLength = ((size_t)data[0] << 8 | data[1]) % (size - 1);
   size_t overhead = CryptoSector_GetOverhead(sector, recordLength);
   if (recordLength + overhead > size - 2) {
      return 0;
   }
   std::vector<uint8> record(data + 2, data + 2 + recordLength + overhead);
   (void)CryptoSector_DecryptWithMAC(sector, 1, record.data(), recordLength, overhead,
                                     data, 2);
   return 0;
}
