/*
 * Reads and writes of hosted sparse extents: the run rule, tables on demand, grain
 * allocation with its parent reads, the table write policies, and compressed grains.
 */
#include <string.h>

#include <algorithm>
#include <random>
#include <utility>

#include <gtest/gtest.h>

#include "diskFolderTest.h"
#include "diskLib.h"
#include "disklib/gtCache.h"
#include "disklib/sparse.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"
#include "support/disk/fakeDisk.h"

using namespace sparsetest;

namespace {

const uint64 k4GiB = 8388608;

/* The 4 GiB layout: GT i at 515 + 4i, RGT i at 2 + 4i, grains from 1152. */
uint64 GT(uint32 i) { return 515 + 4 * i; }
uint64 RGT(uint32 i) { return 2 + 4 * i; }

class SparseIO : public ::testing::Test {
protected:
   Library lib;
   TempDir dir;
   std::string path;
   std::unique_ptr<Extent> x;
   int files = 0;

   void Open(DiskLibOpenFlags flags = 0, uint32 compression = 0)
   {
      path = Create(dir, "io" + std::to_string(files++) + ".vmdk", k4GiB, 128, 0, compression);
      x.reset(new Extent(path, flags));
      ASSERT_EQ(x->OpenError(), 0u);
      Trace().clear();
   }
   std::vector<Transfer> Writes()
   {
      std::vector<Transfer> w;
      for (const Transfer &t : Trace()) {
         if (t.write) {
            w.push_back(t);
         }
      }
      return w;
   }
   uint32 GTE(uint64 sector)
   {
      GrainMetadata *gm = x->Sparse()->grainMetadata;
      return GrainTableCache_GetGTE(gm->gtCache, SparseUtil_GTIndex(sector, gm),
                                    SparseUtil_GTEIndex(sector, gm));
   }
   static std::vector<uint8> Pattern(uint64 sectors, uint8 seed)
   {
      std::vector<uint8> b(sectors * 512);
      for (size_t k = 0; k < b.size(); k++) {
         b[k] = (uint8)(seed + k * 7 + k / 512);
      }
      return b;
   }
};

TEST_F(SparseIO, TablesLoadOnDemandAndAbsentGrainsReadAsTheParent)
{
   Open(DISKLIB_FLAG_READ_ONLY);
   x->parent = Pattern(256, 3);
   std::vector<uint8> buf(256 * 512, 0xEE);
   ASSERT_EQ(x->Read(0, 256, buf.data()), 0u);
   EXPECT_TRUE(buf == x->parent);
   EXPECT_EQ(Trace(), (std::vector<Transfer>{{false, GT(0), 4}}));
   EXPECT_EQ(x->runTypes, (std::vector<int>{DISKRUN_ABSENT}));
   ASSERT_EQ(x->Read(1000, 8, buf.data()), 0u);
   EXPECT_EQ(Trace().size(), 1u);
}

TEST_F(SparseIO, ANewGrainWritesRGTThenGTThenDataAtTheEnd)
{
   Open();
   std::vector<uint8> data = Pattern(128, 1);
   ASSERT_EQ(x->Write(128 * 5, 128, data.data()), 0u);
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, RGT(0), 4}, {true, GT(0), 4},
                                              {true, 1152, 128}}));
   EXPECT_EQ(GTE(128 * 5), 1152u);
   EXPECT_TRUE(x->parentReads.empty());
   EXPECT_EQ(x->Sparse()->endSector, 1280u);

   std::vector<uint8> back(128 * 512);
   ASSERT_EQ(x->Read(128 * 5, 128, back.data()), 0u);
   EXPECT_TRUE(back == data);
   std::vector<uint8> f = ReadFile(path);
   EXPECT_EQ(f.size(), 1280u * 512);
   EXPECT_EQ(SparseLE32(&f[GT(0) * 512 + 5 * 4]), 1152u);
   EXPECT_EQ(SparseLE32(&f[RGT(0) * 512 + 5 * 4]), 1152u);
}

