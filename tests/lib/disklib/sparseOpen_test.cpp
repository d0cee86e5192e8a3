/*
 * Opening, closing and describing hosted sparse extents.
 */
#include <string.h>

#include <gtest/gtest.h>

#include "disklib/sparse.h"
#include "disklib/sparseUtil.h"
#include "sparseHarness.h"
#include "support/disk/fakeDisk.h"

using namespace sparsetest;

namespace {

// Checks how opening, closing and describing a sparse extent treat the file on disk. Each test
// builds a small file in a temporary directory, often edits its raw bytes, then opens it through
// SparseExtentOps or the harness's Extent. Results are judged three ways: by the returned error
// code, by captured log text, and by reading the file again to see which bytes changed. The 4 GiB
// size, in 512-byte sectors, gives 128 grain tables of 512 entries at 128 sectors a grain, so one
// entry covers 128 sectors and one table 65536.
const uint64 k4GiB = 8388608;

class SparseOpen : public ::testing::Test {
protected:
   Library lib;
   TempDir dir;

   // Decodes the header from the file itself rather than from an open extent's memory, so it shows
   // what has reached the file even while an extent is open.
   SparseExtentHeader Header(const std::string &path)
   {
      std::vector<uint8> f = ReadFile(path);
      SparseExtentHeader h;
      SparseUtil_DecodeHeader(f.data(), &h);
      return h;
   }
   // Rewrites the whole file from a copy read at the start, so call it with no writable extent
   // open, or that extent's writes could be lost. The patch is a plain function pointer, so a
   // lambda passed here can't capture anything.
   void PatchHeader(const std::string &path, void (*patch)(SparseExtentHeader *))
   {
      std::vector<uint8> f = ReadFile(path);
      SparseExtentHeader h;
      SparseUtil_DecodeHeader(f.data(), &h);
      patch(&h);
      SparseUtil_EncodeHeader(&h, f.data());
      WriteFile(path, f);
   }
};

TEST_F(SparseOpen, FileNameRules)
{
   Create(dir, "d.vmdk", 2048);
   // The name must stand in double quotes with both present: the bare name and the one missing its
   // closing quote fail in parsing, before the base directory matters. The last case parses and
   // fails only when the file is opened.
   struct {
      const char *info;
      std::string base;
      uint32 code;
      const char *verb;
   } cases[] = {
      {"d.vmdk", dir.Path(), DISKLIBERR_INVAL, "failed to parse"},
      {"\"d.vmdk", dir.Path(), DISKLIBERR_INVAL, "failed to parse"},
      {"\"d.vmdk\"", dir.Path(), 0, NULL},
      {"\"d.vmdk\"", "/nonexistent", DISKLIBERR_FILENOTFOUND, "failed to open"},
   };
   for (const auto &c : cases) {
      fakedisk::LogCapture log;
      DiskLibObject *obj = NULL;
      DiskLibError err = SparseExtentOps.Open(DISKLIB_FLAG_READ_ONLY, EXTENT_ACCESS_RDONLY,
                                              c.info, c.base.c_str(), 64, 0, 0, NULL, &obj);
      EXPECT_EQ(DISKLIB_ERROR_CODE(err), c.code) << c.info << " in " << c.base;
      if (c.verb != NULL) {
         EXPECT_TRUE(log.Contains(c.verb)) << c.info;
         EXPECT_EQ(obj, nullptr);
      } else {
         ASSERT_NE(obj, nullptr);
         ExtentInfo *info = NULL;
         ASSERT_EQ(SparseExtentOps.GetInfo(obj, &info), 0u);
         EXPECT_EQ(std::string(info->fileName), dir.File("d.vmdk"));
         char *name = SparseExtentOps.GetDescriptorFileName(obj);
         EXPECT_STREQ(name, "\"d.vmdk\"");
         // The caller owns the name, the info block and the file name inside it; info->fileName
         // has to be freed before info, which holds the pointer.
         free(name);
         free(info->fileName);
         free(info);
         EXPECT_EQ(SparseExtentOps.Close(obj), 0u);
      }
   }
   /* An absolute name ignores the base directory. */
   std::string abs = "\"" + dir.File("d.vmdk") + "\"";
   DiskLibObject *obj = NULL;
   ASSERT_EQ(SparseExtentOps.Open(DISKLIB_FLAG_READ_ONLY, EXTENT_ACCESS_RDONLY, abs.c_str(),
                                  "/elsewhere", 64, 0, 0, NULL, &obj), 0u);
   EXPECT_EQ(SparseExtentOps.Close(obj), 0u);
}

TEST_F(SparseOpen, UncleanWhileOpenForWritingCleanAfterClose)
{
   std::string path = Create(dir, "u.vmdk", k4GiB);
   {
      Extent x(path, 0);
      ASSERT_EQ(x.OpenError(), 0u);
      EXPECT_EQ(Header(path).uncleanShutdown, 1);
      std::vector<uint8> data(512, 0x77);
      ASSERT_EQ(x.Write(0, 1, data.data()), 0u);
      EXPECT_EQ(SparseExtentOps.IOControl(x.Object(), 1), 0u);
      // Sector 200000 falls in grain table 3 (200000 / 65536), while the write to sector 0 used
      // table 0, so this one needs a table of its own.
      ASSERT_EQ(x.Write(200000, 1, data.data()), 0u);   /* a dirty table, not yet written */
      // Cleared here so that the trace holds just what Close issues. Its last request must be
      // sector 0, the header: were that written first, a crash between the two would leave stale
      // tables under a header marked clean.
      Trace().clear();
      EXPECT_EQ(x.Close(), 0u);
      /* The tables reach the file before the header says clean. */
      ASSERT_GE(Trace().size(), 3u);
      EXPECT_EQ(Trace().back().sector, 0u);
      EXPECT_NE(Trace().front().sector, 0u);
   }
   EXPECT_EQ(Header(path).uncleanShutdown, 0);
   // A read-only open must not set the unclean mark, since it has no write at close to clear it.
   Extent ro(path, DISKLIB_FLAG_READ_ONLY);
   ASSERT_EQ(ro.OpenError(), 0u);
   EXPECT_EQ(Header(path).uncleanShutdown, 0);
}

TEST_F(SparseOpen, AFailedFlushAtCloseIsReturnedAndLeavesTheFileUnclean)
{
   std::string path = Create(dir, "f.vmdk", k4GiB);
   Extent x(path, 0);
   ASSERT_EQ(x.OpenError(), 0u);
   EXPECT_EQ(SparseExtentOps.IOControl(x.Object(), 1), 0u);
   std::vector<uint8> data(512, 1);
   ASSERT_EQ(x.Write(0, 1, data.data()), 0u);
   // Armed after the data write has succeeded, so the failure lands inside Close. The header must
   // then keep the mark set at open, which makes the next open run the checker.
   FailWriteNumber(1);
   EXPECT_NE(DISKLIB_ERROR_CODE(x.Close()), 0u);
   FailWriteNumber(0);
   EXPECT_EQ(Header(path).uncleanShutdown, 1);
}

TEST_F(SparseOpen, TheCheckerRunsForWritersAndAfterAnUncleanShutdown)
{
   std::string path = Create(dir, "c.vmdk", 2048);
   std::vector<uint8> f = ReadFile(path);
   // The extra 100 bytes do not stop a read-only open of a cleanly closed file, because the
   // checker is not run there. The same bytes make a writer fail, and once the header is marked
   // unclean they make a reader fail too.
   f.resize(f.size() + 100);   /* a finding: bytes after the last whole grain */
   WriteFile(path, f);
   {
      Extent ro(path, DISKLIB_FLAG_READ_ONLY);
      EXPECT_EQ(ro.OpenError(), 0u);
   }
   {
      fakedisk::LogCapture log;
      Extent rw(path, 0);
      EXPECT_EQ(DISKLIB_ERROR_CODE(rw.OpenError()), DISKLIBERR_NEEDSREPAIR);
      EXPECT_TRUE(log.Contains("Disk needs repair."));
   }
   PatchHeader(path, [](SparseExtentHeader *h) { h->uncleanShutdown = 1; });
   Extent ro(path, DISKLIB_FLAG_READ_ONLY);
   EXPECT_EQ(DISKLIB_ERROR_CODE(ro.OpenError()), DISKLIBERR_NEEDSREPAIR);
}

TEST_F(SparseOpen, RedundantMapsFollowTheOptionOnlyForWriters)
{
   std::string path = Create(dir, "r.vmdk", k4GiB);
   /* A file whose RGTs were never kept: flag 0x2 clear, one GT entry set. */
   std::vector<uint8> f = ReadFile(path);
   // Byte 8 of the header holds the flags. The primary tables start at sector 515 and their
   // redundant copies at sector 2, so this sets entry 3 of the first primary table only, leaving
   // the two sets different. The entry points at sector 1152, where the new file ended, and the
   // resize to 1280 sectors adds exactly that one 128-sector grain.
   SparsePutLE32(&f[8], 0x1);
   SparsePutLE32(&f[515 * 512 + 4 * 3], 1152);
   f.resize(1280 * 512);
   WriteFile(path, f);
   {
      Extent ro(path, DISKLIB_FLAG_READ_ONLY);
      ASSERT_EQ(ro.OpenError(), 0u);
   }
   EXPECT_EQ(Header(path).flags, 0x1u);
   {
      // The scope closes the extent before the file is read again, so anything held back until
      // close is included in the comparison.
      Extent rw(path, 0);
      ASSERT_EQ(rw.OpenError(), 0u);
   }
   f = ReadFile(path);
   EXPECT_EQ(Header(path).flags, 0x3u);
   EXPECT_EQ(SparseLE32(&f[2 * 512 + 4 * 3]), 1152u);
   // The length is 512 sectors: 128 tables of 4 sectors each, so every redundant table is compared
   // with its primary.
   EXPECT_EQ(0, memcmp(&f[2 * 512], &f[515 * 512], 513 * 512 - 512));
}

TEST_F(SparseOpen, HeadersThatCannotBeServedAreRefusedBeforeTheFileIsTouched)
{
   struct {
      const char *what;
      void (*patch)(SparseExtentHeader *);
      uint32 code;
      const char *log;
   } cases[] = {
      {"version 4", [](SparseExtentHeader *h) { h->version = 4; },
       DISKLIBERR_UNSUPPORTEDDISKVERSION, "Unsupported file header version."},
      {"incompatible flag", [](SparseExtentHeader *h) { h->version = 3; h->flags = 0x20003; },
       DISKLIBERR_UNSUPPORTEDFEATURE, "Unsupported incompatible flags."},
      {"algorithm 7",
       [](SparseExtentHeader *h) { h->version = 3; h->flags = 0x10001; h->compressionAlgorithm = 7; },
       DISKLIBERR_CMPUNSUP, "unknown compression algorithm 7."},
      {"grain 0", [](SparseExtentHeader *h) { h->grainSize = 0; }, DISKLIBERR_INVALIDDISK,
       "grainSize"},
      {"tables past the end", [](SparseExtentHeader *h) { h->gdOffset = 1u << 30; },
       DISKLIBERR_INVALIDDISK, "gdOffset"},
      {"no magic", [](SparseExtentHeader *h) { h->magicNumber = 0x12345678; },
       DISKLIBERR_INVALIDDISK, "DISKLIB-SPARSE"},
   };
   int n = 0;
   for (const auto &c : cases) {
      // Each case gets its own file, h0 onwards, so one patch can't carry over into the next.
      std::string path = Create(dir, "h" + std::to_string(n++), 2048);
      PatchHeader(path, c.patch);
      // Taken after the patch and before the open. Equality afterwards shows that the refusal came
      // before even the unclean mark was written to the header.
      std::vector<uint8> before = ReadFile(path);
      fakedisk::LogCapture log;
      Extent rw(path, 0);
      EXPECT_EQ(DISKLIB_ERROR_CODE(rw.OpenError()), c.code) << c.what;
      EXPECT_TRUE(log.Contains(c.log)) << c.what;
      EXPECT_TRUE(ReadFile(path) == before) << c.what;
   }
}

TEST_F(SparseOpen, InformationOnlyAndCompressedOpens)
{
   std::string plain = Create(dir, "p.vmdk", k4GiB);
   std::string packed = Create(dir, "z.vmdk", k4GiB, 128, 0, 1);
   struct {
      std::string path;
      DiskLibOpenFlags flags;
      // Zero stands for an information-only open, which reports no grain size and loads no grain
      // metadata; the check on grainMetadata below relies on this.
      uint32 grain;
      uint16 compression;
      bool codec;
   } cases[] = {
      {plain, DISKLIB_FLAG_DESCRIBE_ONLY, 0, 0, false},
      {plain, DISKLIB_FLAG_READ_ONLY, 128, 0, false},
      {packed, DISKLIB_FLAG_READ_ONLY, 128, 1, true},
   };
   for (const auto &c : cases) {
      Extent x(c.path, c.flags);
      ASSERT_EQ(x.OpenError(), 0u);
      ExtentInfo *info = NULL;
      ASSERT_EQ(SparseExtentOps.GetInfo(x.Object(), &info), 0u);
      EXPECT_EQ(info->capacity, k4GiB);
      // In bytes: 1152 sectors of header and tables, with no grain allocated yet. The capacity
      // above is in sectors, and both are reported even by the information-only open.
      EXPECT_EQ(info->fileSize, 589824u);
      EXPECT_EQ(info->type, (uint32)EXTENT_SPARSE);
      EXPECT_EQ(info->grainSize, c.grain);
      EXPECT_EQ(info->compression, c.compression);
      EXPECT_EQ(x.Sparse()->codec != NULL, c.codec);
      EXPECT_EQ(x.Sparse()->grainMetadata != NULL, c.grain != 0);
      free(info->fileName);
      free(info);
   }
}

}  // namespace
