/*
 * PBKDF2 (RFC 2898, 5.2) with HMAC-SHA-1 as its pseudo-random function, over the SHA-1
 * core.
 */

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "keyInt.h"
#include "cryptoSha.h"
#include "log.h"
#include "checks.h"

namespace {

/*
 * HMAC-SHA-1 keyed once: the hash contexts after the inner and the outer pad. Each U of
 * the derivation then costs two compressions and no allocation, which matters at the
 * round counts that texts carry; the result is the same as a fresh HMAC for every U.
 */
struct KeyedPrf {
   CryptoSHA1Context inner;
   CryptoSHA1Context outer;

   // A key longer than the SHA-1 block is first hashed to 20 bytes; a shorter one is taken as it
   // is. The zeros of the initialiser fill the rest, so an empty key leaves just the bare pads.
   KeyedPrf(const uint8 *key, size_t keyLength)
   {
      uint8 block[CRYPTO_SHA_BLOCK_SIZE] = {0};
      if (keyLength > CRYPTO_SHA_BLOCK_SIZE) {
         CryptoSHA1_Init(&inner);
         Feed(&inner, key, keyLength);
         CryptoSHA1_Final(block, &inner);
      } else if (keyLength > 0) {
         memcpy(block, key, keyLength);
      }
      for (size_t i = 0; i < sizeof block; i++) {
         block[i] ^= 0x36;
      }
      CryptoSHA1_Init(&inner);
      CryptoSHA1_Update(&inner, block, sizeof block);
      // Swaps the inner pad for the outer one in place: 0x36 ^ 0x5C is 0x6A, so a key byte 0x41,
      // held here as 0x77, becomes 0x1D, which is 0x41 ^ 0x5C.
      for (size_t i = 0; i < sizeof block; i++) {
         block[i] ^= 0x36 ^ 0x5C;
      }
      CryptoSHA1_Init(&outer);
      CryptoSHA1_Update(&outer, block, sizeof block);
      OPENSSL_cleanse(block, sizeof block);
   }
   ~KeyedPrf()
   {
      OPENSSL_cleanse(&inner, sizeof inner);
      OPENSSL_cleanse(&outer, sizeof outer);
   }

   static void
   Feed(CryptoSHA1Context *ctx, const uint8 *data, size_t length)
   {
      // Each count must fit the uint32 piece: a length of 0x50000000 goes in as 0x40000000 and
      // then 0x10000000.
      while (length > 0) {
         uint32 piece = length > 0x40000000 ? 0x40000000 : (uint32)length;
         CryptoSHA1_Update(ctx, data, piece);
         data += piece;
         length -= piece;
      }
   }

   /* out = HMAC(data); out may be data. */
   void
   Compute(const uint8 *data, size_t length, uint8 out[CRYPTO_SHA1_DIGEST_SIZE]) const
   {
      // Working on a copy keeps the keyed contexts ready for the next call. The data is absorbed
      // in full before out is written, which is why the two may share a buffer.
      CryptoSHA1Context ctx = inner;
      Feed(&ctx, data, length);
      uint8 digest[CRYPTO_SHA1_DIGEST_SIZE];
      CryptoSHA1_Final(digest, &ctx);
      ctx = outer;
      CryptoSHA1_Update(&ctx, digest, sizeof digest);
      CryptoSHA1_Final(out, &ctx);
      OPENSSL_cleanse(digest, sizeof digest);
   }
};

// Each 20-byte block is the XOR of U1 to U(rounds), where U1 is the HMAC of salt and block number
// and every later U the HMAC of the one before.
CryptoError
Pbkdf2Compute(const struct CryptoPass2Key *, uint32 rounds, const uint8 *password,
              size_t passwordLength, const uint8 *salt, size_t saltLength, uint8 *out,
              size_t outLength)
{
   ASSERT(password != NULL && salt != NULL && out != NULL);
   const struct CryptoKeyedHash *prf;
   CryptoError err = CryptoKeyedHash_FromString("HMAC-SHA-1", &prf);
   if (err != CRYPTO_ERROR_SUCCESS) {
      memset(out, 0, outLength);
      return err;
   }
   // As on the other failure paths here, the output is zeroed before the error is returned, so no
   // stale bytes pass for a key.
   if (rounds < 1) {
      Log("PBKDF2: at least one round required (%d requested)\n", (int)rounds);
      memset(out, 0, outLength);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t scratchSize = saltLength + 4;
   uint8 *scratch = (uint8 *)malloc(scratchSize);
   if (scratch == NULL) {
      memset(out, 0, outLength);
      return CRYPTO_ERROR_NOMEM;
   }
   KeyedPrf keyed(password, passwordLength);
   uint8 u[CRYPTO_SHA1_DIGEST_SIZE], t[CRYPTO_SHA1_DIGEST_SIZE];
   memcpy(scratch, salt, saltLength);
   for (uint32 block = 1; outLength > 0; block++) {
      // The block number follows the salt in big-endian order and starts at 1, so the first block
      // ends in 00 00 00 01.
      scratch[saltLength] = (uint8)(block >> 24);
      scratch[saltLength + 1] = (uint8)(block >> 16);
      scratch[saltLength + 2] = (uint8)(block >> 8);
      scratch[saltLength + 3] = (uint8)block;
      keyed.Compute(scratch, scratchSize, u);
      memcpy(t, u, sizeof t);
      for (uint32 j = 2; j <= rounds; j++) {
         keyed.Compute(u, sizeof u, u);
         for (size_t i = 0; i < sizeof t; i++) {
            t[i] ^= u[i];
         }
      }
      // The last block may be cut: 32 bytes of output take 20 from block 1 and 12 from block 2.
      size_t n = outLength < sizeof t ? outLength : sizeof t;
      memcpy(out, t, n);
      out += n;
      outLength -= n;
   }
   OPENSSL_cleanse(u, sizeof u);
   OPENSSL_cleanse(t, sizeof t);
   CryptoFreeSecret(scratch, scratchSize);
   return CRYPTO_ERROR_SUCCESS;
}

} // namespace

const struct CryptoPass2Key CryptoPass2KeyPBKDF2 = {"PBKDF2-HMAC-SHA-1", Pbkdf2Compute};