TEST_F(SparseIO, PartialGrainWritesTakeTheRestFromTheParent)
{
   struct {
      const char *what;
      uint64 start, sectors;
      uint64 parentCapacity;
      uint32 preset;   /* GTE of grain 0 before the write */
      std::vector<Transfer> reads;
   } cases[] = {
      {"short, inside", 4, 8, 0, 0, {{false, 0, 128}}},
      {"long, inside", 4, 64, 0, 0, {{false, 0, 4}, {false, 68, 60}}},
      {"whole grain", 0, 128, 0, 0, {}},
      {"zero grain", 4, 8, 0, SPARSE_MAGIC_GTE, {}},
      {"parent ends inside", 10, 8, 100, 0, {{false, 0, 100}}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Open();
      x->parent = Pattern(c.parentCapacity ? c.parentCapacity : 1024, 9);
      x->parentCapacity = c.parentCapacity ? c.parentCapacity : 1024;
      if (c.preset != 0) {
         GrainTableCache_Load(x->Sparse()->grainMetadata->gtCache, 0,
                              [](void *, uint32 *b) { b[0] = SPARSE_MAGIC_GTE; }, NULL);
         GrainTableCache_MarkValid(x->Sparse()->grainMetadata->gtCache, 0);
      }
      std::vector<uint8> data = Pattern(c.sectors, 200);
      uint64 end = x->Sparse()->endSector;
      ASSERT_EQ(x->Write(c.start, c.sectors, data.data()), 0u);
      EXPECT_EQ(x->parentReads, c.reads);
      EXPECT_EQ(GTE(c.start), end);
      EXPECT_EQ(x->Sparse()->endSector, end + 128);

      std::vector<uint8> expect(128 * 512, 0);
      if (c.preset == 0) {
         memcpy(expect.data(), x->parent.data(), MIN(expect.size(), x->parent.size()));
      }
      memcpy(&expect[c.start * 512], data.data(), data.size());
      std::vector<uint8> back(128 * 512);
      ASSERT_EQ(x->Read(0, 128, back.data()), 0u);
      EXPECT_TRUE(back == expect);
      x.reset();
   }
}

TEST_F(SparseIO, AdjacentGrainsMoveInOneRequestAndGapsAreHinted)
{
   Open();
   std::vector<uint8> data = Pattern(128 * 12, 5);
   ASSERT_EQ(x->Write(0, 128 * 12, data.data()), 0u);
   EXPECT_EQ(GTE(0), 1152u);
   EXPECT_EQ(GTE(128 * 11), 1152u + 11 * 128);
   /* Twelve grains: one run of ten and one of two, each written with one append. */
   EXPECT_EQ(Writes().back(), (Transfer{true, 1152 + 10 * 128, 256}));

   Trace().clear();
   std::vector<uint8> back(data.size());
   ASSERT_EQ(x->Read(0, 128 * 12, back.data()), 0u);
   EXPECT_TRUE(back == data);
   EXPECT_EQ(Trace(), (std::vector<Transfer>{{false, 1152, 1280}, {false, 1152 + 1280, 256}}));
   EXPECT_EQ(x->lastToken.split, 0);

   /* Grain 13 lies elsewhere in the file: the run stops before it, with the hint. */
   ASSERT_EQ(x->Write(128 * 20, 128, data.data()), 0u);
   ASSERT_EQ(x->Write(128 * 12, 128, data.data()), 0u);
   ASSERT_EQ(x->Read(128 * 10, 128 * 4, back.data()), 0u);
   EXPECT_EQ(x->lastToken.split, 1);
   /* Three allocated grains in order reaching the end of the request: the sequential hint. */
   ASSERT_EQ(x->Read(0, 128 * 3, back.data()), 0u);
   EXPECT_EQ(x->lastToken.merged, 1);
}

TEST_F(SparseIO, DeferredPolicyBatchesAdjacentTables)
{
   Open();
   ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 1), 0u);
   std::vector<uint8> data = Pattern(8, 2);
   for (uint32 gt : {3u, 4u, 7u}) {
      ASSERT_EQ(x->Write((uint64)gt * 65536, 8, data.data()), 0u);
   }
   std::vector<Transfer> w = Writes();
   ASSERT_EQ(w.size(), 3u);   /* the grains only */
   Trace().clear();
   SparseExtentOps.IdleFlush(x->Object());
   EXPECT_TRUE(Writes().empty());
   SparseExtentOps.Poll(x->Object());
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, RGT(3), 8}, {true, RGT(7), 4},
                                              {true, GT(3), 8}, {true, GT(7), 4}}));
   EXPECT_EQ(x->Sparse()->grainMetadata->markCount, 0u);

   /* Back to the immediate policy: nothing is left to write. */
   Trace().clear();
   ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 0), 0u);
   EXPECT_TRUE(Writes().empty());
}

