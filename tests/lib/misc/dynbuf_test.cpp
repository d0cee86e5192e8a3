/*
 * Checks a growable byte buffer with three fields: data, size in use and size allocated. Append
 * and Enlarge grow the allocation, SetSize moves only the size, and Trim gives back what is
 * unused. Other tests follow who owns the block through Attach, Detach, AllocGet, Copy and
 * Destroy. Several read or fake the fields directly, so they depend on the layout and on which
 * fields a call leaves as they were.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dynbuf.h"

namespace {

const char *const kAssert = "ASSERT lib/misc/dynbuf:[0-9]+";

// Uses the size in use, as the data has no ending NUL and the rest of the allocation is undefined.
std::string
Contents(const DynBuf &b)
{
   return std::string(static_cast<const char *>(b.data), b.size);
}

// The appends are made in order on one buffer; allocated is the size expected after the last of
// them.
struct GrowthCase {
   const char *name;
   std::vector<size_t> appends;
   uint32 allocated;
};

class DynBufGrowth : public ::testing::TestWithParam<GrowthCase> {};

// The new allocation is the largest of 1024, twice the old one and the bytes needed. After 1000
// bytes the block is 1024; 3000 more need 4000, beyond 2048, so it becomes 4000. Four times 700
// goes 1024, 2048, 4096, and the last piece fits.
TEST_P(DynBufGrowth, AllocatesAsTheGrowthRuleSays)
{
   const GrowthCase &c = GetParam();
   DynBuf b;
   DynBuf_Init(&b);
   std::string expected;
   // Pieces get different letters, so one copied to the wrong place changes the contents.
   char fill = 'a';
   for (size_t len : c.appends) {
      std::string piece(len, fill++);
      ASSERT_TRUE(DynBuf_Append(&b, piece.data(), piece.size()));
      expected += piece;
   }
   EXPECT_EQ(c.allocated, DynBuf_GetAllocatedSize(&b));
   EXPECT_EQ(expected, Contents(b));
   DynBuf_Destroy(&b);
}

INSTANTIATE_TEST_SUITE_P(
   Cases, DynBufGrowth,
   ::testing::Values(GrowthCase{"OneByte", {1}, 1024},
                     GrowthCase{"ExactlyTheFirstBlock", {1024}, 1024},
                     GrowthCase{"OneMoreDoubles", {1024, 1}, 2048},
                     GrowthCase{"LargeFirstAppendIsExact", {5000}, 5000},
                     GrowthCase{"AppendBeyondDoubleIsExact", {1000, 3000}, 4000},
                     GrowthCase{"RepeatedDoubling", {700, 700, 700, 700}, 4096}),
   [](const ::testing::TestParamInfo<GrowthCase> &info) { return info.param.name; });

TEST(DynBuf, EmptyAppendSucceedsAndChangesNothing)
{
   DynBuf b;
   DynBuf_Init(&b);
   // A NULL source is allowed when the length is 0, and no first block is allocated for it.
   EXPECT_TRUE(DynBuf_Append(&b, NULL, 0));
   EXPECT_EQ(nullptr, b.data);
   EXPECT_EQ(0u, b.size);
   EXPECT_EQ(0u, b.allocated);

   ASSERT_TRUE(DynBuf_Append(&b, "xy", 2));
   EXPECT_TRUE(DynBuf_Append(&b, NULL, 0));
   EXPECT_EQ("xy", Contents(b));
   DynBuf_Destroy(&b);
}

/*
 * Sizes near the 32-bit limit are faked into the fields: the refusal must come before any
 * allocation or copy, so the buffer never needs the memory.
 */
TEST(DynBuf, GrowthBeyondThirtyTwoBitsFailsWithoutChange)
{
   char small[16] = "0123456789";
   DynBuf b;
   // The data is stack memory, so this buffer must not be destroyed or really reallocated.
   b.data = small;
   b.size = UINT32_MAX - 10;
   b.allocated = UINT32_MAX - 10;

   // UINT32_MAX - 10 + 11 is 2^32, which would wrap to 0 in 32 bits and look as if it fitted.
   EXPECT_FALSE(DynBuf_Append(&b, small, 11));
   // Here the length itself is 2^32 and would become 0 if it were narrowed before the check.
   EXPECT_FALSE(DynBuf_Append(&b, small, (size_t)UINT32_MAX + 1));
   EXPECT_FALSE(DynBuf_Enlarge(&b, (size_t)UINT32_MAX + 1));
   EXPECT_EQ(small, b.data);
   EXPECT_EQ(UINT32_MAX - 10, b.size);
   EXPECT_EQ(UINT32_MAX - 10, b.allocated);

   DynBuf empty;
   DynBuf_Init(&empty);
   EXPECT_FALSE(DynBuf_Append(&empty, small, (size_t)UINT32_MAX + 1));
   EXPECT_EQ(nullptr, empty.data);
   EXPECT_EQ(0u, empty.allocated);
}

