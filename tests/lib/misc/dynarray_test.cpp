/*
 * Checks an array of fixed-width elements kept in a growable byte buffer. Init sets count and
 * width, SetCount changes the count, and AddressOf turns an index into a pointer or NULL. The
 * tests follow the count and the allocation separately, since shrinking the count gives no memory
 * back until Trim. Sizes that overflow 32 bits must be refused without harm to the array, and
 * broken preconditions must end the process.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "dynarray.h"

namespace {

const char *const kAssert = "ASSERT lib/misc/dynarray:[0-9]+";

// Compares instead of subtracting, because an unsigned difference turned into int can have the
// wrong sign: 0 - UINT32_MAX is 1.
int
CompareU32(const void *a, const void *b)
{
   uint32 x = *static_cast<const uint32 *>(a);
   uint32 y = *static_cast<const uint32 *>(b);
   return x < y ? -1 : x > y;
}

// The assertion returns from Fill only; the caller goes on after a failure.
void
Fill(DynArray *a, const uint32 *values, uint32 n)
{
   ASSERT_TRUE(DynArray_SetCount(a, n));
   for (uint32 i = 0; i < n; i++) {
      *static_cast<uint32 *>(DynArray_AddressOf(a, i)) = values[i];
   }
}

TEST(DynArray, CountsAndAddressesFollowTheWidth)
{
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 3, 6));
   EXPECT_EQ(3u, DynArray_Count(&a));
   // The first block is 1024 bytes, which holds 170 whole elements of 6 bytes although 3 were
   // asked for.
   EXPECT_EQ(1024u / 6, DynArray_AllocCount(&a));
   char *base = static_cast<char *>(DynArray_AddressOf(&a, 0));
   ASSERT_NE(nullptr, base);
   EXPECT_EQ(base + 12, DynArray_AddressOf(&a, 2));
   // Index 3 lies inside the allocation but not below the count, so it has no address.
   EXPECT_EQ(nullptr, DynArray_AddressOf(&a, 3));
   EXPECT_EQ(nullptr, DynArray_AddressOf(&a, UINT32_MAX));
   DynArray_Destroy(&a);
}

TEST(DynArray, SetCountKeepsElementsAndAllocation)
{
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 0, sizeof(uint32)));
   const uint32 values[] = {7, 8, 9, 10};
   Fill(&a, values, 4);
   uint32 allocated = DynArray_AllocCount(&a);

   ASSERT_TRUE(DynArray_SetCount(&a, 2));
   EXPECT_EQ(2u, DynArray_Count(&a));
   EXPECT_EQ(allocated, DynArray_AllocCount(&a));
   EXPECT_EQ(nullptr, DynArray_AddressOf(&a, 2));

   ASSERT_TRUE(DynArray_SetCount(&a, 1000));
   EXPECT_EQ(1000u, DynArray_Count(&a));
   // 1000 elements need 4000 bytes, more than the first 1024, so this shows that growth keeps the
   // earlier contents.
   EXPECT_EQ(8u, *static_cast<uint32 *>(DynArray_AddressOf(&a, 1)));

   ASSERT_TRUE(DynArray_SetCount(&a, 3));
   ASSERT_TRUE(DynArray_Trim(&a));
   // Trim cuts the allocation to the 3 elements in use, 12 bytes.
   EXPECT_EQ(3u, DynArray_AllocCount(&a));
   EXPECT_EQ(7u, *static_cast<uint32 *>(DynArray_AddressOf(&a, 0)));
   DynArray_Destroy(&a);
}

/*
 * Counts taken from disk must not wrap: 0x20000001 elements of 8 bytes is 2^32 + 8 bytes, which
 * 32-bit arithmetic would turn into an 8-byte array.
 */
TEST(DynArray, CountsWhoseByteSizeOverflowAreRefused)
{
   // Cut to 32 bits, the later products would be 0 for 0x40000000 x 4, 2^32 - 2 for UINT32_MAX x
   // 2, and 0 for 2 x 0x80000000.
   struct Case {
      uint32 count;
      uint32 width;
   } cases[] = {
      {0x20000001u, 8},
      {0x40000000u, 4},
      {UINT32_MAX, 2},
      {2, 0x80000000u},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.count << " x " << c.width);
      DynArray a;
      EXPECT_FALSE(DynArray_Init(&a, c.count, c.width));
      EXPECT_EQ(0u, DynArray_Count(&a));
      EXPECT_EQ(0u, DynArray_AllocCount(&a));

      // A refused Init still leaves an empty array that knows its width, so a count that fits is
      // accepted afterwards.
      ASSERT_TRUE(DynArray_SetCount(&a, 1));
      EXPECT_FALSE(DynArray_SetCount(&a, c.count));
      EXPECT_EQ(1u, DynArray_Count(&a));
      DynArray_Destroy(&a);
   }
}

TEST(DynArray, QSortOrdersTheElementsInUse)
{
   DynArray a;
   ASSERT_TRUE(DynArray_Init(&a, 0, sizeof(uint32)));
   const uint32 values[] = {5, 1, 4, 1, 3, 99};
   Fill(&a, values, 6);
   ASSERT_TRUE(DynArray_SetCount(&a, 5));   /* 99 lies beyond the count and must stay put */
   DynArray_QSort(&a, CompareU32);
   const uint32 sorted[] = {1, 1, 3, 4, 5};
   for (uint32 i = 0; i < 5; i++) {
      EXPECT_EQ(sorted[i], *static_cast<uint32 *>(DynArray_AddressOf(&a, i)));
   }
   // Read through the buffer itself, because AddressOf answers NULL for index 5 once the count is
   // 5.
   EXPECT_EQ(99u, static_cast<uint32 *>(DynBuf_Get(&a.buf))[5]);
   EXPECT_EXIT(DynArray_QSort(&a, NULL), ::testing::ExitedWithCode(255), kAssert);
   DynArray_Destroy(&a);
}

TEST(DynArray, CopyNeedsAnEmptyArrayOfTheSameWidth)
{
   DynArray src;
   ASSERT_TRUE(DynArray_Init(&src, 0, sizeof(uint32)));
   const uint32 values[] = {1, 2, 3};
   Fill(&src, values, 3);

   DynArray dest;
   ASSERT_TRUE(DynArray_Init(&dest, 0, sizeof(uint32)));
   ASSERT_TRUE(DynArray_Copy(&src, &dest));
   EXPECT_EQ(3u, DynArray_Count(&dest));
   EXPECT_EQ(0, memcmp(DynArray_AddressOf(&dest, 0), values, sizeof values));
   EXPECT_NE(DynArray_AddressOf(&src, 0), DynArray_AddressOf(&dest, 0));

   DynArray wide;
   ASSERT_TRUE(DynArray_Init(&wide, 0, 8));
   DynArray zero;
   ASSERT_TRUE(DynArray_Init(&zero, 0, 0));
   // Three separate violations: a width of 8 against 4, a width of 0, and a destination that
   // already holds elements. The exits happen in child processes, so the arrays here stay intact
   // and must still be destroyed.
   EXPECT_EXIT((void)DynArray_Copy(&src, &wide), ::testing::ExitedWithCode(255), kAssert);
   EXPECT_EXIT((void)DynArray_Copy(&src, &zero), ::testing::ExitedWithCode(255), kAssert);
   EXPECT_EXIT((void)DynArray_Copy(&src, &dest), ::testing::ExitedWithCode(255), kAssert);

   DynArray_Destroy(&src);
   DynArray_Destroy(&dest);
   DynArray_Destroy(&wide);
   DynArray_Destroy(&zero);
}

}  // namespace
