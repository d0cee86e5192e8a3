/*
 * A hierarchy of real sparse disks opened with the read-cache link, through the public
 * calls: reads that fill the top link from lower ones must return what the chain holds and
 * must never overwrite newer data of the top link or of a link between it and the one the
 * data came from, checked against a raw reference, after reopening without the flag, and
 * with qemu-io and qemu-img as independent readers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "sparseHarness.h"
#include "support/qemuTools.h"

namespace {

const DiskLibOpenFlags kCacheLink = DISKLIB_FLAG_OPEN_PARENTS | DISKLIB_FLAG_READ_CACHE_LINK;

class ReadCacheLinkTest : public disklibtest::DiskFolderTest {
protected:
   void SetUp() override
   {
      DiskFolderTest::SetUp();
      OMBREL_REQUIRE_QEMU();
   }

   /* A monolithicSparse base of capacity sectors. */
   std::string Base(const std::string &name, uint64 capacity, uint64 grain)
   {
      std::string path = Path(name);
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, capacity);
      p.u.sparse.grainSize = grain;
      EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
      return path;
   }

   /* A monolithicSparse child of parent (opened with its own parents). */
   std::string Child(const std::string &parent, const std::string &name, uint64 grain)
   {
      std::string path = Path(name);
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(parent.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
                DISKLIBERR_SUCCESS);
      if (h != NULL) {
         DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 1);
         p.u.sparse.grainSize = grain;
         EXPECT_EQ(DiskLib_CreateChild(h, &p), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return path;
   }

   void Write(const std::string &path, uint64 sector, uint64 count, const uint8 *data)
   {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Write(h, sector, count, data, NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   void Fill(const std::string &path, uint64 sector, uint64 count, uint8 byte)
   {
      std::vector<uint8> data(count * 512, byte);
      Write(path, sector, count, data.data());
   }

   /* The whole disk read through one handle opened with flags, in requests of step. */
   std::vector<uint8> ReadAll(const std::string &path, uint64 capacity, DiskLibOpenFlags flags,
                              uint64 step)
   {
      std::vector<uint8> data(capacity * 512, 0xEE);
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), flags, NULL, &h), DISKLIBERR_SUCCESS);
      if (h != NULL) {
         for (uint64 s = 0; s < capacity; s += step) {
            uint64 n = MIN(step, capacity - s);
            EXPECT_EQ(DiskLib_Read(h, s, n, data.data() + s * 512, NULL, NULL),
                      DISKLIBERR_SUCCESS);
         }
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return data;
   }

   void Sh(const std::string &command)
   {
      std::string out;
      EXPECT_EQ(0, sparsetest::Run("cd '" + dir + "' && " + command, &out))
         << command << "\n" << out;
   }

   void SameAsRaw(const std::string &path, const std::vector<uint8> &reference)
   {
      std::string raw = Path("reference.raw");
      std::ofstream(raw, std::ios::binary)
         .write((const char *)reference.data(), (std::streamsize)reference.size());
      Sh("qemu-img compare -q -f vmdk -F raw '" + path + "' '" + raw + "'");
   }
};

/*
 * The base holds 0xAA in the first 64 KiB block; a link above the base holds newer 0xBB in
 * its second half. Reading sector 0 through the top with the read-cache link fetches the
 * block from the base; the newer half must survive.
 */
