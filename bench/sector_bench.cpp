/*
 * Sector encryption against plain EVP AES-128-CBC: CryptoSector_Crypt encrypts and then
 * decrypts 256 MiB sector by sector (with its per-sector IV), and EVP encrypts and
 * decrypts the same bytes in one pass each. Prints both rates and, last, the ratio of our
 * time to EVP's.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "cryptoKey.h"
#include "cryptoRandom.h"
#include "cryptoRegistry.h"
#include "cryptoSector.h"

namespace {

// EVP takes the length as an int, so this has to stay below 2 GiB; 256u << 20 is 268435456. It
// also has to be a whole number of sectors and of MiB, or the loops below would leave a tail
// untouched.
const size_t TOTAL = 256u << 20;
const int ROUNDS = 3;

double
Seconds(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double
Ours(CryptoSector *sector, uint8 *data)
{
   auto start = std::chrono::steady_clock::now();
   // Encrypts on the first pass and decrypts on the second, in place, so the buffer ends as it
   // began. Both passes give sector i the same index, which its IV depends on.
   for (int encrypt = 1; encrypt >= 0; encrypt--) {
      for (size_t i = 0; i < TOTAL / CRYPTO_SECTOR_SIZE; i++) {
         uint8 *s = data + i * CRYPTO_SECTOR_SIZE;
         if (CryptoSector_Crypt(encrypt, sector, i, s, s) != 0) {
            fprintf(stderr, "sector_bench: CryptoSector_Crypt failed\n");
            exit(1);
         }
      }
   }
   return Seconds(start);
}

double
Evp(const uint8 *key, uint8 *data)
{
   uint8 iv[16] = {0};
   auto start = std::chrono::steady_clock::now();
   for (int encrypt = 1; encrypt >= 0; encrypt--) {
      EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
      int outLength = 0;
      // The context keeps its own copy of the IV, so both passes start from zeros. With padding
      // off and a length that is a multiple of 16, the update handles every byte and no final call
      // is needed.
      if (ctx == NULL || EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), NULL, key, iv, encrypt) != 1 ||
          EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
          EVP_CipherUpdate(ctx, data, &outLength, data, (int)TOTAL) != 1) {
         fprintf(stderr, "sector_bench: EVP failed\n");
         exit(1);
      }
      EVP_CIPHER_CTX_free(ctx);
   }
   return Seconds(start);
}

} // namespace

int
main()
{
   const CryptoCipher *aes;
   CryptoSector *sector;
   if (CryptoCipher_FromString("AES-128", &aes) != 0 ||
       CryptoSector_Generate(aes, &sector) != 0) {
      fprintf(stderr, "sector_bench: no sector cipher\n");
      return 1;
   }
   const uint8 *key;
   size_t keyLength;
   CryptoKey_GetKeyData(CryptoSector_GetKey(sector), &key, &keyLength);
   std::vector<uint8> data(TOTAL), original(TOTAL);
   (void)CryptoRandom_GetBytes(original.data(), 1 << 20);
   // Copies the first MiB over the other 255.
   for (size_t i = 1; i < TOTAL >> 20; i++) {
      memcpy(original.data() + (i << 20), original.data(), 1 << 20);
   }
   data = original;

   double ours = 1e9, evp = 1e9;
   for (int round = 0; round < ROUNDS; round++) {
      double o = Ours(sector, data.data());
      // Compared outside the timed span and before EVP touches the buffer, so a mismatch comes
      // from the sector code.
      if (data != original) {
         fprintf(stderr, "sector_bench: the round trip changed the data\n");
         return 1;
      }
      double e = Evp(key, data.data());
      printf("sector_bench: round %d: ours %.3f s, EVP %.3f s\n", round + 1, o, e);
      // The fastest round counts, which damps noise from other load.
      ours = o < ours ? o : ours;
      evp = e < evp ? e : evp;
   }
   // Each time covers two passes, 512 MiB in all: 0.5 s prints as 1024 MiB/s.
   printf("sector_bench: ours %.0f MiB/s, EVP %.0f MiB/s (encrypt and decrypt, 256 MiB)\n",
          2 * 256 / ours, 2 * 256 / evp);
   // Above 1 means the sector code is slower.
   printf("sector_bench: ratio ours/EVP %.2f\n", ours / evp);
   CryptoSector_Free(sector);
   return 0;
}
