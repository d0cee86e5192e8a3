/*
 * Grain tables laid out as holes: the hole map's answers, the checker's verdicts on files
 * whose tables are holes with a few entries written into them, the table bytes the check
 * still reads, and the redundant tables an open adds over holes.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "disklib/sparse.h"
#include "disklib/sparseChecker.h"
#include "disklib/sparseHoles.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"
#include "support/disk/fakeDisk.h"

using namespace sparsetest;

namespace {

const uint64 k4GiB = 8388608;   /* 128 tables, 4 batches of the checker */
const uint64 kFirstGrain = 1152;

void
PutAt(const std::string &path, uint64 offset, const void *bytes, size_t length)
{
   int fd = open(path.c_str(), O_WRONLY);
   ASSERT_GE(fd, 0) << path;
   ASSERT_EQ(pwrite(fd, bytes, length, (off_t)offset), (ssize_t)length);
   close(fd);
}

/* Makes the file bytes long (created when missing); what it gains is a hole. */
void
Grow(const std::string &path, uint64 bytes)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
   ASSERT_GE(fd, 0) << path;
   EXPECT_EQ(ftruncate(fd, (off_t)bytes), 0) << path;
   close(fd);
}

uint64
SizeOf(const std::string &path)
{
   return ReadFile(path).size();
}

TEST(SparseHoleMap, HolesAreWhatTheFileSystemSaysAndNothingPastTheEnd)
{
   TempDir dir;
   const std::string path = dir.File("holes");
   Grow(path, 1 << 20);
   const std::vector<uint8> data(4096, 0x42);
   PutAt(path, 512 << 10, data.data(), data.size());

   SparseHoleMap map(path.c_str());
   struct Case {
      const char *name;
      uint64 offset, length;
      bool hole;
   };
   const Case cases[] = {
      {"before the data", 0, 64 << 10, true},
      {"reaching into the data", (512 << 10) - 2048, 4096, false},
      {"inside the data", (512 << 10) + 512, 512, false},
      {"after the data", 516 << 10, 4096, true},
      {"up to the end", (1 << 20) - 4096, 4096, true},
      {"past the end", (1 << 20) - 512, 1024, false},
      {"nothing", 4096, 0, false},
      {"before the data again", 8192, 2048, true},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(map.IsHole(c.offset, c.length), c.hole) << c.name;
   }

   SparseHoleMap none((dir.File("missing")).c_str());
   EXPECT_FALSE(none.IsHole(0, 512));
   SparseHoleMap folder(dir.Path().c_str());
   EXPECT_FALSE(folder.IsHole(0, 512));
}

/* What the map learnt stays true until its user says what it wrote (rule 3). */
TEST(SparseHoleMap, AWriteTheMapIsToldOfIsDataAgain)
{
   TempDir dir;
   const std::string path = dir.File("later");
   Grow(path, 1 << 20);
   SparseHoleMap map(path.c_str());
   ASSERT_TRUE(map.IsHole(0, 4096));
   const std::vector<uint8> data(4096, 0x42);
   PutAt(path, 64 << 10, data.data(), data.size());
   map.Written(64 << 10, 4096);
   EXPECT_FALSE(map.IsHole(64 << 10, 4096));
   EXPECT_TRUE(map.IsHole(0, 4096));
}

class SparseHoleCheck : public ::testing::Test {
protected:
   Library lib;
   TempDir dir;
   int files = 0;
   ExtentCheckSummary summary;
   SparseCheckResult *result = NULL;

   void TearDown() override { SparseChecker_FreeResult(result); }

   /* A new 4 GiB file (tables as holes) with extra grains and GTE/RGTE values written
    * into the holes, each entry {table, index, GTE, RGTE}; 0 is left unwritten. */
   std::string Make(uint32 extraGrains, const std::vector<std::array<uint32, 4>> &entries)
   {
      std::string path = Create(dir, "h" + std::to_string(files++) + ".vmdk", k4GiB);
      const uint64 end = SizeOf(path);
      if (extraGrains != 0) {
         Grow(path, end + (uint64)extraGrains * 128 * 512);
      }
      Extent x(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY);
      EXPECT_EQ(x.OpenError(), 0u);
      const SparseExtentHeader *h = x.Sparse()->header;
      for (const auto &e : entries) {
         for (int redundant = 0; redundant < 2; redundant++) {
            uint32 value = e[2 + redundant];
            if (value == 0) {
               continue;
            }
            uint64 table = SparseUtil_PregeneratedGTSector(redundant ? h->rgdOffset
                                                                     : h->gdOffset,
                                                           1, 4, e[0]);
            uint8 bytes[4];
            SparsePutLE32(bytes, value);
            PutAt(path, table * 512 + e[1] * 4, bytes, 4);
         }
      }
      return path;
   }

   DiskLibError Check(const std::string &path, std::vector<Transfer> *reads = NULL)
   {
      Extent x(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY);
      EXPECT_EQ(x.OpenError(), 0u);
      memset(&summary, 0, sizeof summary);
      SparseChecker_FreeResult(result);
      result = NULL;
      Trace().clear();
      DiskLibError err = SparseChecker_Check(x.Sparse(), &summary, &result);
      if (reads != NULL) {
         *reads = Trace();
      }
      return err;
   }
};

/*
 * The verdicts on entries written into tables that are otherwise holes, in every batch of
 * the walk, on either side: the same as for tables written out in full.
 */
