/*
 * Shrink in place and defragment of a monolithicSparse disk through the public calls:
 * the file layout afterwards, the data read back, and qemu-img's check and comparison
 * with a copy taken before.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bitvector.h"
#include "diskLib.h"
#include "support/disk/fakeDisk.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "refusedOpens.h"
#include "support/qemuTools.h"
#include "file.h"
#include "sparseHarness.h"
#include "disklib/sparseUtil.h"

namespace {

using disklibtest::DiskFolderTest;

/* Entries 0..count-1 of grain table 0, and of its redundant twin, from the file's bytes. */
std::vector<uint32>
TableEntries(const std::vector<uint8> &f, uint32 count, bool redundant)
{
   std::vector<uint32> entries;
   for (uint32 i = 0; i < count; i++) {
      entries.push_back(SparseLE32(&f.at(sparsetest::TableEntryOffset(f, i, redundant))));
   }
   return entries;
}

class ShrinkDefragmentTest : public DiskFolderTest {
protected:
   /* A disk with grains 1 and 2 written and grain 0 written with zeros, in that file order. */
   std::string MakeDisk(uint64 capacity = 4096)
   {
      std::string path = Path("d.vmdk");
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, capacity);
      EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8> zeros(128 * 512, 0);
      std::vector<uint8> data(128 * 512, 0xFF);
      /* Zeros alone would allocate nothing on a base disk: the grain is filled first. */
      EXPECT_EQ(DiskLib_Write(h, 0, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      data.assign(data.size(), 0xA5);
      EXPECT_EQ(DiskLib_Write(h, 128, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      data.assign(data.size(), 0x5A);
      EXPECT_EQ(DiskLib_Write(h, 256, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Write(h, 0, 128, zeros.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return path;
   }

   void ExpectContent(const std::string &path)
   {
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8> buf(384 * 512);
      ASSERT_EQ(DiskLib_Read(h, 0, 384, buf.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      for (size_t i = 0; i < buf.size(); i++) {
         uint8 want = i < 65536 ? 0 : (i < 131072 ? 0xA5 : 0x5A);
         ASSERT_EQ(buf[i], want) << i;
      }
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   }

   void QemuAgrees(const std::string &path, const std::string &before)
   {
      std::string out;
      EXPECT_EQ(sparsetest::Run("qemu-img check -f vmdk '" + path + "' 2>&1", &out), 0) << out;
      EXPECT_EQ(sparsetest::Run("qemu-img compare -f vmdk -F raw '" + path + "' '" + before +
                                "' 2>&1", &out), 0) << out;
   }

   std::string RawCopy(const std::string &path)
   {
      std::string raw = Path("before.raw");
      EXPECT_EQ(sparsetest::Run("qemu-img convert -f vmdk -O raw '" + path + "' '" + raw +
                                "'"), 0);
      return raw;
   }
};

TEST_F(ShrinkDefragmentTest, InPlaceShrinkKeepsTheData)
{
   OMBREL_REQUIRE_QEMU();
   std::string path = MakeDisk();
   std::string raw = RawCopy(path);
   size_t before = sparsetest::ReadFile(path).size();

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   EXPECT_LE(sparsetest::ReadFile(path).size(), before);
   ExpectContent(path);
   QemuAgrees(path, raw);
}

TEST_F(ShrinkDefragmentTest, CopiesKeepTheDataAndPassQemusCheck)
{
   OMBREL_REQUIRE_QEMU();
   struct Case {
      const char *name;
      int mode;        /* -1 defragment */
   } cases[] = {{"defragment", -1}, {"shrink by copy", 0}, {"shrink mode 2", 2}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = MakeDisk();
      std::string raw = RawCopy(path);
      size_t before = sparsetest::ReadFile(path).size();
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      if (c.mode < 0) {
         EXPECT_EQ(DiskLib_Defragment(h, NULL, NULL), DISKLIBERR_SUCCESS);
      } else {
         EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, c.mode), DISKLIBERR_SUCCESS);
      }
      uint32 percent = 99;
      EXPECT_EQ(DiskLib_GetFragmentation(h, &percent), DISKLIBERR_SUCCESS);
      EXPECT_EQ(percent, 0u);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      EXPECT_LE(sparsetest::ReadFile(path).size(), before);
      EXPECT_FALSE(File_Exists((path + ".dfgshkgrw-tmp").c_str()));
      ExpectContent(path);
      QemuAgrees(path, raw);
      (void)DiskLib_Unlink(path.c_str(), NULL);
      (void)File_Unlink(raw.c_str());
   }
}

/*
 * The copy took the extent's place but cannot be opened again: the extent keeps no file, so
 * every later read and write fails, nothing reaches the replaced file (still open here, and
 * unlinked), and the copy under the disk's name is whole.
 */
TEST_F(ShrinkDefragmentTest, ACopyThatCannotBeReopenedLeavesTheDiskWithoutAFile)
{
   OMBREL_REQUIRE_QEMU();
   struct Case {
      const char *name;
      int mode;        /* -1 defragment */
   } cases[] = {{"defragment", -1}, {"shrink by copy", 0}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = MakeDisk();
      std::string raw = RawCopy(path);
      disklibtest::RefusedOpens opens;
      DiskLibHandle h = NULL;
      ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
      int replaced = open(path.c_str(), O_RDONLY);
      ASSERT_GE(replaced, 0);
      std::vector<uint8> before = sparsetest::ReadFile(path);

      opens.Refuse(path);
      DiskLibError err = c.mode < 0 ? DiskLib_Defragment(h, NULL, NULL)
                                    : DiskLib_Shrink(h, NULL, NULL, NULL, NULL, c.mode);
      opens.Allow();
      EXPECT_TRUE(DISKLIB_FAILED(err));
      EXPECT_EQ(opens.Refused(), 1);

      std::vector<uint8> data(256 * 512, 0x3C);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, 0, 256, data.data(), NULL, NULL)),
                DISKLIBERR_NOIO);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Write(h, 1024, 8, data.data(), NULL, NULL)),
                DISKLIBERR_NOIO);
      EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Read(h, 0, 8, data.data(), NULL, NULL)),
                DISKLIBERR_NOIO);
      uint32 percent = 0;
      EXPECT_TRUE(DISKLIB_FAILED(DiskLib_GetFragmentation(h, &percent)));
      (void)DiskLib_Close(h);

