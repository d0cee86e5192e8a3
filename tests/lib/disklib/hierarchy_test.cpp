/*
 * Generation links in a chain and their sync, and check and repair of a damaged disk,
 * through the public calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "diskFolderTest.h"
#include "support/qemuTools.h"
#include "sparseHarness.h"
#include "disklib/sparseUtil.h"

namespace {

using disklibtest::DiskFolderTest;

class HierarchyTest : public DiskFolderTest {
protected:
   std::string Make(const std::string &name, uint64 capacity)
   {
      std::string path = Path(name);
      DiskLibCreateParam p = Request(DISKLIB_CREATETYPE_MONOLITHIC_SPARSE, path, capacity);
      EXPECT_EQ(DiskLib_Create(&p, NULL, NULL), DISKLIBERR_SUCCESS);
      return path;
   }

   DiskLibError Fill(const std::string &path, uint64 sector, uint8 byte,
                     DiskLibOpenFlags flags = 0)
   {
      DiskLibHandle h = NULL;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, NULL, &h);
      if (err != DISKLIBERR_SUCCESS) {
         return err;
      }
      std::vector<uint8> data(128 * 512, byte);
      EXPECT_EQ(DiskLib_Write(h, sector, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      return err;
   }

   /* The first byte of a 128-sector block as the disk reads, or -1 when it is not uniform. */
   int Byte(const std::string &path, uint64 sector, DiskLibOpenFlags flags = 0)
   {
      DiskLibHandle h = NULL;
      EXPECT_EQ(DiskLib_Open(path.c_str(), flags, NULL, &h), DISKLIBERR_SUCCESS);
      std::vector<uint8> data(128 * 512, 0xEE);
      if (h != NULL) {
         EXPECT_EQ(DiskLib_Read(h, sector, 128, data.data(), NULL, NULL), DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      }
      return std::vector<uint8>(data.size(), data[0]) == data ? data[0] : -1;
   }

   DiskLibError Sync(const std::string &lower, const std::string &higher)
   {
      DiskLibHandle a = NULL;
      DiskLibHandle b = NULL;
      EXPECT_EQ(DiskLib_Open(lower.c_str(), 0, NULL, &a), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Open(higher.c_str(), 0, NULL, &b), DISKLIBERR_SUCCESS);
      DiskLibError err = DiskLib_SyncGenerations(a, b, 0);
      EXPECT_EQ(DiskLib_Close(b), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_Close(a), DISKLIBERR_SUCCESS);
      return err;
   }
};

/*
 * base and child both keep generation files. A write through the chain gives the child's
 * block the base's counter plus one; writes into the base alone raise the base's past it,
 * and the chain then refuses to open until a sync drops the child's stale grain.
 */
TEST_F(HierarchyTest, TwoGenerationLinksOpenUntilTheParentChangesAndASyncMendsThem)
{
   std::string base = Make("base.vmdk", 4096);
   ASSERT_EQ(DiskLib_AddGenerationFile(base.c_str(), 0, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(Fill(base, 640, 0x11), DISKLIBERR_SUCCESS);
   std::string child = Path("child.vmdk");
   CreateChildOf(base, child);
   ASSERT_EQ(DiskLib_AddGenerationFile(child.c_str(), 0, NULL), DISKLIBERR_SUCCESS);
   ASSERT_EQ(Fill(child, 640, 0x22, DISKLIB_FLAG_OPEN_PARENTS), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Byte(child, 640, DISKLIB_FLAG_OPEN_PARENTS), 0x22) << "both links open";

   /* Nothing differs: the sync changes no byte of the child or its counters. */
   std::vector<uint8> childBytes = sparsetest::ReadFile(child);
   std::vector<uint8> genBytes = sparsetest::ReadFile(Path("child-gen.vmdk"));
   ASSERT_FALSE(genBytes.empty());
   EXPECT_EQ(Sync(base, child), DISKLIBERR_SUCCESS);
   EXPECT_EQ(sparsetest::ReadFile(child), childBytes);

   ASSERT_EQ(Fill(base, 640, 0x33), DISKLIBERR_SUCCESS);
   ASSERT_EQ(Fill(base, 640, 0x33), DISKLIBERR_SUCCESS);
   /* The content IDs still match: only the counters tell that the parent changed. */
   sparsetest::SetDescriptorNumber(
      child, "parentCID", sparsetest::DescriptorNumber(sparsetest::ReadFile(base), "CID"));
   DiskLibHandle h = NULL;
   EXPECT_EQ(DISKLIB_ERROR_CODE(DiskLib_Open(child.c_str(), DISKLIB_FLAG_OPEN_PARENTS, NULL, &h)),
             DISKLIBERR_INVCHILDGEN);
   EXPECT_EQ(h, nullptr);

   EXPECT_EQ(Sync(base, child), DISKLIBERR_SUCCESS);
   EXPECT_NE(sparsetest::ReadFile(Path("child-gen.vmdk")), genBytes);
   EXPECT_EQ(Byte(child, 640, DISKLIB_FLAG_OPEN_PARENTS), 0x33)
      << "the child's stale grain is gone and the parent shows through";
}

/* A 4 GiB disk (one grain at 1152) whose tables lose or gain an entry in a few bytes. */
TEST_F(HierarchyTest, RepairMendsADamagedTableAndQemuAgrees)
{
   OMBREL_REQUIRE_QEMU();
   struct Case {
      const char *name;
      uint32 index;
      uint32 gte, rgte;
   } cases[] = {
      {"the redundant entry lost", 0, 1152, 0},
      {"the entry lost, its twin kept", 0, 0, 1152},
      {"both name a grain past the end", 4, 1280, 1280},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = Make("d.vmdk", 8388608);
      ASSERT_EQ(Fill(path, 0, 0x44), DISKLIBERR_SUCCESS);
      std::vector<uint8> f = sparsetest::ReadFile(path);
      ASSERT_EQ(f.size(), 1280u * 512);
      for (bool redundant : {false, true}) {
         SparsePutLE32(&f.at(sparsetest::TableEntryOffset(f, c.index, redundant)),
                       redundant ? c.rgte : c.gte);
      }
      sparsetest::WriteFile(path, f);

      DiskLibCheckResult *result = NULL;
      ASSERT_EQ(DiskLib_Check(path.c_str(), NULL, &result), DISKLIBERR_SUCCESS);
      ASSERT_NE(result, nullptr);
      EXPECT_TRUE(result->summary.errorsFound);
      EXPECT_FALSE(result->summary.unrepairable);
      EXPECT_EQ(DiskLib_Repair(path.c_str(), NULL, result), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskLib_FreeCheckResult(result), DISKLIBERR_SUCCESS);

      result = NULL;
      ASSERT_EQ(DiskLib_Check(path.c_str(), NULL, &result), DISKLIBERR_SUCCESS);
      ASSERT_NE(result, nullptr);
      EXPECT_FALSE(result->summary.errorsFound);
      EXPECT_EQ(DiskLib_FreeCheckResult(result), DISKLIBERR_SUCCESS);
      std::string out;
      EXPECT_EQ(sparsetest::Run("qemu-img check -f vmdk '" + path + "' 2>&1", &out), 0) << out;
      EXPECT_EQ(Byte(path, 0), 0x44);
      EXPECT_EQ(Byte(path, 512), 0);
      (void)DiskLib_Unlink(path.c_str(), NULL);
   }
}

}  // namespace