/* The policies of mode 1 (bulk) for the length of a test; IOControl mode 1 applies them. */
class BulkPolicies {
public:
   BulkPolicies(uint32 gt, uint32 rgt, uint32 threshold)
   {
      uint32 *set = DiskLibGetOptions()->gtPolicyBulk;
      std::copy(set, set + 3, saved_);
      set[0] = gt;
      set[1] = rgt;
      set[2] = threshold;
   }
   ~BulkPolicies() { std::copy(saved_, saved_ + 3, DiskLibGetOptions()->gtPolicyBulk); }

private:
   uint32 saved_[3];
};

/*
 * The first entry of GT g and of RGT g as the file holds them; 0 while the table has not
 * reached the file.
 */
std::pair<uint32, uint32>
FileEntries(const std::string &path, uint32 g)
{
   std::vector<uint8> f = ReadFile(path);
   return {SparseLE32(&f.at(GT(g) * 512)), SparseLE32(&f.at(RGT(g) * 512))};
}

/* The file sector of the n-th grain allocated (from 0) in the 4 GiB layout. */
uint64 Grain(uint32 n) { return 1152 + 128 * (uint64)n; }

/*
 * Every IOControl first writes every dirty table (batched, redundant ones first), whatever
 * mode it then sets; modes 2 and 3 keep the policies, mode 0 writes later tables at once.
 * Under mode 0 nothing is ever left dirty, so neither IOControl nor the idle flush has
 * anything to write.
 */
TEST_F(SparseIO, IOControlWritesEveryDirtyTableFirst)
{
   const std::vector<Transfer> batched = {
      {true, RGT(3), 8}, {true, RGT(7), 4}, {true, GT(3), 8}, {true, GT(7), 4}};
   const struct {
      bool deferred;       /* tables kept dirty (mode 1) when the grains are written */
      uint32 mode;         /* the IOControl then issued */
      bool laterAtOnce;    /* the next grain's table is written with it */
   } cases[] = {
      {false, 1, false}, {false, 0, true}, {true, 1, false},
      {true, 0, true},   {true, 2, false}, {true, 3, false},
   };
   std::vector<uint8> data = Pattern(8, 3);
   for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << (c.deferred ? "mode 1" : "mode 0") << ", IOControl "
                                      << c.mode);
      Open();
      if (c.deferred) {
         ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 1), 0u);
      }
      if (c.mode == 2) {
         /* Mode 2 lowers the hint that a mode 3 raised. */
         ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 3), 0u);
      }
      for (uint32 gt : {3u, 4u, 7u}) {
         ASSERT_EQ(x->Write((uint64)gt * 65536, 8, data.data()), 0u);
      }
      EXPECT_EQ(Writes().size(), c.deferred ? 3u : 9u);
      Trace().clear();
      SparseExtentOps.IdleFlush(x->Object());
      EXPECT_TRUE(Writes().empty()) << "no idle policy: the idle flush writes nothing";

      ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), c.mode), 0u);
      EXPECT_EQ(Writes(), c.deferred ? batched : std::vector<Transfer>{});
      if (c.deferred) {
         EXPECT_EQ(x->Sparse()->grainMetadata->markCount, 0u);
      }
      for (uint32 n = 0; n < 3; n++) {
         uint32 g = std::vector<uint32>{3, 4, 7}[n];
         EXPECT_EQ(FileEntries(path, g), std::make_pair((uint32)Grain(n), (uint32)Grain(n)))
            << g;
      }

      Trace().clear();
      ASSERT_EQ(x->Write(5ull * 65536, 8, data.data()), 0u);
      EXPECT_EQ(Writes().size(), c.laterAtOnce ? 3u : 1u);
      ASSERT_EQ(x->Close(), 0u);
      EXPECT_EQ(FileEntries(path, 5), std::make_pair((uint32)Grain(3), (uint32)Grain(3)));
      x.reset();
   }
}

