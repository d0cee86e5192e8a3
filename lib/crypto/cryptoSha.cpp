/*
 * SHA-1 and SHA-256 of FIPS 180-2.
 *
 * Both algorithms share the buffering and padding: the context's bit count tells how many
 * bytes wait in the buffer ((low word / 8) mod 64), and the buffer never holds a complete
 * block when a routine returns. Whole blocks are compressed straight from the caller's
 * data. The compression loops are kept rolled; they are small and the generator calls
 * them once per 20 bytes.
 */

#include "cryptoSha.h"

#include <cstring>

#include <openssl/crypto.h>

// Computes SHA-1 and SHA-256 digests from data given in pieces of any size. Init loads the
// starting state, Update passes data to Feed, and Final calls Finish, which pads by way of Feed
// and writes out the state. Feed and Finish are shared templates that receive the compression step
// as a parameter, while each Transform works on a bare state and needs no context. Final wipes the
// context, so it must be initialised again before reuse.
const uint32 CryptoSHA1_InitialState[5] = {
   0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0,
};

namespace {

const uint32 kSHA256Initial[8] = {
   0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

/* First 32 bits of the fractional parts of the cube roots of the first 64 primes. */
const uint32 kSHA256K[64] = {
   0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
   0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
   0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
   0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
   0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
   0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
   0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
   0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
   0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
   0xc67178f2,
};

// Valid for n from 1 to 31; 0 would shift a 32-bit value by 32, which is undefined.
inline uint32
Rotl(uint32 x, int n)
{
   return (x << n) | (x >> (32 - n));
}

inline uint32
Rotr(uint32 x, int n)
{
   return (x >> n) | (x << (32 - n));
}

// Reading byte by byte works at any alignment and host byte order: 01 02 03 04 gives 0x01020304.
inline uint32
Be32(const uint8 *p)
{
   return ((uint32)p[0] << 24) | ((uint32)p[1] << 16) | ((uint32)p[2] << 8) | p[3];
}

inline void
PutBe32(uint8 *p, uint32 v)
{
   p[0] = (uint8)(v >> 24);
   p[1] = (uint8)(v >> 16);
   p[2] = (uint8)(v >> 8);
   p[3] = (uint8)v;
}

/*
 * The shared streaming half of both algorithms, over a context with state, count and
 * buffer members and a compression step for its state.
 */
template <typename Ctx, void (*Compress)(uint32 *, const uint8 *)>
void
Feed(Ctx *ctx, const uint8 *data, uint32 length)
{
   // Taken before the count changes below. After 70 bytes the count is 560 bits, so j is 70 mod 64
   // = 6.
   uint32 j = (ctx->count[0] >> 3) & 63;
   uint32 low = ctx->count[0] + (length << 3);
   // A sum smaller than the old value means the low word wrapped, so one is carried into the high
   // word.
   if (low < ctx->count[0]) {
      ctx->count[1]++;
   }
   ctx->count[0] = low;
   // These are the three bits that length << 3 pushes out: 0x40000000 bytes add 0 to the low word
   // and 2 to the high one.
   ctx->count[1] += length >> 29;

   if (j + length < 64) {
      memcpy(ctx->buffer + j, data, length);
      return;
   }
   // With j = 10 and length = 200, 54 bytes complete the buffer, blocks at offsets 54 and 118 are
   // compressed directly, and the last 18 bytes are kept.
   uint32 i = 64 - j;
   memcpy(ctx->buffer + j, data, i);
   Compress(ctx->state, ctx->buffer);
   for (; i + 63 < length; i += 64) {
      Compress(ctx->state, data + i);
   }
   memcpy(ctx->buffer, data + i, length - i);
}

template <typename Ctx, void (*Compress)(uint32 *, const uint8 *)>
void
Finish(uint8 *digest, size_t words, Ctx *ctx)
{
   uint8 count[8];
   // The message length must be saved before padding, because Feed counts the padding bytes too.
   PutBe32(count, ctx->count[1]);
   PutBe32(count + 4, ctx->count[0]);

   static const uint8 one = 0x80;
   static const uint8 zero = 0x00;
   Feed<Ctx, Compress>(ctx, &one, 1);
   // 448 bits is 56 bytes, leaving 8 for the length. A 3-byte message gets 0x80 and 52 zeros; a
   // 60-byte one has no room left and gets 0x80 and 59 zeros, running into a second block.
   while ((ctx->count[0] & 511) != 448) {
      Feed<Ctx, Compress>(ctx, &zero, 1);
   }
   // These 8 bytes fill the block exactly and so trigger the last compression; the state is not
   // final before this.
   Feed<Ctx, Compress>(ctx, count, 8);
   for (size_t w = 0; w < words; w++) {
      PutBe32(digest + 4 * w, ctx->state[w]);
   }
   OPENSSL_cleanse(ctx, sizeof *ctx);
   OPENSSL_cleanse(count, sizeof count);
}

void
SHA1Compress(uint32 *state, const uint8 *block)
{
   CryptoSHA1_Transform(state, block);
}

void
SHA256Compress(uint32 *state, const uint8 *block)
{
   CryptoSHA256_Transform(state, block);
}

} // namespace

void
CryptoSHA1_Transform(uint32 state[5], const uint8 block[CRYPTO_SHA_BLOCK_SIZE])
{
   // A ring of 16 words replaces the full 80-word schedule, since no step looks back further than
   // 16.
   uint32 w[16];
   for (int t = 0; t < 16; t++) {
      w[t] = Be32(block + 4 * t);
   }
   uint32 a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
   for (int t = 0; t < 80; t++) {
      if (t >= 16) {
         // Slot t & 15 still holds word t - 16 when it is read, then takes word t. At t = 16 slots
         // 13, 8, 2 and 0 are combined into slot 0.
         w[t & 15] = Rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      }
      uint32 f, k;
      if (t < 20) {
         f = (b & c) | (~b & d);
         k = 0x5a827999;
      } else if (t < 40) {
         f = b ^ c ^ d;
         k = 0x6ed9eba1;
      } else if (t < 60) {
         f = (b & c) | (b & d) | (c & d);
         k = 0x8f1bbcdc;
      } else {
         f = b ^ c ^ d;
         k = 0xca62c1d6;
      }
      uint32 temp = Rotl(a, 5) + f + e + k + w[t & 15];
      e = d;
      d = c;
      c = Rotl(b, 30);
      b = a;
      a = temp;
   }
   // The old state is added to the result; without this the rounds could be run backwards from the
   // output.
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
   state[4] += e;
   OPENSSL_cleanse(w, sizeof w);
}

void
CryptoSHA256_Transform(uint32 state[8], const uint8 block[CRYPTO_SHA_BLOCK_SIZE])
{
   uint32 w[16];
   for (int t = 0; t < 16; t++) {
      w[t] = Be32(block + 4 * t);
   }
   uint32 v[8];
   memcpy(v, state, sizeof v);
   for (int t = 0; t < 64; t++) {
      if (t >= 16) {
         uint32 w15 = w[(t - 15) & 15];
         uint32 w2 = w[(t - 2) & 15];
         uint32 s0 = Rotr(w15, 7) ^ Rotr(w15, 18) ^ (w15 >> 3);
         uint32 s1 = Rotr(w2, 17) ^ Rotr(w2, 19) ^ (w2 >> 10);
         // The += supplies the fourth term, word t - 16, which is still in this slot.
         w[t & 15] += s0 + w[(t - 7) & 15] + s1;
      }
      uint32 e = v[4];
      uint32 a = v[0];
      uint32 t1 = v[7] + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & v[5]) ^ (~e & v[6])) +
                  kSHA256K[t] + w[t & 15];
      uint32 t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) +
                  ((a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]));
      // Every variable moves down one place, so v[4] now holds the old v[3] and adding t1
      // completes it. Both t1 and t2 must be computed before the move.
      memmove(v + 1, v, 7 * sizeof v[0]);
      v[4] += t1;
      v[0] = t1 + t2;
   }
   for (int i = 0; i < 8; i++) {
      state[i] += v[i];
   }
   // The schedule and working variables derive from the message, so neither is left on the stack.
   OPENSSL_cleanse(w, sizeof w);
   OPENSSL_cleanse(v, sizeof v);
}

