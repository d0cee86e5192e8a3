/*
 * HMAC (RFC 2104) over the library's own hashes: "HMAC-SHA-1", its 16-byte truncation
 * "HMAC-SHA-1-128" and "HMAC-SHA-256". The context keeps the running inner hash and one
 * buffer of block + output bytes: the outer pad first, the inner digest behind it, so the
 * outer hash is one computation over the buffer.
 */

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "keyInt.h"
#include "log.h"
#include "checks.h"

namespace {

// Made by HmacInit, kept in state->context and released by HmacFinal.
struct HmacContext {
   struct CryptoHashState *inner;
   uint8 *buffer;   /* block bytes of key XOR 0x5C, then the inner digest */
   size_t blockSize;
   size_t outputSize;
};

void
FreeContext(HmacContext *ctx)
{
   // HmacInit also calls this for a half-built context, where inner or buffer can be NULL.
   if (ctx->inner != NULL) {
      (void)CryptoHashState_Finish(ctx->inner, NULL, 0);
   }
   CryptoFreeSecret(ctx->buffer, ctx->blockSize + ctx->outputSize);
   free(ctx);
}

// Brings the key to one block and feeds the inner pad. Keys longer than a block are hashed first:
// with SHA-1, an 80-byte key becomes 20 digest bytes and 44 zeros, the zeros coming from calloc.
CryptoError
HmacInit(struct CryptoKeyedHashState *state, const struct CryptoHash *hash, const uint8 *key,
         size_t keyLength)
{
   size_t b = CryptoHash_GetBlockSize(hash);
   size_t l = CryptoHash_GetOutputSize(hash);
   // The digest of a long key has to fit into one block of the buffer.
   if (b < l) {
      Log("output size (%u bytes) greater than block size (%u bytes)\n", (unsigned)l,
          (unsigned)b);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   HmacContext *ctx = (HmacContext *)calloc(1, sizeof *ctx);
   if (ctx == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   ctx->blockSize = b;
   ctx->outputSize = l;
   ctx->inner = CryptoHashState_Create(hash);
   ctx->buffer = (uint8 *)calloc(1, b + l);
   if (ctx->inner == NULL || ctx->buffer == NULL) {
      FreeContext(ctx);
      return CRYPTO_ERROR_NOMEM;
   }
   if (keyLength > b) {
      CryptoError err = CryptoHash_Compute(hash, key, keyLength, ctx->buffer, l);
      if (err != CRYPTO_ERROR_SUCCESS) {
         FreeContext(ctx);
         return err;
      }
   } else if (keyLength > 0) {
      memcpy(ctx->buffer, key, keyLength);
   }
   for (size_t i = 0; i < b; i++) {
      ctx->buffer[i] ^= 0x36;
   }
   CryptoHashState_Process(ctx->inner, ctx->buffer, b);
   // Turns the inner pad into the outer pad without needing the key again. 0x36 ^ 0x5C is 0x6A, so
   // a key byte 0x01 goes from 0x37 to 0x5D, which is 0x01 ^ 0x5C.
   for (size_t i = 0; i < b; i++) {
      ctx->buffer[i] ^= 0x36 ^ 0x5C;
   }
   state->context = ctx;
   return CRYPTO_ERROR_SUCCESS;
}

// Binds a hash name at compile time, so each instance has the plain init signature the descriptors
// need.
template <const char *HashName>
CryptoError
HmacInitWith(struct CryptoKeyedHashState *state, const uint8 *key, size_t keyLength)
{
   const struct CryptoHash *hash;
   VERIFY(CryptoHash_FromString(HashName, &hash) == CRYPTO_ERROR_SUCCESS);
   return HmacInit(state, hash, key, keyLength);
}

void
HmacUpdate(struct CryptoKeyedHashState *state, const uint8 *data, size_t length)
{
   CryptoHashState_Process(((HmacContext *)state->context)->inner, data, length);
}

// Frees the context on every path; a NULL out only discards the computation.
CryptoError
HmacFinal(struct CryptoKeyedHashState *state, uint8 *out)
{
   HmacContext *ctx = (HmacContext *)state->context;
   state->context = NULL;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (out != NULL) {
      // Fetched first, because finishing frees the inner state.
      const struct CryptoHash *hash = CryptoHashState_GetHash(ctx->inner);
      err = CryptoHashState_Finish(ctx->inner, ctx->buffer + ctx->blockSize, ctx->outputSize);
      // Otherwise FreeContext would finish the freed state a second time.
      ctx->inner = NULL;
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CryptoHash_Compute(hash, ctx->buffer, ctx->blockSize + ctx->outputSize, out,
                                  ctx->outputSize);
      }
   }
   FreeContext(ctx);
   return err;
}

CryptoError
HmacTruncatedFinal(struct CryptoKeyedHashState *state, uint8 *out)
{
   if (out == NULL) {
      return HmacFinal(state, NULL);
   }
   // HmacFinal writes all 20 bytes of SHA-1, more than the 16 the caller has room for.
   uint8 full[20];
   CryptoError err = HmacFinal(state, full);
   if (err == CRYPTO_ERROR_SUCCESS) {
      memcpy(out, full, 16);
   }
   OPENSSL_cleanse(full, sizeof full);
   return err;
}

// Named arrays, because a string literal cannot be a template argument.
const char kSHA1[] = "SHA-1";
const char kSHA256[] = "SHA-256";

} // namespace

const struct CryptoKeyedHash CryptoKeyedHashHMACSHA1 = {
   "HMAC-SHA-1", 20, HmacInitWith<kSHA1>, HmacUpdate, HmacFinal,
};
const struct CryptoKeyedHash CryptoKeyedHashHMACSHA1_128 = {
   "HMAC-SHA-1-128", 16, HmacInitWith<kSHA1>, HmacUpdate, HmacTruncatedFinal,
};
const struct CryptoKeyedHash CryptoKeyedHashHMACSHA256 = {
   "HMAC-SHA-256", 32, HmacInitWith<kSHA256>, HmacUpdate, HmacFinal,
};