TEST_F(SparseIO, PreviousPolicyWritesATableWhenAnotherIsMarked)
{
   BulkPolicies policies(2, 2, 5);
   Open();
   ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 1), 0u);
   std::vector<uint8> data = Pattern(128, 6);
   ASSERT_EQ(x->Write(3 * 65536, 128, data.data()), 0u);
   ASSERT_EQ(x->Write(3 * 65536 + 128, 128, data.data()), 0u);
   /* Two grains in GT 3: only their data reached the file. */
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, Grain(0), 128}, {true, Grain(1), 128}}));
   EXPECT_EQ(FileEntries(path, 3), std::make_pair(0u, 0u));

   /* Marking GT 4 writes GT 3, with both its entries, before the new grain's data. */
   Trace().clear();
   ASSERT_EQ(x->Write(4 * 65536, 128, data.data()), 0u);
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, RGT(3), 4}, {true, GT(3), 4},
                                              {true, Grain(2), 128}}));
   EXPECT_EQ(FileEntries(path, 3), std::make_pair((uint32)Grain(0), (uint32)Grain(0)));
   std::vector<uint8> f = ReadFile(path);
   EXPECT_EQ(SparseLE32(&f[GT(3) * 512 + 4]), Grain(1));
   EXPECT_EQ(FileEntries(path, 4), std::make_pair(0u, 0u));

   /* Not an idle policy: IdleFlush leaves GT 4 alone; Poll writes it. */
   Trace().clear();
   SparseExtentOps.IdleFlush(x->Object());
   EXPECT_TRUE(Writes().empty());
   SparseExtentOps.Poll(x->Object());
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, RGT(4), 4}, {true, GT(4), 4}}));
   EXPECT_EQ(FileEntries(path, 4), std::make_pair((uint32)Grain(2), (uint32)Grain(2)));

   /* GT 4 is clean now: marking GT 7 writes no earlier table. */
   Trace().clear();
   ASSERT_EQ(x->Write(7 * 65536, 128, data.data()), 0u);
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, Grain(3), 128}}));
   ASSERT_EQ(x->Close(), 0u);
   EXPECT_EQ(FileEntries(path, 7), std::make_pair((uint32)Grain(3), (uint32)Grain(3)));
}

TEST_F(SparseIO, ThresholdPolicyFlushesEverythingAtTheThresholdMark)
{
   /* One grain into GT 3, 4, 7 and 5 in turn: the writes each one causes. */
   auto atOnce = [](uint32 g, uint32 n) {
      return std::vector<Transfer>{{true, RGT(g), 4}, {true, GT(g), 4}, {true, Grain(n), 128}};
   };
   struct {
      uint32 threshold;
      std::vector<std::vector<Transfer>> writes;
   } cases[] = {
      {3,
       {{{true, Grain(0), 128}},
        {{true, Grain(1), 128}},
        /* The third mark: the dirty GTs 3 and 4 together, then GT 7 at once. */
        {{true, RGT(3), 8}, {true, GT(3), 8}, {true, RGT(7), 4}, {true, GT(7), 4},
         {true, Grain(2), 128}},
        /* The count starts again. */
        {{true, Grain(3), 128}}}},
      {1, {atOnce(3, 0), atOnce(4, 1), atOnce(7, 2), atOnce(5, 3)}},
      {0, {atOnce(3, 0), atOnce(4, 1), atOnce(7, 2), atOnce(5, 3)}},
   };
   const uint32 tables[] = {3, 4, 7, 5};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.threshold);
      BulkPolicies policies(3, 3, c.threshold);
      Open();
      ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 1), 0u);
      std::vector<uint8> data = Pattern(128, 8);
      for (uint32 k = 0; k < 4; k++) {
         SCOPED_TRACE(k);
         Trace().clear();
         ASSERT_EQ(x->Write(tables[k] * 65536ull, 128, data.data()), 0u);
         EXPECT_EQ(Writes(), c.writes[k]);
         /* What the trace says was written is what the file holds. */
         for (uint32 i = 0; i <= k; i++) {
            bool written = false;
            for (uint32 later = i; later <= k; later++) {
               for (const Transfer &t : c.writes[later]) {
                  written = written || (t.sector <= GT(tables[i]) &&
                                        GT(tables[i]) < t.sector + t.sectors);
               }
            }
            uint32 want = written ? (uint32)Grain(i) : 0;
            EXPECT_EQ(FileEntries(path, tables[i]), std::make_pair(want, want)) << i;
         }
      }
      if (c.threshold == 3) {
         EXPECT_EQ(x->Sparse()->grainMetadata->markCount, 1u);
      }
      x.reset();
   }
}