TEST_F(SparseHoleCheck, EntriesInsideHoleTablesGiveTheirFindings)
{
   const uint32 g = kFirstGrain;
   struct Case {
      const char *what;
      uint32 extra;
      std::vector<std::array<uint32, 4>> entries;
      const char *line;   /* NULL: no finding */
   } cases[] = {
      {"sound grain in the third batch", 1, {{70, 5, g, g}}, NULL},
      {"two sound grains in the first and last table", 2, {{0, 0, g, g}, {127, 511, g + 128,
                                                                            g + 128}}, NULL},
      {"GZ: only the primary table names it", 1, {{70, 5, g, 0}},
       "GT Error (GZ): [70][5] 1152/0"},
      {"ZG: only the redundant table names it", 1, {{127, 511, 0, g}},
       "GT Error (ZG): [127][511] 0/1152"},
      {"XX: inside the metadata", 0, {{33, 1, 600, 600}}, "GT Error (XX): [33][1] 600/600"},
      {"EE: past the end", 0, {{96, 2, g, g}}, "GT Error (EE): [96][2] 1152/1152"},
      {"orphan: no table names the grain", 1, {}, "Grain #0 @1152 is orphaned."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string path = Make(c.extra, c.entries);
      fakedisk::LogCapture log;
      ASSERT_EQ(Check(path), 0u);
      if (c.line == NULL) {
         EXPECT_EQ(result, nullptr);
         EXPECT_FALSE(summary.errorsFound);
      } else {
         EXPECT_NE(result, nullptr);
         EXPECT_TRUE(summary.errorsFound);
         EXPECT_TRUE(log.Contains(c.line));
      }
   }
}

/*
 * Tables lying in holes are not read: of the 256 tables of an empty 4 GiB file only those
 * sharing a file-system block with a directory or the header are (a few at the edges of
 * each area); an entry written into a table makes that one read (with the neighbours in
 * its block), not its twin.
 */
TEST_F(SparseHoleCheck, OnlyTablesHoldingDataAreRead)
{
   auto tableSectors = [](const std::vector<Transfer> &reads) {
      uint64 sectors = 0;
      for (const Transfer &t : reads) {
         EXPECT_FALSE(t.write);
         sectors += t.sectors % 4 == 0 ? t.sectors : 0;   /* the directories are 1 sector */
      }
      return sectors;
   };
   auto covers = [](const std::vector<Transfer> &reads, uint64 table) {
      for (const Transfer &t : reads) {
         if (t.sector <= table && table + 4 <= t.sector + t.sectors) {
            return true;
         }
      }
      return false;
   };
   std::vector<Transfer> reads;
   ASSERT_EQ(Check(Create(dir, "empty.vmdk", k4GiB), &reads), 0u);
   EXPECT_EQ(result, nullptr);
   EXPECT_LE(tableSectors(reads), 8u * 4) << "an empty disk's tables were read";

   std::string path = Make(1, {{70, 5, kFirstGrain, 0}});
   ASSERT_EQ(Check(path, &reads), 0u);
   EXPECT_NE(result, nullptr);   /* the GZ finding */
   Extent x(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY);
   const SparseExtentHeader *h = x.Sparse()->header;
   EXPECT_TRUE(covers(reads, SparseUtil_PregeneratedGTSector(h->gdOffset, 1, 4, 70)));
   EXPECT_FALSE(covers(reads, SparseUtil_PregeneratedGTSector(h->rgdOffset, 1, 4, 70)));
   EXPECT_LE(tableSectors(reads), 12u * 4);
}

/*
 * An open for writing of a file without redundant tables adds them: copies of the primary
 * tables, the holes among them as zeros, and the check that follows finds nothing.
 */
TEST_F(SparseHoleCheck, RedundantTablesAddedOverHolesMirrorThePrimaryOnes)
{
   std::string path = Make(2, {{70, 5, kFirstGrain, 0}, {127, 0, kFirstGrain + 128, 0}});
   uint8 flags[4];
   SparsePutLE32(flags, 0x1);   /* newline check only: no redundant tables */
   PutAt(path, 8, flags, 4);
   {
      Extent x(path, 0);
      ASSERT_EQ(x.OpenError(), 0u);
      EXPECT_NE(x.Sparse()->header->flags & SPARSE_FLAG_REDUNDANT_GD, 0u);
      EXPECT_EQ(x.Close(), 0u);
   }
   std::vector<uint8> f = ReadFile(path);
   Extent x(path, DISKLIB_FLAG_DESCRIBE_ONLY | DISKLIB_FLAG_READ_ONLY);
   const SparseExtentHeader *h = x.Sparse()->header;
   for (uint32 t = 0; t < 128; t++) {
      const uint64 gt = SparseUtil_PregeneratedGTSector(h->gdOffset, 1, 4, t) * 512;
      const uint64 rgt = SparseUtil_PregeneratedGTSector(h->rgdOffset, 1, 4, t) * 512;
      ASSERT_EQ(memcmp(&f[gt], &f[rgt], 2048), 0) << "table " << t;
   }
   EXPECT_EQ(SparseLE32(&f[SparseUtil_PregeneratedGTSector(h->rgdOffset, 1, 4, 70) * 512 + 20]),
             kFirstGrain);
   ASSERT_EQ(Check(path), 0u);
   EXPECT_EQ(result, nullptr);
}

}  // namespace
