/*
 * Hosted sparse disks whose grain tables hold 128, 256 or 1024 entries, laid out byte by
 * byte here rather than by our create: read back against a raw reference (and by qemu-img,
 * which reads tables of up to 512 entries), written through the library, reopened, checked
 * and compared again; the checker's repair, the maintenance calls and the allocation map on
 * the same files. The small grains put tables across grain boundaries of the file, and the
 * chosen grains sit at the edges of the tables, where a reader using 512 entries per table
 * would look in the wrong table.
 */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitvector.h"
#include "diskLib.h"
#include "diskFolderTest.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"
#include "support/disk/fakeDisk.h"
#include "support/qemuTools.h"

namespace {

using disklibtest::DiskFolderTest;

/* Sectors of the embedded descriptor area: the redundant directory then starts at sector 20,
 * so tables of 2 and 8 sectors straddle the grain boundary at sector 24. */
const uint64 kDescriptorSectors = 19;

struct TableSize {
   uint32 perGT;
   uint64 grain;
};

const TableSize kSizes[] = {{128, 16}, {256, 8}, {1024, 8}};

enum GrainKind { DATA, ZERO_DATA, ZERO_GRAIN };

/*
 * One hand-made disk: two whole tables and a third one cut short, whose last grain is cut
 * short too. Grains (by index over the disk) are placed in the file in the order listed,
 * so some neighbours in a table are neighbours in the file and some are not.
 */
struct HandMadeDisk {
   uint32 perGT;
   uint64 grain;
   uint64 capacity;
   uint64 numGTs, gdSectors, gtSectors, rgdOffset, gdOffset, overHead;
   std::vector<uint8> file;
   std::vector<uint8> raw;   /* what the disk reads as */
   std::vector<std::pair<uint64, GrainKind>> grains;

   /* redundant FALSE: the header lacks the flag and the redundant tables are zeros. */
   HandMadeDisk(uint32 entries, uint64 grainSectors, bool redundant = true)
      : perGT(entries), grain(grainSectors)
   {
      const uint64 span = perGT * grain;
      capacity = 2 * span + 3 * grain + grain / 2;
      numGTs = (capacity + span - 1) / span;
      gdSectors = (numGTs * 4 + 511) / 512;
      gtSectors = perGT * 4 / 512;
      rgdOffset = 1 + kDescriptorSectors;
      const uint64 metadata = gdSectors + numGTs * gtSectors;
      gdOffset = rgdOffset + metadata;
      overHead = (gdOffset + metadata + grain - 1) / grain * grain;

      const uint64 p = perGT;
      const uint64 last = (capacity + grain - 1) / grain - 1;
      grains = {{0, DATA}, {p + p / 2 + 3, DATA}, {1, ZERO_DATA}, {2, DATA}, {3, DATA},
                {p - 1, DATA}, {2 * p + 2, DATA}, {p, DATA}, {p + 1, ZERO_GRAIN},
                {last, DATA}, {5, DATA}};

      file.assign(overHead * 512, 0);
      raw.assign(capacity * 512, 0);
      uint8 *h = file.data();
      SparsePutLE32(h + 0, SPARSE_MAGICNUMBER);
      SparsePutLE32(h + 4, 2);   /* the zero-grain flag asks for version 2 */
      SparsePutLE32(h + 8, SPARSE_FLAG_NEWLINE_CHECK | SPARSE_FLAG_ZERO_GRAINS |
                              (redundant ? SPARSE_FLAG_REDUNDANT_GD : 0));
      SparsePutLE64(h + 12, capacity);
      SparsePutLE64(h + 20, grain);
      SparsePutLE64(h + 28, 1);
      SparsePutLE64(h + 36, kDescriptorSectors);
      SparsePutLE32(h + 44, perGT);
      SparsePutLE64(h + 48, rgdOffset);
      SparsePutLE64(h + 56, gdOffset);
      SparsePutLE64(h + 64, overHead);
      memcpy(h + 73, "\n \r\n", 4);
      for (uint64 i = 0; i < numGTs; i++) {
         SparsePutLE32(&file[rgdOffset * 512 + i * 4], (uint32)Table(rgdOffset, i));
         SparsePutLE32(&file[gdOffset * 512 + i * 4], (uint32)Table(gdOffset, i));
      }

      std::mt19937 rng(perGT);
      for (const auto &g : grains) {
         uint32 value = SPARSE_MAGIC_GTE;
         if (g.second != ZERO_GRAIN) {
            value = (uint32)(file.size() / 512);
            std::vector<uint8> data(grain * 512, 0);
            if (g.second == DATA) {
               for (auto &b : data) {
                  b = (uint8)rng();
               }
            }
            file.insert(file.end(), data.begin(), data.end());
            uint64 from = g.first * grain * 512;
            memcpy(&raw[from], data.data(), std::min<size_t>(data.size(), raw.size() - from));
         }
         SparsePutLE32(&file[EntryOffset(g.first, false)], value);
         if (redundant) {
            SparsePutLE32(&file[EntryOffset(g.first, true)], value);
         }
      }
   }

