#include <cstdint>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "bitmap.h"

namespace {

/* Sizes of the three node kinds, measured from a bitmap as it grows. */
struct NodeSizes {
   size_t root;
   size_t middle;
   size_t leaf;
};

NodeSizes
MeasureNodes()
{
   Bitmap *bm = Bitmap_Create();
   NodeSizes s;
   s.root = Bitmap_MemoryBytes(bm);
   Bitmap_Set(bm, 0, TRUE);
   size_t withLeaf = Bitmap_MemoryBytes(bm);
   Bitmap_Set(bm, 1u << 14, TRUE);   /* second leaf under the same middle node */
   s.leaf = Bitmap_MemoryBytes(bm) - withLeaf;
   s.middle = withLeaf - s.root - s.leaf;
   Bitmap_Destroy(&bm);
   return s;
}

/* Sets (or clears) every index in [first, first + count). */
void
SetRange(Bitmap *bm, uint32 first, uint32 count, Bool value)
{
   for (uint32 i = 0; i < count; i++) {
      Bitmap_Set(bm, first + i, value);
   }
}

TEST(Bitmap, NewBitmapIsClearEverywhere)
{
   Bitmap *bm = Bitmap_Create();
   for (uint32 index : {0u, 1u, 31u, 0x7FFFFFu, 0x800000u, 0x80000000u, 0xFFFFFFFFu}) {
      EXPECT_FALSE(Bitmap_Test(bm, index)) << index;
   }
   EXPECT_EQ(5u, Bitmap_FindNext(bm, 5, TRUE));
   EXPECT_EQ(6u, Bitmap_FindNext(bm, 5, FALSE));
   EXPECT_EQ(0xFFFFFFFFu, Bitmap_FindNext(bm, 0xFFFFFFFEu, FALSE));
   Bitmap_Destroy(&bm);
   EXPECT_EQ(nullptr, bm);
}

TEST(Bitmap, SetAnswersThePreviousValue)
{
   Bitmap *bm = Bitmap_Create();
   struct {
      uint32 index;
      Bool value;
      Bool previous;
   } steps[] = {
      {7, TRUE, FALSE}, {7, TRUE, TRUE}, {8, FALSE, FALSE}, {7, FALSE, TRUE}, {7, FALSE, FALSE},
      {0xFFFFFFFFu, TRUE, FALSE}, {0xFFFFFFFFu, TRUE, TRUE},
   };
   for (const auto &s : steps) {
      EXPECT_EQ(s.previous, Bitmap_Set(bm, s.index, s.value)) << s.index << " <- " << s.value;
      EXPECT_EQ(s.value, Bitmap_Test(bm, s.index));
   }
   Bitmap_Destroy(&bm);
}

TEST(Bitmap, NodesAreMadeOnlyWhereNeededAndFreedWhenUniform)
{
   NodeSizes n = MeasureNodes();
   Bitmap *bm = Bitmap_Create();
   ASSERT_EQ(n.root, Bitmap_MemoryBytes(bm));

   Bitmap_Set(bm, 0xFFFFFFFFu, TRUE);
   EXPECT_EQ(n.root + n.middle + n.leaf, Bitmap_MemoryBytes(bm));
   Bitmap_Set(bm, 0xFFFFFFFFu, FALSE);
   EXPECT_EQ(n.root, Bitmap_MemoryBytes(bm));

   /* A full word leaves its leaf in place: the leaf still holds 511 clear words. */
   SetRange(bm, 64, 32, TRUE);
   EXPECT_EQ(n.root + n.middle + n.leaf, Bitmap_MemoryBytes(bm));

   /* All 16384 bits under one middle slot: the leaf goes, the slot stands for them all. */
   SetRange(bm, 0, 16384, TRUE);
   EXPECT_EQ(n.root + n.middle, Bitmap_MemoryBytes(bm));
   EXPECT_TRUE(Bitmap_Test(bm, 0));
   EXPECT_TRUE(Bitmap_Test(bm, 16383));
   EXPECT_FALSE(Bitmap_Test(bm, 16384));
   Bitmap_Destroy(&bm);
}

/*
 * One whole root slot (2^23 bits) set and collapsed, then one bit cleared inside it: the nodes
 * rebuilt on the way must start all ones.
 */
class BitmapFullSlot : public ::testing::Test {
protected:
   static constexpr uint32 kFirst = 3u << 23;
   static constexpr uint32 kCount = 1u << 23;

   void SetUp() override
   {
      sizes = MeasureNodes();
      bm = Bitmap_Create();
      SetRange(bm, kFirst, kCount, TRUE);
   }

   void TearDown() override { Bitmap_Destroy(&bm); }

