/*
 * A hosted sparse file whose grain directory holds a zero entry: the product's own files
 * never do, so it is damage in the file, and every path that meets it must answer an error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disklib/sparse.h"
#include "sparseHarness.h"

using namespace sparsetest;

namespace {

const uint64 k4GiB = 8388608;

uint64
LE64At(const std::vector<uint8> &f, size_t at)
{
   uint64 v = 0;
   for (int i = 7; i >= 0; i--) {
      v = v << 8 | f[at + i];
   }
   return v;
}

TEST(SparseAudit, ZeroDirectoryEntryFromTheFileIsAnInvalidDisk)
{
   Library lib;
   TempDir dir;
   /* Table 3 covers sectors 3 * 65536 up to 4 * 65536. */
   const uint32 table = 3;
   const uint64 sector = table * 65536 + 7;
   struct Case {
      const char *what;
      bool primary;
      bool redundant;
      DiskLibOpenFlags flags;
   } cases[] = {
      {"both directories, read-only", true, true, DISKLIB_FLAG_READ_ONLY},
      {"primary only, read-only", true, false, DISKLIB_FLAG_READ_ONLY},
      {"both directories, read-write", true, true, 0},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string path = Create(dir, "z" + std::to_string(n++) + ".vmdk", k4GiB);
      std::vector<uint8> f = ReadFile(path);
      const uint64 rgd = LE64At(f, 48), gd = LE64At(f, 56);
      ASSERT_EQ(rgd, 1u);
      ASSERT_EQ(gd, 514u);
      for (int i = 0; i < 4; i++) {
         if (c.primary) {
            f[gd * 512 + table * 4 + i] = 0;
         }
         if (c.redundant) {
            f[rgd * 512 + table * 4 + i] = 0;
         }
      }
      WriteFile(path, f);

      Extent x(path, c.flags);
      if ((c.flags & DISKLIB_FLAG_READ_ONLY) == 0) {
         /* A writer's open runs the checker, which finds the damage first. */
         EXPECT_EQ(DISKLIBERR_NEEDSREPAIR, DISKLIB_ERROR_CODE(x.OpenError()));
         continue;
      }
      ASSERT_EQ(DISKLIBERR_SUCCESS, DISKLIB_ERROR_CODE(x.OpenError()));
      std::vector<uint8> buffer(512, 0xAA);
      EXPECT_EQ(DISKLIBERR_INVALIDDISK, DISKLIB_ERROR_CODE(x.Read(sector, 1, buffer.data())));
      /* Tables before the damaged one still serve. */
      EXPECT_EQ(DISKLIBERR_SUCCESS, DISKLIB_ERROR_CODE(x.Read(7, 1, buffer.data())));
   }
}

}  // namespace
