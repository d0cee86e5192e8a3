/*
 * The default random source: the general-purpose generator of FIPS 186-2 (Appendix 3.1,
 * G of Appendix 3.3 on the SHA-1 compression, b = 160, no user input, no reduction mod q),
 * one per process, serving every request. XKEY takes in 20 host bytes at the first chunk
 * and then once every CRYPTO_RANDOM_RESEED_CHUNKS chunks; a seed makes the output a pure
 * function of the seed until that reseed.
 *
 * Invariants (all under the lock):
 *  1. Bytes of a chunk are served once, in order, across requests (outputIndex 20 = empty).
 *  2. A failed reseed leaves XKEY and the counter unchanged, so the next chunk retries.
 *  3. Working copies of XKEY, x and the block are wiped before the step returns.
 *  4. A forked child never serves what its parent serves: fork() takes the lock in the
 *     parent (so the state is copied whole and the child's copy of the lock is free), and
 *     the child drops the rest of the current chunk and reseeds at its first chunk. The
 *     host bytes it mixes in differ from the parent's, so the two XKEYs part for good.
 */

#include <pthread.h>

#include <cstring>

#include <openssl/crypto.h>

#include "randomInt.h"
#include "cryptoSha.h"
#include "syncMutex.h"
#include "checks.h"

namespace {

const int32 RESEED_CHUNKS = CRYPTO_RANDOM_RESEED_CHUNKS;
const size_t CHUNK = 20;

struct GeneratorState {
   uint8 xkey[CHUNK];
   uint8 hostSeed[CHUNK];
   uint8 previousHostSeed[CHUNK]; /* for the continuous test, which this build never runs */
   int32 counter;
   uint8 output[CHUNK];
   size_t outputIndex;
   uint8 newChunk[CHUNK];
};

GeneratorState gen = {{0}, {0}, {0}, RESEED_CHUNKS, {0}, CHUNK, {0}};
SyncMutex *genLock = NULL;
pthread_once_t genSetUp = PTHREAD_ONCE_INIT;
Bool forkHandlersInstalled = FALSE;

void
ForkPrepare(void)
{
   (void)SyncMutex_Lock(genLock);
}

void
ForkParent(void)
{
   (void)SyncMutex_Unlock(genLock);
}

void
ForkChild(void)
{
   gen.counter = RESEED_CHUNKS;
   OPENSSL_cleanse(gen.output, CHUNK);
   gen.outputIndex = CHUNK;
   (void)SyncMutex_Unlock(genLock);
}

/*
 * The lock is made before the fork handlers go in, so they always find it; without the
 * handlers the generator refuses to serve rather than risk repeating itself in a child.
 */
void
SetUpGenerator(void)
{
   if (SyncMutex_CreateSingleton(&genLock) != NULL) {
      forkHandlersInstalled = pthread_atfork(ForkPrepare, ForkParent, ForkChild) == 0;
   }
}

SyncMutex *
LockGenerator(void)
{
   (void)pthread_once(&genSetUp, SetUpGenerator);
   SyncMutex *lock = genLock;
   if (lock == NULL || !forkHandlersInstalled || !SyncMutex_Lock(lock)) {
      return NULL;
   }
   return lock;
}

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
Extract(uint8 *buffer, size_t length)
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
   SyncMutex *lock = LockGenerator();
   if (lock == NULL) {
      return CRYPTO_ERROR_LOCK_FAILED;
   }
   CryptoError err = Extract((uint8 *)buffer, length);
   if (!SyncMutex_Unlock(lock)) {
      err = CRYPTO_ERROR_LOCK_FAILED;
   }
   return err;
}

CryptoError
DefaultSeedPseudoRandom(const struct CryptoRandomSource *, const void *seed, size_t length)
{
   SyncMutex *lock = LockGenerator();
   if (lock == NULL) {
      return CRYPTO_ERROR_LOCK_FAILED;
   }
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (seed == NULL) {
      gen.counter = RESEED_CHUNKS;  /* the rest of the current chunk is still served */
   } else if (length < CHUNK) {
      err = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   } else {
      memcpy(gen.xkey, seed, CHUNK);
      gen.counter = 1;
      gen.outputIndex = CHUNK;
      OPENSSL_cleanse(gen.output, CHUNK);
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