void
CryptoSHA1_Init(CryptoSHA1Context *ctx)
{
   memcpy(ctx->state, CryptoSHA1_InitialState, sizeof ctx->state);
   // A zero count marks the buffer as empty, so its contents need no clearing.
   ctx->count[0] = ctx->count[1] = 0;
}

void
CryptoSHA1_Update(CryptoSHA1Context *ctx, const uint8 *data, uint32 length)
{
   Feed<CryptoSHA1Context, SHA1Compress>(ctx, data, length);
}

void
CryptoSHA1_Final(uint8 digest[CRYPTO_SHA1_DIGEST_SIZE], CryptoSHA1Context *ctx)
{
   Finish<CryptoSHA1Context, SHA1Compress>(digest, 5, ctx);
}

void
CryptoSHA256_Init(CryptoSHA256Context *ctx)
{
   memcpy(ctx->state, kSHA256Initial, sizeof ctx->state);
   ctx->count[0] = ctx->count[1] = 0;
}

void
CryptoSHA256_Update(CryptoSHA256Context *ctx, const uint8 *data, uint32 length)
{
   Feed<CryptoSHA256Context, SHA256Compress>(ctx, data, length);
}

void
CryptoSHA256_Final(uint8 digest[CRYPTO_SHA256_DIGEST_SIZE], CryptoSHA256Context *ctx)
{
   // Eight state words make the 32-byte digest; SHA-1 writes five, for 20 bytes.
   Finish<CryptoSHA256Context, SHA256Compress>(digest, 8, ctx);
}
