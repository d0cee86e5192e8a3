/*
 * The default random source.
 *
 * Unseeded, each request reads the host source: a generator state in memory would be
 * copied by fork(), and a child would repeat its parent's bytes until the next reseed,
 * 20 MB later. Seeded, it is the general-purpose generator of FIPS 186-2 (Appendix 3.1,
 * G of Appendix 3.3 on the SHA-1 compression, b = 160, no user input, no reduction mod q),
 * deterministic for 999,999 chunks and then reseeded from the host.
 *
 * Invariants (all under the lock):
 *  1. Bytes of a chunk are served once, in order, across requests (outputIndex 20 = empty).
 *  2. A failed reseed leaves XKEY and the counter unchanged, so the next chunk retries.
 *  3. Working copies of XKEY, x and the block are wiped before the step returns.
 */

#include <cstring>

#include <openssl/crypto.h>

#include "randomInt.h"
#include "cryptoSha.h"
#include "syncMutex.h"
#include "checks.h"

namespace {

const int32 RESEED_CHUNKS = 1000000;
const size_t CHUNK = 20;

struct GeneratorState {
   Bool seeded;
   uint8 xkey[CHUNK];
   uint8 hostSeed[CHUNK];
   uint8 previousHostSeed[CHUNK]; /* for the continuous test, which this build never runs */
   int32 counter;
   uint8 output[CHUNK];
   size_t outputIndex;
   uint8 newChunk[CHUNK];
};

GeneratorState gen = {FALSE, {0}, {0}, {0}, RESEED_CHUNKS, {0}, CHUNK, {0}};
SyncMutex *genLock = NULL;

CryptoError
GenerateChunk(uint8 out[CHUNK])
{
   if (gen.counter >= RESEED_CHUNKS) {
      memcpy(gen.previousHostSeed, gen.hostSeed, CHUNK);
      if (!RandomBytesHost(gen.hostSeed, CHUNK)) {
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
      for (size_t i = 0; i < CHUNK; i++) {
         gen.xkey[i] ^= gen.hostSeed[i];
      }
      gen.counter = 0;
   }
   gen.counter++;
   DefaultGeneratorStep(gen.xkey, out);
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
ExtractSeeded(uint8 *buffer, size_t length)
{
   while (length > 0) {
      if (gen.outputIndex == CHUNK) {
         CryptoError err = GenerateChunk(gen.newChunk);
         if (err != CRYPTO_ERROR_SUCCESS) {
            return err;
         }
         memcpy(gen.output, gen.newChunk, CHUNK);
         OPENSSL_cleanse(gen.newChunk, CHUNK);
         gen.outputIndex = 0;
      }
      size_t n = MIN(CHUNK - gen.outputIndex, length);
      memcpy(buffer, gen.output + gen.outputIndex, n);
      OPENSSL_cleanse(gen.output + gen.outputIndex, n);
      gen.outputIndex += n;
      buffer += n;
      length -= n;
   }
   return CRYPTO_ERROR_SUCCESS;
}

void
Unsupported(const struct CryptoRandomSource *)
{
   NOT_REACHED();
}

} // namespace

const struct CryptoRandomSource DefaultRandomSource = {
   DefaultExtractPseudoRandomBytes, Unsupported, DefaultSeedPseudoRandom, DefaultGetSeedSize,
};

void
DefaultGeneratorStep(uint8 xkey[20], uint8 out[20])
{
   uint8 block[CRYPTO_SHA_BLOCK_SIZE] = {0};
   memcpy(block, xkey, CHUNK);
   uint32 state[5];
   memcpy(state, CryptoSHA1_InitialState, sizeof state);
   CryptoSHA1_Transform(state, block);

   uint8 x[CHUNK];
   for (int w = 0; w < 5; w++) {
      x[4 * w] = (uint8)(state[w] >> 24);
      x[4 * w + 1] = (uint8)(state[w] >> 16);
      x[4 * w + 2] = (uint8)(state[w] >> 8);
      x[4 * w + 3] = (uint8)state[w];
   }
   /* XKEY = (1 + XKEY + x) mod 2^160, big-endian. */
   unsigned carry = 1;
   for (int i = (int)CHUNK - 1; i >= 0; i--) {
      unsigned sum = xkey[i] + x[i] + carry;
      xkey[i] = (uint8)sum;
      carry = sum >> 8;
   }
   memcpy(out, x, CHUNK);
   OPENSSL_cleanse(block, sizeof block);
   OPENSSL_cleanse(state, sizeof state);
   OPENSSL_cleanse(x, sizeof x);
}

CryptoError
DefaultExtractPseudoRandomBytes(const struct CryptoRandomSource *, void *buffer, size_t length)
{
   SyncMutex *lock = SyncMutex_CreateSingleton(&genLock);
   if (lock == NULL || !SyncMutex_Lock(lock)) {
      return CRYPTO_ERROR_LOCK_FAILED;
   }
   CryptoError err;
   if (gen.seeded) {
      err = ExtractSeeded((uint8 *)buffer, length);
   } else {
      err = RandomBytesHost(buffer, length) ? CRYPTO_ERROR_SUCCESS
                                            : CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (!SyncMutex_Unlock(lock)) {
      err = CRYPTO_ERROR_LOCK_FAILED;
   }
   return err;
}

CryptoError
DefaultSeedPseudoRandom(const struct CryptoRandomSource *, const void *seed, size_t length)
{
   SyncMutex *lock = SyncMutex_CreateSingleton(&genLock);
   if (lock == NULL || !SyncMutex_Lock(lock)) {
      return CRYPTO_ERROR_LOCK_FAILED;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (seed == NULL) {
      gen.counter = RESEED_CHUNKS;
      gen.seeded = FALSE;
   } else if (length < CHUNK) {
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else {
      memcpy(gen.xkey, seed, CHUNK);
      gen.counter = 1;
      gen.outputIndex = CHUNK;
      OPENSSL_cleanse(gen.output, CHUNK);
      gen.seeded = TRUE;
   }
   if (!SyncMutex_Unlock(lock)) {
      err = CRYPTO_ERROR_LOCK_FAILED;
   }
   return err;
}

size_t
DefaultGetSeedSize(const struct CryptoRandomSource *)
{
   return CHUNK;
}
