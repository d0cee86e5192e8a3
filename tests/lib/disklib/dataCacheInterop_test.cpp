/*
 * A sparse disk read and written through a cached handle, checked with qemu-img and
 * qemu-io as black boxes: what we write passes their check and compares equal to a raw
 * reference; what they write reads back identically through the cache, also when they
 * change it beneath pages the cache holds and the handle drops that range.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "diskFolderTest.h"
#include "disklib/dataCache.h"
#include "sparseHarness.h"
#include "support/qemuTools.h"

namespace {

const uint64 kSectors = 65536;   /* 32 MiB */

class DataCacheInterop : public disklibtest::DiskFolderTest {
protected:
   void SetUp() override
   {
      DiskFolderTest::SetUp();
      OMBREL_REQUIRE_QEMU();
   }

   void Sh(const std::string &command)
   {
      std::string out;
      ASSERT_EQ(0, sparsetest::Run(command, &out)) << command << "\n" << out;
   }

   DiskLibHandle OpenCached(const std::string &path)
   {
      DiskLibHandle h = NULL;
      EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Open(path.c_str(), 0, NULL, &h));
      EXPECT_TRUE(h != NULL && h->dataCache != NULL);
      return h;
   }
};

TEST_F(DataCacheInterop, RandomlyWrittenSparseDiskPassesTheirCheckAndCompare)
{
   std::string vmdk = Path("cached.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, vmdk, kSectors);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Create(&p, NULL, NULL));
   std::vector<uint8> model(kSectors * 512, 0);
   DiskLibHandle h = OpenCached(vmdk);
   std::mt19937 rng(7);
   uint64 next = 0;
   for (int step = 0; step < 800; step++) {
      uint64 n = 1 + rng() % (rng() % 8 == 0 ? 300 : 24);
      uint64 start = rng() % 3 == 0 ? next : rng() % (kSectors / 4);   /* a quarter: overlaps */
      start = MIN(start, kSectors - n);
      next = start + n;
      std::vector<uint8> buf(n * 512);
      if (rng() % 3 == 0) {
         for (auto &b : buf) {
            b = (uint8)rng();
         }
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Write(h, start, n, buf.data(), NULL, NULL));
         memcpy(model.data() + start * 512, buf.data(), buf.size());
      } else {
         ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, start, n, buf.data(), NULL, NULL));
         ASSERT_EQ(0, memcmp(buf.data(), model.data() + start * 512, buf.size())) << step;
      }
   }
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));

   std::string raw = Path("reference.raw");
   std::ofstream(raw, std::ios::binary).write((const char *)model.data(), (long)model.size());
   Sh("qemu-img check -q '" + vmdk + "'");
   Sh("qemu-img compare -q -f vmdk -F raw '" + vmdk + "' '" + raw + "'");
}

TEST_F(DataCacheInterop, DataTheyWriteReadsBackThroughTheCache)
{
   std::string vmdk = Path("theirs.vmdk");
   Sh("qemu-img create -q -f vmdk '" + vmdk + "' 32M");
   Sh("qemu-io -c 'write -P 0x5a 0 1M' -c 'write -P 0x3c 4M 256k' '" + vmdk + "'");
   DiskLibHandle h = OpenCached(vmdk);
   std::vector<uint8> buf(2048 * 512);
   /* Small sequential reads, as a guest's would be: pages and read-ahead fill the cache. */
   for (uint64 s = 0; s < 2048; s += 8) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, s, 8, buf.data() + s * 512, NULL, NULL));
   }
   EXPECT_EQ(std::vector<uint8>(buf.size(), 0x5a), buf);
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 8192, 512, buf.data(), NULL, NULL));
   EXPECT_EQ(std::vector<uint8>(512 * 512, 0x3c), std::vector<uint8>(buf.begin(), buf.begin() + 512 * 512));

   /* They change allocated data beneath pages we hold; the range is dropped. */
   ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, 0, 1024, buf.data(), NULL, NULL));
   ASSERT_NE(nullptr, DataCache_FindPage(h->dataCache, 128 / 8));
   Sh("qemu-io -c 'write -P 0x11 64k 64k' '" + vmdk + "'");
   DataCache_DropRange(h, 128, 128);
   for (uint64 s = 0; s < 1024; s += 8) {
      ASSERT_EQ(DISKLIBERR_SUCCESS, DiskLib_Read(h, s, 8, buf.data() + s * 512, NULL, NULL));
   }
   for (uint64 i = 0; i < 1024 * 512; i++) {
      uint8 want = i >= 64 * 1024 && i < 128 * 1024 ? 0x11 : 0x5a;
      ASSERT_EQ(want, buf[i]) << "byte " << i;
   }
   EXPECT_EQ(DISKLIBERR_SUCCESS, DiskLib_Close(h));
}

}  // namespace