      struct stat st;
      ASSERT_EQ(fstat(replaced, &st), 0);
      EXPECT_EQ(st.st_nlink, 0u);
      std::vector<uint8> after(before.size() + 512);
      EXPECT_EQ(pread(replaced, after.data(), after.size(), 0), (ssize_t)before.size());
      after.resize(before.size());
      EXPECT_TRUE(after == before) << "the replaced file changed";
      close(replaced);

      EXPECT_FALSE(File_Exists((path + ".dfgshkgrw-tmp").c_str()));
      ExpectContent(path);
      QemuAgrees(path, raw);
      (void)DiskLib_Unlink(path.c_str(), NULL);
      (void)File_Unlink(raw.c_str());
   }
}

/* A 4 GiB disk's grains start at 1152: the zero grain at 1152 becomes a hole the last grain
 * (1408) fills, both tables say so, and the file ends after the two grains kept. */
TEST_F(ShrinkDefragmentTest, InPlaceShrinkMovesTheLastGrainIntoAZeroGrain)
{
   OMBREL_REQUIRE_QEMU();
   std::string path = MakeDisk(8388608);
   std::vector<uint8> f = sparsetest::ReadFile(path);
   ASSERT_EQ(SparseLE64(&f[64]), 1152u) << "overhead";
   ASSERT_EQ(TableEntries(f, 3, false), (std::vector<uint32>{1152, 1280, 1408}));
   std::string raw = RawCopy(path);

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 1), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   f = sparsetest::ReadFile(path);
   EXPECT_EQ(f.size(), 1408u * 512);
   for (bool redundant : {false, true}) {
      EXPECT_EQ(TableEntries(f, 3, redundant), (std::vector<uint32>{0, 1280, 1152}))
         << (redundant ? "redundant table" : "table");
   }
   ExpectContent(path);
   QemuAgrees(path, raw);
}

/* Ten grains written 1, 0, 2 .. 9: grain 0 and grain 1 are each followed by a grain that
 * does not lie right after them. */
TEST_F(ShrinkDefragmentTest, FragmentationCountsGrainsWhoseNextGrainIsNotAdjacent)
{
   std::string path = Path("f.vmdk");
   DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, 4096);
   ASSERT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   std::vector<uint8> data(128 * 512, 0x77);
   for (uint64 grain : {1, 0, 2, 3, 4, 5, 6, 7, 8, 9}) {
      ASSERT_EQ(DiskLib_Write(h, grain * 128, 128, data.data(), NULL, NULL),
                DISKLIBERR_SUCCESS);
   }
   fakedisk::LogCapture log;
   uint32 percent = 0;
   EXPECT_EQ(DiskLib_GetFragmentation(h, &percent), DISKLIBERR_SUCCESS);
   EXPECT_EQ(percent, 20u);
   EXPECT_TRUE(log.Contains("FRAGMENTATION=20% ngt=1 ngf=2 nga=10"));
   EXPECT_EQ(DiskLib_Defragment(h, NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_GetFragmentation(h, &percent), DISKLIBERR_SUCCESS);
   EXPECT_EQ(percent, 0u);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

/* A base disk of an older writer with zero-grain entries (header flag 0x4): a shrink by copy
 * says it drops them and the new file has no such flag. */
TEST_F(ShrinkDefragmentTest, ShrinkOfABaseDropsTheZeroGrainFlag)
{
   OMBREL_REQUIRE_QEMU();
   std::string path = MakeDisk();
   std::vector<uint8> f = sparsetest::ReadFile(path);
   f[8] |= 0x4;
   sparsetest::WriteFile(path, f);
   std::string raw = RawCopy(path);

   fakedisk::LogCapture log;
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 0), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(log.Contains("Removed MAGIC_GTE from older sparse base disk."));
   EXPECT_EQ(sparsetest::ReadFile(path).at(8) & 0x4, 0);
   ExpectContent(path);
   QemuAgrees(path, raw);
}

}  // namespace