   NodeSizes sizes;
   Bitmap *bm = nullptr;
};

TEST_F(BitmapFullSlot, CollapsesIntoTheRoot)
{
   EXPECT_EQ(sizes.root, Bitmap_MemoryBytes(bm));
   EXPECT_FALSE(Bitmap_Test(bm, kFirst - 1));
   EXPECT_TRUE(Bitmap_Test(bm, kFirst));
   EXPECT_TRUE(Bitmap_Test(bm, kFirst + kCount - 1));
   EXPECT_FALSE(Bitmap_Test(bm, kFirst + kCount));
   EXPECT_EQ(kFirst, Bitmap_FindNext(bm, 0, TRUE));
   EXPECT_EQ(kFirst + kCount, Bitmap_FindNext(bm, kFirst, FALSE));
   EXPECT_TRUE(Bitmap_Set(bm, kFirst + 12345, TRUE));
   EXPECT_EQ(sizes.root, Bitmap_MemoryBytes(bm));
}

TEST_F(BitmapFullSlot, ClearingOneBitRebuildsAllOnesNodes)
{
   const uint32 hole = kFirst + 0x12345;
   EXPECT_TRUE(Bitmap_Set(bm, hole, FALSE));
   EXPECT_EQ(sizes.root + sizes.middle + sizes.leaf, Bitmap_MemoryBytes(bm));
   EXPECT_FALSE(Bitmap_Test(bm, hole));
   for (uint32 index : {kFirst, hole - 1, hole + 1, hole + 32, hole + 16384, kFirst + kCount - 1}) {
      EXPECT_TRUE(Bitmap_Test(bm, index)) << std::hex << index;
   }
   EXPECT_EQ(hole, Bitmap_FindNext(bm, kFirst, FALSE));
   EXPECT_EQ(kFirst + kCount, Bitmap_FindNext(bm, hole, FALSE));
   EXPECT_EQ(hole + 1, Bitmap_FindNext(bm, hole - 1, TRUE));

   EXPECT_FALSE(Bitmap_Set(bm, hole, TRUE));
   EXPECT_EQ(sizes.root, Bitmap_MemoryBytes(bm));
}

TEST(Bitmap, FindNextAnswersTheNextIndexWithTheValue)
{
   struct {
      std::set<uint32> bits;
      uint32 start;
      Bool value;
      uint32 expected;
   } cases[] = {
      {{3, 70}, 9, TRUE, 70},
      {{10, 11}, 9, FALSE, 12},
      {{9}, 9, TRUE, 9},                           /* start itself never counts */
      {{0x12345678u}, 0, TRUE, 0x12345678u},       /* across empty middle and root slots */
      {{0xFFFFFFFFu}, 0x10u, TRUE, 0xFFFFFFFFu},
      {{0xFFFFFFFFu}, 0xFFFFFFFEu, FALSE, 0xFFFFFFFEu},
      {{5}, 0xFFFFFFFFu, TRUE, 0xFFFFFFFFu},        /* nothing lies above the last index */
      {{31, 32}, 30, TRUE, 31},
      {{31, 32}, 31, TRUE, 32},
   };
   for (const auto &c : cases) {
      Bitmap *bm = Bitmap_Create();
      for (uint32 b : c.bits) {
         Bitmap_Set(bm, b, TRUE);
      }
      EXPECT_EQ(c.expected, Bitmap_FindNext(bm, c.start, c.value))
         << "start " << c.start << " value " << c.value;
      Bitmap_Destroy(&bm);
   }
}

/*
 * Random sets and clears in a dense window that spans leaf-word, leaf and middle-node
 * boundaries, checked against a plain set; dense phases drive words and nodes to collapse.
 */
TEST(Bitmap, AgreesWithAPlainSetUnderRandomUse)
{
   const uint32 base = (5u << 23) - 20000;   /* straddles two root slots */
   const uint32 span = 40000;
   std::mt19937 rng(12345);
   Bitmap *bm = Bitmap_Create();
   std::set<uint32> model;

   for (int phase = 0; phase < 6; phase++) {
      /* Alternate mostly-set and mostly-clear phases so that whole ranges become uniform. */
      Bool bias = phase % 2 == 0;
      for (int op = 0; op < 60000; op++) {
         uint32 index = base + rng() % span;
         Bool value = (rng() % 8 != 0) == bias;
         Bool expectedOld = model.count(index) != 0;
         ASSERT_EQ(expectedOld, Bitmap_Set(bm, index, value)) << index;
         if (value) {
            model.insert(index);
         } else {
            model.erase(index);
         }
      }
      for (uint32 index = base - 64; index < base + span + 64; index++) {
         ASSERT_EQ(model.count(index) != 0, Bitmap_Test(bm, index)) << index;
      }
      for (int probe = 0; probe < 2000; probe++) {
         uint32 start = base - 40 + rng() % (span + 80);
         auto next = model.upper_bound(start);
         uint32 expectSet = next == model.end() ? start : *next;
         ASSERT_EQ(expectSet, Bitmap_FindNext(bm, start, TRUE)) << start;
         uint32 expectClear = start + 1;
         while (model.count(expectClear) != 0) {
            expectClear++;
         }
         ASSERT_EQ(expectClear, Bitmap_FindNext(bm, start, FALSE)) << start;
      }
   }
   for (uint32 index : std::set<uint32>(model)) {
      Bitmap_Set(bm, index, FALSE);
   }
   EXPECT_EQ(MeasureNodes().root, Bitmap_MemoryBytes(bm));
   Bitmap_Destroy(&bm);
}

TEST(Bitmap, NullBitmapIsFatal)
{
   EXPECT_EXIT((void)Bitmap_Test(NULL, 0), ::testing::ExitedWithCode(255),
               "ASSERT lib/misc/bitmap:[0-9]+");
   Bitmap *none = NULL;
   EXPECT_EXIT(Bitmap_Destroy(&none), ::testing::ExitedWithCode(255),
               "ASSERT lib/misc/bitmap:[0-9]+");
}

}  // namespace
