/*
 * Checks a pool that hands out objects of one size, fixed at PoolCtx_Init, and keeps freed ones
 * for reuse, the newest first. PoolCtx_Free takes only the object and must find the owning pool
 * from it. PoolCtx_Destroy releases the spare objects but not those in use, so objects are freed
 * before the last destroy.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "poolCtx.h"

namespace {

TEST(PoolCtx, FreedObjectsAreReusedNewestFirst)
{
   PoolCtx pool;
   PoolCtx_Init(&pool, 40);
   void *a = PoolCtx_Alloc(&pool);
   void *b = PoolCtx_Alloc(&pool);
   ASSERT_NE(a, b);

   PoolCtx_Free(a);
   EXPECT_EQ(a, PoolCtx_Alloc(&pool));

   PoolCtx_Free(a);
   PoolCtx_Free(b);
   EXPECT_EQ(b, PoolCtx_Alloc(&pool));
   EXPECT_EQ(a, PoolCtx_Alloc(&pool));
   // Both spares are in use again, so this one must be new.
   void *c = PoolCtx_Alloc(&pool);
   EXPECT_NE(a, c);
   EXPECT_NE(b, c);

   PoolCtx_Free(NULL);
   PoolCtx_Free(a);
   PoolCtx_Free(b);
   PoolCtx_Free(c);
   PoolCtx_Destroy(&pool);   /* the leak checker confirms all three were released */
}

TEST(PoolCtx, ObjectsAreWholeAlignedAndKeepTheirContentsOnReuse)
{
   PoolCtx pool;
   PoolCtx_Init(&pool, 100);
   char *obj = static_cast<char *>(PoolCtx_Alloc(&pool));
   EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(obj) % alignof(std::max_align_t));
   // The pattern must survive the free, so the pool may not keep its own data inside these 100
   // bytes.
   memset(obj, 0xA5, 100);   /* all 100 bytes usable, checked by the address checker */
   PoolCtx_Free(obj);
   char *again = static_cast<char *>(PoolCtx_Alloc(&pool));
   ASSERT_EQ(obj, again);
   for (int i = 0; i < 100; i++) {
      ASSERT_EQ(static_cast<char>(0xA5), again[i]) << i;
   }
   PoolCtx_Free(again);
   PoolCtx_Destroy(&pool);
}

TEST(PoolCtx, EachObjectReturnsToItsOwnPool)
{
   PoolCtx small;
   PoolCtx big;
   PoolCtx_Init(&small, 8);
   PoolCtx_Init(&big, 4096);
   void *s = PoolCtx_Alloc(&small);
   void *b = PoolCtx_Alloc(&big);
   PoolCtx_Free(b);
   PoolCtx_Free(s);
   EXPECT_EQ(s, PoolCtx_Alloc(&small));
   EXPECT_EQ(b, PoolCtx_Alloc(&big));
   PoolCtx_Free(s);
   PoolCtx_Free(b);
   PoolCtx_Destroy(&small);
   PoolCtx_Destroy(&big);
}

TEST(PoolCtx, DestroyLeavesObjectsInUseAlone)
{
   PoolCtx pool;
   PoolCtx_Init(&pool, 16);
   char *inUse = static_cast<char *>(PoolCtx_Alloc(&pool));
   void *spare = PoolCtx_Alloc(&pool);
   // 11 bytes are the 10 characters and the closing NUL.
   memcpy(inUse, "still here", 11);
   PoolCtx_Free(spare);
   PoolCtx_Destroy(&pool);
   EXPECT_STREQ("still here", inUse);

   // The late object goes back to the destroyed pool, and the second destroy releases it.
   PoolCtx_Free(inUse);
   PoolCtx_Destroy(&pool);
}

}  // namespace