   uint64 Table(uint64 directory, uint64 i) const
   {
      return directory + gdSectors + i * gtSectors;
   }
   /* Byte offset in the file of the entry of grain index g (its redundant twin). */
   size_t EntryOffset(uint64 g, bool redundant) const
   {
      return (size_t)(Table(redundant ? rgdOffset : gdOffset, g / perGT) * 512 +
                      g % perGT * 4);
   }

   void Write(const std::string &path) const
   {
      std::string name = path.substr(path.rfind('/') + 1);
      std::vector<uint8> bytes = file;
      std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                         "createType=\"monolithicSparse\"\n\n# Extent description\nRW " +
                         std::to_string(capacity) + " SPARSE \"" + name +
                         "\"\n\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
      memcpy(&bytes[512], text.data(), text.size());
      sparsetest::WriteFile(path, bytes);
   }
};

std::string
Describe(const TableSize &s)
{
   return std::to_string(s.perGT) + " entries, grain " + std::to_string(s.grain);
}

class SparseTableSizes : public DiskFolderTest {
protected:
   /* d in a file named for what the test does with it; its path. */
   std::string Place(const HandMadeDisk &d, const std::string &use)
   {
      std::string path = Path(use + std::to_string(d.perGT) + ".vmdk");
      d.Write(path);
      return path;
   }

