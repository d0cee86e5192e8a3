/*
 * The grain-table cache, its buffer table, the in-memory directory and the back map.
 */
#include <string.h>

#include <vector>

#include <gtest/gtest.h>

#include "disklib/gtCache.h"
#include "disklib/sparse.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"

using namespace sparsetest;

namespace {

/* An extent object in memory only: header, grain metadata with a directory and a cache. */
class CacheFixture : public ::testing::Test {
protected:
   // The objects point at each other: extent to header and gm, gm to gd, and gd to the storage of
   // entries. That vector must therefore not be resized once SetUp has run.
   SparseExtentHeader header;
   GrainMetadata gm;
   GrainDirectory gd;
   std::vector<uint32> entries;
   SparseExtent extent;

   void SetUp() override
   {
      memset(&header, 0, sizeof header);
      // One table maps 512 grains of 128 sectors, that is 65536 sectors, so four tables make
      // 262144.
      header.capacity = 4 * 512 * 128;   /* four tables */
      header.grainSize = 128;
      header.numGTEsPerGT = 512;
      memset(&gm, 0, sizeof gm);
      gm.numGTEsPerGT = 512;
      gm.grainSize = 128;
      gm.gtBytes = 2048;
      gm.numGTs = 4;
      // Start sectors of the tables, four apart because a table of 2048 bytes fills four sectors.
      entries = {10, 14, 18, 22};
      gd.count = 4;
      gd.entries = entries.data();
      gm.gd = &gd;
      // Comes after the geometry and the directory are filled in, since gm is all that the cache
      // is created from.
      ASSERT_EQ(GrainTableCache_Create(&gm), 0u);
      memset(&extent, 0, sizeof extent);
      extent.header = &header;
      extent.grainMetadata = &gm;
   }
   void TearDown() override { GrainTableCache_Destroy(gm.gtCache); }