TEST_F(SparseIO, IdlePolicyKeepsTablesForTheIdleFlush)
{
   BulkPolicies policies(4, 4, 1000);
   Open();
   ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 1), 0u);
   std::vector<uint8> data = Pattern(128, 9);
   for (uint32 g : {3u, 4u, 7u}) {
      ASSERT_EQ(x->Write(g * 65536ull, 128, data.data()), 0u);
   }
   EXPECT_EQ(Writes().size(), 3u);   /* the grains only */
   EXPECT_EQ(FileEntries(path, 3), std::make_pair(0u, 0u));

   Trace().clear();
   SparseExtentOps.IdleFlush(x->Object());
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, RGT(3), 8}, {true, RGT(7), 4},
                                              {true, GT(3), 8}, {true, GT(7), 4}}));
   for (uint32 n = 0; n < 3; n++) {
      uint32 g = std::vector<uint32>{3, 4, 7}[n];
      EXPECT_EQ(FileEntries(path, g), std::make_pair((uint32)Grain(n), (uint32)Grain(n))) << g;
   }
   Trace().clear();
   SparseExtentOps.IdleFlush(x->Object());
   EXPECT_TRUE(Writes().empty());

   /* Any other flush writes them too: here the close. */
   ASSERT_EQ(x->Write(5 * 65536ull, 128, data.data()), 0u);
   EXPECT_EQ(FileEntries(path, 5), std::make_pair(0u, 0u));
   ASSERT_EQ(x->Close(), 0u);
   EXPECT_EQ(FileEntries(path, 5), std::make_pair((uint32)Grain(3), (uint32)Grain(3)));
}

/* The same through the public calls, where the idle flush is the library's background work:
 * it writes what the idle policy kept back, and nothing another policy keeps. */
class SparseIdleFlush : public disklibtest::DiskFolderTest {};

void
StoreResult(void *data, DiskLibError result)
{
   *static_cast<DiskLibError *>(data) = result;
}

TEST_F(SparseIdleFlush, BackgroundWorkWritesOnlyWhatTheIdlePolicyKept)
{
   std::string path = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "idle.vmdk", 65536);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   auto fileEntry = [&path](uint32 index, bool redundant) {
      std::vector<uint8> f = ReadFile(path);
      return SparseLE32(&f.at(TableEntryOffset(f, index, redundant)));
   };
   struct {
      uint32 policy;
      bool idleWrites;
   } cases[] = {{4, true}, {1, false}};
   std::vector<uint8> data(128 * 512, 0x3C);
   for (uint32 k = 0; k < 2; k++) {
      SCOPED_TRACE(cases[k].policy);
      uint32 *bulk = DiskLibGetOptions()->gtPolicyBulk;
      bulk[0] = bulk[1] = cases[k].policy;
      ASSERT_EQ(DiskLib_IOControl(h, 1), DISKLIBERR_SUCCESS);
      const uint32 grain = (uint32)(ReadFile(path).size() / 512);   /* the end of the file */
      /* With a completion the call does not wait, so nothing polls the disk after it. */
      DiskLibError result = DISKLIBERR_ASYNC;
      ASSERT_EQ(DiskLib_Write(h, k * 128, 128, data.data(), StoreResult, &result),
                DISKLIBERR_ASYNC);
      ASSERT_EQ(result, DISKLIBERR_SUCCESS);
      EXPECT_EQ(ReadFile(path).size(), (grain + 128ull) * 512);
      EXPECT_EQ(fileEntry(k, false), 0u);
      EXPECT_EQ(fileEntry(k, true), 0u);

      DiskLib_BackgroundWork();
      const uint32 want = cases[k].idleWrites ? grain : 0;
      EXPECT_EQ(fileEntry(k, false), want);
      EXPECT_EQ(fileEntry(k, true), want);
      ASSERT_EQ(DiskLib_Wait(h), DISKLIBERR_SUCCESS);   /* the poll writes the rest */
      EXPECT_EQ(fileEntry(k, false), grain);
      EXPECT_EQ(fileEntry(k, true), grain);
   }
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

TEST_F(SparseIO, WithoutTheRedundantFlagNoRGTIsWritten)
{
   DiskLibGetOptions()->redundantGD = 0;
   Open();
   EXPECT_EQ(x->Sparse()->header->flags & SPARSE_FLAG_REDUNDANT_GD, 0u);
   std::vector<uint8> data = Pattern(128, 4);
   ASSERT_EQ(x->Write(0, 128, data.data()), 0u);
   EXPECT_EQ(Writes(), (std::vector<Transfer>{{true, GT(0), 4}, {true, 1152, 128}}));
   DiskLibGetOptions()->redundantGD = 1;
}

