/*
 * Checks a vector of bits stored in 32-bit words: rounding of its size, placement of bits, index
 * limits and resizing. The tests read numBits, numWords and words directly, next to the calls, so
 * they pin the layout as well as the behaviour. Resize takes the address of the pointer because
 * the vector may move, and a refused size must leave the old vector usable.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "bitvector.h"

namespace {

// Two patterns, because index failures in Set, Test and Clear are reported from lib/public, and
// size or NULL failures in Alloc and Resize from lib/misc.
const char *const kAssert = "ASSERT lib/misc/bitvector:[0-9]+";
const char *const kInlineAssert = "ASSERT lib/public/bitvector:[0-9]+";

TEST(BitVector, SizesAreRoundedUpToWholeWords)
{
   struct {
      uint32 requested;
      uint32 bits;
   } cases[] = {{0, 0}, {1, 32}, {32, 32}, {33, 64}, {1000, 1024}};
   for (const auto &c : cases) {
      BitVector *bv = BitVector_Alloc(c.requested);
      EXPECT_EQ(c.bits, bv->numBits) << c.requested;
      EXPECT_EQ(c.bits / 32, bv->numWords) << c.requested;
      for (uint32 w = 0; w < bv->numWords; w++) {
         EXPECT_EQ(0u, bv->words[w]) << "new vectors start clear";
      }
      BitVector_Free(bv);
   }
}

TEST(BitVector, BitsLiveInWordsFromTheLeastSignificantBit)
{
   BitVector *bv = BitVector_Alloc(64);
   BitVector_Set(bv, 0);
   BitVector_Set(bv, 33);
   BitVector_Set(bv, 63);
   EXPECT_EQ(0x1u, bv->words[0]);
   // Bit 33 is bit 1 of word 1 (0x2) and bit 63 is its bit 31 (0x80000000).
   EXPECT_EQ(0x80000002u, bv->words[1]);
   EXPECT_TRUE(BitVector_Test(bv, 33));
   EXPECT_FALSE(BitVector_Test(bv, 32));
   BitVector_Clear(bv, 33);
   EXPECT_FALSE(BitVector_Test(bv, 33));
   EXPECT_TRUE(BitVector_Test(bv, 63));
   BitVector_Free(bv);
}

TEST(BitVector, IndicesOutsideTheRoundedCountAreFatal)
{
   BitVector *bv = BitVector_Alloc(1);
   // One requested bit was rounded up to 32, so index 31 is valid and 32 is the first one outside.
   BitVector_Set(bv, 31);
   EXPECT_TRUE(BitVector_Test(bv, 31));
   EXPECT_EXIT(BitVector_Set(bv, 32), ::testing::ExitedWithCode(255), kInlineAssert);
   EXPECT_EXIT((void)BitVector_Test(bv, -1), ::testing::ExitedWithCode(255), kInlineAssert);
   // 2^32 cut to 32 bits would be 0, a valid index, so the check must see the full 64-bit value.
   EXPECT_EXIT(BitVector_Clear(bv, INT64_C(1) << 32), ::testing::ExitedWithCode(255),
               kInlineAssert);
   BitVector_Free(bv);
}

TEST(BitVector, ResizeKeepsOldBitsAndClearsNewOnes)
{
   BitVector *bv = BitVector_Alloc(32);
   for (int i = 0; i < 32; i++) {
      BitVector_Set(bv, i);
   }
   BitVector *before = bv;
   ASSERT_TRUE(BitVector_Resize(&bv, 20));
   EXPECT_EQ(before, bv) << "same rounded size: no change";

   ASSERT_TRUE(BitVector_Resize(&bv, 40));
   EXPECT_EQ(64u, bv->numBits);
   EXPECT_EQ(2u, bv->numWords);
   for (int i = 0; i < 64; i++) {
      EXPECT_EQ(i < 32, BitVector_Test(bv, i)) << i;
   }

   /* Large growth: fresh memory is rarely zero under the address checker. */
   ASSERT_TRUE(BitVector_Resize(&bv, 100000));
   EXPECT_EQ(100000u, bv->numBits);
   // Starts at word 1, since word 0 still holds the 32 bits set at the beginning.
   for (uint32 w = 1; w < bv->numWords; w++) {
      ASSERT_EQ(0u, bv->words[w]) << w;
   }

   ASSERT_TRUE(BitVector_Resize(&bv, 1));
   EXPECT_EQ(32u, bv->numBits);
   EXPECT_EQ(0xFFFFFFFFu, bv->words[0]);
   BitVector_Free(bv);
}

TEST(BitVector, CountsThatCannotBeRoundedAreRefused)
{
   BitVector *bv = BitVector_Alloc(8);
   BitVector_Set(bv, 3);
   BitVector *before = bv;
   EXPECT_FALSE(BitVector_Resize(&bv, UINT32_MAX));
   EXPECT_EQ(before, bv);
   EXPECT_EQ(32u, bv->numBits);
   EXPECT_TRUE(BitVector_Test(bv, 3));
   // UINT32_MAX - 30 is 2^32 - 31, one more than the largest multiple of 32 that fits, hence the
   // smallest count that cannot be rounded up.
   EXPECT_EXIT((void)BitVector_Alloc(UINT32_MAX - 30), ::testing::ExitedWithCode(255), kAssert);
   EXPECT_EXIT((void)BitVector_Resize(NULL, 8), ::testing::ExitedWithCode(255), kAssert);
   BitVector_Free(bv);
}

}  // namespace