   /* Loads table gt with the given entries, as a completed read would. */
   void Load(uint32 gt, std::vector<std::pair<uint32, uint32>> values, bool forRead)
   {
      struct Fill {
         std::vector<std::pair<uint32, uint32>> *values;
         GrainTableCache *cache;
         uint32 gt;
      } fill = {&values, gm.gtCache, gt};
      // The callback is a plain function pointer, so the lambda cannot capture and gets its state
      // through Fill. Entries not listed are left as they are; tests that load an empty list rely
      // on the buffer arriving zeroed.
      GrainTableCache_Load(gm.gtCache, gt, [](void *data, uint32 *buffer) {
         Fill *f = static_cast<Fill *>(data);
         GrainTableCache_Pin(f->cache, f->gt);
         GrainTableCache_MarkLoading(f->cache, f->gt);
         for (auto &v : *f->values) {
            buffer[v.first] = v.second;
         }
      }, &fill);
      // The pin taken in the callback is given back and the table made valid before DropIfZero may
      // replace its buffer with the shared zero marker.
      GrainTableCache_Unpin(gm.gtCache, gt);
      GrainTableCache_MarkValid(gm.gtCache, gt);
      if (forRead) {
         GrainTableCache_DropIfZero(gm.gtCache, gt);
      }
   }
};

// A table goes from absent to loading to valid, and the lookup gives a run type once it is valid.
// Sector 384 is grain 3 of table 0.
TEST_F(CacheFixture, LookupFollowsTheLoadOfATable)
{
   int type = -1;
   uint64 sector = 3 * 128;   /* GT 0, GTE 3 */
   EXPECT_EQ(GrainTableCache_Lookup(&extent, sector, &type), GTCACHE_ABSENT);
   // This loader just marks the table and returns, which leaves the load in flight until MarkValid
   // below.
   GrainTableCache_Load(gm.gtCache, 0, [](void *data, uint32 *) {
      GrainTableCache_MarkLoading(static_cast<GrainTableCache *>(data), 0);
   }, gm.gtCache);
   EXPECT_EQ(GrainTableCache_Lookup(&extent, sector, &type), GTCACHE_LOADING);
   GrainTableCache_MarkValid(gm.gtCache, 0);

   struct { uint32 gte; int type; } cases[] = {
      {0, DISKRUN_ABSENT}, {SPARSE_MAGIC_GTE, DISKRUN_ZERO}, {1152, DISKRUN_PRESENT},
   };
   for (const auto &c : cases) {
      // SetEntry may replace an entry that is already set, as the step from the zero marker to
      // 1152 does; SetGTE asserts when 1152 is replaced by 1280.
      GrainTableCache_SetEntry(gm.gtCache, 0, 3, c.gte);
      EXPECT_EQ(GrainTableCache_Lookup(&extent, sector, &type), GTCACHE_VALID);
      EXPECT_EQ(type, c.type) << c.gte;
   }
}

TEST_F(CacheFixture, AllZeroTablesShareOneBufferUntilWrittenTo)
{
   Load(1, {}, true);
   Load(2, {}, true);
   Load(3, {{5, 1280}}, true);
   EXPECT_EQ(gm.gtCache->table->buffers[1], GRAIN_BUFFER_ZERO_MARKER);
   EXPECT_EQ(gm.gtCache->table->buffers[2], GRAIN_BUFFER_ZERO_MARKER);
   EXPECT_NE(gm.gtCache->table->buffers[3], GRAIN_BUFFER_ZERO_MARKER);
   EXPECT_EQ(GrainTableCache_PeekTable(gm.gtCache, 1), GrainTableCache_PeekTable(gm.gtCache, 2));
   EXPECT_EQ(GrainTableCache_GetGTE(gm.gtCache, 3, 5), 1280u);

   // Writing to a table on the shared buffer must first give it a buffer of its own. Otherwise
   // 1408 would also show up in table 2 and in zeroBuffer, which the next checks rule out.
   GrainTableCache_SetGTE(gm.gtCache, 1, 7, 1408);
   EXPECT_EQ(GrainTableCache_GetGTE(gm.gtCache, 1, 7), 1408u);
   EXPECT_EQ(GrainTableCache_GetGTE(gm.gtCache, 2, 7), 0u);
   const uint32 *zero = gm.gtCache->table->zeroBuffer;
   for (uint32 k = 0; k < 512; k++) {
      ASSERT_EQ(zero[k], 0u);
   }
   // A table on the zero marker counts as cached; table 0 was not loaded and does not.
   EXPECT_TRUE(GrainTableCache_IsCached(gm.gtCache, 2));
   EXPECT_FALSE(GrainTableCache_IsCached(gm.gtCache, 0));
}

TEST_F(CacheFixture, AWriteRequestKeepsItsZeroTablePrivate)
{
   // With forRead false the DropIfZero step is left out, so the table keeps its own buffer
   // although all its entries are zero.
   Load(0, {}, false);
   EXPECT_NE(gm.gtCache->table->buffers[0], GRAIN_BUFFER_ZERO_MARKER);
}

using CacheDeathTest = CacheFixture;

// Each EXPECT_DEATH runs its statement in a child process, so all five start from the same state:
// table 0 valid and unpinned with entry 2 set, table 1 absent. In turn they replace a set entry,
// validate a valid table, unpin without a pin, create a table that exists, and read from one that
// is absent.
TEST_F(CacheDeathTest, BrokenInvariantsAreFatal)
{
   Load(0, {{2, 1152}}, true);
   EXPECT_DEATH(GrainTableCache_SetGTE(gm.gtCache, 0, 2, 1280), "ASSERT");
   EXPECT_DEATH(GrainTableCache_MarkValid(gm.gtCache, 0), "ASSERT");
   EXPECT_DEATH(GrainTableCache_Unpin(gm.gtCache, 0), "ASSERT");
   EXPECT_DEATH(GrainTableCache_NewTable(gm.gtCache, 0), "ASSERT");
   EXPECT_DEATH(GrainTableCache_GetGTE(gm.gtCache, 1, 0), "ASSERT");
}

// Globals, because a waiter callback gets a single integer word and cannot capture anything.
std::vector<int> woken;
GrainTableCache *wakeCache;

TEST_F(CacheFixture, WaitersWakeOldestFirstOnceTheTableIsValid)
{
   woken.clear();
   wakeCache = gm.gtCache;
   GrainTableCache_Load(gm.gtCache, 0, [](void *data, uint32 *) {
      GrainTableCache_MarkLoading(static_cast<GrainTableCache *>(data), 0);
   }, gm.gtCache);
   auto record = [](uintptr_t word) {
      woken.push_back((int)word);
      if (word == 2) {
         /* Added while waking: woken in the same pass. */
         GrainTableCache_AddWaiter(wakeCache, 0, [](uintptr_t w) { woken.push_back((int)w); },
                                   9);
      }
   };
   GrainTableCache_AddWaiter(gm.gtCache, 0, record, 1);
   GrainTableCache_AddWaiter(gm.gtCache, 1, record, 5);
   GrainTableCache_AddWaiter(gm.gtCache, 0, record, 2);
   // Table 0 is still loading, so this wakes nobody and must keep both waiters queued.
   GrainTableCache_WakeWaiters(gm.gtCache, 0);
   EXPECT_TRUE(woken.empty());

   GrainTableCache_MarkValid(gm.gtCache, 0);
   GrainTableCache_WakeWaiters(gm.gtCache, 0);
   // Waiter 5 is missing here because it waits for table 1, which was not woken.
   EXPECT_EQ(woken, (std::vector<int>{1, 2, 9}));
   EXPECT_FALSE(GrainTableCache_HasWaiter(gm.gtCache, 0));
   EXPECT_TRUE(GrainTableCache_HasWaiter(gm.gtCache, 1));

   /* A failed load gives its slot back; its waiters start over. */
   GrainTableCache_Load(gm.gtCache, 1, [](void *data, uint32 *) {
      GrainTableCache_MarkLoading(static_cast<GrainTableCache *>(data), 1);
   }, gm.gtCache);
   GrainTableCache_Discard(gm.gtCache, 1);
   EXPECT_FALSE(GrainTableCache_IsCached(gm.gtCache, 1));
   // The table is absent now, not valid, and the waiter is still woken: what holds waiters back is
   // a load in progress.
   GrainTableCache_WakeWaiters(gm.gtCache, 1);
   EXPECT_EQ(woken.back(), 5);
}

// Sectors are added in falling order, 32769 down to 1, so the sort has to reverse them: the last
// one added, with gdIndex 32768, ends up first. An index equal to the count gives nullptr.
TEST(Backmap, GrowsBy32768AndSortsByItsFirstWord)
{
   Backmap map;
   Backmap_Init(&map);
   for (uint32 k = 0; k < 32769; k++) {
      BackmapElement el = {32769 - k, k, 0, {0, 0, 0}};
      Backmap_Add(&map, &el);
      // This is element number 32768, which fills the first block exactly; the map grows with the
      // next one.
      if (k == 32767) {
         EXPECT_EQ(map.capacity, 32768);
      }
   }
   EXPECT_EQ(map.capacity, 65536);
   EXPECT_EQ(Backmap_Count(&map), 32769u);
   EXPECT_EQ(Backmap_Get(&map, 32769), nullptr);
   Backmap_Sort(&map);
   EXPECT_EQ(Backmap_Get(&map, 0)->sector, 1u);
   EXPECT_EQ(Backmap_Get(&map, 0)->gdIndex, 32768u);
   EXPECT_EQ(Backmap_Get(&map, 32768)->sector, 32769u);
   Backmap_Destroy(&map);
}

/* Through an open extent: a page-aligned directory, batched table reads, and no table read
 * twice. */
TEST(GrainTableReads, BatchedAndNeverRepeated)
{
   Library lib;
   TempDir dir;
   // 8388608 / 65536 sectors per table = 128.
   std::string path = Create(dir, "a.vmdk", 8388608);   /* 128 tables */
   Extent x(path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_EQ(x.OpenError(), 0u);
   EXPECT_EQ(0u, (uintptr_t)x.Sparse()->grainMetadata->gd->entries % 4096);
   std::vector<uint8> buf(512);
   ASSERT_EQ(x.Read(5 * 65536, 1, buf.data()), 0u);   /* loads GT 5 */

   // Forgets the transfers of the open and of the GT 5 load, so that what follows is the walk's
   // own reads.
   Trace().clear();
   int calls = 0;
   auto count = [](SparseExtent *, uint32, uint32, const uint32 *, void *data) {
      ++*static_cast<int *>(data);
   };
   ASSERT_EQ(SparseUtil_ForEachGTE(x.Sparse(), TRUE, count, &calls), 0u);
   EXPECT_EQ(calls, 128 * 512);
   /* 0-4, then 6-37, 38-69, 70-101, 102-127: GT 5 stays cached. */
   std::vector<uint64> starts, lengths;
   for (const Transfer &t : Trace()) {
      EXPECT_FALSE(t.write);
      starts.push_back(t.sector);
      lengths.push_back(t.sectors);
   }
   // Tables lie four sectors apart from sector 515. Five tables make 20 sectors; table 6 starts at
   // 515 + 6 * 4 = 539. A batch holds at most 32 tables, 128 sectors, and the last has 26 tables
   // from 515 + 102 * 4 = 923, which is 104 sectors.
   EXPECT_EQ(starts, (std::vector<uint64>{515, 539, 667, 795, 923}));
   EXPECT_EQ(lengths, (std::vector<uint64>{20, 128, 128, 128, 104}));

   Trace().clear();
   calls = 0;
   ASSERT_EQ(SparseUtil_ForEachGTE(x.Sparse(), TRUE, count, &calls), 0u);
   // Table 100 is cached by the walk and the new disk has no grain there, so the read is answered
   // without touching the file.
   ASSERT_EQ(x.Read(100 * 65536, 8, std::vector<uint8>(4096).data()), 0u);
   EXPECT_TRUE(Trace().empty());
}

}  // namespace
