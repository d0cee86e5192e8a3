/*
 * Resizable bit vectors in one heap block. The bit operations are inline in bitvector.h.
 */
#include <cstdlib>
#include <cstring>

#include "bitvector.h"
#include "checks.h"

namespace {

/* The rounded bit count of n, or FALSE when it does not fit the 32-bit count field. */
Bool
RoundedBits(uint32 n, uint32 *bits)
{
   uint64 rounded = (static_cast<uint64>(n) + 31) / 32 * 32;
   if (rounded > UINT32_MAX) {
      return FALSE;
   }
   *bits = static_cast<uint32>(rounded);
   return TRUE;
}

size_t
BlockSize(uint32 numWords)
{
   return sizeof(BitVector) + static_cast<size_t>(numWords) * sizeof(uint32);
}

}  // namespace

BitVector *
BitVector_Alloc(uint32 n)
{
   uint32 bits = 0;
   Bool fits = RoundedBits(n, &bits);
   ASSERT(fits);
   uint32 words = bits / 32;
   BitVector *bv = static_cast<BitVector *>(calloc(1, BlockSize(words)));
   ASSERT_MEM_ALLOC(bv);
   bv->numBits = bits;
   bv->numWords = words;
   return bv;
}

Bool
BitVector_Resize(BitVector **bvp, uint32 n)
{
   ASSERT(bvp != NULL);
   ASSERT(*bvp != NULL);
   uint32 bits = 0;
   if (!RoundedBits(n, &bits)) {
      return FALSE;
   }
   if (bits == (*bvp)->numBits) {
      return TRUE;
   }
   uint32 oldWords = (*bvp)->numWords;
   uint32 words = bits / 32;
   BitVector *bv = static_cast<BitVector *>(realloc(*bvp, BlockSize(words)));
   if (bv == NULL) {
      return FALSE;
   }
   if (words > oldWords) {
      memset(&bv->words[oldWords], 0, static_cast<size_t>(words - oldWords) * sizeof(uint32));
   }
   bv->numBits = bits;
   bv->numWords = words;
   *bvp = bv;
   return TRUE;
}

void
BitVector_Free(BitVector *bv)
{
   free(bv);
}
