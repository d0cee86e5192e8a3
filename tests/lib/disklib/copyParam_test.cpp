/*
 * DiskLibCreateParamForCopy through the public calls: the create type it picks for each kind
 * of source, the file-system size rule of a single-file copy, and requests that a clone
 * turns into a copy holding the source's data.
 */

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "support/qemuTools.h"
#include "support/reportedFileSystem.h"

namespace {

using disklibtest::DiskFolderTest;

const long kMsdos = 0x4d44;   /* holds no file of 4 GiB or more */

class CopyParamTest : public DiskFolderTest {
protected:
   void TearDown() override
   {
      ombrel_test::SetReportedFileSystemType(0);
      DiskFolderTest::TearDown();
   }

   /* The request for a copy of the disk at source into target, the size rule asked on a
    * file system of type fsType (0: the real one). */
   DiskLibCreateParam ForCopy(const std::string &source, const std::string &target,
                              long fsType = 0)
   {
      DiskLibCreateParam p;
      memset(&p, 0x5A, sizeof p);   /* whatever the caller's record held before */
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(source.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h),
                DISKLIBERR_SUCCESS);
      ombrel_test::SetReportedFileSystemType(fsType);
      EXPECT_EQ(DiskLibCreateParamForCopy(h, target.c_str(), &p), DISKLIBERR_SUCCESS);
      ombrel_test::SetReportedFileSystemType(0);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return p;
   }
};

TEST_F(CopyParamTest, EachKindOfSourceGetsItsSparseCopyType)
{
   struct Case {
      const char *name;
      DiskLibCreateType source;
      DiskLibCreateType copy;
   };
   const Case cases[] = {
      {"single sparse file", DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
       DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
      {"single flat file", DISKLIB_CREATETYPE_MONOLITHIC_FLAT,
       DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
      {"split sparse", DISKLIB_CREATETYPE_TWOGBMAX_SPARSE, DISKLIB_CREATETYPE_TWOGBMAX_SPARSE},
      {"split flat", DISKLIB_CREATETYPE_TWOGBMAX_FLAT, DISKLIB_CREATETYPE_TWOGBMAX_SPARSE},
      {"legacy", DISKLIB_CREATETYPE_LEGACY_SPARSE, DISKLIB_CREATETYPE_LEGACY_SPARSE},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string suffix = std::to_string(n++);
      const bool legacy = c.source == DISKLIB_CREATETYPE_LEGACY_SPARSE;
      const std::string source = MakeDisk(c.source, "src" + suffix + (legacy ? ".dsk" : ".vmdk"),
                                      4096);
      const std::string target = Path("copy" + suffix + (legacy ? ".dsk" : ".vmdk"));
      DiskLibCreateParam p = ForCopy(source, target);
      EXPECT_EQ(p.createType, c.copy);
      EXPECT_EQ(p.descriptorFile, target.c_str());   /* points at the caller's path */
      EXPECT_EQ(p.adapterType, 0);
      EXPECT_EQ(p.genLink, FALSE);
      EXPECT_EQ(p.encryption, nullptr);
      if (legacy) {
         EXPECT_EQ(p.u.legacySparse.capacity, 0u);
         EXPECT_EQ(p.u.legacySparse.dynamicAllocGT, FALSE);
      } else {
         EXPECT_EQ(p.u.sparse.capacity, 0u);
         EXPECT_EQ(p.u.sparse.grainSize, 128u);
         EXPECT_EQ(p.u.sparse.compressionAlgorithm, 0u);
      }
   }
}

/*
 * A single-file source stays a single file only where the file system holds the whole
 * copy: its data plus two 4-sector tables per 65536 sectors. 8387584 sectors are below
 * 4 GiB, but with their 128 tables the copy reaches 2^32 bytes exactly, which a file system
 * of 4 GiB files refuses; one sector less fits.
 */
TEST_F(CopyParamTest, ASingleFileCopyIsSplitWhereTheFileSystemCannotHoldIt)
{
   struct Case {
      const char *name;
      uint64 capacity;
      long fsType;
      DiskLibCreateType copy;
   };
   const Case cases[] = {
      {"fits beside its tables", 8387583, kMsdos, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
      {"its tables reach 4 GiB", 8387584, kMsdos, DISKLIB_CREATETYPE_TWOGBMAX_SPARSE},
      {"a file system of large files", 8387584, 0, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string suffix = std::to_string(n++);
      const std::string source = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE,
                                      "big" + suffix + ".vmdk", c.capacity);
      DiskLibCreateParam p = ForCopy(source, Path("copy" + suffix + ".vmdk"), c.fsType);
      EXPECT_EQ(p.createType, c.copy);
      EXPECT_EQ(p.u.sparse.grainSize, 128u);
   }
   /* The size rule's probe leaves nothing behind. */
   for (const std::string &f : Files()) {
      EXPECT_EQ(f.find(".vmBigFileTest"), std::string::npos) << f;
   }
}

/* What a user of the call does with it: a clone into the request is a copy of the disk. */
TEST_F(CopyParamTest, ACloneIntoTheRequestHoldsTheSourcesData)
{
   const std::string source = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_FLAT, "flat.vmdk", 4096);
   std::vector<uint8> data(300 * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8)(i * 7 + i / 512);
   }
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(source.c_str(), 0, NULL, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Write(h, 1000, 300, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   const std::string target = Path("copy.vmdk");
   DiskLibCreateParam p = ForCopy(source, target);
   ASSERT_EQ(DiskLib_Open(source.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Clone(h, &p, NULL, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   ASSERT_EQ(DiskLib_Open(target.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h), DISKLIBERR_SUCCESS);
   DiskLibInfo *info = NULL;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->createType, DISKLIB_CREATETYPE_MONOLITHIC_SPARSE);
   EXPECT_EQ(info->capacity, 4096u);
   DiskLib_FreeInfo(info);
   std::vector<uint8> all(4096 * 512, 0xEE);
   ASSERT_EQ(DiskLib_Read(h, 0, 4096, all.data(), NULL, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   std::vector<uint8> expected(4096 * 512, 0);
   std::copy(data.begin(), data.end(), expected.begin() + 1000 * 512);
   EXPECT_TRUE(all == expected);

   OMBREL_REQUIRE_QEMU();
   const std::string command = "qemu-img compare -q -f vmdk '" + source + "' -F vmdk '" +
                               target + "'";
   EXPECT_EQ(system(command.c_str()), 0) << command;
}

TEST_F(CopyParamTest, AnUnopenedDiskIsRefusedAndMissingArgumentsAreFatal)
{
   DiskLibCreateParam p;
   memset(&p, 0x5A, sizeof p);
   EXPECT_EQ(DiskLibCreateParamForCopy(NULL, Path("c.vmdk").c_str(), &p), DISKLIBERR_INVAL);
   DiskLibCreateParam zero;
   memset(&zero, 0, sizeof zero);
   EXPECT_EQ(memcmp(&p, &zero, sizeof p), 0) << "a refusal hands out a stale request";

   const std::string source = MakeDisk(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, "s.vmdk", 2048);
   DiskLibHandle h = NULL;
   ASSERT_EQ(DiskLib_Open(source.c_str(), DISKLIB_FLAG_READ_ONLY, NULL, &h), DISKLIBERR_SUCCESS);
   EXPECT_DEATH((void)DiskLibCreateParamForCopy(h, NULL, &p), "ASSERT lib/disklib/diskLib");
   EXPECT_DEATH((void)DiskLibCreateParamForCopy(h, Path("c.vmdk").c_str(), NULL),
                "ASSERT lib/disklib/diskLib");
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

}  // namespace