/* A child's shrink makes its grain written with zeros a zero grain, which still hides the
 * parent's data but holds none of its own: the child's allocation map shows only the grain
 * with data. */
TEST_F(ShrinkDefragmentTest, ZeroGrainsHoldNoBitsOfTheAllocationMap)
{
   std::string base = MakeDisk();
   std::string child = Path("c.vmdk");
   CreateChildOf(base, child);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(child.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h),
             DISKLIBERR_SUCCESS);
   std::vector<uint8> zeros(128 * 512, 0), data(128 * 512, 0x3C), back(128 * 512);
   ASSERT_EQ(DiskLib_Write(h, 384, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Write(h, 128, 128, zeros.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   auto topMap = [&h]() {
      uint64 sectorsPerBit = 0;
      BitVector *bits = NULL;
      std::vector<uint32> set;
      EXPECT_EQ(DiskLib_GetAllocationMap(h, 0, 1, &sectorsPerBit, &bits), DISKLIBERR_SUCCESS);
      EXPECT_EQ(sectorsPerBit, 128u);
      for (uint32 i = 0; bits != NULL && i < bits->numBits; i++) {
         if (BitVector_Test(bits, i)) {
            set.push_back(i);
         }
      }
      BitVector_Free(bits);
      return set;
   };
   EXPECT_EQ(topMap(), (std::vector<uint32>{1, 3}));
   EXPECT_EQ(DiskLib_Shrink(h, NULL, NULL, NULL, NULL, 0), DISKLIBERR_SUCCESS);
   EXPECT_EQ(topMap(), (std::vector<uint32>{3}));
   ASSERT_EQ(DiskLib_Read(h, 128, 128, back.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, zeros);
   ASSERT_EQ(DiskLib_Read(h, 384, 128, back.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, data);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   std::vector<uint8> f = sparsetest::ReadFile(child);
   EXPECT_EQ(f.at(8) & 0x4, 0x4);
   EXPECT_EQ(TableEntries(f, 2, false)[1], 1u);   /* MAGIC_GTE */
}

/* A damaged last table names a grain past the end of the disk (entry 40 of a 32-grain
 * disk): it is no part of the disk, so the allocation map leaves it out and a defragment
 * drops it, keeping every byte of the disk. */
TEST_F(ShrinkDefragmentTest, AGrainEntryPastTheEndIsNoPartOfTheDisk)
{
   std::string path = MakeDisk();
   std::vector<uint8> f = sparsetest::ReadFile(path);
   const uint32 extra = (uint32)(f.size() / 512);
   f.resize(f.size() + 128 * 512, 0x99);
   for (bool redundant : {false, true}) {
      size_t at = sparsetest::TableEntryOffset(f, 40, redundant);
      SparsePutLE32(&f[at], extra);
   }
   sparsetest::WriteFile(path, f);

   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(path.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   uint64 sectorsPerBit = 0;
   BitVector *bits = NULL;
   ASSERT_EQ(DiskLib_GetAllocationMap(h, 0, 1, &sectorsPerBit, &bits), DISKLIBERR_SUCCESS);
   ASSERT_EQ(bits->numBits, 32u);
   std::vector<uint32> set;
   for (uint32 i = 0; i < bits->numBits; i++) {
      if (BitVector_Test(bits, i)) {
         set.push_back(i);
      }
   }
   BitVector_Free(bits);
   EXPECT_EQ(set, (std::vector<uint32>{0, 1, 2}));
   EXPECT_EQ(DiskLib_Defragment(h, NULL, NULL), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   f = sparsetest::ReadFile(path);
   EXPECT_EQ(f.size(), (size_t)extra * 512);
   EXPECT_EQ(TableEntries(f, 41, false)[40], 0u);
   ExpectContent(path);
}
