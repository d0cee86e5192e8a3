/*
 * OpenSSL's randomness from the library's own source, so every random byte of the process
 * has one origin. Outside seed data is refused: the library's source decides its seeding.
 */

#include "randMethod.h"

#include "cryptoRandom.h"
#include "log.h"

namespace {

int
RandSeed(const void *, int)
{
   Warning("seeding not supported\n");
   return 1;
}

int
RandBytes(unsigned char *buffer, int length)
{
   if (length < 0) {
      return 0;
   }
   return CryptoRandom_GetBytes(buffer, (size_t)length) == CRYPTO_ERROR_SUCCESS ? 1 : 0;
}

void
RandCleanup(void)
{
}

int
RandAdd(const void *, int, double)
{
   return 1;
}

int
RandStatus(void)
{
   return 1;
}

} // namespace

const RAND_METHOD CryptoRandMethod = {
   RandSeed, RandBytes, RandCleanup, RandAdd, RandBytes, RandStatus,
};