   /* The whole disk as the library reads it, in pieces of 37 sectors, which cross table
    * and grain boundaries at ever different places. */
   std::vector<uint8> Content(const std::string &path, uint64 capacity)
   {
      DiskLibHandle h = NULL;
      DiskLibError err = DiskLib_Open(path.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_Err2String(err);
      if (err != DISKLIBERR_SUCCESS) {
         return {};
      }
      std::vector<uint8> data(capacity * 512, 0xEE);
      for (uint64 s = 0; s < capacity; s += 37) {
         uint64 n = std::min<uint64>(37, capacity - s);
         EXPECT_EQ(DiskLib_Read(h, s, n, &data[s * 512], NULL, NULL), DISKLIBERR_SUCCESS) << s;
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return data;
   }

   /* qemu-img's check and comparison with the reference, for the tables it reads. */
   void QemuAgrees(const std::string &path, const std::vector<uint8> &raw, uint32 perGT)
   {
      if (perGT > 512) {
         return;
      }
      if (!ombrel_test::HaveQemuTools()) {
         ASSERT_FALSE(ombrel_test::UnderCi()) << "qemu-img is required under CI=true";
         return;
      }
      std::string ref = path + ".raw";
      sparsetest::WriteFile(ref, raw);
      std::string out;
      EXPECT_EQ(sparsetest::Run("qemu-img check -f vmdk '" + path + "'", &out), 0) << out;
      EXPECT_EQ(sparsetest::Run("qemu-img compare -f vmdk -F raw '" + path + "' '" + ref + "'",
                                &out), 0) << out;
      unlink(ref.c_str());
   }

   void CheckFindsNothing(const std::string &path)
   {
      DiskLibCheckResult *result = NULL;
      ASSERT_EQ(DiskLib_Check(path.c_str(), NULL, &result), DISKLIBERR_SUCCESS);
      ASSERT_NE(result, nullptr);
      EXPECT_FALSE(result->summary.errorsFound);
      EXPECT_EQ(DiskLib_FreeCheckResult(result), DISKLIBERR_SUCCESS);
   }
};

TEST_F(SparseTableSizes, HandMadeDisksReadBackAsTheirReference)
{
   for (const TableSize &s : kSizes) {
      SCOPED_TRACE(Describe(s));
      HandMadeDisk d(s.perGT, s.grain);
      if (d.gtSectors > 1) {
         /* The layout does what it is for: table 1 straddles a grain boundary. */
         uint64 first = d.Table(d.rgdOffset, 1);
         EXPECT_NE(first / s.grain, (first + d.gtSectors - 1) / s.grain);
      }
      std::string path = Place(d, "read");
      fakedisk::LogCapture log;
      EXPECT_TRUE(Content(path, d.capacity) == d.raw);
      /* Tables of other sizes than the one this system writes are named in the log. */
      EXPECT_TRUE(log.Contains("NOT_TESTED lib/disklib/gCache:"));
      QemuAgrees(path, d.raw, s.perGT);
   }
}

TEST_F(SparseTableSizes, WritesReachTheFileAndPassTheCheckAfterReopening)
{
   for (const TableSize &s : kSizes) {
      SCOPED_TRACE(Describe(s));
      HandMadeDisk d(s.perGT, s.grain);
      std::string path = Place(d, "write");
      const uint64 span = s.perGT * s.grain;
      struct Range {
         uint64 start, sectors;
      };
      std::vector<Range> writes = {
         {span - 3, 7},                        /* across the first two tables */
         {(s.perGT + 1) * s.grain + 1, 2},     /* into the zero grain */
         {d.capacity - 5, 5},                  /* the cut-short last grain */
         {2 * span - s.grain, 2 * s.grain},    /* a new grain each side of a table edge */
      };
      std::mt19937 rng(s.perGT + 1);
      for (int k = 0; k < 24; k++) {
         uint64 n = 1 + rng() % (3 * s.grain);
         writes.push_back({rng() % (d.capacity - n), n});
      }

      std::vector<uint8> ref = d.raw;
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      for (size_t k = 0; k < writes.size(); k++) {
         std::vector<uint8> data(writes[k].sectors * 512);
         for (auto &b : data) {
            b = (uint8)rng();
         }
         ASSERT_EQ(DiskLib_Write(h, writes[k].start, writes[k].sectors, data.data(), NULL,
                                 NULL), DISKLIBERR_SUCCESS) << k;
         memcpy(&ref[writes[k].start * 512], data.data(), data.size());
      }
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      CheckFindsNothing(path);
      EXPECT_TRUE(Content(path, d.capacity) == ref);
      /* The tables stay where the file put them, with the header's entry count. */
      std::vector<uint8> f = sparsetest::ReadFile(path);
      EXPECT_EQ(SparseLE32(&f[44]), s.perGT);
      EXPECT_NE(SparseLE32(&f[d.EntryOffset(2 * s.perGT - 1, false)]), 0u);
      EXPECT_EQ(SparseLE32(&f[d.EntryOffset(2 * s.perGT - 1, false)]),
                SparseLE32(&f[d.EntryOffset(2 * s.perGT - 1, true)]));
      QemuAgrees(path, ref, s.perGT);
   }
}

TEST_F(SparseTableSizes, OpeningForWritingFillsTheRedundantTablesFromTheTables)
{
   for (const TableSize &s : kSizes) {
      SCOPED_TRACE(Describe(s));
      HandMadeDisk d(s.perGT, s.grain, false);
      std::string path = Place(d, "redundant");
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      std::vector<uint8> f = sparsetest::ReadFile(path);
      EXPECT_NE(SparseLE32(&f[8]) & SPARSE_FLAG_REDUNDANT_GD, 0u);
      for (const auto &g : d.grains) {
         EXPECT_EQ(SparseLE32(&f[d.EntryOffset(g.first, true)]),
                   SparseLE32(&f[d.EntryOffset(g.first, false)])) << g.first;
      }
      CheckFindsNothing(path);
      EXPECT_TRUE(Content(path, d.capacity) == d.raw);
      QemuAgrees(path, d.raw, s.perGT);
   }
}

TEST_F(SparseTableSizes, TheCheckerRepairsAnEntryAtTheEndOfATable)
{
   for (const TableSize &s : kSizes) {
      SCOPED_TRACE(Describe(s));
      HandMadeDisk d(s.perGT, s.grain);
      /* The redundant copy lost the last entry of the first table. */
      const uint64 g = s.perGT - 1;
      const uint32 want = SparseLE32(&d.file[d.EntryOffset(g, false)]);
      SparsePutLE32(&d.file[d.EntryOffset(g, true)], 0);
      std::string path = Place(d, "check");

      fakedisk::LogCapture log;
      DiskLibCheckResult *result = NULL;
      ASSERT_EQ(DiskLib_Check(path.c_str(), NULL, &result), DISKLIBERR_SUCCESS);
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(result->summary.errorsFound);
      EXPECT_FALSE(result->summary.unrepairable);
      EXPECT_TRUE(log.Contains("GT Error (GZ): [0][" + std::to_string(g) + "]"));
      EXPECT_EQ(DiskLib_Repair(path.c_str(), NULL, result), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_FreeCheckResult(result), DISKLIBERR_SUCCESS);

      std::vector<uint8> f = sparsetest::ReadFile(path);
      EXPECT_EQ(SparseLE32(&f[d.EntryOffset(g, true)]), want);
      CheckFindsNothing(path);
      EXPECT_TRUE(Content(path, d.capacity) == d.raw);
   }
}

TEST_F(SparseTableSizes, MaintenanceAndTheAllocationMapFollowTheHeader)
{
   for (const TableSize &s : kSizes) {
      SCOPED_TRACE(Describe(s));
      HandMadeDisk d(s.perGT, s.grain);
      std::string path = Place(d, "maint");

      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      /* One bit per grain with data of its own: every grain listed but the zero grain. */
      uint64 perBit = 0;
      BitVector *bits = NULL;
      ASSERT_EQ(DiskLib_GetAllocationMap(h, 0, 1, &perBit, &bits), DISKLIBERR_SUCCESS);
      ASSERT_NE(bits, nullptr);
      EXPECT_EQ(perBit, s.grain);
      std::vector<uint64> set, want;
      for (uint32 i = 0; i < bits->numBits; i++) {
         if (BitVector_Test(bits, i)) {
            set.push_back(i);
         }
      }
      for (const auto &g : d.grains) {
         if (g.second != ZERO_GRAIN) {
            want.push_back(g.first);
         }
      }
      std::sort(want.begin(), want.end());
      EXPECT_EQ(set, want);
      BitVector_Free(bits);

      /* Of ten grains with data, grain 0 and the last but one are followed in their table
       * by one that is not next in the file; the last of a table and the first of the next
       * are not neighbours. */
      uint32 percent = 99;
      ASSERT_EQ(DiskLib_GetFragmentation(h, &percent), DISKLIBERR_SUCCESS);
      EXPECT_EQ(percent, 20u);

      /* In place, the grain of zeros goes and the last grain of the file moves into it. */
      ASSERT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_EQ(sparsetest::ReadFile(path).size(), (d.overHead + 9 * s.grain) * 512);
      CheckFindsNothing(path);
      EXPECT_TRUE(Content(path, d.capacity) == d.raw);

      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Defragment(h, NULL, NULL), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_GetFragmentation(h, &percent), DISKLIBERR_SUCCESS);
      EXPECT_EQ(percent, 0u);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      CheckFindsNothing(path);
      EXPECT_TRUE(Content(path, d.capacity) == d.raw);
   }
}

}  // namespace
