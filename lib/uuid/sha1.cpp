/*
 * SHA-1 (FIPS 180-1).
 */

#include "sha1.h"

#include <cstring>

namespace {

// Computes SHA-1 over data handed in pieces of any size. Sha1_Init must come first; Sha1_Update
// then gathers bytes in the context's block and runs Transform whenever 64 are there, and
// Sha1_Final pads, writes the digest and wipes the context, which needs a new Sha1_Init before it
// is used again.
uint32
Rotl(uint32 x, int n)
{
   // n must be 1 to 31, as a shift by 32 is undefined; the callers here pass 1, 5 and 30.
   return (x << n) | (x >> (32 - n));
}

void
Transform(uint32 state[5], const uint8 block[64])
{
   uint32 w[80];
   for (int i = 0; i < 16; i++) {
      w[i] = (uint32)block[4 * i] << 24 | (uint32)block[4 * i + 1] << 16 |
             (uint32)block[4 * i + 2] << 8 | (uint32)block[4 * i + 3];
   }
   for (int i = 16; i < 80; i++) {
      w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
   }
   uint32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
   for (int i = 0; i < 80; i++) {
      uint32 f, k;
      if (i < 20) {
         f = (b & c) | (~b & d);
         k = 0x5A827999;
      } else if (i < 40) {
         f = b ^ c ^ d;
         k = 0x6ED9EBA1;
      } else if (i < 60) {
         f = (b & c) | (b & d) | (c & d);
         k = 0x8F1BBCDC;
      } else {
         f = b ^ c ^ d;
         k = 0xCA62C1D6;
      }
      uint32 t = Rotl(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = t;
   }
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
   state[4] += e;
}

}  // namespace

void
Sha1_Init(Sha1Context *ctx)
{
   ctx->state[0] = 0x67452301;
   ctx->state[1] = 0xEFCDAB89;
   ctx->state[2] = 0x98BADCFE;
   ctx->state[3] = 0x10325476;
   ctx->state[4] = 0xC3D2E1F0;
   ctx->bitCount = 0;
   ctx->blockUsed = 0;
}

void
Sha1_Update(Sha1Context *ctx, const void *data, size_t len)
{
   const uint8 *p = static_cast<const uint8 *>(data);
   ctx->bitCount += (uint64)len * 8;
   while (len > 0) {
      // With 60 bytes waiting and 10 coming, 4 complete the block and the other 6 start the next
      // one.
      size_t n = 64 - ctx->blockUsed;
      if (n > len) {
         n = len;
      }
      memcpy(ctx->block + ctx->blockUsed, p, n);
      ctx->blockUsed += n;
      p += n;
      len -= n;
      if (ctx->blockUsed == 64) {
         Transform(ctx->state, ctx->block);
         ctx->blockUsed = 0;
      }
   }
}

void
Sha1_Final(uint8 digest[SHA1_DIGEST_SIZE], Sha1Context *ctx)
{
   // The length must be taken before the padding, because Sha1_Update counts the padding bytes
   // too.
   uint64 bits = ctx->bitCount;
   uint8 pad = 0x80;
   Sha1_Update(ctx, &pad, 1);
   uint8 zero = 0;
   // A 3-byte message has 4 bytes in the block after the 0x80 and gets 52 zeros. With 60 message
   // bytes the zeros fill this block, which is transformed, and then 56 bytes of another.
   while (ctx->blockUsed != 56) {
      Sha1_Update(ctx, &zero, 1);
   }
   uint8 length[8];
   for (int i = 0; i < 8; i++) {
      length[i] = (uint8)(bits >> (56 - 8 * i));
   }
   // These 8 bytes bring the block from 56 to 64, so this call runs the last Transform.
   Sha1_Update(ctx, length, 8);
   for (int i = 0; i < 5; i++) {
      digest[4 * i] = (uint8)(ctx->state[i] >> 24);
      digest[4 * i + 1] = (uint8)(ctx->state[i] >> 16);
      digest[4 * i + 2] = (uint8)(ctx->state[i] >> 8);
      digest[4 * i + 3] = (uint8)ctx->state[i];
   }
   /* Key material may have passed through the context. */
   volatile uint8 *wipe = reinterpret_cast<volatile uint8 *>(ctx);
   // Writes through a volatile pointer must be carried out, even though the context is not read
   // afterwards.
   for (size_t i = 0; i < sizeof *ctx; i++) {
      wipe[i] = 0;
   }
}