TEST(DynBuf, SetSizeUpToTheAllocation)
{
   DynBuf b;
   DynBuf_Init(&b);
   // Asking for 10 bytes allocates the 1024-byte minimum, and SetSize may then use all of it.
   ASSERT_TRUE(DynBuf_Enlarge(&b, 10));
   DynBuf_SetSize(&b, DynBuf_GetAllocatedSize(&b));
   EXPECT_EQ(1024u, DynBuf_GetSize(&b));
   EXPECT_EXIT(DynBuf_SetSize(&b, DynBuf_GetAllocatedSize(&b) + 1), ::testing::ExitedWithCode(255),
               kAssert);
   DynBuf_Destroy(&b);
}

TEST(DynBuf, TrimReallocatesToTheBytesInUse)
{
   DynBuf b;
   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "hello", 5));
   ASSERT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(5u, DynBuf_GetAllocatedSize(&b));
   EXPECT_EQ("hello", Contents(b));

   // With nothing in use, Trim frees the block and leaves data NULL.
   DynBuf_SetSize(&b, 0);
   ASSERT_TRUE(DynBuf_Trim(&b));
   EXPECT_EQ(0u, DynBuf_GetAllocatedSize(&b));
   EXPECT_EQ(nullptr, DynBuf_Get(&b));
   DynBuf_Destroy(&b);
}

TEST(DynBuf, OwnershipMovesWithAttachDetachAndAllocGet)
{
   DynBuf b;
   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "old", 3));

   // Comes from malloc because the buffer takes it over and will free or reallocate it.
   char *block = static_cast<char *>(malloc(4));
   memcpy(block, "new!", 4);
   DynBuf_Attach(&b, 4, block);   /* the old data must be freed (the leak checker watches) */
   EXPECT_EQ(block, DynBuf_Get(&b));
   EXPECT_EQ(4u, DynBuf_GetSize(&b));
   EXPECT_EQ(4u, DynBuf_GetAllocatedSize(&b));

   char *copy = static_cast<char *>(DynBuf_AllocGet(&b));
   ASSERT_NE(nullptr, copy);
   EXPECT_NE(block, copy);
   EXPECT_EQ(0, memcmp(copy, "new!", 4));
   free(copy);

   // Detach hands the block to the caller, who frees it. Size and allocated keep describing it, so
   // Init must run before the buffer is used again.
   void *detached = DynBuf_Detach(&b);
   EXPECT_EQ(block, detached);
   EXPECT_EQ(nullptr, DynBuf_Get(&b));
   EXPECT_EQ(4u, DynBuf_GetSize(&b));
   free(detached);

   DynBuf_Init(&b);
   ASSERT_TRUE(DynBuf_Append(&b, "z", 1));
   DynBuf_Destroy(&b);
   // Destroy clears the pointer but not the two sizes; the buffer needs Init before reuse.
   EXPECT_EQ(nullptr, b.data);
   EXPECT_EQ(1u, b.size);
   EXPECT_EQ(1024u, b.allocated);
}

TEST(DynBuf, AllocGetOfAnEmptyBufferIsStillAnAllocation)
{
   DynBuf b;
   DynBuf_Init(&b);
   // Size 0 and NULL data still give a block, which the caller must free.
   void *copy = DynBuf_AllocGet(&b);
   EXPECT_NE(nullptr, copy);
   free(copy);
}

TEST(DynBuf, CopyIsIndependentOfItsSource)
{
   DynBuf src;
   DynBuf_Init(&src);
   ASSERT_TRUE(DynBuf_Append(&src, "abc", 3));
   DynBuf dest;
   DynBuf_Init(&dest);
   ASSERT_TRUE(DynBuf_Copy(&src, &dest));
   EXPECT_EQ(3u, dest.size);
   // The copy takes over the source's allocated size, 1024, and not just the 3 bytes in use.
   EXPECT_EQ(1024u, dest.allocated);
   EXPECT_NE(src.data, dest.data);
   src.data[0] = 'X';
   EXPECT_EQ("abc", Contents(dest));
   /* The copy's full allocation is usable. */
   std::string more(1021, 'm');
   // 3 + 1021 is exactly 1024, so the append must fit without growing.
   ASSERT_TRUE(DynBuf_Append(&dest, more.data(), more.size()));
   EXPECT_EQ(1024u, dest.allocated);

   // The destination must be empty; this one already has data.
   EXPECT_EXIT((void)DynBuf_Copy(&src, &dest), ::testing::ExitedWithCode(255), kAssert);
   DynBuf_Destroy(&src);
   DynBuf_Destroy(&dest);
}

TEST(DynBuf, BrokenContractsAreFatal)
{
   DynBuf b;
   DynBuf_Init(&b);
   // NULL is refused once the length is not 0.
   EXPECT_EXIT((void)DynBuf_Append(&b, NULL, 1), ::testing::ExitedWithCode(255), kAssert);
   EXPECT_EXIT(DynBuf_Init(NULL), ::testing::ExitedWithCode(255), kAssert);
   EXPECT_EXIT((void)DynBuf_GetSize(NULL), ::testing::ExitedWithCode(255), kAssert);
}

}  // namespace
