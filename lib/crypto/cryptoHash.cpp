/*
 * The hash registry: "SHA-1" and "SHA-256" over the cores in cryptoSha.cpp, and the
 * one-shot digest. Each running hash owns a heap context that final wipes before it frees
 * it, because a context holds message bytes.
 */

#include <cstdlib>

#include <openssl/crypto.h>

#include "registryInt.h"
#include "cryptoSha.h"
#include "checks.h"

namespace {

// Adapts the typed SHA functions to the untyped calls of a hash row, keeping the running context
// behind state->context. HashInit allocates it, HashUpdate feeds it and HashFinal releases it, so
// an update or final call needs a successful init first. CryptoHash_Compute takes the whole path
// through a CryptoHashState: create, process, finish.
template <typename Ctx, void (*Init)(Ctx *)>
CryptoError
HashInit(struct CryptoHashState *state)
{
   Ctx *ctx = (Ctx *)malloc(sizeof(Ctx));
   if (ctx == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   Init(ctx);
   state->context = ctx;
   return CRYPTO_ERROR_SUCCESS;
}

template <typename Ctx, void (*Update)(Ctx *, const uint8 *, uint32)>
void
HashUpdate(struct CryptoHashState *state, const uint8 *data, size_t length)
{
   /* The cores count 32-bit lengths; longer pieces go in slices. */
   while (length > 0) {
      // A slice of 0x40000000 bytes (1 GiB) is a multiple of 64, so slicing leaves the block
      // alignment unchanged; 2.5 GiB goes in as 1, 1 and 0.5 GiB. Length 0 never reaches the core.
      uint32 piece = length > 0x40000000 ? 0x40000000 : (uint32)length;
      Update((Ctx *)state->context, data, piece);
      data += piece;
      length -= piece;
   }
}

template <typename Ctx, void (*Final)(uint8 *, Ctx *)>
void
HashFinal(struct CryptoHashState *state, uint8 *out)
{
   Ctx *ctx = (Ctx *)state->context;
   // A null out abandons the hash: no digest is made, but the context is still wiped and freed.
   if (out != NULL) {
      Final(out, ctx);
   }
   // The core's own wipe happens inside Final, which a null out skips, so this one is needed.
   OPENSSL_cleanse(ctx, sizeof(Ctx));
   free(ctx);
   state->context = NULL;
}

// All three functions of a row must name the same context type; the cast from state->context would
// hide a mismatch from the compiler.
const struct CryptoHash kSHA1 = {
   "SHA-1", CRYPTO_SHA_BLOCK_SIZE, CRYPTO_SHA1_DIGEST_SIZE,
   HashInit<CryptoSHA1Context, CryptoSHA1_Init>,
   HashUpdate<CryptoSHA1Context, CryptoSHA1_Update>,
   HashFinal<CryptoSHA1Context, CryptoSHA1_Final>,
};

const struct CryptoHash kSHA256 = {
   "SHA-256", CRYPTO_SHA_BLOCK_SIZE, CRYPTO_SHA256_DIGEST_SIZE,
   HashInit<CryptoSHA256Context, CryptoSHA256_Init>,
   HashUpdate<CryptoSHA256Context, CryptoSHA256_Update>,
   HashFinal<CryptoSHA256Context, CryptoSHA256_Final>,
};

} // namespace

// The closing NULL marks the end, as the lookup is passed no count.
const struct CryptoHash *const CryptoHashRegistry[] = {&kSHA1, &kSHA256, NULL};

CryptoError
CryptoHash_FromString(const char *name, const struct CryptoHash **hash)
{
   ASSERT(name != NULL && hash != NULL);
   *hash = CryptoRegistryFind(CryptoHashRegistry, name);
   // An unknown name also leaves *hash null, so no stale pointer remains.
   return *hash != NULL ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const char *
CryptoHash_ToString(const struct CryptoHash *hash)
{
   ASSERT(hash != NULL);
   return hash->name;
}

size_t
CryptoHash_GetBlockSize(const struct CryptoHash *hash)
{
   ASSERT(hash != NULL);
   return hash->blockSize;
}

size_t
CryptoHash_GetOutputSize(const struct CryptoHash *hash)
{
   ASSERT(hash != NULL);
   return hash->outputSize;
}

CryptoError
CryptoHash_Compute(const struct CryptoHash *hash, const void *data, size_t length, void *out,
                   size_t outSize)
{
   ASSERT(hash != NULL);
   struct CryptoHashState *state = CryptoHashState_Create(hash);
   if (state == NULL) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoHashState_Process(state, data, length);
   return CryptoHashState_Finish(state, out, outSize);
}
