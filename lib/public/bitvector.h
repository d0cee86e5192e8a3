/*
 * BitVector: a resizable bit vector in one heap block. No locking, no global state.
 *
 * The bit count is the requested count rounded up to a multiple of 32; bit i lives in word
 * i / 32 at bit position i mod 32 (from the least significant bit). An index below 0 or not
 * below the rounded bit count is a fatal assertion ("ASSERT %s:%d\n").
 */
#pragma once

#include "checks.h"
#include "basicTypes.h"

typedef struct BitVector {
   uint32 numBits;   /* requested count rounded up to a multiple of 32 */
   uint32 numWords;  /* numBits / 32 */
   uint32 words[];
} BitVector;

/*
 * A new vector of n bits (rounded up), all clear; free it with BitVector_Free. Out of memory,
 * or an n whose rounding does not fit in 32 bits, is fatal.
 */
[[nodiscard]] BitVector *BitVector_Alloc(uint32 n);

/*
 * Resizes *bv to n bits (rounded up). TRUE without change when the rounded count is the same;
 * otherwise the vector is reallocated, bits added by growth are clear and the possibly moved
 * vector is stored back in *bv. FALSE, with the old vector valid and unchanged, when memory
 * fails or n cannot be rounded in 32 bits. A NULL vector is a fatal assertion.
 */
[[nodiscard]] Bool BitVector_Resize(BitVector **bv, uint32 n);

void BitVector_Free(BitVector *bv);

static inline void
BitVector_Set(BitVector *bv, int64 i)
{
   ASSERT(bv != NULL);
   ASSERT(i >= 0 && i < (int64)bv->numBits);
   bv->words[i / 32] |= 1u << (i % 32);
}

static inline void
BitVector_Clear(BitVector *bv, int64 i)
{
   ASSERT(bv != NULL);
   ASSERT(i >= 0 && i < (int64)bv->numBits);
   bv->words[i / 32] &= ~(1u << (i % 32));
}

static inline Bool
BitVector_Test(const BitVector *bv, int64 i)
{
   ASSERT(bv != NULL);
   ASSERT(i >= 0 && i < (int64)bv->numBits);
   return (bv->words[i / 32] >> (i % 32)) & 1u;
}