TEST_F(ReadCacheLinkTest, FillKeepsNewerSectorsOfTheLinksAbove)
{
   struct Shape {
      const char *name;
      const char *prefix;  /* of the file names */
      bool middle;         /* the newer sectors sit in a link between the top and the base */
   };
   const Shape shapes[] = {
      {"child over base, newer data in the child", "two-", false},
      {"top over middle over base, newer data in the middle", "three-", true},
   };
   const uint64 capacity = 4096;
   for (const Shape &shape : shapes) {
      SCOPED_TRACE(shape.name);
      const std::string prefix = shape.prefix;
      std::string base = Base(prefix + "base.vmdk", capacity, 128);
      Fill(base, 0, 128, 0xAA);
      std::string newer = Child(base, prefix + (shape.middle ? "middle.vmdk" : "child.vmdk"), 64);
      Fill(newer, 64, 64, 0xBB);
      std::string top = shape.middle ? Child(newer, prefix + "top.vmdk", 64) : newer;

      std::vector<uint8> expected(128 * 512, 0xAA);
      std::fill(expected.begin() + 64 * 512, expected.end(), 0xBB);
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(top.c_str(), kCacheLink, NULL, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8> got(128 * 512, 0xEE);
      EXPECT_EQ(DiskLib_Read(h, 0, 1, got.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(got[0], 0xAA);
      EXPECT_EQ(DiskLib_Read(h, 0, 128, got.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == expected) << "through the handle that filled the cache link";
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

      EXPECT_TRUE(ReadAll(top, 128, DISKLIB_FLAG_OPEN_PARENTS, 128) == expected)
         << "after reopening without the read-cache link";
      Sh("qemu-io -f vmdk -c 'read -P 0xaa 0 32k' -c 'read -P 0xbb 32k 32k' "
         "-c 'read -P 0xbb 50k 12k' '" + top + "'");
      if (shape.middle) {
         EXPECT_TRUE(ReadAll(newer, 128, DISKLIB_FLAG_OPEN_PARENTS, 128) == expected)
            << "the middle link must be untouched";
      }
   }
}

/*
 * Three links with scattered writes in each (different grain sizes, so blocks mix sectors of
 * every link, zeros written over parent data, and untouched holes), read through the
 * read-cache link in small requests in random order and in whole, compared with a raw
 * reference each time, and again after reopening without the flag.
 */
TEST_F(ReadCacheLinkTest, ScatteredWritesInEveryLinkReadBackAsTheReference)
{
   const uint64 capacity = 8192;
   std::vector<uint8> reference(capacity * 512, 0);
   std::mt19937 rng(34);
   auto scatter = [&](const std::string &path, int writes, uint64 maxSectors) {
      for (int k = 0; k < writes; k++) {
         uint64 n = 1 + rng() % maxSectors;
         uint64 start = rng() % (capacity - n);
         std::vector<uint8> data(n * 512);
         bool zeros = rng() % 5 == 0;
         for (auto &b : data) {
            b = zeros ? 0 : (uint8)rng();
         }
         Write(path, start, n, data.data());
         std::copy(data.begin(), data.end(), reference.begin() + (long)(start * 512));
      }
   };
   std::string base = Base("base.vmdk", capacity, 128);
   scatter(base, 40, 300);
   std::string middle = Child(base, "middle.vmdk", 64);
   scatter(middle, 40, 90);
   std::string top = Child(middle, "top.vmdk", 16);
   scatter(top, 40, 20);
   const std::vector<uint8> middleView = ReadAll(middle, capacity, DISKLIB_FLAG_OPEN_PARENTS,
                                                 capacity);

   for (uint64 cacheSize : {DiskLibGetOptions()->cacheSize, (uint64)0}) {
      SCOPED_TRACE(cacheSize != 0 ? "with the page cache" : "without the page cache");
      DiskLibGetOptions()->cacheSize = cacheSize;
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(top.c_str(), kCacheLink, NULL, &h), DISKLIBERR_SUCCESS);
      for (int k = 0; k < 300; k++) {
         uint64 n = 1 + rng() % 40;
         uint64 start = rng() % (capacity - n);
         std::vector<uint8> got(n * 512, 0xEE);
         ASSERT_EQ(DiskLib_Read(h, start, n, got.data(), NULL, NULL), DISKLIBERR_SUCCESS);
         ASSERT_TRUE(std::equal(got.begin(), got.end(),
                                reference.begin() + (long)(start * 512)))
            << "read " << k << " of " << n << " sectors at " << start;
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(ReadAll(top, capacity, kCacheLink, 8) == reference)
         << "whole disk through the read-cache link";
      EXPECT_TRUE(ReadAll(top, capacity, DISKLIB_FLAG_OPEN_PARENTS, 256) == reference)
         << "whole disk after reopening without the flag";
      EXPECT_TRUE(ReadAll(middle, capacity, DISKLIB_FLAG_OPEN_PARENTS, 256) == middleView)
         << "the links below the cache link are untouched";
   }
   SameAsRaw(top, reference);
}

}  // namespace