TEST_F(SparseIO, FailedTableAndDataWritesReachTheRequest)
{
   for (int failing : {1, 2, 3}) {
      SCOPED_TRACE(failing);
      Open();
      std::vector<uint8> data = Pattern(128, 4);
      FailWriteNumber(failing);
      EXPECT_NE(DISKLIB_ERROR_CODE(x->Write(0, 128, data.data())), 0u);
      FailWriteNumber(0);
      x.reset();
   }
   /* Under the deferred policy the failure waits for the next IOControl. */
   Open();
   ASSERT_EQ(SparseExtentOps.IOControl(x->Object(), 1), 0u);
   std::vector<uint8> data = Pattern(8, 4);
   ASSERT_EQ(x->Write(0, 8, data.data()), 0u);
   FailWriteNumber(1);
   EXPECT_FALSE(SparseExtentOps.Poll(x->Object()));
   FailWriteNumber(0);
   EXPECT_NE(DISKLIB_ERROR_CODE(SparseExtentOps.IOControl(x->Object(), 0)), 0u);
   EXPECT_EQ(SparseExtentOps.IOControl(x->Object(), 0), 0u);
}

TEST_F(SparseIO, AGrainBeyondTheReachOfATableEntryIsRefused)
{
   Open();
   std::vector<uint8> data = Pattern(128 * 2, 4);
   /* The first of the two grains would still fit, the second not. */
   x->Sparse()->endSector = 0xFFFFFF80ull;
   EXPECT_EQ(DISKLIB_ERROR_CODE(x->Write(0, 256, data.data())), DISKLIBERR_NOSPACE);
   EXPECT_EQ(GTE(0), 0u);
}

TEST_F(SparseIO, RandomWritesReadBackAgainstAReference)
{
   Open();
   const uint64 span = 4 * 65536 + 300;   /* crosses tables */
   std::vector<uint8> ref(span * 512, 0);
   std::mt19937 rng(7);
   for (int k = 0; k < 60; k++) {
      uint64 n = 1 + rng() % 700;
      uint64 start = rng() % (span - n);
      std::vector<uint8> data = Pattern(n, (uint8)k);
      ASSERT_EQ(x->Write(start, n, data.data()), 0u);
      memcpy(&ref[start * 512], data.data(), data.size());
   }
   std::vector<uint8> back(ref.size());
   ASSERT_EQ(x->Read(0, span, back.data()), 0u);
   EXPECT_TRUE(back == ref);
   ASSERT_EQ(x->Close(), 0u);
   x.reset(new Extent(path, DISKLIB_FLAG_READ_ONLY));
   ASSERT_EQ(x->OpenError(), 0u);
   std::fill(back.begin(), back.end(), 0xAB);
   ASSERT_EQ(x->Read(0, span, back.data()), 0u);
   EXPECT_TRUE(back == ref);
}

TEST_F(SparseIO, CompressedGrainsReadBackAndOnlyTheLastIsRewritten)
{
   Open(0, 1);
   std::vector<uint8> a = Pattern(128, 1);
   std::vector<uint8> b(128 * 512, 0x42);
   ASSERT_EQ(x->Write(0, 128, a.data()), 0u);
   uint64 firstRecord = GTE(0);
   ASSERT_EQ(x->Write(128, 128, b.data()), 0u);
   uint64 secondRecord = GTE(128);
   uint64 end = x->Sparse()->endSector;
   EXPECT_EQ(secondRecord, end - 1);   /* 64 KiB of one byte packs into one sector */

   std::vector<uint8> part(8 * 512, 0x11);
   ASSERT_EQ(x->Write(128 + 4, 8, part.data()), 0u);
   EXPECT_EQ(GTE(128), secondRecord);
   memcpy(&b[4 * 512], part.data(), part.size());
   EXPECT_EQ(DISKLIB_ERROR_CODE(x->Write(4, 8, part.data())), DISKLIBERR_RDONLY);
   EXPECT_EQ(GTE(0), firstRecord);

   std::vector<uint8> back(256 * 512);
   ASSERT_EQ(x->Read(0, 256, back.data()), 0u);
   EXPECT_EQ(0, memcmp(back.data(), a.data(), a.size()));
   EXPECT_EQ(0, memcmp(back.data() + a.size(), b.data(), b.size()));
   std::vector<uint8> middle(16 * 512);
   ASSERT_EQ(x->Read(128 + 60, 16, middle.data()), 0u);
   EXPECT_EQ(0, memcmp(middle.data(), &b[60 * 512], middle.size()));
}

}  // namespace
